/*
 * Exercises the UTF-16 and UTF-8 conversions in both directions, through the Windows-style calls
 * and the string helpers. One text, held as kWide and as its UTF-8 form kNarrow, is the reference
 * for round trips and length counts, while broken input has its own arrays. A failing call returns
 * 0 and leaves its reason in GetLastError, so several checks clear that first to keep an older
 * code from passing.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vxqt::platform::Utf16ToUtf8;
using vxqt::platform::Utf8ToUtf16;

// German, Japanese, an emoji (a surrogate pair) and a control character.
const char16_t kWide[] = u"Gr\u00FC\u00DFe \u65E5\u672C\u8A9E \U0001F3AC\t.mov";
// The literal is split before the e because a hex escape takes in every hex digit that follows:
// \x9Fe would be one oversized character.
const char kNarrow[] = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xAC\t.mov";

TEST(WideCharToMultiByte, RoundTripsNonAsciiThroughEveryUtf8CodePage) {
  // The default code page must behave as UTF-8 too, so both values have to give the same bytes.
  for (UINT codePage : {CP_ACP, CP_UTF8}) {
    SCOPED_TRACE(codePage);
    char narrow[64];
    int n = WideCharToMultiByte(codePage, 0, kWide, -1, narrow, sizeof narrow, nullptr, nullptr);
    ASSERT_EQ(n, int(sizeof kNarrow));  // terminator included
    EXPECT_STREQ(narrow, kNarrow);
    char16_t back[64];
    int m = MultiByteToWideChar(codePage, 0, narrow, -1, back, 64);
    // The count is in UTF-16 units, so the emoji counts as two, plus one for the terminator.
    ASSERT_EQ(m, int(std::char_traits<char16_t>::length(kWide) + 1));
    EXPECT_EQ(std::u16string(back), std::u16string(kWide));
  }
}

TEST(WideCharToMultiByte, WindowsLengthRules) {
  const int needed = int(sizeof kNarrow);
  // Size query: nothing written.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, kWide, -1, nullptr, 0, nullptr, nullptr), needed);
  // An explicit length converts no terminator.
  char buffer[64];
  // The filler shows where writing stopped: after two converted characters the third byte must
  // still be '#', not a terminator.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, kWide, 2, buffer, sizeof buffer, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(buffer, 3), "Gr#");
  // Exactly big enough, one short.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, kWide, -1, buffer, needed, nullptr, nullptr), needed);
  SetLastError(0);
  // One byte short fails the whole call with 0 instead of returning a partial count.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, kWide, -1, buffer, needed - 1, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // Bad arguments.
  struct Case {
    UINT codePage;
    LPCWSTR src;
    int srcLength;
    int dstSize;
    LPCSTR defaultChar;
  } cases[] = {
      {CP_ACP, nullptr, -1, 64, nullptr}, {CP_ACP, kWide, 0, 64, nullptr}, {CP_ACP, kWide, -2, 64, nullptr},
      {CP_ACP, kWide, -1, -1, nullptr},   {1252, kWide, -1, 64, nullptr},  {CP_UTF8, kWide, -1, 64, "?"},
  };
  // Each row spoils one argument: null source, zero length, a negative length other than -1,
  // negative buffer size, an unsupported code page, and a default character with CP_UTF8.
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(c.codePage, 0, c.src, c.srcLength, buffer, c.dstSize, c.defaultChar, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
}

TEST(WideCharToMultiByte, LoneSurrogateIsReplacedOrRefused) {
  // A high surrogate followed by an ordinary letter, so it has no low half to pair with.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  char buffer[16];
  BOOL used = FALSE;
  // One byte for a, three for the replacement character U+FFFD, one for b and one for the
  // terminator make 6.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, buffer, sizeof buffer, nullptr, &used), 6);
  EXPECT_STREQ(buffer, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(used);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, buffer, sizeof buffer, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(MultiByteToWideChar, InvalidUtf8IsReplacedOrRefused) {
  // Overlong '/', an encoded surrogate, a truncated sequence, a stray continuation byte.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE6\x97", "\x80"}) {
    SCOPED_TRACE(bad);
    char16_t out[8];
    int n = MultiByteToWideChar(CP_UTF8, 0, bad, -1, out, 8);
    // How many replacement characters a bad sequence yields is left open; at least one and the
    // terminator are required.
    ASSERT_GE(n, 2);
    EXPECT_EQ(out[0], 0xFFFD);
    EXPECT_EQ(out[n - 1], 0);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, out, 8), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
  }
  char16_t small[2];
  // Three letters and the terminator need 4 units, and only 2 fit.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
}

TEST(Strings, HelpersAndLength) {
  EXPECT_EQ(Utf16ToUtf8(kWide), kNarrow);
  EXPECT_EQ(Utf8ToUtf16(kNarrow), kWide);
  EXPECT_EQ(lstrlenW(kWide), int(std::char_traits<char16_t>::length(kWide)));
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u""), 0);
}

}  // namespace
