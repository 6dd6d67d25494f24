// The graph's reference clock: IReferenceClock over a time source, by
// default the monotonic system clock (an audio renderer gives its own).
//
// Time is in 100-ns units since an arbitrary origin and never goes back.
// Advise handles are the clock's own kinds: an HEVENT is a ClockEvent* and an
// HSEMAPHORE a ClockSemaphore*, cast to DWORD_PTR; the caller keeps them
// alive until it has unadvised (or a one-shot advise has fired). One advise
// thread, started on the first advise, signals them when they fall due.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "dshow/interfaces.h"

namespace vxqt::host {

// A manual-reset event.
class ClockEvent {
 public:
  void Set();
  void Reset();
  // True when set within the timeout.
  bool Wait(std::chrono::milliseconds timeout);
  DWORD_PTR Handle() { return reinterpret_cast<DWORD_PTR>(this); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_set = false;  // guarded by m_mutex
};

// A counting semaphore: each release adds one, each wait takes one.
class ClockSemaphore {
 public:
  void Release();
  bool Wait(std::chrono::milliseconds timeout);
  LONG Count();
  DWORD_PTR Handle() { return reinterpret_cast<DWORD_PTR>(this); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  LONG m_count = 0;  // guarded by m_mutex
};

// Where a clock's time comes from. Time() is called from any thread, must
// never go back and must advance at about the speed of the system clock.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual REFERENCE_TIME Time() = 0;
};

class ReferenceClock final : public IReferenceClock {
 public:
  // Reference count 1 for the creator. With no source: the system clock.
  explicit ReferenceClock(std::shared_ptr<TimeSource> source = nullptr);
  ReferenceClock(const ReferenceClock&) = delete;
  ReferenceClock& operator=(const ReferenceClock&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // E_POINTER for null. S_OK.
  HRESULT GetTime(REFERENCE_TIME* pTime) override;
  // Sets the event at baseTime + streamTime. E_INVALIDARG for a null handle
  // or a time that overflows; E_POINTER for a null cookie.
  HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                     DWORD_PTR* pdwAdviseCookie) override;
  // Releases the semaphore at startTime and every periodTime after it.
  // E_INVALIDARG for a period of 0 or less or a null handle.
  HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                         DWORD_PTR* pdwAdviseCookie) override;
  // S_OK, or S_FALSE for a cookie that is not (or no longer) advised.
  HRESULT Unadvise(DWORD_PTR dwAdviseCookie) override;

  // Time now on the system clock (what a clock without a source gives).
  static REFERENCE_TIME Now();
  // Time now on this clock.
  REFERENCE_TIME Time() { return m_source ? m_source->Time() : Now(); }

 private:
  ~ReferenceClock();

  struct Advise {
    REFERENCE_TIME due = 0;
    REFERENCE_TIME period = 0;  // 0 for a one-shot advise
    ClockEvent* event = nullptr;
    ClockSemaphore* semaphore = nullptr;
  };

  HRESULT AddAdvise(const Advise& advise, DWORD_PTR* cookie);
  void AdviseThread();

  std::atomic<ULONG> m_cRef{1};
  const std::shared_ptr<TimeSource> m_source;
  std::mutex m_mutex;  // guards the fields below
  std::condition_variable m_changed;
  std::map<DWORD_PTR, Advise> m_advises;
  DWORD_PTR m_nextCookie = 1;
  bool m_exit = false;
  std::thread m_thread;  // started by the first advise
};

}  // namespace vxqt::host
