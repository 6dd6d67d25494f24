// vxqt: what a user runs to inspect and decode movies through the filter.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "host/hresult_text.h"
#include "host/play.h"
#include "host/source_finder.h"
#include "host/tool.h"
#include "platform/com.h"
#include "platform/error_info.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "qtsrc/IQTSrc.h"

namespace vxqt::host::tool {

const char* const kUsage =
    "usage: vxqt info FILE [--json] [--module PATH]\n"
    "       vxqt decode FILE [--start SEC] [--stop SEC] [--rate R] [--no-downmix]\n"
    "                        [--seek N:SEC]... [--wav OUT.wav] [--video OUT.raw]\n"
    "                        [--frames DIR] [--log OUT.tsv] [--quiet] [--module PATH]\n"
    "       vxqt register [--module PATH]\n"
    "       vxqt unregister [--module PATH]\n";

// Prints one line to stderr and gives back kExitError, so a caller reports and leaves in a single
// return statement. With an empty reason the second colon goes too, and the line ends after the
// HRESULT's text.
int Fail(const std::string& what, const std::string& subject, HRESULT hr, const std::string& reason) {
  std::fprintf(stderr, "vxqt: %s %s: %s%s%s\n", what.c_str(), subject.c_str(), DescribeHresult(hr).c_str(),
               reason.empty() ? "" : ": ", reason.c_str());
  return kExitError;
}

void Warn(const std::string& text) { std::fprintf(stderr, "vxqt: %s\n", text.c_str()); }

// REFERENCE_TIME counts 100-ns units, hence the division by 1e7: 15000000 with two decimals gives
// "1.50".
std::string SecondsText(REFERENCE_TIME t, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(t) / 1e7);
  return text;
}

// The list is empty when the filter cannot enumerate. The loop ends at the first Next that does
// not yield exactly one pin, so an enumeration failing midway returns the pins gathered so far,
// and the caller cannot tell that from the full list.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter) {
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> e;
  if (FAILED(filter->EnumPins(e.Out())) || !e) return pins;
  for (;;) {
    IPin* pin = nullptr;
    ULONG got = 0;
    if (e->Next(1, &pin, &got) != S_OK || got != 1 || !pin) break;
    pins.emplace_back(pin);
  }
  return pins;
}

std::string PinName(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return "?";
  // QueryPinInfo hands out a counted reference to the owning filter; without this Release the
  // filter would outlive its last user.
  if (info.pFilter) info.pFilter->Release();
  // The conversion below needs a terminator, so one is forced into the last slot in case the pin
  // filled the whole array.
  info.achName[MAX_PIN_NAME - 1] = 0;
  return vxqt::platform::Utf16ToUtf8(info.achName);
}

// Frees what the media type points at, not the structure itself, which may live on the caller's
// stack. The fields are cleared, so a second call on the same structure does nothing.
void FreeMediaTypeFields(AM_MEDIA_TYPE* mt) {
  CoTaskMemFree(mt->pbFormat);
  mt->pbFormat = nullptr;
  mt->cbFormat = 0;
  if (mt->pUnk) mt->pUnk->Release();
  mt->pUnk = nullptr;
}

// On true the caller owns the contents of *mt and must end with FreeMediaTypeFields; on false *mt
// is left as it was.
bool FirstMediaType(IPin* pin, AM_MEDIA_TYPE* mt) {
  ComPtr<IEnumMediaTypes> e;
  if (FAILED(pin->EnumMediaTypes(e.Out())) || !e) return false;
  AM_MEDIA_TYPE* got = nullptr;
  ULONG n = 0;
  if (e->Next(1, &got, &n) != S_OK || n != 1 || !got) return false;
  *mt = *got;  // takes over the format block and pUnk
  // Only the outer block goes: its format block and pUnk now belong to *mt, and freeing them here
  // would leave the caller with dangling pointers.
  CoTaskMemFree(got);
  return true;
}

// Creates the filter, sets its options, then loads the file. The down-mix is switched off before
// Load so that the setting is already in place when the movie is opened. *source can hold a filter
// even when the result is an error.
int OpenSource(const Options& o, ComPtr<IBaseFilter>* source) {
  HRESULT hr = CreateSourceFilter(o.file, o.module, source->Out());
  if (FAILED(hr)) {
    // The module is blamed only if the user named one and it was the loading that failed; other
    // failures are reported against the movie file.
    if (!o.module.empty() && (hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL))
      return Fail("cannot load module", o.module + " (" + LastModuleError() + ")", hr);
    return Fail("no source filter for", o.file, hr);
  }
  if (o.noDownmix) {
    ComPtr<IQTSrcProperties> props;
    hr = source->As(IID_IQTSrcProperties, &props);
    if (SUCCEEDED(hr)) {
      int32_t off = 0;
      hr = props->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &off);
    }
    if (FAILED(hr)) return Fail("cannot turn the stereo down-mix off for", o.file, hr);
  }
  ComPtr<IFileSourceFilter> fileSource;
  hr = source->As(IID_IFileSourceFilter, &fileSource);
  if (FAILED(hr)) return Fail("the source filter cannot open files for", o.file, hr);
  std::u16string name = vxqt::platform::Utf8ToUtf16(o.file);
  vxqt::platform::TakeErrorDescription();  // only this Load's reason counts
  hr = fileSource->Load(name.c_str(), nullptr);
  if (FAILED(hr)) return Fail("cannot load", o.file, hr, LoadFailureReason(o.file));
  return kExitOk;
}

int RunRegister(const Options& o, bool doRegister) {
  const std::string module =
      o.module.empty() ? (std::filesystem::path(ExecutableDir()) / "VXQTSrc.ax").string() : o.module;
  const char* entry = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  void* function = nullptr;
  // The export is resolved before the transaction begins, so a module that cannot be loaded leaves
  // nothing to roll back.
  HRESULT hr = LoadModuleExport(module, entry, &function);
  if (FAILED(hr)) return Fail("cannot load module", module + " (" + LastModuleError() + ")", hr);
  // One registry transaction around the module's own calls: other processes
  // see the filter wholly registered or not at all, never half of it.
  const char* what = doRegister ? "cannot register" : "cannot unregister";
  if (LSTATUS s = vxqt::platform::BeginRegistryTransaction(); s != ERROR_SUCCESS)
    return Fail(what, module, HRESULT_FROM_WIN32(s));
  // Both entry points take no arguments and return an HRESULT, so one function pointer type serves
  // for either.
  hr = reinterpret_cast<PFN_DllRegisterServer>(function)();
  if (FAILED(hr)) {
    vxqt::platform::RollbackRegistryTransaction();
    return Fail(what, module, hr);
  }
  if (LSTATUS s = vxqt::platform::CommitRegistryTransaction(); s != ERROR_SUCCESS)
    return Fail(what, module, HRESULT_FROM_WIN32(s));
  std::printf("%s %s: %s\n", doRegister ? "registered" : "unregistered", module.c_str(), DescribeHresult(hr).c_str());
  return kExitOk;
}

}  // namespace vxqt::host::tool

int main(int argc, char** argv) {
  using namespace vxqt::host::tool;
  try {
    // The play command parses argv itself, so it is picked out before ParseOptions sees the
    // arguments.
    if (argc >= 2 && std::string(argv[1]) == "play") {
      int rc = RunPlayCommand(argc, argv);
      CoFreeUnusedLibraries();
      std::fflush(stdout);
      return rc;
    }
    Options options;
    std::string error;
    bool help = false;
    if (!ParseOptions(argc, argv, &options, &error, &help)) {
      std::fprintf(stderr, "vxqt: %s\n%s%s", error.c_str(), kUsage, kPlayUsage);
      return kExitUsage;
    }
    if (help) {
      std::fputs(kUsage, stdout);
      std::fputs(kPlayUsage, stdout);
      return kExitOk;
    }
    int rc = kExitError;
    if (options.command == "info") {
      rc = RunInfo(options);
    } else if (options.command == "decode") {
      rc = RunDecode(options);
    } else {
      // Whatever is neither info nor decode lands here, and anything but "register" unregisters,
      // so a new command needs its own branch above.
      rc = RunRegister(options, options.command == "register");
    }
    CoFreeUnusedLibraries();
    std::fflush(stdout);
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vxqt: %s\n", e.what());
    return kExitError;
  }
}
