// A module that serves the test source the way a filter module serves its
// class: a factory table and the four exported entry points.
#include "dshow/tests/testsource.h"

namespace {

const AMOVIESETUP_MEDIATYPE kPinTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"NULL", 1, kPinTypes},
};
const AMOVIESETUP_FILTER kSetup = {&vxqt::testsource::CLSID_VxqtTestSource, u"VXQT numbered frames",
                                   MERIT_DO_NOT_USE, 1, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"VXQT Test Source", &vxqt::testsource::CLSID_VxqtTestSource, vxqt::testsource::CTestSource::CreateInstance,
     nullptr, &kSetup},
};
int g_cTemplates = 1;

#define VXQT_EXPORT __attribute__((visibility("default")))

extern "C" {
VXQT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowDllGetClassObject(rclsid, riid, ppv);
}
VXQT_EXPORT HRESULT DllCanUnloadNow() { return DShowDllCanUnloadNow(); }
VXQT_EXPORT HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
VXQT_EXPORT HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
}
