// What the engine fuzzers share: QuickTime started once per process through
// the client (which loads the engine beside the fuzzer), and each input
// written to a file of this process and opened as a movie, the way the movie
// object opens one.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quicktime/QuickTime.h"

namespace vxqt::fuzz {

// Starts QuickTime for the life of the process; `extraction` false makes the
// engine answer movie audio extraction with -2126 (the converter path).
inline void StartQuickTime(bool extraction) {
  setenv("VXQT_AUDIO_EXTRACTION", extraction ? "1" : "0", 1);
  if (InitializeQTML(kInitializeQTMLUseGDIFlag) != noErr || EnterMovies() != noErr) {
    std::fprintf(stderr, "fuzz: QuickTime did not start (is libvxquicktime.so beside the fuzzer?)\n");
    std::abort();
  }
}

// The file each input goes through, one per process so parallel jobs of
// libFuzzer never share it.
inline const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vxqt-fuzz-" + std::to_string(getpid()) + ".mov";
  }();
  return path;
}

// An input opened as a movie; movie() is null when the engine refused it.
class FuzzMovie {
 public:
  FuzzMovie(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    FSSpec spec{};
    std::string path = InputPath();
    NativePathNameToFSSpec(path.data(), &spec, 0);
    if (OpenMovieFile(&spec, &ref_, fsRdPerm) != noErr) return;
    int16_t resId = 0;
    if (NewMovieFromFile(&movie_, ref_, &resId, nullptr, newMovieActive, nullptr) != noErr) movie_ = nullptr;
  }
  ~FuzzMovie() {
    if (movie_) DisposeMovie(movie_);
    if (ref_) CloseMovieFile(ref_);
  }
  FuzzMovie(const FuzzMovie&) = delete;
  FuzzMovie& operator=(const FuzzMovie&) = delete;
  Movie movie() const { return movie_; }

  // The first track whose media has this handler type, or null.
  Media FirstMedia(OSType type) const {
    const int32_t count = GetMovieTrackCount(movie_);
    for (int32_t i = 1; i <= count && i <= 256; ++i) {
      Media m = GetTrackMedia(GetMovieIndTrack(movie_, i));
      OSType t = 0;
      GetMediaHandlerDescription(m, &t, nullptr, nullptr);
      if (m && t == type) return m;
    }
    return nullptr;
  }

 private:
  int16_t ref_ = 0;
  Movie movie_ = nullptr;
};

}  // namespace vxqt::fuzz
