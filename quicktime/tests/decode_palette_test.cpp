// Indexed pictures (depths 1 to 8, in colour or grey) drawn through the
// description's colour table, or QuickTime's default table for the depth,
// checked against ffmpeg's decode of the same movies.
#include <cmath>
#include <unistd.h>

#include <cstring>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/atom_builder.h"

namespace vxqt::decodetest {
namespace {

using test::Atom;

constexpr int kWidth = 32, kHeight = 16, kFrames = 2;

// An uncompressed image entry of `depth`, with a colour table of `table`
// (0xRRGGBB) after the fixed fields when it is not empty; its colour table id
// says "the description's own" when it has a table or `ownTable`.
Atom RawEntry(uint16_t depth, const std::vector<uint32_t>& table, bool ownTable = false) {
  Atom a("raw ");
  a.Zeros(6).U16(1);
  a.U16(0).U16(0).Four("appl").U32(0).U32(512);
  a.U16(kWidth).U16(kHeight).Fixed16(72).Fixed16(72).U32(0).U16(1);
  a.PascalString("", 32).U16(depth).S16(table.empty() && !ownTable ? -1 : 0);
  if (!table.empty()) {
    a.U32(0).U16(0x8000).U16(uint16_t(table.size() - 1));
    for (size_t i = 0; i < table.size(); ++i) {
      const uint32_t c = table[i];
      a.U16(uint16_t(i)).U16(uint16_t(((c >> 16) & 0xFF) * 0x101)).U16(uint16_t(((c >> 8) & 0xFF) * 0x101));
      a.U16(uint16_t((c & 0xFF) * 0x101));
    }
  }
  return a;
}

// Two frames of every index the depth has, in stripes that differ per frame.
std::string RawMovie(const std::string& name, uint16_t depth, const std::vector<uint32_t>& table = {}) {
  const int bits = depth & 0x1F;
  const size_t rowBytes = size_t(kWidth) * bits / 8;
  const size_t frameBytes = rowBytes * kHeight;
  std::vector<uint8_t> data(frameBytes * kFrames);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + i / frameBytes * 101);
  test::TrackSpec v;
  v.handler = "vide";
  v.width = kWidth;
  v.height = kHeight;
  v.descriptions.push_back(RawEntry(depth, table));
  v.sizes.assign(kFrames, uint32_t(frameBytes));
  v.durations = {{kFrames, 100}};
  v.data = data;
  test::MovieSpec spec;
  spec.tracks.push_back(v);
  return test::WriteTestFile(name, test::BuildMovie(spec));
}

void ExpectEveryFrameAsFfmpeg(const std::string& file, double minPsnr, size_t maxFrames = 0) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  std::vector<uint8_t> ref = test::DecodeBgra(file, {"-vsync", "passthrough"});
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_GE(ref.size(), times.size() * canvas.frameBytes());
  const size_t pixels = size_t(canvas.width()) * canvas.height();
  const size_t n = maxFrames ? std::min(maxFrames, times.size()) : times.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& got = canvas.DrawAt(times[i]);
    double psnr = test::PsnrBgr(got.data(), ref.data() + i * canvas.frameBytes(), pixels);
    ASSERT_GE(psnr, minPsnr) << file << " frame " << i;
  }
}

struct PaletteCase {
  const char* name;
  uint16_t depth;
  std::vector<uint32_t> table;
};
void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class IndexedRaw : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(IndexedRaw, DrawsThroughItsColourTableAsFfmpeg) {
  const PaletteCase& c = GetParam();
  std::string file = RawMovie(std::string("pal_") + c.name + ".mov", c.depth, c.table);
  ExpectEveryFrameAsFfmpeg(file, INFINITY);
}

std::vector<uint32_t> Ramp(size_t n) {
  std::vector<uint32_t> t;
  for (size_t i = 0; i < n; ++i) t.push_back(uint32_t((i * 7 % 256) << 16 | (255 - i) << 8 | (i * 3 % 256)));
  return t;
}

INSTANTIATE_TEST_SUITE_P(Depths, IndexedRaw,
                         ::testing::Values(PaletteCase{"default1", 1, {}}, PaletteCase{"default2", 2, {}},
                                           PaletteCase{"default4", 4, {}}, PaletteCase{"default8", 8, {}},
                                           PaletteCase{"grey4", 36, {}}, PaletteCase{"grey8", 40, {}},
                                           PaletteCase{"table4", 4, Ramp(16)}, PaletteCase{"table8", 8, Ramp(256)},
                                           PaletteCase{"short_table8", 8, Ramp(40)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The colour table as a 'ctab' atom: after the description, outside the
// entry's size (as MonteMedia writes it; ffmpeg finds no table there and
// draws black), or as an extension atom within it. Checked against the
// table itself.
TEST(IndexedRaw, DrawsThroughAColourTableAtom) {
  const std::vector<uint32_t> table = Ramp(256);
  Atom ctab("ctab");
  ctab.U32(0).U16(0x8000).U16(uint16_t(table.size() - 1));
  for (size_t i = 0; i < table.size(); ++i) {
    const uint32_t c = table[i];
    ctab.U16(uint16_t(i)).U16(uint16_t(((c >> 16) & 0xFF) * 0x101)).U16(uint16_t(((c >> 8) & 0xFF) * 0x101));
    ctab.U16(uint16_t((c & 0xFF) * 0x101));
  }
  for (const bool outside : {true, false}) {
    SCOPED_TRACE(outside ? "after the entry" : "an extension atom");
    Atom entry = RawEntry(8, {}, true);
    entry.Add(ctab);
    if (outside) entry.LieSize(86);
    const size_t frameBytes = size_t(kWidth) * kHeight;
    std::vector<uint8_t> data(frameBytes * kFrames);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + i / frameBytes * 101);
    test::TrackSpec v;
    v.handler = "vide";
    v.width = kWidth;
    v.height = kHeight;
    v.descriptions.push_back(entry);
    v.sizes.assign(kFrames, uint32_t(frameBytes));
    v.durations = {{kFrames, 100}};
    v.data = data;
    test::MovieSpec spec;
    spec.tracks.push_back(v);
    const std::string file =
        test::WriteTestFile(outside ? "pal_ctab_after.mov" : "pal_ctab_ext.mov", test::BuildMovie(spec));

    QtSession qt;
    ASSERT_TRUE(qt.ok());
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    Canvas canvas(movie.movie());
    const std::vector<TimeValue> times = VideoTimes(movie.movie());
    ASSERT_EQ(times.size(), size_t(kFrames));
    for (size_t f = 0; f < times.size(); ++f) {
      const auto& got = canvas.DrawAt(times[f]);
      for (size_t i = 0; i < frameBytes; ++i) {
        const uint32_t c = table[data[f * frameBytes + i]];
        const uint8_t want[3] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
        ASSERT_EQ(0, std::memcmp(&got[i * 4], want, 3)) << "frame " << f << " pixel " << i;
      }
    }
  }
}

// Cinepak at 8 bits with its colour table in the description (was all black).
TEST(IndexedCorpus, CinepakPal8MatchesFfmpeg) {
  std::string file = std::string(VXQT_CORPUS_DIR) + "/files/luke-cha_fate-suite__video_cinepak_catfight-cvid-pal8-partial.mp4";
  if (access(file.c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus";
  ExpectEveryFrameAsFfmpeg(file, INFINITY, 40);
}

}  // namespace
}  // namespace vxqt::decodetest
