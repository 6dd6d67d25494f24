/*
 * Carries channel layouts between three forms: stored bytes, a QtLayout, and the mask and map
 * libswresample needs. ParseChanAtom and ParseLayoutRecord fill a QtLayout from bytes,
 * DefaultLayout makes one from a channel count, and LayoutRecord writes one back out. LayoutLabels
 * then reduces a layout to one label per channel, and ToSwrLayout turns those labels into native
 * channels. An empty label list is the signal for an unknown layout, which ToSwrLayout answers
 * with the default for the count.
 */
#include "quicktime/engine/decode/channel_layout.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "quicktime/engine/parse/codec_config.h"

namespace vxqt::engine::decode {

namespace {

// QuickTime label numbers.
enum : uint32_t {
  // These values are read from and written to files, and LayoutLabels turns bitmap bit b into
  // label b + 1, so 1 to 18 must keep their numbers.
  L = 1, R = 2, C = 3, LFE = 4, Ls = 5, Rs = 6, Lc = 7, Rc = 8, Cs = 9, Lsd = 10, Rsd = 11, Ts = 12,
  Vhl = 13, Vhc = 14, Vhr = 15, Tbl = 16, Tbc = 17, Tbr = 18, Rls = 33, Rrs = 34, Lw = 35, Rw = 36,
  LFE2 = 37, Lt = 38, Rt = 39, Mono = 42,
};

// The low 16 bits hold the channel count: Tag(121, 6) is 121 * 65536 + 6 = 7929862. The count must
// equal the length of the entry's label list, or ToSwrLayout drops the labels for a stream of that
// many channels.
constexpr uint32_t Tag(uint32_t n, uint32_t c) { return (n << 16) | c; }

struct TagEntry {
  uint32_t tag;
  std::vector<uint32_t> labels;
};

// Label order is the order channels are stored in, so {L, R, C} and {C, L, R} are separate
// entries: both give the same mask but a different map.
const std::vector<TagEntry>& TagTable() {
  static const std::vector<TagEntry> table = {
      {Tag(100, 1), {C}},
      {Tag(101, 2), {L, R}},
      {Tag(102, 2), {L, R}},
      {Tag(103, 2), {Lt, Rt}},
      {Tag(108, 4), {L, R, Ls, Rs}},
      {Tag(109, 5), {L, R, Ls, Rs, C}},
      {Tag(110, 6), {L, R, Ls, Rs, C, Cs}},
      {Tag(111, 8), {L, R, Ls, Rs, C, Cs, Lw, Rw}},
      {Tag(113, 3), {L, R, C}},
      {Tag(114, 3), {C, L, R}},
      {Tag(115, 4), {L, R, C, Cs}},
      {Tag(116, 4), {C, L, R, Cs}},
      {Tag(117, 5), {L, R, C, Ls, Rs}},
      {Tag(118, 5), {L, R, Ls, Rs, C}},
      {Tag(119, 5), {L, C, R, Ls, Rs}},
      {Tag(120, 5), {C, L, R, Ls, Rs}},
      {Tag(121, 6), {L, R, C, LFE, Ls, Rs}},
      {Tag(122, 6), {L, R, Ls, Rs, C, LFE}},
      {Tag(123, 6), {L, C, R, Ls, Rs, LFE}},
      {Tag(124, 6), {C, L, R, Ls, Rs, LFE}},
      {Tag(125, 7), {L, R, C, LFE, Ls, Rs, Cs}},
      {Tag(126, 8), {L, R, C, LFE, Ls, Rs, Lc, Rc}},
      {Tag(127, 8), {C, Lc, Rc, L, R, Ls, Rs, LFE}},
      {Tag(128, 8), {L, R, C, LFE, Ls, Rs, Rls, Rrs}},
      {Tag(129, 8), {L, R, Ls, Rs, C, LFE, Lc, Rc}},
      {Tag(130, 8), {L, R, C, LFE, Ls, Rs, Lt, Rt}},
      {Tag(131, 3), {L, R, Cs}},
      {Tag(132, 4), {L, R, Ls, Rs}},
      {Tag(133, 3), {L, R, LFE}},
      {Tag(134, 4), {L, R, LFE, Cs}},
      {Tag(135, 5), {L, R, LFE, Ls, Rs}},
      {Tag(136, 4), {L, R, C, LFE}},
      {Tag(137, 5), {L, R, C, LFE, Cs}},
      {Tag(138, 5), {L, R, Ls, Rs, LFE}},
      {Tag(139, 6), {L, R, Ls, Rs, C, Cs}},
      {Tag(140, 7), {L, R, Ls, Rs, C, Rls, Rrs}},
      {Tag(141, 6), {C, L, R, Ls, Rs, Cs}},
      {Tag(142, 7), {C, L, R, Ls, Rs, Cs, LFE}},
      {Tag(143, 7), {C, L, R, Ls, Rs, Rls, Rrs}},
      {Tag(144, 8), {C, L, R, Ls, Rs, Rls, Rrs, Cs}},
      {Tag(148, 7), {L, R, Ls, Rs, C, Lc, Rc}},
      {Tag(149, 2), {C, LFE}},
      {Tag(150, 3), {L, C, R}},
      {Tag(151, 4), {L, C, R, Cs}},
      {Tag(152, 4), {L, C, R, LFE}},
      {Tag(153, 4), {L, R, Cs, LFE}},
      {Tag(154, 5), {L, C, R, Cs, LFE}},
  };
  return table;
}

// QuickTime label to libavutil channel; AV_CHAN_NONE when it has none.
AVChannel ToAvChannel(uint32_t label) {
  switch (label) {
    case L: return AV_CHAN_FRONT_LEFT;
    case R: return AV_CHAN_FRONT_RIGHT;
    case C: case Mono: return AV_CHAN_FRONT_CENTER;
    case LFE: return AV_CHAN_LOW_FREQUENCY;
    // Ls and Rs take the back pair and Rls and Rrs the side pair, so a layout with all four, such
    // as tag 128, gets eight distinct mask bits. Lsd shares its channel with Rls, and Rsd with
    // Rrs; labels that collide make ToSwrLayout fall back.
    case Ls: return AV_CHAN_BACK_LEFT;
    case Rs: return AV_CHAN_BACK_RIGHT;
    case Lc: return AV_CHAN_FRONT_LEFT_OF_CENTER;
    case Rc: return AV_CHAN_FRONT_RIGHT_OF_CENTER;
    case Cs: return AV_CHAN_BACK_CENTER;
    case Lsd: return AV_CHAN_SIDE_LEFT;
    case Rsd: return AV_CHAN_SIDE_RIGHT;
    case Ts: return AV_CHAN_TOP_CENTER;
    case Vhl: return AV_CHAN_TOP_FRONT_LEFT;
    case Vhc: return AV_CHAN_TOP_FRONT_CENTER;
    case Vhr: return AV_CHAN_TOP_FRONT_RIGHT;
    case Tbl: return AV_CHAN_TOP_BACK_LEFT;
    case Tbc: return AV_CHAN_TOP_BACK_CENTER;
    case Tbr: return AV_CHAN_TOP_BACK_RIGHT;
    case Rls: return AV_CHAN_SIDE_LEFT;
    case Rrs: return AV_CHAN_SIDE_RIGHT;
    case Lw: return AV_CHAN_WIDE_LEFT;
    case Rw: return AV_CHAN_WIDE_RIGHT;
    case LFE2: return AV_CHAN_LOW_FREQUENCY_2;
    case Lt: return AV_CHAN_STEREO_LEFT;
    case Rt: return AV_CHAN_STEREO_RIGHT;
    default: return AV_CHAN_NONE;
  }
}

// Not the inverse of ToAvChannel: back and side channels both become Ls or Rs. Zero means there is
// no label, and DefaultLayout puts a discrete one in its place.
uint32_t FromAvChannel(AVChannel c) {
  switch (c) {
    case AV_CHAN_FRONT_LEFT: return L;
    case AV_CHAN_FRONT_RIGHT: return R;
    case AV_CHAN_FRONT_CENTER: return C;
    case AV_CHAN_LOW_FREQUENCY: return LFE;
    case AV_CHAN_BACK_LEFT: case AV_CHAN_SIDE_LEFT: return Ls;
    case AV_CHAN_BACK_RIGHT: case AV_CHAN_SIDE_RIGHT: return Rs;
    case AV_CHAN_FRONT_LEFT_OF_CENTER: return Lc;
    case AV_CHAN_FRONT_RIGHT_OF_CENTER: return Rc;
    case AV_CHAN_BACK_CENTER: return Cs;
    case AV_CHAN_TOP_CENTER: return Ts;
    case AV_CHAN_WIDE_LEFT: return Lw;
    case AV_CHAN_WIDE_RIGHT: return Rw;
    case AV_CHAN_LOW_FREQUENCY_2: return LFE2;
    default: return 0;
  }
}

}  // namespace

bool ParseChanAtom(std::span<const uint8_t> p, QtLayout* out) {
  engine::parse::ChanAtom chan;
  if (!engine::parse::ReadChan(p, &chan)) return false;
  // Filled apart and moved at the end, so `out` is untouched when reading fails. Labels, flags and
  // coords grow together, three coords to a label.
  QtLayout l;
  l.tag = chan.tag;
  l.bitmap = chan.bitmap;
  for (const auto& d : chan.descriptions) {
    l.labels.push_back(d.label);
    l.flags.push_back(d.flags);
    l.coords.insert(l.coords.end(), std::begin(d.coordinates), std::end(d.coordinates));
  }
  *out = std::move(l);
  return true;
}

bool ParseLayoutRecord(const void* data, size_t size, QtLayout* out) {
  if (!data || size < 12) return false;
  auto* p = static_cast<const uint8_t*>(data);
  uint32_t head[3];
  std::memcpy(head, p, 12);
  // Dividing the size keeps a huge count from overflowing a product: 52 bytes allow (52 - 12) / 20
  // = 2 descriptions. Bytes left over are ignored.
  if (head[2] > (size - 12) / 20) return false;
  QtLayout l;
  l.tag = head[0];
  l.bitmap = head[1];
  for (uint32_t i = 0; i < head[2]; ++i) {
    uint32_t d[2];
    float c[3];
    // Copied rather than cast, since the record may sit at any alignment. Description 1 has its
    // label and flags at byte 32 and its coordinates at byte 40.
    std::memcpy(d, p + 12 + 20 * size_t(i), 8);
    std::memcpy(c, p + 20 + 20 * size_t(i), 12);
    l.labels.push_back(d[0]);
    l.flags.push_back(d[1]);
    l.coords.insert(l.coords.end(), c, c + 3);
  }
  *out = std::move(l);
  return true;
}

std::vector<uint8_t> LayoutRecord(const QtLayout& l) {
  // The label count sets the size, so two labels make 52 bytes; flags or coords that are too few
  // are written as zero.
  std::vector<uint8_t> r(12 + 20 * l.labels.size(), 0);
  uint32_t head[3] = {l.tag, l.bitmap, uint32_t(l.labels.size())};
  std::memcpy(r.data(), head, 12);
  for (size_t i = 0; i < l.labels.size(); ++i) {
    uint32_t d[2] = {l.labels[i], i < l.flags.size() ? l.flags[i] : 0};
    std::memcpy(&r[12 + 20 * i], d, 8);
    for (size_t k = 0; k < 3; ++k) {
      float f = 3 * i + k < l.coords.size() ? l.coords[3 * i + k] : 0.0f;
      std::memcpy(&r[20 + 20 * i + 4 * k], &f, 4);
    }
  }
  return r;
}

QtLayout DefaultLayout(int channels) {
  QtLayout l;
  l.tag = 0;  // use the channel descriptions
  AVChannelLayout av{};
  av_channel_layout_default(&av, channels);
  for (int i = 0; i < channels; ++i) {
    // A single channel is labelled Mono, not C as its front centre channel would give.
    uint32_t label = channels == 1 ? uint32_t(Mono) : FromAvChannel(av_channel_layout_channel_from_index(&av, i));
    // Channel 3 becomes 65539. ToAvChannel knows no such label, so a layout holding one ends in
    // ToSwrLayout's default for the count.
    if (label == 0) label = (1u << 16) | uint32_t(i);  // discrete channel i
    l.labels.push_back(label);
    l.flags.push_back(0);
    l.coords.insert(l.coords.end(), {0.0f, 0.0f, 0.0f});
  }
  av_channel_layout_uninit(&av);
  return l;
}

std::vector<uint32_t> LayoutLabels(const QtLayout& l) {
  if (!l.labels.empty()) return l.labels;
  if (l.tag == (1u << 16)) {  // use the bitmap: bit i is label i + 1
    std::vector<uint32_t> labels;
    // Stops at bit 17, label Tbr; higher bits are ignored. A bitmap of 0x3F gives labels 1 to 6:
    // L, R, C, LFE, Ls, Rs.
    for (uint32_t b = 0; b < 18; ++b)
      if (l.bitmap & (1u << b)) labels.push_back(b + 1);
    return labels;
  }
  for (const auto& e : TagTable())
    if (e.tag == l.tag) return e.labels;
  return {};
}

void ToSwrLayout(const std::vector<uint32_t>& labels, int channels, SwrLayout* out) {
  // Frees what an earlier call left, so one SwrLayout can be filled repeatedly.
  av_channel_layout_uninit(&out->layout);
  out->map.clear();
  if (int(labels.size()) == channels && channels > 0) {
    std::vector<std::pair<int, int>> order;  // (AVChannel, stored index)
    uint64_t mask = 0;
    bool ok = true;
    for (int i = 0; i < channels && ok; ++i) {
      AVChannel c = ToAvChannel(labels[size_t(i)]);
      // A mask has 64 bits and holds a channel once, so a higher or repeated channel rules it out.
      // The range test must come before the shift, which is undefined from 64 on.
      if (c == AV_CHAN_NONE || c >= 64 || (mask & (1ull << c))) ok = false;
      else {
        mask |= 1ull << c;
        order.emplace_back(int(c), i);
      }
    }
    if (ok && av_channel_layout_from_mask(&out->layout, mask) == 0) {
      // Native order is ascending channel number. Stored C, L, R gives (2,0), (0,1), (1,2), which
      // sorts to (0,1), (1,2), (2,0), so the map is {1, 2, 0}.
      std::sort(order.begin(), order.end());
      bool native = true;
      for (int i = 0; i < channels; ++i) native &= order[size_t(i)].second == i;
      if (!native)
        for (auto& o : order) out->map.push_back(o.second);
      return;
    }
  }
  // The map is still empty here, so channels are taken as stored in the default layout's order.
  av_channel_layout_default(&out->layout, channels);
}

}  // namespace vxqt::engine::decode
