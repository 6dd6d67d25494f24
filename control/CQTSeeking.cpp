// The seeking object, and the filter's seek, stop-position and rate
// operations behind it.
#include "control/CQTSeeking.h"

#include <algorithm>

#include "audio/CQTAudioStream.h"
#include "filter/CQTSrcFilter.h"
#include "movie/CQTMovie.h"
#include "video/CQTVideoStream.h"

// --- CQTSeeking ----------------------------------------------------------------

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

HRESULT CQTSeeking::GetCurrentPosition(LONGLONG* pCurrent) {
  m_pQTFilter->GetLastSampleTime(pCurrent);
  return S_OK;
}

HRESULT CQTSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  m_pQTFilter->GetLastSampleTime(pCurrent);
  if (pStop) *pStop = m_rtStop.load();
  return S_OK;
}

void CQTSeeking::SetMovieDuration(REFERENCE_TIME duration) {
  m_rtDuration.store(duration);
  m_rtStop.store(duration);
}

HRESULT CQTSeeking::ChangeStart() { return m_pQTFilter->Seek(m_rtStart.load()); }
HRESULT CQTSeeking::ChangeStop() { return m_pQTFilter->SetStopTime(m_rtStop.load()); }
HRESULT CQTSeeking::ChangeRate() { return m_pQTFilter->SetPlayRate(m_dRateSeeking.load()); }

// --- The filter's side -----------------------------------------------------------

void CQTSrcFilter::ParkStream(CQTSourceStream* pin) {
  if (!pin || !pin->ThreadExists()) return;
  // The flush frees a worker blocked in a delivery; the stop returns once
  // its loop has acknowledged. Results are not examined: a pin that stops
  // streaming meanwhile is simply passed over.
  pin->DeliverBeginFlush();
  pin->CallWorker(CSourceStream::CMD_STOP);
  pin->DeliverEndFlush();
}

void CQTSrcFilter::RestartStream(CQTSourceStream* pin) {
  if (!pin || !pin->ThreadExists()) return;
  // Also restarts a stream that had ended: its worker is idle.
  pin->CallWorker(CSourceStream::CMD_PAUSE);
}

HRESULT CQTSrcFilter::Seek(REFERENCE_TIME start) {
  CAutoLock lock(&m_csFilter);
  if (start > m_rtMovieDuration.load()) return E_FAIL;
  if (start == m_rtLastSeekTarget.load()) return S_FALSE;

  CQTSourceStream* video = m_bHasVideo.load() ? Stream(0) : nullptr;
  CQTSourceStream* audio = m_bHasAudio.load() ? Stream(1) : nullptr;
  // From the park to the restart no pin may start or end its worker.
  CAutoLock workers(&m_csWorkers);
  ParkStream(video);
  ParkStream(audio);

  m_rtLastSeekTarget.store(start);
  // Stamps are measured from the requested start, or from the start taken
  // when production restarts before it (a request finer than the movie's
  // time unit): no sample is stamped before its new segment.
  HRESULT hr = S_OK;
  REFERENCE_TIME taken = start;
  if (m_pMovie) hr = m_pMovie->SetStartPosition(&taken);
  m_rtStartPosition.store(std::min(start, taken));
  m_bVideoDiscontinuity.store(1);
  m_bAudioDiscontinuity.store(1);

  RestartStream(video);
  RestartStream(audio);
  return hr;
}

HRESULT CQTSrcFilter::SetStopTime(REFERENCE_TIME stop) {
  CAutoLock lock(&m_csFilter);
  // Before any movie object there is nothing to bound.
  if (!m_pMovie) return S_OK;
  REFERENCE_TIME value = stop;
  return m_pMovie->SetStopPosition(&value);
}

HRESULT CQTSrcFilter::SetPlayRate(double rate) {
  CAutoLock lock(&m_csFilter);
  // Also refuses NaN: the comparison is false.
  if (!(rate >= 0.001)) return S_FALSE;
  m_dPlayRate.store(rate);
  return S_OK;
}

void CQTSrcFilter::GetLastSampleTime(REFERENCE_TIME* position) {
  if (!position) return;
  CQTSourceStream* video = Stream(0);
  CQTSourceStream* audio = Stream(1);
  if (m_bHasVideo.load() && video && video->ThreadExists())
    *position = m_rtLastVideoTime.load();
  else if (m_bHasAudio.load() && audio && audio->ThreadExists())
    *position = m_rtLastAudioTime.load();
  else
    *position = m_rtLastVideoTime.load();
}
