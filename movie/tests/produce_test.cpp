// Frame and audio production on real movies, checked against ffmpeg's own
// decode of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "movie/tests/movie_fixture.h"

namespace vxqt::movie_test {
namespace {

std::vector<uint8_t> Pattern16(uint32_t frames, int channels) {
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(frames) * channels * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const int16_t v = static_cast<int16_t>(std::lround(8000 * std::sin(0.01 * (c + 1) * i)) + 100 * c);
      data.push_back(static_cast<uint8_t>(v & 0xFF));
      data.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  }
  return data;
}

struct VideoCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  double minPsnr;  // infinity: exact
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class VideoCodecs : public testing::TestWithParam<VideoCase> {};

// Every frame, bottom row first in the sample, against ffmpeg's decode; the
// stamps step 20 units at 600 and the last frame ends at the duration.
TEST_P(VideoCodecs, MatchFfmpegBottomRowFirstWithStamps) {
  const VideoCase& c = GetParam();
  const std::string path = test::MakeMovie(c.file, c.args);
  ASSERT_FALSE(path.empty());
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasVideo());
  const QTMovieState& s = *movie->GetState();
  constexpr int kW = 96, kH = 64, kFrames = 30;
  const size_t frameBytes = kW * kH * 4;
  ASSERT_EQ(s.m_imageSize, frameBytes);
  const std::vector<uint8_t> expected = test::DecodeBgra(path);
  ASSERT_EQ(expected.size(), kFrames * frameBytes);

  std::vector<BYTE> sample(frameBytes), flipped(frameBytes);
  for (int i = 0; i < kFrames; ++i) {
    REFERENCE_TIME start = -1, stop = -1;
    ASSERT_EQ(movie->GetVideoFrame(sample.data(), static_cast<LONG>(frameBytes), &start, &stop), S_OK) << i;
    EXPECT_EQ(start, static_cast<REFERENCE_TIME>(20) * i * 10000000 / 600) << i;
    EXPECT_EQ(stop, static_cast<REFERENCE_TIME>(20) * (i + 1) * 10000000 / 600) << i;
    for (int row = 0; row < kH; ++row)
      std::memcpy(flipped.data() + row * kW * 4, sample.data() + (kH - 1 - row) * kW * 4, kW * 4);
    const double psnr = test::PsnrBgr(flipped.data(), expected.data() + i * frameBytes, kW * kH);
    if (std::isinf(c.minPsnr))
      EXPECT_TRUE(std::isinf(psnr)) << "frame " << i << ": " << psnr << " dB";
    else
      EXPECT_GE(psnr, c.minPsnr) << "frame " << i;
  }
  REFERENCE_TIME start = -1, stop = -1;
  EXPECT_EQ(movie->GetVideoFrame(sample.data(), static_cast<LONG>(frameBytes), &start, &stop), S_FALSE);
  EXPECT_EQ(s.m_videoTime, -1);
}

const std::vector<std::string> kTestSource = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=30:duration=1",
                                              "-movie_timescale", "600", "-video_track_timescale", "600"};

std::vector<std::string> Args(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoCodecs,
    testing::Values(VideoCase{"animation", "movie_qtrle_600.mov", Args(kTestSource, {"-c:v", "qtrle"}),
                              std::numeric_limits<double>::infinity()},
                    // Decode order differs from display order: frames step by display time.
                    VideoCase{"h264_bframes", "movie_h264_bframes_600.mov",
                              Args(kTestSource, {"-c:v", "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"}),
                              40.0}),
    [](const testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

TEST(VideoFrames, SmallerBufferIsRefusedLargerOneTakesTheFrameAtItsStart) {
  const std::string path = QtrleMovie600();
  ASSERT_FALSE(path.empty());
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasVideo());
  const LONG size = static_cast<LONG>(movie->GetState()->m_imageSize);
  EXPECT_EQ(movie->GetImageSize(), size);
  std::vector<BYTE> sample(static_cast<size_t>(size) + 16, 0xA5);
  REFERENCE_TIME start = 77, stop = 77;
  EXPECT_EQ(movie->GetVideoFrame(sample.data(), size - 1, &start, &stop), E_FAIL);
  EXPECT_EQ(start, 77);
  EXPECT_EQ(stop, 77);
  for (BYTE b : sample) ASSERT_EQ(b, 0xA5);
  EXPECT_EQ(movie->GetState()->m_videoTime, 0);  // nothing consumed

  // The first frame into a buffer of its size, then again into a larger one.
  std::vector<BYTE> exact(static_cast<size_t>(size));
  ASSERT_EQ(movie->GetVideoFrame(exact.data(), size, &start, &stop), S_OK);
  REFERENCE_TIME zero = 0;
  ASSERT_EQ(movie->SetStartPosition(&zero), S_OK);
  ASSERT_EQ(movie->GetVideoFrame(sample.data(), size + 16, &start, &stop), S_OK);
  EXPECT_EQ(start, 0);
  EXPECT_TRUE(std::equal(exact.begin(), exact.end(), sample.begin()));
  for (size_t i = exact.size(); i < sample.size(); ++i) ASSERT_EQ(sample[i], 0xA5);
}

TEST(VideoFrames, FrameStartingOnTheStopBoundIsStillDelivered) {
  const std::string path = QtrleMovie600();
  ASSERT_FALSE(path.empty());
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasVideo());
  REFERENCE_TIME stopAt = 1666667;  // movie time 100, the start of frame 5
  ASSERT_EQ(movie->SetStopPosition(&stopAt), S_OK);
  std::vector<BYTE> sample(movie->GetState()->m_imageSize);
  REFERENCE_TIME start = 0, stop = 0;
  int frames = 0;
  while (movie->GetVideoFrame(sample.data(), static_cast<LONG>(sample.size()), &start, &stop) == S_OK) ++frames;
  EXPECT_EQ(frames, 6);
  EXPECT_EQ(start, 1666666);
  EXPECT_EQ(stop, 2000000);  // the next sample's start, past the bound
}

// Both workers at once: the lock keeps them apart, so each stream comes out
// exactly as it does alone.
TEST(Production, VideoAndAudioWorkersTogetherGiveWhatEachGivesAlone) {
  const std::string path = test::MakeMovie(
      "movie_qtrle_pcm.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=2", "-f", "lavfi", "-i",
                              "sine=frequency=500:sample_rate=32000:duration=2", "-c:v", "qtrle", "-c:a",
                              "pcm_s16le", "-movie_timescale", "600", "-video_track_timescale", "600"});
  ASSERT_FALSE(path.empty());
  auto frames = [](CQTMovie* movie) {
    std::vector<uint8_t> all;
    std::vector<BYTE> frame(movie->GetState()->m_imageSize);
    REFERENCE_TIME a = 0, b = 0;
    while (movie->GetVideoFrame(frame.data(), static_cast<LONG>(frame.size()), &a, &b) == S_OK)
      all.insert(all.end(), frame.begin(), frame.end());
    return all;
  };
  MoviePtr alone = OpenMovie(path);
  ASSERT_TRUE(alone && alone->HasVideo() && alone->HasAudio());
  const std::vector<uint8_t> video = frames(alone.get());
  const std::vector<uint8_t> audio = ReadAllAudio(alone.get(), 6400).bytes;  // 1/20 s a block
  ASSERT_EQ(video.size(), 60u * 64 * 48 * 4);
  ASSERT_EQ(audio.size(), 256000u);  // mono mixed to stereo

  MoviePtr together = OpenMovie(path);
  ASSERT_TRUE(together && together->HasVideo() && together->HasAudio());
  std::vector<uint8_t> concurrentAudio;
  std::thread audioWorker([&] { concurrentAudio = ReadAllAudio(together.get(), 6400).bytes; });
  const std::vector<uint8_t> concurrentVideo = frames(together.get());
  audioWorker.join();
  EXPECT_TRUE(concurrentVideo == video);
  EXPECT_TRUE(concurrentAudio == audio);
}

// The worked example: 2.5 s of stereo at 44,100 Hz in time scale 600.
TEST(AudioBlocks, ExtractionBlocksAndStamps) {
  const std::string path = StereoPcm44100();
  ASSERT_FALSE(path.empty());
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->GetState()->m_bExtractAudio);
  const AudioRun run = ReadAllAudio(movie.get());
  ASSERT_EQ(run.sizes.size(), 3u);
  EXPECT_EQ(run.sizes, (std::vector<LONG>{176400, 176400, 88200}));
  EXPECT_EQ(run.starts, (std::vector<REFERENCE_TIME>{0, 10000000, 20000000}));
  EXPECT_EQ(run.stops, (std::vector<REFERENCE_TIME>{10000000, 20000000, 25000000}));
  EXPECT_EQ(movie->GetState()->m_audioTime, 1500);
  EXPECT_TRUE(run.bytes == test::DecodeS16(path));
}

// An extraction that fails and gives nothing ends the stream instead of
// yielding empty blocks for ever.
TEST(AudioBlocks, FailingExtractionEndsTheStream) {
  const std::string path = StereoPcm44100();
  ASSERT_FALSE(path.empty());
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->GetState()->m_bExtractAudio);
  std::vector<BYTE> block(static_cast<size_t>(movie->GetAudioBufferSize()));
  LONG size = 0;
  REFERENCE_TIME a = 0, b = 0;
  ASSERT_EQ(movie->GetAudioBlock(block.data(), static_cast<LONG>(block.size()), &size, &a, &b), S_OK);
  // Pulled from under the movie object: every later fill fails.
  MovieAudioExtractionEnd(movie->GetState()->m_extraction);
  EXPECT_EQ(movie->GetAudioBlock(block.data(), static_cast<LONG>(block.size()), &size, &a, &b), S_FALSE);
  EXPECT_EQ(movie->GetState()->m_audioTime, 600);
}

TEST(AudioBlocks, StopPositionClampsTheStampNotTheData) {
  const std::string path = test::MakeMovie(
      "movie_pcm_stereo_48000_4s.mov", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=4", "-ac",
                                        "2", "-c:a", "pcm_s16le", "-movie_timescale", "600"});
  ASSERT_FALSE(path.empty());
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasAudio());
  REFERENCE_TIME stopAt = 25000000;
  ASSERT_EQ(movie->SetStopPosition(&stopAt), S_OK);
  const AudioRun run = ReadAllAudio(movie.get());
  EXPECT_EQ(run.sizes, (std::vector<LONG>{192000, 192000, 192000}));
  EXPECT_EQ(run.starts, (std::vector<REFERENCE_TIME>{0, 10000000, 20000000}));
  EXPECT_EQ(run.stops, (std::vector<REFERENCE_TIME>{10000000, 20000000, 25000000}));
}

// A buffer smaller than a block takes the whole frames that fit, on either
// path, and the pieces join up to the same sound.
class SmallBuffer : public testing::TestWithParam<bool> {};

TEST_P(SmallBuffer, GetsWholeFramesAndNeverMore) {
  const bool converter = GetParam();
  ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", converter ? "0" : "1");
  const std::string path = StereoPcm44100();
  ASSERT_FALSE(path.empty());
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasAudio());
  ASSERT_EQ(movie->GetState()->m_bConverterAudio != 0, converter);

  // Less than one frame: no block, nothing written.
  BYTE tiny[3] = {0xA5, 0xA5, 0xA5};
  LONG size = -1;
  REFERENCE_TIME start = -1, stop = -1;
  EXPECT_EQ(movie->GetAudioBlock(tiny, sizeof tiny, &size, &start, &stop), S_FALSE);
  EXPECT_EQ(tiny[0], 0xA5);
  EXPECT_EQ(size, -1);

  // The rounding example: 1,000 frames from movie time 0 end at 216,667.
  std::vector<BYTE> guarded(4000 + 64, 0x5A);
  ASSERT_EQ(movie->GetAudioBlock(guarded.data(), 4003, &size, &start, &stop), S_OK);
  EXPECT_EQ(size, 4000);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(stop, 216667);
  EXPECT_EQ(movie->GetState()->m_audioTime, 13);
  for (size_t i = 4000; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0x5A);

  AudioRun run = ReadAllAudio(movie.get(), 9999);
  for (LONG n : run.sizes) {
    EXPECT_LE(n, 9999);
    EXPECT_EQ(n % 4, 0);
  }
  for (size_t i = 1; i < run.starts.size(); ++i) EXPECT_EQ(run.starts[i], run.stops[i - 1]);
  run.bytes.insert(run.bytes.begin(), guarded.begin(), guarded.begin() + 4000);
  EXPECT_TRUE(run.bytes == test::DecodeS16(path));
}

INSTANTIATE_TEST_SUITE_P(Paths, SmallBuffer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "converter" : "extraction");
                         });

// The largest time scale a movie time can carry: one second is 2^31 - 1
// units, so a block's end from a start half way in lies past 32 bits. The
// positions saturate at the movie's end instead of wrapping below the
// start; every block ends after it starts and the next one follows on.
class TopTimeScale : public testing::TestWithParam<bool> {};

TEST_P(TopTimeScale, BlocksFromHalfASecondEndAfterTheyStart) {
  const bool converter = GetParam();
  ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", converter ? "0" : "1");
  constexpr uint32_t kRate = 8000;
  test::MovieSpec spec;
  spec.timeScale = 0x7FFFFFFF;
  spec.mvhdVersion = 1;  // 3 s need more than 32 bits of movie time
  spec.tracks = {PcmSoundTrack(1, kRate, 3 * kRate, Pattern16(3 * kRate, 1))};
  const std::string path = test::WriteTestFile("movie_top_time_scale.mov", test::BuildMovie(spec));
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasAudio());
  ASSERT_EQ(movie->GetState()->m_timeScale, 0x7FFFFFFF);

  REFERENCE_TIME start = 5000000;
  ASSERT_EQ(movie->SetStartPosition(&start), S_OK);
  const AudioRun run = ReadAllAudio(movie.get(), 0, 10);
  ASSERT_FALSE(run.starts.empty());
  EXPECT_EQ(run.starts.front(), 5000000);
  for (size_t i = 0; i < run.starts.size(); ++i) {
    EXPECT_GT(run.stops[i], run.starts[i]) << i;
    if (i > 0) {
      EXPECT_EQ(run.starts[i], run.stops[i - 1]) << i;
    }
  }
  // The movie time ends at 2^31 - 1 units (its duration is held to 32 bits):
  // the second from 0.5 s is cut there, and nothing comes after it.
  EXPECT_EQ(run.stops.back(), movie->GetReferenceDuration());
  EXPECT_EQ(movie->GetState()->m_audioTime, movie->GetState()->m_stopTime);
}

INSTANTIATE_TEST_SUITE_P(Paths, TopTimeScale, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "converter" : "extraction");
                         });

// 16-bit PCM through the sound converter gives the bytes the extraction
// gives without mix-down.
class ConverterAgainstExtraction : public testing::TestWithParam<int> {};

TEST_P(ConverterAgainstExtraction, SameBytes) {
  const int channels = GetParam();
  constexpr uint32_t kRate = 22050;
  constexpr uint32_t kFrames = kRate * 5 / 2;
  test::MovieSpec spec;
  spec.tracks = {PcmSoundTrack(channels, kRate, kFrames, Pattern16(kFrames, channels),
                               {test::Chan(channels == 6 ? kAudioChannelLayoutTag_MPEG_5_1_A
                                                         : kAudioChannelLayoutTag_Stereo)})};
  const std::string path =
      test::WriteTestFile("convert_pcm_" + std::to_string(channels) + ".mov", test::BuildMovie(spec));
  AudioRun extracted, converted;
  {
    ScopedEnv on("VXQT_AUDIO_EXTRACTION", "1");
    MoviePtr movie = OpenMovie(path, nullptr, 0);
    ASSERT_TRUE(movie && movie->GetState()->m_bExtractAudio);
    extracted = ReadAllAudio(movie.get());
  }
  {
    ScopedEnv off("VXQT_AUDIO_EXTRACTION", "0");
    MoviePtr movie = OpenMovie(path, nullptr, 0);
    ASSERT_TRUE(movie && movie->GetState()->m_bConverterAudio);
    EXPECT_EQ(movie->GetAudioBufferSize(), static_cast<LONG>(kRate * channels * 2));
    converted = ReadAllAudio(movie.get());
  }
  EXPECT_EQ(extracted.bytes.size(), kFrames * channels * 2u);
  EXPECT_TRUE(converted.bytes == extracted.bytes);
  EXPECT_EQ(converted.starts, extracted.starts);
  EXPECT_EQ(converted.stops, extracted.stops);
}

INSTANTIATE_TEST_SUITE_P(Channels, ConverterAgainstExtraction, testing::Values(2, 6));

// Every block of the movie's audio by one path, after a start position when
// `start` is not negative.
AudioRun ReadPath(const std::string& path, bool converter, REFERENCE_TIME start = -1) {
  ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", converter ? "0" : "1");
  MoviePtr movie = OpenMovie(path, nullptr, 0);
  EXPECT_TRUE(movie && (converter ? movie->GetState()->m_bConverterAudio : movie->GetState()->m_bExtractAudio));
  if (!movie) return AudioRun{};
  if (start >= 0) {
    EXPECT_EQ(movie->SetStartPosition(&start), S_OK);
  }
  return ReadAllAudio(movie.get());
}

int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t from, size_t to) {
  int worst = 0;
  for (size_t i = from; i + 1 < to && i + 1 < a.size() && i + 1 < b.size(); i += 2) {
    int16_t x, y;
    std::memcpy(&x, &a[i], 2);
    std::memcpy(&y, &b[i], 2);
    worst = std::max(worst, std::abs(int(x) - int(y)));
  }
  return worst;
}

// The converter reads the sound track through its edits, as the extraction
// does: from movie time 0 an AAC track starts past its priming (decoded
// with the packet before, so that its first output is whole), and a track
// whose edits start it at 1 s is silent until then.
TEST(ConverterThroughEdits, AacStartsPastItsPriming) {
  const std::string path = test::MakeMovie(
      "movie_aac_stereo.mov", {"-f", "lavfi", "-i",
                               "aevalsrc=0.8*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=44100:d=2.3:c=stereo", "-c:a",
                               "aac", "-b:a", "128k"});
  ASSERT_FALSE(path.empty());
  const AudioRun converted = ReadPath(path, /*converter=*/true);
  const AudioRun extracted = ReadPath(path, /*converter=*/false);
  ASSERT_EQ(extracted.bytes.size(), 2300u * 441 / 10 * 4);
  EXPECT_EQ(converted.starts, extracted.starts);
  EXPECT_EQ(converted.stops, extracted.stops);
  // ffmpeg's decode follows the edit list, as the converter does, but plays
  // the last packets out past the track's end, where the converter's sound
  // ends as the extraction's does, silent to the movie's end.
  const std::vector<uint8_t> want = test::DecodeS16(path);
  ASSERT_EQ(converted.bytes.size(), extracted.bytes.size());
  size_t sound = converted.bytes.size();
  while (sound > 0 && converted.bytes[sound - 1] == 0) --sound;
  EXPECT_GT(sound + 2048 * 4, converted.bytes.size()) << "a packet of silence at most";
  ASSERT_GE(want.size(), sound);
  EXPECT_LE(MaxDiff(converted.bytes, want, 0, sound), 1);
  // The extraction converts its samples otherwise and warms its decoder up
  // otherwise: alike within the AAC comparisons' tolerance, away from the
  // first and last packet.
  constexpr size_t kEdge = 1024 * 4;
  EXPECT_LE(MaxDiff(converted.bytes, extracted.bytes, kEdge, extracted.bytes.size() - kEdge), 8);
}

TEST(ConverterThroughEdits, SoundThatStartsLateIsSilentUntilThen) {
  constexpr uint32_t kRate = 8000;
  test::TrackSpec sound = PcmSoundTrack(2, kRate, 2 * kRate, Pattern16(2 * kRate, 2));
  sound.edits = {{600, -1}, {1200, 0}};  // silent for 1 s, then its 2 s
  test::MovieSpec spec;
  spec.tracks = {RawVideoTrack(8, 8, 600, 90, 20), sound};  // 3 s of video
  const std::string path = test::WriteTestFile("convert_pcm_late.mov", test::BuildMovie(spec));
  const AudioRun converted = ReadPath(path, /*converter=*/true);
  const AudioRun extracted = ReadPath(path, /*converter=*/false);
  ASSERT_EQ(extracted.bytes.size(), 3u * kRate * 4);
  EXPECT_TRUE(converted.bytes == extracted.bytes);
  EXPECT_EQ(converted.stops.back(), 30000000);

  // A seek into the silence, and one into the sound.
  for (REFERENCE_TIME start : {5000000, 15000000}) {
    SCOPED_TRACE(start);
    const AudioRun after = ReadPath(path, /*converter=*/true, start);
    const AudioRun reference = ReadPath(path, /*converter=*/false, start);
    ASSERT_FALSE(reference.bytes.empty());
    ASSERT_EQ(after.bytes.size(), reference.bytes.size());
    size_t firstDiff = 0;
    while (firstDiff < after.bytes.size() && after.bytes[firstDiff] == reference.bytes[firstDiff]) ++firstDiff;
    EXPECT_EQ(firstDiff, after.bytes.size()) << "sizes " << after.sizes[0] << " " << reference.sizes[0];
    EXPECT_EQ(after.starts.front(), reference.starts.front());
  }
}

// The offset (in frames, up to `search`) at which `got` best matches the
// start of `want`, and the largest sample difference there.
struct Alignment {
  size_t offset = 0;
  int maxDiff = 1 << 30;
  size_t compared = 0;
};

// Frames within `edge` of either end of the common part are not compared.
Alignment Align(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int channels, size_t search,
                size_t edge) {
  auto sample = [](const std::vector<uint8_t>& v, size_t i) {
    int16_t s;
    std::memcpy(&s, v.data() + 2 * i, 2);
    return static_cast<int>(s);
  };
  const size_t gotN = got.size() / 2, wantN = want.size() / 2;
  Alignment best;
  int64_t bestSum = INT64_MAX;
  for (size_t off = 0; off <= search; ++off) {
    const size_t start = off * channels;
    if (start >= gotN) break;
    const size_t n = std::min<size_t>(std::min(gotN - start, wantN), 4096);
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::abs(sample(got, start + i) - sample(want, i));
    if (n > 0 && sum < bestSum) {
      bestSum = sum;
      best.offset = off;
    }
  }
  const size_t start = best.offset * channels;
  if (start > gotN) return best;
  const size_t common = std::min(gotN - start, wantN);
  const size_t skip = edge * channels;
  best.compared = common > 2 * skip ? common - 2 * skip : 0;
  best.maxDiff = 0;
  for (size_t i = skip; i < skip + best.compared; ++i)
    best.maxDiff = std::max(best.maxDiff, std::abs(sample(got, start + i) - sample(want, i)));
  return best;
}

struct CodecCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  bool converter;
  size_t maxOffset;     // frames the path may deliver ahead of ffmpeg (priming)
  int tolerance;        // largest sample difference accepted
  size_t lengthSlack;   // frames of difference accepted in the total length
  size_t edge;          // frames at either end left out of the comparison
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class CodecAgainstFfmpeg : public testing::TestWithParam<CodecCase> {};

TEST_P(CodecAgainstFfmpeg, MatchesFfmpegDecode) {
  const CodecCase& c = GetParam();
  const std::string path = test::MakeMovie(c.file, c.args);
  ASSERT_FALSE(path.empty());
  ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", c.converter ? "0" : "1");
  MoviePtr movie = OpenMovie(path, nullptr, 0);
  ASSERT_TRUE(movie && movie->HasAudio());
  ASSERT_EQ(movie->GetState()->m_bConverterAudio != 0, c.converter);
  const int channels = movie->GetState()->m_channels;
  ASSERT_EQ(channels, 2);
  const AudioRun run = ReadAllAudio(movie.get());
  const std::vector<uint8_t> want = test::DecodeS16(path);
  ASSERT_FALSE(want.empty());
  const Alignment a = Align(run.bytes, want, channels, c.maxOffset, c.edge);
  EXPECT_GT(a.compared, want.size() / 4);
  EXPECT_LE(a.offset, c.maxOffset);
  EXPECT_LE(a.maxDiff, c.tolerance) << "at offset " << a.offset;
  const size_t gotFrames = run.bytes.size() / (2 * channels) - a.offset;
  const size_t wantFrames = want.size() / (2 * channels);
  EXPECT_LE(std::max(gotFrames, wantFrames) - std::min(gotFrames, wantFrames), c.lengthSlack)
      << gotFrames << " against " << wantFrames;
}

const std::vector<std::string> kStereoSource = {
    "-f", "lavfi", "-i", "aevalsrc=0.8*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=44100:d=2.3:c=stereo"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecAgainstFfmpeg,
                         testing::Values(
                             // IMA 4:1: packets of 64 frames, no priming.
                             CodecCase{"ima4_converter", "movie_ima4_stereo.mov",
                                       With(kStereoSource, {"-c:a", "adpcm_ima_qt"}), true, 0, 0, 64, 0},
                             CodecCase{"ima4_extraction", "movie_ima4_stereo.mov",
                                       With(kStereoSource, {"-c:a", "adpcm_ima_qt"}), false, 0, 0, 64, 0},
                             // AAC: the converter follows the edit list past the priming, as
                             // ffmpeg does, reading from the packet before for the decoder's
                             // run-up, to the track's end, where ffmpeg plays the last packets
                             // out. The extraction's first and last two packets' worth depend on
                             // its decoder's warm-up and tail.
                             CodecCase{"aac_converter", "movie_aac_stereo.mov",
                                       With(kStereoSource, {"-c:a", "aac", "-b:a", "128k"}), true, 0, 1, 1024, 0},
                             CodecCase{"aac_extraction", "movie_aac_stereo.mov",
                                       With(kStereoSource, {"-c:a", "aac", "-b:a", "128k"}), false, 0, 8, 1024, 2048}),
                         [](const testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vxqt::movie_test
