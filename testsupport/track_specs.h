// Tracks of plain uncompressed media for movies built in code, as several
// layers' tests use them.
#pragma once

#include <cstdint>
#include <vector>

#include "testsupport/atom_builder.h"

namespace vxqt::test {

// A video track of `count` 'raw ' 24-bit samples of `w` × `h`, each `step`
// units long, in media scale `scale`.
TrackSpec RawVideoTrack(uint16_t w, uint16_t h, uint32_t scale, uint32_t count, int32_t step);

// A sound track of interleaved little-endian 16-bit PCM ('sowt'), one frame
// per sample; `frames` frames of `channels` channels at `rate`, 4096 frames a
// chunk. `data` is the samples' bytes (the counting pattern fills what it
// lacks); `extensions` go into the sound description (a 'chan', say).
TrackSpec PcmSoundTrack(int channels, uint32_t rate, uint32_t frames, const std::vector<uint8_t>& data = {},
                        const std::vector<Atom>& extensions = {});

}  // namespace vxqt::test
