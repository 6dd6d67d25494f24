// vxqt as a user meets it, through the registered module: tracks nothing
// can play are named and make no pin, and a movie with nothing playable is
// refused with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/tests/e2e_support.h"
#include "testsupport/ffmpeg_fixture.h"

namespace fs = std::filesystem;
using namespace vxqt::host::test;

namespace {

class CliE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
  }
  TempDir m_dir;
};

// PNG-free, quick movies: run-length video and PCM sound, 2 s.
std::string PcmMovie() {
  return vxqt::test::MakeMovie("cli-rle-pcm.mov",
                               {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
                                "sine=duration=2:sample_rate=8000", "-c:v", "qtrle", "-c:a", "pcm_s16le"});
}

// Two enabled video tracks of the same pictures, then the sound.
std::string TwoVideoMovie() {
  // clang-format off: the ffmpeg command as one reads it.
  return vxqt::test::MakeMovie("cli-two-enabled-video.mov", {
      "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2",
      "-f", "lavfi", "-i", "sine=duration=2:sample_rate=8000",
      "-map", "0:v", "-map", "0:v", "-map", "1:a", "-c:v", "qtrle", "-c:a", "pcm_s16le",
      "-disposition:v:0", "default", "-disposition:v:1", "default"});
  // clang-format on
}

// Offset of the format code of the n-th (0-based) sample description table's
// first entry: 'stsd', version and flags, count, entry size, then the code.
size_t FormatOffset(const std::vector<uint8_t>& movie, int n) {
  const uint8_t tag[4] = {'s', 't', 's', 'd'};
  auto it = movie.begin();
  for (int k = 0; k <= n; ++k) {
    it = std::search(k == 0 ? movie.begin() : it + 4, movie.end(), tag, tag + 4);
    if (it == movie.end()) return 0;
  }
  return static_cast<size_t>(it - movie.begin()) + 16;
}

struct Patch {
  int table;      // which sample description table
  size_t offset;  // from the format code
  std::string bytes;
};

std::string Patched(const std::string& movie, const std::string& out, const std::vector<Patch>& patches) {
  std::vector<uint8_t> bytes = ReadFile(movie);
  for (const Patch& p : patches) {
    const size_t at = FormatOffset(bytes, p.table);
    if (at == 0 || at + p.offset + p.bytes.size() > bytes.size()) return {};
    std::copy(p.bytes.begin(), p.bytes.end(), bytes.begin() + static_cast<long>(at + p.offset));
  }
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

TEST_F(CliE2e, ATrackThatCannotBeDecodedMakesNoPinAndIsNamed) {
  const std::string movie = PcmMovie();
  ASSERT_FALSE(movie.empty());
  // In a sound description the channel count is 20 bytes after the code.
  const std::string noChannels = std::string("\0\0", 2);
  struct Case {
    const char* name;
    std::vector<Patch> patches;
    std::vector<std::string> reasons;  // "video track 1: ..." each
    bool video, audio;                 // the pins left
  };
  const std::string d = m_dir.Path();
  const Case cases[] = {
      {"an unknown video codec", {{0, 0, "zzzz"}}, {"video track 1: codec 'zzzz' is not supported"}, false, true},
      {"an unknown sound codec", {{1, 0, "zzzz"}}, {"sound track 2: codec 'zzzz' is not supported"}, true, false},
      {"a sound decoder that refuses its configuration",
       {{1, 20, noChannels}},
       {"sound track 2: the 'sowt' decoder refuses the track's configuration"},
       true,
       false},
      {"nothing left to play",
       {{0, 0, "zzzz"}, {1, 0, "yyyy"}},
       {"video track 1: codec 'zzzz' is not supported", "sound track 2: codec 'yyyy' is not supported"},
       false,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Patched(movie, d + "/patched-" + std::to_string(++n) + ".mov", c.patches);
    ASSERT_FALSE(file.empty());
    const bool refused = !c.video && !c.audio;
    std::string err;
    if (refused) {
      err = "vxqt: cannot load " + file + ": E_FAIL (0x80004005): " + c.reasons[0] + "; " + c.reasons[1] + "\n";
    } else {
      for (const std::string& why : c.reasons) err += "vxqt: " + why + "; it is not played\n";
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", file, "--json"}, std::vector<std::string>{"decode", file, "--quiet"}}) {
      SCOPED_TRACE(Joined(args));
      ToolResult r = RunVxqt(args);
      EXPECT_TRUE(r.Exited(refused ? 1 : 0)) << r.Describe();
      EXPECT_EQ(r.err, err);
      if (args[0] != "info" || refused) continue;
      EXPECT_EQ(r.out.find("\"name\": \"Video Output\"") != std::string::npos, c.video) << r.out;
      EXPECT_EQ(r.out.find("\"name\": \"Audio Output\"") != std::string::npos, c.audio) << r.out;
      // The track stays in the list, with its reason and no pin.
      const std::string why = c.reasons[0].substr(c.reasons[0].find(": ") + 2);
      EXPECT_NE(r.out.find("\"pin\": null, \"status\": \"" + why + "\""), std::string::npos) << r.out;
    }
  }
  // The filter says the same in its debugger output.
  const std::string file = Patched(movie, d + "/debug.mov", {{0, 0, "zzzz"}});
  ToolResult r = RunWithTimeout({vxqt::test::BinDir() + "/vxqt", "decode", file, "--quiet"}, std::chrono::seconds(120),
                                {"VXQT_DEBUG=1"});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.err.find("video track 1: codec 'zzzz' is not supported\n"), std::string::npos) << r.err;
}

// Of two video tracks the first of which cannot be decoded, the second is
// played: the same pictures as the movie's own first track.
TEST_F(CliE2e, TheTrackThatDecodesIsPlayedInPlaceOfOneThatDoesNot) {
  const std::string movie = TwoVideoMovie();
  ASSERT_FALSE(movie.empty());
  const std::string d = m_dir.Path();
  const std::string file = Patched(movie, d + "/first-unknown.mov", {{0, 0, "zzzz"}});
  ASSERT_FALSE(file.empty());
  ToolResult r = RunVxqt({"decode", file, "--quiet", "--video", d + "/got.raw"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err, "vxqt: video track 1: codec 'zzzz' is not supported; it is not played\n");
  ToolResult w = RunVxqt({"decode", movie, "--quiet", "--video", d + "/want.raw"});
  ASSERT_TRUE(w.Exited(0)) << w.Describe();
  const std::vector<uint8_t> got = ReadFile(d + "/got.raw"), want = ReadFile(d + "/want.raw");
  EXPECT_EQ(got.size(), 20u * 160 * 120 * 4);
  EXPECT_TRUE(got == want) << "the second track's pictures differ from the first's";
  ToolResult info = RunVxqt({"info", file});
  ASSERT_TRUE(info.Exited(0)) << info.Describe();
  EXPECT_NE(info.out.find("track         2: id 2, kind video, codec rle , width 160, height 120, duration_seconds "
                          "2.000 s, enabled yes, pin Video Output, status ok\n"),
            std::string::npos)
      << info.out;
}

}  // namespace
