/*
 * Tests a track by doing the real work on its first sample's description: the description is
 * mapped to a codec choice, a decoder is opened with that choice, and the first step that fails
 * becomes the returned sentence. No sample is decoded.
 */
#include "quicktime/engine/decode/decodable.h"

#include "quicktime/engine/decode/codec_decoder.h"
#include "quicktime/engine/decode/codec_map.h"
#include "quicktime/engine/decode/sound_decoder.h"

namespace vxqt::engine::decode {

namespace {

// Reads from the high byte down, so 0x61766331 gives "avc1"; bytes outside printable ASCII become
// '?'.
std::string FourCCText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((code >> shift) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return text;
}

// Opens a video decoder on one thread, without the frame threads playing
// starts: what a refused configuration shows at once.
class VideoOpenCheck final : public CodecDecoder {
 public:
  static bool Opens(const VideoCodecChoice& c, int width, int height) {
    CodecContextPtr ctx = NewContext(c.id, c.codecTag, c.bitsPerCodedSample, c.extradata);
    if (!ctx) return false;
    ctx->thread_count = 1;
    // Set before opening, since some decoders need the container's picture size to initialise.
    ctx->width = width;
    ctx->height = height;
    return Open(std::move(ctx)) != nullptr;
  }
};

}  // namespace

std::string WhyTrackCannotDecode(const TrackModel& track) {
  if (!track.IsVideo() && !track.IsSound()) return {};
  if (track.descriptions.empty()) return "no sample description";
  // Indices count from 1: an empty list means the first description, and 0 must be refused before
  // index - 1 is used.
  const size_t index = track.samples.descIndex.empty() ? 1 : track.samples.descIndex[0];
  if (index < 1 || index > track.descriptions.size()) return "its first sample names no description";
  const SampleDescriptionModel& d = track.descriptions[index - 1];
  if (d.dataIsExternal) return {};  // a data reference: the track's status says so already
  const std::string code = "'" + FourCCText(d.format) + "'";
  using Kind = SampleDescriptionModel::Kind;
  if (track.IsVideo()) {
    // Checked before mapping, which would return no codec for another kind and so give the "not
    // supported" message instead.
    if (d.kind != Kind::kImage) return "the " + code + " description is cut short";
    const VideoCodecChoice c = MapVideoCodec(d);
    if (c.id == AV_CODEC_ID_NONE) return "codec " + code + " is not supported";
    if (!VideoOpenCheck::Opens(c, d.image.width, d.image.height))
      return "the " + code + " decoder refuses the track's configuration";
    return {};
  }
  if (d.kind != Kind::kSound) return "the " + code + " description is cut short";
  SoundCodecChoice c = MapSoundCodec(d);
  if (c.id == AV_CODEC_ID_NONE) return "codec " + code + " is not supported";
  // Belongs between mapping and Open, as it may replace the sampleRate the decoder is opened with.
  TakeMediaRate(d, track.mediaTimeScale, &c);  // as the track reader does
  SoundDecoder decoder;
  if (!decoder.Open(c)) return "the " + code + " decoder refuses the track's configuration";
  return {};
}

}  // namespace vxqt::engine::decode
