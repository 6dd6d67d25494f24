// Positioning: the movie's duration in 100-ns units, and the start and stop
// positions that seeking moves. All three hold m_lock for their whole run.
#include <algorithm>

#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"
#include "movie/time_convert.h"

using vxqt::movie::MovieToReference;
using vxqt::movie::ReferenceToMovie;

REFERENCE_TIME CQTMovie::GetReferenceDuration() {
  CAutoLock lock(&m_lock);
  return MovieToReference(m_pState->m_duration, m_pState->m_timeScale);
}

HRESULT CQTMovie::SetStartPosition(REFERENCE_TIME* position) {
  if (position == nullptr) return E_POINTER;
  CAutoLock lock(&m_lock);
  QTMovieState& s = *m_pState;
  const TimeValue t = ReferenceToMovie(*position, s.m_timeScale);
  s.m_videoTime = t;
  s.m_audioTime = t;
  // Snap to the next video sample so that both streams restart together. A
  // movie without video has nothing to snap to, and past the last video
  // sample there is nothing to snap to either: the video ends at the
  // movie's end while the sound restarts where asked.
  if (t > 0 && s.m_bVideoReady) {
    const OSType video = VideoMediaType;
    TimeValue next = -1;
    GetMovieNextInterestingTime(s.m_movie, nextTimeMediaSample, 1, &video, t, 0, &next, nullptr);
    if (next >= t) {
      s.m_videoTime = next;
      s.m_audioTime = next;
    } else {
      s.m_videoTime = static_cast<TimeValue>(s.m_duration);
    }
  }
  // The start taken is where production restarts first, in the movie's own
  // units: a request finer than one unit (or before the first one) is not
  // where the first samples are.
  *position = MovieToReference(std::min(s.m_videoTime, s.m_audioTime), s.m_timeScale);

  if (s.m_bConverterAudio) {
    s.m_convAvail = 0;
    s.m_convSkip = 0;
    StopConverter();
    // Movie time to media time through the track's edits. A converter that
    // could not start again is closed, so production finds none rather than
    // one without input.
    if (StartConverter(ConverterStartTime(s.m_audioTime)) != S_OK) {
      StopConverter();
    }
  } else if (s.m_bExtractAudio) {
    // A negative start produces nothing until the next one; the extraction
    // waits at the beginning rather than at a wrapped-around time.
    TimeRecord record{};
    record.value.lo = static_cast<uint32_t>(s.m_audioTime > 0 ? s.m_audioTime : 0);
    record.value.hi = 0;
    record.scale = s.m_timeScale;
    record.base = nullptr;
    // sizeof(TimeRecord): 24 bytes here, 16 on 32-bit Windows.
    MovieAudioExtractionSetProperty(s.m_extraction, kQTPropertyClass_MovieAudioExtraction_Movie,
                                    kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof record, &record);
  }
  return S_OK;
}

HRESULT CQTMovie::SetStopPosition(REFERENCE_TIME* position) {
  if (position == nullptr) return E_POINTER;
  CAutoLock lock(&m_lock);
  QTMovieState& s = *m_pState;
  s.m_stopTime = ReferenceToMovie(*position, s.m_timeScale);
  if (static_cast<int64_t>(s.m_stopTime) > s.m_duration) s.m_stopTime = static_cast<TimeValue>(s.m_duration);
  return S_OK;
}
