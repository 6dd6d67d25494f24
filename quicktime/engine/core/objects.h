// The engine's live objects behind QuickTime's opaque Movie, Track and Media
// pointers, the last-error slots, and handle helpers for the api_*.cpp files.
//
// A Movie is a MovieObject*, a Track a TrackObject*, a Media a MediaObject*,
// all owned by the movie. Every call looks its arguments up in a registry
// first (Find*), so a stale or foreign pointer is an error, never a crash,
// and the shared_ptr it returns keeps the movie alive for that call even if
// another thread disposes of it meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quicktime/QuickTime.h"
#include "quicktime/engine/core/model.h"

struct OpaqueMovie {};
struct OpaqueTrack {};
struct OpaqueMedia {};

namespace vxqt::engine {

struct MovieObject;

struct MediaObject : OpaqueMedia {
  MovieObject* movie = nullptr;
  const TrackModel* track = nullptr;
  size_t trackIndex = 0;  // 0-based
};

struct TrackObject : OpaqueTrack {
  MovieObject* movie = nullptr;
  const TrackModel* track = nullptr;
  size_t trackIndex = 0;  // 0-based
  // Some sample of the track can be read from the movie's file: a track
  // whose media lie beyond its end or in other files plays nothing.
  bool playable = false;
  // Whether the track plays: the header's flag until SetTrackEnabled. Read
  // when an extraction begins or the picture's track is chosen.
  std::atomic<bool> enabled{true};
  // The samples its tables list (those past the end of a file cut short
  // too), and what it lost while it plays, found on any thread: samples
  // that did not decode, and a sample inside the file as it was opened that
  // could not be read (the file was cut or emptied since).
  uint64_t samples = 0;
  std::atomic<uint64_t> undecodable{0};
  std::atomic<bool> readFailed{false};
  // Where the sound converter's packets that did not decode start (media
  // time), so that each counts once.
  std::mutex convertLossLock;
  std::set<int64_t> convertLoss;
  // Why its codec cannot decode it (empty when it can), asked once.
  std::once_flag decodeChecked;
  std::string cannotDecode;
  MediaObject media;
};

// Per-movie playback state lives here; the decode layer keeps its own state
// in `drawer` (created on first use, destroyed with the movie).
struct MovieObject : OpaqueMovie {
  std::shared_ptr<const MovieModel> model;
  std::shared_ptr<const ByteSource> bytes;
  std::vector<std::unique_ptr<TrackObject>> tracks;
  bool active = false;  // newMovieActive
  // Where playing ends, in movie time: the header's duration, bounded (see
  // play_end.h); what GetMovieDuration answers and the extraction runs to.
  int64_t playEnd = 0;

  // Guards the fields below. Calls on one movie from several threads are
  // serialised by it; different movies never share it.
  std::mutex lock;
  int64_t currentTime = 0;       // movie time (SetMovieTimeValue)
  GWorldPtr gworld = nullptr;    // SetMovieGWorld
  GDHandle device = nullptr;
  std::shared_ptr<void> drawer;  // the decode layer's per-movie state

  Movie handle() { return this; }
};

// Registry look-ups: null for anything that is not a live object.
std::shared_ptr<MovieObject> FindMovie(Movie movie);
// FindMovie for a call on a movie: a dead handle also sets invalidMovie.
std::shared_ptr<MovieObject> FindMovieOrFail(Movie movie);
// The movie that owns the track/media; *out gets the object.
std::shared_ptr<MovieObject> FindTrack(Track track, TrackObject** out);
std::shared_ptr<MovieObject> FindMedia(Media media, MediaObject** out);

// A track and the movie that keeps it alive, for the calls on a track.
struct TrackRef {
  std::shared_ptr<MovieObject> movie;
  TrackObject* track = nullptr;
  explicit operator bool() const { return movie != nullptr; }
};
// FindTrack for a call on a track: sets the movies error, invalidTrack for a
// dead handle and noErr otherwise.
TrackRef FindTrackOrFail(Track track);

// Registers a movie built by NewMovieFromFile (or by tests); the registry
// owns it until UnregisterMovie. May throw bad_alloc.
Movie RegisterMovie(std::shared_ptr<MovieObject> movie);
void UnregisterMovie(Movie movie);
// Builds the movie object (tracks and media objects) over a parsed model.
std::shared_ptr<MovieObject> MakeMovieObject(std::shared_ptr<const MovieModel> model,
                                             std::shared_ptr<const ByteSource> bytes);

// The last stop releases what callers left behind: movies, open files,
// handles and blocks (after it no call can reach them any more).
void ReleaseAllMovies();
void CloseAllFiles();
void ReleaseAllMemory();

// The last error of the calling thread, as GetMoviesError and MemError
// report it.
void SetMoviesError(OSErr err);
OSErr LastMoviesError();
// What the last NewMovieFromFile of the calling thread made of its file:
// ok, or the parser's status and its one-line reason ("stsz: sample count
// exceeds atom"), kept whole for whoever reports why a movie did not open.
// (reasons longer than 255 bytes are cut there).
void SetLastOpenResult(const ParseResult& result);
ParseResult LastOpenResult();
// The reason of that result alone: empty after an open that succeeded.
const char* LastMoviesErrorReason();
// Replaces that reason (not the status): a later call's own why, as
// GetTrackStatus gives for a track that cannot be decoded.
void SetMoviesErrorReason(const std::string& reason);
void SetMemError(OSErr err);
OSErr LastMemError();

// Handles made by NewHandle. Both answer false/null for a handle that is not
// one of ours.
bool IsHandle(Handle h);
// Sets the handle's size, keeping its bytes (and its address when the new
// size fits what it already holds, so a locked handle never moves). Answers
// the Memory Manager error (noErr, nilHandleErr, memFullErr, memLockedErr).
OSErr ResizeHandle(Handle h, size_t size);
// Copies bytes into a handle, resizing it to exactly that size.
OSErr SetHandleBytes(Handle h, const void* data, size_t size);

// What the sound converter's input record cannot carry about a run of sound
// samples: their boundaries (of variable-size packets), their times, and the
// track that counts what of them does not decode. GetMediaSample records it
// on the handle it read into (any resize forgets it); the converter, handed
// a buffer, reads the record of the handle whose bytes are exactly that
// buffer. False when no such handle has one.
struct NotedRun {
  std::weak_ptr<MovieObject> movie;
  size_t trackIndex = 0;
  int64_t firstTime = 0;      // media time of the first sample
  uint32_t unitDuration = 0;  // of each sample (a chunked track's: each unit)
  uint32_t unitBytes = 0;     // a chunked track's unit, else 0
  int64_t mediaScale = 1;
  std::vector<uint32_t> sizes;  // each sample's, when not chunked
};
void NoteSoundRun(Handle h, const NotedRun& run);
bool NotedSoundRun(const void* data, size_t bytes, NotedRun* run);
// A sound packet that starts at `mediaTime` of the track did not decode
// through the sound converter: `units` more undecodable, unless that packet
// was already counted (played again after a seek back).
void CountUndecodableOnce(TrackObject& track, int64_t mediaTime, uint64_t units);

// Engine settings read once at start.
bool AudioExtractionEnabled();  // false when VXQT_AUDIO_EXTRACTION=0

}  // namespace vxqt::engine
