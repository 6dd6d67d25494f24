// What playback presented and when: one record per frame shown, per audio
// buffer handed to the device, per frame dropped, and per control action.
//
// The TSV file has a header line and one line per record:
//   event   frame, poster (a frame shown while paused, the first after a
//           start or a seek), audio, drop, arrival (the first frame after a
//           start or a seek reached the renderer, before it is shown), or a
//           control: pause, run, seek, loop, rate, step, volume, mute,
//           fullscreen, track
//   stamp   the sample's time stamp (stream time, 100 ns); for a seek or a
//           loop the target, for a rate the new rate and for a volume the
//           new volume times 1000, for mute and fullscreen 1 on, 0 off, for
//           a track the id of the sound track now playing (0: nothing to
//           change to, nothing changed)
//   stream  the graph's stream time when it was presented (100 ns)
//   clock   the reference clock's time then (100 ns)
//   wall    the system's monotonic time then (100 ns)
//   media   the sample's media time (100 ns), -1 where there is none
// An audio record's stamp is the stream time of the buffer's first sound,
// its media time the movie time of it.
// Append is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vxqt::host {

struct PresentationRecord {
  std::string event;
  REFERENCE_TIME stamp = 0;
  REFERENCE_TIME stream = 0;
  REFERENCE_TIME clock = 0;
  REFERENCE_TIME wall = 0;
  REFERENCE_TIME media = -1;
};

class PresentationLog {
 public:
  void Append(PresentationRecord r);
  std::vector<PresentationRecord> Records();
  HRESULT WriteTsv(const std::string& path);
  static const char* const kHeader;

 private:
  std::mutex m_mutex;  // guards m_records
  std::vector<PresentationRecord> m_records;
};

}  // namespace vxqt::host
