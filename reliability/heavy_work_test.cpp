// Valid movies whose work is real and large (the heavy set of
// reliability/hostile_movies.h): a run of each stays within 512 MiB, and a
// seek and a Stop made while the work goes on are answered at once, not
// when the work is done. Each wait is bounded with generous slack (the
// machine is shared); the times are printed, the aim being 100 ms.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "reliability/hostile_movies.h"
#include "reliability/playback.h"
#include "testsupport/process.h"

namespace vxqt::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized runs hold shadow memory and freed blocks besides: the bad-input
// set's looser bound.
constexpr long kMemoryBoundMib = 3 * 512;
#else
constexpr long kMemoryBoundMib = 512;
#endif
// What an answer may take here, a hundred times the aim: a call that waited
// for the work (a minute of it for the box) still fails.
constexpr auto kAnswerBound = 10s;

const std::vector<HostileMovie>& Heavy() {
  static const std::vector<HostileMovie> set = [] {
    const std::string dir = test::CacheDir() + "/heavy-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    return MakeHeavyMovies(dir);
  }();
  return set;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `vxqt decode` of the movie up to `stopSeconds` in a child: its peak
// resident memory in MiB and its wall time; exit status in *status.
long DecodePeakMib(const std::string& movie, const std::string& stopSeconds, double* seconds, int* status) {
  std::vector<std::string> argv = {test::BinDir() + "/vxqt",      "decode", movie, "--quiet", "--module",
                                   test::BinDir() + "/VXQTSrc.ax"};
  if (!stopSeconds.empty()) argv.insert(argv.end(), {"--stop", stopSeconds});
  const int null = open("/dev/null", O_WRONLY);
  pid_t pid = -1;
  const auto began = Clock::now();
  const int spawned = test::SpawnRedirected(argv, null, STDERR_FILENO, nullptr, &pid);
  close(null);
  if (spawned != 0) return -1;
  rusage use{};
  while (wait4(pid, status, 0, &use) < 0 && errno == EINTR) {
  }
  *seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return use.ru_maxrss / 1024;
}

struct HeavyCase {
  const char* name;
  const char* stop;  // how much of it a run decodes ("": all)
};
void PrintTo(const HeavyCase& c, std::ostream* os) { *os << c.name; }

class HeavyWork : public ::testing::TestWithParam<HeavyCase> {
 protected:
  void SetUp() override {
    UseTestRegistry();
    ASSERT_FALSE(Heavy().empty()) << "ffmpeg could not make the heavy movies";
    for (const HostileMovie& h : Heavy())
      if (h.name == GetParam().name) m_path = h.path;
    ASSERT_FALSE(m_path.empty()) << GetParam().name;
  }
  std::string m_path;
};

TEST_P(HeavyWork, RunWithinMemoryBound) {
  double seconds = 0;
  int status = 0;
  const long mib = DecodePeakMib(m_path, GetParam().stop, &seconds, &status);
  ASSERT_GE(mib, 0) << "could not start vxqt";
  std::printf("%s: decoded%s%s in %.2f s, peak %ld MiB\n", GetParam().name, *GetParam().stop ? " to " : "",
              GetParam().stop, seconds, mib);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_LE(mib, kMemoryBoundMib);
}

TEST_P(HeavyWork, SeekAndStopAnswerDuringTheWork) {
  Playback p(m_path);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(S_OK, p.graph()->Run());
  auto videoSamples = [](size_t n) {
    return [n](const std::vector<LogRecord>& all) { return CountSamples(LastSegment(all, "video")) >= n; };
  };
  ASSERT_TRUE(p.log().WaitUntil(videoSamples(3), 60s)) << "no frames";
  auto began = Clock::now();
  ASSERT_EQ(S_OK, p.Seek(p.duration() / 2));
  const auto seek = Clock::now() - began;
  // The frames after the seek come from its position.
  ASSERT_TRUE(p.log().WaitUntil(videoSamples(2), 60s)) << "no frames after the seek";
  const auto after = LastSegment(p.log().Snapshot(), "video");
  ASSERT_FALSE(after.empty());
  began = Clock::now();
  ASSERT_TRUE(SUCCEEDED(p.graph()->Stop()));
  const auto stop = Clock::now() - began;
  std::printf("%s: seek answered in %.1f ms, Stop in %.1f ms\n", GetParam().name, Ms(seek), Ms(stop));
  EXPECT_LT(seek, kAnswerBound);
  EXPECT_LT(stop, kAnswerBound);
}

INSTANTIATE_TEST_SUITE_P(Heavy, HeavyWork,
                         ::testing::Values(HeavyCase{"heavy.box-4096-2000-pictures", "4"},
                                           HeavyCase{"heavy.chunk-100000-samples", ""},
                                           HeavyCase{"heavy.edits-2000-repeats-of-20", ""},
                                           HeavyCase{"heavy.frame-dci-png-20", ""},
                                           HeavyCase{"heavy.frame-dci-h264-20", ""}),
                         [](const auto& info) {
                           std::string n = info.param.name + 6;
                           for (char& c : n)
                             if (c == '-' || c == '.') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace vxqt::reliability
