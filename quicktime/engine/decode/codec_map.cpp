#include "quicktime/engine/decode/codec_map.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <functional>
#include <optional>

#include "quicktime/engine/parse/descriptions.h"

namespace vxqt::engine::decode {

namespace {

// libavcodec tags are little-endian: the first letter in the low byte.
uint32_t LeTag(uint32_t fourcc) {
  return ((fourcc >> 24) & 0xFF) | ((fourcc >> 8) & 0xFF00) | ((fourcc << 8) & 0xFF0000) |
         ((fourcc << 24) & 0xFF000000u);
}

// Big-endian fields of atoms whose length the caller has checked.
uint32_t ReadBe32(const uint8_t* p) { return engine::parse::LoadBe32(p); }
uint16_t ReadBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

bool HasDecoder(AVCodecID id) { return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id); }

// MPEG-4 descriptor lengths: up to four bytes of seven bits each.
bool ReadDescriptor(std::span<const uint8_t>& s, uint8_t* tag, std::span<const uint8_t>* body) {
  if (s.size() < 2) return false;
  *tag = s[0];
  size_t pos = 1;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= s.size()) return false;
    uint8_t b = s[pos++];
    len = (len << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  if (len > s.size() - pos) return false;
  *body = s.subspan(pos, len);
  s = s.subspan(pos + len);
  return true;
}

struct EsdsInfo {
  uint8_t objectType = 0;
  std::vector<uint8_t> specific;
};

// 'esds' payload: version and flags, then ES_Descriptor > DecoderConfig > DecoderSpecificInfo.
std::optional<EsdsInfo> ParseEsds(std::span<const uint8_t> esds) {
  if (esds.size() < 4) return std::nullopt;
  std::span<const uint8_t> s = esds.subspan(4);
  uint8_t tag = 0;
  std::span<const uint8_t> es;
  if (!ReadDescriptor(s, &tag, &es) || tag != 0x03 || es.size() < 3) return std::nullopt;
  uint8_t flags = es[2];
  size_t skip = 3;
  if (flags & 0x80) skip += 2;  // depends-on ES id
  if (flags & 0x40) {           // URL
    if (skip >= es.size()) return std::nullopt;
    skip += 1 + es[skip];
  }
  if (flags & 0x20) skip += 2;  // OCR ES id
  if (skip > es.size()) return std::nullopt;
  es = es.subspan(skip);
  std::span<const uint8_t> config;
  while (!es.empty()) {
    if (!ReadDescriptor(es, &tag, &config)) return std::nullopt;
    if (tag == 0x04) break;
  }
  if (tag != 0x04 || config.size() < 13) return std::nullopt;
  EsdsInfo info;
  info.objectType = config[0];
  std::span<const uint8_t> rest = config.subspan(13);
  std::span<const uint8_t> specific;
  while (!rest.empty()) {
    if (!ReadDescriptor(rest, &tag, &specific)) break;
    if (tag == 0x05) {
      info.specific.assign(specific.begin(), specific.end());
      break;
    }
  }
  return info;
}

AVCodecID CodecForObjectType(uint8_t type) {
  switch (type) {
    case 0x20: return AV_CODEC_ID_MPEG4;
    case 0x21: return AV_CODEC_ID_H264;
    case 0x23: return AV_CODEC_ID_HEVC;
    case 0x40: case 0x66: case 0x67: case 0x68: return AV_CODEC_ID_AAC;
    case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: return AV_CODEC_ID_MPEG2VIDEO;
    case 0x6A: return AV_CODEC_ID_MPEG1VIDEO;
    case 0x69: case 0x6B: return AV_CODEC_ID_MP3;
    case 0x6C: return AV_CODEC_ID_MJPEG;
    case 0x6D: return AV_CODEC_ID_PNG;
    case 0xA5: return AV_CODEC_ID_AC3;
    case 0xA6: return AV_CODEC_ID_EAC3;
    case 0xA9: return AV_CODEC_ID_DTS;
    case 0xAD: return AV_CODEC_ID_OPUS;
    case 0xDD: return AV_CODEC_ID_VORBIS;
    default: return AV_CODEC_ID_NONE;
  }
}

std::vector<uint8_t> ToVector(std::span<const uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// 'dOps' (big-endian, ISO layout) to the OpusHead header the decoder reads.
// Its pre-skip goes in as 0: in a movie the samples it names are media
// time like any other, and the track's edit removes them (the decoder
// would drop them a second time).
std::vector<uint8_t> OpusHeadFromDops(std::span<const uint8_t> d) {
  if (d.size() < 11) return {};
  std::vector<uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, d[1]};
  head.push_back(0);  // pre-skip, little-endian
  head.push_back(0);
  for (int i = 7; i >= 4; --i) head.push_back(d[i]);  // input rate
  head.push_back(d[9]);  // output gain
  head.push_back(d[8]);
  head.insert(head.end(), d.begin() + 10, d.end());  // mapping family and table
  return head;
}

// QuickTime's default 8-bit colour table: the 6×6×6 cube from white down
// (its black last), ramps of red, green, blue and grey without the cube's
// levels, and black.
std::vector<uint32_t> DefaultPalette8() {
  static const uint8_t cube[6] = {0xFF, 0xCC, 0x99, 0x66, 0x33, 0x00};
  static const uint8_t ramp[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
  std::vector<uint32_t> p;
  for (uint8_t r : cube)
    for (uint8_t g : cube)
      for (uint8_t b : cube)
        if (r || g || b) p.push_back(0xFF000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b);
  for (int shift : {16, 8, 0})
    for (uint8_t v : ramp) p.push_back(0xFF000000u | (uint32_t(v) << shift));
  for (uint8_t v : ramp) p.push_back(0xFF000000u | (uint32_t(v) << 16) | (uint32_t(v) << 8) | v);
  p.push_back(0xFF000000u);
  return p;
}

// QuickTime's default tables of the smaller depths: 2 bits white, two
// greys, black; 4 bits the sixteen colours of the Macintosh system palette.
constexpr uint32_t kDefaultPalette2[4] = {0xFFFFFF, 0xACACAC, 0x555555, 0x000000};
constexpr uint32_t kDefaultPalette4[16] = {0xFFFFFF, 0xFCF305, 0xFF6402, 0xDD0806, 0xF20884, 0x4600A5,
                                           0x0000D4, 0x02ABEA, 0x1FB714, 0x006411, 0x562C05, 0x90713A,
                                           0xC0C0C0, 0x808080, 0x404040, 0x000000};

// Indexed pictures are depths 1, 2, 4 and 8, in colour or (32 more) grey.
int IndexedBits(int depth) {
  const int bits = depth & 0x1F;
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 ? bits : 0;
}

// The colour table of an indexed picture, or none for other depths.
// Cinepak decodes its own grey pictures and gets none for them.
std::vector<uint32_t> PaletteFor(const engine::SampleDescriptionModel& desc, AVCodecID id) {
  const int bits = IndexedBits(desc.image.depth);
  const bool grey = desc.image.depth & 0x20;
  if (!bits || (grey && id == AV_CODEC_ID_CINEPAK)) return {};
  const size_t n = size_t(1) << bits;
  std::vector<uint32_t> p(256, 0xFF000000u);
  if (const size_t tableBytes = desc.colourTable.size()) {
    // Entries in order, whatever their index fields say; the high byte of
    // each 16-bit component.
    const uint8_t* t = desc.colourTable.data();
    for (size_t i = 0; i < (tableBytes - 8) / 8; ++i) {
      const uint8_t* e = t + 8 + 8 * i;
      p[i] = 0xFF000000u | (uint32_t(e[2]) << 16) | (uint32_t(e[4]) << 8) | e[6];
    }
    return p;
  }
  if (desc.image.clutId == 0) {
    // The table as a 'ctab' extension atom: the same seed, flags and last
    // index, then the entries.
    if (auto ctab = desc.Extension(FourCC("ctab")); ctab.size() >= 8) {
      const size_t count = std::min<size_t>({size_t(ReadBe16(ctab.data() + 6)) + 1, 256, (ctab.size() - 8) / 8});
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = ctab.data() + 8 + 8 * i;
        p[i] = 0xFF000000u | (uint32_t(e[2]) << 16) | (uint32_t(e[4]) << 8) | e[6];
      }
      if (count > 0) return p;
    }
  }
  if (grey && bits > 1) {
    // White to black in even steps.
    for (size_t i = 0; i < n; ++i) {
      uint32_t v = uint32_t(255 - i * 255 / (n - 1));
      p[i] = 0xFF000000u | (v << 16) | (v << 8) | v;
    }
    return p;
  }
  switch (bits) {
    case 1: p[0] = 0xFFFFFFFFu; break;  // white, then black
    case 2: for (size_t i = 0; i < 4; ++i) p[i] = 0xFF000000u | kDefaultPalette2[i]; break;
    case 4: for (size_t i = 0; i < 16; ++i) p[i] = 0xFF000000u | kDefaultPalette4[i]; break;
    default: return DefaultPalette8();
  }
  return p;
}

// Sound whose rate or channel count the entry cannot hold (a rate above
// 65,535 Hz is written as 0) or holds only as a placeholder (AC-3's two
// channels) takes them from the codec's own configuration.
struct RateAndChannels {
  int rate = 0;      // 0: not told
  int channels = 0;  // 0: not told
};

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> b) : m_b(b) {}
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

// MPEG-4 AudioSpecificConfig: object type, rate index (or 24 bits of rate),
// channel configuration.
RateAndChannels FromAudioSpecificConfig(std::span<const uint8_t> asc) {
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  static const int kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
  BitReader r(asc);
  if (r.Get(5) == 31) r.Get(6);
  RateAndChannels out;
  const uint32_t index = r.Get(4);
  out.rate = index == 15 ? int(r.Get(24)) : index < 13 ? kRates[index] : 0;
  out.channels = kChannels[r.Get(4) & 7];
  if (!r.ok() || asc.size() < 2) return {};
  return out;
}

// AC-3's 'dac3' and the first independent stream of E-AC-3's 'dec3'.
int Ac3Rate(uint32_t fscod) { return fscod == 0 ? 48000 : fscod == 1 ? 44100 : fscod == 2 ? 32000 : 0; }
int Ac3Channels(uint32_t acmod, uint32_t lfe) {
  static const int kByMode[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  return kByMode[acmod & 7] + int(lfe & 1);
}
RateAndChannels FromDac3(std::span<const uint8_t> d) {
  if (d.size() < 3) return {};
  BitReader r(d);
  const uint32_t fscod = r.Get(2);
  r.Get(5 + 3);
  const uint32_t acmod = r.Get(3);
  return {Ac3Rate(fscod), Ac3Channels(acmod, r.Get(1))};
}
RateAndChannels FromDec3(std::span<const uint8_t> d) {
  if (d.size() < 5) return {};
  BitReader r(d);
  r.Get(13 + 3);
  const uint32_t fscod = r.Get(2);
  r.Get(5 + 1 + 1 + 3);
  const uint32_t acmod = r.Get(3);
  return {Ac3Rate(fscod), Ac3Channels(acmod, r.Get(1))};
}

RateAndChannels FromConfiguration(const SoundCodecChoice& c,
                                  const std::function<std::span<const uint8_t>(uint32_t)>& find) {
  const std::vector<uint8_t>& x = c.extradata;
  switch (c.id) {
    case AV_CODEC_ID_AAC:
      return FromAudioSpecificConfig(x);
    case AV_CODEC_ID_ALAC:  // the 36-byte atom: channels at 21, rate at 32
      if (x.size() >= 36) return {int(ReadBe32(&x[32])), x[21]};
      return {};
    case AV_CODEC_ID_FLAC:  // STREAMINFO: 20 bits of rate, 3 of channels - 1
      if (x.size() >= 34) return {int((uint32_t(x[10]) << 12) | (uint32_t(x[11]) << 4) | (x[12] >> 4)), ((x[12] >> 1) & 7) + 1};
      return {};
    case AV_CODEC_ID_OPUS:  // always decoded at 48 kHz
      return {48000, x.size() >= 10 ? x[9] : 0};
    case AV_CODEC_ID_AC3: return FromDac3(find(FourCC("dac3")));
    case AV_CODEC_ID_EAC3: return FromDec3(find(FourCC("dec3")));
    default:
      return {};
  }
}

// Uncompressed sound by format code and sample size. `sampleSize` 0 is the
// row for any size the others do not name; `little` is the decoder when an
// 'enda' atom says little-endian (NONE: the format fixes its byte order).
struct PcmFlavour {
  uint32_t format;
  int sampleSize;
  AVCodecID id;
  AVCodecID little;
  int bits;        // bits of a sample in the file
  int sourceBits;  // what a converter writes out for it
};

constexpr PcmFlavour kPcmFlavours[] = {
    {FourCC("twos"), 8, AV_CODEC_ID_PCM_S8, AV_CODEC_ID_NONE, 8, 8},
    {FourCC("twos"), 24, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_NONE, 24, 24},
    {FourCC("twos"), 32, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_NONE, 32, 32},
    {FourCC("twos"), 0, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_NONE, 16, 16},
    {FourCC("NONE"), 8, AV_CODEC_ID_PCM_S8, AV_CODEC_ID_NONE, 8, 8},
    {FourCC("NONE"), 24, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_NONE, 24, 24},
    {FourCC("NONE"), 32, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_NONE, 32, 32},
    {FourCC("NONE"), 0, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_NONE, 16, 16},
    {FourCC("sowt"), 8, AV_CODEC_ID_PCM_S8, AV_CODEC_ID_NONE, 8, 8},
    {FourCC("sowt"), 24, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_NONE, 24, 24},
    {FourCC("sowt"), 32, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_NONE, 32, 32},
    {FourCC("sowt"), 0, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_NONE, 16, 16},
    {FourCC("raw "), 16, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_NONE, 16, 16},
    {FourCC("raw "), 0, AV_CODEC_ID_PCM_U8, AV_CODEC_ID_NONE, 8, 8},
    {FourCC("in24"), 0, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S24LE, 24, 24},
    {FourCC("in32"), 0, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_S32LE, 32, 32},
    {FourCC("fl32"), 0, AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F32LE, 32, 32},
    {FourCC("fl64"), 0, AV_CODEC_ID_PCM_F64BE, AV_CODEC_ID_PCM_F64LE, 64, 64},
    // Companded to 8 bits, heard as 16.
    {FourCC("ulaw"), 0, AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_NONE, 8, 16},
    {FourCC("alaw"), 0, AV_CODEC_ID_PCM_ALAW, AV_CODEC_ID_NONE, 8, 16},
};

const PcmFlavour* FindPcmFlavour(uint32_t format, int sampleSize) {
  const PcmFlavour* any = nullptr;
  for (const PcmFlavour& f : kPcmFlavours) {
    if (f.format != format) continue;
    if (f.sampleSize == sampleSize) return &f;
    if (f.sampleSize == 0) any = &f;
  }
  return any;
}

// 'lpcm' (version 2) by its flags (1 float, 2 big-endian, 4 signed integer)
// and bits per channel; the byte order picks the decoder of a row.
struct LpcmFlavour {
  bool isFloat;
  bool isSigned;  // integers only
  int bits;
  AVCodecID big;
  AVCodecID little;
};

constexpr LpcmFlavour kLpcmFlavours[] = {
    {true, false, 32, AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F32LE},
    {true, false, 64, AV_CODEC_ID_PCM_F64BE, AV_CODEC_ID_PCM_F64LE},
    {false, true, 8, AV_CODEC_ID_PCM_S8, AV_CODEC_ID_PCM_S8},
    {false, false, 8, AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_U8},
    {false, true, 16, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S16LE},
    {false, true, 24, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S24LE},
    {false, true, 32, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_S32LE},
    {false, false, 16, AV_CODEC_ID_PCM_U16BE, AV_CODEC_ID_PCM_U16LE},
};

AVCodecID LpcmCodec(uint32_t flags, int bits) {
  const bool isFloat = flags & 1, bigEndian = flags & 2, isSigned = flags & 4;
  for (const LpcmFlavour& f : kLpcmFlavours)
    if (f.isFloat == isFloat && f.bits == bits && (isFloat || f.isSigned == isSigned))
      return bigEndian ? f.big : f.little;
  return AV_CODEC_ID_NONE;
}

}  // namespace

VideoCodecChoice MapVideoCodec(const engine::SampleDescriptionModel& desc) {
  VideoCodecChoice c;
  if (desc.kind != engine::SampleDescriptionModel::Kind::kImage) return c;
  c.codecTag = LeTag(desc.format);
  c.bitsPerCodedSample = desc.image.depth;
  auto find = [&](uint32_t type) { return desc.Extension(type); };
  switch (desc.format) {
    case FourCC("avc1"): case FourCC("avc3"): case FourCC("AVin"):
      c.id = AV_CODEC_ID_H264;
      c.extradata = ToVector(find(FourCC("avcC")));
      break;
    case FourCC("hvc1"): case FourCC("hev1"):
      c.id = AV_CODEC_ID_HEVC;
      c.extradata = ToVector(find(FourCC("hvcC")));
      break;
    case FourCC("mp4v"):
      if (auto e = find(FourCC("esds")); !e.empty()) {
        if (auto info = ParseEsds(e)) {
          c.id = CodecForObjectType(info->objectType);
          c.extradata = std::move(info->specific);
        }
      }
      if (c.id == AV_CODEC_ID_NONE) c.id = AV_CODEC_ID_MPEG4;
      break;
    case FourCC("jpeg"): case FourCC("mjpa"): case FourCC("AVDJ"): case FourCC("dmb1"):
      c.id = AV_CODEC_ID_MJPEG;
      break;
    case FourCC("mjpb"):
      c.id = AV_CODEC_ID_MJPEGB;
      break;
    case FourCC("apch"): case FourCC("apcn"): case FourCC("apcs"): case FourCC("apco"):
    case FourCC("ap4h"): case FourCC("ap4x"):
      c.id = AV_CODEC_ID_PRORES;
      break;
    case FourCC("rle "):
      c.id = AV_CODEC_ID_QTRLE;
      break;
    case FourCC("raw "):
      c.id = AV_CODEC_ID_RAWVIDEO;
      break;
    case FourCC("SVQ3"):
      c.id = AV_CODEC_ID_SVQ3;
      // The decoder finds its SEQH header anywhere in the extension bytes.
      c.extradata = ToVector(desc.ExtensionBytes());
      break;
    case FourCC("av01"):
      c.id = AV_CODEC_ID_AV1;
      c.extradata = ToVector(find(FourCC("av1C")));
      break;
    default:
      break;
  }
  if (c.id == AV_CODEC_ID_NONE) {
    // Everything else (cvid, dv, png, 2vuy, yuv2, v210, SVQ1, h263, smc,
    // rpza, DNxHD, ...) by libavformat's table of QuickTime video tags.
    // Then the AVI table, where QuickTime files borrow codes too (CineForm's 'CFHD').
    const AVCodecTag* tables[] = {avformat_get_mov_video_tags(), avformat_get_riff_video_tags(), nullptr};
    c.id = av_codec_get_id(tables, c.codecTag);
    if (c.extradata.empty()) c.extradata = ToVector(find(FourCC("glbl")));
  }
  // Avid's uncompressed codec reads its set-up from Avid's atoms, headers
  // and all, one after another.
  if (c.id == AV_CODEC_ID_AVUI && c.extradata.empty()) {
    for (uint32_t type : {FourCC("APRG"), FourCC("ARES"), FourCC("AORD"), FourCC("AVSS")}) {
      auto a = find(type);
      if (a.empty()) continue;
      const uint32_t size = uint32_t(a.size() + 8);
      const uint8_t head[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                               uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
      c.extradata.insert(c.extradata.end(), head, head + 8);
      c.extradata.insert(c.extradata.end(), a.begin(), a.end());
    }
  }
  // 'colr': 'nclc' (QuickTime) or 'nclx' (ISO, with a full-range bit) codes
  // for primaries, transfer and matrix, as libavutil numbers them.
  if (auto colr = find(FourCC("colr")); colr.size() >= 10) {
    uint32_t kind = ReadBe32(colr.data());
    if (kind == FourCC("nclc") || kind == FourCC("nclx")) {
      c.colorPrimaries = ReadBe16(colr.data() + 4);
      c.colorTransfer = ReadBe16(colr.data() + 6);
      c.colorMatrix = ReadBe16(colr.data() + 8);
      if (kind == FourCC("nclx") && colr.size() >= 11) c.fullRange = colr[10] & 0x80;
    }
  }
  // Indexed pictures: decoders want the bits (greys are 32 more) and the
  // colour table.
  c.palette = PaletteFor(desc, c.id);
  if (!c.palette.empty()) c.bitsPerCodedSample = IndexedBits(desc.image.depth);
  if (!HasDecoder(c.id)) c.id = AV_CODEC_ID_NONE;
  return c;
}

SoundCodecChoice MapSoundCodec(const engine::SampleDescriptionModel& d, std::span<const uint8_t> waveParams) {
  SoundCodecChoice c;
  if (d.kind != engine::SampleDescriptionModel::Kind::kSound) return c;
  const engine::SoundFields& desc = d.sound;
  const uint32_t format = d.format;
  c.codecTag = LeTag(format);
  c.channels = int(desc.channels);
  c.sampleRate = std::isfinite(desc.sampleRate) && desc.sampleRate >= 1 && desc.sampleRate < 1e7
                     ? int(std::lround(desc.sampleRate))
                     : 0;
  int bits = int(desc.sampleSize);
  c.sourceBits = bits;

  // Codec atoms may sit in the parameters handed in, in a 'wave' extension or
  // directly among the extensions; the first found wins.
  auto find = [&](uint32_t type) -> std::span<const uint8_t> {
    if (auto hit = engine::parse::FindListAtom(waveParams, type)) return *hit;
    return d.FindAtom(type);
  };

  // Little-endian flag of the PCM formats that can be either ('enda' 1).
  bool little = false;
  if (auto enda = find(FourCC("enda")); enda.size() >= 2) little = ReadBe16(enda.data()) != 0;

  auto pcm = [&](AVCodecID id, int sampleBits) {
    c.id = id;
    c.packing = SoundPacking::kPcm;
    c.sourceBits = sampleBits;
    c.bytesPerPacket = uint32_t(sampleBits / 8 * std::max(c.channels, 1));
    c.framesPerPacket = 1;
    c.blockAlign = int(c.bytesPerPacket);
    c.bitsPerCodedSample = sampleBits;
  };
  auto constant = [&](AVCodecID id) {
    const auto packet = engine::parse::FixedSoundPacket(format, uint32_t(std::max(c.channels, 1)));
    c.id = id;
    c.packing = SoundPacking::kConstant;
    c.bytesPerPacket = packet->bytes;
    c.framesPerPacket = packet->frames;
    c.blockAlign = int(c.bytesPerPacket);
    c.sourceBits = 16;
  };

  if (const PcmFlavour* f = FindPcmFlavour(format, bits)) {
    pcm(little && f->little != AV_CODEC_ID_NONE ? f->little : f->id, f->bits);
    c.sourceBits = f->sourceBits;
  }

  switch (format) {
    case FourCC("lpcm"): {
      const int b = int(desc.bitsPerChannel);
      if (const AVCodecID id = LpcmCodec(desc.formatFlags, b); id != AV_CODEC_ID_NONE) pcm(id, b);
      break;
    }
    case FourCC("ima4"): constant(AV_CODEC_ID_ADPCM_IMA_QT); break;
    case FourCC("MAC3"): constant(AV_CODEC_ID_MACE3); break;
    case FourCC("MAC6"): constant(AV_CODEC_ID_MACE6); break;
    case FourCC("agsm"): constant(AV_CODEC_ID_GSM); break;
    case FourCC("mp4a"):
      if (auto e = find(FourCC("esds")); !e.empty()) {
        if (auto info = ParseEsds(e)) {
          c.id = CodecForObjectType(info->objectType);
          c.extradata = std::move(info->specific);
        }
      }
      if (c.id == AV_CODEC_ID_NONE) c.id = AV_CODEC_ID_AAC;
      break;
    case FourCC("alac"):
      c.id = AV_CODEC_ID_ALAC;
      if (auto a = find(FourCC("alac")); a.size() >= 28) {
        // The decoder reads the whole 36-byte 'alac' atom, header included.
        c.extradata = {0, 0, 0, 36, 'a', 'l', 'a', 'c'};
        c.extradata.insert(c.extradata.end(), a.begin(), a.begin() + 28);
      }
      break;
    case FourCC("Opus"):
      c.id = AV_CODEC_ID_OPUS;
      c.extradata = OpusHeadFromDops(find(FourCC("dOps")));
      break;
    case FourCC("fLaC"):
      c.id = AV_CODEC_ID_FLAC;
      // 'dfLa': version and flags, then metadata blocks; the decoder wants
      // the bare STREAMINFO.
      if (auto f = find(FourCC("dfLa")); f.size() >= 8 + 34) c.extradata.assign(f.begin() + 8, f.begin() + 8 + 34);
      break;
    case 0x6D730002: case 0x6D730011: {
      // Microsoft's ADPCM ('ms' and the format tag): blocks of a fixed size,
      // told by the WAVEFORMATEX in the atom of the same code (little-endian:
      // block align at 12, samples per block after the size of the extra
      // bytes), else by the version 1 fields.
      c.id = format == 0x6D730002 ? AV_CODEC_ID_ADPCM_MS : AV_CODEC_ID_ADPCM_IMA_WAV;
      uint32_t block = desc.bytesPerFrame, frames = desc.samplesPerPacket;
      if (auto w = find(format); w.size() >= 20) {
        const uint8_t* p = w.data();
        block = uint32_t(p[12] | p[13] << 8);
        frames = uint32_t(p[18] | p[19] << 8);
      }
      if (block == 0 || block > (1u << 16) || frames == 0 || frames > (1u << 16)) {
        c.id = AV_CODEC_ID_NONE;
        break;
      }
      c.packing = SoundPacking::kConstant;
      c.bytesPerPacket = block;
      c.framesPerPacket = frames;
      c.blockAlign = int(block);
      c.bitsPerCodedSample = 4;
      c.sourceBits = 16;
      if (auto w = find(format); w.size() > 18) c.extradata.assign(w.begin() + 18, w.end());
      return HasDecoder(c.id) ? c : SoundCodecChoice{};
    }
    case FourCC("mlpa"):
      // TrueHD in ISO files: the rate field is a plain 32-bit count.
      c.id = AV_CODEC_ID_TRUEHD;
      if (c.sampleRate == 0 && desc.version == 0) c.sampleRate = int(std::lround(desc.sampleRate * 65536.0));
      break;
    case FourCC("QDM2"): case FourCC("QDMC"):
      c.id = format == FourCC("QDM2") ? AV_CODEC_ID_QDM2 : AV_CODEC_ID_QDMC;
      // These decoders search their set-up atoms ('frma', 'QDCA'...) in the
      // 'wave' contents.
      if (!waveParams.empty()) c.extradata.assign(waveParams.begin(), waveParams.end());
      else
        c.extradata = ToVector(d.Extension(FourCC("wave")));
      // 'QDCA': version, channels, rate, bit rate, frames per packet, a
      // field of the codec's, bytes per packet. A media sample holds many
      // packets and the decoder takes one at a time.
      if (auto q = find(FourCC("QDCA")); q.size() >= 28) {
        const uint32_t frames = ReadBe32(q.data() + 16), bytes = ReadBe32(q.data() + 24);
        if (frames > 0 && frames <= (1u << 16) && bytes > 0 && bytes <= (1u << 20)) {
          c.packing = SoundPacking::kConstant;
          c.framesPerPacket = frames;
          c.bytesPerPacket = bytes;
          c.joinPackets = false;
        }
      }
      break;
    default:
      break;
  }
  if (c.id == AV_CODEC_ID_NONE) {
    // ac-3, ec-3, samr, sawb, .mp3, dtsc, ... by libavformat's QuickTime table.
    const AVCodecTag* tables[] = {avformat_get_mov_audio_tags(), nullptr};
    c.id = av_codec_get_id(tables, c.codecTag);
  }
  // A codec's own header kept whole ('glbl': Speex, Vorbis and others).
  if (c.extradata.empty()) c.extradata = ToVector(find(FourCC("glbl")));
  // The configuration's rate where the entry has none, its channels over
  // the entry's count; AMR is mono at its one rate whatever the entry says.
  const RateAndChannels told = FromConfiguration(c, find);
  if (c.sampleRate == 0 && told.rate > 0 && told.rate < 10000000) c.sampleRate = told.rate;
  if (told.channels > 0) c.channels = told.channels;
  if (c.id == AV_CODEC_ID_AMR_NB || c.id == AV_CODEC_ID_AMR_WB) {
    c.sampleRate = c.id == AV_CODEC_ID_AMR_NB ? 8000 : 16000;
    c.channels = 1;
  }
  if (c.packing == SoundPacking::kVariable && c.sourceBits != 8 && c.sourceBits != 24 &&
      c.sourceBits != 32) {
    c.sourceBits = 16;
  }
  if (!HasDecoder(c.id)) c.id = AV_CODEC_ID_NONE;
  return c;
}

}  // namespace vxqt::engine::decode
