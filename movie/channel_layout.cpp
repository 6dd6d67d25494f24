/*
 * Turns an extraction's channel layout into per-channel speaker labels, then into the map that
 * orders each output frame. ExpandChannelLayout reads the raw layout bytes into a ChannelList,
 * taking labels from the descriptions, the bitmap or the tag table. MapSpeakers takes such a list,
 * or null, and picks one of three outcomes: the fixed four-to-six speaker order, the order of the
 * mask's bits, or a default by position when no label has a mask bit. Both work only on their
 * arguments and constant tables, so no call depends on an earlier one except through the list
 * handed over.
 */
#include "movie/channel_layout.h"

#include <algorithm>
#include <bit>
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

// One table row. The count must match both the labels listed and the low 16 bits of the tag,
// because ExpandChannelLayout stores labels by this count but reports the count taken from the
// tag. Eight labels is the widest row here; a wider layout needs a larger array.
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

// Copies rather than casts, because the layout arrives as plain bytes with no promised alignment.
// The value is read in the host's byte order.
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Labels 1..18 are the speaker positions whose bits the channel bitmap and
// the wave format's channel mask share.
constexpr uint32_t kLastBitmapLabel = kMaskSpeakers;
// Label 1 gives bit 0 and label 6 gives 0x20. Labels outside the range, such as unknown or the
// rear surrounds, give 0, which callers take as "no speaker"; the range check also keeps the shift
// valid.
uint32_t SpeakerBit(uint32_t label) {
  return label >= 1 && label <= kLastBitmapLabel ? 1u << (label - 1) : 0u;
}

// The back bits are the ones SpeakerBit gives the surround labels 5 and 6, so a rear pair would
// collide with them. The side bits are those of labels 10 and 11.
constexpr uint32_t kBackLeft = 0x10, kBackRight = 0x20, kSideLeft = 0x200, kSideRight = 0x400;

// The mask bit a label names in a layout; `rearPair` when the layout also
// has rear surrounds, which then take the back bits and push the surrounds
// to the sides (7.1 as L R C LFE Ls Rs Rls Rrs).
uint32_t MaskBit(uint32_t label, bool rearPair) {
  // The rear labels lie outside the bitmap range, so SpeakerBit would drop them; they get the back
  // bits by hand.
  if (label == Rls) return kBackLeft;
  if (label == Rrs) return kBackRight;
  if (rearPair && label == Ls) return kSideLeft;
  if (rearPair && label == Rs) return kSideRight;
  return SpeakerBit(label);
}

// True when the first `n` labels are the speakers of the fixed order for
// `channels`, each once, in any order.
bool IsFixedSet(const uint32_t* labels, uint32_t n, int32_t channels, uint32_t* fixedMask) {
  // Bits 0, 1, 4 and 5 are L R Ls Rs (0x33); adding C gives 0x37, and adding LFE gives 0x3F.
  static constexpr uint32_t kMask4 = 0x33, kMask5 = 0x37, kMask6 = 0x3F;
  const uint32_t want = channels == 4 ? kMask4 : channels == 5 ? kMask5 : channels == 6 ? kMask6 : 0;
  // Also covers a null label array: its n is 0 while channels is positive, so the loop below does
  // not run.
  if (want == 0 || n != static_cast<uint32_t>(channels)) return false;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t bit = labels[i] >= L && labels[i] <= Rs ? SpeakerBit(labels[i]) : 0;
    // Rejects a label without a bit, a speaker foreign to this order, and a repeat. With n equal
    // to the channel count, passing every check means the whole set is present.
    if (bit == 0 || (want & bit) == 0 || (seen & bit) != 0) return false;
    seen |= bit;
  }
  *fixedMask = want;
  return seen == want;
}

// Labels past the array's end are dropped silently, so stored can be smaller than count; readers
// of labels must go by stored.
void Store(ChannelList* out, uint32_t label) {
  if (out->stored < kMaxLayoutChannels) out->labels[out->stored++] = label;
}

}  // namespace

// The result is cleared first, so a false return leaves an empty list. True only means the head
// could be read; counted and named say whether it yielded a channel count and labels. The head is
// three 32-bit words: tag, bitmap and number of descriptions.
bool ExpandChannelLayout(const uint8_t* bytes, size_t size, ChannelList* out) {
  *out = ChannelList{};
  if (bytes == nullptr || size < offsetof(AudioChannelLayout, mChannelDescriptions)) return false;
  const uint32_t tag = Read32(bytes);
  const uint32_t bitmap = Read32(bytes + 4);
  const uint32_t described = Read32(bytes + 8);

  if (described > 0) {
    // Never more descriptions than the block holds, whatever the count says.
    const size_t room = (size - offsetof(AudioChannelLayout, mChannelDescriptions)) / sizeof(AudioChannelDescription);
    // With 20-byte descriptions after a 12-byte head, a 52-byte block that claims 6 has room for
    // 2, so n is 2.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(described, room));
    out->count = n;
    out->counted = true;
    out->named = true;
    out->fromDescriptions = true;
    for (uint32_t i = 0; i < n; ++i) {
      // The label is the first field of each description, so reading at the record's start is
      // enough.
      Store(out, Read32(bytes + offsetof(AudioChannelLayout, mChannelDescriptions) + i * sizeof(AudioChannelDescription)));
    }
    return true;
  }

  if (tag == kAudioChannelLayoutTag_UseChannelDescriptions) return true;  // names nothing, counts nothing
  if (tag == kAudioChannelLayoutTag_UseChannelBitmap) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if ((bitmap & (1u << bit)) == 0) continue;
      ++out->count;
      // Bits above the labelled range still take a place as unknown; skipping them would shift the
      // channel numbers of what follows.
      Store(out, bit < kLastBitmapLabel ? bit + 1 : kAudioChannelLabel_Unknown);
    }
    out->counted = out->count > 0;
    out->named = out->count > 0;
    return true;
  }
  // A Core Audio layout tag carries its channel count in the low 16 bits, so even a tag absent
  // from the table gives a count.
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

// Tries the fixed order, then the mask order, then the default by position; the first that fits
// returns. A null or unnamed layout has n = 0 and falls through to the default.
SpeakerMap MapSpeakers(const ChannelList* layout, int32_t channels) {
  SpeakerMap map;
  if (channels <= 0) return map;
  const bool named = layout != nullptr && layout->named;
  // Labels beyond the output channels are ignored, since they would point at channels the frame
  // does not have.
  const uint32_t n = named ? std::min<uint32_t>(layout->stored, static_cast<uint32_t>(channels)) : 0;
  const uint32_t* labels = named ? layout->labels : nullptr;

  // The six speaker indexes: a later label of the same speaker wins.
  for (uint32_t i = 0; i < n; ++i) {
    // Labels 1 to 6 match the six index slots. A speaker without a label keeps index 0, which is
    // also a valid channel, so the index alone does not show that a speaker is present.
    if (labels[i] >= L && labels[i] <= Rs) map.index[labels[i] - 1] = static_cast<int32_t>(i);
  }
  uint32_t fixedMask = 0;
  if (IsFixedSet(labels, n, channels, &fixedMask)) {
    map.mask = fixedMask;
    map.frameOrder = FrameOrder::kSpeakers;
    return map;
  }

  // Every other named layout: one channel for each speaker bit, first come.
  const bool rearPair = std::any_of(labels, labels + n, [](uint32_t l) { return l == Rls || l == Rrs; });
  // Source channel for each mask bit, -1 where none. Walking it from bit 0 up later gives the
  // mask's order.
  int32_t sourceOf[kMaskSpeakers];
  std::fill(std::begin(sourceOf), std::end(sourceOf), -1);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t bit = MaskBit(labels[i], rearPair);
    // Here the first channel to claim a bit keeps it, unlike the index loop above. Skipped
    // channels are placed after the named ones.
    if (bit == 0 || (map.mask & bit) != 0) continue;
    map.mask |= bit;
    sourceOf[std::countr_zero(bit)] = static_cast<int32_t>(i);
  }

  if (map.mask != 0) {
    // Beyond what an order can hold the channels go out as extracted.
    if (static_cast<uint32_t>(channels) > kMaxLayoutChannels) return map;
    bool placed[kMaxLayoutChannels] = {};
    uint32_t k = 0;
    // For L R C LFE Ls Rs Rls Rrs the mask is 0x63F: the rear pair, channels 6 and 7, holds bits 4
    // and 5, and the surrounds, 4 and 5, hold bits 9 and 10. The order becomes 0 1 2 3 6 7 4 5.
    for (int32_t source : sourceOf) {
      if (source < 0) continue;
      placed[source] = true;
      map.order[k++] = static_cast<uint16_t>(source);
    }
    // Appends the channels that hold no bit, so each source appears exactly once and k ends equal
    // to channels.
    for (uint32_t i = 0; i < static_cast<uint32_t>(channels); ++i)
      if (!placed[i]) map.order[k++] = static_cast<uint16_t>(i);
    // An order that changes nothing is reported as extracted. L R C LFE Ls Rs Lt Rt is such a
    // case: the last two have no bit and already stand last.
    bool same = true;
    for (uint32_t i = 0; i < k && same; ++i) same = map.order[i] == i;
    map.frameOrder = same ? FrameOrder::kAsExtracted : FrameOrder::kMask;
    return map;
  }

  // No speaker named: the i-th channel is the i-th speaker of the output order.
  static constexpr uint32_t kOrder4[] = {L, R, Ls, Rs};
  static constexpr uint32_t kOrder5[] = {L, R, C, Ls, Rs};
  static constexpr uint32_t kOrder6[] = {L, R, C, LFE, Ls, Rs};
  // Counts other than 4 and 5 share the six-speaker order, cut to the channels present: two
  // channels give L R and mask 0x3.
  const uint32_t* order = channels == 4 ? kOrder4 : channels == 5 ? kOrder5 : kOrder6;
  const int32_t shown = std::min(channels, 6);
  // The mask was zero on arrival, so no label touched the indexes either. With eight channels only
  // the first six get a speaker; the other two stay outside the mask.
  for (int32_t i = 0; i < shown; ++i) {
    map.index[order[i] - 1] = i;
    map.mask |= SpeakerBit(order[i]);
  }
  map.frameOrder = channels >= 4 && channels <= 6 ? FrameOrder::kSpeakers : FrameOrder::kAsExtracted;
  return map;
}

}  // namespace vxqt::movie
