// A temporary folder for a test, removed with everything in it.
#pragma once

#include <string>

namespace vxqt::test {

class TempDir {
 public:
  // Made under $TMPDIR (else /tmp), its name starting with `prefix`. Path()
  // is empty when it could not be made.
  explicit TempDir(const std::string& prefix = "vxqt-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  std::string operator/(const std::string& name) const { return File(name); }

 private:
  std::string m_path;
};

}  // namespace vxqt::test
