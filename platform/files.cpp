/*
 * Answers short-path queries by checking with stat that the path exists and then copying it out
 * unchanged. Both entry points end in CopyIfFits, which decides between copying and reporting the
 * size; the wide one makes a UTF-8 copy just for the existence check.
 */
#include "platform/files.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/strings.h"

namespace {

template <class Char>
size_t Length(const Char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

template <class Char>
DWORD CopyIfFits(const Char* path, size_t length, Char* out, DWORD capacity) {
  // The terminator needs a unit too: "/ab" with capacity 3 returns 4 and writes nothing, with
  // capacity 4 it is copied and 3 is returned.
  if (length >= capacity) {
    // Windows gives the size needed, terminator included, and writes nothing.
    return length + 1 > 0xFFFFFFFFu ? 0 : DWORD(length + 1);
  }
  std::memmove(out, path, length * sizeof(Char));  // the buffers may be the same
  out[length] = 0;
  return DWORD(length);
}

}  // namespace

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
  // A null output with cchBuffer 0 is a size query: any length is >= 0, so CopyIfFits returns
  // before it touches the buffer.
  if (lpszLongPath == nullptr || (lpszShortPath == nullptr && cchBuffer != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t length = Length(lpszLongPath);
  std::string utf8;
  try {
    utf8 = vxqt::platform::Utf16ToUtf8(std::u16string_view(lpszLongPath, length));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (length == 0 || !Exists(utf8)) {
    SetLastError(length == 0 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return CopyIfFits(lpszLongPath, length, lpszShortPath, cchBuffer);
}

DWORD GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer) {
  if (lpszLongPath == nullptr || (lpszShortPath == nullptr && cchBuffer != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t length = std::strlen(lpszLongPath);
  if (length == 0 || !Exists(lpszLongPath)) {
    SetLastError(length == 0 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return CopyIfFits(lpszLongPath, length, lpszShortPath, cchBuffer);
}
