// File-name calls. There are no 8.3 names on Linux: the short form of a path
// is the path itself.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

constexpr DWORD MAX_PATH = 260;

// Copies lpszLongPath to lpszShortPath (the two may be the same buffer).
// Returns, as on Windows: the length written without the terminator when it
// fits in cchBuffer units; the size needed with the terminator when it does
// not (nothing is written); 0 when the file or folder does not exist or the
// arguments are bad (GetLastError() says which).
DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
DWORD GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer);
