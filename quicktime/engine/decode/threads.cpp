/*
 * Bounds thread counts by a process-wide limit and by the soft address-space limit; the two checks
 * are independent, so a caller wanting both chains them.
 */
#include "quicktime/engine/decode/threads.h"

#include <sys/resource.h>

extern "C" {
#include <libavutil/cpu.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace vxqt::engine::decode {

namespace {
std::atomic<int> g_threadLimit{0};  // LimitThreads; 0 is none
}  // namespace

// A negative count is stored as 0, no limit. Relaxed order is enough, since no other data is
// published through this value.
void LimitThreads(int threads) { g_threadLimit.store(std::max(0, threads), std::memory_order_relaxed); }

unsigned UsableCpus() { return unsigned(std::max(1, av_cpu_count())); }

int WithinThreadLimit(int threads) {
  const int limit = g_threadLimit.load(std::memory_order_relaxed);
  return limit > 0 && threads > limit ? limit : threads;
}

int ThreadsWithinAddressSpace(int threads) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return threads;
  // A 1 GiB limit gives 4; under 256 MiB the quotient is 0 and is raised to 1.
  const uint64_t affordable = std::max<uint64_t>(1, uint64_t(limit.rlim_cur) / (uint64_t(256) << 20));
  // Zero or less names no count, so the affordable number is taken, up to 16. The minimum is taken
  // in 64 bits, before narrowing to int.
  return threads <= 0 ? int(std::min<uint64_t>(affordable, kMaxDecodeThreads))
                      : int(std::min<uint64_t>(affordable, uint64_t(threads)));
}

}  // namespace vxqt::engine::decode
