// What every parsing stage shares: results with their reason, the
// allocation budget of one open, and checked time arithmetic.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/parse/reader.h"

namespace vxqt::engine::parse {

constexpr int kMaxDepth = ParseLimits::kMaxAtomDepth;

inline ParseResult Fail(ParseStatus status, std::string reason) { return ParseResult{status, std::move(reason)}; }
inline ParseResult Ok() { return ParseResult{}; }

// The result of a walk that stopped at `s` inside atom `where`.
inline ParseResult FromAtomStatus(AtomStatus s, const char* where) {
  switch (s) {
    case AtomStatus::kTruncated:
      return Fail(ParseStatus::kTruncated, std::string(where) + ": child atom runs past its parent");
    case AtomStatus::kMalformed:
      return Fail(ParseStatus::kMalformed, std::string(where) + ": atom size smaller than its header");
    case AtomStatus::kTooDeep:
      return Fail(ParseStatus::kTooLarge, std::string(where) + ": atoms nested too deep");
    default:
      return Ok();
  }
}

#define VXQT_TRY(expr)               \
  do {                               \
    ParseResult vxqt_r = (expr);     \
    if (!vxqt_r.ok()) return vxqt_r; \
  } while (0)

// What one open may still allocate for tables.
class Budget {
 public:
  explicit Budget(uint64_t limit) : m_left(limit) {}
  // Charges count × each bytes; false when it would exceed what is left.
  [[nodiscard]] bool Take(uint64_t count, uint64_t each) {
    if (each != 0 && count > m_left / each) return false;
    m_left -= count * each;
    return true;
  }

 private:
  uint64_t m_left;
};

// a × b / c in 128 bits, for c > 0, rounded down; false when the result
// leaves int64.
inline bool MulDivFloor(int64_t a, int64_t b, int64_t c, int64_t* out) {
  const __int128 p = static_cast<__int128>(a) * b;
  __int128 q = p / c;
  if (p % c != 0 && (p < 0)) --q;
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) return false;
  *out = static_cast<int64_t>(q);
  return true;
}

// Times read as unsigned 64-bit that do not fit a signed one are unknown.
inline int64_t TimeFrom64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(v);
}

}  // namespace vxqt::engine::parse
