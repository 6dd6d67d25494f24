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

struct SpeakerMap {
  int32_t index[6] = {};  // left, right, centre, LFE, left and right surround
  uint32_t mask = 0;
  // Three channels or more than six: when the labels name one distinct
  // masked speaker per channel, the source channel of each output channel
  // in the order of the mask's bits (the order a wave format with a mask
  // promises). Otherwise the extraction's own order goes out.
  bool byMask = false;
  uint8_t maskOrder[kMaskSpeakers] = {};
};

// The speaker map for `channels` output channels. Labels name the speakers;
// a layout that names nothing (or none at all) maps channel i to the i-th
// speaker of the output order. With three channels or more than six the
// mask also carries the other speakers the labels name, and maskOrder puts
// the channels in the order of its bits where the labels allow.
SpeakerMap MapSpeakers(const ChannelList* layout, int32_t channels);

}  // namespace vxqt::movie
