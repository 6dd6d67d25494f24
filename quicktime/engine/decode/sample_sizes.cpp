/*
 * Keeps one note per thread, replaced by each new one; a lookup must match both address and byte
 * total.
 */
#include "quicktime/engine/decode/sample_sizes.h"

#include <vector>

namespace vxqt::decode {

namespace {
struct Noted {
  const void* data = nullptr;
  uint64_t total = 0;
  std::vector<uint32_t> sizes;  // capacity is kept from read to read
};
thread_local Noted noted;
}  // namespace

void NoteMediaSampleSizes(const void* data, std::span<const uint32_t> sizes) {
  noted.data = data;
  noted.total = 0;
  noted.sizes.assign(sizes.begin(), sizes.end());
  for (uint32_t s : sizes) noted.total += s;
}

std::span<const uint32_t> NotedMediaSampleSizes(const void* data, size_t bytes) {
  if (data != noted.data || noted.total != bytes) return {};
  // A view of the note itself, good only until this thread notes again.
  return noted.sizes;
}

}  // namespace vxqt::decode
