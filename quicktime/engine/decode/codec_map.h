// From a sample description (format code plus extension atoms) to what
// libavcodec needs to open a decoder for it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <span>
#include <vector>

#include "quicktime/engine/core/model.h"

namespace vxqt::engine::decode {

struct VideoCodecChoice {
  AVCodecID id = AV_CODEC_ID_NONE;
  uint32_t codecTag = 0;  // libavcodec's little-endian tag of the format code
  int bitsPerCodedSample = 0;
  std::vector<uint8_t> extradata;
  // From a 'colr' extension: what decoders that do not say it themselves
  // leave their frames with (AVColor* values; unspecified when absent).
  int colorPrimaries = 2, colorTransfer = 2, colorMatrix = 2;
  bool fullRange = false;
  // Indexed pictures (depths 1 to 8, greys 33 to 40): 256 entries 0xAARRGGBB,
  // the description's colour table or QuickTime's default for the depth.
  std::vector<uint32_t> palette;
  // Equal choices set a decoder up alike: one opened for either decodes both.
  bool operator==(const VideoCodecChoice&) const = default;
};

// How a sound's media samples divide into decoder packets.
enum class SoundPacking {
  kPcm,       // fixed-size frames; any whole number of them is a packet
  kConstant,  // fixed packets of bytesPerPacket bytes for framesPerPacket frames
  kVariable,  // one media sample is one packet, sizes from the sample table
};

struct SoundCodecChoice {
  AVCodecID id = AV_CODEC_ID_NONE;
  uint32_t codecTag = 0;
  int channels = 0;
  int sampleRate = 0;
  int bitsPerCodedSample = 0;
  int blockAlign = 0;
  SoundPacking packing = SoundPacking::kVariable;
  uint32_t bytesPerPacket = 0;   // per packet of all channels (kPcm: one frame)
  uint32_t framesPerPacket = 0;  // kPcm: 1
  // kConstant: the decoder takes many packets at a time (block codecs); else one each.
  bool joinPackets = true;
  // What the source calls its sample size, the bits a converter writes out.
  int sourceBits = 16;
  std::vector<uint8_t> extradata;
  bool operator==(const SoundCodecChoice&) const = default;
};

// Both take a description of the kind they map (an image's, a sound's) and
// return a choice with id AV_CODEC_ID_NONE when nothing decodes it (or no
// decoder is installed for it).
VideoCodecChoice MapVideoCodec(const engine::SampleDescriptionModel& desc);

// `waveParams`: decompression parameters handed in separately (the contents
// of a 'wave' extension), searched before the description's own extensions.
SoundCodecChoice MapSoundCodec(const engine::SampleDescriptionModel& desc, std::span<const uint8_t> waveParams = {});

// The media's time scale where the choice has no rate, or where a 16.16
// rate field (versions 0 and 1) could not hold the rate: writers that store
// 65536 Hz or more there anyway leave its low 16 bits (96 kHz reads as
// 30464), and the time scale, one unit a frame, is the whole rate.
void TakeMediaRate(const engine::SampleDescriptionModel& desc, int64_t mediaTimeScale, SoundCodecChoice* c);

}  // namespace vxqt::engine::decode
