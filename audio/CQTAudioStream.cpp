/*
 * Negotiates a PCM connection for the audio pin and hands each sample to the filter to be filled.
 * The format and the buffer size are read from the filter's movie at each request, so this class
 * keeps no state of its own. Without a movie, no type is offered or accepted and no buffer size is
 * decided.
 */
#include "audio/CQTAudioStream.h"

#include <cstring>

#include "filter/CQTSrcFilter.h"
#include "movie/CQTMovie.h"

CQTAudioStream::CQTAudioStream(HRESULT* phr, CQTSrcFilter* pFilter, LPCWSTR pPinName)
    : CQTSourceStream(phr, pFilter, pPinName) {}

HRESULT CQTAudioStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  if (!pMediaType) return E_POINTER;
  CQTMovie* movie = m_pQTFilter->Movie();
  if (!movie) return E_UNEXPECTED;

  // Room for the larger layout, because the channel count that picks the length is known only once
  // the movie has written its format: 2 channels give 18 bytes, 6 give 40.
  BYTE format[sizeof(WAVEFORMATEXTENSIBLE)] = {};
  movie->GetAudioFormat(format);
  WAVEFORMATEX wave;
  // Copied out rather than cast, since a byte array need not be aligned for the struct.
  std::memcpy(&wave, format, sizeof wave);
  const ULONG length = wave.nChannels <= 2 ? sizeof(WAVEFORMATEX) : sizeof(WAVEFORMATEXTENSIBLE);
  BYTE* block = pMediaType->AllocFormatBuffer(length);
  if (!block) return E_OUTOFMEMORY;
  std::memcpy(block, format, length);

  pMediaType->SetType(&MEDIATYPE_Audio);
  pMediaType->SetSubtype(&MEDIASUBTYPE_PCM);
  pMediaType->SetFormatType(&FORMAT_WaveFormatEx);
  pMediaType->SetTemporalCompression(FALSE);
  // Zero marks the samples as variable in size.
  pMediaType->SetSampleSize(0);
  return S_OK;
}

HRESULT CQTAudioStream::CheckMediaType(const CMediaType* pMediaType) {
  if (!pMediaType) return E_POINTER;
  CQTMovie* movie = m_pQTFilter->Movie();
  if (!movie || !movie->HasAudio()) return E_NOINTERFACE;
  if (pMediaType->majortype != MEDIATYPE_Audio) return E_INVALIDARG;
  if (pMediaType->formattype != FORMAT_WaveFormatEx) return E_INVALIDARG;
  // The tag is the block's first 16 bits: the block must hold them.
  if (!pMediaType->pbFormat || pMediaType->cbFormat < sizeof(WORD)) return E_INVALIDARG;
  WORD tag = 0;
  std::memcpy(&tag, pMediaType->pbFormat, sizeof tag);
  if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_EXTENSIBLE) return E_INVALIDARG;
  return S_OK;
}

HRESULT CQTAudioStream::SetMediaType(const CMediaType* pMediaType) {
  CAutoLock lock(m_pFilter->pStateLock());
  const HRESULT hr = CBasePin::SetMediaType(pMediaType);
  // Success codes other than S_OK, such as S_FALSE, are flattened to S_OK; failures pass through.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CQTAudioStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  if (!pAlloc || !pRequest) return E_POINTER;
  CAutoLock lock(m_pFilter->pStateLock());
  CQTMovie* movie = m_pQTFilter->Movie();
  if (!movie) return E_UNEXPECTED;
  return RequestOneBuffer(pAlloc, pRequest, movie->GetAudioBufferSize());
}

HRESULT CQTAudioStream::FillBuffer(IMediaSample* pSample) { return m_pQTFilter->FillAudioSample(pSample); }
