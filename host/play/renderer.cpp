/*
 * Carries samples and stream events from the input pin to a derived renderer's hooks, and gives
 * the presenting thread lock-free access to stream time. The pin's receive lock serialises
 * samples, segments, ends and flushes, while the filter lock covers state changes. A flush or stop
 * first raises its flag and then calls Wake, so a Receive blocked in Wait returns and gives up the
 * receive lock. Where both locks are held, the receive lock is taken first.
 */
#include "host/play/renderer.h"

#include "host/graph/graph.h"

namespace vxqt::host {

// --- RendererInputPin --------------------------------------------------------

RendererInputPin::RendererInputPin(RendererFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseInputPin("renderer input", filter, lock, phr, name), m_pRenderer(filter) {}

HRESULT RendererInputPin::CheckMediaType(const CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  HRESULT hr = m_pRenderer->CheckType(*pmt);
  // S_FALSE from CheckType would pass as success to a caller testing with SUCCEEDED, so it becomes
  // a refusal; real failures keep their code.
  return hr == S_OK ? S_OK : FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT RendererInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  return FAILED(hr) ? hr : m_pRenderer->OnConnect(m_mt);
}

HRESULT RendererInputPin::Active() {
  // Cleared before the base starts the pin, since Receive and EndOfStream refuse while it is set.
  m_pRenderer->m_bStopping = false;
  HRESULT hr = m_pRenderer->OnActive();
  return FAILED(hr) ? hr : CBaseInputPin::Active();
}

HRESULT RendererInputPin::Inactive() {
  // A Receive waiting for room is let go first: the source stops after us
  // and waits for its worker, which may be inside it.
  m_pRenderer->m_bStopping = true;
  m_pRenderer->Wake();
  m_pRenderer->OnInactive();
  return CBaseInputPin::Inactive();
}

HRESULT RendererInputPin::Receive(IMediaSample* pSample) {
  CAutoLock lock(&m_csReceive);
  if (m_pRenderer->m_bStopping) return VFW_E_WRONG_STATE;
  HRESULT hr = CBaseInputPin::Receive(pSample);
  // During a flush the base returns S_FALSE, which goes upstream without the sample reaching
  // OnReceive.
  if (hr != S_OK) return hr;
  hr = m_pRenderer->OnReceive(pSample);
  if (FAILED(hr)) {
    // Makes the base's streaming check refuse later samples, so one failure raises one abort
    // event.
    m_bRunTimeError = true;
    m_pRenderer->NotifyEvent(EC_ERRORABORT, hr, 0);
  }
  return hr;
}

HRESULT RendererInputPin::EndOfStream() {
  CAutoLock lock(&m_csReceive);
  if (m_pRenderer->m_bStopping) return VFW_E_WRONG_STATE;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;  // an end of stream during a flush belongs to the flushed data
  m_pRenderer->OnEndOfStream();
  return S_OK;
}

HRESULT RendererInputPin::BeginFlush() {
  HRESULT hr;
  {
    // Released before the receive lock is taken below: holding it there would reverse EndFlush's
    // order and could deadlock.
    CAutoLock filterLock(m_pLock);
    hr = CBaseInputPin::BeginFlush();
  }
  m_pRenderer->Wake();
  // Waits for a Receive on its way out, so nothing it queued survives.
  CAutoLock lock(&m_csReceive);
  m_pRenderer->OnFlush();
  m_pRenderer->StreamFlushed();
  return hr;
}

HRESULT RendererInputPin::EndFlush() {
  CAutoLock lock(&m_csReceive);
  CAutoLock filterLock(m_pLock);
  return CBaseInputPin::EndFlush();
}

HRESULT RendererInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CAutoLock lock(&m_csReceive);
  CBasePin::NewSegment(tStart, tStop, dRate);
  m_pRenderer->OnNewSegment(tStart, tStop, dRate);
  return S_OK;
}

// --- RendererFilter ----------------------------------------------------------

RendererFilter::RendererFilter(const char* name, const CLSID& clsid, LPCWSTR pinName, HRESULT* phr)
    : CompletingFilter(name, nullptr, &m_csFilter, clsid, phr) {
  m_pPin.reset(new (std::nothrow) RendererInputPin(this, &m_csFilter, phr, pinName));
  if (!m_pPin && phr) *phr = E_OUTOFMEMORY;
}

// The pin goes while the members declared after it, such as the wake mutex, still exist.
RendererFilter::~RendererFilter() { m_pPin.reset(); }

CBasePin* RendererFilter::GetPin(int n) { return n == 0 ? m_pPin.get() : nullptr; }

HRESULT RendererFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&m_csFilter);
  // Stored before the base switches to running, so the presenting side does not measure a new run
  // from the old start.
  m_tStartCopy = tStart;
  HRESULT hr = CBaseFilter::Run(tStart);
  Wake();
  // An end presented while paused could not be reported then; running makes it due.
  if (SUCCEEDED(hr)) ReportCompletionIfDue();
  return hr;
}

HRESULT RendererFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = CBaseFilter::Pause();
  Wake();
  return hr;
}

HRESULT RendererFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = CBaseFilter::Stop();
  ForgetCompletion();
  return hr;
}

HRESULT RendererFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = CBaseFilter::SetSyncSource(pClock);
  m_pClockCopy = m_pClock;
  return hr;
}

REFERENCE_TIME RendererFilter::ClockNow() const {
  IReferenceClock* clock = m_pClockCopy.load();
  REFERENCE_TIME t = 0;
  if (clock) clock->GetTime(&t);
  return t;
}

// Paused counts as having a stream time; callers that need motion also test Running(). With the
// clock at 5000000 and a start of 2000000, the result is 3000000, or 0.3 s.
bool RendererFilter::StreamTimeNow(REFERENCE_TIME* t) const {
  IReferenceClock* clock = m_pClockCopy.load();
  if (!clock || m_State == State_Stopped) return false;
  REFERENCE_TIME now = 0;
  if (FAILED(clock->GetTime(&now))) return false;
  *t = now - m_tStartCopy.load();
  return true;
}

void RendererFilter::EndOfStreamPresented() { StreamEnded(); }

bool RendererFilter::Interrupted() const { return m_pPin->IsFlushing() || m_bStopping.load(); }

bool RendererFilter::Wait(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  // `done` runs with m_wakeMutex held and may take a lock of its own, so Wake must not be called
  // while holding that lock. As true can also mean an interruption, callers check Interrupted()
  // afterwards.
  return m_wake.wait_for(lock, timeout, [&] { return Interrupted() || done(); });
}

void RendererFilter::Wake() {
  // Taking the mutex orders the wake after a waiter's test of its condition.
  { std::lock_guard<std::mutex> lock(m_wakeMutex); }
  m_wake.notify_all();
}

}  // namespace vxqt::host
