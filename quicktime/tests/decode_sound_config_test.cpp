// Sound whose rate or channels the sample entry cannot hold or holds only
// as a placeholder: the extraction reports the decoder's rate and channels
// (from the codec's configuration, else the media's time scale) and decodes
// as ffmpeg does. AMR is mono at its own rate; MACE decodes as ffmpeg does.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/aac_stream.h"
#include "testsupport/atom_builder.h"

namespace vxqt::decodetest {
namespace {

struct Reported {
  double rate = 0;
  uint32_t channels = 0;
  uint32_t layoutChannels = 0;  // channel descriptions of the layout first reported
};

Reported Report(Movie movie) {
  Reported r;
  MovieAudioExtractionRef x = nullptr;
  if (MovieAudioExtractionBegin(movie, 0, &x) != noErr) return r;
  AudioStreamBasicDescription d{};
  MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                  kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d, &d,
                                  nullptr);
  r.rate = d.mSampleRate;
  r.channels = d.mChannelsPerFrame;
  ByteCount size = 0;
  if (MovieAudioExtractionGetPropertyInfo(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                          kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, nullptr, &size,
                                          nullptr) == noErr &&
      size >= 12) {
    std::vector<uint8_t> layout(size);
    MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                    kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, size, layout.data(),
                                    nullptr);
    std::memcpy(&r.layoutChannels, &layout[8], 4);
  }
  MovieAudioExtractionEnd(x);
  return r;
}

// Sets the channel count of the first sample entry to `channels`, as
// writers that keep a placeholder there do.
std::string WithEntryChannels(const std::string& file, const std::string& name, uint16_t channels) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint8_t stsd[4] = {'s', 't', 's', 'd'};
  auto at = std::search(bytes.begin(), bytes.end(), stsd, stsd + 4);
  if (at == bytes.end()) return {};
  const size_t field = size_t(at - bytes.begin()) + 12 + 24;  // entry after the version and count
  if (field + 2 > bytes.size()) return {};
  bytes[field] = uint8_t(channels >> 8);
  bytes[field + 1] = uint8_t(channels);
  return test::WriteTestFile(name, bytes);
}

struct ConfigCase {
  const char* name;  // file name; its extension picks the container
  std::vector<std::string> args;
  int rate;
  int channels;
  int maxStep;
  uint16_t entryChannels = 0;  // not 0: written over the entry's count
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class SoundFromConfiguration : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(SoundFromConfiguration, ReportsAndDecodesAsTheDecoderDoes) {
  const ConfigCase& c = GetParam();
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "sine=frequency=500:duration=1.2:sample_rate=" + std::to_string(c.rate), "-strict",
                                   "-2", "-ac", std::to_string(c.channels)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string file = test::MakeMovie(std::string("config_") + c.name, args);
  ASSERT_FALSE(file.empty());
  if (c.entryChannels) file = WithEntryChannels(file, std::string("config_placeholder_") + c.name, c.entryChannels);
  ASSERT_FALSE(file.empty());
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  const Reported r = Report(movie.movie());
  EXPECT_EQ(r.rate, double(c.rate));
  EXPECT_EQ(r.channels, uint32_t(c.channels));
  EXPECT_EQ(r.layoutChannels, uint32_t(c.channels));
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
  std::vector<uint8_t> want = test::DecodeS16(file);
  ASSERT_FALSE(want.empty());
  EXPECT_NEAR(double(got.size()), double(want.size()), 2.0 * c.channels * 2048);
  EXPECT_LE(MaxStep(got, want), c.maxStep);
}

INSTANTIATE_TEST_SUITE_P(
    Movies, SoundFromConfiguration,
    ::testing::Values(
        // Rates above 65,535 Hz: the entry's rate field is 0.
        ConfigCase{"aac96.m4a", {"-c:a", "aac"}, 96000, 2, 2},
        ConfigCase{"aac88.mp4", {"-c:a", "aac"}, 88200, 2, 2},
        ConfigCase{"alac96.m4a", {"-c:a", "alac", "-sample_fmt", "s32p"}, 96000, 2, 0},
        ConfigCase{"flac96.mp4", {"-c:a", "flac"}, 96000, 2, 0},
        ConfigCase{"opus.mp4", {"-c:a", "libopus"}, 48000, 2, 2},
        // Channel counts from the configuration: AC-3's entry always says 2.
        ConfigCase{"ac3_51.mp4", {"-c:a", "ac3"}, 48000, 6, 2},
        ConfigCase{"eac3_51.mp4", {"-c:a", "eac3"}, 48000, 6, 2},
        ConfigCase{"aac_51_placeholder.mp4", {"-c:a", "aac"}, 48000, 6, 2, 2},
        ConfigCase{"flac_51_placeholder.mp4", {"-c:a", "flac"}, 48000, 6, 0, 2},
        ConfigCase{"alac_51_placeholder.m4a", {"-c:a", "alac"}, 48000, 6, 0, 2}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

// The sound pin of a movie with video is not lost to a rate the entry cannot hold.
TEST(SoundFromConfiguration, HighRateBesideVideoIsExtracted) {
  std::string file = test::MakeMovie("config_video_aac96.mp4",
                                     {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-f", "lavfi",
                                      "-i", "sine=frequency=500:duration=1:sample_rate=96000", "-c:v", "mpeg4",
                                      "-c:a", "aac"});
  ASSERT_FALSE(file.empty());
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  EXPECT_EQ(Report(movie.movie()).rate, 96000.0);
  EXPECT_GT(ExtractS16(movie.movie(), 0).size(), size_t(90000) * 2);
}

// --- HE-AAC ---------------------------------------------------------------------

// AAC whose configuration signals SBR (or SBR and parametric stereo) over
// a 22,050 Hz mono core, the sample entry saying only the core: the
// decoder's 44,100 Hz and two channels (parametric stereo may come in any
// frame of a mono SBR stream) are what is reported and played.
TEST(HeAac, ReportsTheDecodersRateAndChannels) {
  const std::string adts = test::MakeMovie("heaac_core.aac", {"-f", "lavfi", "-i",
                                                              "sine=frequency=500:duration=1.5:sample_rate=22050",
                                                              "-ac", "1", "-c:a", "aac", "-f", "adts"});
  ASSERT_FALSE(adts.empty());
  std::ifstream in(adts, std::ios::binary);
  const auto frames = test::AdtsFrames(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_GT(frames.size(), 20u);
  struct Case {
    const char* name;
    std::vector<uint8_t> asc;  // object type 5 (SBR) or 29 (PS), core 22,050 Hz mono, 44,100 Hz out, core type 2
    uint32_t channels;
  };
  for (const Case& c : {Case{"heaac_sbr.m4a", {0x2B, 0x8A, 0x08, 0x00}, 2}, Case{"heaac_ps.m4a", {0xEB, 0x8A, 0x08, 0x00}, 2}}) {
    SCOPED_TRACE(c.name);
    test::TrackSpec t;
    t.handler = "soun";
    t.mediaTimeScale = 22050;
    test::SoundEntryFields f;
    f.channels = 1;
    f.sampleSize = 16;
    f.sampleRate = 22050;
    t.descriptions = {test::SoundEntry("mp4a", f, {test::Esds(0x40, c.asc)})};
    for (const auto& fr : frames) {
      t.sizes.push_back(uint32_t(fr.size()));
      t.data.insert(t.data.end(), fr.begin(), fr.end());
    }
    t.durations = {{uint32_t(frames.size()), 1024}};
    t.samplesPerChunk = 16;
    test::MovieSpec spec;
    spec.timeScale = 22050;
    spec.tracks = {t};
    const std::string file = test::WriteTestFile(c.name, test::BuildMovie(spec));
    QtSession qt;
    ASSERT_TRUE(qt.ok());
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    const Reported r = Report(movie.movie());
    EXPECT_EQ(r.rate, 44100.0);
    EXPECT_EQ(r.channels, c.channels);
    std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
    std::vector<uint8_t> want = test::DecodeS16(file);
    ASSERT_FALSE(want.empty());
    EXPECT_NEAR(double(got.size()), double(want.size()), 2.0 * c.channels * 2 * 2048);
    EXPECT_LE(MaxStep(got, want), 2);
  }
}

// --- AMR ----------------------------------------------------------------------

// Frames of the storage format (a table-of-contents byte, then the mode's
// bits), filled with a counting pattern: any bits decode.
std::vector<uint8_t> AmrFrames(bool wide, int count) {
  const uint8_t toc = wide ? uint8_t(2 << 3 | 4) : uint8_t(7 << 3 | 4);  // 12.65 / 12.2 kbit/s
  const size_t bytes = wide ? 33 : 32;
  std::vector<uint8_t> out;
  for (int f = 0; f < count; ++f) {
    out.push_back(toc);
    for (size_t i = 1; i < bytes; ++i) out.push_back(uint8_t((f * 31 + i * 7) ^ (i << 3)));
  }
  return out;
}

// ffmpeg's decode of frames in the AMR storage format (ffmpeg's own reading
// of a movie whose table entries are chunks gives one frame of each chunk).
std::vector<uint8_t> DecodeAmrFrames(const std::string& name, bool wide, const std::vector<uint8_t>& frames) {
  const std::string magic = wide ? "#!AMR-WB\n" : "#!AMR\n";
  std::vector<uint8_t> file(magic.begin(), magic.end());
  file.insert(file.end(), frames.begin(), frames.end());
  return test::DecodeS16(test::WriteTestFile(name, file));
}

// 3GPP sound: the entry says two channels at the rate the writer chose;
// a sample is one 20 ms frame of the media's time scale.
std::string AmrMovie(const std::string& name, bool wide, uint32_t mediaScale, double entryRate) {
  constexpr int kFrames = 100;
  test::TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = mediaScale;
  test::SoundEntryFields f;
  f.channels = 2;
  f.sampleSize = 16;
  f.sampleRate = entryRate;
  test::Atom damr("damr");
  damr.Four("test").U8(0).U16(0x81FF).U8(0).U8(1);
  t.descriptions = {test::SoundEntry(wide ? "sawb" : "samr", f, {damr})};
  t.sizes.assign(kFrames, wide ? 33 : 32);
  t.durations = {{kFrames, int32_t(mediaScale / 50)}};
  t.samplesPerChunk = 10;
  t.data = AmrFrames(wide, kFrames);
  test::MovieSpec spec;
  spec.tracks = {t};
  return test::WriteTestFile(name, test::BuildMovie(spec));
}

TEST(Amr, IsMonoAtItsOwnRateWhateverTheTimeScale) {
  struct Case {
    const char* name;
    bool wide;
    uint32_t scale;
    double entryRate;
  };
  for (const Case& c : {Case{"amr_nb_600.3gp", false, 600, 0}, Case{"amr_nb_50.3gp", false, 50, 50},
                        Case{"amr_wb_1000.3gp", true, 1000, 16000}, Case{"amr_wb_8000.3gp", true, 8000, 8000}}) {
    SCOPED_TRACE(c.name);
    std::string file = AmrMovie(c.name, c.wide, c.scale, c.entryRate);
    QtSession qt;
    ASSERT_TRUE(qt.ok());
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    const Reported r = Report(movie.movie());
    EXPECT_EQ(r.rate, c.wide ? 16000.0 : 8000.0);
    EXPECT_EQ(r.channels, 1u);
    std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
    std::vector<uint8_t> want = DecodeAmrFrames(std::string(c.name) + ".amr", c.wide, AmrFrames(c.wide, 100));
    ASSERT_EQ(want.size(), size_t(100) * (c.wide ? 320 : 160) * 2);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(MaxStep(got, want), 1);
  }
}

// A phone's 3GPP movie whose sound's time scale is 50 (it played at "50 Hz").
TEST(Amr, CorpusPhoneMovieIsAt8000Hz) {
  const std::string file = std::string(VXQT_CORPUS_DIR) + "/files/sannies_mp4parser__isoparser_src_test_resources_MOV00006.3gp";
  if (access(file.c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus";
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  const Reported r = Report(movie.movie());
  EXPECT_EQ(r.rate, 8000.0);
  EXPECT_EQ(r.channels, 1u);
  // The reference: ffmpeg's decode of the track's frames copied out whole.
  const std::vector<uint8_t> frames = test::RunCapture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                                        file, "-map", "0:a:0", "-c", "copy", "-f", "data", "-"});
  ASSERT_FALSE(frames.empty());
  std::vector<uint8_t> want = DecodeAmrFrames("amr_corpus_phone.amr", false, frames);
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
  ASSERT_EQ(got.size(), size_t(8000) * 2 * 152 / 10);  // the movie's 15.2 s
  EXPECT_NEAR(double(got.size()), double(want.size()), 2.0 * 160);
  EXPECT_LE(MaxStep(got, want), 1);
}

// --- MACE ---------------------------------------------------------------------

// MACE 3:1 and 6:1 as QuickTime writes them: sample size 1 in the table,
// one table sample per frame, packets of 6 frames; both paths as ffmpeg.
TEST(Mace, BothRatiosDecodeAsFfmpeg) {
  for (const char* format : {"MAC3", "MAC6"}) {
    for (int16_t channels : {1, 2}) {
      SCOPED_TRACE(std::string(format) + " " + std::to_string(channels));
      const uint32_t packetBytes = uint32_t(channels) * (format[3] == '3' ? 2 : 1);
      constexpr uint32_t kPackets = 4000, kPacketsPerChunk = 500;
      test::TrackSpec t;
      t.handler = "soun";
      t.mediaTimeScale = 22050;
      test::SoundEntryFields f;
      f.channels = channels;
      f.sampleSize = 8;
      f.compressionId = -1;
      f.sampleRate = 22050;
      t.descriptions = {test::SoundEntry(format, f)};
      t.constantSize = 1;
      t.constantCount = kPackets * 6;
      t.durations = {{kPackets * 6, 1}};
      t.samplesPerChunk = kPacketsPerChunk * 6;
      t.chunkBytes.assign(kPackets / kPacketsPerChunk, kPacketsPerChunk * packetBytes);
      for (uint32_t i = 0; i < kPackets * packetBytes; ++i) t.data.push_back(uint8_t(i * 2654435761u >> 13));
      test::MovieSpec spec;
      spec.timeScale = 22050;  // the movie's duration exactly the sound's
      spec.tracks = {t};
      std::string file = test::WriteTestFile(std::string("mace_") + format + std::to_string(channels) + ".mov",
                                             test::BuildMovie(spec));
      std::vector<uint8_t> want = test::DecodeS16(file);
      ASSERT_EQ(want.size(), size_t(kPackets) * 6 * channels * 2);
      {
        QtSession qt;
        OpenedMovie movie(file);
        ASSERT_TRUE(movie);
        std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(MaxStep(got, want), 0);
      }
      QtSession qt(/*extraction=*/false);
      OpenedMovie movie(file);
      ASSERT_TRUE(movie);
      // The converter writes the entry's 8-bit size: unsigned, the top byte of ffmpeg's 16 bits.
      int bits = 0;
      std::vector<uint8_t> converted = ConvertTrack(movie.movie(), &bits);
      ASSERT_EQ(bits, 8);
      ASSERT_EQ(converted.size() * 2, want.size());
      int worst = 0;
      for (size_t i = 0; i < converted.size(); ++i) {
        int16_t w;
        std::memcpy(&w, &want[2 * i], 2);
        worst = std::max(worst, std::abs((int(converted[i]) - 128) * 256 - int(w)));
      }
      EXPECT_LT(worst, 256);
    }
  }
}

}  // namespace
}  // namespace vxqt::decodetest
