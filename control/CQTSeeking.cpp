// The seeking object: positions kept by the framework, new starts, stops and
// rates handed to the filter.
#include "control/CQTSeeking.h"

#include "filter/CQTSrcFilter.h"

// Both pointers passed on here are kept without a reference being taken on the filter: it owns
// this object, and a counted pointer back would keep the two alive for ever.
CQTSeeking::CQTSeeking(const char* pName, IUnknown* pUnk, HRESULT* phr, CCritSec* pLock, CQTSrcFilter* pFilter)
    : CSourceSeeking(pName, pUnk, phr, pLock), m_pQTFilter(pFilter) {}

HRESULT CQTSeeking::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  *pDuration = m_rtDuration.load();
  return S_OK;
}

HRESULT CQTSeeking::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  *pStop = m_rtStop.load();
  return S_OK;
}

HRESULT CQTSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  // Either pointer may be null and is then skipped. The range runs from 0 to the duration, so the
  // whole movie counts as seekable.
  if (pEarliest) *pEarliest = 0;
  if (pLatest) *pLatest = m_rtDuration.load();
  return S_OK;
}

HRESULT CQTSeeking::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  *pdRate = m_dRateSeeking.load();
  return S_OK;
}

HRESULT CQTSeeking::GetCurrentPosition(LONGLONG* pCurrent) {
  m_pQTFilter->GetLastSampleTime(pCurrent);
  return S_OK;
}

HRESULT CQTSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  m_pQTFilter->GetLastSampleTime(pCurrent);
  if (pStop) *pStop = m_rtStop.load();
  return S_OK;
}

HRESULT CQTSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
  // Tested before the base class is entered, so a refused call leaves the caller's two values as
  // they were.
  if (m_pQTFilter->OnWorkerThread()) return VFW_E_WRONG_STATE;
  return CSourceSeeking::SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
}

HRESULT CQTSeeking::SetRate(double dRate) {
  if (m_pQTFilter->OnWorkerThread()) return VFW_E_WRONG_STATE;
  return CSourceSeeking::SetRate(dRate);
}

void CQTSeeking::SetMovieDuration(REFERENCE_TIME duration) {
  // A stop set before the load is replaced by the movie's end. These are plain stores, so
  // ChangeStop does not run.
  m_rtDuration.store(duration);
  m_rtStop.store(duration);
}

// The three hooks take no argument: each reads its value from the member, so that must be stored
// before the hook is called. The filter's result is passed back as it is.
HRESULT CQTSeeking::ChangeStart() { return m_pQTFilter->Seek(m_rtStart.load()); }
HRESULT CQTSeeking::ChangeStop() { return m_pQTFilter->SetStopTime(m_rtStop.load()); }
HRESULT CQTSeeking::ChangeRate() { return m_pQTFilter->SetPlayRate(m_dRateSeeking.load()); }
