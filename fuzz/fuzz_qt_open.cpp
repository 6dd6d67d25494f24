// The engine's open path: parse, then every question the movie object asks
// of a movie's structure (tracks, media, sample descriptions and their
// extensions, sample times) and raw sample reads by media time.
#include <cstddef>
#include <cstdint>

#include "fuzz/qt_fuzz.h"

using vxqt::fuzz::FuzzMovie;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxqt::fuzz::StartQuickTime(/*extraction=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMovie fm(data, size);
  Movie movie = fm.movie();
  if (!movie) return 0;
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
  return 0;
}
