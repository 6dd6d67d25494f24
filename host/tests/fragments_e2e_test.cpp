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
#include <fstream>
#include <limits>
#include <sstream>

#include "host/tests/e2e_support.h"
#include "host/tests/module_test.h"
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

class Fragments : public ModuleTest {};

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
// unedited movie has at the fragment's own times. (A stream without
// B-frames; the same restart in B-frame streams is the Restarted table's.)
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

// --- Fragments that start earlier in streams that reorder their pictures ---------

namespace restart {

constexpr int kSide = 64;
constexpr size_t kBytes = size_t(kSide) * kSide * 4;
constexpr int64_t kTicks = 24;  // a picture, at 25 a second in 600ths

struct Packet {
  int64_t pts, dts;
};

std::vector<Packet> ProbePackets(const std::string& file) {
  const std::vector<uint8_t> out = vxqt::test::RunCapture(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts", "-of", "csv=p=0", file});
  std::vector<Packet> v;
  std::istringstream lines(std::string(out.begin(), out.end()));
  std::string line;
  while (std::getline(lines, line)) {
    long long pts = 0, dts = 0;
    if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts) == 2) v.push_back({pts, dts});
  }
  return v;
}

// Where each 'tfdt' keeps its time, and the time.
struct Tfdt {
  size_t at;
  bool wide;
  int64_t time;
  uint32_t track;  // of the 'tfhd' before it
};

std::vector<Tfdt> FindTfdts(const std::vector<uint8_t>& b) {
  std::vector<Tfdt> v;
  uint32_t track = 0;
  for (size_t i = 4; i + 16 <= b.size(); ++i) {
    if (std::memcmp(&b[i], "tfhd", 4) == 0) track = uint32_t(b[i + 8]) << 24 | b[i + 9] << 16 | b[i + 10] << 8 | b[i + 11];
    if (std::memcmp(&b[i], "tfdt", 4) != 0) continue;
    Tfdt t{i + 8, b[i + 4] == 1, 0, track};
    for (int k = 0; k < (t.wide ? 8 : 4); ++k) t.time = (t.time << 8) | b[t.at + k];
    v.push_back(t);
  }
  return v;
}

void SetTfdt(std::vector<uint8_t>* b, const Tfdt& t, int64_t time) {
  for (int k = (t.wide ? 8 : 4) - 1; k >= 0; --k, time >>= 8) (*b)[t.at + k] = uint8_t(time);
}

struct Case {
  const char* name;
  std::vector<std::string> encode;
  std::vector<std::string> mux;
  size_t fragment;      // the fragment whose decode time moves
  int64_t delta;        // by this much; back when negative
  bool onward = false;  // the fragments after it move too: a jump
  bool negative = false;  // composition offsets below zero: shown as written, from 0 (ffmpeg moves them later)
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kBf3 = {"-c:v", "libx264", "-bf", "3", "-x264-params", "b-pyramid=normal", "-pix_fmt", "yuv420p"};
const std::vector<std::string> kBf2 = {"-c:v", "libx264", "-bf", "2", "-x264-params", "b-pyramid=none", "-pix_fmt", "yuv420p"};
const std::vector<std::string> kHevc = {"-c:v", "libx265", "-x265-params", "bframes=3:b-pyramid=1:log-level=error",
                                        "-tag:v", "hvc1", "-pix_fmt", "yuv420p"};

std::vector<std::string> Flags(const char* f) { return {"-movflags", f}; }

// A key frame every 12 pictures; fragments at each (or, with -frag_size,
// wherever 3000 bytes are reached: fragments that hold part of a GOP and
// start at a picture that refers to the fragment before).
const Case kCases[] = {
    {"bf3_pyramid_mid", kBf3, Flags("frag_keyframe+empty_moov+default_base_moof"), 2, -6 * kTicks},
    {"bf3_pyramid_far_back", kBf3, Flags("frag_keyframe+empty_moov+default_base_moof"), 3, -18 * kTicks},
    {"bf3_back_to_the_start", kBf3, Flags("frag_keyframe+empty_moov+default_base_moof"), 3, -36 * kTicks},
    {"bf3_back_over_34_pictures", kBf3, Flags("frag_keyframe+empty_moov+default_base_moof"), 3, -34 * kTicks},
    {"bf2_into_the_movie_atom", kBf2, Flags("frag_keyframe"), 0, -6 * kTicks},
    {"bf3_separate_moof", kBf3, Flags("frag_keyframe+separate_moof"), 1, -6 * kTicks},
    {"bf3_dash", kBf3, Flags("dash"), 2, -4 * kTicks},
    {"bf3_part_of_a_gop", kBf3, Cat(Flags("empty_moov+default_base_moof"), {"-frag_size", "3000"}), 1, -2 * kTicks},
    {"bf3_part_of_a_gop_later", kBf3, Cat(Flags("empty_moov+default_base_moof"), {"-frag_size", "3000"}), 4, -3 * kTicks},
    // The same cut without B-frames: a P picture that refers to the fragment before.
    {"bf0_part_of_a_gop", {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p"},
     Cat(Flags("empty_moov+default_base_moof"), {"-frag_size", "3000"}), 1, -2 * kTicks},
    {"bf3_cmaf", kBf3, Flags("cmaf"), 2, -6 * kTicks, false, true},
    {"bf3_jump_onward", kBf3, Flags("frag_keyframe+empty_moov+default_base_moof"), 2, 10 * kTicks, true},
    {"hevc_open_gop", kHevc, Flags("frag_keyframe+empty_moov+default_base_moof"), 2, -6 * kTicks},
};

bool HasEncoder(const std::string& name) {
  static const std::string list = [] {
    const std::vector<uint8_t> out = vxqt::test::RunCapture({"ffmpeg", "-hide_banner", "-encoders"});
    return std::string(out.begin(), out.end());
  }();
  return list.find(" " + name + " ") != std::string::npos;
}

// A picture shown: from when, and which of the unedited movie's (display order).
struct Shown {
  int64_t time;
  size_t picture;
};

// What the edited movie shows: each fragment's pictures at their times
// moved with it; a fragment that starts earlier takes the place of the
// earlier pictures shown from where its own are first shown on.
std::vector<Shown> Presentation(const std::vector<Packet>& packets, const std::vector<Tfdt>& tfdts, const Case& c) {
  std::vector<int64_t> order;
  for (const Packet& p : packets) order.push_back(p.pts);
  std::sort(order.begin(), order.end());
  const int64_t shift = c.negative ? -order.front() : 0;
  auto owner = [&](int64_t dts) {  // -1: the movie atom's samples
    int o = -1;
    for (size_t f = 0; f < tfdts.size(); ++f)
      if (tfdts[f].time <= dts) o = int(f);
    return o;
  };
  std::vector<Shown> shown;
  for (int o = -1; o < int(tfdts.size()); ++o) {
    const bool moves = o == int(c.fragment) || (c.onward && o > int(c.fragment));
    const int64_t delta = moves ? c.delta : 0;
    std::vector<Shown> own;
    for (const Packet& p : packets)
      if (owner(p.dts) == o)
        own.push_back(
            {p.pts + delta + shift, size_t(std::lower_bound(order.begin(), order.end(), p.pts) - order.begin())});
    if (own.empty()) continue;
    if (o == int(c.fragment) && c.delta < 0) {
      const int64_t from = std::min_element(own.begin(), own.end(), [](auto& a, auto& b) { return a.time < b.time; })->time;
      std::erase_if(shown, [&](const Shown& s) { return s.time >= from; });
    }
    shown.insert(shown.end(), own.begin(), own.end());
  }
  std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.time < b.time; });
  // Before the first picture's time, that picture is held from 0.
  if (!shown.empty() && shown.front().time > 0) shown.insert(shown.begin(), {0, shown.front().picture});
  return shown;
}

class Restarted : public Fragments, public ::testing::WithParamInterface<Case> {};

void ExpectPicture(const std::vector<uint8_t>& ours, size_t i, const std::vector<uint8_t>& ref, size_t picture) {
  ASSERT_LE((i + 1) * kBytes, ours.size());
  ASSERT_LE((picture + 1) * kBytes, ref.size());
  std::vector<uint8_t> frame(ours.begin() + long(i * kBytes), ours.begin() + long((i + 1) * kBytes));
  std::vector<uint8_t> want(ref.begin() + long(picture * kBytes), ref.begin() + long((picture + 1) * kBytes));
  EXPECT_GE(WorstPsnr(frame, want, kSide, kSide), 45.0) << "frame " << i << " is not picture " << picture;
}

// Every picture at its time, and after a start inside each fragment the
// picture shown there first, stamped with its time. ffmpeg differs in the
// overlap on purpose: it decodes the moved fragment's first samples unseen
// and shows the earlier pictures there (some times twice); QuickTime's
// presentation here shows the fragment from where it is placed, so the
// pictures are compared with ffmpeg's decode of the unedited movie.
TEST_P(Restarted, ShowsEachFragmentWhereItsDecodeTimePlacesIt) {
  const Case& c = GetParam();
  if (!HasEncoder(c.encode[1])) GTEST_SKIP() << "this ffmpeg has no " << c.encode[1];
  const std::string whole = vxqt::test::MakeMovie(
      std::string("frag_restart_") + c.name + ".mp4",
      Cat(Cat(Cat({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=2", "-g", "12"}, c.encode),
              {"-movie_timescale", "600", "-video_track_timescale", "600", "-an"}),
          c.mux));
  ASSERT_FALSE(whole.empty());
  std::vector<uint8_t> bytes = ReadFile(whole);
  const std::vector<Tfdt> tfdts = FindTfdts(bytes);
  ASSERT_GT(tfdts.size(), c.fragment + 1);
  for (size_t f = c.fragment; f < tfdts.size() && (f == c.fragment || c.onward); ++f)
    SetTfdt(&bytes, tfdts[f], tfdts[f].time + c.delta);
  const std::string movie = m_dir / "restarted.mp4";
  std::ofstream(movie, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));

  const std::vector<Packet> packets = ProbePackets(whole);
  ASSERT_EQ(packets.size(), 50u);
  const std::vector<Shown> want = Presentation(packets, tfdts, c);
  const std::vector<uint8_t> ref = vxqt::test::DecodeBgra(whole, {"-fps_mode", "passthrough"});
  ASSERT_EQ(ref.size(), 50 * kBytes);

  const std::string raw = m_dir / "v.raw", log = m_dir / "log.tsv";
  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<LogRecord> video = PinRecords(ReadLog(log), "video", LogEvent::kSample);
  const std::vector<uint8_t> ours = ReadFile(raw);
  ASSERT_EQ(video.size(), want.size());
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(video[i].start, want[i].time * 10000000 / 600);
    if (i + 1 < video.size()) {
      EXPECT_EQ(video[i].stop, want[i + 1].time * 10000000 / 600);
    }
    ExpectPicture(ours, i, ref, want[i].picture);
  }

  // A start inside each fragment, moved or not: the picture shown there.
  for (size_t f = 0; f < tfdts.size(); ++f) {
    const bool moves = f == c.fragment || (c.onward && f > c.fragment);
    const int64_t at = tfdts[f].time + (moves ? c.delta : 0) + 30;
    const std::string seconds = std::to_string(double(at) / 600);
    SCOPED_TRACE("start " + seconds);
    auto shown = std::upper_bound(want.begin(), want.end(), at, [](int64_t t, const Shown& s) { return t < s.time; });
    ASSERT_NE(shown, want.begin());
    --shown;
    r = RunVxqt({"decode", movie, "--video", raw, "--log", log, "--quiet", "--start", seconds, "--duration", "0.1"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::vector<LogRecord> first = PinRecords(ReadLog(log), "video", LogEvent::kSample);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].mstart, shown->time * 10000000 / 600);
    ExpectPicture(ReadFile(raw), 0, ref, shown->picture);
  }
}

INSTANTIATE_TEST_SUITE_P(BFrames, Restarted, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace restart

// --- Tracks that outlast the movie ------------------------------------------------

namespace outlast {

constexpr int64_t kRate = 44100;

// Sets the movie header's duration, or with `mehd` adds one to 'mvex' (the
// fragments' data lies relative to their moofs, which move with it).
void EditDurations(std::vector<uint8_t>* b, int64_t header, int64_t mehd) {
  auto find = [&](const char* type) {
    auto it = std::search(b->begin(), b->end(), type, type + 4);
    return size_t(it - b->begin());
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 3; k >= 0; --k, v >>= 8) (*b)[at + k] = uint8_t(v);
  };
  auto get32 = [&](size_t at) { return uint32_t((*b)[at]) << 24 | (*b)[at + 1] << 16 | (*b)[at + 2] << 8 | (*b)[at + 3]; };
  if (header >= 0) {
    const size_t mvhd = find("mvhd");
    ASSERT_EQ((*b)[mvhd + 4], 0) << "a version 0 header";
    put32(mvhd + 4 + 4 + 8 + 4, uint32_t(header));
  }
  if (mehd >= 0) {
    const size_t moov = find("moov"), mvex = find("mvex");
    ASSERT_LT(mvex, b->size());
    put32(moov - 4, get32(moov - 4) + 16);
    put32(mvex - 4, get32(mvex - 4) + 16);
    const uint8_t atom[16] = {0, 0, 0, 16, 'm', 'e', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 0};
    b->insert(b->begin() + long(mvex + 4), atom, atom + 16);
    put32(mvex + 4 + 12, uint32_t(mehd));
  }
}

struct Case {
  const char* name;
  std::vector<std::string> mux;
  int64_t header = -1;  // the movie header's duration, in 600ths, when set
  int64_t mehd = -1;    // a 'mehd' of this, when set
  bool fragmented = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kLayout = "frag_keyframe+empty_moov+default_base_moof";
// Two seconds of pictures (B-frames, so their display ends two pictures
// after their decode) and of PCM.
const Case kCases[] = {
    {"edits_header_shorter", {}, 900},
    {"no_edits_header_shorter", {"-use_editlist", "0"}, 900},  // the same B-frame track without its edit
    {"fragments_header_zero", {"-movflags", kLayout}, -1, -1, true},
    {"fragments_header_shorter", {"-movflags", kLayout}, 600, -1, true},
    {"fragments_header_longer", {"-movflags", kLayout}, 2400, -1, true},
    {"fragments_mehd_shorter", {"-movflags", kLayout}, -1, 600, true},
    {"fragments_mehd_longer", {"-movflags", kLayout}, -1, 2400, true},
    {"fragments_after_the_movie_atoms_samples", {"-movflags", "frag_keyframe"}, -1, -1, true},
};

class Outlasting : public Fragments, public ::testing::WithParamInterface<Case> {};

// The movie header's duration ends a movie, however long its tracks (ffmpeg
// plays them to their end; QuickTime's movie ends where its header says);
// a fragmented movie lasts as long as its fragments, whatever its header
// or 'mehd' say. No frame starts at or after the end, the last stops there,
// and the sound is ffmpeg's up to it, silent after its own end.
TEST_P(Outlasting, TheMovieEndsWhereItsHeaderOrItsFragmentsSay) {
  const Case& c = GetParam();
  const std::string made = vxqt::test::MakeMovie(
      std::string("outlast_") + c.name + ".mov",
      Cat(Cat({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=2", "-f", "lavfi", "-i",
               "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=44100:d=2", "-c:v", "libx264", "-bf", "2", "-g",
               "12", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-movie_timescale", "600", "-video_track_timescale",
               "600"},
              c.mux),
          {}));
  ASSERT_FALSE(made.empty());
  std::vector<uint8_t> bytes = ReadFile(made);
  EditDurations(&bytes, c.header, c.mehd);
  const std::string movie = m_dir / "edited.mov";
  std::ofstream(movie, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));

  // ffmpeg's sound on its timeline: its fragments stamp the sound after the
  // first block two pictures late (the pictures' reorder delay), a hole
  // that is played as silence.
  const std::vector<uint8_t> pcm =
      vxqt::test::DecodeS16(made, 2, {"-af", "aresample=async=1:min_hard_comp=0:first_pts=0"});
  const ProbedFrames probe = ProbeVideoFrames(made);
  ASSERT_EQ(probe.timeBaseDen, 600);
  ASSERT_EQ(probe.pts.size(), 50u);
  ASSERT_GE(pcm.size(), size_t(2 * kRate * 4));
  // The fragments' end: the last picture's (two seconds and two pictures).
  const int64_t end = c.fragmented ? probe.pts.back() + 24 : c.header;
  ASSERT_EQ(end % 12, 0);  // a whole number of sound frames

  const std::string wav = m_dir / "a.wav", log = m_dir / "log.tsv";
  ToolResult r = RunVxqt({"decode", movie, "--wav", wav, "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<LogRecord> records = ReadLog(log);
  const std::vector<LogRecord> video = PinRecords(records, "video", LogEvent::kSample);
  ASSERT_FALSE(video.empty());
  const int64_t endTime = end * 10000000 / 600;
  for (const LogRecord& f : video) EXPECT_LT(f.start.value_or(endTime), endTime);
  EXPECT_EQ(video.back().stop, endTime);
  const ToolResult info = RunVxqt({"info", movie});
  EXPECT_NE(info.out.find("(" + std::to_string(endTime) + ")"), std::string::npos) << info.out;  // the duration

  std::optional<WavContents> w = ReadWav(wav);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->data.size(), size_t(end * kRate / 600 * 4));
  const size_t common = std::min(w->data.size(), pcm.size());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + long(common), w->data.begin()));
  EXPECT_TRUE(std::all_of(w->data.begin() + long(common), w->data.end(), [](uint8_t v) { return v == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Outlasting, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace outlast

// --- Every picture and a start inside every fragment, in each fragment shape ------

namespace shapes {

using restart::kBf3;
using restart::kBytes;
using restart::kHevc;
using restart::kSide;

struct Case {
  const char* name;
  std::vector<std::string> encode;
  std::vector<std::string> mux;
  int64_t offset = 0;      // the pictures start this late (600ths): an empty edit
  bool editList = false;   // the movie atom has an edit list ('-use_editlist 1')
  bool negative = false;   // composition offsets below zero (trun version 1)
  bool sound = false;      // AAC beside the pictures
  const char* ext = ".mp4";
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> Mux(const char* flags, std::vector<std::string> more = {}) {
  return Cat({"-movflags", flags}, more);
}

const Case kCases[] = {
    {"frag_keyframe", kBf3, Mux("frag_keyframe")},
    {"empty_moov", kBf3, Mux("frag_keyframe+empty_moov")},
    {"separate_moof", kBf3, Mux("frag_keyframe+separate_moof")},
    {"omit_tfhd_offset", kBf3, Mux("frag_keyframe+empty_moov+omit_tfhd_offset")},
    {"default_base_moof", kBf3, Mux("frag_keyframe+empty_moov+default_base_moof")},
    // Fragments that end inside a GOP, whose runs give each sample's flags
    // or leave them to the 'tfhd' default.
    {"part_of_a_gop", kBf3, Mux("empty_moov+default_base_moof", {"-frag_size", "3000"})},
    {"hevc_part_of_a_gop", kHevc, Mux("empty_moov+default_base_moof", {"-frag_size", "3000"})},
    {"dash", kBf3, Mux("dash")},
    {"global_sidx_base_moof", kBf3, Mux("frag_keyframe+empty_moov+default_base_moof+global_sidx")},
    {"every_frame", kBf3, Mux("frag_every_frame+empty_moov+default_base_moof")},
    {"frag_duration", kBf3, Mux("empty_moov+default_base_moof", {"-frag_duration", "200000"})},
    {"frag_discont", kBf3, Mux("frag_keyframe+frag_discont+empty_moov")},
    {"cmaf", kBf3, Mux("cmaf"), 0, false, true},
    {"negative_cts_offsets", kBf3, Mux("frag_keyframe+empty_moov+negative_cts_offsets"), 0, false, true},
    // Smooth Streaming: no decode times in the fragments, which follow on.
    {"isml", kBf3, Mux("isml+frag_keyframe"), 0, false, true, false, ".ismv"},
    {"hevc_cmaf", kHevc, Mux("cmaf"), 0, false, true},
    {"edit_list", kBf3, Mux("frag_keyframe", {"-use_editlist", "1"}), 0, true},
    {"edit_list_late_start", Cat({"-fps_mode", "passthrough"}, kBf3), Mux("frag_keyframe", {"-use_editlist", "1"}), 240,
     true},
    // Several runs in each track's part of a fragment, sound between them.
    {"interleaved_runs", kBf3, Mux("empty_moov+default_base_moof", {"-frag_duration", "1000000", "-frag_interleave", "3"}),
     0, false, false, true},
};

class Shapes : public Fragments, public ::testing::WithParamInterface<Case> {};

// Pictures in display order at ffprobe's times, but for two differences
// QuickTime's presentation makes. With an edit list in the movie atom
// (its last edit of no duration: "to the end"), ffmpeg drops the movie
// atom's own samples, so the pictures are those of its decode without
// edits, placed by the edits. Composition offsets below zero are shown as
// written, from 0; ffmpeg moves every picture later by the largest.
TEST_P(Shapes, EveryPictureAndEveryFragmentsStart) {
  const Case& c = GetParam();
  if (!restart::HasEncoder(c.encode[c.encode[0] == "-fps_mode" ? 3 : 1])) GTEST_SKIP() << "no encoder";
  std::vector<std::string> in = {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=2"};
  if (c.offset > 0) in = Cat({"-itsoffset", std::to_string(double(c.offset) / 600)}, in);
  if (c.sound) in = Cat(in, {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(440*2*PI*t):s=44100:d=2", "-c:a", "aac"});
  const std::string movie = vxqt::test::MakeMovie(
      std::string("frag_shape_") + c.name + c.ext,
      Cat(Cat(Cat(in, {"-g", "12"}), c.encode),
          Cat({"-movie_timescale", "600", "-video_track_timescale", "600"}, Cat(c.sound ? std::vector<std::string>{} : std::vector<std::string>{"-an"}, c.mux))));
  ASSERT_FALSE(movie.empty());
  const std::vector<std::string> whole = c.editList ? std::vector<std::string>{"-ignore_editlist", "1"} : std::vector<std::string>{};
  std::vector<std::string> probeArgs = {"ffprobe", "-v", "error"};
  probeArgs = Cat(Cat(probeArgs, whole),
                  {"-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "csv=p=0", movie});
  std::vector<int64_t> pts;
  {
    const std::vector<uint8_t> out = vxqt::test::RunCapture(probeArgs);
    std::istringstream lines(std::string(out.begin(), out.end()));
    std::string line;
    while (std::getline(lines, line))
      if (!line.empty() && line[0] != 'N') pts.push_back(std::atoll(line.c_str()));
    std::sort(pts.begin(), pts.end());
  }
  ASSERT_EQ(pts.size(), 50u);
  std::vector<uint8_t> ref;
  {
    std::vector<std::string> argv = Cat({"ffmpeg", "-v", "error"}, whole);
    argv = Cat(argv, {"-i", movie, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
    ref = vxqt::test::RunCapture(argv);
  }
  ASSERT_EQ(ref.size(), 50 * kBytes);
  const int64_t shift = c.editList ? c.offset - pts.front() : c.negative ? -pts.front() : 0;
  std::vector<restart::Shown> want;
  if (pts.front() + shift > 0) want.push_back({0, 0});  // before the first picture: blank or it held
  for (size_t i = 0; i < pts.size(); ++i) want.push_back({pts[i] + shift, i});
  const bool blankFirst = c.offset > 0;

  const std::string raw = m_dir / "v.raw", wav = m_dir / "a.wav", log = m_dir / "log.tsv";
  std::vector<std::string> args = {"decode", movie, "--video", raw, "--log", log, "--quiet"};
  if (c.sound) args = Cat(args, {"--wav", wav});
  ToolResult r = RunVxqt(args);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<LogRecord> video = PinRecords(ReadLog(log), "video", LogEvent::kSample);
  const std::vector<uint8_t> ours = ReadFile(raw);
  ASSERT_EQ(video.size(), want.size());
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(video[i].start, want[i].time * 10000000 / 600);
    if (i > 0 || !blankFirst) restart::ExpectPicture(ours, i, ref, want[i].picture);
  }
  if (c.sound) {
    std::optional<WavContents> w = ReadWav(wav);
    ASSERT_TRUE(w);
    // On ffmpeg's timeline: it stamps the sound after the first block late
    // by the pictures' reorder delay.
    EXPECT_GE(SnrS16(vxqt::test::DecodeS16(movie, 2, {"-af", "aresample=async=1:min_hard_comp=0:first_pts=0"}), w->data),
              30.0);
  }

  // A start inside each fragment, and every quarter second: the picture
  // shown there, at its time.
  std::vector<int64_t> starts;
  for (const restart::Tfdt& f : restart::FindTfdts(ReadFile(movie))) starts.push_back(f.time + pts.front() + shift + 30);
  for (int64_t t = 5; t < 1250; t += 150) starts.push_back(t);
  for (const int64_t at : starts) {
    auto shown = std::upper_bound(want.begin(), want.end(), at, [](int64_t t, const restart::Shown& s) { return t < s.time; });
    // (A start in an empty edit snaps to its end.)
    if (shown == want.begin() || at >= want.back().time + 24 || (blankFirst && at < want[1].time)) continue;
    --shown;
    const std::string seconds = std::to_string(double(at) / 600);
    SCOPED_TRACE("start " + seconds);
    r = RunVxqt({"decode", movie, "--video", raw, "--log", log, "--quiet", "--start", seconds, "--duration", "0.1"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::vector<LogRecord> first = PinRecords(ReadLog(log), "video", LogEvent::kSample);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].mstart, shown->time * 10000000 / 600);
    restart::ExpectPicture(ReadFile(raw), 0, ref, shown->picture);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Shapes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace shapes

// --- Sound in a fragment that starts earlier --------------------------------------

namespace restart {

// A re-muxed stream: both tracks' third fragment decoded 0.24 s earlier.
// The sound before it plays as it was up to the packet the fragment starts
// inside, which goes (a compressed packet decodes whole: kept, it would
// push the fragment's sound later by what it overlaps); the fragment's
// sound plays from its own time, then silence until the next fragment's.
TEST_F(Fragments, SoundOfAFragmentThatStartsEarlierPlaysFromItsTime) {
  const std::string whole = vxqt::test::MakeMovie(
      "frag_restart_sound.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=2", "-f", "lavfi", "-i",
       "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=44100:d=2", "-g", "12", "-c:v", "libx264", "-bf", "2",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-movie_timescale", "600", "-video_track_timescale", "600", "-movflags",
       "frag_keyframe+empty_moov+default_base_moof"});
  ASSERT_FALSE(whole.empty());
  std::vector<uint8_t> bytes = ReadFile(whole);
  const std::vector<Tfdt> tfdts = FindTfdts(bytes);  // the pictures', then the sound's, of each fragment
  ASSERT_GE(tfdts.size(), 8u);
  constexpr int64_t kBackPictures = 6 * kTicks, kBackFrames = 10584;  // 0.24 s each
  const Tfdt& sound = tfdts[5];
  const int64_t from = sound.time - kBackFrames, span = tfdts[7].time - sound.time;
  ASSERT_EQ(tfdts[4].time, 24 * kTicks);
  SetTfdt(&bytes, tfdts[4], tfdts[4].time - kBackPictures);
  SetTfdt(&bytes, sound, from);
  const std::string movie = m_dir / "restarted.mp4";
  std::ofstream(movie, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));

  const std::string wav = m_dir / "a.wav";
  ToolResult r = RunVxqt({"decode", movie, "--wav", wav, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::optional<WavContents> w = ReadWav(wav);
  ASSERT_TRUE(w);
  // The unedited movie's sound on its timeline (ffmpeg's fragments stamp it
  // late after the first block by the pictures' reorder delay).
  const std::vector<uint8_t> ref =
      vxqt::test::DecodeS16(whole, 2, {"-af", "aresample=async=1:min_hard_comp=0:first_pts=0"});
  auto part = [](const std::vector<uint8_t>& v, int64_t frame, int64_t frames) {
    const size_t at = size_t(std::max<int64_t>(frame, 0)) * 4;
    if (at >= v.size()) return std::vector<uint8_t>();
    return std::vector<uint8_t>(v.begin() + long(at), v.begin() + long(std::min(v.size(), at + size_t(frames) * 4)));
  };
  constexpr int64_t kPacket = 1024;  // what the junctions smear
  const std::vector<uint8_t> before = part(w->data, 0, from - 2 * kPacket);
  EXPECT_GE(SnrS16(part(ref, 0, from - 2 * kPacket), before), 40.0);
  const std::vector<uint8_t> moved = part(w->data, from + 2 * kPacket, span - 3 * kPacket);
  ASSERT_EQ(moved.size(), size_t(span - 3 * kPacket) * 4);
  EXPECT_GE(SnrS16(part(ref, sound.time + 2 * kPacket, span - 3 * kPacket), moved), 40.0) << "not at its own time";
  const std::vector<uint8_t> hole = part(w->data, from + span + kPacket, kBackFrames - 2 * kPacket);
  EXPECT_TRUE(std::all_of(hole.begin(), hole.end(), [](uint8_t v) { return v == 0; }));
  const std::vector<uint8_t> after = part(w->data, tfdts[7].time + kPacket, 10000);
  EXPECT_GE(SnrS16(part(ref, tfdts[7].time + kPacket, 10000), after), 40.0);
}

}  // namespace restart

// --- A capture of a live stream ---------------------------------------------------

namespace outlast {

// Fragments alone, stamped from the start of a stream an hour before
// (a live capture): the movie starts at its first fragment, as ffmpeg
// starts it, and plays as the same fragments stamped from 0 do; sound that
// starts later than the pictures keeps its delay.
TEST_F(Fragments, ALiveCaptureStartsAtItsFirstFragment) {
  const std::string made = vxqt::test::MakeMovie(
      "outlast_fragments_header_zero.mov",
      Cat(Cat({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=2", "-f", "lavfi", "-i",
               "aevalsrc=0.5*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=44100:d=2", "-c:v", "libx264", "-bf", "2", "-g",
               "12", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-movie_timescale", "600", "-video_track_timescale",
               "600"},
              {"-movflags", kLayout}),
          {}));
  ASSERT_FALSE(made.empty());
  fs::create_directories(m_dir / "a");
  fs::create_directories(m_dir / "b");
  const Decoded plain = Decode(made, {}, m_dir / "b", true);
  constexpr int64_t kSoundLater = 8820;  // 0.2 s
  for (const int64_t later : {int64_t{0}, kSoundLater}) {
    SCOPED_TRACE("sound later by " + std::to_string(later));
    std::vector<uint8_t> bytes = ReadFile(made);
    const std::vector<restart::Tfdt> tfdts = restart::FindTfdts(bytes);
    ASSERT_GE(tfdts.size(), 8u);
    for (const restart::Tfdt& t : tfdts) {
      ASSERT_TRUE(t.track == 1 || t.track == 2);
      restart::SetTfdt(&bytes, t, t.time + (t.track == 1 ? 3600 * 600 : 3600 * kRate + later));
    }
    const std::string movie = m_dir / "live.mov";
    std::ofstream(movie, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    const Decoded live = Decode(movie, {}, m_dir / "a", true);
    EXPECT_TRUE(live.frames == plain.frames);
    // Its pictures come 25 a second, though its media starts an hour in.
    const ToolResult info = RunVxqt({"info", movie});
    ASSERT_TRUE(info.Exited(0)) << info.Describe();
    EXPECT_NE(info.out.find("samples 50, frame_rate 25.000,"), std::string::npos) << info.out;
    if (later == 0) {
      EXPECT_EQ(live.video, plain.video);
      EXPECT_EQ(live.audio, plain.audio);
      EXPECT_TRUE(live.sound == plain.sound);
      continue;
    }
    // The pictures at their times (the last held to the sound's later end),
    // the sound after 0.2 s of silence.
    ASSERT_EQ(live.video.size(), plain.video.size());
    for (size_t i = 0; i < live.video.size(); ++i) EXPECT_EQ(live.video[i].start, plain.video[i].start);
    const size_t silence = size_t(later) * 4;
    ASSERT_EQ(live.sound.size(), plain.sound.size() + silence);
    EXPECT_TRUE(std::all_of(live.sound.begin(), live.sound.begin() + long(silence), [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(live.sound.begin() + long(silence), live.sound.end(), plain.sound.begin()));
  }
}

}  // namespace outlast
