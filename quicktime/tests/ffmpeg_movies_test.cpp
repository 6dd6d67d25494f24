// Movies that ffmpeg makes at test time, checked against ffprobe's view of
// the same file: time scales, sizes, formats, every sample's bytes, the
// display times the next-interesting-time search walks, and PCM against
// ffmpeg's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "testsupport/qt_session.h"
#include "testsupport/ffmpeg_fixture.h"

namespace vxqt::test {
namespace {

// key=value lines of one ffprobe section kind ([STREAM], [PACKET], ...).
using Section = std::map<std::string, std::string>;

// Runs ffprobe with the options in `what` and the file last, then splits its output into sections
// in the order printed. A failed run marks the test failed but still returns what was parsed, so
// callers check the section count before indexing.
std::vector<Section> Probe(const std::string& file, const std::vector<std::string>& what) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back(file);
  bool ok = false;
  const auto out = RunCapture(argv, &ok);
  EXPECT_TRUE(ok) << file;
  std::vector<Section> sections;
  std::istringstream in(std::string(out.begin(), out.end()));
  std::string line;
  bool inSideData = false;  // nested [SIDE_DATA] blocks belong to their packet
  while (std::getline(in, line)) {
    // The side-data tests come before the general '[' test. Otherwise a nested block would open a
    // section of its own, and the packet's later keys would land there.
    if (line.rfind("[SIDE_DATA", 0) == 0) {
      inSideData = true;
    } else if (line.rfind("[/SIDE_DATA", 0) == 0) {
      inSideData = false;
    } else if (inSideData) {
      continue;
    } else if (line.size() > 2 && line[0] == '[' && line[1] != '/') {
      sections.emplace_back();
    } else if (!sections.empty()) {
      // Splits at the first '=', so a value may itself contain one. A closing tag such as
      // [/PACKET] also gets here and is dropped for having none.
      const auto eq = line.find('=');
      if (eq != std::string::npos) sections.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return sections;
}

// Gives -1 for a missing key and for ffprobe's "N/A". The packet checks rely on this: a pos of -1
// fails its assertion, and a pts of -1 is left out of the expected times.
int64_t Int(const Section& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end() || it->second == "N/A") return -1;
  return std::stoll(it->second);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Each case in the table sets exactly one of `video` and `audio`. The test picks the stream, the
// media type and the description layout by whether `video` is null.
struct MovieCase {
  const char* name;
  std::vector<std::string> args;
  const char* video;  // codec tag, or null
  const char* audio;
};

std::vector<std::string> Video(std::vector<std::string> codec, const char* size = "160x120", int seconds = 2) {
  std::vector<std::string> a = {"-f", "lavfi", "-i",
                                std::string("testsrc2=size=") + size + ":rate=25:duration=" + std::to_string(seconds)};
  a.insert(a.end(), codec.begin(), codec.end());
  return a;
}

// The sine source is mono. For six channels a pan filter gives each channel its own gain, so
// swapped channels change the bytes; other counts go through -ac.
std::vector<std::string> Audio(std::vector<std::string> codec, int channels = 2, int rate = 44100) {
  std::vector<std::string> a = {"-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=1.5"};
  if (channels == 6) {
    a = {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=" + std::to_string(rate) + ":duration=1.5", "-af",
         "pan=5.1|c0=c0|c1=0.5*c0|c2=0.25*c0|c3=0.1*c0|c4=0.7*c0|c5=0.3*c0"};
  } else {
    a.push_back("-ac");
    a.push_back(std::to_string(channels));
  }
  a.insert(a.end(), codec.begin(), codec.end());
  return a;
}

// The table is static, so a pointer to a case stays valid after the call. The PCM test looks up
// "twos", "sowt" and "pcm51" by name, so renaming those breaks it.
const std::vector<MovieCase>& Cases() {
  static const std::vector<MovieCase> cases = {
      {"h264_bframes", Video({"-c:v", "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"}), "avc1", nullptr},
      {"hevc", Video({"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1"}), "hvc1", nullptr},
      {"prores", Video({"-c:v", "prores_ks", "-profile:v", "2"}), "apcn", nullptr},
      {"mjpeg", Video({"-c:v", "mjpeg", "-q:v", "3"}), "jpeg", nullptr},
      {"qtrle", Video({"-c:v", "qtrle"}), "rle ", nullptr},
      {"rawrgb", Video({"-c:v", "rawvideo", "-pix_fmt", "rgb24"}, "64x48"), "raw ", nullptr},
      {"aac", Audio({"-c:a", "aac", "-b:a", "96k"}), nullptr, "mp4a"},
      {"alac", Audio({"-c:a", "alac"}), nullptr, "alac"},
      {"ima4", Audio({"-c:a", "adpcm_ima_qt"}), nullptr, "ima4"},
      {"ulaw", Audio({"-c:a", "pcm_mulaw"}, 1, 8000), nullptr, "ulaw"},
      {"twos", Audio({"-c:a", "pcm_s16be"}), nullptr, "twos"},
      {"sowt", Audio({"-c:a", "pcm_s16le"}), nullptr, "sowt"},
      {"in24", Audio({"-c:a", "pcm_s24be"}), nullptr, "in24"},
      {"fl32", Audio({"-c:a", "pcm_f32be"}), nullptr, "fl32"},
      {"pcm51", Audio({"-c:a", "pcm_s16le"}, 6, 48000), nullptr, "sowt"},
  };
  return cases;
}

class FfmpegMovie : public ::testing::TestWithParam<MovieCase> {
 protected:
  // Built before the test body and destroyed after it, so QuickTime outlives the movie the body
  // opens.
  QtSession m_qt;
};

// Reads every media sample of a media in decode order, as the converter
// feed does: from each answer's end on.
struct Read {
  // One entry per GetMediaSample answer, which may hold several samples.
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<TimeValue> times;
  // Media time where reading stopped; short of the media's duration when a call failed.
  TimeValue end = 0;
};
Read ReadAll(Media media, int32_t growth, int32_t maxSamples) {
  Read r;
  Handle h = NewHandle(0);
  TimeValue t = 0;
  const TimeValue duration = GetMediaDuration(media);
  // The guard ends the loop if answers stop moving `t` forward, for instance with a count of 0.
  for (int guard = 0; guard < 1000000 && t < duration; ++guard) {
    int32_t size = 0, count = 0;
    TimeValue sampleTime = 0, perSample = 0;
    if (GetMediaSample(media, h, growth, &size, t, &sampleTime, &perSample, nullptr, nullptr, maxSamples, &count,
                       nullptr) != noErr)
      break;
    // `*h` is read afresh after each call, since growing a handle can move its block. The bytes
    // are copied out because the next call reuses the handle.
    r.chunks.emplace_back(*h, *h + size);
    r.times.push_back(sampleTime);
    // An answer at 1024 with 4096 samples of duration 1 makes the next request start at 5120.
    t = sampleTime + perSample * count;
  }
  r.end = t;
  DisposeHandle(h);
  return r;
}

TEST_P(FfmpegMovie, FactsSamplesAndTimesMatchFfprobe) {
  const MovieCase& c = GetParam();
  const std::string file = MakeMovie(std::string("qtcore_") + c.name + ".mov", c.args);
  ASSERT_FALSE(file.empty()) << "ffmpeg could not make " << c.name;
  OpenedMovie m(file);
  ASSERT_EQ(m.newErr(), noErr);
  const auto format = Probe(file, {"-show_format"});
  ASSERT_EQ(format.size(), 1u);
  const double seconds = std::stod(format[0].at("duration"));
  const TimeScale scale = GetMovieTimeScale(m.movie());
  ASSERT_GT(scale, 0);
  // The movie duration is a whole number of units, so it may be off by one unit, plus a millionth
  // for ffprobe's printed decimals. At a scale of 1000 that allows 0.001001 s.
  EXPECT_NEAR(static_cast<double>(GetMovieDuration(m.movie())) / scale, seconds, 1.0 / scale + 1e-6);

  const char* kind = c.video ? "v:0" : "a:0";
  const auto streams = Probe(file, {"-show_streams", "-select_streams", kind});
  ASSERT_EQ(streams.size(), 1u);
  const Section& s = streams[0];
  Media media = m.FirstMedia(c.video ? VideoMediaType : SoundMediaType);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ("1/" + std::to_string(GetMediaTimeScale(media)), s.at("time_base"));
  EXPECT_EQ(s.at("codec_tag_string"), c.video ? c.video : c.audio);
  Handle desc = NewHandle(0);
  GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
  if (c.video) {
    // The description's fields are big-endian, hence the swaps. The pointer is good only until the
    // handle is disposed below.
    const auto* image = reinterpret_cast<ImageDescription*>(*desc);
    EXPECT_EQ(EndianS16_BtoN(image->width), Int(s, "width"));
    EXPECT_EQ(EndianS16_BtoN(image->height), Int(s, "height"));
    Rect box{};
    GetMovieBox(m.movie(), &box);
    EXPECT_EQ(box.right - box.left, Int(s, "width"));
    EXPECT_EQ(box.bottom - box.top, Int(s, "height"));
  } else {
    const auto* sound = reinterpret_cast<SoundDescription*>(*desc);
    // Version 2 keeps the channel count and rate in fields of its own, so the version has to be
    // looked at first.
    if (EndianS16_BtoN(sound->version) == 2) {
      const auto* v2 = reinterpret_cast<SoundDescriptionV2*>(*desc);
      EXPECT_EQ(static_cast<int64_t>(EndianU32_BtoN(v2->numAudioChannels)), Int(s, "channels"));
      EXPECT_EQ(static_cast<int64_t>(EndianF64_BtoN(v2->audioSampleRate)), Int(s, "sample_rate"));
    } else {
      EXPECT_EQ(EndianS16_BtoN(sound->numChannels), Int(s, "channels"));
      // The rate is 16.16 fixed point: 0xAC440000 shifted right by 16 is 44100.
      EXPECT_EQ(static_cast<int64_t>(EndianU32_BtoN(sound->sampleRate) >> 16), Int(s, "sample_rate"));
    }
  }
  DisposeHandle(desc);

  // Every packet's bytes, in decode order, are what GetMediaSample hands out.
  const auto packets = Probe(file, {"-show_packets", "-select_streams", kind, "-show_entries",
                                    "packet=pts,dts,duration,size,pos"});
  ASSERT_FALSE(packets.empty());
  const auto bytes = ReadFile(file);
  std::vector<uint8_t> expected;
  for (const Section& p : packets) {
    const int64_t pos = Int(p, "pos"), size = Int(p, "size");
    // Both bounds are checked before the iterators are formed from them.
    ASSERT_GE(pos, 0);
    ASSERT_LE(static_cast<size_t>(pos + size), bytes.size());
    expected.insert(expected.end(), bytes.begin() + pos, bytes.begin() + pos + size);
  }
  // Video one sample per call; sound as the converter feed reads it.
  const Read read = c.video ? ReadAll(media, 0, 1) : ReadAll(media, 44100 * 4, 0);
  // Sound answers need not break where ffprobe's packets do, so the bytes are joined and compared
  // as one run. The answer count is checked just for video, read one sample per call.
  std::vector<uint8_t> got;
  for (const auto& chunk : read.chunks) got.insert(got.end(), chunk.begin(), chunk.end());
  if (c.video) {
    EXPECT_EQ(read.chunks.size(), packets.size());
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "sample bytes differ";
  EXPECT_EQ(read.end, GetMediaDuration(media));

  if (c.video) {
    // The display starts in movie time, after 0, in order: ffprobe's pts
    // are media time from the edit's start.
    const int64_t mediaScale = GetMediaTimeScale(media);
    std::vector<TimeValue> want;
    for (const Section& p : packets) {
      const int64_t pts = Int(p, "pts");
      // Rounds up to the first movie time at which the frame shows. With a movie scale of 1000 and
      // a media scale of 15360, pts 512 falls at 33.3 and becomes 34; at 33 the frame before is
      // still up. A start at 0 is left out because the search looks after its starting time.
      if (pts > 0) want.push_back(static_cast<TimeValue>((pts * scale + mediaScale - 1) / mediaScale));
    }
    // Packets come in decode order, so B-frames put their pts out of order. Starts that round to
    // the same movie time count once.
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    // The search answers -1 when nothing is left, and the loop below records that answer too.
    want.push_back(-1);
    std::vector<TimeValue> times;
    const OSType vide = VideoMediaType;
    // Each answer is the next starting point. The cap of 10000 ends a search that does not
    // advance.
    for (TimeValue t = 0; t >= 0 && times.size() < 10000;) {
      TimeValue next = 0;
      // 0x10000 is a rate of 1.0 in fixed point, which searches forward.
      GetMovieNextInterestingTime(m.movie(), nextTimeMediaSample, 1, &vide, t, 0x10000, &next, nullptr);
      times.push_back(next);
      t = next;
    }
    EXPECT_EQ(times, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Made, FfmpegMovie, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MovieCase>& info) { return std::string(info.param.name); });

// Uncompressed PCM read through GetMediaSample is exactly ffmpeg's decode.
TEST(FfmpegPcm, BytesEqualFfmpegDecode) {
  QtSession qt;
  struct Pcm {
    const char* name;
    bool bigEndian;
  };
  for (const Pcm& p : {Pcm{"twos", true}, Pcm{"sowt", false}, Pcm{"pcm51", false}}) {
    SCOPED_TRACE(p.name);
    const MovieCase* c = nullptr;
    for (const auto& k : Cases())
      if (std::string(k.name) == p.name) c = &k;
    ASSERT_NE(c, nullptr);
    const std::string file = MakeMovie(std::string("qtcore_") + c->name + ".mov", c->args);
    OpenedMovie m(file);
    ASSERT_EQ(m.newErr(), noErr);
    // 48000 * 12 bytes is one second of the largest case: six channels of two bytes at 48 kHz.
    const Read read = ReadAll(m.FirstMedia(SoundMediaType), 48000 * 12, 0);
    std::vector<uint8_t> got;
    for (const auto& chunk : read.chunks) got.insert(got.end(), chunk.begin(), chunk.end());
    // The reference is little-endian, so big-endian samples have their byte pairs swapped first:
    // 12 34 becomes 34 12.
    if (p.bigEndian)
      for (size_t i = 0; i + 1 < got.size(); i += 2) std::swap(got[i], got[i + 1]);
    const auto want = DecodeS16(file);
    // Without this, two empty results would compare equal and pass.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
}  // namespace vxqt::test
