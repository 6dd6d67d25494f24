// The engine's sound converter fed by GetMediaSample through the fill
// procedure, as the converter path of the movie object drives it (the
// engine started without movie audio extraction).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/qt_fuzz.h"

namespace {

// Output buffers the movie object would size from the description; larger
// ones only measure our allocation.
constexpr int kMaxBytesPerSecond = 8 << 20;
constexpr int kMaxFills = 6;

// State that outlives a single callback: the converter hands it back through refCon, so the media
// position and the call count run on across all fills of one conversion. The entry point allocates
// and disposes the data handle.
struct Feed {
  Media media = nullptr;
  Handle data = nullptr;
  TimeValue mediaTime = 0, mediaEnd = 0;
  int32_t maxBytes = 0;
  bool vbr = false, more = true;
  int calls = 0;
  ExtendedSoundComponentData source{};
};

Boolean FeedProc(SoundComponentDataPtr* outData, void* refCon) {
  auto* f = static_cast<Feed*>(refCon);
  *outData = &f->source.desc;
  // A converter that keeps asking without making output must still end.
  if (!f->more || f->mediaTime >= f->mediaEnd || ++f->calls > 64) {
    // Clearing this makes the end stick: later calls stop at the test above, whatever the position
    // is.
    f->more = false;
    f->source.desc.buffer = nullptr;
    f->source.desc.sampleCount = 0;
    f->source.bufferSize = 0;
    return false;
  }
  int32_t size = 0, count = 0;
  TimeValue sampleTime = 0, perSample = 0;
  if (GetMediaSample(f->media, f->data, f->maxBytes, &size, f->mediaTime, &sampleTime, &perSample, nullptr, nullptr,
                     0, &count, nullptr) != noErr ||
      size <= 0) {
    f->more = false;
    return false;
  }
  // In 64 bits and clamped, as the movie object's feed does: a table may
  // claim a duration and a count whose product no 32-bit field holds.
  const int64_t span = int64_t(perSample > 0 ? perSample : 1) * (count > 0 ? count : 1);
  // With perSample 0 this count is 0, while span still counts each sample as one unit, so the
  // position moves on.
  f->source.desc.sampleCount = int32_t(std::min<int64_t>(int64_t(perSample) * count, INT32_MAX));
  // Taken only after the read, since GetMediaSample may resize the handle and move its block; the
  // pointer holds until the next read.
  f->source.desc.buffer = reinterpret_cast<Byte*>(*f->data);
  f->source.bufferSize = size;
  // An average, rounded down: 1000 bytes in 4 samples give 250.
  if (f->vbr && count > 0) f->source.commonFrameSize = size / count;
  const int64_t next = int64_t(sampleTime) + span;
  // Time must move strictly forward: a sample at 1000 with 2 samples of 1024 gives 3048. A step
  // that stands still, goes back or overflows jumps to the end, so the next call finishes the
  // feed.
  f->mediaTime = next > f->mediaTime && next <= INT32_MAX ? TimeValue(next) : f->mediaEnd;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxqt::fuzz::StartQuickTime(/*extraction=*/false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxqt::fuzz::OpenedMovie movie(vxqt::fuzz::WriteInput(data, size));
  if (!movie) return 0;
  Media media = movie.FirstMedia(SoundMediaType);
  if (!media) return 0;
  Handle descH = NewHandle(0);
  GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(descH));
  // The handle starts empty, so a description that was never filled in also ends here, before any
  // field is read.
  if (GetHandleSize(descH) < Size(sizeof(SoundDescription))) {
    DisposeHandle(descH);
    return 0;
  }
  const auto* sd = reinterpret_cast<const SoundDescription*>(*descH);
  SoundComponentData in{};
  in.format = EndianU32_BtoN(sd->dataFormat);
  in.numChannels = EndianS16_BtoN(sd->numChannels);
  in.sampleSize = EndianS16_BtoN(sd->sampleSize);
  in.sampleRate = EndianU32_BtoN(sd->sampleRate);
  const int16_t compression = EndianS16_BtoN(sd->compressionID);
  // Rate, channels and sample size stay equal on both sides, so the converter only has to
  // decompress.
  SoundComponentData out = in;
  out.format = kSoundNotCompressed;

  Handle wave = NewHandle(0);
  std::vector<uint8_t> params;
  // The bytes are copied out so that the handle can go at once, while params stays alive until the
  // converter is closed.
  if (GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(descH), &wave, kSoundDescExtWave) ==
          noErr &&
      GetHandleSize(wave) > 0)
    params.assign(reinterpret_cast<uint8_t*>(*wave), reinterpret_cast<uint8_t*>(*wave) + GetHandleSize(wave));
  DisposeHandle(wave);

  // The rate is 16.16 fixed point, hence the shift: 16 bits, 2 channels and 44100 Hz give 2 * 2 *
  // 44100 = 176400. A sample size of 0 to 7 gives 0 and skips the conversion. The result sizes
  // both the output buffer and the largest sample read.
  const int64_t bytesPerSecond = int64_t(in.sampleSize / 8) * in.numChannels * int64_t(in.sampleRate >> 16);
  SoundConverter sc = nullptr;
  if (bytesPerSecond > 0 && bytesPerSecond <= kMaxBytesPerSecond && SoundConverterOpen(&in, &out, &sc) == noErr) {
    SoundConverterSetInfo(sc, siClientAcceptsVBR, reinterpret_cast<void*>(1));
    SoundConverterSetInfo(sc, siDecompressionParams, params.empty() ? nullptr : params.data());
    if (SoundConverterBeginConversion(sc) == noErr) {
      Feed feed;
      feed.media = media;
      feed.mediaEnd = GetMediaDuration(media);
      feed.maxBytes = int32_t(bytesPerSecond);
      // A compression ID of -2 marks variable-size packets, for which FeedProc also reports a
      // frame size.
      feed.vbr = compression == -2;
      feed.data = NewHandle(feed.maxBytes);
      feed.source.desc = in;
      feed.source.desc.flags = kExtendedSoundData;
      feed.source.recordSize = sizeof(ExtendedSoundComponentData);
      feed.source.extendedFlags = kExtendedSoundSampleCountNotValid | kExtendedSoundBufferSizeValid |
                                  (feed.vbr ? kExtendedSoundCommonFrameSizeValid : 0);
      std::vector<uint8_t> buffer(static_cast<size_t>(bytesPerSecond));
      for (int n = 0; n < kMaxFills; ++n) {
        uint32_t bytes = 0, frames = 0, flags = 0;
        if (SoundConverterFillBuffer(sc, FeedProc, &feed, buffer.data(), uint32_t(buffer.size()), &bytes, &frames,
                                     &flags) != noErr ||
            bytes == 0)
          break;
      }
      // Ends before the handle is disposed, because the last buffer given to the converter points
      // into it.
      SoundConverterEndConversion(sc, nullptr, nullptr, nullptr);
      DisposeHandle(feed.data);
    }
    SoundConverterClose(sc);
  }
  DisposeHandle(descH);
  return 0;
}
