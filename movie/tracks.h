// The movie's tracks as a host sees them: one record a track with its kind,
// codec, size or rate and channels, duration, whether it is enabled, the pin
// that plays it, and, for a video or sound track nothing can play, why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxqt::movie {

enum class TrackPin { kNone, kVideo, kAudio };

struct TrackRecord {
  int32_t index = 0;  // 1-based, in the movie's order
  int32_t id = 0;
  uint32_t mediaType = 0;                // 'vide', 'soun', ...
  uint32_t format = 0;                   // the first description's format code
  int32_t width = 0, height = 0;         // video: the description's
  int32_t sampleRate = 0, channels = 0;  // sound: the description's
  int64_t duration = 0;                  // the media's, 100 ns
  // What the samples' own durations add up to, 100 ns: less than duration
  // where the first sample starts late in the media (a live capture's
  // fragments stamped from the stream's start); 0 when not known.
  int64_t samplesSpan = 0;
  int64_t samples = 0;                   // in the track's table (chunked sound: frames or packets)
  int64_t samplesInFile = 0;             // whose bytes the file holds
  // What samples counts for sound stored in chunks ("frame" for sample
  // frames, "packet"), empty when it counts the track's samples.
  std::string sampleUnit;
  int64_t missingDuration = 0;           // 100 ns: the frames or packets not in the file last
  int64_t fileBytes = 0;                 // the file's size
  int64_t bytesNeeded = 0;               // the end of the last sample's bytes
  bool lastFragmentCut = false;          // the file ends inside the last movie fragment's header
  std::string language;                  // ISO 639-2 ("und" when unknown)
  int32_t alternateGroup = 0;
  bool enabled = false;
  TrackPin pin = TrackPin::kNone;
  std::string problem;       // empty when nothing stands in the way of playing it
  bool undecodable = false;  // the problem is its codec, not where its samples are
  // What a track that plays lost while it played, empty when nothing: "3 of
  // 250 samples could not be decoded", or that the file was cut while it
  // was read.
  std::string loss;

  bool IsVideo() const;
  bool IsSound() const;
  // "video track 1", "sound track 2" (by the track's id).
  std::string Name() const;
};

// A track status that says what a track that plays lost while it played:
// samples that did not decode, a file cut while it is read.
bool IsLossStatus(int32_t status);

// The media header's packed language: three letters of ISO 639-2, or
// "eng" for the old Macintosh code 0, "und" for other codes.
std::string LanguageText(uint16_t packed);

// Marks the track each pin plays: the video pin the first enabled video
// track that decodes (else the first that decodes), the audio pin every
// enabled sound track that decodes but, of an alternate group, only the
// first such (as the extraction mixes them).
void AssignPins(std::vector<TrackRecord>* tracks, bool hasVideo, bool hasAudio);

// One line a track, tab-separated key=value fields in this order: track, id,
// kind, codec, then width and height or sample_rate and channels, duration
// (100 ns), samples, sample_unit for sound stored in chunks (what samples
// counts: "frame" or "packet"), for video frame_rate (frames a second over
// the samples' own span, 3 decimals), language, enabled, alternate_group, pin, status ("ok" or the
// reason), and for a track the file holds only part of, samples_missing,
// file_bytes and bytes_needed (and for chunked sound missing_duration, 100
// ns), last_fragment_cut=1 with file_bytes and bytes_needed where the file
// ends inside the last movie fragment's header before it says how many
// samples it held, and loss for one that lost samples while it played.
std::string TrackTableText(const std::vector<TrackRecord>& tracks);

// "video track 1: codec 'zzzz' is not supported; ..." for every video or
// sound track that cannot be decoded; empty when there is none.
std::string TrackProblems(const std::vector<TrackRecord>& tracks);

}  // namespace vxqt::movie
