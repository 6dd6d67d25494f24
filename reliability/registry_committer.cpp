// A registry writer for the crash-safety test: makes keys
// HKCU\Software\VxqtCrash\<prefix>-<i> with "Index"=i, one change at a time,
// and after each change that the registry reports done writes the key's
// name and a newline to standard output, unbuffered. A line means the key
// is committed: no later crash of any writer may lose it.
//   vxqt_registry_committer <prefix> <count>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vxqt_registry_committer <prefix> <count>\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string name = std::string(argv[1]) + "-" + std::to_string(i);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, ("Software\\VxqtCrash\\" + name).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return 1;
    const DWORD index = DWORD(i);
    const LSTATUS s = RegSetValueExA(key, "Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index), sizeof index);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) return 1;
    const std::string line = name + "\n";
    if (write(1, line.data(), line.size()) != ssize_t(line.size())) return 1;
  }
  return 0;
}
