// The video fill's flipped row copy, on both of its paths: frames large and
// aligned enough for streaming stores, and the rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "movie/frame_copy.h"

namespace vxqt::movie {
namespace {

struct CopyCase {
  const char* name;
  size_t rows;
  size_t rowBytes;
  size_t dstOffset;  // from a 64-byte boundary
};

TEST(FrameCopy, RowsLandBottomFirstAndNothingElseIsWritten) {
  const CopyCase cases[] = {
      {"1080p, aligned", 1080, 1920 * 4, 0},
      {"row not a whole number of cache lines", 700, 1504 * 4, 0},  // 6016 = 94 lines
      {"row of 16-byte blocks with a tail", 600, 1500 * 4, 16},    // 6000 = 375 blocks
      {"unaligned destination", 600, 1920 * 4, 4},
      {"row not of 16-byte blocks", 600, 1921 * 4, 0},
      {"small frame", 48, 64 * 4, 0},
      {"one row", 1, 1 << 20, 0},
  };
  for (const CopyCase& c : cases) {
    const size_t bytes = c.rows * c.rowBytes;
    std::vector<uint8_t> src(bytes);
    for (size_t i = 0; i < bytes; ++i) src[i] = uint8_t(i * 7 + i / c.rowBytes);
    // Guard bytes on both sides show any write outside the frame.
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> block(bytes + 2 * kGuard + 64, 0xA5);
    uint8_t* base = block.data() + (64 - reinterpret_cast<uintptr_t>(block.data()) % 64) % 64;
    uint8_t* dst = base + kGuard + c.dstOffset;
    CopyRowsFlipped(dst, src.data(), c.rows, c.rowBytes);
    for (size_t r = 0; r < c.rows; ++r) {
      ASSERT_EQ(0, std::memcmp(dst + (c.rows - 1 - r) * c.rowBytes, src.data() + r * c.rowBytes, c.rowBytes))
          << c.name << ": row " << r;
    }
    for (uint8_t* p = block.data(); p < dst; ++p) ASSERT_EQ(0xA5, *p) << c.name << ": before the frame";
    for (uint8_t* p = dst + bytes; p < block.data() + block.size(); ++p) ASSERT_EQ(0xA5, *p) << c.name << ": after the frame";
  }
}

}  // namespace
}  // namespace vxqt::movie
