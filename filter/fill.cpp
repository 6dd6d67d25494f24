// The filter's producers, on the pins' worker threads: a frame or an audio
// block from the movie object, stamped for delivery.
#include "filter/CQTSrcFilter.h"

#include "control/CQTSourceStream.h"
#include "movie/CQTMovie.h"

void CQTSrcFilter::StampSample(IMediaSample* pSample, REFERENCE_TIME tStart, REFERENCE_TIME tStop, LONG size,
                               std::atomic<LONG>* discontinuity, int stream) {
  const REFERENCE_TIME origin = m_rtStartPosition.load();
  const double rate = m_dPlayRate.load();
  const double k = 1.0 / rate;
  REFERENCE_TIME s = static_cast<REFERENCE_TIME>(static_cast<double>(tStart - origin) * k);
  REFERENCE_TIME e = static_cast<REFERENCE_TIME>(static_cast<double>(tStop - origin) * k);
  pSample->SetTime(&s, &e);
  pSample->SetMediaTime(&tStart, &tStop);
  pSample->SetActualDataLength(size);
  pSample->SetSyncPoint(TRUE);
  if (discontinuity->load()) {
    pSample->SetDiscontinuity(TRUE);
    discontinuity->store(0);
    Stream(stream)->DeliverNewSegment(origin, m_rtMovieDuration.load(), rate);
  }
}

HRESULT CQTSrcFilter::FillVideoSample(IMediaSample* pSample) {
  BYTE* buffer = nullptr;
  if (!pSample || FAILED(pSample->GetPointer(&buffer)) || !buffer) return S_FALSE;
  // The movie object refuses a buffer smaller than a frame: never an overrun.
  // A larger one (rounded up to its allocator's alignment) holds the frame
  // at its start.
  CQTMovie* movie = Movie();
  REFERENCE_TIME tStart = 0, tStop = 0;
  const HRESULT hr = movie->GetVideoFrame(buffer, pSample->GetSize(), &tStart, &tStop);
  // Out of memory, or the file cut while it is read, is an error of the
  // stream, not its end.
  if (hr == E_OUTOFMEMORY || hr == CQTMovie::kFileCutShort) return hr;
  if (hr != S_OK) return S_FALSE;

  // The data is the frame, whatever the buffer's size or its last length.
  StampSample(pSample, tStart, tStop, movie->GetImageSize(), &m_bVideoDiscontinuity, 0);
  m_rtLastVideoTime.store(tStart);
  return S_OK;
}

HRESULT CQTSrcFilter::FillAudioSample(IMediaSample* pSample) {
  BYTE* buffer = nullptr;
  if (!pSample || FAILED(pSample->GetPointer(&buffer)) || !buffer) return S_FALSE;
  // The buffer's real size bounds the block: a smaller one gets the whole
  // frames that fit, never more.
  const LONG capacity = pSample->GetSize();
  LONG size = 0;
  REFERENCE_TIME tStart = 0, tStop = 0;
  const HRESULT hr = Movie()->GetAudioBlock(buffer, capacity, &size, &tStart, &tStop);
  if (hr == CQTMovie::kFileCutShort) return hr;
  if (hr != S_OK) return S_FALSE;

  StampSample(pSample, tStart, tStop, size, &m_bAudioDiscontinuity, 1);
  m_rtLastAudioTime.store(tStart);
  return S_OK;
}
