// vxqt play in a real window: an X server of its own (Xvfb), SDL's x11
// video, and screenshots taken with ffmpeg's x11grab while the bundled
// sample plays, each compared with the frames the filter decodes; and keys
// and clicks typed into the window as a user types them (XTest), with the
// screen read back (XGetImage). Skipped where Xvfb (or x11grab, or XTest)
// is not there.
#include <gtest/gtest.h>

#ifdef VXQT_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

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

#ifdef VXQT_HAVE_XTEST
// A client of the X server that types, clicks and reads the screen.
class Desk {
 public:
  explicit Desk(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {}
  ~Desk() {
    if (m_display) XCloseDisplay(m_display);
  }
  bool Ok() const { return m_display != nullptr; }
  void Type(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(m_display, sym);
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    XSync(m_display, False);
  }
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
    XSync(m_display, False);
  }
  void DoubleClick() {
    for (int i = 0; i < 2; ++i) {
      XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
      XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
      XSync(m_display, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  }
  // The screen's pixels in a rectangle as B, G, R, X bytes, top row first.
  std::vector<uint8_t> Shot(int x, int y, int w, int h) {
    std::vector<uint8_t> out;
    XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), x, y, w, h, AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(size_t(w) * h * 4);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const unsigned long p = XGetPixel(image, c, r);
        out.insert(out.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), 0});
      }
    XDestroyImage(image);
    return out;
  }

 private:
  Display* m_display;
};

// Halves a BGRX picture each way, averaging 2x2 blocks.
std::vector<uint8_t> Halve(const std::vector<uint8_t>& in, int w, int h) {
  std::vector<uint8_t> out(size_t(w / 2) * (h / 2) * 4);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x)
      for (int c = 0; c < 4; ++c) {
        auto at = [&](int yy, int xx) { return int(in[(size_t(yy) * w + xx) * 4 + c]); };
        out[(size_t(y) * (w / 2) + x) * 4 + c] = uint8_t(
            (at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) + at(2 * y + 1, 2 * x + 1) + 2) / 4);
      }
  return out;
}
#endif

TEST(PlayScreen, KeysAndADoubleClickInTheWindowPauseSeekAndGoFullScreen) {
#ifndef VXQT_HAVE_XTEST
  GTEST_SKIP() << "built without XTest (libxtst-dev)";
#else
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  std::string problem = UseFreshRegistryWithModule();
  ASSERT_TRUE(problem.empty()) << problem;
  // A counter in every frame, so each frame is told from the others.
  const std::string movie = vxqt::test::MakeMovie(
      "play_screen_testsrc.mov", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=10", "-c:v", "libx264",
                                  "-preset", "veryfast", "-pix_fmt", "yuv420p", "-f", "mov"});
  ASSERT_FALSE(movie.empty()) << "ffmpeg could not make the movie";
  const std::vector<uint8_t> frames = vxqt::test::DecodeBgra(movie);
  const size_t frameBytes = size_t(kMovieW) * kMovieH * 4, frameCount = frames.size() / frameBytes;
  ASSERT_EQ(frameCount, 250u);
  auto psnr = [&](const std::vector<uint8_t>& shot, size_t frame) {
    return vxqt::test::PsnrBgr(shot.data(), frames.data() + frame * frameBytes, size_t(kMovieW) * kMovieH);
  };

  VirtualScreen screen;
  ASSERT_FALSE(screen.Display().empty()) << "Xvfb did not start";
  TempDir dir;
  const std::string log = dir / "log.tsv";
  ToolResult played;
  std::thread player([&] {
    const char* asan = std::getenv("ASAN_OPTIONS");
    played =
        RunPlay({movie, "--log", log}, {"DISPLAY=" + screen.Display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
  });
  Desk desk(screen.Display());
  ASSERT_TRUE(desk.Ok());
  const int left = (kScreenW - kMovieW) / 2, top = (kScreenH - kMovieH) / 2;
  // The pointer over the window gives it the keys (there is no window
  // manager); it is not in what XGetImage reads.
  desk.MoveTo(kScreenW / 2, kScreenH / 2);
  // Playing once a shot shows one of the frames.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool playing = false;
  while (!playing && std::chrono::steady_clock::now() < until) {
    const std::vector<uint8_t> shot = desk.Shot(left, top, kMovieW, kMovieH);
    for (size_t f = 0; f < frameCount && !playing && shot.size() == frameBytes; f += 5)
      playing = psnr(shot, f) >= kSamePicture;
  }
  EXPECT_TRUE(playing) << "the window never showed the movie";
  desk.Type(XK_p);  // pause
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  desk.Type(XK_Right);  // 5 s on, paused
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const std::vector<uint8_t> seekShot = desk.Shot(left, top, kMovieW, kMovieH);
  desk.DoubleClick();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const std::vector<uint8_t> fullShot = desk.Shot(0, 0, kScreenW, kScreenH);
  desk.Type(XK_q);
  player.join();
  ASSERT_TRUE(played.Exited(0)) << played.Describe();

  const std::vector<Presented> records = ReadPresentationLog(log);
  auto find = [&](const std::string& event, size_t from) {
    for (size_t i = from; i < records.size(); ++i)
      if (records[i].event == event) return i;
    return records.size();
  };
  const size_t pause = find("pause", 0), seek = find("seek", pause), poster = find("poster", seek);
  ASSERT_LT(poster, records.size()) << "no frame shown after the seek";
  EXPECT_EQ(find("frame", seek), records.size()) << "frames played after a seek while paused";
  const size_t shown = static_cast<size_t>(records[poster].media / (10000000 / 25));
  ASSERT_LT(shown, frameCount);
  // The screen shows the seek's frame while paused, then, full screen, the
  // same frame at twice the size.
  EXPECT_GE(psnr(seekShot, shown), kSamePicture) << "frame " << shown;
  const size_t fullscreen = find("fullscreen", seek);
  ASSERT_LT(fullscreen, records.size()) << "the double click did not go full screen";
  EXPECT_EQ(records[fullscreen].stamp, 1);
  ASSERT_EQ(fullShot.size(), size_t(kScreenW) * kScreenH * 4);
  // A window manager makes the window the screen's size. Without one (as
  // here) X leaves the window where it was: SDL draws the screen-sized
  // picture into it, and its place shows a quarter of the picture at twice
  // the size (which one depends on SDL's renderer). Either way the picture
  // is drawn at the screen's size.
  const std::vector<uint8_t> whole = Halve(fullShot, kScreenW, kScreenH);
  std::vector<uint8_t> inWindow;
  for (int y = 0; y < kMovieH; ++y) {
    const size_t at = (size_t(top + y) * kScreenW + left) * 4;
    inWindow.insert(inWindow.end(), fullShot.begin() + long(at), fullShot.begin() + long(at) + kMovieW * 4);
  }
  inWindow = Halve(inWindow, kMovieW, kMovieH);
  double screenSized = psnr(whole, shown);
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx) {
      std::vector<uint8_t> quarter;
      for (int y = qy * kMovieH / 2; y < (qy + 1) * kMovieH / 2; ++y) {
        const uint8_t* row = frames.data() + shown * frameBytes + (size_t(y) * kMovieW + qx * kMovieW / 2) * 4;
        quarter.insert(quarter.end(), row, row + kMovieW / 2 * 4);
      }
      screenSized = std::max(screenSized,
                             vxqt::test::PsnrBgr(inWindow.data(), quarter.data(), size_t(kMovieW / 2) * (kMovieH / 2)));
    }
  EXPECT_GE(screenSized, 22.0) << "frame " << shown;
#endif
}

}  // namespace
}  // namespace vxqt::host::test
