// Environment variables set for the life of a test object.
#pragma once

#include <optional>
#include <string>

namespace vxqt::test {

// Sets (or, with nullptr, removes) a variable and restores what it was when
// it ends.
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

}  // namespace vxqt::test
