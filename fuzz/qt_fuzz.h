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
#include <vector>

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
  // The file holds `prefix`, then the input.
  FuzzMovie(const uint8_t* data, size_t size, const std::vector<uint8_t>& prefix = {}) {
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (!f) std::abort();
    if (!prefix.empty() && std::fwrite(prefix.data(), 1, prefix.size(), f) != prefix.size()) std::abort();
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

// Every question the movie object asks of a movie's structure (tracks,
// media, sample descriptions and their extensions, sample times) and raw
// sample reads by media time.
inline void AskAboutStructure(Movie movie) {
  GetMovieTimeScale(movie);
  const TimeValue duration = GetMovieDuration(movie);
  Rect box{};
  GetMovieBox(movie, &box);

  const int32_t tracks = GetMovieTrackCount(movie);
  for (int32_t i = 1; i <= tracks && i <= 64; ++i) {
    Track track = GetMovieIndTrack(movie, i);
    GetTrackID(track);
    GetTrackEnabled(track);
    Media media = GetTrackMedia(track);
    OSType type = 0;
    GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    GetMediaTimeScale(media);
    const TimeValue mediaDuration = GetMediaDuration(media);
    const int32_t descs = GetMediaSampleDescriptionCount(media);
    Handle desc = NewHandle(0);
    for (int32_t d = 1; d <= descs && d <= 8; ++d) {
      GetMediaSampleDescription(media, d, reinterpret_cast<SampleDescriptionHandle>(desc));
      if (type == SoundMediaType) {
        Handle wave = NewHandle(0);
        GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(desc), &wave, kSoundDescExtWave);
        DisposeHandle(wave);
      }
    }
    DisposeHandle(desc);

    // Raw samples by media time, as the converter feed reads them.
    Handle sample = NewHandle(0);
    TimeValue t = 0;
    for (int n = 0; n < 8 && t < mediaDuration; ++n) {
      int32_t bytes = 0, count = 0;
      TimeValue sampleTime = 0, perSample = 0;
      if (GetMediaSample(media, sample, 1 << 20, &bytes, t, &sampleTime, &perSample, nullptr, nullptr, 0, &count,
                         nullptr) != noErr)
        break;
      // In 64 bits: a table may claim a duration and a count whose product
      // no TimeValue holds.
      const int64_t next = int64_t(sampleTime) + int64_t(perSample > 0 ? perSample : 1) * (count > 0 ? count : 1);
      if (next <= t || next > INT32_MAX) break;
      t = TimeValue(next);
    }
    DisposeHandle(sample);
  }

  // Sample times from the tables, the way the video pin steps.
  OSType vide = VideoMediaType;
  TimeValue t = 0;
  for (int n = 0; n < 64; ++n) {
    TimeValue next = -1, length = 0;
    GetMovieNextInterestingTime(movie, nextTimeMediaSample | (n == 0 ? nextTimeEdgeOK : 0), 1, &vide, t, 0x10000,
                                &next, &length);
    if (next < 0 || next <= t) break;
    t = next;
  }
  if (duration > 0) {
    TimeValue next = -1;
    GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, duration / 2, 0x10000, &next, nullptr);
    GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, duration - 1, 0x10000, &next, nullptr);
  }
}

}  // namespace vxqt::fuzz
