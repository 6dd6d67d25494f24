// A big-endian reader that cannot overrun: it owns a span cut to one atom,
// every read is checked, and a child atom is a sub-reader handed out by its
// parent, which then stands at the child's end whatever the child does.
//
// Tables of fixed-size entries are handed out as TableView: the entry count
// travels with bytes that were checked to hold that many entries, so the
// per-entry reads of a long table need no check of their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace vxqt::engine::parse {

inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// `count` entries of kEntryBytes bytes each, read through Reader::Table.
template <size_t kEntryBytes>
class TableView {
 public:
  TableView() = default;
  uint32_t count() const { return m_count; }
  bool empty() const { return m_count == 0; }
  // 32-bit word `word` of entry i (i < count(), word < kEntryBytes / 4).
  uint32_t U32(size_t i, size_t word = 0) const {
    static_assert(kEntryBytes % 4 == 0);
    return LoadBe32(m_bytes.data() + i * kEntryBytes + word * 4);
  }
  // Entry i as one 64-bit value (8-byte entries).
  uint64_t U64(size_t i) const {
    static_assert(kEntryBytes == 8);
    return (uint64_t(U32(i, 0)) << 32) | U32(i, 1);
  }

 private:
  friend class Reader;
  TableView(std::span<const uint8_t> bytes, uint32_t count) : m_bytes(bytes), m_count(count) {}
  std::span<const uint8_t> m_bytes;
  uint32_t m_count = 0;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data, int depth = 0) : m_data(data), m_depth(depth) {}

  size_t Remaining() const { return m_data.size() - m_pos; }
  size_t Position() const { return m_pos; }
  bool AtEnd() const { return m_pos >= m_data.size(); }
  int depth() const { return m_depth; }
  std::span<const uint8_t> Rest() const { return m_data.subspan(m_pos); }
  std::span<const uint8_t> All() const { return m_data; }

  [[nodiscard]] bool Skip(size_t n) {
    if (n > Remaining()) return false;
    m_pos += n;
    return true;
  }
  [[nodiscard]] bool U8(uint8_t* v) {
    if (Remaining() < 1) return false;
    *v = m_data[m_pos++];
    return true;
  }
  [[nodiscard]] bool U16(uint16_t* v) {
    if (Remaining() < 2) return false;
    *v = static_cast<uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
    m_pos += 2;
    return true;
  }
  [[nodiscard]] bool U24(uint32_t* v) {
    if (Remaining() < 3) return false;
    *v = (static_cast<uint32_t>(m_data[m_pos]) << 16) | (static_cast<uint32_t>(m_data[m_pos + 1]) << 8) |
         m_data[m_pos + 2];
    m_pos += 3;
    return true;
  }
  [[nodiscard]] bool U32(uint32_t* v) {
    if (Remaining() < 4) return false;
    *v = LoadBe32(m_data.data() + m_pos);
    m_pos += 4;
    return true;
  }
  [[nodiscard]] bool U64(uint64_t* v) {
    if (Remaining() < 8) return false;
    *v = (static_cast<uint64_t>(LoadBe32(m_data.data() + m_pos)) << 32) | LoadBe32(m_data.data() + m_pos + 4);
    m_pos += 8;
    return true;
  }
  // Little-endian fields, for the structures other platforms put in atoms
  // (a WAVEFORMATEX).
  [[nodiscard]] bool U16Le(uint16_t* v) {
    if (Remaining() < 2) return false;
    *v = static_cast<uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
    m_pos += 2;
    return true;
  }
  [[nodiscard]] bool U32Le(uint32_t* v) {
    if (Remaining() < 4) return false;
    *v = m_data[m_pos] | (uint32_t(m_data[m_pos + 1]) << 8) | (uint32_t(m_data[m_pos + 2]) << 16) |
         (uint32_t(m_data[m_pos + 3]) << 24);
    m_pos += 4;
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
    *out = m_data.subspan(m_pos, n);
    m_pos += n;
    return true;
  }
  // `count` entries of kEntryBytes: false, and nothing read, when the bytes
  // left cannot hold them (the product is computed without overflow).
  template <size_t kEntryBytes>
  [[nodiscard]] bool Table(uint32_t count, TableView<kEntryBytes>* out) {
    const uint64_t need = uint64_t{count} * kEntryBytes;
    if (need > Remaining()) return false;
    *out = TableView<kEntryBytes>(m_data.subspan(m_pos, static_cast<size_t>(need)), count);
    m_pos += static_cast<size_t>(need);
    return true;
  }

 private:
  std::span<const uint8_t> m_data;
  size_t m_pos = 0;
  int m_depth = 0;
};

enum class AtomStatus { kOk, kEnd, kTruncated, kMalformed, kTooDeep };

struct AtomHeader {
  uint32_t type = 0;
  uint64_t size = 0;         // the whole atom, header included
  uint32_t headerBytes = 0;  // 8, or 16 with a 64-bit size
};

// Decodes the atom header at the start of `bytes` (at least 16 of them when
// `room` allows) for an atom that may take up to `room` bytes, the rest of
// its parent. Size 1 means a 64-bit size follows, size 0 "to the end of the
// parent". The end of a list: fewer than 8 bytes of room (writers pad with
// up to 7 zero bytes), or a zero size with a zero type (the terminator
// QuickTime writes at the end of a 'udta' list, which also reads a
// zero-filled tail of a file as its end). A size past
// the room is kTruncated with the header still filled in.
inline AtomStatus ReadAtomHeader(std::span<const uint8_t> bytes, uint64_t room, AtomHeader* h) {
  if (room < 8) return AtomStatus::kEnd;
  if (bytes.size() < 8) return AtomStatus::kTruncated;
  const uint32_t size32 = LoadBe32(bytes.data());
  h->type = LoadBe32(bytes.data() + 4);
  h->headerBytes = 8;
  h->size = size32;
  if (size32 == 1) {
    h->headerBytes = 16;
    if (room < 16 || bytes.size() < 16) return AtomStatus::kTruncated;
    h->size = (uint64_t(LoadBe32(bytes.data() + 8)) << 32) | LoadBe32(bytes.data() + 12);
  } else if (size32 == 0) {
    if (h->type == 0) return AtomStatus::kEnd;
    h->size = room;
  }
  if (h->size < h->headerBytes) return AtomStatus::kMalformed;
  if (h->size > room) return AtomStatus::kTruncated;
  return AtomStatus::kOk;
}

// The atom walker: reads the next atom of `parent` and hands out its payload
// as `child` (one level deeper); the parent moves past the whole atom.
inline AtomStatus NextAtom(Reader& parent, uint32_t* type, Reader* child, int maxDepth) {
  AtomHeader h;
  const AtomStatus s = ReadAtomHeader(parent.Rest(), parent.Remaining(), &h);
  if (s != AtomStatus::kOk) return s;
  if (parent.depth() + 1 > maxDepth) return AtomStatus::kTooDeep;
  std::span<const uint8_t> bytes;
  if (!parent.Skip(h.headerBytes) || !parent.Bytes(static_cast<size_t>(h.size - h.headerBytes), &bytes))
    return AtomStatus::kTruncated;
  *type = h.type;
  *child = Reader(bytes, parent.depth() + 1);
  return AtomStatus::kOk;
}

}  // namespace vxqt::engine::parse
