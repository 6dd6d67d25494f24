// The audio renderer's reference clock: time is the sound the device has
// actually played, as a sound card's clock is.
//
// While the device plays, the clock advances by exactly the audio handed to
// it: each buffer starts where the one before it ended, and between two
// buffers the clock runs on the system clock but never past the end of the
// buffer in play (a device that stalls stops the clock). While the device
// does not play (not started, paused, stopped) the clock runs on the
// system clock, so it always advances. It never goes back.
//
// Threads: Time from any thread; BufferHanded from the device's thread;
// Start and Halt from the renderer's state changes. One mutex guards all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "host/graph/clock.h"

namespace vxqt::host {

class AudioClock final : public TimeSource {
 public:
  // `system` stands for the system clock (none: the system's own); tests
  // pass one they move by hand.
  explicit AudioClock(std::shared_ptr<TimeSource> system = nullptr) : m_system(std::move(system)) {}

  REFERENCE_TIME Time() override;

  // The device starts playing at `frameRate` frames a second (0: a device
  // without a clock worth following; the system's serves), or stops.
  void Start(uint32_t frameRate);
  void Halt();
  // The device takes `frames` more frames: the time at which they start to
  // play, on this clock.
  REFERENCE_TIME BufferHanded(uint32_t frames);
  // While the device plays: the time on this clock at which the next buffer
  // it asks for starts to play (the end of the one in play). False before
  // its first buffer, or without a device clock.
  bool NextBufferStart(REFERENCE_TIME* t);

 private:
  REFERENCE_TIME SystemTime() { return m_system ? m_system->Time() : ReferenceClock::Now(); }
  REFERENCE_TIME TimeLocked(REFERENCE_TIME system);

  const std::shared_ptr<TimeSource> m_system;

  std::mutex m_mutex;  // guards the fields below
  bool m_playing = false;
  bool m_haveBuffer = false;         // a buffer was handed since the start
  uint32_t m_frameRate = 0;
  REFERENCE_TIME m_anchorClock = 0;  // clock and system time of the last anchor
  REFERENCE_TIME m_anchorSystem = 0;
  bool m_anchored = false;
  REFERENCE_TIME m_bufferClock = 0;     // the buffer in play: its start on this clock,
  REFERENCE_TIME m_bufferSystem = 0;    // the system time it was handed,
  REFERENCE_TIME m_bufferDuration = 0;  // and its length
  REFERENCE_TIME m_last = 0;            // the last time given
};

}  // namespace vxqt::host
