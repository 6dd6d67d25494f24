// QuickTime channel layouts ('chan' atoms, AudioChannelLayout records) and
// their meaning for libswresample.
#pragma once

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <cstdint>
#include <span>
#include <vector>

namespace vxqt::engine::decode {

// A layout as QuickTime states it: tag, bitmap and channel labels (empty
// when only the tag or the bitmap says it).
struct QtLayout {
  uint32_t tag = 0;
  uint32_t bitmap = 0;
  std::vector<uint32_t> labels;
  std::vector<uint32_t> flags;
  std::vector<float> coords;  // three per description
};

// From a 'chan' atom's payload (version and flags first, big-endian fields).
bool ParseChanAtom(std::span<const uint8_t> payload, QtLayout* out);
// From an AudioChannelLayout record in memory (native-endian fields).
bool ParseLayoutRecord(const void* data, size_t size, QtLayout* out);
// The record's bytes (12 + 20 per description), native-endian.
std::vector<uint8_t> LayoutRecord(const QtLayout& layout);
// The layout QuickTime derives from a bare channel count, with descriptions,
// in the order libavcodec's decoders deliver channels.
QtLayout DefaultLayout(int channels);

// The channel labels the layout stands for, in channel order: its
// descriptions, else its bitmap, else its tag. Empty when not known.
std::vector<uint32_t> LayoutLabels(const QtLayout& layout);

// A set of channels in libswresample's terms: a native-order layout plus,
// when the channels are stored in another order, where each native channel
// sits (map[i] = stored index of the i-th native channel).
struct SwrLayout {
  AVChannelLayout layout{};
  std::vector<int> map;  // empty: stored in native order
  SwrLayout() = default;
  SwrLayout(const SwrLayout&) = delete;
  SwrLayout& operator=(const SwrLayout&) = delete;
  ~SwrLayout() { av_channel_layout_uninit(&layout); }
};
// From labels for `channels` channels; falls back to libavutil's default
// layout for the count when the labels are missing, repeat or do not fit.
void ToSwrLayout(const std::vector<uint32_t>& labels, int channels, SwrLayout* out);

}  // namespace vxqt::engine::decode
