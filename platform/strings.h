// UTF-16 <-> multibyte conversion with the Win32 signatures and return rules.
// There is no ANSI code page here: CP_ACP (and CP_OEMCP, CP_THREAD_ACP) mean
// UTF-8, like CP_UTF8.
//
// Return rules, as on Windows:
// - a source length of -1 means zero-terminated, and the terminator is
//   converted and counted;
// - a destination size of 0 asks for the size needed, nothing is written;
// - otherwise the number of units written; 0 on failure with GetLastError()
//   set: ERROR_INSUFFICIENT_BUFFER when the destination is too small,
//   ERROR_INVALID_PARAMETER for bad arguments, ERROR_NO_UNICODE_TRANSLATION
//   for invalid input when WC_ERR_INVALID_CHARS / MB_ERR_INVALID_CHARS asks
//   for strictness (else invalid input becomes U+FFFD).
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// lpDefaultChar / lpUsedDefaultChar must be null for CP_UTF8 (as on
// Windows); for CP_ACP *lpUsedDefaultChar tells whether invalid UTF-16 had to
// be replaced.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// Length in UTF-16 units, terminator excluded; 0 for a null string.
int lstrlenW(LPCWSTR lpString);

namespace vxqt::platform {

// Invalid sequences become U+FFFD. These may throw std::bad_alloc: call them
// only where an exception cannot cross an interface.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace vxqt::platform
