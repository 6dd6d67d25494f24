// The movie object's life: creation, release, the properties and the
// format accessors.
#include "movie/CQTMovie.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "dshow/guids.h"
#include "movie/QTMovieState.h"
#include "movie/time_convert.h"
#include "platform/com.h"

// Allocation failures come back as null rather than as exceptions. If only the state block fails,
// the half-built movie is destroyed on return, which is why the destructor accepts a null
// m_pState.
std::unique_ptr<CQTMovie> CQTMovie::Create() {
  std::unique_ptr<CQTMovie> movie(new (std::nothrow) CQTMovie());
  if (movie == nullptr) return nullptr;
  movie->m_pState.reset(new (std::nothrow) QTMovieState());
  if (movie->m_pState == nullptr) return nullptr;
  movie->ResetState();
  return movie;
}

// Every field to its initial value; property 1 keeps its default only here,
// a reopen passes it on (see Open).
void CQTMovie::ResetState() {
  // The interleave buffer must be freed before the assignment below overwrites the state that
  // refers to it. That assignment releases no QuickTime handles, so on an opened movie Close has
  // to come first.
  ResetAudioFormat();
  QTMovieState& s = *m_pState;
  s = QTMovieState{};
  s.m_bStereoDownmix = 1;
}

CQTMovie::~CQTMovie() {
  if (m_pState == nullptr) return;
  Close();
  ResetAudioFormat();
}

// Releases in reverse order of dependence: drawing surfaces and audio first, then the movie, the
// file it reads from, and last QuickTime itself. Handles are set to null as they go, so a call
// with nothing open skips them.
HRESULT CQTMovie::Close() {
  QTMovieState& s = *m_pState;
  if (s.m_gworld != nullptr) {
    DisposeGWorld(s.m_gworld);
    s.m_gworld = nullptr;
  }
  if (s.m_hBitmap != nullptr) {
    DeleteFrameBitmap(s.m_hBitmap);
    s.m_hBitmap = nullptr;
    s.m_pBits = nullptr;  // the pixels went with the bitmap
  }
  if (s.m_bConverterAudio) {
    // The converter is stopped before its output buffer and decompression parameters are freed, so
    // it cannot be using them.
    StopConverter();
    if (s.m_pConvOut != nullptr) {
      DisposePtr(s.m_pConvOut);
      s.m_pConvOut = nullptr;
    }
    s.m_fillProc = nullptr;
    if (s.m_pDecompParams != nullptr) {
      DisposePtr(s.m_pDecompParams);
      s.m_pDecompParams = nullptr;
    }
  }
  if (s.m_bExtractAudio) MovieAudioExtractionEnd(s.m_extraction);
  if (s.m_movie != nullptr) {
    DisposeMovie(s.m_movie);
    s.m_movie = nullptr;
  }
  if (s.m_resRefNum != 0) {
    CloseMovieFile(s.m_resRefNum);
    s.m_resRefNum = 0;
  }
  // Only what this object started is ended: QuickTime's starts are counted
  // per process, and an extra stop would take another user's start away.
  if (m_bMoviesEntered) {
    // ExitMovies comes before TerminateQTML because the movie toolbox runs on top of the QTML
    // layer.
    ExitMovies();
    m_bMoviesEntered = false;
  }
  while (m_qtmlStarts > 0) {
    TerminateQTML();
    --m_qtmlStarts;
  }
  return S_OK;
}

std::vector<vxqt::movie::TrackRecord> CQTMovie::TracksNow() const {
  // What a track lost grows while it plays (samples that did not decode, a
  // file cut meanwhile): asked again of each track that plays.
  std::vector<vxqt::movie::TrackRecord> tracks = m_tracks;
  Movie movie = m_pState->m_movie;
  for (vxqt::movie::TrackRecord& r : tracks) {
    if (movie == nullptr || !r.problem.empty() || (!r.IsVideo() && !r.IsSound())) continue;
    const ComponentResult status = GetTrackStatus(GetMovieIndTrack(movie, r.index));
    if (!vxqt::movie::IsLossStatus(status)) continue;
    char reason[256] = {};
    GetMoviesErrorReason(reason, sizeof reason);
    r.loss = reason;
  }
  return tracks;
}

HRESULT CQTMovie::GetProperty(LONG id, void* out) {
  if (out == nullptr) return E_FAIL;
  switch (id) {
    case QTSRC_PROP_DOWNMIX_STEREO: {
      const int32_t value = std::atomic_ref<int32_t>(m_pState->m_bStereoDownmix).load();
      std::memcpy(out, &value, sizeof value);
      return S_OK;
    }
    case QTSRC_PROP_SOUND_TRACK: {
      const int32_t value = std::atomic_ref<int32_t>(m_soundTrackChoice).load();
      std::memcpy(out, &value, sizeof value);
      return S_OK;
    }
    case QTSRC_PROP_SOURCE_AUDIO_FORMAT:
      std::memcpy(out, &m_pState->m_sourceFormat, sizeof(WAVEFORMATEX));
      return S_OK;
    case QTSRC_PROP_FRAME_AT: {
      REFERENCE_TIME at = 0;
      std::memcpy(&at, out, sizeof at);
      at = FrameShownAt(at);
      std::memcpy(out, &at, sizeof at);
      return S_OK;
    }
    case QTSRC_PROP_TRACKS: {
      auto** text = static_cast<char**>(out);
      std::string table;
      try {
        table = vxqt::movie::TrackTableText(TracksNow());
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      *text = static_cast<char*>(CoTaskMemAlloc(table.size() + 1));
      if (*text == nullptr) return E_OUTOFMEMORY;
      std::memcpy(*text, table.c_str(), table.size() + 1);
      return S_OK;
    }
    default:
      return E_INVALIDARG;
  }
}

REFERENCE_TIME CQTMovie::FrameShownAt(REFERENCE_TIME at) {
  CAutoLock lock(&m_lock);
  QTMovieState& s = *m_pState;
  if (!s.m_bVideoReady || s.m_movie == nullptr || at <= 0) return at;
  const TimeValue t = vxqt::movie::ReferenceToMovie(at, s.m_timeScale);
  const OSType video = VideoMediaType;
  // The first video sample starting at `from` or later, -1 past the last.
  auto firstFrom = [&](TimeValue from) {
    TimeValue next = -1;
    GetMovieNextInterestingTime(s.m_movie, nextTimeMediaSample | nextTimeEdgeOK, 1, &video, from, 0, &next, nullptr);
    return next;
  };
  // Searches forward from ever earlier points until one finds a sample that
  // starts by `t`; then on to the last that does. Each step back doubles, so
  // a long frame costs a few searches, not one a unit.
  for (int64_t back = 0;; back = back ? back * 2 : 1) {
    const TimeValue from = static_cast<TimeValue>(std::max<int64_t>(0, int64_t(t) - back));
    TimeValue found = firstFrom(from);
    if (found >= 0 && found <= t) {
      for (TimeValue next; found < t && (next = firstFrom(found + 1)) >= 0 && next <= t;) found = next;
      return vxqt::movie::MovieToReference(found, s.m_timeScale);
    }
    if (from == 0 || back > (int64_t(1) << 32)) return at;
  }
}

HRESULT CQTMovie::SetProperty(LONG id, const void* in) {
  if (in == nullptr) return E_FAIL;
  if (id != QTSRC_PROP_DOWNMIX_STEREO && id != QTSRC_PROP_SOUND_TRACK) return E_INVALIDARG;
  int32_t value = 0;
  std::memcpy(&value, in, sizeof value);
  // Whole values: a downstream filter may set and read them from both
  // pins' workers at once.
  if (id == QTSRC_PROP_DOWNMIX_STEREO) {
    std::atomic_ref<int32_t>(m_pState->m_bStereoDownmix).store(value);
    return S_OK;
  }
  if (value < 0) return E_INVALIDARG;
  // With a movie open the id is checked now; before one, at the open.
  if (value != 0 && m_pState->m_movie != nullptr &&
      std::none_of(m_tracks.begin(), m_tracks.end(),
                   [value](const vxqt::movie::TrackRecord& t) { return t.IsSound() && t.id == value; }))
    return E_INVALIDARG;
  std::atomic_ref<int32_t>(m_soundTrackChoice).store(value);
  return S_OK;
}

HRESULT CQTMovie::GetBitDepth(LONG* out) {
  if (out == nullptr) return E_POINTER;
  *out = m_pState->m_bitDepth;
  return S_OK;
}

BOOL CQTMovie::HasVideo() { return m_pState->m_bVideoReady; }
BOOL CQTMovie::HasAudio() { return m_pState->m_bAudioReady; }

HRESULT CQTMovie::GetFrameSize(LONG* width, LONG* height) {
  if (width == nullptr || height == nullptr) return E_POINTER;
  // Holding the lock across both reads keeps width and height from the same movie if Open runs on
  // another thread.
  CAutoLock lock(&m_lock);
  *width = m_pState->m_width;
  *height = m_pState->m_height;
  return S_OK;
}

HRESULT CQTMovie::GetAvgFrameTime(LONG* out) {
  if (out == nullptr) return E_POINTER;
  CAutoLock lock(&m_lock);
  *out = m_pState->m_avgFrameTime;
  return S_OK;
}

// Builds the block from the output format in the state. Six channels of 16 bits at 48000 Hz give a
// block align of 12 and 576000 bytes per second, in the extensible form. Only two sizes are ever
// written, so for one or two channels bytes 18 to 39 of the caller's block keep their old
// contents.
HRESULT CQTMovie::GetAudioFormat(BYTE* block40) {
  if (block40 == nullptr) return E_POINTER;
  CAutoLock lock(&m_lock);
  const QTMovieState& s = *m_pState;
  const uint32_t bits = static_cast<uint32_t>(s.m_bitsPerSample);
  const WORD channels = static_cast<WORD>(s.m_channels);
  const uint32_t rate = static_cast<uint32_t>(s.m_sampleRate);
  const bool extensible = static_cast<uint32_t>(s.m_channels) > 2;

  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = rate;
  format.Format.nAvgBytesPerSec = bits * rate * channels / 8;
  format.Format.nBlockAlign = static_cast<WORD>(bits * channels / 8);
  format.Format.wBitsPerSample = static_cast<WORD>(bits);
  if (extensible) {
    // This counts only the bytes after the WAVEFORMATEX part: 40 - 18 = 22.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
    format.dwChannelMask = s.m_channelMask;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(block40, &format, sizeof(WAVEFORMATEXTENSIBLE));
  } else {
    std::memcpy(block40, &format.Format, sizeof(WAVEFORMATEX));
  }
  return S_OK;
}

LONG CQTMovie::GetImageSize() {
  CAutoLock lock(&m_lock);
  return static_cast<LONG>(m_pState->m_imageSize);
}

LONG CQTMovie::GetAudioBufferSize() {
  CAutoLock lock(&m_lock);
  return m_pState->m_bytesPerSecond;
}
