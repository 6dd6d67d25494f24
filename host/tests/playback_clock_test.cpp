// The pieces of playback timing without a device: the audio renderer's
// clock, and the graph's stream time on a clock the test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/graph/clock.h"
#include "host/graph/graph.h"
#include "host/play/audio_clock.h"
#include "platform/com_ptr.h"

namespace vxqt::host {
namespace {

constexpr REFERENCE_TIME kMs = 10000;

// A time source the test moves by hand.
class HandTime final : public TimeSource {
 public:
  REFERENCE_TIME Time() override { return m_now.load(); }
  void Advance(REFERENCE_TIME by) { m_now += by; }

 private:
  std::atomic<REFERENCE_TIME> m_now{1000 * kMs};
};

TEST(AudioClock, FollowsTheBuffersHandedAndStopsWhenTheDeviceStalls) {
  auto system = std::make_shared<HandTime>();
  AudioClock clock(system);
  const REFERENCE_TIME before = clock.Time();
  clock.Start(48000);
  // Each buffer starts where the one before ended, however soon the device
  // asks for the next: 960 frames are 20 ms.
  const REFERENCE_TIME first = clock.BufferHanded(960);
  EXPECT_EQ(first, before);
  EXPECT_EQ(clock.BufferHanded(960), first + 20 * kMs);
  EXPECT_EQ(clock.BufferHanded(960), first + 40 * kMs);
  // Between buffers it runs on the system clock inside the buffer in play...
  system->Advance(5 * kMs);
  EXPECT_EQ(clock.Time(), first + 45 * kMs);
  // ...and with no buffer asked for goes no further than the sound handed:
  // a stalled device stops it.
  system->Advance(100 * kMs);
  const REFERENCE_TIME stalled = clock.Time();
  EXPECT_EQ(stalled, first + 60 * kMs);
  // Halted, it runs on the system clock from where it was, never back.
  clock.Halt();
  EXPECT_EQ(clock.Time(), stalled);
  system->Advance(30 * kMs);
  EXPECT_EQ(clock.Time(), stalled + 30 * kMs);
  // Started again, the next buffer starts no earlier than the time given.
  const REFERENCE_TIME last = clock.Time();
  clock.Start(48000);
  EXPECT_EQ(clock.BufferHanded(480), last);
}

TEST(AudioClock, WithoutADeviceClockTheSystemsServes) {
  auto system = std::make_shared<HandTime>();
  AudioClock clock(system);
  clock.Start(0);
  const REFERENCE_TIME a = clock.BufferHanded(48000);
  system->Advance(30 * kMs);
  // The system's 30 ms, not the second of sound handed.
  EXPECT_EQ(clock.BufferHanded(48000) - a, 30 * kMs);
}

TEST(GraphStreamTime, RunsOnTheClockSetStopsWhenPausedAndMovesWhereAPlayerPutsIt) {
  ComPtr<FilterGraph> graph = FilterGraph::Create();
  auto hand = std::make_shared<HandTime>();
  ComPtr<ReferenceClock> clock(new ReferenceClock(hand));
  ASSERT_EQ(graph->SetSyncSource(clock.Get()), S_OK);
  {
    ComPtr<IReferenceClock> got(graph->Clock());
    EXPECT_EQ(got.Get(), clock.Get());
  }
  const REFERENCE_TIME latency = FilterGraph::kDefaultRunLatency;
  EXPECT_EQ(graph->StreamTime(), 0);

  ASSERT_EQ(graph->Run(), S_OK);
  EXPECT_EQ(graph->SetSyncSource(nullptr), VFW_E_NOT_STOPPED);
  EXPECT_EQ(graph->StreamTime(), -latency);
  hand->Advance(500 * kMs);
  EXPECT_EQ(graph->StreamTime(), 500 * kMs - latency);

  // Paused, stream time stands while the clock goes on; the run goes on
  // from there once the latency has passed.
  ASSERT_EQ(graph->Pause(), S_OK);
  const REFERENCE_TIME paused = graph->StreamTime();
  hand->Advance(1000 * kMs);
  EXPECT_EQ(graph->StreamTime(), paused);
  ASSERT_EQ(graph->Run(), S_OK);
  hand->Advance(latency);
  EXPECT_EQ(graph->StreamTime(), paused);

  // A frame step moves the paused stream time; a seek starts it from 0.
  ASSERT_EQ(graph->Pause(), S_OK);
  ASSERT_EQ(graph->SetPausedStreamTime(2000 * kMs), S_OK);
  EXPECT_EQ(graph->StreamTime(), 2000 * kMs);
  ASSERT_EQ(graph->Run(), S_OK);
  hand->Advance(latency + 40 * kMs);
  EXPECT_EQ(graph->StreamTime(), 2040 * kMs);
  EXPECT_EQ(graph->SetPausedStreamTime(0), VFW_E_WRONG_STATE);
  EXPECT_EQ(graph->RestartStreamTime(), VFW_E_WRONG_STATE);
  ASSERT_EQ(graph->Pause(), S_OK);
  ASSERT_EQ(graph->RestartStreamTime(), S_OK);
  graph->SetRunLatency(80 * kMs);
  ASSERT_EQ(graph->Run(), S_OK);
  EXPECT_EQ(graph->StreamTime(), -80 * kMs);

  ASSERT_EQ(graph->Stop(), S_OK);
  EXPECT_EQ(graph->StreamTime(), 0);
  // Back to the graph's own clock.
  ASSERT_EQ(graph->SetSyncSource(nullptr), S_OK);
  ComPtr<IReferenceClock> own(graph->Clock());
  EXPECT_NE(own.Get(), clock.Get());
}

}  // namespace
}  // namespace vxqt::host
