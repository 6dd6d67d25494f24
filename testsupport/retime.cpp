/*
 * Rewrites the time scale of a movie's sound tracks in memory. RetimeSound parses the bytes into a
 * tree of Box values, lets RetimeTrack change 'mdhd', 'stts' and 'elst' of the sound tracks in
 * place, and writes the tree back. Other atoms pass through as leaf bodies, and sizes are computed
 * anew while writing, so a table may grow or shrink. Chunk offsets are not adjusted, which is why
 * the order of 'moov' and 'mdat' is checked before anything is changed.
 */
#include "testsupport/retime.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vxqt::test {
namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v >> 32));
  Put32(p + 4, uint32_t(v));
}

struct Box {
  std::string type;
  std::vector<uint8_t> body;  // leaves only
  std::vector<Box> children;
  bool container = false;
  bool large = false;  // a 64-bit size, kept so that no offset after it moves
};

bool IsContainer(const std::string& t) {
  // Types not listed here are kept as opaque bytes, so a type whose children RetimeTrack has to
  // reach must be listed.
  return t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl" || t == "edts";
}

bool Parse(const uint8_t* p, size_t n, std::vector<Box>* out) {
  size_t at = 0;
  while (at + 8 <= n) {
    uint64_t size = Be32(p + at);
    size_t header = 8;
    if (size == 1) {
      if (at + 16 > n) return false;
      size = Be64(p + at + 8);
      header = 16;
    } else if (size == 0) {
      // Size 0 means the atom reaches to the end of the range; Write gives it an explicit size
      // instead.
      size = n - at;
    }
    if (size < header || size > n - at) return false;
    Box b;
    b.type.assign(reinterpret_cast<const char*>(p + at + 4), 4);
    b.container = IsContainer(b.type);
    b.large = header == 16;
    if (b.container) {
      if (!Parse(p + at + header, size_t(size) - header, &b.children)) return false;
    } else {
      b.body.assign(p + at + header, p + at + size);
    }
    out->push_back(std::move(b));
    at += size_t(size);
  }
  // One to seven leftover bytes fail the parse, since the tree has no place to keep them for
  // Write.
  return at == n;
}

void Write(const std::vector<Box>& boxes, std::vector<uint8_t>* out) {
  for (const Box& b : boxes) {
    const size_t at = out->size();
    out->resize(at + (b.large ? 16 : 8));
    std::memcpy(out->data() + at + 4, b.type.data(), 4);
    if (b.container) {
      Write(b.children, out);
    } else {
      out->insert(out->end(), b.body.begin(), b.body.end());
    }
    // The size is patched in once the body is written, because its length is not known before. It
    // goes through an offset, as the growing vector may have moved.
    if (b.large) {
      Put32(out->data() + at, 1);
      Put64(out->data() + at + 8, out->size() - at);
    } else {
      Put32(out->data() + at, uint32_t(out->size() - at));
    }
  }
}

Box* Find(std::vector<Box>& boxes, const char* type) {
  for (Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

// Rounded to the nearest: t in units of 1/from, in units of 1/to.
int64_t Rescale(int64_t t, int64_t to, int64_t from) { return (2 * t * to + from) / (2 * from); }

bool RetimeTrack(Box& trak, uint32_t scale, Rounding rounding) {
  Box* mdia = Find(trak.children, "mdia");
  if (!mdia) return false;
  Box* hdlr = Find(mdia->children, "hdlr");
  Box* mdhd = Find(mdia->children, "mdhd");
  Box* minf = Find(mdia->children, "minf");
  if (!hdlr || hdlr->body.size() < 12 || std::memcmp(hdlr->body.data() + 8, "soun", 4) != 0) return true;
  if (!mdhd || !minf || mdhd->body.empty()) return false;
  Box* stbl = Find(minf->children, "stbl");
  Box* stts = stbl ? Find(stbl->children, "stts") : nullptr;
  if (!stts || stts->body.size() < 8) return false;
  const bool v1 = mdhd->body[0] == 1;
  uint8_t* m = mdhd->body.data();
  if (mdhd->body.size() < (v1 ? 32u : 20u)) return false;
  const int64_t old = Be32(m + (v1 ? 20 : 12));
  if (old <= 0) return false;

  std::vector<uint32_t> durations;
  const uint8_t* s = stts->body.data();
  const uint32_t runs = Be32(s + 4);
  if (stts->body.size() < 8 + size_t(runs) * 8) return false;
  for (uint32_t r = 0; r < runs; ++r) durations.insert(durations.end(), Be32(s + 8 + 8 * r), Be32(s + 12 + 8 * r));
  int64_t source = 0, placed = 0;
  for (uint32_t& d : durations) {
    source += d;
    // Take eight samples of 1024 from scale 44100 to 600, 13.93 units each. kEachDuration makes
    // every one 14 and ends at 112. kEachTime rounds the running ends to 14, 28, 42, 56, 70, 84,
    // 98 and 111, so the last sample lasts 13 and the error does not add up.
    const int64_t next = rounding == Rounding::kEachTime ? Rescale(source, scale, old) : placed + Rescale(d, scale, old);
    d = uint32_t(next - placed);
    placed = next;
  }
  // Equal neighbours are merged into runs again. One source run can become several: the kEachTime
  // example above gives (7, 14) and (1, 13).
  std::vector<std::pair<uint32_t, uint32_t>> written;
  for (uint32_t d : durations) {
    if (!written.empty() && written.back().second == d) {
      ++written.back().first;
    } else {
      written.emplace_back(1, d);
    }
  }
  // This may move the body, so `s` must not be used from here on; the durations were expanded
  // beforehand.
  stts->body.resize(8 + written.size() * 8);
  Put32(stts->body.data() + 4, uint32_t(written.size()));
  for (size_t r = 0; r < written.size(); ++r) {
    Put32(stts->body.data() + 8 + 8 * r, written[r].first);
    Put32(stts->body.data() + 12 + 8 * r, written[r].second);
  }
  // The duration written is the sum of the rounded durations, not the old duration rescaled, so it
  // agrees with 'stts'.
  if (v1) {
    Put32(m + 20, scale);
    Put64(m + 24, uint64_t(placed));
  } else {
    Put32(m + 12, scale);
    Put32(m + 16, uint32_t(placed));
  }

  if (Box* edts = Find(trak.children, "edts")) {
    if (Box* elst = Find(edts->children, "elst"); elst && elst->body.size() >= 8) {
      uint8_t* e = elst->body.data();
      const bool ev1 = e[0] == 1;
      // An entry is duration, media time and rate: 4 + 4 + 4 bytes in version 0, 8 + 8 + 4 in
      // version 1. The duration counts in the movie's own scale, which stays as it is, so only the
      // media time is rescaled.
      const size_t entry = ev1 ? 20 : 12;
      const uint32_t count = Be32(e + 4);
      if (elst->body.size() < 8 + count * entry) return false;
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* media = e + 8 + i * entry + (ev1 ? 8 : 4);
        const int64_t t = ev1 ? int64_t(Be64(media)) : int64_t(int32_t(Be32(media)));
        // A media time of -1 marks an empty edit and is not a time, so it must stay unscaled.
        if (t < 0) continue;
        if (ev1) {
          Put64(media, uint64_t(Rescale(t, scale, old)));
        } else {
          Put32(media, uint32_t(Rescale(t, scale, old)));
        }
      }
    }
  }
  return true;
}

}  // namespace

std::vector<uint8_t> RetimeSound(const std::vector<uint8_t>& movie, uint32_t scale, Rounding rounding) {
  std::vector<Box> top;
  if (scale == 0 || !Parse(movie.data(), movie.size(), &top)) return {};
  auto moov = std::find_if(top.begin(), top.end(), [](const Box& b) { return b.type == "moov"; });
  auto mdat = std::find_if(top.begin(), top.end(), [](const Box& b) { return b.type == "mdat"; });
  if (moov == top.end() || mdat == top.end() || moov < mdat) return {};
  for (Box& b : moov->children)
    if (b.type == "trak" && !RetimeTrack(b, scale, rounding)) return {};
  std::vector<uint8_t> out;
  Write(top, &out);
  return out;
}

}  // namespace vxqt::test
