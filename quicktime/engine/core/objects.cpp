// The registry of live movies and their tracks and media, and the
// per-thread last errors.
#include "quicktime/engine/core/objects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "quicktime/engine/core/handle_table.h"
#include "quicktime/engine/core/play_end.h"

namespace vxqt::engine {
namespace {

// Every key (movie, track or media pointer) maps to its movie. Built when
// the engine loads, emptied by the last stop, destroyed when it unloads.
HandleTable<MovieObject> g_movies;

thread_local OSErr t_moviesError = noErr;
thread_local OSErr t_memError = noErr;
// Plain storage: a thread-local with a destructor would keep the engine
// from ever being unloaded.
struct OpenResultSlot {
  ParseStatus status = ParseStatus::kOk;
  char reason[256] = {};
};
thread_local OpenResultSlot t_openResult;

}  // namespace

std::shared_ptr<MovieObject> FindMovie(Movie movie) {
  if (movie == nullptr) return nullptr;
  auto m = g_movies.Find(movie);
  return m && static_cast<OpaqueMovie*>(m.get()) == movie ? m : nullptr;
}

std::shared_ptr<MovieObject> FindMovieOrFail(Movie movie) {
  auto m = FindMovie(movie);
  if (!m) SetMoviesError(invalidMovie);
  return m;
}

namespace {
const void* HandleOf(TrackObject* t) { return static_cast<OpaqueTrack*>(t); }
const void* HandleOf(MediaObject* m) { return static_cast<OpaqueMedia*>(m); }

// The movie registered under a track's or media's handle, and the object of
// its own (`of` a track: the track or its media) that the handle names.
template <typename Object, typename Of>
std::shared_ptr<MovieObject> FindPart(const void* handle, Object** out, Of of) {
  if (handle == nullptr) return nullptr;
  auto m = g_movies.Find(handle);
  if (!m) return nullptr;
  for (auto& t : m->tracks) {
    Object* part = of(*t);
    if (HandleOf(part) == handle) {
      *out = part;
      return m;
    }
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<MovieObject> FindTrack(Track track, TrackObject** out) {
  return FindPart(static_cast<OpaqueTrack*>(track), out, [](TrackObject& t) { return &t; });
}

TrackRef FindTrackOrFail(Track track) {
  TrackRef ref;
  ref.movie = FindTrack(track, &ref.track);
  SetMoviesError(ref.movie ? noErr : invalidTrack);
  return ref;
}

std::shared_ptr<MovieObject> FindMedia(Media media, MediaObject** out) {
  return FindPart(static_cast<OpaqueMedia*>(media), out, [](TrackObject& t) { return &t.media; });
}

namespace {
// What a track's samples count in, as its facts give it.
uint64_t SampleUnits(const TrackModel& track) {
  const SampleTable& table = track.samples;
  if (track.unitBytes == 0) return table.Count() + table.cutSamples;
  // A chunked sound track's entries are chunks: its frames or packets count.
  uint64_t units = table.cutUnits;
  for (uint32_t size : table.size) units += size / track.unitBytes;
  return units;
}
}  // namespace

void CountUndecodableOnce(TrackObject& track, int64_t mediaTime, uint64_t units) {
  {
    std::lock_guard<std::mutex> hold(track.convertLossLock);
    if (!track.convertLoss.insert(mediaTime).second) return;
  }
  track.undecodable.fetch_add(units, std::memory_order_relaxed);
}

std::shared_ptr<MovieObject> MakeMovieObject(std::shared_ptr<const MovieModel> model,
                                             std::shared_ptr<const ByteSource> bytes) {
  auto movie = std::shared_ptr<MovieObject>(new (std::nothrow) MovieObject);
  if (!movie) return nullptr;
  movie->model = std::move(model);
  movie->bytes = std::move(bytes);
  movie->tracks.reserve(movie->model->tracks.size());
  for (size_t i = 0; i < movie->model->tracks.size(); ++i) {
    auto t = std::unique_ptr<TrackObject>(new (std::nothrow) TrackObject);
    if (!t) return nullptr;
    t->movie = movie.get();
    t->track = &movie->model->tracks[i];
    t->trackIndex = i;
    t->enabled = t->track->enabled;
    t->playable = t->track->HasSamplesWithin(movie->bytes->Size(), movie->model->movieAtomOffset,
                                             movie->model->movieAtomSize);
    t->samples = SampleUnits(*t->track);
    t->media.movie = movie.get();
    t->media.track = t->track;
    t->media.trackIndex = i;
    movie->tracks.push_back(std::move(t));
  }
  std::vector<bool> plays;
  for (const auto& t : movie->tracks) plays.push_back(t->playable);
  movie->playEnd = PlayEnd(*movie->model, plays);
  return movie;
}

namespace {
// The movie's own handle first, then its tracks' and media's.
std::vector<const void*> KeysOf(const MovieObject& movie) {
  std::vector<const void*> keys;
  keys.reserve(1 + 2 * movie.tracks.size());
  keys.push_back(static_cast<const OpaqueMovie*>(&movie));
  for (auto& t : movie.tracks) {
    keys.push_back(static_cast<const OpaqueTrack*>(t.get()));
    keys.push_back(static_cast<const OpaqueMedia*>(&t->media));
  }
  return keys;
}
}  // namespace

Movie RegisterMovie(std::shared_ptr<MovieObject> movie) {
  Movie handle = movie.get();
  const auto keys = KeysOf(*movie);
  // A new object's addresses are in no live movie's keys.
  if (!g_movies.AddUnder(keys, movie)) return nullptr;
  return handle;
}

void UnregisterMovie(Movie handle) {
  auto m = FindMovie(handle);
  if (!m) return;
  g_movies.RemoveAll(KeysOf(*m));
}

void ReleaseAllMovies() { g_movies.Clear(); }

void SetMoviesError(OSErr err) { t_moviesError = err; }
OSErr LastMoviesError() { return t_moviesError; }
void SetLastOpenResult(const ParseResult& result) {
  t_openResult.status = result.status;
  const size_t n = std::min(result.reason.size(), sizeof t_openResult.reason - 1);
  std::memcpy(t_openResult.reason, result.reason.data(), n);
  t_openResult.reason[n] = 0;
}
ParseResult LastOpenResult() { return ParseResult{t_openResult.status, t_openResult.reason}; }
const char* LastMoviesErrorReason() { return t_openResult.reason; }
void SetMoviesErrorReason(const std::string& reason) {
  const size_t n = std::min(reason.size(), sizeof t_openResult.reason - 1);
  std::memcpy(t_openResult.reason, reason.data(), n);
  t_openResult.reason[n] = 0;
}
void SetMemError(OSErr err) { t_memError = err; }
OSErr LastMemError() { return t_memError; }

}  // namespace vxqt::engine
