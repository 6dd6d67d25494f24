/*
 * Computes time from an anchor plus elapsed system time or, once a buffer is handed over during
 * play, from that buffer's start plus elapsed time capped at its length. Start and Halt anchor
 * again at the current reading, so changing source causes no jump. TimeLocked expects the mutex to
 * be held.
 */
#include "host/play/audio_clock.h"

#include <algorithm>

namespace vxqt::host {

REFERENCE_TIME AudioClock::TimeLocked(REFERENCE_TIME system) {
  if (!m_anchored) {
    m_anchorClock = system;
    m_anchorSystem = system;
    m_anchored = true;
  }
  REFERENCE_TIME t;
  if (m_playing && m_haveBuffer) {
    t = m_bufferClock + std::clamp<REFERENCE_TIME>(system - m_bufferSystem, 0, m_bufferDuration);
  } else {
    t = m_anchorClock + (system - m_anchorSystem);
  }
  // System time is read before locking, so an older reading can arrive after a newer one; the
  // maximum hides that.
  m_last = std::max(m_last, t);
  return m_last;
}

REFERENCE_TIME AudioClock::Time() {
  const REFERENCE_TIME system = SystemTime();
  std::lock_guard<std::mutex> lock(m_mutex);
  return TimeLocked(system);
}

void AudioClock::Start(uint32_t frameRate) {
  const REFERENCE_TIME system = SystemTime();
  std::lock_guard<std::mutex> lock(m_mutex);
  // Runs before the flags change, since TimeLocked chooses its source by them.
  m_anchorClock = TimeLocked(system);
  m_anchorSystem = system;
  m_frameRate = frameRate;
  m_playing = frameRate > 0;
  m_haveBuffer = false;
}

void AudioClock::Halt() {
  const REFERENCE_TIME system = SystemTime();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_anchorClock = TimeLocked(system);
  m_anchorSystem = system;
  m_playing = false;
  m_haveBuffer = false;
}

REFERENCE_TIME AudioClock::BufferHanded(uint32_t frames) {
  const REFERENCE_TIME system = SystemTime();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_playing) return TimeLocked(system);
  // The first buffer starts now; each later one where the one before ended,
  // however early or late the device asks for it.
  const REFERENCE_TIME start = m_haveBuffer ? m_bufferClock + m_bufferDuration : TimeLocked(system);
  m_bufferClock = std::max(start, m_last);
  m_bufferSystem = system;
  // m_playing implies a nonzero rate here; 960 frames at 48000 give 200000, which is 20 ms.
  m_bufferDuration = static_cast<REFERENCE_TIME>(frames) * 10000000 / m_frameRate;
  m_haveBuffer = true;
  return m_bufferClock;
}

bool AudioClock::NextBufferStart(REFERENCE_TIME* t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_playing || !m_haveBuffer) return false;
  *t = m_bufferClock + m_bufferDuration;
  return true;
}

}  // namespace vxqt::host
