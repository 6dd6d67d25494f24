// What the engine fuzzers share: QuickTime started once a process through
// the client with this build's engine (the tests' session), and each input
// put in a file of this process, which the tests' opener opens as the movie
// object opens a movie.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quicktime/QuickTime.h"
#include "testsupport/qt_session.h"

namespace vxqt::fuzz {

using test::FirstMedia;
using test::OpenedMovie;

// Starts QuickTime for the life of the process; `extraction` false makes the
// engine answer movie audio extraction with -2126 (the converter path).
// A video decoder gets two threads unless VXQT_DECODE_THREADS says
// otherwise: an input is a few frames, and a thread pool a CPU, made again
// for every input, cost more than the frames; two is the fewest with which
// the renderer still decodes ahead on a thread of its own.
inline void StartQuickTime(bool extraction) {
  setenv("VXQT_DECODE_THREADS", "2", /*overwrite=*/0);
  static const test::QtSession* session = new test::QtSession(extraction);  // never ended
  if (!session->ok()) {
    std::fprintf(stderr, "fuzz: QuickTime did not start (is libvxquicktime.so in the build's bin folder?)\n");
    std::abort();
  }
}

// The file each input goes through: a file in memory of this process alone
// (parallel jobs never share it, and no input touches the disk), named by
// its descriptor.
struct InputFile {
  int fd = -1;
  std::string path;
};
inline const InputFile& Input() {
  static const InputFile file = [] {
    InputFile f;
    f.fd = memfd_create("vxqt-fuzz-input", MFD_CLOEXEC);
    if (f.fd < 0) {
      std::perror("fuzz: memfd_create");
      std::abort();
    }
    f.path = "/proc/self/fd/" + std::to_string(f.fd);
    return f;
  }();
  return file;
}

// Makes the input file hold `prefix`, then the input; returns its path.
inline const std::string& WriteInput(const uint8_t* data, size_t size, const std::vector<uint8_t>& prefix = {}) {
  const InputFile& f = Input();
  if (ftruncate(f.fd, off_t(prefix.size() + size)) != 0) std::abort();
  if (!prefix.empty() && pwrite(f.fd, prefix.data(), prefix.size(), 0) != ssize_t(prefix.size())) std::abort();
  if (size && pwrite(f.fd, data, size, off_t(prefix.size())) != ssize_t(size)) std::abort();
  return f.path;
}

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
