// AAC access units for movies built in test code: ADTS (what ffmpeg writes
// with -f adts) cut into the raw frames a movie's samples hold, and the
// 'esds' atom that carries an AudioSpecificConfig.
#pragma once

#include <cstdint>
#include <vector>

#include "testsupport/atom_builder.h"

namespace vxqt::test {

// The frames of an ADTS stream without their headers; stops at the first
// header that is not one.
std::vector<std::vector<uint8_t>> AdtsFrames(const std::vector<uint8_t>& adts);

// 'esds' with an ES descriptor, a decoder configuration of `objectType`
// (0x40: MPEG-4 audio) and `specific` as its decoder-specific information.
Atom Esds(uint8_t objectType, const std::vector<uint8_t>& specific);

}  // namespace vxqt::test
