// Starting and reaping child processes in tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vxqt::test {

// Starts `argv` (argv[0] looked up on PATH unless it holds a slash) with
// standard input on /dev/null and standard output and error on `outFd` and
// `errFd`; `envp` nullptr passes this process's environment. Returns 0 and
// the child's pid, or posix_spawn's error number.
int SpawnRedirected(const std::vector<std::string>& argv, int outFd, int errFd, char* const* envp, pid_t* pid);

// Waits for a child, through interruptions; its raw wait status, or -1.
int WaitChild(pid_t pid);

}  // namespace vxqt::test
