// What the vxqt commands share: error lines, the pins and types of a filter,
// and the source filter opened for a movie.
#include "host/tool/tool.h"

#include <cstdio>

#include "host/tool/hresult_text.h"
#include "host/tool/source_finder.h"
#include "platform/com.h"
#include "platform/error_info.h"
#include "platform/strings.h"
#include "qtsrc/IQTSrc.h"

namespace vxqt::host::tool {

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

}  // namespace vxqt::host::tool
