#include "host/play/audio_renderer.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dshow/guids.h"

namespace vxqt::host {

namespace {

// Sound this far from where its stamps say is moved back into place.
constexpr REFERENCE_TIME kTolerance = 10 * 10000;
// Blocks queued at most (the source's blocks are a second long).
constexpr size_t kQueuedBlocks = 2;

// Device buffers of about this many milliseconds, a whole number of them
// (SDL's dummy driver sleeps whole milliseconds per buffer).
constexpr uint32_t kBufferMs = 20;
// A run is told to the renderers within this (see UntilNextBuffer).
constexpr REFERENCE_TIME kRunMargin = 3 * 10000;

uint16_t BufferFrames(uint32_t rate) {
  for (uint32_t ms = kBufferMs; ms <= 10 * kBufferMs; ++ms)
    if (uint64_t(rate) * ms % 1000 == 0 && uint64_t(rate) * ms / 1000 <= 0xFFFF)
      return static_cast<uint16_t>(uint64_t(rate) * ms / 1000);
  return static_cast<uint16_t>(std::clamp<uint64_t>(uint64_t(rate) * kBufferMs / 1000, 64, 0xFFFF));
}

float SampleAt(const uint8_t* p, int bits) {
  switch (bits) {
    case 8:
      return (float(p[0]) - 128.0f) / 128.0f;
    case 16:
      return float(int16_t(uint16_t(p[0] | p[1] << 8))) / 32768.0f;
    case 24: {
      int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      return float(v) / 8388608.0f;
    }
    default: {
      int32_t v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
      return float(double(v) / 2147483648.0);
    }
  }
}

}  // namespace

ComPtr<AudioRenderer> AudioRenderer::Create(double volume, std::shared_ptr<PresentationLog> log) {
  HRESULT hr = S_OK;
  return Created(new (std::nothrow) AudioRenderer(volume, std::move(log), &hr), hr);
}

AudioRenderer::AudioRenderer(double volume, std::shared_ptr<PresentationLog> log, HRESULT* phr)
    : RendererFilter("audio renderer", CLSID_VxqtAudioRenderer, u"Audio In", phr),
      m_volume(static_cast<float>(std::clamp(volume, 0.0, 1.0))),
      m_log(std::move(log)),
      m_clock(std::make_shared<AudioClock>()) {
  m_pRefClock = new (std::nothrow) ReferenceClock(m_clock);
  if (!m_pRefClock && phr) *phr = E_OUTOFMEMORY;
}

AudioRenderer::~AudioRenderer() {
  if (m_device) SDL_CloseAudioDevice(m_device);
  if (m_pRefClock) m_pRefClock->Release();
}

IReferenceClock* AudioRenderer::Clock() {
  m_pRefClock->AddRef();
  return m_pRefClock;
}

std::string AudioRenderer::DeviceError() {
  CAutoLock lock(pStateLock());
  return m_deviceError;
}

void AudioRenderer::SetVolume(double volume) { m_volume = static_cast<float>(std::clamp(volume, 0.0, 1.0)); }

REFERENCE_TIME AudioRenderer::UntilNextBuffer() {
  const REFERENCE_TIME buffer = m_rate ? REFERENCE_TIME(BufferFrames(m_rate)) * 10000000 / m_rate : kBufferMs * 10000;
  REFERENCE_TIME next = 0;
  if (!m_clock->NextBufferStart(&next)) return buffer;
  const REFERENCE_TIME wait = next - m_clock->Time();
  // A buffer asked for while the graph is on its way to running plays
  // silence: one due within the margin is let go, and the next one taken.
  return wait < kRunMargin ? wait + buffer : wait;
}

double AudioRenderer::SecondsPlayed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_rate ? double(m_framesPlayed) / m_rate : 0.0;
}

bool AudioRenderer::Prerolled() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_eos || !m_queue.empty();
}

HRESULT AudioRenderer::CheckType(const CMediaType& mt) {
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx) return VFW_E_TYPE_NOT_ACCEPTED;
  if (!mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX)) return VFW_E_TYPE_NOT_ACCEPTED;
  WAVEFORMATEX w;
  std::memcpy(&w, mt.pbFormat, sizeof w);
  if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (mt.cbFormat < sizeof(WAVEFORMATEXTENSIBLE)) return VFW_E_TYPE_NOT_ACCEPTED;
    WAVEFORMATEXTENSIBLE x;
    std::memcpy(&x, mt.pbFormat, sizeof x);
    if (x.SubFormat != KSDATAFORMAT_SUBTYPE_PCM) return VFW_E_TYPE_NOT_ACCEPTED;
  } else if (w.wFormatTag != WAVE_FORMAT_PCM) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  const int bits = w.wBitsPerSample;
  if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || w.nChannels < 1 || w.nChannels > 8 ||
      w.nSamplesPerSec < 1000 || w.nSamplesPerSec > 384000 || w.nBlockAlign != w.nChannels * bits / 8)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT AudioRenderer::OnConnect(const CMediaType& mt) {
  WAVEFORMATEX w;
  std::memcpy(&w, mt.pbFormat, sizeof w);
  m_rate = w.nSamplesPerSec;
  m_channels = w.nChannels;
  m_bits = w.wBitsPerSample;
  m_blockAlign = w.nBlockAlign;
  return S_OK;
}

HRESULT AudioRenderer::OnActive() {
  if (m_device) return S_OK;
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    m_deviceError = SDL_GetError();
    return E_FAIL;
  }
  // SDL's disk driver has no clock: it sleeps a buffer's length after each
  // write, and the sleeps' overshoot adds up (a percent on a busy machine).
  // It is told not to sleep and the callback paces it instead, against
  // absolute deadlines on the system clock, as a sound card's crystal would.
  // SDL's dummy driver plays nothing and keeps no time worth following (its
  // sleeps run long by a tenth on a busy machine): the clock runs on the
  // system's then.
  const char* driver = SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "";
  m_selfPaced = std::strcmp(driver, "disk") == 0;
  const bool deviceClock = std::strcmp(driver, "dummy") != 0;
  if (m_selfPaced) setenv("SDL_DISKAUDIODELAY", "0", 0);
  SDL_AudioSpec want{}, have{};
  want.freq = static_cast<int>(m_rate);
  want.format = AUDIO_F32SYS;
  want.channels = static_cast<Uint8>(m_channels);
  want.samples = BufferFrames(m_rate);
  want.callback = &AudioRenderer::DeviceCallback;
  want.userdata = this;
  // No changes allowed: SDL converts to what the device takes, so the
  // callback always deals in the stream's rate and channels.
  m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (!m_device) {
    m_deviceError = SDL_GetError();
    return E_FAIL;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_positioned = false;
    m_framesPlayed = 0;
  }
  // The device plays from now until the filter stops, silence while the
  // filter is paused, so the clock is the device's all that time.
  m_paceOrigin = ReferenceClock::Now();
  m_paceFrames = 0;
  m_clock->Start(deviceClock ? m_rate : 0);
  SDL_PauseAudioDevice(m_device, 0);
  return S_OK;
}

void AudioRenderer::OnInactive() {
  if (m_device) SDL_CloseAudioDevice(m_device);  // waits for a callback in progress
  m_device = 0;
  m_clock->Halt();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.clear();
  m_eos = false;
  m_eosPresented = false;
}

HRESULT AudioRenderer::OnReceive(IMediaSample* sample) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  const LONG length = std::min(sample->GetActualDataLength(), sample->GetSize());
  const size_t frames = length > 0 ? static_cast<size_t>(length) / m_blockAlign : 0;
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT timed = sample->GetTime(&start, &stop);
  if (frames == 0 || FAILED(timed)) return S_OK;  // nothing to play, or no moment to play it at
  if (timed != S_OK || stop <= start) stop = start + static_cast<REFERENCE_TIME>(frames * 10000000 / m_rate);
  Block b;
  try {
    b.samples.resize(frames * m_channels);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const int bytes = m_bits / 8;
  for (size_t i = 0; i < frames * m_channels; ++i) b.samples[i] = SampleAt(data + i * bytes, m_bits);
  b.frames = frames;
  b.start = start;
  b.stop = stop;
  LONGLONG ms = 0, me = 0;
  if (sample->GetMediaTime(&ms, &me) == S_OK) {
    b.media = ms;
    b.mediaStop = me;
  }
  // Frames of the block per device frame: 1 unless the rate is not 1.
  b.step = double(frames) / (double(stop - start) * m_rate / 1e7);
  if (std::fabs(b.step - 1.0) < 1e-3) b.step = 1.0;

  Wait(std::chrono::hours(24), [this] {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size() < kQueuedBlocks;
  });
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Interrupted()) return S_OK;  // flushed or stopped: not wanted any more
  try {
    m_queue.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void AudioRenderer::OnEndOfStream() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_eos = true;
}

void AudioRenderer::OnFlush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.clear();
  m_positioned = false;
  m_eos = false;
  m_eosPresented = false;
}

REFERENCE_TIME AudioRenderer::NextStamp() const {
  // The silence still to play comes before the position in the block.
  const Block& b = m_queue.front();
  return b.start + static_cast<REFERENCE_TIME>(m_pos / double(b.frames) * double(b.stop - b.start)) -
         static_cast<REFERENCE_TIME>(m_silence * 10000000ull / m_rate);
}

void AudioRenderer::Resync(REFERENCE_TIME t) {
  while (!m_queue.empty() && m_queue.front().stop <= t) m_queue.pop_front();
  m_positioned = !m_queue.empty();
  if (!m_positioned) return;
  const Block& b = m_queue.front();
  if (b.start >= t) {
    m_silence = static_cast<size_t>((b.start - t) * m_rate / 10000000);
    m_pos = 0;
  } else {
    m_silence = 0;
    m_pos = double(t - b.start) * double(b.frames) / double(b.stop - b.start);
  }
}

void AudioRenderer::DeviceCallback(void* self, uint8_t* out, int bytes) {
  auto* r = static_cast<AudioRenderer*>(self);
  std::memset(out, 0, static_cast<size_t>(bytes));
  r->Fill(reinterpret_cast<float*>(out), static_cast<size_t>(bytes) / (sizeof(float) * r->m_channels));
}

void AudioRenderer::Fill(float* out, size_t frames) {
  if (m_selfPaced) {
    // This buffer starts to play when the ones before it have played.
    const REFERENCE_TIME due = m_paceOrigin + static_cast<REFERENCE_TIME>(m_paceFrames * 10000000ull / m_rate);
    const REFERENCE_TIME wait = due - ReferenceClock::Now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait / 10));
    m_paceFrames += frames;
  }
  const REFERENCE_TIME clockStart = m_clock->BufferHanded(static_cast<uint32_t>(frames));
  const REFERENCE_TIME wall = ReferenceClock::Now();
  if (!Running()) return;
  const REFERENCE_TIME streamStart = clockStart - RunStart();
  const int ch = m_channels;
  const float volume = m_muted ? 0.0f : m_volume.load();
  bool popped = false, ended = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t before = m_queue.size();
    if (m_positioned && m_queue.empty()) m_positioned = false;
    if (m_positioned) {
      // Sound ahead of the clock waits (stream time moves back by the run
      // latency when a pause ends); sound behind it is skipped.
      const REFERENCE_TIME ahead = NextStamp() - streamStart;
      if (ahead > kTolerance) m_silence += static_cast<size_t>(ahead * m_rate / 10000000);
      if (ahead < -kTolerance) m_positioned = false;
    }
    if (!m_positioned) Resync(streamStart);
    bool logged = false;
    for (size_t i = 0; i < frames && m_positioned; ++i) {
      if (m_silence) {
        --m_silence;
        continue;
      }
      if (m_queue.empty()) {
        m_positioned = false;  // ran dry: placed again when sound comes
        break;
      }
      const Block& b = m_queue.front();
      if (!logged) {
        logged = true;
        const double f = m_pos / double(b.frames);
        const REFERENCE_TIME stamp = b.start + static_cast<REFERENCE_TIME>(f * double(b.stop - b.start));
        const REFERENCE_TIME at = static_cast<REFERENCE_TIME>(i * 10000000ull / m_rate);
        m_lastLateness = streamStart + at - stamp;
        if (m_log) {
          const REFERENCE_TIME media =
              b.media >= 0 ? b.media + static_cast<REFERENCE_TIME>(f * double(b.mediaStop - b.media)) : -1;
          m_log->Append({"audio", stamp, streamStart + at, clockStart + at, wall + at, media});
        }
      }
      const size_t idx = static_cast<size_t>(m_pos);
      const float frac = static_cast<float>(m_pos - double(idx));
      const float* a = &b.samples[idx * ch];
      const float* n = idx + 1 < b.frames ? a + ch : m_queue.size() > 1 ? m_queue[1].samples.data() : a;
      for (int c = 0; c < ch; ++c) out[i * ch + c] = (a[c] + (n[c] - a[c]) * frac) * volume;
      ++m_framesPlayed;
      m_pos += b.step;
      if (m_pos >= double(b.frames)) {
        const REFERENCE_TIME end = b.stop;
        const double carry = m_pos - double(b.frames);
        m_queue.pop_front();
        m_pos = 0;
        if (!m_queue.empty()) {
          const Block& next = m_queue.front();
          if (next.start - end > kTolerance) {
            m_silence = static_cast<size_t>((next.start - end) * m_rate / 10000000);  // a gap plays as silence
          } else if (end - next.start > kTolerance) {
            Resync(streamStart + static_cast<REFERENCE_TIME>((i + 1) * 10000000ull / m_rate));  // overlap
          } else {
            m_pos = std::min(carry, double(next.frames) - 1);
          }
        }
      }
    }
    popped = m_queue.size() != before;
    if (m_queue.empty() && m_eos && !m_eosPresented) ended = m_eosPresented = true;
  }
  if (popped) Wake();
  if (ended) EndOfStreamPresented();
}

}  // namespace vxqt::host
