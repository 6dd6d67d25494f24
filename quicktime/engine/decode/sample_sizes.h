// The sizes of the media samples last read by GetMediaSample on this thread.
//
// A variable-bit-rate sound (AAC, ALAC, Opus...) reaches the sound converter
// as a run of whole samples whose boundaries the converter's input record
// cannot carry (it has only a common frame size). GetMediaSample notes the
// sizes of what it read into a buffer; the converter, called on the same
// thread through its fill procedure, looks them up by the buffer's address
// and length. Nothing is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vxqt::decode {

// Records that `data` now holds samples of these sizes, back to back.
void NoteMediaSampleSizes(const void* data, std::span<const uint32_t> sizes);
// The sizes noted for exactly this buffer and byte count, else empty.
std::span<const uint32_t> NotedMediaSampleSizes(const void* data, size_t bytes);

}  // namespace vxqt::decode
