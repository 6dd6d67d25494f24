// Channel layouts expanded to labels, and the speaker map built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "movie/channel_layout.h"
#include "quicktime/QuickTime.h"

namespace vxqt::movie {
namespace {

std::vector<uint8_t> Layout(uint32_t tag, uint32_t bitmap, const std::vector<uint32_t>& labels,
                            uint32_t claimed = UINT32_MAX) {
  std::vector<uint8_t> bytes(VXQT_AUDIO_CHANNEL_LAYOUT_SIZE(labels.size()));
  const uint32_t count = claimed == UINT32_MAX ? static_cast<uint32_t>(labels.size()) : claimed;
  std::memcpy(bytes.data(), &tag, 4);
  std::memcpy(bytes.data() + 4, &bitmap, 4);
  std::memcpy(bytes.data() + 8, &count, 4);
  for (size_t i = 0; i < labels.size(); ++i) std::memcpy(bytes.data() + 12 + 20 * i, &labels[i], 4);
  return bytes;
}

struct MapCase {
  const char* name;
  std::vector<uint8_t> layout;
  int32_t channels;
  uint32_t count;  // channels the layout describes
  int32_t index[6];  // L R C LFE Ls Rs
  uint32_t mask;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class SpeakerMapping : public testing::TestWithParam<MapCase> {};

TEST_P(SpeakerMapping, IndexesAndMask) {
  const MapCase& c = GetParam();
  ChannelList list;
  ASSERT_TRUE(ExpandChannelLayout(c.layout.data(), c.layout.size(), &list));
  EXPECT_EQ(list.count, c.count);
  const SpeakerMap map = MapSpeakers(&list, c.channels);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(map.index[i], c.index[i]) << "speaker " << i;
  EXPECT_EQ(map.mask, c.mask);
}

constexpr uint32_t L = 1, R = 2, C = 3, LFE = 4, Ls = 5, Rs = 6;

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakerMapping,
    testing::Values(
        // Descriptions as the layout lists them: the map follows the labels.
        MapCase{"descriptions_l_r_ls_rs_c_lfe", Layout(0, 0, {L, R, Ls, Rs, C, LFE}), 6, 6, {0, 1, 4, 5, 2, 3}, 0x3F},
        MapCase{"stereo_descriptions", Layout(kAudioChannelLayoutTag_Stereo, 0, {L, R}), 2, 2, {0, 1, 0, 0, 0, 0}, 0x03},
        // A later description of the same label wins; unknown labels pass.
        MapCase{"repeated_label", Layout(0, 0, {L, L, 999}), 3, 3, {1, 0, 0, 0, 0, 0}, 0x01},
        // Tags alone, as ffmpeg writes them, expand to their channel order.
        MapCase{"tag_5_1_a", Layout(kAudioChannelLayoutTag_MPEG_5_1_A, 0, {}), 6, 6, {0, 1, 2, 3, 4, 5}, 0x3F},
        MapCase{"tag_5_1_d", Layout(kAudioChannelLayoutTag_MPEG_5_1_D, 0, {}), 6, 6, {1, 2, 0, 5, 3, 4}, 0x3F},
        MapCase{"tag_quad", Layout(kAudioChannelLayoutTag_Quadraphonic, 0, {}), 4, 4, {0, 1, 0, 0, 2, 3}, 0x33},
        MapCase{"tag_3_0_b", Layout(kAudioChannelLayoutTag_MPEG_3_0_B, 0, {}), 3, 3, {1, 2, 0, 0, 0, 0}, 0x07},
        // With more than six channels the mask names every speaker it can.
        MapCase{"tag_7_1_a", Layout(kAudioChannelLayoutTag_MPEG_7_1_A, 0, {}), 8, 8, {0, 1, 2, 3, 4, 5}, 0xFF},
        // A bitmap lists its channels in bit order.
        MapCase{"bitmap_quad", Layout(kAudioChannelLayoutTag_UseChannelBitmap, 0x33, {}), 4, 4, {0, 1, 0, 0, 2, 3},
                0x33},
        // Nothing named: channel i is the i-th speaker of the output order.
        MapCase{"discrete_5", Layout(kAudioChannelLayoutTag_DiscreteInOrder | 5, 0, {}), 5, 5, {0, 1, 2, 0, 3, 4},
                0x37},
        MapCase{"nothing_6", Layout(0, 0, {}), 6, 0, {0, 1, 2, 3, 4, 5}, 0x3F},
        // Labels of channels the output does not have are not mapped.
        MapCase{"more_labels_than_channels", Layout(0, 0, {C, L, R, Ls, Rs, LFE, L, R}), 6, 8, {1, 2, 0, 5, 3, 4},
                0x3F}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// Only four to six channels that are exactly their fixed speakers go by the
// speaker indexes. Any other named layout goes out in the order of its mask
// bits, the channels that name no speaker after them; a layout that names
// none keeps its order.
TEST(ChannelLayout, FrameOrderAndMaskForEveryOtherLayout) {
  constexpr uint32_t Lc = kAudioChannelLabel_LeftCenter, Cs = kAudioChannelLabel_CenterSurround,
                     Lsd = kAudioChannelLabel_LeftSurroundDirect, Rsd = kAudioChannelLabel_RightSurroundDirect,
                     Rls = kAudioChannelLabel_RearSurroundLeft, Rrs = kAudioChannelLabel_RearSurroundRight,
                     D0 = kAudioChannelLabel_Discrete_0;
  const struct {
    const char* name;
    std::vector<uint8_t> layout;
    int32_t channels;
    FrameOrder kind;
    std::vector<uint16_t> order;  // with kMask
    uint32_t mask;
  } cases[] = {
      {"3_0_b", Layout(kAudioChannelLayoutTag_MPEG_3_0_B, 0, {}), 3, FrameOrder::kMask, {1, 2, 0}, 0x07},
      {"described_c_r_l", Layout(0, 0, {C, R, L}), 3, FrameOrder::kMask, {2, 1, 0}, 0x07},
      {"7_1_b", Layout(kAudioChannelLayoutTag_MPEG_7_1_B, 0, {}), 8, FrameOrder::kMask, {3, 4, 0, 7, 5, 6, 1, 2},
       0xFF},
      // Beside the rear pair the surrounds are the sides: WAVE puts them last.
      {"7_1_c", Layout(kAudioChannelLayoutTag_MPEG_7_1_C, 0, {}), 8, FrameOrder::kMask, {0, 1, 2, 3, 6, 7, 4, 5},
       0x63F},
      // A speaker named twice: the second channel follows, unmasked.
      {"repeated", Layout(0, 0, {L, L, R}), 3, FrameOrder::kMask, {0, 2, 1}, 0x03},
      {"side_pair_twice", Layout(0, 0, {L, R, Ls, Rs, Rls, Rrs, Lsd, Rsd}), 8, FrameOrder::kMask,
       {0, 1, 4, 5, 2, 3, 6, 7}, 0x633},
      {"unmasked_label_last", Layout(0, 0, {L, R, 999}), 3, FrameOrder::kAsExtracted, {}, 0x03},
      {"discrete_among_named", Layout(0, 0, {L, R, D0, C}), 4, FrameOrder::kMask, {0, 1, 3, 2}, 0x07},
      {"labels_short_of_channels", Layout(0, 0, {C, L}), 3, FrameOrder::kMask, {1, 0, 2}, 0x05},
      // Four to six channels that are not their fixed speakers.
      {"bitmap_3_1", Layout(kAudioChannelLayoutTag_UseChannelBitmap, 0x0F, {}), 4, FrameOrder::kAsExtracted, {},
       0x0F},
      {"described_c_cs_l_r", Layout(0, 0, {C, Cs, L, R}), 4, FrameOrder::kMask, {2, 3, 0, 1}, 0x107},
      {"bitmap_6_0_front", Layout(kAudioChannelLayoutTag_UseChannelBitmap, 0x6C3, {}), 6, FrameOrder::kAsExtracted,
       {}, 0x6C3},
      {"described_5_1_side", Layout(0, 0, {L, R, C, LFE, Lsd, Rsd}), 6, FrameOrder::kAsExtracted, {}, 0x60F},
      {"described_lc_l_r_c", Layout(0, 0, {Lc, L, R, C}), 4, FrameOrder::kMask, {1, 2, 3, 0}, 0x47},
      // Exactly the fixed speakers: the speaker indexes order them.
      {"quad", Layout(kAudioChannelLayoutTag_Quadraphonic, 0, {}), 4, FrameOrder::kSpeakers, {}, 0x33},
      {"described_5_1", Layout(0, 0, {Ls, Rs, L, R, C, LFE}), 6, FrameOrder::kSpeakers, {}, 0x3F},
      // Nothing named: channel i is the i-th speaker of the output order.
      {"discrete_6", Layout(0, 0, {D0, D0 + 1, D0 + 2, D0 + 3, D0 + 4, D0 + 5}), 6, FrameOrder::kSpeakers, {}, 0x3F},
      {"discrete_3", Layout(0, 0, {D0, D0 + 1, D0 + 2}), 3, FrameOrder::kAsExtracted, {}, 0x07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelList list;
    ASSERT_TRUE(ExpandChannelLayout(c.layout.data(), c.layout.size(), &list));
    const SpeakerMap map = MapSpeakers(&list, c.channels);
    EXPECT_EQ(map.frameOrder, c.kind);
    EXPECT_EQ(map.mask, c.mask);
    if (c.kind == FrameOrder::kMask) {
      EXPECT_EQ(std::vector<uint16_t>(map.order, map.order + c.channels), c.order);
    }
  }
}

TEST(ChannelLayout, CountNeverExceedsTheDescriptionsTheBlockHolds) {
  const std::vector<uint8_t> bytes = Layout(0, 0, {L, R}, 1000);
  ChannelList list;
  ASSERT_TRUE(ExpandChannelLayout(bytes.data(), bytes.size(), &list));
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.stored, 2u);
}

TEST(ChannelLayout, BlockShorterThanTheHeadIsRefused) {
  const std::vector<uint8_t> bytes(11, 0);
  ChannelList list;
  EXPECT_FALSE(ExpandChannelLayout(bytes.data(), bytes.size(), &list));
  EXPECT_FALSE(ExpandChannelLayout(nullptr, 100, &list));
}

TEST(ChannelLayout, LayoutThatCountsNothingSaysSo) {
  for (const auto& bytes : {Layout(0, 0, {}), Layout(kAudioChannelLayoutTag_UseChannelBitmap, 0, {})}) {
    ChannelList list;
    ASSERT_TRUE(ExpandChannelLayout(bytes.data(), bytes.size(), &list));
    EXPECT_FALSE(list.counted);
    EXPECT_FALSE(list.named);
  }
}

}  // namespace
}  // namespace vxqt::movie
