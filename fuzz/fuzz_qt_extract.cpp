// The engine's movie audio extraction, set up as the sound set-up does it:
// the source layout read, the stereo layout set (or not, by the first
// byte), 16-bit interleaved PCM asked for, a few blocks extracted, a move
// back to the start and one more block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/qt_fuzz.h"

using vxqt::fuzz::FuzzMovie;

namespace {

constexpr uint32_t kMaxChannels = 64;
constexpr uint32_t kMaxFrames = 48000;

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxqt::fuzz::StartQuickTime(/*extraction=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool stereo = size == 0 || (data[size - 1] & 1) == 0;
  FuzzMovie fm(data, size);
  Movie movie = fm.movie();
  if (!movie) return 0;
  MovieAudioExtractionRef x = nullptr;
  if (MovieAudioExtractionBegin(movie, 0, &x) != noErr || !x) return 0;

  ByteCount layoutSize = 0;
  if (MovieAudioExtractionGetPropertyInfo(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                          kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, nullptr,
                                          &layoutSize, nullptr) == noErr &&
      layoutSize > 0 && layoutSize < (1u << 20)) {
    std::vector<uint8_t> layout(layoutSize);
    MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                    kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, layoutSize,
                                    layout.data(), nullptr);
  }
  if (stereo) SetStereo(x);

  AudioStreamBasicDescription d{};
  if (MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                      kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d,
                                      &d, nullptr) == noErr) {
    if (stereo) d.mChannelsPerFrame = 2;
    if (d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > kMaxChannels) d.mChannelsPerFrame = 2;
    d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    d.mBitsPerChannel = 16;
    d.mBytesPerFrame = d.mBytesPerPacket = 2 * d.mChannelsPerFrame;
    MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                    kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d, &d);
    uint32_t frames = d.mSampleRate >= 1 && d.mSampleRate < kMaxFrames ? uint32_t(d.mSampleRate) : kMaxFrames;
    std::vector<uint8_t> block(size_t(frames) * d.mBytesPerFrame);
    auto fill = [&] {
      uint32_t n = frames, flags = 0;
      AudioBufferList list{};
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {d.mChannelsPerFrame, uint32_t(block.size()), block.data()};
      return MovieAudioExtractionFillBuffer(x, &n, &list, &flags) == noErr && n > 0 &&
             !(flags & kQTMovieAudioExtractionComplete);
    };
    for (int n = 0; n < 3 && fill(); ++n) {
    }
    TimeRecord start{};
    start.scale = GetMovieTimeScale(movie);
    MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Movie,
                                    kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof start, &start);
    fill();
  }
  MovieAudioExtractionEnd(x);
  return 0;
}
