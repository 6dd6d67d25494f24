/*
 * Checks the seeking base class through IMediaSeeking, with a subclass in the place of a real
 * source. SetPositions and SetRate store the new values and then call the change methods, whose
 * overrides log the value they see, probe the lock and return a result chosen by the test. The
 * tests compare that log and the returned codes with what the flags asked for. The object lives by
 * its COM references, while the lock it uses belongs to the fixture and must outlive it.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "dshow/seeking.h"

namespace {

// Records each change call with the values it saw, and whether the lock was
// free for another thread at that moment.
class CRecordingSeeking final : public CSourceSeeking {
 public:
  explicit CRecordingSeeking(CCritSec* lock) : CSourceSeeking("test", nullptr, nullptr, lock) {}

  // The member is read at the time of the call, so the log also proves that the new value was
  // stored before the change method ran.
  HRESULT ChangeStart() override { return Record("start", m_rtStart, startResult); }
  HRESULT ChangeStop() override { return Record("stop", m_rtStop, stopResult); }
  // std::to_string prints six decimals, so 0.0005 is logged as "rate 0.000500"; the rate test
  // therefore compares only the beginning of the entry.
  HRESULT ChangeRate() override {
    calls.push_back("rate " + std::to_string(m_dRateSeeking.load()));
    lockFree.push_back(LockFreeElsewhere());
    return rateResult;
  }

  using CSourceSeeking::m_rtDuration;
  std::vector<std::string> calls;
  // One entry per change call. The flags test clears calls after its setup seek but not this list,
  // so there the lock check covers the setup as well.
  std::vector<bool> lockFree;
  HRESULT startResult = S_OK;
  HRESULT stopResult = S_OK;
  HRESULT rateResult = S_OK;

 private:
  HRESULT Record(const char* what, REFERENCE_TIME value, HRESULT result) {
    calls.push_back(std::string(what) + " " + std::to_string(value));
    lockFree.push_back(LockFreeElsewhere());
    return result;
  }
  // A critical section can be entered again by the thread that owns it, so a try on the calling
  // thread would succeed even with the lock held. The probe needs a thread of its own, which must
  // also leave the section it entered; get() waits for the answer.
  bool LockFreeElsewhere() {
    return std::async(std::launch::async, [this] {
             if (!TryEnterCriticalSection(m_pLock->Native())) return false;
             m_pLock->Unlock();
             return true;
           }).get();
  }
};

struct Seeking {
  // The temporary reference keeps the object alive during the query. After it is dropped, the
  // reference in seeking holds the object, and the raw object pointer is valid only as long as
  // that one.
  Seeking() : object(new CRecordingSeeking(&lock)) {
    object->NonDelegatingAddRef();
    object->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    object->NonDelegatingRelease();
  }
  // Runs before the members are destroyed, so the lock still exists while the object goes away.
  ~Seeking() { seeking->Release(); }
  CCritSec lock;
  CRecordingSeeking* object;
  IMediaSeeking* seeking = nullptr;
};

TEST(SourceSeeking, PositionFlagsAndCallOrder) {
  const DWORD Abs = AM_SEEKING_AbsolutePositioning, Rel = AM_SEEKING_RelativePositioning,
              Inc = AM_SEEKING_IncrementalPositioning, No = AM_SEEKING_NoPositioning;
  struct Case {
    LONGLONG start;
    DWORD startFlags;
    LONGLONG stop;
    DWORD stopFlags;
    std::vector<std::string> calls;  // from start 100, stop 1000
  } cases[] = {
      {50, Abs, 0, No, {"start 50"}},
      {50, Rel, 0, No, {"start 150"}},
      {-30, Rel, 0, No, {"start 70"}},
      {0, No, 500, Abs, {"stop 500"}},
      {0, No, 20, Rel, {"stop 1020"}},
      {0, No, 20, Inc, {"stop 120"}},
      // A stop is changed before a start; incremental counts from the new start.
      {300, Abs, 40, Inc, {"stop 340", "start 300"}},
      {10, Rel, -100, Rel, {"stop 900", "start 110"}},
      {0, No, 0, No, {}},
  };
  for (const Case& c : cases) {
    Seeking s;
    LONGLONG start = 100, stop = 1000;
    // Each case starts from a fresh object placed at 100 and 1000. Relative values count from
    // these: 10 and -100 give start 110 and stop 900, while an incremental stop of 20 counts from
    // the start and gives 120.
    ASSERT_EQ(s.seeking->SetPositions(&start, Abs, &stop, Abs), S_OK);
    s.object->calls.clear();
    start = c.start;
    stop = c.stop;
    EXPECT_EQ(s.seeking->SetPositions(&start, c.startFlags, &stop, c.stopFlags), S_OK);
    EXPECT_EQ(s.object->calls, c.calls) << c.start << "/" << c.startFlags << " " << c.stop << "/" << c.stopFlags;
    for (bool free : s.object->lockFree) EXPECT_TRUE(free) << "a change ran with the lock held";
  }
}

TEST(SourceSeeking, SetPositionsReturnsTheLastCallsResult) {
  Seeking s;
  LONGLONG start = 10, stop = 20;
  // A failing stop change does not keep the start change from running: the start's S_FALSE comes
  // back and E_FAIL is lost. With only a stop given, its own result is returned.
  s.object->stopResult = E_FAIL;
  s.object->startResult = S_FALSE;
  EXPECT_EQ(s.seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
            S_FALSE);
  EXPECT_EQ(s.seeking->SetPositions(nullptr, 0, &stop, AM_SEEKING_AbsolutePositioning), E_FAIL);
  s.object->stopResult = S_OK;
  s.object->startResult = E_FAIL;
  EXPECT_EQ(s.seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
            E_FAIL);
}

TEST(SourceSeeking, BadArgumentsChangeNothing) {
  Seeking s;
  LONGLONG start = 5;
  // A null pointer is refused when its flags ask for a position; with flags 0 it is accepted, as
  // the test above does for the start. An incremental start has nothing to count from and is an
  // invalid argument.
  EXPECT_EQ(s.seeking->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_POINTER);
  EXPECT_EQ(s.seeking->SetPositions(nullptr, 0, nullptr, AM_SEEKING_AbsolutePositioning), E_POINTER);
  EXPECT_EQ(s.seeking->SetPositions(&start, AM_SEEKING_IncrementalPositioning, nullptr, 0), E_INVALIDARG);
  EXPECT_TRUE(s.object->calls.empty());
}

TEST(SourceSeeking, ReturnTimeAndSaturation) {
  Seeking s;
  LONGLONG start = 40, stop = INT64_MAX;
  ASSERT_EQ(s.seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame, &stop,
                                    AM_SEEKING_AbsolutePositioning),
            S_OK);
  // Relative moves give 40 + 2 = 42 for the start, while INT64_MAX + 1 would overflow and is held
  // at INT64_MAX. AM_SEEKING_ReturnTime writes the resulting absolute positions back over the
  // offsets passed in.
  start = 2;
  stop = 1;
  ASSERT_EQ(s.seeking->SetPositions(&start, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime, &stop,
                                    AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime),
            S_OK);
  EXPECT_EQ(start, 42);
  EXPECT_EQ(stop, INT64_MAX);  // no wrap past the end
}

TEST(SourceSeeking, RateIsStoredThenChangeRateAnswers) {
  Seeking s;
  s.object->rateResult = S_FALSE;
  // The new rate stays stored even though ChangeRate answers S_FALSE, and GetRate reads it back.
  EXPECT_EQ(s.seeking->SetRate(0.0005), S_FALSE);
  double rate = 0;
  ASSERT_EQ(s.seeking->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 0.0005);
  ASSERT_EQ(s.object->calls.size(), 1u);
  EXPECT_EQ(s.object->calls[0].rfind("rate 0.0005", 0), 0u);
  EXPECT_TRUE(s.object->lockFree[0]);
}

TEST(SourceSeeking, MediaTimeOnlyAndBaseAnswers) {
  Seeking s;
  DWORD caps = 0;
  ASSERT_EQ(s.seeking->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, 0x37u);
  DWORD ask = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration;
  EXPECT_EQ(s.seeking->CheckCapabilities(&ask), S_OK);
  // The current position is not among the capabilities, in line with GetCurrentPosition returning
  // E_NOTIMPL below.
  ask = AM_SEEKING_CanGetCurrentPos;
  EXPECT_EQ(s.seeking->CheckCapabilities(&ask), S_FALSE);

  EXPECT_EQ(s.seeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(s.seeking->IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);
  EXPECT_EQ(s.seeking->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(s.seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(s.seeking->SetTimeFormat(&TIME_FORMAT_FRAME), E_INVALIDARG);
  GUID format = GUID_NULL;
  ASSERT_EQ(s.seeking->GetTimeFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
  ASSERT_EQ(s.seeking->QueryPreferredFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);

  LONGLONG target = 0;
  // A null format stands for the current one, media time, so the value passes through unchanged. A
  // frame source is refused even with a null target.
  EXPECT_EQ(s.seeking->ConvertTimeFormat(&target, nullptr, 123, &TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(target, 123);
  EXPECT_EQ(s.seeking->ConvertTimeFormat(&target, &TIME_FORMAT_FRAME, 1, nullptr), E_INVALIDARG);

  LONGLONG value = 0;
  ASSERT_EQ(s.seeking->GetDuration(&value), S_OK);
  EXPECT_EQ(value, MAX_TIME);
  ASSERT_EQ(s.seeking->GetStopPosition(&value), S_OK);
  EXPECT_EQ(value, MAX_TIME);
  EXPECT_EQ(s.seeking->GetCurrentPosition(&value), E_NOTIMPL);
  // Set directly, without a setter call; GetAvailable then reports the range from 0 to this
  // duration.
  s.object->m_rtDuration = 1000;
  LONGLONG earliest = -1, latest = -1;
  ASSERT_EQ(s.seeking->GetAvailable(&earliest, &latest), S_OK);
  EXPECT_EQ(earliest, 0);
  EXPECT_EQ(latest, 1000);
  ASSERT_EQ(s.seeking->GetPreroll(&value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(s.seeking->GetDuration(nullptr), E_POINTER);
  EXPECT_EQ(s.seeking->GetRate(nullptr), E_POINTER);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(s.seeking->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  unknown->Release();
  void* none = nullptr;
  EXPECT_EQ(s.seeking->QueryInterface(IID_IPin, &none), E_NOINTERFACE);
}

}  // namespace
