/*
 * Holds at most one open key, which ReadString and WriteString use after a successful Open; the
 * static calls work by path and leave it alone.
 */
#include "filter/CRegistryKey.h"

#include <cstring>

CRegistryKey::~CRegistryKey() { Close(); }

BOOL CRegistryKey::Open(HKEY root, LPCSTR path) {
  Close();
  // A local takes the handle, so m_hKey stays null when the open fails.
  HKEY key = nullptr;
  m_lastError = RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key);
  if (m_lastError != ERROR_SUCCESS) return FALSE;
  m_hKey = key;
  return TRUE;
}

void CRegistryKey::Close() {
  if (m_hKey) {
    RegCloseKey(m_hKey);
    // Makes a repeated Close, such as the destructor's, do nothing.
    m_hKey = nullptr;
  }
}

BOOL CRegistryKey::ReadString(LPCSTR name, char* buffer, DWORD size) {
  if (!buffer || size == 0) {
    m_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  buffer[0] = '\0';
  if (!m_hKey) {
    m_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  DWORD type = 0;
  // Capacity going in, stored length coming back: 39 bytes read into 260 put the terminator at
  // index 39, a full 260 at index 259, over the last byte.
  DWORD bytes = size;
  m_lastError = RegQueryValueExA(m_hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  if (m_lastError != ERROR_SUCCESS) {
    buffer[0] = '\0';
    return FALSE;
  }
  // Stored data need not carry its terminator.
  buffer[bytes < size ? bytes : size - 1] = '\0';
  return TRUE;
}

BOOL CRegistryKey::WriteString(LPCSTR name, LPCSTR text) {
  if (!m_hKey || !text) {
    // A missing key is reported ahead of a null text.
    m_lastError = m_hKey ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  m_lastError = RegSetValueExA(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               static_cast<DWORD>(std::strlen(text) + 1));
  return m_lastError == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL CRegistryKey::CreateKey(HKEY root, LPCSTR path) {
  HKEY key = nullptr;
  // An existing key is opened, so repeating the call also succeeds.
  if (RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return FALSE;
  RegCloseKey(key);
  return TRUE;
}

BOOL CRegistryKey::DeleteKey(HKEY root, LPCSTR path) {
  return RegDeleteKeyA(root, path) == ERROR_SUCCESS ? TRUE : FALSE;
}
