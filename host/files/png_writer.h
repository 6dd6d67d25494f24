// PNG pictures of 32-bit RGB frames (blue, green, red, spare byte), written
// upright: the file's first row is the picture's top row whatever the order of
// rows in memory. Colour type 2 (RGB, 8 bits), each row "Sub"-filtered,
// deflated with zlib at a fast level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vxqt::host {

struct FrameLayout {
  int32_t width = 0;
  int32_t height = 0;   // rows of the picture, always positive
  bool bottomUp = true;  // the first row in memory is the picture's bottom row
  size_t stride = 0;     // bytes from one row in memory to the next
  // Bytes a frame needs in memory; 0 when the layout is not usable.
  size_t FrameBytes() const;
};

// Encodes frames; keeps its buffers between frames so a stream of frames does
// not allocate per frame. Not thread-safe.
class PngEncoder {
 public:
  // The PNG file bytes for one frame of `layout` at `pixels` (FrameBytes()
  // bytes). E_INVALIDARG for an unusable layout, E_OUTOFMEMORY, E_FAIL when
  // zlib fails.
  HRESULT Encode(const FrameLayout& layout, const uint8_t* pixels, std::vector<uint8_t>* png);

 private:
  std::vector<uint8_t> m_filtered;
  std::vector<uint8_t> m_deflated;
};

// Writes bytes to a new file (replacing one that is there).
HRESULT WriteWholeFile(const std::string& path, const uint8_t* data, size_t bytes);
// Writes bytes to a file that must not exist yet: never through a link, never
// over another file (HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when one is there).
HRESULT WriteNewFile(const std::string& path, const uint8_t* data, size_t bytes);

}  // namespace vxqt::host
