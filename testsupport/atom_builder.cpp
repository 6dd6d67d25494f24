/*
 * Turns trees of movie atoms into big-endian bytes, and test descriptions of tracks into whole
 * movie files. An Atom gathers bytes and child atoms in call order, and Build() turns the tree
 * into bytes, working out sizes from the inside out. For a movie, LayOut first places each track's
 * samples in chunks, MoovFrom then writes tables pointing at those chunks, and the data is
 * appended in the same track order. Chunk offsets are absolute file positions, so a movie atom
 * that precedes its data is built twice: once to learn its size, once with the real offsets.
 */
#include "testsupport/atom_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "testsupport/ffmpeg_fixture.h"

namespace vxqt::test {

// Packs four characters with the first in the top byte, so "moov" gives 0x6D6F6F76 and Put32
// writes it back in reading order. The step through uint8_t keeps characters above 0x7F from
// sign-extending over their neighbours. `four` must have four readable characters.
uint32_t Fcc(const char* four) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(four[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(four[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(four[2])) << 8) | static_cast<uint8_t>(four[3]);
}

namespace {
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}
}  // namespace

Atom::Atom(const char* type) : m_type(Fcc(type)) {}
Atom::Atom(uint32_t type) : m_type(type) {}

// Gives the byte run that the next field goes into. A new run starts when there is none or when
// the last part is a child, so U32, Add, U8 makes three parts and the late byte lands after the
// child. The reference holds only until m_parts grows.
std::vector<uint8_t>& Atom::Tail() {
  if (m_parts.empty() || !m_parts.back().child.empty()) m_parts.push_back(Part{});
  return m_parts.back().bytes;
}

Atom& Atom::U8(uint8_t v) {
  Tail().push_back(v);
  return *this;
}
Atom& Atom::U16(uint16_t v) {
  auto& t = Tail();
  t.push_back(static_cast<uint8_t>(v >> 8));
  t.push_back(static_cast<uint8_t>(v));
  return *this;
}
Atom& Atom::U24(uint32_t v) {
  auto& t = Tail();
  t.push_back(static_cast<uint8_t>(v >> 16));
  t.push_back(static_cast<uint8_t>(v >> 8));
  t.push_back(static_cast<uint8_t>(v));
  return *this;
}
Atom& Atom::U32(uint32_t v) {
  Put32(Tail(), v);
  return *this;
}
Atom& Atom::U64(uint64_t v) {
  Put64(Tail(), v);
  return *this;
}
// Sends the bit pattern of the double through U64, which makes it big-endian whatever the host's
// order.
Atom& Atom::F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return U64(bits);
}
// 16.16 fixed point, rounded to nearest: the cast cuts toward zero, so the half added takes the
// sign of the value. 72 becomes 0x00480000.
Atom& Atom::Fixed16(double v) { return S32(static_cast<int32_t>(v * 65536.0 + (v >= 0 ? 0.5 : -0.5))); }
Atom& Atom::Four(const char* four) { return U32(Fcc(four)); }
Atom& Atom::Zeros(size_t n) {
  Tail().insert(Tail().end(), n, 0);
  return *this;
}
Atom& Atom::Raw(const std::vector<uint8_t>& bytes) {
  auto& t = Tail();
  t.insert(t.end(), bytes.begin(), bytes.end());
  return *this;
}
Atom& Atom::Raw(const void* data, size_t n) {
  auto& t = Tail();
  const auto* p = static_cast<const uint8_t*>(data);
  t.insert(t.end(), p, p + n);
  return *this;
}
// A length byte and then the text. With fieldBytes 0 the text may have 255 bytes and gets no
// padding; otherwise the whole field takes fieldBytes, length byte included, and longer text is
// cut. An empty string in a field of 32 gives a zero length and 31 zeros.
Atom& Atom::PascalString(const std::string& s, size_t fieldBytes) {
  const size_t n = std::min<size_t>(s.size(), fieldBytes ? fieldBytes - 1 : 255);
  U8(static_cast<uint8_t>(n));
  Raw(s.data(), n);
  if (fieldBytes > n + 1) Zeros(fieldBytes - n - 1);
  return *this;
}
Atom& Atom::FullHeader(uint8_t version, uint32_t flags) {
  U8(version);
  return U24(flags);
}
// Stores a copy of the child, so changes made to it after this call do not reach the parent. A
// part holds either a child or bytes, which is how Tail and Build tell them apart.
Atom& Atom::Add(const Atom& child) {
  Part p;
  p.child.push_back(child);
  m_parts.push_back(std::move(p));
  return *this;
}
// Makes the header claim `size` while the body is still written in full. The size form is a single
// field, shared by the four setters from here to SizeToEnd, so the last one called decides.
Atom& Atom::LieSize(uint32_t size) {
  m_form = SizeForm::kLie32;
  m_lie = size;
  return *this;
}
Atom& Atom::Size64() {
  m_form = SizeForm::k64;
  return *this;
}
Atom& Atom::Lie64(uint64_t size) {
  m_form = SizeForm::kLie64;
  m_lie = size;
  return *this;
}
// A size field of 0 says that the atom runs to the end of the file, so a reader takes whatever
// follows as part of it.
Atom& Atom::SizeToEnd() {
  m_form = SizeForm::kZero;
  return *this;
}

// Children are built before the header because the size covers them. A body of 4 bytes gives a
// size of 12 with the short header and 20 with the wide one.
std::vector<uint8_t> Atom::Build() const {
  std::vector<uint8_t> body;
  for (const Part& p : m_parts) {
    if (p.child.empty()) {
      body.insert(body.end(), p.bytes.begin(), p.bytes.end());
    } else {
      const auto c = p.child.front().Build();
      body.insert(body.end(), c.begin(), c.end());
    }
  }
  std::vector<uint8_t> out;
  const bool wide = m_form == SizeForm::k64 || m_form == SizeForm::kLie64;
  const uint64_t total = body.size() + (wide ? 16 : 8);
  switch (m_form) {
    case SizeForm::kTrue: Put32(out, static_cast<uint32_t>(total)); break;
    case SizeForm::kLie32: Put32(out, static_cast<uint32_t>(m_lie)); break;
    case SizeForm::kZero: Put32(out, 0); break;
    // A size field of 1 announces the 64-bit size, which must come after the type, hence the
    // separate writes below.
    case SizeForm::k64:
    case SizeForm::kLie64: Put32(out, 1); break;
  }
  Put32(out, m_type);
  if (m_form == SizeForm::k64) Put64(out, total);
  if (m_form == SizeForm::kLie64) Put64(out, m_lie);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- Header atoms ------------------------------------------------------------
Atom Ftyp(const char* brand) {
  Atom a("ftyp");
  a.Four(brand).U32(0x200).Four(brand);
  return a;
}

namespace {
void PutMatrix(Atom& a, const Matrix& m) {
  for (int k = 0; k < 9; ++k) a.S32(m.v[k]);
}
}  // namespace

// Version 1 widens the two dates and the duration to 64 bits; with any other version the duration
// is cut to 32. The dates are zero, so the same input gives the same bytes. Version 0 comes to 108
// bytes with its header.
Atom Mvhd(uint32_t timeScale, uint64_t duration, uint8_t version, uint32_t nextTrackId) {
  Atom a("mvhd");
  a.FullHeader(version, 0);
  if (version == 1) {
    a.U64(0).U64(0).U32(timeScale).U64(duration);
  } else {
    a.U32(0).U32(0).U32(timeScale).U32(static_cast<uint32_t>(duration));
  }
  a.U32(0x10000).U16(0x100).Zeros(10);  // rate 1.0, volume 1.0
  PutMatrix(a, Matrix{});
  a.Zeros(24);  // preview, poster, selection, current time
  a.U32(nextTrackId);
  return a;
}

Atom Tkhd(uint32_t trackId, uint64_t duration, double width, double height, bool enabled, uint8_t version,
          const Matrix& matrix, int16_t alternateGroup) {
  Atom a("tkhd");
  // Bit 0 is "enabled" and bit 1 "used in the movie", so a disabled track still counts as part of
  // the movie.
  a.FullHeader(version, enabled ? 0x3 : 0x2);
  if (version == 1) {
    a.U64(0).U64(0).U32(trackId).U32(0).U64(duration);
  } else {
    a.U32(0).U32(0).U32(trackId).U32(0).U32(static_cast<uint32_t>(duration));
  }
  a.Zeros(8).U16(0).U16(static_cast<uint16_t>(alternateGroup)).U16(0).U16(0);  // reserved, layer, alternate group, volume, reserved
  PutMatrix(a, matrix);
  a.Fixed16(width).Fixed16(height);
  return a;
}

Atom Mdhd(uint32_t timeScale, uint64_t duration, uint8_t version) {
  Atom a("mdhd");
  a.FullHeader(version, 0);
  if (version == 1) {
    a.U64(0).U64(0).U32(timeScale).U64(duration);
  } else {
    a.U32(0).U32(0).U32(timeScale).U32(static_cast<uint32_t>(duration));
  }
  // Three letters of 5 bits, each less 0x60: u=21, n=14, d=4 gives 21*1024 + 14*32 + 4 = 0x55C4.
  a.U16(0x55C4).U16(0);  // language 'und', quality
  return a;
}

Atom Hdlr(const char* componentType, const char* subtype, const std::string& name) {
  Atom a("hdlr");
  // The name is a counted string, as QuickTime has it, and not a zero-terminated one.
  a.FullHeader(0, 0).Four(componentType).Four(subtype).Four("appl").U32(0).U32(0).PascalString(name);
  return a;
}

// --- Sample descriptions ---------------------------------------------------
Atom ImageEntry(const char* format, uint16_t width, uint16_t height, uint16_t depth,
                const std::vector<Atom>& extensions, uint16_t dataRefIndex) {
  Atom a(format);
  a.Zeros(6).U16(dataRefIndex);
  a.U16(0).U16(0).Four("appl").U32(0).U32(512);  // version, revision, vendor, temporal, spatial quality
  // After the size come 72 dpi both ways, a data size of 0 and one frame per sample.
  a.U16(width).U16(height).Fixed16(72).Fixed16(72).U32(0).U16(1);
  // The compressor name takes a fixed 32 bytes even when empty, and -1 means no colour table. With
  // these the entry is 86 bytes long, where the extensions begin.
  a.PascalString("", 32).U16(depth).S16(-1);
  for (const Atom& e : extensions) a.Add(e);
  return a;
}

Atom SoundEntry(const char* format, const SoundEntryFields& f, const std::vector<Atom>& extensions) {
  Atom a(format);
  a.Zeros(6).U16(f.dataRefIndex);
  a.S16(f.version).U16(0).U32(0);
  if (f.version == 2) {
    // In version 2 the old fields hold fixed values and the real ones follow. The 72 is the length
    // of the entry up to its extensions, header included, so it must change if a field here does.
    a.S16(3).S16(16).S16(-2).S16(0).U32(0x10000).U32(72);
    a.F64(f.sampleRate).U32(f.v2Channels).U32(0x7F000000).U32(f.v2Bits).U32(f.v2Flags);
    a.U32(f.v2BytesPerPacket).U32(f.v2FramesPerPacket);
  } else {
    a.S16(f.channels).S16(f.sampleSize).S16(f.compressionId).S16(f.packetSize);
    // Unsigned on purpose: 44100 * 65536 is above the int32_t range that Fixed16 goes through.
    // Rates must stay below 65536.
    a.U32(static_cast<uint32_t>(f.sampleRate * 65536.0 + 0.5));
    if (f.version == 1) a.U32(f.samplesPerPacket).U32(f.bytesPerPacket).U32(f.bytesPerFrame).U32(f.bytesPerSample);
  }
  for (const Atom& e : extensions) a.Add(e);
  return a;
}

Atom Stsd(const std::vector<Atom>& entries) {
  Atom a("stsd");
  a.FullHeader(0, 0).U32(static_cast<uint32_t>(entries.size()));
  for (const Atom& e : entries) a.Add(e);
  return a;
}

Atom Chan(uint32_t tag, uint32_t bitmap, const std::vector<ChannelDesc>& descs) {
  Atom a("chan");
  a.FullHeader(0, 0).U32(tag).U32(bitmap).U32(static_cast<uint32_t>(descs.size()));
  for (const ChannelDesc& d : descs) {
    a.U32(d.label).U32(d.flags);
    // Coordinates are 32-bit floats; copying the bits into an integer lets U32 put them in
    // big-endian order.
    for (float c : d.coords) {
      uint32_t bits;
      std::memcpy(&bits, &c, 4);
      a.U32(bits);
    }
  }
  return a;
}

// --- Sample tables -----------------------------------------------------------
Atom Stts(const std::vector<TimeRun>& runs) {
  Atom a("stts");
  a.FullHeader(0, 0).U32(static_cast<uint32_t>(runs.size()));
  for (const TimeRun& r : runs) a.U32(r.count).S32(r.value);
  return a;
}

// The version changes only the header. Offsets are written with the same 32 bits either way, and
// it is the reader who takes them as signed or not.
Atom Ctts(const std::vector<TimeRun>& runs, uint8_t version) {
  Atom a("ctts");
  a.FullHeader(version, 0).U32(static_cast<uint32_t>(runs.size()));
  for (const TimeRun& r : runs) a.U32(r.count).S32(r.value);
  return a;
}

Atom Stss(const std::vector<uint32_t>& syncNumbers) {
  Atom a("stss");
  a.FullHeader(0, 0).U32(static_cast<uint32_t>(syncNumbers.size()));
  for (uint32_t n : syncNumbers) a.U32(n);
  return a;
}

Atom Stsc(const std::vector<ChunkRun>& runs) {
  Atom a("stsc");
  a.FullHeader(0, 0).U32(static_cast<uint32_t>(runs.size()));
  for (const ChunkRun& r : runs) a.U32(r.firstChunk).U32(r.samplesPerChunk).U32(r.descIndex);
  return a;
}

// With a non-zero constantSize the table is left out and `sizes` is ignored. `count` is written as
// passed, not taken from the length of `sizes`.
Atom Stsz(uint32_t constantSize, uint32_t count, const std::vector<uint32_t>& sizes) {
  Atom a("stsz");
  a.FullHeader(0, 0).U32(constantSize).U32(count);
  if (constantSize == 0)
    for (uint32_t s : sizes) a.U32(s);
  return a;
}

Atom Stz2(uint8_t fieldBits, const std::vector<uint32_t>& sizes) {
  Atom a("stz2");
  a.FullHeader(0, 0).U24(0).U8(fieldBits).U32(static_cast<uint32_t>(sizes.size()));
  // Two sizes share a byte, the first in the high half, and an odd last one is padded with zero:
  // 3, 5, 7 becomes 0x35 0x70. Larger values lose their upper bits.
  if (fieldBits == 4) {
    for (size_t i = 0; i < sizes.size(); i += 2)
      a.U8(static_cast<uint8_t>(((sizes[i] & 0xF) << 4) | (i + 1 < sizes.size() ? (sizes[i + 1] & 0xF) : 0)));
  } else {
    for (uint32_t s : sizes) fieldBits == 8 ? a.U8(static_cast<uint8_t>(s)) : a.U16(static_cast<uint16_t>(s));
  }
  return a;
}

Atom Stco(const std::vector<uint32_t>& offsets) {
  Atom a("stco");
  a.FullHeader(0, 0).U32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t o : offsets) a.U32(o);
  return a;
}

Atom Co64(const std::vector<uint64_t>& offsets) {
  Atom a("co64");
  a.FullHeader(0, 0).U32(static_cast<uint32_t>(offsets.size()));
  for (uint64_t o : offsets) a.U64(o);
  return a;
}

// Version 1 widens the duration and media time but not the rate. The media time is signed because
// -1 marks an empty edit.
Atom Elst(const std::vector<EditEntry>& edits, uint8_t version) {
  Atom a("elst");
  a.FullHeader(version, 0).U32(static_cast<uint32_t>(edits.size()));
  for (const EditEntry& e : edits) {
    if (version == 1) {
      a.U64(static_cast<uint64_t>(e.duration)).S64(e.mediaTime).S32(e.rate);
    } else {
      a.U32(static_cast<uint32_t>(e.duration)).S32(static_cast<int32_t>(e.mediaTime)).S32(e.rate);
    }
  }
  return a;
}

Atom Edts(const std::vector<EditEntry>& edits, uint8_t version) {
  Atom a("edts");
  a.Add(Elst(edits, version));
  return a;
}

// Flag 1 says the media is in the same file as the movie, so no alias record follows. The other
// two reference makers clear it and carry a location.
Atom DrefSelf() {
  Atom a("alis");
  a.FullHeader(0, 1);
  return a;
}

Atom DrefUrl(const std::string& location) {
  Atom a("url ");
  a.FullHeader(0, 0).Raw(location.data(), location.size()).U8(0);
  return a;
}

Atom DrefAlias(const std::vector<uint8_t>& aliasRecord) {
  Atom a("alis");
  a.FullHeader(0, 0).Raw(aliasRecord);
  return a;
}

Atom Dinf(const std::vector<Atom>& entries) {
  Atom dref("dref");
  dref.FullHeader(0, 0).U32(static_cast<uint32_t>(entries.size()));
  for (const Atom& e : entries) dref.Add(e);
  Atom a("dinf");
  a.Add(dref);
  return a;
}

Atom Mdat(const std::vector<uint8_t>& bytes) {
  Atom a("mdat");
  a.Raw(bytes);
  return a;
}

// --- Whole movies ------------------------------------------------------------
namespace {

// What LayOut hands on: the tables in BuildTrak use the offsets and runs, and the movie builders
// append the bytes.
struct Layout {
  std::vector<uint8_t> bytes;         // the track's sample data as laid out
  std::vector<uint64_t> chunkOffsets;  // relative to the track's first byte
  std::vector<ChunkRun> runs;
  uint64_t sampleCount = 0;
};

// A non-zero constantSize takes precedence over `sizes`, here and in SampleSize, so the two must
// agree on that test. SampleSize needs an index below this count.
uint64_t SampleCount(const TrackSpec& t) { return t.constantSize ? t.constantCount : t.sizes.size(); }
uint32_t SampleSize(const TrackSpec& t, uint64_t i) { return t.constantSize ? t.constantSize : t.sizes[i]; }

// Splits a track's samples into chunks and makes their bytes. Chunk runs given in the spec are
// used as they are; otherwise they come from samplesPerChunk, with 0 taken as 1.
Layout LayOut(const TrackSpec& t) {
  Layout l;
  l.sampleCount = SampleCount(t);
  std::vector<ChunkRun> runs = t.chunkRuns;
  if (runs.empty()) {
    const uint32_t spc = std::max<uint32_t>(1, t.samplesPerChunk);
    runs.push_back(ChunkRun{1, spc, 1});
    // Ten samples at 4 per chunk give full = 2, so the runs are 4 from chunk 1 and 2 from chunk 3.
    // Three samples give full = 0, and the first run is cut to 3 instead. Eight need no second
    // run.
    const uint64_t full = l.sampleCount / spc;
    if (l.sampleCount % spc != 0 && full > 0)
      runs.push_back(ChunkRun{static_cast<uint32_t>(full + 1), static_cast<uint32_t>(l.sampleCount % spc), 1});
    else if (full == 0 && l.sampleCount > 0)
      runs[0].samplesPerChunk = static_cast<uint32_t>(l.sampleCount);
  }
  l.runs = runs;
  // Chunks until every sample is placed.
  uint64_t placed = 0, chunk = 1;
  size_t run = 0;
  while (placed < l.sampleCount) {
    while (run + 1 < runs.size() && runs[run + 1].firstChunk <= chunk) ++run;
    // A run holds until the next one's first chunk, and the last run holds for all the chunks
    // after it.
    const uint32_t spc = runs[run].samplesPerChunk;
    // A run of no samples would never move `placed` forward and the loop would not end. The
    // samples left over then get no chunk.
    if (spc == 0) break;
    l.chunkOffsets.push_back(l.bytes.size());
    const size_t chunkIndex = static_cast<size_t>(chunk - 1);
    uint64_t bytes = 0;
    // The last chunk may hold fewer samples than its run says, so the sum stops at the sample
    // count.
    for (uint64_t k = 0; k < spc && placed + k < l.sampleCount; ++k) bytes += SampleSize(t, placed + k);
    // A length given for the chunk replaces the sum, which lets its bytes disagree with the sample
    // sizes. Later chunks move accordingly.
    if (chunkIndex < t.chunkBytes.size()) bytes = t.chunkBytes[chunkIndex];
    const size_t start = l.bytes.size();
    for (uint64_t i = 0; i < bytes; ++i) {
      const size_t at = start + static_cast<size_t>(i);
      // Given data is indexed from the start of the track, not of the chunk. Past its end a
      // repeatable pattern takes over: chunk 1 starts 7, 8, 9 and chunk 2 starts 14, 15, 16.
      l.bytes.push_back(at < t.data.size() ? t.data[at] : static_cast<uint8_t>((chunk * 7 + i) & 0xFF));
    }
    placed += spc;
    ++chunk;
  }
  return l;
}

// A duration of zero or more in the spec wins, even if it contradicts the time runs. Otherwise 100
// samples of 40 and one of 20 add up to 4020.
int64_t MediaDuration(const TrackSpec& t) {
  if (t.mediaDuration >= 0) return t.mediaDuration;
  int64_t d = 0;
  for (const TimeRun& r : t.durations) d += static_cast<int64_t>(r.count) * r.value;
  return d;
}

int64_t TrackMovieDuration(const TrackSpec& t, uint32_t movieScale) {
  // Edit durations are already in the movie's time scale, so they are summed without conversion.
  if (!t.edits.empty()) {
    int64_t d = 0;
    for (const EditEntry& e : t.edits) d += e.duration;
    return d;
  }
  // Keeps a track with time scale 0 from dividing by zero below. The conversion rounds down: 1001
  // units at 30000 per second are 20 in a movie of scale 600.
  if (t.mediaTimeScale == 0) return 0;
  return MediaDuration(t) * movieScale / t.mediaTimeScale;
}

// `base` is the file position of the track's first data byte; the layout's offsets are relative to
// it.
Atom BuildTrak(const TrackSpec& t, size_t index, uint32_t movieScale, uint64_t base, const Layout& l) {
  // A track without an id gets its position counted from 1. BuildFragmentedMovie repeats this rule
  // to match trex and traf atoms to tracks, so both must change together.
  const uint32_t id = t.trackId ? t.trackId : static_cast<uint32_t>(index + 1);
  Atom trak("trak");
  trak.Add(Tkhd(id, static_cast<uint64_t>(TrackMovieDuration(t, movieScale)), t.width, t.height, t.enabled, 0, t.matrix,
                    t.alternateGroup));
  if (!t.edits.empty()) trak.Add(Edts(t.edits));
  Atom mdia("mdia");
  mdia.Add(Mdhd(t.mediaTimeScale, static_cast<uint64_t>(MediaDuration(t))));
  mdia.Add(Hdlr("mhlr", t.handler, std::string(t.handler) + " handler"));
  Atom minf("minf");
  if (std::strcmp(t.handler, "vide") == 0) {
    Atom vmhd("vmhd");
    vmhd.FullHeader(0, 1).Zeros(8);
    minf.Add(vmhd);
  } else if (std::strcmp(t.handler, "soun") == 0) {
    Atom smhd("smhd");
    smhd.FullHeader(0, 0).Zeros(4);
    minf.Add(smhd);
  }
  minf.Add(Dinf(t.drefEntries.empty() ? std::vector<Atom>{DrefSelf()} : t.drefEntries));
  Atom stbl("stbl");
  stbl.Add(Stsd(t.descriptions));
  stbl.Add(Stts(t.durations));
  if (!t.compositionOffsets.empty()) stbl.Add(Ctts(t.compositionOffsets));
  // Left out when empty, which tells a reader that every sample is a sync sample.
  if (!t.syncSamples.empty()) stbl.Add(Stss(t.syncSamples));
  stbl.Add(Stsc(l.runs));
  if (t.stz2) {
    uint32_t largest = 0;
    for (uint32_t s : t.sizes) largest = std::max(largest, s);
    // Picks the narrowest field that holds the largest size: 15 fits 4 bits, 255 fits 8, and 256
    // needs 16.
    stbl.Add(Stz2(largest < 16 ? 4 : largest < 256 ? 8 : 16, t.sizes));
  } else {
    stbl.Add(Stsz(t.constantSize, static_cast<uint32_t>(SampleCount(t)), t.sizes));
  }
  if (t.co64) {
    std::vector<uint64_t> offsets;
    for (uint64_t o : l.chunkOffsets) offsets.push_back(base + o);
    stbl.Add(Co64(offsets));
  } else {
    std::vector<uint32_t> offsets;
    for (uint64_t o : l.chunkOffsets) offsets.push_back(static_cast<uint32_t>(base + o));
    stbl.Add(Stco(offsets));
  }
  for (const Atom& a : t.extraStbl) stbl.Add(a);
  // Add copies, so each container must be complete before it goes into its parent: stbl, then
  // minf, mdia and trak.
  minf.Add(stbl);
  mdia.Add(minf);
  trak.Add(mdia);
  return trak;
}

// Needs one layout per track, in track order. A negative duration in the spec means that of the
// longest track.
Atom MoovFrom(const MovieSpec& spec, uint64_t dataStart, const std::vector<Layout>& layouts) {
  int64_t duration = spec.duration;
  if (duration < 0) {
    duration = 0;
    for (const TrackSpec& t : spec.tracks) duration = std::max(duration, TrackMovieDuration(t, spec.timeScale));
  }
  Atom moov("moov");
  moov.Add(Mvhd(spec.timeScale, static_cast<uint64_t>(duration), spec.mvhdVersion,
                static_cast<uint32_t>(spec.tracks.size() + 1)));
  uint64_t base = dataStart;
  for (size_t i = 0; i < spec.tracks.size(); ++i) {
    moov.Add(BuildTrak(spec.tracks[i], i, spec.timeScale, base, layouts[i]));
    // Tracks lie end to end, so the next begins where this one's bytes stop. The callers must
    // append the data in the same order or the offsets point into the wrong track.
    base += layouts[i].bytes.size();
  }
  return moov;
}

// A zlib stream of stored (uncompressed) deflate blocks: valid for any
// inflater, and needs no zlib here.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& raw) {
  // The two header bytes, read as one big-endian number, must divide by 31: 0x7801 is 31 * 991.
  std::vector<uint8_t> out = {0x78, 0x01};
  size_t pos = 0;
  // Runs at least once, because even empty input needs a final block. The length field has 16
  // bits, so 70000 bytes become blocks of 65535 and 4465, each with its length and the complement
  // of it, low byte first.
  do {
    const size_t n = std::min<size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
    pos += n;
  } while (pos < raw.size());
  // Adler-32 of the uncompressed bytes. Unlike the block lengths it is stored high byte first.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Put32(out, (b << 16) | a);
  return out;
}

// The inflated size counts the whole moov atom with its header, since that is what the stream
// unpacks to.
Atom Compress(const Atom& moov) {
  const auto raw = moov.Build();
  return CompressedMoov(ZlibStored(raw), static_cast<uint32_t>(raw.size()));
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

// The data and the inflated size are written as passed, with no check that they match.
Atom CompressedMoov(const std::vector<uint8_t>& zlibData, uint32_t inflatedSize, const char* method) {
  Atom dcom("dcom");
  dcom.Four(method);
  Atom cmvd("cmvd");
  cmvd.U32(inflatedSize).Raw(zlibData);
  Atom cmov("cmov");
  cmov.Add(dcom).Add(cmvd);
  Atom outer("moov");
  outer.Add(cmov);
  return outer;
}

// For callers that place the sample data themselves: dataStart is the file position where the
// first track's bytes will go.
Atom BuildMoov(const MovieSpec& spec, uint64_t dataStart) {
  std::vector<Layout> layouts;
  for (const TrackSpec& t : spec.tracks) layouts.push_back(LayOut(t));
  return MoovFrom(spec, dataStart, layouts);
}

// Appends one entry per track to sampleBytes, if given, without clearing what is there.
std::vector<uint8_t> BuildMovie(const MovieSpec& spec, std::vector<std::vector<uint8_t>>* sampleBytes) {
  std::vector<Layout> layouts;
  std::vector<uint8_t> data;
  for (const TrackSpec& t : spec.tracks) {
    layouts.push_back(LayOut(t));
    Append(data, layouts.back().bytes);
    if (sampleBytes) sampleBytes->push_back(layouts.back().bytes);
  }
  Atom mdat = Mdat(data);
  if (spec.mdat64) mdat.Size64();
  if (spec.mdatToEnd) mdat.SizeToEnd();
  const uint64_t mdatHeader = spec.mdat64 ? 16 : 8;
  const auto ftyp = Ftyp().Build();
  std::vector<uint8_t> out = ftyp;
  // compressMoov overrides moovFirst: a compressed movie atom goes after the data.
  if (spec.moovFirst && !spec.compressMoov) {
    // The movie atom's size does not depend on the offsets it holds.
    const size_t moovSize = MoovFrom(spec, 0, layouts).Build().size();
    // With a 20-byte ftyp, a moov of 600 and a short mdat header, the data starts at 628.
    const uint64_t dataStart = ftyp.size() + moovSize + mdatHeader;
    Append(out, MoovFrom(spec, dataStart, layouts).Build());
    Append(out, mdat.Build());
    return out;
  }
  const uint64_t dataStart = ftyp.size() + mdatHeader;
  Append(out, mdat.Build());
  Atom moov = MoovFrom(spec, dataStart, layouts);
  Append(out, (spec.compressMoov ? Compress(moov) : moov).Build());
  return out;
}

Atom Mehd(uint64_t fragmentDuration, uint8_t version) {
  Atom a("mehd");
  a.FullHeader(version, 0);
  if (version == 1) a.U64(fragmentDuration);
  else a.U32(static_cast<uint32_t>(fragmentDuration));
  return a;
}

// The defaults that a track's fragments fall back on for whatever their own headers leave out.
Atom Trex(uint32_t trackId, uint32_t descIndex, uint32_t duration, uint32_t size, uint32_t flags) {
  Atom a("trex");
  a.FullHeader(0, 0).U32(trackId).U32(descIndex).U32(duration).U32(size).U32(flags);
  return a;
}

Atom Tfdt(uint64_t baseMediaDecodeTime, uint8_t version) {
  Atom a("tfdt");
  a.FullHeader(version, 0);
  if (version == 1) a.U64(baseMediaDecodeTime);
  else a.U32(static_cast<uint32_t>(baseMediaDecodeTime));
  return a;
}

namespace {

// One traf's data: its samples' sizes summed, its bytes given or patterned.
std::vector<uint8_t> TrafData(const TrafSpec& t, size_t seed) {
  // Sample sizes alone fix the length, whether or not the trun writes them. Given data that is
  // longer is cut, and shorter data is filled up with a pattern that depends on the seed.
  uint64_t bytes = 0;
  for (const TrunSpec& r : t.runs)
    for (const FragmentSample& s : r.samples) bytes += s.size;
  std::vector<uint8_t> out(static_cast<size_t>(bytes));
  for (size_t i = 0; i < out.size(); ++i) out[i] = i < t.data.size() ? t.data[i] : static_cast<uint8_t>((seed * 31 + i) & 0xFF);
  return out;
}

// moof at `moofStart` whose trafs' data begins at `dataStart`, in traf order.
Atom BuildMoof(const FragmentSpec& f, uint32_t sequence, uint64_t moofStart, uint64_t dataStart) {
  Atom moof("moof");
  moof.Add(Atom("mfhd").FullHeader(0, 0).U32(sequence));
  uint64_t at = dataStart;      // where the next traf's data lies
  uint64_t implicit = moofStart;  // the base a traf without one of its own gets
  for (const TrafSpec& t : f.trafs) {
    // Three ways to anchor a traf: an explicit offset, the start of the moof, or neither. In the
    // last case the first traf counts from the moof and each later one from the end of the data
    // before it.
    const uint64_t base = (t.tfhdFlags & kTfhdBaseDataOffset) ? at : (t.tfhdFlags & kTfhdBaseIsMoof) ? moofStart : implicit;
    Atom tfhd("tfhd");
    tfhd.FullHeader(0, t.tfhdFlags).U32(t.trackId);
    // The flags in the header tell the reader which fields exist, and their order is fixed, so
    // each test must stay in this sequence.
    if (t.tfhdFlags & kTfhdBaseDataOffset) tfhd.U64(base);
    if (t.tfhdFlags & kTfhdDescIndex) tfhd.U32(t.descIndex);
    if (t.tfhdFlags & kTfhdDuration) tfhd.U32(t.defaultDuration);
    if (t.tfhdFlags & kTfhdSize) tfhd.U32(t.defaultSize);
    if (t.tfhdFlags & kTfhdFlags) tfhd.U32(t.defaultFlags);
    Atom traf("traf");
    traf.Add(tfhd);
    // A negative decode time leaves the tfdt out.
    if (t.decodeTime >= 0) traf.Add(Tfdt(static_cast<uint64_t>(t.decodeTime), t.tfdtVersion));
    for (const TrunSpec& r : t.runs) {
      Atom trun("trun");
      // A non-zero countLie replaces only the count; the samples are still written in full.
      trun.FullHeader(r.version, r.flags).U32(r.countLie ? r.countLie : static_cast<uint32_t>(r.samples.size()));
      // With the moof at 1000 as base and the data at 1208 this writes 208. It is signed because
      // data placed before the moof gives a negative distance. dataOffsetShift then moves it off
      // the true place.
      if (r.flags & kTrunDataOffset) trun.S32(static_cast<int32_t>(static_cast<int64_t>(at - base) + r.dataOffsetShift));
      if (r.flags & kTrunFirstFlags) trun.U32(r.firstSampleFlags);
      for (const FragmentSample& s : r.samples) {
        if (r.flags & kTrunDuration) trun.U32(s.duration);
        if (r.flags & kTrunSize) trun.U32(s.size);
        if (r.flags & kTrunFlags) trun.U32(s.flags);
        if (r.flags & kTrunComposition) trun.S32(s.compositionOffset);
        at += s.size;
      }
      traf.Add(trun);
    }
    implicit = at;
    moof.Add(traf);
  }
  return moof;
}

}  // namespace

std::vector<uint8_t> BuildFragmentedMovie(const FragmentedMovieSpec& spec, std::vector<std::vector<uint8_t>>* sampleBytes) {
  std::vector<Layout> layouts;
  std::vector<uint8_t> data;
  for (const TrackSpec& t : spec.movie.tracks) {
    layouts.push_back(LayOut(t));
    Append(data, layouts.back().bytes);
  }
  Atom mvex("mvex");
  if (spec.mehd >= 0) mvex.Add(Mehd(static_cast<uint64_t>(spec.mehd)));
  // Each track gets a default trex only if the spec brings none; a single one in the spec replaces
  // them all.
  for (size_t i = 0; i < spec.movie.tracks.size() && spec.trex.empty(); ++i) {
    const uint32_t id = spec.movie.tracks[i].trackId ? spec.movie.tracks[i].trackId : static_cast<uint32_t>(i + 1);
    mvex.Add(Trex(id));
  }
  for (const Atom& t : spec.trex) mvex.Add(t);
  const auto ftyp = Ftyp("isom").Build();
  Atom moov = MoovFrom(spec.movie, 0, layouts);
  moov.Add(mvex);
  // This first moov, with offsets from 0, is only measured: its size does not depend on the
  // offsets' values. mvex has to be in it, or the data would start too early. The 8 is the mdat
  // header.
  const uint64_t dataStart = ftyp.size() + moov.BuiltSize() + 8;
  moov = MoovFrom(spec.movie, dataStart, layouts);
  moov.Add(mvex);
  std::vector<uint8_t> out = ftyp;
  Append(out, moov.Build());
  Append(out, Mdat(data).Build());
  if (sampleBytes) {
    // Unlike BuildMovie this starts afresh: one entry per track with the bytes from the first
    // mdat, to which the fragments' bytes are added below.
    sampleBytes->clear();
    for (const Layout& l : layouts) sampleBytes->push_back(l.bytes);
  }
  uint32_t sequence = 1;
  for (const FragmentSpec& f : spec.fragments) {
    for (const Atom& a : f.before) Append(out, a.Build());
    std::vector<uint8_t> fragData;
    for (size_t k = 0; k < f.trafs.size(); ++k) {
      // The seed mixes sequence and position, so that neighbouring patterns differ. The first traf
      // of the first fragment has seed 7 and starts with 7 * 31 = 217.
      const auto d = TrafData(f.trafs[k], sequence * 7 + k);
      Append(fragData, d);
      if (sampleBytes) {
        for (size_t i = 0; i < spec.movie.tracks.size(); ++i) {
          const uint32_t id = spec.movie.tracks[i].trackId ? spec.movie.tracks[i].trackId : static_cast<uint32_t>(i + 1);
          // A traf whose id fits no track still goes into the file but is added to no entry.
          if (id == f.trafs[k].trackId) Append((*sampleBytes)[i], d);
        }
      }
    }
    // The positions passed here do not affect the size, so zeros do for measuring.
    const uint64_t moofSize = BuildMoof(f, sequence, 0, 0).BuiltSize();
    const uint64_t start = out.size();
    // Say the fragment starts at 1000 with 100 data bytes and a moof of 120. In the usual order
    // the payload is at 1128; with moofLast it is at 1008 and the moof at 1108, so offsets from
    // the moof are negative.
    const uint64_t moofStart = f.moofLast ? start + 8 + fragData.size() : start;
    const uint64_t payload = f.moofLast ? start + 8 : start + moofSize + 8;
    const Atom moof = BuildMoof(f, sequence, moofStart, payload);
    if (!f.moofLast) Append(out, moof.Build());
    Append(out, Mdat(fragData).Build());
    if (f.moofLast) Append(out, moof.Build());
    ++sequence;
  }
  for (const Atom& a : spec.after) Append(out, a.Build());
  return out;
}

// Sets no samples: the sound is meant to come from fragments such as PcmSecondFragment makes.
TrackSpec FragmentedPcmTrack(uint32_t mediaTimeScale) {
  TrackSpec a;
  a.handler = "soun";
  a.mediaTimeScale = mediaTimeScale;
  SoundEntryFields f;
  f.sampleRate = 8000;
  a.descriptions = {SoundEntry("sowt", f)};
  return a;
}

// One second of 8000 Hz sound as a single sample of 32000 bytes, 4 per frame. `at` and `duration`
// are in the track's media time scale. Track id 1 is what a first track without an id of its own
// gets.
FragmentSpec PcmSecondFragment(int64_t at, uint32_t duration, std::vector<uint8_t> fill) {
  TrafSpec t;
  t.trackId = 1;
  // Added to the flags the spec starts with. The trun has no per-sample flags, so this default is
  // what marks the sample as sync.
  t.tfhdFlags |= kTfhdFlags;
  t.defaultFlags = kSyncSample;
  t.decodeTime = at;
  TrunSpec r;
  r.flags = kTrunDataOffset | kTrunDuration | kTrunSize;
  r.samples = {{duration, 8000 * 4, 0, 0}};
  t.runs = {r};
  t.data = std::move(fill);
  FragmentSpec f;
  f.trafs = {t};
  return f;
}

std::string WriteTestFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = CacheDir() + "/" + name;
  // The address of `bytes` keeps apart the temporary files of calls running at once in one
  // process.
  const std::string temp = path + ".tmp" + std::to_string(reinterpret_cast<uintptr_t>(&bytes));
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The stream is closed by the end of its block, so all bytes are flushed before the rename. Both
  // names are in one directory, and the rename replaces an older file in one step, so a reader
  // does not see a half-written one.
  std::rename(temp.c_str(), path.c_str());
  return path;
}

}  // namespace vxqt::test
