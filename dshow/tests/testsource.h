// A synthetic source filter for graph tests: one output pin "1" that makes
// numbered RGB32 frames.
//
// Frame n is a bottom-up RGB32 picture in which every pixel holds, in memory
// order, blue = n & 0xFF, green = (n >> 8) & 0xFF, red = the pixel's picture
// row counted from the top (& 0xFF), and a fourth byte of 0. Its sample is a
// sync point stamped start = n * frameDuration - segment start, stop = start +
// frameDuration, media times n and n + 1. The first sample of every run and
// after every Seek is a discontinuity and is preceded by
// NewSegment(segment start, frames * frameDuration, 1.0). After the last
// frame the stream ends with one end of stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "dshow/streams.h"

namespace vxqt::testsource {

// {5C2E4A10-9B7D-4E38-A1F6-2D8B3C9E7F01}
inline constexpr CLSID CLSID_VxqtTestSource{0x5C2E4A10, 0x9B7D, 0x4E38, {0xA1, 0xF6, 0x2D, 0x8B, 0x3C, 0x9E, 0x7F, 0x01}};

struct TestSourceConfig {
  LONG width = 32;
  LONG height = 24;
  LONG frames = 25;                       // length of the stream
  REFERENCE_TIME frameDuration = 400000;  // 40 ms
  LONG buffers = 2;                       // asked of the allocator
  LONG failAtFrame = -1;                  // FillBuffer of this frame fails...
  HRESULT failWith = E_FAIL;              // ...with this code
};

// The pixel of frame `frame` at picture row `row` (0 = top), as a 32-bit
// little-endian value.
constexpr uint32_t FramePixel(LONG frame, LONG row) {
  return (static_cast<uint32_t>(frame) & 0xFFFFu) | ((static_cast<uint32_t>(row) & 0xFFu) << 16);
}
// The frame number a pixel of the picture holds.
inline LONG FrameNumberOf(const BYTE* pixel) { return LONG{pixel[0]} | (LONG{pixel[1]} << 8); }

class CTestSource;

class CTestSourceStream final : public CSourceStream {
 public:
  CTestSourceStream(HRESULT* phr, CTestSource* pParent, LPCWSTR pPinName);

  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
  HRESULT GetMediaType(CMediaType* pMediaType) override;
  using CSourceStream::GetMediaType;
  HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                            DWORD dwFlags) override;

  // Counters for tests; WaitFor* wait up to timeoutMs for the count to reach n.
  LONG FramesFilled() const { return m_framesFilled; }
  LONG BufferFailures() const { return m_bufferFailures; }
  bool WaitForBufferFailures(LONG n, int timeoutMs);

 protected:
  HRESULT FillBuffer(IMediaSample* pSample) override;
  HRESULT OnThreadCreate() override;

 private:
  friend class CTestSource;
  CTestSource* m_pSource;
  std::atomic<LONG> m_framesFilled{0};
  std::atomic<LONG> m_bufferFailures{0};
  std::mutex m_countMutex;
  std::condition_variable m_countChanged;
};

class CTestSource final : public CSource {
 public:
  CTestSource(IUnknown* pUnk, HRESULT* phr, const TestSourceConfig& config = {});

  // The factory table's create function (default configuration).
  static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);

  CTestSourceStream* Stream() { return m_pStream; }
  const TestSourceConfig& Config() const { return m_config; }

  // Where the stream goes on: the next frame to make. While streaming, the
  // worker is flushed downstream and parked (CMD_STOP), moved, and started
  // again (CMD_PAUSE); its next sample is a discontinuity after a new
  // segment. E_INVALIDARG outside 0..frames.
  HRESULT Seek(LONG frame);
  LONG NextFrame() const { return m_nextFrame; }

 private:
  friend class CTestSourceStream;
  TestSourceConfig m_config;
  CTestSourceStream* m_pStream = nullptr;  // owned by the pin array
  CCritSec m_csSeek;                       // serialises Seek; taken before the worker's command lock
  // Written only while the worker is parked or absent.
  std::atomic<LONG> m_nextFrame{0};
  std::atomic<REFERENCE_TIME> m_rtSegmentStart{0};
  std::atomic<bool> m_bDiscontinuity{true};
};

}  // namespace vxqt::testsource
