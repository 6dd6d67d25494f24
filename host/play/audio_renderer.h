// The audio renderer: plays PCM (WAVEFORMATEX or WAVEFORMATEXTENSIBLE, 8-,
// 16-, 24- or 32-bit integer samples, 1 to 8 channels) on SDL2's audio
// device at its time stamps, and is the graph's reference clock (Clock):
// its time is the sound the device has played.
//
// Each buffer the device asks for covers the stream time the clock says it
// will play at; the sound stamped for that time goes into it, silence where
// none is. Sound whose stamps run apart from the device by more than a few
// milliseconds (after a seek, a late block, a gap, a pause) is placed
// again: late sound is skipped, early sound waits behind silence. A block whose stamps span a
// different time than its length at the device's rate (a rate other than
// 1) is resampled to fit, so the pitch follows the rate as a tape's does.
//
// The device runs from the pause that follows a stop until the next stop,
// playing silence while the filter is paused, so the clock is the device's
// all that time (and the system's before and after).
//
// Threads: blocks come on the upstream worker thread (Receive), which waits
// while two of them are queued; SDL's audio thread calls the device
// callback; the filter's state changes open and close the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/play/audio_clock.h"
#include "host/play/presentation_log.h"
#include "host/play/renderer.h"

namespace vxqt::host {

inline constexpr CLSID CLSID_VxqtAudioRenderer{
    0x2F8C7D14, 0x93AB, 0x4C61, {0xB5, 0x0E, 0x7D, 0x21, 0x6A, 0xC4, 0x38, 0x9F}};

class AudioRenderer final : public RendererFilter {
 public:
  // A new renderer with one reference for the caller, or null. `volume` 0
  // to 1 scales the sound.
  static ComPtr<AudioRenderer> Create(double volume, std::shared_ptr<PresentationLog> log);

  // The renderer's reference clock, with a reference for the caller.
  IReferenceClock* Clock();
  // Why the device could not be opened, after a failed pause.
  std::string DeviceError();

  // Stream time at presentation less the stamp, of the last sound handed on.
  REFERENCE_TIME LastLateness() const { return m_lastLateness.load(); }
  bool Prerolled() override;
  // Seconds of sound handed to the device.
  double SecondsPlayed() const;
  // The sound's scale, 0 to 1, and muting (which keeps the volume). Any
  // thread; the device takes them at its next buffer.
  void SetVolume(double volume);
  double Volume() const { return m_volume.load(); }
  void SetMuted(bool muted) { m_muted = muted; }
  bool Muted() const { return m_muted.load(); }
  // How long from now on the clock until the device starts playing the next
  // buffer it asks for: the least run latency with which the sound starts
  // whole. One buffer's length where the device keeps no clock.
  REFERENCE_TIME UntilNextBuffer();

 private:
  struct Block {
    std::vector<float> samples;  // interleaved
    size_t frames = 0;
    REFERENCE_TIME start = 0, stop = 0;
    REFERENCE_TIME media = -1, mediaStop = -1;
    double step = 1.0;  // source frames per device frame
  };

  AudioRenderer(double volume, std::shared_ptr<PresentationLog> log, HRESULT* phr);
  ~AudioRenderer() override;

  HRESULT CheckType(const CMediaType& mt) override;
  HRESULT OnConnect(const CMediaType& mt) override;
  HRESULT OnActive() override;
  void OnInactive() override;
  HRESULT OnReceive(IMediaSample* sample) override;
  void OnEndOfStream() override;
  void OnFlush() override;

  static void DeviceCallback(void* self, uint8_t* out, int bytes);
  void Fill(float* out, size_t frames);
  // m_mutex held: the stream time of the next sound the queue gives.
  REFERENCE_TIME NextStamp() const;
  // m_mutex held: positions the queue at stream time `t`.
  void Resync(REFERENCE_TIME t);

  std::atomic<float> m_volume;
  std::atomic<bool> m_muted{false};
  std::shared_ptr<PresentationLog> m_log;
  std::shared_ptr<AudioClock> m_clock;
  IReferenceClock* m_pRefClock = nullptr;  // owned reference; over m_clock

  // Set at connection, before streaming.
  uint32_t m_rate = 0;
  int m_channels = 0;
  int m_bits = 0;
  size_t m_blockAlign = 0;

  uint32_t m_device = 0;  // SDL's device id; 0 when closed; changed under the state lock (m_csFilter)
  // The device's own thread paces a driver without a clock: set while
  // the device is closed, then used by the callback only.
  bool m_selfPaced = false;
  REFERENCE_TIME m_paceOrigin = 0;
  uint64_t m_paceFrames = 0;
  std::string m_deviceError;

  mutable std::mutex m_mutex;  // guards the fields below
  std::deque<Block> m_queue;
  bool m_positioned = false;  // m_pos (and m_silence) say where playing goes on
  double m_pos = 0;           // frames into the front block
  size_t m_silence = 0;       // device frames of silence before the front block
  bool m_eos = false;
  bool m_eosPresented = false;
  uint64_t m_framesPlayed = 0;

  std::atomic<REFERENCE_TIME> m_lastLateness{0};
};

}  // namespace vxqt::host
