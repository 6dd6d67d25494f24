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
#include "testsupport/env.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/movie_recipes.h"
#include "testsupport/qt_session.h"
#include "testsupport/track_specs.h"

namespace vxqt::movie_test {

using MoviePtr = std::unique_ptr<CQTMovie>;

// Points the client at this build's engine (before the first start).
using test::UseBuildEngine;

std::u16string Wide(const std::string& text);

// A movie object with property 1 set to `downmix`, opened on `path`;
// *hr gets Open's result.
MoviePtr OpenMovie(const std::string& path, HRESULT* hr = nullptr, int32_t downmix = 1);

// The engine reads VXQT_AUDIO_EXTRACTION when it starts, that is at the
// first open while no other movie object holds QuickTime: set it with
// ScopedEnv before that.
using test::ScopedEnv;

using test::PcmSoundTrack;
using test::RawVideoTrack;

// Movies ffmpeg makes (their paths; empty when ffmpeg failed): 96 × 64
// Animation at 30 frames a second for one second, time scales 600; and a
// 440 Hz stereo 16-bit PCM tone at 44.1 kHz for 2.5 seconds, movie scale 600.
std::string QtrleMovie600();
std::string StereoPcm44100();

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
