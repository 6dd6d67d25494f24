// How soon a key shows on the screen: vxqt play and ffplay, in turn, in a
// window on an X server of its own (Xvfb), with keys typed through the XTest
// extension as a keyboard types them and the screen read back with
// XGetImage. Figures, per player:
//   seek    paused, an arrow key to the first change on the screen (the new
//           frame; both players show it and stay paused)
//   resume  the pause key, while paused, to the first change on the screen
// Each timing starts before the key is sent, so it holds the X server's
// delivery too. Not a test: the figures are for reading (bench/run.sh
// prints them in its report).
//
//   vxqt_play_latency_bench MOVIE VXQT [--rounds N] [--players vxqt,ffplay]
//
// The screen is the movie's size, so both windows cover it; the pointer sits
// in a corner, which gives the window under it the keys (no window manager).
// Lines on standard output: "PLAYER KIND MILLISECONDS", or "PLAYER KIND
// timeout" when the screen did not change within two seconds, then a summary
// line per player and kind: "summary PLAYER KIND N MEDIAN P90 TIMEOUTS".
//
// vxqt play also writes its log (--log), whose wall clock is this program's:
// each of its timings is then split where the time went, in a line
// "parts vxqt KIND N MEDIAN..." of the medians of each part:
//   seek    the key to the seek made (its delivery, the pause, SetPositions),
//           to the new frame at the renderer (the filter's decode from the
//           sync sample, the conversion, the delivery), to the frame shown
//           (the window's upload and present), to the screen changed
//   resume  the key to the run, to the next frame shown, to the screen
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPatch = 64;  // the square of the screen that is read
constexpr auto kChangeWait = std::chrono::seconds(2);

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int displayFd = -1) {
  std::vector<char*> argv;
  std::vector<std::string> a(args);
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e(env);
  for (char** p = environ; *p; ++p) {
    const std::string var = *p, name = var.substr(0, var.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& g) { return g.rfind(name, 0) == 0; }))
      e.push_back(var);
  }
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (displayFd >= 0) posix_spawn_file_actions_adddup2(&fa, displayFd, 3);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void End(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// An X server of the given size; its display name, or empty.
std::string StartScreen(int w, int h, pid_t* pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  *pid = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", std::to_string(w) + "x" + std::to_string(h) + "x24",
                "-nolisten", "tcp"},
               {}, fds[1]);
  close(fds[1]);
  std::string number;
  char c;
  while (*pid && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

class Screen {
 public:
  explicit Screen(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
    if (!m_display) return;
    m_root = DefaultRootWindow(m_display);
    const int w = DisplayWidth(m_display, DefaultScreen(m_display));
    const int h = DisplayHeight(m_display, DefaultScreen(m_display));
    m_x = w / 2 - kPatch / 2;
    m_y = h / 2 - kPatch / 2;
    XTestFakeMotionEvent(m_display, -1, 0, 0, CurrentTime);
    XSync(m_display, False);
  }
  ~Screen() {
    if (m_display) XCloseDisplay(m_display);
  }
  bool Ok() const { return m_display != nullptr; }

  std::vector<uint8_t> Patch() {
    XImage* image = XGetImage(m_display, m_root, m_x, m_y, kPatch, kPatch, AllPlanes, ZPixmap);
    std::vector<uint8_t> pixels;
    if (!image) return pixels;
    pixels.reserve(size_t(kPatch) * kPatch * 3);
    for (int y = 0; y < kPatch; ++y)
      for (int x = 0; x < kPatch; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        pixels.push_back(uint8_t(p >> 16));
        pixels.push_back(uint8_t(p >> 8));
        pixels.push_back(uint8_t(p));
      }
    XDestroyImage(image);
    return pixels;
  }

  void Type(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(m_display, sym);
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    XFlush(m_display);
  }

  // Waits until the patch differs from `from`; the time from `since`.
  std::optional<double> ChangeFrom(const std::vector<uint8_t>& from, Clock::time_point since) {
    while (Clock::now() - since < kChangeWait) {
      if (Patch() != from) return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::nullopt;
  }

  // Waits until the patch has not changed for `quiet`; what it shows then.
  std::optional<std::vector<uint8_t>> Still(milliseconds quiet, milliseconds within) {
    const auto until = Clock::now() + within;
    std::vector<uint8_t> last = Patch();
    auto since = Clock::now();
    while (Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
      std::vector<uint8_t> now = Patch();
      if (now != last) {
        last = std::move(now);
        since = Clock::now();
      } else if (Clock::now() - since >= quiet) {
        return last;
      }
    }
    return std::nullopt;
  }

 private:
  Display* m_display;
  Window m_root = 0;
  int m_x = 0, m_y = 0;
};

struct Figures {
  std::vector<double> ms;
  int timeouts = 0;
};

// One timing: when the key went, and how long the screen took to change.
struct Timing {
  std::string kind;
  Clock::time_point key;
  std::optional<double> ms;
};

// The log's records: event and wall clock (100 ns, this program's steady clock).
std::vector<std::pair<std::string, int64_t>> ReadLog(const std::string& path) {
  std::vector<std::pair<std::string, int64_t>> records;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string event;
    int64_t stamp = 0, stream = 0, clock = 0, wall = 0;
    if (fields >> event >> stamp >> stream >> clock >> wall) records.emplace_back(event, wall);
  }
  return records;
}

double Quantile(std::vector<double> v, double q);

// Where the time of each timing went, from the player's log: the parts
// between the key, the log's events named in `steps` in turn, and the screen.
void PrintParts(const std::string& player, const std::string& kind, const std::vector<std::string>& steps,
                const std::vector<Timing>& timings, const std::vector<std::pair<std::string, int64_t>>& log) {
  auto ticks = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  };
  std::vector<std::vector<double>> parts(steps.size() + 1);
  size_t n = 0;
  for (const Timing& t : timings) {
    if (t.kind != kind || !t.ms) continue;
    std::vector<int64_t> at{ticks(t.key)};
    size_t i = 0;
    for (const std::string& step : steps) {
      while (i < log.size() && (log[i].first != step || log[i].second < at.back())) ++i;
      if (i == log.size()) break;
      at.push_back(log[i].second);
    }
    if (at.size() != steps.size() + 1) continue;  // not in the log: not split
    at.push_back(
        ticks(t.key + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(*t.ms))));
    for (size_t p = 0; p + 1 < at.size(); ++p) parts[p].push_back(double(at[p + 1] - at[p]) / 1e4);
    ++n;
  }
  std::printf("parts %s %s %zu", player.c_str(), kind.c_str(), n);
  for (const auto& p : parts) std::printf(" %.2f", Quantile(p, 0.5));
  std::printf("\n");
}

void Record(std::map<std::string, Figures>* figures, const std::string& player, const std::string& kind,
            std::optional<double> ms) {
  Figures& f = (*figures)[player + " " + kind];
  if (ms) {
    f.ms.push_back(*ms);
    std::printf("%s %s %.2f\n", player.c_str(), kind.c_str(), *ms);
  } else {
    ++f.timeouts;
    std::printf("%s %s timeout\n", player.c_str(), kind.c_str());
  }
  std::fflush(stdout);
}

// One session of a player: `rounds` times pause, seek (right or left in
// turn), resume, play on a little.
bool Session(const std::string& player, const std::vector<std::string>& command, const std::string& display, int rounds,
             std::map<std::string, Figures>* figures, std::vector<Timing>* timings) {
  const pid_t pid = Spawn(
      command, {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null"});
  if (!pid) {
    std::fprintf(stderr, "play_latency_bench: cannot start %s\n", command[0].c_str());
    return false;
  }
  Screen screen(display);
  bool ok = screen.Ok();
  // Playing: the picture moves.
  const auto began = Clock::now();
  while (ok && !screen.ChangeFrom(screen.Patch(), Clock::now())) {
    if (Clock::now() - began > std::chrono::seconds(10)) ok = false;
  }
  std::this_thread::sleep_for(milliseconds(1000));
  for (int r = 0; ok && r < rounds; ++r) {
    screen.Type(XK_space);  // pause
    std::optional<std::vector<uint8_t>> paused = screen.Still(milliseconds(150), milliseconds(3000));
    if (!paused) {
      std::fprintf(stderr, "play_latency_bench: %s did not pause\n", player.c_str());
      ok = false;
      break;
    }
    auto t0 = Clock::now();
    screen.Type(r % 2 ? XK_Left : XK_Right);
    timings->push_back({"seek", t0, screen.ChangeFrom(*paused, t0)});
    Record(figures, player, "seek", timings->back().ms);
    paused = screen.Still(milliseconds(150), milliseconds(3000));
    if (!paused) {
      std::fprintf(stderr, "play_latency_bench: %s did not stay paused after a seek\n", player.c_str());
      ok = false;
      break;
    }
    t0 = Clock::now();
    screen.Type(XK_space);  // resume
    timings->push_back({"resume", t0, screen.ChangeFrom(*paused, t0)});
    Record(figures, player, "resume", timings->back().ms);
    std::this_thread::sleep_for(milliseconds(400));
  }
  End(pid);
  return ok;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vxqt_play_latency_bench MOVIE VXQT [--rounds N] [--players vxqt,ffplay]\n");
    return 2;
  }
  const std::string movie = argv[1], vxqt = argv[2];
  int rounds = 10, sessions = 2;
  std::string players = "vxqt,ffplay";
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--players") == 0) players = argv[i + 1];
  }
  // The screen takes the movie's size.
  int w = 1920, h = 1080;
  {
    const std::string probe =
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + movie + "'";
    if (FILE* p = popen(probe.c_str(), "r")) {
      if (std::fscanf(p, "%d,%d", &w, &h) != 2) w = 1920, h = 1080;
      pclose(p);
    }
  }
  pid_t xvfb = 0;
  const std::string display = StartScreen(w, h, &xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "play_latency_bench: Xvfb did not start\n");
    End(xvfb);
    return 1;
  }
  std::map<std::string, Figures> figures;
  std::vector<std::string> order;
  for (size_t start = 0; start <= players.size();) {
    size_t end = players.find(',', start);
    if (end == std::string::npos) end = players.size();
    if (end > start) order.push_back(players.substr(start, end - start));
    start = end + 1;
  }
  bool ok = true;
  std::vector<Timing> vxqtTimings;
  std::vector<std::pair<std::string, int64_t>> vxqtLog;
  char logDir[] = "/tmp/vxqt-latency-XXXXXX";
  const std::string logPath = mkdtemp(logDir) ? std::string(logDir) + "/play.tsv" : std::string();
  // The players take turns, each session a fresh start.
  for (int s = 0; s < sessions && ok; ++s)
    for (size_t k = 0; k < order.size() && ok; ++k) {
      const std::string& player = order[(k + s) % order.size()];
      std::vector<std::string> command;
      std::vector<Timing> timings;
      if (player == "vxqt")
        command = logPath.empty() ? std::vector<std::string>{vxqt, "play", movie}
                                  : std::vector<std::string>{vxqt, "play", movie, "--log", logPath};
      else if (player == "ffplay")
        command = {"ffplay", "-hide_banner", "-loglevel", "error", movie};
      else {
        std::fprintf(stderr, "play_latency_bench: unknown player %s\n", player.c_str());
        ok = false;
        break;
      }
      ok = Session(player, command, display, rounds, &figures, &timings);
      if (player == "vxqt" && !logPath.empty()) {
        const auto log = ReadLog(logPath);
        vxqtLog.insert(vxqtLog.end(), log.begin(), log.end());
        vxqtTimings.insert(vxqtTimings.end(), timings.begin(), timings.end());
        std::remove(logPath.c_str());
      }
    }
  End(xvfb);
  if (!logPath.empty()) rmdir(logDir);
  for (const std::string& player : order)
    for (const char* kind : {"seek", "resume"}) {
      const Figures& f = figures[player + " " + kind];
      std::printf("summary %s %s %zu %.2f %.2f %d\n", player.c_str(), kind, f.ms.size(), Quantile(f.ms, 0.5),
                  Quantile(f.ms, 0.9), f.timeouts);
    }
  if (!vxqtTimings.empty()) {
    PrintParts("vxqt", "seek", {"seek", "arrival", "poster"}, vxqtTimings, vxqtLog);
    PrintParts("vxqt", "resume", {"run", "frame"}, vxqtTimings, vxqtLog);
  }
  return ok ? 0 : 1;
}
