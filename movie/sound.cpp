// Setting up a sound track: movie audio extraction when a one-second trial
// succeeds, else (when the extraction is unavailable) the sound converter.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"
#include "movie/channel_layout.h"
#include "platform/debug.h"

namespace {

constexpr QTPropertyClass kAudio = kQTPropertyClass_MovieAudioExtraction_Audio;
constexpr QTPropertyClass kMovieProps = kQTPropertyClass_MovieAudioExtraction_Movie;
constexpr QTPropertyID kLayout = kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout;
constexpr QTPropertyID kDescription = kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription;
constexpr QTPropertyID kCurrentTime = kQTMovieAudioExtractionMoviePropertyID_CurrentTime;

// The most a second of output may take. The movie object holds up to two
// buffers of a second and the audio pin's sample another, so a description
// that asks for more (hundreds of channels, a rate of megahertz) gives no
// audio rather than a run past 512 MiB. 64 channels of 32 bits at 192 kHz
// take 49 MB.
constexpr int64_t kMaxBytesPerSecond = 64 << 20;

// The extraction's ("xaud", "clay") layout, expanded to one label a channel.
// False when the extraction does not report one.
bool ReadLayout(MovieAudioExtractionRef extraction, vxqt::movie::ChannelList* out) {
  ByteCount size = 0;
  if (MovieAudioExtractionGetPropertyInfo(extraction, kAudio, kLayout, nullptr, &size, nullptr) != noErr) return false;
  if (size < VXQT_AUDIO_CHANNEL_LAYOUT_SIZE(0)) return false;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]());
  if (!bytes) return false;
  ByteCount used = 0;
  if (MovieAudioExtractionGetProperty(extraction, kAudio, kLayout, size, bytes.get(), &used) != noErr) return false;
  return vxqt::movie::ExpandChannelLayout(bytes.get(), size, out);
}

// The source's channel count, before any mix-down is asked for.
void RecordSourceChannels(QTMovieState& s) {
  vxqt::movie::ChannelList source;
  if (!ReadLayout(s.m_extraction, &source)) return;
  WORD sourceChannels = static_cast<WORD>(source.count);
  if (!source.counted) {
    // A layout that counts nothing (no descriptions, no tag, no bitmap):
    // the stream description, read before any mix-down, gives the count.
    AudioStreamBasicDescription first{};
    if (MovieAudioExtractionGetProperty(s.m_extraction, kAudio, kDescription, sizeof first, &first, nullptr) == noErr) {
      sourceChannels = static_cast<WORD>(first.mChannelsPerFrame);
    }
  }
  s.m_sourceFormat.wFormatTag = WAVE_FORMAT_PCM;
  s.m_sourceFormat.nChannels = sourceChannels;
  s.m_sourceFormat.cbSize = 0;
}

// Stereo: layout 101 with two channels, left at -30 and right at +30
// degrees azimuth, spherical coordinates.
void AskForStereo(MovieAudioExtractionRef extraction) {
  uint8_t stereo[VXQT_AUDIO_CHANNEL_LAYOUT_SIZE(2)] = {};
  AudioChannelLayout head{};
  head.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
  head.mChannelBitmap = 0;
  head.mNumberChannelDescriptions = 2;
  std::memcpy(stereo, &head, VXQT_AUDIO_CHANNEL_LAYOUT_SIZE(0));
  const AudioChannelDescription channels[2] = {
      {kAudioChannelLabel_Left, kAudioChannelFlags_SphericalCoordinates, {-30.0f, 0.0f, 1.0f}},
      {kAudioChannelLabel_Right, kAudioChannelFlags_SphericalCoordinates, {30.0f, 0.0f, 1.0f}},
  };
  std::memcpy(stereo + VXQT_AUDIO_CHANNEL_LAYOUT_SIZE(0), channels, sizeof channels);
  MovieAudioExtractionSetProperty(extraction, kAudio, kLayout, sizeof stereo, stereo);
}

// The description's whole samples a second, 0 when no buffer could use it.
int64_t WholeRate(const AudioStreamBasicDescription& asbd) {
  return std::isfinite(asbd.mSampleRate) && asbd.mSampleRate >= 1.0 &&
                 asbd.mSampleRate < static_cast<double>(std::numeric_limits<int32_t>::max())
             ? static_cast<int64_t>(asbd.mSampleRate)
             : 0;
}

void RecordSourceRate(QTMovieState& s, const AudioStreamBasicDescription& asbd, int64_t rate) {
  const WORD bits = static_cast<WORD>(asbd.mBitsPerChannel);
  s.m_sourceFormat.nSamplesPerSec = static_cast<DWORD>(rate);
  s.m_sourceFormat.wBitsPerSample = bits;
  s.m_sourceFormat.nBlockAlign = static_cast<WORD>((bits / 8) * s.m_sourceFormat.nChannels);
  s.m_sourceFormat.nAvgBytesPerSec = static_cast<DWORD>((bits / 8) * s.m_sourceFormat.nChannels * rate);
}

// What the one-second trial of the extraction found.
struct Trial {
  OSStatus result = noErr;
  bool outOfMemory = false;
  bool mapped = false;  // the output format was set and `map` made for it
  vxqt::movie::SpeakerMap map;
  // The trial's buffer; kept as the interleave buffer only where
  // production extracts into it and reorders.
  std::unique_ptr<BYTE[]> buffer;
};

// Interleaved signed 16-bit at the source's rate (two channels when mixed
// down), recorded in the state; false when the sample buffers cannot
// describe that output.
bool SetOutputFormat(QTMovieState& s, AudioStreamBasicDescription* asbd, int64_t rate) {
  if (s.m_bStereoDownmix != 0) asbd->mChannelsPerFrame = 2;
  const int64_t channels = asbd->mChannelsPerFrame;
  const int64_t bytesPerSecond = channels * rate * 2;
  if (channels < 1 || channels > 0xFFFF || rate == 0 || bytesPerSecond > kMaxBytesPerSecond) {
    return false;
  }
  asbd->mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  asbd->mBitsPerChannel = 16;
  asbd->mBytesPerFrame = static_cast<uint32_t>(2 * channels);
  asbd->mBytesPerPacket = static_cast<uint32_t>(2 * channels);
  s.m_channels = static_cast<int32_t>(channels);
  s.m_sampleRate = static_cast<int32_t>(rate);
  s.m_bitsPerSample = 16;
  s.m_bytesPerSecond = static_cast<int32_t>(bytesPerSecond);
  return true;
}

// One second extracted into the trial's buffer.
OSStatus ExtractOneSecond(const QTMovieState& s, BYTE* buffer) {
  uint32_t frames = static_cast<uint32_t>(s.m_sampleRate);
  AudioBufferList buffers{};
  buffers.mNumberBuffers = 1;
  buffers.mBuffers[0].mNumberChannels = static_cast<uint32_t>(s.m_channels);
  buffers.mBuffers[0].mDataByteSize = static_cast<uint32_t>(s.m_bytesPerSecond);
  buffers.mBuffers[0].mData = buffer;
  uint32_t flags = 0;
  return MovieAudioExtractionFillBuffer(s.m_extraction, &frames, &buffers, &flags);
}

// Sets the output format and layout on the extraction and extracts its first
// second.
Trial TryOneSecond(QTMovieState& s) {
  Trial trial;
  // The output layout, mapped once the channel count is known.
  vxqt::movie::ChannelList output;
  const bool haveOutputLayout = ReadLayout(s.m_extraction, &output);
  AudioStreamBasicDescription asbd{};
  trial.result = MovieAudioExtractionGetProperty(s.m_extraction, kAudio, kDescription, sizeof asbd, &asbd, nullptr);
  if (trial.result != noErr) return trial;
  const int64_t rate = WholeRate(asbd);
  RecordSourceRate(s, asbd, rate);
  // An output the sample buffers cannot describe is no audio path.
  if (!SetOutputFormat(s, &asbd, rate)) {
    trial.result = paramErr;
    return trial;
  }
  trial.map = vxqt::movie::MapSpeakers(haveOutputLayout ? &output : nullptr, s.m_channels);
  trial.mapped = true;
  std::copy(std::begin(trial.map.index), std::end(trial.map.index), std::begin(s.m_speakerIndex));
  s.m_channelMask = trial.map.mask;
  trial.buffer.reset(new (std::nothrow) BYTE[static_cast<size_t>(s.m_bytesPerSecond)]);
  if (trial.buffer == nullptr) {
    trial.outOfMemory = true;
    return trial;
  }
  MovieAudioExtractionSetProperty(s.m_extraction, kAudio, kDescription, sizeof asbd, &asbd);
  trial.result = ExtractOneSecond(s, trial.buffer.get());
  return trial;
}

// Back to the start of the movie after the trial second. The record is
// sizeof(TimeRecord): 24 bytes here, 16 on 32-bit Windows.
void Rewind(const QTMovieState& s) {
  TimeRecord start{};
  start.value.lo = 0;
  start.value.hi = 0;
  start.scale = s.m_timeScale;
  start.base = nullptr;
  MovieAudioExtractionSetProperty(s.m_extraction, kMovieProps, kCurrentTime, sizeof start, &start);
}

}  // namespace

void CQTMovie::ResetAudioFormat() {
  QTMovieState& s = *m_pState;
  delete[] s.m_pInterleave;
  s.m_pInterleave = nullptr;
  s.m_channels = 0;
  s.m_sampleRate = 0;
  s.m_bitsPerSample = 0;
  s.m_bytesPerSecond = 0;
  s.m_channelMask = 0;
  std::fill(std::begin(s.m_speakerIndex), std::end(s.m_speakerIndex), 0);
}

void CQTMovie::ApplySoundTrackChoice() {
  if (m_soundTrackChoice == 0) return;
  QTMovieState& s = *m_pState;
  std::vector<std::pair<Track, int16_t>> sounds;  // each sound track and its group
  Track chosen = nullptr;
  int16_t group = 0;
  for (int32_t index = 1; index <= GetMovieTrackCount(s.m_movie); ++index) {
    Track track = GetMovieIndTrack(s.m_movie, index);
    OSType type = 0;
    GetMediaHandlerDescription(GetTrackMedia(track), &type, nullptr, nullptr);
    if (type != SoundMediaType) continue;
    TrackFacts facts{};
    if (GetTrackFacts(track, &facts) != noErr) facts.alternateGroup = 0;
    sounds.emplace_back(track, facts.alternateGroup);
    if (GetTrackID(track) == m_soundTrackChoice) {
      chosen = track;
      group = facts.alternateGroup;
    }
  }
  if (chosen == nullptr) {
    OutputDebugStringA(("QT7 no sound track " + std::to_string(m_soundTrackChoice) + " to choose\n").c_str());
    m_soundTrackChoice = 0;
    return;
  }
  for (const auto& [track, trackGroup] : sounds)
    if (track != chosen && group != 0 && trackGroup == group) SetTrackEnabled(track, 0);
  SetTrackEnabled(chosen, 1);
}

HRESULT CQTMovie::SetUpSound(OpaqueTrack* track, OpaqueMedia* media, SampleDescription** description) {
  QTMovieState& s = *m_pState;
  std::memset(&s.m_sourceFormat, 0, sizeof s.m_sourceFormat);
  m_frameOrderKind = vxqt::movie::FrameOrder::kAsExtracted;
  s.m_extraction = nullptr;
  MovieAudioExtractionBegin(s.m_movie, 0, &s.m_extraction);
  RecordSourceChannels(s);
  if (s.m_bStereoDownmix != 0) AskForStereo(s.m_extraction);

  Trial trial = TryOneSecond(s);
  if (trial.mapped) {
    static_assert(sizeof m_frameOrder == sizeof trial.map.order);
    m_frameOrderKind = trial.map.frameOrder;
    std::copy(std::begin(trial.map.order), std::end(trial.map.order), std::begin(m_frameOrder));
  }
  if (trial.outOfMemory) {
    // The extraction is not recorded as a path, so end it here.
    MovieAudioExtractionEnd(s.m_extraction);
    return E_OUTOFMEMORY;
  }
  if (trial.result == noErr) {
    s.m_bExtractAudio = 1;
    if (static_cast<uint32_t>(s.m_channels) > 2) s.m_pInterleave = trial.buffer.release();
    OutputDebugStringA("QT7 Audio \n");
    Rewind(s);
  } else {
    MovieAudioExtractionEnd(s.m_extraction);
    // What the extraction wrote down for this track does not describe audio.
    ResetAudioFormat();
    // The converter plays one track: the first the extraction would mix, so
    // a disabled track is passed over for the next sound track.
    if (trial.result == kQTMovieAudioExtractionUnavailableErr && GetTrackEnabled(track) != 0)
      SetUpConverter(track, media, description);
  }

  if (s.m_bConverterAudio || s.m_bExtractAudio) s.m_bAudioReady = 1;
  return S_OK;
}

void CQTMovie::SetUpConverter(OpaqueTrack* track, OpaqueMedia* media, SampleDescription** description) {
  QTMovieState& s = *m_pState;
  if (description == nullptr || *description == nullptr ||
      GetHandleSize(reinterpret_cast<Handle>(description)) < static_cast<Size>(sizeof(SoundDescription))) {
    return;
  }
  const auto* sound = reinterpret_cast<const SoundDescription*>(*description);
  const UnsignedFixed rate16 = EndianU32_BtoN(sound->sampleRate);
  if (rate16 == 0x10000) return;  // a rate of 1.0: give the track up

  const int32_t rate = static_cast<int32_t>(rate16 >> 16);
  const int16_t channels = EndianS16_BtoN(sound->numChannels);
  const int16_t sampleSize = EndianS16_BtoN(sound->sampleSize);
  const int64_t bytesPerSecond = static_cast<int64_t>(sampleSize / 8) * channels * rate;
  // No output a buffer could hold (a rate, channel count or sample size of
  // 0 or less, or more than a buffer may take).
  if (bytesPerSecond <= 0 || bytesPerSecond > kMaxBytesPerSecond) return;

  s.m_pDecompParams = nullptr;
  Handle wave = NewHandle(0);
  if (wave != nullptr) {
    Handle given = wave;
    if (GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(description), &wave,
                                     kSoundDescExtWave) == noErr &&
        wave != nullptr) {
      HLock(wave);
      const Size size = GetHandleSize(wave);
      s.m_pDecompParams = NewPtr(size);
      if (s.m_pDecompParams != nullptr && size > 0) BlockMoveData(*wave, s.m_pDecompParams, size);
      HUnlock(wave);
    }
    if (wave != nullptr && wave != given) DisposeHandle(wave);
    DisposeHandle(given);
  }

  s.m_sampleRate = rate;
  s.m_channels = channels;
  s.m_bitsPerSample = sampleSize;
  s.m_bytesPerSecond = static_cast<int32_t>(bytesPerSecond);
  s.m_pConvOut = NewPtr(s.m_bytesPerSecond);

  const SoundComponentData input{0, EndianU32_BtoN(sound->dataFormat), channels, sampleSize, rate16, 0, nullptr, 0};
  s.m_convInFormat = input;
  s.m_convOutFormat = input;
  s.m_convOutFormat.format = kSoundNotCompressed;

  s.m_bVariableRate = EndianS16_BtoN(sound->compressionID) == variableCompression ? 1 : 0;
  s.m_mediaTime = 0;
  s.m_soundMedia = media;
  s.m_soundTrack = track;
  s.m_mediaEnd = GetMediaDuration(media);
  s.m_maxSampleBytes = s.m_bytesPerSecond;

  s.m_convSource = ExtendedSoundComponentData{};
  s.m_convSource.desc = s.m_convInFormat;
  s.m_convSource.desc.flags = kExtendedSoundData;
  // sizeof here: 96 bytes with 64-bit pointers, 68 on 32-bit Windows.
  s.m_convSource.recordSize = sizeof(ExtendedSoundComponentData);
  s.m_convSource.extendedFlags = kExtendedSoundSampleCountNotValid | kExtendedSoundBufferSizeValid;
  if (s.m_bVariableRate) s.m_convSource.extendedFlags |= kExtendedSoundCommonFrameSizeValid;
  s.m_convSource.bufferSize = 0;

  // Only a converter that is converting makes a path: after a start that
  // could not open, configure or begin it, production would have nothing
  // to call.
  // Movie time 0 through the track's edits: past an AAC track's priming,
  // or silence first when its sound starts later.
  const LONG startMediaTime = ConverterStartTime(0);
  const HRESULT started = s.m_pConvOut != nullptr ? StartConverter(startMediaTime) : E_FAIL;
  if (started != S_OK) {
    StopConverter();
    s.m_fillProc = nullptr;
    if (s.m_pConvOut != nullptr) DisposePtr(s.m_pConvOut);
    if (s.m_pDecompParams != nullptr) DisposePtr(s.m_pDecompParams);
    s.m_pConvOut = nullptr;
    s.m_pDecompParams = nullptr;
    s.m_channels = 0;
    s.m_sampleRate = 0;
    s.m_bitsPerSample = 0;
    s.m_bytesPerSecond = 0;
    return;
  }
  s.m_bConverterAudio = 1;
}
