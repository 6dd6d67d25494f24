// Movies made to cost: small files whose tables or headers ask for far more
// memory or time than their bytes justify, built here from the attack
// reports they stand for. Each must end within the bad-input set's bounds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/atom_builder.h"

namespace vxqt::reliability {

struct HostileMovie {
  std::string name;  // "hostile.<class>-<detail>"
  std::string path;
};

// Writes the set into `dir` (ffmpeg makes the small pictures and sound in
// them); empty when ffmpeg could not.
std::vector<HostileMovie> MakeHostileMovies(const std::string& dir);

// Valid movies whose work is real and large ("heavy.<class>-<detail>"): a
// box of 4096 x 4096 over 2,000 small pictures, 100,000 pictures in one
// chunk, 2,000 repeats of a 20-picture edit, frames of DCI 8K. Empty when
// ffmpeg could not.
std::vector<HostileMovie> MakeHeavyMovies(const std::string& dir);

// The movies that demand days of silence or more (hostile_silence.cpp),
// named, as file bytes; `aacSecond` is a second of AAC sound as a track.
std::vector<std::pair<std::string, std::vector<uint8_t>>> SilenceMovies(const test::TrackSpec& aacSecond);

}  // namespace vxqt::reliability
