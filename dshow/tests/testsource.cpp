/*
 * Makes numbered frames on a worker thread while a test thread may move the position. FillBuffer
 * paints and stamps the frame at m_nextFrame, then steps on; when m_bDiscontinuity is set it
 * announces a new segment first. OnThreadCreate and Seek raise that flag, and Seek parks a running
 * worker before changing the position, so no frame is stamped from half-changed values. Picture,
 * buffer and timing sizes come from the one configuration held by the filter.
 */
#include "dshow/tests/testsource.h"

#include <chrono>
#include <cstring>
#include <new>

namespace vxqt::testsource {

namespace {

// Rows of 4-byte pixels need no padding: the default 32 x 24 picture takes 32 * 4 * 24 = 3072
// bytes.
LONG ImageBytes(const TestSourceConfig& config) { return config.width * 4 * config.height; }

}  // namespace

CTestSourceStream::CTestSourceStream(HRESULT* phr, CTestSource* pParent, LPCWSTR pPinName)
    : CSourceStream("CTestSourceStream", phr, pParent, pPinName), m_pSource(pParent) {}

HRESULT CTestSourceStream::GetMediaType(CMediaType* pMediaType) {
  if (!pMediaType) return E_POINTER;
  const TestSourceConfig& config = m_pSource->m_config;
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(pMediaType->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  if (!vih) return E_OUTOFMEMORY;
  std::memset(vih, 0, sizeof(VIDEOINFOHEADER));
  vih->AvgTimePerFrame = config.frameDuration;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  // A positive height marks the picture as bottom-up, which is the row order FillBuffer writes.
  vih->bmiHeader.biWidth = config.width;
  vih->bmiHeader.biHeight = config.height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 32;
  vih->bmiHeader.biCompression = BI_RGB;
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(ImageBytes(config));
  pMediaType->SetType(MEDIATYPE_Video);
  pMediaType->SetSubtype(MEDIASUBTYPE_RGB32);
  pMediaType->SetFormatType(FORMAT_VideoInfo);
  pMediaType->SetTemporalCompression(FALSE);
  pMediaType->SetSampleSize(vih->bmiHeader.biSizeImage);
  return S_OK;
}

HRESULT CTestSourceStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  if (!pAlloc || !pRequest) return E_POINTER;
  const LONG bytes = ImageBytes(m_pSource->m_config);
  // The request is only ever raised, so a downstream wish for more or larger buffers survives.
  if (pRequest->cBuffers < m_pSource->m_config.buffers) pRequest->cBuffers = m_pSource->m_config.buffers;
  if (pRequest->cbBuffer < bytes) pRequest->cbBuffer = bytes;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked; a buffer too small for one frame
  // is refused here.
  return actual.cbBuffer < bytes ? E_FAIL : S_OK;
}

HRESULT CTestSourceStream::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                             REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  const HRESULT hr = CSourceStream::GetDeliveryBuffer(ppSample, pStartTime, pEndTime, dwFlags);
  if (FAILED(hr)) {
    // The count is atomic, yet it is raised under the mutex so that a waiter cannot miss the
    // signal between testing the count and going to sleep.
    std::lock_guard<std::mutex> guard(m_countMutex);
    ++m_bufferFailures;
    m_countChanged.notify_all();
  }
  return hr;
}

bool CTestSourceStream::WaitForBufferFailures(LONG n, int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_countMutex);
  return m_countChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_bufferFailures >= n; });
}

// Leaves m_nextFrame alone, so a run goes on from where the last run or Seek left it.
HRESULT CTestSourceStream::OnThreadCreate() {
  // Every run starts a segment of its own.
  m_pSource->m_bDiscontinuity = true;
  return S_OK;
}

HRESULT CTestSourceStream::FillBuffer(IMediaSample* pSample) {
  const TestSourceConfig& config = m_pSource->m_config;
  const LONG frame = m_pSource->m_nextFrame;
  // S_FALSE tells the base class that the stream is over. This test comes first, so a failAtFrame
  // at or beyond frames has no effect.
  if (frame >= config.frames) return S_FALSE;
  // m_nextFrame is not advanced, so another attempt fails at the same frame; the default of -1
  // matches none.
  if (frame == config.failAtFrame) return config.failWith;

  BYTE* data = nullptr;
  pSample->GetPointer(&data);
  const LONG bytes = ImageBytes(config);
  if (!data || pSample->GetSize() < bytes) return E_FAIL;
  // Bottom-up: the first row in memory is the picture's last.
  for (LONG memoryRow = 0; memoryRow < config.height; ++memoryRow) {
    // With a height of 24, memory row 0 holds picture row 23; for frame 5 its pixel is 0x00170005.
    const uint32_t pixel = FramePixel(frame, config.height - 1 - memoryRow);
    BYTE* row = data + static_cast<size_t>(memoryRow) * config.width * 4;
    for (LONG x = 0; x < config.width; ++x) std::memcpy(row + x * 4, &pixel, 4);
  }
  pSample->SetActualDataLength(bytes);

  const REFERENCE_TIME segmentStart = m_pSource->m_rtSegmentStart;
  // The exchange uses the flag up, so one segment is announced for it. The segment goes downstream
  // before this sample, which is delivered only after FillBuffer returns.
  if (m_pSource->m_bDiscontinuity.exchange(false)) {
    DeliverNewSegment(segmentStart, config.frames * config.frameDuration, 1.0);
    pSample->SetDiscontinuity(TRUE);
  }
  // Times count from the segment start: after a Seek to frame 10 that is 4000000, so frame 12 runs
  // from 800000 to 1200000.
  REFERENCE_TIME start = frame * config.frameDuration - segmentStart;
  REFERENCE_TIME stop = start + config.frameDuration;
  pSample->SetTime(&start, &stop);
  LONGLONG mediaStart = frame;
  LONGLONG mediaStop = frame + 1;
  pSample->SetMediaTime(&mediaStart, &mediaStop);
  pSample->SetSyncPoint(TRUE);
  m_pSource->m_nextFrame = frame + 1;
  ++m_framesFilled;
  return S_OK;
}

CTestSource::CTestSource(IUnknown* pUnk, HRESULT* phr, const TestSourceConfig& config)
    : CSource("CTestSource", pUnk, CLSID_VxqtTestSource, phr), m_config(config) {
  HRESULT hr = S_OK;
  m_pStream = new (std::nothrow) CTestSourceStream(&hr, this, u"Output");
  if (!m_pStream) hr = E_OUTOFMEMORY;
  // *phr is written only on failure, so an error already reported by the base class is not
  // overwritten with success.
  if (phr && FAILED(hr)) *phr = hr;
}

CUnknown* CTestSource::CreateInstance(IUnknown* pUnk, HRESULT* phr) {
  auto* source = new (std::nothrow) CTestSource(pUnk, phr);
  if (!source && phr) *phr = E_OUTOFMEMORY;
  return source;
}

HRESULT CTestSource::Seek(LONG frame) {
  // A frame equal to frames is allowed: the next FillBuffer then ends the stream at once.
  if (frame < 0 || frame > m_config.frames) return E_INVALIDARG;
  CAutoLock lock(&m_csSeek);
  const bool streaming = m_pStream->ThreadExists();
  if (streaming) {
    // The flush frees a delivery blocked downstream, so the worker can
    // answer the stop.
    m_pStream->DeliverBeginFlush();
    // Returns once the worker has answered. Ending the flush only after that keeps a frame from
    // the old position from slipping in behind it.
    m_pStream->CallWorker(CSourceStream::CMD_STOP);
    m_pStream->DeliverEndFlush();
  }
  m_nextFrame = frame;
  m_rtSegmentStart = frame * m_config.frameDuration;
  m_bDiscontinuity = true;
  if (streaming) m_pStream->CallWorker(CSourceStream::CMD_PAUSE);
  return S_OK;
}

}  // namespace vxqt::testsource
