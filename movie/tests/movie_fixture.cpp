/*
 * Makes source movies with ffmpeg, opens a movie object on a path, and drains its audio into one
 * run. OpenMovie selects this build's engine before the object exists and sets the mix-down before
 * Open runs, so the set-up already sees it.
 */
#include "movie/tests/movie_fixture.h"

namespace vxqt::movie_test {

// Each byte becomes one UTF-16 unit without UTF-8 decoding, so only ASCII paths come through
// unchanged.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

MoviePtr OpenMovie(const std::string& path, HRESULT* hr, int32_t downmix) {
  test::UseBuildEngine();
  MoviePtr movie(CQTMovie::Create());
  if (!movie) return movie;
  movie->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &downmix);
  const std::u16string wide = Wide(path);
  const HRESULT result = movie->Open(wide.c_str());
  if (hr != nullptr) *hr = result;
  return movie;
}

std::string QtrleMovie600() {
  return test::MakeMovie("movie_qtrle_600.mov",
                         {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=30:duration=1", "-c:v", "qtrle",
                          "-movie_timescale", "600", "-video_track_timescale", "600"});
}

std::string StereoPcm44100() {
  return test::MakeMovie("movie_pcm_stereo_44100.mov",
                         {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2.5", "-ac", "2",
                          "-c:a", "pcm_s16le", "-movie_timescale", "600"});
}

AudioRun ReadAllAudio(CQTMovie* movie, LONG capacity, int maxBlocks) {
  AudioRun run;
  const LONG bufferSize = capacity > 0 ? capacity : movie->GetAudioBufferSize();
  if (bufferSize <= 0) return run;
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
  for (int i = 0; i < maxBlocks; ++i) {
    LONG size = -1;
    REFERENCE_TIME start = -1, stop = -1;
    // Any result but S_OK ends the run, the end of the sound and an error alike; a failure
    // therefore shows only as a run that is too short.
    if (movie->GetAudioBlock(buffer.data(), bufferSize, &size, &start, &stop) != S_OK) break;
    run.bytes.insert(run.bytes.end(), buffer.begin(), buffer.begin() + size);
    run.sizes.push_back(size);
    run.starts.push_back(start);
    run.stops.push_back(stop);
  }
  return run;
}

}  // namespace vxqt::movie_test
