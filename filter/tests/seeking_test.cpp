// Seeking, stop positions and rate, while stopped and while running: the
// restart from the snapped position with a new segment and a discontinuity,
// repeated and refused seeks, and many seeks while the workers stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "filter/tests/filter_fixture.h"
#include "platform/com.h"
#include "qtsrc/QTSrcGuids.h"
#include "testsupport/files.h"

namespace vxqt::filter_test {
namespace {

constexpr REFERENCE_TIME kSecond = 10000000;

// 100 s: a 1 fps video track (8 × 8 frames, one every 600 units at 600)
// and 16-bit mono sound at 8,000 Hz.
std::string OneFpsMovie() {
  test::MovieSpec spec;
  spec.timeScale = 600;
  spec.tracks = {RawVideo(600, 100, 600), PcmSound(1, 8000, 800000)};
  return BuildFile("filter_1fps_100s.mov", spec);
}

HRESULT SetStart(IMediaSeeking* seeking, REFERENCE_TIME start) {
  LONGLONG value = start;
  return seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

HRESULT SetStop(IMediaSeeking* seeking, REFERENCE_TIME stop) {
  LONGLONG value = stop;
  return seeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &value, AM_SEEKING_AbsolutePositioning);
}

// Sinks that log and take `delay` per sample, so the workers are still
// streaming when the test acts.
Playback::SinkMaker SlowSinks(const std::shared_ptr<SampleLog>& log, std::chrono::milliseconds delay) {
  return [log, delay](const std::string& label) {
    std::vector<std::unique_ptr<host::SampleConsumer>> consumers;
    consumers.push_back(std::make_unique<host::LogConsumer>(log, label));
    host::BehaviourConsumer::Options options;
    options.delay = delay;
    consumers.push_back(std::make_unique<host::BehaviourConsumer>(options));
    return host::SinkFilter::Create(std::move(consumers), label.c_str());
  };
}

// The records of `pin` after its last new segment, the segment first.
std::vector<LogRecord> AfterLastSegment(const std::vector<LogRecord>& all, const std::string& pin) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : all) {
    if (r.pin != pin) continue;
    if (r.event == LogEvent::kNewSegment) out.clear();
    out.push_back(r);
  }
  if (out.empty() || out.front().event != LogEvent::kNewSegment) return {};
  return out;
}

// The pin's records after its last flush (all of them when none).
std::vector<LogRecord> AfterLastFlush(const std::vector<LogRecord>& all, const std::string& pin) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : all) {
    if (r.pin != pin) continue;
    if (r.event == LogEvent::kEndFlush) {
      out.clear();
      continue;
    }
    out.push_back(r);
  }
  return out;
}

bool HasSampleAfterSegment(const std::vector<LogRecord>& all, const std::string& pin) {
  const std::vector<LogRecord> tail = AfterLastSegment(all, pin);
  for (const LogRecord& r : tail)
    if (r.event == LogEvent::kSample) return true;
  return false;
}

// Calls f on another thread and fails the whole run if it never returns:
// a deadlock must not hang the suite. `context` says, in the failure, what
// the other threads were doing.
template <typename F>
auto Bounded(F f, const std::function<std::string()>& context = {}) {
  auto future = std::async(std::launch::async, std::move(f));
  if (future.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return: deadlock" << (context ? "; " + context() : std::string());
    std::_Exit(1);
  }
  return future.get();
}

TEST(SeekingStopped, AnswersAndBounds) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(filter->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), S_OK);
  // Before a movie: duration 0 for seeks, so only 0 (and below) is taken.
  EXPECT_EQ(SetStart(seeking.Get(), 1), E_FAIL);
  EXPECT_EQ(SetStart(seeking.Get(), 0), S_OK);
  EXPECT_EQ(SetStop(seeking.Get(), 5 * kSecond), S_OK);

  ComPtr<IBaseFilter> loaded = CreateFilter();
  ASSERT_EQ(LoadFile(loaded.Get(), OneFpsMovie()), S_OK);
  ASSERT_EQ(loaded->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), S_OK);
  LONGLONG value = 0;
  EXPECT_EQ(seeking->GetDuration(&value), S_OK);
  EXPECT_EQ(value, 100 * kSecond);
  EXPECT_EQ(seeking->GetStopPosition(&value), S_OK);
  EXPECT_EQ(value, 100 * kSecond);
  EXPECT_EQ(seeking->GetDuration(nullptr), E_POINTER);
  DWORD caps = 0;
  EXPECT_EQ(seeking->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, 0x37u);
  caps = AM_SEEKING_CanGetCurrentPos;
  EXPECT_EQ(seeking->CheckCapabilities(&caps), S_FALSE);

  EXPECT_EQ(SetStart(seeking.Get(), 100 * kSecond + 1), E_FAIL);
  EXPECT_EQ(SetStart(seeking.Get(), 100 * kSecond), S_OK);
  EXPECT_EQ(SetStart(seeking.Get(), 100 * kSecond), S_FALSE);  // nothing delivered since
  EXPECT_EQ(SetStart(seeking.Get(), -kSecond), S_OK);           // only the duration bounds
  EXPECT_EQ(SetStart(seeking.Get(), 0), S_OK);

  // A start and a stop: the stop goes first, the start's answer is returned.
  LONGLONG start = 200 * kSecond, stop = 50 * kSecond;
  EXPECT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
            E_FAIL);
  EXPECT_EQ(seeking->GetStopPosition(&value), S_OK);
  EXPECT_EQ(value, 50 * kSecond);

  // Rates: at least 0.001; a refused one is still reported by GetRate.
  EXPECT_EQ(seeking->SetRate(0.0005), S_FALSE);
  double rate = 0;
  EXPECT_EQ(seeking->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 0.0005);
  EXPECT_EQ(seeking->SetRate(0.0), S_FALSE);
  EXPECT_EQ(seeking->SetRate(-1.0), S_FALSE);
  EXPECT_EQ(seeking->SetRate(0.001), S_OK);
}

// A seek to 2.9 s: both streams restart at the next video sample, 3 s, with
// stamps measured from 2.9 s.
void ExpectRestartAt3s(const std::vector<LogRecord>& all, double rate = 1.0) {
  for (const char* pin : {"video", "audio"}) {
    const std::vector<LogRecord> tail = AfterLastSegment(all, pin);
    ASSERT_GE(tail.size(), 2u) << pin;
    EXPECT_EQ(*tail[0].start, 29000000) << pin;
    EXPECT_EQ(*tail[0].stop, 100 * kSecond) << pin;
    EXPECT_EQ(*tail[0].rate, rate) << pin;
    ASSERT_EQ(tail[1].event, LogEvent::kSample) << pin;
    EXPECT_TRUE(*tail[1].discont) << pin;
    EXPECT_EQ(*tail[1].start, 1000000) << pin;
    EXPECT_EQ(*tail[1].mstart, 30000000) << pin;
    for (size_t i = 2; i < tail.size(); ++i) {
      if (tail[i].event != LogEvent::kSample) continue;
      EXPECT_FALSE(*tail[i].discont) << pin << " " << i;
      EXPECT_GT(*tail[i].mstart, 30000000) << pin << " " << i;
    }
  }
}

TEST(SeekingStopped, NextRunStartsFromTheSnappedPosition) {
  Playback play;
  ASSERT_EQ(play.Open(OneFpsMovie()), S_OK);
  ASSERT_EQ(SetStop(play.Seeking(), 5 * kSecond), S_OK);
  ASSERT_EQ(SetStart(play.Seeking(), 29000000), S_OK);
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);
  const std::vector<LogRecord> all = play.Log().Snapshot();
  ExpectRestartAt3s(all);
  // Nothing was flushed: the seek came before the workers existed.
  EXPECT_EQ(play.Log().Count("video", LogEvent::kBeginFlush), 0u);
  // The stop bound: video frames at 3, 4 and 5 s (inclusive), audio blocks
  // at 3 and 4 s (exclusive).
  EXPECT_EQ(Samples(play.Log(), "video").size(), 3u);
  EXPECT_EQ(Samples(play.Log(), "audio").size(), 2u);

  // After a delivery the same start is carried out again.
  ASSERT_EQ(play.Stop(), S_OK);
  EXPECT_EQ(SetStart(play.Seeking(), 29000000), S_OK);
  EXPECT_EQ(SetStart(play.Seeking(), 29000000), S_FALSE);
}

// A seek made while the filter held a movie with nothing to play belongs to
// that movie: the next one that opens starts from its own beginning, with
// no segment or stamp measured from the old start.
TEST(SeekingStopped, ALoadThatOpensAMovieForgetsTheSeekBeforeIt) {
  test::MovieSpec nothing;
  nothing.duration = 600;  // 1 s, and no track
  test::MovieSpec tenSeconds;
  tenSeconds.tracks = {RawVideo(600, 10, 600), PcmSound(1, 8000, 80000)};
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_EQ(LoadFile(filter.Get(), BuildFile("filter_seek_nothing.mov", nothing)), E_FAIL);
  {
    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(filter->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), S_OK);
    ASSERT_EQ(SetStart(seeking.Get(), kSecond / 2), S_OK);
  }
  ASSERT_EQ(LoadFile(filter.Get(), BuildFile("filter_seek_10s.mov", tenSeconds)), S_OK);

  Playback play;
  ASSERT_EQ(play.Attach(filter.Get()), S_OK);
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);
  for (const char* pin : {"video", "audio"}) {
    for (const LogRecord& r : Records(play.Log(), pin)) {
      if (r.event == LogEvent::kNewSegment) {
        EXPECT_EQ(*r.start, 0) << pin;
      }
    }
    const std::vector<LogRecord> samples = Samples(play.Log(), pin);
    ASSERT_EQ(samples.size(), 10u) << pin;
    EXPECT_EQ(*samples[0].start, 0) << pin;
    EXPECT_EQ(*samples[0].mstart, 0) << pin;
    EXPECT_EQ(*samples[9].start, 9 * kSecond) << pin;
  }
}

TEST(SeekingStopped, StopPositionBoundsBothStreams) {
  Playback play;
  ASSERT_EQ(play.Open(OneFpsMovie()), S_OK);
  ASSERT_EQ(SetStop(play.Seeking(), 25000000), S_OK);
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);
  const std::vector<LogRecord> video = Samples(play.Log(), "video");
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(*video[2].mstart, 2 * kSecond);
  EXPECT_EQ(*video[2].mstop, 3 * kSecond);  // the next sample's start, past the bound
  const std::vector<LogRecord> audio = Samples(play.Log(), "audio");
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(*audio[2].start, 2 * kSecond);
  EXPECT_EQ(*audio[2].stop, 25000000);
  EXPECT_EQ(*audio[2].length, 32000);  // a full second of data, mixed to stereo
  ASSERT_EQ(play.Stop(), S_OK);
  REFERENCE_TIME position = -1;
  play.Seeking()->GetCurrentPosition(&position);
  EXPECT_EQ(position, 2 * kSecond);
}

TEST(SeekingStopped, RateDividesStampsOnly) {
  Playback play;
  ASSERT_EQ(play.Open(OneFpsMovie()), S_OK);
  ASSERT_EQ(SetStop(play.Seeking(), 10 * kSecond), S_OK);
  ASSERT_EQ(play.Seeking()->SetRate(2.0), S_OK);
  ASSERT_EQ(play.Seeking()->SetRate(0.0005), S_FALSE);  // refused: 2.0 stays
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);
  const std::vector<LogRecord> video = Samples(play.Log(), "video");
  ASSERT_EQ(video.size(), 11u);
  EXPECT_EQ(*video[10].mstart, 10 * kSecond);
  EXPECT_EQ(*video[10].start, 5 * kSecond);
  const std::vector<LogRecord> audio = Samples(play.Log(), "audio");
  ASSERT_EQ(audio.size(), 10u);
  EXPECT_EQ(*audio[9].start, 45000000);
  EXPECT_EQ(*audio[9].mstart, 9 * kSecond);
  EXPECT_EQ(*audio[9].length, 32000);  // no resampling
}

TEST(SeekingRunning, SeekFlushesAndRestartsBothPins) {
  Playback play;
  auto log = play.SharedLog();
  ASSERT_EQ(play.Open(OneFpsMovie(), SlowSinks(log, std::chrono::milliseconds(5))), S_OK);
  ASSERT_EQ(play.Run(), S_OK);
  ASSERT_TRUE(log->WaitUntil(
      [](const std::vector<LogRecord>& r) {
        size_t n = 0;
        for (const LogRecord& x : r) n += x.pin == "video" && x.event == LogEvent::kSample;
        return n >= 3;
      },
      kBound));
  REFERENCE_TIME position = -1;
  play.Seeking()->GetCurrentPosition(&position);
  EXPECT_GE(position, 2 * kSecond);  // the last frame filled

  ASSERT_EQ(Bounded([&] { return SetStart(play.Seeking(), 29000000); }), S_OK);
  ASSERT_TRUE(log->WaitUntil(
      [](const std::vector<LogRecord>& r) {
        return HasSampleAfterSegment(r, "video") && HasSampleAfterSegment(r, "audio");
      },
      kBound));
  ExpectRestartAt3s(log->Snapshot());
  for (const char* pin : {"video", "audio"}) {
    EXPECT_EQ(log->Count(pin, LogEvent::kBeginFlush), 1u) << pin;
    EXPECT_EQ(log->Count(pin, LogEvent::kEndFlush), 1u) << pin;
  }

  // A rate change while running takes effect at a later sample, from the
  // unchanged start position, without a flush or a new segment.
  ASSERT_EQ(play.Seeking()->SetRate(2.0), S_OK);
  const size_t before = Samples(*log, "video").size();
  ASSERT_TRUE(log->WaitUntil(
      [&](const std::vector<LogRecord>& r) {
        size_t n = 0;
        for (const LogRecord& x : r) n += x.pin == "video" && x.event == LogEvent::kSample;
        return n >= before + 3;
      },
      kBound));
  const LogRecord last = Samples(*log, "video").back();
  EXPECT_EQ(*last.start, (*last.mstart - 29000000) / 2);
  EXPECT_EQ(log->Count("video", LogEvent::kNewSegment), 1u);

  // A stop before the current position ends both streams at their next
  // sample, without a flush.
  ASSERT_EQ(SetStop(play.Seeking(), 0), S_OK);
  LONG code = 0;
  ASSERT_EQ(play.Graph()->WaitForCompletion(std::chrono::milliseconds(30000), &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(log->Count("video", LogEvent::kBeginFlush), 1u);
  EXPECT_EQ(log->Count("video", LogEvent::kEndOfStream), 1u);
  EXPECT_EQ(log->Count("audio", LogEvent::kEndOfStream), 1u);
  EXPECT_EQ(Bounded([&] { return play.Stop(); }), S_OK);
}

TEST(SeekingRunning, ManySeeksNeverDeadlockNorDeliverStaleSamples) {
  Playback play;
  auto log = play.SharedLog();
  ASSERT_EQ(play.Open(OneFpsMovie(), SlowSinks(log, std::chrono::milliseconds(1))), S_OK);
  ASSERT_EQ(play.Run(), S_OK);
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> centiseconds(0, 9999);
  for (int i = 0; i < 200; ++i) {
    // Distinct starts, so none is refused as a repeat.
    const REFERENCE_TIME target = static_cast<REFERENCE_TIME>(centiseconds(random)) * 100000 + i;
    ASSERT_EQ(Bounded([&] { return SetStart(play.Seeking(), target); }), S_OK) << i;
    if (i % 3 == 0) std::this_thread::yield();
  }
  ASSERT_TRUE(log->WaitUntil(
      [](const std::vector<LogRecord>& r) {
        return HasSampleAfterSegment(r, "video") && HasSampleAfterSegment(r, "audio");
      },
      kBound));
  EXPECT_EQ(Bounded([&] { return play.Stop(); }), S_OK);

  // Per pin: after a flush ends, nothing arrives before the next new
  // segment; after a segment, the first sample is a discontinuity and no
  // sample starts before the segment's start snapped forward.
  for (const char* pin : {"video", "audio"}) {
    REFERENCE_TIME segment = 0;
    bool awaitingSegment = false, first = false;
    size_t segments = 0;
    for (const LogRecord& r : Records(*log, pin)) {
      switch (r.event) {
        case LogEvent::kBeginFlush:
          awaitingSegment = true;
          break;
        case LogEvent::kNewSegment:
          segment = *r.start;
          awaitingSegment = false;
          first = true;
          ++segments;
          break;
        case LogEvent::kSample:
          ASSERT_FALSE(awaitingSegment) << pin << ": a sample between a flush and its new segment";
          if (segments > 0) {
            EXPECT_GE(*r.mstart, segment) << pin;
            EXPECT_GE(*r.start, 0) << pin;
            EXPECT_EQ(*r.discont, first) << pin;
          }
          first = false;
          break;
        default:
          break;
      }
    }
    EXPECT_GE(segments, 1u) << pin;
    // Every seek found the worker there and flushed it.
    EXPECT_EQ(log->Count(pin, LogEvent::kBeginFlush), 200u) << pin;
  }
}

// Runs `path` with slow sinks, seeks to `start` once three video samples (or
// one audio block) have arrived, and returns the log once both pins have
// ended their streams.
std::vector<LogRecord> SeekWhileRunning(const std::string& path, REFERENCE_TIME start) {
  Playback play;
  auto log = play.SharedLog();
  EXPECT_EQ(play.Open(path, SlowSinks(log, std::chrono::milliseconds(2))), S_OK);
  const bool video = FindPin(play.Filter(), u"Video Output").Get() != nullptr;
  EXPECT_EQ(play.Run(), S_OK);
  EXPECT_TRUE(log->WaitUntil(
      [&](const std::vector<LogRecord>& r) {
        size_t n = 0;
        for (const LogRecord& x : r) n += x.pin == (video ? "video" : "audio") && x.event == LogEvent::kSample;
        return n >= (video ? 3u : 1u);
      },
      kBound));
  EXPECT_EQ(Bounded([&] { return SetStart(play.Seeking(), start); }), S_OK);
  EXPECT_TRUE(log->WaitUntil(
      [&](const std::vector<LogRecord>& r) {
        for (const char* pin : {"video", "audio"}) {
          if (std::string(pin) == "video" && !video) continue;
          // A pin with nothing after the target ends without a segment.
          const std::vector<LogRecord> tail = AfterLastFlush(r, pin);
          if (tail.empty() || tail.back().event != LogEvent::kEndOfStream) return false;
        }
        return true;
      },
      kBound));
  EXPECT_EQ(Bounded([&] { return play.Stop(); }), S_OK);
  return log->Snapshot();
}

// A start finer than the movie's time unit restarts production at the unit
// before it: the new segment starts there, so no sample is stamped before
// it (a renderer would drop such samples as preroll).
TEST(SeekingRunning, NoSampleIsStampedBeforeItsNewSegment) {
  test::MovieSpec fine;  // 3 s at 600, a frame every 20 units
  fine.tracks = {RawVideo(600, 90, 20), PcmSound(2, 8000, 24000)};
  test::MovieSpec coarse = fine;  // the same in a movie time scale of 1
  coarse.timeScale = 1;
  test::MovieSpec soundOnly;  // 5 s of sound alone at 1
  soundOnly.timeScale = 1;
  soundOnly.tracks = {PcmSound(2, 8000, 40000)};
  const struct {
    const char* name;
    const test::MovieSpec& spec;
    REFERENCE_TIME start;
    REFERENCE_TIME segment;  // the start taken
  } cases[] = {
      {"under_one_unit_at_600", fine, 9000, 0},  // --seek 3:0.0009
      {"under_one_unit_at_1", coarse, 9990000, 0},
      {"between_units_at_1_sound_only", soundOnly, 25000000, 20000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LogRecord> all =
        SeekWhileRunning(BuildFile(std::string("filter_seek_") + c.name + ".mov", c.spec), c.start);
    for (const char* pin : {"video", "audio"}) {
      if (c.spec.tracks.size() == 1 && std::string(pin) == "video") continue;
      const std::vector<LogRecord> tail = AfterLastSegment(all, pin);
      ASSERT_GE(tail.size(), 3u) << pin;
      EXPECT_EQ(*tail[0].start, c.segment) << pin;
      ASSERT_EQ(tail[1].event, LogEvent::kSample) << pin;
      EXPECT_EQ(*tail[1].start, 0) << pin;
      EXPECT_EQ(*tail[1].mstart, c.segment) << pin;
      for (const LogRecord& r : tail) {
        if (r.event != LogEvent::kSample) continue;
        EXPECT_GE(*r.start, 0) << pin;
        EXPECT_GE(*r.mstart, *tail[0].start) << pin;
      }
    }
  }
}

// Video that ends at 1 s, sound at 3 s: a seek to 2 s ends the video (no
// frame starts at the movie's end) and plays the sound's last second.
TEST(SeekingRunning, SoundGoesOnAfterASeekPastTheVideo) {
  test::MovieSpec spec;
  spec.tracks = {RawVideo(600, 30, 20), PcmSound(2, 8000, 24000)};
  const std::vector<LogRecord> all = SeekWhileRunning(BuildFile("filter_seek_past_video.mov", spec), 2 * kSecond);
  const std::vector<LogRecord> audio = AfterLastSegment(all, "audio");
  ASSERT_EQ(audio.size(), 3u);  // segment, one block, end of stream
  EXPECT_EQ(*audio[0].start, 2 * kSecond);
  EXPECT_EQ(*audio[1].mstart, 2 * kSecond);
  EXPECT_EQ(*audio[1].mstop, 3 * kSecond);
  EXPECT_EQ(*audio[1].start, 0);
  EXPECT_EQ(*audio[1].length, 32000);
  EXPECT_EQ(audio[2].event, LogEvent::kEndOfStream);
  // The video has nothing after 1 s: after the seek's flush it ends.
  const std::vector<LogRecord> video = AfterLastFlush(all, "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video.back().event, LogEvent::kEndOfStream);
}

// Sinks that log and then behave as `options` say; the behaviours are
// handed back so the test can release blocked samples.
Playback::SinkMaker BehaviourSinks(const std::shared_ptr<SampleLog>& log, host::BehaviourConsumer::Options options,
                                   std::vector<host::BehaviourConsumer*>* behaviours) {
  return [log, options, behaviours](const std::string& label) {
    std::vector<std::unique_ptr<host::SampleConsumer>> consumers;
    consumers.push_back(std::make_unique<host::LogConsumer>(log, label));
    auto behaviour = std::make_unique<host::BehaviourConsumer>(options);
    behaviours->push_back(behaviour.get());
    consumers.push_back(std::move(behaviour));
    return host::SinkFilter::Create(std::move(consumers), label.c_str());
  };
}

size_t SamplesAfterSegment(const std::vector<LogRecord>& all, const std::string& pin) {
  size_t n = 0;
  for (const LogRecord& r : AfterLastSegment(all, pin)) n += r.event == LogEvent::kSample;
  return n;
}

TEST(SeekingRunning, RepeatedStartIsRefusedUntilASampleIsDelivered) {
  Playback play;
  auto log = play.SharedLog();
  std::vector<host::BehaviourConsumer*> sinks;
  host::BehaviourConsumer::Options blocking;
  blocking.block = true;
  ASSERT_EQ(play.Open(OneFpsMovie(), BehaviourSinks(log, blocking, &sinks)), S_OK);
  ASSERT_EQ(sinks.size(), 2u);
  ASSERT_EQ(play.Run(), S_OK);

  // The seek frees both blocked deliveries; after it each worker is blocked
  // again in the delivery of its first new sample, so nothing has been
  // delivered since and the same start is a repeat.
  ASSERT_EQ(Bounded([&] { return SetStart(play.Seeking(), 29000000); }), S_OK);
  ASSERT_TRUE(log->WaitUntil(
      [](const std::vector<LogRecord>& r) {
        return HasSampleAfterSegment(r, "video") && HasSampleAfterSegment(r, "audio");
      },
      kBound));
  EXPECT_EQ(Bounded([&] { return SetStart(play.Seeking(), 29000000); }), S_FALSE);
  for (const char* pin : {"video", "audio"}) EXPECT_EQ(log->Count(pin, LogEvent::kBeginFlush), 1u) << pin;

  // Once a delivery has returned, the same start is carried out again.
  for (host::BehaviourConsumer* sink : sinks) sink->Release();
  ASSERT_TRUE(log->WaitUntil(
      [](const std::vector<LogRecord>& r) { return SamplesAfterSegment(r, "video") >= 2; }, kBound));
  EXPECT_EQ(Bounded([&] { return SetStart(play.Seeking(), 29000000); }), S_OK);
  for (const char* pin : {"video", "audio"}) EXPECT_EQ(log->Count(pin, LogEvent::kBeginFlush), 2u) << pin;
  EXPECT_EQ(Bounded([&] { return play.Stop(); }), S_OK);
}

TEST(SeekingRunning, ARefusedDeliveryStopsTheStreamUntilASeek) {
  // Each worker says in the debug output when it stops for a refusal; the
  // module's text reaches this process only through a file.
  const std::string debugFile = test::WriteTestFile("refused-delivery-debug.txt", {});
  test::ScopedEnv debug("VXQT_DEBUG", debugFile.c_str());
  Playback play;
  auto log = play.SharedLog();
  std::vector<host::BehaviourConsumer*> sinks;
  host::BehaviourConsumer::Options refusing;
  refusing.answer = S_FALSE;
  ASSERT_EQ(play.Open(OneFpsMovie(), BehaviourSinks(log, refusing, &sinks)), S_OK);
  ASSERT_EQ(play.Run(), S_OK);
  ASSERT_TRUE(log->WaitUntil(
      [](const std::vector<LogRecord>& r) {
        size_t video = 0, audio = 0;
        for (const LogRecord& x : r) {
          video += x.pin == "video" && x.event == LogEvent::kSample;
          audio += x.pin == "audio" && x.event == LogEvent::kSample;
        }
        return video >= 1 && audio >= 1;
      },
      kBound));
  // Both workers have left their loops: nothing more can come.
  const auto stopped = [&] {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(debugFile);
    const std::string text(bytes.begin(), bytes.end());
    for (const char* pin : {"Video Output: the downstream pin refused", "Audio Output: the downstream pin refused"})
      if (text.find(pin) == std::string::npos) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(stopped()) << "the workers did not report the refusal";
  for (const char* pin : {"video", "audio"}) {
    EXPECT_EQ(Samples(*log, pin).size(), 1u) << pin;
    EXPECT_EQ(log->Count(pin, LogEvent::kEndOfStream), 0u) << pin;
  }

  // 4.5 s restarts at the next video sample, 5 s.
  ASSERT_EQ(Bounded([&] { return SetStart(play.Seeking(), 45000000); }), S_OK);
  ASSERT_TRUE(log->WaitUntil(
      [](const std::vector<LogRecord>& r) {
        return HasSampleAfterSegment(r, "video") && HasSampleAfterSegment(r, "audio");
      },
      kBound));
  for (const char* pin : {"video", "audio"}) {
    const std::vector<LogRecord> tail = AfterLastSegment(log->Snapshot(), pin);
    ASSERT_GE(tail.size(), 2u) << pin;
    EXPECT_EQ(*tail[1].mstart, 5 * kSecond) << pin;
    EXPECT_TRUE(*tail[1].discont) << pin;
    EXPECT_EQ(log->Count(pin, LogEvent::kEndOfStream), 0u) << pin;
  }
  EXPECT_EQ(Bounded([&] { return play.Stop(); }), S_OK);
}

TEST(SeekingRunning, SeeksWhileTheGraphChangesStateNeverDeadlock) {
  Playback play;
  auto log = play.SharedLog();
  ASSERT_EQ(play.Open(OneFpsMovie(), SlowSinks(log, std::chrono::milliseconds(1))), S_OK);
  std::atomic<bool> done{false};
  auto states = std::async(std::launch::async, [&] {
    HRESULT worst = S_OK;
    for (int i = 0; i < 30; ++i) {
      for (HRESULT hr : {play.Run(), play.Pause(), play.Run(), play.Stop()})
        if (FAILED(hr)) worst = hr;
    }
    done = true;
    return worst;
  });
  std::mt19937 random(99);
  std::uniform_int_distribution<int> tenths(0, 999);
  int seeks = 0;
  while (!done || seeks < 100) {
    const REFERENCE_TIME target = static_cast<REFERENCE_TIME>(tenths(random)) * 1000000 + seeks;
    const HRESULT hr = Bounded([&] { return SetStart(play.Seeking(), target); });
    ASSERT_EQ(hr, S_OK) << seeks;
    ++seeks;
  }
  if (states.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "state changes did not return: deadlock";
    std::_Exit(1);
  }
  EXPECT_EQ(states.get(), S_OK);
  // Still usable: a last run plays to the end from a last seek.
  ASSERT_EQ(SetStop(play.Seeking(), 99 * kSecond), S_OK);
  ASSERT_EQ(SetStart(play.Seeking(), 97 * kSecond), S_OK);
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);
  const std::vector<LogRecord> tail = AfterLastSegment(log->Snapshot(), "video");
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(*tail[1].mstart, 98 * kSecond);
  EXPECT_EQ(*tail[2].mstart, 99 * kSecond);
  EXPECT_EQ(tail[3].event, LogEvent::kEndOfStream);
}

// A downstream filter that, inside Receive, asks what renderers, muxers and
// transforms ask of the pin they are connected to and of its filter: the
// pin's connection, type, identity and offered types; the filter's pins,
// state, clock and names; IMediaSeeking (for the duration or the position)
// and IMediaPosition; the filter's interfaces, every property it serves (the
// two it takes are set to the values they hold) and the file name. A seek
// or a rate set from Receive is refused rather than left to wait for the
// very thread that asks. It waits up to 1 ms first, so that a seek's flush
// (which wakes it) has it asking while the seek holds the filter.
class AskingConsumer final : public host::SampleConsumer {
 public:
  explicit AskingConsumer(std::u16string file) : m_file(std::move(file)) {}
  HRESULT OnSample(IMediaSample*, const host::SampleContext& ctx) override {
    ctx.pin->WaitForInterrupt(std::chrono::milliseconds(1));
    if (const char* wrong = Ask(ctx.pin, ctx.pin->GetConnected())) {
      const char* none = nullptr;
      m_firstWrong.compare_exchange_strong(none, wrong);
      ++m_wrong;
    }
    m_asking.store("");
    ++m_rounds;
    return S_OK;
  }
  int Rounds() const { return m_rounds.load(); }
  int Wrong() const { return m_wrong.load(); }
  const char* FirstWrong() const { return m_firstWrong.load() ? m_firstWrong.load() : ""; }
  // The call under way, for the report of one that never returns.
  const char* Asking() const { return m_asking.load(); }

 private:
  // Null when every answer was right, else what was wrong. Each step names
  // itself first, so a call that hangs is named in the failure.
  const char* Ask(IPin* self, IPin* upstream) const {
    if (!upstream) return "no upstream pin";
    if (const char* wrong = AskPin(self, upstream)) return wrong;
    Name("QueryPinInfo");
    PIN_INFO info{};
    if (upstream->QueryPinInfo(&info) != S_OK || !info.pFilter) return "pin info";
    ComPtr<IBaseFilter> filter(info.pFilter);
    const std::u16string name(info.achName);
    if (info.dir != PINDIR_OUTPUT || (name != u"Video Output" && name != u"Audio Output")) return "pin info's text";
    if (const char* wrong = AskFilter(filter.Get(), upstream, name)) return wrong;
    if (const char* wrong = AskSeeking(filter.Get(), upstream)) return wrong;
    return AskProperties(filter.Get());
  }

  void Name(const char* call) const { m_asking.store(call); }

  const char* AskPin(IPin* self, IPin* upstream) const {
    Name("ConnectedTo");
    ComPtr<IPin> peer;
    if (upstream->ConnectedTo(peer.Out()) != S_OK || peer.Get() != self) return "connected to";
    Name("ConnectionMediaType");
    AM_MEDIA_TYPE connection{};
    if (upstream->ConnectionMediaType(&connection) != S_OK) return "connection type";
    const GUID major = connection.majortype, sub = connection.subtype;
    const ULONG formatBytes = connection.cbFormat;
    Name("QueryAccept");
    const HRESULT accepted = upstream->QueryAccept(&connection);
    FreeMediaType(connection);
    if (accepted != S_OK) return "accept of the connection's type";
    if (major != MEDIATYPE_Video && major != MEDIATYPE_Audio) return "connection type's major type";
    Name("QueryDirection");
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (upstream->QueryDirection(&direction) != S_OK || direction != PINDIR_OUTPUT) return "direction";
    Name("QueryId");
    LPWSTR id = nullptr;
    if (upstream->QueryId(&id) != S_OK || !id) return "id";
    const std::u16string idText(id);
    CoTaskMemFree(id);
    if (idText != (major == MEDIATYPE_Video ? u"Video Output" : u"Audio Output")) return "id's text";
    Name("IQualityControl::Notify");
    ComPtr<IQualityControl> quality;
    if (upstream->QueryInterface(IID_IQualityControl, quality.OutVoid()) != S_OK ||
        quality->Notify(nullptr, Quality{Famine, 800, -kSecond / 10, 0}) != S_OK)
      return "quality message";

    // The one offered type is the connection's, and the enumerator walks,
    // skips, resets and clones over it.
    Name("EnumMediaTypes");
    ComPtr<IEnumMediaTypes> types;
    if (upstream->EnumMediaTypes(types.Out()) != S_OK || !types) return "media type enumerator";
    Name("IEnumMediaTypes::Next");
    AM_MEDIA_TYPE* offered[2] = {};
    ULONG fetched = 0;
    const HRESULT next = types->Next(2, offered, &fetched);
    const bool same = fetched == 1 && offered[0] && offered[0]->majortype == major && offered[0]->subtype == sub &&
                      offered[0]->cbFormat == formatBytes;
    for (AM_MEDIA_TYPE* type : offered) DeleteMediaType(type);
    if (next != S_FALSE || !same) return "offered types";
    Name("IEnumMediaTypes::Reset/Skip/Clone");
    if (types->Reset() != S_OK || types->Skip(1) != S_OK || types->Skip(1) != S_FALSE) return "type skips";
    ComPtr<IEnumMediaTypes> clone;
    if (types->Reset() != S_OK || types->Clone(clone.Out()) != S_OK || !clone) return "type enumerator clone";
    AM_MEDIA_TYPE* first = nullptr;
    if (clone->Next(1, &first, nullptr) != S_OK || !first) return "cloned enumerator's type";
    DeleteMediaType(first);
    return nullptr;
  }

  const char* AskFilter(IBaseFilter* filter, IPin* upstream, const std::u16string& name) const {
    Name("FindPin");
    ComPtr<IPin> found;
    if (filter->FindPin(name.c_str(), found.Out()) != S_OK || found.Get() != upstream) return "pin by name";
    if (filter->FindPin(u"video output", found.Out()) != VFW_E_NOT_FOUND || found) return "pin by another case";

    Name("EnumPins");
    ComPtr<IEnumPins> pins;
    if (filter->EnumPins(pins.Out()) != S_OK || !pins) return "pin enumerator";
    Name("IEnumPins::Next");
    IPin* listed[3] = {};
    ULONG fetched = 0;
    const HRESULT next = pins->Next(3, listed, &fetched);
    bool among = false;
    for (IPin*& pin : listed) {
      if (pin == upstream) among = true;
      if (pin) pin->Release();
    }
    if (next != S_FALSE || fetched != 2 || !among) return "listed pins";
    Name("IEnumPins::Reset/Skip/Clone");
    if (pins->Reset() != S_OK || pins->Skip(2) != S_OK || pins->Skip(1) != S_FALSE) return "pin skips";
    ComPtr<IEnumPins> clone;
    if (pins->Reset() != S_OK || pins->Clone(clone.Out()) != S_OK || !clone) return "pin enumerator clone";
    ComPtr<IPin> first;
    if (clone->Next(1, first.Out(), nullptr) != S_OK || !first) return "cloned enumerator's pin";

    // A state change may be under way: the state it leaves or the one it
    // reaches, either way a state.
    Name("GetState");
    FILTER_STATE state = static_cast<FILTER_STATE>(-1);
    const HRESULT got = filter->GetState(10, &state);
    if ((got != S_OK && got != VFW_S_STATE_INTERMEDIATE) ||
        (state != State_Stopped && state != State_Paused && state != State_Running))
      return "state";
    Name("GetSyncSource");
    ComPtr<IReferenceClock> clock;
    if (filter->GetSyncSource(clock.Out()) != S_OK || !clock) return "clock";
    Name("QueryFilterInfo");
    FILTER_INFO info{};
    if (filter->QueryFilterInfo(&info) != S_OK || !info.pGraph) return "filter info";
    info.pGraph->Release();
    if (std::u16string(info.achName) != u"source") return "filter info's name";
    Name("QueryVendorInfo");
    LPWSTR vendor = reinterpret_cast<LPWSTR>(1);
    if (filter->QueryVendorInfo(&vendor) != E_NOTIMPL || vendor) return "vendor info";
    Name("GetClassID");
    CLSID clsid{};
    if (filter->GetClassID(&clsid) != S_OK || clsid != CLSID_QTSrc) return "class id";
    return nullptr;
  }

  const char* AskSeeking(IBaseFilter* filter, IPin* upstream) const {
    // IMediaPosition: {56A868B2-0AD4-11CE-B03A-0020AF0BA770}, which the
    // filter does not serve.
    constexpr IID kIMediaPosition{0x56A868B2, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
    Name("the pin's IMediaSeeking");
    ComPtr<IMediaSeeking> seeking;
    if (upstream->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()) != S_OK) return "pin's IMediaSeeking";
    void* position = reinterpret_cast<void*>(1);
    if (upstream->QueryInterface(kIMediaPosition, &position) != E_NOINTERFACE || position) return "IMediaPosition";
    Name("IMediaSeeking getters");
    LONGLONG duration = 0, current = -1, stop = 0, earliest = -1, latest = 0;
    double rate = 0;
    DWORD caps = 0;
    if (seeking->GetDuration(&duration) != S_OK || duration != 100 * kSecond) return "duration";
    if (seeking->GetCurrentPosition(&current) != S_OK || current < 0) return "position";
    if (seeking->GetPositions(&current, &stop) != S_OK || seeking->GetStopPosition(&stop) != S_OK) return "positions";
    if (seeking->GetRate(&rate) != S_OK || !(rate > 0)) return "rate";
    if (seeking->GetAvailable(&earliest, &latest) != S_OK || latest != duration) return "available";
    if (seeking->GetCapabilities(&caps) != S_OK || caps != 0x37) return "capabilities";

    // Setting them from Receive would have the seek wait for this thread.
    Name("IMediaSeeking setters");
    LONGLONG start = 0;
    if (seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning) !=
        VFW_E_WRONG_STATE)
      return "a seek from Receive";
    if (seeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_AbsolutePositioning) !=
        VFW_E_WRONG_STATE)
      return "a stop from Receive";
    if (seeking->SetRate(rate) != VFW_E_WRONG_STATE) return "a rate from Receive";

    Name("the filter's interfaces");
    for (const IID* iid : {&IID_IFileSourceFilter, &IID_IMediaSeeking, &IID_IQTSrcInit, &IID_IQTSrcProperties,
                           &IID_IBaseFilter, &IID_IMediaFilter}) {
      ComPtr<IUnknown> answer;
      if (filter->QueryInterface(*iid, answer.OutVoid()) != S_OK || !answer) return "filter's interfaces";
    }
    ComPtr<IMediaSeeking> same;
    if (filter->QueryInterface(IID_IMediaSeeking, same.OutVoid()) != S_OK || same.Get() != seeking.Get())
      return "one seeking object";
    return nullptr;
  }

  const char* AskProperties(IBaseFilter* filter) const {
    Name("properties");
    ComPtr<IQTSrcProperties> properties;
    if (filter->QueryInterface(IID_IQTSrcProperties, properties.OutVoid()) != S_OK) return "IQTSrcProperties";
    int32_t downmix = -1;
    if (properties->GetProperty(QTSRC_PROP_DOWNMIX_STEREO, &downmix) != S_OK || downmix != 1) return "property 1";
    if (properties->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &downmix) != S_OK) return "setting property 1";
    WAVEFORMATEX source{};
    if (properties->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, &source) != S_OK || source.nChannels != 1 ||
        source.nSamplesPerSec != 8000 || source.wBitsPerSample != 16)
      return "property 2";
    char* tracks = nullptr;
    if (properties->GetProperty(QTSRC_PROP_TRACKS, &tracks) != S_OK || !tracks) return "property 3";
    const bool twoTracks = std::count(tracks, tracks + std::strlen(tracks), '\n') == 2 &&
                           std::strstr(tracks, "pin=Video Output") && std::strstr(tracks, "pin=Audio Output");
    CoTaskMemFree(tracks);
    if (!twoTracks) return "the track table";
    REFERENCE_TIME shown = 42 * kSecond + kSecond / 2;
    if (properties->GetProperty(QTSRC_PROP_FRAME_AT, &shown) != S_OK || shown != 42 * kSecond) return "property 4";
    int32_t track = -1;
    if (properties->GetProperty(QTSRC_PROP_SOUND_TRACK, &track) != S_OK || track != 0) return "property 5";
    if (properties->SetProperty(QTSRC_PROP_SOUND_TRACK, &track) != S_OK) return "setting property 5";

    Name("GetCurFile");
    ComPtr<IFileSourceFilter> fileSource;
    if (filter->QueryInterface(IID_IFileSourceFilter, fileSource.OutVoid()) != S_OK) return "IFileSourceFilter";
    LPOLESTR name = nullptr;
    if (fileSource->GetCurFile(&name, nullptr) != S_OK || !name) return "file name";
    const bool sameName = m_file == name;
    CoTaskMemFree(name);
    return sameName ? nullptr : "the file name's text";
  }

  const std::u16string m_file;
  std::atomic<int> m_rounds{0};
  std::atomic<int> m_wrong{0};
  std::atomic<const char*> m_firstWrong{nullptr};
  mutable std::atomic<const char*> m_asking{""};
};

// Seeks, rate changes, pauses, stops and runs on this thread while both
// sinks ask the filter everything from Receive; each call here is bounded,
// so one that waits for a worker that waits for it fails the run (naming
// what the sinks were asking) rather than hanging it.
TEST(SeekingRunning, DownstreamQueriesAndCallsInReceiveNeverHangSeekStopOrRate) {
  Playback play;
  auto log = play.SharedLog();
  std::vector<AskingConsumer*> askers;
  const std::string movie = OneFpsMovie();
  ASSERT_EQ(play.Open(movie,
                      [&](const std::string& label) {
                        std::vector<std::unique_ptr<host::SampleConsumer>> consumers;
                        consumers.push_back(std::make_unique<host::LogConsumer>(log, label));
                        auto asker = std::make_unique<AskingConsumer>(Wide(movie));
                        askers.push_back(asker.get());
                        consumers.push_back(std::move(asker));
                        return host::SinkFilter::Create(std::move(consumers), label.c_str());
                      }),
            S_OK);
  ASSERT_EQ(askers.size(), 2u);
  auto rounds = [&] { return askers[0]->Rounds() + askers[1]->Rounds(); };
  ASSERT_EQ(play.Run(), S_OK);

  std::mt19937 random(25);
  std::uniform_int_distribution<int> tenths(0, 999);
  std::uniform_int_distribution<int> rates(0, 3);
  int step = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  auto asking = [&] { return std::string("the sinks were in ") + askers[0]->Asking() + " and " + askers[1]->Asking(); };
  while (rounds() < 1000 && std::chrono::steady_clock::now() < deadline) {
    const REFERENCE_TIME target = static_cast<REFERENCE_TIME>(tenths(random)) * 1000000 + step;
    ASSERT_TRUE(SUCCEEDED(Bounded([&] { return SetStart(play.Seeking(), target); }, asking))) << step;
    const double rate = 0.5 * (1 + rates(random));
    ASSERT_EQ(Bounded([&] { return play.Seeking()->SetRate(rate); }, asking), S_OK) << step;
    if (step % 8 == 3) {
      ASSERT_EQ(Bounded([&] { return play.Pause(); }, asking), S_OK) << step;
      ASSERT_EQ(Bounded([&] { return play.Run(); }, asking), S_OK) << step;
    } else if (step % 8 == 7) {
      ASSERT_EQ(Bounded([&] { return play.Stop(); }, asking), S_OK) << step;
      ASSERT_EQ(Bounded([&] { return play.Run(); }, asking), S_OK) << step;
    }
    ++step;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  EXPECT_GE(rounds(), 1000);
  EXPECT_GE(step, 8) << "the sinks asked through no pause and no stop";
  EXPECT_EQ(askers[0]->Wrong(), 0) << askers[0]->FirstWrong();
  EXPECT_EQ(askers[1]->Wrong(), 0) << askers[1]->FirstWrong();
  EXPECT_EQ(Bounded([&] { return play.Stop(); }, asking), S_OK);
}

}  // namespace
}  // namespace vxqt::filter_test
