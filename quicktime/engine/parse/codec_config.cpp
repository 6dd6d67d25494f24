/*
 * Decodes the small binary records that configure a codec, checking lengths as it goes.
 * Byte-aligned fields go through Reader and packed bit fields through BitReader, while nested
 * records are read by handing a sub-reader or subspan to the next step. A reader that returns
 * false leaves `*out` as it was, because results are stored only after the checks that can fail.
 * Spans in the results point into the caller's bytes, so those bytes must outlive the result.
 */
#include "quicktime/engine/parse/codec_config.h"

#include <algorithm>
#include <cstring>

#include "quicktime/engine/core/fourcc.h"
#include "quicktime/engine/parse/reader.h"

namespace vxqt::engine::parse {
namespace {

// Bits, most significant first; reads past the end give zeros and are
// told by ok().
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> b) : m_b(b) {}
  // The position advances even past the end, so a caller may read a whole run of fields and test
  // ok() once afterwards.
  uint32_t Get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const size_t byte = m_pos / 8;
      const uint32_t bit = byte < m_b.size() ? (m_b[byte] >> (7 - m_pos % 8)) & 1 : 0;
      v = (v << 1) | bit;
      ++m_pos;
    }
    return v;
  }
  bool ok() const { return m_pos <= m_b.size() * 8; }

 private:
  std::span<const uint8_t> m_b;
  size_t m_pos = 0;
};

// An MPEG-4 descriptor: a tag, a length in up to four bytes of seven bits,
// and that many bytes.
bool ReadDescriptor(Reader& r, uint8_t* tag, Reader* body) {
  if (r.Remaining() < 2 || !r.U8(tag)) return false;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = 0;
    if (!r.U8(&b)) return false;
    // Seven bits a byte, high group first: 0x81 0x00 gives (1 << 7) | 0 = 128. Padded forms work
    // too: 0x80 0x80 0x80 0x22 gives 34.
    len = (len << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  std::span<const uint8_t> bytes;
  // Takes the body out of `r`, which then stands at the next sibling descriptor, whatever part of
  // the body gets read.
  if (!r.Bytes(len, &bytes)) return false;
  *body = Reader(bytes);
  return true;
}

}  // namespace

bool ReadColr(std::span<const uint8_t> payload, ColrAtom* out) {
  Reader r(payload);
  ColrAtom c;
  if (payload.size() < 10 || !r.U32(&c.kind) || (c.kind != FourCC("nclc") && c.kind != FourCC("nclx"))) return false;
  if (!r.U16(&c.primaries) || !r.U16(&c.transfer) || !r.U16(&c.matrix)) return false;
  uint8_t range = 0;
  // The range byte is optional: a 10-byte 'nclx' payload still succeeds, with fullRange left
  // false. The flag is the byte's top bit.
  if (c.kind == FourCC("nclx") && r.U8(&range)) c.fullRange = range & 0x80;
  *out = c;
  return true;
}

bool ReadColourTable(std::span<const uint8_t> payload, ColourTable* out) {
  Reader r(payload);
  uint16_t last = 0;
  if (!r.Skip(6) || !r.U16(&last)) return false;
  // The stated count is cut to the bytes present, so the reads below cannot run short: a last
  // index of 255 with 80 bytes left gives 10 entries.
  const size_t count = std::min<size_t>({size_t(last) + 1, 256, r.Remaining() / 8});
  out->entries.resize(count);
  for (ColourTable::Entry& e : out->entries) {
    uint16_t index = 0;
    if (!r.U16(&index) || !r.U16(&e.red) || !r.U16(&e.green) || !r.U16(&e.blue)) return false;
  }
  return true;
}

bool ReadEnda(std::span<const uint8_t> payload, EndaAtom* out) {
  Reader r(payload);
  uint16_t flag = 0;
  if (!r.U16(&flag)) return false;
  out->littleEndian = flag != 0;
  return true;
}

bool ReadEsds(std::span<const uint8_t> payload, EsdsAtom* out) {
  // Version and flags, then ES_Descriptor > DecoderConfigDescriptor >
  // DecoderSpecificInfo.
  Reader r(payload);
  uint8_t tag = 0, flags = 0;
  Reader es;
  if (!r.Skip(4) || !ReadDescriptor(r, &tag, &es) || tag != 0x03 || !es.Skip(2) || !es.U8(&flags)) return false;
  // The optional fields have no tags of their own; they must be stepped over in exactly this
  // order, or the descriptors after them are misread.
  if (flags & 0x80 && !es.Skip(2)) return false;  // depends-on ES id
  uint8_t urlBytes = 0;
  if (flags & 0x40 && (!es.U8(&urlBytes) || !es.Skip(urlBytes))) return false;  // URL
  if (flags & 0x20 && !es.Skip(2)) return false;                                // OCR ES id
  Reader config;
  // Descriptors ahead of the decoder configuration are passed over; running out before finding it
  // is a failure.
  do {
    if (es.AtEnd() || !ReadDescriptor(es, &tag, &config)) return false;
  } while (tag != 0x04);
  EsdsAtom e;
  // Object type, stream type, buffer size, maximum and average bit rates.
  if (config.Remaining() < 13 || !config.U8(&e.objectType) || !config.Skip(12)) return false;
  Reader specific;
  // Decoder-specific information is optional: without a 0x05 descriptor the span stays empty and
  // the read still succeeds.
  while (!config.AtEnd() && ReadDescriptor(config, &tag, &specific)) {
    if (tag == 0x05) {
      e.decoderSpecificInfo = specific.All();
      break;
    }
  }
  *out = e;
  return true;
}

bool ReadDac3(std::span<const uint8_t> payload, Ac3Config* out) {
  if (payload.size() < 3) return false;
  // The fields take 14 bits, within the 3 bytes just checked, so ok() is not needed. 0x10 0x3D
  // gives fscod 0, bsid 8, bsmod 0, acmod 7, lfe 1.
  BitReader b(payload);
  out->fscod = uint8_t(b.Get(2));
  out->bsid = uint8_t(b.Get(5));
  out->bsmod = uint8_t(b.Get(3));
  out->acmod = uint8_t(b.Get(3));
  out->lfe = uint8_t(b.Get(1));
  return true;
}

bool ReadDec3(std::span<const uint8_t> payload, Ac3Config* out) {
  if (payload.size() < 5) return false;
  BitReader b(payload);
  b.Get(13 + 3);  // data rate, independent streams less one
  out->fscod = uint8_t(b.Get(2));
  out->bsid = uint8_t(b.Get(5));
  b.Get(1 + 1);  // reserved, associated service
  out->bsmod = uint8_t(b.Get(3));
  out->acmod = uint8_t(b.Get(3));
  out->lfe = uint8_t(b.Get(1));
  return true;
}

bool ReadDops(std::span<const uint8_t> payload, DopsAtom* out) {
  Reader r(payload);
  DopsAtom d;
  if (!r.U8(&d.version) || !r.U8(&d.outputChannels) || !r.U16(&d.preSkip) || !r.U32(&d.inputRate) ||
      !r.S16(&d.outputGain) || !r.U8(&d.mappingFamily))
    return false;
  d.mappingTable = r.Rest();
  *out = d;
  return true;
}

namespace {
// The caller has already moved `r` to the first configuration byte. The fields and skips add up to
// exactly 24 bytes.
bool ReadAlacConfig(Reader r, AlacConfig* out) {
  AlacConfig a;
  // Taken before the fields are read, so the span starts at frameLength. The min keeps first()
  // within its precondition on short input.
  a.bytes = r.Rest().first(std::min<size_t>(24, r.Remaining()));
  if (a.bytes.size() < 24 || !r.U32(&a.frameLength) || !r.Skip(1) || !r.U8(&a.bitDepth) || !r.Skip(3) ||
      !r.U8(&a.channels) || !r.Skip(2) || !r.U32(&a.maxFrameBytes) || !r.U32(&a.averageBitRate) ||
      !r.U32(&a.sampleRate))
    return false;
  *out = a;
  return true;
}
}  // namespace

bool ReadAlacAtom(std::span<const uint8_t> payload, AlacConfig* out) {
  Reader r(payload);
  return r.Skip(4) && ReadAlacConfig(r, out);
}

bool ReadAlacCookie(std::span<const uint8_t> atom, AlacConfig* out) {
  Reader r(atom);
  // 8 bytes of atom header, then 4 of version and flags; 12 + 24 makes the 36-byte atom.
  return r.Skip(12) && ReadAlacConfig(r, out);
}

bool ReadFlacStreamInfo(std::span<const uint8_t> block, FlacStreamInfo* out) {
  if (block.size() < 34) return false;
  // Block sizes and frame sizes (10 bytes), then 20 bits of rate, 3 of
  // channels less one, 5 of bits less one.
  BitReader b(block.subspan(10));
  FlacStreamInfo f;
  // Bytes 0x0A 0xC4 0x42 0xF0 give 0x0AC44 = 44100 Hz, then 1 + 1 = 2 channels and 15 + 1 = 16
  // bits.
  f.sampleRate = b.Get(20);
  f.channels = uint8_t(b.Get(3) + 1);
  f.bitsPerSample = uint8_t(b.Get(5) + 1);
  f.bytes = block.first(34);
  *out = f;
  return true;
}

bool ReadDfla(std::span<const uint8_t> payload, FlacStreamInfo* out) {
  Reader r(payload);
  std::span<const uint8_t> block;
  // Version and flags, the first block's header, the block.
  return r.Skip(8) && r.Bytes(34, &block) && ReadFlacStreamInfo(block, out);
}

bool ReadQdca(std::span<const uint8_t> payload, QdcaAtom* out) {
  Reader r(payload);
  QdcaAtom q;
  if (!r.U32(&q.version) || !r.U32(&q.channels) || !r.U32(&q.sampleRate) || !r.U32(&q.bitRate) ||
      !r.U32(&q.framesPerPacket) || !r.Skip(4) || !r.U32(&q.bytesPerPacket))
    return false;
  *out = q;
  return true;
}

bool ReadChan(std::span<const uint8_t> payload, ChanAtom* out) {
  Reader r(payload);
  ChanAtom c;
  uint32_t count = 0;
  // A description is 20 bytes: label, flags and three floats. Checking the count before resize
  // keeps a false one from forcing a huge allocation, and dividing avoids the overflow that count
  // * 20 could have.
  if (!r.Skip(4) || !r.U32(&c.tag) || !r.U32(&c.bitmap) || !r.U32(&count) || count > r.Remaining() / 20) return false;
  c.descriptions.resize(count);
  for (ChanAtom::Description& d : c.descriptions) {
    if (!r.U32(&d.label) || !r.U32(&d.flags)) return false;
    for (float& f : d.coordinates) {
      uint32_t bits = 0;
      if (!r.U32(&bits)) return false;
      // U32 has already dealt with byte order, so this copies only the bit pattern: 0x3F800000
      // becomes 1.0f.
      std::memcpy(&f, &bits, 4);
    }
  }
  *out = std::move(c);
  return true;
}

bool ReadWaveFormatEx(std::span<const uint8_t> payload, WaveFormatEx* out) {
  Reader r(payload);
  WaveFormatEx w;
  uint16_t extraBytes = 0;
  if (!r.U16Le(&w.formatTag) || !r.U16Le(&w.channels) || !r.U32Le(&w.samplesPerSec) || !r.U32Le(&w.avgBytesPerSec) ||
      !r.U16Le(&w.blockAlign) || !r.U16Le(&w.bitsPerSample))
    return false;
  // The extra-size field may be absent: a 16-byte structure is accepted with `extra` empty and
  // samplesPerBlock 0.
  if (r.U16Le(&extraBytes)) {
    w.extra = r.Rest().first(std::min<size_t>(extraBytes, r.Remaining()));
    Reader extra(w.extra);
    if (!extra.U16Le(&w.samplesPerBlock)) w.samplesPerBlock = 0;
  }
  *out = w;
  return true;
}

bool ReadAudioSpecificConfig(std::span<const uint8_t> bytes, AudioSpecificConfig* out) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  static const uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
  if (bytes.size() < 2) return false;
  BitReader b(bytes);
  AudioSpecificConfig a;
  a.objectType = b.Get(5);
  // Type 31 is an escape: six more bits follow, giving types 32 to 95.
  if (a.objectType == 31) a.objectType = 32 + b.Get(6);
  const uint32_t index = b.Get(4);
  // Index 15 means the rate itself follows in 24 bits; 13 and 14 have no rate and give 0. For 0x12
  // 0x10 the type is 2, the index 4 (44100 Hz) and the channel count 2.
  a.sampleRate = index == 15 ? b.Get(24) : index < 13 ? kRates[index] : 0;
  a.channels = kChannels[b.Get(4) & 7];
  // The plain form needs 13 bits, but with both escapes it is 43, more than the two bytes checked
  // above.
  if (!b.ok()) return false;
  *out = a;
  return true;
}

bool ReadOpusHead(std::span<const uint8_t> bytes, OpusHead* out) {
  // "OpusHead", version, channels, ...
  if (bytes.size() < 10) return false;
  // Byte 9 follows the 8-byte signature and the version byte.
  out->channels = bytes[9];
  return true;
}

}  // namespace vxqt::engine::parse
