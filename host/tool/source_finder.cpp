#include "host/tool/source_finder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "qtsrc/IQTSrc.h"

namespace vxqt::host {

namespace {

std::string g_lastModuleError;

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
  DWORD bytes = sizeof text - 1;
  LONG rc = RegQueryValueExA(key, "Source Filter", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return S_FALSE;
  text[std::min<DWORD>(bytes, sizeof text - 1)] = 0;
  std::u16string wide = vxqt::platform::Utf8ToUtf16(text);
  CLSID found{};
  if (FAILED(CLSIDFromString(wide.c_str(), &found))) return CO_E_CLASSSTRING;
  *clsid = found;
  return S_OK;
}

HRESULT LoadModuleExport(const std::string& module, const char* name, void** function) {
  *function = nullptr;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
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

HRESULT CreateSourceFilter(const std::string& file, const std::string& module, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  if (module.empty()) {
    CLSID clsid{};
    HRESULT hr = FindSourceClsid(file, &clsid);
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
  if (SUCCEEDED(hr) && !*filter) hr = E_UNEXPECTED;
  return hr;
}

}  // namespace vxqt::host
