// How many threads the engine's video work takes: the CPUs this process may
// use, a limit set when QuickTime starts, and what an address-space limit
// leaves room for. Shared by the decoders and the picture conversion.
#pragma once

namespace vxqt::engine::decode {

// At most this many threads for each video decoder and each picture
// conversion, from now on (0: the engine's own choice, by the CPUs this
// process may use). Set once when QuickTime starts.
void LimitThreads(int threads);

// The most frame threads a decoder gets (see VideoDecoder::Open), and the
// most for a codec whose pictures each stand alone.
constexpr unsigned kMaxDecodeThreads = 16;
constexpr unsigned kMaxIntraDecodeThreads = 8;

// The CPUs this process may run on (its affinity, as libavcodec counts them):
// a run pinned to two CPUs gets threads for two.
unsigned UsableCpus();
// `threads`, or the limit LimitThreads set when that is lower.
int WithinThreadLimit(int threads);
// Under an address-space limit (RLIMIT_AS), fewer frame threads: each one
// costs its own malloc arena, stack and pictures in flight, and a frame
// thread that runs out of memory inside libavcodec stalls the decode rather
// than failing it. One thread for every 256 MiB of the limit keeps the
// threads' reservations within it; no limit keeps `threads`.
int ThreadsWithinAddressSpace(int threads);

}  // namespace vxqt::engine::decode
