// Four-character codes: 32-bit values with the first letter in the most
// significant byte. The one helper every part of the engine uses.
#pragma once

#include <cstdint>
#include <string>

namespace vxqt {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// "abcd", with '?' for bytes that are not printable.
std::string FourCCString(uint32_t code);

}  // namespace vxqt
