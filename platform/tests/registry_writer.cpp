// A separate registry client for the cross-process tests. The registry file
// comes from VXQT_REGISTRY in the environment.
//   write <prefix> <count>: creates HKCU\Software\VxqtTest\<prefix>-<i> with
//                           "Index"=dword:i, one change per call
//   crash <text>:           sets HKCU\Software\VxqtTest "State"=<text> and is
//                           killed after the temporary is written, before
//                           the rename
//   txn-crash <text>:       the same "State" change inside a transaction,
//                           killed before the commit
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"

namespace {

void DieBeforeRename(const char* stage) {
  if (std::strcmp(stage, "temporary-written") == 0) std::raise(SIGKILL);
}

int Write(const char* prefix, int count) {
  for (int i = 0; i < count; ++i) {
    std::string name = std::string("Software\\VxqtTest\\") + prefix + "-" + std::to_string(i);
    HKEY key = nullptr;
    LSTATUS s = RegCreateKeyExA(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (s != ERROR_SUCCESS) {
      std::fprintf(stderr, "create %s: %d\n", name.c_str(), int(s));
      return 1;
    }
    DWORD index = DWORD(i);
    s = RegSetValueExA(key, "Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index), sizeof index);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) {
      std::fprintf(stderr, "set %s: %d\n", name.c_str(), int(s));
      return 1;
    }
  }
  return 0;
}

int Crash(const char* text) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\VxqtTest", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return 1;
  vxqt::platform::SetRegistryWriteHook(DieBeforeRename);
  RegSetValueExA(key, "State", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(std::strlen(text) + 1));
  return 2;  // not reached when the hook fires
}

int TransactionCrash(const char* text) {
  if (vxqt::platform::BeginRegistryTransaction() != ERROR_SUCCESS) return 1;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\VxqtTest\\Half", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return 1;
  RegCloseKey(key);
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\VxqtTest", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return 1;
  RegSetValueExA(key, "State", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(std::strlen(text) + 1));
  std::raise(SIGKILL);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) return Write(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "crash") == 0) return Crash(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "txn-crash") == 0) return TransactionCrash(argv[2]);
  std::fprintf(stderr, "usage: %s write <prefix> <count> | crash <text> | txn-crash <text>\n", argv[0]);
  return 64;
}
