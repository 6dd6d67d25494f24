// The sound converter's input side: starting and stopping it, and the fill
// procedure that reads compressed samples from the sound media.
//
// Everything here runs with m_lock held by the caller (SetStartPosition,
// audio production) or during the open and the close, when no worker
// streams; the fill procedure runs inside SoundConverterFillBuffer.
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
