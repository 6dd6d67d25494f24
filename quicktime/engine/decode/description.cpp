/*
 * Hands raw description bytes to the engine's parser and copies the fields it fills into the
 * decoders' own structs. AtomList keeps only a view of its bytes, so they must outlive it.
 */
#include "quicktime/engine/decode/description.h"

#include "quicktime/engine/parse/descriptions.h"

namespace vxqt::engine::decode {

std::optional<std::span<const uint8_t>> AtomList::Find(uint32_t type) const {
  return engine::parse::FindListAtom(m_bytes, type);
}

std::optional<std::span<const uint8_t>> AtomList::FindDeep(uint32_t type) const {
  // A match at this level wins over one inside 'wave', and a 'wave' nested in that 'wave' is not
  // entered.
  if (auto hit = Find(type)) return hit;
  if (auto wave = Find(FourCC("wave"))) return AtomList(*wave).Find(type);
  return std::nullopt;
}

std::optional<ImageDescriptionInfo> ParseImageDescription(std::span<const uint8_t> bytes) {
  engine::parse::ImageFields f;
  ImageDescriptionInfo info;
  // The extensions go straight into info, but a failed read discards info whole, so no half-filled
  // result gets out.
  if (!engine::parse::ReadImageDescription(bytes, &f, &info.extensions).ok()) return std::nullopt;
  info.format = f.format;
  info.width = f.width;
  info.height = f.height;
  info.depth = f.depth;
  info.clutId = f.clutId;
  return info;
}

std::optional<SoundDescriptionInfo> ParseSoundDescription(std::span<const uint8_t> bytes) {
  engine::parse::SoundFields f;
  SoundDescriptionInfo info;
  if (!engine::parse::ReadSoundDescription(bytes, &f, &info.extensions).ok()) return std::nullopt;
  info.format = f.format;
  info.version = f.version;
  info.channels = int(f.channels);
  info.sampleSize = int(f.sampleSize);
  info.compressionId = f.compressionId;
  info.sampleRate = f.sampleRate;
  // Copied whatever the version is: the caller must go by info.version before using these.
  info.samplesPerPacket = f.samplesPerPacket;
  info.bytesPerPacket = f.bytesPerPacket;
  info.bytesPerFrame = f.bytesPerFrame;
  info.bytesPerSample = f.bytesPerSample;
  info.lpcmFlags = f.formatFlags;
  info.bitsPerChannel = f.bitsPerChannel;
  info.constBytesPerPacket = f.constBytesPerPacket;
  info.constFramesPerPacket = f.constFramesPerPacket;
  return info;
}

}  // namespace vxqt::engine::decode
