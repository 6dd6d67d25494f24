// The movie-file parser on movies built in code: layouts, table forms, sound
// descriptions, and one case per class of hostile input with its reason.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/parse/descriptions.h"
#include "quicktime/engine/parse/reader.h"
#include "testsupport/atom_builder.h"

namespace vxqt::test {
namespace {

using engine::MemoryByteSource;
using engine::MovieModel;
using engine::ParseLimits;
using engine::ParseMovie;
using engine::ParseResult;
using engine::ParseStatus;

// The source dies when this returns, while callers go on reading the model, and many pass a
// temporary vector as well. The model therefore has to own whatever it hands out later, such as a
// description's raw bytes.
ParseResult Parse(const std::vector<uint8_t>& bytes, MovieModel* model) {
  MemoryByteSource source(bytes);
  return ParseMovie(source, model);
}

// Ten 600-unit video samples, sync every fifth, two per chunk, sizes 100+i.
TrackSpec VideoTrack() {
  // Many tests below copy this track and change one or two fields, so its numbers must stay
  // consistent with each other: ten sizes, a duration run of ten, and sync numbers within ten.
  TrackSpec t;
  t.handler = "vide";
  t.mediaTimeScale = 600;
  t.width = 320;
  t.height = 240;
  t.descriptions = {ImageEntry("avc1", 320, 240, 24, {Atom("avcC").U8(1).U8(0x64).U8(0).U8(0x1F)})};
  for (uint32_t i = 0; i < 10; ++i) t.sizes.push_back(100 + i);
  // Runs are {sample count, duration}: 10 samples of 60 units make 600, one second at this time
  // scale.
  t.durations = {{10, 60}};
  // Sync samples are numbered from 1 as in the file, so 1 and 6 become indices 0 and 5 in the
  // parsed table.
  t.syncSamples = {1, 6};
  t.samplesPerChunk = 2;
  return t;
}

// The movie and media time scales are both 600, so movie times and media times can be compared
// without conversion in the tests built on this.
MovieSpec OneVideo() {
  MovieSpec m;
  m.timeScale = 600;
  m.tracks = {VideoTrack()};
  return m;
}

// The sample table must say exactly where each laid-out sample lies.
void ExpectSamplesMatch(const std::vector<uint8_t>& file, const std::vector<uint8_t>& laidOut,
                        const engine::SampleTable& st) {
  // Walks the laid-out media in decode order, with no gap between samples. A wrong offset, size or
  // order shows up as a byte mismatch at the first sample it touches.
  size_t at = 0;
  for (size_t i = 0; i < st.Count(); ++i) {
    // The bound is asserted before the compare, so a wrong offset fails the test instead of
    // reading past the buffer. A failed ASSERT only leaves this helper; the calling test goes on.
    ASSERT_LE(st.offset[i] + st.size[i], file.size());
    ASSERT_EQ(0, std::memcmp(file.data() + st.offset[i], laidOut.data() + at, st.size[i])) << "sample " << i;
    at += st.size[i];
  }
  // The loop runs over the parsed count, so a table that lost its last samples would pass it. The
  // total catches that: the default video track must reach 100 + 101 + ... + 109 = 1045 bytes.
  EXPECT_EQ(at, laidOut.size());
}

TEST(Parser, VideoTrackFactsAndTables) {
  std::vector<std::vector<uint8_t>> data;
  const auto bytes = BuildMovie(OneVideo(), &data);
  MovieModel m;
  ASSERT_TRUE(Parse(bytes, &m).ok());
  EXPECT_EQ(m.timeScale, 600);
  EXPECT_EQ(m.movieDuration, 600);
  ASSERT_EQ(m.tracks.size(), 1u);
  const auto& t = m.tracks[0];
  EXPECT_TRUE(t.IsVideo());
  EXPECT_EQ(t.mediaTimeScale, 600);
  EXPECT_EQ(t.mediaDuration, 600);
  ASSERT_EQ(t.descriptions.size(), 1u);
  EXPECT_EQ(t.descriptions[0].format, Fcc("avc1"));
  EXPECT_EQ(t.descriptions[0].image.width, 320);
  EXPECT_EQ(t.descriptions[0].image.height, 240);
  EXPECT_EQ(t.descriptions[0].image.depth, 24);
  EXPECT_EQ(t.descriptions[0].Extension(Fcc("avcC")).size(), 4u);
  ASSERT_EQ(t.samples.Count(), 10u);
  ExpectSamplesMatch(bytes, data[0], t.samples);
  EXPECT_EQ(t.samples.mediaDecodeTime[3], 180);
  EXPECT_EQ(t.samples.PreviousSync(4), 0u);
  EXPECT_EQ(t.samples.PreviousSync(5), 5u);
  EXPECT_EQ(t.samples.PreviousSync(9), 5u);
  EXPECT_EQ(t.samples.SampleAtDecodeTime(599), 9u);
  EXPECT_FALSE(t.samples.SampleAtDecodeTime(600));
  EXPECT_FALSE(t.samples.SampleAtDecodeTime(-1));
  ASSERT_EQ(t.edits.size(), 1u);  // no elst: one edit over the whole media
  EXPECT_EQ(t.edits[0].movieDuration, 600);
}

// Every layout and table form describes the same samples.
TEST(Parser, LayoutsAndTableFormsAgree) {
  struct Case {
    const char* name;
    bool moovFirst, mdat64, mdatToEnd, compress, co64, stz2;
  };
  // An mdat of size 0 runs to the end of the file, so its row must also set moovFirst; a moov
  // placed after it would be taken for media data.
  const Case cases[] = {
      {"moov after mdat", false, false, false, false, false, false},
      {"moov first", true, false, false, false, false, false},
      {"64-bit mdat", false, true, false, false, false, false},
      {"size-0 mdat last", true, false, true, false, false, false},
      {"cmov", false, false, false, true, false, false},
      {"co64", false, false, false, false, true, false},
      {"stz2", false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh spec, so no flag carries over from the row before and a failure
    // points at one form alone.
    MovieSpec spec = OneVideo();
    spec.moovFirst = c.moovFirst;
    spec.mdat64 = c.mdat64;
    spec.mdatToEnd = c.mdatToEnd;
    spec.compressMoov = c.compress;
    spec.tracks[0].co64 = c.co64;
    spec.tracks[0].stz2 = c.stz2;
    std::vector<std::vector<uint8_t>> data;
    const auto bytes = BuildMovie(spec, &data);
    MovieModel m;
    const auto r = Parse(bytes, &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.compressedHeader, c.compress);
    ASSERT_EQ(m.tracks[0].samples.Count(), 10u);
    // The chunk offsets differ from layout to layout, so the rows are compared by the bytes the
    // offsets lead to, not by the offsets themselves.
    ExpectSamplesMatch(bytes, data[0], m.tracks[0].samples);
  }
}

TEST(Parser, Stz2FourBitSizes) {
  MovieSpec spec = OneVideo();
  spec.tracks[0].sizes = {1, 15, 3, 0, 9, 8, 7, 6, 5};  // odd count: the last nibble is padding
  // The run count has to follow the new number of sizes, nine instead of ten.
  spec.tracks[0].durations = {{9, 60}};
  spec.tracks[0].syncSamples = {};
  // Two sizes share a byte, so nine need five bytes and the low half of the fifth belongs to no
  // sample. The list holds both ends of the range, 0 and 15; reading the padding as a size would
  // give a tenth sample.
  spec.tracks[0].stz2 = true;
  MovieModel m;
  ASSERT_TRUE(Parse(BuildMovie(spec), &m).ok());
  ASSERT_EQ(m.tracks[0].samples.Count(), 9u);
  EXPECT_EQ(m.tracks[0].samples.size, (std::vector<uint32_t>{1, 15, 3, 0, 9, 8, 7, 6, 5}));
}

// A chunk run repeated word for word adds nothing and is read past; a run
// that goes back or changes at the same first chunk is an error.
TEST(Parser, RepeatedChunkRuns) {
  MovieSpec spec = OneVideo();
  // Runs are {first chunk, samples per chunk, description index}. Without the repeats this says
  // two samples in each of the chunks 1 to 5, the same mapping as samplesPerChunk = 2, so ten
  // samples must come out.
  spec.tracks[0].chunkRuns = {{1, 2, 1}, {1, 2, 1}, {1, 2, 1}, {3, 2, 1}, {3, 2, 1}};
  std::vector<std::vector<uint8_t>> data;
  const auto bytes = BuildMovie(spec, &data);
  MovieModel m;
  const auto r = Parse(bytes, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  ASSERT_EQ(m.tracks.at(0).samples.Count(), 10u);
  ExpectSamplesMatch(bytes, data[0], m.tracks[0].samples);

  // The first list gives chunk 1 both two and three samples. The second returns to chunk 2 after
  // chunk 3. Neither leaves one clear answer for which run governs a chunk.
  for (const std::vector<ChunkRun>& runs : {std::vector<ChunkRun>{{1, 2, 1}, {1, 3, 1}},
                                            std::vector<ChunkRun>{{1, 2, 1}, {3, 2, 1}, {2, 2, 1}}}) {
    spec.tracks[0].chunkRuns = runs;
    const auto bad = Parse(BuildMovie(spec), &m);
    EXPECT_EQ(bad.status, ParseStatus::kMalformed);
    EXPECT_NE(bad.reason.find("stsc: first chunks not increasing"), std::string::npos) << bad.reason;
  }
}

// Description index 0 (GStreamer's recovery of a crashed recording writes
// it) names the one description a track has; among several it names none.
TEST(Parser, ChunkRunsOfDescriptionZero) {
  MovieSpec spec = OneVideo();
  spec.tracks[0].chunkRuns = {{1, 2, 0}, {3, 2, 0}};
  std::vector<std::vector<uint8_t>> data;
  const auto bytes = BuildMovie(spec, &data);
  MovieModel m;
  const auto r = Parse(bytes, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  ASSERT_EQ(m.tracks.at(0).samples.Count(), 10u);
  EXPECT_EQ(m.tracks[0].samples.descIndex, std::vector<uint16_t>(10, 1));
  ExpectSamplesMatch(bytes, data[0], m.tracks[0].samples);

  spec.tracks[0].descriptions.push_back(spec.tracks[0].descriptions.at(0));
  const auto bad = Parse(BuildMovie(spec), &m);
  EXPECT_EQ(bad.status, ParseStatus::kMalformed);
  EXPECT_NE(bad.reason.find("sample description index out of range"), std::string::npos) << bad.reason;
}

TEST(Parser, RealZlibCompressedMovieAtom) {
  // The media data lies in the file as usual; only the movie atom is packed,
  // here by zlib itself at its strongest level.
  const MovieSpec spec = OneVideo();
  // This build is run only to obtain the laid-out media bytes; its file is dropped and a new one
  // is put together by hand.
  std::vector<std::vector<uint8_t>> data;
  BuildMovie(spec, &data);
  std::vector<uint8_t> file = Ftyp().Build();
  const auto mdat = Mdat(data[0]).Build();
  // At this point the file holds only ftyp, so its size plus the 8-byte mdat header is where the
  // first media byte will lie. Taking the size after mdat is appended would shift each chunk
  // offset by the length of that atom.
  const Atom moov = BuildMoov(spec, file.size() + 8);
  file.insert(file.end(), mdat.begin(), mdat.end());
  const auto raw = moov.Build();
  // compress2 uses this variable both ways: it goes in as the room available and comes back as the
  // bytes written, hence the resize afterwards.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  ASSERT_EQ(compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  packed.resize(packedSize);
  // Makes sure the atom really shrank, so that the parser is given truly packed data rather than
  // stored blocks.
  ASSERT_LT(packed.size(), raw.size());
  const auto cm = CompressedMoov(packed, static_cast<uint32_t>(raw.size())).Build();
  file.insert(file.end(), cm.begin(), cm.end());
  MovieModel m;
  const auto r = Parse(file, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_TRUE(m.compressedHeader);
  ASSERT_EQ(m.tracks.at(0).samples.Count(), 10u);
  // Offsets inside the unpacked atom still count from the start of the file, not from the start of
  // the unpacked data.
  ExpectSamplesMatch(file, data[0], m.tracks[0].samples);
}

TEST(Parser, CompositionOffsetsGiveDisplayOrder) {
  MovieSpec spec = OneVideo();
  auto& t = spec.tracks[0];
  // Decode order I P B B P B B ... display: 0 3 1 2 6 4 5 ...
  t.sizes.resize(7);
  t.durations = {{7, 10}};
  // Runs are {sample count, offset}. The decode times 0, 10, 20, 30, 40, 50, 60 plus the offsets
  // 10, 30, 0, 0, 30, 0, 0 give the display times listed below.
  t.compositionOffsets = {{1, 10}, {1, 30}, {2, 0}, {1, 30}, {2, 0}};
  t.syncSamples = {1};
  MovieModel m;
  ASSERT_TRUE(Parse(BuildMovie(spec), &m).ok());
  const auto& st = m.tracks[0].samples;
  ASSERT_EQ(st.Count(), 7u);
  // Display times: 10 40 20 30 70 50 60.
  EXPECT_EQ(st.displayOrder, (std::vector<uint32_t>{0, 2, 3, 1, 5, 6, 4}));
  // Each sample shows from its own display time until the next one in display order: 25 lies in
  // sample 2 (20 to 30) and 45 in sample 1 (40 to 50). The last, sample 4, starts at 70 and lasts
  // its 10 units, so 79 finds it and 80 does not.
  EXPECT_EQ(st.SampleDisplayedAt(10), 0u);
  EXPECT_EQ(st.SampleDisplayedAt(25), 2u);
  EXPECT_EQ(st.SampleDisplayedAt(45), 1u);
  EXPECT_EQ(st.SampleDisplayedAt(79), 4u);
  EXPECT_FALSE(st.SampleDisplayedAt(9));
  EXPECT_FALSE(st.SampleDisplayedAt(80));
  // The search is strictly after the given time, so 40 does not return itself. After 70 there is
  // nothing left: 80 is the end of the last sample, not the start of another.
  EXPECT_EQ(st.NextDisplayTimeAfter(40), 50);
  EXPECT_FALSE(st.NextDisplayTimeAfter(70));
}

// Without an edit list a track plays to its last picture's display end (80
// here, where decoding ends at 70). A header that gives the decode length
// (as ffmpeg's writer does) or none lets the movie run on to it; a shorter
// header still ends the movie, a longer one stands; an edit list is followed.
TEST(Parser, WithoutEditsThePicturesAfterTheDecodeEndArePlayed) {
  struct Case {
    int64_t header;
    bool edits;
    int64_t trackEnd, movieDuration;
  } cases[] = {{70, false, 80, 80}, {0, false, 80, 80}, {50, false, 80, 50}, {100, false, 80, 100}, {70, true, 70, 70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "header " << c.header << (c.edits ? " with edits" : ""));
    MovieSpec spec = OneVideo();
    spec.duration = c.header;
    auto& t = spec.tracks[0];
    t.sizes.resize(7);
    t.durations = {{7, 10}};
    t.compositionOffsets = {{1, 10}, {1, 30}, {2, 0}, {1, 30}, {2, 0}};
    if (c.edits) t.edits = {{70, 10, 0x10000}};
    MovieModel m;
    ASSERT_TRUE(Parse(BuildMovie(spec), &m).ok());
    EXPECT_EQ(m.tracks[0].MovieEnd(), c.trackEnd);
    EXPECT_EQ(m.movieDuration, c.movieDuration);
  }
}

TEST(Parser, SoundDescriptionVersionsAndExtensions) {
  MovieSpec spec;
  TrackSpec a;
  a.handler = "soun";
  a.mediaTimeScale = 44100;
  SoundEntryFields v1;
  v1.version = 1;
  v1.compressionId = -2;
  v1.samplesPerPacket = 1024;
  v1.bytesPerPacket = 0;
  v1.bytesPerFrame = 0;
  v1.bytesPerSample = 2;
  Atom wave("wave");
  wave.Add(Atom("frma").Four("mp4a")).Add(Atom("mp4a").U32(0)).Add(Atom("esds").U32(0).U8(3).U8(0));
  wave.Add(Atom(uint32_t{0}));  // terminator
  const std::vector<ChannelDesc> order = {{3}, {1}, {2}, {5}, {6}, {4}};
  a.descriptions.push_back(SoundEntry("mp4a", v1, {wave, Chan(0, 0, order)}));
  SoundEntryFields v2;
  v2.version = 2;
  v2.sampleRate = 96000.5;
  v2.v2Channels = 6;
  v2.v2Bits = 24;
  v2.v2Flags = 0xC;  // signed, packed, big-endian clear: little-endian
  v2.v2BytesPerPacket = 18;
  a.descriptions.push_back(SoundEntry("lpcm", v2, {Chan(Fcc("\x00\x79\x00\x06"))}));
  SoundEntryFields v0;
  v0.sampleRate = 22254.54;
  a.descriptions.push_back(SoundEntry("sowt", v0));
  a.sizes = {10, 10, 10};
  a.durations = {{3, 1024}};
  a.chunkRuns = {{1, 1, 1}, {2, 1, 2}, {3, 1, 3}};
  spec.tracks = {a};
  MovieModel m;
  const auto r = Parse(BuildMovie(spec), &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  const auto& d = m.tracks.at(0).descriptions;
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].kind, engine::SampleDescriptionModel::Kind::kSound);
  EXPECT_EQ(d[0].sound.version, 1);
  EXPECT_EQ(d[0].sound.compressionId, -2);
  EXPECT_EQ(d[0].sound.samplesPerPacket, 1024u);
  EXPECT_EQ(d[0].raw.size(), 52 + wave.BuiltSize() + Chan(0, 0, order).BuiltSize());
  EXPECT_EQ(d[0].OriginalFormat(), Fcc("mp4a"));
  EXPECT_EQ(d[0].WaveAtom(Fcc("esds")).size(), 6u);
  EXPECT_EQ(d[0].FindAtom(Fcc("esds")).size(), 6u);
  const auto chan = d[0].Extension(Fcc("chan"));
  ASSERT_EQ(chan.size(), 4u + 12 + 6 * 20);
  EXPECT_EQ(chan[4 + 12 + 3], 3);  // the first description's label: centre
  EXPECT_EQ(d[1].sound.version, 2);
  EXPECT_EQ(d[1].sound.channels, 6u);
  EXPECT_EQ(d[1].sound.sampleSize, 24u);
  EXPECT_EQ(d[1].sound.formatFlags, 0xCu);
  EXPECT_EQ(d[1].sound.constBytesPerPacket, 18u);
  EXPECT_DOUBLE_EQ(d[1].sound.sampleRate, 96000.5);
  EXPECT_EQ(d[1].sound.sampleRateFixed, 0x10000u);
  EXPECT_TRUE(d[1].LittleEndian());
  EXPECT_EQ(d[2].sound.sampleRateFixed, static_cast<uint32_t>(22254.54 * 65536 + 0.5));
  EXPECT_TRUE(d[2].LittleEndian());
  EXPECT_EQ(m.tracks[0].samples.descIndex, (std::vector<uint16_t>{1, 2, 3}));
}

// An indexed picture's colour table stored after the fixed fields is the
// model's colour table, and the extension atoms start after it; a table
// that does not fit in the entry is no table.
TEST(Parser, ImageDescriptionColourTableBeforeTheAtoms) {
  for (const bool fits : {true, false}) {
    Atom e("raw ");
    e.Zeros(6).U16(1).U16(0).U16(0).Four("appl").U32(0).U32(512);
    e.U16(16).U16(8).Fixed16(72).Fixed16(72).U32(0).U16(1).PascalString("", 32).U16(8).S16(0);
    e.U32(0).U16(0x8000).U16(fits ? 1 : 200);  // entries 0 and 1 (or 201 claimed)
    e.U16(0).U16(0xFFFF).U16(0).U16(0).U16(1).U16(0).U16(0xFFFF).U16(0);
    e.Add(Atom("colr").Four("nclc").U16(1).U16(1).U16(1));
    TrackSpec v;
    v.handler = "vide";
    v.descriptions = {e};
    v.sizes = {128};
    v.durations = {{1, 100}};
    MovieSpec spec;
    spec.tracks = {v};
    MovieModel m;
    const auto r = Parse(BuildMovie(spec), &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    const auto& d = m.tracks.at(0).descriptions.at(0);
    EXPECT_EQ(d.kind, engine::SampleDescriptionModel::Kind::kImage);
    EXPECT_EQ(d.image.depth, 8);
    EXPECT_EQ(d.image.clutId, 0);
    EXPECT_EQ(d.colourTable.size(), fits ? 8u + 2 * 8 : 0u);
    EXPECT_EQ(d.Extension(Fcc("colr")).size(), fits ? 10u : 0u);
  }
}

// The model and the decode layer read a description through the same walker
// and fields: 64-bit and to-the-end sizes, a terminator, and 16-bit fields
// read unsigned (0xFFFF channels is 65535 everywhere, never -1).
TEST(Parser, OneDescriptionParserForModelAndDecoders) {
  SoundEntryFields f;
  f.channels = -1;
  f.sampleSize = -8;
  Atom chan = Chan(0x640002);
  chan.Size64();
  Atom esds("esds");
  esds.U32(0).U8(3).U8(0).SizeToEnd();
  Atom sound = SoundEntry("mp4a", f, {chan, Atom(uint32_t{0}), Atom("skip")});
  Atom last = SoundEntry("mp4a", f, {chan, esds});
  for (const Atom& entry : {sound, last}) {
    TrackSpec a;
    a.handler = "soun";
    a.mediaTimeScale = 44100;
    a.descriptions = {entry};
    a.sizes = {10};
    a.durations = {{1, 1024}};
    MovieSpec spec;
    spec.tracks = {a};
    MovieModel m;
    const auto r = Parse(BuildMovie(spec), &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    const auto& d = m.tracks.at(0).descriptions.at(0);
    EXPECT_EQ(d.sound.channels, 65535u);
    EXPECT_EQ(d.sound.sampleSize, 65528u);

    engine::SoundFields fields;
    std::span<const uint8_t> extensions;
    ASSERT_TRUE(engine::parse::ReadSoundDescription(d.raw, &fields, &extensions).ok());
    EXPECT_EQ(fields.channels, 65535u);
    EXPECT_EQ(extensions.data(), d.raw.data() + d.extensionsOffset);
    const auto atoms = engine::parse::ListAtoms(extensions);
    ASSERT_EQ(atoms.size(), d.extensions.size());
    for (size_t k = 0; k < atoms.size(); ++k) {
      EXPECT_EQ(atoms[k].type, d.extensions[k].type);
      EXPECT_EQ(atoms[k].payload.data(), d.extensions[k].payload.data());
      EXPECT_EQ(atoms[k].payload.size(), d.extensions[k].payload.size());
    }
    // The 64-bit 'chan' is found whole; the terminator ends the first list
    // before 'skip'; the to-the-end 'esds' runs to the entry's end.
    const auto found = engine::parse::FindListAtom(extensions, Fcc("chan"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 16u);  // version and flags, tag, bitmap, count
    EXPECT_FALSE(engine::parse::FindListAtom(extensions, Fcc("skip")));
    if (&entry == &last) {
      EXPECT_EQ(d.Extension(Fcc("esds")).size(), 6u);
    }
  }
}

// PCM with a constant sample size: table entries are chunks of frames.
TEST(Parser, ConstantSizeSoundIsChunked) {
  struct Case {
    const char* name;
    const char* format;
    int16_t version;
    uint32_t stszSize;
    uint32_t frames;
    uint32_t chunkFrames;
    std::vector<uint32_t> chunkBytes;
    uint32_t unitBytes, unitDuration;
  };
  const Case cases[] = {
      // ffmpeg: one table sample per frame, size = bytes per frame.
      {"twos stereo", "twos", 0, 4, 44100, 4096, {}, 4, 1},
      // QuickTime 3 era: sample size 1, the description gives the frame.
      {"legacy twos", "twos", 0, 1, 1000, 300, {1200, 1200, 1200, 400}, 4, 1},
      // IMA 4:1, version 1: 64 frames per 34-byte-per-channel packet.
      {"legacy ima4", "ima4", 1, 1, 64 * 40, 64 * 10, {680, 680, 680, 680}, 68, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSpec a;
    a.handler = "soun";
    a.mediaTimeScale = 44100;
    SoundEntryFields f;
    f.version = c.version;
    f.samplesPerPacket = 64;
    f.bytesPerPacket = 34;
    f.bytesPerFrame = 68;
    f.bytesPerSample = 2;
    a.descriptions = {SoundEntry(c.format, f)};
    a.constantSize = c.stszSize;
    a.constantCount = c.frames;
    a.durations = {{c.frames, 1}};
    a.samplesPerChunk = c.chunkFrames;
    a.chunkBytes = c.chunkBytes;
    MovieSpec spec;
    spec.tracks = {a};
    std::vector<std::vector<uint8_t>> data;
    const auto bytes = BuildMovie(spec, &data);
    MovieModel m;
    const auto r = Parse(bytes, &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    const auto& t = m.tracks[0];
    EXPECT_EQ(t.unitBytes, c.unitBytes);
    EXPECT_EQ(t.unitDuration, c.unitDuration);
    const size_t chunks = (c.frames + c.chunkFrames - 1) / c.chunkFrames;
    ASSERT_EQ(t.samples.Count(), chunks);
    EXPECT_EQ(t.samples.mediaTotalDuration, (c.frames / c.unitDuration) * c.unitDuration);
    ExpectSamplesMatch(bytes, data[0], t.samples);
  }
}

TEST(Parser, EditsAndHugeTimesStayInRange) {
  MovieSpec spec = OneVideo();
  // Only a version 1 header has 64-bit times, and the duration set next, INT64_MAX, needs one.
  spec.mvhdVersion = 1;
  spec.duration = static_cast<int64_t>(UINT64_MAX >> 1);
  // Edits are {duration, media time, rate}: a gap of 300 with no media, a very long hold at media
  // time 0 with rate 0, then 300 units of normal play from media time 60.
  spec.tracks[0].edits = {{300, -1}, {INT32_MAX, 0, 0}, {300, 60}};
  MovieModel m;
  const auto r = Parse(BuildMovie(spec), &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  const auto& t = m.tracks[0];
  ASSERT_EQ(t.edits.size(), 3u);
  EXPECT_TRUE(t.edits[0].Empty());
  EXPECT_EQ(t.edits[1].movieStart, 300);
  // The third edit starts at 300 + 2147483647, beyond a signed 32-bit number, so the running sum
  // of the durations must be kept in 64 bits.
  EXPECT_EQ(t.edits[2].movieStart, 300 + int64_t{INT32_MAX});
  // Time 299 is the last unit of the empty edit, where no media plays, so there is no media time
  // to return.
  EXPECT_FALSE(t.MovieToMedia(299, 600));
  EXPECT_EQ(t.MovieToMedia(1000, 600), 0);  // a dwell edit holds its media time
  // Ten units into the third edit, which begins at media time 60: 60 + 10 = 70.
  EXPECT_EQ(t.MovieToMedia(300 + int64_t{INT32_MAX} + 10, 600), 70);
}

TEST(Parser, TimeScaleZeroAndHugeDurations) {
  MovieSpec spec = OneVideo();
  spec.timeScale = 0;
  spec.mvhdVersion = 1;
  spec.duration = -1;
  MovieModel m;
  ASSERT_TRUE(Parse(BuildMovie(spec), &m).ok());
  EXPECT_EQ(m.timeScale, 0);
  EXPECT_EQ(m.EffectiveTimeScale(), 600);

  // Durations of 2^64 - 1 everywhere: unknown, not an overflow.
  Atom moov("moov");
  moov.Add(Mvhd(1000000000, UINT64_MAX, 1));
  Atom trak("trak");
  trak.Add(Tkhd(1, UINT64_MAX, 16, 16, true, 1));
  trak.Add(Edts({{-1, 0}}, 1));  // a 2^64 - 1 segment duration
  Atom mdia("mdia");
  mdia.Add(Mdhd(1, UINT64_MAX, 1)).Add(Hdlr("mhlr", "vide"));
  Atom stbl("stbl");
  stbl.Add(Stsd({ImageEntry("raw ", 16, 16)})).Add(Stts({{2, -1}})).Add(Stsc({{1, 2}})).Add(Stsz(0, 2, {1, 1}));
  stbl.Add(Stco({0}));
  mdia.Add(Atom("minf").Add(stbl));
  trak.Add(mdia);
  moov.Add(trak);
  MovieModel h;
  const auto r = Parse(moov.Build(), &h);
  ASSERT_TRUE(r.ok()) << r.reason;
  const auto& t = h.tracks.at(0);
  // The endless edit runs to the end of 64-bit time without wrapping.
  EXPECT_EQ(t.MovieEnd(), INT64_MAX);
  EXPECT_EQ(h.movieDuration, INT64_MAX);
  // The second sample starts at media time 2^32 - 1 (scale 1): 1e9 times that in movie time.
  EXPECT_EQ(t.NextSampleMovieTime(0, h.timeScale), int64_t{4294967295} * 1000000000);
  EXPECT_FALSE(t.NextSampleMovieTime(int64_t{4294967295} * 1000000000, h.timeScale));
  EXPECT_FALSE(t.MovieToMedia(INT64_MAX - 1, h.timeScale).has_value() &&
               *t.MovieToMedia(INT64_MAX - 1, h.timeScale) < 0);
  EXPECT_FALSE(h.NextInterestingTime(Fcc("vide"), INT64_MAX - 1));
}

TEST(Parser, TrackWithoutSampleDescriptions) {
  MovieSpec spec = OneVideo();
  spec.tracks[0].descriptions.clear();
  MovieModel m;
  const auto r = Parse(BuildMovie(spec), &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_TRUE(m.tracks.at(0).descriptions.empty());
  // The tables still list ten samples, but with no description none of them could be decoded. The
  // track is kept and its sample table left empty, so callers must expect tracks with no samples.
  EXPECT_EQ(m.tracks[0].samples.Count(), 0u);
}

TEST(Parser, OutsideDataReferenceIsMarkedNotFollowed) {
  MovieSpec spec = OneVideo();
  spec.tracks[0].drefEntries = {DrefUrl("file:///etc/passwd")};
  MovieModel m;
  ASSERT_TRUE(Parse(BuildMovie(spec), &m).ok());
  // An outside reference does not make the parse fail. The flag on the description is what callers
  // must look at before they read sample bytes at the given offsets.
  EXPECT_TRUE(m.tracks.at(0).descriptions.at(0).dataIsExternal);
  spec.tracks[0].drefEntries = {DrefAlias({0, 1, 2, 3})};
  ASSERT_TRUE(Parse(BuildMovie(spec), &m).ok());
  EXPECT_TRUE(m.tracks.at(0).descriptions.at(0).dataIsExternal);
  // The same model held the flag as true from the parse before, so this also shows that a new
  // parse replaces what the model had.
  spec.tracks[0].drefEntries = {DrefSelf()};
  ASSERT_TRUE(Parse(BuildMovie(spec), &m).ok());
  EXPECT_FALSE(m.tracks.at(0).descriptions.at(0).dataIsExternal);
}

// --- Hostile input: one case per class, with the reason. --------------------

// A movie atom around one track whose sample table is given.
std::vector<uint8_t> MovieWithStbl(const std::vector<Atom>& tables, uint32_t fileFiller = 0) {
  Atom moov("moov");
  moov.Add(Mvhd(600, 600));
  Atom trak("trak");
  trak.Add(Tkhd(1, 600, 16, 16));
  Atom mdia("mdia");
  mdia.Add(Mdhd(600, 600)).Add(Hdlr("mhlr", "vide"));
  Atom stbl("stbl");
  // A table list that starts with its own stsd replaces the default one.
  if (tables.empty() || tables.front().type() != Fcc("stsd")) stbl.Add(Stsd({ImageEntry("raw ", 16, 16)}));
  for (const Atom& t : tables) stbl.Add(t);
  mdia.Add(Atom("minf").Add(stbl));
  trak.Add(mdia);
  moov.Add(trak);
  auto bytes = moov.Build();
  // The filler only makes the file larger. Cases with a great many samples need it to get past the
  // check that a file has at least as many bytes as samples.
  bytes.resize(bytes.size() + fileFiller, 0);
  return bytes;
}

TEST(Parser, HostileInputIsRefusedWithItsReason) {
  Atom hugeStsz("stsz");
  hugeStsz.FullHeader(0, 0).U32(0).U32(0x80000000u);  // 2^31 sizes in a few bytes
  Atom hugeStco("stco");
  hugeStco.FullHeader(0, 0).U32(0x40000000u).U32(0);
  Atom shortMvhd("mvhd");
  shortMvhd.FullHeader(0, 0).U32(0);
  std::vector<Atom> manyDescs(1025, ImageEntry("raw ", 16, 16));
  Atom hugeImage = ImageEntry("raw ", 16385, 16);
  Atom lyingChild("moov");
  lyingChild.Add(Mvhd(600, 600)).Add(Atom("trak").LieSize(1 << 20));
  Atom tinyAtom("moov");
  tinyAtom.Add(Mvhd(600, 600)).Add(Atom("trak").LieSize(4));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ParseStatus status;
    const char* reason;
  };
  auto withTables = [](std::vector<Atom> t) { return MovieWithStbl(t); };
  std::vector<Case> cases = {
      {"empty file", {}, ParseStatus::kNoMovie, "no movie atom"},
      {"no movie atom", Mdat({1, 2, 3}).Build(), ParseStatus::kNoMovie, "no movie atom"},
      {"stsz count 2^31", withTables({Stts({{1, 1}}), Stsc({{1, 1}}), hugeStsz, Stco({0})}), ParseStatus::kTruncated,
       "stsz: sample count exceeds atom"},
      {"constant stsz, 2^31 samples", withTables({Stts({{0x7FFFFFFF, 1}}), Stsc({{1, 0x7FFFFFFF}}), Stsz(1, 0x7FFFFFFF), Stco({0})}),
       ParseStatus::kMalformed, "more samples than the file has bytes"},
      {"stco count", withTables({Stts({{1, 1}}), Stsc({{1, 1}}), Stsz(1, 1), hugeStco}), ParseStatus::kTruncated,
       "stco: entry count exceeds atom"},
      {"co64 count", withTables({Atom("co64").FullHeader(0, 0).U32(0x20000000u).U64(0)}), ParseStatus::kTruncated,
       "co64: entry count exceeds atom"},
      {"stts count", withTables({Atom("stts").FullHeader(0, 0).U32(0x20000000u).U32(1).U32(1)}),
       ParseStatus::kTruncated, "stts: entry count exceeds atom"},
      {"ctts count", withTables({Atom("ctts").FullHeader(0, 0).U32(0xFFFFFFFFu).U32(1).U32(1)}),
       ParseStatus::kTruncated, "ctts: entry count exceeds atom"},
      {"stss count", withTables({Atom("stss").FullHeader(0, 0).U32(0x40000000u).U32(1)}), ParseStatus::kTruncated,
       "stss: entry count exceeds atom"},
      {"stsc count", withTables({Atom("stsc").FullHeader(0, 0).U32(0x15555556u).U32(1).U32(1).U32(1)}),
       ParseStatus::kTruncated, "stsc: entry count exceeds atom"},
      {"stz2 count", withTables({Atom("stz2").FullHeader(0, 0).U32(16).U32(0x80000000u).U16(1)}),
       ParseStatus::kTruncated, "stz2: sample count exceeds atom"},
      {"stsd count", withTables({Atom("stsd").FullHeader(0, 0).U32(1000).Add(ImageEntry("raw ", 16, 16))}),
       ParseStatus::kTruncated, "stsd: entry count exceeds atom"},
      {"stsc first chunk 0", withTables({Stts({{1, 1}}), Stsc({{0, 1}}), Stsz(1, 1), Stco({0})}),
       ParseStatus::kMalformed, "stsc: first chunks not increasing"},
      {"stsc description index", withTables({Stts({{1, 1}}), Stsc({{1, 1, 7}}), Stsz(1, 1), Stco({0})}),
       ParseStatus::kMalformed, "sample description index out of range"},
      {"stz2 field size", withTables({Atom("stz2").FullHeader(0, 0).U32(5).U32(0)}), ParseStatus::kMalformed,
       "stz2: field size"},
      {"1025 sample descriptions", withTables({Stsd(manyDescs)}), ParseStatus::kTooLarge,
       "more than 1024 sample descriptions"},
      {"child past its parent", lyingChild.Build(), ParseStatus::kTruncated, "runs past its parent"},
      {"atom smaller than its header", tinyAtom.Build(), ParseStatus::kMalformed, "smaller than its header"},
      {"mvhd truncated", Atom("moov").Add(shortMvhd).Build(), ParseStatus::kTruncated, "mvhd: truncated"},
      {"moov past the file", Atom("moov").LieSize(4096).Build(), ParseStatus::kTruncated, "moov: runs past"},
      {"cmov over 64 MiB", CompressedMoov({0x78, 0x01}, (64u << 20) + 1).Build(), ParseStatus::kTooLarge,
       "over 64 MiB"},
      {"cmov corrupt", CompressedMoov({1, 2, 3, 4, 5}, 100).Build(), ParseStatus::kMalformed, "zlib"},
      {"cmov not zlib", CompressedMoov({1, 2, 3}, 100, "lzss").Build(), ParseStatus::kUnsupported,
       "other than zlib"},
  };
  {
    Atom moov("moov");
    moov.Add(Mvhd(600, 600));
    Atom stbl("stbl");
    stbl.Add(Stsd({hugeImage}));
    moov.Add(Atom("trak").Add(Atom("mdia").Add(Mdhd(600, 0)).Add(Hdlr("mhlr", "vide")).Add(Atom("minf").Add(stbl))));
    cases.push_back({"frame over 16384 (only stsd)", moov.Build(), ParseStatus::kTooLarge, "larger than 16384"});
  }
  {
    // Sides within the limit, pixels beyond 8192 x 4320.
    Atom moov("moov");
    moov.Add(Mvhd(600, 600));
    Atom stbl("stbl");
    stbl.Add(Stsd({ImageEntry("raw ", 16384, 2161)}));
    moov.Add(Atom("trak").Add(Atom("mdia").Add(Mdhd(600, 0)).Add(Hdlr("mhlr", "vide")).Add(Atom("minf").Add(stbl))));
    cases.push_back({"frame over 8192 x 4320 pixels (only stsd)", moov.Build(), ParseStatus::kTooLarge,
                     "more pixels than 8192 x 4320"});
  }
  {
    Atom moov("moov");
    moov.Add(Mvhd(600, 600));
    Atom trak("trak");
    trak.Add(Atom("mdia").Add(Mdhd(600, 0)).Add(Hdlr("mhlr", "vide")));
    for (int i = 0; i < 1001; ++i) moov.Add(trak);
    cases.push_back({"1001 tracks", moov.Build(), ParseStatus::kTooLarge, "more than 1000 tracks"});
  }
  {
    // A data reference count that the atom cannot hold.
    Atom moov("moov");
    moov.Add(Mvhd(600, 600));
    Atom dinf("dinf");
    dinf.Add(Atom("dref").FullHeader(0, 0).U32(0x10000000u).Add(DrefSelf()));
    Atom stbl("stbl");
    stbl.Add(Stsd({ImageEntry("raw ", 16, 16)}));
    moov.Add(Atom("trak").Add(
        Atom("mdia").Add(Mdhd(600, 0)).Add(Hdlr("mhlr", "vide")).Add(Atom("minf").Add(dinf).Add(stbl))));
    cases.push_back({"dref count", moov.Build(), ParseStatus::kTruncated, "dref: entry count exceeds atom"});
  }
  {
    // 2^31 samples of one constant size need 2^31 × 27 bytes of tables: a
    // file with enough bytes for that many samples is still refused by the
    // open's allocation limit (2,000,000 samples below pass).
    const uint32_t n = 3000000;
    cases.push_back({"tables over the open's 64 MiB",
                     MovieWithStbl({Stts({{n, 1}}), Stsc({{1, n}}), Stsz(1, n), Stco({0})}, n), ParseStatus::kTooLarge,
                     "over the allocation limit"});
  }
  {
    // 16 MiB of empty extension atoms in one description: each becomes an
    // entry of its own, more than the open may allocate.
    std::vector<uint8_t> empties(16u << 20);
    for (size_t k = 0; k < empties.size(); k += 8) empties[k + 3] = 8, empties[k + 4] = 'f';
    cases.push_back({"descriptions over the open's 64 MiB",
                     MovieWithStbl({Stsd({ImageEntry("raw ", 16, 16).Raw(empties)})}), ParseStatus::kTooLarge,
                     "stsd: over the allocation limit"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieModel m;
    const auto r = Parse(c.bytes, &m);
    EXPECT_EQ(r.status, c.status) << r.reason;
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_TRUE(m.tracks.empty());
  }
}

// What a real movie may reach is accepted right up to each limit.
TEST(Parser, LimitsThemselvesAreAccepted) {
  {
    const uint32_t n = 2000000;  // 54 MB of tables: under the open's limit
    MovieModel m;
    const auto r = Parse(MovieWithStbl({Stts({{n, 1}}), Stsc({{1, n}}), Stsz(1, n), Stco({0})}, n), &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(m.tracks.at(0).samples.Count(), n);
  }
  {
    std::vector<Atom> descs(1024, ImageEntry("raw ", 16384, 2160));  // 8192 x 4320 pixels
    MovieModel m;
    const auto r = Parse(MovieWithStbl({Stsd(descs)}), &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    ASSERT_EQ(m.tracks.at(0).descriptions.size(), 1024u);
    EXPECT_EQ(m.tracks[0].descriptions[1023].image.width, 16384);
  }
  {
    Atom moov("moov");
    moov.Add(Mvhd(600, 600));
    Atom trak("trak");
    trak.Add(Atom("mdia").Add(Mdhd(600, 0)).Add(Hdlr("mhlr", "vide")));
    for (int i = 0; i < 1000; ++i) moov.Add(trak);
    MovieModel m;
    ASSERT_TRUE(Parse(moov.Build(), &m).ok());
    EXPECT_EQ(m.tracks.size(), 1000u);
  }
}

// A child more than 16 atoms deep is refused by the reader itself; the
// parser only ever descends into the containers it knows, so no file can
// make it recurse further.
TEST(Parser, AtomsNestedTooDeep) {
  const auto bytes = Atom("free").Build();
  // The reader starts at a given depth, so the limit can be tested without building fifteen real
  // levels. A child is one deeper than its parent: from 15 it reaches 16 and is allowed, from 16
  // it would be 17.
  engine::parse::Reader at15(std::span<const uint8_t>(bytes), 15);
  uint32_t type = 0;
  engine::parse::Reader child;
  EXPECT_EQ(engine::parse::NextAtom(at15, &type, &child, ParseLimits::kMaxAtomDepth), engine::parse::AtomStatus::kOk);
  EXPECT_EQ(child.depth(), 16);
  engine::parse::Reader at16(std::span<const uint8_t>(bytes), 16);
  EXPECT_EQ(engine::parse::NextAtom(at16, &type, &child, ParseLimits::kMaxAtomDepth),
            engine::parse::AtomStatus::kTooDeep);
  // A thousand nested atoms inside the movie atom are stepped over whole.
  Atom nested("udta");
  for (int k = 0; k < 1000; ++k) nested = Atom("udta").Add(nested);
  const MovieSpec spec = OneVideo();
  std::vector<std::vector<uint8_t>> data;
  BuildMovie(spec, &data);
  std::vector<uint8_t> file = Ftyp().Build();
  const auto mdat = Mdat(data[0]).Build();
  // As in the zlib test, the media start is worked out while the file holds only ftyp.
  Atom moov = BuildMoov(spec, file.size() + 8);
  // The movie atom goes after mdat, so making it larger here does not move the media and the chunk
  // offsets already written stay right.
  moov.Add(nested);
  const auto mv = moov.Build();
  file.insert(file.end(), mdat.begin(), mdat.end());
  file.insert(file.end(), mv.begin(), mv.end());
  MovieModel m;
  const auto r = Parse(file, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(m.tracks.at(0).samples.Count(), 10u);
}

// A movie atom larger than the open may allocate is refused before any of
// it is read (a sparse file: the bytes need not exist on disk).
TEST(Parser, MovieAtomOverTheOpenLimit) {
  // The 16 extra bytes put the size just over the limit. It still has to fit 32 bits, as LieSize
  // writes it into the ordinary size field.
  const uint64_t size = ParseLimits::kMaxOpenAllocation + 16;
  std::vector<uint8_t> head = Atom("moov").LieSize(static_cast<uint32_t>(size)).Build();
  const std::string path = WriteTestFile("parser_huge_moov.mov", head);
  // truncate extends the file to the claimed size. Without that the atom would run past the file
  // and be refused for being truncated, not for its size.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  auto source = engine::FileByteSource::Open(path);
  ASSERT_TRUE(source);
  MovieModel m;
  // Goes to ParseMovie directly because the Parse helper would need the whole file in memory.
  const auto r = ParseMovie(*source, &m);
  EXPECT_EQ(r.status, ParseStatus::kTooLarge);
  EXPECT_NE(r.reason.find("movie atom over the allocation limit"), std::string::npos) << r.reason;
  std::remove(path.c_str());
}

// Every prefix of a good movie either parses or is refused; none crashes.
TEST(Parser, EveryTruncationIsHandled) {
  MovieSpec spec = OneVideo();
  // With the movie atom in front, the cuts pass through its header and tables first, and later
  // ones leave it whole with media missing.
  spec.moovFirst = true;
  const auto bytes = BuildMovie(spec);
  int refused = 0;
  for (size_t n = 0; n < bytes.size(); ++n) {
    // The copy holds exactly n bytes, so a read past the cut leaves the vector's contents instead
    // of quietly finding the rest of the movie.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    MovieModel m;
    if (!Parse(cut, &m).ok()) ++refused;
  }
  // The empty prefix alone is enough to satisfy this. The real test is that the loop reaches its
  // end, so a cut that parses is no failure.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vxqt::test
