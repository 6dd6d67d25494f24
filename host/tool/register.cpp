// vxqt register and unregister: the module's own registration calls, run as
// one registry transaction.
#include <cstdio>
#include <filesystem>

#include "host/tool/hresult_text.h"
#include "host/tool/source_finder.h"
#include "host/tool/tool.h"
#include "platform/registry.h"

namespace vxqt::host::tool {

int RunRegister(const Options& o, bool doRegister) {
  const std::string module =
      o.module.empty() ? (std::filesystem::path(ExecutableDir()) / "VXQTSrc.ax").string() : o.module;
  const char* entry = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  void* function = nullptr;
  HRESULT hr = LoadModuleExport(module, entry, &function);
  if (FAILED(hr)) return Fail("cannot load module", module + " (" + LastModuleError() + ")", hr);
  // One registry transaction around the module's own calls: other processes
  // see the filter wholly registered or not at all, never half of it.
  const char* what = doRegister ? "cannot register" : "cannot unregister";
  // Why the registry refuses, in words: what is in its place, or that it
  // cannot be written.
  auto reason = [](HRESULT code) {
    const std::string registry = vxqt::platform::RegistryLocation();
    std::string problem = RegistryFileProblem(registry);
    if (problem.empty() && code == E_ACCESSDENIED) problem = "the registry " + registry + " cannot be written";
    if (problem.empty() && code == HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT))
      problem = "the registry " + registry + " cannot be parsed (VXQT_DEBUG=1 says where); it is left as it is";
    return problem;
  };
  if (LSTATUS s = vxqt::platform::BeginRegistryTransaction(); s != ERROR_SUCCESS)
    return Fail(what, module, HRESULT_FROM_WIN32(s), reason(HRESULT_FROM_WIN32(s)));
  hr = reinterpret_cast<PFN_DllRegisterServer>(function)();
  if (FAILED(hr)) {
    vxqt::platform::RollbackRegistryTransaction();
    return Fail(what, module, hr, reason(hr));
  }
  if (LSTATUS s = vxqt::platform::CommitRegistryTransaction(); s != ERROR_SUCCESS)
    return Fail(what, module, HRESULT_FROM_WIN32(s), reason(HRESULT_FROM_WIN32(s)));
  std::printf("%s %s %s %s: %s\n", doRegister ? "registered" : "unregistered", module.c_str(),
              doRegister ? "in" : "from", vxqt::platform::RegistryLocation().c_str(), DescribeHresult(hr).c_str());
  return kExitOk;
}

}  // namespace vxqt::host::tool
