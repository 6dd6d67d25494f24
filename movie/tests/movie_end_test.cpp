// The movie's end: the sound runs to it, silent where no track plays; no
// frame or block starts at or after it, and each block's stamps match the
// frames it holds; a header that asks for far more than its tracks hold is
// bounded, and the bounded end is what the duration and both streams say.
#include <gtest/gtest.h>

#include <algorithm>

#include "movie/tests/movie_fixture.h"

namespace vxqt::movie_test {
namespace {

constexpr uint32_t kRate = 8000;
constexpr REFERENCE_TIME kSecond = 10000000;

// A second of stereo PCM whose samples are never zero.
test::TrackSpec LoudSecond() {
  return PcmSoundTrack(2, kRate, kRate, std::vector<uint8_t>(size_t(kRate) * 4, 0x11));
}

struct EndCase {
  const char* name;
  int64_t header;              // the movie header's duration, movie scale 1000
  std::vector<test::EditEntry> edits;
  REFERENCE_TIME end;          // where the movie ends
  REFERENCE_TIME soundFrom = 0, soundTo = kSecond;  // where the sound plays
};

// The header says more than the edits hold: a few ms (Opus and AAC from
// phones and editors), 0.46 s, 3 s; an hour, which is bounded to a minute
// after the sound; a late start of 100 s, which plays; and a stretch of
// silence inside longer than ten minutes, which ends the movie there.
// The extraction and the converter give the same.
class SoundToTheEnd : public testing::TestWithParam<bool> {};

TEST_P(SoundToTheEnd, RunsSilentToTheMoviesEndWithBlocksStampedAsTheyHold) {
  const bool converter = GetParam();
  ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", converter ? "0" : "1");
  const std::vector<EndCase> cases = {
      {"3 ms more", 1003, {{1000, 0}}, 1003 * 10000},
      {"0.46 s more", 1460, {{1000, 0}}, 1460 * 10000},
      {"3 s more", 4000, {{1000, 0}}, 4 * kSecond},
      {"an hour more", 3600 * 1000, {{1000, 0}}, 61 * kSecond},
      {"100 s silent first", 101000, {{100000, -1}, {1000, 0}}, 101 * kSecond, 100 * kSecond, 101 * kSecond},
      {"700 s silent first", 701000, {{700000, -1}, {1000, 0}}, 600 * kSecond, 0, 0},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TrackSpec sound = LoudSecond();
    sound.edits = c.edits;
    test::MovieSpec spec;
    spec.timeScale = 1000;
    spec.duration = c.header;
    spec.tracks = {sound};
    const std::string path = test::WriteTestFile(
        converter ? "movie_end_sound_converter.mov" : "movie_end_sound_extraction.mov", test::BuildMovie(spec));
    MoviePtr movie = OpenMovie(path);
    ASSERT_TRUE(movie && (converter ? movie->GetState()->m_bConverterAudio : movie->GetState()->m_bExtractAudio));
    EXPECT_EQ(movie->GetReferenceDuration(), c.end);
    const AudioRun run = ReadAllAudio(movie.get());
    ASSERT_FALSE(run.sizes.empty());
    EXPECT_EQ(run.stops.back(), c.end);
    for (size_t i = 0; i < run.sizes.size(); ++i) {
      ASSERT_GT(run.sizes[i], 0) << "block " << i;
      EXPECT_EQ(run.stops[i] - run.starts[i], REFERENCE_TIME(run.sizes[i]) / 4 * kSecond / kRate) << "block " << i;
      if (i > 0) {
        EXPECT_EQ(run.starts[i], run.stops[i - 1]) << "block " << i;
      }
    }
    ASSERT_EQ(run.bytes.size(), size_t(c.end * kRate / kSecond) * 4);
    const size_t from = size_t(c.soundFrom * kRate / kSecond) * 4, to = size_t(c.soundTo * kRate / kSecond) * 4;
    EXPECT_TRUE(std::all_of(run.bytes.begin(), run.bytes.begin() + long(from), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(run.bytes.begin() + long(from), run.bytes.begin() + long(to),
                            [](uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(std::all_of(run.bytes.begin() + long(to), run.bytes.end(), [](uint8_t b) { return b == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SoundToTheEnd, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "converter" : "extraction");
                         });

// The converter plays one track, the first of those the extraction mixes:
// an enabled one (a disabled track before it is passed over), the first of
// its alternate group. Both paths give the same sound.
TEST(SoundTracksChosen, AreTheSameOnBothPaths) {
  struct Case {
    const char* name;
    bool firstEnabled;
    int16_t firstGroup, secondGroup;
    uint8_t heard;  // the bytes of the track that plays
  };
  for (const Case& c :
       {Case{"a disabled track first", false, 0, 0, 0x22}, Case{"one alternate group", true, 1, 1, 0x11}}) {
    SCOPED_TRACE(c.name);
    test::TrackSpec first = LoudSecond(),
                    second = PcmSoundTrack(2, kRate, kRate, std::vector<uint8_t>(kRate * 4, 0x22));
    first.enabled = c.firstEnabled;
    first.alternateGroup = c.firstGroup;
    second.alternateGroup = c.secondGroup;
    test::MovieSpec spec;
    spec.tracks = {first, second};
    const std::string path = test::WriteTestFile("movie_end_tracks.mov", test::BuildMovie(spec));
    for (const bool converter : {false, true}) {
      SCOPED_TRACE(converter ? "converter" : "extraction");
      ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", converter ? "0" : "1");
      MoviePtr movie = OpenMovie(path);
      ASSERT_TRUE(movie && movie->HasAudio());
      ASSERT_EQ(movie->GetState()->m_bConverterAudio != 0, converter);
      const AudioRun run = ReadAllAudio(movie.get());
      ASSERT_EQ(run.bytes.size(), size_t(kRate) * 4);
      EXPECT_TRUE(std::all_of(run.bytes.begin(), run.bytes.end(), [&](uint8_t b) { return b == c.heard; }));
    }
  }
}

// A start within the movie's last frame's time, in a movie scale finer than
// the sound's rate: nothing is left to play, and the stream ends rather than
// delivering an empty block as a sample.
TEST(MovieEnd, AStartAtTheVeryEndGivesNoEmptyBlock) {
  test::TrackSpec sound = LoudSecond();
  sound.edits = {{90000, 0}};
  test::MovieSpec spec;
  spec.timeScale = 90000;
  spec.duration = 90001;  // the sound's 8,000 frames and a ninth of one
  spec.tracks = {sound};
  MoviePtr movie = OpenMovie(test::WriteTestFile("movie_end_last_unit.mov", test::BuildMovie(spec)));
  ASSERT_TRUE(movie && movie->HasAudio());
  REFERENCE_TIME start = 90000 * kSecond / 90000;
  ASSERT_EQ(movie->SetStartPosition(&start), S_OK);
  std::vector<BYTE> block(size_t(movie->GetAudioBufferSize()));
  LONG size = -1;
  REFERENCE_TIME a = 0, b = 0;
  EXPECT_EQ(movie->GetAudioBlock(block.data(), LONG(block.size()), &size, &a, &b), S_FALSE) << "a block of " << size;
}

// Video whose edits outlast the movie header: no frame starts at or after
// the movie's end, and the last one stops there.
TEST(MovieEnd, NoFrameStartsAtOrAfterTheMoviesEnd) {
  for (int32_t step : {60, 70}) {  // 11 frames of 0.1 s; 10 of 0.117 s
    SCOPED_TRACE(step);
    const uint32_t count = step == 60 ? 11 : 10;
    test::MovieSpec spec;
    spec.tracks = {RawVideoTrack(8, 8, 600, count, step)};
    spec.duration = 600;  // 1 s
    MoviePtr movie = OpenMovie(test::WriteTestFile("movie_end_video.mov", test::BuildMovie(spec)));
    ASSERT_TRUE(movie && movie->HasVideo());
    std::vector<BYTE> frame(movie->GetState()->m_imageSize);
    REFERENCE_TIME start = 0, stop = 0, lastStop = 0;
    int frames = 0;
    while (movie->GetVideoFrame(frame.data(), LONG(frame.size()), &start, &stop) == S_OK) {
      EXPECT_LT(start, kSecond) << "frame " << frames;
      lastStop = stop;
      ++frames;
    }
    EXPECT_EQ(frames, (600 + step - 1) / step);
    EXPECT_EQ(lastStop, kSecond);
  }
}

// The bound holds for both streams and the duration alike: a header of an
// hour over a second of pictures and sound ends a minute after them.
TEST(MovieEnd, BoundedEndIsTheDurationAndBothStreamsEnd) {
  test::TrackSpec sound = LoudSecond();
  test::MovieSpec spec;
  spec.timeScale = 600;
  spec.duration = 3600 * 600;
  spec.tracks = {RawVideoTrack(8, 8, 600, 10, 60), sound};
  MoviePtr movie = OpenMovie(test::WriteTestFile("movie_end_bounded.mov", test::BuildMovie(spec)));
  ASSERT_TRUE(movie && movie->HasVideo() && movie->HasAudio());
  EXPECT_EQ(movie->GetReferenceDuration(), 61 * kSecond);
  std::vector<BYTE> frame(movie->GetState()->m_imageSize);
  REFERENCE_TIME start = 0, stop = 0;
  while (movie->GetVideoFrame(frame.data(), LONG(frame.size()), &start, &stop) == S_OK) {
  }
  EXPECT_EQ(stop, 61 * kSecond) << "the last frame is held to the end";
  const AudioRun run = ReadAllAudio(movie.get());
  ASSERT_FALSE(run.stops.empty());
  EXPECT_EQ(run.stops.back(), 61 * kSecond);
  EXPECT_EQ(run.bytes.size(), size_t(61) * kRate * 4);
}

}  // namespace
}  // namespace vxqt::movie_test
