// The engine's movie audio extraction, driven as the filter's sound set-up
// and production drive it, once with the stereo mix-down and once with the
// source's own channels: the source layout read, the layout set (or not),
// 16-bit interleaved PCM of that many channels asked for, a trial second, a
// move back to the start, then one-second blocks to the end of the sound,
// and a second move back with one more block. Two silent blocks in a row
// move on to the next sound sample, or end the run when there is none (a
// damaged duration pads hours of silence, which only costs time); what is
// left is cut off by a time budget, so each input costs bounded work.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/qt_fuzz.h"

namespace {

constexpr uint32_t kMaxChannels = 0xFFFF;       // what the filter accepts
constexpr uint64_t kMaxBlockBytes = 8u << 20;  // the filter's one-second buffer, bounded here
// A mode. Past it a long (or damaged, decoder-heavy) sound only gives more
// of the same: on a grown corpus of 5,934 inputs 50 ms reached the edges
// 150 ms did (3214 against 3216) in 0.57 of the time.
constexpr auto kBudget = std::chrono::milliseconds(50);

void SetStereo(MovieAudioExtractionRef x) {
  uint8_t layout[52] = {};
  const uint32_t head[3] = {kAudioChannelLayoutTag_Stereo, 0, 2};
  const uint32_t left[2] = {kAudioChannelLabel_Left, kAudioChannelFlags_SphericalCoordinates};
  const uint32_t right[2] = {kAudioChannelLabel_Right, kAudioChannelFlags_SphericalCoordinates};
  const float lc[3] = {-30.0f, 0.0f, 1.0f}, rc[3] = {30.0f, 0.0f, 1.0f};
  std::memcpy(layout, head, 12);
  std::memcpy(layout + 12, left, 8);
  std::memcpy(layout + 20, lc, 12);
  std::memcpy(layout + 32, right, 8);
  std::memcpy(layout + 40, rc, 12);
  MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                  kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, sizeof layout, layout);
}

void ReadLayout(MovieAudioExtractionRef x) {
  ByteCount size = 0;
  if (MovieAudioExtractionGetPropertyInfo(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                          kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, nullptr, &size,
                                          nullptr) == noErr &&
      size > 0 && size < (1u << 20)) {
    std::vector<uint8_t> layout(size);
    MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                    kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, size, layout.data(),
                                    nullptr);
  }
}

void Rewind(Movie movie, MovieAudioExtractionRef x) {
  TimeRecord start{};
  start.scale = GetMovieTimeScale(movie);
  MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Movie,
                                  kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof start, &start);
}

// Moves the extraction to the next sound sample after its position: false
// when there is none.
bool SkipSilence(Movie movie, MovieAudioExtractionRef x) {
  TimeRecord now{};
  if (MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Movie,
                                      kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof now, &now,
                                      nullptr) != noErr ||
      now.scale <= 0)
    return false;
  const TimeScale scale = GetMovieTimeScale(movie);
  const __int128 at = (__int128(now.value.hi) << 32 | now.value.lo) * scale / now.scale;
  if (at < 0 || at >= INT32_MAX) return false;
  OSType soun = SoundMediaType;
  TimeValue next = -1;
  GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &soun, TimeValue(at), 0x10000, &next, nullptr);
  if (next <= at) return false;
  TimeRecord to{};
  to.scale = scale;
  to.value.lo = uint32_t(next);
  return MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Movie,
                                         kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof to, &to) == noErr;
}

void Extract(Movie movie, bool stereo) {
  MovieAudioExtractionRef x = nullptr;
  if (MovieAudioExtractionBegin(movie, 0, &x) != noErr || !x) return;
  ReadLayout(x);
  if (stereo) SetStereo(x);
  ReadLayout(x);
  AudioStreamBasicDescription d{};
  if (MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                      kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d,
                                      &d, nullptr) != noErr) {
    MovieAudioExtractionEnd(x);
    return;
  }
  if (stereo) d.mChannelsPerFrame = 2;
  const uint32_t rate = d.mSampleRate >= 1 && d.mSampleRate < 2147483647.0 ? uint32_t(d.mSampleRate) : 0;
  const uint64_t blockBytes = uint64_t(rate) * d.mChannelsPerFrame * 2;
  if (d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > kMaxChannels || rate == 0 || blockBytes > kMaxBlockBytes) {
    MovieAudioExtractionEnd(x);
    return;
  }
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.mBitsPerChannel = 16;
  d.mBytesPerFrame = d.mBytesPerPacket = 2 * d.mChannelsPerFrame;
  MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                  kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d, &d);
  std::vector<uint8_t> block(blockBytes);
  uint32_t frames = 0;
  auto fill = [&] {  // true while there is more
    uint32_t flags = 0;
    frames = rate;
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {d.mChannelsPerFrame, uint32_t(block.size()), block.data()};
    return MovieAudioExtractionFillBuffer(x, &frames, &list, &flags) == noErr && frames > 0 &&
           !(flags & kQTMovieAudioExtractionComplete);
  };
  auto silent = [&] {
    // Every byte equal to the next, and the first zero: one memcmp, where a
    // loop would be traced byte by byte.
    const size_t n = std::min<size_t>(block.size(), size_t(frames) * d.mBytesPerFrame);
    return n > 0 && block[0] == 0 && std::memcmp(block.data(), block.data() + 1, n - 1) == 0;
  };
  const auto until = std::chrono::steady_clock::now() + kBudget;
  fill();
  Rewind(movie, x);
  int silentBlocks = 0;
  while (fill() && std::chrono::steady_clock::now() < until) {
    silentBlocks = silent() ? silentBlocks + 1 : 0;
    if (silentBlocks == 2) {
      if (!SkipSilence(movie, x)) break;
      silentBlocks = 0;
    }
  }
  Rewind(movie, x);
  fill();
  MovieAudioExtractionEnd(x);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxqt::fuzz::StartQuickTime(/*extraction=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxqt::fuzz::OpenedMovie movie(vxqt::fuzz::WriteInput(data, size));
  if (!movie) return 0;
  Extract(movie.movie(), /*stereo=*/true);
  Extract(movie.movie(), /*stereo=*/false);
  return 0;
}
