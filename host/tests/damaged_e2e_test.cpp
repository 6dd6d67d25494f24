// Movies cut short, before and while vxqt reads them, through the registered
// module: a file cut inside its media plays what it holds and says what was
// lost, once a track, as ffmpeg warns of a partial file; one cut inside its
// movie atom is refused with the reason; one cut while it is decoded ends
// the filter's streams with an error that vxqt names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "host/tests/e2e_support.h"
#include "host/tests/module_test.h"
#include "testsupport/ffmpeg_fixture.h"

namespace fs = std::filesystem;
using namespace vxqt::host::test;

namespace {

class DamagedE2e : public ModuleTest {};

std::string H264AacMovie(const char* name, bool moovFirst) {
  std::vector<std::string> args = {"-f",   "lavfi",   "-i",      "testsrc2=size=160x120:rate=25:duration=4",
                                   "-f",   "lavfi",   "-i",      "sine=duration=4:sample_rate=44100",
                                   "-c:v", "libx264", "-preset", "ultrafast",
                                   "-g",   "25",      "-c:a",    "aac"};
  if (moovFirst) args.insert(args.end(), {"-movflags", "+faststart"});
  return vxqt::test::MakeMovie(name, args);
}

// Each stream's packets as ffprobe finds them in the whole file: where their
// bytes start and how many they are.
std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> Packets(const std::string& movie) {
  bool ok = false;
  const std::vector<uint8_t> out = vxqt::test::RunCapture(
      {"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pos,size", "-of", "compact", movie}, &ok);
  std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> packets;
  if (!ok) return packets;
  std::istringstream lines(std::string(out.begin(), out.end()));
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> f;
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');)
      if (size_t eq = kv.find('='); eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    if (f.count("stream_index") && f.count("pos") && f.count("size"))
      packets[std::stoi(f["stream_index"])].emplace_back(std::stoull(f["pos"]), std::stoull(f["size"]));
  }
  return packets;
}

// Where each stream's packets end.
std::map<int, std::vector<uint64_t>> PacketEnds(const std::string& movie) {
  std::map<int, std::vector<uint64_t>> ends;
  for (const auto& [stream, packets] : Packets(movie))
    for (const auto& [pos, size] : packets) ends[stream].push_back(pos + size);
  return ends;
}

std::string CutCopy(const std::string& movie, const std::string& out, uint64_t bytes) {
  std::vector<uint8_t> b = ReadFile(movie);
  b.resize(std::min<size_t>(b.size(), bytes));
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return out;
}

// The value of `key` in ffprobe's compact line for stream `index`, or empty.
std::string ProbeStream(const std::string& movie, int index, const std::string& key) {
  bool ok = false;
  const std::vector<uint8_t> out =
      vxqt::test::RunCapture({"ffprobe", "-v", "error", "-select_streams", std::to_string(index), "-show_entries",
                              "stream=" + key, "-of", "default=noprint_wrappers=1:nokey=1", movie},
                             &ok);
  std::string v(out.begin(), out.end());
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return ok ? v : std::string();
}

// Sound frames ffmpeg decodes from a movie (its first sound stream).
long DecodedSoundFrames(const std::string& movie) { return long(vxqt::test::DecodeS16(movie, 1).size() / 2); }

// Where the last movie fragment starts, 0 for a movie without fragments.
uint64_t LastMoof(const std::vector<uint8_t>& b) {
  uint64_t at = 0, last = 0;
  while (at + 8 <= b.size()) {
    uint64_t size = (uint64_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    if (size < 8) break;
    if (std::memcmp(&b[at + 4], "moof", 4) == 0) last = at;
    at += size;
  }
  return last;
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void PutBe32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}

// The places to cut a movie's last fragment at, from its atoms: its first
// byte, inside its header (mfhd), its first traf's tfhd, that traf's trun's
// header (in its sample count) and half of the trun's entries, just before
// its data, and half into its data; and the track the traf is of. Empty
// when the movie has no fragments.
struct FragmentCuts {
  uint64_t moof = 0, moofEnd = 0, mfhd = 0, tfhd = 0, trunHeader = 0, trunHalf = 0, mdat = 0, mdatHalf = 0;
  uint32_t trackId = 0, trunCount = 0;
};
std::optional<FragmentCuts> LastFragmentCuts(const std::vector<uint8_t>& b) {
  // Child atoms of [from, to): type, offset and size.
  auto atoms = [&b](uint64_t from, uint64_t to) {
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> list;
    while (from + 8 <= to) {
      const uint64_t size = Be32(b, from);
      if (size < 8 || from + size > to) break;
      list.emplace_back(std::string(reinterpret_cast<const char*>(&b[from + 4]), 4), from, size);
      from += size;
    }
    return list;
  };
  auto find = [](const auto& list, const char* type) {
    return std::find_if(list.begin(), list.end(), [type](const auto& a) { return std::get<0>(a) == type; });
  };
  const auto top = atoms(0, b.size());
  auto moof = top.end();
  for (auto a = top.begin(); a != top.end(); ++a)
    if (std::get<0>(*a) == "moof") moof = a;
  if (moof == top.end() || moof + 1 == top.end() || std::get<0>(moof[1]) != "mdat") return std::nullopt;
  FragmentCuts c;
  c.moof = std::get<1>(*moof);
  c.moofEnd = c.moof + std::get<2>(*moof);
  const auto kids = atoms(c.moof + 8, c.moofEnd);
  const auto mfhd = find(kids, "mfhd"), traf = find(kids, "traf");
  if (mfhd == kids.end() || traf == kids.end()) return std::nullopt;
  c.mfhd = std::get<1>(*mfhd) + 10;
  const auto inTraf = atoms(std::get<1>(*traf) + 8, std::get<1>(*traf) + std::get<2>(*traf));
  const auto tfhd = find(inTraf, "tfhd"), trun = find(inTraf, "trun");
  if (tfhd == inTraf.end() || trun == inTraf.end()) return std::nullopt;
  c.tfhd = std::get<1>(*tfhd) + 14;
  c.trackId = Be32(b, std::get<1>(*tfhd) + 12);
  const uint64_t at = std::get<1>(*trun);
  const uint32_t flags = Be32(b, at + 8) & 0xFFFFFF, count = Be32(b, at + 12);
  const uint64_t entries = at + 16 + 4 * ((flags & 1) != 0) + 4 * ((flags & 4) != 0);
  const uint64_t entryBytes = 4 * uint64_t(std::popcount(flags & 0xF00));
  c.trunCount = count;
  c.trunHeader = at + 14;
  c.trunHalf = entries + entryBytes * (count / 2) + 2;
  c.mdat = std::get<1>(moof[1]);
  c.mdatHalf = c.mdat + std::get<2>(moof[1]) / 2;
  return c;
}

// The movie as the old QuickTime writers stored sound kept in chunks: a
// table sample is one sample frame of one byte, the description giving the
// bytes of a frame or packet; chunks list their frames. ffmpeg writes a
// table sample of `unitBytes` (a frame or a packet) lasting
// `framesPerUnit` in the sound track's stsz, stts and stsc, which this
// rewrites in place.
std::string InOldSoundLayout(const std::string& movie, const std::string& out, uint32_t unitBytes,
                             uint32_t framesPerUnit) {
  std::vector<uint8_t> b = ReadFile(movie);
  auto before = [&b](size_t at, const char* type) {
    for (size_t i = at; i-- > 0;)
      if (std::memcmp(&b[i], type, 4) == 0) return i;
    return size_t{0};
  };
  for (size_t i = 0; i + 16 <= b.size(); ++i) {
    if (std::memcmp(&b[i], "stsz", 4) != 0 || Be32(b, i + 8) != unitBytes) continue;
    PutBe32(&b, i + 8, 1);
    PutBe32(&b, i + 12, Be32(b, i + 12) * framesPerUnit);
    const size_t stts = before(i, "stts"), stsc = before(i, "stsc");
    for (uint32_t e = 0, n = Be32(b, stts + 8); e < n; ++e) {
      const size_t at = stts + 12 + 8 * e;
      PutBe32(&b, at, Be32(b, at) * Be32(b, at + 4));
      PutBe32(&b, at + 4, 1);
    }
    for (uint32_t e = 0, n = Be32(b, stsc + 8); e < n; ++e)
      PutBe32(&b, stsc + 16 + 12 * e, Be32(b, stsc + 16 + 12 * e) * framesPerUnit);
  }
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return out;
}

std::string Seconds(int64_t time100ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(time100ns) / 1e7);
  return text;
}

// "frames        N" from decode's summary.
long FramesOf(const std::string& out) {
  const size_t at = out.find("frames        ");
  return at == std::string::npos ? -1 : std::stol(out.substr(at + 14));
}

}  // namespace

// Cut inside the media of a movie whose movie atom comes first: every sample
// the file holds whole is played, and each track says how many of its
// samples could not be read and where the file ends (counted against
// ffprobe's packet positions in the whole file). The run succeeds.
TEST_F(DamagedE2e, AMovieCutInsideItsMediaPlaysWhatItHoldsAndSaysWhatWasLost) {
  const std::string movie = H264AacMovie("damaged-h264-aac-moov-first.mov", true);
  ASSERT_FALSE(movie.empty());
  std::map<int, std::vector<uint64_t>> ends = PacketEnds(movie);
  ASSERT_EQ(ends.size(), 2u);
  const uint64_t size = fs::file_size(movie);
  const uint64_t mdat = std::min(ends[0].front(), ends[1].front());  // where the media start, about
  struct Cut {
    const char* name;
    uint64_t bytes;
  };
  const Cut cuts[] = {
      {"a quarter in", mdat + (size - mdat) / 4}, {"half way", mdat + (size - mdat) / 2}, {"one byte short", size - 1}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const std::string file = CutCopy(movie, m_dir.Path() + "/cut.mov", c.bytes);
    std::string expected;
    long framesLeft = 0;
    for (const auto& [stream, packetEnds] : ends) {
      const long lost = std::count_if(packetEnds.begin(), packetEnds.end(), [&](uint64_t e) { return e > c.bytes; });
      if (stream == 0) framesLeft = long(packetEnds.size()) - lost;
      if (lost == 0) continue;
      expected += "vxqt: " + std::to_string(lost) + " of " + std::to_string(packetEnds.size()) +
                  (stream == 0 ? " video" : " sound") + " samples could not be read: the file ends at byte " +
                  std::to_string(c.bytes) + " of " +
                  std::to_string(*std::max_element(packetEnds.begin(), packetEnds.end())) + "\n";
    }
    ASSERT_FALSE(expected.empty());
    ToolResult r = RunVxqt({"decode", file});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(FramesOf(r.out), framesLeft) << r.out;
    // info says it too, and keeps it in the track's record.
    r = RunVxqt({"info", file, "--json"});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, expected);
    EXPECT_NE(r.out.find("\"samples_missing\": " + expected.substr(6, expected.find(' ', 6) - 6)), std::string::npos)
        << r.out;
  }
  // The whole movie says nothing of the kind.
  ToolResult r = RunVxqt({"decode", movie, "--quiet"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err, "");
}

// Sound kept in chunks (uncompressed sound and fixed-size packets, as
// ffmpeg writes them and as the old QuickTime writers did) and movies in
// fragments, cut inside their media: info counts the sound as ffprobe does
// (sample frames, or packets), and a cut says how much sound it took, in
// seconds and frames or packets, and how many video samples; what was kept
// is what ffmpeg decodes from the same cut file.
TEST_F(DamagedE2e, ChunkedSoundAndFragmentsCutShortSayWhatWasLost) {
  const std::vector<std::string> small = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15:duration=4",
                                          "-f", "lavfi", "-i", "sine=duration=4:sample_rate=11025"};
  auto with = [&small](std::vector<std::string> more) {
    more.insert(more.begin(), small.begin(), small.end());
    return more;
  };
  struct Shape {
    const char* name;
    const char* file;
    std::vector<std::string> args;
    const char* unit;        // what a sound sample is counted in
    uint32_t framesPerUnit;  // sample frames in one
    uint32_t oldLayout;      // the bytes of one, to store the sound as the old writers did; 0 as it is
  };
  const Shape shapes[] = {
      {"Cinepak and 8-bit raw PCM (the catfight movie's shape)", "damaged-cvid-raw.mov",
       with({"-c:v", "cinepak", "-c:a", "pcm_u8", "-movflags", "+faststart"}), "frame", 1, 0},
      {"Motion JPEG and stereo sowt", "damaged-mjpeg-sowt.mov",
       with({"-c:v", "mjpeg", "-ac", "2", "-c:a", "pcm_s16le", "-movflags", "+faststart"}), "frame", 1, 0},
      {"stereo twos, a table sample a frame", "damaged-mjpeg-twos.mov",
       with({"-c:v", "mjpeg", "-ac", "2", "-c:a", "pcm_s16be", "-movflags", "+faststart"}), "frame", 1, 4},
      {"24-bit lpcm at 96 kHz (a version 2 description)", "damaged-mjpeg-lpcm96.mov",
       with({"-c:v", "mjpeg", "-ar", "96000", "-ac", "2", "-c:a", "pcm_s24le", "-movflags", "+faststart"}), "frame",
       1, 0},
      {"IMA 4:1 packets", "damaged-mjpeg-ima4.mov",
       with({"-c:v", "mjpeg", "-c:a", "adpcm_ima_qt", "-movflags", "+faststart"}), "packet", 64, 0},
      {"IMA 4:1, a table sample a frame, chunks of whole packets", "damaged-mjpeg-ima4.mov",
       with({"-c:v", "mjpeg", "-c:a", "adpcm_ima_qt", "-movflags", "+faststart"}), "packet", 64, 34},
      {"fragments of H.264 and sowt", "damaged-fragments-h264-sowt.mov",
       with({"-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-c:a", "pcm_s16le", "-movflags",
             "+frag_keyframe+empty_moov"}),
       "frame", 1, 0},
      {"fragments of H.264 and AAC", "damaged-fragments-h264-aac.mov",
       with({"-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-c:a", "aac", "-movflags",
             "+frag_keyframe+empty_moov"}),
       "", 1, 0},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string movie = vxqt::test::MakeMovie(shape.file, shape.args);
    ASSERT_FALSE(movie.empty());
    if (shape.oldLayout)
      movie = InOldSoundLayout(movie, m_dir.Path() + "/old.mov", shape.oldLayout, shape.framesPerUnit);
    const std::vector<uint8_t> bytes = ReadFile(movie);
    auto packets = Packets(movie);
    ASSERT_EQ(packets.size(), 2u);
    const std::string unit = shape.unit;
    // The whole movie, as ffprobe counts it: sample frames of uncompressed
    // sound, packets of the rest (a fragmented movie has no count of its
    // own to give). Of the old layout, ffprobe counts the table's samples,
    // frames, where packets are what a compressed sound is made of.
    const long rate = std::stol(ProbeStream(movie, 1, "sample_rate"));
    const long soundTotal = unit.empty() ? long(packets[1].size()) : DecodedSoundFrames(movie) / shape.framesPerUnit;
    if (const std::string n = ProbeStream(movie, 1, "nb_frames"); n != "N/A") {
      EXPECT_EQ(std::to_string(soundTotal * (shape.oldLayout ? shape.framesPerUnit : 1)), n);
    }
    const int64_t soundDuration = std::llround(std::stod(ProbeStream(movie, 1, "duration")) * 1e7);
    const std::string soundFormat = "\"sample_rate\": " + std::to_string(rate) +
                                    ", \"channels\": " + ProbeStream(movie, 1, "channels") + ", \"duration_seconds\"";
    ToolResult r = RunVxqt({"info", movie, "--json"});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, "");
    EXPECT_NE(
        r.out.find("\"duration_seconds\": " + Seconds(soundDuration) + ", \"samples\": " + std::to_string(soundTotal) +
                   (unit.empty() ? ", \"language\"" : ", \"sample_unit\": \"" + unit + "\"")),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(soundFormat), std::string::npos) << soundFormat << "\n" << r.out;

    // Cut in the middle of a sound packet about 60 % in, or of the last
    // fragment's media, 40 % in.
    const uint64_t lastMoof = LastMoof(bytes);
    uint64_t cut = lastMoof + (bytes.size() - lastMoof) * 2 / 5;
    if (lastMoof == 0) {
      const auto& sound = packets[1];
      const auto [pos, size] =
          *std::find_if(sound.begin(), sound.end(), [&](const auto& p) { return p.first > bytes.size() * 3 / 5; });
      cut = pos + size / 2 + 1;
    }
    const std::string file = CutCopy(movie, m_dir.Path() + "/cut.mov", cut);
    std::string expected, soundRecord;  // the warnings; the sound track's fields of what it lost
    const std::string where = ": the file ends at byte " + std::to_string(cut) + " of ";
    for (const auto& [stream, list] : packets) {
      uint64_t end = 0;
      long lost = 0;
      int64_t lostTicks = 0;  // in the stream's time base
      for (const auto& [pos, size] : list) {
        end = std::max(end, pos + size);
        lost += pos + size > cut;
      }
      if (stream == 1 && !unit.empty()) {
        lost = soundTotal - DecodedSoundFrames(file) / shape.framesPerUnit;
        lostTicks = lost * shape.framesPerUnit;
      }
      if (lost == 0) continue;
      if (stream == 1)
        soundRecord = "\"samples_missing\": " + std::to_string(lost) + ", \"file_bytes\": " + std::to_string(cut) +
                      ", \"bytes_needed\": " + std::to_string(end) +
                      (unit.empty() ? "" : ", \"missing_duration_seconds\": " + Seconds(lostTicks * 10000000 / rate));
      if (stream == 0 || unit.empty())
        expected += "vxqt: " + std::to_string(lost) + " of " + std::to_string(list.size()) +
                    (stream == 0 ? " video" : " sound") + " samples could not be read" + where + std::to_string(end) +
                    "\n";
      else
        expected += "vxqt: " + Seconds(lostTicks * 10000000 / rate) + " s of " + Seconds(soundDuration) +
                    " s of sound could not be read (" + std::to_string(lost) + " of " + std::to_string(soundTotal) +
                    (unit == "frame" ? " sample frames)" : " packets)") + where + std::to_string(end) + "\n";
    }
    EXPECT_NE(expected.find("sound"), std::string::npos) << "the cut leaves all the sound: " << expected;
    r = RunVxqt({"decode", file, "--quiet"});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, expected);
    r = RunVxqt({"info", file, "--json"});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, expected);
    EXPECT_NE(r.out.find(soundRecord), std::string::npos) << soundRecord << "\n" << r.out;
  }
}

// A real movie cut short in its media (Cinepak and 8-bit PCM in chunks,
// the sound's chunks mostly past the end): both tracks say what they lost,
// the sound as ffmpeg finds it (the table's frames less those it decodes).
TEST_F(DamagedE2e, TheCutCinepakMovieOfTheCorpusSaysWhatItLost) {
  const std::string movie =
      std::string(VXQT_CORPUS_DIR) + "/files/luke-cha_fate-suite__video_cinepak_catfight-cvid-pal8-partial.mp4";
  if (!fs::exists(movie)) GTEST_SKIP() << "no corpus movie " << movie;
  const long total = std::stol(ProbeStream(movie, 1, "nb_frames")), rate = std::stol(ProbeStream(movie, 1, "sample_rate"));
  const long lost = total - DecodedSoundFrames(movie);
  ASSERT_GT(lost, 0);
  const int64_t duration = std::llround(std::stod(ProbeStream(movie, 1, "duration")) * 1e7);
  const std::string ends = ": the file ends at byte " + std::to_string(fs::file_size(movie)) + " of ";
  const ToolResult r = RunVxqt({"decode", movie, "--quiet"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.err.find(" of " + ProbeStream(movie, 0, "nb_frames") + " video samples could not be read" + ends),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("vxqt: " + Seconds(int64_t(lost) * 10000000 / rate) + " s of " + Seconds(duration) +
                       " s of sound could not be read (" + std::to_string(lost) + " of " + std::to_string(total) +
                       " sample frames)" + ends),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

// A fragmented movie cut inside its last fragment, in each of ffmpeg's
// fragmented layouts, video alone and with AAC or PCM sound: every sample
// the file holds whole is played at ffprobe's time, and the cut is said
// once. Where the fragment's header still counts its samples (the trun's
// entries, or the whole header before its data) the loss is counted; where
// it is cut before it says how many, that the last fragment was cut. ffmpeg
// plays the same frames but is silent where the header is cut, and refuses
// the whole movie where the cut falls in a tfhd or a trun's entries: every
// sample before the cut fragment is whole there, and is played.
TEST_F(DamagedE2e, AMovieCutInsideItsLastFragmentsHeaderPlaysWhatIsThereAndSaysWhatWasLost) {
  struct Shape {
    const char* name;
    std::vector<std::string> sound;
    bool pcm;
  };
  const Shape shapes[] = {
      {"video alone", {}, false},
      {"video and AAC", {"-f", "lavfi", "-i", "sine=duration=4:sample_rate=11025", "-c:a", "aac"}, false},
      {"video and PCM", {"-f", "lavfi", "-i", "sine=duration=4:sample_rate=11025", "-c:a", "pcm_s16le"}, true},
  };
  const char* layouts[] = {"+frag_keyframe+empty_moov", "+frag_keyframe+empty_moov+default_base_moof",
                           "+frag_keyframe+empty_moov+separate_moof", "+frag_keyframe+empty_moov+cmaf"};
  int made = 0;
  for (const Shape& shape : shapes) {
    for (const char* layout : layouts) {
      SCOPED_TRACE(std::string(shape.name) + " " + layout);
      std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15:duration=4"};
      args.insert(args.end(), shape.sound.begin(), shape.sound.end());
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-movflags", layout});
      const std::string movie = vxqt::test::MakeMovie("cutfrag-" + std::to_string(made++) + ".mov", args);
      ASSERT_FALSE(movie.empty());
      const std::vector<uint8_t> bytes = ReadFile(movie);
      const std::optional<FragmentCuts> at = LastFragmentCuts(bytes);
      ASSERT_TRUE(at);
      const auto packets = Packets(movie);
      const ProbedFrames whole = ProbeVideoFrames(movie);
      ASSERT_EQ(whole.pts.size(), 60u);
      ASSERT_GT(whole.timeBaseDen, 0);
      const int cutStream = int(at->trackId) - 1;  // ffmpeg numbers tracks from 1 in stream order
      ASSERT_TRUE(packets.count(cutStream));

      enum Said { kNothing, kFragmentCut, kCutRunCounted, kAllCounted };
      struct Row {
        const char* name;
        uint64_t cut;
        Said said;
      };
      const Row rows[] = {
          {"at the fragment's first byte", at->moof, kNothing},
          {"after the fragment's atom header", at->moof + 8, kFragmentCut},
          {"inside its mfhd", at->mfhd, kFragmentCut},
          {"inside the traf's tfhd", at->tfhd, kFragmentCut},
          {"inside the trun's sample count", at->trunHeader, kFragmentCut},
          {"inside the trun's entries", at->trunHalf, kCutRunCounted},
          {"just before its data", at->mdat, kAllCounted},
          {"inside its data", at->mdatHalf, kAllCounted},
      };
      for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = CutCopy(movie, m_dir.Path() + "/cut.mp4", row.cut);
        const std::string log = m_dir.Path() + "/cut.tsv";
        ToolResult r = RunVxqt({"decode", file, "--log", log, "--quiet"});
        ASSERT_TRUE(r.Exited(0)) << r.Describe();

        // The frames whose bytes the file holds, at ffprobe's times; ffmpeg
        // plays the same where it opens the file.
        const auto& video = packets.at(0);
        size_t held = 0;
        while (held < video.size() && video[held].first + video[held].second <= row.cut) ++held;
        const ProbedFrames probe = ProbeVideoFrames(file);
        if (probe.timeBaseDen > 0) {
          EXPECT_EQ(probe.pts.size(), held);
        }
        const auto played = PinRecords(ReadLog(log), "video", vxqt::host::LogEvent::kSample);
        ASSERT_EQ(played.size(), held);
        // (Within the movie's time unit, a millisecond: its edits are in it.)
        for (size_t i = 0; i < held; ++i)
          EXPECT_NEAR(double(played[i].start.value_or(-1)),
                      double(whole.pts[i]) * 1e7 * double(whole.timeBaseNum) / double(whole.timeBaseDen), 10000.0)
              << "frame " << i;

        // What it says, once, on decode and on info.
        const std::string where = ": the file ends at byte " + std::to_string(row.cut) + " of ";
        std::string expected;
        if (row.said == kFragmentCut)
          expected = "vxqt: the last movie fragment was cut" + where + std::to_string(at->moofEnd) + "\n";
        for (const auto& [stream, list] : packets) {
          if (row.said != kAllCounted && !(row.said == kCutRunCounted && stream == cutStream)) continue;
          long lost = 0;
          uint64_t end = 0;
          for (const auto& [pos, size] : list) {
            lost += pos + size > row.cut;
            end = std::max(end, pos + size);
          }
          // With the trun's entries cut, the file needed at least the data
          // of those it holds whole (the first half).
          if (row.said == kCutRunCounted) {
            std::vector<uint64_t> ends;
            for (const auto& [pos, size] : list)
              if (pos > at->moof) ends.push_back(pos + size);
            ASSERT_GE(ends.size(), at->trunCount);
            end = ends[at->trunCount / 2 - 1];
          }
          if (lost == 0) continue;
          if (stream == 1 && shape.pcm) {
            if (row.said == kCutRunCounted) {
              // The entries cut off give each sample's size, so the frames
              // they held are not known: the line says those counted.
              EXPECT_NE(r.err.find(" of sound could not be read ("), std::string::npos) << r.err;
              expected = r.err;
              continue;
            }
            // Chunked sound says seconds and sample frames, as ffmpeg decodes them.
            const long total = DecodedSoundFrames(movie), frames = total - DecodedSoundFrames(file);
            const int64_t duration = std::llround(std::stod(ProbeStream(movie, 1, "duration")) * 1e7);
            expected += "vxqt: " + Seconds(frames * 10000000 / 11025) + " s of " + Seconds(duration) +
                        " s of sound could not be read (" + std::to_string(frames) + " of " + std::to_string(total) +
                        " sample frames)" + where + std::to_string(end) + "\n";
            continue;
          }
          expected += "vxqt: " + std::to_string(lost) + " of " + std::to_string(list.size()) +
                      (stream == 0 ? " video" : " sound") + " samples could not be read" + where + std::to_string(end) +
                      "\n";
        }
        EXPECT_EQ(r.err, expected);
        if (row.said == kNothing) continue;
        EXPECT_NE(expected, "");
        r = RunVxqt({"info", file});
        EXPECT_TRUE(r.Exited(0)) << r.Describe();
        EXPECT_EQ(r.err, expected);
      }
    }
  }
}

// Cut inside (or before) the movie atom at its end: there is no movie to
// play, as ffmpeg finds too; refused with the reason.
TEST_F(DamagedE2e, AMovieCutBeforeTheEndOfItsMovieAtomIsRefusedWithTheReason) {
  const std::string movie = H264AacMovie("damaged-h264-aac-moov-last.mov", false);
  ASSERT_FALSE(movie.empty());
  const uint64_t size = fs::file_size(movie);
  struct Cut {
    const char* name;
    uint64_t bytes;
    const char* reason;
  };
  const Cut cuts[] = {{"inside the movie atom", size - 100, "moov: runs past the end of the file"},
                      {"inside the media", size / 2, "file: no movie atom"}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const std::string file = CutCopy(movie, m_dir.Path() + "/cut.mov", c.bytes);
    ToolResult r = RunVxqt({"decode", file, "--quiet"});
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.err, "vxqt: cannot load " + file + ": E_FAIL (0x80004005): " + c.reason + "\n");
  }
}

// Cut while it is decoded (once the first output has arrived, so the run is
// under way): the filter's stream ends with an error of its own, not with
// stale pictures or silence, and vxqt exits 1 naming it and where the file
// now ends. A cut that takes only the movie atom at the end, which nothing
// reads again, still changed the movie under the run: the same error. The
// output goes into a FIFO this test reads, so the decode waits for it.
TEST_F(DamagedE2e, AMovieCutWhileItIsDecodedEndsItsStreamsWithAnError) {
  const std::string movie = vxqt::test::MakeMovie(
      "damaged-rle-pcm-20s.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=20", "-f", "lavfi", "-i",
                                  "sine=duration=20:sample_rate=44100", "-c:v", "qtrle", "-c:a", "pcm_s16le"});
  ASSERT_FALSE(movie.empty());
  const uint64_t size = fs::file_size(movie);
  struct Case {
    const char* name;
    const char* option;  // the output read through the FIFO
    uint64_t cut;
  };
  const Case cases[] = {{"the pictures, file emptied", "--video", 0},
                        {"the pictures, file cut to half", "--video", size / 2},
                        {"the sound alone, file cut to half", "--wav", size / 2},
                        {"the movie atom at the end cut", "--video", size - 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = m_dir.Path() + "/cut.mov", fifo = m_dir.Path() + "/out.fifo";
    fs::remove(copy);
    fs::copy_file(movie, copy);
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> cut{false};
    std::thread reader([&] {
      const int fd = open(fifo.c_str(), O_RDONLY);
      std::vector<char> buffer(1 << 16);
      size_t total = 0;
      while (fd >= 0) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += size_t(n);
        if (!cut && total > (1u << 20)) {
          EXPECT_EQ(truncate(copy.c_str(), off_t(c.cut)), 0);
          cut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd >= 0) close(fd);
    });
    ToolResult r = RunVxqt({"decode", copy, "--quiet", c.option, fifo}, std::chrono::seconds(60));
    reader.join();
    ASSERT_TRUE(cut.load());
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    // The filter's own error, with the engine's reason, one line.
    EXPECT_EQ(r.err, "vxqt: decoding failed for " + copy +
                         ": ERROR_HANDLE_EOF (0x80070026): the movie was cut short while it was read: the file ends at "
                         "byte " +
                         std::to_string(c.cut) + " of " + std::to_string(size) + "\n");
  }
}

// Samples whose bytes are garbage (a PNG without its signature, AAC that is
// no stream) play as the decoder conceals them, and are counted and named
// the same way once played, each once.
TEST_F(DamagedE2e, SamplesThatDoNotDecodeAreCountedAndNamed) {
  const std::string movie =
      vxqt::test::MakeMovie("damaged-png-aac.mov", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2",
                                                    "-f", "lavfi", "-i", "sine=duration=2:sample_rate=44100", "-c:v",
                                                    "png", "-c:a", "aac"});
  ASSERT_FALSE(movie.empty());
  std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> packets = Packets(movie);
  ASSERT_EQ(packets[0].size(), 20u);
  ASSERT_GT(packets[1].size(), 40u);
  std::vector<uint8_t> bytes = ReadFile(movie);
  const std::pair<int, std::vector<size_t>> spoilt[] = {{0, {3, 7}}, {1, {10, 20, 30, 31}}};
  for (const auto& [stream, which] : spoilt)
    for (size_t k : which) {
      const auto [pos, size] = packets[stream][k];
      std::fill(bytes.begin() + long(pos), bytes.begin() + long(pos + size), 0xAA);
    }
  const std::string file = m_dir.Path() + "/spoilt.mov";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ToolResult r = RunVxqt({"decode", file, "--quiet"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err, "vxqt: video track 1: 2 of 20 samples could not be decoded\nvxqt: sound track 2: 4 of " +
                       std::to_string(packets[1].size()) + " samples could not be decoded\n");
}

// vxqt play says what decode says of a damaged movie, on standard error,
// once: the samples that did not decode, what a cut file lost; a file
// emptied while it plays fails the run (exit 1) with the reason.
TEST_F(DamagedE2e, PlaySaysWhatDecodeSays) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string spoilt = m_dir.Path() + "/spoilt.mov";
  {
    const std::string movie = vxqt::test::MakeMovie(
        "damaged-play-png-aac.mov", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-f", "lavfi",
                                     "-i", "sine=duration=1:sample_rate=44100", "-c:v", "png", "-c:a", "aac"});
    ASSERT_FALSE(movie.empty());
    auto packets = Packets(movie);
    std::vector<uint8_t> bytes = ReadFile(movie);
    for (const auto& [pos, size] : {packets[0][3], packets[1][10]})
      std::fill(bytes.begin() + long(pos), bytes.begin() + long(pos + size), 0xAA);
    std::ofstream(spoilt, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  const std::string chunked = vxqt::test::MakeMovie(
      "damaged-play-cvid-raw.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15:duration=1", "-f", "lavfi", "-i",
       "sine=duration=1:sample_rate=11025", "-c:v", "cinepak", "-c:a", "pcm_u8", "-movflags", "+faststart"});
  ASSERT_FALSE(chunked.empty());
  const std::string cut = CutCopy(chunked, m_dir.Path() + "/cut.mov", fs::file_size(chunked) * 3 / 5);
  for (const std::string& file : {spoilt, cut}) {
    SCOPED_TRACE(file);
    const ToolResult decoded = RunVxqt({"decode", file, "--quiet"});
    ASSERT_TRUE(decoded.Exited(0)) << decoded.Describe();
    ASSERT_NE(decoded.err, "");
    const ToolResult played = RunVxqt({"play", file});
    EXPECT_TRUE(played.Exited(0)) << played.Describe();
    EXPECT_EQ(played.err, decoded.err);
  }

  // Emptied once the picture is under way (2 s of the 10).
  const std::string movie =
      vxqt::test::MakeMovie("damaged-play-rle-pcm-10s.mov",
                            {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
                             "sine=duration=10:sample_rate=44100", "-c:v", "qtrle", "-c:a", "pcm_s16le"});
  ASSERT_FALSE(movie.empty());
  const std::string copy = m_dir.Path() + "/emptied.mov";
  fs::copy_file(movie, copy);
  std::thread cutter([&copy] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(truncate(copy.c_str(), 0), 0);
  });
  const ToolResult r = RunVxqt({"play", copy}, std::chrono::seconds(60));
  cutter.join();
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_EQ(r.err, "vxqt: playback failed for " + copy +
                       ": ERROR_HANDLE_EOF (0x80070026): the movie was cut short while it was read: the file ends at "
                       "byte 0 of " +
                       std::to_string(fs::file_size(movie)) + "\n");
}

// Sound of fixed-size packets kept in chunks (Microsoft's ADPCM, IMA 4:1),
// some of them damaged so that the decoder refuses them: each is counted
// once as a packet that could not be decoded, as ffmpeg passes over the
// same ones, and what follows plays at its own time after silence in their
// place (not early, not silence to the end).
TEST_F(DamagedE2e, SoundPacketsThatDoNotDecodeAreCountedAndKeepTheirTime) {
  struct Shape {
    const char* name;
    const char* file;
    const char* codec;
    const char* rate;
    std::vector<size_t> spoilt;  // packets whose first bytes (predictor, step index) are made invalid
  };
  const Shape shapes[] = {{"Microsoft ADPCM", "damaged-adpcm-ms.mov", "adpcm_ms", "22050", {5, 9, 10}},
                          {"IMA 4:1", "damaged-adpcm-ima4.mov", "adpcm_ima_qt", "44100", {100, 101, 500}}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string movie = vxqt::test::MakeMovie(
        shape.file, {"-f", "lavfi", "-i", std::string("sine=duration=2:sample_rate=") + shape.rate, "-c:a", shape.codec});
    ASSERT_FALSE(movie.empty());
    bool ok = false;
    const std::vector<uint8_t> listed = vxqt::test::RunCapture(
        {"ffprobe", "-v", "error", "-show_entries", "packet=pos,duration", "-of", "csv=p=0", movie}, &ok);
    ASSERT_TRUE(ok);
    std::vector<std::pair<uint64_t, int64_t>> packets;  // where each starts, its frames
    std::istringstream lines(std::string(listed.begin(), listed.end()));
    for (std::string line; std::getline(lines, line);)
      if (const size_t comma = line.find(','); comma != std::string::npos)
        packets.emplace_back(std::stoull(line.substr(comma + 1)), std::stoll(line.substr(0, comma)));
    ASSERT_GT(packets.size(), shape.spoilt.back());
    std::vector<uint8_t> bytes = ReadFile(movie);
    std::vector<std::pair<int64_t, int64_t>> silent;  // frame spans the damaged packets leave
    int64_t lostFrames = 0;
    for (size_t k : shape.spoilt) {
      bytes[packets[k].first] = bytes[packets[k].first + 1] = 0xFF;
      int64_t start = 0;
      for (size_t j = 0; j < k; ++j) start += packets[j].second;
      silent.emplace_back(start, start + packets[k].second);
      lostFrames += packets[k].second;
    }
    const std::string file = m_dir.Path() + "/spoilt.mov";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // ffmpeg refuses the same packets; what it decodes of the rest (the
    // IMA decoder's state runs from packet to packet), with silence in
    // their place, is what plays.
    const std::vector<uint8_t> passedOver = vxqt::test::DecodeS16(file, 1);
    ASSERT_EQ(DecodedSoundFrames(movie) - long(passedOver.size() / 2), lostFrames);
    std::vector<uint8_t> good;
    for (size_t at = 0; const auto& [from, to] : silent) {
      const size_t keep = size_t(from) * 2 - good.size();
      good.insert(good.end(), passedOver.begin() + long(at), passedOver.begin() + long(at + keep));
      good.insert(good.end(), size_t(to - from) * 2, 0);
      at += keep;
      if (&from == &silent.back().first) good.insert(good.end(), passedOver.begin() + long(at), passedOver.end());
    }

    const std::string wav = m_dir.Path() + "/out.wav";
    const ToolResult r = RunVxqt({"decode", file, "--quiet", "--no-downmix", "--wav", wav});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, "vxqt: sound track 1: " + std::to_string(shape.spoilt.size()) + " of " +
                         std::to_string(packets.size()) + " packets could not be decoded\n");
    const std::optional<WavContents> w = ReadWav(wav);
    ASSERT_TRUE(w);
    ASSERT_GE(w->data.size(), good.size());
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < good.size(); ++i)
      if (w->data[i] != good[i] && wrong++ == 0) first = i / 2;
    EXPECT_EQ(wrong, 0u) << "first at frame " << first;
  }
}
