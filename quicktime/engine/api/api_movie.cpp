// Movie files and movie facts: opening, the parse, the time base, tracks and
// media, sample descriptions and the next-interesting-time search.
//
// Every call sets the calling thread's movies error, noErr on success, so
// GetMoviesError always speaks of the last call.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "quicktime/engine/core/handle_table.h"
#include "quicktime/engine/core/objects.h"
#include "quicktime/engine/decode/decodable.h"
#include "quicktime/engine_api.h"

namespace vxqt::engine {
namespace {

// Open movie files by reference number.
HandleTable<FileByteSource, int16_t> g_files;  // lives as long as the engine is loaded
// Reference numbers are handed out in turn, 1 to INT16_MAX and round again.
std::atomic<uint32_t> g_nextFile{0};

int32_t Clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

const TrackModel* TrackOfMedia(Media media, std::shared_ptr<MovieObject>* keep) {
  MediaObject* m = nullptr;
  *keep = FindMedia(media, &m);
  if (!*keep) {
    SetMoviesError(invalidMedia);
    return nullptr;
  }
  return m->track;
}

}  // namespace

void CloseAllFiles() { g_files.Clear(); }

OSErr NativePathNameToFSSpec(char* path, FSSpec* spec, int32_t) {
  if (path == nullptr || spec == nullptr) return paramErr;
  const size_t length = strnlen(path, sizeof(spec->path));
  if (length >= sizeof(spec->path)) return bdNamErr;  // longer than 260 bytes
  std::memset(spec, 0, sizeof(*spec));
  std::memcpy(spec->path, path, length);
  struct stat st {};
  return ::stat(spec->path, &st) == 0 ? noErr : fnfErr;
}

OSErr OpenMovieFile(const FSSpec* spec, int16_t* resRefNum, int8_t permission) {
  if (spec == nullptr || resRefNum == nullptr || permission < fsCurPerm || permission > fsRdWrShPerm) {
    SetMoviesError(paramErr);
    return paramErr;
  }
  *resRefNum = 0;
  if (strnlen(spec->path, sizeof(spec->path)) >= sizeof(spec->path) || spec->path[0] == '\0') {
    SetMoviesError(bdNamErr);
    return bdNamErr;
  }
  // The engine never writes a movie, so every permission opens the file
  // for reading: a file without write access opens all the same.
  errno = 0;
  std::shared_ptr<FileByteSource> source = FileByteSource::Open(spec->path);
  if (!source) {
    const OSErr err = errno == ENOENT ? fnfErr : (errno == EACCES || errno == EPERM) ? permErr : ioErr;
    SetMoviesError(err);
    return err;
  }
  for (int tries = 0; tries < INT16_MAX; ++tries) {
    const auto ref = static_cast<int16_t>(1 + g_nextFile.fetch_add(1, std::memory_order_relaxed) % INT16_MAX);
    if (g_files.Add(ref, source)) {
      *resRefNum = ref;
      SetMoviesError(noErr);
      return noErr;
    }
  }
  SetMoviesError(ioErr);  // every reference number in use
  return ioErr;
}

OSErr CloseMovieFile(int16_t resRefNum) {
  // Closed here, outside the table's lock, unless a movie still reads it.
  if (!g_files.Remove(resRefNum)) {
    SetMoviesError(rfNumErr);
    return rfNumErr;
  }
  SetMoviesError(noErr);
  return noErr;
}

OSErr NewMovieFromFile(Movie* movie, int16_t resRefNum, int16_t* resId, unsigned char*, int16_t flags,
                     Boolean* dataRefWasChanged) {
  SetLastOpenResult(ParseResult{});  // no stale reason survives an earlier open
  if (movie == nullptr) {
    SetMoviesError(paramErr);
    return paramErr;
  }
  *movie = nullptr;
  if (dataRefWasChanged) *dataRefWasChanged = 0;
  auto source = g_files.Find(resRefNum);
  if (!source) {
    SetMoviesError(rfNumErr);
    return rfNumErr;
  }
  auto model = std::make_shared<MovieModel>();
  const ParseResult r = ParseMovie(*source, model.get());
  SetLastOpenResult(r);
  if (!r.ok()) {
    const OSErr err = r.status == ParseStatus::kNoMovie ? noMovieFound : invalidMovie;
    SetMoviesError(err);
    return err;
  }
  // The movie keeps the file open on its own: CloseMovieFile may come first.
  auto object = MakeMovieObject(std::move(model), source);
  if (!object) {
    SetMoviesError(memFullErr);
    return memFullErr;
  }
  object->active = (flags & newMovieActive) != 0;
  *movie = RegisterMovie(std::move(object));
  if (*movie == nullptr) {
    SetMoviesError(internalQuickTimeError);
    return internalQuickTimeError;
  }
  if (resId) *resId = -1;  // movieInDataForkResID: the movie is in the data fork
  SetMoviesError(noErr);
  return noErr;
}

void DisposeMovie(Movie movie) {
  if (!FindMovie(movie)) {
    SetMoviesError(invalidMovie);
    return;
  }
  UnregisterMovie(movie);
  SetMoviesError(noErr);
}

// The engine's own companion of GetMoviesError: the reason of the calling
// thread's last failed NewMovieFromFile, zero-terminated and cut to
// `capacity`; answers its whole length.
int32_t GetMoviesErrorReason(char* text, int32_t capacity) {
  const char* reason = LastMoviesErrorReason();
  const size_t length = std::strlen(reason);
  if (text != nullptr && capacity > 0) {
    const size_t n = std::min(length, static_cast<size_t>(capacity) - 1);
    std::memcpy(text, reason, n);
    text[n] = 0;
  }
  return Clamp32(static_cast<int64_t>(length));
}

TimeScale GetMovieTimeScale(Movie movie) {
  auto m = FindMovieOrFail(movie);
  if (!m) return 0;
  SetMoviesError(noErr);
  return Clamp32(m->model->timeScale);
}

TimeValue GetMovieDuration(Movie movie) {
  auto m = FindMovieOrFail(movie);
  if (!m) return 0;
  SetMoviesError(noErr);
  return Clamp32(m->playEnd);
}

void GetMovieBox(Movie movie, Rect* box) {
  auto m = FindMovie(movie);
  if (!m || box == nullptr) {
    SetMoviesError(m ? paramErr : invalidMovie);
    return;
  }
  m->model->Box(&box->top, &box->left, &box->bottom, &box->right);
  SetMoviesError(noErr);
}

int32_t GetMovieTrackCount(Movie movie) {
  auto m = FindMovieOrFail(movie);
  if (!m) return 0;
  SetMoviesError(noErr);
  return static_cast<int32_t>(m->tracks.size());
}

Track GetMovieIndTrack(Movie movie, int32_t index) {
  auto m = FindMovieOrFail(movie);
  if (!m) return nullptr;
  if (index < 1 || static_cast<size_t>(index) > m->tracks.size()) {
    SetMoviesError(badTrackIndex);
    return nullptr;
  }
  SetMoviesError(noErr);
  return m->tracks[static_cast<size_t>(index - 1)].get();
}

Media GetTrackMedia(Track track) {
  const TrackRef t = FindTrackOrFail(track);
  return t ? &t.track->media : nullptr;
}

int32_t GetTrackID(Track track) {
  const TrackRef t = FindTrackOrFail(track);
  return t ? static_cast<int32_t>(t.track->track->id) : 0;
}

Boolean GetTrackEnabled(Track track) {
  const TrackRef t = FindTrackOrFail(track);
  return t && t.track->enabled ? 1 : 0;
}

void SetTrackEnabled(Track track, Boolean isEnabled) {
  const TrackRef t = FindTrackOrFail(track);
  if (t) t.track->enabled = isEnabled != 0;
}

OSErr GetTrackFacts(Track track, TrackFacts* facts) {
  const TrackRef t = FindTrackOrFail(track);
  if (!t) return invalidTrack;
  if (facts == nullptr) return paramErr;
  const TrackModel& m = *t.track->track;
  const SampleTable& table = m.samples;
  const uint64_t fileBytes = t.movie->bytes->Size();
  TrackFacts f{};
  // A chunked sound track's entries are chunks: what a user counts is the
  // frames or packets in them.
  const bool units = m.unitBytes > 0;
  f.countsWhat = !units                ? kTrackCountsSamples
                 : m.unitDuration == 1 ? kTrackCountsSoundFrames
                                       : kTrackCountsSoundPackets;
  auto count = [&](size_t i) -> int64_t { return units ? table.size[i] / m.unitBytes : 1; };
  for (size_t i = 0; i < table.Count(); ++i) {
    const uint64_t end = table.offset[i] + table.size[i];
    f.bytesNeeded = std::max<int64_t>(f.bytesNeeded, static_cast<int64_t>(std::min<uint64_t>(end, INT64_MAX)));
    f.sampleCount += count(i);
    if (table.offset[i] <= fileBytes && table.size[i] <= fileBytes - table.offset[i])
      f.samplesInFile += count(i);
    else
      f.missingDuration += table.mediaDuration[i];
  }
  // What the parser cut off a file too short for its table counts too.
  const uint64_t cut = std::min<uint64_t>(units ? table.cutUnits : table.cutSamples, INT64_MAX / 4);
  f.sampleCount += static_cast<int64_t>(cut);
  f.missingDuration += table.cutMediaDuration;
  f.samplesDuration = table.mediaTotalDuration + table.cutMediaDuration;
  f.lastFragmentCut = table.lastFragmentCut ? 1 : 0;
  f.samplesStart = table.Count() > 0 ? std::min(table.mediaDecodeTime[0], f.samplesDuration) : 0;
  f.bytesNeeded =
      std::max<int64_t>(f.bytesNeeded, static_cast<int64_t>(std::min<uint64_t>(table.cutBytesNeeded, INT64_MAX)));
  f.fileBytes = static_cast<int64_t>(fileBytes);
  f.language = m.language;
  f.alternateGroup = m.alternateGroup;
  *facts = f;
  return noErr;
}

// The track's length in movie time, from the movie's start to its last
// edit's end.
TimeValue GetTrackDuration(Track track) {
  const TrackRef t = FindTrackOrFail(track);
  return t ? Clamp32(t.track->track->MovieEnd()) : 0;
}

namespace {

// "3 of 250 samples could not be decoded" (of sound kept in chunks, its
// packets or sample frames), or empty.
std::string DamageOf(const TrackObject& t) {
  const uint64_t undecodable = std::min(t.undecodable.load(std::memory_order_relaxed), t.samples);
  if (undecodable == 0) return {};
  const char* what = t.track->unitBytes == 0 ? " samples" : t.track->unitDuration == 1 ? " sample frames" : " packets";
  return std::to_string(undecodable) + " of " + std::to_string(t.samples) + what + " could not be decoded";
}

}  // namespace

// A track none of whose samples can be read from the movie's file (a
// header without its media, samples beyond the file's end or in other
// files) cannot resolve its data. A video or sound track whose codec has no
// decoder here, or whose decoder refuses the description, gives noCodecErr.
// A track that plays but has lost samples while it played says so:
// codecBadDataErr when some did not decode, ioErr once the file was cut
// while it was read (samples past the end of a file cut before it was
// opened are GetTrackFacts's). Each error comes with its reason for
// GetMoviesErrorReason.
ComponentResult GetTrackStatus(Track track) {
  const TrackRef t = FindTrackOrFail(track);
  if (!t) return invalidTrack;
  if (!t.track->playable) return couldNotResolveDataRef;
  TrackObject& o = *t.track;
  std::call_once(o.decodeChecked, [&o] { o.cannotDecode = decode::WhyTrackCannotDecode(*o.track); });
  if (!o.cannotDecode.empty()) {
    SetMoviesErrorReason(o.cannotDecode);
    return noCodecErr;
  }
  const ByteSource& bytes = *t.movie->bytes;
  if (o.readFailed.load()) {
    SetMoviesErrorReason("the movie was cut short while it was read: the file ends at byte " +
                         std::to_string(bytes.CurrentSize()) + " of " + std::to_string(bytes.Size()));
    return ioErr;
  }
  const std::string damage = DamageOf(o);
  SetMoviesErrorReason(damage);
  return damage.empty() ? noErr : codecBadDataErr;
}

void GetMediaHandlerDescription(Media media, OSType* mediaType, unsigned char* creatorName,
                                OSType* creatorManufacturer) {
  std::shared_ptr<MovieObject> keep;
  const TrackModel* t = TrackOfMedia(media, &keep);
  if (!t) return;
  if (mediaType) *mediaType = t->mediaType;
  if (creatorManufacturer) *creatorManufacturer = t->handlerManufacturer;
  if (creatorName) {  // a Pascal string, Str255
    const size_t n = std::min<size_t>(t->handlerName.size(), 255);
    creatorName[0] = static_cast<unsigned char>(n);
    std::memcpy(creatorName + 1, t->handlerName.data(), n);
  }
  SetMoviesError(noErr);
}

int32_t GetMediaSampleDescriptionCount(Media media) {
  std::shared_ptr<MovieObject> keep;
  const TrackModel* t = TrackOfMedia(media, &keep);
  if (!t) return 0;
  SetMoviesError(noErr);
  return static_cast<int32_t>(t->descriptions.size());
}

void GetMediaSampleDescription(Media media, int32_t index, SampleDescriptionHandle descH) {
  std::shared_ptr<MovieObject> keep;
  const TrackModel* t = TrackOfMedia(media, &keep);
  if (!t) return;
  if (index < 1 || static_cast<size_t>(index) > t->descriptions.size()) {
    SetMoviesError(invalidSampleDescIndex);
    return;
  }
  const auto& raw = t->descriptions[static_cast<size_t>(index - 1)].raw;
  SetMoviesError(SetHandleBytes(reinterpret_cast<Handle>(descH), raw.data(), raw.size()));
}

TimeScale GetMediaTimeScale(Media media) {
  std::shared_ptr<MovieObject> keep;
  const TrackModel* t = TrackOfMedia(media, &keep);
  if (!t) return 0;
  SetMoviesError(noErr);
  return Clamp32(t->mediaTimeScale);
}

TimeValue GetMediaDuration(Media media) {
  std::shared_ptr<MovieObject> keep;
  const TrackModel* t = TrackOfMedia(media, &keep);
  if (!t) return 0;
  SetMoviesError(noErr);
  return Clamp32(t->mediaDuration);
}

TimeValue TrackTimeToMediaTime(TimeValue value, Track track) {
  const TrackRef t = FindTrackOrFail(track);
  if (!t) return -1;
  // Through the track's edits; -1 in an empty edit and outside the track.
  const auto media = t.track->track->MovieToMedia(value, t.movie->model->timeScale);
  return media && *media <= INT32_MAX ? static_cast<TimeValue>(*media) : -1;
}

void GetMovieNextInterestingTime(Movie movie, int16_t flags, int16_t numMediaTypes, const OSType* whichMediaTypes,
                                 TimeValue time, Fixed rate, TimeValue* interestingTime,
                                 TimeValue* interestingDuration) {
  auto m = FindMovieOrFail(movie);
  if (interestingTime) *interestingTime = -1;
  if (interestingDuration) *interestingDuration = 0;
  if (!m) return;
  if ((flags & nextTimeMediaSample) == 0 || rate < 0) {
    // Only the forward search for media samples is served here.
    SetMoviesError(featureUnsupported);
    return;
  }
  const MovieModel& model = *m->model;
  // With edge-OK a sample starting exactly at `time` counts.
  const int64_t after = (flags & nextTimeEdgeOK) ? static_cast<int64_t>(time) - 1 : time;
  auto search = [&](int64_t t) -> std::optional<int64_t> {
    if (numMediaTypes <= 0 || whichMediaTypes == nullptr) {
      std::optional<int64_t> best;
      for (const TrackModel& track : model.tracks) {
        const auto next = track.NextSampleMovieTime(t, model.timeScale);
        if (next && (!best || *next < *best)) best = next;
      }
      return best;
    }
    std::optional<int64_t> best;
    for (int16_t k = 0; k < numMediaTypes; ++k) {
      const auto next = model.NextInterestingTime(whichMediaTypes[k], t);
      if (next && (!best || *next < *best)) best = next;
    }
    return best;
  };
  const auto next = search(after);
  if (next && *next <= INT32_MAX) {
    if (interestingTime) *interestingTime = static_cast<TimeValue>(*next);
    if (interestingDuration) {
      const auto following = search(*next);
      const int64_t end = following ? *following : std::max<int64_t>(m->playEnd, *next);
      *interestingDuration = Clamp32(end - *next);
    }
  }
  SetMoviesError(noErr);
}

}  // namespace vxqt::engine
