// Bad movies made from good ones: every way a movie file can lie that a
// parser must survive. Each mutation is a name (what it breaks, stable from
// run to run) and the bytes of the broken file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxqt::reliability {

// An atom found in a movie: where it starts, its header and its size.
struct AtomSpan {
  uint64_t offset = 0;
  uint64_t size = 0;  // whole atom
  uint32_t header = 8;  // 8, or 16 with a 64-bit size
  uint32_t type = 0;
  int depth = 0;
};

// The atoms of a file, parents before children, walking the containers a
// movie has (and the entries of 'stsd' as atoms without children). Stops
// quietly where the file stops making sense.
std::vector<AtomSpan> WalkAtoms(const std::vector<uint8_t>& file);

std::string FourText(uint32_t type);

struct Mutation {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Every mutation of one movie, in a fixed order. `label` starts each name;
// `seed` drives the random flips.
std::vector<Mutation> MutationsOf(const std::vector<uint8_t>& file, const std::string& label, uint32_t seed);

}  // namespace vxqt::reliability
