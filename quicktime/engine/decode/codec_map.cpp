#include "quicktime/engine/decode/codec_map.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>

#include "quicktime/engine/parse/codec_config.h"
#include "quicktime/engine/parse/descriptions.h"

namespace vxqt::engine::decode {

namespace {

namespace parse = engine::parse;
using engine::SampleDescriptionModel;

// libavcodec tags are little-endian: the first letter in the low byte.
uint32_t LeTag(uint32_t fourcc) {
  return ((fourcc >> 24) & 0xFF) | ((fourcc >> 8) & 0xFF00) | ((fourcc << 8) & 0xFF0000) |
         ((fourcc << 24) & 0xFF000000u);
}

bool HasDecoder(AVCodecID id) { return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id); }

std::vector<uint8_t> ToVector(std::span<const uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); }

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

// 'dOps' to the OpusHead header the decoder reads (little-endian fields).
// Its pre-skip goes in as 0: in a movie the samples it names are media
// time like any other, and the track's edit removes them (the decoder
// would drop them a second time).
std::vector<uint8_t> OpusHeadFrom(const parse::DopsAtom& d) {
  const uint32_t rate = d.inputRate;
  const uint16_t gain = uint16_t(d.outputGain);
  std::vector<uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, d.outputChannels, 0, 0};
  head.insert(head.end(), {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24)});
  head.insert(head.end(), {uint8_t(gain), uint8_t(gain >> 8), d.mappingFamily});
  head.insert(head.end(), d.mappingTable.begin(), d.mappingTable.end());
  return head;
}

// The whole 36-byte 'alac' atom, header included, is what the decoder reads.
std::vector<uint8_t> AlacCookie(const parse::AlacConfig& a) {
  std::vector<uint8_t> cookie{0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  cookie.insert(cookie.end(), a.bytes.begin(), a.bytes.end());
  return cookie;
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
std::vector<uint32_t> PaletteFor(const SampleDescriptionModel& desc, AVCodecID id) {
  const int bits = IndexedBits(desc.image.depth);
  const bool grey = desc.image.depth & 0x20;
  if (!bits || (grey && id == AV_CODEC_ID_CINEPAK)) return {};
  const size_t n = size_t(1) << bits;
  std::vector<uint32_t> p(256, 0xFF000000u);
  // The description's own table, after its fixed fields or (table id 0)
  // as a 'ctab' atom: the high byte of each 16-bit component.
  parse::ColourTable table;
  if ((!desc.colourTable.empty() && parse::ReadColourTable(desc.colourTable, &table)) ||
      (desc.image.clutId == 0 && parse::ReadColourTable(desc.Extension(FourCC("ctab")), &table) &&
       !table.entries.empty())) {
    for (size_t i = 0; i < table.entries.size(); ++i) {
      const parse::ColourTable::Entry& e = table.entries[i];
      p[i] = 0xFF000000u | (uint32_t(e.red >> 8) << 16) | (uint32_t(e.green >> 8) << 8) | (e.blue >> 8);
    }
    return p;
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

int Ac3Rate(uint32_t fscod) { return fscod == 0 ? 48000 : fscod == 1 ? 44100 : fscod == 2 ? 32000 : 0; }
RateAndChannels FromAc3(const parse::Ac3Config& a) {
  static const int kByMode[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  return {Ac3Rate(a.fscod), kByMode[a.acmod & 7] + int(a.lfe & 1)};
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

// What a format's mapping reads: the description and its codec atoms, which
// may sit in the parameters handed in, in a 'wave' extension or directly
// among the extensions (the first found wins).
struct SoundEntry {
  const SampleDescriptionModel& desc;
  std::span<const uint8_t> waveParams;
  std::span<const uint8_t> Find(uint32_t type) const {
    if (auto hit = parse::FindListAtom(waveParams, type)) return *hit;
    return desc.FindAtom(type);
  }
};

void Pcm(SoundCodecChoice* c, AVCodecID id, int sampleBits) {
  c->id = id;
  c->packing = SoundPacking::kPcm;
  c->sourceBits = sampleBits;
  c->bytesPerPacket = uint32_t(sampleBits / 8 * std::max(c->channels, 1));
  c->framesPerPacket = 1;
  c->blockAlign = int(c->bytesPerPacket);
  c->bitsPerCodedSample = sampleBits;
}

// Each maps one format (or family) over what MapSoundCodec took from the
// entry; false when nothing decodes it.
using SoundMapFn = bool (*)(const SoundEntry&, SoundCodecChoice*);

bool MapLpcm(const SoundEntry& e, SoundCodecChoice* c) {
  const int bits = int(e.desc.sound.bitsPerChannel);
  if (const AVCodecID id = LpcmCodec(e.desc.sound.formatFlags, bits); id != AV_CODEC_ID_NONE) Pcm(c, id, bits);
  return true;
}

// Packets of a size and frame count fixed by the format alone.
template <AVCodecID kId>
bool MapFixedPackets(const SoundEntry& e, SoundCodecChoice* c) {
  const auto packet = parse::FixedSoundPacket(e.desc.format, uint32_t(std::max(c->channels, 1)));
  c->id = kId;
  c->packing = SoundPacking::kConstant;
  c->bytesPerPacket = packet->bytes;
  c->framesPerPacket = packet->frames;
  c->blockAlign = int(c->bytesPerPacket);
  c->sourceBits = 16;
  return true;
}

bool MapMpeg4(const SoundEntry& e, SoundCodecChoice* c) {
  if (parse::EsdsAtom esds; parse::ReadEsds(e.Find(FourCC("esds")), &esds)) {
    c->id = CodecForObjectType(esds.objectType);
    c->extradata = ToVector(esds.decoderSpecificInfo);
  }
  if (c->id == AV_CODEC_ID_NONE) c->id = AV_CODEC_ID_AAC;
  return true;
}

bool MapAlac(const SoundEntry& e, SoundCodecChoice* c) {
  c->id = AV_CODEC_ID_ALAC;
  if (parse::AlacConfig a; parse::ReadAlacAtom(e.Find(FourCC("alac")), &a)) c->extradata = AlacCookie(a);
  return true;
}

bool MapOpus(const SoundEntry& e, SoundCodecChoice* c) {
  c->id = AV_CODEC_ID_OPUS;
  if (parse::DopsAtom d; parse::ReadDops(e.Find(FourCC("dOps")), &d)) c->extradata = OpusHeadFrom(d);
  return true;
}

bool MapFlac(const SoundEntry& e, SoundCodecChoice* c) {
  c->id = AV_CODEC_ID_FLAC;
  // The decoder wants the bare STREAMINFO.
  if (parse::FlacStreamInfo f; parse::ReadDfla(e.Find(FourCC("dfLa")), &f)) c->extradata = ToVector(f.bytes);
  return true;
}

// Microsoft's ADPCM: blocks of a fixed size, told by the WAVEFORMATEX, else
// by the version 1 fields.
bool MapMsAdpcm(const SoundEntry& e, const parse::WaveFormatEx* w, SoundCodecChoice* c) {
  uint32_t block = e.desc.sound.bytesPerFrame, frames = e.desc.sound.samplesPerPacket;
  if (w && w->extra.size() >= 2) {
    block = w->blockAlign;
    frames = w->samplesPerBlock;
    c->extradata = ToVector(w->extra);
  }
  if (block == 0 || block > (1u << 16) || frames == 0 || frames > (1u << 16)) return false;
  c->packing = SoundPacking::kConstant;
  c->bytesPerPacket = block;
  c->framesPerPacket = frames;
  c->blockAlign = int(block);
  c->bitsPerCodedSample = 4;
  c->sourceBits = 16;
  return true;
}

// WAVE tags libavformat's table leaves out: Ogg Vorbis in its three modes,
// each with and without its headers in the stream.
constexpr struct {
  uint16_t tag;
  AVCodecID id;
} kMoreWaveTags[] = {
    {0x674F, AV_CODEC_ID_VORBIS}, {0x6750, AV_CODEC_ID_VORBIS}, {0x6751, AV_CODEC_ID_VORBIS},
    {0x676F, AV_CODEC_ID_VORBIS}, {0x6770, AV_CODEC_ID_VORBIS}, {0x6771, AV_CODEC_ID_VORBIS},
};

// Sound entries by WAVE format tag ('ms' and the tag), as a WAVE file would
// name the codec: libavformat's table of WAVE tags. The set-up comes from a
// WAVEFORMATEX in the atom named by the entry's format (QuickTime's and
// ffmpeg's writers put it inside 'wave'), else from the entry's own fields.
bool MapWaveFormat(const SoundEntry& e, SoundCodecChoice* c) {
  const uint16_t tag = uint16_t(e.desc.format);
  parse::WaveFormatEx w;
  const bool told = parse::ReadWaveFormatEx(e.Find(e.desc.format), &w);
  const int bits = told && w.bitsPerSample ? w.bitsPerSample : int(e.desc.sound.sampleSize);
  const AVCodecTag* tables[] = {avformat_get_riff_audio_tags(), nullptr};
  c->id = av_codec_get_id(tables, tag);
  for (const auto& more : kMoreWaveTags)
    if (c->id == AV_CODEC_ID_NONE && more.tag == tag) c->id = more.id;
  switch (c->id) {
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_ADPCM_IMA_WAV: return MapMsAdpcm(e, told ? &w : nullptr, c);
    case AV_CODEC_ID_PCM_S16LE:  // integers of any size, little-endian (unsigned at 8 bits)
      Pcm(c,
          bits == 8    ? AV_CODEC_ID_PCM_U8
          : bits == 24 ? AV_CODEC_ID_PCM_S24LE
          : bits == 32 ? AV_CODEC_ID_PCM_S32LE
                       : AV_CODEC_ID_PCM_S16LE,
          bits == 8 || bits == 24 || bits == 32 ? bits : 16);
      return true;
    case AV_CODEC_ID_PCM_F32LE:
      Pcm(c, bits == 64 ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_PCM_F32LE, bits == 64 ? 64 : 32);
      return true;
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      // Companded to 8 bits, heard as 16.
      Pcm(c, c->id, 8);
      c->sourceBits = 16;
      return true;
    default: break;
  }
  // Codecs whose bits a coded sample has are theirs; others (G.726's 2 to 5)
  // are told.
  const int own = av_get_bits_per_sample(c->id);
  c->bitsPerCodedSample = told && w.bitsPerSample ? w.bitsPerSample : own ? own : int(e.desc.sound.sampleSize);
  c->blockAlign = told ? w.blockAlign : int(e.desc.sound.bytesPerFrame);
  if (told) c->extradata = ToVector(w.extra);
  // AAC so tagged keeps its configuration in an 'esds', as under 'mp4a'.
  if (parse::EsdsAtom esds; c->extradata.empty() && parse::ReadEsds(e.Find(FourCC("esds")), &esds))
    c->extradata = ToVector(esds.decoderSpecificInfo);
  return true;
}

bool MapTrueHd(const SoundEntry& e, SoundCodecChoice* c) {
  // TrueHD in ISO files: the rate field is a plain 32-bit count.
  c->id = AV_CODEC_ID_TRUEHD;
  if (c->sampleRate == 0 && e.desc.sound.version == 0)
    c->sampleRate = int(std::lround(e.desc.sound.sampleRate * 65536.0));
  return true;
}

bool MapQDesign(const SoundEntry& e, SoundCodecChoice* c) {
  c->id = e.desc.format == FourCC("QDM2") ? AV_CODEC_ID_QDM2 : AV_CODEC_ID_QDMC;
  // These decoders search their set-up atoms ('frma', 'QDCA'...) in the
  // 'wave' contents.
  c->extradata = ToVector(e.waveParams.empty() ? e.desc.Extension(FourCC("wave")) : e.waveParams);
  // A media sample holds many packets and the decoder takes one at a time.
  if (parse::QdcaAtom q; parse::ReadQdca(e.Find(FourCC("QDCA")), &q) && q.framesPerPacket > 0 &&
                         q.framesPerPacket <= (1u << 16) && q.bytesPerPacket > 0 && q.bytesPerPacket <= (1u << 20)) {
    c->packing = SoundPacking::kConstant;
    c->framesPerPacket = q.framesPerPacket;
    c->bytesPerPacket = q.bytesPerPacket;
    c->joinPackets = false;
  }
  return true;
}

struct SoundFormat {
  uint32_t format;
  SoundMapFn map;
};

// Formats whose decoder set-up is more than their code (uncompressed ones are
// kPcmFlavours'; the rest go by libavformat's table of QuickTime codes).
constexpr SoundFormat kSoundFormats[] = {
    {FourCC("lpcm"), MapLpcm},
    {FourCC("ima4"), MapFixedPackets<AV_CODEC_ID_ADPCM_IMA_QT>},
    {FourCC("MAC3"), MapFixedPackets<AV_CODEC_ID_MACE3>},
    {FourCC("MAC6"), MapFixedPackets<AV_CODEC_ID_MACE6>},
    {FourCC("agsm"), MapFixedPackets<AV_CODEC_ID_GSM>},
    {FourCC("mp4a"), MapMpeg4},
    {FourCC("alac"), MapAlac},
    {FourCC("Opus"), MapOpus},
    {FourCC("fLaC"), MapFlac},
    {FourCC("mlpa"), MapTrueHd},
    {FourCC("QDM2"), MapQDesign},
    {FourCC("QDMC"), MapQDesign},
};

RateAndChannels FromConfiguration(const SoundCodecChoice& c, const SoundEntry& e) {
  const std::vector<uint8_t>& x = c.extradata;
  switch (c.id) {
    case AV_CODEC_ID_AAC:
      if (parse::AudioSpecificConfig a; parse::ReadAudioSpecificConfig(x, &a))
        return {int(a.sampleRate), int(a.channels)};
      return {};
    case AV_CODEC_ID_ALAC:
      if (parse::AlacConfig a; parse::ReadAlacCookie(x, &a)) return {int(a.sampleRate), a.channels};
      return {};
    case AV_CODEC_ID_FLAC:
      if (parse::FlacStreamInfo f; parse::ReadFlacStreamInfo(x, &f)) return {int(f.sampleRate), f.channels};
      return {};
    case AV_CODEC_ID_OPUS: {  // always decoded at 48 kHz
      parse::OpusHead head;
      return {48000, parse::ReadOpusHead(x, &head) ? head.channels : 0};
    }
    case AV_CODEC_ID_AC3:
      if (parse::Ac3Config a; parse::ReadDac3(e.Find(FourCC("dac3")), &a)) return FromAc3(a);
      return {};
    case AV_CODEC_ID_EAC3:
      if (parse::Ac3Config a; parse::ReadDec3(e.Find(FourCC("dec3")), &a)) return FromAc3(a);
      return {};
    default: return {};
  }
}

}  // namespace

VideoCodecChoice MapVideoCodec(const SampleDescriptionModel& desc) {
  VideoCodecChoice c;
  if (desc.kind != SampleDescriptionModel::Kind::kImage) return c;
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
      if (parse::EsdsAtom esds; parse::ReadEsds(find(FourCC("esds")), &esds)) {
        c.id = CodecForObjectType(esds.objectType);
        c.extradata = ToVector(esds.decoderSpecificInfo);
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
  // What decoders that do not tell their colours themselves leave frames with.
  if (parse::ColrAtom colr; parse::ReadColr(find(FourCC("colr")), &colr)) {
    c.colorPrimaries = colr.primaries;
    c.colorTransfer = colr.transfer;
    c.colorMatrix = colr.matrix;
    c.fullRange = colr.fullRange;
  }
  // Indexed pictures: decoders want the bits (greys are 32 more) and the
  // colour table.
  c.palette = PaletteFor(desc, c.id);
  if (!c.palette.empty()) c.bitsPerCodedSample = IndexedBits(desc.image.depth);
  if (!HasDecoder(c.id)) c.id = AV_CODEC_ID_NONE;
  return c;
}

SoundCodecChoice MapSoundCodec(const SampleDescriptionModel& desc, std::span<const uint8_t> waveParams) {
  SoundCodecChoice c;
  if (desc.kind != SampleDescriptionModel::Kind::kSound) return c;
  const SoundEntry entry{desc, waveParams};
  const double rate = desc.sound.sampleRate;
  c.codecTag = LeTag(desc.format);
  c.channels = int(desc.sound.channels);
  c.sampleRate = std::isfinite(rate) && rate >= 1 && rate < 1e7 ? int(std::lround(rate)) : 0;
  c.sourceBits = int(desc.sound.sampleSize);

  if (const PcmFlavour* f = FindPcmFlavour(desc.format, int(desc.sound.sampleSize))) {
    // The little-endian flag of the formats that can be either.
    parse::EndaAtom enda;
    const bool little = parse::ReadEnda(entry.Find(FourCC("enda")), &enda) && enda.littleEndian;
    Pcm(&c, little && f->little != AV_CODEC_ID_NONE ? f->little : f->id, f->bits);
    c.sourceBits = f->sourceBits;
  }
  for (const SoundFormat& f : kSoundFormats)
    if (f.format == desc.format && !f.map(entry, &c)) return {};
  if (parse::IsWaveFormatTag(desc.format) && !MapWaveFormat(entry, &c)) return {};
  if (c.id == AV_CODEC_ID_NONE) {
    // ac-3, ec-3, samr, sawb, .mp3, dtsc, ... by libavformat's QuickTime table.
    const AVCodecTag* tables[] = {avformat_get_mov_audio_tags(), nullptr};
    c.id = av_codec_get_id(tables, c.codecTag);
  }
  // A codec's own header kept whole ('glbl': Speex, Vorbis and others).
  if (c.extradata.empty()) c.extradata = ToVector(entry.Find(FourCC("glbl")));
  // The configuration's rate where the entry has none, its channels over
  // the entry's count; AMR is mono at its one rate whatever the entry says.
  const RateAndChannels told = FromConfiguration(c, entry);
  if (c.sampleRate == 0 && told.rate > 0 && told.rate < 10000000) c.sampleRate = told.rate;
  if (told.channels > 0) c.channels = told.channels;
  if (c.id == AV_CODEC_ID_AMR_NB || c.id == AV_CODEC_ID_AMR_WB) {
    c.sampleRate = c.id == AV_CODEC_ID_AMR_NB ? 8000 : 16000;
    c.channels = 1;
  }
  if (c.packing == SoundPacking::kVariable && c.sourceBits != 8 && c.sourceBits != 24 && c.sourceBits != 32) {
    c.sourceBits = 16;
  }
  if (!HasDecoder(c.id)) c.id = AV_CODEC_ID_NONE;
  return c;
}

void TakeMediaRate(const SampleDescriptionModel& desc, int64_t mediaTimeScale, SoundCodecChoice* c) {
  if (mediaTimeScale <= 0 || mediaTimeScale >= 10000000) return;
  const bool wrapped = desc.sound.version < 2 && mediaTimeScale > 0xFFFF &&
                       desc.sound.sampleRateFixed == uint32_t(mediaTimeScale & 0xFFFF) << 16;
  if (c->sampleRate == 0 || wrapped) c->sampleRate = int(mediaTimeScale);
}

}  // namespace vxqt::engine::decode
