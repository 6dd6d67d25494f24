// Runs the vxqt command as a user does, with a time bound, and keeps what it
// printed and how it ended.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vxqt::host::test {

struct ToolResult {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  bool timedOut = false;
  std::string out, err;

  bool Exited(int code) const { return !timedOut && signal == 0 && exitCode == code; }
  // How it ended, for failure messages.
  std::string Describe() const;
};

// argv[0] is looked up on PATH unless it holds a slash. The child gets the
// current environment plus `env` ("NAME=value", replacing an inherited
// setting of that name). Killed after `timeout`.
// `stderrOnTerminal` gives the child a pseudo-terminal as its standard error
// (which then turns "\n" into "\r\n"), as a user at a terminal has it.
ToolResult RunWithTimeout(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                          const std::vector<std::string>& env = {}, bool stderrOnTerminal = false);

// bin/vxqt with these arguments.
ToolResult RunVxqt(const std::vector<std::string>& args, std::chrono::seconds timeout = std::chrono::seconds(120));
// What RunVxqtOnTerminal leaves in err (exit code -1) when it cannot open one.
extern const char* const kNoPseudoTerminal;
ToolResult RunVxqtOnTerminal(const std::vector<std::string>& args,
                             std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace vxqt::host::test
