// The movie-file parser: finds the movie atom (before or after the media
// data, possibly compressed), reads the tracks' headers, edits, sample
// descriptions and sample tables, and builds the immutable MovieModel.
//
// Every count read from the file is checked against the bytes its atom holds
// before anything is allocated, and every allocation is charged to one
// budget for the whole open.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "quicktime/engine/model.h"
#include "quicktime/engine/parse/reader.h"

namespace vxqt::engine {
namespace {

using parse::AtomStatus;
using parse::NextAtom;
using parse::Reader;

constexpr uint32_t kMoov = FourCC('m', 'o', 'o', 'v');
constexpr uint32_t kCmov = FourCC('c', 'm', 'o', 'v');
constexpr uint32_t kDcom = FourCC('d', 'c', 'o', 'm');
constexpr uint32_t kCmvd = FourCC('c', 'm', 'v', 'd');
constexpr uint32_t kZlib = FourCC('z', 'l', 'i', 'b');
constexpr uint32_t kMvhd = FourCC('m', 'v', 'h', 'd');
constexpr uint32_t kTrak = FourCC('t', 'r', 'a', 'k');
constexpr uint32_t kTkhd = FourCC('t', 'k', 'h', 'd');
constexpr uint32_t kEdts = FourCC('e', 'd', 't', 's');
constexpr uint32_t kElst = FourCC('e', 'l', 's', 't');
constexpr uint32_t kMdia = FourCC('m', 'd', 'i', 'a');
constexpr uint32_t kMdhd = FourCC('m', 'd', 'h', 'd');
constexpr uint32_t kHdlr = FourCC('h', 'd', 'l', 'r');
constexpr uint32_t kMinf = FourCC('m', 'i', 'n', 'f');
constexpr uint32_t kDinf = FourCC('d', 'i', 'n', 'f');
constexpr uint32_t kDref = FourCC('d', 'r', 'e', 'f');
constexpr uint32_t kStbl = FourCC('s', 't', 'b', 'l');
constexpr uint32_t kStsd = FourCC('s', 't', 's', 'd');
constexpr uint32_t kStts = FourCC('s', 't', 't', 's');
constexpr uint32_t kCtts = FourCC('c', 't', 't', 's');
constexpr uint32_t kStss = FourCC('s', 't', 's', 's');
constexpr uint32_t kStsc = FourCC('s', 't', 's', 'c');
constexpr uint32_t kStsz = FourCC('s', 't', 's', 'z');
constexpr uint32_t kStz2 = FourCC('s', 't', 'z', '2');
constexpr uint32_t kStco = FourCC('s', 't', 'c', 'o');
constexpr uint32_t kCo64 = FourCC('c', 'o', '6', '4');
constexpr uint32_t kWave = FourCC('w', 'a', 'v', 'e');
constexpr uint32_t kVide = FourCC('v', 'i', 'd', 'e');
constexpr uint32_t kSoun = FourCC('s', 'o', 'u', 'n');

constexpr int kMaxDepth = ParseLimits::kMaxAtomDepth;

// ---------------------------------------------------------------------------
// Failure reporting and the allocation budget
// ---------------------------------------------------------------------------
struct Failure {
  ParseStatus status;
  std::string reason;
};

ParseResult Fail(ParseStatus status, std::string reason) { return ParseResult{status, std::move(reason)}; }
ParseResult Ok() { return ParseResult{}; }

ParseResult FromAtomStatus(AtomStatus s, const char* where) {
  switch (s) {
    case AtomStatus::kTruncated:
      return Fail(ParseStatus::kTruncated, std::string(where) + ": child atom runs past its parent");
    case AtomStatus::kMalformed:
      return Fail(ParseStatus::kMalformed, std::string(where) + ": atom size smaller than its header");
    case AtomStatus::kTooDeep:
      return Fail(ParseStatus::kTooLarge, std::string(where) + ": atoms nested too deep");
    default:
      return Ok();
  }
}

#define VXQT_TRY(expr)                   \
  do {                                   \
    ParseResult vxqt_r = (expr);         \
    if (!vxqt_r.ok()) return vxqt_r;     \
  } while (0)

class Budget {
 public:
  explicit Budget(uint64_t limit) : left_(limit) {}
  // Charges count × each bytes; false when it would exceed what is left.
  [[nodiscard]] bool Take(uint64_t count, uint64_t each) {
    if (each != 0 && count > left_ / each) return false;
    left_ -= count * each;
    return true;
  }

 private:
  uint64_t left_;
};

// a × b / c in 128 bits, for c > 0; false when the result leaves int64.
bool MulDivFloor(int64_t a, int64_t b, int64_t c, int64_t* out) {
  __int128 p = static_cast<__int128>(a) * b;
  __int128 q = p / c;
  if (p % c != 0 && (p < 0)) --q;
  if (q > std::numeric_limits<int64_t>::max() || q < std::numeric_limits<int64_t>::min()) return false;
  *out = static_cast<int64_t>(q);
  return true;
}

// Times read as unsigned 64-bit that do not fit a signed one are unknown.
int64_t TimeFrom64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(v);
}

// ---------------------------------------------------------------------------
// Sample descriptions
// ---------------------------------------------------------------------------

// Reads the atoms of a description from `offset` on. Stops quietly at
// anything that is not an atom: writers end lists with a 4-byte zero or pad.
void ReadDescriptionAtoms(std::span<const uint8_t> bytes, std::vector<DescriptionAtom>* out) {
  Reader r(bytes, 0);
  while (r.Remaining() >= 8) {
    uint32_t type = 0;
    Reader child;
    if (NextAtom(r, &type, &child, kMaxDepth) != AtomStatus::kOk) break;
    if (type == 0) break;
    out->push_back(DescriptionAtom{type, child.All()});
  }
}

ParseResult ParseDescription(uint32_t mediaType, std::span<const uint8_t> entry, SampleDescriptionModel* d) {
  d->raw.assign(entry.begin(), entry.end());
  Reader r(std::span<const uint8_t>(d->raw), 0);
  uint32_t size = 0;
  if (!r.U32(&size) || !r.U32(&d->format) || !r.Skip(6) || !r.U16(&d->dataRefIndex))
    return Fail(ParseStatus::kTruncated, "stsd: sample description shorter than 16 bytes");
  size_t fixedEnd = 16;
  if (mediaType == kVide && d->raw.size() >= 86) {
    Reader v(std::span<const uint8_t>(d->raw).subspan(16), 0);
    uint16_t w = 0, h = 0, depth = 0;
    if (!v.Skip(16) || !v.U16(&w) || !v.U16(&h) || !v.Skip(46) || !v.U16(&depth))
      return Fail(ParseStatus::kTruncated, "stsd: image description truncated");
    if (w > ParseLimits::kMaxFrameDimension || h > ParseLimits::kMaxFrameDimension)
      return Fail(ParseStatus::kTooLarge, "stsd: frame larger than 16384 x 16384");
    if (int64_t(w) * h > ParseLimits::kMaxFramePixels)
      return Fail(ParseStatus::kTooLarge, "stsd: frame of more pixels than 8192 x 8192");
    d->width = w;
    d->height = h;
    d->depth = static_cast<int16_t>(depth);
    fixedEnd = 86;
  } else if (mediaType == kSoun && d->raw.size() >= 36) {
    Reader s(std::span<const uint8_t>(d->raw).subspan(16), 0);
    int16_t version = 0, channels = 0, sampleSize = 0;
    uint16_t revision = 0;
    uint32_t vendor = 0;
    if (!s.S16(&version) || !s.U16(&revision) || !s.U32(&vendor) || !s.S16(&channels) ||
        !s.S16(&sampleSize) || !s.S16(&d->compressionId) || !s.S16(&d->packetSize) ||
        !s.U32(&d->sampleRateFixed))
      return Fail(ParseStatus::kTruncated, "stsd: sound description truncated");
    d->soundVersion = version;
    d->channels = channels;
    d->sampleSize = sampleSize;
    d->sampleRate = d->sampleRateFixed / 65536.0;
    fixedEnd = 36;
    if (version == 1 && d->raw.size() >= 52) {
      if (!s.U32(&d->samplesPerPacket) || !s.U32(&d->bytesPerPacket) || !s.U32(&d->bytesPerFrame) ||
          !s.U32(&d->bytesPerSample))
        return Fail(ParseStatus::kTruncated, "stsd: sound description v1 truncated");
      fixedEnd = 52;
    } else if (version == 2 && d->raw.size() >= 72) {
      Reader v2(std::span<const uint8_t>(d->raw).subspan(36), 0);
      uint32_t structSize = 0, v2Channels = 0, always7F = 0, bits = 0;
      double rate = 0;
      if (!v2.U32(&structSize) || !v2.F64(&rate) || !v2.U32(&v2Channels) || !v2.U32(&always7F) ||
          !v2.U32(&bits) || !v2.U32(&d->v2FormatFlags) || !v2.U32(&d->v2BytesPerPacket) ||
          !v2.U32(&d->v2FramesPerPacket))
        return Fail(ParseStatus::kTruncated, "stsd: sound description v2 truncated");
      if (!(rate >= 0 && rate < 1e7)) return Fail(ParseStatus::kMalformed, "stsd: sound v2 sample rate out of range");
      if (v2Channels > 1024) return Fail(ParseStatus::kMalformed, "stsd: sound v2 channel count out of range");
      d->sampleRate = rate;
      d->channels = static_cast<int32_t>(v2Channels);
      d->sampleSize = static_cast<int32_t>(std::min<uint32_t>(bits, 1024));
      // The structure size says where extensions start; trust it only when sane.
      fixedEnd = (structSize >= 72 && structSize <= d->raw.size()) ? structSize : 72;
    } else if (version == 1 || version == 2) {
      return Fail(ParseStatus::kTruncated, "stsd: sound description shorter than its version needs");
    }
  }
  d->extensionsOffset = std::min(fixedEnd, d->raw.size());
  ReadDescriptionAtoms(std::span<const uint8_t>(d->raw).subspan(d->extensionsOffset), &d->extensions);
  for (const DescriptionAtom& a : d->extensions) {
    if (a.type == kWave) {
      ReadDescriptionAtoms(a.payload, &d->waveAtoms);
      break;
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Sound media samples
// ---------------------------------------------------------------------------
bool IsUncompressedSound(uint32_t format) {
  switch (format) {
    case FourCC('N', 'O', 'N', 'E'): case FourCC('r', 'a', 'w', ' '): case FourCC('t', 'w', 'o', 's'):
    case FourCC('s', 'o', 'w', 't'): case FourCC('i', 'n', '2', '4'): case FourCC('i', 'n', '3', '2'):
    case FourCC('f', 'l', '3', '2'): case FourCC('f', 'l', '6', '4'): case FourCC('l', 'p', 'c', 'm'):
    case 0:
      return true;
    default:
      return false;
  }
}

// Bytes of one sample frame of uncompressed sound (and of the 8-bit log
// formats), from the description.
uint32_t UncompressedFrameBytes(const SampleDescriptionModel& d) {
  const uint32_t channels = d.channels > 0 ? static_cast<uint32_t>(d.channels) : 1;
  if (d.soundVersion == 2 && d.v2BytesPerPacket > 0 && d.v2FramesPerPacket == 1) return d.v2BytesPerPacket;
  if (d.soundVersion == 1 && d.bytesPerFrame > 0 && d.samplesPerPacket == 1) return d.bytesPerFrame;
  uint32_t bytes = 0;
  switch (d.format) {
    case FourCC('i', 'n', '2', '4'): bytes = 3; break;
    case FourCC('i', 'n', '3', '2'): case FourCC('f', 'l', '3', '2'): bytes = 4; break;
    case FourCC('f', 'l', '6', '4'): bytes = 8; break;
    case FourCC('u', 'l', 'a', 'w'): case FourCC('a', 'l', 'a', 'w'): bytes = 1; break;
    default: bytes = d.sampleSize > 0 ? (static_cast<uint32_t>(d.sampleSize) + 7) / 8 : 2; break;
  }
  return bytes * channels;
}

// How the sample table's entries of a sound track with a constant sample size
// map onto QuickTime media samples. False when they do not form fixed units
// (then every table sample is one media sample).
bool SoundUnits(const SampleDescriptionModel& d, uint32_t stszSize, uint32_t sttsDuration, uint32_t* tableSamplesPerUnit,
                uint32_t* unitBytes, uint32_t* unitDuration) {
  const uint32_t channels = d.channels > 0 ? static_cast<uint32_t>(d.channels) : 1;
  if (stszSize > 1 || sttsDuration != 1) {
    // Each table sample is a whole frame or packet of stszSize bytes
    // (ffmpeg's PCM and constant-size packets).
    *tableSamplesPerUnit = 1;
    *unitBytes = stszSize;
    *unitDuration = sttsDuration;
    return stszSize > 0;
  }
  // Older QuickTime writers: sample size 1, one table sample per frame; the
  // description tells the packet size.
  if (IsUncompressedSound(d.format) || d.format == FourCC('u', 'l', 'a', 'w') || d.format == FourCC('a', 'l', 'a', 'w')) {
    *tableSamplesPerUnit = 1;
    *unitBytes = UncompressedFrameBytes(d);
    *unitDuration = 1;
    return true;
  }
  uint32_t frames = 0, bytes = 0;
  if (d.soundVersion == 1 && d.samplesPerPacket > 0 && d.bytesPerFrame > 0) {
    frames = d.samplesPerPacket;
    bytes = d.bytesPerFrame;
  } else if (d.soundVersion == 2 && d.v2FramesPerPacket > 0 && d.v2BytesPerPacket > 0) {
    frames = d.v2FramesPerPacket;
    bytes = d.v2BytesPerPacket;
  } else {
    switch (d.format) {
      case FourCC('i', 'm', 'a', '4'): frames = 64; bytes = 34 * channels; break;
      case FourCC('M', 'A', 'C', '3'): frames = 6; bytes = 2 * channels; break;
      case FourCC('M', 'A', 'C', '6'): frames = 6; bytes = 1 * channels; break;
      default: return false;
    }
  }
  *tableSamplesPerUnit = frames;
  *unitBytes = bytes;
  *unitDuration = frames;
  return true;
}

// ---------------------------------------------------------------------------
// Sample tables
// ---------------------------------------------------------------------------
struct RawTables {
  bool haveStsz = false;
  uint32_t constantSize = 0;
  uint32_t sizeCount = 0;
  Reader sizes;          // entries of stsz (4 bytes) or stz2
  uint32_t stz2Bits = 0;  // 0 for stsz
  bool haveStts = false;
  uint32_t sttsCount = 0;
  Reader stts;
  uint32_t cttsCount = 0;
  Reader ctts;
  bool haveStss = false;
  uint32_t stssCount = 0;
  Reader stss;
  bool haveStsc = false;
  uint32_t stscCount = 0;
  Reader stsc;
  bool haveChunks = false;
  uint32_t chunkCount = 0;
  bool co64 = false;
  Reader chunks;
};

uint32_t SizeAt(const RawTables& t, uint32_t i) {
  if (t.constantSize != 0 || t.sizeCount == 0) return t.constantSize;
  switch (t.stz2Bits) {
    case 0: return t.sizes.U32At(static_cast<size_t>(i) * 4);
    case 16: return t.sizes.U16At(static_cast<size_t>(i) * 2);
    case 8: return t.sizes.U8At(i);
    default: {
      const uint8_t b = t.sizes.U8At(i / 2);
      return (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
    }
  }
}

uint64_t ChunkOffset(const RawTables& t, uint32_t i) {
  return t.co64 ? t.chunks.U64At(static_cast<size_t>(i) * 8) : t.chunks.U32At(static_cast<size_t>(i) * 4);
}

// Reads a full-atom table header (version/flags, count) and checks that
// count × entry bytes fit what the atom holds.
ParseResult TableHeader(Reader& r, const char* name, size_t entryBytes, uint32_t* count, Reader* entries,
                        uint8_t* version = nullptr) {
  uint32_t vf = 0;
  if (!r.U32(&vf) || !r.U32(count)) return Fail(ParseStatus::kTruncated, std::string(name) + ": header truncated");
  if (version) *version = static_cast<uint8_t>(vf >> 24);
  const uint64_t need = static_cast<uint64_t>(*count) * entryBytes;
  if (need > r.Remaining()) return Fail(ParseStatus::kTruncated, std::string(name) + ": entry count exceeds atom");
  *entries = Reader(r.Rest(), r.depth());
  return Ok();
}

ParseResult ReadStbl(Reader stbl, TrackModel* track, RawTables* t, std::vector<std::span<const uint8_t>>* descs) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  while ((s = NextAtom(stbl, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    switch (type) {
      case kStsd: {
        if (!descs->empty()) break;  // the first one counts
        uint32_t vf = 0, count = 0;
        if (!a.U32(&vf) || !a.U32(&count)) return Fail(ParseStatus::kTruncated, "stsd: header truncated");
        if (count > ParseLimits::kMaxSampleDescriptions)
          return Fail(ParseStatus::kTooLarge, "stsd: more than 1024 sample descriptions");
        if (static_cast<uint64_t>(count) * 16 > a.Remaining())
          return Fail(ParseStatus::kTruncated, "stsd: entry count exceeds atom");
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t etype = 0;
          Reader e;
          const size_t before = a.Position();
          const AtomStatus es = NextAtom(a, &etype, &e, kMaxDepth);
          if (es == AtomStatus::kEnd) return Fail(ParseStatus::kTruncated, "stsd: fewer entries than its count");
          if (es != AtomStatus::kOk) return FromAtomStatus(es, "stsd");
          // The entry with its header, as QuickTime hands it out: that needs
          // the 32-bit size form.
          const auto entry = a.All().subspan(before, a.Position() - before);
          if (entry.size() != e.All().size() + 8)
            return Fail(ParseStatus::kMalformed, "stsd: sample description with a 64-bit size");
          descs->push_back(entry);
        }
        break;
      }
      case kStts:
        if (t->haveStts) break;
        VXQT_TRY(TableHeader(a, "stts", 8, &t->sttsCount, &t->stts));
        t->haveStts = true;
        break;
      case kCtts:
        if (t->cttsCount) break;
        VXQT_TRY(TableHeader(a, "ctts", 8, &t->cttsCount, &t->ctts));
        break;
      case kStss:
        if (t->haveStss) break;
        VXQT_TRY(TableHeader(a, "stss", 4, &t->stssCount, &t->stss));
        t->haveStss = true;
        break;
      case kStsc:
        if (t->haveStsc) break;
        VXQT_TRY(TableHeader(a, "stsc", 12, &t->stscCount, &t->stsc));
        t->haveStsc = true;
        break;
      case kStsz: {
        if (t->haveStsz) break;
        uint32_t vf = 0;
        if (!a.U32(&vf) || !a.U32(&t->constantSize) || !a.U32(&t->sizeCount))
          return Fail(ParseStatus::kTruncated, "stsz: header truncated");
        if (t->constantSize == 0 && static_cast<uint64_t>(t->sizeCount) * 4 > a.Remaining())
          return Fail(ParseStatus::kTruncated, "stsz: sample count exceeds atom");
        t->sizes = Reader(a.Rest(), a.depth());
        t->stz2Bits = 0;
        t->haveStsz = true;
        break;
      }
      case kStz2: {
        if (t->haveStsz) break;
        uint32_t vf = 0, reservedAndField = 0;
        if (!a.U32(&vf) || !a.U32(&reservedAndField) || !a.U32(&t->sizeCount))
          return Fail(ParseStatus::kTruncated, "stz2: header truncated");
        t->stz2Bits = reservedAndField & 0xFF;
        if (t->stz2Bits != 4 && t->stz2Bits != 8 && t->stz2Bits != 16)
          return Fail(ParseStatus::kMalformed, "stz2: field size not 4, 8 or 16");
        const uint64_t need = (static_cast<uint64_t>(t->sizeCount) * t->stz2Bits + 7) / 8;
        if (need > a.Remaining()) return Fail(ParseStatus::kTruncated, "stz2: sample count exceeds atom");
        t->constantSize = 0;
        t->sizes = Reader(a.Rest(), a.depth());
        t->haveStsz = true;
        break;
      }
      case kStco:
      case kCo64:
        if (t->haveChunks) break;
        t->co64 = type == kCo64;
        VXQT_TRY(TableHeader(a, t->co64 ? "co64" : "stco", t->co64 ? 8 : 4, &t->chunkCount, &t->chunks));
        t->haveChunks = true;
        break;
      default:
        break;
    }
  }
  (void)track;
  return FromAtomStatus(s, "stbl");
}

// Builds the per-sample (or, for chunked sound, per-chunk) arrays.
ParseResult BuildSampleTable(const RawTables& t, uint64_t fileSize, Budget* budget, TrackModel* track) {
  SampleTable& st = track->samples;
  if (track->descriptions.empty() || !t.haveStsz || !t.haveStts || !t.haveStsc || !t.haveChunks) return Ok();
  if (t.sizeCount == 0 || t.chunkCount == 0 || t.stscCount == 0 || t.sttsCount == 0) return Ok();

  // stsc: first chunks strictly increasing from 1, description indexes
  // valid. An entry repeating the one before it word for word says nothing
  // new (some writers repeat "1 sample per chunk from chunk 1" for every
  // chunk) and is dropped; any other entry out of order is an error.
  struct ChunkRun {
    uint64_t first;
    uint64_t perChunk;
    uint16_t desc;
  };
  if (!budget->Take(t.stscCount, sizeof(ChunkRun))) return Fail(ParseStatus::kTooLarge, "stsc: over the allocation limit");
  std::vector<ChunkRun> runs;
  runs.reserve(t.stscCount);
  for (uint32_t i = 0; i < t.stscCount; ++i) {
    const uint32_t first = t.stsc.U32At(static_cast<size_t>(i) * 12);
    const uint32_t perChunk = t.stsc.U32At(static_cast<size_t>(i) * 12 + 4);
    const uint32_t desc = t.stsc.U32At(static_cast<size_t>(i) * 12 + 8);
    if (!runs.empty() && first == runs.back().first && perChunk == runs.back().perChunk && desc == runs.back().desc)
      continue;
    if (first == 0 || (!runs.empty() && first <= runs.back().first))
      return Fail(ParseStatus::kMalformed, "stsc: first chunks not increasing from 1");
    if (desc == 0 || desc > track->descriptions.size())
      return Fail(ParseStatus::kMalformed, "stsc: sample description index out of range");
    runs.push_back(ChunkRun{first, perChunk, static_cast<uint16_t>(desc)});
  }
  // The chunk after the last one of run e.
  auto runEnd = [&runs, &t](size_t e) {
    return e + 1 < runs.size() ? std::min<uint64_t>(runs[e + 1].first, uint64_t{t.chunkCount} + 1)
                               : uint64_t{t.chunkCount} + 1;
  };

  // Samples that the chunks can hold, the sizes and the times can describe.
  uint64_t chunkSamples = 0;
  for (size_t e = 0; e < runs.size(); ++e) {
    if (runs[e].first > t.chunkCount) break;
    chunkSamples += (runEnd(e) - runs[e].first) * runs[e].perChunk;
  }
  uint64_t timedSamples = 0;
  bool singleDuration = true;
  const uint32_t firstDuration = t.stts.U32At(4);
  for (uint32_t i = 0; i < t.sttsCount; ++i) {
    const uint32_t count = t.stts.U32At(static_cast<size_t>(i) * 8);
    const uint32_t duration = t.stts.U32At(static_cast<size_t>(i) * 8 + 4);
    if (count != 0 && duration != firstDuration) singleDuration = false;
    timedSamples += count;
  }
  const uint64_t samples = std::min<uint64_t>({chunkSamples, timedSamples, t.sizeCount});
  if (samples == 0) return Ok();

  // Samples past the end of a file cut short can never be read: the table
  // ends with the last one the file holds whole, so times and reads end
  // there too. Data in other files (never read) keeps its whole table.
  bool trimToFile = true;
  for (const SampleDescriptionModel& d : track->descriptions)
    if (d.dataIsExternal) trimToFile = false;

  // Chunked sound: one entry per chunk.
  uint32_t tableSamplesPerUnit = 0, unitBytes = 0, unitDuration = 0;
  if (track->mediaType == kSoun && t.constantSize != 0 && singleDuration &&
      SoundUnits(track->descriptions[runs[0].desc - 1], t.constantSize, firstDuration, &tableSamplesPerUnit,
                 &unitBytes, &unitDuration) &&
      unitBytes > 0 && unitDuration > 0) {
    if (!budget->Take(t.chunkCount, 8 + 4 + 8 + 4 + 1 + 2))
      return Fail(ParseStatus::kTooLarge, "stco: chunk table over the allocation limit");
    st.offset.reserve(t.chunkCount);
    uint64_t remaining = samples;
    int64_t time = 0;
    for (size_t e = 0; e < runs.size() && remaining > 0; ++e) {
      const uint64_t first = runs[e].first;
      const uint64_t perChunk = runs[e].perChunk;
      const uint16_t desc = runs[e].desc;
      const uint64_t next = runEnd(e);
      for (uint64_t c = first; c < next && remaining > 0 && c <= t.chunkCount; ++c) {
        const uint64_t inChunk = std::min(perChunk, remaining);
        remaining -= inChunk;
        uint64_t units = inChunk / tableSamplesPerUnit;
        if (units == 0) continue;
        const uint64_t offset = ChunkOffset(t, static_cast<uint32_t>(c - 1));
        // A file cut short keeps the whole units it holds.
        if (trimToFile) {
          const uint64_t inFile = offset >= fileSize ? 0 : (fileSize - offset) / unitBytes;
          if (inFile < units) {
            units = inFile;
            remaining = 0;
            if (units == 0) break;
          }
        }
        const uint64_t bytes = units * unitBytes;
        const uint64_t duration = units * unitDuration;
        if (bytes > std::numeric_limits<uint32_t>::max() || duration > std::numeric_limits<uint32_t>::max())
          return Fail(ParseStatus::kMalformed, "stsc: chunk larger than 4 GiB");
        st.offset.push_back(offset);
        st.size.push_back(static_cast<uint32_t>(bytes));
        st.decodeTime.push_back(time);
        st.duration.push_back(static_cast<uint32_t>(duration));
        st.sync.push_back(1);
        st.descIndex.push_back(desc);
        if (time > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(duration))
          return Fail(ParseStatus::kMalformed, "stts: total duration overflows");
        time += static_cast<int64_t>(duration);
      }
    }
    track->unitBytes = unitBytes;
    track->unitDuration = unitDuration;
    st.totalDuration = time;
    st.displayEnd = time;
    return Ok();
  }

  // One entry per sample. A constant size claims no table bytes, so the
  // count must still be one the file can hold.
  if (t.constantSize != 0 && samples > fileSize)
    return Fail(ParseStatus::kMalformed, "stsz: more samples than the file has bytes");
  const bool hasCtts = t.cttsCount > 0;
  // offset, size, decode time, duration, sync, description; the sync index;
  // composition offset, display order and sorted display time.
  const uint64_t perSample = 8 + 4 + 8 + 4 + 1 + 2 + (t.haveStss ? 4 : 0) + (hasCtts ? 4 + 4 + 8 : 0);
  if (!budget->Take(samples, perSample)) return Fail(ParseStatus::kTooLarge, "stsz: sample table over the allocation limit");
  // So few samples that summing their 32-bit durations cannot overflow.
  static_assert(ParseLimits::kMaxOpenAllocation / 27 < (uint64_t{1} << 31));
  size_t n = static_cast<size_t>(samples);
  st.offset.resize(n);
  st.size.resize(n);
  st.decodeTime.resize(n);
  st.duration.resize(n);
  st.sync.assign(n, t.haveStss ? 0 : 1);
  st.descIndex.resize(n);

  // Offsets and description indexes from the chunks.
  size_t i = 0;
  for (size_t e = 0; e < runs.size() && i < n; ++e) {
    const uint64_t first = runs[e].first;
    const uint64_t perChunk = runs[e].perChunk;
    const uint16_t desc = runs[e].desc;
    const uint64_t next = runEnd(e);
    for (uint64_t c = first; c < next && i < n && c <= t.chunkCount; ++c) {
      uint64_t offset = ChunkOffset(t, static_cast<uint32_t>(c - 1));
      for (uint64_t k = 0; k < perChunk && i < n; ++k, ++i) {
        const uint32_t size = SizeAt(t, static_cast<uint32_t>(i));
        st.offset[i] = offset;
        st.size[i] = size;
        st.descIndex[i] = desc;
        offset += size;  // 64-bit: 2^32 samples of 2^32 bytes cannot wrap
      }
    }
  }

  if (trimToFile) {
    size_t whole = 0;
    while (whole < n && st.offset[whole] <= fileSize && st.size[whole] <= fileSize - st.offset[whole]) ++whole;
    if (whole < n) {
      n = whole;
      st.offset.resize(n);
      st.size.resize(n);
      st.decodeTime.resize(n);
      st.duration.resize(n);
      st.sync.resize(n);
      st.descIndex.resize(n);
    }
  }

  // Decode times and durations.
  int64_t time = 0;
  i = 0;
  for (uint32_t e = 0; e < t.sttsCount && i < n; ++e) {
    const uint32_t count = t.stts.U32At(static_cast<size_t>(e) * 8);
    const uint32_t duration = t.stts.U32At(static_cast<size_t>(e) * 8 + 4);
    for (uint32_t k = 0; k < count && i < n; ++k, ++i) {
      st.decodeTime[i] = time;
      st.duration[i] = duration;
      time += duration;  // the budget keeps n under 2^22, so n × 2^32 fits
    }
  }
  st.totalDuration = time;

  // Sync samples: 1-based sample numbers; out-of-range ones are ignored.
  if (t.haveStss) {
    for (uint32_t k = 0; k < t.stssCount; ++k) {
      const uint32_t number = t.stss.U32At(static_cast<size_t>(k) * 4);
      if (number >= 1 && number <= n) st.sync[number - 1] = 1;
    }
    if (t.stssCount == 0) {
      // An empty sync table would make every sample undecodable on its own;
      // writers mean "all sync" by it.
      std::fill(st.sync.begin(), st.sync.end(), 1);
    }
  }
  st.allSync = std::all_of(st.sync.begin(), st.sync.end(), [](uint8_t v) { return v != 0; });
  if (!st.allSync) {
    st.syncIndex.reserve(static_cast<size_t>(std::count(st.sync.begin(), st.sync.end(), uint8_t{1})));
    for (size_t k = 0; k < n; ++k)
      if (st.sync[k]) st.syncIndex.push_back(static_cast<uint32_t>(k));
  }

  // Composition offsets, treated as signed (ffmpeg writes negative ones in
  // version 0 atoms too).
  st.displayEnd = time;
  if (hasCtts) {
    st.compositionOffset.assign(n, 0);
    i = 0;
    for (uint32_t e = 0; e < t.cttsCount && i < n; ++e) {
      const uint32_t count = t.ctts.U32At(static_cast<size_t>(e) * 8);
      const int32_t offset = static_cast<int32_t>(t.ctts.U32At(static_cast<size_t>(e) * 8 + 4));
      for (uint32_t k = 0; k < count && i < n; ++k, ++i) st.compositionOffset[i] = offset;
    }
    st.displayOrder.resize(n);
    std::iota(st.displayOrder.begin(), st.displayOrder.end(), 0u);
    std::stable_sort(st.displayOrder.begin(), st.displayOrder.end(),
                     [&st](uint32_t a, uint32_t b) { return st.DisplayTime(a) < st.DisplayTime(b); });
    st.displayTimeSorted.resize(n);
    int64_t end = 0;
    for (size_t k = 0; k < n; ++k) {
      st.displayTimeSorted[k] = st.DisplayTime(st.displayOrder[k]);
      end = std::max(end, st.DisplayTime(k) + static_cast<int64_t>(st.duration[k]));
    }
    st.displayEnd = end;
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Track atoms
// ---------------------------------------------------------------------------
ParseResult ReadTkhd(Reader a, TrackModel* track) {
  uint32_t vf = 0;
  if (!a.U32(&vf)) return Fail(ParseStatus::kTruncated, "tkhd: truncated");
  const uint8_t version = static_cast<uint8_t>(vf >> 24);
  track->enabled = (vf & 1) != 0;
  uint32_t id = 0;
  if (version == 1) {
    uint64_t duration = 0;
    if (!a.Skip(16) || !a.U32(&id) || !a.Skip(4) || !a.U64(&duration))
      return Fail(ParseStatus::kTruncated, "tkhd: truncated");
    track->trackDuration = TimeFrom64(duration);
  } else {
    uint32_t duration = 0;
    if (!a.Skip(8) || !a.U32(&id) || !a.Skip(4) || !a.U32(&duration))
      return Fail(ParseStatus::kTruncated, "tkhd: truncated");
    track->trackDuration = duration;
  }
  track->id = id;
  if (!a.Skip(16)) return Fail(ParseStatus::kTruncated, "tkhd: truncated");
  for (int k = 0; k < 9; ++k)
    if (!a.S32(&track->matrix[k])) return Fail(ParseStatus::kTruncated, "tkhd: matrix truncated");
  if (!a.U32(&track->widthFixed) || !a.U32(&track->heightFixed))
    return Fail(ParseStatus::kTruncated, "tkhd: size truncated");
  return Ok();
}

ParseResult ReadElst(Reader a, Budget* budget, TrackModel* track) {
  uint8_t version = 0;
  uint32_t count = 0;
  uint32_t vf = 0;
  if (!a.U32(&vf) || !a.U32(&count)) return Fail(ParseStatus::kTruncated, "elst: header truncated");
  version = static_cast<uint8_t>(vf >> 24);
  const size_t entryBytes = version == 1 ? 20 : 12;
  // Some writers count more entries than the atom holds (FFmpeg's
  // invalid_elst_entry_count.mp4 sample): read the ones that are there.
  count = static_cast<uint32_t>(std::min<uint64_t>(count, a.Remaining() / entryBytes));
  if (!budget->Take(count, sizeof(EditSegment))) return Fail(ParseStatus::kTooLarge, "elst: over the allocation limit");
  track->edits.reserve(count);
  int64_t start = 0;
  for (uint32_t k = 0; k < count; ++k) {
    EditSegment e;
    int64_t duration = 0;
    if (version == 1) {
      uint64_t d = 0;
      int64_t m = 0;
      int32_t rate = 0;
      if (!a.U64(&d) || !a.S64(&m) || !a.S32(&rate)) return Fail(ParseStatus::kTruncated, "elst: truncated");
      duration = TimeFrom64(d);
      e.mediaTime = m;
      e.rate = rate;
    } else {
      uint32_t d = 0;
      int32_t m = 0, rate = 0;
      if (!a.U32(&d) || !a.S32(&m) || !a.S32(&rate)) return Fail(ParseStatus::kTruncated, "elst: truncated");
      duration = d;
      e.mediaTime = m;
      e.rate = rate;
    }
    // A duration beyond 63 bits (2^64 - 1: "to the end") runs to the end
    // of time; so does a sum that would overflow.
    if (duration < 0 || start > std::numeric_limits<int64_t>::max() - duration)
      duration = std::numeric_limits<int64_t>::max() - start;
    if (e.mediaTime < -1) e.mediaTime = -1;
    e.movieStart = start;
    e.movieDuration = duration;
    start += duration;
    track->edits.push_back(e);
  }
  return Ok();
}

ParseResult ReadMdhd(Reader a, TrackModel* track) {
  uint32_t vf = 0;
  if (!a.U32(&vf)) return Fail(ParseStatus::kTruncated, "mdhd: truncated");
  uint32_t scale = 0;
  if ((vf >> 24) == 1) {
    uint64_t duration = 0;
    if (!a.Skip(16) || !a.U32(&scale) || !a.U64(&duration)) return Fail(ParseStatus::kTruncated, "mdhd: truncated");
    track->mediaDuration = TimeFrom64(duration);
  } else {
    uint32_t duration = 0;
    if (!a.Skip(8) || !a.U32(&scale) || !a.U32(&duration)) return Fail(ParseStatus::kTruncated, "mdhd: truncated");
    track->mediaDuration = duration == 0xFFFFFFFFu ? -1 : duration;
  }
  track->mediaTimeScale = scale;
  if (!a.U16(&track->language)) track->language = 0;
  return Ok();
}

ParseResult ReadHdlr(Reader a, TrackModel* track) {
  uint32_t vf = 0, component = 0;
  if (!a.U32(&vf) || !a.U32(&component) || !a.U32(&track->mediaType))
    return Fail(ParseStatus::kTruncated, "hdlr: truncated");
  if (!a.U32(&track->handlerManufacturer) || !a.Skip(8)) return Ok();
  // QuickTime writes a Pascal string, ISO files a C string.
  const auto rest = a.Rest();
  if (!rest.empty()) {
    size_t len = rest[0];
    if (len + 1 <= rest.size() && len > 0 && component != 0) {
      track->handlerName.assign(reinterpret_cast<const char*>(rest.data() + 1), len);
    } else {
      size_t n = 0;
      while (n < rest.size() && rest[n] != 0) ++n;
      track->handlerName.assign(reinterpret_cast<const char*>(rest.data()), std::min<size_t>(n, 255));
    }
  }
  return Ok();
}

// Data references: true for each entry whose data lies outside this file.
ParseResult ReadDref(Reader a, std::vector<bool>* external) {
  uint32_t vf = 0, count = 0;
  if (!a.U32(&vf) || !a.U32(&count)) return Fail(ParseStatus::kTruncated, "dref: header truncated");
  if (static_cast<uint64_t>(count) * 12 > a.Remaining()) return Fail(ParseStatus::kTruncated, "dref: entry count exceeds atom");
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t type = 0;
    Reader e;
    const AtomStatus s = NextAtom(a, &type, &e, kMaxDepth);
    if (s != AtomStatus::kOk) return s == AtomStatus::kEnd ? Fail(ParseStatus::kTruncated, "dref: fewer entries than its count")
                                                          : FromAtomStatus(s, "dref");
    uint32_t flags = 0;
    if (!e.U32(&flags)) return Fail(ParseStatus::kTruncated, "dref: entry truncated");
    // Flag 1: the data is in the same file. A url without a location means
    // the same. Anything else names another file, which is never opened.
    const bool self = (flags & 1) != 0 || (type == FourCC('u', 'r', 'l', ' ') && e.Remaining() == 0);
    external->push_back(!self);
  }
  return Ok();
}

ParseResult ReadTrak(Reader trak, uint64_t fileSize, Budget* budget, TrackModel* track) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  bool haveMdia = false;
  RawTables tables;
  std::vector<std::span<const uint8_t>> descs;
  std::vector<bool> external;
  while ((s = NextAtom(trak, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == kTkhd) {
      VXQT_TRY(ReadTkhd(a, track));
    } else if (type == kEdts) {
      uint32_t et = 0;
      Reader e;
      AtomStatus es;
      while ((es = NextAtom(a, &et, &e, kMaxDepth)) == AtomStatus::kOk)
        if (et == kElst && track->edits.empty()) VXQT_TRY(ReadElst(e, budget, track));
      VXQT_TRY(FromAtomStatus(es, "edts"));
    } else if (type == kMdia && !haveMdia) {
      haveMdia = true;
      uint32_t mt = 0;
      Reader m;
      AtomStatus ms;
      bool haveMdhd = false;
      while ((ms = NextAtom(a, &mt, &m, kMaxDepth)) == AtomStatus::kOk) {
        if (mt == kMdhd) {
          VXQT_TRY(ReadMdhd(m, track));
          haveMdhd = true;
        } else if (mt == kHdlr && track->mediaType == 0) {
          VXQT_TRY(ReadHdlr(m, track));
        } else if (mt == kMinf) {
          uint32_t it = 0;
          Reader inner;
          AtomStatus is;
          while ((is = NextAtom(m, &it, &inner, kMaxDepth)) == AtomStatus::kOk) {
            if (it == kStbl) {
              VXQT_TRY(ReadStbl(inner, track, &tables, &descs));
            } else if (it == kDinf) {
              uint32_t dt = 0;
              Reader d;
              AtomStatus ds;
              while ((ds = NextAtom(inner, &dt, &d, kMaxDepth)) == AtomStatus::kOk)
                if (dt == kDref && external.empty()) VXQT_TRY(ReadDref(d, &external));
              VXQT_TRY(FromAtomStatus(ds, "dinf"));
            }
          }
          VXQT_TRY(FromAtomStatus(is, "minf"));
        }
      }
      VXQT_TRY(FromAtomStatus(ms, "mdia"));
      if (!haveMdhd) return Fail(ParseStatus::kMalformed, "mdia: no mdhd");
    }
  }
  VXQT_TRY(FromAtomStatus(s, "trak"));
  if (!haveMdia) return Fail(ParseStatus::kMalformed, "trak: no mdia");

  // Each description is copied, and every 8 bytes of it can be one
  // extension atom listed at the top level and again inside 'wave'.
  uint64_t descBytes = 0;
  for (const auto& d : descs)
    descBytes += d.size() + 2 * (d.size() / 8) * sizeof(DescriptionAtom) + sizeof(SampleDescriptionModel);
  if (!budget->Take(descBytes, 1)) return Fail(ParseStatus::kTooLarge, "stsd: over the allocation limit");
  track->descriptions.resize(descs.size());
  for (size_t k = 0; k < descs.size(); ++k) {
    SampleDescriptionModel& d = track->descriptions[k];
    VXQT_TRY(ParseDescription(track->mediaType, descs[k], &d));
    if (d.dataRefIndex >= 1 && d.dataRefIndex <= external.size()) d.dataIsExternal = external[d.dataRefIndex - 1];
  }
  VXQT_TRY(BuildSampleTable(tables, fileSize, budget, track));

  // A media duration the header does not give comes from the samples.
  if (track->mediaDuration < 0 || (track->mediaDuration == 0 && track->samples.totalDuration > 0))
    track->mediaDuration = track->samples.totalDuration;
  return Ok();
}

// Without an edit list a track plays its whole media once from movie time 0.
void DefaultEdits(int64_t movieScale, TrackModel* track) {
  if (!track->edits.empty()) return;
  EditSegment e;
  e.movieStart = 0;
  e.mediaTime = 0;
  e.rate = 0x10000;
  int64_t duration = 0;
  const int64_t mediaScale = track->EffectiveMediaScale();
  if (!MulDivFloor(track->mediaDuration, movieScale, mediaScale, &duration)) duration = std::numeric_limits<int64_t>::max();
  // Round up so the last sample keeps its movie time.
  int64_t back = 0;
  if (MulDivFloor(duration, mediaScale, movieScale, &back) && back < track->mediaDuration &&
      duration < std::numeric_limits<int64_t>::max())
    ++duration;
  e.movieDuration = duration;
  track->edits.push_back(e);
}

ParseResult ReadMvhd(Reader a, MovieModel* movie) {
  uint32_t vf = 0;
  if (!a.U32(&vf)) return Fail(ParseStatus::kTruncated, "mvhd: truncated");
  uint32_t scale = 0;
  if ((vf >> 24) == 1) {
    uint64_t duration = 0;
    if (!a.Skip(16) || !a.U32(&scale) || !a.U64(&duration)) return Fail(ParseStatus::kTruncated, "mvhd: truncated");
    movie->duration = TimeFrom64(duration);
  } else {
    uint32_t duration = 0;
    if (!a.Skip(8) || !a.U32(&scale) || !a.U32(&duration)) return Fail(ParseStatus::kTruncated, "mvhd: truncated");
    movie->duration = duration;
  }
  movie->timeScale = scale;
  if (!a.S32(&movie->preferredRate) || !a.S16(&movie->preferredVolume) || !a.Skip(10)) return Ok();
  int32_t matrix[9];
  for (int k = 0; k < 9; ++k)
    if (!a.S32(&matrix[k])) return Ok();
  std::copy(matrix, matrix + 9, movie->matrix);
  return Ok();
}

ParseResult ReadMoov(Reader moov, uint64_t fileSize, Budget* budget, MovieModel* movie, bool allowCmov);

// 'cmov': a zlib-compressed movie atom.
ParseResult ReadCmov(Reader cmov, uint64_t fileSize, Budget* budget, MovieModel* movie) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  uint32_t method = 0;
  std::span<const uint8_t> data;
  uint32_t declared = 0;
  bool haveData = false;
  while ((s = NextAtom(cmov, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == kDcom) {
      if (!a.U32(&method)) return Fail(ParseStatus::kTruncated, "dcom: truncated");
    } else if (type == kCmvd) {
      if (!a.U32(&declared)) return Fail(ParseStatus::kTruncated, "cmvd: truncated");
      data = a.Rest();
      haveData = true;
    }
  }
  VXQT_TRY(FromAtomStatus(s, "cmov"));
  if (method != kZlib) return Fail(ParseStatus::kUnsupported, "dcom: compression other than zlib");
  if (!haveData) return Fail(ParseStatus::kMalformed, "cmov: no cmvd");
  if (declared > ParseLimits::kMaxInflatedMovieAtom)
    return Fail(ParseStatus::kTooLarge, "cmvd: inflated movie atom over 64 MiB");
  if (declared < 8) return Fail(ParseStatus::kMalformed, "cmvd: inflated size too small");
  if (!budget->Take(declared, 1)) return Fail(ParseStatus::kTooLarge, "cmvd: over the allocation limit");
  std::vector<uint8_t> inflated(declared);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Fail(ParseStatus::kUnsupported, "cmvd: zlib unavailable");
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), std::numeric_limits<uInt>::max()));
  z.next_out = inflated.data();
  z.avail_out = declared;
  const int zr = inflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  inflateEnd(&z);
  if (zr != Z_STREAM_END && !(zr == Z_BUF_ERROR && produced == declared) && zr != Z_OK)
    return Fail(ParseStatus::kMalformed, "cmvd: zlib data corrupt or short");
  inflated.resize(produced);
  Reader top(std::span<const uint8_t>(inflated), cmov.depth());
  uint32_t innerType = 0;
  Reader inner;
  const AtomStatus is = NextAtom(top, &innerType, &inner, kMaxDepth);
  if (is != AtomStatus::kOk) return is == AtomStatus::kEnd ? Fail(ParseStatus::kTruncated, "cmvd: no movie atom inside")
                                                           : FromAtomStatus(is, "cmvd");
  if (innerType != kMoov) return Fail(ParseStatus::kMalformed, "cmvd: inflated atom is not a movie atom");
  movie->compressedHeader = true;
  // The model copies what it keeps, so the inflated bytes may go.
  return ReadMoov(inner, fileSize, budget, movie, false);
}

ParseResult ReadMoov(Reader moov, uint64_t fileSize, Budget* budget, MovieModel* movie, bool allowCmov) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  bool haveMvhd = false;
  while ((s = NextAtom(moov, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == kCmov) {
      if (!allowCmov) return Fail(ParseStatus::kMalformed, "cmov: compressed movie atom inside a compressed one");
      return ReadCmov(a, fileSize, budget, movie);
    }
    if (type == kMvhd && !haveMvhd) {
      VXQT_TRY(ReadMvhd(a, movie));
      haveMvhd = true;
    } else if (type == kTrak) {
      if (movie->tracks.size() >= ParseLimits::kMaxTracks) return Fail(ParseStatus::kTooLarge, "moov: more than 1000 tracks");
      if (!budget->Take(1, sizeof(TrackModel))) return Fail(ParseStatus::kTooLarge, "trak: over the allocation limit");
      TrackModel track;
      VXQT_TRY(ReadTrak(a, fileSize, budget, &track));
      movie->tracks.push_back(std::move(track));
    }
  }
  VXQT_TRY(FromAtomStatus(s, "moov"));
  if (!haveMvhd) return Fail(ParseStatus::kMalformed, "moov: no mvhd");
  const int64_t movieScale = movie->EffectiveTimeScale();
  int64_t longest = 0;
  for (TrackModel& t : movie->tracks) {
    DefaultEdits(movieScale, &t);
    longest = std::max(longest, t.MovieEnd());
  }
  if (movie->duration <= 0) movie->duration = longest;
  // The movie box is the frame a client draws into: it obeys the same limit
  // as a sample description's frame, whatever sizes and matrices made it.
  int16_t top = 0, left = 0, bottom = 0, right = 0;
  movie->Box(&top, &left, &bottom, &right);
  if (right - left > ParseLimits::kMaxFrameDimension || bottom - top > ParseLimits::kMaxFrameDimension)
    return Fail(ParseStatus::kTooLarge, "tkhd: movie box larger than 16384 x 16384");
  if (int64_t(right - left) * (bottom - top) > ParseLimits::kMaxFramePixels)
    return Fail(ParseStatus::kTooLarge, "tkhd: movie box of more pixels than 8192 x 8192");
  return Ok();
}

}  // namespace

ParseResult ParseMovie(const ByteSource& source, MovieModel* movie) {
  *movie = MovieModel{};
  const uint64_t fileSize = source.Size();
  uint64_t pos = 0;
  // Top level: find the movie atom, stepping over media data and the rest.
  while (fileSize - pos >= 8) {
    uint8_t header[16];
    if (!source.ReadAt(pos, header, 8)) return Fail(ParseStatus::kTruncated, "file: read failed");
    Reader h(std::span<const uint8_t>(header, 8), 0);
    uint32_t size32 = 0, type = 0;
    if (!h.U32(&size32) || !h.U32(&type)) return Fail(ParseStatus::kTruncated, "file: atom header truncated");
    uint64_t size = size32;
    uint64_t headerSize = 8;
    if (size32 == 1) {
      if (fileSize - pos < 16 || !source.ReadAt(pos + 8, header + 8, 8))
        return Fail(ParseStatus::kTruncated, "file: 64-bit atom size truncated");
      Reader h64(std::span<const uint8_t>(header + 8, 8), 0);
      if (!h64.U64(&size)) return Fail(ParseStatus::kTruncated, "file: 64-bit atom size truncated");
      headerSize = 16;
    } else if (size32 == 0) {
      size = fileSize - pos;
    }
    if (size < headerSize) {
      // Some writers end files with zero padding; tolerate a zero tail.
      if (size32 == 0 && type == 0) break;
      return Fail(ParseStatus::kMalformed, "file: atom size smaller than its header");
    }
    if (type == kMoov) {
      if (size > fileSize - pos) return Fail(ParseStatus::kTruncated, "moov: runs past the end of the file");
      const uint64_t payload = size - headerSize;
      if (payload > ParseLimits::kMaxOpenAllocation)
        return Fail(ParseStatus::kTooLarge, "moov: movie atom over the allocation limit");
      Budget budget(ParseLimits::kMaxOpenAllocation - payload);
      std::vector<uint8_t> bytes(static_cast<size_t>(payload));
      if (!source.ReadAt(pos + headerSize, bytes.data(), bytes.size()))
        return Fail(ParseStatus::kTruncated, "moov: read failed");
      MovieModel parsed;
      ParseResult r = ReadMoov(Reader(std::span<const uint8_t>(bytes), 1), fileSize, &budget, &parsed, true);
      if (!r.ok()) return r;
      *movie = std::move(parsed);
      return Ok();
    }
    if (size > fileSize - pos) break;  // a last atom cut short (often mdat): no movie after it
    pos += size;
  }
  return Fail(ParseStatus::kNoMovie, "file: no movie atom");
}

}  // namespace vxqt::engine
