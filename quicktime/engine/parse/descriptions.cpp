#include "quicktime/engine/parse/descriptions.h"

#include <algorithm>

#include "quicktime/engine/parse/status.h"

namespace vxqt::engine::parse {
namespace {

// Version 1 adds four 4-byte fields to the 36 bytes of version 0; version 2 adds seven 4-byte
// fields and an 8-byte double instead, hence 36 + 36 = 72.
constexpr size_t kSoundV1Bytes = 52;
constexpr size_t kSoundV2Bytes = 72;

// The entry cut to its own size field, when that is sane and smaller.
std::span<const uint8_t> OwnBytes(std::span<const uint8_t> entry, size_t fixed) {
  // With 100 bytes given and 86 fixed, a size field of 90 cuts the entry to 90. A size of 20 would
  // cut into the fixed fields, so it is ignored and all 100 bytes stay.
  if (entry.size() < 4) return entry;
  const size_t own = LoadBe32(entry.data());
  return own >= fixed && own < entry.size() ? entry.first(own) : entry;
}

}  // namespace

ParseResult ReadImageDescription(std::span<const uint8_t> entry, ImageFields* f, std::span<const uint8_t>* colourTable,
                                 std::span<const uint8_t>* extensions) {
  if (entry.size() < kImageFixedBytes) return Fail(ParseStatus::kTruncated, "stsd: image description truncated");
  entry = OwnBytes(entry, kImageFixedBytes);
  Reader r(entry);
  uint16_t depth = 0, clut = 0;
  // size, format, 6 reserved, data reference; version, revision, vendor,
  // temporal and spatial quality; width, height; resolutions, data size,
  // frame count, 32-byte name; depth and colour table id.
  if (!r.Skip(16 + 16) || !r.U16(&f->width) || !r.U16(&f->height) || !r.Skip(46) || !r.U16(&depth) || !r.U16(&clut))
    return Fail(ParseStatus::kTruncated, "stsd: image description truncated");
  f->depth = static_cast<int16_t>(depth);
  f->clutId = static_cast<int16_t>(clut);
  *colourTable = {};
  // An indexed picture of table id 0 stores its table here: a seed, flags
  // and the last index, then 8 bytes an entry. One that does not fit is
  // not a table, and atoms start right after the fixed fields.
  const int bits = f->depth & 0x1F;
  uint16_t last = 0;
  if ((bits == 1 || bits == 2 || bits == 4 || bits == 8) && f->clutId == 0 && r.Skip(6) && r.U16(&last) && last < 256 &&
      r.Skip(size_t(last + 1) * 8))
    *colourTable = entry.subspan(kImageFixedBytes, r.Position() - kImageFixedBytes);
  *extensions = entry.subspan(kImageFixedBytes + colourTable->size());
  return Ok();
}

ParseResult ReadSoundDescription(std::span<const uint8_t> entry, SoundFields* f, std::span<const uint8_t>* extensions) {
  if (entry.size() < kSoundV0Bytes) return Fail(ParseStatus::kTruncated, "stsd: sound description truncated");
  Reader r(entry);
  uint16_t channels = 0, sampleSize = 0;
  // size, format, 6 reserved, data reference; version, revision, vendor;
  // channels, sample size, compression id, packet size, 16.16 rate.
  if (!r.Skip(16) || !r.U16(&f->version) || !r.Skip(6) || !r.U16(&channels) || !r.U16(&sampleSize) ||
      !r.S16(&f->compressionId) || !r.S16(&f->packetSize) || !r.U32(&f->sampleRateFixed))
    return Fail(ParseStatus::kTruncated, "stsd: sound description truncated");
  f->channels = channels;
  f->sampleSize = sampleSize;
  f->sampleRate = f->sampleRateFixed / 65536.0;
  size_t fixed = kSoundV0Bytes;
  if (f->version == 1) {
    if (!r.U32(&f->samplesPerPacket) || !r.U32(&f->bytesPerPacket) || !r.U32(&f->bytesPerFrame) ||
        !r.U32(&f->bytesPerSample))
      return Fail(ParseStatus::kTruncated, "stsd: sound description shorter than its version needs");
    fixed = kSoundV1Bytes;
  } else if (f->version == 2) {
    uint32_t structSize = 0, v2Channels = 0, always7F = 0;
    double rate = 0;
    if (!r.U32(&structSize) || !r.F64(&rate) || !r.U32(&v2Channels) || !r.U32(&always7F) ||
        !r.U32(&f->bitsPerChannel) || !r.U32(&f->formatFlags) || !r.U32(&f->constBytesPerPacket) ||
        !r.U32(&f->constFramesPerPacket))
      return Fail(ParseStatus::kTruncated, "stsd: sound description shorter than its version needs");
    if (!(rate >= 0 && rate < 1e7)) return Fail(ParseStatus::kMalformed, "stsd: sound v2 sample rate out of range");
    if (v2Channels > 1024) return Fail(ParseStatus::kMalformed, "stsd: sound v2 channel count out of range");
    f->sampleRate = rate;
    f->channels = v2Channels;
    f->sampleSize = std::min<uint32_t>(f->bitsPerChannel, 1024);
    // The structure size says where extensions start; trusted only when sane.
    fixed = (structSize >= kSoundV2Bytes && structSize <= entry.size()) ? structSize : kSoundV2Bytes;
  }
  entry = OwnBytes(entry, fixed);
  *extensions = entry.subspan(std::min(fixed, entry.size()));
  return Ok();
}

std::vector<ListAtom> ListAtoms(std::span<const uint8_t> bytes) {
  std::vector<ListAtom> out;
  Reader r(bytes);
  for (;;) {
    const size_t start = r.Position();
    uint32_t type = 0;
    Reader child;
    if (NextAtom(r, &type, &child, kMaxDepth) != AtomStatus::kOk || type == 0) break;
    // r now stands after the atom, so the distance from start covers header and payload. The spans
    // are views: the caller's bytes must outlive the list.
    out.push_back(ListAtom{type, bytes.subspan(start, r.Position() - start), child.All()});
  }
  return out;
}

// An atom with an empty payload gives an empty span, a missing one nullopt. Type 0 can never be
// found, since it ends the list.
std::optional<std::span<const uint8_t>> FindListAtom(std::span<const uint8_t> bytes, uint32_t type) {
  Reader r(bytes);
  uint32_t t = 0;
  Reader child;
  while (NextAtom(r, &t, &child, kMaxDepth) == AtomStatus::kOk && t != 0)
    if (t == type) return child.All();
  return std::nullopt;
}

ParseResult ReadStsdEntries(Reader a, std::vector<std::span<const uint8_t>>* entries) {
  uint32_t vf = 0, count = 0;
  if (!a.U32(&vf) || !a.U32(&count)) return Fail(ParseStatus::kTruncated, "stsd: header truncated");
  if (count > ParseLimits::kMaxSampleDescriptions)
    return Fail(ParseStatus::kTooLarge, "stsd: more than 1024 sample descriptions");
  // 16 bytes is the least an entry needs: size 4, format 4, reserved 6, data reference 2. This
  // checks only the total; ParseSampleDescription refuses a single entry that is shorter.
  if (uint64_t{count} * 16 > a.Remaining()) return Fail(ParseStatus::kTruncated, "stsd: entry count exceeds atom");
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0;
    Reader e;
    const size_t before = a.Position();
    const AtomStatus s = NextAtom(a, &type, &e, kMaxDepth);
    if (s == AtomStatus::kEnd) return Fail(ParseStatus::kTruncated, "stsd: fewer entries than its count");
    if (s != AtomStatus::kOk) return FromAtomStatus(s, "stsd");
    // QuickTime hands an entry out with its header, which needs the 32-bit size form.
    const auto entry = a.All().subspan(before, a.Position() - before);
    // The usual header is 4 bytes of size and 4 of type; the 64-bit form adds 8 more, which makes
    // the difference 16.
    if (entry.size() != e.All().size() + 8)
      return Fail(ParseStatus::kMalformed, "stsd: sample description with a 64-bit size");
    // MonteMedia's Java QuickTime writer puts an indexed picture's colour
    // table as a 'ctab' atom right after its description, outside the
    // entry's size: it belongs to that description (see
    // ParseSampleDescription).
    const auto rest = a.All().subspan(a.Position());
    if (rest.size() >= 8 && LoadBe32(rest.data() + 4) == FourCC("ctab")) {
      const uint32_t ctab = LoadBe32(rest.data());
      // Skipping the colour table keeps the next turn from taking it for an entry. An 86-byte
      // entry with a 40-byte 'ctab' goes out as 126 bytes whose size field still says 86.
      if (ctab >= 8 && ctab <= rest.size() && a.Skip(ctab)) {
        entries->push_back(a.All().subspan(before, entry.size() + ctab));
        continue;
      }
    }
    entries->push_back(entry);
  }
  return Ok();
}

ParseResult ParseSampleDescription(uint32_t mediaType, std::span<const uint8_t> entry, SampleDescriptionModel* d) {
  d->raw.assign(entry.begin(), entry.end());
  // A colour table atom the stsd reader joined to the entry becomes one of
  // its extension atoms: the size says so.
  if (d->raw.size() >= 8 && LoadBe32(d->raw.data()) < d->raw.size()) {
    const uint32_t size = uint32_t(d->raw.size());
    for (int i = 0; i < 4; ++i) d->raw[i] = uint8_t(size >> (24 - 8 * i));
  }
  const std::span<const uint8_t> raw(d->raw);
  Reader r(raw);
  if (!r.Skip(4) || !r.U32(&d->format) || !r.Skip(6) || !r.U16(&d->dataRefIndex))
    return Fail(ParseStatus::kTruncated, "stsd: sample description shorter than 16 bytes");
  // Descriptions too short for their kind's fixed fields keep only these.
  std::span<const uint8_t> extensions = raw.subspan(16);
  if (mediaType == FourCC("vide") && raw.size() >= kImageFixedBytes) {
    ImageFields& f = d->image;
    VXQT_TRY(ReadImageDescription(raw, &f, &d->colourTable, &extensions));
    if (f.width > ParseLimits::kMaxFrameDimension || f.height > ParseLimits::kMaxFrameDimension)
      return Fail(ParseStatus::kTooLarge, "stsd: frame larger than 16384 x 16384");
    if (int64_t(f.width) * f.height > ParseLimits::kMaxFramePixels)
      return Fail(ParseStatus::kTooLarge, "stsd: frame of more pixels than 8192 x 4320");
    d->kind = SampleDescriptionModel::Kind::kImage;
  } else if (mediaType == FourCC("soun") && raw.size() >= kSoundV0Bytes) {
    VXQT_TRY(ReadSoundDescription(raw, &d->sound, &extensions));
    d->kind = SampleDescriptionModel::Kind::kSound;
  }
  d->extensionsOffset = static_cast<size_t>(extensions.data() - raw.data());
  for (const ListAtom& a : ListAtoms(extensions)) d->extensions.push_back(DescriptionAtom{a.type, a.payload});
  if (auto wave = d->Extension(FourCC("wave")); !wave.empty())
    for (const ListAtom& a : ListAtoms(wave)) d->waveAtoms.push_back(DescriptionAtom{a.type, a.payload});
  return Ok();
}

std::optional<SoundPacketGeometry> FixedSoundPacket(uint32_t format, uint32_t channels) {
  // A channel count of 0 counts as mono, so a packet never comes out as 0 bytes.
  channels = std::max<uint32_t>(channels, 1);
  switch (format) {
    // Bytes grow with the channels, frames do not: stereo 'ima4' is 68 bytes for 64 frames.
    case FourCC("ima4"): return SoundPacketGeometry{34 * channels, 64};
    case FourCC("MAC3"): return SoundPacketGeometry{2 * channels, 6};
    case FourCC("MAC6"): return SoundPacketGeometry{1 * channels, 6};
    case FourCC("agsm"): return SoundPacketGeometry{33, 160};  // GSM 06.10 is mono
    default: return std::nullopt;
  }
}

}  // namespace vxqt::engine::parse
