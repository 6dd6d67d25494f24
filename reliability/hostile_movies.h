// Movies made to cost: small files whose tables or headers ask for far more
// memory or time than their bytes justify, built here from the attack
// reports they stand for. Each must end within the bad-input set's bounds.
#pragma once

#include <string>
#include <vector>

namespace vxqt::reliability {

struct HostileMovie {
  std::string name;  // "hostile.<class>-<detail>"
  std::string path;
};

// Writes the set into `dir` (ffmpeg makes the small pictures and sound in
// them); empty when ffmpeg could not.
std::vector<HostileMovie> MakeHostileMovies(const std::string& dir);

}  // namespace vxqt::reliability
