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

namespace {

// Positions beyond this many seconds do not fit REFERENCE_TIME comfortably.
constexpr double kMaxSeconds = 9.0e11;

bool ParseSeconds(const std::string& text, REFERENCE_TIME* t) {
  char* end = nullptr;
  double s = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != 0 || !std::isfinite(s) || std::fabs(s) > kMaxSeconds) return false;
  *t = static_cast<REFERENCE_TIME>(std::llround(s * 1e7));
  return true;
}

bool ParseDouble(const std::string& text, double* v) {
  char* end = nullptr;
  *v = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == 0 && std::isfinite(*v);
}

bool ParseCount(const std::string& text, uint64_t* n) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return false;
  *n = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, std::string* error, bool* help) {
  *help = false;
  if (argc < 2) {
    *error = "no command";
    return false;
  }
  o->command = argv[1];
  if (o->command == "--help" || o->command == "-h" || o->command == "help") {
    *help = true;
    return true;
  }
  const bool info = o->command == "info", decode = o->command == "decode";
  const bool reg = o->command == "register" || o->command == "unregister";
  if (!info && !decode && !reg) {
    *error = "unknown command '" + o->command + "'";
    return false;
  }
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    auto takeValue = [&](std::string* out) {
      if (hasInlineValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    auto flag = [&] {
      if (hasInlineValue) {
        *error = arg + " takes no value";
        return false;
      }
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    } else if (arg == "--module") {
      if (!takeValue(&o->module)) return false;
    } else if (info && arg == "--json") {
      if (!flag()) return false;
      o->json = true;
    } else if (decode && (arg == "--start" || arg == "--stop")) {
      REFERENCE_TIME t = 0;
      if (!takeValue(&v)) return false;
      if (!ParseSeconds(v, &t)) {
        *error = arg + ": '" + v + "' is not a number of seconds";
        return false;
      }
      (arg == "--start" ? o->start : o->stop) = t;
    } else if (decode && arg == "--rate") {
      double r = 0;
      if (!takeValue(&v)) return false;
      if (!ParseDouble(v, &r)) {
        *error = "--rate: '" + v + "' is not a number";
        return false;
      }
      o->rate = r;
      o->rateText = v;
    } else if (decode && arg == "--no-downmix") {
      if (!flag()) return false;
      o->noDownmix = true;
    } else if (decode && arg == "--quiet") {
      if (!flag()) return false;
      o->quiet = true;
    } else if (decode && arg == "--seek") {
      if (!takeValue(&v)) return false;
      SeekRequest s;
      size_t colon = v.find(':');
      if (colon == std::string::npos || !ParseCount(v.substr(0, colon), &s.afterSamples) ||
          !ParseSeconds(v.substr(colon + 1), &s.position)) {
        *error = "--seek: '" + v + "' is not N:SEC";
        return false;
      }
      s.text = v.substr(colon + 1);
      o->seeks.push_back(s);
    } else if (decode && (arg == "--wav" || arg == "--video" || arg == "--frames" || arg == "--log")) {
      std::string* target = arg == "--wav" ? &o->wav : arg == "--video" ? &o->video : arg == "--frames" ? &o->frames : &o->log;
      if (!takeValue(target)) return false;
      if (target->empty()) {
        *error = arg + " needs a path";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option '" + arg + "' for " + o->command;
      return false;
    } else if (!reg && o->file.empty()) {
      o->file = arg;
    } else {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
  }
  if (!reg && o->file.empty()) {
    *error = o->command + " needs a FILE";
    return false;
  }
  return true;
}

int Fail(const std::string& what, const std::string& subject, HRESULT hr, const std::string& reason) {
  std::fprintf(stderr, "vxqt: %s %s: %s%s%s\n", what.c_str(), subject.c_str(), DescribeHresult(hr).c_str(),
               reason.empty() ? "" : ": ", reason.c_str());
  return kExitError;
}

void Warn(const std::string& text) { std::fprintf(stderr, "vxqt: %s\n", text.c_str()); }

std::string SecondsText(REFERENCE_TIME t, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(t) / 1e7);
  return text;
}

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
  if (info.pFilter) info.pFilter->Release();
  info.achName[MAX_PIN_NAME - 1] = 0;
  return vxqt::platform::Utf16ToUtf8(info.achName);
}

void FreeMediaTypeFields(AM_MEDIA_TYPE* mt) {
  CoTaskMemFree(mt->pbFormat);
  mt->pbFormat = nullptr;
  mt->cbFormat = 0;
  if (mt->pUnk) mt->pUnk->Release();
  mt->pUnk = nullptr;
}

bool FirstMediaType(IPin* pin, AM_MEDIA_TYPE* mt) {
  ComPtr<IEnumMediaTypes> e;
  if (FAILED(pin->EnumMediaTypes(e.Out())) || !e) return false;
  AM_MEDIA_TYPE* got = nullptr;
  ULONG n = 0;
  if (e->Next(1, &got, &n) != S_OK || n != 1 || !got) return false;
  *mt = *got;  // takes over the format block and pUnk
  CoTaskMemFree(got);
  return true;
}

int OpenSource(const Options& o, ComPtr<IBaseFilter>* source) {
  HRESULT hr = CreateSourceFilter(o.file, o.module, source->Out());
  if (FAILED(hr)) {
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
  HRESULT hr = LoadModuleExport(module, entry, &function);
  if (FAILED(hr)) return Fail("cannot load module", module + " (" + LastModuleError() + ")", hr);
  // One registry transaction around the module's own calls: other processes
  // see the filter wholly registered or not at all, never half of it.
  const char* what = doRegister ? "cannot register" : "cannot unregister";
  if (LSTATUS s = vxqt::platform::BeginRegistryTransaction(); s != ERROR_SUCCESS)
    return Fail(what, module, HRESULT_FROM_WIN32(s));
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
