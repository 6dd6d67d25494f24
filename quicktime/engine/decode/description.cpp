#include "quicktime/engine/decode/description.h"

#include <cstring>

namespace vxqt::decode {

namespace {
constexpr size_t kImageFixed = 86;
constexpr size_t kSoundV0 = 36;
constexpr size_t kSoundV1 = 52;
constexpr size_t kSoundV2 = 72;
}  // namespace

std::optional<std::span<const uint8_t>> AtomList::Find(uint32_t type) const {
  size_t pos = 0;
  while (bytes_.size() - pos >= 8) {
    uint64_t size = ReadBe32(&bytes_[pos]);
    uint32_t t = ReadBe32(&bytes_[pos + 4]);
    size_t header = 8;
    if (size == 0) {
      // A zero size ends the list (QuickTime's terminator atom); a zero-sized
      // atom of a real type reaches to the end.
      if (t == 0) return std::nullopt;
      size = bytes_.size() - pos;
    } else if (size == 1) {
      if (bytes_.size() - pos < 16) return std::nullopt;
      size = (uint64_t(ReadBe32(&bytes_[pos + 8])) << 32) | ReadBe32(&bytes_[pos + 12]);
      header = 16;
    }
    if (size < header || size > bytes_.size() - pos) return std::nullopt;
    if (t == type) return bytes_.subspan(pos + header, size_t(size) - header);
    pos += size_t(size);
  }
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> AtomList::FindDeep(uint32_t type) const {
  if (auto hit = Find(type)) return hit;
  if (auto wave = Find(FourCC("wave"))) return AtomList(*wave).Find(type);
  return std::nullopt;
}

std::optional<ImageDescriptionInfo> ParseImageDescription(std::span<const uint8_t> bytes) {
  if (bytes.size() < kImageFixed) return std::nullopt;
  ImageDescriptionInfo info;
  const uint8_t* p = bytes.data();
  info.format = ReadBe32(p + 4);
  info.width = int16_t(ReadBe16(p + 32));
  info.height = int16_t(ReadBe16(p + 34));
  info.depth = int16_t(ReadBe16(p + 82));
  info.clutId = int16_t(ReadBe16(p + 84));
  // The description's own size may be smaller than the bytes handed in; the
  // extensions end at whichever comes first.
  size_t end = ReadBe32(p);
  if (end < kImageFixed || end > bytes.size()) end = bytes.size();
  info.extensions = bytes.subspan(kImageFixed, end - kImageFixed);
  return info;
}

std::optional<SoundDescriptionInfo> ParseSoundDescription(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSoundV0) return std::nullopt;
  SoundDescriptionInfo info;
  const uint8_t* p = bytes.data();
  info.format = ReadBe32(p + 4);
  info.version = ReadBe16(p + 16);
  info.channels = ReadBe16(p + 24);
  info.sampleSize = ReadBe16(p + 26);
  info.compressionId = int16_t(ReadBe16(p + 28));
  info.sampleRate = ReadBe32(p + 32) / 65536.0;
  size_t fixed = kSoundV0;
  if (info.version == 1) {
    if (bytes.size() < kSoundV1) return std::nullopt;
    info.samplesPerPacket = ReadBe32(p + 36);
    info.bytesPerPacket = ReadBe32(p + 40);
    info.bytesPerFrame = ReadBe32(p + 44);
    info.bytesPerSample = ReadBe32(p + 48);
    fixed = kSoundV1;
  } else if (info.version == 2) {
    if (bytes.size() < kSoundV2) return std::nullopt;
    uint64_t rateBits = (uint64_t(ReadBe32(p + 40)) << 32) | ReadBe32(p + 44);
    std::memcpy(&info.sampleRate, &rateBits, sizeof rateBits);
    info.channels = int(ReadBe32(p + 48));
    info.bitsPerChannel = ReadBe32(p + 56);
    info.lpcmFlags = ReadBe32(p + 60);
    info.constBytesPerPacket = ReadBe32(p + 64);
    info.constFramesPerPacket = ReadBe32(p + 68);
    info.sampleSize = int(info.bitsPerChannel);
    fixed = ReadBe32(p + 36);  // size of the struct without extensions
    if (fixed < kSoundV2 || fixed > bytes.size()) fixed = kSoundV2;
  }
  size_t end = ReadBe32(p);
  if (end < fixed || end > bytes.size()) end = bytes.size();
  info.extensions = bytes.subspan(fixed, end - fixed);
  return info;
}

}  // namespace vxqt::decode
