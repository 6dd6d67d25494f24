/*
 * Checks the short path calls against real files in a temporary folder, where the short name
 * expected is the path itself. The first test walks the buffer sizes around the exact fit, the
 * second the failures and their error codes, and the third input and output sharing one buffer, in
 * the wide and narrow forms.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include "platform/strings.h"
#include "platform/tests/test_util.h"

namespace {

using vxqt::platform::Utf8ToUtf16;
using vxqt::platform::test::TempDir;
using vxqt::platform::test::WriteFile;

TEST(GetShortPathNameW, ReturnRules) {
  TempDir dir;
  const std::string file = dir.File("Caf\xC3\xA9 movie.mov");
  ASSERT_TRUE(WriteFile(file, "x"));
  const std::u16string path = Utf8ToUtf16(file);
  // Counted in UTF-16 units: the accented letter is two bytes in file but one unit here.
  const DWORD length = DWORD(path.size());

  struct Case {
    DWORD capacity;
    DWORD expected;
    bool written;
  } cases[] = {
      {MAX_PATH, length, true},     // fits: length without terminator
      {length + 1, length, true},   // exactly fits with the terminator
      {length, length + 1, false},  // one short: the size needed, terminator included
      {1, length + 1, false},
      {0, length + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    // The # filling shows whether a call that reports a larger size left the buffer alone.
    // Capacity 0 goes with a null pointer, the plain size query.
    std::u16string buffer(MAX_PATH, u'#');
    EXPECT_EQ(GetShortPathNameW(path.c_str(), c.capacity ? buffer.data() : nullptr, c.capacity), c.expected);
    if (c.written) {
      EXPECT_EQ(std::u16string(buffer.c_str()), path);
    } else {
      EXPECT_EQ(buffer[0], u'#');
    }
  }
}

TEST(GetShortPathNameW, MissingFileAndBadArguments) {
  TempDir dir;
  std::u16string missing = Utf8ToUtf16(dir.File("missing.mov"));
  char16_t buffer[MAX_PATH];
  // Clears the code so that one left by an earlier call cannot pass the check below.
  SetLastError(0);
  EXPECT_EQ(GetShortPathNameW(missing.c_str(), buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetShortPathNameW(u"", buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetShortPathNameW(nullptr, buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // A folder has a short name too.
  std::u16string folder = Utf8ToUtf16(dir.Path());
  EXPECT_EQ(GetShortPathNameW(folder.c_str(), buffer, MAX_PATH), DWORD(folder.size()));
}

TEST(GetShortPathNameW, SameBufferInAndOut) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("a.mov"), "x"));
  std::u16string path = Utf8ToUtf16(dir.File("a.mov"));
  std::u16string buffer = path;
  // Growing the string appends zeros, so the path stays terminated while the buffer gains the full
  // capacity.
  buffer.resize(MAX_PATH);
  EXPECT_EQ(GetShortPathNameW(buffer.data(), buffer.data(), MAX_PATH), DWORD(path.size()));
  EXPECT_EQ(std::u16string(buffer.c_str()), path);
  char narrow[MAX_PATH];
  EXPECT_EQ(GetShortPathNameA(dir.File("a.mov").c_str(), narrow, MAX_PATH), DWORD(dir.File("a.mov").size()));
  EXPECT_STREQ(narrow, dir.File("a.mov").c_str());
}

}  // namespace
