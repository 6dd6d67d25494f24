// The filter's two sound paths on the same movies: the movie's audio
// extraction (the default) and the sound converter fed by the filter's fill
// procedure (VXQT_AUDIO_EXTRACTION=0). Each delivers ffmpeg's decode, with
// silence where a packet does not decode, with the same samples, length and
// stamps, and says the same of the packets it passed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "host/tests/e2e_support.h"
#include "host/tests/module_test.h"
#include "testsupport/env.h"
#include "testsupport/ffmpeg_fixture.h"

using namespace vxqt::host::test;
using vxqt::host::LogEvent;
using vxqt::host::LogRecord;

namespace {

class SoundPathsE2e : public ModuleTest {};

struct Packet {
  int64_t start = 0;  // sample frame of the decoded stream where it plays
  int64_t frames = 0;
  uint64_t pos = 0;
};

// The sound stream's packets as ffprobe lists them; their times are those
// of ffmpeg's decode (an AAC track's priming before 0).
std::vector<Packet> SoundPackets(const std::string& movie, int rate) {
  bool ok = false;
  const std::vector<uint8_t> out =
      vxqt::test::RunCapture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                              "packet=pts_time,duration_time,pos", "-of", "compact", movie},
                             &ok);
  std::vector<Packet> packets;
  if (!ok) return packets;
  std::istringstream lines(std::string(out.begin(), out.end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("packet|", 0) != 0) continue;  // a packet's side data follows it
    Packet p;
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');) {
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
      if (key == "pts_time") p.start = std::llround(std::stod(value) * rate);
      if (key == "duration_time") p.frames = std::llround(std::stod(value) * rate);
      if (key == "pos") p.pos = std::stoull(value);
    }
    packets.push_back(p);
  }
  return packets;
}

// ffmpeg's decode as interleaved PCM in `format` (s16le, s24le, s32le, u8).
std::vector<uint8_t> DecodePcm(const std::string& file, int channels, const std::string& format) {
  bool ok = false;
  std::vector<uint8_t> pcm = vxqt::test::RunCapture(
      {"ffmpeg", "-v", "error", "-i", file, "-map", "0:a:0", "-ac", std::to_string(channels), "-f", format, "-"}, &ok);
  return ok ? pcm : std::vector<uint8_t>{};
}

// The blocks' stamps and lengths in frames: the converter keeps the track's
// sample size where the extraction gives 16 bits.
std::vector<std::string> Blocks(const std::vector<LogRecord>& records, size_t frameBytes) {
  std::vector<std::string> out;
  for (const LogRecord& r : records)
    out.push_back(std::to_string(r.start.value_or(-1)) + "-" + std::to_string(r.stop.value_or(-1)) + ": " +
                  std::to_string(size_t(r.length.value_or(0)) / frameBytes) + " frames");
  return out;
}

struct PathOutput {
  ToolResult run;
  int channels = 0, bits = 0;
  std::vector<uint8_t> pcm;
  std::vector<LogRecord> blocks;  // the audio pin's samples
};

PathOutput Decode(const std::string& movie, const std::string& dir, bool extraction) {
  vxqt::test::ScopedEnv path("VXQT_AUDIO_EXTRACTION", extraction ? "1" : "0");
  const std::string wav = dir + (extraction ? "/extracted.wav" : "/converted.wav");
  const std::string log = dir + (extraction ? "/extracted.tsv" : "/converted.tsv");
  PathOutput out;
  out.run = RunVxqt({"decode", movie, "--quiet", "--no-downmix", "--wav", wav, "--log", log});
  if (const std::optional<WavContents> w = ReadWav(wav); w && w->fmt.size() >= 16) {
    out.channels = w->fmt[2] | w->fmt[3] << 8;
    out.bits = w->fmt[14] | w->fmt[15] << 8;
    out.pcm = w->data;
  }
  out.blocks = PinRecords(ReadLog(log), "audio", LogEvent::kSample);
  return out;
}

// Where the two outputs first differ, in frames of `frameBytes`.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t frameBytes) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return "first difference at frame " + std::to_string(i / frameBytes);
  if (a.size() != b.size())
    return "lengths " + std::to_string(a.size() / frameBytes) + " and " + std::to_string(b.size() / frameBytes);
  return {};
}

// Per codec the engine decodes, one movie whole and one with a packet in
// its middle damaged so that ffmpeg's decoder refuses it (its first bytes
// made invalid: a header, a predictor, a step index). The converter plays
// the track's own channels; the extraction's mix-down to stereo is asked
// off here, so that both paths give the same channels.
TEST_F(SoundPathsE2e, BothPathsDeliverTheSameSoundWholeAndWithAPacketThatDoesNotDecode) {
  struct Shape {
    const char* name;
    const char* file;  // its extension the container
    std::vector<std::string> codec;
    int rate;
    int channels;
    enum Damage {
      kRefused,    // the decoder refuses the packet: counted, silence in its place
      kSoundless,  // it takes the packet and gives nothing for it: silence in its place, as ffmpeg
      kReframed,   // MP3: ffmpeg's parser cuts the damaged frame anew, and loses more
      kSamples,    // PCM: damage changes samples only
    } damage;
    // What the warning counts: a chunked track's packets, else samples.
    const char* units = "samples";
  };
  const Shape shapes[] = {
      {"AAC", "paths-aac.mov", {"-c:a", "aac"}, 44100, 2, Shape::kRefused},
      {"ALAC", "paths-alac.mov", {"-c:a", "alac"}, 44100, 2, Shape::kSoundless},
      {"MP3", "paths-mp3.mov", {"-c:a", "libmp3lame"}, 44100, 1, Shape::kReframed},
      {"IMA 4:1", "paths-ima4.mov", {"-c:a", "adpcm_ima_qt"}, 44100, 2, Shape::kRefused, "packets"},
      {"Microsoft ADPCM", "paths-adpcm-ms.mov", {"-c:a", "adpcm_ms"}, 22050, 1, Shape::kRefused, "packets"},
      {"Opus", "paths-opus.mp4", {"-c:a", "libopus"}, 48000, 2, Shape::kRefused},
      {"FLAC", "paths-flac.mp4", {"-c:a", "flac", "-strict", "-2"}, 44100, 2, Shape::kRefused},
      {"16-bit little-endian", "paths-s16le.mov", {"-c:a", "pcm_s16le"}, 44100, 2, Shape::kSamples},
      {"24-bit big-endian", "paths-s24be.mov", {"-c:a", "pcm_s24be"}, 48000, 1, Shape::kSamples},
      {"32-bit float", "paths-f32le.mov", {"-c:a", "pcm_f32le"}, 44100, 2, Shape::kSamples},
      {"8-bit unsigned", "paths-u8.mov", {"-c:a", "pcm_u8"}, 22050, 1, Shape::kSamples},
      {"A-law", "paths-alaw.mov", {"-c:a", "pcm_alaw"}, 8000, 1, Shape::kSamples},
      {"mu-law", "paths-mulaw.mov", {"-c:a", "pcm_mulaw"}, 8000, 2, Shape::kSamples},
  };
  for (const Shape& shape : shapes) {
    std::vector<std::string> args = {"-f",  "lavfi",
                                     "-i",  "sine=frequency=440:duration=3:sample_rate=" + std::to_string(shape.rate),
                                     "-ac", std::to_string(shape.channels)};
    args.insert(args.end(), shape.codec.begin(), shape.codec.end());
    const std::string movie = vxqt::test::MakeMovie(shape.file, args);
    ASSERT_FALSE(movie.empty()) << shape.name;
    const std::vector<Packet> packets = SoundPackets(movie, shape.rate);
    ASSERT_GT(packets.size(), 4u) << shape.name;
    const size_t frameBytes = 2 * size_t(shape.channels);

    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (damaged ? ", a packet damaged" : ", whole"));
      std::string file = movie;
      const Packet spoilt = packets[packets.size() / 2];
      if (damaged) {
        std::vector<uint8_t> bytes = ReadFile(movie);
        ASSERT_LT(spoilt.pos + 4, bytes.size());
        std::fill_n(bytes.begin() + long(spoilt.pos), 4, 0xFF);
        file = m_dir.Path() + "/damaged-" + shape.file;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      }
      const bool lost = damaged && (shape.damage == Shape::kRefused || shape.damage == Shape::kSoundless);
      // ffmpeg's decode, silence in the place of the packet it passed over.
      auto ffmpeg = [&](const std::string& format, size_t bytes) {
        std::vector<uint8_t> pcm = DecodePcm(file, shape.channels, format);
        if (lost) {
          EXPECT_EQ(DecodePcm(movie, shape.channels, format).size() - pcm.size(), size_t(spoilt.frames) * bytes)
              << "ffmpeg passes over the damaged packet alone";
          const size_t at = std::min(size_t(std::max<int64_t>(spoilt.start, 0)) * bytes, pcm.size());
          pcm.insert(pcm.begin() + long(at), size_t(spoilt.frames) * bytes, 0);
        }
        return pcm;
      };

      const PathOutput extracted = Decode(file, m_dir.Path(), true);
      const PathOutput converted = Decode(file, m_dir.Path(), false);
      ASSERT_TRUE(extracted.run.Exited(0)) << extracted.run.Describe();
      ASSERT_TRUE(converted.run.Exited(0)) << converted.run.Describe();
      // The converter keeps the sample size the track's description gives
      // (the extraction gives 16 bits): ffmpeg's decode is taken at it.
      ASSERT_EQ(extracted.bits, 16);
      ASSERT_EQ(extracted.channels, shape.channels);
      ASSERT_EQ(converted.channels, shape.channels);
      const char* converterFormat = converted.bits == 8    ? "u8"
                                    : converted.bits == 24 ? "s24le"
                                    : converted.bits == 32 ? "s32le"
                                                           : "s16le";
      const size_t convertedFrameBytes = size_t(converted.bits / 8) * size_t(shape.channels);
      ASSERT_GT(convertedFrameBytes, 0u);
      const std::vector<uint8_t> want = ffmpeg("s16le", frameBytes);
      const std::vector<uint8_t> wantConverted =
          converted.bits == 16 ? want : ffmpeg(converterFormat, convertedFrameBytes);
      const std::string warning = damaged && shape.damage != Shape::kSoundless && shape.damage != Shape::kSamples
                                      ? "vxqt: sound track 1: 1 of " + std::to_string(packets.size()) + " " +
                                            shape.units + " could not be decoded\n"
                                      : "";
      EXPECT_EQ(extracted.run.err, warning);
      EXPECT_EQ(converted.run.err, warning);

      // The same sound, to the same end, in blocks with the same stamps.
      if (converted.bits == 16) {
        EXPECT_EQ(FirstDifference(extracted.pcm, converted.pcm, frameBytes), "");
      }
      EXPECT_EQ(extracted.pcm.size() / frameBytes, converted.pcm.size() / convertedFrameBytes);
      EXPECT_EQ(Blocks(extracted.blocks, frameBytes), Blocks(converted.blocks, convertedFrameBytes));
      // ffmpeg's decode; what follows it up to the movie's end is silence.
      const struct {
        const char* path;
        const PathOutput& out;
        const std::vector<uint8_t>& want;
        size_t frameBytes;
        uint8_t silent;
      } checks[] = {
          {"extraction", extracted, want, frameBytes, 0},
          {"converter", converted, wantConverted, convertedFrameBytes, uint8_t(converted.bits == 8 ? 0x80 : 0)}};
      // ffmpeg's parser cuts a damaged MP3 frame anew and loses the frames
      // after it that our decoder keeps (with what of them it can decode).
      if (damaged && shape.damage == Shape::kReframed) continue;
      for (const auto& c : checks) {
        SCOPED_TRACE(c.path);
        // ffmpeg plays an AAC track's last packet out past the track's end.
        const size_t common = std::min(c.out.pcm.size(), c.want.size());
        EXPECT_GE(common + 2048 * c.frameBytes, c.want.size());
        EXPECT_EQ(FirstDifference({c.out.pcm.begin(), c.out.pcm.begin() + long(common)},
                                  {c.want.begin(), c.want.begin() + long(common)}, c.frameBytes),
                  "");
        EXPECT_EQ(std::count(c.out.pcm.begin() + long(common), c.out.pcm.end(), c.silent),
                  long(c.out.pcm.size() - common));
      }
    }
  }
}

// The mix-down to stereo (on unless asked off) is the extraction's: the
// converter plays the track's own channels. Length and stamps stay alike.
TEST_F(SoundPathsE2e, OnlyTheExtractionMixesDownToStereo) {
  const std::string movie =
      vxqt::test::MakeMovie("paths-aac-51.mov", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=48000",
                                                 "-af", "pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0", "-c:a", "aac"});
  ASSERT_FALSE(movie.empty());
  const std::string wav = m_dir.Path() + "/out.wav", log = m_dir.Path() + "/out.tsv";
  struct Path {
    bool extraction;
    int channels;
  };
  std::vector<std::vector<std::string>> stamps;
  for (const Path path : {Path{true, 2}, Path{false, 6}}) {
    SCOPED_TRACE(path.extraction ? "extraction" : "converter");
    vxqt::test::ScopedEnv env("VXQT_AUDIO_EXTRACTION", path.extraction ? "1" : "0");
    const ToolResult r = RunVxqt({"decode", movie, "--quiet", "--wav", wav, "--log", log});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::optional<WavContents> w = ReadWav(wav);
    ASSERT_TRUE(w && w->fmt.size() >= 16);
    EXPECT_EQ(w->fmt[2] | w->fmt[3] << 8, path.channels);
    EXPECT_EQ(w->data.size(), size_t(2 * 48000) * 2 * size_t(path.channels));
    stamps.push_back(Blocks(PinRecords(ReadLog(log), "audio", LogEvent::kSample), 2 * size_t(path.channels)));
  }
  EXPECT_EQ(stamps[0], stamps[1]);
}

// A damaged packet played again after seeks back over it is counted once,
// on either path.
TEST_F(SoundPathsE2e, APacketPlayedAgainAfterASeekIsCountedOnce) {
  const std::string movie = vxqt::test::MakeMovie(
      "paths-seek-ima4.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=3", "-f", "lavfi", "-i",
                              "sine=duration=3:sample_rate=22050", "-c:v", "mjpeg", "-c:a", "adpcm_ima_qt"});
  ASSERT_FALSE(movie.empty());
  const std::vector<Packet> packets = SoundPackets(movie, 22050);
  const auto spoilt = std::find_if(packets.begin(), packets.end(), [](const Packet& p) { return p.start >= 22050; });
  ASSERT_NE(spoilt, packets.end());
  std::vector<uint8_t> bytes = ReadFile(movie);
  std::fill_n(bytes.begin() + long(spoilt->pos), 4, 0xFF);
  const std::string file = m_dir.Path() + "/damaged.mov";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  for (const bool extraction : {true, false}) {
    SCOPED_TRACE(extraction ? "extraction" : "converter");
    vxqt::test::ScopedEnv env("VXQT_AUDIO_EXTRACTION", extraction ? "1" : "0");
    // Past the packet at 2 s, back to the start, past it again, back before it.
    const ToolResult r = RunVxqt({"decode", file, "--quiet", "--seek", "50:0", "--seek", "60:0.5"});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, "vxqt: sound track 2: 1 of " + std::to_string(packets.size()) + " packets could not be decoded\n");
  }
}

// A sound that starts later than the movie (an empty edit first) and ends
// before it: its silences, before and after, join the blocks of sound, as
// on the extraction's path, and every block is stamped alike.
TEST_F(SoundPathsE2e, ASoundThatStartsLateAndEndsEarlyIsStampedAlike) {
  const std::string movie = vxqt::test::MakeMovie(
      "paths-late-ima4.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=3", "-itsoffset", "0.5123", "-f", "lavfi", "-i",
       "sine=duration=2:sample_rate=44100", "-c:v", "mjpeg", "-c:a", "adpcm_ima_qt"});
  ASSERT_FALSE(movie.empty());
  const PathOutput extracted = Decode(movie, m_dir.Path(), true);
  const PathOutput converted = Decode(movie, m_dir.Path(), false);
  ASSERT_TRUE(extracted.run.Exited(0)) << extracted.run.Describe();
  ASSERT_TRUE(converted.run.Exited(0)) << converted.run.Describe();
  EXPECT_EQ(FirstDifference(extracted.pcm, converted.pcm, 2), "");
  EXPECT_EQ(Blocks(extracted.blocks, 2), Blocks(converted.blocks, 2));
  // Silent first, then the sound.
  ASSERT_GT(extracted.pcm.size(), 23000u * 2);
  EXPECT_EQ(std::count(extracted.pcm.begin(), extracted.pcm.begin() + 22000 * 2, 0), 22000 * 2);
  EXPECT_LT(std::count(extracted.pcm.begin() + 23000 * 2, extracted.pcm.end(), 0), long(extracted.pcm.size()) / 2);
}

}  // namespace
