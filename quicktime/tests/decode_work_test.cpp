// Decoding work and memory bounded by what the movie declares: samples that
// decode to no picture, and pictures larger than their description.
#include <algorithm>
#include <cstring>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/atom_builder.h"
#include "testsupport/files.h"
#include "testsupport/movie_pieces.h"

namespace vxqt::decodetest {
namespace {

using test::MovieSpec;
using test::TrackSpec;

// Two different pictures of an all-key-frame H.264 movie, and ffmpeg's decode of each.
struct TwoPictures {
  test::VideoPieces pieces;
  std::vector<uint8_t> first, second;  // BGRA, 64 x 48
};

bool MakeTwoPictures(TwoPictures* out) {
  const std::string file = test::MakeMovie(
      "work_h264_intra.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264",
                              "-g", "1", "-pix_fmt", "yuv420p"});
  if (file.empty() || !test::TakeVideoPieces(file, &out->pieces, 13)) return false;
  const std::vector<uint8_t> all = test::DecodeBgra(file, {"-vsync", "passthrough"});
  const size_t frame = 64 * 48 * 4;
  if (all.size() < 13 * frame) return false;
  out->first.assign(all.begin(), all.begin() + long(frame));
  out->second.assign(all.begin() + long(12 * frame), all.begin() + long(13 * frame));
  return out->first != out->second;
}

// A run of samples that decode to nothing is decoded once: the picture
// before it shows through it, and the picture after it shows at its own
// time, also when the decoder gave it while looking for a picture of the
// run; a jump back into the run shows the picture before it again.
TEST(DrawNoPicture, RunOfSamplesThatDecodeToNothingShowsThePictureBefore) {
  TwoPictures p;
  ASSERT_TRUE(MakeTwoPictures(&p));
  const uint32_t run = 300;
  TrackSpec t;
  t.mediaTimeScale = 600;
  t.width = 64;
  t.height = 48;
  t.descriptions = {p.pieces.entry};
  t.sizes = {uint32_t(p.pieces.samples[0].size())};
  t.sizes.resize(1 + run, 5);
  t.sizes.push_back(uint32_t(p.pieces.samples[12].size()));
  t.sizes.resize(2 + 2 * run, 5);
  t.durations = {{2 + 2 * run, 20}};
  t.syncSamples = {1, 2 + run};
  t.samplesPerChunk = 32;
  // The second picture's bytes go where the builder lays out sample run + 1.
  t.data = p.pieces.samples[0];
  t.data.resize(t.data.size() + 5 * run);
  for (uint32_t i = 0; i < run; ++i)
    for (uint32_t k = 0; k < 5; ++k) t.data[p.pieces.samples[0].size() + 5 * i + k] = uint8_t((i + 1) * 7 + k);
  t.data.insert(t.data.end(), p.pieces.samples[12].begin(), p.pieces.samples[12].end());
  MovieSpec m;
  m.tracks = {t};
  const std::string file = test::WriteTestFile("work-no-picture-run.mov", test::BuildMovie(m));
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  ASSERT_EQ(canvas.frameBytes(), p.first.size());
  auto expect = [&](TimeValue time, const std::vector<uint8_t>& want, const char* which) {
    const auto& got = canvas.DrawAt(time);
    ASSERT_EQ(noErr, GetMoviesError()) << "at " << time;
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size())) << which << " at " << time;
  };
  for (uint32_t i = 0; i <= run; ++i) expect(TimeValue(20 * i), p.first, "the first picture");
  for (uint32_t i = run + 1; i < 2 + 2 * run; i += 7) expect(TimeValue(20 * i), p.second, "the second picture");
  expect(TimeValue(20 * (2 + 2 * run) - 1), p.second, "the second picture at the end");
  expect(TimeValue(20 * (run / 2)), p.first, "the first picture after a jump back");
  expect(TimeValue(20 * (run + 1)), p.second, "the second picture played on to");
}

// A picture larger than its description is refused, as memory the movie
// does not declare: the world keeps what it held and the draw says why;
// the same picture in a description of its own size draws.
TEST(DrawLargerThanDescribed, PictureBeyondItsDescriptionIsRefused) {
  const std::string png = test::MakeMovie(
      "work-512-square.png", {"-f", "lavfi", "-i", "testsrc2=size=512x512", "-frames:v", "1", "-f", "image2"});
  ASSERT_FALSE(png.empty());
  const std::vector<uint8_t> bytes = test::ReadFileBytes(png);
  for (const int side : {64, 512}) {
    SCOPED_TRACE(side);
    TrackSpec t;
    t.mediaTimeScale = 600;
    t.width = side;
    t.height = side;
    t.descriptions = {test::ImageEntry("png ", uint16_t(side), uint16_t(side), 24)};
    t.sizes.assign(3, uint32_t(bytes.size()));
    t.durations = {{3, 20}};
    for (int i = 0; i < 3; ++i) t.data.insert(t.data.end(), bytes.begin(), bytes.end());
    MovieSpec m;
    m.tracks = {t};
    const std::string file = test::WriteTestFile("work-png512-in-" + std::to_string(side) + ".mov", test::BuildMovie(m));
    QtSession qt;
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    Canvas canvas(movie.movie());
    const auto& got = canvas.DrawAt(0);
    const bool drawn = std::any_of(got.begin(), got.end(), [](uint8_t b) { return b != 0; });
    if (side == 512) {
      EXPECT_EQ(noErr, GetMoviesError());
      EXPECT_TRUE(drawn);
    } else {
      EXPECT_EQ(memFullErr, GetMoviesError());
      EXPECT_FALSE(drawn);
      canvas.DrawAt(20);
      EXPECT_EQ(memFullErr, GetMoviesError()) << "a later picture";
    }
  }
}

// A picture of more than 64 MiB is let go of once drawn (the world holds
// it): drawn again, after another or at once, it is decoded again, the same.
TEST(DrawLarge, PictureLetGoOfOnceDrawnDrawsAgainTheSame) {
  const std::string file = test::MakeMovie(
      "work-png-4800.mov", {"-f", "lavfi", "-i", "testsrc2=size=4800x4800:rate=5", "-frames:v", "2", "-c:v", "png",
                            "-pix_fmt", "rgb24"});
  ASSERT_FALSE(file.empty());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  const std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_EQ(times.size(), 2u);
  const std::vector<uint8_t> first = canvas.DrawAt(times[0]);
  ASSERT_EQ(noErr, GetMoviesError());
  ASSERT_TRUE(std::any_of(first.begin(), first.end(), [](uint8_t b) { return b != 0; }));
  const std::vector<uint8_t> second = canvas.DrawAt(times[1]);
  ASSERT_NE(first, second);
  EXPECT_TRUE(canvas.DrawAt(times[0]) == first) << "after the other";
  std::vector<uint8_t> cleared(canvas.frameBytes(), 0);
  std::memcpy(const_cast<uint8_t*>(canvas.DrawAt(times[0]).data()), cleared.data(), cleared.size());
  EXPECT_TRUE(canvas.DrawAt(times[0]) == first) << "at once";
  EXPECT_EQ(noErr, GetMoviesError());
}

}  // namespace
}  // namespace vxqt::decodetest
