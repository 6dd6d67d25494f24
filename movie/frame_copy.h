// The frame copy of the video fill: the bitmap's rows, top row first, into a
// sample bottom row first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxqt::movie {

// Copies `rows` rows of `rowBytes` bytes from `src` (top row first) to `dst`
// with the last row first.
void CopyRowsFlipped(uint8_t* dst, const uint8_t* src, size_t rows, size_t rowBytes);

}  // namespace vxqt::movie
