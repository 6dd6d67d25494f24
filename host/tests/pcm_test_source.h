// A synthetic PCM source for the WAV sink's graph tests: one output pin that
// delivers `blocks` blocks of `framesPerBlock` 16-bit frames of `channels`
// channels at 8000 Hz. Sample k of the stream (counted over all channels)
// holds the 16-bit value PcmValue(k), so any lost, doubled or moved byte
// shows. With more than two channels the format is WAVEFORMATEXTENSIBLE.
#pragma once

#include <cstring>
#include <new>

#include "dshow/streams.h"

namespace vxqt::host::test {

inline constexpr CLSID CLSID_PcmTestSource{0x8A41F0C2, 0x1D3B, 0x4C7E, {0x95, 0x20, 0x6E, 0x3F, 0xB1, 0x07, 0xC8, 0x44}};

// The value depends on k alone, so a check can work out what to expect at any position without
// keeping the stream. For k = 8 it is 63352 ^ 1 = 63353, which wraps to -2183 as 16 bits.
inline int16_t PcmValue(uint64_t k) { return static_cast<int16_t>((k * 7919u) ^ (k >> 3)); }

struct PcmSourceConfig {
  WORD channels = 2;
  LONG framesPerBlock = 800;  // 0.1 s
  LONG blocks = 10;
};

class CPcmTestSource final : public CSource {
 public:
  // The stream is created without keeping its pointer: the CSourceStream constructor adds the pin
  // to this source, which then owns it. The local hr is copied out only on failure, so an error
  // the base constructor already reported is not overwritten with S_OK.
  CPcmTestSource(HRESULT* phr, const PcmSourceConfig& config) : CSource("pcm test source", nullptr, CLSID_PcmTestSource, phr), m_config(config) {
    HRESULT hr = S_OK;
    if (!new (std::nothrow) Stream(&hr, this)) hr = E_OUTOFMEMORY;
    if (phr && FAILED(hr)) *phr = hr;
  }

  const PcmSourceConfig& Config() const { return m_config; }
  LONG BlockBytes() const { return m_config.framesPerBlock * m_config.channels * 2; }
  // The masks have as many bits set as there are channels: 0x3F has six, 0x33 has bits 0, 1, 4 and
  // 5. Other counts get 0, which names no speakers.
  uint32_t MaskFor() const { return m_config.channels == 6 ? 0x3F : m_config.channels == 4 ? 0x33 : 0; }

 private:
  class Stream final : public CSourceStream {
   public:
    Stream(HRESULT* phr, CPcmTestSource* source) : CSourceStream("pcm test stream", phr, source, u"Audio"), m_pSource(source) {}

    HRESULT GetMediaType(CMediaType* mt) override {
      const PcmSourceConfig& c = m_pSource->m_config;
      const bool extensible = c.channels > 2;
      BYTE* block = mt->AllocFormatBuffer(extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
      if (!block) return E_OUTOFMEMORY;
      WAVEFORMATEXTENSIBLE w{};
      w.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
      w.Format.nChannels = c.channels;
      w.Format.nSamplesPerSec = 8000;
      w.Format.wBitsPerSample = 16;
      w.Format.nBlockAlign = static_cast<WORD>(c.channels * 2);
      w.Format.nAvgBytesPerSec = 8000u * w.Format.nBlockAlign;
      // The 22 bytes by which WAVEFORMATEXTENSIBLE extends WAVEFORMATEX.
      w.Format.cbSize = extensible ? 22 : 0;
      w.Samples.wValidBitsPerSample = 16;
      w.dwChannelMask = m_pSource->MaskFor();
      w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
      // Copies cbFormat bytes, the size allocated above, so the plain format takes just the
      // leading WAVEFORMATEX of w.
      std::memcpy(block, &w, mt->cbFormat);
      mt->SetType(MEDIATYPE_Audio);
      mt->SetSubtype(MEDIASUBTYPE_PCM);
      mt->SetFormatType(FORMAT_WaveFormatEx);
      mt->SetTemporalCompression(FALSE);
      mt->SetSampleSize(0);
      return S_OK;
    }
    using CSourceStream::GetMediaType;

    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
      request->cBuffers = 1;
      request->cbBuffer = m_pSource->BlockBytes();
      ALLOCATOR_PROPERTIES actual{};
      HRESULT hr = alloc->SetProperties(request, &actual);
      if (FAILED(hr)) return hr;
      // FillBuffer writes a whole block without checking the room, so a smaller buffer than asked
      // for has to fail here.
      return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
    }

    HRESULT FillBuffer(IMediaSample* sample) override {
      const PcmSourceConfig& c = m_pSource->m_config;
      // S_FALSE tells the base class's worker loop that the stream has ended.
      if (m_block >= c.blocks) return S_FALSE;
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      const LONG values = c.framesPerBlock * c.channels;
      for (LONG i = 0; i < values; ++i) {
        // The block number is widened first, so the index is computed in 64 bits. With the
        // defaults, value 5 of block 3 is k = 3 * 1600 + 5 = 4805.
        const int16_t v = PcmValue(uint64_t(m_block) * values + i);
        std::memcpy(data + 2 * i, &v, 2);
      }
      sample->SetActualDataLength(values * 2);
      // In 100 ns units, multiplied before dividing to keep the precision. Block 1 of 800 frames
      // runs from 1000000 to 2000000, and each stop uses the formula of the next start, so
      // rounding opens no gap.
      REFERENCE_TIME start = REFERENCE_TIME(m_block) * c.framesPerBlock * 10000000 / 8000;
      REFERENCE_TIME stop = REFERENCE_TIME(m_block + 1) * c.framesPerBlock * 10000000 / 8000;
      sample->SetTime(&start, &stop);
      sample->SetSyncPoint(TRUE);
      ++m_block;
      return S_OK;
    }

   private:
    CPcmTestSource* m_pSource;
    LONG m_block = 0;  // the worker's own
  };

  PcmSourceConfig m_config;
};

}  // namespace vxqt::host::test
