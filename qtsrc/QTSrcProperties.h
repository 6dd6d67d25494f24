// Ids of the filter's two audio options, shared by the movie object and the
// filter's private property interface.
#pragma once

// 32-bit integer: non-zero mixes the sound down to stereo (default 1). Read
// and written; takes effect at the next open.
#define QTSRC_PROP_DOWNMIX_STEREO 1
// The 18-byte WAVEFORMATEX of the movie's audio as the extraction first
// reports it. Read only.
#define QTSRC_PROP_SOURCE_AUDIO_FORMAT 2
