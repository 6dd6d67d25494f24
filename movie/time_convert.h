// Conversions between DirectShow time (100-ns units), movie time (units of
// the movie's time scale) and media time. Signed arithmetic that truncates
// toward zero, as the positions and stamps are defined, done wide enough
// that no product overflows, and saturating where the result is narrower.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/types.h"

namespace vxqt::movie {

constexpr int64_t kUnitsPerSecond = 10000000;  // of REFERENCE_TIME, 100 ns each

// A movie time is 32 bits. A result outside that range saturates instead of
// keeping its low half, so a far-off position stays far off (a stop beyond
// 2^31 units must not wrap round to an early one).
constexpr int32_t SaturateTime(__int128 v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// A movie time moved on by `movieUnits`: one second at a time scale near
// 2^31 from a start past its half would leave 32 bits.
constexpr int32_t AdvanceTime(int32_t movieTime, int64_t movieUnits) {
  return SaturateTime(static_cast<__int128>(movieTime) + movieUnits);
}

constexpr int32_t ReferenceToMovie(REFERENCE_TIME time100ns, int32_t movieScale) {
  return SaturateTime(static_cast<__int128>(time100ns) * movieScale / kUnitsPerSecond);
}

constexpr REFERENCE_TIME SaturateReference(__int128 v) {
  if (v > std::numeric_limits<REFERENCE_TIME>::max()) return std::numeric_limits<REFERENCE_TIME>::max();
  if (v < std::numeric_limits<REFERENCE_TIME>::min()) return std::numeric_limits<REFERENCE_TIME>::min();
  return static_cast<REFERENCE_TIME>(v);
}

// Truncating: video stamps and positions. 0 before a time scale is known.
constexpr REFERENCE_TIME MovieToReference(int64_t movieTime, int32_t movieScale) {
  return movieScale > 0 ? SaturateReference(static_cast<__int128>(movieTime) * kUnitsPerSecond / movieScale) : 0;
}

// Rounded to the nearest 100 ns: audio stamps.
constexpr REFERENCE_TIME MovieToReferenceRounded(int64_t movieTime, int32_t movieScale) {
  return movieScale > 0
             ? SaturateReference((static_cast<__int128>(movieTime) * kUnitsPerSecond + (movieScale >> 1)) / movieScale)
             : 0;
}

}  // namespace vxqt::movie
