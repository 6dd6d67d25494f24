// Channel layouts as the extraction reports them, expanded to one label per
// channel, and the speaker map that audio production reorders by.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxqt::movie {

constexpr uint32_t kMaxLayoutChannels = 256;

struct ChannelList {
  uint32_t count = 0;      // channels the layout describes
  bool counted = false;    // false: the layout gave no channel count
  bool named = false;      // labels[] say which speaker each channel is
  bool fromDescriptions = false;
  uint32_t stored = 0;     // labels kept (at most kMaxLayoutChannels)
  uint32_t labels[kMaxLayoutChannels] = {};
};

// Reads an AudioChannelLayout of `size` bytes. Channel descriptions, when
// there are any, are taken as they stand (never more than the bytes hold);
// otherwise the tag, or the bitmap, is expanded to its channels in the order
// it defines. False for a block too short for the layout's head.
bool ExpandChannelLayout(const uint8_t* bytes, size_t size, ChannelList* out);

// Speaker labels that have a bit in a wave format's channel mask.
constexpr uint32_t kMaskSpeakers = 18;

// How audio production puts each extracted frame into the sample.
enum class FrameOrder : uint8_t {
  kAsExtracted,  // the extraction's own order
  kSpeakers,     // four to six channels: by the speaker indexes
  kMask,         // by SpeakerMap::order
};

struct SpeakerMap {
  int32_t index[6] = {};  // left, right, centre, LFE, left and right surround
  uint32_t mask = 0;
  FrameOrder frameOrder = FrameOrder::kAsExtracted;
  // With kMask: output channel k of each frame is source channel order[k].
  uint16_t order[kMaxLayoutChannels] = {};
};

// The speaker map for `channels` output channels. Labels name the speakers.
// Four to six channels whose labels are exactly the speakers of their fixed
// order (L R Ls Rs; L R C Ls Rs; L R C LFE Ls Rs) are reordered by the
// indexes. Any other named layout goes out in the order of the mask's bits,
// label L (1-18) being bit L - 1 and, beside a rear surround pair, the
// surrounds 5 and 6 the side bits; channels that name no speaker (or one
// already taken) follow in the extraction's order, outside the mask. A
// layout that names no speaker at all maps channel i to the i-th speaker of
// the output order.
SpeakerMap MapSpeakers(const ChannelList* layout, int32_t channels);

}  // namespace vxqt::movie
