// The movie object's state block: the movie's handles, its time base, the
// video and audio formats, both stream positions and the working state of
// the two audio paths. Only the movie object writes it; everything here is
// guarded by CQTMovie's m_lock while the graph streams.
#pragma once

#include "dshow/structs.h"
#include "platform/types.h"
#include "quicktime/QuickTime.h"

// The frame bitmap: a plain block of 32-bit pixels, rows top row first.
struct QTFrameBitmap;
using HQTBITMAP = QTFrameBitmap*;

// Creates a frame bitmap of |height| rows of width × bits/8 bytes; a negative
// height asks for rows stored top row first (the only layout kept here).
// 1 with the handle and the pixel address out; 0 with both null on failure.
int CreateFrameBitmap(LONG width, LONG height, HQTBITMAP* bitmap, WORD bitsPerPixel, BYTE** bits);
void DeleteFrameBitmap(HQTBITMAP bitmap);

constexpr int kQTPathChars = 260;  // m_szFile, terminator included

// Indexes of m_speakerIndex.
enum QTSpeaker : int {
  kSpeakerLeft = 0,
  kSpeakerRight = 1,
  kSpeakerCenter = 2,
  kSpeakerLFE = 3,
  kSpeakerLeftSurround = 4,
  kSpeakerRightSurround = 5,
  kSpeakerCount = 6,
};

struct QTMovieState {
  WCHAR m_szFile[kQTPathChars];  // movie path, zero-terminated
  FSSpec m_fileSpec;
  int16_t m_resRefNum;  // opened movie file; 0 = none
  Movie m_movie;
  GWorldPtr m_gworld;  // offscreen world over m_pBits
  int32_t m_bVideoReady;
  int32_t m_bAudioReady;
  TimeValue m_startLimit;  // always 0
  TimeValue m_stopTime;    // movie time: the duration, then the stop position
  TimeScale m_timeScale;   // 600 when the movie reports 0
  int64_t m_duration;      // movie time
  int32_t m_avgFrameTime;  // 100 ns
  TimeValue m_videoTime;   // next video frame, movie time
  uint32_t m_imageSize;    // m_width × 4 × m_height
  uint32_t m_stride;       // m_width × 4
  int32_t m_width;
  int32_t m_height;
  int32_t m_bitDepth;
  HQTBITMAP m_hBitmap;
  BYTE* m_pBits;  // the frame bitmap's pixels, top row first
  Rect m_worldBounds;  // the world's rectangle, over the bitmap or a sample
  // Frames drawn straight into samples leave the bitmap behind: it holds an
  // older picture than the last drawn (at m_lastDrawnTime) while this is set.
  int32_t m_bBitmapStale;
  TimeValue m_lastDrawnTime;
  int32_t m_bDrawnNoted;  // the drawing-complete procedure is set on the movie
  int32_t m_bDrawn;       // it ran since the last MoviesTask began

  int32_t m_bConverterAudio;
  int32_t m_bExtractAudio;
  TimeValue m_audioTime;  // next audio block, movie time
  int32_t m_channels;
  int32_t m_sampleRate;
  int32_t m_bitsPerSample;
  int32_t m_bytesPerSecond;  // one second of output; every audio buffer's size
  int32_t m_bStereoDownmix;  // property 1
  uint32_t m_channelMask;
  BYTE* m_pInterleave;  // extraction buffer, only with more than two channels
  int32_t m_speakerIndex[kSpeakerCount];
  MovieAudioExtractionRef m_extraction;
  WAVEFORMATEX m_sourceFormat;  // property 2

  int32_t m_convSkip;   // bytes passed over at the start of the last output
  int32_t m_convAvail;  // bytes of the last output still to deliver
  Ptr m_pConvOut;       // converter output, m_bytesPerSecond bytes
  SoundComponentData m_convInFormat;
  SoundComponentData m_convOutFormat;
  ExtendedSoundComponentData m_convSource;  // the record the fill procedure hands on
  Handle m_hSampleData;                     // compressed samples, locked while it exists
  Media m_soundMedia;
  Track m_soundTrack;     // the converter's track: movie time to media time through its edits
  int32_t m_convSilence;  // bytes of silence due before the converter's output (the track is still silent)
  int32_t m_convDiscard;  // bytes of converter output to drop: the decoder's run-up to the start
  int64_t m_convSoundLeft;   // bytes of the track's sound still to deliver, to its last edit's end; -1 after
  TimeValue m_convSoundEnd;  // movie time at which those bytes end; silence follows to the stop
  TimeValue m_mediaTime;  // next compressed sample, media time
  TimeValue m_mediaEnd;   // media duration
  int32_t m_maxSampleBytes;
  uint8_t m_bMoreData;
  uint8_t m_bVariableRate;
  // A sample read failed because the file was cut while it is read: the
  // stream fails from then on, as the extraction's does. Kept until a reopen.
  uint8_t m_bConvReadFailed;
  Ptr m_pDecompParams;  // the description's "wave" parameters, or null
  SoundConverter m_converter;
  SoundConverterFillBufferDataUPP m_fillProc;
};
