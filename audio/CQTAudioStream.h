// The audio output pin, "Audio Output": PCM in the movie's output format,
// one buffer of one second, blocks filled by the filter.
//
// The connection's operations (SetMediaType, DecideBufferSize) run on the
// thread that connects the graph, under the filter's state lock.
// GetMediaType and CheckMediaType take only the movie object's lock: a
// downstream filter asks them from Receive (type enumeration, QueryAccept)
// while a Stop may hold the state lock and wait for that thread. FillBuffer
// runs on the pin's worker thread.
#pragma once

#include "control/CQTSourceStream.h"

class CQTAudioStream : public CQTSourceStream {
 public:
  CQTAudioStream(HRESULT* phr, CQTSrcFilter* pFilter, LPCWSTR pPinName);

  using CSourceStream::GetMediaType;
  // Position 0 only: WAVEFORMATEX (18 bytes) for one or two channels,
  // WAVEFORMATEXTENSIBLE (40) for more.
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  // Any PCM or extensible wave format is accepted; the pin still delivers
  // the movie's own format.
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;
  HRESULT SetMediaType(const CMediaType* pMediaType) override;
  // One buffer of one second of audio; E_FAIL when less is granted.
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

 protected:
  HRESULT FillBuffer(IMediaSample* pSample) override;
};
