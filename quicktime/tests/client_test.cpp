// Start and stop through the client: counting, loading and unloading the
// engine, and calls made without an engine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "quicktime/QuickTime.h"
#include "quicktime/client/client_test.h"

namespace {

// Restores VXQT_QUICKTIME on exit.
class EngineOverride {
 public:
  explicit EngineOverride(const char* value) {
    if (const char* old = std::getenv("VXQT_QUICKTIME")) m_old = old, m_had = true;
    setenv("VXQT_QUICKTIME", value, 1);
  }
  ~EngineOverride() {
    if (m_had) setenv("VXQT_QUICKTIME", m_old.c_str(), 1);
    else unsetenv("VXQT_QUICKTIME");
  }

 private:
  std::string m_old;
  bool m_had = false;
};

TEST(Client, CallsWithoutAnEngineFailCleanly) {
  ASSERT_EQ(VXQTClientStartCount(), 0);
  EXPECT_EQ(EnterMovies(), qtmlUninitialized);
  EXPECT_EQ(GetMoviesError(), qtmlUninitialized);
  EXPECT_EQ(GetMovieTimeScale(nullptr), 0);
  EXPECT_EQ(GetMovieIndTrack(nullptr, 1), nullptr);
  EXPECT_EQ(NewHandle(16), nullptr);
  EXPECT_EQ(MemError(), qtmlUninitialized);
  Movie movie = reinterpret_cast<Movie>(0x1234);
  FSSpec spec{};
  int16_t ref = 0;
  EXPECT_NE(OpenMovieFile(&spec, &ref, fsRdPerm), noErr);
  EXPECT_NE(NewMovieFromFile(&movie, 1, nullptr, nullptr, newMovieActive, nullptr), noErr);
  TimeValue next = 7;
  GetMovieNextInterestingTime(nullptr, nextTimeMediaSample, 0, nullptr, 0, 0x10000, &next, nullptr);
  EXPECT_EQ(next, 7);  // nothing written
  DisposeHandle(nullptr);
  TerminateQTML();  // a stop at count 0 does nothing
  EXPECT_EQ(VXQTClientStartCount(), 0);
}

TEST(Client, StartsAndStopsAreCounted) {
  ASSERT_EQ(InitializeQTML(kInitializeQTMLUseGDIFlag), noErr);
  EXPECT_TRUE(VXQTClientEngineLoaded());
  ASSERT_EQ(InitializeQTML(kInitializeQTMLUseGDIFlag), noErr);
  EXPECT_EQ(VXQTClientStartCount(), 2);
  EXPECT_EQ(EnterMovies(), noErr);
  Handle h = NewHandle(8);
  EXPECT_NE(h, nullptr);
  DisposeHandle(h);
  TerminateQTML();
  EXPECT_EQ(VXQTClientStartCount(), 1);
  EXPECT_TRUE(VXQTClientEngineLoaded());  // still in use
  TerminateQTML();
  EXPECT_EQ(VXQTClientStartCount(), 0);
  EXPECT_FALSE(VXQTClientEngineLoaded());
  // The engine's code is gone from the process.
  EXPECT_EQ(dlopen(VXQTClientEnginePath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(NewHandle(8), nullptr);  // unloaded again
  TerminateQTML();
  EXPECT_EQ(VXQTClientStartCount(), 0);
  // And it loads again after an unload.
  ASSERT_EQ(InitializeQTML(0), noErr);
  EXPECT_EQ(GetMoviesError(), noErr);
  TerminateQTML();
}

// A thread that holds no start of its own keeps calling while another starts
// and stops: every call either reaches a loaded engine or fails cleanly, and
// the engine's code is never unloaded under a call.
TEST(Client, CallsRacingTheLastStopNeverRunUnloadedCode) {
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::thread caller([&] {
    while (!done.load()) {
      Handle h = NewHandle(64);
      if (h != nullptr) {
        ++served;
        SetHandleSize(h, 4096);
        DisposeHandle(h);
      }
      GetMovieTimeScale(nullptr);
    }
  });
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(InitializeQTML(kInitializeQTMLUseGDIFlag), noErr);
    std::this_thread::yield();
    TerminateQTML();
  }
  done = true;
  caller.join();
  EXPECT_EQ(VXQTClientStartCount(), 0);
  EXPECT_FALSE(VXQTClientEngineLoaded());
  EXPECT_EQ(NewHandle(8), nullptr);
}

TEST(Client, FindsTheEngineBesideItsBinary) {
  const std::string path = VXQTClientEnginePath();
  EXPECT_NE(path.find("/libvxquicktime.so"), std::string::npos) << path;
  EXPECT_EQ(path.find(".."), std::string::npos);
}

TEST(Client, AStartThatCannotLoadReportsAnError) {
  const std::string engine = VXQTClientEnginePath();
  {
    EngineOverride missing("/nonexistent/libvxquicktime.so");
    EXPECT_NE(InitializeQTML(kInitializeQTMLUseGDIFlag), noErr);
    EXPECT_EQ(VXQTClientStartCount(), 0);
    EXPECT_FALSE(VXQTClientEngineLoaded());
    EXPECT_EQ(GetMoviesError(), qtmlUninitialized);
    TerminateQTML();
    EXPECT_EQ(VXQTClientStartCount(), 0);
  }
  {
    // A library that is not the engine.
    EngineOverride wrong("libz.so.1");
    EXPECT_NE(InitializeQTML(kInitializeQTMLUseGDIFlag), noErr);
    EXPECT_EQ(VXQTClientStartCount(), 0);
  }
  {
    // The engine named explicitly (a folder path works too).
    EngineOverride folder(engine.substr(0, engine.rfind('/') + 1).c_str());
    EXPECT_EQ(InitializeQTML(kInitializeQTMLUseGDIFlag), noErr);
    EXPECT_TRUE(VXQTClientEngineLoaded());
    TerminateQTML();
  }
}

}  // namespace
