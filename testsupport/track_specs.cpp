/*
 * Fills in TrackSpec values for uncompressed video and sound, where every sample has the same size
 * and duration, so one run of durations covers the track.
 */
#include "testsupport/track_specs.h"

namespace vxqt::test {

TrackSpec RawVideoTrack(uint16_t w, uint16_t h, uint32_t scale, uint32_t count, int32_t step) {
  TrackSpec t;
  t.handler = "vide";
  t.mediaTimeScale = scale;
  t.width = w;
  t.height = h;
  t.descriptions = {ImageEntry("raw ", w, h, 24)};
  // Three bytes a pixel with no row padding: 4 × 2 gives 24.
  t.constantSize = static_cast<uint32_t>(w) * h * 3;
  t.constantCount = count;
  t.durations = {{count, step}};
  return t;
}

TrackSpec PcmSoundTrack(int channels, uint32_t rate, uint32_t frames, const std::vector<uint8_t>& data,
                        const std::vector<Atom>& extensions) {
  TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = rate;
  SoundEntryFields f;
  f.channels = static_cast<int16_t>(channels);
  f.sampleSize = 16;
  f.sampleRate = rate;
  t.descriptions = {SoundEntry("sowt", f, extensions)};
  // One sample spans all channels: stereo gives 4 bytes.
  t.constantSize = static_cast<uint32_t>(channels) * 2;
  t.constantCount = frames;
  // The time scale equals the rate, so a frame lasts one unit.
  t.durations = {{frames, 1}};
  t.samplesPerChunk = 4096;
  t.data = data;
  return t;
}

}  // namespace vxqt::test
