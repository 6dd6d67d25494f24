// Video tracks of several sample descriptions: each sample decodes with its
// own description, whatever order the frames are drawn in, and a frame of
// another size is drawn to the movie box.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/atom_builder.h"
#include "testsupport/movie_pieces.h"

namespace vxqt::decodetest {
namespace {

constexpr int kWidth = 32, kHeight = 16;

struct Picture {
  uint16_t depth;
  std::vector<uint8_t> bytes;
};

Picture Frame(uint16_t depth, int seed) {
  Picture p{depth, std::vector<uint8_t>(size_t(kWidth) * kHeight * depth / 8)};
  for (size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = uint8_t(i * 13 + size_t(seed) * 71 + i / 96 * 5);
  return p;
}

// Uncompressed frames in one track, one description per depth in the order
// the depths first appear.
std::string RawMovie(const std::string& name, const std::vector<Picture>& frames) {
  test::TrackSpec v;
  v.handler = "vide";
  v.width = kWidth;
  v.height = kHeight;
  std::vector<uint16_t> depths;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto it = std::find(depths.begin(), depths.end(), frames[i].depth);
    uint32_t desc = uint32_t(it - depths.begin()) + 1;
    if (it == depths.end()) {
      depths.push_back(frames[i].depth);
      v.descriptions.push_back(test::ImageEntry("raw ", kWidth, kHeight, frames[i].depth));
    }
    v.chunkRuns.push_back({uint32_t(i + 1), 1, desc});
    v.sizes.push_back(uint32_t(frames[i].bytes.size()));
    v.data.insert(v.data.end(), frames[i].bytes.begin(), frames[i].bytes.end());
  }
  v.durations = {{uint32_t(frames.size()), 100}};
  test::MovieSpec spec;
  spec.tracks.push_back(v);
  return test::WriteTestFile(name, test::BuildMovie(spec));
}

TEST(SeveralDescriptions, EachSampleDecodesWithItsOwnInAnyOrder) {
  // 24-bit, 8-bit indexed, 24-bit again; each frame's reference is ffmpeg's
  // decode of a movie of that frame alone.
  const std::vector<Picture> frames = {Frame(24, 0), Frame(24, 1), Frame(8, 2), Frame(8, 3), Frame(24, 4)};
  const std::string file = RawMovie("desc_raw_24_8_24.mov", frames);
  std::vector<std::vector<uint8_t>> refs;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string one = RawMovie("desc_raw_alone_" + std::to_string(i) + ".mov", {frames[i]});
    refs.push_back(test::DecodeBgra(one));
    ASSERT_EQ(refs.back().size(), size_t(kWidth) * kHeight * 4);
  }
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  ASSERT_EQ(canvas.width(), kWidth);
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_EQ(times.size(), frames.size());
  // In order, then jumps across the descriptions both ways.
  for (size_t i : {0, 1, 2, 3, 4, 3, 0, 4, 2, 1}) {
    const auto& got = canvas.DrawAt(times[i]);
    EXPECT_TRUE(std::isinf(test::PsnrBgr(got.data(), refs[i].data(), size_t(kWidth) * kHeight))) << "frame " << i;
  }
}

// H.264 whose second description has another picture size and parameter
// sets (frames 3 and 4 were garbage): drawn to the 128×128 movie box.
TEST(SeveralDescriptions, H264WithNewParameterSetsMatchesFfmpeg) {
  const std::string file =
      std::string(VXQT_CORPUS_DIR) + "/files/luke-cha_fate-suite__video_h264_extradata-reload-multi-stsd.mp4";
  if (access(file.c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus";
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  ASSERT_EQ(canvas.width(), 128);
  ASSERT_EQ(canvas.height(), 128);
  std::vector<uint8_t> ref = test::DecodeBgra(file, {"-vsync", "passthrough", "-vf", "scale=128:128:flags=bicubic"});
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_EQ(times.size(), 4u);
  ASSERT_EQ(ref.size(), times.size() * canvas.frameBytes());
  for (size_t i : {0, 1, 2, 3, 1, 3, 0, 2}) {
    const auto& got = canvas.DrawAt(times[i]);
    EXPECT_GE(test::PsnrBgr(got.data(), ref.data() + i * canvas.frameBytes(), 128 * 128), 45.0) << "frame " << i;
  }
}

// H.264 with B-frames whose two equal descriptions take turns sample by
// sample (writers that give every chunk one): one decoder serves both, and
// every picture, in order and after jumps, is ffmpeg's.
TEST(SeveralDescriptions, EqualDescriptionsTakingTurnsShareADecoder) {
  const std::string source =
      test::MakeMovie("desc_turns_source.mov", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-c:v",
                                                "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(source.empty());
  test::VideoPieces pieces;
  ASSERT_TRUE(test::TakeVideoPieces(source, &pieces));
  const std::string file =
      test::WriteTestFile("desc_turns.mov", test::BuildMovie(test::DescriptionPerSampleMovie(pieces, 160, 120)));
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  std::vector<uint8_t> ref = test::DecodeBgra(file, {"-vsync", "passthrough"});
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_EQ(times.size(), 50u);
  ASSERT_EQ(ref.size(), times.size() * canvas.frameBytes());
  std::vector<size_t> order(times.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  order.insert(order.end(), {37, 5, 49, 13, 14, 0, 26});
  for (size_t i : order) {
    const auto& got = canvas.DrawAt(times[i]);
    EXPECT_GE(test::PsnrBgr(got.data(), ref.data() + i * canvas.frameBytes(), 160 * 120), 45.0) << "frame " << i;
  }
}

// A sound track of big-endian and little-endian chunks, each with its own
// description (the third the same as the first): every frame comes out as
// stored, through both byte orders.
TEST(SeveralDescriptions, SoundChunksDecodeWithTheirOwn) {
  constexpr uint32_t kChunkFrames = 1000;
  const uint32_t descs[] = {1, 3, 2, 2, 1, 3};
  test::TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = 44100;
  test::SoundEntryFields f;
  f.channels = 2;
  f.sampleSize = 16;
  t.descriptions = {test::SoundEntry("twos", f), test::SoundEntry("sowt", f), test::SoundEntry("twos", f)};
  std::vector<int16_t> want;
  for (uint32_t c = 0; c < std::size(descs); ++c) {
    t.chunkRuns.push_back({c + 1, kChunkFrames, descs[c]});
    for (uint32_t i = 0; i < kChunkFrames * 2; ++i) {
      const int16_t v = int16_t((c * kChunkFrames * 2 + i) * 7 - 20000);
      want.push_back(v);
      const uint8_t hi = uint8_t(uint16_t(v) >> 8), lo = uint8_t(v);
      if (descs[c] != 2)
        t.data.insert(t.data.end(), {hi, lo});
      else t.data.insert(t.data.end(), {lo, hi});
    }
  }
  const uint32_t frames = kChunkFrames * uint32_t(std::size(descs));
  t.constantSize = 4;
  t.constantCount = frames;
  t.durations = {{frames, 1}};
  test::MovieSpec spec;
  spec.timeScale = 44100;
  spec.tracks = {t};
  const std::string file = test::WriteTestFile("desc_sound_twos_sowt.mov", test::BuildMovie(spec));
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  for (TimeValue from : {0, 2500, 1200, 5500}) {  // from the start, and from inside each description
    SCOPED_TRACE(from);
    std::vector<uint8_t> got = ExtractS16(movie.movie(), 0, from);
    ASSERT_EQ(got.size(), (want.size() - size_t(from) * 2) * 2);
    EXPECT_EQ(std::memcmp(got.data(), want.data() + size_t(from) * 2, got.size()), 0);
  }
}

}  // namespace
}  // namespace vxqt::decodetest
