// Fragmented movies built in code, decoded through the engine: raw pictures
// and PCM, so the frames, their order and the sound must equal ffmpeg's
// decode of the same file exactly; the edge cases a writer can produce
// (sound-only fragments, first-sample flags, negative composition offsets,
// a cut inside a fragment, data outside the file).
#include <algorithm>
#include <cstring>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/atom_builder.h"

namespace vxqt::decodetest {
namespace {

using test::FragmentedMovieSpec;
using test::FragmentSample;
using test::FragmentSpec;
using test::TrafSpec;
using test::TrunSpec;

constexpr uint16_t kSide = 16;
constexpr uint32_t kFrameBytes = kSide * kSide * 3;

TrafSpec Video(std::vector<int32_t> compositionOffsets) {
  TrafSpec t;
  t.trackId = 1;
  TrunSpec r;
  r.flags = test::kTrunDataOffset | test::kTrunFirstFlags | test::kTrunDuration | test::kTrunSize | test::kTrunFlags |
            test::kTrunComposition;
  r.version = 1;
  r.firstSampleFlags = test::kSyncSample;
  for (int32_t c : compositionOffsets) r.samples.push_back({60, kFrameBytes, test::kNonSyncSample, c});
  t.runs = {r};
  return t;
}

TrafSpec Sound(uint32_t frames) {
  TrafSpec t;
  t.trackId = 2;
  t.tfhdFlags |= test::kTfhdFlags;
  t.defaultFlags = test::kSyncSample;
  TrunSpec r;
  r.flags = test::kTrunDataOffset | test::kTrunDuration | test::kTrunSize;
  r.samples = {{frames, frames * 4, 0, 0}};
  t.runs = {r};
  // A tone, so a frame out of place shows.
  for (uint32_t i = 0; i < frames * 2; ++i) {
    const int16_t v = int16_t((i * 997) % 20000 - 10000);
    t.data.push_back(uint8_t(v));
    t.data.push_back(uint8_t(v >> 8));
  }
  return t;
}

FragmentSpec Frag(std::vector<TrafSpec> trafs) {
  FragmentSpec f;
  f.trafs = std::move(trafs);
  return f;
}

// Raw 16 x 16 pictures at 600 a second, two in the movie atom; 16-bit
// stereo at 8000 Hz only in fragments, one of which has no pictures.
FragmentedMovieSpec EdgeCaseMovie() {
  FragmentedMovieSpec spec;
  spec.movie.timeScale = 600;
  test::TrackSpec v;
  v.handler = "vide";
  v.width = kSide;
  v.height = kSide;
  v.descriptions = {test::ImageEntry("raw ", kSide, kSide, 24)};
  v.sizes = {kFrameBytes, kFrameBytes};
  v.durations = {{2, 60}};
  spec.movie.tracks = {v, test::FragmentedPcmTrack(8000)};
  // Decode order I P B with a negative offset: shown I B P.
  spec.fragments = {Frag({Video({0, 60, -60}), Sound(1600)}), Frag({Sound(2400)}), Frag({Video({0, 0}), Sound(1600)})};
  return spec;
}

struct Drawn {
  std::vector<TimeValue> times;
  std::vector<uint8_t> frames;  // BGRA, top row first
};

Drawn DrawAll(Movie movie) {
  Drawn d;
  Canvas canvas(movie);
  d.times = VideoTimes(movie);
  // The last time is the end of the last frame.
  if (!d.times.empty() && d.times.back() >= GetMovieDuration(movie)) d.times.pop_back();
  for (TimeValue t : d.times) {
    const auto& px = canvas.DrawAt(t);
    d.frames.insert(d.frames.end(), px.begin(), px.end());
  }
  return d;
}

void ExpectLikeFfmpeg(const std::string& file, size_t frames) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  const Drawn d = DrawAll(movie.movie());
  EXPECT_EQ(d.times.size(), frames);
  const std::vector<uint8_t> ref = test::DecodeBgra(file, {"-fps_mode", "passthrough"});
  ASSERT_EQ(ref.size(), frames * kSide * kSide * 4);
  ASSERT_EQ(d.frames.size(), ref.size());
  for (size_t i = 0; i < frames; ++i) {
    const size_t at = i * kSide * kSide * 4;
    EXPECT_TRUE(std::equal(ref.begin() + long(at), ref.begin() + long(at + kSide * kSide * 4), d.frames.begin() + long(at)))
        << "frame " << i;
  }
  // The movie's sound is ffmpeg's, then silence to the movie's end.
  const std::vector<uint8_t> ours = ExtractS16(movie.movie(), 0);
  const std::vector<uint8_t> want = test::DecodeS16(file);
  ASSERT_GE(ours.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), ours.begin()));
  EXPECT_TRUE(std::all_of(ours.begin() + long(want.size()), ours.end(), [](uint8_t b) { return b == 0; }));
}

TEST(DecodeFragments, EdgeCasesDecodeLikeFfmpeg) {
  const auto bytes = test::BuildFragmentedMovie(EdgeCaseMovie());
  const std::string file = test::WriteTestFile("dec_frag_edges.mp4", bytes);
  ExpectLikeFfmpeg(file, 7);
  // Times: decode 0 60 | 120 180 240 | 300 360, shown 0 60 120 180 240 300 360.
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  EXPECT_EQ(DrawAll(movie.movie()).times, (std::vector<TimeValue>{0, 60, 120, 180, 240, 300, 360}));
  EXPECT_EQ(GetMovieDuration(movie.movie()), 420);
}

// Cut inside the last fragment's sound, then inside its last picture.
TEST(DecodeFragments, ACutKeepsWhatCameBefore) {
  const auto whole = test::BuildFragmentedMovie(EdgeCaseMovie());
  {
    const std::string file = test::WriteTestFile("dec_frag_cut_sound.mp4", {whole.begin(), whole.end() - 1001});
    ExpectLikeFfmpeg(file, 7);
  }
  {
    const std::string file =
        test::WriteTestFile("dec_frag_cut_picture.mp4", {whole.begin(), whole.end() - 1600 * 4 - 100});
    QtSession qt;
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    const Drawn d = DrawAll(movie.movie());
    ASSERT_EQ(d.times.size(), 6u);
    // The six whole pictures are ffmpeg's first six.
    const std::vector<uint8_t> ref = test::DecodeBgra(file, {"-fps_mode", "passthrough"});
    ASSERT_GE(ref.size(), d.frames.size());
    EXPECT_TRUE(std::equal(d.frames.begin(), d.frames.end(), ref.begin()));
  }
}

TEST(DecodeFragments, DataOutsideTheFileIsRefused) {
  FragmentedMovieSpec spec = EdgeCaseMovie();
  spec.fragments[1].trafs[0].runs[0].dataOffsetShift = 1 << 24;
  const std::string file = test::WriteTestFile("dec_frag_outside.mp4", test::BuildFragmentedMovie(spec));
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  EXPECT_FALSE(movie);
  EXPECT_EQ(GetMoviesError(), invalidMovie);
}

// A sound fragment whose decode time, in a media scale of one a second,
// puts its frames past what 64 bits count at the description's rate: the
// sound is that far out, so the start of the movie is silent and extraction
// ends there without fault. The frame positions overflowed before, and the
// wrapped position played the fragment at the start.
TEST(DecodeFragments, SoundFarOutOnTheTimeLineStaysThere) {
  FragmentedMovieSpec spec;
  spec.movie.timeScale = 600;
  spec.movie.tracks = {test::FragmentedPcmTrack(1)};
  TrafSpec far = Sound(1600);
  far.trackId = 1;
  far.runs[0].samples[0].duration = 1;
  for (int64_t at : {int64_t(1) << 61, (int64_t(1) << 62) - 2}) {
    SCOPED_TRACE(at);
    far.decodeTime = at;
    spec.fragments = {Frag({far})};
    const std::string file = test::WriteTestFile("dec_frag_far_sound.mp4", test::BuildFragmentedMovie(spec));
    QtSession qt;
    ASSERT_TRUE(qt.ok());
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    const std::vector<uint8_t> pcm = ExtractS16(movie.movie(), 2, 0, 8000);
    ASSERT_EQ(pcm.size(), 8000u * 4) << "a second of the movie's start";
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](uint8_t b) { return b == 0; })) << "silent";
  }
}

}  // namespace
}  // namespace vxqt::decodetest
