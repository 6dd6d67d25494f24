// Helpers for tests that go through the client and the real engine.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "quicktime/QuickTime.h"

namespace vxqt::test {

// Starts QuickTime for the test's lifetime.
class QTSession {
 public:
  QTSession() {
    started_ = InitializeQTML(kInitializeQTMLUseGDIFlag) == noErr;
    if (started_) EnterMovies();
  }
  ~QTSession() {
    if (started_) {
      ExitMovies();
      TerminateQTML();
    }
  }
  bool ok() const { return started_; }

 private:
  bool started_ = false;
};

// An opened movie, released on destruction.
class OpenedMovie {
 public:
  explicit OpenedMovie(const std::string& path) {
    FSSpec spec{};
    std::string copy = path;
    NativePathNameToFSSpec(copy.data(), &spec, 0);
    openErr_ = OpenMovieFile(&spec, &ref_, fsRdPerm);
    if (openErr_ != noErr) return;
    int16_t resId = 0;
    newErr_ = NewMovieFromFile(&movie_, ref_, &resId, nullptr, newMovieActive, nullptr);
  }
  ~OpenedMovie() {
    if (movie_) DisposeMovie(movie_);
    if (ref_) CloseMovieFile(ref_);
  }
  OpenedMovie(const OpenedMovie&) = delete;
  OpenedMovie& operator=(const OpenedMovie&) = delete;

  Movie movie() const { return movie_; }
  OSErr openErr() const { return openErr_; }
  OSErr newErr() const { return newErr_; }
  // The first track of a media type (nullptr when none).
  Media FirstMedia(OSType type, Track* trackOut = nullptr) const {
    for (int32_t i = 1; i <= GetMovieTrackCount(movie_); ++i) {
      Track t = GetMovieIndTrack(movie_, i);
      Media m = GetTrackMedia(t);
      OSType mt = 0;
      GetMediaHandlerDescription(m, &mt, nullptr, nullptr);
      if (mt == type) {
        if (trackOut) *trackOut = t;
        return m;
      }
    }
    return nullptr;
  }

 private:
  Movie movie_ = nullptr;
  int16_t ref_ = 0;
  OSErr openErr_ = noErr;
  OSErr newErr_ = noErr;
};

}  // namespace vxqt::test
