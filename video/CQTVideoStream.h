// The video output pin, "Video Output": one RGB type of the movie's frame
// size, one buffer of one frame, frames filled by the filter.
//
// The connection's operations (SetMediaType, DecideBufferSize) run on the
// thread that connects the graph, under the filter's state lock (the pin's
// own lock). GetMediaType and CheckMediaType take only the movie object's
// lock: a downstream filter enumerates types and asks QueryAccept from
// Receive, while a Stop may hold the state lock and wait for that thread.
// FillBuffer runs on the pin's worker thread.
#pragma once

#include <atomic>

#include "control/CQTSourceStream.h"

class CQTVideoStream : public CQTSourceStream {
 public:
  CQTVideoStream(HRESULT* phr, CQTSrcFilter* pFilter, LPCWSTR pPinName);

  using CSourceStream::GetMediaType;
  // Position 0 only: RGB of the movie's bit depth, bottom-up, 1128-byte
  // VIDEOINFO block. Refreshes the cached frame size.
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  // The subtype must agree with the bit depth and the frame size with the
  // one last published; nothing else is compared.
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;
  HRESULT SetMediaType(const CMediaType* pMediaType) override;
  // One buffer of biSizeImage bytes; E_FAIL when less is granted.
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

 protected:
  HRESULT FillBuffer(IMediaSample* pSample) override;

 private:
  // The frame size as GetMediaType last published it; 10 × 10 before.
  std::atomic<LONG> m_lFrameHeight{10};
  std::atomic<LONG> m_lFrameWidth{10};
};
