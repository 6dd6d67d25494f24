/*
 * Turns track records into pin assignments and into text for a host. AssignPins writes the pin of
 * every record from its kind, enabled flag, alternate group and problem, so those must be filled
 * in first; TrackTableText prints the pin and so belongs after it. The text functions only read
 * the records and keep no state between calls.
 */
#include "movie/tracks.h"

#include <algorithm>
#include <cstdio>

#include "quicktime/QuickTime.h"

namespace vxqt::movie {

namespace {

constexpr uint32_t kVideo = 0x76696465;  // 'vide'
constexpr uint32_t kSound = 0x736F756E;  // 'soun'

// Takes the code's bytes from the highest down, so 0x76696465 gives "vide". A byte outside
// printable ASCII becomes '?', which keeps tabs and newlines out of the track table.
std::string CodeText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F && c != '\t' ? c : '?');
  }
  return text;
}

}  // namespace

bool IsLossStatus(int32_t status) { return status == codecBadDataErr || status == ioErr; }

std::string LanguageText(uint16_t packed) {
  if (packed == 0) return "eng";
  // Below 0x400 the first letter's five bits are all zero, so the value cannot be three packed
  // letters.
  if (packed < 0x400 || packed == 0x7FFF) return "und";
  std::string text;
  for (int shift = 10; shift >= 0; shift -= 5) {
    // Five bits a letter, 1 for 'a': 0x15C7 splits into 5, 14 and 7, which is "eng".
    const int letter = (packed >> shift) & 0x1F;
    if (letter < 1 || letter > 26) return "und";
    text.push_back(static_cast<char>('a' + letter - 1));
  }
  return text;
}

bool TrackRecord::IsVideo() const { return mediaType == kVideo; }
bool TrackRecord::IsSound() const { return mediaType == kSound; }

std::string TrackRecord::Name() const {
  return std::string(IsVideo()   ? "video"
                     : IsSound() ? "sound"
                                 : "track") +
         (IsVideo() || IsSound() ? " track " : " ") + std::to_string(id);
}

void AssignPins(std::vector<TrackRecord>* tracks, bool hasVideo, bool hasAudio) {
  // Points into the vector, which must not grow or shrink before the pin is set after the loop.
  TrackRecord* video = nullptr;
  std::vector<int32_t> groups;  // the alternate groups that have a sound track playing
  for (TrackRecord& t : *tracks) {
    t.pin = TrackPin::kNone;
    // Skipped before its group is noted, so an unplayable track does not silence a playable
    // alternate that follows it.
    if (!t.problem.empty()) continue;
    // A disabled track holds the place only until the first enabled one; after that nothing
    // replaces it.
    if (t.IsVideo() && hasVideo && (!video || (!video->enabled && t.enabled))) video = &t;
    if (t.IsSound() && hasAudio && t.enabled) {
      // Group 0 means no alternates, so such tracks all play together.
      if (t.alternateGroup != 0) {
        if (std::find(groups.begin(), groups.end(), t.alternateGroup) != groups.end()) continue;
        groups.push_back(t.alternateGroup);
      }
      t.pin = TrackPin::kAudio;
    }
  }
  if (video) video->pin = TrackPin::kVideo;
}

std::string TrackTableText(const std::vector<TrackRecord>& tracks) {
  std::string text;
  for (const TrackRecord& t : tracks) {
    text += "track=" + std::to_string(t.index) + "\tid=" + std::to_string(t.id);
    text += std::string("\tkind=") + (t.IsVideo() ? "video" : t.IsSound() ? "sound" : CodeText(t.mediaType).c_str());
    text += "\tcodec=" + CodeText(t.format);
    if (t.IsVideo()) text += "\twidth=" + std::to_string(t.width) + "\theight=" + std::to_string(t.height);
    if (t.IsSound())
      text += "\tsample_rate=" + std::to_string(t.sampleRate) + "\tchannels=" + std::to_string(t.channels);
    text += "\tduration=" + std::to_string(t.duration);
    text += "\tsamples=" + std::to_string(t.samples);
    if (!t.sampleUnit.empty()) text += "\tsample_unit=" + t.sampleUnit;
    if (t.IsVideo()) {
      char rate[32] = "0.000";
      // Over the samples' span, as ffprobe's average rate: a track whose
      // first sample starts an hour into its media still plays 25 a second.
      const int64_t span = t.samplesSpan > 0 ? t.samplesSpan : t.duration;
      // Both spans are in 100 ns units: 250 samples over 100000000 units give "25.000". With no
      // span the rate stays "0.000".
      if (span > 0) std::snprintf(rate, sizeof rate, "%.3f", double(t.samples) * 1e7 / double(span));
      text += std::string("\tframe_rate=") + rate;
    }
    text += "\tlanguage=" + t.language;
    text += std::string("\tenabled=") + (t.enabled ? "1" : "0");
    text += "\talternate_group=" + std::to_string(t.alternateGroup);
    text += std::string("\tpin=") + (t.pin == TrackPin::kVideo   ? "Video Output"
                                     : t.pin == TrackPin::kAudio ? "Audio Output"
                                                                 : "");
    std::string status = t.problem.empty() ? "ok" : t.problem;
    std::string loss = t.loss;
    // Free text could hold the table's own separators and split a field or a line; the copies are
    // cleaned, the record keeps its wording.
    for (std::string* field : {&status, &loss})
      for (char& c : *field)
        if (c == '\t' || c == '\n') c = ' ';
    // Missing samples take precedence over a cut last fragment, so file_bytes and bytes_needed
    // appear at most once a line.
    text += "\tstatus=" + status;
    if (t.samplesInFile < t.samples)
      text += "\tsamples_missing=" + std::to_string(t.samples - t.samplesInFile) +
              "\tfile_bytes=" + std::to_string(t.fileBytes) + "\tbytes_needed=" + std::to_string(t.bytesNeeded) +
              (t.sampleUnit.empty() ? "" : "\tmissing_duration=" + std::to_string(t.missingDuration));
    else if (t.lastFragmentCut)
      text += "\tlast_fragment_cut=1\tfile_bytes=" + std::to_string(t.fileBytes) +
              "\tbytes_needed=" + std::to_string(t.bytesNeeded);
    if (!loss.empty()) text += "\tloss=" + loss;
    text += "\n";
  }
  return text;
}

std::string TrackProblems(const std::vector<TrackRecord>& tracks) {
  std::string text;
  for (const TrackRecord& t : tracks) {
    // A track whose problem is not its codec is left out here, though its status in the table
    // still shows it.
    if (!t.undecodable || (!t.IsVideo() && !t.IsSound())) continue;
    text += (text.empty() ? "" : "; ") + t.Name() + ": " + t.problem;
  }
  return text;
}

}  // namespace vxqt::movie
