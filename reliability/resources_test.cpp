// Resources: filters loaded, played and released many times in one process,
// with the module unloaded and loaded again by CoFreeUnusedLibraries. Once
// every filter is gone the QuickTime engine is unloaded (its start count is
// back to 0: the last TerminateQTML unloads it), the module goes at
// CoFreeUnusedLibraries, and no file descriptor is left open. Leaks are
// LeakSanitizer's to find in the sanitizer stage (or valgrind's).
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "reliability/playback.h"

namespace vxqt::reliability {
namespace {

using namespace std::chrono_literals;

std::set<std::string> OpenFds() {
  std::set<std::string> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  const int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::stoi(e->d_name) == self) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    fds.insert(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, size_t(n)) : "?"));
  }
  closedir(d);
  return fds;
}

// True while a file whose name ends so is mapped into the process.
bool Mapped(const std::string& suffix) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

TEST(ResourcesTest, HundredFiltersPlayedAndReleasedWithModuleReloadsLeaveNothingBehind) {
  UseTestRegistry();
  const std::string movies[] = {StressMovie("h264"), StressMovie("qtrle")};
  for (const std::string& m : movies) ASSERT_FALSE(m.empty());
  ASSERT_FALSE(Mapped("/VXQTSrc.ax"));
  ASSERT_FALSE(Mapped("/libvxquicktime.so"));
  const std::set<std::string> before = OpenFds();

  int played = 0, reloads = 0;
  for (int i = 0; i < 100; ++i) {
    {
      Playback p(movies[i % 2]);
      ASSERT_TRUE(p.ok()) << "filter " << i << ": " << p.error();
      ASSERT_TRUE(Mapped("/libvxquicktime.so"));
      // Half of them play to the end; the others stop in the middle of it.
      ASSERT_EQ(S_OK, p.graph()->Run());
      if (i % 2 == 0) {
        ASSERT_TRUE(p.WaitComplete(60s)) << "filter " << i;
      } else {
        p.log().WaitUntil([](const std::vector<LogRecord>& r) { return r.size() > 20; }, 10s);
      }
      ASSERT_TRUE(SUCCEEDED(p.graph()->Stop()));
      ++played;
    }
    EXPECT_FALSE(Mapped("/libvxquicktime.so")) << "the engine is still loaded after filter " << i;
    if (i % 10 == 9) {
      CoFreeUnusedLibraries();
      EXPECT_FALSE(Mapped("/VXQTSrc.ax")) << "the module stays loaded after filter " << i;
      ++reloads;
    }
  }
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Mapped("/VXQTSrc.ax"));
  EXPECT_FALSE(Mapped("/libvxquicktime.so"));
  const std::set<std::string> after = OpenFds();
  for (const std::string& fd : after) EXPECT_TRUE(before.count(fd)) << "left open: " << fd;
  std::printf("played %d filters, module unloaded %d times\n", played, reloads);
}

// Filters that are only created and released, with and without a movie,
// and with a load that fails, leave nothing either.
TEST(ResourcesTest, FiltersReleasedWithoutPlayingOrAfterAFailedLoad) {
  UseTestRegistry();
  const std::string bad = test::WriteTestFile("rel-not-a-movie.mov", std::vector<uint8_t>(4096, 0x5A));
  const std::string good = StressMovie("prores");
  const std::set<std::string> before = OpenFds();
  for (int i = 0; i < 30; ++i) {
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QTSrc, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.OutVoid()));
    if (i % 3 != 0) {
      ComPtr<IFileSourceFilter> fs;
      ASSERT_EQ(S_OK, f.As(IID_IFileSourceFilter, &fs));
      const std::u16string name = platform::Utf8ToUtf16(i % 3 == 1 ? bad : good);
      HRESULT hr = fs->Load(name.c_str(), nullptr);
      EXPECT_EQ(i % 3 == 1, FAILED(hr)) << i;
    }
  }
  EXPECT_FALSE(Mapped("/libvxquicktime.so"));
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Mapped("/VXQTSrc.ax"));
  const std::set<std::string> after = OpenFds();
  for (const std::string& fd : after) EXPECT_TRUE(before.count(fd)) << "left open: " << fd;
}

}  // namespace
}  // namespace vxqt::reliability
