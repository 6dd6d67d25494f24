// Sample descriptions as the decoders see them: the fixed fields read from
// the description's own big-endian bytes (exactly what GetMediaSampleDescription
// hands out), and the extension atoms that follow them. An adapter of the
// engine's one description parser (parse/descriptions.h), so the codec layer
// reads the same fields the movie parser does without depending on how the
// model stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quicktime/engine/core/fourcc.h"
#include "quicktime/engine/parse/reader.h"

namespace vxqt::engine::decode {

// Big-endian fields of atoms whose length the caller has checked.
inline uint32_t ReadBe32(const uint8_t* p) { return engine::parse::LoadBe32(p); }
inline uint16_t ReadBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// A list of atoms (size, type, payload) cut to its bytes, walked by the
// engine's atom walker: a sloppy size ends the walk instead of reading past
// the list.
class AtomList {
 public:
  explicit AtomList(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
  // Payload of the first atom of this type, searched one level deep.
  std::optional<std::span<const uint8_t>> Find(uint32_t type) const;
  // Searched here and inside 'wave' atoms (QuickTime nests codec atoms there).
  std::optional<std::span<const uint8_t>> FindDeep(uint32_t type) const;

 private:
  std::span<const uint8_t> m_bytes;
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

// Both take the whole description (its 4-byte size and format included);
// none when its fixed fields are cut short or impossible.
std::optional<ImageDescriptionInfo> ParseImageDescription(std::span<const uint8_t> bytes);
std::optional<SoundDescriptionInfo> ParseSoundDescription(std::span<const uint8_t> bytes);

}  // namespace vxqt::engine::decode
