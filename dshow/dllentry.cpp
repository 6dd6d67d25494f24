// The module side of the framework: class factories over g_Templates and the
// module's registration. Only this file refers to g_Templates, so programs
// that link the framework without serving classes need not define it.
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "dshow/combase.h"
#include "dshow/mapper.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace {

// Net count of LockServer calls over every factory. It matters once a client has locked the module
// and then released its factory: no object is alive, yet DShowDllCanUnloadNow still answers
// S_FALSE.
std::atomic<LONG> g_cLocks{0};

// Makes objects from one entry of g_Templates, which it points to without owning. As a CBaseObject
// it is itself counted as live, so a client holding just a factory keeps the module loaded.
class CClassFactory final : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* pTemplate) : CBaseObject("CClassFactory"), m_pTemplate(pTemplate) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryOneInterface<IClassFactory>(this, IID_IClassFactory, riid, ppv);
  }
  ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
  ULONG Release() override {
    // The result is kept in a local because m_cRef is gone after the delete.
    const LONG left = --m_cRef;
    if (left == 0) delete this;
    return static_cast<ULONG>(left > 0 ? left : 0);
  }

  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object gives its owner nothing but its inner IUnknown.
    if (pUnkOuter && riid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    // The template's function can fail in two ways: by returning null, or by returning an object
    // and a failed hr. Both are handled below.
    CUnknown* object = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      // Deleted directly because a CUnknown starts with a count of 0; a release would take it to
      // -1 and free nothing.
      delete object;
      return hr;
    }
    // Hold it across the query so a failed query frees it.
    object->NonDelegatingAddRef();
    // The non-delegating calls act on the object's own count, whereas the ordinary ones would go
    // to pUnkOuter when aggregated. On success the count goes 0, 1, 2, 1, leaving the caller's
    // reference; on failure it goes 0, 1, 0 and the object is deleted.
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
  }

  HRESULT LockServer(BOOL fLock) override {
    if (fLock)
      ++g_cLocks;
    else
      --g_cLocks;
    return S_OK;
  }

 private:
  std::atomic<LONG> m_cRef{0};
  const CFactoryTemplate* m_pTemplate;
};

void RunInitRoutines() {
  for (int i = 0; i < g_cTemplates; ++i) {
    if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
  }
}

// ANSI (UTF-8) text of a UTF-16 string; empty on failure.
std::string Narrow(LPCWSTR text) {
  if (!text || !*text) return {};
  // Length -1 makes the count include the terminating null: "abc" needs 4 bytes, the second call
  // fills all 4, and the resize leaves 3.
  const int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), needed, nullptr, nullptr);
  out.resize(static_cast<size_t>(needed - 1));
  return out;
}

std::string ClassKeyPath(REFCLSID clsid) {
  // A class id in braces takes 38 characters, 39 with its null. With the 6 of the prefix the path
  // needs 45 bytes of the 64.
  WCHAR wide[40];
  StringFromGUID2(clsid, wide, 40);
  char path[64];
  // "CLSID\%ls" of the class id text.
  std::snprintf(path, sizeof path, "CLSID\\%s", Narrow(wide).c_str());
  return path;
}

// Internal linkage, so its address is always this module's own, whatever
// other modules export.
const char g_moduleAnchor = 0;

// The file this code was loaded from: the module that links the framework.
bool ModulePath(std::string* path) {
  Dl_info info{};
  if (dladdr(&g_moduleAnchor, &info) == 0 || !info.dli_fname ||
      !*info.dli_fname)
    return false;
  char resolved[PATH_MAX];
  // When the path can't be resolved, the loader's own name for the file is used as it stands.
  if (realpath(info.dli_fname, resolved)) {
    *path = resolved;
  } else {
    *path = info.dli_fname;
  }
  return true;
}

// A null name sets the key's default value. The size includes the terminating null, so "Both" is
// stored as 5 bytes.
LSTATUS SetString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

HRESULT RegisterServer(const CFactoryTemplate& t, const std::string& modulePath) {
  const std::string classKey = ClassKeyPath(*t.m_ClsID);
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, classKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  status = SetString(key, nullptr, Narrow(t.m_Name));
  HKEY server = nullptr;
  // From here each step runs only if the one before succeeded, while every key that was opened is
  // still closed. The first error is the one returned.
  if (status == ERROR_SUCCESS)
    status = RegCreateKeyExA(key, "InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                             &server, nullptr);
  if (status == ERROR_SUCCESS) {
    status = SetString(server, nullptr, modulePath);
    if (status == ERROR_SUCCESS) status = SetString(server, "ThreadingModel", "Both");
    RegCloseKey(server);
  }
  RegCloseKey(key);
  return HRESULT_FROM_WIN32(status);
}

HRESULT UnregisterServer(const CFactoryTemplate& t) {
  const LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, ClassKeyPath(*t.m_ClsID).c_str());
  // A key that is already gone counts as success, so unregistering can be repeated.
  return status == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT RegisterAllServers(BOOL bRegister) {
  std::string modulePath;
  // Only registration writes the module's path, so unregistering doesn't depend on finding it.
  if (bRegister && !ModulePath(&modulePath)) return E_FAIL;
  for (int i = 0; i < g_cTemplates; ++i) {
    const CFactoryTemplate& t = g_Templates[i];
    if (!t.m_ClsID) continue;
    const HRESULT hr = bRegister ? RegisterServer(t, modulePath) : UnregisterServer(t);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT RegisterAllFilters(BOOL bRegister) {
  HRESULT hr = vxqt::dshow::RegisterFilterMapper();
  if (FAILED(hr)) return hr;
  IFilterMapper2* mapper = nullptr;
  hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                        reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) return hr;
  // A failure ends the loop through its condition, so the mapper is still released below.
  for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
    if (g_Templates[i].m_pAMovieSetup_Filter)
      hr = AMovieSetupRegisterFilter2(g_Templates[i].m_pAMovieSetup_Filter, mapper, bRegister);
  }
  mapper->Release();
  return hr;
}

}  // namespace

HRESULT DShowDllGetClassObject(REFCLSID rClsID, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IClassFactory && riid != IID_IUnknown) return E_NOINTERFACE;
  static std::once_flag initialised;
  // Concurrent first callers wait here until the routines have finished, so none gets a factory
  // before then.
  std::call_once(initialised, RunInitRoutines);
  for (int i = 0; i < g_cTemplates; ++i) {
    if (!g_Templates[i].IsClassID(rClsID)) continue;
    auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
    if (!factory) return E_OUTOFMEMORY;
    // The factory's count starts at 0; this is the caller's reference.
    factory->AddRef();
    *ppv = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DShowDllCanUnloadNow() { return CBaseObject::ObjectsActive() == 0 && g_cLocks == 0 ? S_OK : S_FALSE; }

HRESULT AMovieDllRegisterServer2(BOOL bRegister) {
  // The helpers build std::string values, which can throw; the catch turns that into an HRESULT
  // for the module's caller.
  try {
    HRESULT hr = S_OK;
    if (bRegister) hr = RegisterAllServers(TRUE);
    // A failed step skips those after it: when unregistering, the class keys stay if the mapper
    // step fails.
    if (SUCCEEDED(hr)) hr = RegisterAllFilters(bRegister);
    if (SUCCEEDED(hr) && !bRegister) hr = RegisterAllServers(FALSE);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
