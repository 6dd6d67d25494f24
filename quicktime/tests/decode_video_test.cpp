// Drawing through the QuickTime calls, checked against ffmpeg's own decode
// of the same movies.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <random>

#include <malloc.h>

#include "quicktime/tests/decode_fixture.h"

namespace vxqt::decodetest {
namespace {

// One decoded frame per sample, in display order, as ffmpeg gives them.
std::vector<uint8_t> Reference(const std::string& file) { return test::DecodeBgra(file, {"-vsync", "passthrough"}); }

const std::vector<std::string> kTestSource = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2"};

std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> a = kTestSource;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}


struct VideoCase {
  const char* name;
  const char* encoder;  // must be present, else the case is skipped
  std::vector<std::string> args;
  bool lossless;
};
// Test names and failure messages show the case by its name.
void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class DrawEveryFrame : public ::testing::TestWithParam<VideoCase> {};

TEST_P(DrawEveryFrame, MatchesFfmpegDecode) {
  const VideoCase& c = GetParam();
  if (!HasEncoder(c.encoder)) GTEST_SKIP() << "this ffmpeg has no " << c.encoder;
  std::string file = test::MakeMovie(std::string("dec_") + c.name + ".mov", With(c.args));
  ASSERT_FALSE(file.empty());
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  ASSERT_EQ(canvas.width(), 320);
  ASSERT_EQ(canvas.height(), 240);
  std::vector<uint8_t> ref = Reference(file);
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_EQ(ref.size(), times.size() * canvas.frameBytes()) << "one reference frame per sample";
  const size_t pixels = size_t(canvas.width()) * canvas.height();
  for (size_t i = 0; i < times.size(); ++i) {
    const auto& got = canvas.DrawAt(times[i]);
    const uint8_t* want = ref.data() + i * canvas.frameBytes();
    double psnr = test::PsnrBgr(got.data(), want, pixels);
    if (c.lossless) {
      ASSERT_TRUE(std::isinf(psnr)) << c.name << " frame " << i << " psnr " << psnr;
    } else {
      ASSERT_GE(psnr, 45.0) << c.name << " frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DrawEveryFrame,
    ::testing::Values(VideoCase{"h264", "libx264", {"-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p"}, false},
                      VideoCase{"hevc", "libx265", {"-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=none"}, false},
                      VideoCase{"prores", "prores_ks", {"-c:v", "prores_ks", "-profile:v", "2"}, false},
                      VideoCase{"mjpeg", "mjpeg", {"-c:v", "mjpeg", "-q:v", "2"}, false},
                      VideoCase{"qtrle", "qtrle", {"-c:v", "qtrle"}, true},
                      VideoCase{"rawrgb", "rawvideo", {"-c:v", "rawvideo", "-pix_fmt", "rgb24"}, true},
                      VideoCase{"png", "png", {"-c:v", "png"}, true},
                      VideoCase{"mpeg4", "mpeg4", {"-c:v", "mpeg4", "-q:v", "2"}, false},
                      VideoCase{"cinepak", "cinepak", {"-c:v", "cinepak"}, true},
                      VideoCase{"svq1", "svq1", {"-c:v", "svq1"}, false},
                      VideoCase{"yuv2vuy", "rawvideo", {"-c:v", "rawvideo", "-pix_fmt", "uyvy422"}, false},
                      VideoCase{"v210", "v210", {"-c:v", "v210"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct JumpCase {
  const char* name;
  const char* encoder;
  std::vector<std::string> args;
};
void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class DrawJumps : public ::testing::TestWithParam<JumpCase> {};

// Frame servers prove frame accuracy this way: after any jump, the picture
// is the decode of exactly the frame displayed at that time. A jump skips
// the pictures before its target that nothing refers to, and playing on
// decodes ahead (at this size): runs in order follow the jumps, and jumps in
// a row, which stop decoding at their targets.
TEST_P(DrawJumps, RandomBackwardAndRepeatedJumpsGiveTheDisplayedFrame) {
  const JumpCase& c = GetParam();
  if (!HasEncoder(c.encoder)) GTEST_SKIP() << "this ffmpeg has no " << c.encoder;
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string file = test::MakeMovie(std::string("dec_jumps_") + c.name + ".mov", args);
  ASSERT_FALSE(file.empty());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  std::vector<uint8_t> ref = Reference(file);
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_EQ(ref.size(), times.size() * canvas.frameBytes());
  const size_t n = times.size();
  std::vector<size_t> order;
  for (size_t i = 0; i < 10; ++i) order.push_back(i);
  std::mt19937 rng(12345);
  for (int i = 0; i < 40; ++i) {
    // A jump, then the two frames after it in order.
    size_t k = rng() % n;
    for (size_t j = k; j < std::min(n, k + 3); ++j) order.push_back(j);
  }
  // Jumps in a row, as scrubbing makes them (each one's decoder stops at its
  // target), now and then played on from: the frame after, or two.
  for (int i = 0; i < 30; ++i) {
    size_t k = rng() % n;
    order.push_back(k);
    if (i % 5 == 4)
      for (size_t j = k + 1; j < std::min(n, k + 1 + size_t(i % 2) + 1); ++j) order.push_back(j);
  }
  // Backward steps, a repeat, the last frame, then back to the first.
  for (size_t i = n; i-- > n - 8;) order.push_back(i);
  order.insert(order.end(), {5, 5, n - 1, 0, 1, 13, 12, 11});
  // Playing through to the end, then from the start again.
  for (size_t i = n - 12; i < n; ++i) order.push_back(i);
  for (size_t i = 0; i < 4; ++i) order.push_back(i);
  for (size_t k : order) {
    // Any time inside the frame's interval shows it.
    TimeValue end = k + 1 < n ? times[k + 1] : GetMovieDuration(movie.movie());
    TimeValue t = times[k] + (end - times[k]) / 2;
    const auto& got = canvas.DrawAt(t);
    ASSERT_EQ(0, std::memcmp(got.data(), ref.data() + k * canvas.frameBytes(), canvas.frameBytes()))
        << "frame " << k << " at time " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DrawJumps,
    ::testing::Values(
        JumpCase{"h264_bframes", "libx264", {"-c:v", "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p", "-an"}},
        // Three B-frames every time, the middle one a reference for the others.
        JumpCase{"h264_pyramid",
                 "libx264",
                 {"-c:v", "libx264", "-bf", "3", "-g", "24", "-x264-params", "b-adapt=0:b-pyramid=normal", "-pix_fmt",
                  "yuv420p", "-an"}},
        JumpCase{"mpeg2_bframes", "mpeg2video", {"-c:v", "mpeg2video", "-bf", "2", "-g", "12", "-q:v", "3", "-an"}},
        JumpCase{"mpeg4_bframes", "mpeg4", {"-c:v", "mpeg4", "-bf", "2", "-g", "12", "-q:v", "3", "-an"}},
        // Open GOPs: the pictures that show before a CRA picture need the GOP before it.
        JumpCase{"hevc_open_gop",
                 "libx265",
                 {"-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=none:open-gop=1:keyint=12:min-keyint=12:bframes=3", "-an"}}),
    [](const auto& info) { return std::string(info.param.name); });

// HD pictures are converted by several threads: the same pixels as one.
TEST(DrawLarge, HdFramesMatchFfmpegDecodeExactly) {
  std::string file = test::MakeMovie(
      "dec_h264_720p.mov", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=1", "-c:v", "libx264",
                            "-bf", "2", "-pix_fmt", "yuv420p", "-an"});
  ASSERT_FALSE(file.empty());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  ASSERT_EQ(canvas.width(), 1280);
  std::vector<uint8_t> ref = Reference(file);
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_EQ(ref.size(), times.size() * canvas.frameBytes());
  for (size_t i = 0; i < times.size(); ++i) {
    const auto& got = canvas.DrawAt(times[i]);
    ASSERT_EQ(0, std::memcmp(got.data(), ref.data() + i * canvas.frameBytes(), canvas.frameBytes())) << "frame " << i;
  }
}

// A world smaller than the picture gets it scaled, as ffmpeg's bicubic scaler would.
TEST(DrawScaled, WorldOfAnotherSizeGetsTheScaledFrame) {
  std::string file = test::MakeMovie("dec_qtrle.mov", With({"-c:v", "qtrle"}));
  ASSERT_FALSE(file.empty());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  std::vector<uint8_t> pixels(160 * 120 * 4, 0);
  Rect half{0, 0, 120, 160};
  GWorldPtr world = nullptr;
  ASSERT_EQ(noErr, NewGWorldFromPtr(&world, k32BGRAPixelFormat, &half, nullptr, nullptr, 0,
                                    reinterpret_cast<Ptr>(pixels.data()), 160 * 4));
  SetMovieGWorld(movie.movie(), world, GetGWorldDevice(world));
  SetMovieTimeValue(movie.movie(), 0);
  UpdateMovie(movie.movie());
  MoviesTask(movie.movie(), 0);
  std::vector<uint8_t> ref =
      test::DecodeBgra(file, {"-vsync", "passthrough", "-frames:v", "1", "-vf", "scale=160:120:flags=bicubic"});
  ASSERT_EQ(ref.size(), pixels.size());
  EXPECT_GE(test::PsnrBgr(pixels.data(), ref.data(), 160 * 120), 45.0);
  SetMovieGWorld(movie.movie(), nullptr, nullptr);
  DisposeGWorld(world);
}

// A copy of `from` whose (version 0) track header gets the matrix and size
// fields given, as `name` in the cache; empty when it has no such header.
std::string WithTrackHeader(const std::string& from, const char* name, const uint32_t (&fields)[11]) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string all(bytes.begin(), bytes.end());
  size_t tkhd = all.find("tkhd");
  if (tkhd == std::string::npos || tkhd + 88 > bytes.size() || bytes[tkhd + 4] != 0) return {};
  for (int i = 0; i < 11; ++i)
    for (int k = 0; k < 4; ++k) bytes[tkhd + 44 + 4 * i + k] = char(fields[i] >> (24 - 8 * k));
  std::string file = test::CacheDir() + "/" + name;
  std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return file;
}

// A phone's quarter-turn matrix: the picture is drawn turned into the
// (turned) movie box, as players show it.
TEST(DrawTurned, QuarterTurnMatrixTurnsThePicture) {
  std::string plain = test::MakeMovie(
      "dec_upright.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=0.5", "-c:v", "qtrle"});
  ASSERT_FALSE(plain.empty());
  // This ffmpeg writes no turn, so the track header gets one: x' = 240 - y,
  // y' = x (a quarter turn clockwise); the size stays the upright one.
  std::string file = WithTrackHeader(
      plain, "dec_turned.mov", {0, 0x10000, 0, 0xFFFF0000u, 0, 0, 240u << 16, 0, 0x40000000, 320u << 16, 240u << 16});
  ASSERT_FALSE(file.empty()) << "version 0 track header";
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  ASSERT_EQ(canvas.width(), 240);
  ASSERT_EQ(canvas.height(), 320);
  std::vector<uint8_t> ref = test::DecodeBgra(file, {"-vsync", "passthrough", "-frames:v", "1"});
  ASSERT_EQ(ref.size(), canvas.frameBytes()) << "ffmpeg turns it too";
  const auto& got = canvas.DrawAt(0);
  EXPECT_TRUE(std::isinf(test::PsnrBgr(got.data(), ref.data(), 240 * 320)));
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A box libswscale cannot scale the stream's pictures into (16000 x 64
// squeezed to 200 columns and stretched to 2000 rows) leaves the world as it
// was, draw after draw, and costs no memory per draw: the threaded set-up
// that large pictures get leaked a context each time it refused the sizes.
TEST(DrawScaled, SizesTheScalerRefusesAreRefusedWithoutLeaking) {
  std::string wide = test::MakeMovie(
      "dec_wide_strip.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=16000x64:rate=30:duration=0.5", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p"});
  ASSERT_FALSE(wide.empty());
  std::string file = WithTrackHeader(wide, "dec_wide_strip_tall_box.mov",
                                     {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000, 200u << 16, 2000u << 16});
  ASSERT_FALSE(file.empty()) << "version 0 track header";
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  ASSERT_EQ(canvas.width(), 200);
  ASSERT_EQ(canvas.height(), 2000);
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_GE(times.size(), 10u);
  auto drawAll = [&] {
    for (TimeValue t : times) {
      const auto& got = canvas.DrawAt(t);
      ASSERT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; })) << "nothing drawn at " << t;
    }
  };
  drawAll();  // the decoder's own pools fill on the first pass
  const size_t before = HeapInUse();
  for (int pass = 0; pass < 3; ++pass) drawAll();
  // Each refusal leaked about 250 KB.
  const size_t after = HeapInUse();
  EXPECT_LT(after, before + (size_t(1) << 20)) << (after - before) << " bytes more after " << 3 * times.size()
                                               << " draws";
}

TEST(DrawWorlds, RefusesWhatItCannotDrawInto) {
  QtSession qt;
  std::vector<uint8_t> pixels(64 * 64 * 4);
  Rect r{0, 0, 64, 64};
  GWorldPtr world = reinterpret_cast<GWorldPtr>(1);
  EXPECT_EQ(unimpErr, NewGWorldFromPtr(&world, k32ARGBPixelFormat, &r, nullptr, nullptr, 0,
                                       reinterpret_cast<Ptr>(pixels.data()), 256));
  EXPECT_EQ(nullptr, world);
  EXPECT_EQ(paramErr, NewGWorldFromPtr(&world, k32BGRAPixelFormat, &r, nullptr, nullptr, 0,
                                       reinterpret_cast<Ptr>(pixels.data()), 255))
      << "rows shorter than the width";
  EXPECT_EQ(paramErr, NewGWorldFromPtr(&world, k32BGRAPixelFormat, &r, nullptr, nullptr, 0, nullptr, 256));
  EXPECT_EQ(nullptr, GetGWorldDevice(reinterpret_cast<GWorldPtr>(&r))) << "not a world of ours";
  DisposeGWorld(reinterpret_cast<GWorldPtr>(&r));  // ignored, no crash
}

int ProcessThreads() {
  return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Threads the first draw of the movie adds to the process, QuickTime started
// with VXQT_DECODE_THREADS as given (null: unset).
int ThreadsAddedByDrawing(const std::string& file, const char* setting) {
  if (setting) {
    setenv("VXQT_DECODE_THREADS", setting, 1);
  } else {
    unsetenv("VXQT_DECODE_THREADS");
  }
  QtSession qt;
  unsetenv("VXQT_DECODE_THREADS");
  OpenedMovie movie(file);
  if (!movie) return -1;
  Canvas canvas(movie.movie());
  const int before = ProcessThreads();
  canvas.DrawAt(0);
  return ProcessThreads() - before;
}

// The setting is read when QuickTime starts: 1 decodes on the caller's
// thread, unset leaves the decoder its frame threads (at least two).
TEST(DecodeThreads, SettingBoundsTheDecodersThreads) {
  std::string file = test::MakeMovie("dec_h264_threads.mov", With({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-an"}));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(0, ThreadsAddedByDrawing(file, "1"));
  EXPECT_GE(ThreadsAddedByDrawing(file, nullptr), 2);
  EXPECT_EQ(0, ThreadsAddedByDrawing(file, "1")) << "read again at the next start";
}

}  // namespace
}  // namespace vxqt::decodetest
