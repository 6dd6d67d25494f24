// Small helpers for this layer's tests: a temporary folder, a scoped
// environment variable, whole-file reads and writes, a child process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vxqt::platform::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Sets (or, with nullptr, removes) a variable and restores it when it ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

std::optional<std::string> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);
std::vector<std::string> ListDir(const std::string& path);

// Starts a program with arguments, inheriting the environment; returns its
// pid, or -1.
int Spawn(const std::string& program, const std::vector<std::string>& args);
// Waits for a child; returns the raw wait status, or -1.
int WaitChild(int pid);

}  // namespace vxqt::platform::test
