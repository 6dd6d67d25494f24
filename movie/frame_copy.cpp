#include "movie/frame_copy.h"

#include <cstring>

#include "platform/touch_count.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vxqt::movie {

namespace {
// From this size on a frame is much larger than a core's cache and is not
// read back before it leaves: stores that bypass the cache spare the read
// of every destination line that an ordinary store makes first.
constexpr size_t kStreamingBytes = size_t(1) << 20;
}  // namespace

void CopyRowsFlipped(uint8_t* dst, const uint8_t* src, size_t rows, size_t rowBytes) {
  VXQT_TOUCH(kCopied, rows * rowBytes);
#if defined(__SSE2__)
  if (rows * rowBytes >= kStreamingBytes && rowBytes % 16 == 0 && reinterpret_cast<uintptr_t>(dst) % 16 == 0) {
    for (size_t r = 0; r < rows; ++r) {
      auto* to = reinterpret_cast<__m128i*>(dst + (rows - 1 - r) * rowBytes);
      const auto* from = reinterpret_cast<const __m128i*>(src + r * rowBytes);
      for (size_t i = 0; i < rowBytes / 16; i += 4) {
        // Four at a time: a whole cache line per step where the row allows.
        if (i + 4 <= rowBytes / 16) {
          const __m128i a = _mm_loadu_si128(from + i), b = _mm_loadu_si128(from + i + 1);
          const __m128i c = _mm_loadu_si128(from + i + 2), d = _mm_loadu_si128(from + i + 3);
          _mm_stream_si128(to + i, a);
          _mm_stream_si128(to + i + 1, b);
          _mm_stream_si128(to + i + 2, c);
          _mm_stream_si128(to + i + 3, d);
        } else {
          for (size_t k = i; k < rowBytes / 16; ++k) _mm_stream_si128(to + k, _mm_loadu_si128(from + k));
        }
      }
    }
    // The streamed stores are seen by other threads before the sample is.
    _mm_sfence();
    return;
  }
#endif
  for (size_t r = 0; r < rows; ++r) std::memcpy(dst + (rows - 1 - r) * rowBytes, src + r * rowBytes, rowBytes);
}

}  // namespace vxqt::movie
