// The sound set-up: the extraction path with and without the stereo
// mix-down, the speaker map and its reordering, property 2 and the output
// format; the converter path's set-up.
#include <gtest/gtest.h>

#include "dshow/guids.h"
#include "movie/tests/movie_fixture.h"
#include "platform/debug.h"

namespace vxqt::movie_test {
namespace {

std::string SurroundPcm() { return test::MakeMovie("movie_pcm_5_1.mov", test::SurroundPcmArgs("2.5")); }

WAVEFORMATEXTENSIBLE AudioFormat(CQTMovie* movie) {
  BYTE block[40] = {};
  EXPECT_EQ(movie->GetAudioFormat(block), S_OK);
  WAVEFORMATEXTENSIBLE format;
  std::memcpy(&format, block, sizeof format);
  return format;
}

WAVEFORMATEX SourceFormat(CQTMovie* movie) {
  WAVEFORMATEX format;
  std::memset(&format, 0xCC, sizeof format);
  EXPECT_EQ(movie->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, &format), S_OK);
  return format;
}

TEST(SoundSetUp, StereoPcmFormat) {
  const std::string path = StereoPcm44100();
  ASSERT_FALSE(path.empty());
  platform::ScopedDebugCapture debug;
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasAudio());
  EXPECT_FALSE(movie->HasVideo());
  EXPECT_EQ(debug.Text(), "QT7 Audio \n");
  EXPECT_TRUE(movie->GetState()->m_bExtractAudio);
  EXPECT_EQ(movie->GetAudioBufferSize(), 176400);
  const WAVEFORMATEXTENSIBLE f = AudioFormat(movie.get());
  EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(f.Format.nChannels, 2);
  EXPECT_EQ(f.Format.nSamplesPerSec, 44100u);
  EXPECT_EQ(f.Format.nAvgBytesPerSec, 176400u);
  EXPECT_EQ(f.Format.nBlockAlign, 4);
  EXPECT_EQ(f.Format.wBitsPerSample, 16);
  EXPECT_EQ(f.Format.cbSize, 0);
  EXPECT_EQ(f.dwChannelMask, 0u);  // beyond the 18 bytes: untouched
}

TEST(SoundSetUp, SurroundMixedDownByDefault) {
  const std::string path = SurroundPcm();
  ASSERT_FALSE(path.empty());
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasAudio());
  const QTMovieState& s = *movie->GetState();
  EXPECT_EQ(s.m_channels, 2);
  EXPECT_EQ(s.m_bitsPerSample, 16);
  EXPECT_EQ(s.m_speakerIndex[kSpeakerLeft], 0);
  EXPECT_EQ(s.m_speakerIndex[kSpeakerRight], 1);
  EXPECT_EQ(s.m_channelMask, 0x03u);
  EXPECT_EQ(s.m_pInterleave, nullptr);
  // Property 2 describes the source: six channels (from the tag alone), 16 bits.
  const WAVEFORMATEX source = SourceFormat(movie.get());
  EXPECT_EQ(source.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(source.nChannels, 6);
  EXPECT_EQ(source.nSamplesPerSec, 48000u);
  EXPECT_EQ(source.wBitsPerSample, 16);
  EXPECT_EQ(source.nBlockAlign, 12);
  EXPECT_EQ(source.nAvgBytesPerSec, 576000u);
  EXPECT_EQ(source.cbSize, 0);
}

// A 5.1 layout given by its tag alone, mix-down off: six channels in speaker
// order, every speaker from its own channel (not the first one six times).
TEST(SoundSetUp, SurroundTagOnlyWithoutMixDownKeepsSixChannels) {
  const std::string path = SurroundPcm();
  ASSERT_FALSE(path.empty());
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr, /*downmix=*/0);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasAudio());
  const QTMovieState& s = *movie->GetState();
  // The layout the extraction reports names no channel one by one: ffmpeg
  // gives it as a channel bitmap (or a tag).
  AudioChannelLayout reported{};
  ASSERT_EQ(MovieAudioExtractionGetProperty(s.m_extraction, kQTPropertyClass_MovieAudioExtraction_Audio,
                                            kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout,
                                            sizeof reported, &reported, nullptr),
            noErr);
  EXPECT_TRUE(reported.mChannelLayoutTag == kAudioChannelLayoutTag_MPEG_5_1_A ||
              (reported.mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelBitmap &&
               reported.mChannelBitmap == 0x3Fu))
      << std::hex << reported.mChannelLayoutTag << " " << reported.mChannelBitmap;
  EXPECT_EQ(reported.mNumberChannelDescriptions, 0u);

  EXPECT_EQ(s.m_channels, 6);
  EXPECT_NE(s.m_pInterleave, nullptr);
  EXPECT_EQ(s.m_channelMask, 0x3Fu);
  for (int i = 0; i < kSpeakerCount; ++i) EXPECT_EQ(s.m_speakerIndex[i], i);

  const WAVEFORMATEXTENSIBLE f = AudioFormat(movie.get());
  EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(f.Format.nChannels, 6);
  EXPECT_EQ(f.Format.cbSize, 22);
  EXPECT_EQ(f.Format.nBlockAlign, 12);
  EXPECT_EQ(f.Format.nAvgBytesPerSec, 576000u);
  EXPECT_EQ(f.Samples.wValidBitsPerSample, 16);
  EXPECT_EQ(f.dwChannelMask, 0x3Fu);
  EXPECT_TRUE(f.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);

  // ffmpeg's own order for 5.1 is the speaker order: the bytes match.
  const std::vector<uint8_t> expected = test::DecodeS16(path);
  const AudioRun run = ReadAllAudio(movie.get());
  ASSERT_EQ(run.bytes.size(), expected.size());
  EXPECT_TRUE(run.bytes == expected);
}

// Each stored channel holds a constant naming its speaker (label × 100), so
// the order that comes out is plain to see. Mix-down off.
struct ReorderCase {
  const char* name;
  uint32_t tag;
  uint32_t bitmap;
  std::vector<uint32_t> described;  // labels of 'chan' descriptions, if any
  std::vector<uint32_t> stored;     // the speaker of each stored channel
  std::vector<uint32_t> out;        // the speakers expected, in output order
  uint32_t mask;
};

void PrintTo(const ReorderCase& c, std::ostream* os) { *os << c.name; }

class Reordering : public testing::TestWithParam<ReorderCase> {};

TEST_P(Reordering, ChannelsComeOutInSpeakerOrder) {
  const ReorderCase& c = GetParam();
  const int channels = static_cast<int>(c.stored.size());
  constexpr uint32_t kFrames = 4800;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < kFrames; ++i) {
    for (uint32_t label : c.stored) {
      const uint16_t v = static_cast<uint16_t>(label * 100);
      data.insert(data.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
    }
  }
  std::vector<test::ChannelDesc> descs;
  for (uint32_t label : c.described) descs.push_back({label});
  test::MovieSpec spec;
  spec.tracks = {PcmSoundTrack(channels, 48000, kFrames, data, {test::Chan(c.tag, c.bitmap, descs)})};
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie =
      OpenMovie(test::WriteTestFile(std::string("sound_reorder_") + c.name + ".mov", test::BuildMovie(spec)), &hr, 0);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasAudio());
  const QTMovieState& s = *movie->GetState();
  ASSERT_EQ(s.m_channels, channels);
  EXPECT_EQ(s.m_channelMask, c.mask);
  const AudioRun run = ReadAllAudio(movie.get());
  ASSERT_EQ(run.bytes.size(), kFrames * channels * 2u);
  for (uint32_t i = 0; i < kFrames; i += 997) {
    for (int k = 0; k < channels; ++k) {
      uint16_t got;
      std::memcpy(&got, run.bytes.data() + (i * channels + k) * 2, 2);
      EXPECT_EQ(got, c.out[k] * 100) << "frame " << i << " channel " << k;
    }
  }
}

constexpr uint32_t L = kAudioChannelLabel_Left, R = kAudioChannelLabel_Right, C = kAudioChannelLabel_Center,
                   LFE = kAudioChannelLabel_LFEScreen, Ls = kAudioChannelLabel_LeftSurround,
                   Rs = kAudioChannelLabel_RightSurround;

INSTANTIATE_TEST_SUITE_P(
    Cases, Reordering,
    testing::Values(
        ReorderCase{"described_l_r_ls_rs_c_lfe", 0, 0, {L, R, Ls, Rs, C, LFE}, {L, R, Ls, Rs, C, LFE},
                    {L, R, C, LFE, Ls, Rs}, 0x3F},
        // By tag alone, as many writers give 5.1.
        ReorderCase{"tag_5_1_a", kAudioChannelLayoutTag_MPEG_5_1_A, 0, {}, {L, R, C, LFE, Ls, Rs},
                    {L, R, C, LFE, Ls, Rs}, 0x3F},
        ReorderCase{"tag_5_1_d", kAudioChannelLayoutTag_MPEG_5_1_D, 0, {}, {C, L, R, Ls, Rs, LFE},
                    {L, R, C, LFE, Ls, Rs}, 0x3F},
        ReorderCase{"bitmap_5_1", kAudioChannelLayoutTag_UseChannelBitmap, 0x3F, {}, {L, R, C, LFE, Ls, Rs},
                    {L, R, C, LFE, Ls, Rs}, 0x3F},
        ReorderCase{"described_quad", 0, 0, {Ls, Rs, L, R}, {Ls, Rs, L, R}, {L, R, Ls, Rs}, 0x33},
        ReorderCase{"tag_5_0_b", kAudioChannelLayoutTag_MPEG_5_0_B, 0, {}, {L, R, Ls, Rs, C}, {L, R, C, Ls, Rs},
                    0x37},
        // Three channels have no speaker order of their own: they go out in
        // the order of their mask bits, as a wave format with a mask says.
        ReorderCase{"tag_3_0_b", kAudioChannelLayoutTag_MPEG_3_0_B, 0, {}, {C, L, R}, {L, R, C}, 0x07},
        ReorderCase{"described_c_r_l", 0, 0, {C, R, L}, {C, R, L}, {L, R, C}, 0x07}),
    [](const testing::TestParamInfo<ReorderCase>& info) { return std::string(info.param.name); });

// Three channels in the mask's order (here also the layout's) come out
// unchanged, in an extensible format with that mask.
TEST(SoundSetUp, ThreeChannelsInMaskOrderPassUnchanged) {
  constexpr int kChannels = 3;
  constexpr uint32_t kFrames = 4410;
  const int16_t value[kChannels] = {-7, 1234, -3210};
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < kFrames; ++i)
    for (int16_t v : value)
      data.insert(data.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)});
  test::MovieSpec spec;
  spec.tracks = {PcmSoundTrack(kChannels, 44100, kFrames, data, {test::Chan(kAudioChannelLayoutTag_MPEG_3_0_A)})};
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(test::WriteTestFile("sound_three.mov", test::BuildMovie(spec)), &hr, 0);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasAudio());
  EXPECT_EQ(movie->GetState()->m_channels, 3);
  const WAVEFORMATEXTENSIBLE f = AudioFormat(movie.get());
  EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(f.dwChannelMask, 0x07u);
  const AudioRun run = ReadAllAudio(movie.get());
  EXPECT_TRUE(run.bytes == data);
}

// A sound track nothing can decode. With the extraction, its begin finds no
// track to read, so the layout and stream description reads fail: that is a
// failed trial, with nothing allocated and no converter tried. Without the
// extraction, the converter opens but cannot begin (StartConverter answers
// 1): the track gives up its audio, leaving no converter or fill procedure
// that production could call, and a later sound track is tried instead.
class UndecodableSound : public testing::TestWithParam<bool> {};

TEST_P(UndecodableSound, YieldsNoAudioAndTheNextTrackIsTried) {
  const bool extraction = GetParam();
  ScopedEnv setting("VXQT_AUDIO_EXTRACTION", extraction ? "1" : "0");
  constexpr uint32_t kRate = 22050, kFrames = kRate * 2;
  test::TrackSpec bad = PcmSoundTrack(2, kRate, kFrames, {});
  test::SoundEntryFields f;
  f.sampleRate = kRate;
  bad.descriptions = {test::SoundEntry("zzzz", f)};
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < kFrames * 2; ++i)
    data.insert(data.end(), {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i >> 5)});
  const test::TrackSpec good = PcmSoundTrack(2, kRate, kFrames, data);

  for (bool withGood : {false, true}) {
    SCOPED_TRACE(withGood ? "then a PCM track" : "alone");
    test::MovieSpec spec;
    spec.tracks = {bad};
    if (withGood) spec.tracks.push_back(good);
    const std::string name =
        std::string("sound_undecodable_") + (extraction ? "x" : "c") + (withGood ? "_pcm" : "") + ".mov";
    platform::ScopedDebugCapture debug;
    HRESULT hr = E_UNEXPECTED;
    MoviePtr movie = OpenMovie(test::WriteTestFile(name, test::BuildMovie(spec)), &hr, 0);
    ASSERT_EQ(hr, S_OK);
    const QTMovieState& s = *movie->GetState();
    if (!withGood) {
      EXPECT_FALSE(movie->HasAudio());
      // The track is named with its reason, nothing else is said.
      EXPECT_EQ(debug.Text(), "sound track 1: codec 'zzzz' is not supported\n");
      EXPECT_FALSE(s.m_bExtractAudio);
      EXPECT_FALSE(s.m_bConverterAudio);
      EXPECT_EQ(s.m_converter, nullptr);
      EXPECT_EQ(s.m_fillProc, nullptr);
      EXPECT_EQ(s.m_pConvOut, nullptr);
      EXPECT_EQ(s.m_pInterleave, nullptr);
      EXPECT_EQ(s.m_bytesPerSecond, 0);
      EXPECT_EQ(movie->GetAudioBufferSize(), 0);
      std::vector<BYTE> block(4096, 0xA5);
      LONG size = -1;
      REFERENCE_TIME a = -1, b = -1;
      EXPECT_EQ(movie->GetAudioBlock(block.data(), static_cast<LONG>(block.size()), &size, &a, &b), S_FALSE);
      REFERENCE_TIME start = 5000000;
      EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
      EXPECT_EQ(movie->GetAudioBlock(block.data(), static_cast<LONG>(block.size()), &size, &a, &b), S_FALSE);
      EXPECT_EQ(size, -1);
      EXPECT_EQ(block[0], 0xA5);
    } else {
      ASSERT_TRUE(movie->HasAudio());
      EXPECT_EQ(s.m_bExtractAudio != 0, extraction);
      EXPECT_EQ(s.m_bConverterAudio != 0, !extraction);
      EXPECT_TRUE(ReadAllAudio(movie.get()).bytes == data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, UndecodableSound, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "extraction" : "converter");
                         });

// A description whose second of output no buffer should hold: eight
// channels at 5 MHz are 80 MB a second at 16 bits, and the movie object's
// buffers and the audio pin's sample each hold a second. Without the
// mix-down it gives no audio; mixed down to stereo, 20 MB a second, it
// plays.
TEST(SoundSetUp, ASecondLargerThanABufferMayHoldGivesNoAudio) {
  constexpr uint32_t kRate = 5000000;
  test::TrackSpec wide = PcmSoundTrack(8, kRate, 4096, {});
  test::SoundEntryFields f;
  f.version = 2;
  f.sampleRate = kRate;
  f.v2Channels = 8;
  f.v2Flags = 0xC;  // signed integer, packed
  f.v2BytesPerPacket = 16;
  wide.descriptions = {test::SoundEntry("lpcm", f)};
  test::MovieSpec spec;
  spec.tracks = {wide};
  const std::string path = test::WriteTestFile("sound_5mhz.mov", test::BuildMovie(spec));
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr, 0);
  ASSERT_EQ(hr, S_OK);
  EXPECT_FALSE(movie->HasAudio());
  EXPECT_EQ(movie->GetAudioBufferSize(), 0);
  MoviePtr mixed = OpenMovie(path, &hr, 1);
  ASSERT_EQ(hr, S_OK);
  EXPECT_TRUE(mixed->HasAudio());
  EXPECT_EQ(mixed->GetAudioBufferSize(), LONG{kRate} * 4);
}

TEST(SoundSetUp, ConverterPathTrackWithRateOneYieldsNoAudio) {
  ScopedEnv noExtraction("VXQT_AUDIO_EXTRACTION", "0");
  test::TrackSpec track = PcmSoundTrack(2, 44100, 4410, {});
  test::SoundEntryFields f;
  f.sampleRate = 1.0;
  track.descriptions = {test::SoundEntry("sowt", f)};
  test::MovieSpec spec;
  spec.tracks = {track};
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(test::WriteTestFile("sound_rate_one.mov", test::BuildMovie(spec)), &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_FALSE(movie->HasAudio());
  EXPECT_FALSE(movie->GetState()->m_bConverterAudio);
}

// A sound media without samples: the converter starts, and the first block
// finds no input.
TEST(SoundSetUp, ConverterOnAnEmptyMediaGivesNoBlock) {
  ScopedEnv noExtraction("VXQT_AUDIO_EXTRACTION", "0");
  test::TrackSpec empty = PcmSoundTrack(2, 44100, 0, {});
  empty.durations.clear();
  test::MovieSpec spec;
  spec.duration = 600;
  spec.tracks = {RawVideoTrack(8, 8, 600, 30, 20), empty};
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(test::WriteTestFile("sound_empty_media.mov", test::BuildMovie(spec)), &hr);
  ASSERT_EQ(hr, S_OK);
  const QTMovieState& s = *movie->GetState();
  ASSERT_TRUE(s.m_bConverterAudio);
  EXPECT_EQ(s.m_mediaEnd, 0);
  std::vector<BYTE> block(static_cast<size_t>(movie->GetAudioBufferSize()), 0xA5);
  LONG size = -1;
  REFERENCE_TIME a = -1, b = -1;
  EXPECT_EQ(movie->GetAudioBlock(block.data(), static_cast<LONG>(block.size()), &size, &a, &b), S_FALSE);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(block[0], 0xA5);
  EXPECT_EQ(s.m_bMoreData, 0);
  EXPECT_EQ(s.m_convSource.bufferSize, 0);
  EXPECT_EQ(s.m_convSource.desc.buffer, nullptr);
}

TEST(SoundSetUp, ConverterPathFormatIsTheSourceTrack) {
  ScopedEnv noExtraction("VXQT_AUDIO_EXTRACTION", "0");
  const std::string path = StereoPcm44100();
  ASSERT_FALSE(path.empty());
  platform::ScopedDebugCapture debug;
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasAudio());
  EXPECT_EQ(debug.Text(), "");
  const QTMovieState& s = *movie->GetState();
  EXPECT_TRUE(s.m_bConverterAudio);
  EXPECT_FALSE(s.m_bExtractAudio);
  EXPECT_EQ(s.m_channels, 2);
  EXPECT_EQ(s.m_sampleRate, 44100);
  EXPECT_EQ(s.m_bitsPerSample, 16);
  EXPECT_EQ(s.m_bytesPerSecond, 176400);
  EXPECT_EQ(s.m_convSource.desc.flags, kExtendedSoundData);
  EXPECT_EQ(s.m_convSource.recordSize, static_cast<int32_t>(sizeof(ExtendedSoundComponentData)));
  EXPECT_EQ(s.m_convOutFormat.format, kSoundNotCompressed);
  EXPECT_NE(s.m_converter, nullptr);
  EXPECT_NE(s.m_fillProc, nullptr);
  // Property 2 stays as cleared: the extraction reported nothing.
  const WAVEFORMATEX source = SourceFormat(movie.get());
  EXPECT_EQ(source.nChannels, 0);
  EXPECT_EQ(source.nSamplesPerSec, 0u);
}

}  // namespace
}  // namespace vxqt::movie_test
