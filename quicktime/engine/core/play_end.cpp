#include "quicktime/engine/core/play_end.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

namespace vxqt::engine {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
using Span = std::pair<int64_t, int64_t>;  // [start, end)

int64_t Saturate(__int128 v) { return v > kMax ? kMax : v < -kMax ? -kMax : int64_t(v); }
int64_t Add(int64_t a, int64_t b) { return Saturate((__int128)a + b); }
// a·b/c rounded down or up.
int64_t Scale(int64_t a, int64_t b, int64_t c, bool up) {
  __int128 n = (__int128)a * b;
  __int128 q = n / c;
  if (n % c != 0 && ((n > 0) == up)) q += up ? 1 : -1;
  return Saturate(q);
}

// The track's samples as spans of media time, a gap of up to `bridge`
// units closed up.
std::vector<Span> MediaSpans(const TrackModel& t, int64_t bridge) {
  const SampleTable& s = t.samples;
  // A picture is shown from its display time, which composition offsets
  // move from its decode time: by a few frames, or (a hostile offset) by
  // days, where it is a span of its own.
  const bool shown = !s.mediaCompositionOffset.empty() && s.displayOrder.size() == s.Count();
  std::vector<uint32_t> order(s.Count());
  std::iota(order.begin(), order.end(), 0u);
  if (shown) {
    order = s.displayOrder;
  } else if (!std::is_sorted(s.mediaDecodeTime.begin(), s.mediaDecodeTime.end())) {
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return s.mediaDecodeTime[a] < s.mediaDecodeTime[b]; });
  }
  std::vector<Span> spans;
  for (uint32_t i : order) {
    int64_t start = shown ? s.DisplayTime(i) : s.mediaDecodeTime[i], end = Add(start, s.mediaDuration[i]);
    if (!shown && !s.mediaCompositionOffset.empty()) {  // a table without its display order
      start = std::min(start, s.DisplayTime(i));
      end = std::max(end, Add(s.DisplayTime(i), s.mediaDuration[i]));
    }
    if (!spans.empty() && start <= Add(spans.back().second, bridge)) {
      spans.back().second = std::max(spans.back().second, end);
    } else {
      spans.emplace_back(start, end);
    }
  }
  return spans;
}

// Where the track plays its samples, in movie time, through its edits.
void MovieSpans(const TrackModel& t, int64_t movieScale, std::vector<Span>* out) {
  const int64_t mediaScale = t.EffectiveMediaScale();
  const std::vector<Span> media = MediaSpans(t, Saturate((__int128)kMaxInnerSilenceSeconds * mediaScale));
  for (const EditSegment& e : t.edits) {
    if (e.Empty() || e.movieDuration <= 0) continue;
    const int64_t movieEnd = Add(e.movieStart, e.movieDuration);
    if (e.rate == 0) {
      // A dwell shows one media time for the whole edit.
      for (const Span& m : media)
        if (e.mediaTime >= m.first && e.mediaTime < m.second) out->emplace_back(e.movieStart, movieEnd);
      continue;
    }
    const int64_t window = Add(e.mediaTime, Scale(e.movieDuration, mediaScale, movieScale, true));
    for (const Span& m : media) {
      const int64_t from = std::max(m.first, e.mediaTime), to = std::min(m.second, window);
      if (from >= to) continue;
      out->emplace_back(Add(e.movieStart, Scale(from - e.mediaTime, movieScale, mediaScale, false)),
                        std::min(movieEnd, Add(e.movieStart, Scale(to - e.mediaTime, movieScale, mediaScale, true))));
    }
  }
}

}  // namespace

int64_t PlayEnd(const MovieModel& movie, const std::vector<bool>& plays) {
  const int64_t scale = movie.EffectiveTimeScale();
  const int64_t inner = Saturate((__int128)kMaxInnerSilenceSeconds * scale);
  const int64_t trailing = Saturate((__int128)kMaxTrailingSilenceSeconds * scale);
  std::vector<Span> spans;
  for (size_t k = 0; k < movie.tracks.size() && k < plays.size(); ++k) {
    const TrackModel& t = movie.tracks[k];
    if (plays[k] && t.enabled && (t.IsVideo() || t.IsSound()) && t.samples.Count() > 0)
      MovieSpans(t, scale, &spans);
  }
  std::sort(spans.begin(), spans.end());
  int64_t reach = 0;  // the end of what plays without a stretch of more than the inner bound before it
  for (const Span& s : spans) {
    if (s.first > Add(reach, inner)) return std::clamp<int64_t>(movie.movieDuration, 0, Add(reach, inner));
    reach = std::max(reach, s.second);
  }
  return std::clamp<int64_t>(movie.movieDuration, 0, Add(reach, trailing));
}

}  // namespace vxqt::engine
