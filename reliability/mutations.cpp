#include "reliability/mutations.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace vxqt::reliability {

namespace {

constexpr uint32_t Four(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

uint32_t Get32(const std::vector<uint8_t>& b, uint64_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
uint64_t Get64(const std::vector<uint8_t>& b, uint64_t at) { return uint64_t(Get32(b, at)) << 32 | Get32(b, at + 4); }
void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  if (at + 4 > b.size()) return;
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void Put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) {
  Put32(b, at, uint32_t(v >> 32));
  Put32(b, at + 4, uint32_t(v));
}

bool IsContainer(uint32_t t) {
  static const std::set<uint32_t> kContainers = {Four("moov"), Four("trak"), Four("mdia"), Four("minf"),
                                                 Four("stbl"), Four("edts"), Four("dinf"), Four("udta"),
                                                 Four("mvex"), Four("tref"), Four("clip"), Four("matt"),
                                                 Four("gmhd"), Four("cmov"), Four("wave")};
  return kContainers.count(t) != 0;
}

void Walk(const std::vector<uint8_t>& f, uint64_t begin, uint64_t end, int depth, bool entries,
          std::vector<AtomSpan>* out) {
  uint64_t at = begin;
  while (depth < 16 && at + 8 <= end && out->size() < 100000) {
    AtomSpan a;
    a.offset = at;
    a.depth = depth;
    a.type = Get32(f, at + 4);
    uint64_t size = Get32(f, at);
    if (size == 1) {
      if (at + 16 > end) return;
      size = Get64(f, at + 8);
      a.header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < a.header || size > end - at) return;
    a.size = size;
    out->push_back(a);
    if (!entries) {
      if (IsContainer(a.type)) Walk(f, at + a.header, at + size, depth + 1, false, out);
      // 'stsd': version, flags and a count, then one atom an entry.
      if (a.type == Four("stsd") && size >= a.header + 8) Walk(f, at + a.header + 8, at + size, depth + 1, true, out);
    }
    at += size;
  }
}

// The byte offset of a full atom's entry count (after version and flags).
uint64_t CountField(const AtomSpan& a) {
  if (a.type == Four("stsz") || a.type == Four("stz2")) return a.offset + a.header + 8;
  return a.offset + a.header + 4;
}

bool HasCount(uint32_t t) {
  static const std::set<uint32_t> kTables = {Four("stts"), Four("ctts"), Four("stss"), Four("stsc"),
                                             Four("stsz"), Four("stz2"), Four("stco"), Four("co64"),
                                             Four("elst"), Four("stsd"), Four("dref"), Four("stps"),
                                             Four("sdtp")};
  return kTables.count(t) != 0;
}

std::vector<uint8_t> Nest(uint32_t type, int depth, const std::vector<uint8_t>& inner) {
  const uint64_t total = uint64_t(depth) * 8 + inner.size();
  std::vector<uint8_t> out(total);
  for (int i = 0; i < depth; ++i) {
    Put32(out, uint64_t(i) * 8, uint32_t(total - uint64_t(i) * 8));
    Put32(out, uint64_t(i) * 8 + 4, type);
  }
  std::copy(inner.begin(), inner.end(), out.begin() + depth * 8);
  return out;
}

}  // namespace

std::string FourText(uint32_t type) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = char(type >> (24 - 8 * i));
    s += (c >= 0x20 && c < 0x7F && c != '/' && c != ' ') ? c : '_';
  }
  return s;
}

std::vector<AtomSpan> WalkAtoms(const std::vector<uint8_t>& file) {
  std::vector<AtomSpan> out;
  Walk(file, 0, file.size(), 0, false, &out);
  return out;
}

std::vector<Mutation> MutationsOf(const std::vector<uint8_t>& file, const std::string& label, uint32_t seed) {
  std::vector<Mutation> out;
  const std::vector<AtomSpan> atoms = WalkAtoms(file);
  auto add = [&](std::string name, std::vector<uint8_t> bytes) {
    out.push_back({label + "." + std::move(name), std::move(bytes)});
  };
  auto where = [](const AtomSpan& a) { return FourText(a.type) + "@" + std::to_string(a.offset); };

  const AtomSpan* moov = nullptr;
  for (const AtomSpan& a : atoms)
    if (a.type == Four("moov") && a.depth == 0) moov = &a;

  // Truncations: the first bytes, around every atom boundary, evenly through
  // the movie atom and through the whole file.
  std::set<uint64_t> cuts;
  for (uint64_t n : {0, 1, 4, 7, 8, 9, 12, 15, 16, 24, 32}) cuts.insert(n);
  for (const AtomSpan& a : atoms)
    for (int64_t d : {-1, 0, 1, 8, 12, 16}) cuts.insert(uint64_t(std::max<int64_t>(0, int64_t(a.offset) + d)));
  if (moov)
    for (int i = 1; i < 64; ++i) cuts.insert(moov->offset + moov->size * i / 64);
  for (int i = 1; i < 64; ++i) cuts.insert(file.size() * i / 64);
  cuts.insert(file.size() - 1);
  for (uint64_t c : cuts)
    if (c < file.size()) add("truncate-" + std::to_string(c), std::vector<uint8_t>(file.begin(), file.begin() + c));

  // Flipped bytes inside the movie atom: one, four and sixteen at a time.
  if (moov) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint64_t> pos(moov->offset, moov->offset + moov->size - 1);
    for (int flips : {1, 4, 16}) {
      for (int i = 0; i < 48; ++i) {
        std::vector<uint8_t> b = file;
        for (int k = 0; k < flips; ++k) b[pos(rng)] ^= uint8_t(1u << (rng() % 8)) | uint8_t(rng() % 2 ? 0x80 : 0);
        add("flip" + std::to_string(flips) + "-" + std::to_string(i), std::move(b));
      }
    }
  }

  // Sizes that lie: huge, zero (to the end), one (a 64-bit size follows),
  // too small for the header, one byte too many.
  for (const AtomSpan& a : atoms) {
    if (a.header != 8) continue;
    const std::pair<const char*, uint32_t> lies[] = {{"max", 0xFFFFFFFFu}, {"int-max", 0x7FFFFFFFu}, {"zero", 0},
                                                     {"one", 1}, {"seven", 7}, {"plus1", uint32_t(a.size + 1)}};
    for (auto [what, value] : lies) {
      std::vector<uint8_t> b = file;
      Put32(b, a.offset, value);
      add("size-" + std::string(what) + "-" + where(a), std::move(b));
    }
    if (a.depth > 0) {
      // A 64-bit size of 2^63 in place of the first 8 bytes of the body.
      std::vector<uint8_t> b = file;
      Put32(b, a.offset, 1);
      Put64(b, a.offset + 8, uint64_t(1) << 63);
      add("size64-huge-" + where(a), std::move(b));
    }
  }

  // Counts that lie: every table claims far more entries than it holds.
  for (const AtomSpan& a : atoms) {
    if (!HasCount(a.type) || CountField(a) + 4 > a.offset + a.size) continue;
    const uint32_t real = Get32(file, CountField(a));
    const std::pair<const char*, uint32_t> lies[] = {
        {"max", 0xFFFFFFFFu}, {"2e28", 0x10000000u}, {"plus1", real + 1}, {"zero", 0}};
    for (auto [what, value] : lies) {
      std::vector<uint8_t> b = file;
      Put32(b, CountField(a), value);
      add("count-" + std::string(what) + "-" + where(a), std::move(b));
    }
    // Sample sizes and chunk offsets that point far past the file.
    if ((a.type == Four("stsz") || a.type == Four("stco")) && real > 0) {
      const uint64_t first = CountField(a) + 4;
      if (first + 4 <= a.offset + a.size) {
        std::vector<uint8_t> b = file;
        Put32(b, first, 0xFFFFFFF0u);
        add("entry-huge-" + where(a), std::move(b));
      }
    }
  }

  // Time scales of 0 and durations of the largest value, in 'mvhd' and 'mdhd'.
  for (const AtomSpan& a : atoms) {
    if (a.type != Four("mvhd") && a.type != Four("mdhd")) continue;
    if (a.offset + a.header + 1 > file.size()) continue;
    const bool v1 = file[a.offset + a.header] == 1;
    const uint64_t scale = a.offset + a.header + (v1 ? 20 : 12);
    if (scale + 12 > a.offset + a.size) continue;
    std::vector<uint8_t> b = file;
    Put32(b, scale, 0);
    add("timescale0-" + where(a), std::move(b));
    b = file;
    Put32(b, scale, 1);
    add("timescale1-" + where(a), std::move(b));
    b = file;
    if (v1) {
      Put64(b, scale + 4, ~uint64_t(0));
    } else {
      Put32(b, scale + 4, 0xFFFFFFFFu);
    }
    add("duration-max-" + where(a), std::move(b));
  }

  // Edit lists with negative and huge entries.
  for (const AtomSpan& a : atoms) {
    if (a.type != Four("elst") || a.offset + a.header + 8 > file.size()) continue;
    const bool v1 = file[a.offset + a.header] == 1;
    const uint64_t entry = a.offset + a.header + 8;
    const uint64_t width = v1 ? 20 : 12;
    if (entry + width > a.offset + a.size) continue;
    struct Lie {
      const char* what;
      uint64_t duration, mediaTime;
      uint32_t rate;
    };
    const Lie lies[] = {{"duration-max", ~uint64_t(0), 0, 0x10000},
                        {"duration-int-max", 0x7FFFFFFF, 0, 0x10000},
                        {"media-minus2", 1000, uint64_t(-2), 0x10000},
                        {"media-min", 1000, v1 ? uint64_t(1) << 63 : 0x80000000u, 0x10000},
                        {"media-huge", 1000, v1 ? ~uint64_t(0) >> 1 : 0x7FFFFFFF, 0x10000},
                        {"all-empty", 0x7FFFFFFF, ~uint64_t(0), 0x10000},
                        {"rate-zero", 1000, 0, 0},
                        {"rate-negative", 1000, 0, 0xFFFF0000u}};
    for (const Lie& l : lies) {
      std::vector<uint8_t> b = file;
      if (v1) {
        Put64(b, entry, l.duration);
        Put64(b, entry + 8, l.mediaTime);
        Put32(b, entry + 16, l.rate);
      } else {
        Put32(b, entry, uint32_t(l.duration));
        Put32(b, entry + 4, uint32_t(l.mediaTime));
        Put32(b, entry + 8, l.rate);
      }
      add("elst-" + std::string(l.what) + "-" + where(a), std::move(b));
    }
  }

  // Nesting deeper than any real file: the movie atom's first track inside
  // chains of containers, and chains of empty containers on their own.
  if (moov) {
    const AtomSpan* trak = nullptr;
    for (const AtomSpan& a : atoms)
      if (a.type == Four("trak") && !trak) trak = &a;
    for (int depth : {64, 1000, 100000}) {
      for (uint32_t kind : {Four("trak"), Four("moov"), Four("udta"), Four("edts")}) {
        std::vector<uint8_t> inner;
        if (trak) inner.assign(file.begin() + trak->offset, file.begin() + trak->offset + trak->size);
        const std::vector<uint8_t> chain = Nest(kind, depth, inner);
        // The chain goes first in the movie atom, whose size grows to hold it.
        std::vector<uint8_t> b(file.begin(), file.begin() + moov->offset + moov->header);
        b.insert(b.end(), chain.begin(), chain.end());
        b.insert(b.end(), file.begin() + moov->offset + moov->header, file.end());
        if (moov->header == 8) Put32(b, moov->offset, uint32_t(moov->size + chain.size()));
        // Chunk offsets after the movie atom move; a movie whose data comes
        // later is broken beyond nesting, which is fine for this case.
        add("nest-" + FourText(kind) + "-" + std::to_string(depth), std::move(b));
      }
    }
  }
  return out;
}

}  // namespace vxqt::reliability
