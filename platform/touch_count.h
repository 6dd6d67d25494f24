// Bytes of frame pixels each stage of the video path writes and copies,
// counted only in a build made with VXQT_TOUCH_COUNTS (the benchmarks'
// counting build): the product has no counter and no cost. Each module
// (engine, filter) keeps its own counts and prints them to stderr when it is
// unloaded, so a run shows how often every byte of a frame was touched.
#pragma once

#include <cstddef>

#if defined(VXQT_TOUCH_COUNTS)
#include <atomic>
#include <cstdint>
#include <cstdio>

namespace vxqt::touch {

enum Kind : int {
  kFrames,      // frames delivered
  kFrameBytes,  // their bytes
  kConverted,   // bytes a conversion wrote
  kCopied,      // bytes read from one place and written to another
  kKinds,
};

struct Counts {
  std::atomic<uint64_t> value[kKinds] = {};
  ~Counts() {
    if (value[kFrames] == 0 && value[kConverted] == 0 && value[kCopied] == 0) return;
    std::fprintf(stderr, "touch: frames %llu frame-bytes %llu converted %llu copied %llu\n",
                 static_cast<unsigned long long>(value[kFrames].load()),
                 static_cast<unsigned long long>(value[kFrameBytes].load()),
                 static_cast<unsigned long long>(value[kConverted].load()),
                 static_cast<unsigned long long>(value[kCopied].load()));
  }
};

inline Counts& Module() {
  static Counts counts;
  return counts;
}

inline void Add(Kind kind, size_t bytes) { Module().value[kind].fetch_add(bytes, std::memory_order_relaxed); }

}  // namespace vxqt::touch

#define VXQT_TOUCH(kind, bytes) ::vxqt::touch::Add(::vxqt::touch::kind, static_cast<size_t>(bytes))
#else
#define VXQT_TOUCH(kind, bytes) static_cast<void>(0)
#endif
