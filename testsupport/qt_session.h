// QuickTime for tests and benchmarks: the engine of this build started
// through the client, and movies opened the way the movie object opens
// them. Header only, so a program that links the client needs nothing more.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "quicktime/QuickTime.h"
#include "testsupport/ffmpeg_fixture.h"

namespace vxqt::test {

// Points the client at this build's engine, once a process: a test that
// sets VXQT_QUICKTIME itself afterwards (to a missing engine, say) keeps
// its own setting.
inline void UseBuildEngine() {
  static const bool once = [] {
    const std::string engine = BinDir() + "/libvxquicktime.so";
    setenv("VXQT_QUICKTIME", engine.c_str(), 1);
    return true;
  }();
  (void)once;
}

// Starts QuickTime for the object's lifetime; `extraction` false makes the
// engine answer movie audio extraction with -2126 (the converter path). The
// engine reads that setting when it loads, so it holds only for the first
// session while no other start holds QuickTime.
class QtSession {
 public:
  explicit QtSession(bool extraction = true) {
    UseBuildEngine();
    setenv("VXQT_AUDIO_EXTRACTION", extraction ? "1" : "0", 1);
    m_started = InitializeQTML(kInitializeQTMLUseGDIFlag) == noErr;
    m_ok = m_started && EnterMovies() == noErr;
  }
  ~QtSession() {
    if (!m_started) return;
    ExitMovies();
    TerminateQTML();
  }
  QtSession(const QtSession&) = delete;
  QtSession& operator=(const QtSession&) = delete;
  bool ok() const { return m_ok; }

 private:
  bool m_started = false;
  bool m_ok = false;
};

// The first track of a media type and its media (nullptr when none).
inline Media FirstMedia(Movie movie, OSType type, Track* trackOut = nullptr) {
  for (int32_t i = 1; i <= GetMovieTrackCount(movie); ++i) {
    Track track = GetMovieIndTrack(movie, i);
    Media media = GetTrackMedia(track);
    OSType mediaType = 0;
    GetMediaHandlerDescription(media, &mediaType, nullptr, nullptr);
    if (media != nullptr && mediaType == type) {
      if (trackOut != nullptr) *trackOut = track;
      return media;
    }
  }
  return nullptr;
}

// A movie file opened and its movie made, both released on destruction;
// movie() is null when either step failed.
class OpenedMovie {
 public:
  explicit OpenedMovie(const std::string& path, int8_t permission = fsRdPerm) {
    FSSpec spec{};
    std::string copy = path;
    NativePathNameToFSSpec(copy.data(), &spec, 0);
    m_openErr = OpenMovieFile(&spec, &m_ref, permission);
    if (m_openErr != noErr) return;
    int16_t resId = 0;
    m_newErr = NewMovieFromFile(&m_movie, m_ref, &resId, nullptr, newMovieActive, nullptr);
    if (m_newErr != noErr) m_movie = nullptr;
  }
  ~OpenedMovie() {
    if (m_movie) DisposeMovie(m_movie);
    if (m_ref) CloseMovieFile(m_ref);
  }
  OpenedMovie(const OpenedMovie&) = delete;
  OpenedMovie& operator=(const OpenedMovie&) = delete;

  Movie movie() const { return m_movie; }
  explicit operator bool() const { return m_movie != nullptr; }
  OSErr openErr() const { return m_openErr; }
  OSErr newErr() const { return m_newErr; }
  Media FirstMedia(OSType type, Track* trackOut = nullptr) const { return test::FirstMedia(m_movie, type, trackOut); }

 private:
  int16_t m_ref = 0;
  Movie m_movie = nullptr;
  OSErr m_openErr = noErr;
  OSErr m_newErr = noErr;
};

}  // namespace vxqt::test
