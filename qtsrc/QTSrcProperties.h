// Ids of the filter's properties, shared by the movie object and the
// filter's private property interface.
#pragma once

// 32-bit integer: non-zero mixes the sound down to stereo (default 1). Read
// and written; takes effect at the next open.
#define QTSRC_PROP_DOWNMIX_STEREO 1
// The 18-byte WAVEFORMATEX of the movie's audio as the extraction first
// reports it. Read only.
#define QTSRC_PROP_SOURCE_AUDIO_FORMAT 2
// The movie's tracks, read only: a char** that receives a zero-terminated
// UTF-8 text the caller frees with CoTaskMemFree. One line a track, in the
// movie's order, of tab-separated key=value fields: track (1-based), id,
// kind (video, sound or the media type), codec, width and height or
// sample_rate and channels, duration (100 ns), enabled (0 or 1), pin (the
// output pin that plays it, or empty) and status ("ok", or why the track
// cannot be played), then loss for a track that plays but lost samples
// ("12 of 250 samples could not be read: the file ends at byte 500000 of
// 1210000", "3 of 250 samples could not be decoded", or that the file was
// cut while it was read; as of the moment the property is read). Empty
// before a movie is opened.
#define QTSRC_PROP_TRACKS 3
// The start of the video frame shown at a time, read only: a REFERENCE_TIME
// that holds the time (100 ns) and receives the start of the video sample
// whose span holds it; the time itself in a movie without video or before
// its first frame. A host that wants the frame shown at T (as ffmpeg's -ss
// gives it) asks for a start just before this one: a start goes to the next
// frame after it.
#define QTSRC_PROP_FRAME_AT 4
// 32-bit integer: the id of the sound track that plays in its alternate
// group, in place of the group's first enabled track; the others of its
// group are then not played. 0 (the default) leaves the movie's choice. Read
// and written; takes effect at the next open and carries over to later
// ones. With a movie open, an id that is not one of its sound tracks gives
// E_INVALIDARG (a negative id always does); before one, an id is checked at
// the open, which drops it (the property reads 0 again) when the movie has
// no such sound track.
#define QTSRC_PROP_SOUND_TRACK 5
