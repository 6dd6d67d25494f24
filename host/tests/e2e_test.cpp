// vxqt decode and info end to end: movies ffmpeg makes now go through the
// registered module, and what comes out is compared with ffprobe's and
// ffmpeg's view of the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <tuple>

#include "host/files/byte_order.h"
#include "host/files/png_writer.h"
#include "host/graph/sinks.h"
#include "host/tests/e2e_support.h"
#include "host/tests/module_test.h"
#include "platform/registry.h"
#include "testsupport/ffmpeg_fixture.h"

namespace fs = std::filesystem;
using namespace vxqt::host;
using namespace vxqt::host::test;

namespace {

// At 30 frames a second one frame lasts 600 / 30 = 20 units, so frame 31 starts at 620. The log
// counts in 100 ns steps instead, 10000000 to the second; VideoRule and AudioRule convert.
constexpr int64_t kTimeScale = 600;  // movie and video track, so frame times are whole units
// The reason the filter gives for a missing file. It is shared by the terminal test and the table
// of errors, which differ only in the line ending they expect after it.
const std::string kMissing = "the file does not exist or cannot be reached";
// 307200 bytes: four per pixel and no padding between rows. Frame i of a raw file therefore starts
// at i * kFrameBytes, and the info test expects the same number as image_size.
constexpr size_t kFrameBytes = 320 * 240 * 4;

// The first list is taken by value and serves as the result. Order matters for ffmpeg: options
// that follow the inputs apply to the output file, so codec and time scale lists are appended
// after the input lists.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ffmpeg's movie for these arguments. The cache keeps movies by name, so the
// name carries a digest of the arguments: a changed recipe makes a new movie
// instead of reusing the old one.
std::string MakeMovie(const std::string& stem, const std::vector<std::string>& args) {
  uint64_t digest = 0xcbf29ce484222325u;  // FNV-1a
  for (const std::string& a : args) {
    // The added zero byte marks where an argument ends. Without it the lists {"ab", "c"} and {"a",
    // "bc"} would give the same digest and so share one cached movie.
    for (unsigned char c : a + '\0') digest = (digest ^ c) * 0x100000001b3u;
  }
  // The suffix takes 22 bytes: a dash, 16 hex digits, ".mov" and the closing zero.
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "-%016llx.mov", static_cast<unsigned long long>(digest));
  // The extension is cut off first so that the digest lands before it: e2e_av.mov becomes e2e_av-,
  // 16 digits, then .mov. A stem without the extension is used whole.
  const std::string base = stem.size() > 4 && stem.ends_with(".mov") ? stem.substr(0, stem.size() - 4) : stem;
  return vxqt::test::MakeMovie(base + suffix, args);
}

// Movie and video track get the same scale, so ffprobe's frame times and the duration in the movie
// header can be compared without converting one to the other. These are output options and must
// come after the inputs.
const std::vector<std::string> kTimeScales = {"-movie_timescale", "600", "-video_track_timescale", "600"};
// 2 seconds at 30 frames make 60 frames, or 1200 movie units; the tests that use this source count
// on both.
const std::vector<std::string> kVideoIn = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2"};
// Each channel its own tone, so a channel out of place shows.
const std::vector<std::string> kStereoIn44 = {"-f", "lavfi", "-i",
                                              "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=44100:d=2.5"};
// At 2.5 seconds the sound does not fill whole blocks: the log should show two of one second and a
// last one of half a second.
const std::vector<std::string> kStereoIn48 = {"-f", "lavfi", "-i",
                                              "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=48000:d=2.5"};
// Six tones in a 5.1 layout. The same source serves twice: once kept as six channels, where the
// mask is checked, and once mixed down to two.
const std::vector<std::string> kSurroundIn = {
    "-f", "lavfi", "-i",
    "aevalsrc=0.3*sin(440*2*PI*t)|0.3*sin(550*2*PI*t)|0.3*sin(660*2*PI*t)|0.3*sin(110*2*PI*t)|"
    "0.3*sin(770*2*PI*t)|0.3*sin(880*2*PI*t):s=48000:d=2.5:c=5.1"};

// Video and stereo PCM, 3 seconds: the movie the seek and position tests use.
std::string AvMovie() {
  // The arguments are the same at each call, so the name is too, and the tests share one cached
  // file of 90 frames, or 1800 movie units. The B frames make the stored order of the frames
  // differ from the order they are shown in.
  return MakeMovie("e2e_av.mov",
                   Cat(Cat({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-f", "lavfi", "-i",
                            "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=44100:d=3"},
                           {"-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}),
                       kTimeScales));
}

// Video times are cut down to whole 100 ns steps: frame 89 at 1780 units is 29666666.67 and
// becomes 29666666, the end position the summary test expects.
int64_t VideoRule(int64_t movieTime) { return movieTime * 10000000 / kTimeScale; }
// Audio times are rounded to the nearest step by adding half the divisor first: 1780 units become
// 29666667, one more than VideoRule gives. Use the rule that belongs to the pin, or such times are
// off by one.
int64_t AudioRule(int64_t movieTime) { return (movieTime * 10000000 + kTimeScale / 2) / kTimeScale; }

class E2e : public ModuleTest {};

// Each audio sample is one second of sound from where the last ended; only
// the last may be shorter, and it ends at the movie's end.
void ExpectOneSecondBlocks(const std::vector<LogRecord>& audio, uint32_t bytesPerSecond, uint64_t totalBytes,
                           int64_t endTime) {
  // An ASSERT in a helper leaves only the helper; the calling test goes on with its own checks.
  ASSERT_FALSE(audio.empty());
  uint64_t sum = 0;
  for (size_t k = 0; k < audio.size(); ++k) {
    SCOPED_TRACE("audio block " + std::to_string(k));
    const LogRecord& r = audio[k];
    const bool last = k + 1 == audio.size();
    // Stream time and media time agree here because the callers play from the start at rate 1
    // without a seek. A log with a seek in it would break this, and the discont check below as
    // well.
    EXPECT_EQ(r.start, int64_t(k) * 10000000);
    EXPECT_EQ(r.mstart, r.start);
    EXPECT_EQ(r.stop, last ? endTime : int64_t(k + 1) * 10000000);
    EXPECT_EQ(r.mstop, r.stop);
    EXPECT_EQ(r.sync, true);
    EXPECT_EQ(r.discont, false);
    // For 2.5 seconds of 44100 Hz stereo the lengths are 176400, 176400 and 88200. The last block
    // is only bounded here; its exact size follows from the sum, which has to reach the 441000
    // bytes of the WAV data.
    if (last) {
      EXPECT_LE(r.length, int32_t(bytesPerSecond));
    } else {
      EXPECT_EQ(r.length, int32_t(bytesPerSecond));
    }
    // A record without a length adds nothing, so it shows up as a sum that falls short.
    sum += static_cast<uint64_t>(r.length.value_or(0));
  }
  EXPECT_EQ(sum, totalBytes);
}

// --- Video -------------------------------------------------------------------

struct VideoCase {
  // Becomes part of both the movie's file name and the test's name, so it has to be unique and
  // keep to letters, digits and underscores, which is what GoogleTest accepts.
  const char* name;
  std::vector<std::string> codec;
  // Chooses the pixel check: true asks for identical pictures, false for a PSNR of at least 45 dB
  // in the worst frame.
  bool lossless;
};

// GoogleTest finds this overload by its name and prints the case's name in messages, in place of
// the bytes of the struct.
void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class VideoDecode : public E2e, public ::testing::WithParamInterface<VideoCase> {};

// One decode writes the raw frames and the log. The log is held against ffprobe's frame times
// first, then the pixels against ffmpeg's decode of the same movie; the pixel loop relies on the
// frame count settled in the first part.
TEST_P(VideoDecode, FramesTimesAndPixelsMatchFfmpeg) {
  const VideoCase& c = GetParam();
  const std::string movie = MakeMovie(std::string("e2e_video_") + c.name + ".mov", Cat(Cat(kVideoIn, c.codec), kTimeScales));
  ASSERT_FALSE(movie.empty());
  const std::string raw = m_dir / "video.raw", log = m_dir / "log.tsv";
  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_TRUE(r.out.empty()) << r.out;  // --quiet

  ProbedFrames probe = ProbeVideoFrames(movie);
  std::optional<MovieHeader> header = ReadMovieHeader(movie);
  // The header is dereferenced next, so this has to be an ASSERT. The checks after it establish
  // that both sources count in 1/600 s, without which their numbers could not go straight into
  // VideoRule.
  ASSERT_TRUE(header);
  ASSERT_EQ(header->timeScale, uint32_t(kTimeScale));
  ASSERT_EQ(probe.timeBaseNum, 1);
  ASSERT_EQ(probe.timeBaseDen, kTimeScale);
  ASSERT_EQ(probe.pts.size(), 60u);

  std::vector<LogRecord> records = ReadLog(log);
  std::vector<LogRecord> video = PinRecords(records, "video", LogEvent::kSample);
  // The loop below uses one index for both lists, so their sizes must agree before it starts.
  ASSERT_EQ(video.size(), probe.pts.size());
  EXPECT_TRUE(PinRecords(records, "audio").empty());
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // A frame lasts until the next one starts, and the last until the movie ends. With 20 units a
    // frame, frame 59 runs from 1180 to 1200, which is 19666666 to 20000000 in the log.
    const int64_t next = i + 1 < probe.pts.size() ? probe.pts[i + 1] : int64_t(header->duration);
    EXPECT_EQ(video[i].start, VideoRule(probe.pts[i]));
    EXPECT_EQ(video[i].mstart, VideoRule(probe.pts[i]));
    EXPECT_EQ(video[i].stop, VideoRule(next));
    EXPECT_EQ(video[i].sync, true);
    EXPECT_EQ(video[i].discont, false);
    EXPECT_EQ(video[i].length, int32_t(kFrameBytes));
  }
  // With a single pin the end of stream has to be the last record of the whole log.
  EXPECT_EQ(records.back().event, LogEvent::kEndOfStream);

  std::vector<uint8_t> ours = ReadFile(raw);
  // Passthrough keeps ffmpeg from repeating or dropping frames to hold a constant rate. Otherwise
  // frame i of the reference might not be frame i of the movie.
  std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, {"-fps_mode", "passthrough"});
  // Both buffers are read by frame offset below, so their sizes are settled before any pointer is
  // formed.
  ASSERT_EQ(ours.size(), video.size() * kFrameBytes);
  ASSERT_EQ(ref.size(), ours.size());
  std::vector<uint8_t> upright(kFrameBytes);
  double worst = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < video.size(); ++i) {
    const uint8_t* frame = ours.data() + i * kFrameBytes;
    // The tool's frames store the bottom row first and ffmpeg's the top row first. Row 0 of the
    // upright copy comes from row 239, and row 239 from row 0.
    for (int row = 0; row < 240; ++row)
      std::memcpy(upright.data() + row * 320 * 4, frame + (239 - row) * 320 * 4, 320 * 4);
    // The lowest value over the frames is kept, since an average could hide a single damaged
    // frame.
    worst = std::min(worst, vxqt::test::PsnrBgr(upright.data(), ref.data() + i * kFrameBytes, 320 * 240));
  }
  // PSNR is infinite only when the compared pictures do not differ at all, which a lossless codec
  // must reach. The others may round differently from ffmpeg when converting to RGB.
  if (c.lossless) {
    EXPECT_TRUE(std::isinf(worst)) << "worst frame PSNR " << worst;
  } else {
    EXPECT_GE(worst, 45.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoDecode,
    ::testing::Values(VideoCase{"h264_bframes", {"-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p"}, false},
                      VideoCase{"prores", {"-c:v", "prores_ks", "-profile:v", "2"}, false},
                      VideoCase{"mjpeg", {"-c:v", "mjpeg", "-q:v", "2"}, false},
                      VideoCase{"qtrle", {"-c:v", "qtrle"}, true},
                      VideoCase{"hevc",
                                {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-x265-params",
                                 "log-level=error"},
                                false},
                      VideoCase{"raw_rgb24", {"-c:v", "rawvideo", "-pix_fmt", "rgb24"}, true}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

TEST_F(E2e, FramesArePicturesOfTheDeliveredFrames) {
  // Same stem and arguments as the qtrle case above, so both use one cached movie. Changing the
  // recipe in one place only would give a second file, not an error.
  const std::string movie = MakeMovie("e2e_video_qtrle.mov", Cat(Cat(kVideoIn, {"-c:v", "qtrle"}), kTimeScales));
  ASSERT_FALSE(movie.empty());
  const std::string frames = m_dir / "frames", raw = m_dir / "video.raw";
  ToolResult r = RunVxqt({"decode", movie, "--frames", frames, "--video", raw, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(frames)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order. The numbers in the names are padded with zeros, so
  // sorting them as text also sorts them as numbers, and index i can be compared with FrameName(i
  // + 1), which counts from 1.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 60u);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], PngConsumer::FrameName(i + 1));

  // Every picture is its delivered frame turned upright, and the movie's
  // frame as ffmpeg decodes it (the codec is lossless).
  std::vector<uint8_t> delivered = ReadFile(raw);
  // All three buffers must hold 60 whole frames, as the loop reads each of them at the same
  // offset.
  ASSERT_EQ(delivered.size(), 60 * kFrameBytes);
  std::vector<uint8_t> pictures =
      vxqt::test::DecodeBgra(frames + "/frame_%06d.png", {"-fps_mode", "passthrough"});
  ASSERT_EQ(pictures.size(), 60 * kFrameBytes);
  std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, {"-fps_mode", "passthrough"});
  ASSERT_EQ(ref.size(), 60 * kFrameBytes);
  std::vector<uint8_t> upright(kFrameBytes);
  for (size_t i = 0; i < 60; ++i) {
    const uint8_t* frame = delivered.data() + i * kFrameBytes;
    for (int row = 0; row < 240; ++row)
      std::memcpy(upright.data() + row * 320 * 4, frame + (239 - row) * 320 * 4, 320 * 4);
    const uint8_t* picture = pictures.data() + i * kFrameBytes;
    // The first check ties the pictures to the raw output of the same run, the second to ffmpeg's
    // decode. A mistake made alike in both outputs passes the first and fails the second.
    EXPECT_TRUE(std::isinf(vxqt::test::PsnrBgr(picture, upright.data(), 320 * 240))) << names[i];
    EXPECT_TRUE(std::isinf(vxqt::test::PsnrBgr(picture, ref.data() + i * kFrameBytes, 320 * 240))) << names[i];
  }
}

// The movie the README decodes: every frame and the sound as ffmpeg has them.
TEST_F(E2e, TheBundledSampleDecodesLikeFfmpeg) {
  const std::string movie = VXQT_SAMPLE_MOVIE;
  // A build without the sample skips the test, so its absence does not count as a failure.
  if (!fs::exists(movie)) GTEST_SKIP() << "no sample at " << movie;
  const std::string raw = m_dir / "video.raw", wav = m_dir / "out.wav", log = m_dir / "log.tsv";
  // There is no --quiet here, because the summary on stdout is checked along with the files.
  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--wav", wav, "--log", log});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.out.find("frames        90\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("audio         3.000 s\n"), std::string::npos) << r.out;

  std::vector<uint8_t> ours = ReadFile(raw);
  std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, {"-fps_mode", "passthrough"});
  ASSERT_EQ(ours.size(), 90 * kFrameBytes);
  ASSERT_EQ(ref.size(), ours.size());
  std::vector<uint8_t> upright(kFrameBytes);
  double worst = std::numeric_limits<double>::infinity();
  // 90 frames are compared the same way as in the codec cases: turned upright first, then judged
  // by the worst.
  for (size_t i = 0; i < 90; ++i) {
    const uint8_t* frame = ours.data() + i * kFrameBytes;
    for (int row = 0; row < 240; ++row)
      std::memcpy(upright.data() + row * 320 * 4, frame + (239 - row) * 320 * 4, 320 * 4);
    worst = std::min(worst, vxqt::test::PsnrBgr(upright.data(), ref.data() + i * kFrameBytes, 320 * 240));
  }
  EXPECT_GE(worst, 45.0);

  std::optional<WavContents> w = ReadWav(wav);
  ASSERT_TRUE(w);
  // 3 seconds of 44100 frames with 4 bytes each, 529200 bytes in all.
  EXPECT_EQ(w->data.size(), 44100u * 3 * 4);
  // At 30 dB the difference from ffmpeg's sound has at most a thousandth of the signal's power. A
  // shift in time or swapped channels would fall far below that, while small rounding differences
  // pass.
  EXPECT_GE(SnrS16(vxqt::test::DecodeS16(movie, 2), w->data), 30.0);
  // 176400 is 44100 * 4, the bytes of one second; 529200 of them make three full blocks, the last
  // ending at 30000000.
  ExpectOneSecondBlocks(PinRecords(ReadLog(log), "audio", LogEvent::kSample), 176400, w->data.size(), 30000000);
}

// --- Audio -------------------------------------------------------------------

struct AudioCase {
  // Goes into the file name and the test name, like the name of a VideoCase. The two pcm51 cases
  // use the same recipe under different names, so each has a movie of its own.
  const char* name;
  std::vector<std::string> make;  // ffmpeg input and codec
  // Appended to the end of the decode command; --no-downmix is the one option used here.
  std::vector<std::string> tool;  // extra vxqt options
  int channels;                   // delivered
  uint32_t rate;
  double minSnr;                  // against ffmpeg's 16-bit decode: infinity exact, 0 not compared
  uint32_t mask;                  // of the extensible format; 0 for a plain one
  bool toMovieEnd = false;        // delivered: the movie's duration, else the 2.5 seconds the source makes
};

void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

// Stands for a byte comparison, not for a ratio to reach: the test asks isinf and never passes
// this value to SnrS16.
constexpr double kExact = std::numeric_limits<double>::infinity();

class AudioDecode : public E2e, public ::testing::WithParamInterface<AudioCase> {};

// The checks go from the WAV header to the data size, then the samples, then the log. Each later
// step builds on the earlier ones: the log's block sizes are worked out from the rate and block
// size that the header has confirmed.
TEST_P(AudioDecode, WavAndBlocksMatchFfmpeg) {
  const AudioCase& c = GetParam();
  // Only the movie's scale is set to 600 here. The header's duration is therefore in 1/600 s, and
  // the sound's own sample times play no part in the sums below.
  const std::string movie = MakeMovie(std::string("e2e_audio_") + c.name + ".mov", Cat(c.make, {"-movie_timescale", "600"}));
  ASSERT_FALSE(movie.empty());
  const std::string wav = m_dir / "out.wav", log = m_dir / "log.tsv";
  ToolResult r = RunVxqt(Cat({"decode", movie, "--wav", wav, "--log", log, "--quiet"}, c.tool));
  ASSERT_TRUE(r.Exited(0)) << r.Describe();

  std::optional<WavContents> w = ReadWav(wav);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->riffId, "RIFF");
  // The RIFF size leaves out the 8 bytes of the chunk's own id and size.
  EXPECT_EQ(w->riffSize, fs::file_size(wav) - 8);
  ASSERT_GE(w->fmt.size(), 16u);
  // Samples are delivered with 16 bits whatever the source holds, so a frame is 4 bytes in stereo
  // and 12 with six channels.
  const uint32_t blockAlign = uint32_t(c.channels) * 2;
  // 0xFFFE is the tag of the extensible format and 1 that of plain PCM. The case's mask decides
  // which is expected; a mask of 0 stands for the plain form.
  EXPECT_EQ(GetLe16(&w->fmt[0]), c.mask ? 0xFFFE : 1);
  EXPECT_EQ(GetLe16(&w->fmt[2]), c.channels);
  EXPECT_EQ(GetLe32(&w->fmt[4]), c.rate);
  // Bytes per second: 44100 * 4 = 176400 for stereo, 48000 * 12 = 576000 for the six channels.
  EXPECT_EQ(GetLe32(&w->fmt[8]), c.rate * blockAlign);
  EXPECT_EQ(GetLe16(&w->fmt[12]), blockAlign);
  EXPECT_EQ(GetLe16(&w->fmt[14]), 16);
  if (c.mask) {
    // The extensible format is the 16 plain bytes, a 2-byte count of what follows, and those 22
    // bytes. The channel mask comes at offset 20, behind the 2 bytes for the valid bits.
    ASSERT_EQ(w->fmt.size(), 40u);
    EXPECT_EQ(GetLe16(&w->fmt[16]), 22);
    EXPECT_EQ(GetLe32(&w->fmt[20]), c.mask);
  } else {
    EXPECT_EQ(w->fmt.size(), 16u);
  }
  EXPECT_EQ(w->data.size() % blockAlign, 0u);
  std::optional<MovieHeader> header = ReadMovieHeader(movie);
  ASSERT_TRUE(header);
  // The sound runs to the movie's end.
  const uint64_t movieFrames = header->duration * c.rate / header->timeScale;
  // 2.5 seconds at 44100 Hz are 110250 frames, or 441000 bytes. For ima4 the 1723 * 64 = 110272
  // frames last a little over 1500 units, so the movie has 1501, and 1501 * 44100 / 600 gives
  // 110323 frames, the fraction dropped.
  EXPECT_EQ(w->data.size(), (c.toMovieEnd ? movieFrames : uint64_t(c.rate) * 5 / 2) * blockAlign);

  std::vector<uint8_t> ref = vxqt::test::DecodeS16(movie, c.channels);
  // Three ways to judge the samples: infinity compares bytes, a positive number compares by SNR,
  // and 0 leaves the content alone.
  if (std::isinf(c.minSnr)) {
    // ffmpeg's sound, then silence where the track ends before the movie.
    ASSERT_LE(ref.size(), w->data.size());
    // The silent tail may last a hundredth of a second at most, 1764 bytes for 44100 Hz stereo. In
    // the ima4 case it is 110323 - 110272 = 51 frames, or 204 bytes.
    ASSERT_LE(w->data.size() - ref.size(), uint64_t(c.rate) * blockAlign / 100);
    // Comparing from the start of the data is in range because the ASSERT above has shown that it
    // is at least as long as the reference.
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), w->data.begin()))
        << "first difference at byte " << (std::mismatch(ref.begin(), ref.end(), w->data.begin()).first - ref.begin());
    EXPECT_TRUE(std::all_of(w->data.begin() + std::ptrdiff_t(ref.size()), w->data.end(), [](uint8_t b) { return b == 0; }));
  } else if (c.minSnr > 0) {
    EXPECT_GE(SnrS16(ref, w->data), c.minSnr);
  }

  // The end is rounded as audio times are. The 1501 units of ima4 are 25016666.67, so the last
  // block has to stop at 25016667; the other movies end at 1500 units, exactly 25000000.
  ExpectOneSecondBlocks(PinRecords(ReadLog(log), "audio", LogEvent::kSample), c.rate * blockAlign, w->data.size(),
                        AudioRule(int64_t(header->duration)));
}

// The sources cover both byte orders, compressed sound, and samples wider than 16 bits. Only aac
// is judged by SNR, since its decoders need not agree to the last bit; for the exact cases even
// one differing byte fails.
INSTANTIATE_TEST_SUITE_P(
    Formats, AudioDecode,
    ::testing::Values(AudioCase{"twos", Cat(kStereoIn44, {"-c:a", "pcm_s16be"}), {}, 2, 44100, kExact, 0},
                      AudioCase{"sowt", Cat(kStereoIn48, {"-c:a", "pcm_s16le"}), {}, 2, 48000, kExact, 0},
                      AudioCase{"aac", Cat(kStereoIn44, {"-c:a", "aac", "-b:a", "192k"}), {}, 2, 44100, 30.0, 0},
                      AudioCase{"alac", Cat(kStereoIn44, {"-c:a", "alac"}), {}, 2, 44100, kExact, 0},
                      // IMA 4:1 codes whole packets of 64 frames (1723 of them), and the
                      // movie's duration, rounded up to 1/600 s, ends a little after them.
                      AudioCase{"ima4", Cat(kStereoIn44, {"-c:a", "adpcm_ima_qt"}), {}, 2, 44100, kExact, 0, true},
                      AudioCase{"ulaw", Cat(kStereoIn44, {"-c:a", "pcm_mulaw"}), {}, 2, 44100, kExact, 0},
                      AudioCase{"in24", Cat(kStereoIn48, {"-c:a", "pcm_s24be"}), {}, 2, 48000, kExact, 0},
                      AudioCase{"fl32", Cat(kStereoIn48, {"-c:a", "pcm_f32be"}), {}, 2, 48000, kExact, 0},
                      AudioCase{"pcm51_kept", Cat(kSurroundIn, {"-c:a", "pcm_s16le"}), {"--no-downmix"}, 6, 48000,
                                kExact, 0x3F},
                      // The filter's stereo mix is its own; only its form is checked.
                      AudioCase{"pcm51_mixed", Cat(kSurroundIn, {"-c:a", "pcm_s16le"}), {}, 2, 48000, 0.0, 0}),
    [](const ::testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

// --- Positions, rate and seeking ----------------------------------------------

TEST_F(E2e, SeekWhileRunningFlushesThenStartsASegmentAtTheSnappedPosition) {
  const std::string movie = AvMovie();
  const std::string log = m_dir / "log.tsv";
  // 1.01 s lies between frames 30 and 31 (20 units each): both streams go on
  // from frame 31, 620 units.
  ToolResult r = RunVxqt({"decode", movie, "--seek", "10:1.01", "--log", log, "--quiet"});
  // The log is complete only after the tool has ended, so it is read after this check.
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<LogRecord> records = ReadLog(log);
  ASSERT_FALSE(records.empty());
  // The two are in different units: the request is 1.01 s in 100 ns steps, the snapped position is
  // in movie units.
  const int64_t requested = 10100000, snapped = 620;
  for (const char* pin : {"video", "audio"}) {
    SCOPED_TRACE(pin);
    // Each pin's records are taken on their own, because the order in which the records of the two
    // pins mix in the log is not part of what is tested.
    std::vector<LogRecord> p = PinRecords(records, pin);
    auto flush = std::find_if(p.begin(), p.end(), [](const LogRecord& x) { return x.event == LogEvent::kBeginFlush; });
    ASSERT_NE(flush, p.end());
    // The begin of the flush and the three records after it are read by index below.
    ASSERT_GE(p.end() - flush, 4);
    EXPECT_EQ(flush[1].event, LogEvent::kEndFlush);
    EXPECT_EQ(flush[2].event, LogEvent::kNewSegment);
    // The segment carries the time asked for, not the snapped one. The samples make up the
    // difference in their stamps.
    EXPECT_EQ(flush[2].start, requested);
    EXPECT_EQ(flush[2].stop, 30000000);
    EXPECT_EQ(flush[2].rate, 1.0);
    const LogRecord& first = flush[3];
    EXPECT_EQ(first.event, LogEvent::kSample);
    EXPECT_EQ(first.discont, true);
    // For 620 units both rules give 10333333, as the fraction is only a third; the pin still gets
    // its own rule, so another position would work too.
    const int64_t media = std::string(pin) == "video" ? VideoRule(snapped) : AudioRule(snapped);
    EXPECT_EQ(first.mstart, media);
    // Stream time counts from the segment's start: 10333333 - 10100000 = 233333.
    EXPECT_EQ(first.start, media - requested);
    // Only the first sample after the flush is marked as a break. Events that are not samples
    // leave the field empty, and an empty value also differs from true.
    for (auto it = flush + 4; it != p.end(); ++it) EXPECT_NE(it->discont, true);
    EXPECT_EQ(p.back().event, LogEvent::kEndOfStream);
    // A segment fills start, stop and rate only; the other events nothing.
    for (const LogRecord& x : p) {
      if (x.event == LogEvent::kSample) continue;
      const bool segment = x.event == LogEvent::kNewSegment;
      EXPECT_EQ(x.start.has_value(), segment);
      EXPECT_EQ(x.stop.has_value(), segment);
      EXPECT_EQ(x.rate.has_value(), segment);
      EXPECT_FALSE(x.mstart || x.mstop || x.sync || x.discont || x.length) << LogEventName(x.event);
    }
    if (std::string(pin) == "video") {
      // The video pin held its tenth sample until the seek was made.
      EXPECT_EQ(std::count_if(p.begin(), flush, [](const LogRecord& x) { return x.event == LogEvent::kSample; }), 10);
      // Frames 31 to 89 remain after the seek, 59 of them.
      EXPECT_EQ(std::count_if(flush, p.end(), [](const LogRecord& x) { return x.event == LogEvent::kSample; }),
                90 - 31);
    }
  }
}

TEST_F(E2e, RepeatedSeeksEachFlushBothPins) {
  const std::string log = m_dir / "log.tsv";
  ToolResult r = RunVxqt({"decode", AvMovie(), "--seek", "5:2", "--seek", "20:0.5", "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<LogRecord> records = ReadLog(log);
  for (const char* pin : {"video", "audio"}) {
    // Each seek must flush a pin exactly once: fewer means it was lost on that pin, more that it
    // was made again.
    EXPECT_EQ(PinRecords(records, pin, LogEvent::kBeginFlush).size(), 2u) << pin;
    std::vector<LogRecord> segments = PinRecords(records, pin, LogEvent::kNewSegment);
    ASSERT_EQ(segments.size(), 2u) << pin;
    // The segments come in the order of the options, which is the order of the sample counts 5 and
    // 20, not of the times.
    EXPECT_EQ(segments[0].start, 20000000);
    EXPECT_EQ(segments[1].start, 5000000);
  }
  // The snap goes to the next video sample after the target, so 2 s (frame
  // 60) goes on from frame 61 and 0.5 s from frame 16: 5 samples, then 15
  // from frame 61 until 20 in all, then frames 16 to 89.
  std::vector<LogRecord> video = PinRecords(records, "video", LogEvent::kSample);
  // 20 samples before the second seek and 74 after it, 94 in all. The size is an ASSERT because
  // the next lines read single entries.
  ASSERT_EQ(video.size(), 20u + (90 - 16));
  // Index 5 is the first sample after the first seek: frame 61 at 1220 units, or 20333333.
  EXPECT_EQ(video[5].mstart, VideoRule(61 * 20));
  // Index 20 is the first after the second seek: frame 16 at 320 units, or 5333333.
  EXPECT_EQ(video[20].mstart, VideoRule(16 * 20));
}

TEST_F(E2e, ASeekDueAtOnceIsMadeOnce) {
  const std::string log = m_dir / "log.tsv";
  // A seek due at sample 0 races with the first frame, so a single run could pass by luck. The
  // runs share one log path, and the counts of exactly 1 hold only if each run starts the log
  // anew.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ToolResult r = RunVxqt({"decode", AvMovie(), "--seek", "0:1.01", "--log", log, "--quiet"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    std::vector<LogRecord> records = ReadLog(log);
    for (const char* pin : {"video", "audio"}) {
      EXPECT_EQ(PinRecords(records, pin, LogEvent::kBeginFlush).size(), 1u) << pin;
      EXPECT_EQ(PinRecords(records, pin, LogEvent::kNewSegment).size(), 1u) << pin;
    }
    std::vector<LogRecord> video = PinRecords(records, "video");
    auto flush =
        std::find_if(video.begin(), video.end(), [](const LogRecord& x) { return x.event == LogEvent::kBeginFlush; });
    // The first frame may have come before the seek; nothing after it did.
    EXPECT_LE(std::count_if(video.begin(), flush, [](const LogRecord& x) { return x.event == LogEvent::kSample; }), 1);
    // Whether or not a frame came before the seek, what follows it is the same: frames 31 to 89.
    EXPECT_EQ(std::count_if(flush, video.end(), [](const LogRecord& x) { return x.event == LogEvent::kSample; }),
              90 - 31);
  }
}

TEST_F(E2e, SeekInAMovieWithoutVideoCountsAudioSamples) {
  // Stem and arguments match the twos case of the audio formats, so both use the same cached
  // movie.
  const std::string movie =
      MakeMovie("e2e_audio_twos.mov", Cat(Cat(kStereoIn44, {"-c:a", "pcm_s16be"}), {"-movie_timescale", "600"}));
  ASSERT_FALSE(movie.empty());
  const std::string log = m_dir / "log.tsv";
  // Without a video pin the 2 counts audio blocks of one second each.
  ToolResult r = RunVxqt({"decode", movie, "--seek", "2:0.5", "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<LogRecord> p = PinRecords(ReadLog(log), "audio");
  auto flush = std::find_if(p.begin(), p.end(), [](const LogRecord& x) { return x.event == LogEvent::kBeginFlush; });
  ASSERT_NE(flush, p.end());
  // The pin held its second block until the seek was made.
  EXPECT_EQ(std::count_if(p.begin(), flush, [](const LogRecord& x) { return x.event == LogEvent::kSample; }), 2);
  // Room for the two flush events, the segment and the two blocks read by index below.
  ASSERT_GE(p.end() - flush, 5);
  EXPECT_EQ(flush[1].event, LogEvent::kEndFlush);
  EXPECT_EQ(flush[2].event, LogEvent::kNewSegment);
  EXPECT_EQ(flush[2].start, 5000000);
  // The segment ends at the movie's end, 2.5 s, although it starts at 0.5 s.
  EXPECT_EQ(flush[2].stop, 25000000);
  // Nothing to snap to: the sound goes on from the time asked for.
  EXPECT_EQ(flush[3].event, LogEvent::kSample);
  EXPECT_EQ(flush[3].discont, true);
  // Media time is where the sound lies in the movie and stream time counts from the segment's
  // start, so the first block has 5000000 in one and 0 in the other.
  EXPECT_EQ(flush[3].mstart, 5000000);
  EXPECT_EQ(flush[3].start, 0);
  EXPECT_EQ(flush[4].event, LogEvent::kSample);
  // Blocks are counted from the seek position, not from whole seconds of the movie: the first
  // covers 0.5 to 1.5 s and this one 1.5 to 2.5 s.
  EXPECT_EQ(flush[4].mstart, 15000000);
  EXPECT_EQ(flush[4].discont, false);
  EXPECT_EQ(p.back().event, LogEvent::kEndOfStream);
}

TEST_F(E2e, StartStopAndRateGoThroughSeeking) {
  const std::string movie = AvMovie();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Gets the samples of each pin and also the whole log, for a case that looks at events other
    // than samples. An ASSERT inside leaves only this function, so the remaining cases still run.
    std::function<void(const std::vector<LogRecord>& video, const std::vector<LogRecord>& audio,
                        const std::vector<LogRecord>& all)>
        check;
  };
  const Case cases[] = {
      {"stop at a frame's start keeps that frame",
       {"--stop", "1.5"},
       [](const auto& video, const auto& audio, const auto&) {
         // Frame 45 starts at 900 units, exactly 1.5 s, and is still delivered: frames 0 to 45 are
         // 46.
         ASSERT_EQ(video.size(), 46u);
         EXPECT_EQ(video.back().mstart, 15000000);
         // The last frame keeps its full length, up to 920 units or 15333333, though the stop lies
         // at its start.
         EXPECT_EQ(video.back().stop, VideoRule(920));
         ASSERT_EQ(audio.size(), 2u);
         // The sound differs from the video here: the second block's end is cut to the stop time.
         EXPECT_EQ(audio[1].stop, 15000000);
         EXPECT_EQ(audio[1].length, 176400);  // the block keeps its data
       }},
      {"rate 2 halves the stamps only",
       {"--rate", "2"},
       [](const auto& video, const auto& audio, const auto&) {
         ASSERT_EQ(video.size(), 90u);
         // The product is cut to a whole number: frame 1 has the media time 333333, half of it is
         // 166666.5, and the stamp is 166666.
         for (const LogRecord& v : video) EXPECT_EQ(v.start, int64_t(double(*v.mstart) * 0.5));
         ASSERT_EQ(audio.size(), 3u);
         // The second block lies at 1 s in the movie but is due at 0.5 s when played twice as
         // fast.
         EXPECT_EQ(audio[1].start, 5000000);
         EXPECT_EQ(audio[1].mstart, 10000000);
       }},
      {"start before the run begins with a segment, at the frame shown at the start",
       {"--start", "1.01"},
       [](const auto& video, const auto& audio, const auto& all) {
         // The frame at 600 is shown at 1.01 s: the tool asks for just
         // before it, as the filter goes to the next frame after a start.
         std::vector<LogRecord> v = PinRecords(all, "video");
         // The segment and the first sample are read by index, so both must be there.
         ASSERT_GE(v.size(), 2u);
         EXPECT_EQ(v[0].event, LogEvent::kNewSegment);
         // 600 units are 10000000, so the segment starts at 9999999. The frame is then 1 step
         // after it, which is the start stamp checked below.
         EXPECT_EQ(v[0].start, VideoRule(600) - 1);
         EXPECT_EQ(v[1].discont, true);
         EXPECT_EQ(v[1].mstart, VideoRule(600));
         EXPECT_EQ(v[1].start, 1);
         // Frames 0 to 29 are left out and 60 remain.
         EXPECT_EQ(video.size(), 90u - 30);
         ASSERT_FALSE(audio.empty());
         EXPECT_EQ(audio[0].mstart, AudioRule(600));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = m_dir / "log.tsv";
    ToolResult r = RunVxqt(Cat(Cat({"decode", movie}, c.options), {"--log", log, "--quiet"}));
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    std::vector<LogRecord> all = ReadLog(log);
    // The log is parsed once and filtered for each pin, so the three lists a check receives come
    // from the same run.
    c.check(PinRecords(all, "video", LogEvent::kSample), PinRecords(all, "audio", LogEvent::kSample), all);
  }
}

TEST_F(E2e, SummaryAndInfoDescribeTheMovie) {
  const std::string movie = AvMovie();
  ToolResult d = RunVxqt({"decode", movie});
  ASSERT_TRUE(d.Exited(0)) << d.Describe();
  EXPECT_EQ(d.err, "");  // no progress bar without a terminal
  // rfind with position 0 finds the text only at the very start, so this asks that the output
  // begins with the line.
  EXPECT_EQ(d.out.rfind("file          " + movie + "\n", 0), 0u) << d.out;
  // A leading newline ties a label to the start of its line. Wall time and speed change from run
  // to run, so only the fixed text around them is looked for. The end position is the start of the
  // last frame, 1780 / 600 = 2.966667 s.
  for (const char* line : {"\nframes        90\n", "\naudio         3.000 s\n", "\nwall time     ",
                           " frames/s\n", "\nend position  2.966667 s (29666666)\n"})
    EXPECT_NE(d.out.find(line), std::string::npos) << line << " in " << d.out;

  ToolResult j = RunVxqt({"info", movie, "--json"});
  ASSERT_TRUE(j.Exited(0)) << j.Describe();
  // The whole output is compared, so a field that is added, renamed or moved fails here and needs
  // its new place in this text. Among the values, 132300 is 44100 * 3 and 333333 is 10000000 / 30
  // with the fraction dropped.
  EXPECT_EQ(j.out,
            "{\"file\": \"" + movie +
                "\", \"duration_seconds\": 3.0000000, \"duration\": 30000000, \"pins\": ["
                "{\"name\": \"Video Output\", \"kind\": \"video\", \"subtype\": \"RGB32\", \"width\": 320, "
                "\"height\": 240, \"bit_count\": 32, \"image_size\": 307200, \"avg_time_per_frame\": 333333}, "
                "{\"name\": \"Audio Output\", \"kind\": \"audio\", \"subtype\": \"PCM\", \"format_tag\": 1, "
                "\"channels\": 2, \"sample_rate\": 44100, \"bits_per_sample\": 16, \"block_align\": 4, "
                "\"avg_bytes_per_sec\": 176400, \"channel_mask\": null}], "
                "\"source_audio_format\": {\"format_tag\": 1, \"channels\": 2, \"sample_rate\": 44100, "
                "\"bits_per_sample\": 16, \"block_align\": 4, \"avg_bytes_per_sec\": 176400}, \"tracks\": ["
                "{\"track\": 1, \"id\": 1, \"kind\": \"video\", \"codec\": \"avc1\", \"width\": 320, \"height\": 240, "
                "\"duration_seconds\": 3.000, \"samples\": 90, \"frame_rate\": 30.000, \"language\": \"und\", "
                "\"enabled\": true, \"alternate_group\": 0, \"pin\": \"Video Output\", \"status\": \"ok\"}, "
                "{\"track\": 2, \"id\": 2, \"kind\": \"sound\", \"codec\": \"sowt\", \"sample_rate\": 44100, "
                "\"channels\": 2, \"duration_seconds\": 3.000, \"samples\": 132300, \"sample_unit\": \"frame\", "
                "\"language\": \"und\", "
                "\"enabled\": true, \"alternate_group\": 1, \"pin\": \"Audio Output\", \"status\": \"ok\"}]}\n");

  ToolResult t = RunVxqt({"info", movie});
  ASSERT_TRUE(t.Exited(0)) << t.Describe();
  // The same facts as in the JSON, in the form for readers: yes instead of true, none instead of
  // null, and tracks listed before pins.
  EXPECT_EQ(t.out, "file          " + movie +
                       "\n"
                       "duration      3.000000 s (30000000)\n"
                       "track         1: id 1, kind video, codec avc1, width 320, height 240, duration_seconds "
                       "3.000 s, samples 90, frame_rate 30.000, language und, enabled yes, alternate_group 0, "
                       "pin Video Output, status ok\n"
                       "track         2: id 2, kind sound, codec sowt, sample_rate 44100, channels 2, "
                       "duration_seconds 3.000 s, samples 132300, sample_unit frame, language und, enabled yes, "
                       "alternate_group 1, pin Audio Output, status ok\n"
                       "pin           Video Output: kind video, subtype RGB32, width 320, height 240, bit_count 32, "
                       "image_size 307200, avg_time_per_frame 333333\n"
                       "pin           Audio Output: kind audio, subtype PCM, format_tag 1, channels 2, "
                       "sample_rate 44100, bits_per_sample 16, block_align 4, avg_bytes_per_sec 176400, "
                       "channel_mask none\n"
                       "source audio  format_tag 1, channels 2, sample_rate 44100, bits_per_sample 16, "
                       "block_align 4, avg_bytes_per_sec 176400\n");

  // A movie without sound has no audio pin and no source audio format.
  const std::string silent = MakeMovie("e2e_video_qtrle.mov", Cat(Cat(kVideoIn, {"-c:v", "qtrle"}), kTimeScales));
  ToolResult v = RunVxqt({"info", silent, "--json"});
  ASSERT_TRUE(v.Exited(0)) << v.Describe();
  EXPECT_EQ(v.out.find("Audio Output"), std::string::npos) << v.out;
  // 2 seconds in 100 ns steps. The checks for this movie look for parts of the output only, as its
  // layout is settled by the full comparison above.
  EXPECT_NE(v.out.find("\"duration\": 20000000, "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("}], \"source_audio_format\": null, \"tracks\": [{"), std::string::npos) << v.out;
}

TEST_F(E2e, ProgressBarShowsOnlyOnATerminal) {
  const std::string movie = AvMovie();
  ToolResult bar = RunVxqtOnTerminal({"decode", movie});
  // Some machines cannot open a pseudo-terminal. That one failure skips the test; any other result
  // goes on to the checks.
  if (bar.exitCode == -1 && bar.err == kNoPseudoTerminal) GTEST_SKIP() << "this machine gives no pseudo-terminal";
  ASSERT_TRUE(bar.Exited(0)) << bar.Describe();
  EXPECT_EQ(bar.err.rfind("\r[", 0), 0u) << bar.err;
  EXPECT_NE(bar.err.find(" / 3.00 s"), std::string::npos) << bar.err;
  // Cleared before the summary, so the terminal is left clean.
  const std::string clear = "\r\033[K";
  // Makes sure that the subtraction below cannot wrap around on a short output.
  ASSERT_GE(bar.err.size(), clear.size());
  EXPECT_EQ(bar.err.substr(bar.err.size() - clear.size()), clear);
  EXPECT_NE(bar.out.find("frames        90\n"), std::string::npos) << bar.out;

  ToolResult quiet = RunVxqtOnTerminal({"decode", movie, "--quiet"});
  ASSERT_TRUE(quiet.Exited(0)) << quiet.Describe();
  // --quiet has to win over the terminal: no bar on stderr and no summary on stdout.
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");

  // An error on a terminal is still the one line alone.
  const std::string missing = m_dir / "missing.mov";
  ToolResult fail = RunVxqtOnTerminal({"decode", missing});
  EXPECT_TRUE(fail.Exited(1)) << fail.Describe();
  // The terminal turns the newline into \r\n, while the table of errors, read without a terminal,
  // expects a bare \n. Comparing all of stderr also shows that no bar was drawn before the error.
  EXPECT_EQ(fail.err, "vxqt: cannot load " + missing + ": E_FAIL (0x80004005): " + kMissing + "\r\n");
}

// --- Registration and errors ----------------------------------------------------

TEST_F(E2e, RegisterWritesTheExtensionEntryAndUnregisterRemovesIt) {
  // Reads the entry within the test process, which uses the same registry file as the tools it
  // runs. A missing key and a missing value both give an empty string.
  auto sourceFilter = [] {
    HKEY key = nullptr;
    std::string value;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Media Type\\Extensions\\.mov", 0, KEY_READ, &key) == ERROR_SUCCESS) {
      char text[64] = {};
      // One byte less than the zeroed buffer holds, so the text stays terminated even if the
      // stored value has no zero of its own.
      DWORD size = sizeof text - 1, type = 0;
      if (RegQueryValueExA(key, "Source Filter", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
          ERROR_SUCCESS)
        value = text;
      RegCloseKey(key);
    }
    return value;
  };
  // The entry is there before this test registers anything itself; the set-up has done so. The
  // call that follows therefore checks that registering a second time succeeds too.
  EXPECT_EQ(sourceFilter(), "{E41C6AFE-738D-4A56-957C-C352F41B3275}");
  ToolResult again = RunVxqt({"register"});
  ASSERT_TRUE(again.Exited(0)) << again.Describe();
  EXPECT_EQ(again.out, "registered " + ModulePath() + " in " + std::string(std::getenv("VXQT_REGISTRY")) +
                           ": S_OK (0x00000000)\n");
  ToolResult u = RunVxqt({"unregister"});
  ASSERT_TRUE(u.Exited(0)) << u.Describe();
  EXPECT_NE(u.out.find("unregistered"), std::string::npos);
  // Empty means that the entry is gone, not merely that the tool reported success.
  EXPECT_EQ(sourceFilter(), "");
  // Without a registration only --module finds the filter.
  const std::string movie = AvMovie();
  ToolResult none = RunVxqt({"info", movie});
  EXPECT_TRUE(none.Exited(1)) << none.Describe();
  EXPECT_EQ(none.err, "vxqt: no source filter for " + movie +
                          ": REGDB_E_CLASSNOTREG (0x80040154): no source filter registered in " +
                          std::string(std::getenv("VXQT_REGISTRY")) + ": run `vxqt register`\n");
  // The same movie right after the failure above, so the option alone makes the difference.
  ToolResult direct = RunVxqt({"info", movie, "--module", ModulePath()});
  EXPECT_TRUE(direct.Exited(0)) << direct.Describe();
}

// The extension's "Source Filter" names the class the tool creates.
TEST_F(E2e, TheExtensionEntryChoosesTheSourceClass) {
  // Creating a key that exists opens it, so this also replaces the .mov entry that registering
  // wrote.
  auto setSourceFilter = [](const std::string& ext, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ("Media Type\\Extensions\\" + ext).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a string value includes its closing zero, hence the + 1.
    EXPECT_EQ(RegSetValueExA(key, "Source Filter", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  const std::string movie = AvMovie();
  const std::string renamed = m_dir / "movie.qtx";
  // A copy with the same content, so that only the extension can decide which entry is used.
  fs::copy_file(movie, renamed);
  const std::string qtsrc = "{E41C6AFE-738D-4A56-957C-C352F41B3275}";
  struct Case {
    const char* name;
    std::string ext, value, file;
    std::vector<std::string> extra;
    int exit;
    // The whole of stderr. It is empty for the cases that succeed, which must print nothing there.
    std::string err;
  };
  const Case cases[] = {
      {"a class that is not registered",
       ".mov",
       "{0B2F3E58-6A2D-4C39-8E0B-5C7A1D9E4F21}",
       movie,
       {},
       1,
       "vxqt: no source filter for " + movie + ": REGDB_E_CLASSNOTREG (0x80040154): no source filter registered in " +
           std::string(std::getenv("VXQT_REGISTRY")) + ": run `vxqt register`\n"},
      {"an entry that is no class id",
       ".mov",
       "QuickTime",
       movie,
       {},
       1,
       "vxqt: no source filter for " + movie +
           ": CO_E_CLASSSTRING (0x800401F3): the registry's source filter entry for the file's extension is not a "
           "class id\n"},
      {"--module does not ask the registry", ".mov", "QuickTime", movie, {"--module", ModulePath()}, 0, ""},
      {"another extension naming the filter", ".qtx", qtsrc, renamed, {}, 0, ""},
      {"the extension's case does not matter", ".QTX", qtsrc, renamed, {}, 0, ""},
  };
  // Entries stay in the registry from one case to the next, so each case writes the one it depends
  // on before the tool runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setSourceFilter(c.ext, c.value);
    ToolResult r = RunVxqt(Cat({"info", c.file}, c.extra));
    EXPECT_TRUE(r.Exited(c.exit)) << r.Describe();
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(E2e, ErrorsAreOneLineAndUsageErrorsShowTheUsage) {
  const std::string text = m_dir / "notes.mov";
  { std::ofstream(text) << "not a movie at all\n"; }
  const std::string missing = m_dir / "missing.mov";
  const std::string empty = m_dir / "empty.mov";
  { std::ofstream{empty}; }
  // A FIFO with no writer: opening it must not wait for one.
  const std::string fifo = m_dir / "fifo.mov";
  // Nothing ever writes to it: a tool that waited in open would not come back by itself and would
  // run into the time limit given below.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string movie = AvMovie();
  struct Case {
    std::vector<std::string> args;
    // 1 where the work itself failed, 2 where the command line or a position in it was refused.
    int exit;
    std::string err;  // the whole of stderr, or its start for usage errors
  };
  const Case cases[] = {
      // The reason follows the code, where the filter gives one.
      {{"info", missing}, 1, "vxqt: cannot load " + missing + ": E_FAIL (0x80004005): " + kMissing + "\n"},
      {{"decode", missing, "--quiet"}, 1, "vxqt: cannot load " + missing + ": E_FAIL (0x80004005): " + kMissing + "\n"},
      {{"decode", text}, 1, "vxqt: cannot load " + text + ": E_FAIL (0x80004005): file: no movie atom\n"},
      {{"info", empty}, 1, "vxqt: cannot load " + empty + ": E_FAIL (0x80004005): file: no movie atom\n"},
      {{"decode", fifo},
       1,
       "vxqt: cannot load " + fifo +
           ": E_FAIL (0x80004005): it is a FIFO, not a movie file (movies are read from regular files)\n"},
      {{"info", m_dir.Path()},
       1,
       "vxqt: cannot load " + m_dir.Path() + ": E_FAIL (0x80004005): it is a folder, not a movie file\n"},
      // Positions past the end are refused before anything runs.
      {{"decode", movie, "--start", "10", "--quiet"},
       2,
       "vxqt: --start: 10.000 s is past the end of the movie (3.000 s)\n"},
      {{"decode", movie, "--seek", "5:100", "--quiet"},
       2,
       "vxqt: --seek: 100.000 s is past the end of the movie (3.000 s)\n"},
      {{"info", AvMovie(), "--module", m_dir / "nothing.ax"}, 1, "vxqt: cannot load module " + (m_dir / "nothing.ax")},
      {{"register", "--module", m_dir / "nothing.ax"}, 1, "vxqt: cannot load module " + (m_dir / "nothing.ax")},
      {{}, 2, "vxqt: no command\nusage:"},
      {{"show", "x.mov"}, 2, "vxqt: unknown command 'show'\nusage:"},
      {{"decode"}, 2, "vxqt: decode needs a FILE\nusage:"},
      {{"decode", "x.mov", "--rate", "fast"}, 2, "vxqt: --rate: 'fast' is not a number\nusage:"},
      {{"decode", "x.mov", "--rate", "0"},
       2,
       "vxqt: --rate: 0 is not a rate the filter plays (give a number above 0)\nusage:"},
      {{"decode", "x.mov", "--seek", "5"}, 2, "vxqt: --seek: '5' is not N:SEC\nusage:"},
      {{"decode", "x.mov", "--wav"}, 2, "vxqt: --wav needs a value\nusage:"},
      {{"decode", "x.mov", "--frames="}, 2, "vxqt: --frames needs a path\nusage:"},
      {{"decode", "x.mov", "--stop", "1e300"}, 2, "vxqt: --stop: '1e300' is not a number of seconds\nusage:"},
      {{"decode", "x.mov", "--seek", "-1:2"}, 2, "vxqt: --seek: '-1:2' is not N:SEC\nusage:"},
      {{"decode", "x.mov", "--quiet=yes"}, 2, "vxqt: --quiet takes no value\nusage:"},
      {{"decode", "x.mov", "y.mov"}, 2, "vxqt: unexpected argument 'y.mov'\nusage:"},
      {{"info", "x.mov", "--wav", "a.wav"}, 2, "vxqt: unknown option '--wav' for info\nusage:"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // The limit turns a tool that hangs, as one might on the FIFO, into a failed case instead of a
    // stuck test run.
    ToolResult r = RunVxqt(c.args, std::chrono::seconds(30));
    EXPECT_TRUE(r.Exited(c.exit)) << r.Describe();
    // Only as much of stderr is compared as the case spells out, since the usage text after a
    // wrong command line is long. The module errors too give only their start, leaving the
    // loader's reason open.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    // Together with the comparison above, one newline in all means that nothing follows the
    // message.
    if (c.exit == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // Help that was asked for is no error: it goes to stdout with exit code 0, while the same text
  // after a wrong command line goes to stderr with 2.
  ToolResult help = RunVxqt({"--help"});
  EXPECT_TRUE(help.Exited(0));
  EXPECT_EQ(help.out.rfind("usage: vxqt info", 0), 0u);
  // Each command's help lists its own options, the environment and the exit codes.
  for (const auto& [command, has, hasNot] :
       {std::tuple<const char*, const char*, const char*>{"decode", "\n  --duration SEC ", "--json"},
        {"info", "\n  --json ", "--wav"},
        {"register", "\n  --module PATH ", "--start"}}) {
    SCOPED_TRACE(command);
    ToolResult h = RunVxqt({command, "--help"});
    EXPECT_TRUE(h.Exited(0)) << h.Describe();
    // The text looked for begins with a newline and two spaces, so the option has to stand at the
    // start of its own line in the list and not merely be mentioned somewhere.
    EXPECT_NE(h.out.find(has), std::string::npos) << h.out;
    // An option that belongs to another command, which shows that the lists are kept apart.
    EXPECT_EQ(h.out.find(hasNot), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("\nenvironment:\n  VXQT_REGISTRY "), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("\nexit codes:\n  0 "), std::string::npos) << h.out;
  }
  ToolResult version = RunVxqt({"--version"});
  EXPECT_TRUE(version.Exited(0));
  EXPECT_EQ(version.out.rfind("vxqt ", 0), 0u) << version.out;
}

TEST_F(E2e, AnOutputThatCannotBeWrittenIsNamed) {
  // The folder does not exist and the tool is expected to fail rather than create it.
  const std::string bad = m_dir / "no-such-folder/out.wav";
  ToolResult r = RunVxqt({"decode", AvMovie(), "--wav", bad, "--quiet"});
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  // The message must name the path. What follows the colon is the reason, which is not compared.
  EXPECT_EQ(r.err.rfind("vxqt: cannot write " + bad + ": ", 0), 0u) << r.err;
}

}  // namespace
