// vxqt as a user meets it, through the registered module: tracks nothing
// can play are named and make no pin, and a movie with nothing playable is
// refused with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/tests/e2e_support.h"
#include "host/tests/module_test.h"
#include "testsupport/ffmpeg_fixture.h"

namespace fs = std::filesystem;
using namespace vxqt::host::test;

namespace {

class CliE2e : public ModuleTest {};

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

// Outputs asked for, none of which the movie can fill: a failure with the
// reason, and nothing is written; where one of them can be filled, the run
// gives it and says what the other lacks.
TEST_F(CliE2e, OutputsOfAKindThatDoesNotPlayFailTheRunWhenNothingElseComesOut) {
  const std::string movie = PcmMovie();
  ASSERT_FALSE(movie.empty());
  const std::string d = m_dir.Path();
  const std::string noVideo = Patched(movie, d + "/no-video.mov", {{0, 0, "zzzz"}});
  const std::string noSound = Patched(movie, d + "/no-sound.mov", {{1, 0, "zzzz"}});
  ASSERT_FALSE(noVideo.empty() || noSound.empty());
  const std::string raw = d + "/v.raw", wav = d + "/a.wav", frames = d + "/frames";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {{noVideo, "--video", raw}, 1,
       "vxqt: nothing to write: " + noVideo + " has no video that plays (video track 1: codec 'zzzz' is not supported)\n"},
      {{noVideo, "--frames", frames}, 1,
       "vxqt: nothing to write: " + noVideo + " has no video that plays (video track 1: codec 'zzzz' is not supported)\n"},
      {{noSound, "--wav", wav}, 1,
       "vxqt: nothing to write: " + noSound + " has no audio that plays (sound track 2: codec 'zzzz' is not supported)\n"},
      {{noVideo, "--video", raw, "--wav", wav}, 0,
       "vxqt: " + noVideo + " has no video; no frames are written\n"
       "vxqt: video track 1: codec 'zzzz' is not supported; it is not played\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    fs::remove_all(frames);
    fs::remove(raw);
    fs::remove(wav);
    std::vector<std::string> args = {"decode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--quiet");
    ToolResult r = RunVxqt(args);
    EXPECT_TRUE(r.Exited(c.exit)) << r.Describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(raw) || fs::exists(frames));
    EXPECT_EQ(fs::exists(wav), c.exit == 0);
  }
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
                          "2.000 s, samples 20, frame_rate 10.000, language und, enabled yes, alternate_group 1, "
                          "pin Video Output, status ok\n"),
            std::string::npos)
      << info.out;
}

}  // namespace

namespace {

// The first line of what a run printed on stderr.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// A range the movie cannot give is refused before anything runs (exit 2),
// and no output is made.
TEST_F(CliE2e, ARangeThatCannotBeGivenIsRefusedBeforeAnythingRuns) {
  const std::string movie = PcmMovie();
  ASSERT_FALSE(movie.empty());
  const std::string out = m_dir / "out.wav";
  struct Case {
    std::vector<std::string> range;
    std::string err;  // the first line of stderr
  };
  const Case cases[] = {
      {{"--start", "-1"}, "vxqt: --start: -1 is before the movie's start (give 0 or more)\n"},
      {{"--stop", "-0.5"}, "vxqt: --stop: -0.5 is before the movie's start (give 0 or more)\n"},
      {{"--start", "1.5", "--stop", "1"}, "vxqt: --start 1.5 is not before --stop 1\n"},
      {{"--start", "1", "--stop", "1"}, "vxqt: --start 1 is not before --stop 1\n"},
      {{"--stop", "1", "--duration", "0.5"}, "vxqt: give --stop or --duration, not both\n"},
      {{"--duration", "0"}, "vxqt: --duration: give a length above 0\n"},
      {{"--start", "2"}, "vxqt: --start: 2.000 s is past the end of the movie (2.000 s)\n"},
      {{"--start", "20"}, "vxqt: --start: 20.000 s is past the end of the movie (2.000 s)\n"},
      {{"--seek", "3:2.5"}, "vxqt: --seek: 2.500 s is past the end of the movie (2.000 s)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"decode", movie, "--quiet", "--wav", out};
    args.insert(args.end(), c.range.begin(), c.range.end());
    SCOPED_TRACE(Joined(args));
    ToolResult r = RunVxqt(args);
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    EXPECT_EQ(FirstLine(r.err), c.err);
    EXPECT_FALSE(fs::exists(out));
  }
}

// Each cause a user meets is named, not only coded.
TEST_F(CliE2e, FailuresSayTheirCause) {
  const std::string movie = PcmMovie();
  ASSERT_FALSE(movie.empty());
  const std::string d = m_dir.Path();
  const std::string fifo = d + "/fifo.mov", fifoModule = d + "/fifo.ax", registryDir = d + "/registry-dir";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(fifoModule.c_str(), 0600), 0);
  fs::create_directories(registryDir);
  const std::string garbled = d + "/garbled-registry";
  std::ofstream(garbled) << "this is [ not a registry\n";
  // The registry as registration writes it, with the module's path turned
  // into the FIFO's.
  const std::string fifoRegistry = d + "/fifo-registry";
  {
    std::string text = ReadText(std::getenv("VXQT_REGISTRY"));
    for (size_t at; (at = text.find(ModulePath())) != std::string::npos;)
      text.replace(at, ModulePath().size(), fifoModule);
    std::ofstream(fifoRegistry) << text;
  }
  const std::string unregistered = d + "/empty-registry";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string registry;  // VXQT_REGISTRY, when not the test's own
    int exit;
    std::string err;
  };
  const std::string loadFailed = ": E_FAIL (0x80004005): ";
  const Case cases[] = {
      {"a folder", {"info", d}, "", 1, "vxqt: cannot load " + d + loadFailed + "it is a folder, not a movie file\n"},
      {"/dev/null",
       {"info", "/dev/null"},
       "",
       1,
       "vxqt: cannot load /dev/null" + loadFailed + "it is a device, not a movie file\n"},
      {"a FIFO",
       {"decode", fifo},
       "",
       1,
       "vxqt: cannot load " + fifo + loadFailed +
           "it is a FIFO, not a movie file (movies are read from regular files)\n"},
      {"an output folder that does not exist",
       {"decode", movie, "--wav", d + "/none/out.wav"},
       "",
       1,
       "vxqt: cannot write " + d + "/none/out.wav: ERROR_FILE_NOT_FOUND (0x80070002): the folder " + d +
           "/none does not exist\n"},
      {"the module not registered",
       {"info", movie},
       unregistered,
       1,
       "vxqt: no source filter for " + movie + ": REGDB_E_CLASSNOTREG (0x80040154): no source filter registered in " +
           unregistered + ": run `vxqt register`\n"},
      {"a registry that is a folder",
       {"info", movie},
       registryDir,
       1,
       "vxqt: no source filter for " + movie + ": REGDB_E_READREGDB (0x80040150): the registry " + registryDir +
           " is a folder\n"},
      {"registering into a folder",
       {"register"},
       registryDir,
       1,
       "vxqt: cannot register " + ModulePath() + ": ERROR_CANTREAD (0x800703F4): the registry " + registryDir +
           " is a folder\n"},
      {"registering into a registry that does not parse",
       {"register"},
       garbled,
       1,
       "vxqt: cannot register " + ModulePath() + ": ERROR_REGISTRY_CORRUPT (0x800703F7): the registry " + garbled +
           " cannot be parsed (VXQT_DEBUG=1 says where); it is left as it is\n"},
      {"a FIFO as the module",
       {"info", movie, "--module", fifoModule},
       "",
       1,
       "vxqt: cannot load module " + fifoModule + " (" + fifoModule +
           " is not a regular file): CO_E_DLLNOTFOUND (0x800401F8)\n"},
      {"a FIFO named as the module by the registry",
       {"info", movie},
       fifoRegistry,
       1,
       "vxqt: no source filter for " + movie + ": CO_E_DLLNOTFOUND (0x800401F8): the registered module " + fifoModule +
           " is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {vxqt::test::BinDir() + "/vxqt"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env;
    if (!c.registry.empty()) env.push_back("VXQT_REGISTRY=" + c.registry);
    // Nothing waits on a FIFO: each ends at once.
    ToolResult r = RunWithTimeout(argv, std::chrono::seconds(20), env);
    EXPECT_TRUE(r.Exited(c.exit)) << r.Describe();
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(ReadText(garbled), "this is [ not a registry\n") << "the registry was written";
}

// "-" is standard output; a WAV there streams with a header of unknown
// length that readers take to the end, and the summary goes to stderr.
TEST_F(CliE2e, DashIsStandardOutputAndAWavThereStreams) {
  const std::string movie = PcmMovie();
  ASSERT_FALSE(movie.empty());
  const std::string file = m_dir / "file.wav";
  ToolResult f = RunVxqt({"decode", movie, "--quiet", "--wav", file});
  ASSERT_TRUE(f.Exited(0)) << f.Describe();
  ToolResult r = RunVxqt({"decode", movie, "--wav", "-"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.err.find("frames        20\n"), std::string::npos) << r.err;
  const std::vector<uint8_t> whole = ReadFile(file);
  std::optional<WavContents> wav = ReadWav(file);
  ASSERT_TRUE(wav);
  ASSERT_EQ(r.out.size(), whole.size()) << "the header and the data, nothing else";
  EXPECT_EQ(r.out.substr(0, 4), "RIFF");
  EXPECT_EQ(r.out.substr(4, 4), std::string(4, '\xFF'));
  EXPECT_EQ(r.out.substr(r.out.size() - wav->data.size() - 4, 4), std::string(4, '\xFF')) << "the data size";
  EXPECT_TRUE(r.out.substr(r.out.size() - wav->data.size()) == std::string(wav->data.begin(), wav->data.end()));
  // Into a pipe, to a reader that knows nothing of the length.
  ToolResult probe = RunWithTimeout({"sh", "-c",
                                     "'" + vxqt::test::BinDir() + "/vxqt' decode '" + movie +
                                         "' --quiet --wav - | ffmpeg -v error -i - -f s16le - | wc -c"},
                                    std::chrono::seconds(60));
  ASSERT_TRUE(probe.Exited(0)) << probe.Describe();
  EXPECT_EQ(std::stoul(probe.out), wav->data.size());
}

// The WAV ends at --stop: the last block's sound past it is cut by the
// sink. --duration is the stop counted from the start.
TEST_F(CliE2e, TheWavEndsAtTheStop) {
  const std::string movie = PcmMovie();  // 8000 Hz mono, two channels out: 32000 bytes a second
  ASSERT_FALSE(movie.empty());
  const std::vector<uint8_t> whole = vxqt::test::DecodeS16(movie, 2);
  ASSERT_EQ(whole.size(), 64000u);
  struct Case {
    std::vector<std::string> range;
    size_t from, bytes;  // where the WAV's data lies in ffmpeg's decode
  };
  // The sound starts with the frame shown at the start (10 a second).
  const Case cases[] = {
      {{"--stop", "1.25"}, 0, 40000},
      {{"--stop", "0.001"}, 0, 32},
      {{"--start", "0.5", "--duration", "1"}, 16000, 32000},
      {{"--start", "0.5", "--stop", "1.5"}, 16000, 32000},
      {{"--start", "0.55", "--stop", "1.5"}, 16000, 32000},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"decode", movie, "--quiet", "--wav", m_dir / "cut.wav"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    SCOPED_TRACE(Joined(args));
    ToolResult r = RunVxqt(args);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    std::optional<WavContents> wav = ReadWav(m_dir / "cut.wav");
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->data.size(), c.bytes);
    EXPECT_TRUE(wav->data.size() <= whole.size() - c.from &&
                std::equal(wav->data.begin(), wav->data.end(), whole.begin() + static_cast<long>(c.from)))
        << "not ffmpeg's sound at that place";
  }
}

}  // namespace

namespace {

// A movie cut short plays what it holds and says, once, what it lost.
TEST_F(CliE2e, ACutMovieSaysWhatWasLost) {
  // The movie atom first, so that a cut leaves it whole and takes samples.
  const std::string movie = vxqt::test::MakeMovie(
      "cli-rle-faststart.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=4", "-c:v", "qtrle", "-movflags", "+faststart"});
  ASSERT_FALSE(movie.empty());
  const std::vector<uint8_t> whole = ReadFile(movie);
  for (size_t keep : {whole.size() / 2, whole.size() * 9 / 10}) {
    SCOPED_TRACE(std::to_string(keep) + " bytes kept");
    const std::string cut = m_dir / "cut.mov";
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), static_cast<long>(keep));
    ToolResult info = RunVxqt({"info", cut, "--json"});
    ASSERT_TRUE(info.Exited(0)) << info.Describe();
    const size_t at = info.out.find("\"samples_missing\": ");
    ASSERT_NE(at, std::string::npos) << info.out;
    const int missing = std::atoi(info.out.c_str() + at + 19);
    EXPECT_GT(missing, 0);
    EXPECT_LT(missing, 40);
    const std::string lost = "vxqt: " + std::to_string(missing) +
                             " of 40 video samples could not be read: the file ends at byte " + std::to_string(keep) +
                             " of " + std::to_string(whole.size()) + "\n";
    EXPECT_EQ(info.err, lost);
    ToolResult d = RunVxqt({"decode", cut, "--log", m_dir / "cut.tsv"});
    ASSERT_TRUE(d.Exited(0)) << d.Describe();
    EXPECT_EQ(d.err, lost);
    EXPECT_NE(d.out.find("frames        " + std::to_string(40 - missing) + "\n"), std::string::npos) << d.out;
  }
}

}  // namespace

namespace {

// --start T gives the frame shown at T, the one whose span holds it: its
// pixels are ffmpeg's picture of that frame, its media time the frame's.
TEST_F(CliE2e, TheStartGivesTheFrameShownThere) {
  const std::string movie = PcmMovie();  // 10 frames a second, 160x120
  ASSERT_FALSE(movie.empty());
  const std::vector<uint8_t> pictures = vxqt::test::DecodeBgra(movie);
  constexpr size_t kFrame = 160 * 120 * 4, kRow = 160 * 4;
  ASSERT_EQ(pictures.size(), 20 * kFrame);
  struct Case {
    const char* start;
    size_t frame;
  };
  const Case cases[] = {{"0.05", 0}, {"0.5", 5}, {"0.55", 5}, {"0.599", 5}, {"1", 10}, {"1.95", 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--start ") + c.start);
    const std::string raw = m_dir / "start.raw", log = m_dir / "start.tsv";
    ToolResult r = RunVxqt({"decode", movie, "--quiet", "--start", c.start, "--video", raw, "--log", log});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::vector<vxqt::host::LogRecord> video = PinRecords(ReadLog(log), "video", vxqt::host::LogEvent::kSample);
    ASSERT_EQ(video.size(), 20 - c.frame);
    EXPECT_EQ(video[0].mstart, int64_t(c.frame) * 1000000);
    const std::vector<uint8_t> got = ReadFile(raw);
    ASSERT_GE(got.size(), kFrame);
    bool same = true;  // ours bottom row first
    for (size_t row = 0; row < 120 && same; ++row)
      same = std::equal(got.begin() + long((119 - row) * kRow), got.begin() + long((120 - row) * kRow),
                        pictures.begin() + long(c.frame * kFrame + row * kRow));
    EXPECT_TRUE(same) << "not the picture of frame " << c.frame;
  }
}

}  // namespace
