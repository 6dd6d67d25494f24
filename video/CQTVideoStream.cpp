/*
 * Describes, checks and sizes the movie's uncompressed video for a downstream connection.
 * GetMediaType builds the one offered type from the movie and publishes the frame size in two
 * atomics; CheckMediaType holds a proposed type against that size and the movie's current bit
 * depth. SetMediaType stores the agreed type, from which DecideBufferSize then takes the buffer
 * size, so a type must be set first. Filling a sample is left to the filter.
 */
#include "video/CQTVideoStream.h"

#include <cstring>

#include "filter/CQTSrcFilter.h"
#include "movie/CQTMovie.h"

namespace {

// The standard subtype of an uncompressed BI_RGB bitmap of that depth.
const GUID* RgbSubtype(WORD bitCount) {
  switch (bitCount) {
    case 32: return &MEDIASUBTYPE_RGB32;
    case 24: return &MEDIASUBTYPE_RGB24;
    // A 16-bit BI_RGB bitmap is 5-5-5 by definition, so RGB565 would not match the header.
    case 16: return &MEDIASUBTYPE_RGB555;
    case 8: return &MEDIASUBTYPE_RGB8;
    case 4: return &MEDIASUBTYPE_RGB4;
    case 1: return &MEDIASUBTYPE_RGB1;
    default: return &GUID_NULL;
  }
}

// Rows rounded up to whole 32-bit words, times the height.
DWORD ImageSize(const BITMAPINFOHEADER& bi) {
  // At 24 bits, 10 pixels are 240 bits, which round up to 8 words or 32 bytes a row, so 10 rows
  // take 320 bytes. The 64-bit operand keeps the product from overflowing before the cast.
  return static_cast<DWORD>((static_cast<int64_t>(bi.biBitCount) * bi.biWidth + 31) / 32 * 4 * bi.biHeight);
}

}  // namespace

CQTVideoStream::CQTVideoStream(HRESULT* phr, CQTSrcFilter* pFilter, LPCWSTR pPinName)
    : CQTSourceStream(phr, pFilter, pPinName) {}

HRESULT CQTVideoStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  if (!pMediaType) return E_POINTER;
  CQTMovie* movie = m_pQTFilter->Movie();
  if (!movie) return E_UNEXPECTED;

  BYTE* block = pMediaType->AllocFormatBuffer(sizeof(VIDEOINFO));
  if (!block) return E_OUTOFMEMORY;
  std::memset(block, 0, sizeof(VIDEOINFO));

  LONG width = 0, height = 0, depth = 0, frameTime = 0;
  movie->GetFrameSize(&width, &height);
  m_lFrameWidth.store(width);
  m_lFrameHeight.store(height);
  movie->GetBitDepth(&depth);
  movie->GetAvgFrameTime(&frameTime);

  VIDEOINFO info{};
  // The movie keeps the frame time in 32 bits: it fills the low half only.
  info.AvgTimePerFrame = static_cast<REFERENCE_TIME>(static_cast<uint32_t>(frameTime));
  BITMAPINFOHEADER& bi = info.bmiHeader;
  bi.biSize = sizeof(BITMAPINFOHEADER);
  bi.biWidth = width;
  bi.biHeight = height;
  bi.biPlanes = 1;
  bi.biBitCount = static_cast<WORD>(depth);
  bi.biCompression = BI_RGB;
  bi.biSizeImage = ImageSize(bi);
  std::memcpy(block, &info, sizeof(VIDEOINFO));

  pMediaType->SetType(&MEDIATYPE_Video);
  pMediaType->SetSubtype(RgbSubtype(bi.biBitCount));
  pMediaType->SetFormatType(&FORMAT_VideoInfo);
  pMediaType->SetTemporalCompression(FALSE);
  pMediaType->bFixedSizeSamples = TRUE;
  pMediaType->lSampleSize = bi.biSizeImage;
  return S_OK;
}

HRESULT CQTVideoStream::CheckMediaType(const CMediaType* pMediaType) {
  if (!pMediaType) return E_POINTER;
  CQTMovie* movie = m_pQTFilter->Movie();
  if (!movie || !movie->HasVideo()) return E_NOINTERFACE;
  if (pMediaType->majortype != MEDIATYPE_Video) return E_INVALIDARG;
  if (!pMediaType->bFixedSizeSamples) return E_INVALIDARG;

  LONG depth = 0;
  movie->GetBitDepth(&depth);
  const GUID& subtype = pMediaType->subtype;
  // Only depths 32, 24 and 16 can pass. At 16 both layouts are accepted, although GetMediaType
  // offers RGB555.
  const bool agrees = (subtype == MEDIASUBTYPE_RGB32 && depth == 32) ||
                      (subtype == MEDIASUBTYPE_RGB24 && depth == 24) ||
                      ((subtype == MEDIASUBTYPE_RGB565 || subtype == MEDIASUBTYPE_RGB555) && depth == 16);
  if (!agrees) return E_INVALIDARG;

  // The block is read as a VIDEOINFOHEADER, so it must hold one.
  if (!pMediaType->pbFormat || pMediaType->cbFormat < sizeof(VIDEOINFOHEADER)) return E_INVALIDARG;
  VIDEOINFOHEADER header;
  // Copied out because a plain byte block promises no alignment for the structure.
  std::memcpy(&header, pMediaType->pbFormat, sizeof header);
  // The comparison is signed: for a 320 × 240 movie, a top-down type with height -240 is refused.
  if (header.bmiHeader.biWidth != m_lFrameWidth.load() || header.bmiHeader.biHeight != m_lFrameHeight.load())
    return E_INVALIDARG;
  return S_OK;
}

HRESULT CQTVideoStream::SetMediaType(const CMediaType* pMediaType) {
  // DecideBufferSize takes the same lock, so the format block cannot be replaced while it is being
  // read there.
  CAutoLock lock(m_pFilter->pStateLock());
  return CBasePin::SetMediaType(pMediaType);
}

HRESULT CQTVideoStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  if (!pAlloc || !pRequest) return E_POINTER;
  CAutoLock lock(m_pFilter->pStateLock());
  // Without a type set there is no format block to take the size from.
  if (!m_mt.pbFormat || m_mt.cbFormat < sizeof(VIDEOINFOHEADER)) return E_UNEXPECTED;
  VIDEOINFOHEADER header;
  std::memcpy(&header, m_mt.pbFormat, sizeof header);
  return RequestOneBuffer(pAlloc, pRequest, static_cast<LONG>(header.bmiHeader.biSizeImage));
}

HRESULT CQTVideoStream::FillBuffer(IMediaSample* pSample) { return m_pQTFilter->FillVideoSample(pSample); }
