// Movies that other tools made, good and hostile: drawing, extraction and
// the converter either work or fail cleanly on every one (run under the
// sanitizers too). Where ffmpeg decodes the first frame, ours matches it.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quicktime/tests/decode_fixture.h"

namespace vxqt::decodetest {
namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> out;
  if (const char* one = std::getenv("VXQT_CORPUS_FILE")) return {one};
  std::vector<std::string> dirs = {std::string(VXQT_CORPUS_DIR) + "/files"};
  for (const char* sub : {"exiv2", "found", "go-mp4", "mp4parse-rust"}) dirs.push_back(std::string(VXQT_CORPUS_DIR) + "/bad/" + sub);
  for (const auto& d : dirs) {
    DIR* dir = opendir(d.c_str());
    if (!dir) continue;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name.ends_with(".tsv") || name.ends_with(".md")) continue;
      out.push_back(d + "/" + name);
    }
    closedir(dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Exercises the decode paths a little on one movie; only crashes,
// sanitizer reports and hangs can fail it.
void Exercise(Movie movie) {
  Rect box{};
  GetMovieBox(movie, &box);
  int w = box.right - box.left, h = box.bottom - box.top;
  if (w > 0 && h > 0 && w <= 4096 && h <= 4096) {
    Canvas canvas(movie);
    std::vector<TimeValue> times = VideoTimes(movie);
    std::vector<TimeValue> picks = {0, times[times.size() / 2], times.back(), times[times.size() / 3], 0};
    for (TimeValue t : picks) canvas.DrawAt(t);
  }
  ExtractS16(movie, 2, 0, 48000);
  ExtractS16(movie, 0, GetMovieDuration(movie) / 2, 48000);
}

TEST(Corpus, EveryMovieDrawsAndSoundsOrFailsCleanly) {
  auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << VXQT_CORPUS_DIR;
  for (bool extraction : {true, false}) {
    QtSession qt(extraction);
    ASSERT_TRUE(qt.ok());
    for (const auto& f : files) {
      SCOPED_TRACE(f);
      if (std::getenv("VXQT_TRACE_CORPUS")) std::fprintf(stderr, "corpus: %s\n", f.c_str());
      OpenedMovie movie(f);
      if (!movie) continue;
      if (extraction) {
        Exercise(movie.movie());
      } else {
        ConvertTrack(movie.movie());
      }
    }
  }
}

TEST(Corpus, FirstFramesMatchFfmpeg) {
  auto files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  QtSession qt;
  int compared = 0, matched = 0;
  std::string misses;
  for (const auto& f : files) {
    if (f.find("/files/") == std::string::npos) continue;
    OpenedMovie movie(f);
    if (!movie) continue;
    Rect box{};
    GetMovieBox(movie.movie(), &box);
    int w = box.right - box.left, h = box.bottom - box.top;
    if (w <= 0 || h <= 0 || w > 4096 || h > 4096) continue;
    std::vector<uint8_t> ref = test::DecodeBgra(f, {"-frames:v", "1", "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h)});
    if (ref.size() != size_t(w) * h * 4) continue;  // ffmpeg cannot, or sizes it otherwise
    Canvas canvas(movie.movie());
    const auto& got = canvas.DrawAt(0);
    ++compared;
    double psnr = test::PsnrBgr(got.data(), ref.data(), size_t(w) * h);
    if (psnr >= 30.0) ++matched;
    else misses += "\n  " + f.substr(f.rfind('/') + 1) + " psnr " + std::to_string(psnr);
  }
  std::printf("first frames: %d of %d match ffmpeg%s\n", matched, compared, misses.c_str());
  EXPECT_GT(compared, 20);
  // Edit-list readings (an empty first edit, a zero-length edit) and
  // palettes differ between players; nine in ten must agree.
  EXPECT_GE(matched * 10, compared * 9) << misses;
}

}  // namespace
}  // namespace vxqt::decodetest
