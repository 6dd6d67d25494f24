// Shared helpers of the decoding tests: frames drawn and audio pulled
// through both paths the way the movie object does it (the session and the
// movie opener are testsupport's).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quicktime/QuickTime.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/qt_session.h"

namespace vxqt::decodetest {

using test::FirstMedia;
using test::OpenedMovie;
using test::QtSession;

// A BGRA world of the movie box over a buffer of our own.
class Canvas {
 public:
  // The movie has to outlive the canvas, since the destructor calls back into it. Callers check
  // that the box is not empty or huge beforehand where the file is not their own.
  explicit Canvas(Movie movie) : m_movie(movie) {
    GetMovieBox(movie, &m_box);
    m_width = m_box.right - m_box.left;
    m_height = m_box.bottom - m_box.top;
    // Sized once, before the world is made, because the world draws through the raw pointer;
    // resizing the vector later would leave it dangling. Rows are packed with no padding: a 32 x
    // 16 box gives 128 bytes a row and 2048 in all.
    m_pixels.assign(size_t(m_width) * m_height * 4, 0);
    NewGWorldFromPtr(&m_world, k32BGRAPixelFormat, &m_box, nullptr, nullptr, 0,
                     reinterpret_cast<Ptr>(m_pixels.data()), m_width * 4);
    SetMovieGWorld(movie, m_world, GetGWorldDevice(m_world));
  }
  ~Canvas() {
    // Detach the movie first, so that it never refers to a world already disposed of.
    SetMovieGWorld(m_movie, nullptr, nullptr);
    if (m_world) DisposeGWorld(m_world);
  }
  // The frame displayed at movie time t.
  const std::vector<uint8_t>& DrawAt(TimeValue t) {
    // Setting the time alone draws nothing: UpdateMovie marks the picture as needing a redraw,
    // even at an unchanged time, and MoviesTask does the drawing. The returned reference is to the
    // one shared buffer, so the next call overwrites it; copy the pixels to keep a frame.
    SetMovieTimeValue(m_movie, t);
    UpdateMovie(m_movie);
    MoviesTask(m_movie, 0);
    return m_pixels;
  }
  int width() const { return m_width; }
  int height() const { return m_height; }
  size_t frameBytes() const { return m_pixels.size(); }
  GWorldPtr world() const { return m_world; }

 private:
  Movie m_movie;
  Rect m_box{};
  int m_width = 0, m_height = 0;
  std::vector<uint8_t> m_pixels;
  GWorldPtr m_world = nullptr;
};

// Display start of every video sample, in movie time, from 0 on.
inline std::vector<TimeValue> VideoTimes(Movie movie) {
  // Seeded with 0, so the result is never empty, even with no video track, and callers may use
  // back() unchecked.
  std::vector<TimeValue> times{0};
  OSType vide = VideoMediaType;
  for (;;) {
    TimeValue next = -1;
    // Searches forward (rate 0x10000 is 1.0 in 16.16 fixed point) from the last time found.
    GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, times.back(), 0x10000, &next, nullptr);
    // A time that fails to advance ends the list, which keeps it strictly increasing and the loop
    // finite.
    if (next < 0 || next <= times.back()) break;
    times.push_back(next);
  }
  return times;
}

// The whole sound through movie audio extraction, set up as the movie
// object does it: interleaved signed 16-bit, `channels` channels (2 with the
// stereo layout; 0 keeps the source's channels and layout).
inline std::vector<uint8_t> ExtractS16(Movie movie, int channels, TimeValue from = 0, uint32_t maxFrames = 0,
                                       std::vector<uint32_t> labels = {}, double sampleRate = 0) {
  std::vector<uint8_t> out;
  MovieAudioExtractionRef x = nullptr;
  if (MovieAudioExtractionBegin(movie, 0, &x) != noErr) return out;
  // Labels given by the caller win over the stereo default; with neither, no layout is set at all.
  if (channels == 2 && labels.empty()) labels = {kAudioChannelLabel_Left, kAudioChannelLabel_Right};
  if (!labels.empty()) {
    // Tag, bitmap, count, then 20-byte descriptions; the stereo one is the
    // movie object's 52-byte layout.
    std::vector<uint8_t> layout(12 + 20 * labels.size(), 0);
    // Tag 0 tells the reader to use the channel descriptions that follow.
    uint32_t head[3] = {labels.size() == 2 ? uint32_t(kAudioChannelLayoutTag_Stereo) : 0u, 0, uint32_t(labels.size())};
    std::memcpy(layout.data(), head, 12);
    for (size_t i = 0; i < labels.size(); ++i) {
      uint32_t d[2] = {labels[i], kAudioChannelFlags_SphericalCoordinates};
      // Azimuth, elevation and distance: left sits at -30 degrees, and every other label gets +30.
      float c[3] = {labels[i] == kAudioChannelLabel_Left ? -30.0f : 30.0f, 0.0f, 1.0f};
      std::memcpy(&layout[12 + 20 * i], d, 8);
      std::memcpy(&layout[20 + 20 * i], c, 12);
    }
    MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                    kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, ByteCount(layout.size()),
                                    layout.data());
  }
  // Start from the extractor's own format, so that whatever is not overridden below, such as the
  // rate, stays the source's.
  AudioStreamBasicDescription d{};
  MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                  kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d, &d,
                                  nullptr);
  if (channels > 0) d.mChannelsPerFrame = uint32_t(channels);
  if (sampleRate > 0) d.mSampleRate = sampleRate;
  // Replaces the flags outright, which also clears any float or big-endian flag: the samples come
  // out as little-endian integers.
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.mBitsPerChannel = 16;
  // Has to follow the channel override: 2 channels give 4 bytes a frame, 6 give 12.
  d.mBytesPerFrame = d.mBytesPerPacket = 2 * d.mChannelsPerFrame;
  MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                  kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d, &d);
  TimeRecord t{};
  // The start is counted in the movie's time scale, not in audio frames; the two agree only when
  // the scale equals the sample rate.
  t.value.lo = uint32_t(from);
  t.scale = GetMovieTimeScale(movie);
  MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Movie,
                                  kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof t, &t);
  const uint32_t rate = uint32_t(d.mSampleRate);
  std::vector<uint8_t> block(size_t(rate) * d.mBytesPerFrame);
  // The cap bounds the loop should the extractor never report completion.
  for (int guard = 0; guard < 100000; ++guard) {
    uint32_t frames = rate;
    // Trims the last request to what is left: 100000 frames at 48000 Hz are asked for as 48000,
    // 48000 and 4000. The check at the end of the loop stops at the limit, so the subtraction
    // cannot wrap.
    if (maxFrames && frames > maxFrames - out.size() / d.mBytesPerFrame) frames = maxFrames - uint32_t(out.size() / d.mBytesPerFrame);
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {d.mChannelsPerFrame, uint32_t(block.size()), block.data()};
    uint32_t flags = 0;
    if (MovieAudioExtractionFillBuffer(x, &frames, &list, &flags) != noErr) break;
    // Append before looking at the flags, since the buffer that reports completion can still carry
    // frames.
    out.insert(out.end(), block.begin(), block.begin() + size_t(frames) * d.mBytesPerFrame);
    if ((flags & kQTMovieAudioExtractionComplete) || frames == 0) break;
    if (maxFrames && out.size() / d.mBytesPerFrame >= maxFrames) break;
  }
  MovieAudioExtractionEnd(x);
  return out;
}

// The converter path of the movie object: GetMediaSample chunks of up to
// one second through the fill procedure into SoundConverterFillBuffer.
struct ConverterFeed {
  Media media = nullptr;
  Handle data = nullptr;
  int32_t mediaTime = 0;
  int32_t mediaEnd = 0;
  int32_t maxBytes = 0;
  // Once false it stays false, so a failed read is not retried at the same media time.
  bool more = true;
  bool vbr = false;
  ExtendedSoundComponentData source{};
};

// Hands the converter one chunk per call. True means the chunk holds data; at the end of the media
// or on a failed or empty read it returns false, with the record still set but its buffer null and
// its sizes 0.
inline Boolean FeedProc(SoundComponentDataPtr* outData, void* refCon) {
  auto* f = static_cast<ConverterFeed*>(refCon);
  auto end = [&] {
    f->more = false;
    f->source.desc.buffer = nullptr;
    f->source.desc.sampleCount = 0;
    f->source.bufferSize = 0;
    f->source.commonFrameSize = 0;
  };
  if (f->mediaTime >= f->mediaEnd) end();
  *outData = &f->source.desc;
  if (!f->more) return false;
  int32_t size = 0, count = 0;
  TimeValue sampleTime = 0, perSample = 0;
  OSErr err = GetMediaSample(f->media, f->data, f->maxBytes, &size, f->mediaTime, &sampleTime, &perSample, nullptr,
                             nullptr, 0, &count, nullptr);
  if (err != noErr || size == 0) {
    end();
    return false;
  }
  f->source.desc.sampleCount = perSample * count;
  // Dereferenced only after the read, because GetMediaSample may resize the handle and so move its
  // block.
  f->source.desc.buffer = reinterpret_cast<Byte*>(*f->data);
  // Advances from the start of the sample actually returned, not from the time asked for, so a
  // start inside a sample still continues on a sample boundary.
  f->mediaTime = sampleTime + perSample * count;
  f->source.bufferSize = size;
  // Bytes per compressed frame when the frames read share one size: 1536 bytes in 4 samples give
  // 384.
  if (f->vbr) f->source.commonFrameSize = size / count;
  return true;
}

// All PCM the converter makes from the first sound track, in the source's
// channels, sample size and rate. `bitsOut` gets the sample size.
inline std::vector<uint8_t> ConvertTrack(Movie movie, int* bitsOut = nullptr, int32_t startMedia = 0) {
  std::vector<uint8_t> out;
  Media media = FirstMedia(movie, SoundMediaType);
  if (!media) return out;
  // The starting size does not matter: GetMediaSampleDescription resizes the handle to fit, which
  // is why it is dereferenced only afterwards. Index 1 is the first description, and its format is
  // used for the whole track.
  Handle descH = NewHandle(4);
  GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(descH));
  auto* sd = reinterpret_cast<SoundDescription*>(*descH);
  SoundComponentData in{};
  // Description fields are stored big-endian, whatever the host.
  in.format = EndianU32_BtoN(sd->dataFormat);
  in.numChannels = EndianS16_BtoN(sd->numChannels);
  in.sampleSize = EndianS16_BtoN(sd->sampleSize);
  in.sampleRate = EndianU32_BtoN(sd->sampleRate);
  int16_t compression = EndianS16_BtoN(sd->compressionID);
  SoundComponentData outFormat = in;
  // Only the format differs from the input, so the converter decompresses without resampling or
  // remixing.
  outFormat.format = kSoundNotCompressed;
  Handle wave = NewHandle(0);
  Ptr params = nullptr;
  if (GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(descH), &wave, kSoundDescExtWave) == noErr) {
    // The converter takes a plain pointer, so the extension is copied out of its handle. The copy
    // is released only after the converter is closed; without an extension, params stays null.
    params = NewPtr(GetHandleSize(wave));
    std::memcpy(params, *wave, size_t(GetHandleSize(wave)));
  }
  DisposeHandle(wave);
  // The rate is 16.16 fixed point, hence the shift: 16-bit stereo at 44100 Hz gives 2 * 2 * 44100
  // = 176400. This sizes both the compressed reads and the output buffer.
  const int bytesPerSecond = in.sampleSize / 8 * in.numChannels * int(in.sampleRate >> 16);
  if (bitsOut) *bitsOut = in.sampleSize;
  SoundConverter sc = nullptr;
  if (SoundConverterOpen(&in, &outFormat, &sc) == noErr) {
    SoundConverterSetInfo(sc, siClientAcceptsVBR, reinterpret_cast<void*>(1));
    SoundConverterSetInfo(sc, siDecompressionParams, params);
    if (SoundConverterBeginConversion(sc) == noErr) {
      ConverterFeed feed;
      feed.media = media;
      feed.mediaTime = startMedia;
      feed.mediaEnd = GetMediaDuration(media);
      feed.maxBytes = bytesPerSecond;
      // A compression ID of -2 marks variable-rate compression in QuickTime sound descriptions.
      feed.vbr = compression == -2;
      feed.data = NewHandle(bytesPerSecond);
      feed.source.desc = in;
      // Tells the converter that the plain record FeedProc passes is the head of an extended one,
      // so it may read the fields behind it.
      feed.source.desc.flags = kExtendedSoundData;
      feed.source.recordSize = sizeof(ExtendedSoundComponentData);
      feed.source.extendedFlags = kExtendedSoundSampleCountNotValid | kExtendedSoundBufferSizeValid |
                                  (feed.vbr ? kExtendedSoundCommonFrameSizeValid : 0);
      std::vector<uint8_t> buf(static_cast<size_t>(bytesPerSecond));
      for (int guard = 0; guard < 100000; ++guard) {
        uint32_t bytes = 0, frames = 0, flags = 0;
        // No bytes means the feed has run dry and the converter is drained; an error also ends the
        // loop, keeping what was already decoded.
        if (SoundConverterFillBuffer(sc, FeedProc, &feed, buf.data(), uint32_t(buf.size()), &bytes, &frames,
                                     &flags) != noErr || bytes == 0)
          break;
        out.insert(out.end(), buf.begin(), buf.begin() + bytes);
      }
      SoundConverterEndConversion(sc, nullptr, nullptr, nullptr);
      // Freed after the conversion has ended, since the source record points into this block.
      DisposeHandle(feed.data);
    }
    SoundConverterClose(sc);
  }
  if (params) DisposePtr(params);
  DisposeHandle(descH);
  return out;
}

// Whether this ffmpeg can encode `name` (cases it cannot make are skipped).
inline bool HasEncoder(const std::string& name) {
  static std::string list;
  // ffmpeg is run once and its list kept for later calls; an empty list is fetched again.
  if (list.empty()) {
    auto out = test::RunCapture({"ffmpeg", "-hide_banner", "-encoders"});
    list.assign(out.begin(), out.end());
  }
  // The spaces force a whole-word match, so "aac" is not found inside "libfdk_aac".
  return list.find(" " + name + " ") != std::string::npos;
}

// The largest difference between two runs of 16-bit samples, over their common length.
inline int MaxStep(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Counts whole samples, so an odd last byte is ignored; if either run is empty the result is 0.
  size_t n = std::min(a.size(), b.size()) / 2;
  int worst = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t x, y;
    std::memcpy(&x, &a[2 * i], 2);
    std::memcpy(&y, &b[2 * i], 2);
    // Widened to int first, as the difference can reach 65535, which 16 bits signed cannot hold.
    worst = std::max(worst, std::abs(int(x) - int(y)));
  }
  return worst;
}

}  // namespace vxqt::decodetest
