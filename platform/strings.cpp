/*
 * Converts between UTF-16 and UTF-8, behind the Win32 function names and as plain string helpers.
 * A decoder walks the input and hands code points to a callback, and an encoder turns each into
 * output units, so the same pair can count or write. The two Win32 calls run it twice, first to
 * measure and to find invalid input, then to write once the destination is known to fit; the
 * string helpers run it once and append.
 */
#include "platform/strings.h"

#include <climits>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsUtf8CodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// Calls emit(code point) for each character of UTF-16 text; unpaired
// surrogates become U+FFFD, or stop the walk (false) when strict.
template <class Emit>
bool DecodeUtf16(const char16_t* s, size_t n, bool strict, bool* replaced, Emit&& emit) {
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    // A high surrogate joins a low one right behind it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. At the end of the input i + 1 < n fails, so a lone half falls to the branch
    // below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      if (replaced) *replaced = true;
      c = kReplacement;
    }
    emit(c);
  }
  return true;
}

// Calls emit(code point) for each character of UTF-8 text. Overlong forms,
// encoded surrogates, values past U+10FFFF and truncated sequences are
// invalid: U+FFFD for each offending byte run, or false when strict.
template <class Emit>
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, Emit&& emit) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      emit(char32_t(b));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07, min = 0x10000;
    }
    size_t j = 1;
    if (len != 0) {
      // j ends as the number of bytes that belong together. For E2 82 41 it stops at 2, so one
      // U+FFFD replaces E2 82, and 41 is then read as A.
      for (; j < len && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j) c = (c << 6) | (s[i + j] & 0x3F);
    }
    if (len == 0 || j < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      if (strict) return false;
      emit(kReplacement);
      // A bad lead byte advances by one, a cut-off sequence by the bytes it did have, and a
      // complete but forbidden one, such as ED A0 80, by its full length.
      i += (len == 0 || j < len) ? (j == 0 ? 1 : j) : len;
      continue;
    }
    emit(c);
    i += len;
  }
  return true;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which both decoders ensure. U+20AC
// goes out as E2 82 AC.
template <class Put>
void EncodeUtf8(char32_t c, Put&& put) {
  if (c < 0x80) {
    put(char(c));
  } else if (c < 0x800) {
    put(char(0xC0 | (c >> 6)));
    put(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    put(char(0xE0 | (c >> 12)));
    put(char(0x80 | ((c >> 6) & 0x3F)));
    put(char(0x80 | (c & 0x3F)));
  } else {
    put(char(0xF0 | (c >> 18)));
    put(char(0x80 | ((c >> 12) & 0x3F)));
    put(char(0x80 | ((c >> 6) & 0x3F)));
    put(char(0x80 | (c & 0x3F)));
  }
}

template <class Put>
void EncodeUtf16(char32_t c, Put&& put) {
  if (c < 0x10000) {
    put(char16_t(c));
  } else {
    c -= 0x10000;
    put(char16_t(0xD800 + (c >> 10)));
    put(char16_t(0xDC00 + (c & 0x3FF)));
  }
}

size_t Utf16Length(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
  // A destination may be null only with size 0, which asks for the length. CP_UTF8 also refuses
  // the default-character arguments, while the other accepted code pages take them.
  if (!IsUtf8CodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
      cbMultiByte < 0 || (lpMultiByteStr == nullptr && cbMultiByte != 0) ||
      (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is part of n, so it is converted and counted: u"ab" needs 3 bytes.
  const size_t n = cchWideChar == -1 ? Utf16Length(lpWideCharStr) + 1 : size_t(cchWideChar);
  const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
  bool replaced = false;
  size_t needed = 0;
  if (!DecodeUtf16(lpWideCharStr, n, strict, &replaced,
                   [&](char32_t c) { EncodeUtf8(c, [&](char) { ++needed; }); })) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (needed > size_t(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Set before the size query returns, so a caller can learn about replacements without supplying
  // a buffer.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = replaced ? TRUE : FALSE;
  if (cbMultiByte == 0) return int(needed);
  if (needed > size_t(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t at = 0;
  // The first pass got through the same input without error, so this one cannot fail, and it
  // writes exactly needed bytes.
  DecodeUtf16(lpWideCharStr, n, strict, nullptr,
              [&](char32_t c) { EncodeUtf8(c, [&](char b) { lpMultiByteStr[at++] = b; }); });
  return int(at);
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (!IsUtf8CodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 ||
      cchWideChar < 0 || (lpWideCharStr == nullptr && cchWideChar != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  const size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
  const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
  size_t needed = 0;
  if (!DecodeUtf8(s, n, strict, [&](char32_t c) { EncodeUtf16(c, [&](char16_t) { ++needed; }); })) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (needed > size_t(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cchWideChar == 0) return int(needed);
  if (needed > size_t(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t at = 0;
  DecodeUtf8(s, n, strict, [&](char32_t c) { EncodeUtf16(c, [&](char16_t u) { lpWideCharStr[at++] = u; }); });
  return int(at);
}

int lstrlenW(LPCWSTR lpString) {
  if (lpString == nullptr) return 0;
  size_t n = Utf16Length(lpString);
  return n > size_t(INT_MAX) ? INT_MAX : int(n);
}

namespace vxqt::platform {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  DecodeUtf16(text.data(), text.size(), false, nullptr,
              [&](char32_t c) { EncodeUtf8(c, [&](char b) { out.push_back(b); }); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: no UTF-8 sequence gives more UTF-16 units than it has bytes, and
  // each U+FFFD uses up at least one byte.
  out.reserve(text.size());
  DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false,
             [&](char32_t c) { EncodeUtf16(c, [&](char16_t u) { out.push_back(u); }); });
  return out;
}

}  // namespace vxqt::platform
