// Drawing the video frame for a sample. A sample laid out as the frame (its
// size exactly, rows bottom first) gets the picture straight from the
// engine's conversion, through a world whose rows go upwards from the
// sample's last row; any other buffer gets it through the frame bitmap and
// a flipped copy. Both give the same bytes.
#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"
#include "movie/frame_copy.h"
#include "platform/touch_count.h"

namespace {

OSErr NoteDrawn(Movie, long refCon) {
  reinterpret_cast<QTMovieState*>(refCon)->m_bDrawn = 1;
  return noErr;
}

}  // namespace

HRESULT CQTMovie::DrawFrame(BYTE* dst, LONG size, int32_t t) {
  QTMovieState& s = *m_pState;
  if (!s.m_bDrawnNoted) {
    SetMovieDrawingCompleteProc(s.m_movie, movieDrawingCallWhenChanged, NoteDrawn, reinterpret_cast<long>(&s));
    s.m_bDrawnNoted = GetMoviesError() == noErr;
  }
  GWorldPtr sampleWorld = nullptr;
  if (s.m_bDrawnNoted && s.m_height > 0 && static_cast<uint32_t>(size) == s.m_imageSize) {
    BYTE* top = dst + static_cast<size_t>(s.m_height - 1) * s.m_stride;
    if (NewGWorldFromPtr(&sampleWorld, k32BGRAPixelFormat, &s.m_worldBounds, nullptr, nullptr, 0,
                         reinterpret_cast<Ptr>(top), -static_cast<int32_t>(s.m_stride)) != noErr) {
      sampleWorld = nullptr;
    }
  }
  if (sampleWorld != nullptr) SetMovieGWorld(s.m_movie, sampleWorld, GetGWorldDevice(sampleWorld));
  s.m_bDrawn = 0;
  UpdateMovie(s.m_movie);
  MoviesTask(s.m_movie, 0);
  OSErr drawError = GetMoviesError();
  if (sampleWorld != nullptr) {
    SetMovieGWorld(s.m_movie, s.m_gworld, GetGWorldDevice(s.m_gworld));
    DisposeGWorld(sampleWorld);
  }
  // Out of memory, or the file cut while it is read: the world still holds
  // an old frame, an error, not that frame.
  if (drawError == memFullErr) return E_OUTOFMEMORY;
  if (drawError == ioErr) return kFileCutShort;
  VXQT_TOUCH(kFrames, 1);
  VXQT_TOUCH(kFrameBytes, s.m_imageSize);

  if (s.m_bDrawn) {
    s.m_lastDrawnTime = t;
    s.m_bBitmapStale = sampleWorld != nullptr;
    if (sampleWorld != nullptr) return S_OK;
  } else if (s.m_bBitmapStale) {
    // Nothing drawn (an empty edit, a picture that does not decode): the
    // sample gets what the bitmap holds on the copying path, the last
    // picture drawn, which went into an earlier sample. The engine still
    // has it and draws it again.
    SetMovieTimeValue(s.m_movie, s.m_lastDrawnTime);
    UpdateMovie(s.m_movie);
    MoviesTask(s.m_movie, 0);
    drawError = GetMoviesError();
    SetMovieTimeValue(s.m_movie, t);
    if (drawError == memFullErr) return E_OUTOFMEMORY;
    if (drawError == ioErr) return kFileCutShort;
    if (s.m_bDrawn) s.m_bBitmapStale = 0;
  }

  // The bitmap is top row first, the sample bottom row first.
  if (s.m_height > 0) vxqt::movie::CopyRowsFlipped(dst, s.m_pBits, static_cast<size_t>(s.m_height), s.m_stride);
  return S_OK;
}
