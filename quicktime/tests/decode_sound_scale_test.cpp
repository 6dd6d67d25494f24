// Sound in a media time scale that is not its sample rate: the packets'
// times are rounded to the scale, so they drift from the decoded frames by
// less than a unit a packet. None of that is a hole: the sound plays
// without a sample of silence inside it, as ffmpeg decodes the same
// packets, and only a packet stamped later by more than a unit is.
#include <algorithm>
#include <cstring>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/aac_stream.h"
#include "testsupport/atom_builder.h"
#include "testsupport/files.h"
#include "testsupport/track_specs.h"
#include "testsupport/retime.h"

namespace vxqt::decodetest {
namespace {

struct ScaleCase {
  const char* codec;  // ffmpeg's encoder
  int rate;
  uint32_t scale;
  test::Rounding rounding;
};

std::string CaseName(const ScaleCase& c) {
  std::string codec = c.codec;
  if (codec == "libopus") codec = "opus";
  return codec + "_" + std::to_string(c.rate) + "_in_" + std::to_string(c.scale) +
         (c.rounding == test::Rounding::kEachDuration ? "_durations_rounded" : "_times_rounded");
}
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << CaseName(c); }

std::vector<ScaleCase> Cases() {
  std::vector<ScaleCase> out;
  for (const char* codec : {"aac", "alac", "libopus"})
    for (int rate : {44100, 48000}) {
      if (std::string(codec) == "libopus" && rate != 48000) continue;  // Opus is coded at 48 kHz only
      for (uint32_t scale : {600u, 1000u, 44100u, 48000u, 90000u})
        for (test::Rounding r : {test::Rounding::kEachDuration, test::Rounding::kEachTime})
          out.push_back({codec, rate, scale, r});
    }
  return out;
}

int16_t SampleAt(const std::vector<uint8_t>& pcm, size_t i) {
  int16_t v;
  std::memcpy(&v, &pcm[2 * i], 2);
  return v;
}

class SoundInAnotherScale : public ::testing::TestWithParam<ScaleCase> {};

// The extraction's sound (from the edit's start to the movie's end) is
// ffmpeg's decode of the whole media from the edit's media time on, frame
// for frame, then silence. A zero frame put in for rounding shifts every
// frame after it, which this sees.
TEST_P(SoundInAnotherScale, PlaysEveryFrameInARowAsFfmpegDecodesThem) {
  const ScaleCase& c = GetParam();
  if (!HasEncoder(c.codec)) GTEST_SKIP() << "this ffmpeg has no " << c.codec;
  const std::string rate = std::to_string(c.rate);
  const bool mp4 = std::string(c.codec) == "libopus";  // ffmpeg writes Opus into MP4 only
  const std::string made = test::MakeMovie(
      std::string("dec_scale_") + c.codec + "_" + rate + (mp4 ? ".mp4" : ".mov"),
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=2.3:sample_rate=" + rate, "-f", "lavfi", "-i",
       "sine=frequency=660:duration=2.3:sample_rate=" + rate, "-filter_complex", "[0:a][1:a]amerge=inputs=2[a]",
       "-map", "[a]", "-c:a", c.codec, "-ar", rate});
  ASSERT_FALSE(made.empty());
  const std::vector<uint8_t> retimed = test::RetimeSound(test::ReadFileBytes(made), c.scale, c.rounding);
  ASSERT_FALSE(retimed.empty());
  const std::string file = test::WriteTestFile("dec_scale_" + CaseName(c) + (mp4 ? ".mp4" : ".mov"), retimed);

  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  const std::vector<uint8_t> got = ExtractS16(movie.movie(), 2);
  const std::vector<uint8_t> media =
      test::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-ignore_editlist", "1", "-i", file, "-map", "0:a:0",
                        "-ac", "2", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  const size_t frames = got.size() / 4, mediaFrames = media.size() / 4;
  EXPECT_EQ(frames, size_t(c.rate) * 23 / 10) << "the movie's 2.3 s";
  ASSERT_GT(mediaFrames, frames / 2);

  // Where the edit starts in the media: the priming the encoder put first
  // (none, 1,024 or 312 frames), give or take the scale's rounding.
  size_t start = 0;
  bool found = false;
  for (; start < 2048 && !found; ++start) {
    found = true;
    for (size_t i = 0; i < 2000 && found; ++i)
      found = std::abs(SampleAt(got, 2 * i) - SampleAt(media, 2 * (start + i))) <= 2;
  }
  ASSERT_TRUE(found) << "the sound's start is not in the media's first 2,048 frames";
  --start;
  const size_t common = std::min(frames, mediaFrames - start);
  int worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < common * 2; ++i) {
    const int d = std::abs(SampleAt(got, i) - SampleAt(media, 2 * start + i));
    if (d > worst) worst = d, worstAt = i / 2;
  }
  EXPECT_LE(worst, 2) << "from frame " << worstAt << " on (media frame " << start + worstAt << ")";
  for (size_t i = common * 2; i < frames * 2; ++i) ASSERT_EQ(SampleAt(got, i), 0) << "after the media, frame " << i / 2;
}

INSTANTIATE_TEST_SUITE_P(Written, SoundInAnotherScale, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return CaseName(info.param); });

// A first packet stamped 1,574 ticks that decodes 1,024 frames, in a scale
// of the sample rate: the 550 frames its time holds beyond its sound are a
// hole, kept as silence, and the next packet plays at its own time.
TEST(SoundHole, OfMoreThanAUnitIsKept) {
  const std::string adts = test::MakeMovie(
      "dec_scale_hole.aac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", "-ac", "1",
                             "-c:a", "aac", "-f", "adts"});
  ASSERT_FALSE(adts.empty());
  test::TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = 44100;
  for (const auto& f : test::AdtsFrames(test::ReadFileBytes(adts))) {
    t.data.insert(t.data.end(), f.begin(), f.end());
    t.sizes.push_back(uint32_t(f.size()));
  }
  ASSERT_GT(t.sizes.size(), 20u);
  t.durations = {{1, 1574}, {uint32_t(t.sizes.size() - 1), 1024}};
  t.samplesPerChunk = 8;
  test::SoundEntryFields f;
  f.channels = 1;
  f.compressionId = -2;
  f.sampleRate = 44100;
  t.descriptions = {test::SoundEntry("mp4a", f, {test::Esds(0x40, {0x12, 0x08})})};  // AAC LC, 44.1 kHz, mono
  test::MovieSpec spec;
  spec.timeScale = 44100;
  spec.tracks = {t};
  const std::string file = test::WriteTestFile("dec_scale_hole.mov", test::BuildMovie(spec));
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  const std::vector<uint8_t> got = ExtractS16(movie.movie(), 1);
  const std::vector<uint8_t> media = test::RunCapture(
      {"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-ac", "1", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  const size_t packets = t.sizes.size();
  ASSERT_EQ(got.size() / 2, 1574 + (packets - 1) * 1024);
  ASSERT_GE(media.size() / 2, packets * 1024 - 1024) << "ffmpeg decodes the packets in a row";
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(SampleAt(got, i), SampleAt(media, i)) << "frame " << i;
  for (size_t i = 1024; i < 1574; ++i) ASSERT_EQ(SampleAt(got, i), 0) << "the hole, frame " << i;
  const size_t after = std::min(got.size() / 2, media.size() / 2 + 550);
  for (size_t i = 1574; i < after; ++i) ASSERT_EQ(SampleAt(got, i), SampleAt(media, i - 550)) << "frame " << i;
}

// 16-bit stereo PCM at 8000 Hz in fragments: a second of one loud value
// in each fragment, at the decode times given. A fragment stamped later
// than the one before ends leaves a hole there, of silence; one stamped a
// unit later does not (the writer's rounding).
TEST(SoundHole, BetweenPcmFragmentsIsKept) {
  struct Case {
    int64_t second;  // the second fragment's decode time, in frames
    size_t soundAt;  // where its sound plays
  };
  for (const Case& c : {Case{16000, 16000}, Case{8001, 8000}}) {
    SCOPED_TRACE(c.second);
    test::FragmentedMovieSpec spec;
    spec.movie.timeScale = 8000;
    spec.movie.tracks = {test::FragmentedPcmTrack(8000)};
    for (int64_t at : {int64_t(0), c.second})
      spec.fragments.push_back(
          test::PcmSecondFragment(at, 8000, std::vector<uint8_t>(8000 * 4, at == 0 ? 0x11 : 0x22)));
    const std::string file = test::WriteTestFile("dec_scale_pcm_fragments.mp4", test::BuildFragmentedMovie(spec));
    QtSession qt;
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    const std::vector<uint8_t> got = ExtractS16(movie.movie(), 2);
    ASSERT_EQ(got.size() / 4, size_t(c.second) + 8000);
    auto all = [&](size_t from, size_t to, uint8_t v) {
      return std::all_of(got.begin() + long(from * 4), got.begin() + long(to * 4), [&](uint8_t b) { return b == v; });
    };
    EXPECT_TRUE(all(0, 8000, 0x11));
    EXPECT_TRUE(all(8000, c.soundAt, 0)) << "the hole";
    EXPECT_TRUE(all(c.soundAt, c.soundAt + 8000, 0x22)) << "the second fragment's sound";
    EXPECT_TRUE(all(c.soundAt + 8000, got.size() / 4, 0)) << "to the movie's end";
  }
}

struct LateStartCase {
  uint32_t movieScale;
  int64_t emptyEdit;  // movie time
  uint32_t rate;
  size_t silentFrames;  // the empty edit's length to the nearest frame
};

// A track that starts later (an empty edit first, in the movie's scale)
// starts on the frame nearest its time, as ffmpeg puts its first packet:
// 8287/30000 s is 12,181.89 frames at 44.1 kHz, so 12,182.
TEST(SoundLateStart, IsRoundedToTheNearestFrame) {
  for (const LateStartCase& c : {LateStartCase{30000, 8287, 44100, 12182}, LateStartCase{600, 1, 44100, 74},
                                 LateStartCase{30000, 1001, 44100, 1471}, LateStartCase{1000, 333, 48000, 15984}}) {
    SCOPED_TRACE(std::to_string(c.emptyEdit) + "/" + std::to_string(c.movieScale) + " s at " + std::to_string(c.rate));
    const uint32_t frames = c.rate / 2;
    test::TrackSpec t = test::PcmSoundTrack(1, c.rate, frames, std::vector<uint8_t>(size_t(frames) * 2, 0x10));
    const int64_t length = int64_t(frames) * c.movieScale / c.rate;
    t.edits = {{c.emptyEdit, -1}, {length, 0}};
    test::MovieSpec spec;
    spec.timeScale = c.movieScale;
    spec.tracks = {t};
    const std::string file = test::WriteTestFile("dec_scale_late_start.mov", test::BuildMovie(spec));
    QtSession qt;
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    const std::vector<uint8_t> got = ExtractS16(movie.movie(), 1);
    ASSERT_GT(got.size() / 2, c.silentFrames + 100);
    size_t silent = 0;
    while (SampleAt(got, silent) == 0) ++silent;
    EXPECT_EQ(silent, c.silentFrames);
    EXPECT_EQ(SampleAt(got, silent + 99), 0x1010) << "the sound after it plays";
  }
}

}  // namespace
}  // namespace vxqt::decodetest
