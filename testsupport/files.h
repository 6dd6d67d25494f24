// Whole files read in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxqt::test {

// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);

}  // namespace vxqt::test
