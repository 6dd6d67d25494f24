// The video output pin, "Video Output": one RGB type of the movie's frame
// size, one buffer of one frame, frames filled by the filter.
//
// The media-type operations run on the thread that connects the graph, under
// the filter's state lock (the pin's own lock), and take the movie object's
// lock inside it. FillBuffer runs on the pin's worker thread.
#pragma once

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
  LONG m_lFrameHeight = 10;
  LONG m_lFrameWidth = 10;
};
