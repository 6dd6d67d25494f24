// What the tool knows of the movie source filter: its class id and its two
// private interfaces (methods after IUnknown's three, in slot order).
#pragma once

#include "dshow/structs.h"
#include "platform/types.h"
#include "platform/unknwn.h"

namespace vxqt::host {

inline constexpr CLSID CLSID_QTSrc{0xE41C6AFE, 0x738D, 0x4A56, {0x95, 0x7C, 0xC3, 0x52, 0xF4, 0x1B, 0x32, 0x75}};
inline constexpr IID IID_IQTSrcInit{0x6200168A, 0x8E1F, 0x4F89, {0xAB, 0xE4, 0x16, 0x71, 0xAA, 0x36, 0xF7, 0xBE}};
inline constexpr IID IID_IQTSrcProperties{0x1B717A71, 0xCB7C, 0x49A0, {0xB2, 0x22, 0xC7, 0xF1, 0x1F, 0xF7, 0xFD, 0x8C}};

// Property 1: a 32-bit flag, non-zero asks for the sound as stereo.
constexpr int32_t QTSRC_PROP_DOWNMIX_STEREO = 1;
// Property 2: the movie's own sound format as the open found it (18 bytes).
constexpr int32_t QTSRC_PROP_SOURCE_AUDIO_FORMAT = 2;

struct IQTSrcInit : IUnknown {
  virtual HRESULT Initialize() = 0;
  virtual HRESULT Terminate() = 0;

 protected:
  ~IQTSrcInit() = default;
};

struct IQTSrcProperties : IUnknown {
  virtual HRESULT GetProperty(int32_t id, void* value) = 0;
  virtual HRESULT SetProperty(int32_t id, void* value) = 0;

 protected:
  ~IQTSrcProperties() = default;
};

}  // namespace vxqt::host
