// Shared helpers of the movie object's tests: the real engine from this
// build, movies made by ffmpeg or built atom by atom, and an open movie
// object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"
#include "testsupport/atom_builder.h"
#include "testsupport/ffmpeg_fixture.h"

namespace vxqt::movie_test {

using MoviePtr = std::unique_ptr<CQTMovie>;

// Points the client at this build's engine (before the first start).
void UseEngine();

std::u16string Wide(const std::string& text);

// A movie object with property 1 set to `downmix`, opened on `path`;
// *hr gets Open's result.
MoviePtr OpenMovie(const std::string& path, HRESULT* hr = nullptr, int32_t downmix = 1);

// Sets an environment variable for the life of the object. The engine reads
// VXQT_AUDIO_EXTRACTION when it starts, that is at the first open while no
// other movie object holds QuickTime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_had = false;
};

// A video track of `count` 'raw ' 24-bit samples of `w` × `h`, each `step`
// units long, in media scale `scale`.
test::TrackSpec RawVideoTrack(uint16_t w, uint16_t h, uint32_t scale, uint32_t count, int32_t step);

// A sound track of interleaved little-endian 16-bit PCM ('sowt'), one frame
// per sample; `frames` frames of `channels` channels at `rate`; optional
// 'chan' extension.
test::TrackSpec PcmSoundTrack(int channels, uint32_t rate, uint32_t frames, const std::vector<uint8_t>& data,
                              const std::vector<test::Atom>& extensions = {});

// Runs every audio block of the movie into one byte string (capacity one
// second each); the blocks' sizes and stamps go to the vectors when given.
struct AudioRun {
  std::vector<uint8_t> bytes;
  std::vector<LONG> sizes;
  std::vector<REFERENCE_TIME> starts;
  std::vector<REFERENCE_TIME> stops;
};
AudioRun ReadAllAudio(CQTMovie* movie, LONG capacity = 0, int maxBlocks = 100000);

}  // namespace vxqt::movie_test
