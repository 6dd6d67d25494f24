// Common shapes of real movies through vxqt: a phone's quarter turn without
// translation comes out upright, sound shorter than the movie runs to its
// end in one-second blocks, and a movie that cannot play is refused with the
// reason after the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/files/byte_order.h"
#include "host/tests/e2e_support.h"
#include "host/tests/module_test.h"
#include "testsupport/atom_builder.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/track_specs.h"

namespace fs = std::filesystem;
using namespace vxqt::host;
using namespace vxqt::host::test;

namespace {

class RealMovies : public ModuleTest {};

// Rewrites the first track header's matrix (what ffmpeg 5.1 cannot be asked
// to write for an encoded stream): a quarter turn, translation 0.
std::string TurnedCopy(const std::string& movie, const std::string& out) {
  // Works on the whole file in memory, so sizes and offsets elsewhere stay valid. An empty string
  // tells the caller that nothing was written.
  std::vector<uint8_t> d = ReadFile(movie);
  const uint8_t tag[4] = {'t', 'k', 'h', 'd'};
  auto it = std::search(d.begin(), d.end(), tag, tag + 4);
  // The byte after the tag is the header's version. The offset below fits version 0 only, as
  // version 1 has wider times and duration.
  if (it == d.end() || it[4] != 0) return {};
  // That is 44 bytes from the tag's first letter.
  uint8_t* matrix = &*it + 4 + 4 + 20 + 8 + 8;  // version/flags, times/id/duration, reserved, layer..volume
  // Rows of three, where 0x10000 is 1.0 and the last column's 0x40000000 is 1.0 too. A point (x,
  // y) goes to (-y, x), so a picture 240 high lands between x = -240 and 0, left of the origin:
  // with no translation to bring it back, the reader has to shift it.
  const int32_t turn[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
  for (int k = 0; k < 9; ++k) PutBe32(matrix + 4 * k, uint32_t(turn[k]));
  FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) return {};
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
  return out;
}

TEST_F(RealMovies, AQuarterTurnWithoutTranslationComesOutUpright) {
  // qtrle loses nothing, so both decoders can be held to identical pixels.
  const std::string made = vxqt::test::MakeMovie(
      "e2e_real_turn_qtrle.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=1", "-c:v", "qtrle"});
  ASSERT_FALSE(made.empty());
  const std::string movie = TurnedCopy(made, m_dir / "turned.mov");
  ASSERT_FALSE(movie.empty());
  const std::string raw = m_dir / "video.raw";
  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  ToolResult info = RunVxqt({"info", movie, "--json"});
  // The turn swaps the sides: 320x240 is reported as 240x320.
  EXPECT_NE(info.out.find("\"width\": 240, \"height\": 320"), std::string::npos) << info.out;
  // ffmpeg turns the picture by the same matrix (its autorotation).
  const std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, {"-fps_mode", "passthrough"});
  const std::vector<uint8_t> ours = ReadFile(raw);
  const size_t frame = 240 * 320 * 4, row = 240 * 4;
  ASSERT_EQ(ref.size(), 10 * frame);
  ASSERT_EQ(ours.size(), ref.size());
  std::vector<uint8_t> upright(frame);
  for (size_t i = 0; i < 10; ++i) {
    // The raw file has its rows bottom-up and ffmpeg's are top-down, so row 0 of the upright
    // picture is row 319 of ours. An infinite PSNR means no difference at all.
    for (size_t y = 0; y < 320; ++y) std::memcpy(&upright[y * row], &ours[i * frame + (319 - y) * row], row);
    EXPECT_TRUE(std::isinf(vxqt::test::PsnrBgr(upright.data(), &ref[i * frame], 240 * 320))) << "frame " << i;
  }
}

TEST_F(RealMovies, ShortSoundRunsToTheMovieEnd) {
  const std::string movie = vxqt::test::MakeMovie(
      "e2e_real_short_sound.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=4", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "qtrle", "-c:a",
                                   "pcm_s16le", "-movie_timescale", "600"});
  ASSERT_FALSE(movie.empty());
  const std::string wav = m_dir / "out.wav", log = m_dir / "log.tsv";
  ToolResult r = RunVxqt({"decode", movie, "--wav", wav, "--log", log, "--quiet"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<LogRecord> audio = PinRecords(ReadLog(log), "audio", LogEvent::kSample);
  // Four seconds of movie give four blocks, though the sound lasts only one. Times are in 100 ns
  // units, so the last block runs from 30000000 to 40000000, and a second of 44100 Hz, two
  // channels of 2 bytes, is 176400 bytes.
  ASSERT_EQ(audio.size(), 4u);
  for (size_t k = 0; k < audio.size(); ++k) {
    EXPECT_EQ(audio[k].start, int64_t(k) * 10000000);
    EXPECT_EQ(audio[k].stop, int64_t(k + 1) * 10000000);
    EXPECT_EQ(audio[k].length, 176400);
  }
  std::optional<WavContents> w = ReadWav(wav);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->data.size(), 4u * 176400);
  // The tone, then silence.
  const std::vector<uint8_t> tone = vxqt::test::DecodeS16(movie, 2);
  ASSERT_EQ(tone.size(), 176400u);
  // The first block must match ffmpeg's decode byte for byte; the three after it are zeros, which
  // is silence in signed 16-bit sound.
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), w->data.begin()));
  EXPECT_TRUE(std::all_of(w->data.begin() + 176400, w->data.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(RealMovies, RefusalsSayWhy) {
  using namespace vxqt::test;
  // A header without its media: the movie atom alone.
  MovieSpec spec;
  // With the movie atom ahead of the media, cutting the file after it leaves the header whole.
  spec.moovFirst = true;
  spec.tracks = {RawVideoTrack(16, 16, 600, 4, 150), PcmSoundTrack(2, 8000, 8000)};
  std::vector<uint8_t> header = BuildMovie(spec);
  // Walks the top-level atoms, each a 32-bit size followed by its type. A size below 8 cannot
  // cover that header, and 0 would never move on, so the walk ends there.
  for (size_t at = 0; at + 8 <= header.size();) {
    const size_t size = GetBe32(&header[at]);
    if (size < 8) break;
    at += size;
    // The position is already past this atom, so its type is found by going back, and cutting here
    // keeps the atom itself.
    if (std::memcmp(&header[at - size + 4], "moov", 4) == 0) {
      header.resize(at);
      break;
    }
  }
  const std::string headerOnly = m_dir / "header-only.mov";
  // A sample table that claims more than its atom holds.
  MovieSpec bad;
  TrackSpec v = RawVideoTrack(16, 16, 600, 4, 150);
  // With one constant size the atom lists no entries, and a raised count would claim nothing it
  // lacks. One entry per sample makes the count checkable against the atom's length.
  v.sizes.assign(v.constantCount, v.constantSize);  // a table of sizes
  v.constantSize = 0;
  v.constantCount = 0;
  bad.tracks = {v};
  std::vector<uint8_t> badBytes = BuildMovie(bad);
  const uint8_t stsz[4] = {'s', 't', 's', 'z'};
  auto it = std::search(badBytes.begin(), badBytes.end(), stsz, stsz + 4);
  ASSERT_NE(it, badBytes.end());
  // Past the tag come version and flags, then the constant size, then the count, 4 bytes each. A
  // million entries would need 4000000 bytes.
  PutBe32(&*it + 12, 1000000);  // the sample count
  const std::string badTable = m_dir / "bad-table.mov";
  for (const auto& [path, bytes] : {std::pair{headerOnly, header}, std::pair{badTable, badBytes}}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // A path of 260 UTF-16 units and more, to a movie that is there.
  std::string deep = m_dir.Path();
  while (deep.size() < 270) deep += "/" + std::string(40, 'd');
  fs::create_directories(deep);
  const std::string longPath = deep + "/movie.mov";
  // The copy has the bad table too, so the expected reason also shows that the path's length is
  // reported ahead of the contents.
  fs::copy_file(badTable, longPath);
  // The bytes ff and fe occur in no valid UTF-8. This file is not created: the name alone must be
  // the reason.
  const std::string notUtf8 = m_dir / "bad\xff\xfe.mov";

  // The reason is matched as a beginning, so "stsz: " leaves the detail after it open.
  struct Case {
    std::string file, reason;
  };
  const Case cases[] = {
      {headerOnly, "no video or sound track with samples in the file"},
      {badTable, "stsz: "},
      {longPath, "the path is 260 UTF-16 units or longer"},
      {notUtf8, "the name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* command : {"info", "decode"}) {
      ToolResult r = RunVxqt({command, c.file, command == std::string("decode") ? "--quiet" : "--json"});
      EXPECT_TRUE(r.Exited(1)) << r.Describe();
      const std::string prefix = "vxqt: cannot load " + c.file + ": E_FAIL (0x80004005): " + c.reason;
      EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
      // One newline means the refusal is the only line on stderr.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

}  // namespace
