// The movie object: the one way the filter reaches QuickTime.
//
// The filter owns exactly one. The file loader opens a movie in it, the pins
// read its formats while they connect, their worker threads produce frames
// and audio through it, and seeking moves its positions.
//
// Threads and locks. m_lock serialises every QuickTime call made while the
// graph streams: GetVideoFrame (video worker), GetAudioBlock (audio worker),
// SetStartPosition/SetStopPosition (application thread, under the filter
// lock) and the format accessors used during connection each hold it for
// their whole run; so does Open, whose second call releases the first
// movie. The destructor, GetBitDepth, HasVideo and HasAudio take no lock:
// they read only what Open left, and Open runs while no pin is shown, so
// while no worker streams. Nor do the properties, which a
// downstream filter may read and set from a worker's thread: the two that
// are set are read and written whole, the rest read only what Open left
// (the track table also asks the engine, whose calls are safe from any
// thread).
// Lock order: the source filter's m_csFilter or its state lock, then a
// worker's command lock, then m_lock; the
// movie object never calls out to the filter, so it never waits while
// holding m_lock for anything but QuickTime.
#pragma once

#include <memory>
#include <vector>

#include "movie/channel_layout.h"
#include "movie/tracks.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "qtsrc/QTSrcProperties.h"

struct QTMovieState;
// QuickTime's track, media and sample description records
// (quicktime/QuickTime.h).
struct OpaqueTrack;
struct OpaqueMedia;
struct SampleDescription;

class CQTMovie {
 public:
  // What GetVideoFrame and GetAudioBlock answer once the movie's file was
  // cut or emptied while it is read: an error of the stream, not its end
  // (the track table says what is left).
  static constexpr HRESULT kFileCutShort = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

  // Null when the object or its state block cannot be allocated.
  static std::unique_ptr<CQTMovie> Create();
  // Releases what the open acquired and stops the QuickTime this object
  // started. Takes no lock: the workers have ended by then.
  ~CQTMovie();

  CQTMovie(const CQTMovie&) = delete;
  CQTMovie& operator=(const CQTMovie&) = delete;

  // Opens the movie at `path` (zero-terminated UTF-16, shorter than 260
  // units) and sets up its first video track and the first sound track that
  // yields audio. S_OK also when no usable track was found: ask HasVideo and
  // HasAudio. E_FAIL when the file cannot be opened as a movie, a track has
  // no sample description, or the sound set-up runs out of memory. A second
  // Open first closes the movie of the first one.
  HRESULT Open(const WCHAR* path);

  // QTSRC_PROP_DOWNMIX_STEREO: a 32-bit integer, get and set.
  // QTSRC_PROP_SOURCE_AUDIO_FORMAT: the 18-byte WAVEFORMATEX, get only.
  // QTSRC_PROP_TRACKS: a char** that receives the track table (CoTaskMemAlloc).
  // QTSRC_PROP_FRAME_AT: a REFERENCE_TIME in and out, under m_lock.
  // QTSRC_PROP_SOUND_TRACK: a 32-bit track id, get and set (see the header).
  // A null pointer gives E_FAIL, an id not served E_INVALIDARG.
  HRESULT GetProperty(LONG id, void* out);
  HRESULT SetProperty(LONG id, const void* in);

  HRESULT GetBitDepth(LONG* out);  // 32 once video is set up
  BOOL HasVideo();
  BOOL HasAudio();

  // Format accessors, under m_lock.
  HRESULT GetFrameSize(LONG* width, LONG* height);
  HRESULT GetAvgFrameTime(LONG* out);  // 100-ns units
  // Fills `block40`, which must hold 40 bytes: a WAVEFORMATEX (18 bytes) for
  // one or two channels, a WAVEFORMATEXTENSIBLE (40 bytes) for more.
  HRESULT GetAudioFormat(BYTE* block40);
  LONG GetAudioBufferSize();  // bytes of one second of output audio

  // Positioning, under m_lock.
  REFERENCE_TIME GetReferenceDuration();
  // Moves both stream positions to the requested time, snapped to the next
  // video sample when positive (past the last one the video goes to the end
  // and the sound stays at the requested time), and restarts the audio path
  // there; *position receives the start actually taken: the earlier of the
  // two positions. Called while both workers are parked.
  HRESULT SetStartPosition(REFERENCE_TIME* position);
  // Bounds later production; clamped to the duration, not snapped.
  HRESULT SetStopPosition(REFERENCE_TIME* position);

  // Video worker. Draws the frame at the current video time and copies it
  // into the first GetImageSize() bytes of `dst`, which holds `size` bytes,
  // bottom row first. S_OK with both times set; S_FALSE past the range;
  // E_FAIL for a buffer smaller than a frame; E_OUTOFMEMORY or kFileCutShort
  // when the stream must fail. Nothing is written unless S_OK.
  HRESULT GetVideoFrame(BYTE* dst, LONG size, REFERENCE_TIME* start, REFERENCE_TIME* stop);
  LONG GetImageSize();  // bytes of one frame

  // Audio worker. Produces the next block (one second, shorter at the end of
  // the sound) into `dst`, which holds `capacity` bytes. A buffer smaller
  // than a block receives the whole frames that fit, and *size and the times
  // describe what was delivered. S_OK with the three outputs set; S_FALSE
  // when there is no more audio, with nothing written; kFileCutShort when
  // the stream must fail.
  HRESULT GetAudioBlock(BYTE* dst, LONG capacity, LONG* size, REFERENCE_TIME* start, REFERENCE_TIME* stop);

  // The state block, for tests and diagnostics. Read it only while no worker
  // streams, or under Lock().
  QTMovieState* GetState() { return m_pState.get(); }
  CCritSec* Lock() { return &m_lock; }

 private:
  CQTMovie() = default;

  HRESULT OpenAndAnalyse();
  // The start of the video sample shown at `at` (100 ns), `at` without one.
  REFERENCE_TIME FrameShownAt(REFERENCE_TIME at);
  // Makes the chosen sound track the one of its alternate group that plays
  // (SetTrackEnabled), before the sound is set up; drops a choice that
  // names no sound track of the movie.
  void ApplySoundTrackChoice();
  // Keeps the track's record for the track table (and names a track that
  // cannot be played in the debugger output); false when memory runs out.
  // The track records with what each track that plays has lost so far.
  std::vector<vxqt::movie::TrackRecord> TracksNow() const;
  bool NoteTrack(int32_t index, OpaqueTrack* track, OpaqueMedia* media, SampleDescription** description,
                 int32_t status);
  void SetUpVideo(SampleDescription** description);
  // E_OUTOFMEMORY when the open must fail; S_OK otherwise, audio or not.
  HRESULT SetUpSound(OpaqueTrack* track, OpaqueMedia* media, SampleDescription** description);
  void SetUpConverter(OpaqueTrack* track, OpaqueMedia* media, SampleDescription** description);
  HRESULT StartConverter(LONG startMediaTime);
  // The media time from which the converter reads to play from
  // `movieTime` (through the track's edits); sets the silence due before
  // its output where the track plays nothing yet, and the output to drop
  // where reading starts a packet early for the decoder's run-up.
  LONG ConverterStartTime(int32_t movieTime);
  HRESULT StopConverter();
  HRESULT Close();
  // Every state field to its initial value (the interleave buffer freed).
  void ResetState();
  // Frees the interleave buffer and forgets the output format the sound
  // set-up wrote down; the one place that buffer is released.
  void ResetAudioFormat();

  // GetVideoFrame's drawing of the frame at movie time `t` into `dst` (the
  // frame's size, under m_lock): straight into it when it holds exactly a
  // frame, else into the bitmap and copied.
  HRESULT DrawFrame(BYTE* dst, LONG size, int32_t t);

  HRESULT ExtractAudioBlock(BYTE* dst, LONG capacity, LONG* size, REFERENCE_TIME* start, REFERENCE_TIME* stop);
  HRESULT ConvertAudioBlock(BYTE* dst, LONG capacity, LONG* size, REFERENCE_TIME* start, REFERENCE_TIME* stop);

  CCritSec m_lock;  // guards *m_pState while the graph streams
  std::unique_ptr<QTMovieState> m_pState;

  // QuickTime starts made by this object and not yet ended, so that its
  // Close ends only what it began and never another user's start.
  int m_qtmlStarts = 0;
  bool m_bMoviesEntered = false;
  bool m_bOpenRan = false;  // a later Open closes the earlier movie first
  int32_t m_soundTrackChoice = 0;  // QTSRC_PROP_SOUND_TRACK; 0 for none
  std::vector<vxqt::movie::TrackRecord> m_tracks;  // the last open's, in the movie's order

  // Extraction path, more than two channels: how each extracted frame goes
  // into the sample (with kMask, output channel k is source channel
  // m_frameOrder[k]).
  vxqt::movie::FrameOrder m_frameOrderKind = vxqt::movie::FrameOrder::kAsExtracted;
  uint16_t m_frameOrder[vxqt::movie::kMaxLayoutChannels] = {};
};
