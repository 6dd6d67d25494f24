// Frame and audio production, on the pins' worker threads. Each call holds
// m_lock from its first step to its last, QuickTime calls included.
#include <algorithm>
#include <cstring>
#include <limits>

#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"
#include "movie/time_convert.h"

using vxqt::movie::AdvanceTime;
using vxqt::movie::MovieToReference;
using vxqt::movie::MovieToReferenceRounded;

namespace {

constexpr uint32_t kMaxReorderChannels = 18;  // more go through the plain loop

// The output sample c of each frame is the B bytes at offsets[c] in the
// source frame. The offsets are copied to locals first: stores through a
// byte pointer may alias anything, and would make every sample reload them.
// With B (and C, when not 0) constant, each sample is a register move.

template <uint32_t B, uint32_t C>
void ReorderFrames(BYTE* to, const BYTE* from, uint32_t frames, uint32_t channels, const size_t* offsets) {
  const uint32_t n = C != 0 ? C : channels;
  size_t at[kMaxReorderChannels];
  for (uint32_t c = 0; c < n; ++c) at[c] = offsets[c];
  const size_t frameBytes = size_t(n) * B;
  for (uint32_t i = 0; i < frames; ++i, from += frameBytes, to += frameBytes) {
    for (uint32_t c = 0; c < n; ++c) std::memcpy(to + size_t(c) * B, from + at[c], B);
  }
}

void Reorder(BYTE* to, const BYTE* from, uint32_t frames, uint32_t channels, uint32_t sampleBytes,
             const size_t* offsets) {
  const bool fits = channels <= kMaxReorderChannels;  // else the plain loop below
  if (fits && sampleBytes == 2) {
    switch (channels) {
      case 4: return ReorderFrames<2, 4>(to, from, frames, channels, offsets);
      case 5: return ReorderFrames<2, 5>(to, from, frames, channels, offsets);
      case 6: return ReorderFrames<2, 6>(to, from, frames, channels, offsets);
      default: return ReorderFrames<2, 0>(to, from, frames, channels, offsets);
    }
  }
  if (fits && sampleBytes == 3) return ReorderFrames<3, 0>(to, from, frames, channels, offsets);
  if (fits && sampleBytes == 4) return ReorderFrames<4, 0>(to, from, frames, channels, offsets);
  const size_t frameBytes = size_t(channels) * sampleBytes;
  for (uint32_t i = 0; i < frames; ++i, from += frameBytes) {
    for (uint32_t c = 0; c < channels; ++c, to += sampleBytes) std::memcpy(to, from + offsets[c], sampleBytes);
  }
}

}  // namespace

HRESULT CQTMovie::GetVideoFrame(BYTE* dst, LONG size, REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  if (dst == nullptr || start == nullptr || stop == nullptr) return E_POINTER;
  CAutoLock lock(&m_lock);
  QTMovieState& s = *m_pState;
  // A buffer larger than the frame (an allocator rounds up to its
  // alignment) takes the frame at its start.
  if (size < 0 || static_cast<uint32_t>(size) < s.m_imageSize) return E_FAIL;
  const TimeValue t = s.m_videoTime;
  if (!s.m_bVideoReady || t < s.m_startLimit || t > s.m_stopTime) return S_FALSE;
  // Nothing starts at or after the movie's end (a track whose edits outlast
  // the movie header has samples there).
  if (t >= s.m_duration) return S_FALSE;

  SetMovieTimeValue(s.m_movie, t);
  *start = MovieToReference(t, s.m_timeScale);
  const OSType video = VideoMediaType;
  GetMovieNextInterestingTime(s.m_movie, nextTimeMediaSample, 1, &video, t, 0, &s.m_videoTime, nullptr);
  const int64_t end = s.m_videoTime == -1 ? s.m_duration : std::min<int64_t>(s.m_videoTime, s.m_duration);
  *stop = MovieToReference(end, s.m_timeScale);

  return DrawFrame(dst, size, t);
}

HRESULT CQTMovie::GetAudioBlock(BYTE* dst, LONG capacity, LONG* size, REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  if (dst == nullptr || size == nullptr || start == nullptr || stop == nullptr) return E_POINTER;
  if (m_pState->m_bConverterAudio) return ConvertAudioBlock(dst, capacity, size, start, stop);
  if (m_pState->m_bExtractAudio) return ExtractAudioBlock(dst, capacity, size, start, stop);
  return S_FALSE;
}

HRESULT CQTMovie::ExtractAudioBlock(BYTE* dst, LONG capacity, LONG* size, REFERENCE_TIME* start,
                                    REFERENCE_TIME* stop) {
  CAutoLock lock(&m_lock);
  QTMovieState& s = *m_pState;
  const TimeValue p = s.m_audioTime;
  if (p < s.m_startLimit || p >= s.m_stopTime) return S_FALSE;

  // A buffer smaller than a block takes the whole frames that fit; one that
  // cannot hold a single frame ends the stream rather than being overrun.
  const uint32_t channels = static_cast<uint32_t>(s.m_channels);
  const uint32_t sampleBytes = static_cast<uint32_t>(s.m_bitsPerSample / 8);
  const uint32_t frameBytes = channels * sampleBytes;
  const bool direct = channels <= 2;
  if (frameBytes == 0 || (!direct && s.m_pInterleave == nullptr)) return S_FALSE;
  const uint32_t fit = capacity > 0 ? static_cast<uint32_t>(capacity) / frameBytes : 0;
  const uint32_t asked = std::min(static_cast<uint32_t>(s.m_sampleRate), fit);
  if (asked == 0) return S_FALSE;

  uint32_t frames = asked;
  uint32_t flags = 0;
  AudioBufferList buffers{};
  buffers.mNumberBuffers = 1;
  buffers.mBuffers[0].mNumberChannels = channels;
  buffers.mBuffers[0].mDataByteSize = asked * frameBytes;
  buffers.mBuffers[0].mData = direct ? static_cast<void*>(dst) : static_cast<void*>(s.m_pInterleave);
  // A failing extraction ends the stream. Its frame count need not have been
  // lowered, so the block would be whatever the buffer held; and answering
  // with empty blocks instead would have the worker ask again for ever.
  // The file cut while it is read is an error of the stream, not its end.
  const OSStatus filled = MovieAudioExtractionFillBuffer(s.m_extraction, &frames, &buffers, &flags);
  if (filled == ioErr) return kFileCutShort;
  if (filled != noErr) return S_FALSE;
  frames = std::min(frames, asked);
  // Nothing left before the end: the stream ends, with no empty block.
  if (frames == 0) {
    s.m_audioTime = s.m_stopTime;
    return S_FALSE;
  }

  using vxqt::movie::FrameOrder;
  if (!direct && m_frameOrderKind == FrameOrder::kSpeakers && channels >= 4 && channels <= 6) {
    // Into speaker order: 4 L R Ls Rs, 5 L R C Ls Rs, 6 L R C LFE Ls Rs.
    static constexpr int kOrder4[] = {kSpeakerLeft, kSpeakerRight, kSpeakerLeftSurround, kSpeakerRightSurround};
    static constexpr int kOrder5[] = {kSpeakerLeft, kSpeakerRight, kSpeakerCenter, kSpeakerLeftSurround,
                                      kSpeakerRightSurround};
    static constexpr int kOrder6[] = {kSpeakerLeft, kSpeakerRight, kSpeakerCenter, kSpeakerLFE,
                                      kSpeakerLeftSurround, kSpeakerRightSurround};
    const int* order = channels == 4 ? kOrder4 : channels == 5 ? kOrder5 : kOrder6;
    size_t offsets[6];
    for (uint32_t c = 0; c < channels; ++c) {
      // The map only holds indexes of channels that exist; checked anyway so
      // a bad one can never read past the frame.
      const uint32_t index = static_cast<uint32_t>(s.m_speakerIndex[order[c]]);
      offsets[c] = (index < channels ? index : 0) * sampleBytes;
    }
    Reorder(dst, s.m_pInterleave, frames, channels, sampleBytes, offsets);
  } else if (!direct && m_frameOrderKind == FrameOrder::kMask && channels <= vxqt::movie::kMaxLayoutChannels) {
    // Named speakers in the order of the mask's bits, which is what the mask
    // promises, then the channels that name none.
    size_t offsets[vxqt::movie::kMaxLayoutChannels];
    for (uint32_t c = 0; c < channels; ++c) {
      const uint32_t index = m_frameOrder[c];
      offsets[c] = (index < channels ? index : 0) * sampleBytes;
    }
    Reorder(dst, s.m_pInterleave, frames, channels, sampleBytes, offsets);
  } else if (!direct) {
    std::memcpy(dst, s.m_pInterleave, static_cast<size_t>(frames) * frameBytes);
  }

  const uint32_t rate = static_cast<uint32_t>(s.m_sampleRate);
  *size = frames == rate ? s.m_bytesPerSecond
                         : static_cast<LONG>(static_cast<int64_t>(s.m_bytesPerSecond) * frames / s.m_sampleRate);
  *start = MovieToReferenceRounded(p, s.m_timeScale);
  if (flags & kQTMovieAudioExtractionComplete) {
    s.m_audioTime = s.m_stopTime;
  } else if (frames == rate) {
    s.m_audioTime = AdvanceTime(p, s.m_timeScale);
  } else {
    s.m_audioTime = AdvanceTime(p, static_cast<int64_t>(s.m_timeScale) * frames / rate);
  }
  const TimeValue q = std::min(s.m_audioTime, s.m_stopTime);
  *stop = MovieToReferenceRounded(q, s.m_timeScale);
  return S_OK;
}

HRESULT CQTMovie::ConvertAudioBlock(BYTE* dst, LONG capacity, LONG* size, REFERENCE_TIME* start,
                                    REFERENCE_TIME* stop) {
  CAutoLock lock(&m_lock);
  QTMovieState& s = *m_pState;
  const TimeValue p = s.m_audioTime;
  if (p < s.m_startLimit || p >= s.m_stopTime) return S_FALSE;
  // The file was cut while it is read: every later block fails too (a seek
  // included), as on the extraction's path.
  if (s.m_bConvReadFailed) return kFileCutShort;
  if (s.m_converter == nullptr || s.m_fillProc == nullptr) return S_FALSE;

  // A block is a second (or what the buffer holds), as the extraction's:
  // silence for a start where the track plays nothing yet, the converter's
  // output, and after the track's sound (its last edit, or the end of its
  // media) silence to the movie's end, joined where one ends inside it. A
  // block of each would be stamped to the movie time unit before its end,
  // the sound after it early by up to a unit.
  const LONG frameBytes = std::max<LONG>(1, s.m_channels * (s.m_bitsPerSample / 8));
  const LONG target = std::min(s.m_bytesPerSecond, capacity > 0 ? capacity / frameBytes * frameBytes : 0);
  if (target <= 0) return S_FALSE;
  const uint8_t silent = s.m_bitsPerSample == 8 ? 0x80 : 0;  // unsigned 8-bit samples' midpoint
  // Frames counted as the extraction counts them: what the track's sound
  // did not fill up to where it ends, and on to the stop.
  auto silenceToTheEnd = [&] {
    // Given already, or a media without a sample (which the extraction
    // would not play either): the stream ends.
    if (s.m_convSoundLeft < 0 || s.m_mediaEnd <= 0) return false;
    const int64_t frames = static_cast<int64_t>(s.m_stopTime) * s.m_sampleRate / s.m_timeScale -
                           static_cast<int64_t>(s.m_convSoundEnd) * s.m_sampleRate / s.m_timeScale;
    const int64_t bytes = s.m_convSoundLeft + frames * frameBytes;
    s.m_convSoundLeft = -1;
    s.m_convSilence = static_cast<int32_t>(std::clamp<int64_t>(bytes, 0, std::numeric_limits<int32_t>::max()));
    return s.m_convSilence > 0;
  };
  // The converter's next output into m_pConvOut: S_OK with m_convAvail set,
  // S_FALSE when its sound is over (the silence to the end, if any, is then
  // due), or the cut-short error.
  auto convertMore = [&]() -> HRESULT {
    for (;;) {
      if (s.m_convSoundLeft <= 0 && s.m_mediaEnd > 0) return S_FALSE;
      // The decoder's run-up before the start is asked for and dropped on
      // its own, so that the blocks after it are whole seconds.
      const bool runUp = s.m_convDiscard > 0;
      const uint32_t asked =
          static_cast<uint32_t>(runUp ? std::min(s.m_convDiscard, s.m_bytesPerSecond) : s.m_bytesPerSecond);
      Sleep(1);
      uint32_t written = 0;
      uint32_t frames = 0;
      uint32_t flags = 0;
      const ComponentResult result = SoundConverterFillBuffer(s.m_converter, s.m_fillProc, &s.m_convSource,
                                                              s.m_pConvOut, asked, &written, &frames, &flags);
      // What the converter made of the samples read before the failure is
      // dropped with the block, as the extraction drops its block.
      if (s.m_bConvReadFailed) return kFileCutShort;
      if ((result & 0xFFFF) != 0) {
        s.m_convSoundLeft = -1;  // no more sound, nor silence after it
        s.m_convSilence = 0;
        return S_FALSE;
      }
      if (runUp) {
        s.m_convDiscard -= static_cast<int32_t>(std::min<uint32_t>(written, asked));
        if (written == 0) {  // the input ended within the run-up
          s.m_convDiscard = 0;
          s.m_convSoundLeft = 0;
        }
        continue;
      }
      const int64_t produced = written;
      const int64_t skip = produced > s.m_bytesPerSecond ? produced - s.m_bytesPerSecond : 0;
      s.m_convSkip = static_cast<int32_t>(std::min<int64_t>(skip, s.m_bytesPerSecond));
      // Nothing past the track's end.
      s.m_convAvail = static_cast<int32_t>(std::clamp<int64_t>(produced - skip, 0, std::max<int64_t>(s.m_convSoundLeft, 0)));
      if (s.m_convAvail <= 0) {
        s.m_convAvail = 0;
        s.m_convSkip = 0;
        return S_FALSE;  // the input has ended
      }
      return S_OK;
    }
  };

  LONG block = 0;
  bool last = false;  // the block ends the movie's sound: it is stamped to the stop
  while (block < target) {
    if (s.m_convSilence > 0) {
      const LONG take = std::min<LONG>(s.m_convSilence, target - block);
      std::memset(dst + block, silent, static_cast<size_t>(take));
      block += take;
      s.m_convSilence -= take;
      if (s.m_convSilence == 0 && s.m_convSoundLeft < 0) {
        last = true;
        break;
      }
      continue;
    }
    if (s.m_convSoundLeft < 0) break;  // all given
    if (s.m_convAvail > 0) {
      const LONG take = std::min<LONG>(s.m_convAvail, target - block);
      std::memcpy(dst + block, s.m_pConvOut + s.m_convSkip, static_cast<size_t>(take));
      block += take;
      s.m_convSkip += take;
      s.m_convAvail -= take;
      s.m_convSoundLeft -= take;
      continue;
    }
    const HRESULT more = convertMore();
    if (more == kFileCutShort) return more;
    if (more != S_OK && !silenceToTheEnd()) break;
  }
  if (block == 0) return S_FALSE;

  *size = block;
  *start = MovieToReferenceRounded(p, s.m_timeScale);
  const int64_t next = block == s.m_bytesPerSecond
                           ? static_cast<int64_t>(p) + s.m_timeScale
                           : p + static_cast<int64_t>(s.m_timeScale) * block / s.m_bytesPerSecond;
  const TimeValue q = last ? s.m_stopTime : static_cast<TimeValue>(std::min<int64_t>(next, s.m_stopTime));
  s.m_audioTime = q;
  *stop = MovieToReferenceRounded(q, s.m_timeScale);
  return S_OK;
}
