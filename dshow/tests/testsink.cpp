/*
 * Records what a source pin sends downstream and, depending on a mode, accepts, refuses, holds or
 * blocks on a sample, so that a test can put the source's worker in a chosen situation. Calls from
 * the source append to an event log under m_mutex and signal m_changed; the test thread waits on
 * the same pair until the log shows what it expects. The graph object logs notifications in the
 * same way, with a mutex and log of its own.
 */
#include "dshow/tests/testsink.h"

#include <chrono>

#include "dshow/tests/testsource.h"

namespace vxqt::dshowtest {

CTestInputPin::CTestInputPin(CTestSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin("CTestInputPin", pFilter, pLock, phr, u"In") {}

CTestInputPin::~CTestInputPin() {
  ReleaseHeld();
  if (customAllocator) customAllocator->Release();
}

void CTestInputPin::SetCustomAllocator(IMemAllocator* allocator) {
  // AddRef comes first so that setting the allocator already held cannot drop its last reference
  // in between. Null clears it.
  if (allocator) allocator->AddRef();
  if (customAllocator) customAllocator->Release();
  customAllocator = allocator;
}

HRESULT CTestInputPin::CheckMediaType(const CMediaType* pmt) {
  {
    // The proposal is noted even if accept refuses it. accept runs after the lock is released, so
    // it may call methods that take m_mutex.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_proposals.push_back(pmt->subtype);
  }
  return accept(*pmt) ? S_OK : S_FALSE;
}

HRESULT CTestInputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (static_cast<size_t>(iPosition) >= offered.size()) return VFW_S_NO_MORE_ITEMS;
  return pMediaType->Set(offered[static_cast<size_t>(iPosition)]);
}

HRESULT CTestInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (refuseAllocator) {
    if (ppAllocator) *ppAllocator = nullptr;
    return VFW_E_NO_ALLOCATOR;
  }
  if (!customAllocator) return CBaseInputPin::GetAllocator(ppAllocator);
  if (!ppAllocator) return E_POINTER;
  *ppAllocator = customAllocator;
  customAllocator->AddRef();
  return S_OK;
}

void CTestInputPin::Record(const SinkEvent& event) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_events.push_back(event);
  m_changed.notify_all();
}

HRESULT CTestInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
  if (!hasRequirements) return CBaseInputPin::GetAllocatorRequirements(pProps);
  *pProps = requirements;
  return S_OK;
}

HRESULT CTestInputPin::Receive(IMediaSample* pSample) {
  // The base class goes first: a sample it turns away, as during a flush, is neither counted nor
  // logged.
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  SinkEvent event{SinkEvent::Sample};
  event.timeResult = pSample->GetTime(&event.start, &event.stop);
  pSample->GetMediaTime(&event.mediaStart, &event.mediaStop);
  event.sync = pSample->IsSyncPoint() == S_OK;
  event.discontinuity = pSample->IsDiscontinuity() == S_OK;
  event.length = pSample->GetActualDataLength();
  BYTE* data = nullptr;
  if (SUCCEEDED(pSample->GetPointer(&data)) && data && event.length >= 4)
    event.frame = vxqt::testsource::FrameNumberOf(data);
  {
    // Counted and signalled even when not logged, for waiters on the count.
    std::lock_guard<std::mutex> guard(m_mutex);
    // With maxLogged at 100, the hundredth sample is the last one logged; the 101st only raises
    // the count.
    if (++samplesReceived <= maxLogged) m_events.push_back(event);
    m_changed.notify_all();
  }
  // Runs on the delivering thread with m_mutex released, so the callback can take its time and use
  // the pin's locking methods.
  if (onReceive) onReceive();

  switch (mode.load()) {
    case Mode::Accept:
      return S_OK;
    case Mode::Refuse:
      return S_FALSE;
    case Mode::Hold: {
      // The extra reference keeps the buffer from going back to its allocator until ReleaseHeld.
      pSample->AddRef();
      std::lock_guard<std::mutex> guard(m_mutex);
      m_held.push_back(pSample);
      return S_OK;
    }
    case Mode::Block: {
      std::unique_lock<std::mutex> guard(m_mutex);
      m_blocked = true;
      m_changed.notify_all();
      // A renderer waiting for its time: a flush, a stop or a release ends it.
      m_changed.wait(guard, [this] { return m_unblock || m_inactive || IsFlushing(); });
      m_blocked = false;
      // Used up here, so one Unblock lets one sample through; one given with no sample waiting
      // stays pending for the next.
      m_unblock = false;
      return IsFlushing() || m_inactive ? S_FALSE : S_OK;
    }
  }
  return S_OK;
}

HRESULT CTestInputPin::EndOfStream() {
  Record(SinkEvent{SinkEvent::EndOfStream});
  return S_OK;
}

HRESULT CTestInputPin::BeginFlush() {
  // The base class has to mark the flush before Record signals: a blocked Receive tests IsFlushing
  // when woken, and if woken earlier it could go back to sleep with no later signal.
  const HRESULT hr = CBaseInputPin::BeginFlush();
  Record(SinkEvent{SinkEvent::BeginFlush});
  return hr;
}

HRESULT CTestInputPin::EndFlush() {
  const HRESULT hr = CBaseInputPin::EndFlush();
  Record(SinkEvent{SinkEvent::EndFlush});
  return hr;
}

HRESULT CTestInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CBaseInputPin::NewSegment(tStart, tStop, dRate);
  SinkEvent event{SinkEvent::Segment};
  event.start = tStart;
  event.stop = tStop;
  event.rate = dRate;
  Record(event);
  return S_OK;
}

HRESULT CTestInputPin::Inactive() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_inactive = true;
    m_changed.notify_all();
  }
  // The block above has released m_mutex, which ReleaseHeld takes again; a std::mutex must not be
  // locked twice by one thread.
  ReleaseHeld();
  return CBaseInputPin::Inactive();
}

HRESULT CTestInputPin::Active() {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Without this reset, Block mode after a restart would return S_FALSE at once.
  m_inactive = false;
  return S_OK;
}

void CTestInputPin::Unblock() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_unblock = true;
  m_changed.notify_all();
}

std::vector<SinkEvent> CTestInputPin::Events() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_events;
}

size_t CTestInputPin::Count(SinkEvent::Kind kind) {
  std::lock_guard<std::mutex> guard(m_mutex);
  size_t n = 0;
  for (const SinkEvent& e : m_events) n += e.kind == kind;
  return n;
}

// pred runs with m_mutex held, so it must not call Events, Count or other methods that lock it. On
// a timeout the result is what pred says at that moment.
bool CTestInputPin::WaitFor(const std::function<bool(const std::vector<SinkEvent>&)>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_mutex);
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_events); });
}

bool CTestInputPin::WaitForSamples(size_t n, int timeoutMs) {
  // Counts logged samples, so an n above maxLogged times out.
  return WaitFor(
      [n](const std::vector<SinkEvent>& events) {
        size_t samples = 0;
        for (const SinkEvent& e : events) samples += e.kind == SinkEvent::Sample;
        return samples >= n;
      },
      timeoutMs);
}

bool CTestInputPin::WaitForBlocked(int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_mutex);
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_blocked; });
}

std::vector<GUID> CTestInputPin::Proposals() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_proposals;
}

void CTestInputPin::ReleaseHeld() {
  std::vector<IMediaSample*> held;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    held.swap(m_held);
  }
  // Released outside the lock, since giving a buffer back can run allocator code and wake a
  // waiting worker.
  for (IMediaSample* sample : held) sample->Release();
}

CTestSink::CTestSink(HRESULT* phr)
    : CBaseFilter("CTestSink", nullptr, &m_lock, GUID_NULL, phr), m_pPin(new CTestInputPin(this, &m_lock, phr)) {}

CTestSink::~CTestSink() { delete m_pPin; }

HRESULT CTestGraph::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
    *ppv = static_cast<IFilterGraph*>(this);
  } else if (riid == IID_IMediaEventSink) {
    *ppv = static_cast<IMediaEventSink*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT CTestGraph::Notify(LONG code, LONG_PTR p1, LONG_PTR p2) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_events.push_back({code, p1, p2});
  m_changed.notify_all();
  return S_OK;
}

std::vector<CTestGraph::Event> CTestGraph::Events() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_events;
}

bool CTestGraph::WaitForEvent(LONG code, int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_mutex);
  // Scans the whole log, so an event that came before the wait counts too.
  return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Event& e : m_events)
      if (e.code == code) return true;
    return false;
  });
}

}  // namespace vxqt::dshowtest
