/*
 * Reads a whole file through stream iterators, in binary mode so that no byte is translated.
 */
#include "testsupport/files.h"

#include <fstream>
#include <iterator>

namespace vxqt::test {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vxqt::test
