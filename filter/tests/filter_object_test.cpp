// The filter as a COM object: its interfaces, pin visibility and lookup, the
// private interfaces, loading and the file name, and the media types its
// pins offer and accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dshow/guids.h"
#include "filter/tests/filter_fixture.h"
#include "platform/com.h"

namespace vxqt::filter_test {
namespace {

// --- Movies -----------------------------------------------------------------------

std::string AvMovie() {
  // The media type tests take their numbers from these arguments: 320 × 240 at 30 frames a second,
  // and 44,100 Hz sound made stereo by "-ac 2". Change one here and the expected sizes, rates and
  // frame time there must change with it.
  return test::MakeMovie("filter_av_320x240_600.mov",
                         {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2", "-c:v", "qtrle", "-c:a",
                          "pcm_s16le", "-movie_timescale", "600"});
}

// Both mix-down tests load this movie and count on six channels at 48,000 Hz, so new arguments
// must keep to that or the numbers there change too.
std::string SurroundMovie() {
  return test::MakeMovie("filter_pcm_5_1.mov", test::SurroundPcmArgs("1.5"));
}

std::string VideoOnlyMovie() {
  // Thirty samples of 20 units at 600 units a second come to 600 units, so one second at 30 frames
  // a second.
  test::MovieSpec spec;
  spec.tracks = {RawVideo(600, 30, 20)};
  return BuildFile("filter_video_only.mov", spec);
}

std::string SoundOnlyMovie() {
  test::MovieSpec spec;
  // 44,100 frames at 44,100 Hz make one second of stereo sound.
  spec.tracks = {PcmSound(2, 44100, 44100)};
  return BuildFile("filter_sound_only.mov", spec);
}

std::string NeitherMovie() {
  test::MovieSpec spec;
  // The movie gets a length but no track, so the file itself is well formed and only the lack of a
  // stream can make the load fail.
  spec.duration = 600;
  return BuildFile("filter_no_tracks.mov", spec);
}

// --- Helpers ---------------------------------------------------------------------

std::vector<std::u16string> PinIds(IBaseFilter* filter) {
  // Ids are kept in the order the enumerator gives them. Callers compare whole vectors, so video
  // must come before audio for a movie that has both.
  std::vector<std::u16string> ids;
  ComPtr<IEnumPins> pins;
  // A failed enumeration also gives an empty list, so a caller that expects no pins can't tell the
  // two apart.
  if (FAILED(filter->EnumPins(pins.Out()))) return ids;
  IPin* pin = nullptr;
  ULONG got = 0;
  while (pins->Next(1, &pin, &got) == S_OK && got == 1) {
    LPWSTR id = nullptr;
    // The id is copied before its buffer is freed. CoTaskMemFree takes null, so a failed QueryId
    // needs no branch of its own.
    if (SUCCEEDED(pin->QueryId(&id)) && id) ids.emplace_back(id);
    CoTaskMemFree(id);
    pin->Release();
  }
  return ids;
}

std::u16string CurFile(IBaseFilter* filter, HRESULT* hr = nullptr, LPOLESTR* raw = nullptr) {
  ComPtr<IFileSourceFilter> source;
  filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid());
  LPOLESTR name = reinterpret_cast<LPOLESTR>(0x1);
  const HRESULT result = source->GetCurFile(&name, nullptr);
  if (hr) *hr = result;
  std::u16string text = name ? std::u16string(name) : std::u16string(u"<none>");
  if (raw)
    *raw = name;
  else
    CoTaskMemFree(name);
  return text;
}

// Every type a pin offers, as CMediaType copies.
std::vector<CMediaType> OfferedTypes(IPin* pin) {
  std::vector<CMediaType> types;
  ComPtr<IEnumMediaTypes> e;
  if (FAILED(pin->EnumMediaTypes(e.Out()))) return types;
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  while (e->Next(1, &mt, &got) == S_OK && got == 1) {
    // The copy has to own its format block, because DeleteMediaType frees the enumerator's one on
    // the next line while callers read pbFormat long after.
    types.emplace_back(*mt);
    DeleteMediaType(mt);
  }
  return types;
}

// Release returns the count left after it, so raising and dropping the count reads it without
// changing it: 3 goes to 4, and 3 comes back. The number means something only while no other
// thread holds or drops references.
ULONG RefCount(IUnknown* unknown) {
  unknown->AddRef();
  return unknown->Release();
}

// --- A new filter ------------------------------------------------------------------

TEST(NewFilter, ShowsNoPinsAndHasNoName) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_TRUE(filter);
  EXPECT_TRUE(PinIds(filter.Get()).empty());
  ComPtr<IPin> pin;
  EXPECT_EQ(filter->FindPin(u"Video Output", pin.Out()), VFW_E_NOT_FOUND);
  EXPECT_FALSE(pin);
  // The missing out pointer is reported ahead of the unknown name, which alone would give
  // VFW_E_NOT_FOUND as above.
  EXPECT_EQ(filter->FindPin(u"Video Output", nullptr), E_POINTER);

  HRESULT hr = E_FAIL;
  // Having no file is not an error: the call succeeds and hands back a null name.
  EXPECT_EQ(CurFile(filter.Get(), &hr), u"<none>");
  EXPECT_EQ(hr, S_OK);
  ComPtr<IFileSourceFilter> source;
  ASSERT_EQ(filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid()), S_OK);
  EXPECT_EQ(source->GetCurFile(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(source->Load(nullptr, nullptr), E_POINTER);
}

TEST(NewFilter, AnswersItsInterfacesAndNoOthers) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_TRUE(filter);
  const IID* answered[] = {&IID_IUnknown,     &IID_IBaseFilter,       &IID_IMediaFilter,  &IID_IPersist,
                           &IID_IAMovieSetup, &IID_IFileSourceFilter, &IID_IMediaSeeking, &IID_IQTSrcInit,
                           &IID_IQTSrcProperties};
  for (const IID* iid : answered) {
    ComPtr<IUnknown> p;
    EXPECT_EQ(filter->QueryInterface(*iid, p.OutVoid()), S_OK);
    EXPECT_TRUE(p);
  }
  for (const IID* iid : {&IID_IPin, &IID_IMemInputPin, &IID_IClassFactory, &IID_IQualityControl}) {
    // Starts non-null to prove that a refused query clears the pointer, as COM requires, and
    // doesn't just leave it.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(filter->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_QTSrc);
}

TEST(PrivateInterfaces, PropertyErrorsAndDefaults) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ComPtr<IQTSrcProperties> props;
  ASSERT_EQ(filter->QueryInterface(IID_IQTSrcProperties, props.OutVoid()), S_OK);
  BYTE buffer[32] = {};
  EXPECT_EQ(props->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, nullptr), E_FAIL);  // before the id
  // 6 is not the id of a property the filter serves. The next line gives a known id that can be
  // read but not set, and the answer is the same.
  EXPECT_EQ(props->GetProperty(6, buffer), E_INVALIDARG);
  EXPECT_EQ(props->SetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, buffer), E_INVALIDARG);
  EXPECT_EQ(props->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, nullptr), E_FAIL);
  // An odd start value shows that the 1, mix-down on by default, was written by the filter. The
  // value is likewise set to 0 before 5 is read back.
  int32_t value = -7;
  EXPECT_EQ(props->GetProperty(QTSRC_PROP_DOWNMIX_STEREO, &value), S_OK);
  EXPECT_EQ(value, 1);
  value = 5;  // stored as given
  EXPECT_EQ(props->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &value), S_OK);
  value = 0;
  EXPECT_EQ(props->GetProperty(QTSRC_PROP_DOWNMIX_STEREO, &value), S_OK);
  EXPECT_EQ(value, 5);
  // No sound track chosen; a negative id is never one.
  value = -7;
  EXPECT_EQ(props->GetProperty(QTSRC_PROP_SOUND_TRACK, &value), S_OK);
  EXPECT_EQ(value, 0);
  value = -1;
  EXPECT_EQ(props->SetProperty(QTSRC_PROP_SOUND_TRACK, &value), E_INVALIDARG);
  // Before any sound was analysed the record is the cleared one.
  WAVEFORMATEX format;
  // Filled with a non-zero pattern, so the zeros checked below must have been written by
  // GetProperty.
  std::memset(&format, 0xA5, sizeof format);
  EXPECT_EQ(props->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, &format), S_OK);
  EXPECT_EQ(format.nChannels, 0);
  EXPECT_EQ(format.nSamplesPerSec, 0u);

  ComPtr<IQTSrcInit> init;
  ASSERT_EQ(filter->QueryInterface(IID_IQTSrcInit, init.OutVoid()), S_OK);
  EXPECT_EQ(init->Terminate(), S_OK);  // without a start
  EXPECT_EQ(init->Initialize(), S_OK);  // the engine sits beside the module
  EXPECT_EQ(init->Terminate(), S_OK);
}

// --- Loading and pins ----------------------------------------------------------------

struct VisibilityCase {
  const char* name;
  // A function and not a path, so the movie is built when its test runs and not while the cases
  // are being registered.
  std::string (*movie)();
  // The expected ids in enumeration order; the test also derives from them which names FindPin
  // must know.
  std::vector<std::u16string> pins;
};

class Visibility : public testing::TestWithParam<VisibilityCase> {};

TEST_P(Visibility, ShowsThePinsOfTheMoviesStreams) {
  const VisibilityCase& c = GetParam();
  const std::string path = c.movie();
  ASSERT_FALSE(path.empty());
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_EQ(LoadFile(filter.Get(), path), S_OK);
  EXPECT_EQ(PinIds(filter.Get()), c.pins);
  for (const char16_t* name : {u"Video Output", u"Audio Output"}) {
    // One list drives both checks, so a pin that is enumerated but can't be found by name, or the
    // reverse, fails the test.
    const bool shown = std::find(c.pins.begin(), c.pins.end(), name) != c.pins.end();
    ComPtr<IPin> pin;
    EXPECT_EQ(filter->FindPin(name, pin.Out()), shown ? S_OK : VFW_E_NOT_FOUND);
    EXPECT_EQ(static_cast<bool>(pin), shown);
  }
  ComPtr<IPin> pin;
  // Lookup compares the exact text, so a difference in case alone is enough to miss.
  EXPECT_EQ(filter->FindPin(u"video output", pin.Out()), VFW_E_NOT_FOUND);
  EXPECT_EQ(filter->FindPin(u"1", pin.Out()), VFW_E_NOT_FOUND);  // no numeric ids
}

INSTANTIATE_TEST_SUITE_P(
    Movies, Visibility,
    testing::Values(VisibilityCase{"video_and_sound", AvMovie, {u"Video Output", u"Audio Output"}},
                    VisibilityCase{"video_only", VideoOnlyMovie, {u"Video Output"}},
                    VisibilityCase{"sound_only", SoundOnlyMovie, {u"Audio Output"}}),
    [](const testing::TestParamInfo<VisibilityCase>& info) { return info.param.name; });

// A name is kept once the file has opened as a movie, even when the load then fails for want of a
// stream. A file that can't be opened leaves no name, as the next test shows.
TEST(Load, MovieWithNeitherStreamFailsButKeepsItsName) {
  const std::string path = NeitherMovie();
  ComPtr<IBaseFilter> filter = CreateFilter();
  EXPECT_EQ(LoadFile(filter.Get(), path), E_FAIL);
  EXPECT_EQ(CurFile(filter.Get()), Wide(path));
  EXPECT_TRUE(PinIds(filter.Get()).empty());
  // Nothing is shown, so another file may still be tried.
  EXPECT_EQ(LoadFile(filter.Get(), SoundOnlyMovie()), S_OK);
  EXPECT_EQ(PinIds(filter.Get()), std::vector<std::u16string>{u"Audio Output"});
}

TEST(Load, NamesAndFailures) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  EXPECT_EQ(LoadFile(filter.Get(), test::CacheDir() + "/no-such-movie.mov"), E_FAIL);
  EXPECT_EQ(CurFile(filter.Get()), u"<none>");
  // A name whose short form needs more than 260 units is not opened.
  EXPECT_EQ(LoadFile(filter.Get(), "/" + std::string(300, 'a') + ".mov"), E_FAIL);

  const std::string path = VideoOnlyMovie();
  ASSERT_EQ(LoadFile(filter.Get(), path), S_OK);
  LPOLESTR first = nullptr, second = nullptr;
  EXPECT_EQ(CurFile(filter.Get(), nullptr, &first), Wide(path));
  EXPECT_EQ(CurFile(filter.Get(), nullptr, &second), Wide(path));
  // Both copies are still held here. Had the first been freed earlier, the allocator could have
  // given the same address again and the check would prove nothing.
  EXPECT_NE(first, second);  // a new copy each time
  CoTaskMemFree(first);
  CoTaskMemFree(second);

  // A media type given to Load or GetCurFile is neither read nor written.
  {
    // This needs a new filter, since the one above already holds a movie and would refuse a second
    // Load.
    ComPtr<IBaseFilter> other = CreateFilter();
    ComPtr<IFileSourceFilter> source;
    ASSERT_EQ(other->QueryInterface(IID_IFileSourceFilter, source.OutVoid()), S_OK);
    AM_MEDIA_TYPE marker;
    std::memset(&marker, 0xA5, sizeof marker);  // garbage pointers included
    const AM_MEDIA_TYPE before = marker;
    const std::u16string name = Wide(path);
    EXPECT_EQ(source->Load(name.c_str(), &marker), S_OK);
    LPOLESTR copy = nullptr;
    EXPECT_EQ(source->GetCurFile(&copy, &marker), S_OK);
    EXPECT_EQ(std::u16string(copy), name);
    CoTaskMemFree(copy);
    EXPECT_EQ(std::memcmp(&marker, &before, sizeof marker), 0);
  }

  // A second Load keeps the first movie, its name and its pins.
  EXPECT_EQ(LoadFile(filter.Get(), SoundOnlyMovie()), VFW_E_WRONG_STATE);
  EXPECT_EQ(CurFile(filter.Get()), Wide(path));
  EXPECT_EQ(PinIds(filter.Get()), std::vector<std::u16string>{u"Video Output"});
  // A failed name leaves the loaded one too.
  EXPECT_EQ(LoadFile(filter.Get(), test::CacheDir() + "/no-such-movie.mov"), VFW_E_WRONG_STATE);
  EXPECT_EQ(CurFile(filter.Get()), Wide(path));
}

TEST(Pins, OneSeekingObjectThatHoldsTheFilter) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_EQ(LoadFile(filter.Get(), AvMovie()), S_OK);
  ComPtr<IMediaSeeking> fromFilter;
  ASSERT_EQ(filter->QueryInterface(IID_IMediaSeeking, fromFilter.OutVoid()), S_OK);
  for (const char16_t* name : {u"Video Output", u"Audio Output"}) {
    ComPtr<IPin> pin = FindPin(filter.Get(), name);
    ASSERT_TRUE(pin);
    ComPtr<IMediaSeeking> fromPin;
    ASSERT_EQ(pin->QueryInterface(IID_IMediaSeeking, fromPin.OutVoid()), S_OK);
    // Equal pointers mean that a seek made through either pin or through the filter reaches the
    // same object.
    EXPECT_EQ(fromPin.Get(), fromFilter.Get());
    LPWSTR id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), name);
    CoTaskMemFree(id);
    EXPECT_EQ(pin->QueryId(nullptr), E_POINTER);
    ComPtr<IQualityControl> quality;
    ASSERT_EQ(pin->QueryInterface(IID_IQualityControl, quality.OutVoid()), S_OK);
    EXPECT_EQ(quality->Notify(filter.Get(), Quality{Flood, 500, 1000000, 0}), S_OK);
  }
  // The seeking object, the pins and the filter share one count.
  ComPtr<IPin> pin = FindPin(filter.Get(), u"Video Output");
  // Counts are compared with this starting value, because the absolute number depends on how many
  // references the test happens to hold.
  const ULONG before = RefCount(filter.Get());
  fromFilter->AddRef();
  EXPECT_EQ(RefCount(filter.Get()), before + 1);
  EXPECT_EQ(RefCount(pin.Get()), before + 1);
  fromFilter->Release();
  EXPECT_EQ(RefCount(filter.Get()), before);
  // Holding only the seeking object keeps the filter (and the module) alive.
  pin.Reset();
  // With the pin gone too, `fromFilter` is the test's last reference. Getting the filter back from
  // it and finding both pins shows that the loaded movie also survived.
  filter.Reset();
  ComPtr<IBaseFilter> again;
  ASSERT_EQ(fromFilter->QueryInterface(IID_IBaseFilter, again.OutVoid()), S_OK);
  EXPECT_EQ(PinIds(again.Get()).size(), 2u);
}

// --- Media types ---------------------------------------------------------------------

TEST(VideoType, OffersOneRgb32TypeOfTheFrameSize) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_EQ(LoadFile(filter.Get(), AvMovie()), S_OK);
  ComPtr<IPin> pin = FindPin(filter.Get(), u"Video Output");
  const std::vector<CMediaType> types = OfferedTypes(pin.Get());
  ASSERT_EQ(types.size(), 1u);
  const CMediaType& mt = types[0];
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_FALSE(mt.bTemporalCompression);
  // 320 × 240 pixels of 4 bytes each.
  EXPECT_EQ(mt.lSampleSize, 307200u);
  // The size of a whole VIDEOINFO: the 88-byte VIDEOINFOHEADER and 1,040 bytes for masks, colour
  // table and padding, which the loop at the end expects to be zero.
  ASSERT_EQ(mt.cbFormat, 1128u);
  VIDEOINFO info;
  std::memcpy(&info, mt.pbFormat, sizeof info);
  EXPECT_EQ(info.bmiHeader.biSize, 40u);
  EXPECT_EQ(info.bmiHeader.biWidth, 320);
  // A positive height means a bottom-up image, the first row in memory being the lowest.
  EXPECT_EQ(info.bmiHeader.biHeight, 240);
  EXPECT_EQ(info.bmiHeader.biPlanes, 1);
  EXPECT_EQ(info.bmiHeader.biBitCount, 32);
  EXPECT_EQ(info.bmiHeader.biCompression, BI_RGB);
  EXPECT_EQ(info.bmiHeader.biSizeImage, 307200u);
  // 10,000,000 units of 100 ns divided by 30 frames is 333,333.3, with the fraction dropped.
  EXPECT_EQ(info.AvgTimePerFrame, 333333);
  EXPECT_EQ(info.rcSource.right, 0);
  EXPECT_EQ(info.dwBitRate, 0u);
  for (BYTE b : std::vector<BYTE>(mt.pbFormat + sizeof(VIDEOINFOHEADER), mt.pbFormat + 1128)) ASSERT_EQ(b, 0);
}

TEST(VideoType, AcceptsOnlyTheCurrentSizeInRgb32) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_EQ(LoadFile(filter.Get(), AvMovie()), S_OK);
  ComPtr<IPin> pin = FindPin(filter.Get(), u"Video Output");

  // Built by hand: the pin compares with the size it last published,
  // 10 × 10 before its first offer.
  CMediaType offer(&MEDIATYPE_Video);
  offer.SetSubtype(&MEDIASUBTYPE_RGB32);
  offer.SetFormatType(&FORMAT_VideoInfo);
  offer.bFixedSizeSamples = TRUE;
  VIDEOINFOHEADER header{};
  header.bmiHeader.biWidth = 320;
  header.bmiHeader.biHeight = 240;
  header.bmiHeader.biBitCount = 32;
  ASSERT_TRUE(offer.SetFormat(reinterpret_cast<const BYTE*>(&header), sizeof header));
  EXPECT_EQ(pin->QueryAccept(&offer), S_FALSE);
  // Called for its effect as much as its count: listing the types makes the pin publish 320 × 240,
  // so the offer refused just above is accepted just below.
  ASSERT_EQ(OfferedTypes(pin.Get()).size(), 1u);
  EXPECT_EQ(pin->QueryAccept(&offer), S_OK);

  struct Case {
    const char* name;
    void (*change)(CMediaType&);
  };
  const Case refused[] = {
      {"rgb24", [](CMediaType& m) { m.SetSubtype(&MEDIASUBTYPE_RGB24); }},
      {"audio", [](CMediaType& m) { m.SetType(&MEDIATYPE_Audio); }},
      {"variable size", [](CMediaType& m) { m.bFixedSizeSamples = FALSE; }},
      {"top-down", [](CMediaType& m) {
         VIDEOINFOHEADER h;
         std::memcpy(&h, m.pbFormat, sizeof h);
         // Same width and same number of rows, but the height is compared with its sign, so -240
         // does not match 240.
         h.bmiHeader.biHeight = -240;
         m.SetFormat(reinterpret_cast<const BYTE*>(&h), sizeof h);
       }},
      {"no format", [](CMediaType& m) { m.ResetFormatBuffer(); }},
      // Too short for a VIDEOINFOHEADER: refused without reading past it.
      {"short format", [](CMediaType& m) { m.ReallocFormatBuffer(60); }},
  };
  for (const Case& c : refused) {
    // Each case starts from a new copy of the accepted offer, so the one change made to it is the
    // only possible reason for the refusal.
    CMediaType changed(offer);
    c.change(changed);
    EXPECT_EQ(pin->QueryAccept(&changed), S_FALSE) << c.name;
  }
  // Nothing else is compared.
  CMediaType loose(offer);
  // The format block still holds the right header; only the format type is wrong, and the pin does
  // not look at that for video.
  loose.SetFormatType(&FORMAT_None);
  EXPECT_EQ(pin->QueryAccept(&loose), S_OK);
}

TEST(AudioType, StereoIsAPlainWaveFormat) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_EQ(LoadFile(filter.Get(), AvMovie()), S_OK);
  ComPtr<IPin> pin = FindPin(filter.Get(), u"Audio Output");
  const std::vector<CMediaType> types = OfferedTypes(pin.Get());
  ASSERT_EQ(types.size(), 1u);
  const CMediaType& mt = types[0];
  EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_PCM);
  EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx);
  EXPECT_FALSE(mt.bFixedSizeSamples);
  EXPECT_FALSE(mt.bTemporalCompression);
  // 18 bytes is a bare WAVEFORMATEX with nothing after it, which agrees with a cbSize of 0.
  ASSERT_EQ(mt.cbFormat, 18u);
  WAVEFORMATEX wf;
  std::memcpy(&wf, mt.pbFormat, sizeof wf);
  EXPECT_EQ(wf.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(wf.nChannels, 2);
  EXPECT_EQ(wf.nSamplesPerSec, 44100u);
  // 2 channels of 2 bytes make a 4-byte frame, and 44,100 × 4 = 176,400 bytes a second.
  EXPECT_EQ(wf.nAvgBytesPerSec, 176400u);
  EXPECT_EQ(wf.nBlockAlign, 4);
  EXPECT_EQ(wf.wBitsPerSample, 16);
  EXPECT_EQ(wf.cbSize, 0);

  // Any PCM wave format is accepted, nothing else.
  CMediaType offer(&MEDIATYPE_Audio);
  offer.SetFormatType(&FORMAT_WaveFormatEx);
  // Differs from the offered type in channels, rate and sample size, yet passes, since the format
  // tag and format type decide. The two refused types below change one of these each.
  WAVEFORMATEX mono8{WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
  offer.SetFormat(reinterpret_cast<const BYTE*>(&mono8), sizeof mono8);
  EXPECT_EQ(pin->QueryAccept(&offer), S_OK);
  WAVEFORMATEX floats = mono8;
  floats.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  CMediaType refused(offer);
  refused.SetFormat(reinterpret_cast<const BYTE*>(&floats), sizeof floats);
  EXPECT_EQ(pin->QueryAccept(&refused), S_FALSE);
  CMediaType otherFormat(offer);
  otherFormat.SetFormatType(&FORMAT_VideoInfo);
  EXPECT_EQ(pin->QueryAccept(&otherFormat), S_FALSE);
}

TEST(AudioType, SixChannelsWithoutMixDownAreExtensible) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ComPtr<IQTSrcProperties> props;
  ASSERT_EQ(filter->QueryInterface(IID_IQTSrcProperties, props.OutVoid()), S_OK);
  int32_t off = 0;
  ASSERT_EQ(props->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &off), S_OK);  // in force during the open
  ASSERT_EQ(LoadFile(filter.Get(), SurroundMovie()), S_OK);
  int32_t on = 1;
  // The types are listed after this call and still show six channels, so the setting did not touch
  // the movie already open.
  EXPECT_EQ(props->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &on), S_OK);  // only for a next open

  ComPtr<IPin> pin = FindPin(filter.Get(), u"Audio Output");
  const std::vector<CMediaType> types = OfferedTypes(pin.Get());
  ASSERT_EQ(types.size(), 1u);
  // The 18 bytes of WAVEFORMATEX and the 22 that cbSize counts after it.
  ASSERT_EQ(types[0].cbFormat, 40u);
  WAVEFORMATEXTENSIBLE wf;
  std::memcpy(&wf, types[0].pbFormat, sizeof wf);
  EXPECT_EQ(wf.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(wf.Format.nChannels, 6);
  EXPECT_EQ(wf.Format.nSamplesPerSec, 48000u);
  // 6 channels of 2 bytes make a 12-byte frame, and 48,000 × 12 = 576,000.
  EXPECT_EQ(wf.Format.nAvgBytesPerSec, 576000u);
  EXPECT_EQ(wf.Format.nBlockAlign, 12);
  EXPECT_EQ(wf.Format.wBitsPerSample, 16);
  EXPECT_EQ(wf.Format.cbSize, 22);
  EXPECT_EQ(wf.Samples.wValidBitsPerSample, 16);
  // The six lowest speaker bits are set, one for each channel.
  EXPECT_EQ(wf.dwChannelMask, 0x3Fu);
  EXPECT_EQ(wf.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);

  WAVEFORMATEX source{};
  ASSERT_EQ(props->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, &source), S_OK);
  // The property describes the movie's sound in a plain WAVEFORMATEX, so the tag is PCM here
  // although the pin offers the extensible form.
  EXPECT_EQ(source.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(source.nChannels, 6);
  EXPECT_EQ(source.nSamplesPerSec, 48000u);
  EXPECT_EQ(source.wBitsPerSample, 16);
  EXPECT_EQ(source.nBlockAlign, 12);
  EXPECT_EQ(source.nAvgBytesPerSec, 576000u);
}

TEST(AudioType, TheDefaultMixesSixChannelsDownToStereo) {
  // No property is set before the load, so this relies on the default of 1 that the property test
  // checks.
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_EQ(LoadFile(filter.Get(), SurroundMovie()), S_OK);
  // The temporary pin lives until the end of the whole statement, so its raw pointer stays valid
  // during the call.
  const std::vector<CMediaType> types = OfferedTypes(FindPin(filter.Get(), u"Audio Output").Get());
  ASSERT_EQ(types.size(), 1u);
  ASSERT_EQ(types[0].cbFormat, 18u);
  WAVEFORMATEX wf;
  std::memcpy(&wf, types[0].pbFormat, sizeof wf);
  EXPECT_EQ(wf.nChannels, 2);
  // Mixing down changes the channel count only; the movie's sample rate is kept.
  EXPECT_EQ(wf.nSamplesPerSec, 48000u);
}

}  // namespace
}  // namespace vxqt::filter_test
