/*
 * Tells time in 100-ns units and signals events and semaphores when their time comes. The two
 * advise calls check their arguments and fill one kind of record; AddAdvise files it under a
 * cookie, starts the thread if there is none and wakes it. The thread signals what is due, drops
 * one-shot records, moves periodic ones on and sleeps until the nearest due time. One mutex covers
 * the records and the exit flag, which keeps Unadvise and the destructor in step with the thread.
 */
#include "host/graph/clock.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vxqt::host {

void ClockEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
  }
  m_changed.notify_all();
}

void ClockEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = false;
}

bool ClockEvent::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Waiting does not clear the flag, so later waits pass at once until Reset.
  return m_changed.wait_for(lock, timeout, [this] { return m_set; });
}

void ClockSemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
  }
  m_changed.notify_one();
}

bool ClockSemaphore::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_changed.wait_for(lock, timeout, [this] { return m_count > 0; })) return false;
  // Taken under the lock that the test was made under, so two waiters cannot take the same unit.
  --m_count;
  return true;
}

LONG ClockSemaphore::Count() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}

ReferenceClock::ReferenceClock(std::shared_ptr<TimeSource> source) : m_source(std::move(source)) {}

// The thread uses this object's members, so it is joined before they go. The lock is let go first,
// because the thread needs it to wake and see m_exit.
ReferenceClock::~ReferenceClock() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exit = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

HRESULT ReferenceClock::QueryInterface(REFIID riid, void** ppv) {
  return QueryOneInterface<IReferenceClock>(this, IID_IReferenceClock, riid, ppv);
}

ULONG ReferenceClock::AddRef() { return ++m_cRef; }

ULONG ReferenceClock::Release() {
  ULONG n = --m_cRef;
  if (n == 0) delete this;
  return n;
}

REFERENCE_TIME ReferenceClock::Now() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

HRESULT ReferenceClock::GetTime(REFERENCE_TIME* pTime) {
  if (!pTime) return E_POINTER;
  *pTime = Time();
  return S_OK;
}

HRESULT ReferenceClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                   DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  if (!hEvent) return E_INVALIDARG;
  REFERENCE_TIME due = 0;
  if (__builtin_add_overflow(baseTime, streamTime, &due) || due < 0) return E_INVALIDARG;
  Advise a;
  a.due = due;
  a.event = reinterpret_cast<ClockEvent*>(hEvent);
  return AddAdvise(a, pdwAdviseCookie);
}

HRESULT ReferenceClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                       HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  if (!hSemaphore || periodTime <= 0 || startTime < 0) return E_INVALIDARG;
  Advise a;
  a.due = startTime;
  a.period = periodTime;
  a.semaphore = reinterpret_cast<ClockSemaphore*>(hSemaphore);
  return AddAdvise(a, pdwAdviseCookie);
}

HRESULT ReferenceClock::AddAdvise(const Advise& advise, DWORD_PTR* cookie) {
  try {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The new thread blocks on m_mutex until the record is in the map. If it cannot be started, no
    // record is left behind.
    if (!m_thread.joinable()) m_thread = std::thread([this] { AdviseThread(); });
    *cookie = m_nextCookie++;
    m_advises.emplace(*cookie, advise);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // The new record may be due before the time the thread is sleeping towards, so it has to work
  // out its wait again.
  m_changed.notify_all();
  return S_OK;
}

HRESULT ReferenceClock::Unadvise(DWORD_PTR dwAdviseCookie) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_advises.erase(dwAdviseCookie) ? S_OK : S_FALSE;
}

void ReferenceClock::AdviseThread() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_exit) {
    const REFERENCE_TIME now = Time();
    // The maximum stands for nothing pending and leads to a wait without a timeout.
    REFERENCE_TIME next = std::numeric_limits<REFERENCE_TIME>::max();
    for (auto it = m_advises.begin(); it != m_advises.end();) {
      Advise& a = it->second;
      if (a.due <= now) {
        // Signalled under the lock so an Unadvise that returned never sees
        // its handle touched afterwards.
        if (a.event) {
          a.event->Set();
          it = m_advises.erase(it);
          continue;
        }
        // A late thread releases once only. With due 1000, period 300 and now 1700, the next due
        // time is 1000 + (700 / 300 + 1) * 300 = 1900.
        a.semaphore->Release();
        // Periods missed while the thread was late are not made up.
        a.due += ((now - a.due) / a.period + 1) * a.period;
      }
      next = std::min(next, a.due);
      ++it;
    }
    if (next == std::numeric_limits<REFERENCE_TIME>::max()) {
      m_changed.wait(lock);
    } else {
      // A source of its own may run a little apart from the system clock
      // the wait is measured in: look again at least every 5 ms.
      REFERENCE_TIME wait = next - now;
      if (m_source) wait = std::min<REFERENCE_TIME>(wait, 5 * 10000);
      // Rounded up to whole microseconds: 25 units become 3. Rounded down, a remainder under 10
      // units would give a zero wait and a busy loop.
      m_changed.wait_for(lock, std::chrono::microseconds((wait + 9) / 10));
    }
  }
}

}  // namespace vxqt::host
