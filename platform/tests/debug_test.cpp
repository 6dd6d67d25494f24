/*
 * Sends text through the OutputDebugString calls and DebugPrintf, and checks where it arrives: in
 * active captures, in a file, or on standard error. The VXQT_DEBUG setting picks the last two and
 * is followed as it stands at each call, so text sent after a ScopedEnv block ends must not
 * arrive. Captures nest, and an inner one does not take text away from an outer one.
 */
#include "platform/debug.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/tests/test_util.h"

namespace {

using vxqt::platform::ScopedDebugCapture;
using vxqt::platform::test::ReadFile;
using vxqt::platform::test::ScopedEnv;
using vxqt::platform::test::TempDir;

TEST(OutputDebugString, CaptureSeesTextFromEveryThread) {
  ScopedEnv quiet("VXQT_DEBUG", nullptr);
  ScopedDebugCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) OutputDebugStringA("x");
    });
  }
  // Joining first makes the count exact: 4 threads times 100 calls is 400, and the later wide text
  // holds no lowercase x.
  for (auto& t : threads) t.join();
  OutputDebugStringW(u"QT7 Audio \u00E9\n");
  OutputDebugStringA(nullptr);
  const std::string text = capture.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 400);
  EXPECT_NE(text.find("QT7 Audio \xC3\xA9\n"), std::string::npos);
  capture.Clear();
  EXPECT_EQ(capture.Text(), "");
}

TEST(OutputDebugString, NestedCapturesBothSeeTextAndEndCleanly) {
  ScopedDebugCapture outer;
  {
    ScopedDebugCapture inner;
    OutputDebugStringA("both");
    EXPECT_EQ(inner.Text(), "both");
  }
  OutputDebugStringA("+outer");
  EXPECT_EQ(outer.Text(), "both+outer");
}

TEST(OutputDebugString, SettingAppendsToAFile) {
  TempDir dir;
  const std::string log = dir.File("debug.log");
  ASSERT_TRUE(vxqt::platform::test::WriteFile(log, "earlier\n"));
  {
    ScopedEnv toFile("VXQT_DEBUG", log.c_str());
    OutputDebugStringA("one\n");
    vxqt::platform::DebugPrintf("two %d\n", 2);
  }
  OutputDebugStringA("not written\n");
  EXPECT_EQ(ReadFile(log).value_or(""), "earlier\none\ntwo 2\n");
}

TEST(OutputDebugString, SettingOneGoesToStandardError) {
  TempDir dir;
  const std::string err = dir.File("stderr.txt");
  // Flushing keeps earlier buffered output out of the file. The duplicate in saved is the only way
  // back to the real standard error once dup2 replaces it.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE* f = fopen(err.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDERR_FILENO);
  {
    ScopedEnv toStderr("VXQT_DEBUG", "1");
    OutputDebugStringA("to stderr\n");
  }
  OutputDebugStringA("silent\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(f);
  EXPECT_EQ(ReadFile(err).value_or(""), "to stderr\n");
}

}  // namespace
