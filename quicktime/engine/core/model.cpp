// Look-ups on the immutable model: binary searches over the sample tables and
// movie/media time through the edit lists, all overflow-checked.
#include <algorithm>
#include <cmath>
#include <limits>

#include "quicktime/engine/core/model.h"

namespace vxqt::engine {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Results are computed in 128 bits and checked here before they are narrowed to 64.
bool Fits(__int128 v) { return v <= kMax && v >= kMin; }

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -7 / 2
// gives -3 and becomes -4. b must not be zero.
__int128 FloorDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Negating before and after turns the floor into a ceiling: for 7 / 2, the floor of -3.5 is -4,
// and the answer is 4.
__int128 CeilDiv(__int128 a, __int128 b) { return -FloorDiv(-a, b); }

// Media ticks covered by `movieTicks` of an edit with this rate.
bool MovieSpanToMedia(int64_t movieTicks, int64_t movieScale, int64_t mediaScale, int32_t rate, int64_t* out) {
  // rate is 16.16, hence the 0x10000. With a movie scale of 600 and a media scale of 30000, 600
  // ticks at rate 0x10000 give 30000 media ticks, and at 0x8000 they give 15000. Rounding is down,
  // which MediaToMovie answers by rounding up.
  const __int128 v = FloorDiv(static_cast<__int128>(movieTicks) * mediaScale * rate,
                              static_cast<__int128>(movieScale) * 0x10000);
  if (!Fits(v)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// Without composition offsets samples are displayed in decode order, so the decode times serve as
// they are. The binary searches below rely on the returned list being ascending.
const std::vector<int64_t>& DisplayTimes(const SampleTable& t) {
  return t.mediaCompositionOffset.empty() ? t.mediaDecodeTime : t.mediaDisplayTimeSorted;
}

}  // namespace

}  // namespace vxqt::engine

namespace vxqt {
std::string FourCCString(uint32_t code) {
  std::string s(4, ' ');
  for (int k = 0; k < 4; ++k) {
    const char c = static_cast<char>((code >> (24 - 8 * k)) & 0xFF);
    // Keeps 32 to 126. Where char is signed, bytes from 128 up are negative and fail the first
    // test.
    s[k] = (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}
}  // namespace vxqt

namespace vxqt::engine {

// ---------------------------------------------------------------------------
// Sample descriptions
// ---------------------------------------------------------------------------
std::span<const uint8_t> SampleDescriptionModel::Extension(uint32_t type) const {
  for (const DescriptionAtom& a : extensions)
    if (a.type == type) return a.payload;
  return {};
}

std::span<const uint8_t> SampleDescriptionModel::WaveAtom(uint32_t type) const {
  for (const DescriptionAtom& a : waveAtoms)
    if (a.type == type) return a.payload;
  return {};
}

// An empty payload at the top level counts as missing here, so the wave atoms are tried next.
std::span<const uint8_t> SampleDescriptionModel::FindAtom(uint32_t type) const {
  auto top = Extension(type);
  return top.empty() ? WaveAtom(type) : top;
}

// Tells an atom that is present but empty from one that is absent, which the empty span of
// FindAtom cannot.
bool SampleDescriptionModel::HasExtension(uint32_t type) const {
  for (const DescriptionAtom& a : extensions)
    if (a.type == type) return true;
  for (const DescriptionAtom& a : waveAtoms)
    if (a.type == type) return true;
  return false;
}

uint32_t SampleDescriptionModel::OriginalFormat() const {
  // The wave atom goes first, the reverse of FindAtom's order. A payload under four bytes counts
  // as missing, and the description's own format is the last resort.
  auto frma = WaveAtom(FourCC("frma"));
  if (frma.size() < 4) frma = Extension(FourCC("frma"));
  if (frma.size() >= 4)
    return (static_cast<uint32_t>(frma[0]) << 24) | (static_cast<uint32_t>(frma[1]) << 16) |
           (static_cast<uint32_t>(frma[2]) << 8) | frma[3];
  return format;
}

bool SampleDescriptionModel::LittleEndian() const {
  if (format == FourCC("sowt")) return true;
  auto enda = FindAtom(FourCC("enda"));
  // An enda atom settles the question either way: bytes 00 01 mean little-endian, and 00 00
  // returns false without looking at the lpcm flags.
  if (enda.size() >= 2) return (enda[0] | enda[1]) != 0;
  // Bit 2 of the version 2 format flags marks big-endian samples, so a clear bit means
  // little-endian.
  if (sound.version == 2 && format == FourCC("lpcm")) return (sound.formatFlags & 2) == 0;
  return false;
}

// ---------------------------------------------------------------------------
// Sample tables
// ---------------------------------------------------------------------------
std::optional<size_t> SampleTable::SampleAtDecodeTime(int64_t t) const {
  if (mediaDecodeTime.empty() || t < mediaDecodeTime.front()) return std::nullopt;
  auto it = std::upper_bound(mediaDecodeTime.begin(), mediaDecodeTime.end(), t);
  // upper_bound finds the first start after t, and the sample before it is the candidate. With
  // starts 0, 10, 20 and t = 15 it finds index 2, so i is 1. The check against front() keeps the
  // subtraction from going below zero.
  const size_t i = static_cast<size_t>(it - mediaDecodeTime.begin()) - 1;
  // A t past the sample's own duration lies in a gap or after the end, and no sample holds it.
  if (t >= mediaDecodeTime[i] + static_cast<int64_t>(mediaDuration[i])) return std::nullopt;
  return i;
}

// Unlike the decode look-up, this checks no duration: a sample stays up until the next one is
// displayed, or until mediaDisplayEnd.
std::optional<size_t> SampleTable::SampleDisplayedAt(int64_t t) const {
  const std::vector<int64_t>& disp = DisplayTimes(*this);
  if (disp.empty() || t < disp.front() || t >= mediaDisplayEnd) return std::nullopt;
  auto it = std::upper_bound(disp.begin(), disp.end(), t);
  const size_t k = static_cast<size_t>(it - disp.begin()) - 1;
  // k is a position in display order, and displayOrder turns it into a sample index. With display
  // times 0, 10, 20 and displayOrder 0, 2, 1, t = 12 gives k = 1 and sample 2.
  return displayOrder.empty() ? k : displayOrder[k];
}

// A sync sample is its own answer: with sync samples 0, 30 and 60, both 30 and 45 give 30. When no
// sync sample is known at or before i, decoding starts from sample 0.
size_t SampleTable::PreviousSync(size_t i) const {
  if (allSync || syncIndex.empty()) return allSync ? i : 0;
  auto it = std::upper_bound(syncIndex.begin(), syncIndex.end(), static_cast<uint32_t>(i));
  if (it == syncIndex.begin()) return 0;
  return *(it - 1);
}

std::optional<int64_t> SampleTable::NextDisplayTimeAfter(int64_t t) const {
  const std::vector<int64_t>& disp = DisplayTimes(*this);
  auto it = std::upper_bound(disp.begin(), disp.end(), t);
  if (it == disp.end()) return std::nullopt;
  return *it;
}

// ---------------------------------------------------------------------------
// Tracks and edits
// ---------------------------------------------------------------------------
bool TrackModel::IsVideo() const { return mediaType == FourCC("vide"); }
bool TrackModel::IsSound() const { return mediaType == FourCC("soun"); }

int64_t TrackModel::MovieEnd() const {
  if (edits.empty()) return 0;
  const EditSegment& e = edits.back();
  // Compares by subtraction so that the sum cannot overflow; an end beyond the range becomes kMax.
  return e.movieStart > kMax - e.movieDuration ? kMax : e.movieStart + e.movieDuration;
}

bool TrackModel::HasSamplesWithin(uint64_t fileSize, uint64_t skipOffset, uint64_t skip) const {
  const SampleTable& t = samples;
  for (size_t i = 0; i < t.Count(); ++i) {
    // The size is compared with what is left after the offset, because offset + size could wrap
    // for a damaged table.
    if (t.size[i] == 0 || t.offset[i] > fileSize || t.size[i] > fileSize - t.offset[i]) continue;
    // Leaves out samples that touch the skipped range. Both ranges are half-open: with bytes 100
    // to 150 skipped, a sample over 90 to 100 still counts.
    if (skip > 0 && t.offset[i] + t.size[i] > skipOffset && t.offset[i] < skipOffset + skip) continue;
    // Description indexes count from 1, and an empty index list means every sample uses the first
    // description.
    const size_t d = t.descIndex.empty() ? 1 : t.descIndex[i];
    if (d >= 1 && d <= descriptions.size() && !descriptions[d - 1].dataIsExternal) return true;
  }
  return false;
}

std::optional<size_t> TrackModel::EditAt(int64_t t) const {
  if (edits.empty() || t < 0) return std::nullopt;
  auto it = std::upper_bound(edits.begin(), edits.end(), t,
                             [](int64_t v, const EditSegment& e) { return v < e.movieStart; });
  if (it == edits.begin()) return std::nullopt;
  // Zero-length edits share their start with the next one: take the last
  // edit starting at or before t that actually holds t.
  size_t i = static_cast<size_t>(it - edits.begin()) - 1;
  const EditSegment& e = edits[i];
  // An edit does not hold its own end. With edits at 0 (length 100), 100 (length 0) and 100
  // (length 50), t = 100 gives the third.
  if (t - e.movieStart >= e.movieDuration) return std::nullopt;
  return i;
}

std::optional<int64_t> TrackModel::MovieToMedia(int64_t t, int64_t movieScale) const {
  const auto i = EditAt(t);
  if (!i) return std::nullopt;
  const EditSegment& e = edits[*i];
  if (e.Empty()) return std::nullopt;
  // A rate of zero or less holds one picture, so every time in the edit maps to the same media
  // time.
  if (e.rate <= 0) return e.mediaTime;
  int64_t span = 0;
  if (!MovieSpanToMedia(t - e.movieStart, EffectiveScale(movieScale), EffectiveMediaScale(), e.rate, &span))
    return std::nullopt;
  if (e.mediaTime > kMax - span) return std::nullopt;
  return e.mediaTime + span;
}

// Lets the end of an edit still show its last picture when nothing at t supplies media, as at the
// movie's end or where an empty edit begins.
std::optional<int64_t> TrackModel::DisplayedMediaTime(int64_t t, int64_t movieScale) const {
  if (const auto media = MovieToMedia(t, movieScale)) return media;
  if (edits.empty() || t <= 0) return std::nullopt;
  // The last edit starting before t, when t is its end.
  auto it = std::lower_bound(edits.begin(), edits.end(), t,
                             [](const EditSegment& e, int64_t v) { return e.movieStart < v; });
  if (it == edits.begin()) return std::nullopt;
  const EditSegment& e = *(it - 1);
  if (e.Empty() || e.rate <= 0 || e.movieDuration <= 0 || e.movieStart + e.movieDuration != t) return std::nullopt;
  int64_t span = 0;
  if (!MovieSpanToMedia(e.movieDuration, EffectiveScale(movieScale), EffectiveMediaScale(), e.rate, &span) ||
      span <= 0 || e.mediaTime > kMax - span)
    return std::nullopt;
  // The last media tick inside the edit: 600 movie ticks at scale 600 over media at scale 30000
  // span 30000 ticks, so an edit starting at media time 0 answers 29999.
  return e.mediaTime + span - 1;
}

// Does not check that mediaTime lies before the edit's end; NextSampleMovieTime does that itself.
std::optional<int64_t> TrackModel::MediaToMovie(size_t edit, int64_t mediaTime, int64_t movieScale) const {
  if (edit >= edits.size()) return std::nullopt;
  const EditSegment& e = edits[edit];
  if (e.Empty() || mediaTime < e.mediaTime) return std::nullopt;
  if (e.rate <= 0) return e.movieStart;
  // Rounds up to the first movie tick at which the media time has been reached. One tick at media
  // scale 1000 is 0.6 ticks at movie scale 600, so the answer is 1; rounding down would give 0,
  // where MovieToMedia still answers the tick before.
  const __int128 v = CeilDiv(static_cast<__int128>(mediaTime - e.mediaTime) * EffectiveScale(movieScale) * 0x10000,
                             static_cast<__int128>(EffectiveMediaScale()) * e.rate);
  const __int128 r = v + e.movieStart;
  if (!Fits(r)) return std::nullopt;
  return static_cast<int64_t>(r);
}

// Answers the first time strictly after t, so calling again with each result steps through the
// samples. A negative t starts with the first edit.
std::optional<int64_t> TrackModel::NextSampleMovieTime(int64_t t, int64_t movieScale) const {
  if (samples.Count() == 0 || edits.empty()) return std::nullopt;
  const int64_t ms = EffectiveScale(movieScale);
  const int64_t mediaScale = EffectiveMediaScale();
  // The edits from the one holding t (or the first one after t) on.
  size_t first = 0;
  if (t >= 0) {
    auto it = std::upper_bound(edits.begin(), edits.end(), t,
                               [](int64_t v, const EditSegment& e) { return v < e.movieStart; });
    first = it == edits.begin() ? 0 : static_cast<size_t>(it - edits.begin()) - 1;
  }
  const int64_t displayStart = DisplayTimes(samples).front();
  for (size_t i = first; i < edits.size(); ++i) {
    const EditSegment& e = edits[i];
    if (e.Empty() || e.movieDuration == 0) continue;
    const __int128 segEnd = static_cast<__int128>(e.movieStart) + e.movieDuration;
    int64_t mediaSpan = 0;
    // A span too long for 64 bits counts as unlimited; mediaEnd is 128 bits wide, so adding
    // mediaTime to it cannot overflow.
    if (e.rate > 0 && !MovieSpanToMedia(e.movieDuration, ms, mediaScale, e.rate, &mediaSpan)) mediaSpan = kMax;
    const __int128 mediaEnd = static_cast<__int128>(e.mediaTime) + (e.rate > 0 ? mediaSpan : 0);
    // Something of the media is shown in this edit.
    const bool shows = e.mediaTime < samples.DisplayEnd() && mediaEnd > displayStart;
    // The picture can change where an edit begins, so that start is the answer even when it falls
    // in the middle of a sample.
    if (e.movieStart > t) {
      if (shows) return e.movieStart;
      continue;
    }
    // A held picture does not change again before its edit ends, so the search goes on with the
    // next edit.
    if (e.rate <= 0 || !shows) continue;
    // The first display time d with movie(d) > t, that is
    // d - mediaTime > floor((t - movieStart) × mediaScale × rate / (ms × 65536)).
    int64_t q = 0;
    if (!MovieSpanToMedia(t - e.movieStart, ms, mediaScale, e.rate, &q)) continue;
    if (e.mediaTime > kMax - q) continue;
    // With movie scale 600, media scale 1000 and t = 1 at normal rate, q is 1. The next display
    // time, say 2, maps back to ceil(1.2) = 2, which is after t; a sample at 1 would map to 1 and
    // is rightly passed over.
    const auto d = samples.NextDisplayTimeAfter(e.mediaTime + q);
    if (!d || static_cast<__int128>(*d) >= mediaEnd) continue;
    // A sample whose display starts inside the edit counts even when the
    // first whole movie time at or after that start is the edit's end (it
    // is shown there: see DisplayedMediaTime).
    const auto movie = MediaToMovie(i, *d, movieScale);
    if (movie && *movie > t && static_cast<__int128>(*movie) <= segEnd) return movie;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Movie
// ---------------------------------------------------------------------------
void MovieModel::Box(int16_t* top, int16_t* left, int16_t* bottom, int16_t* right) const {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool any = false;
  // Row vector [x y 1] times the matrix's a, b, c, d (16.16) and tx, ty. The
  // last column (u, v, w) takes no part: writers fill it carelessly, and a
  // movie box has no perspective.
  struct Affine {
    double a, b, c, d, tx, ty;
  };
  auto affine = [](const int32_t* m) {
    Affine f{m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0, m[6] / 65536.0, m[7] / 65536.0};
    // jcodec's metaedit writes a, b, c, d as whole numbers (0, 1, -1, 0 for a
    // quarter turn), a scale no player shows: its rotation alone counts.
    const double scale = std::sqrt(std::fabs(f.a * f.d - f.b * f.c));
    // A quarter turn written as whole numbers reads as 1/65536 per entry, so scale is 1/65536 and
    // dividing restores entries of 1 and -1. A matrix with determinant zero is left alone, which
    // also avoids dividing by zero.
    if (scale > 0 && scale < 1.0 / 256) {
      f.a /= scale, f.b /= scale, f.c /= scale, f.d /= scale;
      f.tx /= scale, f.ty /= scale;
    }
    return f;
  };
  auto apply = [](const Affine& f, double x, double y, double* ox, double* oy) {
    *ox = f.a * x + f.c * y + f.tx;
    *oy = f.b * x + f.d * y + f.ty;
  };
  const Affine movieMatrix = affine(matrix);
  for (const TrackModel& t : tracks) {
    if (!t.enabled || t.widthFixed == 0 || t.heightFixed == 0) continue;
    const Affine trackMatrix = affine(t.matrix);
    const double w = t.widthFixed / 65536.0, h = t.heightFixed / 65536.0;
    const double cx[4] = {0, w, 0, w}, cy[4] = {0, 0, h, h};
    // A rotation can put any corner outermost, so all four are mapped, first by the track's matrix
    // and then by the movie's. A quarter turn of 1920 by 1080 spans 1080 across and 1920 down.
    for (int k = 0; k < 4; ++k) {
      double tx, ty, mx, my;
      apply(trackMatrix, cx[k], cy[k], &tx, &ty);
      apply(movieMatrix, tx, ty, &mx, &my);
      // The first corner starts the bounds; starting from 0, 0 would stretch the box to the origin
      // for a picture placed away from it.
      if (!any) {
        x0 = x1 = mx;
        y0 = y1 = my;
        any = true;
      } else {
        x0 = std::min(x0, mx);
        x1 = std::max(x1, mx);
        y0 = std::min(y0, my);
        y1 = std::max(y1, my);
      }
    }
  }
  auto clamp16 = [](double v) -> int16_t {
    // NaN is the one value unequal to itself. Clamping comes before the cast because converting an
    // out-of-range double is undefined; 40000 becomes 32767.
    if (!(v == v)) return 0;
    v = std::round(v);
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  };
  // Players place the picture at the origin: a quarter turn without a
  // translation (what phones and ffmpeg write) lies left of or above it.
  *top = 0;
  *left = 0;
  *bottom = any ? clamp16(y1 - y0) : 0;
  *right = any ? clamp16(x1 - x0) : 0;
}

std::optional<int64_t> MovieModel::NextInterestingTime(uint32_t mediaType, int64_t t) const {
  std::optional<int64_t> best;
  for (const TrackModel& track : tracks) {
    if (track.mediaType != mediaType) continue;
    const auto next = track.NextSampleMovieTime(t, timeScale);
    // The earliest answer among the tracks of this type wins, and the result stays empty when none
    // of them has a later sample.
    if (next && (!best || *next < *best)) best = next;
  }
  return best;
}

}  // namespace vxqt::engine
