// Codec configuration: the atoms of a sample description that set up its
// decoder, one struct each, and the codec headers they carry (what a decoder
// is handed as its extra data). Each reader takes an atom's payload (after
// its 8-byte header) and is false when the bytes are too short or are not
// that atom; nothing is read past them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vxqt::engine::parse {

// 'colr' of kind 'nclc' (QuickTime) or 'nclx' (ISO, with a full-range flag):
// primaries, transfer and matrix codes as libavutil numbers them. Other kinds
// ('prof', 'rICC') are not read.
struct ColrAtom {
  uint32_t kind = 0;
  uint16_t primaries = 2, transfer = 2, matrix = 2;
  bool fullRange = false;
};
bool ReadColr(std::span<const uint8_t> payload, ColrAtom* out);

// A colour table: a 'ctab' atom, or the same bytes after an indexed image
// description's fixed fields. A seed, flags and the last index, then the
// entries in order (their index fields are not trusted), at most 256.
struct ColourTable {
  struct Entry {
    uint16_t red = 0, green = 0, blue = 0;
  };
  std::vector<Entry> entries;
};
bool ReadColourTable(std::span<const uint8_t> payload, ColourTable* out);

// 'enda': the sample data's byte order for formats that can be either.
struct EndaAtom {
  bool littleEndian = false;
};
bool ReadEnda(std::span<const uint8_t> payload, EndaAtom* out);

// MPEG-4 elementary stream descriptor ('esds'): the decoder configuration's
// object type and its decoder-specific information.
struct EsdsAtom {
  uint8_t objectType = 0;
  std::span<const uint8_t> decoderSpecificInfo;
};
bool ReadEsds(std::span<const uint8_t> payload, EsdsAtom* out);

// AC-3 ('dac3') and the first independent stream of E-AC-3 ('dec3').
struct Ac3Config {
  uint8_t fscod = 0;  // 0 48 kHz, 1 44.1 kHz, 2 32 kHz
  uint8_t bsid = 0;
  uint8_t bsmod = 0;
  uint8_t acmod = 0;  // channel mode
  uint8_t lfe = 0;
};
bool ReadDac3(std::span<const uint8_t> payload, Ac3Config* out);
bool ReadDec3(std::span<const uint8_t> payload, Ac3Config* out);

// 'dOps' (ISO layout, big-endian): Opus's identification header fields.
struct DopsAtom {
  uint8_t version = 0;
  uint8_t outputChannels = 0;
  uint16_t preSkip = 0;
  uint32_t inputRate = 0;
  int16_t outputGain = 0;
  uint8_t mappingFamily = 0;
  std::span<const uint8_t> mappingTable;  // stream count, coupled count, mapping
};
bool ReadDops(std::span<const uint8_t> payload, DopsAtom* out);

// ALAC's specific configuration: the 24 bytes after the 'alac' atom's
// version and flags (and inside the 36-byte atom the decoder is handed).
struct AlacConfig {
  uint32_t frameLength = 0;
  uint8_t bitDepth = 0;
  uint8_t channels = 0;
  uint32_t maxFrameBytes = 0;
  uint32_t averageBitRate = 0;
  uint32_t sampleRate = 0;
  std::span<const uint8_t> bytes;  // all 24
};
bool ReadAlacAtom(std::span<const uint8_t> payload, AlacConfig* out);
// From the whole 36-byte atom (header included), as decoders get it.
bool ReadAlacCookie(std::span<const uint8_t> atom, AlacConfig* out);

// FLAC: 'dfLa' is version and flags, then metadata blocks, STREAMINFO first.
struct FlacStreamInfo {
  uint32_t sampleRate = 0;
  uint8_t channels = 0;
  uint8_t bitsPerSample = 0;
  std::span<const uint8_t> bytes;  // the 34 bytes of the block
};
bool ReadDfla(std::span<const uint8_t> payload, FlacStreamInfo* out);
bool ReadFlacStreamInfo(std::span<const uint8_t> block, FlacStreamInfo* out);

// 'QDCA' (QDesign's parameters, inside 'wave'): a media sample holds many
// packets of bytesPerPacket bytes for framesPerPacket frames.
struct QdcaAtom {
  uint32_t version = 0;
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t bitRate = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerPacket = 0;
};
bool ReadQdca(std::span<const uint8_t> payload, QdcaAtom* out);

// 'chan': an AudioChannelLayout, big-endian: tag, bitmap and descriptions.
struct ChanAtom {
  struct Description {
    uint32_t label = 0;
    uint32_t flags = 0;
    float coordinates[3] = {0, 0, 0};
  };
  uint32_t tag = 0;
  uint32_t bitmap = 0;
  std::vector<Description> descriptions;
};
bool ReadChan(std::span<const uint8_t> payload, ChanAtom* out);

// A WAVEFORMATEX (little-endian), as Microsoft-tagged sound descriptions
// carry it in an atom named by their format. `extra` is what follows the
// 18-byte structure, cut to its stated size; ADPCM formats start it with the
// frames of a block.
struct WaveFormatEx {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  std::span<const uint8_t> extra;
  uint16_t samplesPerBlock = 0;  // the first field of `extra`, 0 when it is shorter
};
bool ReadWaveFormatEx(std::span<const uint8_t> payload, WaveFormatEx* out);

// MPEG-4 AudioSpecificConfig (AAC's extra data): object type, rate and
// channel configuration's count (0 when it defers to a program config).
struct AudioSpecificConfig {
  uint32_t objectType = 0;
  uint32_t sampleRate = 0;  // 0: an index without a rate
  uint32_t channels = 0;
};
bool ReadAudioSpecificConfig(std::span<const uint8_t> bytes, AudioSpecificConfig* out);

// Opus's identification header ("OpusHead", little-endian), as decoders get it.
struct OpusHead {
  uint8_t channels = 0;
};
bool ReadOpusHead(std::span<const uint8_t> bytes, OpusHead* out);

}  // namespace vxqt::engine::parse
