// A tiny writer of QuickTime atoms for movies built in test code: nested
// atoms whose sizes fix themselves up, a way to lie about a size on purpose,
// helpers for the usual atoms, and a whole-movie builder that lays out
// 'mdat' and 'moov' and fills in the chunk offsets.
//
//   Atom moov("moov");
//   moov.Add(Mvhd(600, 1200)).Add(trak);
//   std::vector<uint8_t> bytes = moov.Build();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxqt::test {

uint32_t Fcc(const char* four);  // "abcd" → 'abcd'

class Atom {
 public:
  explicit Atom(const char* type);
  explicit Atom(uint32_t type);

  // Fields, big-endian, appended in order (interleaved with children).
  Atom& U8(uint8_t v);
  Atom& U16(uint16_t v);
  Atom& U24(uint32_t v);
  Atom& U32(uint32_t v);
  Atom& U64(uint64_t v);
  Atom& S16(int16_t v) { return U16(static_cast<uint16_t>(v)); }
  Atom& S32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Atom& S64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  Atom& F64(double v);
  Atom& Fixed16(double v);  // 16.16
  Atom& Four(const char* four);
  Atom& Zeros(size_t n);
  Atom& Raw(const std::vector<uint8_t>& bytes);
  Atom& Raw(const void* data, size_t n);
  Atom& PascalString(const std::string& s, size_t fieldBytes = 0);  // padded to fieldBytes when given
  Atom& FullHeader(uint8_t version, uint32_t flags);  // version and 24-bit flags
  Atom& Add(const Atom& child);

  // Size forms. By default the 32-bit size is the true size.
  Atom& LieSize(uint32_t size);  // write this 32-bit size instead of the true one
  Atom& Size64();                // size field 1 and a 64-bit size
  Atom& Lie64(uint64_t size);    // 64-bit form with this size
  Atom& SizeToEnd();             // size field 0: to the end of the parent or file

  std::vector<uint8_t> Build() const;
  size_t BuiltSize() const { return Build().size(); }
  uint32_t type() const { return m_type; }

 private:
  struct Part {
    std::vector<uint8_t> bytes;
    std::vector<Atom> child;  // one element when this part is a child atom
  };
  enum class SizeForm { kTrue, kLie32, k64, kLie64, kZero };
  std::vector<uint8_t>& Tail();

  uint32_t m_type;
  std::vector<Part> m_parts;
  SizeForm m_form = SizeForm::kTrue;
  uint64_t m_lie = 0;
};

// --- Header atoms ------------------------------------------------------------
Atom Ftyp(const char* brand = "qt  ");
Atom Mvhd(uint32_t timeScale, uint64_t duration, uint8_t version = 0, uint32_t nextTrackId = 2);
struct Matrix {
  int32_t v[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
};
Atom Tkhd(uint32_t trackId, uint64_t duration, double width, double height, bool enabled = true,
          uint8_t version = 0, const Matrix& matrix = Matrix{}, int16_t alternateGroup = 0);
Atom Mdhd(uint32_t timeScale, uint64_t duration, uint8_t version = 0);
Atom Hdlr(const char* componentType, const char* subtype, const std::string& name = "");

// --- Sample descriptions ---------------------------------------------------
// An image description entry ('stsd' entry of a video track).
Atom ImageEntry(const char* format, uint16_t width, uint16_t height, uint16_t depth = 24,
                const std::vector<Atom>& extensions = {}, uint16_t dataRefIndex = 1);
struct SoundEntryFields {
  int16_t version = 0;
  int16_t channels = 2;
  int16_t sampleSize = 16;
  int16_t compressionId = 0;
  int16_t packetSize = 0;
  double sampleRate = 44100;  // 16.16 for versions 0 and 1; the double for version 2
  // Version 1.
  uint32_t samplesPerPacket = 1, bytesPerPacket = 2, bytesPerFrame = 4, bytesPerSample = 2;
  // Version 2.
  uint32_t v2Channels = 2, v2Bits = 16, v2Flags = 0, v2BytesPerPacket = 4, v2FramesPerPacket = 1;
  uint16_t dataRefIndex = 1;
};
Atom SoundEntry(const char* format, const SoundEntryFields& f, const std::vector<Atom>& extensions = {});
Atom Stsd(const std::vector<Atom>& entries);
// 'chan': layout tag, bitmap and descriptions (label, flags, 3 coordinates).
struct ChannelDesc {
  uint32_t label;
  uint32_t flags = 0;
  float coords[3] = {0, 0, 0};
};
Atom Chan(uint32_t tag, uint32_t bitmap = 0, const std::vector<ChannelDesc>& descs = {});

// --- Sample tables -----------------------------------------------------------
struct TimeRun {
  uint32_t count;
  int32_t value;  // duration (stts) or offset (ctts)
};
Atom Stts(const std::vector<TimeRun>& runs);
Atom Ctts(const std::vector<TimeRun>& runs, uint8_t version = 0);
Atom Stss(const std::vector<uint32_t>& syncNumbers);  // 1-based sample numbers
struct ChunkRun {
  uint32_t firstChunk;       // 1-based
  uint32_t samplesPerChunk;
  uint32_t descIndex = 1;
};
Atom Stsc(const std::vector<ChunkRun>& runs);
Atom Stsz(uint32_t constantSize, uint32_t count, const std::vector<uint32_t>& sizes = {});
Atom Stz2(uint8_t fieldBits, const std::vector<uint32_t>& sizes);
Atom Stco(const std::vector<uint32_t>& offsets);
Atom Co64(const std::vector<uint64_t>& offsets);
struct EditEntry {
  int64_t duration;     // movie time
  int64_t mediaTime;    // -1: empty edit
  int32_t rate = 0x10000;
};
Atom Elst(const std::vector<EditEntry>& edits, uint8_t version = 0);
Atom Edts(const std::vector<EditEntry>& edits, uint8_t version = 0);
// 'dinf' with a 'dref' of the given entries (e.g. DrefSelf(), DrefUrl("file:///x")).
Atom DrefSelf();
Atom DrefUrl(const std::string& location);
Atom DrefAlias(const std::vector<uint8_t>& aliasRecord);
Atom Dinf(const std::vector<Atom>& entries);
Atom Mdat(const std::vector<uint8_t>& bytes);

// --- Whole movies ------------------------------------------------------------
// A track for BuildMovie: samples are laid out back to back in chunks of
// `samplesPerChunk`, in the order given, and the sample tables say so.
struct TrackSpec {
  const char* handler = "vide";  // 'vide', 'soun', ...
  uint32_t trackId = 0;          // 0: index + 1
  uint32_t mediaTimeScale = 600;
  int64_t mediaDuration = -1;    // -1: the sum of the durations
  bool enabled = true;
  int16_t alternateGroup = 0;    // tkhd
  double width = 0, height = 0;  // tkhd size (video tracks)
  Matrix matrix;
  std::vector<Atom> descriptions;  // stsd entries; empty makes a track without sample descriptions
  std::vector<uint32_t> sizes;     // per sample (or constantSize × count)
  uint32_t constantSize = 0;       // with count: stsz of one size
  uint32_t constantCount = 0;
  std::vector<TimeRun> durations;  // stts
  std::vector<TimeRun> compositionOffsets;  // ctts, when not empty
  std::vector<uint32_t> syncSamples;        // stss, when not empty
  uint32_t samplesPerChunk = 1;
  std::vector<ChunkRun> chunkRuns;          // overrides samplesPerChunk when not empty
  std::vector<EditEntry> edits;             // edts/elst, when not empty
  bool co64 = false;
  bool stz2 = false;
  std::vector<Atom> drefEntries;            // empty: one self reference
  std::vector<Atom> extraStbl;              // appended to stbl as they are
  // Bytes each chunk takes in 'mdat' when they are not the sum of its
  // sample sizes (older sound layouts with a sample size of 1).
  std::vector<uint32_t> chunkBytes;
  // Bytes of the samples in order; when shorter than the sizes need, a
  // counting pattern fills the rest (byte i of sample s is (s * 7 + i) & 0xFF).
  std::vector<uint8_t> data;
};

struct MovieSpec {
  uint32_t timeScale = 600;
  int64_t duration = -1;  // -1: the longest track
  uint8_t mvhdVersion = 0;
  std::vector<TrackSpec> tracks;
  bool moovFirst = false;  // 'moov' before 'mdat' (chunk offsets adjusted)
  bool compressMoov = false;  // wrap the movie atom in 'cmov' (zlib); always after 'mdat'
  bool mdat64 = false;        // 'mdat' with a 64-bit size
  bool mdatToEnd = false;     // 'mdat' last with size 0 (needs moovFirst)
};

// The file bytes; `sampleBytes` (when given) gets each track's sample data
// as laid out.
std::vector<uint8_t> BuildMovie(const MovieSpec& spec, std::vector<std::vector<uint8_t>>* sampleBytes = nullptr);
// 'moov' holding 'cmov' { 'dcom' method, 'cmvd' inflated size + data }.
Atom CompressedMoov(const std::vector<uint8_t>& zlibData, uint32_t inflatedSize, const char* method = "zlib");
// The movie atom alone (its chunk offsets relative to `dataStart`).
Atom BuildMoov(const MovieSpec& spec, uint64_t dataStart);

// --- Fragments -----------------------------------------------------------------
Atom Mehd(uint64_t fragmentDuration, uint8_t version = 0);
Atom Trex(uint32_t trackId, uint32_t descIndex = 1, uint32_t duration = 0, uint32_t size = 0, uint32_t flags = 0);
Atom Tfdt(uint64_t baseMediaDecodeTime, uint8_t version = 1);

// Sample flags of a sync sample and of one that depends on others.
constexpr uint32_t kSyncSample = 0x02000000;
constexpr uint32_t kNonSyncSample = 0x01010000;

// 'tfhd' and 'trun' flags.
constexpr uint32_t kTfhdBaseDataOffset = 0x1, kTfhdDescIndex = 0x2, kTfhdDuration = 0x8, kTfhdSize = 0x10,
                   kTfhdFlags = 0x20, kTfhdDurationIsEmpty = 0x10000, kTfhdBaseIsMoof = 0x20000;
constexpr uint32_t kTrunDataOffset = 0x1, kTrunFirstFlags = 0x4, kTrunDuration = 0x100, kTrunSize = 0x200,
                   kTrunFlags = 0x400, kTrunComposition = 0x800;

struct FragmentSample {
  uint32_t duration = 0;
  uint32_t size = 0;  // also what the data layout uses when the trun leaves sizes to the defaults
  uint32_t flags = 0;
  int32_t compositionOffset = 0;
};
struct TrunSpec {
  uint32_t flags = kTrunDataOffset | kTrunDuration | kTrunSize;
  uint8_t version = 0;  // 1: signed composition offsets
  uint32_t firstSampleFlags = 0;
  std::vector<FragmentSample> samples;
  int64_t dataOffsetShift = 0;  // added to the true data offset, to point it elsewhere on purpose
  uint32_t countLie = 0;        // non-zero: the sample count written instead of the true one
};
struct TrafSpec {
  uint32_t trackId = 1;
  // Where the runs' data offsets count from: kTfhdBaseIsMoof (as written by
  // default_base_moof), kTfhdBaseDataOffset (an absolute base, written), or
  // neither (the moof for the first traf, then the end of the one before).
  uint32_t tfhdFlags = kTfhdBaseIsMoof;
  uint32_t descIndex = 1, defaultDuration = 0, defaultSize = 0, defaultFlags = 0;  // written when tfhdFlags say
  int64_t decodeTime = -1;  // tfdt when >= 0
  uint8_t tfdtVersion = 1;
  std::vector<TrunSpec> runs;
  // Bytes of its samples in order; a counting pattern fills what it lacks.
  std::vector<uint8_t> data;
};
struct FragmentSpec {
  std::vector<TrafSpec> trafs;
  std::vector<Atom> before;  // top-level atoms written before this fragment's moof ('styp', 'sidx', 'emsg'...)
  bool moofLast = false;     // its mdat before its moof
};
struct FragmentedMovieSpec {
  MovieSpec movie;           // the movie atom's own samples go in an mdat right after it
  int64_t mehd = -1;         // 'mehd' when >= 0
  std::vector<Atom> trex;    // empty: one default 'trex' per track
  std::vector<FragmentSpec> fragments;
  std::vector<Atom> after;   // top-level atoms at the end ('mfra'...)
};
// The file bytes: ftyp, moov with mvex, the movie atom's mdat, then each
// fragment. `sampleBytes` gets each track's sample bytes in table order (the
// movie atom's, then each fragment's).
std::vector<uint8_t> BuildFragmentedMovie(const FragmentedMovieSpec& spec,
                                          std::vector<std::vector<uint8_t>>* sampleBytes = nullptr);

// A track of 16-bit stereo PCM at 8000 Hz ('sowt') whose samples lie only
// in fragments, in media time scale `mediaTimeScale`.
TrackSpec FragmentedPcmTrack(uint32_t mediaTimeScale);
// A fragment of track 1 holding one second of that sound as one sample of
// `duration` media units at decode time `at`; `fill` for its bytes, or the
// builder's counting pattern when empty.
FragmentSpec PcmSecondFragment(int64_t at, uint32_t duration, std::vector<uint8_t> fill = {});

// Writes bytes to CacheDir()/name and returns the path.
std::string WriteTestFile(const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace vxqt::test
