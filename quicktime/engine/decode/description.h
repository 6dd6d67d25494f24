// Sample descriptions as the decoders see them: the fixed fields read from
// the description's own big-endian bytes (exactly what GetMediaSampleDescription
// hands out), and the extension atoms that follow them. Reading from the bytes
// keeps the codec layer independent of how the parser stores its records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vxqt::decode {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

inline uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t ReadBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// A list of atoms (size, type, payload) cut to its bytes; a sloppy size ends
// the walk instead of reading past the list.
class AtomList {
 public:
  explicit AtomList(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Payload of the first atom of this type, searched one level deep.
  std::optional<std::span<const uint8_t>> Find(uint32_t type) const;
  // Searched here and inside 'wave' atoms (QuickTime nests codec atoms there).
  std::optional<std::span<const uint8_t>> FindDeep(uint32_t type) const;

 private:
  std::span<const uint8_t> bytes_;
};

struct ImageDescriptionInfo {
  uint32_t format = 0;
  int width = 0;
  int height = 0;
  int depth = 0;
  int clutId = -1;
  std::span<const uint8_t> extensions;  // atoms after the 86 fixed bytes (and a colour table)
};

struct SoundDescriptionInfo {
  uint32_t format = 0;
  int version = 0;
  int channels = 0;
  int sampleSize = 0;
  int compressionId = 0;
  double sampleRate = 0;
  // Version 1: what a media sample (a packet) holds.
  uint32_t samplesPerPacket = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t bytesPerSample = 0;
  // Version 2.
  uint32_t lpcmFlags = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t constBytesPerPacket = 0;
  uint32_t constFramesPerPacket = 0;
  std::span<const uint8_t> extensions;
};

// Both take the whole description (its 4-byte size and format included).
std::optional<ImageDescriptionInfo> ParseImageDescription(std::span<const uint8_t> bytes);
std::optional<SoundDescriptionInfo> ParseSoundDescription(std::span<const uint8_t> bytes);

}  // namespace vxqt::decode
