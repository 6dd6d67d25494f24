// Opening movies: the time base, the track loop, the video set-up and its
// frame timing, the properties, and QuickTime's starts and stops.
#include <gtest/gtest.h>

#include <filesystem>

#include "movie/tests/movie_fixture.h"
#include "quicktime/client/client_test.h"

namespace vxqt::movie_test {
namespace {

using test::BuildMovie;
using test::MovieSpec;
using test::WriteTestFile;

// Builds the movie's bytes from the spec and hands back the path of the written file, ready for
// OpenMovie.
std::string Write(const std::string& name, const MovieSpec& spec) { return WriteTestFile(name, BuildMovie(spec)); }

// With no track to measure, the duration comes from the header alone: 600 units are one second,
// 10,000,000 in reference time. An open without either stream still counts as a success.
TEST(MovieOpen, MovieWithoutTracksOpensWithNeitherStream) {
  MovieSpec spec;
  spec.duration = 600;
  // Starts as a value no test here expects, so S_OK can only have come from Open.
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(Write("open_no_tracks.mov", spec), &hr);
  ASSERT_TRUE(movie);
  EXPECT_EQ(hr, S_OK);
  EXPECT_FALSE(movie->HasVideo());
  EXPECT_FALSE(movie->HasAudio());
  EXPECT_EQ(movie->GetReferenceDuration(), 10000000);
}

// A scale of zero would leave nothing to divide by when times are converted. With 600 in its place
// the 1200 units last 2 s, the same as the track's 60 samples of 20 units at its own scale of 600.
TEST(MovieOpen, TimeScaleZeroRunsAsSixHundred) {
  MovieSpec spec;
  spec.timeScale = 0;
  spec.duration = 1200;
  spec.tracks = {RawVideoTrack(16, 8, 600, 60, 20)};
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(Write("open_scale0.mov", spec), &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(movie->GetState()->m_timeScale, 600);
  EXPECT_EQ(movie->GetReferenceDuration(), 20000000);
}

// One track box and the frame size it must lead to. The name also becomes part of the file name
// and of the test's name, so it holds letters and digits only.
struct BoxCase {
  const char* name;
  double tkhdWidth, tkhdHeight;
  int32_t matrixA, matrixD;  // 16.16 horizontal and vertical scale
  LONG width, height;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class MovieBox : public testing::TestWithParam<BoxCase> {};

// The coded picture is 64 × 48 in each case, so a result of 80 × 60 can only come from the track
// header and one of 64 × 48 only from the sample description.
TEST_P(MovieBox, SizeComesFromTheBoxOnlyWhenItIsUsable) {
  const BoxCase& c = GetParam();
  test::TrackSpec track = RawVideoTrack(64, 48, 600, 3, 20);
  track.width = c.tkhdWidth;
  track.height = c.tkhdHeight;
  // Entries 0 and 4 are the diagonal of the 3 × 3 matrix, which scales x and y; the other entries
  // stay as the recipe left them.
  track.matrix.v[0] = c.matrixA;
  track.matrix.v[4] = c.matrixD;
  // Three bytes a pixel, red first, for each sample's 64 × 48 pixels: with three samples that is
  // 9,216 pixels or 27,648 bytes.
  for (uint32_t i = 0; i < track.constantCount * 64 * 48; ++i) track.data.insert(track.data.end(), {200, 100, 50});
  MovieSpec spec;
  spec.tracks = {track};
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(Write(std::string("open_box_") + c.name + ".mov", spec), &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasVideo());
  LONG w = -1, h = -1;
  EXPECT_EQ(movie->GetFrameSize(&w, &h), S_OK);
  EXPECT_EQ(w, c.width);
  EXPECT_EQ(h, c.height);
  const QTMovieState& s = *movie->GetState();
  // Rows are packed at four bytes a pixel without padding: 80 × 60 gives a stride of 320 and an
  // image of 19,200 bytes.
  EXPECT_EQ(s.m_stride, static_cast<uint32_t>(c.width) * 4);
  EXPECT_EQ(s.m_imageSize, static_cast<uint32_t>(c.width * 4 * c.height));
  LONG depth = 0;
  EXPECT_EQ(movie->GetBitDepth(&depth), S_OK);
  EXPECT_EQ(depth, 32);

  // The picture fills the frame whatever the box: every pixel of the solid
  // 'raw ' colour (red 200, green 100, blue 50) arrives as blue, green, red.
  std::vector<BYTE> frame(s.m_imageSize, 0xEE);
  // The buffer was filled with 0xEE, which is none of the three colour values, so a pixel the draw
  // missed fails the loop below. The stamps start at -1 so that a start of 0 must have been
  // written.
  REFERENCE_TIME start = -1, stop = -1;
  ASSERT_EQ(movie->GetVideoFrame(frame.data(), static_cast<LONG>(frame.size()), &start, &stop), S_OK);
  EXPECT_EQ(start, 0);
  // The first sample's 20 units at 600 are 333,333.3 in reference time, and the stamp drops the
  // fraction.
  EXPECT_EQ(stop, 333333);
  // The fourth byte of each pixel is left unchecked; only the colour is promised here.
  for (size_t i = 0; i < frame.size(); i += 4) {
    ASSERT_EQ(frame[i], 50) << "pixel " << i / 4;
    ASSERT_EQ(frame[i + 1], 100) << "pixel " << i / 4;
    ASSERT_EQ(frame[i + 2], 200) << "pixel " << i / 4;
  }
}

// 0xFFFF0000 is -1.0 in 16.16, so the two mirrored cases keep the size and change only the
// direction of one axis.
INSTANTIATE_TEST_SUITE_P(
    Cases, MovieBox,
    testing::Values(BoxCase{"usable", 80, 60, 0x10000, 0x10000, 80, 60},
                    BoxCase{"zero", 0, 0, 0x10000, 0x10000, 64, 48},
                    // A mirrored or flipped track lies left of or above the origin;
                    // the box is moved there, so its size is the track's.
                    BoxCase{"mirrored", 80, 60, static_cast<int32_t>(0xFFFF0000u), 0x10000, 80, 60},
                    BoxCase{"flipped", 80, 60, 0x10000, static_cast<int32_t>(0xFFFF0000u), 80, 60}),
    [](const testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// A frame without rows or columns is no video: nothing to divide the image
// size by, nothing to draw into.
TEST(MovieOpen, VideoTrackOfZeroWidthOrHeightIsRefusedAsVideo) {
  // One case for each dimension, since either zero alone makes the image size zero.
  const struct {
    const char* name;
    uint16_t width, height;
  } cases[] = {{"height0", 64, 0}, {"width0", 0, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TrackSpec track = RawVideoTrack(c.width, c.height, 600, 3, 20);
    // Width times height is zero here, so the sample size is given by hand and the samples still
    // hold data.
    track.constantSize = 16;
    // An empty box makes the size fall back to the description, where the zero is.
    track.width = 0;
    track.height = 0;
    MovieSpec spec;
    spec.tracks = {track};
    HRESULT hr = E_UNEXPECTED;
    MoviePtr movie = OpenMovie(Write(std::string("open_") + c.name + ".mov", spec), &hr);
    // The track is passed over, not treated as an error: the open succeeds and the movie has no
    // picture.
    ASSERT_EQ(hr, S_OK);
    EXPECT_FALSE(movie->HasVideo());
    const QTMovieState& s = *movie->GetState();
    EXPECT_EQ(s.m_imageSize, 0u);
    EXPECT_EQ(s.m_pBits, nullptr);
    EXPECT_EQ(s.m_gworld, nullptr);
    std::vector<BYTE> frame(16);
    REFERENCE_TIME a = 0, b = 0;
    // The buffer pointer is valid and its stated length matches the zero image size, so the
    // refusal comes from the missing video and not from a bad argument.
    EXPECT_NE(movie->GetVideoFrame(frame.data(), 0, &a, &b), S_OK);
  }
}

TEST(MovieOpen, TwoVideoTracksSetUpTheFirstAndTimeBoth) {
  // Both without a track size, so the box is empty and the size tells
  // which description was used; the second track's samples fall between
  // the first's, halving the measured interval.
  test::TrackSpec first = RawVideoTrack(32, 24, 600, 30, 20);
  // Both tracks last 600 units. The first has samples at 0, 20, 40 and the second at 0, 10, 20, so
  // together a sample starts every 10 units.
  test::TrackSpec second = RawVideoTrack(48, 36, 600, 60, 10);
  first.width = first.height = second.width = second.height = 0;
  MovieSpec spec;
  spec.tracks = {first, second};
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(Write("open_two_video.mov", spec), &hr);
  ASSERT_EQ(hr, S_OK);
  LONG w = 0, h = 0, avg = 0;
  movie->GetFrameSize(&w, &h);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 24);
  movie->GetAvgFrameTime(&avg);
  // The average is rounded, unlike a frame's stamps: 10 units are 166,666.67, which gives 166,667.
  EXPECT_EQ(avg, 166667);  // 10 units at 600
}

// The track that fails comes second, after a good video track, which shows that the loop stops
// with an error but does not undo the earlier set-up.
TEST(MovieOpen, TrackWithoutSampleDescriptionsFailsTheOpen) {
  test::TrackSpec empty = RawVideoTrack(16, 16, 600, 0, 20);
  // Not a video handler, and with no descriptions, samples or durations left.
  empty.handler = "text";
  empty.descriptions.clear();
  empty.constantCount = 0;
  empty.durations.clear();
  MovieSpec spec;
  spec.duration = 600;
  spec.tracks = {RawVideoTrack(16, 16, 600, 30, 20), empty};
  HRESULT hr = S_OK;
  MoviePtr movie = OpenMovie(Write("open_no_descriptions.mov", spec), &hr);
  ASSERT_TRUE(movie);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_TRUE(movie->HasVideo());  // what came before stays set up
}

// The scale serves both the movie and the track's media, step is one sample's duration in that
// scale, and expected is in reference time units of 100 ns.
struct TimingCase {
  const char* name;
  uint32_t scale;
  uint32_t count;
  int32_t step;
  LONG expected;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class FrameTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(FrameTiming, AverageFrameTime) {
  const TimingCase& c = GetParam();
  MovieSpec spec;
  spec.timeScale = c.scale;
  spec.tracks = {RawVideoTrack(8, 8, c.scale, c.count, c.step)};
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(Write(std::string("timing_") + c.name + ".mov", spec), &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasVideo());
  LONG avg = 0;
  EXPECT_EQ(movie->GetAvgFrameTime(&avg), S_OK);
  EXPECT_EQ(avg, c.expected);
}

// The expected value is step × 10,000,000 / scale, rounded: 100 at 2997 gives 333,667, and 30 at
// 600 gives 500,000.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameTiming,
    testing::Values(TimingCase{"600_20", 600, 30, 20, 333333}, TimingCase{"2997_100", 2997, 30, 100, 333667},
                    // Fewer than eleven samples: the intervals there are.
                    TimingCase{"five_frames", 600, 5, 20, 333333},
                    // Two frames: the last one's span up to the duration.
                    TimingCase{"two_frames", 600, 2, 30, 500000},
                    // One frame spans the movie.
                    TimingCase{"one_frame", 600, 1, 600, 10000000}),
    [](const testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

// The same timing as the built case of 20 units at 600, here from a file written by ffmpeg: 30
// frames a second are 20 units each.
TEST(MovieOpen, FfmpegMovieTimingAtSixHundred) {
  const std::string path = QtrleMovie600();
  ASSERT_FALSE(path.empty());
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr);
  ASSERT_EQ(hr, S_OK);
  LONG avg = 0, w = 0, h = 0;
  movie->GetAvgFrameTime(&avg);
  movie->GetFrameSize(&w, &h);
  EXPECT_EQ(avg, 333333);
  EXPECT_EQ(w, 96);
  EXPECT_EQ(h, 64);
}

TEST(MovieOpen, RefusedPaths) {
  UseBuildEngine();
  MoviePtr movie(CQTMovie::Create());
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->Open(nullptr), E_POINTER);
  // 260 units leave no room for the terminator in the path field; one unit less is accepted, as
  // the next test shows.
  const std::u16string tooLong(260, u'a');
  EXPECT_EQ(movie->Open(tooLong.c_str()), E_FAIL);
  EXPECT_EQ(VXQTClientStartCount(), 0);  // refused before QuickTime was started
  // Short enough to pass the length check, so this one fails because the file is not there.
  const std::u16string missing = Wide(test::CacheDir() + "/no-such-movie.mov");
  EXPECT_EQ(movie->Open(missing.c_str()), E_FAIL);
  EXPECT_FALSE(movie->HasVideo());
  EXPECT_FALSE(movie->HasAudio());
}

// 259 units and the terminator fill the path field exactly: that still opens.
TEST(MovieOpen, PathOf259UnitsOpens) {
  namespace fs = std::filesystem;
  MovieSpec spec;
  spec.tracks = {RawVideoTrack(16, 8, 600, 10, 20)};
  const std::string source = Write("open_long_path.mov", spec);
  std::string dir = test::CacheDir() + "/long";
  // Each added folder takes 61 units, and the loop runs only while more than 80 are left, so at
  // least 20 remain for the file name.
  if (dir.size() > 200) GTEST_SKIP() << "cache folder too deep for a 259-unit path";
  while (259 - dir.size() > 80) dir += "/" + std::string(60, 'd');
  // The 5 are the slash and ".mov". A cache folder of 40 units grows to 223 in three steps, which
  // leaves 31 letters: 223 + 1 + 31 + 4 = 259.
  const std::string path = dir + "/" + std::string(259 - dir.size() - 5, 'm') + ".mov";
  ASSERT_EQ(path.size(), 259u) << path;
  fs::create_directories(dir);
  // The folder may remain from an earlier run, so an existing copy is replaced.
  fs::copy_file(source, path, fs::copy_options::overwrite_existing);
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr);
  ASSERT_TRUE(movie);
  EXPECT_EQ(hr, S_OK);
  EXPECT_TRUE(movie->HasVideo());
}

// The two movies differ in size and in frame duration, so a value left over from the first would
// show.
TEST(MovieOpen, SecondOpenReplacesTheFirstMovie) {
  MovieSpec small;
  small.tracks = {RawVideoTrack(16, 8, 600, 10, 20)};
  MovieSpec large;
  large.tracks = {RawVideoTrack(40, 30, 600, 10, 60)};
  MoviePtr movie = OpenMovie(Write("reopen_small.mov", small));
  ASSERT_TRUE(movie && movie->HasVideo());
  const std::u16string second = Wide(Write("reopen_large.mov", large));
  ASSERT_EQ(movie->Open(second.c_str()), S_OK);
  LONG w = 0, h = 0, avg = 0;
  movie->GetFrameSize(&w, &h);
  movie->GetAvgFrameTime(&avg);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  EXPECT_EQ(avg, 1000000);
  // Two opens on one object hold one QuickTime start between them, not two.
  EXPECT_EQ(VXQTClientStartCount(), 1);
}

// The movie object ends only the QuickTime starts it made, however often
// its close runs, so another user's start survives it.
TEST(MovieLifecycle, StartsAndStopsStayBalancedPerObject) {
  UseBuildEngine();
  ASSERT_EQ(VXQTClientStartCount(), 0);
  // This start belongs to the test, so the count must never fall below 1 until the test itself
  // ends it.
  ASSERT_EQ(InitializeQTML(kInitializeQTMLUseGDIFlag), noErr);  // someone else's start

  { MoviePtr unopened(CQTMovie::Create()); }
  EXPECT_EQ(VXQTClientStartCount(), 1);

  // Exists but is no movie: the open closes, and the destructor closes again.
  const std::string notMovie = WriteTestFile("not_a_movie.mov", std::vector<uint8_t>(100, 0x41));
  {
    // The count is read while the object still lives, which shows the failed open gave back its
    // own start, and again after the destructor, which must not give back another.
    HRESULT hr = S_OK;
    MoviePtr failed = OpenMovie(notMovie, &hr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(VXQTClientStartCount(), 1);
    const QTMovieState& s = *failed->GetState();
    EXPECT_EQ(s.m_movie, nullptr);
    EXPECT_EQ(s.m_resRefNum, 0);
  }
  EXPECT_EQ(VXQTClientStartCount(), 1);

  MovieSpec spec;
  spec.tracks = {RawVideoTrack(16, 8, 600, 10, 20)};
  {
    MoviePtr a = OpenMovie(Write("balance.mov", spec));
    MoviePtr b = OpenMovie(Write("balance.mov", spec));
    // The test's own start and one for each of the two objects.
    EXPECT_EQ(VXQTClientStartCount(), 3);
  }
  EXPECT_EQ(VXQTClientStartCount(), 1);
  TerminateQTML();
  EXPECT_EQ(VXQTClientStartCount(), 0);
}

// A start that failed must not be matched by a stop, neither in the failed open nor in the
// destructor; the count is read after each.
TEST(MovieLifecycle, OpenWithoutAnEngineFailsAndStopsNothing) {
  UseBuildEngine();
  ASSERT_EQ(VXQTClientStartCount(), 0);
  MovieSpec spec;
  spec.tracks = {RawVideoTrack(16, 8, 600, 10, 20)};
  const std::string path = Write("balance.mov", spec);
  {
    // Set after UseBuildEngine, so that this path is the one in force when the open tries to start
    // the engine.
    ScopedEnv missing("VXQT_QUICKTIME", "/nonexistent/libvxquicktime.so");
    HRESULT hr = S_OK;
    MoviePtr movie = OpenMovie(path, &hr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(VXQTClientStartCount(), 0);
  }
  EXPECT_EQ(VXQTClientStartCount(), 0);
}

// The properties work on an object that has not opened anything.
TEST(MovieProperties, ErrorsDefaultsAndInitialSourceFormat) {
  UseBuildEngine();
  MoviePtr movie(CQTMovie::Create());
  ASSERT_TRUE(movie);
  int32_t value = -7;
  EXPECT_EQ(movie->GetProperty(QTSRC_PROP_DOWNMIX_STEREO, &value), S_OK);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(movie->GetProperty(QTSRC_PROP_DOWNMIX_STEREO, nullptr), E_FAIL);
  EXPECT_EQ(movie->GetProperty(99, nullptr), E_FAIL);  // the pointer is tested first
  // With a valid pointer an unknown number gives E_INVALIDARG, so the two errors tell which check
  // refused the call.
  EXPECT_EQ(movie->GetProperty(6, &value), E_INVALIDARG);
  // The source format can be read but not set.
  EXPECT_EQ(movie->SetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, &value), E_INVALIDARG);
  EXPECT_EQ(movie->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, nullptr), E_FAIL);

  // The value is kept as given, not reduced to 0 or 1.
  const int32_t any = 5;
  EXPECT_EQ(movie->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &any), S_OK);
  EXPECT_EQ(movie->GetProperty(QTSRC_PROP_DOWNMIX_STEREO, &value), S_OK);
  EXPECT_EQ(value, 5);

  uint8_t format[18];
  // Filled with a nonzero byte, so the zeros below must have been written by the call.
  std::memset(format, 0xCC, sizeof format);
  EXPECT_EQ(movie->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, format), S_OK);
  for (uint8_t b : format) EXPECT_EQ(b, 0);
}

// Every file of the shared corpus opens or is refused, and what opens plays
// a few frames and blocks, without a crash.
TEST(MovieCorpus, EveryFileOpensOrIsRefusedCleanly) {
  namespace fs = std::filesystem;
  const fs::path root = VXQT_CORPUS_DIR;
  if (!fs::exists(root)) GTEST_SKIP() << "no corpus";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    // Notes and lists kept beside the samples are not movies and are not counted.
    if (ext == ".md" || ext == ".tsv" || ext == ".txt") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    HRESULT hr = S_OK;
    MoviePtr movie = OpenMovie(entry.path().string(), &hr);
    ASSERT_TRUE(movie);
    // A refused file still gives an object, and E_FAIL is the one error allowed.
    EXPECT_TRUE(hr == S_OK || hr == E_FAIL);
    // Asked whatever Open returned, since a failed open can leave the video it had already set up.
    if (movie->HasVideo()) {
      const QTMovieState& s = *movie->GetState();
      std::vector<BYTE> frame(s.m_imageSize);
      for (int i = 0; i < 3; ++i) {
        REFERENCE_TIME a = 0, b = 0;
        // A movie shorter than three frames ends the loop early without failing the test.
        if (movie->GetVideoFrame(frame.data(), static_cast<LONG>(frame.size()), &a, &b) != S_OK) break;
        EXPECT_LE(a, b);
      }
    }
    if (movie->HasAudio()) ReadAllAudio(movie.get(), 0, 2);
  }
  // A corpus folder that exists but holds no samples would otherwise pass without testing
  // anything.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace vxqt::movie_test
