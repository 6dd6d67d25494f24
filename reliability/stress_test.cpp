// Stress: seeks and rate changes at random moments while both pins stream,
// pause/run/stop cycles, and several graphs playing different movies at
// once in one process. No call may hang (every wait is bounded and a
// watchdog ends the process on a stuck call), and every stream ends with
// its end of stream. Run under ThreadSanitizer in CI (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "reliability/playback.h"

namespace vxqt::reliability {
namespace {

using namespace std::chrono_literals;

// Ends the process when one guarded call takes longer than its bound: a
// deadlock would otherwise only show as the test's timeout, with no word of
// which call hung.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound) : m_bound(bound), m_thread([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  // Marks the start of a call (its name for the message) and its end.
  void Enter(const char* what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_what = what;
    m_since = std::chrono::steady_clock::now();
    m_busy = true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy = false;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit) {
      m_changed.wait_for(lock, 200ms);
      if (m_busy && std::chrono::steady_clock::now() - m_since > m_bound) {
        std::fprintf(stderr, "watchdog: %s did not return within %llds; deadlock\n", m_what,
                     static_cast<long long>(m_bound.count()));
        std::abort();
      }
    }
  }

  std::chrono::seconds m_bound;
  std::mutex m_mutex;  // guards the fields below
  std::condition_variable m_changed;
  const char* m_what = "";
  std::chrono::steady_clock::time_point m_since;
  bool m_busy = false, m_quit = false;
  std::thread m_thread;  // last: starts after the fields exist
};

template <typename F>
auto Guarded(Watchdog& dog, const char* what, F f) {
  dog.Enter(what);
  auto r = f();
  dog.Leave();
  return r;
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTestRegistry(); }
};

// After the last seek, each pin's last segment opens with a new segment and
// a discontinuity and closes with exactly one end of stream.
void ExpectCleanEnd(Playback& p) {
  const std::vector<LogRecord> all = p.log().Snapshot();
  for (const std::string& pin : p.pins()) {
    const std::vector<LogRecord> seg = LastSegment(all, pin);
    int eos = 0;
    bool sawSample = false;
    for (const LogRecord& r : seg) {
      if (r.event == LogEvent::kEndOfStream) ++eos;
      if (r.event == LogEvent::kSample && !sawSample) {
        sawSample = true;
        EXPECT_TRUE(r.discont.value_or(false)) << pin << ": the first sample after the last seek";
      }
    }
    EXPECT_EQ(eos, 1) << pin;
    ASSERT_FALSE(seg.empty()) << pin;
    EXPECT_EQ(seg.back().event, LogEvent::kEndOfStream) << pin << ": nothing may follow the end of stream";
  }
}

TEST_F(StressTest, ThousandSeeksAndRateChangesWhileBothPinsStream) {
  const std::string movie = StressMovie("h264");
  ASSERT_FALSE(movie.empty());
  Playback p(movie);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(p.pins().size(), 2u);
  Watchdog dog(30s);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<REFERENCE_TIME> where(0, p.duration());
  const double rates[] = {0.25, 0.5, 1.0, 1.5, 2.0, 4.0};

  ASSERT_EQ(S_OK, Guarded(dog, "Run", [&] { return p.graph()->Run(); }));
  int seeks = 0, rateChanges = 0;
  for (int i = 0; i < 1000; ++i) {
    // Random moments: right away, or after the streams have moved on a bit.
    const int wait = int(rng() % 8);
    if (wait > 4) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    if (rng() % 10 < 7) {
      const REFERENCE_TIME t = where(rng);
      HRESULT hr = Guarded(dog, "SetPositions", [&] { return p.Seek(t); });
      ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
      ++seeks;
    } else {
      const double r = rates[rng() % std::size(rates)];
      HRESULT hr = Guarded(dog, "SetRate", [&] { return p.seeking()->SetRate(r); });
      ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
      ++rateChanges;
    }
  }
  // The last seek plays out to the end.
  ASSERT_EQ(S_OK, Guarded(dog, "SetRate", [&] { return p.seeking()->SetRate(1.0); }));
  HRESULT hr = Guarded(dog, "SetPositions", [&] { return p.Seek(p.duration() - 10'000'000); });
  ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
  EXPECT_TRUE(Guarded(dog, "the end of the streams", [&] { return p.WaitSegmentsEnd(60s); }));
  HRESULT abort = S_OK;
  p.DrainEvents(&abort);
  EXPECT_EQ(abort, S_OK);
  ExpectCleanEnd(p);
  EXPECT_EQ(S_OK, Guarded(dog, "Stop", [&] { return p.graph()->Stop(); }));
  std::printf("survived %d seeks and %d rate changes, %zu events logged\n", seeks, rateChanges, p.log().Size());
}

TEST_F(StressTest, PauseRunStopCyclesEndInACleanPlay) {
  const std::string movie = StressMovie("prores");
  ASSERT_FALSE(movie.empty());
  Playback p(movie);
  ASSERT_TRUE(p.ok()) << p.error();
  Watchdog dog(30s);
  std::mt19937 rng(777);
  for (int i = 0; i < 300; ++i) {
    HRESULT hr = S_OK;
    switch (rng() % 3) {
      case 0: hr = Guarded(dog, "Run", [&] { return p.graph()->Run(); }); break;
      case 1: hr = Guarded(dog, "Pause", [&] { return p.graph()->Pause(); }); break;
      default: hr = Guarded(dog, "Stop", [&] { return p.graph()->Stop(); }); break;
    }
    ASSERT_TRUE(SUCCEEDED(hr)) << "cycle " << i << ": " << std::hex << hr;
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }
  ASSERT_EQ(S_OK, Guarded(dog, "Stop", [&] { return p.graph()->Stop(); }));
  HRESULT abort = S_OK;
  p.DrainEvents(&abort);
  EXPECT_EQ(abort, S_OK);
  p.log().Clear();
  HRESULT hr = Guarded(dog, "SetPositions", [&] { return p.Seek(0); });
  ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
  ASSERT_EQ(S_OK, Guarded(dog, "Run", [&] { return p.graph()->Run(); }));
  EXPECT_TRUE(Guarded(dog, "WaitForCompletion", [&] { return p.WaitComplete(60s); }));
  EXPECT_TRUE(p.WaitSegmentsEnd(1s));
  for (const std::string& pin : p.pins())
    EXPECT_EQ(p.log().Count(pin, LogEvent::kEndOfStream), 1u) << pin;
  EXPECT_GT(p.log().Count("video", LogEvent::kSample), 100u);  // 6 s at 25 fps from the start
}

TEST_F(StressTest, SeveralGraphsWithDifferentMoviesAtOnce) {
  const std::vector<std::string> kinds = {"h264", "prores", "qtrle", "mjpeg51"};
  std::vector<std::string> movies;
  for (const std::string& k : kinds) {
    movies.push_back(StressMovie(k));
    ASSERT_FALSE(movies.back().empty()) << k;
  }
  Watchdog dog(120s);
  struct Result {
    std::string error;
    uint64_t frames[2] = {0, 0};
    uint64_t eos[2] = {0, 0};
    size_t pins = 0;
  };
  std::vector<Result> results(movies.size() * 2);
  std::vector<std::thread> threads;
  dog.Enter("the graphs");
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      Result& r = results[i];
      Playback p(movies[i % movies.size()]);
      if (!p.ok()) {
        r.error = p.error();
        return;
      }
      r.pins = p.pins().size();
      // Two whole plays, each from a seek to the start; a few seeks in the first.
      for (int play = 0; play < 2; ++play) {
        p.log().Clear();
        if (play == 1 && p.Seek(0) != S_OK) r.error = "seek to the start refused";
        if (FAILED(p.graph()->Run())) r.error = "Run failed";
        if (play == 0) {
          for (REFERENCE_TIME t : {40'000'000LL, 10'000'000LL, 0LL}) {
            std::this_thread::sleep_for(5ms);
            p.Seek(t);
          }
        }
        if (!p.WaitSegmentsEnd(90s)) r.error = "no end of stream";
        r.frames[play] = CountSamples(LastSegment(p.log().Snapshot(), "video"));
        r.eos[play] = p.log().Count("video", LogEvent::kEndOfStream);
        p.graph()->Stop();
        HRESULT abort = S_OK;
        p.DrainEvents(&abort);
        if (abort != S_OK) r.error = "the graph aborted";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  dog.Leave();
  for (size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    SCOPED_TRACE(movies[i % movies.size()]);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.pins, 2u);
    EXPECT_GT(r.frames[1], 100u);
    // The last segment of the first play started at 0, like the second play.
    EXPECT_EQ(r.frames[0], r.frames[1]);
    EXPECT_GE(r.eos[0], 1u);
    EXPECT_EQ(r.eos[1], 1u);
  }
}

}  // namespace
}  // namespace vxqt::reliability
