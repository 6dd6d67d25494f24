// Positioning: the time conversions, the start position with its snap to the
// next video sample and the audio path's restart, and the stop position.
#include <gtest/gtest.h>

#include <limits>

#include "movie/tests/movie_fixture.h"
#include "movie/time_convert.h"

namespace vxqt::movie_test {
namespace {

using movie::MovieToReference;
using movie::MovieToReferenceRounded;
using movie::ReferenceToMovie;

TEST(TimeConversion, ExamplesAtSixHundred) {
  EXPECT_EQ(ReferenceToMovie(10000000, 600), 600);
  EXPECT_EQ(ReferenceToMovie(16683, 600), 1);
  EXPECT_EQ(ReferenceToMovie(16666, 600), 0);
  EXPECT_EQ(ReferenceToMovie(-10000000, 600), -600);
  EXPECT_EQ(ReferenceToMovie(-16683, 600), -1);  // toward zero
  EXPECT_EQ(MovieToReference(1, 600), 16666);
  EXPECT_EQ(MovieToReference(6000, 600), 100000000);
  EXPECT_EQ(MovieToReference(20, 600), 333333);
  EXPECT_EQ(MovieToReference(40, 600), 666666);
  EXPECT_EQ(MovieToReferenceRounded(13, 600), 216667);
  EXPECT_EQ(MovieToReferenceRounded(1500, 600), 25000000);
  // Beyond 32 bits a movie time saturates instead of wrapping round.
  EXPECT_EQ(ReferenceToMovie(std::numeric_limits<REFERENCE_TIME>::max(), 600), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ReferenceToMovie(std::numeric_limits<REFERENCE_TIME>::min(), 600), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(MovieToReference(5, 0), 0);  // no time scale yet
  // Nor does a product or a sum past 64 or 32 bits.
  EXPECT_EQ(MovieToReference(std::numeric_limits<int64_t>::max(), 1), std::numeric_limits<REFERENCE_TIME>::max());
  EXPECT_EQ(MovieToReferenceRounded(std::numeric_limits<int64_t>::min(), 1),
            std::numeric_limits<REFERENCE_TIME>::min());
  EXPECT_EQ(movie::AdvanceTime(0x40000000, 0x7FFFFFFF), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(movie::AdvanceTime(-0x40000000, -0x7FFFFFFF), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(movie::AdvanceTime(600, 4410), 5010);
}

// 3 s of video at 600 with a frame every 20 units, and 3 s of stereo PCM.
std::string VideoAndSound(const char* name) {
  constexpr uint32_t kRate = 44100;
  test::MovieSpec spec;
  spec.timeScale = 600;
  spec.tracks = {RawVideoTrack(8, 8, 600, 90, 20), PcmSoundTrack(2, kRate, 3 * kRate, {})};
  return test::WriteTestFile(name, test::BuildMovie(spec));
}

// Not snapped; what is handed back is the converted time, where production
// restarts, not the finer request.
TEST(StartPosition, ZeroAndBelowAreNotSnapped) {
  MoviePtr movie = OpenMovie(VideoAndSound("position_av.mov"));
  ASSERT_TRUE(movie && movie->HasVideo() && movie->HasAudio());
  const QTMovieState& s = *movie->GetState();

  REFERENCE_TIME start = 16000;  // converts to movie time 0
  EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(s.m_videoTime, 0);
  EXPECT_EQ(s.m_audioTime, 0);

  start = -10000000;
  EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
  EXPECT_EQ(start, -10000000);
  EXPECT_EQ(s.m_videoTime, -600);
  EXPECT_EQ(s.m_audioTime, -600);
  std::vector<BYTE> frame(s.m_imageSize), audio(static_cast<size_t>(movie->GetAudioBufferSize()));
  REFERENCE_TIME a = 0, b = 0;
  LONG size = 0;
  EXPECT_EQ(movie->GetVideoFrame(frame.data(), static_cast<LONG>(frame.size()), &a, &b), S_FALSE);
  EXPECT_EQ(movie->GetAudioBlock(audio.data(), static_cast<LONG>(audio.size()), &size, &a, &b), S_FALSE);
}

TEST(StartPosition, SnapsToTheNextVideoSampleAndMovesTheExtraction) {
  MoviePtr movie = OpenMovie(VideoAndSound("position_av.mov"));
  ASSERT_TRUE(movie && movie->HasVideo() && movie->GetState()->m_bExtractAudio);
  const QTMovieState& s = *movie->GetState();

  REFERENCE_TIME start = 9833333;  // movie time 590: the next sample is at 600
  EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
  EXPECT_EQ(s.m_videoTime, 600);
  EXPECT_EQ(s.m_audioTime, 600);
  EXPECT_EQ(start, 10000000);

  TimeRecord record{};
  ASSERT_EQ(MovieAudioExtractionGetProperty(s.m_extraction, kQTPropertyClass_MovieAudioExtraction_Movie,
                                            kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof record, &record,
                                            nullptr),
            noErr);
  EXPECT_EQ(record.value.lo, 600u);
  EXPECT_EQ(record.value.hi, 0);
  EXPECT_EQ(record.scale, 600);

  std::vector<BYTE> frame(s.m_imageSize);
  REFERENCE_TIME a = 0, b = 0;
  ASSERT_EQ(movie->GetVideoFrame(frame.data(), static_cast<LONG>(frame.size()), &a, &b), S_OK);
  EXPECT_EQ(a, 10000000);
  EXPECT_EQ(b, 10333333);
  const AudioRun run = ReadAllAudio(movie.get(), 0, 1);
  ASSERT_EQ(run.starts.size(), 1u);
  EXPECT_EQ(run.starts[0], 10000000);
  EXPECT_EQ(run.stops[0], 20000000);

  // A start exactly on a sample goes on to the one after it, as a frame's
  // own step does.
  start = 10000000;
  EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
  EXPECT_EQ(s.m_videoTime, 620);
  EXPECT_EQ(s.m_audioTime, 620);
  EXPECT_EQ(start, 10333333);
}

// Past the last video sample the video goes to the end of the movie, and
// the sound, which lasts longer, plays on from the requested time.
class PastTheVideo : public testing::TestWithParam<bool> {};

TEST_P(PastTheVideo, SoundPlaysOnFromTheRequestedTime) {
  const bool converter = GetParam();
  ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", converter ? "0" : "1");
  constexpr uint32_t kRate = 8000;
  test::MovieSpec spec;
  spec.tracks = {RawVideoTrack(8, 8, 600, 30, 20), PcmSoundTrack(2, kRate, 3 * kRate, {})};  // 1 s and 3 s
  std::vector<std::vector<uint8_t>> samples;
  const std::string path = test::WriteTestFile("position_short_video.mov", test::BuildMovie(spec, &samples));
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasVideo() && movie->HasAudio());
  ASSERT_EQ(movie->GetState()->m_bConverterAudio != 0, converter);
  const QTMovieState& s = *movie->GetState();

  REFERENCE_TIME start = 20000000;
  EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
  EXPECT_EQ(s.m_videoTime, 1800);
  EXPECT_EQ(s.m_audioTime, 1200);
  EXPECT_EQ(start, 20000000);
  const AudioRun run = ReadAllAudio(movie.get());
  ASSERT_EQ(run.starts.size(), 1u);
  EXPECT_EQ(run.starts[0], 20000000);
  EXPECT_EQ(run.stops[0], 30000000);
  // The sound's own last second.
  const std::vector<uint8_t>& sound = samples[1];
  ASSERT_EQ(sound.size(), 3u * kRate * 4);
  EXPECT_TRUE(run.bytes == std::vector<uint8_t>(sound.begin() + 2 * kRate * 4, sound.end()));
}

INSTANTIATE_TEST_SUITE_P(Paths, PastTheVideo, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "converter" : "extraction");
                         });

// Without video there is nothing to snap to: sound restarts where asked,
// not at the end of the movie.
TEST(StartPosition, SoundOnlyMovieRestartsWhereAsked) {
  const std::string path = StereoPcm44100();
  ASSERT_FALSE(path.empty());
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasAudio() && !movie->HasVideo());
  REFERENCE_TIME start = 10000000;
  EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
  EXPECT_EQ(start, 10000000);
  EXPECT_EQ(movie->GetState()->m_audioTime, 600);
  const AudioRun run = ReadAllAudio(movie.get());
  ASSERT_EQ(run.sizes.size(), 2u);
  EXPECT_EQ(run.starts[0], 10000000);
  EXPECT_EQ(run.stops[1], 25000000);
  // The bytes are ffmpeg's decode from one second on.
  const std::vector<uint8_t> all = test::DecodeS16(path);
  ASSERT_EQ(all.size(), 441000u);
  EXPECT_TRUE(std::equal(run.bytes.begin(), run.bytes.end(), all.begin() + 176400));
  EXPECT_EQ(run.bytes.size(), all.size() - 176400);
}

TEST(StartPosition, ConverterRestartsAtTheMatchingMediaTime) {
  ScopedEnv noExtraction("VXQT_AUDIO_EXTRACTION", "0");
  MoviePtr movie = OpenMovie(VideoAndSound("position_av.mov"));
  ASSERT_TRUE(movie && movie->HasVideo() && movie->GetState()->m_bConverterAudio);
  const QTMovieState& s = *movie->GetState();
  // Leave undelivered output behind first: a small buffer takes part of a block.
  std::vector<BYTE> small(1000);
  LONG size = 0;
  REFERENCE_TIME a = 0, b = 0;
  ASSERT_EQ(movie->GetAudioBlock(small.data(), static_cast<LONG>(small.size()), &size, &a, &b), S_OK);
  EXPECT_GT(s.m_convAvail, 0);

  REFERENCE_TIME start = 24833333;  // 1490: the next sample is at 1500
  EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
  EXPECT_EQ(s.m_audioTime, 1500);
  EXPECT_EQ(s.m_mediaTime, 110250);
  EXPECT_EQ(s.m_convAvail, 0);
  EXPECT_EQ(s.m_convSkip, 0);
  EXPECT_NE(s.m_converter, nullptr);
  const AudioRun run = ReadAllAudio(movie.get());
  ASSERT_FALSE(run.starts.empty());
  EXPECT_EQ(run.starts[0], 25000000);
  EXPECT_EQ(run.bytes.size(), (3 * 44100 - 110250) * 4u);
}

// Movie time to the sound track's media time goes through its edits: none
// in an empty edit or past the track, and a later edit's media time.
TEST(TimeConversion, TrackTimeToMediaTimeFollowsTheEdits) {
  test::TrackSpec sound = PcmSoundTrack(1, 8000, 16000, {});
  sound.edits = {{600, -1}, {600, 4000}};  // 1 s of nothing, then media from 0.5 s for 1 s
  test::MovieSpec spec;
  spec.tracks = {sound};
  MoviePtr movie = OpenMovie(test::WriteTestFile("position_edits.mov", test::BuildMovie(spec)));
  ASSERT_TRUE(movie && movie->HasAudio());
  Track track = GetMovieIndTrack(movie->GetState()->m_movie, 1);
  ASSERT_NE(track, nullptr);
  const struct {
    TimeValue movie, media;
  } cases[] = {{0, -1}, {599, -1}, {600, 4000}, {900, 8000}, {1199, 11986}, {1200, -1}, {-5, -1}};
  for (const auto& c : cases) EXPECT_EQ(TrackTimeToMediaTime(c.movie, track), c.media) << c.movie;
  EXPECT_EQ(TrackTimeToMediaTime(0, nullptr), -1);
  EXPECT_EQ(GetMoviesError(), invalidTrack);
}

TEST(StopPosition, ClampedToTheDurationAndNegativeKept) {
  MoviePtr movie = OpenMovie(VideoAndSound("position_av.mov"));
  ASSERT_TRUE(movie);
  const QTMovieState& s = *movie->GetState();
  EXPECT_EQ(s.m_stopTime, 1800);
  REFERENCE_TIME stop = 40000000;
  EXPECT_EQ(movie->SetStopPosition(&stop), S_OK);
  EXPECT_EQ(s.m_stopTime, 1800);
  stop = std::numeric_limits<REFERENCE_TIME>::max();
  EXPECT_EQ(movie->SetStopPosition(&stop), S_OK);
  EXPECT_EQ(s.m_stopTime, 1800);
  stop = 15000000;
  EXPECT_EQ(movie->SetStopPosition(&stop), S_OK);
  EXPECT_EQ(s.m_stopTime, 900);
  stop = -10000000;
  EXPECT_EQ(movie->SetStopPosition(&stop), S_OK);
  EXPECT_EQ(s.m_stopTime, -600);
  std::vector<BYTE> frame(s.m_imageSize);
  REFERENCE_TIME a = 0, b = 0;
  EXPECT_EQ(movie->GetVideoFrame(frame.data(), static_cast<LONG>(frame.size()), &a, &b), S_FALSE);
  EXPECT_EQ(movie->GetReferenceDuration(), 30000000);
}

}  // namespace
}  // namespace vxqt::movie_test
