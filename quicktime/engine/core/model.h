// The engine's model of a parsed movie: immutable once the parser has built
// it, so any number of threads may read it at once without a lock.
//
// Times: movie times are in MovieModel::timeScale units, media times in the
// track's TrackModel::mediaTimeScale units; both are 64-bit here. The file's
// time scales are kept as read (0 included) but every mapping below uses
// EffectiveScale(), which gives 600 for 0, the scale the movie object uses.
//
// Sample bytes are read through the movie's ByteSource (thread-safe pread).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quicktime/engine/core/fourcc.h"

namespace vxqt::engine {

// A time scale of 0 counts as 600, as QuickTime's clients assume.
constexpr int64_t EffectiveScale(int64_t scale) { return scale > 0 ? scale : 600; }

// ---------------------------------------------------------------------------
// Reading sample bytes
// ---------------------------------------------------------------------------
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads exactly `size` bytes at `offset`; false when any of them lies
  // outside the source or the read fails. Safe from several threads at once.
  [[nodiscard]] virtual bool ReadAt(uint64_t offset, void* out, size_t size) const = 0;
  // Bytes when the source was opened: what every read is bounded by.
  virtual uint64_t Size() const = 0;
  // Bytes now: fewer than Size() when a file was cut while it is read.
  virtual uint64_t CurrentSize() const { return Size(); }
};

// Over a file descriptor that it owns (closed with it).
class FileByteSource final : public ByteSource {
 public:
  static std::shared_ptr<FileByteSource> Open(const std::string& path);  // null when it cannot
  static std::shared_ptr<FileByteSource> Adopt(int fd);                  // takes fd; null on error
  ~FileByteSource() override;
  [[nodiscard]] bool ReadAt(uint64_t offset, void* out, size_t size) const override;
  uint64_t Size() const override { return m_size; }
  uint64_t CurrentSize() const override;

 private:
  FileByteSource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
  int m_fd;
  uint64_t m_size;
};

// Over bytes in memory (tests, fuzzing).
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  [[nodiscard]] bool ReadAt(uint64_t offset, void* out, size_t size) const override;
  uint64_t Size() const override { return m_bytes.size(); }

 private:
  std::vector<uint8_t> m_bytes;
};

// ---------------------------------------------------------------------------
// Sample descriptions ('stsd' entries)
// ---------------------------------------------------------------------------

// An atom inside a description: payload bytes (after the 8-byte header),
// as a span into SampleDescriptionModel::raw.
struct DescriptionAtom {
  uint32_t type = 0;
  std::span<const uint8_t> payload;
};

// Fixed fields of an image description (86 bytes), after the format and
// data reference every entry starts with.
struct ImageFields {
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t depth = 0;    // 1, 2, 4, 8 indexed (32 more: grey), 16, 24, 32
  int16_t clutId = -1;  // 0: the colour table follows the fixed fields
};

// Fixed fields of a sound description, versions 0, 1 and 2, as stored.
struct SoundFields {
  uint16_t version = 0;     // 0, 1 or 2
  uint32_t channels = 0;    // v0/v1 field; v2 numAudioChannels (at most 1024)
  uint32_t sampleSize = 0;  // v0/v1 field; v2 constBitsPerChannel (at most 1024)
  int16_t compressionId = 0;
  int16_t packetSize = 0;
  uint32_t sampleRateFixed = 0;  // 16.16 (v2: 0x00010000 as stored)
  double sampleRate = 0;         // v0/v1 from the 16.16 value; v2 the double
  // Version 1: what a packet holds.
  uint32_t samplesPerPacket = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t bytesPerSample = 0;
  // Version 2.
  uint32_t bitsPerChannel = 0;  // as stored
  uint32_t formatFlags = 0;     // 'lpcm': 1 float, 2 big-endian, 4 signed integer
  uint32_t constBytesPerPacket = 0;
  uint32_t constFramesPerPacket = 0;
};

struct SampleDescriptionModel {
  SampleDescriptionModel() = default;
  // Moves keep raw's bytes where they are, so the spans below stay valid;
  // a copy would not, so there is none.
  SampleDescriptionModel(SampleDescriptionModel&&) = default;
  SampleDescriptionModel& operator=(SampleDescriptionModel&&) = default;
  SampleDescriptionModel(const SampleDescriptionModel&) = delete;
  SampleDescriptionModel& operator=(const SampleDescriptionModel&) = delete;

  std::vector<uint8_t> raw;  // the entry byte for byte, size field included
  uint32_t format = 0;       // data format, e.g. 'avc1', 'twos'
  uint16_t dataRefIndex = 0;
  bool dataIsExternal = false;  // its data reference points outside the file: not readable

  // Which fixed fields the entry holds: an image description's (a video
  // track's), a sound description's (a sound track's), or only the format
  // and data reference (other media, or an entry too short for its kind).
  enum class Kind : uint8_t { kOther, kImage, kSound };
  Kind kind = Kind::kOther;
  ImageFields image;
  SoundFields sound;
  // An indexed image's colour table stored between the fixed fields and the
  // extension atoms (clutId 0); empty when there is none.
  std::span<const uint8_t> colourTable;

  // Extension atoms after the fixed fields, in file order ('esds', 'avcC',
  // 'hvcC', 'wave', 'chan', 'glbl', 'fiel', 'colr', 'pasp', ...), and the
  // atoms inside 'wave' ('frma', 'enda', 'esds', ...).
  std::vector<DescriptionAtom> extensions;
  std::vector<DescriptionAtom> waveAtoms;

  // Payload of the first extension of that type, or empty.
  std::span<const uint8_t> Extension(uint32_t type) const;
  // Payload of that atom inside 'wave', or empty.
  std::span<const uint8_t> WaveAtom(uint32_t type) const;
  // An extension, looked for at the top level first, then inside 'wave'.
  std::span<const uint8_t> FindAtom(uint32_t type) const;
  bool HasExtension(uint32_t type) const;
  // The codec's real format: 'frma' inside 'wave' when there is one.
  uint32_t OriginalFormat() const;
  // Little-endian sample data ('enda' flag set, or 'sowt').
  bool LittleEndian() const;
  // Offset in raw at which extension atoms begin, and their bytes.
  size_t extensionsOffset = 0;
  std::span<const uint8_t> ExtensionBytes() const {
    return std::span<const uint8_t>(raw).subspan(std::min(extensionsOffset, raw.size()));
  }
};

// ---------------------------------------------------------------------------
// Sample tables
// ---------------------------------------------------------------------------

// Per sample, in decode order, as parallel arrays: the movie atom's samples,
// then those of each fragment in file order. For sound tracks whose
// media samples are single frames or fixed-size packets ("chunked" tracks,
// see TrackModel::unitBytes), each entry is a whole chunk instead, so that
// two hours of 48 kHz PCM stay a few thousand entries.
struct SampleTable {
  std::vector<uint64_t> offset;          // file offset
  std::vector<uint32_t> size;            // bytes
  // Times in the media's time scale, as every name beginning "media" says.
  std::vector<int64_t> mediaDecodeTime;
  std::vector<uint32_t> mediaDuration;
  std::vector<int32_t> mediaCompositionOffset;  // 'ctts'; empty when display = decode time
  std::vector<uint8_t> sync;             // 1 for sync samples
  std::vector<uint16_t> descIndex;       // 1-based sample description index
  // Sample indexes in display order, and their display times, sorted.
  std::vector<uint32_t> displayOrder;
  std::vector<int64_t> mediaDisplayTimeSorted;
  int64_t mediaTotalDuration = 0;        // end of the last sample's decode (the sum of durations without gaps)
  // Samples of the table the file was too short to hold, which the parser
  // cut off, and where the last of them ended: what a cut file lost. A
  // chunked sound track counts what it lost in units (cutUnits), as its
  // entries are chunks that a cut can shorten.
  uint64_t cutSamples = 0;
  uint64_t cutUnits = 0;
  uint64_t cutBytesNeeded = 0;
  // The file ends inside the last movie fragment's header before it says
  // how many samples it held: what was lost cannot be counted, only said.
  bool lastFragmentCut = false;
  // The media time the cut-off samples would have lasted, where the parser
  // knows it (chunked sound, fragments; the movie atom's media header
  // covers the rest).
  int64_t cutMediaDuration = 0;

  size_t Count() const { return offset.size(); }
  int64_t DisplayTime(size_t i) const {
    return mediaCompositionOffset.empty() ? mediaDecodeTime[i] : mediaDecodeTime[i] + mediaCompositionOffset[i];
  }
  // Sample whose decode interval [decodeTime, decodeTime + duration) holds t;
  // none when t lies before the first or at/after the end.
  std::optional<size_t> SampleAtDecodeTime(int64_t mediaTime) const;
  // Sample displayed at a media time: the one with the latest display time
  // at or before t (none before the first display time or at/after the end
  // of the last sample's display).
  std::optional<size_t> SampleDisplayedAt(int64_t mediaTime) const;
  // Latest sync sample at or before sample i in decode order (0 when none).
  size_t PreviousSync(size_t i) const;
  // Smallest display time strictly after mediaTime, if any.
  std::optional<int64_t> NextDisplayTimeAfter(int64_t mediaTime) const;
  // End of display of the last sample (display time + duration, the largest).
  int64_t DisplayEnd() const { return mediaDisplayEnd; }
  int64_t mediaDisplayEnd = 0;
  std::vector<uint32_t> syncIndex;       // sync sample indexes, sorted (empty: every sample is sync)
  bool allSync = true;
};

// ---------------------------------------------------------------------------
// Tracks and edits
// ---------------------------------------------------------------------------

// One edit list entry ('elst'), with its start in movie time.
struct EditSegment {
  int64_t movieStart = 0;     // movie time
  int64_t movieDuration = 0;  // movie time
  int64_t mediaTime = -1;     // media time; -1 is an empty edit
  int32_t rate = 0x10000;     // 16.16; 0 holds the media time for the whole segment
  bool Empty() const { return mediaTime < 0; }
};

struct TrackModel {
  uint32_t id = 0;
  bool enabled = true;
  uint32_t mediaType = 0;        // handler type: 'vide', 'soun', ...
  uint32_t handlerManufacturer = 0;
  std::string handlerName;
  int64_t mediaTimeScale = 0;    // as read ('mdhd')
  int64_t mediaDuration = 0;     // as read ('mdhd'), media time
  uint16_t language = 0;
  int32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};  // 'tkhd'
  uint32_t widthFixed = 0;       // 16.16 ('tkhd')
  uint32_t heightFixed = 0;
  int64_t trackDuration = 0;     // movie time ('tkhd')
  int16_t alternateGroup = 0;    // 'tkhd'; 0 is none, else one track of the group plays
  std::vector<EditSegment> edits;  // never empty for a track with samples: no 'elst' gives one whole edit
  std::vector<SampleDescriptionModel> descriptions;
  SampleTable samples;
  // Chunked sound tracks: every table entry is a chunk of media samples of
  // unitBytes bytes lasting unitDuration each (a sample frame for
  // uncompressed sound, a packet for constant-size compressed sound).
  // unitBytes is 0 when every entry is one media sample.
  uint32_t unitBytes = 0;
  uint32_t unitDuration = 1;

  bool IsVideo() const;
  bool IsSound() const;
  int64_t EffectiveMediaScale() const { return EffectiveScale(mediaTimeScale); }
  // End of the track in movie time (end of its last edit).
  int64_t MovieEnd() const;
  // Some sample has bytes, lies wholly within the first `fileSize` bytes
  // but outside the `skip` bytes at `skipOffset` (the movie atom: offsets of
  // a header-only file point into it or past the end), and is described by
  // a description whose data is in this file.
  bool HasSamplesWithin(uint64_t fileSize, uint64_t skipOffset, uint64_t skip) const;
  // The edit holding movie time t (none before 0 or after the last edit).
  std::optional<size_t> EditAt(int64_t movieTime) const;
  // Movie time → media time through the edits (none in an empty edit or
  // outside the track). Overflow-checked; rounds toward minus infinity.
  std::optional<int64_t> MovieToMedia(int64_t movieTime, int64_t movieScale) const;
  // The media time whose picture is shown at movie time t: MovieToMedia, and
  // at the end of an edit the edit's last media time, so that a frame whose
  // display starts inside the edit but after its last whole movie time is
  // still shown (once, at the edit's end).
  std::optional<int64_t> DisplayedMediaTime(int64_t movieTime, int64_t movieScale) const;
  // Media time inside edit e → the first movie time at which it is shown
  // (rounded up, so that movie time maps back into the same media sample).
  std::optional<int64_t> MediaToMovie(size_t edit, int64_t mediaTime, int64_t movieScale) const;
  // The display start, in movie time, of the first sample that starts being
  // shown strictly after movie time t (a new edit's first sample counts).
  std::optional<int64_t> NextSampleMovieTime(int64_t movieTime, int64_t movieScale) const;
};

struct MovieModel {
  int64_t timeScale = 0;      // as read ('mvhd'); 0 stays 0 here
  int64_t movieDuration = 0;  // movie time ('mvhd', or the longest track when that is 0)
  int32_t preferredRate = 0x10000;
  int16_t preferredVolume = 0x100;
  int32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  std::vector<TrackModel> tracks;
  bool compressedHeader = false;  // the movie atom came from 'cmov'
  uint64_t movieAtomOffset = 0;   // where 'moov' lies in the file, header included
  uint64_t movieAtomSize = 0;
  bool fragmented = false;        // the movie atom has 'mvex': samples may come from fragments too

  int64_t EffectiveTimeScale() const { return EffectiveScale(timeScale); }
  // The movie box from the tracks' sizes and matrices and the movie matrix,
  // as top, left, bottom, right (clamped to 16 bits).
  void Box(int16_t* top, int16_t* left, int16_t* bottom, int16_t* right) const;
  // First display start, in movie time, strictly after t over every track
  // of the given media type; none past the last.
  std::optional<int64_t> NextInterestingTime(uint32_t mediaType, int64_t movieTime) const;
};

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------
enum class ParseStatus {
  kOk,
  kNoMovie,      // no movie atom in the file
  kTruncated,    // an atom or table runs past its parent or the file
  kMalformed,    // contradictory or impossible values
  kUnsupported,  // well-formed but not something the engine reads
  kTooLarge,     // over one of the limits below
};

struct [[nodiscard]] ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string reason;  // one line naming the atom and the problem, e.g. "stsz: sample count exceeds atom"
  bool ok() const { return status == ParseStatus::kOk; }
};

// What a hostile file may not exceed.
struct ParseLimits {
  static constexpr int kMaxAtomDepth = 16;
  static constexpr size_t kMaxTracks = 1000;
  static constexpr size_t kMaxSampleDescriptions = 1024;
  static constexpr int32_t kMaxFrameDimension = 16384;
  // Pixels of one frame, whatever its two sides: what a picture may cost.
  // DCI 8K, the largest frame that plays: the world, the media sample and
  // the decoder's pictures of one such movie stay within 512 MiB.
  static constexpr int64_t kMaxFramePixels = int64_t(8192) * 4320;
  static constexpr uint64_t kMaxInflatedMovieAtom = 64ull << 20;
  static constexpr uint64_t kMaxOpenAllocation = 64ull << 20;  // all tables of one open together
};

// Parses the whole movie from the source. On failure `movie` is left empty.
ParseResult ParseMovie(const ByteSource& source, MovieModel* movie);

}  // namespace vxqt::engine
