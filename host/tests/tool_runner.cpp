/*
 * Starts a program with its two output streams redirected, gathers both until they close or the
 * deadline passes, then reaps the child and turns its wait status into a ToolResult. The two vxqt
 * wrappers only build argv and hand over to RunWithTimeout. A failed setup returns early with the
 * exit code still -1, so Exited(0) is false for it.
 */
#include "host/tests/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/process.h"

extern char** environ;

namespace vxqt::host::test {

const char* const kNoPseudoTerminal = "no pseudo-terminal";

std::string ToolResult::Describe() const {
  // A timeout outranks a signal, and a signal outranks the exit code, which means something only
  // when neither of the others is set.
  std::string how = timedOut ? "timed out" : signal ? "killed by signal " + std::to_string(signal)
                                                    : "exit " + std::to_string(exitCode);
  return how + "\nstdout: " + out + "\nstderr: " + err;
}

ToolResult RunWithTimeout(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                          const std::vector<std::string>& env, bool stderrOnTerminal) {
  ToolResult result;
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs this process starts; a stray copy
  // of the write end would hold back end-of-file.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (stderrOnTerminal) {
    // The parent holds the terminal's far side open until the child has it,
    // so the near side does not report a hang-up before the child starts.
    errPipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* far = errPipe[0] >= 0 && grantpt(errPipe[0]) == 0 && unlockpt(errPipe[0]) == 0 ? ptsname(errPipe[0])
                                                                                                : nullptr;
    errPipe[1] = far ? open(far, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (errPipe[1] < 0) {
      if (errPipe[0] >= 0) close(errPipe[0]);
      close(outPipe[0]);
      close(outPipe[1]);
      result.err = kNoPseudoTerminal;
      return result;
    }
  } else if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  std::vector<std::string> envStrings;
  // A setting given replaces the inherited one of that name.
  auto given = [&env](const std::string& entry) {
    // The name keeps its equals sign, so a given "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATHEXT=y" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(env.begin(), env.end(), [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
  };
  for (char** e = environ; *e; ++e)
    if (!given(*e)) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These pointers reach into envStrings, which must not change from here until the spawn.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = vxqt::test::SpawnRedirected(argv, outPipe[1], errPipe[1], envp.data(), &pid);
  // The parent must drop its own write ends, or the reads below would not see the streams end when
  // the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    result.err = "cannot run " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // The cast drops fractions, so less than a millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // Waits at most a second at a time, which also keeps the count within an int; a longer timeout
    // just takes more rounds.
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read too, since output may still be buffered; the stream is closed only once
      // read has nothing more.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {  // a terminal whose far side closed answers EIO
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  const int status = vxqt::test::WaitChild(pid);
  if (status < 0) return result;  // not known how it ended
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  // After a timeout the SIGKILL is our own, so it is not reported as the child's signal.
  if (WIFSIGNALED(status) && !result.timedOut) result.signal = WTERMSIG(status);
  return result;
}

ToolResult RunVxqt(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  std::vector<std::string> argv{vxqt::test::BinDir() + "/vxqt"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunWithTimeout(argv, timeout);
}

ToolResult RunVxqtOnTerminal(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  std::vector<std::string> argv{vxqt::test::BinDir() + "/vxqt"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only standard error is a terminal; standard output stays a pipe.
  return RunWithTimeout(argv, timeout, {}, true);
}

}  // namespace vxqt::host::test
