// Layouts and documented values other processes and files rely on.
#include <gtest/gtest.h>

#include <string>

#include "dshow/interfaces.h"
#include "platform/com.h"

namespace {

// The text has 38 characters with its braces, and the returned 39 includes the closing null, so 40
// is enough room. Narrowing loses nothing because the characters are hex digits, dashes and
// braces.
std::string Text(const GUID& guid) {
  WCHAR wide[40];
  EXPECT_EQ(StringFromGUID2(guid, wide, 40), 39);
  std::string text;
  for (int i = 0; wide[i]; ++i) text.push_back(static_cast<char>(wide[i]));
  return text;
}

TEST(Structs, SizesAndOffsetsMatchWindows) {
  // Such structures travel as raw bytes, so a changed size or offset would make the other side
  // read the wrong fields.
  EXPECT_EQ(sizeof(BITMAPINFOHEADER), 40u);
  EXPECT_EQ(sizeof(VIDEOINFOHEADER), 88u);
  EXPECT_EQ(sizeof(VIDEOINFO), 1128u);
  // The last member sits at 16 and takes two bytes, so 18 proves that the structure is packed;
  // four-byte alignment would round it up to 20. The extensible form goes on directly at 18.
  EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
  EXPECT_EQ(sizeof(WAVEFORMATEXTENSIBLE), 40u);
  EXPECT_EQ(sizeof(RECT), 16u);
  EXPECT_EQ(sizeof(ALLOCATOR_PROPERTIES), 16u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, bmiHeader), 48u);
  EXPECT_EQ(offsetof(BITMAPINFOHEADER, biSizeImage), 20u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, nSamplesPerSec), 4u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, cbSize), 16u);
  EXPECT_EQ(offsetof(WAVEFORMATEXTENSIBLE, Samples), 18u);
  EXPECT_EQ(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask), 20u);
  EXPECT_EQ(offsetof(WAVEFORMATEXTENSIBLE, SubFormat), 24u);
  // Two GUIDs of 16 bytes and three four-byte fields come before it: 32 + 12 = 44. The pointers
  // follow later, so this offset is the same in 32-bit and 64-bit builds.
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, formattype), 44u);
}

TEST(Structs, GuidsHaveTheirDocumentedValues) {
  // The two PCM names are listed separately because both must have the same value.
  const struct {
    const GUID& guid;
    const char* text;
  } cases[] = {
      {IID_IBaseFilter, "{56A86895-0AD4-11CE-B03A-0020AF0BA770}"},
      {IID_IPin, "{56A86891-0AD4-11CE-B03A-0020AF0BA770}"},
      {IID_IMemInputPin, "{56A8689D-0AD4-11CE-B03A-0020AF0BA770}"},
      {IID_IMediaSeeking, "{36B73880-C2C8-11CF-8B46-00805F6CEF60}"},
      {IID_IFileSourceFilter, "{56A868A6-0AD4-11CE-B03A-0020AF0BA770}"},
      {IID_IEnumMediaTypes, "{89C31040-846B-11CE-97D3-00AA0055595A}"},
      {IID_IAMovieSetup, "{A3D8CEC0-7E5A-11CF-BBC5-00805F6CEF20}"},
      {IID_IFilterMapper2, "{B79BB0B0-33C1-11D1-ABE1-00A0C905F375}"},
      {CLSID_FilterMapper2, "{CDA42200-BD88-11D0-BD4E-00A0C911CE86}"},
      {CLSID_LegacyAmFilterCategory, "{083863F1-70DE-11D0-BD40-00A0C911CE86}"},
      {MEDIATYPE_Video, "{73646976-0000-0010-8000-00AA00389B71}"},
      {MEDIATYPE_Audio, "{73647561-0000-0010-8000-00AA00389B71}"},
      {MEDIASUBTYPE_RGB32, "{E436EB7E-524F-11CE-9F53-0020AF0BA770}"},
      {MEDIASUBTYPE_RGB555, "{E436EB7C-524F-11CE-9F53-0020AF0BA770}"},
      {MEDIASUBTYPE_PCM, "{00000001-0000-0010-8000-00AA00389B71}"},
      {KSDATAFORMAT_SUBTYPE_PCM, "{00000001-0000-0010-8000-00AA00389B71}"},
      {FORMAT_VideoInfo, "{05589F80-C356-11CE-BF01-00AA0055595A}"},
      {FORMAT_WaveFormatEx, "{05589F81-C356-11CE-BF01-00AA0055595A}"},
      {TIME_FORMAT_MEDIA_TIME, "{7B785574-8C82-11CF-BC0C-00AA00AC74F6}"},
      {TIME_FORMAT_NONE, "{00000000-0000-0000-0000-000000000000}"},
  };
  // Comparing text makes a failure print both GUIDs in readable form.
  for (const auto& c : cases) EXPECT_EQ(Text(c.guid), c.text);
}

}  // namespace
