// The calling thread's last error, as the Win32 calls that report failure by
// return value (string conversion, paths) leave it.
#pragma once

#include "platform/types.h"

constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_NO_UNICODE_TRANSLATION = 1113;

DWORD GetLastError();
void SetLastError(DWORD error);
