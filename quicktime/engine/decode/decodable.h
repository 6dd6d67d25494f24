// Whether a track's samples can be decoded here: its first sample's
// description maps to a codec with a decoder, and that decoder accepts the
// description's configuration. Asked once when a movie is looked at, so a
// track that would only give black frames or silence is known and named.
#pragma once

#include <string>

#include "quicktime/engine/core/model.h"

namespace vxqt::engine::decode {

// Empty when the track decodes, else why not, in words ("codec 'zzzz' is not
// supported"). Tracks other than video and sound are not asked about.
std::string WhyTrackCannotDecode(const TrackModel& track);

}  // namespace vxqt::engine::decode
