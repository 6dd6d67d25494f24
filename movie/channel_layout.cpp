#include "movie/channel_layout.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "quicktime/QuickTime.h"

namespace vxqt::movie {
namespace {

// Label shorthands for the layout table.
constexpr uint32_t L = kAudioChannelLabel_Left;
constexpr uint32_t R = kAudioChannelLabel_Right;
constexpr uint32_t C = kAudioChannelLabel_Center;
constexpr uint32_t LFE = kAudioChannelLabel_LFEScreen;
constexpr uint32_t Ls = kAudioChannelLabel_LeftSurround;
constexpr uint32_t Rs = kAudioChannelLabel_RightSurround;
constexpr uint32_t Lc = kAudioChannelLabel_LeftCenter;
constexpr uint32_t Rc = kAudioChannelLabel_RightCenter;
constexpr uint32_t Cs = kAudioChannelLabel_CenterSurround;
constexpr uint32_t Rls = kAudioChannelLabel_RearSurroundLeft;
constexpr uint32_t Rrs = kAudioChannelLabel_RearSurroundRight;
constexpr uint32_t Lw = kAudioChannelLabel_LeftWide;
constexpr uint32_t Rw = kAudioChannelLabel_RightWide;
constexpr uint32_t Lt = kAudioChannelLabel_LeftTotal;
constexpr uint32_t Rt = kAudioChannelLabel_RightTotal;
constexpr uint32_t Vhl = kAudioChannelLabel_VerticalHeightLeft;
constexpr uint32_t Vhr = kAudioChannelLabel_VerticalHeightRight;
constexpr uint32_t Tbl = kAudioChannelLabel_TopBackLeft;
constexpr uint32_t Tbr = kAudioChannelLabel_TopBackRight;
constexpr uint32_t HpL = kAudioChannelLabel_HeadphonesLeft;
constexpr uint32_t HpR = kAudioChannelLabel_HeadphonesRight;

struct TagLayout {
  uint32_t tag;
  uint8_t count;
  uint32_t labels[8];
};

// The channel order of each layout tag (Core Audio's definitions).
constexpr TagLayout kTagLayouts[] = {
    {kAudioChannelLayoutTag_Mono, 1, {C}},
    {kAudioChannelLayoutTag_Stereo, 2, {L, R}},
    {kAudioChannelLayoutTag_StereoHeadphones, 2, {HpL, HpR}},
    {kAudioChannelLayoutTag_MatrixStereo, 2, {Lt, Rt}},
    {kAudioChannelLayoutTag_MidSide, 2, {kAudioChannelLabel_MS_Mid, kAudioChannelLabel_MS_Side}},
    {kAudioChannelLayoutTag_XY, 2, {kAudioChannelLabel_XY_X, kAudioChannelLabel_XY_Y}},
    {kAudioChannelLayoutTag_Binaural, 2, {HpL, HpR}},
    {kAudioChannelLayoutTag_Ambisonic_B_Format, 4,
     {kAudioChannelLabel_Ambisonic_W, kAudioChannelLabel_Ambisonic_X, kAudioChannelLabel_Ambisonic_Y,
      kAudioChannelLabel_Ambisonic_Z}},
    {kAudioChannelLayoutTag_Quadraphonic, 4, {L, R, Ls, Rs}},
    {kAudioChannelLayoutTag_Pentagonal, 5, {L, R, Ls, Rs, C}},
    {kAudioChannelLayoutTag_Hexagonal, 6, {L, R, Ls, Rs, C, Cs}},
    {kAudioChannelLayoutTag_Octagonal, 8, {L, R, Ls, Rs, C, Cs, Lw, Rw}},
    {kAudioChannelLayoutTag_Cube, 8, {L, R, Ls, Rs, Vhl, Vhr, Tbl, Tbr}},
    {kAudioChannelLayoutTag_MPEG_3_0_A, 3, {L, R, C}},
    {kAudioChannelLayoutTag_MPEG_3_0_B, 3, {C, L, R}},
    {kAudioChannelLayoutTag_MPEG_4_0_A, 4, {L, R, C, Cs}},
    {kAudioChannelLayoutTag_MPEG_4_0_B, 4, {C, L, R, Cs}},
    {kAudioChannelLayoutTag_MPEG_5_0_A, 5, {L, R, C, Ls, Rs}},
    {kAudioChannelLayoutTag_MPEG_5_0_B, 5, {L, R, Ls, Rs, C}},
    {kAudioChannelLayoutTag_MPEG_5_0_C, 5, {L, C, R, Ls, Rs}},
    {kAudioChannelLayoutTag_MPEG_5_0_D, 5, {C, L, R, Ls, Rs}},
    {kAudioChannelLayoutTag_MPEG_5_1_A, 6, {L, R, C, LFE, Ls, Rs}},
    {kAudioChannelLayoutTag_MPEG_5_1_B, 6, {L, R, Ls, Rs, C, LFE}},
    {kAudioChannelLayoutTag_MPEG_5_1_C, 6, {L, C, R, Ls, Rs, LFE}},
    {kAudioChannelLayoutTag_MPEG_5_1_D, 6, {C, L, R, Ls, Rs, LFE}},
    {kAudioChannelLayoutTag_MPEG_6_1_A, 7, {L, R, C, LFE, Ls, Rs, Cs}},
    {kAudioChannelLayoutTag_MPEG_7_1_A, 8, {L, R, C, LFE, Ls, Rs, Lc, Rc}},
    {kAudioChannelLayoutTag_MPEG_7_1_B, 8, {C, Lc, Rc, L, R, Ls, Rs, LFE}},
    {kAudioChannelLayoutTag_MPEG_7_1_C, 8, {L, R, C, LFE, Ls, Rs, Rls, Rrs}},
    {kAudioChannelLayoutTag_Emagic_Default_7_1, 8, {L, R, Ls, Rs, C, LFE, Lc, Rc}},
    {kAudioChannelLayoutTag_SMPTE_DTV, 8, {L, R, C, LFE, Ls, Rs, Lt, Rt}},
    {kAudioChannelLayoutTag_ITU_2_1, 3, {L, R, Cs}},
    {kAudioChannelLayoutTag_ITU_2_2, 4, {L, R, Ls, Rs}},
    {kAudioChannelLayoutTag_DVD_4, 3, {L, R, LFE}},
    {kAudioChannelLayoutTag_DVD_5, 4, {L, R, LFE, Cs}},
    {kAudioChannelLayoutTag_DVD_6, 5, {L, R, LFE, Ls, Rs}},
    {kAudioChannelLayoutTag_DVD_10, 4, {L, R, C, LFE}},
    {kAudioChannelLayoutTag_DVD_11, 5, {L, R, C, LFE, Cs}},
    {kAudioChannelLayoutTag_DVD_18, 5, {L, R, Ls, Rs, LFE}},
    {kAudioChannelLayoutTag_AudioUnit_6_0, 6, {L, R, Ls, Rs, C, Cs}},
    {kAudioChannelLayoutTag_AudioUnit_7_0, 7, {L, R, Ls, Rs, C, Rls, Rrs}},
    {kAudioChannelLayoutTag_AudioUnit_7_0_Front, 7, {L, R, Ls, Rs, C, Lc, Rc}},
    {kAudioChannelLayoutTag_AAC_6_0, 6, {C, L, R, Ls, Rs, Cs}},
    {kAudioChannelLayoutTag_AAC_6_1, 7, {C, L, R, Ls, Rs, Cs, LFE}},
    {kAudioChannelLayoutTag_AAC_7_0, 7, {C, L, R, Ls, Rs, Rls, Rrs}},
    {kAudioChannelLayoutTag_AAC_Octagonal, 8, {C, L, R, Ls, Rs, Rls, Rrs, Cs}},
    {kAudioChannelLayoutTag_AC3_1_0_1, 2, {C, LFE}},
    {kAudioChannelLayoutTag_AC3_3_0, 3, {L, C, R}},
    {kAudioChannelLayoutTag_AC3_3_1, 4, {L, C, R, Cs}},
    {kAudioChannelLayoutTag_AC3_3_0_1, 4, {L, C, R, LFE}},
    {kAudioChannelLayoutTag_AC3_2_1_1, 4, {L, R, Cs, LFE}},
    {kAudioChannelLayoutTag_AC3_3_1_1, 5, {L, C, R, Cs, LFE}},
};

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Labels 1..18 are the speaker positions whose bits the channel bitmap and
// the wave format's channel mask share.
constexpr uint32_t kLastBitmapLabel = kMaskSpeakers;
uint32_t SpeakerBit(uint32_t label) {
  return label >= 1 && label <= kLastBitmapLabel ? 1u << (label - 1) : 0u;
}

void Store(ChannelList* out, uint32_t label) {
  if (out->stored < kMaxLayoutChannels) out->labels[out->stored++] = label;
}

}  // namespace

bool ExpandChannelLayout(const uint8_t* bytes, size_t size, ChannelList* out) {
  *out = ChannelList{};
  if (bytes == nullptr || size < offsetof(AudioChannelLayout, mChannelDescriptions)) return false;
  const uint32_t tag = Read32(bytes);
  const uint32_t bitmap = Read32(bytes + 4);
  const uint32_t described = Read32(bytes + 8);

  if (described > 0) {
    // Never more descriptions than the block holds, whatever the count says.
    const size_t room = (size - offsetof(AudioChannelLayout, mChannelDescriptions)) / sizeof(AudioChannelDescription);
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(described, room));
    out->count = n;
    out->counted = true;
    out->named = true;
    out->fromDescriptions = true;
    for (uint32_t i = 0; i < n; ++i) {
      Store(out, Read32(bytes + offsetof(AudioChannelLayout, mChannelDescriptions) + i * sizeof(AudioChannelDescription)));
    }
    return true;
  }

  if (tag == kAudioChannelLayoutTag_UseChannelDescriptions) return true;  // names nothing, counts nothing
  if (tag == kAudioChannelLayoutTag_UseChannelBitmap) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if ((bitmap & (1u << bit)) == 0) continue;
      ++out->count;
      Store(out, bit < kLastBitmapLabel ? bit + 1 : kAudioChannelLabel_Unknown);
    }
    out->counted = out->count > 0;
    out->named = out->count > 0;
    return true;
  }
  out->count = tag & 0xFFFF;
  out->counted = true;
  for (const TagLayout& layout : kTagLayouts) {
    if (layout.tag != tag) continue;
    for (uint32_t i = 0; i < layout.count; ++i) Store(out, layout.labels[i]);
    out->named = true;
    break;
  }
  // Any other tag (discrete, unknown) gives its count and names nothing.
  return true;
}

SpeakerMap MapSpeakers(const ChannelList* layout, int32_t channels) {
  SpeakerMap map;
  if (channels <= 0) return map;
  const bool ownOrder = channels == 3 || channels > 6;
  if (layout != nullptr && layout->named) {
    const uint32_t n = std::min<uint32_t>(layout->stored, static_cast<uint32_t>(channels));
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t label = layout->labels[i];
      if (label >= kAudioChannelLabel_Left && label <= kAudioChannelLabel_RightSurround) {
        map.index[label - 1] = static_cast<int32_t>(i);
        map.mask |= SpeakerBit(label);
      } else if (ownOrder) {
        map.mask |= SpeakerBit(label);
      }
    }
    if (ownOrder && n == static_cast<uint32_t>(channels) && n <= kMaskSpeakers) {
      // One distinct masked speaker a channel: the mask has a bit for each,
      // and the channels go out in the order of those bits.
      int8_t sourceOf[kMaskSpeakers];
      std::fill(std::begin(sourceOf), std::end(sourceOf), -1);
      bool distinct = true;
      for (uint32_t i = 0; i < n && distinct; ++i) {
        const uint32_t label = layout->labels[i];
        distinct = SpeakerBit(label) != 0 && sourceOf[label - 1] < 0;
        if (distinct) sourceOf[label - 1] = static_cast<int8_t>(i);
      }
      if (distinct) {
        uint32_t k = 0;
        for (int8_t source : sourceOf)
          if (source >= 0) map.maskOrder[k++] = static_cast<uint8_t>(source);
        map.byMask = true;
      }
    }
    return map;
  }
  // Nothing named: the i-th channel is the i-th speaker of the output order.
  static constexpr uint32_t kOrder4[] = {L, R, Ls, Rs};
  static constexpr uint32_t kOrder5[] = {L, R, C, Ls, Rs};
  static constexpr uint32_t kOrder6[] = {L, R, C, LFE, Ls, Rs};
  const uint32_t* order = channels == 4 ? kOrder4 : channels == 5 ? kOrder5 : kOrder6;
  const int32_t n = std::min(channels, 6);
  for (int32_t i = 0; i < n; ++i) {
    map.index[order[i] - 1] = i;
    map.mask |= SpeakerBit(order[i]);
  }
  return map;
}

}  // namespace vxqt::movie
