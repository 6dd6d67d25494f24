// The module: its one class, the filter's setup data, and the four exported
// entry points. Registration also makes the filter the source filter for
// ".mov" files.
#include <cstring>

#include "filter/CQTSrcFilter.h"
#include "filter/CRegistryKey.h"
#include "platform/com.h"
#include "platform/strings.h"

namespace {

const AMOVIESETUP_MEDIATYPE kVideoPinTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_MEDIATYPE kAudioPinTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL}};

const AMOVIESETUP_PIN kPins[] = {
    {u"Video Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"NULL", 1, kVideoPinTypes},
    {u"Audio Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"NULL", 1, kAudioPinTypes},
};

const AMOVIESETUP_FILTER kSetup = {&CLSID_QTSrc, u"Vorlix QuickTime Source Filter", MERIT_DO_NOT_USE, 2, kPins};

constexpr const char* kExtensionKey = "Media Type\\Extensions\\.mov";
constexpr const char* kSourceFilterValue = "Source Filter";
constexpr DWORD kReadBytes = 260;

// "{E41C6AFE-738D-4A56-957C-C352F41B3275}" in the ANSI code page.
bool ClassIdText(char (&text)[40]) {
  text[0] = '\0';
  WCHAR wide[40];
  if (StringFromGUID2(CLSID_QTSrc, wide, 40) == 0) return false;
  return WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr) > 0;
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"QTSrc", &CLSID_QTSrc, CQTSrcFilter::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

#define VXQT_EXPORT extern "C" __attribute__((visibility("default")))

VXQT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowDllGetClassObject(rclsid, riid, ppv);
}

VXQT_EXPORT HRESULT DllCanUnloadNow() { return DShowDllCanUnloadNow(); }

VXQT_EXPORT HRESULT DllRegisterServer() {
  // The extension entry is a courtesy: its failure never changes the result.
  char text[40];
  if (ClassIdText(text) && CRegistryKey::CreateKey(HKEY_CLASSES_ROOT, kExtensionKey)) {
    CRegistryKey key;
    if (key.Open(HKEY_CLASSES_ROOT, kExtensionKey)) {
      key.WriteString(kSourceFilterValue, text);
      key.Close();
    }
  }
  return AMovieDllRegisterServer2(TRUE);
}

VXQT_EXPORT HRESULT DllUnregisterServer() {
  // Only an entry that names this class, exactly, is ours to remove.
  char text[40];
  CRegistryKey key;
  if (ClassIdText(text) && key.Open(HKEY_CLASSES_ROOT, kExtensionKey)) {
    char value[kReadBytes];
    if (key.ReadString(kSourceFilterValue, value, sizeof value) && std::strcmp(value, text) == 0)
      CRegistryKey::DeleteKey(HKEY_CLASSES_ROOT, kExtensionKey);
    key.Close();
  }
  return AMovieDllRegisterServer2(FALSE);
}
