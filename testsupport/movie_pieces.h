// A movie ffmpeg wrote, taken apart so that tests can build other movies of
// its pieces: the first video track's sample description entry and the bytes
// of its first samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/atom_builder.h"

namespace vxqt::test {

struct VideoPieces {
  Atom entry{"none"};                         // the 'stsd' entry as written
  std::vector<std::vector<uint8_t>> samples;  // in decode order
  uint32_t timeScale = 0;
  std::vector<TimeRun> durations;           // 'stts'
  std::vector<TimeRun> compositionOffsets;  // 'ctts', when written
  std::vector<uint32_t> syncSamples;        // 'stss', when written (1-based)
};

// The first video track of `path` (a movie with its 'moov' whole and plain
// 32-bit chunk offsets, as ffmpeg writes short ones); up to `maxSamples`
// samples. False when the file is not laid out so.
bool TakeVideoPieces(const std::string& path, VideoPieces* out, size_t maxSamples = SIZE_MAX);

// An AAC stream's ADTS frames (headers included) appended to the track as
// samples: their bytes and sizes. False when it holds none.
bool TakeAdtsFrames(const std::vector<uint8_t>& adts, TrackSpec* t);

// Movies whose structure makes decoders start over often, of those pieces:
// the video track (shown width x height) with two equal descriptions taking
// turns sample by sample,
// and a stereo 44.1 kHz sound track of ADTS frames played through `edits`
// edits of `frames` frames each at media times jumping about the stream
// (the same ones each time: a fixed seed).
MovieSpec DescriptionPerSampleMovie(const VideoPieces& video, double width, double height);
MovieSpec JumpingEditsMovie(const std::vector<uint8_t>& adts, uint32_t edits, uint32_t frames);

}  // namespace vxqt::test
