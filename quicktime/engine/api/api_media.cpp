// GetMediaSample: the raw bytes of whole media samples from a media time on.
//
// For sound, a media sample is a sample frame of uncompressed sound and a
// packet of compressed sound; the samples handed out together all last the
// same time, share one sample description and never exceed the growth limit.
#include <algorithm>
#include <climits>
#include <cstring>

#include "quicktime/engine/core/objects.h"
#include "quicktime/engine_api.h"

namespace vxqt::engine {
namespace {

struct Piece {
  uint64_t offset;
  uint32_t size;
};

}  // namespace

OSErr GetMediaSample(Media media, Handle dataOut, int32_t maxSizeToGrow, int32_t* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     int32_t* sampleDescriptionIndex, int32_t maxNumberOfSamples, int32_t* numberOfSamples,
                     int16_t* sampleFlags) {
  auto fail = [](OSErr err) {
    SetMoviesError(err);
    return err;
  };
  MediaObject* mo = nullptr;
  auto movie = FindMedia(media, &mo);
  if (!movie) return fail(invalidMedia);
  if (dataOut != nullptr && !IsHandle(dataOut)) return fail(nilHandleErr);
  if (maxSizeToGrow < 0 || maxNumberOfSamples < 0) return fail(paramErr);
  const TrackModel& track = *mo->track;
  const SampleTable& st = track.samples;
  const auto found = st.SampleAtDecodeTime(time);
  if (time < 0 || !found) return fail(timeNotInMedia);
  const size_t first = *found;
  const uint16_t descIndex = st.descIndex[first];
  const SampleDescriptionModel& desc = track.descriptions[descIndex - 1];
  if (desc.dataIsExternal) return fail(couldNotResolveDataRef);

  const uint64_t limitBytes = maxSizeToGrow > 0 ? static_cast<uint64_t>(maxSizeToGrow) : uint64_t{INT32_MAX};
  std::vector<Piece> pieces;
  uint64_t total = 0;
  int64_t firstTime = 0;
  uint32_t unitDuration = 0;
  uint64_t count = 0;
  bool notSync = false;

  if (track.unitBytes > 0) {
    // A chunked sound track: media samples are fixed units inside entries.
    unitDuration = track.unitDuration;
    const uint64_t unitBytes = track.unitBytes;
    const int64_t into = (static_cast<int64_t>(time) - st.mediaDecodeTime[first]) / unitDuration;
    firstTime = st.mediaDecodeTime[first] + into * unitDuration;
    if (unitBytes > limitBytes) return fail(maxSizeToGrowTooSmall);
    uint64_t maxUnits = limitBytes / unitBytes;
    if (maxNumberOfSamples > 0) maxUnits = std::min<uint64_t>(maxUnits, static_cast<uint64_t>(maxNumberOfSamples));
    // Without either limit, the rest of the chunk the time falls in.
    const bool oneChunk = maxSizeToGrow == 0 && maxNumberOfSamples == 0;
    for (size_t i = first; i < st.Count() && count < maxUnits; ++i) {
      if (st.descIndex[i] != descIndex) break;
      const uint64_t unitsInEntry = st.mediaDuration[i] / unitDuration;
      const uint64_t skip = (i == first) ? static_cast<uint64_t>(into) : 0;
      if (skip >= unitsInEntry) continue;
      uint64_t take = std::min(unitsInEntry - skip, maxUnits - count);
      // A file cut short ends the run at its last whole unit.
      const uint64_t start = st.offset[i] + skip * unitBytes;
      const uint64_t fileSize = movie->bytes->Size();
      if (start >= fileSize) break;
      take = std::min(take, (fileSize - start) / unitBytes);
      if (take == 0) break;
      pieces.push_back(Piece{st.offset[i] + skip * unitBytes, static_cast<uint32_t>(take * unitBytes)});
      total += take * unitBytes;
      count += take;
      if (oneChunk) break;
    }
  } else {
    // One table entry per media sample.
    unitDuration = st.mediaDuration[first];
    firstTime = st.mediaDecodeTime[first];
    notSync = st.sync[first] == 0;
    if (st.size[first] > limitBytes) return fail(maxSizeToGrowTooSmall);
    uint64_t maxCount = maxNumberOfSamples > 0 ? static_cast<uint64_t>(maxNumberOfSamples)
                                               : (track.IsSound() ? UINT64_MAX : 1);
    for (size_t i = first; i < st.Count() && count < maxCount; ++i) {
      if (st.descIndex[i] != descIndex || st.mediaDuration[i] != unitDuration || (st.sync[i] == 0) != notSync) break;
      if (total + st.size[i] > limitBytes) break;
      if (i != first && (st.offset[i] > movie->bytes->Size() || st.size[i] > movie->bytes->Size() - st.offset[i]))
        break;  // a file cut short ends the run at its last whole sample
      if (!pieces.empty() && pieces.back().offset + pieces.back().size == st.offset[i] &&
          static_cast<uint64_t>(pieces.back().size) + st.size[i] <= UINT32_MAX) {
        pieces.back().size += st.size[i];
      } else {
        pieces.push_back(Piece{st.offset[i], st.size[i]});
      }
      total += st.size[i];
      ++count;
    }
  }
  if (count == 0) return fail(track.unitBytes > 0 ? eofErr : timeNotInMedia);
  if (firstTime > INT32_MAX || unitDuration > static_cast<uint32_t>(INT32_MAX) || total > static_cast<uint64_t>(INT32_MAX) || count > static_cast<uint64_t>(INT32_MAX))
    return fail(invalidTime);

  if (dataOut != nullptr) {
    // Check the whole range against the file before growing the handle.
    for (const Piece& p : pieces)
      if (p.offset > movie->bytes->Size() || p.size > movie->bytes->Size() - p.offset) return fail(eofErr);
    const OSErr err = ResizeHandle(dataOut, static_cast<size_t>(total));
    if (err != noErr) return fail(err);
    char* dst = *dataOut;
    for (const Piece& p : pieces) {
      // Inside the file as it was opened, yet unreadable: the file was cut
      // while it is read, which the track's status then says.
      if (!movie->bytes->ReadAt(p.offset, dst, p.size)) {
        movie->tracks[mo->trackIndex]->readFailed.store(true);
        return fail(ioErr);
      }
      dst += p.size;
    }
    // A run of sound: the sound converter needs its packets' boundaries
    // (of variable size), times and track, which its input record cannot
    // carry.
    if (track.IsSound()) {
      NotedRun run;
      run.movie = movie;
      run.trackIndex = mo->trackIndex;
      run.firstTime = firstTime;
      run.unitDuration = unitDuration;
      run.unitBytes = track.unitBytes;
      run.mediaScale = track.EffectiveMediaScale();
      if (track.unitBytes == 0) run.sizes.assign(&st.size[first], &st.size[first] + count);
      NoteSoundRun(dataOut, run);
    }
  }
  if (sampleDescriptionH != nullptr) {
    const OSErr err = SetHandleBytes(reinterpret_cast<Handle>(sampleDescriptionH), desc.raw.data(), desc.raw.size());
    if (err != noErr) return fail(err);
  }
  if (size) *size = static_cast<int32_t>(total);
  if (sampleTime) *sampleTime = static_cast<TimeValue>(firstTime);
  if (durationPerSample) *durationPerSample = static_cast<TimeValue>(unitDuration);
  if (sampleDescriptionIndex) *sampleDescriptionIndex = descIndex;
  if (numberOfSamples) *numberOfSamples = static_cast<int32_t>(count);
  if (sampleFlags) *sampleFlags = notSync ? mediaSampleNotSync : 0;
  SetMoviesError(noErr);
  return noErr;
}

}  // namespace vxqt::engine
