// Movies whose pictures are shown in another order than they are decoded
// (B-frames), end to end through the registered module, against ffprobe's
// frame times and ffmpeg's pictures: every picture from the first to the
// last, each at its time, for each reordering shape in each container
// layout (an edit list, none, and each fragment layout, whose fragments
// carry composition offsets and no edit list).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include "host/tests/e2e_support.h"
#include "testsupport/ffmpeg_fixture.h"

using namespace vxqt::host;
using namespace vxqt::host::test;

namespace {

constexpr int kSide = 64;
constexpr size_t kFrameBytes = size_t(kSide) * kSide * 4;
constexpr int64_t kScale = 600;     // movie and track time scale of every movie here
constexpr int64_t kFrameTicks = 24;  // 25 pictures a second

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- H.264 without the SPS's bitstream restriction --------------------------

// Reads an H.264 parameter set's bits (emulation prevention removed).
class Bits {
 public:
  explicit Bits(std::vector<uint8_t> rbsp) : m_b(std::move(rbsp)) {}
  uint32_t U(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = (v << 1) | Bit();
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + U(zeros);
  }
  void Se() { Ue(); }
  size_t pos() const { return m_pos; }
  bool overrun() const { return m_pos > m_b.size() * 8; }
  const std::vector<uint8_t>& bytes() const { return m_b; }

 private:
  uint32_t Bit() {
    const size_t at = m_pos++;
    return at / 8 < m_b.size() ? (m_b[at / 8] >> (7 - at % 8)) & 1 : 0;
  }
  std::vector<uint8_t> m_b;
  size_t m_pos = 0;
};

void SkipHrd(Bits& b) {
  const uint32_t count = b.Ue() + 1;
  b.U(8);
  for (uint32_t i = 0; i < count && !b.overrun(); ++i) {
    b.Ue();
    b.Ue();
    b.U(1);
  }
  b.U(20);
}

// The bit position of the SPS's bitstream_restriction_flag (RBSP after the
// NAL header byte at bit 0), or 0 when the SPS has none or is not understood.
size_t BitstreamRestrictionAt(Bits& b) {
  b.U(8);  // NAL header
  const uint32_t profile = b.U(8);
  b.U(16);
  b.Ue();
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134) {
    if (b.Ue() == 3) b.U(1);
    b.Ue();
    b.Ue();
    b.U(1);
    if (b.U(1)) return 0;  // scaling lists: not written by the encoders here
  }
  b.Ue();
  const uint32_t pocType = b.Ue();
  if (pocType == 0) {
    b.Ue();
  } else if (pocType == 1) {
    b.U(1);
    b.Se();
    b.Se();
    for (uint32_t n = b.Ue(); n > 0 && !b.overrun(); --n) b.Se();
  }
  b.Ue();
  b.U(1);
  b.Ue();
  b.Ue();
  if (!b.U(1)) b.U(1);
  b.U(1);
  if (b.U(1)) {
    for (int k = 0; k < 4; ++k) b.Ue();
  }
  if (!b.U(1)) return 0;  // no VUI
  if (b.U(1) && b.U(8) == 255) b.U(32);
  if (b.U(1)) b.U(1);
  if (b.U(1)) {
    b.U(4);
    if (b.U(1)) b.U(24);
  }
  if (b.U(1)) {
    b.Ue();
    b.Ue();
  }
  if (b.U(1)) {
    b.U(32);
    b.U(32);
    b.U(1);
  }
  const bool nal = b.U(1);
  if (nal) SkipHrd(b);
  const bool vcl = b.U(1);
  if (vcl) SkipHrd(b);
  if (nal || vcl) b.U(1);
  b.U(1);
  const size_t at = b.pos();
  return !b.overrun() && b.U(1) ? at : 0;
}

// Rewrites the first SPS of the file's 'avcC' without its bitstream
// restriction (as many phone and camera encoders write it), padded with zero
// bytes to its old size so that no atom size changes. False when the file
// has no such SPS.
bool DropBitstreamRestriction(std::vector<uint8_t>* file) {
  auto& d = *file;
  const uint8_t tag[4] = {'a', 'v', 'c', 'C'};
  auto it = std::search(d.begin(), d.end(), tag, tag + 4);
  if (it == d.end() || d.end() - it < 12) return false;
  const size_t lengthAt = size_t(it - d.begin()) + 4 + 6;
  const size_t length = (size_t(d[lengthAt]) << 8) | d[lengthAt + 1];
  if (lengthAt + 2 + length > d.size()) return false;
  uint8_t* sps = &d[lengthAt + 2];
  std::vector<uint8_t> rbsp;
  for (size_t i = 0, zeros = 0; i < length; ++i) {
    if (zeros >= 2 && sps[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(sps[i]);
    zeros = sps[i] == 0 ? zeros + 1 : 0;
  }
  Bits bits(rbsp);
  const size_t at = BitstreamRestrictionAt(bits);
  if (at == 0) return false;
  // The flag cleared, the stop bit after it, zeros to the end.
  std::vector<uint8_t> cut(rbsp.begin(), rbsp.begin() + long(at / 8 + 1));
  for (size_t bit = at; bit < cut.size() * 8; ++bit) cut[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  const size_t stop = at + 1;
  if (stop / 8 >= cut.size()) cut.push_back(0);
  cut[stop / 8] |= uint8_t(0x80u >> (stop % 8));
  std::vector<uint8_t> escaped;
  for (size_t i = 0, zeros = 0; i < cut.size(); ++i) {
    if (zeros >= 2 && cut[i] <= 3) {
      escaped.push_back(3);
      zeros = 0;
    }
    escaped.push_back(cut[i]);
    zeros = cut[i] == 0 ? zeros + 1 : 0;
  }
  if (escaped.size() > length) return false;
  escaped.resize(length, 0);
  std::copy(escaped.begin(), escaped.end(), sps);
  return true;
}

// --- The cases ----------------------------------------------------------------

struct Shape {
  const char* name;
  std::vector<std::string> encode;
  bool noRestriction = false;  // the SPS rewritten without its bitstream restriction
};

const Shape kShapes[] = {
    {"h264_bf1", {"-c:v", "libx264", "-bf", "1", "-pix_fmt", "yuv420p"}},
    {"h264_bf2", {"-c:v", "libx264", "-bf", "2", "-x264-params", "b-pyramid=none", "-pix_fmt", "yuv420p"}},
    {"h264_bf3", {"-c:v", "libx264", "-bf", "3", "-x264-params", "b-pyramid=none", "-pix_fmt", "yuv420p"}},
    {"h264_bf3_pyramid", {"-c:v", "libx264", "-bf", "3", "-x264-params", "b-pyramid=normal", "-pix_fmt", "yuv420p"}},
    {"h264_bf3_pyramid_norestriction",
     {"-c:v", "libx264", "-bf", "3", "-x264-params", "b-pyramid=normal", "-pix_fmt", "yuv420p"},
     true},
    {"hevc_bf3",
     {"-c:v", "libx265", "-x265-params", "bframes=3:b-pyramid=1:log-level=error", "-tag:v", "hvc1", "-pix_fmt",
      "yuv420p"}},
};

struct Layout {
  const char* name;
  const char* ext;
  std::vector<std::string> mux;
};

const Layout kLayouts[] = {
    {"edits", ".mov", {}},
    {"noedits", ".mp4", {"-use_editlist", "0"}},
    {"frag_keyframe", ".mp4", {"-movflags", "frag_keyframe"}},
    {"frag_keyframe_empty_moov", ".mp4", {"-movflags", "frag_keyframe+empty_moov"}},
    {"frag_keyframe_separate_moof", ".mp4", {"-movflags", "frag_keyframe+separate_moof"}},
    {"frag_keyframe_empty_moov_omit_tfhd_offset", ".mp4", {"-movflags", "frag_keyframe+empty_moov+omit_tfhd_offset"}},
    {"frag_keyframe_empty_moov_default_base_moof", ".mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof"}},
};

struct Case {
  const Shape* shape;
  const Layout* layout;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.shape->name << " in " << c.layout->name; }

std::vector<Case> AllCases() {
  std::vector<Case> v;
  for (const Shape& s : kShapes)
    for (const Layout& l : kLayouts) v.push_back({&s, &l});
  return v;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.shape->name) + "_" + info.param.layout->name;
}

// This ffmpeg can make the case's movie (libx265 is not everywhere).
bool HasEncoderForCase(const Case& c) {
  static const std::string list = [] {
    const std::vector<uint8_t> out = vxqt::test::RunCapture({"ffmpeg", "-hide_banner", "-encoders"});
    return std::string(out.begin(), out.end());
  }();
  return list.find(" " + c.shape->encode[1] + " ") != std::string::npos;
}

// Two seconds of 64 x 64 pictures, a key frame every 12.
std::string MakeCaseMovie(const Case& c) {
  const std::string name = std::string("reorder_") + c.shape->name + "_" + c.layout->name + c.layout->ext;
  const std::vector<std::string> in = {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=2", "-g", "12"};
  const std::vector<std::string> scales = {"-movie_timescale", "600", "-video_track_timescale", "600", "-an"};
  std::string made = vxqt::test::MakeMovie(name, Cat(Cat(Cat(in, c.shape->encode), scales), c.layout->mux));
  if (made.empty() || !c.shape->noRestriction) return made;
  std::vector<uint8_t> bytes = ReadFile(made);
  if (!DropBitstreamRestriction(&bytes)) return {};
  const std::string edited = vxqt::test::CacheDir() + "/reorder_edited_" + c.shape->name + "_" + c.layout->name +
                             c.layout->ext;
  std::ofstream(edited, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  return edited;
}

class Reordered : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
  }
  TempDir m_dir;
};

// Each delivered frame is ffmpeg's picture at the frame's media time: the
// last one shown at or before it, the first before the first's time.
void ExpectFfmpegsPictures(const std::vector<LogRecord>& video, const std::vector<uint8_t>& ours,
                           const std::vector<uint8_t>& ref, const ProbedFrames& probe) {
  ASSERT_EQ(ref.size(), probe.pts.size() * kFrameBytes);
  ASSERT_EQ(ours.size(), video.size() * kFrameBytes);
  std::vector<uint8_t> upright(kFrameBytes);
  for (size_t i = 0; i < video.size(); ++i) {
    const int64_t at = video[i].mstart.value_or(-1);
    auto shown = std::upper_bound(probe.pts.begin(), probe.pts.end(), at,
                                  [](int64_t t, int64_t pts) { return t < pts * 10000000 / kScale; });
    const size_t want = shown == probe.pts.begin() ? 0 : size_t(shown - probe.pts.begin()) - 1;
    const uint8_t* f = ours.data() + i * kFrameBytes;
    for (int row = 0; row < kSide; ++row)
      std::memcpy(&upright[size_t(row) * kSide * 4], f + size_t(kSide - 1 - row) * kSide * 4, size_t(kSide) * 4);
    EXPECT_GE(vxqt::test::PsnrBgr(upright.data(), ref.data() + want * kFrameBytes, size_t(kSide) * kSide), 45.0)
        << "frame " << i << " at " << at << " is not ffmpeg's picture " << want;
  }
}

// Pictures in display order, each at ffprobe's time; before the first
// picture's time (composition offsets without an edit list) that picture is
// held from 0. The last lasts one frame. Then the same pictures after a
// seek, which starts the decoder again from a key frame.
TEST_P(Reordered, EveryPictureAtItsTime) {
  const Case& c = GetParam();
  if (!HasEncoderForCase(c)) GTEST_SKIP() << "this ffmpeg has no " << c.shape->encode[1];
  const std::string movie = MakeCaseMovie(c);
  ASSERT_FALSE(movie.empty());
  const ProbedFrames probe = ProbeVideoFrames(movie);
  ASSERT_EQ(probe.timeBaseDen, kScale);
  ASSERT_EQ(probe.pts.size(), 50u);
  const std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, {"-fps_mode", "passthrough"});
  const std::string raw = m_dir / "video.raw", log = m_dir / "log.tsv";

  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<int64_t> starts;  // what each delivered frame should start at, in 600ths
  if (probe.pts.front() > 0) starts.push_back(0);
  starts.insert(starts.end(), probe.pts.begin(), probe.pts.end());
  const std::vector<LogRecord> video = PinRecords(ReadLog(log), "video", LogEvent::kSample);
  ASSERT_EQ(video.size(), starts.size());
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(video[i].start, starts[i] * 10000000 / kScale);
    const int64_t stop = i + 1 < starts.size() ? starts[i + 1] : starts[i] + kFrameTicks;
    EXPECT_EQ(video[i].stop, stop * 10000000 / kScale);
  }
  ExpectFfmpegsPictures(video, ReadFile(raw), ref, probe);

  r = RunVxqt({"decode", movie, "--video", raw, "--log", log, "--quiet", "--seek", "5:1.1"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  ExpectFfmpegsPictures(PinRecords(ReadLog(log), "video", LogEvent::kSample), ReadFile(raw), ref, probe);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Reordered, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
