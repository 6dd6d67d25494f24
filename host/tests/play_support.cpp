/*
 * Runs the player as a child process and turns what it leaves behind into data that tests can
 * compare. RunPlay feeds keys through a pipe from a second thread while the calling thread polls
 * for the exit, then reads the output back from temporary files. ReadPresentationLog parses a log
 * into records, which Only and Shown filter in log order. MakeClickMovie and FindClicks belong
 * together: the threshold and skip of the one depend on the level and spacing of the clicks the
 * other makes.
 */
#include "host/tests/play_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace vxqt::host::test {

ToolResult RunPlay(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::vector<TimedKeys>& keys, std::chrono::seconds timeout) {
  ToolResult result;
  vxqt::test::TempDir dir("vxqt-play-run");
  // Files rather than pipes, so a child that prints a lot cannot block on output not yet read.
  const std::string outPath = dir / "out", errPath = dir / "err";
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  std::vector<std::string> argv{vxqt::test::BinDir() + "/vxqt", "play"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The variables given replace those of the same name.
  std::vector<std::string> envStrings(env);
  for (char** e = environ; *e; ++e) {
    // The name keeps its "=": without it, an inherited PATH would be dropped when only PATH_X is
    // given.
    const std::string var = *e, name = var.substr(0, var.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& g) { return g.rfind(name, 0) == 0; }))
      envStrings.push_back(var);
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 0 survives the exec, while both original pipe ends close there. A write
  // end left open in the child would keep it from ever seeing end of input.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    result.err = std::string("cannot start vxqt: ") + std::strerror(rc);
    return result;
  }
  // Typed from a thread of its own, so the wait below bounds the run.
  std::thread typist([&keys, fd = in[1]] {
    // Applies to the whole process: a key typed after the player has gone makes write fail and
    // ends the loop, instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    for (const TimedKeys& k : keys) {
      std::this_thread::sleep_for(k.after);
      if (write(fd, k.keys.data(), k.keys.size()) < 0) break;
    }
    close(fd);
  });
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so a timed-out run also reports SIGKILL as its signal.
      waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The thread uses the caller's keys by reference, so it must end before this returns.
  typist.join();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  auto text = [](const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  result.out = text(outPath);
  result.err = text(errPath);
  return result;
}

std::vector<Presented> ReadPresentationLog(const std::string& path) {
  std::vector<Presented> log;
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);  // the header
  while (std::getline(f, line)) {
    std::istringstream s(line);
    Presented p;
    // A line without all six fields, such as one cut short, is skipped.
    if (s >> p.event >> p.stamp >> p.stream >> p.clock >> p.wall >> p.media) log.push_back(p);
  }
  return log;
}

std::vector<Presented> Only(const std::vector<Presented>& log, const std::string& event) {
  std::vector<Presented> out;
  for (const Presented& p : log)
    if (p.event == event) out.push_back(p);
  return out;
}

std::vector<Presented> Shown(const std::vector<Presented>& log) {
  std::vector<Presented> out;
  for (const Presented& p : log)
    if (p.event == "frame" || p.event == "poster") out.push_back(p);
  return out;
}

std::string MakeClickMovie(int seconds) {
  const std::string d = std::to_string(seconds);
  return vxqt::test::MakeMovie(
      "play_clicks_" + d + "s.mov",
      {"-f", "lavfi", "-i",
       "nullsrc=s=160x120:r=25:d=" + d + ",format=gray,geq=lum='255*mod(floor(N/pow(2,floor(X/10))),2)'", "-f",
       "lavfi", "-i", "aevalsrc='if(lt(mod(t\\,1)\\,0.002)\\,0.9\\,0)':s=48000:d=" + d, "-c:v", "png", "-pix_fmt",
       "rgb24", "-c:a", "pcm_s16le", "-f", "mov"});
}

std::vector<int64_t> FindClicks(const std::string& rawPath, int channels) {
  const std::vector<uint8_t> bytes = vxqt::test::ReadFileBytes(rawPath);
  const size_t n = bytes.size() / sizeof(float);
  std::vector<int64_t> clicks;
  for (size_t i = 0; i < n;) {
    float v;
    std::memcpy(&v, bytes.data() + i * sizeof v, sizeof v);
    // Half the 0.9 at which the movie's clicks are made.
    if (v > 0.45f) {
      clicks.push_back(static_cast<int64_t>(i / channels));
      // Skips a tenth of a second, so a 2 ms click counts once: with 2 channels, 9600 samples or
      // 4800 frames.
      i += static_cast<size_t>(channels) * kClickRate / 10;  // past this click
    } else {
      ++i;
    }
  }
  return clicks;
}

}  // namespace vxqt::host::test
