// The codec configuration atoms as the parser reads them: each from the
// bytes a writer puts there, and every cut of those bytes short of what
// the atom needs is refused rather than read past.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quicktime/engine/parse/codec_config.h"

namespace vxqt {
namespace {

using namespace engine::parse;
using Bytes = std::vector<uint8_t>;

// One row of the table test. Both functions close over locals of the test: `read` fills a struct
// there and `check` looks at it afterwards, so `check` means something only after a successful
// `read`.
struct Case {
  const char* name;
  Bytes payload;
  // May be less than the payload: 'colr' reads from 10 of its 11 bytes, and a colour table from
  // its 8-byte header alone.
  size_t needed;  // the shortest cut that reads
  std::function<bool(std::span<const uint8_t>)> read;
  std::function<void()> check;  // on the whole payload's fields
};

// The result structs are declared ahead of the table because the lambdas hold them by reference.
TEST(CodecConfig, EachAtomReadsItsFieldsAndRefusesItsCuts) {
  ColrAtom colr;
  ColourTable table;
  EndaAtom enda;
  EsdsAtom esds;
  Ac3Config ac3, eac3;
  DopsAtom dops;
  AlacConfig alac;
  FlacStreamInfo flac;
  QdcaAtom qdca;
  ChanAtom chan;
  WaveFormatEx wfex;
  AudioSpecificConfig asc;
  const Case cases[] = {
      {"colr nclx",
       {'n', 'c', 'l', 'x', 0, 9, 0, 16, 0, 9, 0x80},
       10,
       [&](auto p) { return ReadColr(p, &colr); },
       [&] {
         EXPECT_EQ(colr.primaries, 9);
         EXPECT_EQ(colr.transfer, 16);
         EXPECT_EQ(colr.matrix, 9);
         // The flag is the top bit of the eleventh byte, 0x80.
         EXPECT_TRUE(colr.fullRange);
       }},
      {"ctab of two",
       {0, 0, 0, 0, 0x80, 0, 0, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0x12, 0x34, 0xFF, 0xFF},
       8,
       [&](auto p) { return ReadColourTable(p, &table); },
       [&] {
         // The header stores the last index, not the count: 1 there means two entries. The size is
         // asserted first because the lines below index into the vector.
         ASSERT_EQ(table.entries.size(), 2u);
         EXPECT_EQ(table.entries[0].red, 0xFFFF);
         EXPECT_EQ(table.entries[1].green, 0x1234);
         EXPECT_EQ(table.entries[1].blue, 0xFFFF);
       }},
      {"enda", {0, 1}, 2, [&](auto p) { return ReadEnda(p, &enda); }, [&] { EXPECT_TRUE(enda.littleEndian); }},
      // ES_Descriptor (id 1, no flags) > DecoderConfig (AAC) > DecoderSpecificInfo (2 bytes).
      {"esds",
       {0, 0, 0, 0, 3, 22, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0x12, 0x10},
       28,
       [&](auto p) { return ReadEsds(p, &esds); },
       [&] {
         EXPECT_EQ(esds.objectType, 0x40);
         EXPECT_EQ(esds.decoderSpecificInfo.size(), 2u);
       }},
      // fscod 1, bsid 8, bsmod 0, acmod 7, lfe 1.
      {"dac3",
       {0x50, 0x3C, 0x00},
       3,
       [&](auto p) { return ReadDac3(p, &ac3); },
       [&] {
         // 0x50 0x3C in bits is 01 01000 000 111 1 00, so the fields straddle the byte boundary.
         EXPECT_EQ(ac3.fscod, 1);
         EXPECT_EQ(ac3.acmod, 7);
         EXPECT_EQ(ac3.lfe, 1);
       }},
      {"dec3",
       {0x06, 0x00, 0x20, 0x0F, 0x00},
       5,
       [&](auto p) { return ReadDec3(p, &eac3); },
       [&] {
         // The first two bytes come before the substream; 0x20 opens with fscod 00, and 0x0F ends
         // in acmod 111 and lfe 1.
         EXPECT_EQ(eac3.fscod, 0);
         EXPECT_EQ(eac3.acmod, 7);
         EXPECT_EQ(eac3.lfe, 1);
       }},
      {"dOps",
       {0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0xFF, 0xFE, 0},
       11,
       [&](auto p) { return ReadDops(p, &dops); },
       [&] {
         EXPECT_EQ(dops.outputChannels, 2);
         EXPECT_EQ(dops.preSkip, 312);
         EXPECT_EQ(dops.inputRate, 48000u);
         // The gain is signed: 0xFFFE reads as -2, not 65534.
         EXPECT_EQ(dops.outputGain, -2);
       }},
      {"alac",
       {0, 0, 0, 0, 0, 0, 16, 0, 0, 16, 40, 10, 14, 2, 0, 255, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44},
       28,
       [&](auto p) { return ReadAlacAtom(p, &alac); },
       [&] {
         EXPECT_EQ(alac.frameLength, 4096u);
         EXPECT_EQ(alac.bitDepth, 16);
         EXPECT_EQ(alac.channels, 2);
         EXPECT_EQ(alac.sampleRate, 44100u);
         // The 28 bytes less the four of version and flags in front.
         EXPECT_EQ(alac.bytes.size(), 24u);
       }},
      // STREAMINFO: 48 kHz, 6 channels, 24 bits.
      {"dfLa",
       {0,    0, 0, 0, 0x80, 0, 0, 34, 0x10, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0xB8, 0x0B,
        0x70, 0, 0, 0, 0,    0, 0, 0,  0,    0, 0,    0, 0, 0, 0, 0, 0, 0, 0,    0,    0},
       42,
       [&](auto p) { return ReadDfla(p, &flac); },
       [&] {
         // The rate takes 20 bits, 0x0BB80 = 48000. The next bits, 101 and 10111, hold channels
         // and depth less one: 5 + 1 = 6 and 23 + 1 = 24.
         EXPECT_EQ(flac.sampleRate, 48000u);
         EXPECT_EQ(flac.channels, 6);
         EXPECT_EQ(flac.bitsPerSample, 24);
       }},
      {"QDCA",
       {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0xAC, 0x44, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 96},
       28,
       [&](auto p) { return ReadQdca(p, &qdca); },
       [&] {
         EXPECT_EQ(qdca.framesPerPacket, 512u);
         EXPECT_EQ(qdca.bytesPerPacket, 96u);
       }},
      {"chan of one",
       {0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
        0, 3, 0, 0, 0, 0, 0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       36,
       [&](auto p) { return ReadChan(p, &chan); },
       [&] {
         // A 16-byte header and one 20-byte description make up the 36 bytes needed.
         ASSERT_EQ(chan.descriptions.size(), 1u);
         EXPECT_EQ(chan.descriptions[0].label, 3u);
         EXPECT_EQ(chan.descriptions[0].coordinates[0], 1.0f);
       }},
      // MS ADPCM, stereo 22050 Hz, 1024-byte blocks of 1012 frames; the
      // extra's size says 2 of the 4 bytes after it.
      {"WAVEFORMATEX",
       {2, 0, 2, 0, 0x22, 0x56, 0, 0, 0, 0, 0, 0, 0, 4, 4, 0, 2, 0, 0xF4, 0x03, 0xAA, 0xBB},
       16,
       [&](auto p) { return ReadWaveFormatEx(p, &wfex); },
       [&] {
         EXPECT_EQ(wfex.formatTag, 2);
         EXPECT_EQ(wfex.channels, 2);
         // Little-endian, unlike the atoms above: 0x22 0x56 is 0x5622 = 22050.
         EXPECT_EQ(wfex.samplesPerSec, 22050u);
         EXPECT_EQ(wfex.blockAlign, 1024);
         EXPECT_EQ(wfex.bitsPerSample, 4);
         EXPECT_EQ(wfex.extra.size(), 2u);
         // Taken from the extra bytes, 0xF4 0x03 = 0x03F4 = 1012.
         EXPECT_EQ(wfex.samplesPerBlock, 1012);
       }},
      // AAC LC, 44.1 kHz, stereo.
      {"AudioSpecificConfig",
       {0x12, 0x10},
       2,
       [&](auto p) { return ReadAudioSpecificConfig(p, &asc); },
       [&] {
         // 0x12 0x10 splits into 00010 0100 0010 000: object type 2, rate index 4 (44100 Hz), 2
         // channels.
         EXPECT_EQ(asc.objectType, 2u);
         EXPECT_EQ(asc.sampleRate, 44100u);
         EXPECT_EQ(asc.channels, 2u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const uint8_t> whole(c.payload);
    // A failure here ends the whole test, since `check` would otherwise look at fields that were
    // never filled.
    ASSERT_TRUE(c.read(whole));
    c.check();
    // The cuts read into the same struct, so they must come after `check`.
    for (size_t n = 0; n < c.needed; ++n) EXPECT_FALSE(c.read(whole.first(n))) << n << " bytes";
    // With the loop above this pins the limit from both sides: `needed` bytes read, one fewer does
    // not.
    EXPECT_TRUE(c.read(whole.first(c.needed)));
  }
}

TEST(CodecConfig, OtherKindsAndLyingCountsAreRefused) {
  ColrAtom colr;
  // Long enough at 11 bytes, so it is the 'prof' tag that gets it refused.
  EXPECT_FALSE(ReadColr(Bytes{'p', 'r', 'o', 'f', 0, 1, 0, 1, 0, 1, 0}, &colr));
  // A 'chan' claiming more descriptions than it holds.
  ChanAtom chan;
  // Two descriptions would take 16 + 2 × 20 = 56 bytes, and only 36 are here.
  EXPECT_FALSE(ReadChan(
      Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      &chan));
  // An 'esds' whose configuration descriptor is missing.
  EsdsAtom esds;
  // The ES_Descriptor's length of 3 covers just its id and flags.
  EXPECT_FALSE(ReadEsds(Bytes{0, 0, 0, 0, 3, 3, 0, 1, 0}, &esds));
  // A colour table claiming 256 entries over the two it holds keeps two.
  ColourTable table;
  // A last index of 255 would need 8 + 256 × 8 = 2056 bytes; the 24 given leave (24 - 8) / 8 = 2
  // entries. Unlike 'chan', an overstated count is cut down here, not refused.
  ASSERT_TRUE(ReadColourTable(Bytes{0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 1, 0, 2, 0, 3, 0, 0, 1, 4, 0, 5, 0, 6, 0}, &table));
  EXPECT_EQ(table.entries.size(), 2u);
}

}  // namespace
}  // namespace vxqt
