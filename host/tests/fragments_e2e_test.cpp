// Fragmented movies end to end: what ffmpeg writes with each -movflags
// fragment layout goes through the registered module and is compared with
// ffmpeg's decode of the same file; seeking, stop and rate on a fragmented
// movie give what they give on its unfragmented twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "host/tests/e2e_support.h"
#include "testsupport/ffmpeg_fixture.h"

namespace fs = std::filesystem;
using namespace vxqt::host;
using namespace vxqt::host::test;

namespace vxqt::host {
// Records print as their fields, not their bytes.
void PrintTo(const LogRecord& r, std::ostream* os) {
  auto v = [](const auto& o) { return o ? std::to_string(*o) : std::string("-"); };
  *os << r.pin << " " << LogEventName(r.event) << " " << v(r.start) << " " << v(r.stop) << " " << v(r.mstart) << " "
      << v(r.mstop) << " " << v(r.length);
}
}  // namespace vxqt::host

namespace {

constexpr int kWidth = 160, kHeight = 120;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kInputs = {
    "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=2", "-f", "lavfi", "-i",
    "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=44100:d=2"};
const std::vector<std::string> kTimeScales = {"-movie_timescale", "600", "-video_track_timescale", "600"};

struct Codecs {
  const char* name;
  const char* ext;
  std::vector<std::string> args;
  bool pcm;  // the sound is PCM: exact; else by signal-to-noise
};
// H.264 without B-frames, so ffmpeg's frame times start at 0 (it writes no
// edit list in fragments; with B-frames see TwinWithBFrames below).
const Codecs kH264Aac = {"h264_aac", ".mp4", {"-c:v", "libx264", "-bf", "0", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac"}, false};
const Codecs kProresPcm = {"prores_pcm", ".mov", {"-c:v", "prores_ks", "-profile:v", "2", "-c:a", "pcm_s16le"}, true};

const char* const kLayouts[] = {
    "frag_keyframe",
    "frag_keyframe+empty_moov",
    "frag_keyframe+separate_moof",
    "frag_keyframe+empty_moov+omit_tfhd_offset",
    "frag_keyframe+empty_moov+default_base_moof",
};

std::string LayoutName(const std::string& flags) {
  std::string s = flags;
  std::replace(s.begin(), s.end(), '+', '_');
  return s;
}

std::string FragmentedMovie(const Codecs& c, const std::string& flags) {
  return vxqt::test::MakeMovie("frag_" + std::string(c.name) + "_" + LayoutName(flags) + c.ext,
                               Cat(Cat(Cat(kInputs, c.args), kTimeScales), {"-movflags", flags}));
}

class Fragments : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
  }
  TempDir m_dir;
};

double WorstPsnr(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& ref, int w, int h) {
  const size_t frame = size_t(w) * h * 4;
  std::vector<uint8_t> upright(frame);
  double worst = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i * frame < ours.size() && (i + 1) * frame <= ref.size(); ++i) {
    const uint8_t* f = ours.data() + i * frame;
    for (int row = 0; row < h; ++row) std::memcpy(upright.data() + size_t(row) * w * 4, f + size_t(h - 1 - row) * w * 4, size_t(w) * 4);
    worst = std::min(worst, vxqt::test::PsnrBgr(upright.data(), ref.data() + i * frame, size_t(w) * h));
  }
  return worst;
}

// --- Every layout, against ffmpeg -----------------------------------------------

struct LayoutCase {
  Codecs codecs;
  std::string flags;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.codecs.name << " " << c.flags; }

class FragmentLayouts : public Fragments, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(FragmentLayouts, FramesTimesPixelsAndSoundMatchFfmpeg) {
  const LayoutCase& c = GetParam();
  const std::string movie = FragmentedMovie(c.codecs, c.flags);
  ASSERT_FALSE(movie.empty());
  const std::string raw = m_dir / "video.raw", wav = m_dir / "out.wav", log = m_dir / "log.tsv";
  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--wav", wav, "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();

  // Every frame at ffprobe's time (600 units a second in these movies).
  ProbedFrames probe = ProbeVideoFrames(movie);
  ASSERT_EQ(probe.timeBaseDen, 600);
  ASSERT_EQ(probe.pts.size(), 60u);
  std::vector<LogRecord> records = ReadLog(log);
  std::vector<LogRecord> video = PinRecords(records, "video", LogEvent::kSample);
  ASSERT_EQ(video.size(), probe.pts.size());
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(video[i].start, probe.pts[i] * 10000000 / 600);
    if (i + 1 < video.size()) {
      EXPECT_EQ(video[i].stop, probe.pts[i + 1] * 10000000 / 600);
    }
    EXPECT_EQ(video[i].length, int32_t(kFrameBytes));
  }
  // The whole two seconds: the movie header alone knows only the movie atom's part.
  EXPECT_GE(video.back().stop.value_or(0), 20000000);

  std::vector<uint8_t> ours = ReadFile(raw);
  std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, {"-fps_mode", "passthrough"});
  ASSERT_EQ(ours.size(), video.size() * kFrameBytes);
  ASSERT_EQ(ref.size(), ours.size());
  EXPECT_GE(WorstPsnr(ours, ref, kWidth, kHeight), 45.0);

  std::optional<WavContents> w = ReadWav(wav);
  ASSERT_TRUE(w);
  std::vector<uint8_t> pcm = vxqt::test::DecodeS16(movie, 2);
  if (c.codecs.pcm) {
    ASSERT_EQ(w->data.size(), pcm.size());
    EXPECT_TRUE(w->data == pcm) << "first difference at byte "
                                << (std::mismatch(pcm.begin(), pcm.end(), w->data.begin()).first - pcm.begin());
  } else {
    EXPECT_GE(w->data.size(), 44100u * 2 * 4);
    EXPECT_GE(SnrS16(pcm, w->data), 30.0);
  }
}

std::vector<LayoutCase> AllLayouts() {
  std::vector<LayoutCase> v;
  for (const Codecs* c : {&kH264Aac, &kProresPcm})
    for (const char* f : kLayouts) v.push_back({*c, f});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Movflags, FragmentLayouts, ::testing::ValuesIn(AllLayouts()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           return std::string(info.param.codecs.name) + "_" + LayoutName(info.param.flags);
                         });

// --- Seeking, stop and rate: as on the unfragmented twin -------------------------

// The records of one pin from its first flush on (what came before a seek
// depends on how far the pin got meanwhile), or all of them.
std::vector<LogRecord> FromFirstFlush(const std::vector<LogRecord>& log, const std::string& pin) {
  std::vector<LogRecord> p = PinRecords(log, pin);
  auto flush = std::find_if(p.begin(), p.end(), [](const LogRecord& x) { return x.event == LogEvent::kBeginFlush; });
  if (flush != p.end()) p.erase(p.begin(), flush);
  return p;
}

struct Decoded {
  std::vector<LogRecord> video, audio;
  std::vector<uint8_t> frames, sound;
};

Decoded Decode(const std::string& movie, const std::vector<std::string>& options, const std::string& dir, bool audio) {
  const std::string raw = dir + "/v.raw", wav = dir + "/a.wav", log = dir + "/log.tsv";
  std::vector<std::string> args = {"decode", movie, "--video", raw, "--log", log, "--quiet"};
  if (audio) args = Cat(args, {"--wav", wav});
  ToolResult r = RunVxqt(Cat(args, options));
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  Decoded d;
  const auto records = ReadLog(log);
  d.video = FromFirstFlush(records, "video");
  d.audio = FromFirstFlush(records, "audio");
  d.frames = ReadFile(raw);
  if (audio) {
    if (auto w = ReadWav(wav)) d.sound = w->data;
  }
  return d;
}

const std::vector<std::vector<std::string>> kPositionings = {
    {},
    {"--start", "0.5", "--stop", "1.5", "--rate", "2"},
    {"--start", "1.23", "--rate", "0.5"},
    {"--seek", "10:1.01"},
    {"--seek", "5:0.4", "--stop", "1.7"},
};

void ExpectSameAsTwin(const std::string& fragmented, const std::string& twin, const std::string& dir, bool audio) {
  for (const auto& options : kPositionings) {
    std::string what;
    for (const auto& o : options) what += o + " ";
    SCOPED_TRACE("options: " + what);
    Decoded a = Decode(fragmented, options, dir + "/a", audio);
    Decoded b = Decode(twin, options, dir + "/b", audio);
    ASSERT_FALSE(a.video.empty());
    EXPECT_EQ(a.video, b.video);
    EXPECT_TRUE(a.frames == b.frames);
    if (audio) {
      ASSERT_FALSE(a.audio.empty());
      EXPECT_EQ(a.audio, b.audio);
      // What a seek while running flushes depends on how far the pin got;
      // the file then holds it too.
      if (std::find(options.begin(), options.end(), "--seek") == options.end()) {
        EXPECT_TRUE(a.sound == b.sound);
      }
    }
  }
}

TEST_F(Fragments, SeekStopAndRateAsOnTheUnfragmentedTwin) {
  for (const char* flags : kLayouts) {
    SCOPED_TRACE(flags);
    const std::string movie = FragmentedMovie(kProresPcm, flags);
    ASSERT_FALSE(movie.empty());
    // The same samples in one movie atom.
    const std::string twin = vxqt::test::MakeMovie("frag_twin_" + LayoutName(flags) + ".mov",
                                                   {"-i", movie, "-c", "copy", "-movie_timescale", "600"});
    ASSERT_FALSE(twin.empty());
    fs::create_directories(m_dir / "a");
    fs::create_directories(m_dir / "b");
    ExpectSameAsTwin(movie, twin, m_dir.Path(), /*audio=*/true);
  }
}

// H.264 with B-frames: fragments carry composition offsets and no edit list,
// like a movie written without one; both run to the last picture's end
// (the twin's header gives the decode length).
TEST_F(Fragments, TwinWithBFrames) {
  const std::string movie = vxqt::test::MakeMovie(
      "frag_h264_bframes.mp4", Cat(Cat(kInputs, {"-c:v", "libx264", "-bf", "2", "-g", "15", "-pix_fmt", "yuv420p", "-an"}),
                                   Cat(kTimeScales, {"-movflags", "frag_keyframe+empty_moov+default_base_moof"})));
  ASSERT_FALSE(movie.empty());
  const std::string twin = vxqt::test::MakeMovie("frag_h264_bframes_twin.mp4",
                                                 {"-i", movie, "-c", "copy", "-use_editlist", "0", "-movie_timescale", "600"});
  ASSERT_FALSE(twin.empty());
  fs::create_directories(m_dir / "a");
  fs::create_directories(m_dir / "b");
  ExpectSameAsTwin(movie, twin, m_dir.Path(), /*audio=*/false);
}

// --- A fragment that starts earlier than the one before ends -------------------

// The third of five fragments (12 pictures each, at 600 a second) has its
// decode time moved back by 6 pictures, as a restarted stream writes it: it
// plays from there, in place of the 6 pictures it overlaps, and all after it
// keeps its time, so the frame times are ffprobe's. In the overlap ffmpeg
// decodes the later fragment's pictures without showing them and shows the
// earlier ones; here the later fragment's are shown, the pictures the
// unedited movie has at the fragment's own times.
TEST_F(Fragments, AFragmentThatStartsEarlierReplacesWhatItOverlaps) {
  const std::string whole = vxqt::test::MakeMovie(
      "frag_restart.mp4", Cat(Cat({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2"},
                                  {"-c:v", "libx264", "-bf", "0", "-g", "12", "-pix_fmt", "yuv420p"}),
                              Cat(kTimeScales, {"-movflags", "frag_keyframe+empty_moov+default_base_moof"})));
  ASSERT_FALSE(whole.empty());
  std::vector<uint8_t> bytes = ReadFile(whole);
  std::vector<size_t> tfdts;
  for (size_t i = 4; i + 16 <= bytes.size(); ++i)
    if (std::memcmp(&bytes[i], "tfdt", 4) == 0 && bytes[i + 4] == 1) tfdts.push_back(i + 8);
  ASSERT_EQ(tfdts.size(), 5u);
  constexpr int64_t kPicture = 24, kBack = 6 * kPicture;
  uint8_t* at = &bytes[tfdts[2]];
  int64_t tfdt = 0;
  for (int k = 0; k < 8; ++k) tfdt = (tfdt << 8) | at[k];
  ASSERT_EQ(tfdt, 24 * kPicture);
  tfdt -= kBack;
  for (int k = 7; k >= 0; --k, tfdt >>= 8) at[k] = uint8_t(tfdt);
  const std::string movie = m_dir / "restart.mp4";
  {
    FILE* f = std::fopen(movie.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }

  const std::string raw = m_dir / "v.raw", log = m_dir / "log.tsv";
  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const ProbedFrames probe = ProbeVideoFrames(movie);
  ASSERT_EQ(probe.timeBaseDen, 600);
  ASSERT_EQ(probe.pts.size(), 44u);  // 0 to 696, then 864 on: the fragment after it keeps its time
  const std::vector<LogRecord> video = PinRecords(ReadLog(log), "video", LogEvent::kSample);
  ASSERT_EQ(video.size(), probe.pts.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].start, probe.pts[i] * 10000000 / 600) << "frame " << i;
    if (i + 1 < video.size()) {
      EXPECT_EQ(video[i].stop, probe.pts[i + 1] * 10000000 / 600) << "frame " << i;
    }
  }

  const std::vector<uint8_t> ours = ReadFile(raw);
  const std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, {"-fps_mode", "passthrough"});
  const std::vector<uint8_t> unedited = vxqt::test::DecodeBgra(whole, {"-fps_mode", "passthrough"});
  ASSERT_EQ(ours.size(), video.size() * kFrameBytes);
  ASSERT_EQ(ref.size(), ours.size());
  ASSERT_EQ(unedited.size(), 50 * kFrameBytes);
  for (size_t i = 0; i < video.size(); ++i) {
    // Pictures 18 to 23 are the moved fragment's first six: the unedited 24 to 29.
    const bool overlap = i >= 18 && i < 24;
    const std::vector<uint8_t> frame(ours.begin() + long(i * kFrameBytes), ours.begin() + long((i + 1) * kFrameBytes));
    const std::vector<uint8_t>& want = overlap ? unedited : ref;
    const size_t k = overlap ? i + 6 : i;
    const std::vector<uint8_t> one(want.begin() + long(k * kFrameBytes), want.begin() + long((k + 1) * kFrameBytes));
    EXPECT_GE(WorstPsnr(frame, one, kWidth, kHeight), 45.0) << "frame " << i;
  }
}

// --- A fragmented movie of the corpus --------------------------------------------

TEST_F(Fragments, Bento4FragmentedMovieDecodesLikeFfmpeg) {
  const std::string movie = std::string(VXQT_CORPUS_DIR) + "/files/axiomatic-systems_Bento4__Test_Data_video-h264-002.mp4";
  if (!fs::exists(movie)) GTEST_SKIP() << "no corpus at " << movie;
  const std::string raw = m_dir / "v.raw", wav = m_dir / "a.wav", log = m_dir / "log.tsv";
  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--wav", wav, "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<LogRecord> video = PinRecords(ReadLog(log), "video", LogEvent::kSample);
  ASSERT_EQ(video.size(), 54u);
  // Its edit list (media time 2000 of 30000, duration 0: "to the end")
  // starts the first frame at 0, like ffmpeg's times; the movie's times are
  // in 1/1000 s, so each start is ffprobe's time rounded up to one.
  ProbedFrames probe = ProbeVideoFrames(movie);
  ASSERT_EQ(probe.pts.size(), 54u);
  for (size_t i = 0; i < video.size(); ++i) {
    const int64_t units = (probe.pts[i] * 1000 * probe.timeBaseNum + probe.timeBaseDen - 1) / probe.timeBaseDen;
    EXPECT_EQ(video[i].start, units * 10000) << "frame " << i;
  }
  std::vector<uint8_t> ours = ReadFile(raw);
  std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, {"-fps_mode", "passthrough"});
  ASSERT_EQ(ours.size(), 54u * 160 * 120 * 4);
  ASSERT_EQ(ref.size(), ours.size());
  EXPECT_GE(WorstPsnr(ours, ref, 160, 120), 45.0);
  // All of ffmpeg's AAC decode, and nothing past the movie's end ('mehd'
  // 3.623 s; the track's open-ended edit reaches it).
  std::optional<WavContents> w = ReadWav(wav);
  ASSERT_TRUE(w);
  std::vector<uint8_t> pcm = vxqt::test::DecodeS16(movie, 2);
  EXPECT_GE(w->data.size(), pcm.size());
  EXPECT_LE(w->data.size() / 4, uint64_t(std::llround(3.623 * 22050)));
  EXPECT_GE(SnrS16(pcm, w->data), 30.0);
}

}  // namespace
