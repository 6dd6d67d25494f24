// A frame drawn straight into a sample of the frame's size is the frame the
// copying path gives a larger buffer: same bytes, same stamps, same results,
// in order, after jumps, and where nothing is drawn.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "movie/tests/movie_fixture.h"

namespace vxqt::movie_test {
namespace {

// What ffprobe names the first video stream's pixels, "" when none.
std::string PixelFormatOf(const std::string& path) {
  bool ok = false;
  std::vector<uint8_t> out = test::RunCapture(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of", "csv=p=0", path},
      &ok);
  std::string text(out.begin(), out.end());
  text = text.substr(0, text.find_first_of(",\r\n"));
  return ok ? text : std::string();
}

// Two objects on the same movie: `straight` gets buffers of exactly a frame
// (drawn into), `copied` buffers 64 bytes larger (drawn through the bitmap).
// Each buffer starts with other bytes than the frame could leave, so a byte
// left unwritten shows.
struct Pair {
  MoviePtr straight, copied;
  std::vector<BYTE> a, b;
  std::vector<BYTE> last;  // the last frame both gave
  int straightDraws = 0;   // frames that left the straight object's bitmap behind, so went into the sample
  int frames = 0;

  explicit Pair(const std::string& path) : straight(OpenMovie(path)), copied(OpenMovie(path)) {}
  bool ok() const { return straight && copied && straight->HasVideo() && copied->HasVideo(); }

  // One frame from each; false once either has none.
  bool Step(const std::string& where) {
    const uint32_t size = straight->GetState()->m_imageSize;
    a.assign(size, 0xA5);
    b.assign(size + 64, 0x5A);
    REFERENCE_TIME s1 = -1, e1 = -1, s2 = -1, e2 = -1;
    const HRESULT h1 = straight->GetVideoFrame(a.data(), static_cast<LONG>(a.size()), &s1, &e1);
    const HRESULT h2 = copied->GetVideoFrame(b.data(), static_cast<LONG>(b.size()), &s2, &e2);
    EXPECT_EQ(h1, h2) << where;
    if (h1 != S_OK || h2 != S_OK) return false;
    EXPECT_EQ(s1, s2) << where;
    EXPECT_EQ(e1, e2) << where;
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), size)) << where << ": the frame differs";
    for (size_t i = size; i < b.size(); ++i) EXPECT_EQ(b[i], 0x5A) << where << ": written past the frame";
    EXPECT_FALSE(copied->GetState()->m_bBitmapStale) << where;
    straightDraws += straight->GetState()->m_bBitmapStale ? 1 : 0;
    ++frames;
    last.assign(a.begin(), a.end());
    return !testing::Test::HasFailure();
  }

  bool Seek(REFERENCE_TIME to) {
    REFERENCE_TIME p1 = to, p2 = to;
    const HRESULT h1 = straight->SetStartPosition(&p1), h2 = copied->SetStartPosition(&p2);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(p1, p2);
    return h1 == S_OK && h2 == S_OK;
  }
};

// Every movie of the corpus with video: its first frames, frames after a
// jump to the middle, and the first frames again after a jump back. One
// decoding thread: libavcodec's concealment of a damaged picture (the
// corpus has such) depends on its frame threads' timing, and would differ
// between any two decodes of it.
TEST(DrawStraight, EveryPixelFormatOfTheCorpusGivesTheCopysBytesAndStamps) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(VXQT_CORPUS_DIR) / "files";
  if (!fs::exists(root)) GTEST_SKIP() << "no corpus";
  ScopedEnv oneThread("VXQT_DECODE_THREADS", "1");  // read at the engine's start, the first open below
  std::map<std::string, std::string> compared;      // pixel format: the first file it was compared on
  std::set<std::string> formats;                    // every format ffprobe names among the files with video
  int straightDraws = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    Pair pair(path);
    if (!pair.ok()) continue;
    const std::string format = PixelFormatOf(path);
    formats.insert(format);
    SCOPED_TRACE(entry.path().filename().string() + " (" + format + ")");
    for (int i = 0; i < 8 && pair.Step("frame " + std::to_string(i)); ++i) {
    }
    const REFERENCE_TIME duration = pair.straight->GetReferenceDuration();
    if (pair.Seek(duration / 2)) {
      for (int i = 0; i < 3 && pair.Step("after the jump, frame " + std::to_string(i)); ++i) {
      }
    }
    if (pair.Seek(0)) pair.Step("back at the start");
    if (HasFailure()) return;
    if (pair.frames > 0) compared.emplace(format, path);
    straightDraws += pair.straightDraws;
  }
  for (const std::string& f : formats) EXPECT_TRUE(compared.count(f)) << f << " was not compared";
  EXPECT_GT(straightDraws, 0) << "no frame went straight into its sample";
  std::string list;
  for (const auto& [f, path] : compared) list += f + " ";
  std::printf("compared pixel formats: %s\n", list.c_str());
}

// Pictures the corpus may lack, with the engine's threads: 10-bit 4:2:0,
// ProRes 4:2:2 at 10 bits, 4:4:4, a width that is no multiple of the
// converter's blocks, full range, the matrices of HD and UHD, and an HD
// picture, which several threads convert.
TEST(DrawStraight, MadeMoviesGiveTheCopysBytes) {
  const std::vector<std::string> src = {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25:duration=0.4"};
  struct Case {
    const char* file;
    std::vector<std::string> args;
  };
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = src;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"draw_h264_10bit.mov", with({"-c:v", "libx264", "-pix_fmt", "yuv420p10le", "-bf", "2"})},
      {"draw_prores_422.mov", with({"-c:v", "prores_ks", "-profile:v", "2"})},
      {"draw_h264_full.mov", with({"-c:v", "libx264", "-pix_fmt", "yuvj420p", "-color_range", "pc"})},
      {"draw_h264_709.mov", with({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries",
                                  "bt709", "-color_trc", "bt709"})},
      {"draw_h264_2020.mov", with({"-c:v", "libx264", "-pix_fmt", "yuv420p10le", "-colorspace", "bt2020nc",
                                   "-color_primaries", "bt2020", "-color_trc", "smpte2084"})},
      {"draw_h264_444.mov", with({"-c:v", "libx264", "-pix_fmt", "yuv444p"})},
      {"draw_h264_720p.mov",
       {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      {"draw_odd_width.mov",
       {"-f", "lavfi", "-i", "testsrc2=size=150x90:rate=25:duration=0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = test::MakeMovie(c.file, c.args);
    ASSERT_FALSE(path.empty());
    Pair pair(path);
    ASSERT_TRUE(pair.ok());
    while (pair.Step("frame " + std::to_string(pair.frames))) {
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(pair.frames, 10);
    EXPECT_EQ(pair.straightDraws, pair.frames);
  }
}

// Where the movie draws nothing (an empty edit), the copying path delivers
// what its bitmap holds, the last picture drawn; the straight path never
// drew that into its bitmap and must give the same bytes. The movie: 0.5 s
// of nothing, one second of raw frames; played, then from the start again.
TEST(DrawStraight, NothingDrawnGivesTheLastPictureAsTheCopyDoes) {
  test::MovieSpec spec;
  test::TrackSpec video = test::RawVideoTrack(32, 16, 600, 30, 20);
  video.edits = {{300, -1}, {600, 0}};
  spec.tracks = {video};
  const std::string path = test::WriteTestFile("draw_empty_edit.mov", test::BuildMovie(spec));
  Pair pair(path);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(pair.Step("the empty edit"));
  for (const BYTE v : pair.a) ASSERT_EQ(v, 0) << "nothing drawn yet: a black frame";
  while (pair.Step("frame " + std::to_string(pair.frames))) {
  }
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(pair.straightDraws, 20);
  const std::vector<BYTE> last = pair.last;
  ASSERT_TRUE(pair.Seek(0));
  ASSERT_TRUE(pair.Step("the empty edit again"));
  EXPECT_EQ(0, std::memcmp(pair.a.data(), last.data(), last.size())) << "the last picture drawn";
  EXPECT_FALSE(pair.straight->GetState()->m_bBitmapStale);
  ASSERT_TRUE(pair.Step("the first frame again"));
}

}  // namespace
}  // namespace vxqt::movie_test
