// The filter's seek, stop-position and rate operations, which its seeking
// object calls, and the current position it reports.
#include "filter/CQTSrcFilter.h"

#include <algorithm>

#include "control/CQTSourceStream.h"
#include "movie/CQTMovie.h"

void CQTSrcFilter::ParkStream(CQTSourceStream* pin) {
  if (!pin || !pin->ThreadExists()) return;
  // The flush frees a worker blocked in a delivery; the stop returns once
  // its loop has acknowledged. Results are not examined: a pin that stops
  // streaming meanwhile is simply passed over.
  pin->SetParking(true);
  pin->DeliverBeginFlush();
  pin->CallWorker(CSourceStream::CMD_STOP);
  pin->SetParking(false);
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
  if (CQTMovie* movie = Movie()) hr = movie->SetStartPosition(&taken);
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
  CQTMovie* movie = Movie();
  if (!movie) return S_OK;
  REFERENCE_TIME value = stop;
  return movie->SetStopPosition(&value);
}

HRESULT CQTSrcFilter::SetPlayRate(double rate) {
  CAutoLock lock(&m_csFilter);
  // Also refuses NaN: the comparison is false.
  if (!(rate >= 0.001)) return S_FALSE;
  m_dPlayRate.store(rate);
  return S_OK;
}

bool CQTSrcFilter::OnWorkerThread() const {
  for (int i = 0; i < 2; ++i) {
    if (CQTSourceStream* pin = Stream(i); pin && pin->IsWorkerThread()) return true;
  }
  return false;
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
