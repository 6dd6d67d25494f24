/*
 * Reads and writes whole files, lists folders and starts child processes with C stdio and POSIX
 * calls. Failure shows only in the return value, and an unreadable folder looks the same as an
 * empty one.
 */
#include "platform/tests/test_util.h"

#include <dirent.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace vxqt::platform::test {

std::optional<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  // An existing empty file returns an empty string, unlike a missing one, which gives nullopt.
  std::string data;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
  std::fclose(f);
  return data;
}

bool WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first so that the file is closed even after a short write, and because buffered
  // data may fail only at this point.
  return std::fclose(f) == 0 && ok;
}

std::vector<std::string> ListDir(const std::string& path) {
  // Names come in the order the system gives them, which is not sorted.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

int Spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The argument array wants non-const pointers. They point into program and args, so those must
  // live until the spawn call returns.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The path is used as given, with no PATH search. A started child must later be waited for, or
  // it stays a zombie.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace vxqt::platform::test
