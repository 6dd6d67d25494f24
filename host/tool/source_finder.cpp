/*
 * Picks a source filter for a movie, creates it, and puts a failure into words. CreateSourceFilter
 * takes one of two paths: with no module given, FindSourceClsid maps the file's extension to a
 * class id through the registry and COM creates the object; with a module given, LoadModuleExport
 * opens it directly and its class factory is asked. Loader errors are kept in one file-wide
 * string, read through LastModuleError. RegistryFailureReason serves the registry path: it takes
 * the HRESULT and repeats the lookup to name the module at fault.
 */
#include "host/tool/source_finder.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "qtsrc/IQTSrc.h"

namespace vxqt::host {

namespace {

// Written on LoadModuleExport's failure paths and not cleared on success, so it describes the
// latest failed load, not necessarily the latest call.
std::string g_lastModuleError;

// Keeps the dot and the letter case: "a.b.mov" gives ".mov". A name with no dot, or with its last
// dot first, such as ".mov", gives an empty string.
std::string ExtensionOf(const std::string& file) {
  std::string name = std::filesystem::path(file).filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot);
}

}  // namespace

const std::string& LastModuleError() { return g_lastModuleError; }

std::string ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

// The default class is stored before any lookup, so S_FALSE means "nothing usable registered, use
// the default" and S_OK means the registry chose. A malformed class id is an error, yet *clsid
// still holds the default.
HRESULT FindSourceClsid(const std::string& file, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_QTSrc;
  const std::string ext = ExtensionOf(file);
  if (ext.empty()) return S_FALSE;
  const std::string path = "Media Type\\Extensions\\" + ext;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return S_FALSE;
  char text[260] = {};
  DWORD type = 0;
  // Capacity on the way in, stored size on the way out; one byte is held back for the terminator.
  DWORD bytes = sizeof text - 1;
  LONG rc = RegQueryValueExA(key, "Source Filter", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return S_FALSE;
  // Registry string data may lack a terminator, so one is put after the bytes returned, clamped to
  // the last element.
  text[std::min<DWORD>(bytes, sizeof text - 1)] = 0;
  std::u16string wide = vxqt::platform::Utf8ToUtf16(text);
  CLSID found{};
  if (FAILED(CLSIDFromString(wide.c_str(), &found))) return CO_E_CLASSSTRING;
  *clsid = found;
  return S_OK;
}

HRESULT LoadModuleExport(const std::string& given, const char* name, void** function) {
  *function = nullptr;
  // A bare file name is the file here, as the user means it, not one the
  // loader would search its folders for.
  const std::string module = given.find('/') == std::string::npos ? "./" + given : given;
  // A FIFO or a device is never handed to dlopen, which would wait on it.
  if (!vxqt::platform::IsModuleFile(module.c_str())) {
    g_lastModuleError = module + " is not a regular file";
    return CO_E_DLLNOTFOUND;
  }
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. The handle is not
  // closed on success, so the returned function stays callable.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, hence the single call.
    const char* why = dlerror();
    g_lastModuleError = why ? why : "dlopen failed";
    return CO_E_DLLNOTFOUND;
  }
  *function = dlsym(handle, name);
  if (!*function) {
    g_lastModuleError = std::string("no ") + name + " in " + module;
    return CO_E_ERRORINDLL;
  }
  return S_OK;
}

namespace {

// The module the registry names for the class (InprocServer32), or empty.
std::string RegisteredModule(const CLSID& clsid) {
  // A braced GUID is 38 characters, 39 with its terminator, so 40 is enough.
  WCHAR text[40] = {};
  StringFromGUID2(clsid, text, 40);
  const std::string key = "CLSID\\" + vxqt::platform::Utf16ToUtf8(text) + "\\InprocServer32";
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
  char value[1024] = {};
  DWORD type = 0, bytes = sizeof value - 1;
  // A null value name reads the key's default value, where the module path is kept.
  const LONG rc = RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  value[std::min<DWORD>(bytes, sizeof value - 1)] = 0;
  return value;
}

}  // namespace

// An empty result means no problem, and that includes a file that does not exist yet (ENOENT).
std::string RegistryFileProblem(const std::string& path) {
  if (path.empty()) return "no registry location (set VXQT_REGISTRY or HOME)";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "" : "the registry " + path + ": " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "the registry " + path + " is a folder";
  if (!S_ISREG(st.st_mode)) return "the registry " + path + " is not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return "the registry " + path + " cannot be read: " + std::strerror(errno);
  return {};
}

// The registry file is checked first, since trouble there can explain any code. An empty result
// means there is nothing to add to the HRESULT.
std::string RegistryFailureReason(const std::string& file, HRESULT hr) {
  const std::string registry = vxqt::platform::RegistryLocation();
  if (std::string problem = RegistryFileProblem(registry); !problem.empty()) return problem;
  if (hr == REGDB_E_CLASSNOTREG) return "no source filter registered in " + registry + ": run `vxqt register`";
  if (hr == REGDB_E_READREGDB) return "the registry " + registry + " cannot be read (VXQT_DEBUG=1 says why)";
  if (hr == CO_E_CLASSSTRING) return "the registry's source filter entry for the file's extension is not a class id";
  CLSID clsid{};
  // The result can be ignored because clsid holds the default class even when the lookup fails.
  FindSourceClsid(file, &clsid);
  const std::string module = RegisteredModule(clsid);
  if (module.empty()) return {};
  struct stat st;
  if (hr == CO_E_DLLNOTFOUND) {
    if (::stat(module.c_str(), &st) != 0)
      return "the registered module " + module + " is missing: run `vxqt register` again";
    if (!S_ISREG(st.st_mode)) return "the registered module " + module + " is not a regular file";
    return "the registered module " + module + " does not load (VXQT_DEBUG=1 says why)";
  }
  if (hr == CO_E_ERRORINDLL) return "the registered module " + module + " is not a source filter module";
  return {};
}

// On success the caller owns one reference to *filter. A given module bypasses the registry and is
// always asked for CLSID_QTSrc, whatever the file's extension.
HRESULT CreateSourceFilter(const std::string& file, const std::string& module, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  if (module.empty()) {
    CLSID clsid{};
    HRESULT hr = FindSourceClsid(file, &clsid);
    // S_FALSE is not a failure, so an unregistered extension goes on with the default class.
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(filter));
  }
  void* entry = nullptr;
  HRESULT hr = LoadModuleExport(module, "DllGetClassObject", &entry);
  if (FAILED(hr)) return hr;
  auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(entry);
  IClassFactory* factory = nullptr;
  hr = getClassObject(CLSID_QTSrc, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
  factory->Release();
  // Success with a null pointer becomes an error, so on this path a success code guarantees a
  // filter.
  if (SUCCEEDED(hr) && !*filter) hr = E_UNEXPECTED;
  return hr;
}

}  // namespace vxqt::host
