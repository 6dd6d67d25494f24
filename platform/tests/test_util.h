// Small helpers for this layer's tests: whole-file reads and writes, a
// child process; the shared temporary folder and scoped variable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testsupport/env.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace vxqt::platform::test {

using vxqt::test::ScopedEnv;
using vxqt::test::TempDir;

std::optional<std::string> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);
std::vector<std::string> ListDir(const std::string& path);

// Starts a program with arguments, inheriting the environment; returns its
// pid, or -1.
int Spawn(const std::string& program, const std::vector<std::string>& args);
// Waits for a child; returns the raw wait status, or -1.
using vxqt::test::WaitChild;

}  // namespace vxqt::platform::test
