/*
 * Starts a child with its standard streams redirected and reaps it; the pid that SpawnRedirected
 * stores is what WaitChild takes.
 */
#include "testsupport/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace vxqt::test {

int SpawnRedirected(const std::vector<std::string>& argv, int outFd, int errFd, char* const* envp, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies at 1 and 2 do not inherit close-on-exec, so they survive the exec while originals
  // opened with O_CLOEXEC close.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // These pointers borrow the strings in `argv`, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(pid, args[0], &actions, nullptr, args.data(), envp ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace vxqt::test
