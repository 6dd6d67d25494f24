// The registry calls, over one shared file.
//
// Location: $VXQT_REGISTRY, else $XDG_CONFIG_HOME/vxqt/registry, else
// ~/.config/vxqt/registry (read when each call is made; the file and its
// folders are created by the first change). A missing file is an empty
// registry. The file format is described in registry_text.h.
//
// Every change is a read-modify-write under an advisory lock (flock on
// "<file>.lock" beside it), written to a temporary in the same folder,
// fsync'd and renamed into place, so concurrent processes lose nothing and a
// crash leaves the old or the new state. A file that cannot be parsed gives
// ERROR_REGISTRY_CORRUPT with the reason and the file's name in the debug
// sink; it is never overwritten. Anything but a regular file in its place
// (a FIFO, a folder) gives ERROR_CANTREAD without waiting on it; a file
// without write permission is never replaced (ERROR_ACCESS_DENIED).
//
// Several changes can be made one transaction (see BeginRegistryTransaction).
//
// As on Windows: key and value names compare case-insensitively (ASCII) and
// keep the case they were first written with; value data is kept byte for
// byte; a null or empty value name is the key's default value; a key with
// subkeys cannot be deleted with RegDeleteKeyA (ERROR_ACCESS_DENIED); a
// handle opened without the needed access right gives ERROR_ACCESS_DENIED.
// A handle names a key path: while no key has that path (deleted and not made
// again), calls on it give ERROR_KEY_DELETED. Subkeys and values enumerate in
// case-insensitive name order. HKEY_CLASSES_ROOT is a root of its own (no merged view).
// REG_OPTION_VOLATILE keys are kept like the others. Every call reads the
// file afresh, so other processes' changes are seen at once. All calls are
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr REGSAM STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr REGSAM SYNCHRONIZE = 0x00100000;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) &
                            ~SYNCHRONIZE;
constexpr REGSAM KEY_WRITE = (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
constexpr REGSAM KEY_EXECUTE = KEY_READ & ~SYNCHRONIZE;
constexpr REGSAM KEY_ALL_ACCESS = (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
                                   KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
                                  ~SYNCHRONIZE;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_VOLATILE = 0x1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Limits of the store, as on Windows where it has them.
constexpr DWORD REGISTRY_MAX_KEY_NAME = 255;      // characters in one key name
constexpr DWORD REGISTRY_MAX_VALUE_NAME = 16383;  // characters in a value name
constexpr DWORD REGISTRY_MAX_DEPTH = 512;         // key levels below a root
constexpr DWORD REGISTRY_MAX_VALUE_DATA = 16u << 20;

// A null or empty lpSubKey opens (or "creates") hKey itself as a new handle.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
// Null lpData with lpcbData: the size; too small: ERROR_MORE_DATA and the size
// needed in *lpcbData; no such value: ERROR_FILE_NOT_FOUND.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Deletes lpSubKey with everything below it; a null lpSubKey empties hKey
// (its values and subkeys) but keeps it.
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// *lpcchName: in, the buffer's size in characters; out, the name's length
// without terminator. ERROR_MORE_DATA when the name does not fit,
// ERROR_NO_MORE_ITEMS past the last subkey.
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Closing a predefined root is allowed and does nothing.
LSTATUS RegCloseKey(HKEY hKey);

namespace vxqt::platform {

// Test hook: called at named points of a registry write ("temporary-written"
// after the temporary is written and fsync'd, before the rename). Null
// removes it. Not for production use.
using RegistryWriteHook = void (*)(const char* stage);
void SetRegistryWriteHook(RegistryWriteHook hook);

// A transaction of the calling process, as Windows' transacted keys give
// one: every registry call made between begin and commit, by any code of
// the process (a module loaded to register itself included), works on a
// private copy of the registry. Commit applies all of it under one lock with
// one rename, rollback (or the process's end) none of it. While it is open,
// the process holds the registry's lock: other processes read the last
// committed state and their changes wait for the end. One transaction at a
// time (ERROR_BUSY); commit and rollback without one give
// ERROR_INVALID_HANDLE. Child processes started meanwhile are outside it.
// Begin and end it while no other thread of the process is in a registry
// call (the open transaction is named in the environment, which every copy
// of this code in the process reads).
LSTATUS BeginRegistryTransaction();
LSTATUS CommitRegistryTransaction();
LSTATUS RollbackRegistryTransaction();

// The file the registry calls use now (from the environment, as above);
// empty when no location can be found.
std::string RegistryLocation();

}  // namespace vxqt::platform
