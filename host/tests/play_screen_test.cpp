// vxqt play in a real window: an X server of its own (Xvfb), SDL's x11
// video, and screenshots taken with ffmpeg's x11grab while the bundled
// sample plays, each compared with the frames the filter decodes.
// Skipped where Xvfb (or x11grab) is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "host/tests/e2e_support.h"
#include "host/tests/play_support.h"
#include "testsupport/ffmpeg_fixture.h"

extern char** environ;

namespace vxqt::host::test {
namespace {

constexpr int kScreenW = 640, kScreenH = 480;
constexpr int kMovieW = 320, kMovieH = 240;  // samples/sample.mov
constexpr double kSamePicture = 30.0;        // dB

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// An X server on a display number it picks itself, stopped with the object.
class VirtualScreen {
 public:
  VirtualScreen() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string geometry = std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&m_pid, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      m_pid = 0;
      close(fds[0]);
      return;
    }
    // The server writes its display number once it takes connections.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) m_display = ":" + number;
  }
  ~VirtualScreen() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& Display() const { return m_display; }

 private:
  pid_t m_pid = 0;
  std::string m_display;
};

TEST(PlayScreen, AScreenshotDuringPlaybackShowsTheMoviesPicture) {
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  bool ok = false;
  const std::vector<uint8_t> devices = vxqt::test::RunCapture({"ffmpeg", "-hide_banner", "-devices"}, &ok);
  if (std::string(devices.begin(), devices.end()).find("x11grab") == std::string::npos)
    GTEST_SKIP() << "this ffmpeg has no x11grab";
  const std::string movie = VXQT_SAMPLE_MOVIE;
  if (!std::filesystem::exists(movie)) GTEST_SKIP() << "no sample at " << movie;
  std::string problem = UseFreshRegistryWithModule();
  ASSERT_TRUE(problem.empty()) << problem;

  // The frames as the filter delivers them (bottom-up rows), turned upright
  // as the screen shows them.
  TempDir dir;
  const std::string raw = dir / "frames.raw";
  ToolResult decoded = RunVxqt({"decode", movie, "--video", raw, "--quiet"});
  ASSERT_TRUE(decoded.Exited(0)) << decoded.Describe();
  const std::vector<uint8_t> bottomUp = ReadFile(raw);
  const size_t row = size_t(kMovieW) * 4, frameBytes = row * kMovieH;
  ASSERT_GE(bottomUp.size(), frameBytes);
  const size_t frameCount = bottomUp.size() / frameBytes;
  std::vector<uint8_t> frames(frameCount * frameBytes);
  for (size_t f = 0; f < frameCount; ++f)
    for (size_t y = 0; y < size_t(kMovieH); ++y)
      std::copy_n(&bottomUp[f * frameBytes + (kMovieH - 1 - y) * row], row, &frames[f * frameBytes + y * row]);

  VirtualScreen screen;
  ASSERT_FALSE(screen.Display().empty()) << "Xvfb did not start";

  // Half speed, so there is time for several screenshots.
  std::atomic<bool> done{false};
  ToolResult played;
  std::thread player([&] {
    // The X, GL and D-Bus libraries SDL loads leak, and are unloaded
    // before a leak report could name them: no leak check for this run.
    const char* asan = std::getenv("ASAN_OPTIONS");
    played = RunPlay({movie, "--rate", "0.5"},
                     {"DISPLAY=" + screen.Display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                      std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
    done = true;
  });

  // The window is centred on the screen (no window manager moves it); the
  // pointer, which sits in the middle of it, is left out of the picture.
  const std::string where = screen.Display() + "+" + std::to_string((kScreenW - kMovieW) / 2) + "," +
                            std::to_string((kScreenH - kMovieH) / 2);
  double best = 0;
  int shots = 0;
  while (!done && best < kSamePicture) {
    bool grabbed = false;
    const std::vector<uint8_t> shot = vxqt::test::RunCapture(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
         std::to_string(kMovieW) + "x" + std::to_string(kMovieH), "-i", where, "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "bgra", "-"},
        &grabbed);
    if (!grabbed || shot.size() != frameBytes) continue;
    ++shots;
    for (size_t f = 0; f < frameCount; ++f)
      best = std::max(best, vxqt::test::PsnrBgr(shot.data(), frames.data() + f * frameBytes, size_t(kMovieW) * kMovieH));
  }
  player.join();
  EXPECT_TRUE(played.Exited(0)) << played.Describe();
  EXPECT_GT(shots, 0) << "no screenshot could be taken";
  EXPECT_GE(best, kSamePicture) << "no screenshot of " << shots << " shows a frame of the movie";
}

}  // namespace
}  // namespace vxqt::host::test
