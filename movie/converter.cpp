// The sound converter's input side: starting and stopping it, and the fill
// procedure that reads compressed samples from the sound media.
//
// Everything here runs with m_lock held by the caller (SetStartPosition,
// audio production) or during the open and the close, when no worker
// streams; the fill procedure runs inside SoundConverterFillBuffer.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"

namespace {

// The state block that holds the record at `source`: the procedure's
// reference constant is the address of m_convSource.
QTMovieState& StateOf(ExtendedSoundComponentData* source) {
  return *reinterpret_cast<QTMovieState*>(reinterpret_cast<char*>(source) - offsetof(QTMovieState, m_convSource));
}

void EndInput(QTMovieState& s) {
  s.m_bMoreData = 0;
  s.m_convSource.desc.buffer = nullptr;
  s.m_convSource.desc.sampleCount = 0;
  s.m_convSource.bufferSize = 0;
  s.m_convSource.commonFrameSize = 0;
}

Boolean ConverterFillProc(SoundComponentDataPtr* outData, void* refCon) {
  auto* source = static_cast<ExtendedSoundComponentData*>(refCon);
  QTMovieState& s = StateOf(source);
  if (s.m_mediaTime >= s.m_mediaEnd) EndInput(s);
  if (!s.m_bMoreData) {
    *outData = &source->desc;
    return false;
  }

  int32_t size = 0;
  TimeValue sampleTime = 0;
  TimeValue durationPerSample = 0;
  int32_t sampleCount = 0;
  const OSErr err = GetMediaSample(s.m_soundMedia, s.m_hSampleData, s.m_maxSampleBytes, &size, s.m_mediaTime,
                                   &sampleTime, &durationPerSample, nullptr, nullptr, 0, &sampleCount, nullptr);
  const int64_t span = static_cast<int64_t>(durationPerSample) * sampleCount;
  const int64_t next = static_cast<int64_t>(sampleTime) + span;
  // The file cut while it is read fails the stream; the caller says so.
  if (err == ioErr) s.m_bConvReadFailed = 1;
  // A chunk that would not move the read position on (or past what a media
  // time can hold) ends the input like a failed read: it could only repeat.
  if (err != noErr || size <= 0 || sampleCount <= 0 || span <= 0 || next <= s.m_mediaTime ||
      next > std::numeric_limits<TimeValue>::max() || size > GetHandleSize(s.m_hSampleData)) {
    EndInput(s);
    *outData = &source->desc;
    return false;
  }
  source->desc.sampleCount = static_cast<int32_t>(span);
  s.m_mediaTime = static_cast<TimeValue>(next);
  source->bufferSize = size;
  if (s.m_bVariableRate) source->commonFrameSize = size / sampleCount;
  // The handle stays locked, so its bytes stay put; the address is taken
  // again anyway in case a read had to grow it.
  source->desc.buffer = reinterpret_cast<Byte*>(*s.m_hSampleData);
  *outData = &source->desc;
  return true;
}

}  // namespace

HRESULT CQTMovie::StartConverter(LONG startMediaTime) {
  QTMovieState& s = *m_pState;
  if (s.m_converter != nullptr) return E_FAIL;
  if (SoundConverterOpen(&s.m_convInFormat, &s.m_convOutFormat, &s.m_converter) != noErr) {
    s.m_converter = nullptr;
    return S_FALSE;
  }
  // The information is the value 1 itself: the client accepts variable bit rates.
  SoundConverterSetInfo(s.m_converter, siClientAcceptsVBR, reinterpret_cast<void*>(static_cast<uintptr_t>(1)));
  const OSErr params = SoundConverterSetInfo(s.m_converter, siDecompressionParams, s.m_pDecompParams);
  if (params != noErr && params != siUnknownInfoType) return S_FALSE;
  if (SoundConverterBeginConversion(s.m_converter) != noErr) return S_FALSE;

  s.m_mediaTime = startMediaTime;
  s.m_bMoreData = 1;
  s.m_hSampleData = NewHandle(s.m_maxSampleBytes);
  if (s.m_hSampleData == nullptr) return S_FALSE;  // nothing to read samples into
  HLockHi(s.m_hSampleData);
  s.m_convSource.desc.buffer = reinterpret_cast<Byte*>(*s.m_hSampleData);
  s.m_fillProc = ConverterFillProc;
  return S_OK;
}

namespace {

// Start and length, in media time, and size of the media sample that holds `time`.
bool SampleAt(Media media, TimeValue time, TimeValue* start, TimeValue* duration, int32_t* size = nullptr) {
  int32_t count = 0;
  return GetMediaSample(media, nullptr, 0, size, time, start, duration, nullptr, nullptr, 1, &count, nullptr) ==
             noErr &&
         count > 0 && *duration > 0 && *start <= time;
}

}  // namespace

LONG CQTMovie::ConverterStartTime(int32_t movieTime) {
  QTMovieState& s = *m_pState;
  s.m_convSilence = 0;
  s.m_convDiscard = 0;
  s.m_convSoundLeft = 0;
  s.m_convSoundEnd = std::max<TimeValue>(movieTime, 0);
  const int64_t frameBytes = static_cast<int64_t>(s.m_channels) * (s.m_bitsPerSample / 8);
  const TimeScale mediaScale = std::max<TimeScale>(GetMediaTimeScale(s.m_soundMedia), 1);
  // Output bytes from time `from` to time `to` (of `scale`): the frames at
  // which each falls, as the extraction counts them; `toEdit`: `to` is
  // where an edit starts, which the extraction places on the nearest frame.
  auto bytesOf = [&](int64_t from, int64_t to, int64_t scale, bool toEdit = false) {
    scale = std::max<int64_t>(scale, 1);
    const int64_t half = toEdit ? scale / 2 : 0;
    const int64_t frames = (to * s.m_sampleRate + half) / scale - from * s.m_sampleRate / scale;
    return static_cast<int32_t>(std::clamp<int64_t>(frames * frameBytes, 0, std::numeric_limits<int32_t>::max()));
  };

  // The track's sound ends with its last edit: what the decoder gives past
  // it (an AAC track's last packet played out) is not played.
  const int64_t trackEnd = GetTrackDuration(s.m_soundTrack);
  auto soundFrom = [&](int64_t at) {
    const int64_t from = std::max<int64_t>(at, 0);
    const int64_t frames = trackEnd * s.m_sampleRate / s.m_timeScale - from * s.m_sampleRate / s.m_timeScale;
    s.m_convSoundLeft = std::max<int64_t>(frames, 0) * frameBytes;
    s.m_convSoundEnd = static_cast<TimeValue>(std::max(from, trackEnd));
  };
  TimeValue media = TrackTimeToMediaTime(movieTime, s.m_soundTrack);
  if (media >= 0) soundFrom(movieTime);
  if (media < 0) {
    // The track plays nothing here (an empty edit, or before it starts): it
    // is silent until its next sound sample is shown. Other sound tracks'
    // samples may come first, so a few steps; bounded, each being a search.
    constexpr int kSteps = 64;
    const OSType sound = SoundMediaType;
    TimeValue at = movieTime;
    for (int step = 0; step < kSteps && media < 0; ++step) {
      TimeValue next = -1;
      GetMovieNextInterestingTime(s.m_movie, nextTimeMediaSample, 1, &sound, at, 0, &next, nullptr);
      if (next <= at) break;
      media = TrackTimeToMediaTime(next, s.m_soundTrack);
      if (media >= 0) {
        s.m_convSilence = bytesOf(std::max(movieTime, 0), next, s.m_timeScale, true);
        soundFrom(next);
      }
      at = next;
    }
    // Nothing more of this track's sound: its input ends at once.
    if (media < 0) return s.m_mediaEnd;
  }

  // Packets overlap in decoders such as AAC's and MP3's: the packets before
  // the one holding the start make its output whole (past an AAC track's
  // priming, or after a seek), two at least and 80 ms, as the extraction
  // decodes before a start. An MP3 frame also takes its main data from up
  // to 511 bytes of the frames before it (the bit reservoir; headers and
  // side information, 38 bytes a frame at most, hold none), which the
  // frame before the start needs whole; the format does not always say MP3
  // ('mp4a' does not), so every codec of packets gets those bytes. Reading
  // starts there, or where the packet holding the start begins, and the
  // output before the start is dropped.
  TimeValue from = media, length = 0;
  if (!SampleAt(s.m_soundMedia, media, &from, &length)) return media;
  if (length > 1) {
    constexpr int64_t kReservoirBytes = 511, kFrameHeadBytes = 38;
    const int64_t want = static_cast<int64_t>(media) - static_cast<int64_t>(mediaScale) * 80 / 1000;
    constexpr int kMostPackets = 64;  // each a search
    int64_t held = 0;
    for (int back = 0; from > 0 && back < kMostPackets && (back < 2 || from > want || held < kReservoirBytes);
         ++back) {
      TimeValue before = from, beforeLength = 0;
      int32_t size = 0;
      if (!SampleAt(s.m_soundMedia, from - 1, &before, &beforeLength, &size) || before >= from) break;
      from = before;
      if (back >= 1) held += std::max<int64_t>(size - kFrameHeadBytes, 0);
    }
  }
  s.m_convDiscard = bytesOf(from, media, mediaScale);
  return from;
}

HRESULT CQTMovie::StopConverter() {
  QTMovieState& s = *m_pState;
  if (s.m_converter != nullptr) {
    // What the converter still holds is flushed into scratch and dropped.
    Ptr scratch = NewPtr(s.m_bytesPerSecond);
    if (scratch != nullptr) {
      uint32_t frames = 0;
      uint32_t bytes = 0;
      SoundConverterEndConversion(s.m_converter, scratch, &frames, &bytes);
      DisposePtr(scratch);
    }
    SoundConverterClose(s.m_converter);
    s.m_converter = nullptr;
  }
  if (s.m_hSampleData != nullptr) {
    DisposeHandle(s.m_hSampleData);
    s.m_hSampleData = nullptr;
  }
  return S_OK;
}
