// The registry of live movies and their tracks and media, and the
// per-thread last errors.
#include "quicktime/engine/objects.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace vxqt::engine {
namespace {

struct Registry {
  std::mutex lock;  // guards the maps
  // Every key (movie, track or media pointer) maps to its movie.
  std::unordered_map<const void*, std::shared_ptr<MovieObject>> owners;
};

// Built when the engine loads, emptied by the last stop, destroyed when the
// engine unloads.
Registry g_registry;

Registry& TheRegistry() { return g_registry; }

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
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.owners.find(movie);
  if (it == r.owners.end() || static_cast<OpaqueMovie*>(it->second.get()) != movie) return nullptr;
  return it->second;
}

std::shared_ptr<MovieObject> FindMovieOrFail(Movie movie) {
  auto m = FindMovie(movie);
  if (!m) SetMoviesError(invalidMovie);
  return m;
}

std::shared_ptr<MovieObject> FindTrack(Track track, TrackObject** out) {
  if (track == nullptr) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.owners.find(track);
  if (it == r.owners.end()) return nullptr;
  for (auto& t : it->second->tracks) {
    if (static_cast<OpaqueTrack*>(t.get()) == track) {
      *out = t.get();
      return it->second;
    }
  }
  return nullptr;
}

std::shared_ptr<MovieObject> FindMedia(Media media, MediaObject** out) {
  if (media == nullptr) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.owners.find(media);
  if (it == r.owners.end()) return nullptr;
  for (auto& t : it->second->tracks) {
    if (static_cast<OpaqueMedia*>(&t->media) == media) {
      *out = &t->media;
      return it->second;
    }
  }
  return nullptr;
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
    t->media.movie = movie.get();
    t->media.track = t->track;
    t->media.trackIndex = i;
    movie->tracks.push_back(std::move(t));
  }
  return movie;
}

Movie RegisterMovie(std::shared_ptr<MovieObject> movie) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  Movie handle = movie.get();
  r.owners[handle] = movie;
  for (auto& t : movie->tracks) {
    r.owners[static_cast<OpaqueTrack*>(t.get())] = movie;
    r.owners[static_cast<OpaqueMedia*>(&t->media)] = movie;
  }
  return handle;
}

void UnregisterMovie(Movie handle) {
  std::shared_ptr<MovieObject> keep;  // destroyed outside the lock
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.owners.find(handle);
  if (it == r.owners.end() || static_cast<OpaqueMovie*>(it->second.get()) != handle) return;
  keep = it->second;
  for (auto& t : keep->tracks) {
    r.owners.erase(static_cast<OpaqueTrack*>(t.get()));
    r.owners.erase(static_cast<OpaqueMedia*>(&t->media));
  }
  r.owners.erase(it);
}

void ReleaseAllMovies() {
  std::unordered_map<const void*, std::shared_ptr<MovieObject>> owners;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(g_registry.lock);
    owners.swap(g_registry.owners);
  }
}

void SetMoviesError(OSErr err) { t_moviesError = err; }
OSErr LastMoviesError() { return t_moviesError; }
void SetLastOpenResult(const ParseResult& result) {
  t_openResult.status = result.status;
  const size_t n = std::min(result.reason.size(), sizeof t_openResult.reason - 1);
  std::memcpy(t_openResult.reason, result.reason.data(), n);
  t_openResult.reason[n] = 0;
}
ParseResult LastOpenResult() { return ParseResult{t_openResult.status, t_openResult.reason}; }
void SetMemError(OSErr err) { t_memError = err; }
OSErr LastMemError() { return t_memError; }

}  // namespace vxqt::engine
