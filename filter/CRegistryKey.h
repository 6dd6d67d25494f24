// A small wrapper of one open registry key, for the module's own entries.
// Each operation returns TRUE on success and records the error code.
#pragma once

#include "platform/registry.h"

class CRegistryKey {
 public:
  CRegistryKey() = default;
  // Closes the key.
  virtual ~CRegistryKey();
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Closes any key held, then opens root\path with all access. On failure
  // no key is held.
  BOOL Open(HKEY root, LPCSTR path);
  void Close();
  // The string value into buffer (size bytes), which is first made empty and
  // always ends terminated.
  BOOL ReadString(LPCSTR name, char* buffer, DWORD size);
  // REG_SZ, the terminator included.
  BOOL WriteString(LPCSTR name, LPCSTR text);
  LONG LastError() const { return m_lastError; }

  // Non-volatile, all access; the handle made is closed at once.
  static BOOL CreateKey(HKEY root, LPCSTR path);
  static BOOL DeleteKey(HKEY root, LPCSTR path);

 private:
  HKEY m_hKey = nullptr;
  LONG m_lastError = ERROR_SUCCESS;
};
