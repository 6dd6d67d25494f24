// The tool against what users and installers do to it: outputs that name
// the input, registrations racing each other, decoding under an
// address-space limit. Each runs the real `vxqt` in child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace vxqt::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Result {
  int status = -1;
  std::string err;
  double seconds = 0;
  bool killed = false;
};

// Runs the tool with `args`; killed after `limit`; `addressSpace` bytes of
// address space when not 0.
Result Tool(const std::vector<std::string>& args, std::chrono::seconds limit = 60s, rlim_t addressSpace = 0) {
  Result r;
  char errName[] = "/tmp/vxqt-cli-err-XXXXXX";
  const int errFd = mkstemp(errName);
  if (errFd < 0) return r;
  // The arguments are made before the fork: the test forks from several
  // threads, and a child that allocates can find the allocator's lock held
  // by a thread that no longer exists in it, and hang.
  std::vector<std::string> argv = {test::BinDir() + "/vxqt"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (addressSpace) {
      rlimit as{addressSpace, addressSpace};
      setrlimit(RLIMIT_AS, &as);
    }
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(errFd, 2);
    execv(raw[0], raw.data());
    _exit(127);
  }
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.status = status;
      break;
    }
    if (std::chrono::steady_clock::now() - began > limit) {
      kill(pid, SIGKILL);
      r.killed = true;
    }
    std::this_thread::sleep_for(5ms);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  close(errFd);
  std::ifstream in(errName);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(errName);
  return r;
}

int ExitCode(const Result& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// The file's text, empty when it is missing (a reader racing a rename sees
// the old file or the new one, never none).
std::string Text(const std::string& path) {
  const std::vector<uint8_t> b = test::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Video samples a --log file records.
int CountVideoSamples(const std::string& log) {
  const std::string text = Text(log);
  int n = 0;
  for (size_t at = 0; (at = text.find("\nvideo\tsample\t", at)) != std::string::npos; ++at) ++n;
  return n;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_registry = m_dir.Path() + "/registry";
    setenv("VXQT_REGISTRY", m_registry.c_str(), 1);
  }
  test::TempDir m_dir;
  std::string m_registry;
};

TEST_F(CliTest, NoOutputIsTheInputOrAnotherOutput) {
  const std::string made = test::MakeMovie(
      "rel-cli-pcm.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                          "sine=duration=1:sample_rate=8000", "-c:v", "qtrle", "-c:a", "pcm_s16le"});
  ASSERT_FALSE(made.empty());
  ASSERT_EQ(ExitCode(Tool({"register"})), 0);
  const std::string movie = m_dir.Path() + "/in.mov";
  fs::copy_file(made, movie);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(movie);
  fs::create_hard_link(movie, m_dir.Path() + "/hard.mov");
  fs::create_symlink(movie, m_dir.Path() + "/soft.mov");
  const std::string d = m_dir.Path();
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"wav is the input", {"--wav", movie}},
      {"video is the input, spelled otherwise", {"--video", d + "/./sub/../in.mov"}},
      {"log is a hard link to the input", {"--log", d + "/hard.mov"}},
      {"wav is a symbolic link to the input", {"--wav", d + "/soft.mov"}},
      {"wav and log are one new file", {"--wav", d + "/out.wav", "--log", d + "/out.wav"}},
      {"video and wav are one file", {"--video", d + "/both", "--wav", d + "/./both"}},
  };
  fs::create_directories(d + "/sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"decode", movie, "--quiet"};
    args.insert(args.end(), c.outputs.begin(), c.outputs.end());
    Result r = Tool(args);
    EXPECT_EQ(ExitCode(r), 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(test::ReadFileBytes(movie), bytes) << "the input was written";
    EXPECT_FALSE(fs::exists(d + "/out.wav"));
    EXPECT_FALSE(fs::exists(d + "/both"));
  }
  // Distinct outputs are written.
  Result r = Tool({"decode", movie, "--quiet", "--wav", d + "/a.wav", "--log", d + "/a.tsv"});
  EXPECT_EQ(ExitCode(r), 0) << r.err;
  EXPECT_GT(fs::file_size(d + "/a.wav"), 44u);
  EXPECT_EQ(test::ReadFileBytes(movie), bytes);
}

// Nothing that is read is written, by any name: the module, the engine it
// loads and the registry are refused like the movie (by device and inode,
// after links); a frame name that is the movie (a link to it, or the movie
// itself moved into the folder under a frame's name) is refused as it is
// about to be replaced; and a refused or failed run leaves every output
// that was there as it was.
TEST_F(CliTest, NothingReadIsWrittenAndAFailedRunLeavesWhatWasThere) {
  const std::string made = test::MakeMovie(
      "rel-cli-pcm.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                          "sine=duration=1:sample_rate=8000", "-c:v", "qtrle", "-c:a", "pcm_s16le"});
  ASSERT_FALSE(made.empty());
  ASSERT_EQ(ExitCode(Tool({"register"})), 0);
  const std::string d = m_dir.Path();
  const std::string movie = d + "/in.mov";
  fs::copy_file(made, movie);
  const std::string module = test::BinDir() + "/VXQTSrc.ax", engine = test::BinDir() + "/libvxquicktime.so";
  fs::create_symlink(module, d + "/module-link");
  fs::create_symlink(m_registry, d + "/registry-link");
  auto bytesOf = [](const std::string& path) { return test::ReadFileBytes(path); };
  const auto movieBytes = bytesOf(movie), moduleBytes = bytesOf(module), engineBytes = bytesOf(engine);
  const std::string registryText = Text(m_registry);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
  };
  const Case cases[] = {
      {"wav onto the module", {"decode", movie, "--wav", module}, 2},
      {"wav onto the module through a link", {"decode", movie, "--wav", d + "/module-link"}, 2},
      {"video onto the engine the module loads", {"decode", movie, "--video", engine}, 2},
      {"log onto the registry", {"decode", movie, "--log", m_registry}, 2},
      {"log onto the registry through a link", {"decode", movie, "--log", d + "/registry-link"}, 2},
      {"play's log onto the movie", {"play", movie, "--no-video", "--log", movie}, 2},
      {"play's log onto the registry", {"play", movie, "--no-video", "--log", m_registry}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--quiet");
    if (args[0] == "play") args.pop_back();
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Result r = Tool(args);
    EXPECT_EQ(ExitCode(r), c.exit) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("; it is not written"), std::string::npos) << r.err;
  }
  EXPECT_EQ(bytesOf(movie), movieBytes);
  EXPECT_EQ(bytesOf(module), moduleBytes);
  EXPECT_EQ(bytesOf(engine), engineBytes);
  EXPECT_EQ(Text(m_registry), registryText);

  // Frame names that are the movie: a symbolic link, a hard link, the movie
  // itself under a frame's name. The run fails; nothing in the folder moves.
  struct FrameCase {
    const char* name;
    std::function<void(const std::string& dir)> make;
  };
  const FrameCase frameCases[] = {
      {"a symbolic link to the movie",
       [&](const std::string& dir) { fs::create_symlink(movie, dir + "/frame_000003.png"); }},
      {"a hard link to the movie",
       [&](const std::string& dir) { fs::create_hard_link(movie, dir + "/frame_000001.png"); }},
      {"the movie under a frame's name", [&](const std::string& dir) { fs::rename(movie, dir + "/frame_000002.png"); }},
  };
  for (const FrameCase& c : frameCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = d + "/frames-" + std::to_string(&c - frameCases);
    fs::create_directories(dir);
    c.make(dir);
    const std::string input = fs::exists(movie) ? movie : dir + "/frame_000002.png";
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(dir)) before.insert(e.path().filename());
    Result r = Tool({"decode", input, "--quiet", "--frames", dir});
    EXPECT_EQ(ExitCode(r), 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("is the movie; it is not written"), std::string::npos) << r.err;
    EXPECT_EQ(bytesOf(input), movieBytes);
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(dir)) after.insert(e.path().filename());
    EXPECT_EQ(after, before) << "a frame was written, or a temporary left";
    if (input != movie) fs::rename(input, movie);
  }

  // Outputs that were there stay as they were when a run is refused or
  // fails, and are replaced whole when it succeeds.
  const std::string wav = d + "/kept.wav", log = d + "/kept.tsv";
  std::ofstream(wav) << "earlier sound";
  std::ofstream(log) << "earlier log";
  for (const std::vector<std::string>& failing :
       {std::vector<std::string>{"--start", "5"}, std::vector<std::string>{"--video", "/dev/full"}}) {
    std::vector<std::string> args = {"decode", movie, "--quiet", "--wav", wav, "--log", log};
    args.insert(args.end(), failing.begin(), failing.end());
    Result r = Tool(args);
    EXPECT_NE(ExitCode(r), 0) << r.err;
    EXPECT_TRUE(Text(wav) == "earlier sound") << failing[0] << ": the WAV was replaced";
    EXPECT_TRUE(Text(log) == "earlier log") << failing[0] << ": the log was replaced";
  }
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(d))
    entries += e.path().filename().string().find(".vxqt-") != std::string::npos;
  EXPECT_EQ(entries, 0u) << "a temporary was left";
  Result ok = Tool({"decode", movie, "--quiet", "--wav", wav, "--log", log});
  EXPECT_EQ(ExitCode(ok), 0) << ok.err;
  EXPECT_EQ(Text(wav).substr(0, 4), "RIFF");
  EXPECT_EQ(Text(log).rfind("pin\t", 0), 0u);
}

// Files that are not what they seem: a FIFO as the module, or named as the
// module by the registry, is refused at once (dlopen would wait on it for
// ever); a movie emptied or cut while it is decoded ends the run with an
// error that says so.
TEST_F(CliTest, AFifoModuleIsRefusedAndAMovieCutWhileReadFailsTheRun) {
  const std::string fifo = m_dir.Path() + "/module.ax";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string movie =
      test::MakeMovie("rel-cli-h264-720.mov", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=20",
                                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(movie.empty());
  ASSERT_EQ(ExitCode(Tool({"register"})), 0);
  {
    std::string text = Text(m_registry);
    const std::string module = test::BinDir() + "/VXQTSrc.ax";
    for (size_t at; (at = text.find(module)) != std::string::npos;) text.replace(at, module.size(), fifo);
    const std::string named = m_dir.Path() + "/fifo-registry";
    std::ofstream(named) << text;
    for (const auto& [what, args, registry] : {std::tuple<const char*, std::vector<std::string>, std::string>{
                                                   "--module", {"info", movie, "--module", fifo}, m_registry},
                                               {"register --module", {"register", "--module", fifo}, m_registry},
                                               {"the registry's entry", {"info", movie}, named}}) {
      SCOPED_TRACE(what);
      setenv("VXQT_REGISTRY", registry.c_str(), 1);
      Result r = Tool(args, 10s);
      EXPECT_FALSE(r.killed) << "waited on the FIFO";
      EXPECT_EQ(ExitCode(r), 1) << r.err;
      EXPECT_NE(r.err.find(fifo + " is not a regular file"), std::string::npos) << r.err;
    }
    setenv("VXQT_REGISTRY", m_registry.c_str(), 1);
  }
  // The frames go into a pipe this test reads slowly, so the decode is
  // still running when the movie is cut.
  for (const char* how : {"emptied", "cut to half"}) {
    SCOPED_TRACE(how);
    const std::string copy = m_dir.Path() + "/cut.mov", pipe = m_dir.Path() + "/frames.raw";
    fs::remove(copy);
    fs::copy_file(movie, copy);
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> cut{false};
    std::thread reader([&] {
      const int fd = open(pipe.c_str(), O_RDONLY);
      std::vector<char> buffer(1 << 20);
      size_t total = 0;
      while (fd >= 0) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += size_t(n);
        if (!cut && total > 4 * 1280 * 720 * 4) {
          const off_t size = fs::file_size(copy);
          EXPECT_EQ(truncate(copy.c_str(), std::string(how) == "emptied" ? 0 : size / 2), 0);
          cut = true;
        }
      }
      if (fd >= 0) close(fd);
    });
    Result r = Tool({"decode", copy, "--quiet", "--video", pipe}, 60s);
    reader.join();
    EXPECT_TRUE(cut.load());
    EXPECT_EQ(ExitCode(r), 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("the movie was cut short while it was read"), std::string::npos) << r.err;
  }
}

// Installers at once: every state any reader sees is the filter wholly
// registered or wholly gone, and so is the end.
TEST_F(CliTest, RegistrationsRacingUnregistrationsLeaveOneOfTheTwoWholeStates) {
  ASSERT_EQ(ExitCode(Tool({"register"})), 0);
  ASSERT_EQ(ExitCode(Tool({"unregister"})), 0);
  const std::string gone = Text(m_registry);
  ASSERT_EQ(ExitCode(Tool({"register"})), 0);
  const std::string whole = Text(m_registry);
  ASSERT_NE(gone, whole);

  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0}, halves{0};
  std::string half;
  std::thread reader([&] {
    while (!done) {
      const std::string now = Text(m_registry);
      if (now != gone && now != whole) {
        if (halves++ == 0) half = now;
      }
      ++snapshots;
    }
  });
  constexpr int kRounds = 12;
  std::vector<std::thread> installers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    installers.emplace_back([&, i] {
      for (int k = 0; k < kRounds; ++k) {
        Result r = Tool({(i + k) % 2 ? "unregister" : "register"});
        if (ExitCode(r) != 0) ++failures;
      }
    });
  }
  for (auto& t : installers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(snapshots.load(), 100);
  EXPECT_EQ(halves.load(), 0) << "a reader saw:\n" << half;
  const std::string end = Text(m_registry);
  EXPECT_TRUE(end == gone || end == whole) << end;
}

// Under an address-space limit the decoder takes fewer threads and, when
// memory still runs out, stops: every run ends, with all frames or one line
// of error. (With a frame thread per CPU, 400 MiB kept this movie's decode
// going for minutes.)
TEST_F(CliTest, DecodeUnderAnAddressSpaceLimitEndsInBoundedTime) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than any limit here";
  const std::string movie = test::MakeMovie(
      "rel-cli-h264-1080.mov", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v",
                                "libx264", "-preset", "ultrafast", "-g", "60", "-bf", "3", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(movie.empty());
  ASSERT_EQ(ExitCode(Tool({"register"})), 0);
  const std::string log = m_dir.Path() + "/limited.tsv";
  for (rlim_t mib : {200, 230, 260, 320, 400, 500}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
    std::remove(log.c_str());
    Result r = Tool({"decode", movie, "--quiet", "--log", log}, 30s, mib << 20);
    EXPECT_FALSE(r.killed) << "no end within 30 s";
    EXPECT_TRUE(WIFEXITED(r.status)) << r.status;
    const int code = ExitCode(r);
    EXPECT_TRUE(code == 0 || (code == 1 && std::count(r.err.begin(), r.err.end(), '\n') == 1)) << code << ": " << r.err;
    // A success is every frame: a decoder out of memory never passes an old
    // frame off as the next one.
    if (code == 0) {
      EXPECT_EQ(CountVideoSamples(log), 300) << Text(log);
    }
  }
}

}  // namespace
}  // namespace vxqt::reliability
