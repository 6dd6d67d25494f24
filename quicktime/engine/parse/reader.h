// A big-endian reader that cannot overrun: it owns a span cut to one atom,
// every read is checked, and a child atom is a sub-reader handed out by its
// parent, which then stands at the child's end whatever the child does.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace vxqt::engine::parse {

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data, int depth = 0) : data_(data), depth_(depth) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  int depth() const { return depth_; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }
  std::span<const uint8_t> All() const { return data_; }

  [[nodiscard]] bool Skip(size_t n) {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool U8(uint8_t* v) {
    if (Remaining() < 1) return false;
    *v = data_[pos_++];
    return true;
  }
  [[nodiscard]] bool U16(uint16_t* v) {
    if (Remaining() < 2) return false;
    *v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  [[nodiscard]] bool U24(uint32_t* v) {
    if (Remaining() < 3) return false;
    *v = (static_cast<uint32_t>(data_[pos_]) << 16) | (static_cast<uint32_t>(data_[pos_ + 1]) << 8) | data_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  [[nodiscard]] bool U32(uint32_t* v) {
    if (Remaining() < 4) return false;
    *v = Load32(pos_);
    pos_ += 4;
    return true;
  }
  [[nodiscard]] bool U64(uint64_t* v) {
    if (Remaining() < 8) return false;
    *v = (static_cast<uint64_t>(Load32(pos_)) << 32) | Load32(pos_ + 4);
    pos_ += 8;
    return true;
  }
  [[nodiscard]] bool S16(int16_t* v) {
    uint16_t u;
    if (!U16(&u)) return false;
    *v = static_cast<int16_t>(u);
    return true;
  }
  [[nodiscard]] bool S32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  [[nodiscard]] bool S64(int64_t* v) {
    uint64_t u;
    if (!U64(&u)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  [[nodiscard]] bool F64(double* v) {
    uint64_t u;
    if (!U64(&u)) return false;
    std::memcpy(v, &u, 8);
    return true;
  }
  [[nodiscard]] bool Bytes(size_t n, std::span<const uint8_t>* out) {
    if (n > Remaining()) return false;
    *out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // Unchecked reads for tables whose whole size was checked up front.
  uint32_t U32At(size_t offset) const { return Load32(pos_ + offset); }
  uint64_t U64At(size_t offset) const {
    return (static_cast<uint64_t>(Load32(pos_ + offset)) << 32) | Load32(pos_ + offset + 4);
  }
  uint16_t U16At(size_t offset) const {
    return static_cast<uint16_t>((data_[pos_ + offset] << 8) | data_[pos_ + offset + 1]);
  }
  uint8_t U8At(size_t offset) const { return data_[pos_ + offset]; }

 private:
  uint32_t Load32(size_t at) const {
    return (static_cast<uint32_t>(data_[at]) << 24) | (static_cast<uint32_t>(data_[at + 1]) << 16) |
           (static_cast<uint32_t>(data_[at + 2]) << 8) | data_[at + 3];
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  int depth_ = 0;
};

enum class AtomStatus { kOk, kEnd, kTruncated, kMalformed, kTooDeep };

// Reads the next atom header from `parent` and hands out its payload as
// `child` (one level deeper); the parent moves past the whole atom. Sizes
// 1 (64-bit size follows) and 0 (to the end of the parent) are understood.
// A trailing remainder shorter than a header counts as the end (writers pad
// with up to 7 zero bytes).
inline AtomStatus NextAtom(Reader& parent, uint32_t* type, Reader* child, int maxDepth) {
  if (parent.Remaining() < 8) return AtomStatus::kEnd;
  uint32_t size32 = 0;
  if (!parent.U32(&size32) || !parent.U32(type)) return AtomStatus::kTruncated;
  uint64_t size = size32;
  uint64_t header = 8;
  if (size32 == 1) {
    if (!parent.U64(&size)) return AtomStatus::kTruncated;
    header = 16;
  } else if (size32 == 0) {
    size = parent.Remaining() + 8;
  }
  if (size < header) return AtomStatus::kMalformed;
  const uint64_t payload = size - header;
  if (payload > parent.Remaining()) return AtomStatus::kTruncated;
  if (parent.depth() + 1 > maxDepth) return AtomStatus::kTooDeep;
  std::span<const uint8_t> bytes;
  if (!parent.Bytes(static_cast<size_t>(payload), &bytes)) return AtomStatus::kTruncated;
  *child = Reader(bytes, parent.depth() + 1);
  return AtomStatus::kOk;
}

}  // namespace vxqt::engine::parse
