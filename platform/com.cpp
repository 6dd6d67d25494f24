#include "platform/com.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/debug.h"
#include "platform/lazy_global.h"
#include "platform/registry.h"

// ---- Task memory ----

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb != 0 ? cb : 1); }

// A null block makes this an allocation, and size zero frees the block and returns null. If
// realloc fails, null comes back too, but the old block is still valid and still the caller's to
// free.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (pv == nullptr) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);
}

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

// ---- GUID text ----

namespace {

// Two braces, four dashes and 32 hex digits; the terminator is not counted, so buffers need one
// more.
constexpr int kGuidTextLength = 38;

// Writes 39 characters, terminator included, without a bounds check: callers must provide the
// room.
void FormatGuid(const GUID& g, WCHAR* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  int at = 0;
  // Emits the highest digit first: put(0x1A2B, 4) shifts by 12, 8, 4 and 0 and writes 1, A, 2, B.
  auto put = [&](uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out[at++] = WCHAR(kHex[(v >> shift) & 0xF]);
  };
  out[at++] = u'{';
  put(g.Data1, 8);
  out[at++] = u'-';
  put(g.Data2, 4);
  out[at++] = u'-';
  put(g.Data3, 4);
  out[at++] = u'-';
  // The first two bytes of Data4 form the fourth group; the other six follow the last dash.
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out[at++] = u'-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out[at++] = u'}';
  out[at] = 0;
}

// Accepts exactly the 38-character braced form, with hex digits in either case. The result is
// built in a local, so *out is unchanged on failure.
bool ParseGuid(LPCOLESTR s, GUID* out) {
  // Stops at the first early terminator, so the fixed positions 37 and 38 are read only once the
  // string is known to reach that far.
  for (int i = 0; i <= kGuidTextLength; ++i) {
    if (i < kGuidTextLength && s[i] == 0) return false;
  }
  if (s[kGuidTextLength] != 0 || s[0] != u'{' || s[37] != u'}') return false;
  int at = 1;
  bool ok = true;
  // A bad digit counts as zero and clears ok, and the scan goes on. That cannot overrun: from
  // position 1, 32 digits and 4 dashes end at 37, the closing brace.
  auto get = [&](int digits) -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      WCHAR c = s[at++];
      int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      if (d < 0) ok = false;
      v = v << 4 | uint32_t(d < 0 ? 0 : d);
    }
    return v;
  };
  auto dash = [&]() {
    if (s[at++] != u'-') ok = false;
  };
  GUID g;
  g.Data1 = get(8);
  dash();
  g.Data2 = uint16_t(get(4));
  dash();
  g.Data3 = uint16_t(get(4));
  dash();
  g.Data4[0] = uint8_t(get(2));
  g.Data4[1] = uint8_t(get(2));
  dash();
  for (int i = 2; i < 8; ++i) g.Data4[i] = uint8_t(get(2));
  if (!ok) return false;
  *out = g;
  return true;
}

// The string comes from CoTaskMemAlloc, so the caller owns it and releases it with CoTaskMemFree.
// When the allocation fails, *out is null.
HRESULT StringFromGuidAlloc(const GUID& g, LPOLESTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidTextLength + 1) * sizeof(WCHAR)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  FormatGuid(g, *out);
  return S_OK;
}

std::string GuidTextA(const GUID& g) {
  WCHAR wide[kGuidTextLength + 1];
  FormatGuid(g, wide);
  return std::string(wide, wide + kGuidTextLength);  // ASCII only
}

}  // namespace

// Returns the characters written including the terminator, 39, or 0 with nothing written if the
// buffer is too small; a cchMax of 38 already fails.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (lpsz == nullptr || cchMax < kGuidTextLength + 1) return 0;
  FormatGuid(rguid, lpsz);
  return kGuidTextLength + 1;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return StringFromGuidAlloc(rclsid, lplpsz); }
HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return StringFromGuidAlloc(riid, lplpsz); }

// A null string is valid input and gives the null CLSID. Only braced GUID text is understood; a
// program name fails with CO_E_CLASSSTRING.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (pclsid == nullptr) return E_INVALIDARG;
  if (lpsz == nullptr) {
    *pclsid = CLSID_NULL;
    return S_OK;
  }
  return ParseGuid(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
}

// Differs from CLSIDFromString only in its error for malformed text, E_INVALIDARG.
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (lpiid == nullptr) return E_INVALIDARG;
  if (lpsz == nullptr) {
    *lpiid = GUID_NULL;
    return S_OK;
  }
  return ParseGuid(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

// ---- Apartments: counts only ----

namespace {
// Each thread has its own count and model; the model means something only while the count is above
// zero.
thread_local int t_initCount = 0;
thread_local DWORD t_initModel = 0;
}  // namespace

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

// A repeated call with the same model returns S_FALSE but still counts, so it needs its own
// CoUninitialize. A call with the other model is refused and not counted.
HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  // Keeps just the apartment bit, so calls that differ in other flags still agree on the model.
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (t_initCount > 0 && model != t_initModel) return RPC_E_CHANGED_MODE;
  t_initModel = model;
  return ++t_initCount == 1 ? S_OK : S_FALSE;
}

// Surplus calls are ignored, so the count never goes negative. Once it is back at zero, the thread
// may choose the other model.
void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}

// ---- Built-in classes ----

namespace {

struct BuiltinClass {
  CLSID clsid;
  vxqt::platform::BuiltinCreateFunction create;
};

struct BuiltinTable {
  std::mutex lock;
  std::vector<BuiltinClass> classes;  // guarded by lock
};

// Built on first use: static initialisers of other layers may register
// classes before main. Freed when this copy of the code goes (the program's
// end, or the unload of a module that links it, which must not leave a table
// behind each time).
constinit vxqt::platform::LazyGlobal<BuiltinTable> g_builtins;
vxqt::platform::LazyGlobalRelease<BuiltinTable> g_builtinsRelease{g_builtins};

BuiltinTable& Builtins() { return g_builtins.Get(); }

// Returns the function pointer by value, so the lock is released before the caller runs it; a
// create function may therefore use this table itself.
vxqt::platform::BuiltinCreateFunction FindBuiltin(const CLSID& clsid) {
  BuiltinTable& table = Builtins();
  std::lock_guard<std::mutex> guard(table.lock);
  for (const BuiltinClass& c : table.classes) {
    if (c.clsid == clsid) return c.create;
  }
  return nullptr;
}

// The class factory CoGetClassObject hands out for a built-in class.
class BuiltinFactory final : public IClassFactory {
 public:
  // The new factory already holds one reference, which belongs to whoever created it.
  explicit BuiltinFactory(vxqt::platform::BuiltinCreateFunction create) : m_create(create) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryOneInterface<IClassFactory>(this, IID_IClassFactory, riid, ppv);
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The count is kept in a local because the member is gone after delete.
    ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return m_create(outer, riid, ppv);
  }
  // Built-in classes are not in the module table, so there is no unloading to hold off.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  // Private, so the object can only live on the heap and end through Release.
  ~BuiltinFactory() = default;
  vxqt::platform::BuiltinCreateFunction m_create;
  std::atomic<ULONG> m_refs{1};
};

// ---- Loaded modules ----

struct LoadedModule {
  // The table owns one dlopen reference for each entry, given back when the entry is erased.
  void* handle = nullptr;
  PFN_DllGetClassObject getClassObject = nullptr;
  PFN_DllCanUnloadNow canUnloadNow = nullptr;  // none: the module stays
  std::string path;
  int busy = 0;  // creations in progress; such a module is never unloaded
};

struct ModuleTable {
  std::mutex lock;
  std::vector<LoadedModule> modules;  // guarded by lock
};

// The table is never deleted, so it can still be used while static objects are being destroyed at
// exit.
ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable;
  return *table;
}

// A module held loaded while a creation goes on.
class ModuleUse {
 public:
  ModuleUse() = default;
  // A copy would lower the busy count twice for one raise.
  ModuleUse(const ModuleUse&) = delete;
  ModuleUse& operator=(const ModuleUse&) = delete;
  ~ModuleUse() {
    if (!m_handle) return;
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    // Looks the entry up again by handle, since a pointer kept from loading could dangle after the
    // vector grows or loses an entry.
    for (LoadedModule& m : table.modules) {
      if (m.handle == m_handle) --m.busy;
    }
  }
  // Does not raise the busy count: the caller must have done so under the table's lock, and the
  // destructor lowers it again.
  void Set(void* handle, PFN_DllGetClassObject get) {
    m_handle = handle;
    m_get = get;
  }
  PFN_DllGetClassObject GetClassObject() const { return m_get; }

 private:
  void* m_handle = nullptr;
  PFN_DllGetClassObject m_get = nullptr;
};

// The server path of a class: HKCR\CLSID\{...}\InprocServer32, default value.
HRESULT FindServerPath(const CLSID& clsid, std::string* path) {
  const std::string text = GuidTextA(clsid);
  const std::string keyName = "CLSID\\" + text + "\\InprocServer32";
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) {
    vxqt::platform::DebugPrintf("CoCreateInstance: class %s is not registered (no key HKEY_CLASSES_ROOT\\%s)\n",
                                text.c_str(), keyName.c_str());
    return REGDB_E_CLASSNOTREG;
  }
  if (status != ERROR_SUCCESS) {
    vxqt::platform::DebugPrintf("CoCreateInstance: class %s: the registry cannot be read (error %d)\n",
                                text.c_str(), int(status));
    return REGDB_E_READREGDB;
  }
  // The first query learns the type and size, the second fetches the text. A value of another
  // type, or a failed read, leaves the string empty.
  DWORD type = 0, size = 0;
  status = RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size);
  std::string value;
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    value.resize(size);
    status = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
    value.resize(status == ERROR_SUCCESS ? std::min<size_t>(size, value.size()) : 0);
  }
  RegCloseKey(key);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  // Registry strings usually include their terminator, which the loop above has removed: five
  // stored bytes for "a.so" leave four characters.
  if (value.empty()) {
    vxqt::platform::DebugPrintf("CoCreateInstance: class %s has no server path in HKEY_CLASSES_ROOT\\%s\n",
                                text.c_str(), keyName.c_str());
    return REGDB_E_CLASSNOTREG;
  }
  *path = std::move(value);
  return S_OK;
}

HRESULT LoadServer(const CLSID& clsid, ModuleUse* use) {
  std::string path;
  HRESULT hr = FindServerPath(clsid, &path);
  if (FAILED(hr)) return hr;
  // Only a regular file can be a module: dlopen would wait on a FIFO for
  // a writer, and read a device without end.
  if (!vxqt::platform::IsModuleFile(path.c_str())) {
    vxqt::platform::DebugPrintf("CoCreateInstance: cannot load %s: not a regular file\n", path.c_str());
    return CO_E_DLLNOTFOUND;
  }
  // dlopen outside the table's lock: the module's initialisers may call us.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    vxqt::platform::DebugPrintf("CoCreateInstance: cannot load %s: %s\n", path.c_str(), why ? why : "unknown");
    return CO_E_DLLNOTFOUND;
  }
  ModuleTable& table = Modules();
  std::lock_guard<std::mutex> guard(table.lock);
  for (LoadedModule& m : table.modules) {
    if (m.handle == handle) {
      ::dlclose(handle);  // the table holds one reference already
      ++m.busy;
      use->Set(handle, m.getClassObject);
      return S_OK;
    }
  }
  auto get = reinterpret_cast<PFN_DllGetClassObject>(::dlsym(handle, "DllGetClassObject"));
  if (get == nullptr) {
    vxqt::platform::DebugPrintf("CoCreateInstance: %s does not export DllGetClassObject\n", path.c_str());
    ::dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  LoadedModule module;
  module.handle = handle;
  module.getClassObject = get;
  module.canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(::dlsym(handle, "DllCanUnloadNow"));
  module.path = path;
  module.busy = 1;
  table.modules.push_back(std::move(module));
  use->Set(handle, get);
  return S_OK;
}

// One in-process bit is enough: a mask that also allows other servers passes, while a local server
// alone does not.
bool InProcess(DWORD context) { return (context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) != 0; }

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvServerInfo, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (pvServerInfo != nullptr) return E_INVALIDARG;
  if (!InProcess(dwClsContext)) return REGDB_E_CLASSNOTREG;
  try {
    if (auto create = FindBuiltin(rclsid)) {
      auto* factory = new (std::nothrow) BuiltinFactory(create);
      if (factory == nullptr) return E_OUTOFMEMORY;
      // QueryInterface takes the caller's reference and Release drops the creating one. If the
      // interface is refused, that Release destroys the factory.
      HRESULT hr = factory->QueryInterface(riid, ppv);
      factory->Release();
      return hr;
    }
    // Holds the module until this function returns; from then on its own DllCanUnloadNow decides
    // whether it may go.
    ModuleUse use;
    HRESULT hr = LoadServer(rclsid, &use);
    if (FAILED(hr)) return hr;
    hr = use.GetClassObject()(rclsid, riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  } catch (...) {
    *ppv = nullptr;
    return E_OUTOFMEMORY;
  }
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!InProcess(dwClsContext)) return REGDB_E_CLASSNOTREG;
  try {
    // A built-in class takes precedence over a registered server with the same CLSID, and is
    // created directly without a factory object.
    if (auto create = FindBuiltin(rclsid)) {
      HRESULT hr = create(pUnkOuter, riid, ppv);
      if (FAILED(hr)) *ppv = nullptr;
      return hr;
    }
    ModuleUse use;
    HRESULT hr = LoadServer(rclsid, &use);
    if (FAILED(hr)) return hr;
    IClassFactory* factory = nullptr;
    hr = use.GetClassObject()(rclsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // A server that reports success but hands back no factory is treated as an error rather than
    // called through null.
    if (FAILED(hr) || factory == nullptr) return FAILED(hr) ? hr : E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory's code lies in the module, so it is released while use still keeps that module
    // loaded.
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  } catch (...) {
    *ppv = nullptr;
    return E_OUTOFMEMORY;
  }
}

void CoFreeUnusedLibraries() {
  ModuleTable& table = Modules();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto it = table.modules.begin(); it != table.modules.end();) {
    // The busy test comes first: during a creation a module may not yet count any object and could
    // answer that it can go. Modules without DllCanUnloadNow stay loaded.
    if (it->busy == 0 && it->canUnloadNow != nullptr && it->canUnloadNow() == S_OK) {
      ::dlclose(it->handle);
      // erase already yields the next entry, so only the other branch advances.
      it = table.modules.erase(it);
    } else {
      ++it;
    }
  }
}

namespace vxqt::platform {

bool IsModuleFile(const char* path) {
  if (path == nullptr) return false;
  if (std::strchr(path, '/') == nullptr) return true;
  // A missing file is dlopen's to report.
  struct stat st;
  return ::stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

HRESULT RegisterBuiltinClass(const CLSID& clsid, BuiltinCreateFunction create) {
  if (create == nullptr) return E_POINTER;
  try {
    BuiltinTable& table = Builtins();
    std::lock_guard<std::mutex> guard(table.lock);
    // Registering a CLSID again replaces its function, which keeps one entry per class.
    for (BuiltinClass& c : table.classes) {
      if (c.clsid == clsid) {
        c.create = create;
        return S_OK;
      }
    }
    table.classes.push_back({clsid, create});
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Returns S_FALSE if the class was not registered. Factories already handed out keep their own
// copy of the function and go on creating objects.
HRESULT UnregisterBuiltinClass(const CLSID& clsid) {
  BuiltinTable& table = Builtins();
  std::lock_guard<std::mutex> guard(table.lock);
  return std::erase_if(table.classes, [&](const BuiltinClass& c) { return c.clsid == clsid; }) ? S_OK : S_FALSE;
}

}  // namespace vxqt::platform
