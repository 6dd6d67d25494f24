// Writes a sound track of a movie ffmpeg made into another media time scale,
// as writers that do not count sound in sample frames lay it out: 'mdhd'
// gets the scale and duration, 'stts' the durations in it, the edits' media
// times the same times in it. ffmpeg's own mov muxer always counts sound in
// sample frames, so the tests make these movies this way.
#pragma once

#include <cstdint>
#include <vector>

namespace vxqt::test {

enum class Rounding {
  kEachDuration,  // every sample's duration rounded on its own (the times drift)
  kEachTime,      // every sample's start rounded (the durations vary by one)
};

// The file with its sound tracks in `scale`; empty when the bytes are not a
// movie whose 'moov' comes after its 'mdat' (so no chunk offset moves).
std::vector<uint8_t> RetimeSound(const std::vector<uint8_t>& movie, uint32_t scale, Rounding rounding);

}  // namespace vxqt::test
