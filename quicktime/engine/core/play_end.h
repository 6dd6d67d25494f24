// Where a movie's playing ends: its header's duration, unless that asks for
// a long silence after (or between) what its tracks hold. A damaged or
// hostile header (one sound edit of 24 days over a second of sound, a
// fragment 2^40 units on) would otherwise make hours or years of silence
// an output.
#pragma once

#include <cstdint>
#include <vector>

#include "quicktime/engine/core/model.h"

namespace vxqt::engine {

// Silence where no enabled track has a sample to play, at most: at the end,
// after the last sample (writers' ordinary excesses, a few ms to a few
// seconds, never come near it); and inside, where a longer stretch ends the
// movie that far into it (what comes after is not played). Inside, the bound
// is wider: a real movie may hold a track that starts minutes late, and only
// a damaged or hostile one asks for hours.
constexpr int64_t kMaxTrailingSilenceSeconds = 60;
constexpr int64_t kMaxInnerSilenceSeconds = 600;

// The end in movie time. `plays[k]` says whether track k counts (enabled,
// video or sound, samples in the file); tracks beyond the list do not.
int64_t PlayEnd(const MovieModel& movie, const std::vector<bool>& plays);

}  // namespace vxqt::engine
