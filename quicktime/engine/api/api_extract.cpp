// Movie audio extraction: the movie's enabled sound tracks, through their
// edits, decoded, mixed and converted to the stream description and channel
// layout set on the extraction, from the time set on it onwards to the
// movie's end (silence where no track sounds).
//
// The tracks mixed: every enabled sound track (the header's flag, or what
// SetTrackEnabled made of it) the engine can decode, but of tracks sharing
// a non-zero alternate group only the first enabled, and no more than
// kMaxMixedTracks in all. Each is converted exactly as it would be alone,
// then the tracks are added up (clipped once, for integer output).
//
// Before anything is set the extraction describes the source: the first
// sound track's rate and channel count, as packed, interleaved, native-endian
// linear PCM in the decoder's own sample size (16 for 16-bit PCM, 24 for
// 24-bit, 32-bit float for AAC and other float decoders), and the track's
// 'chan' layout (or one derived from the channel count).
//
// Locks: each extraction has its own mutex, held for each call on it; the
// table of live extractions has another, taken only to look one up.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/debug.h"
#include "quicktime/QuickTime.h"
#include "quicktime/engine/core/handle_table.h"
#include "quicktime/engine/core/objects.h"
#include "quicktime/engine/decode/channel_layout.h"
#include "quicktime/engine/decode/sound_track.h"
#include "quicktime/engine_api.h"

struct OpaqueMovieAudioExtraction {};

namespace vxqt::engine {

namespace {

// QuickTime's answers for a property it does not have and a value of the
// wrong size (kQTPropertyNotSupportedErr, kQTPropertyBadValueSizeErr).
constexpr OSStatus kPropertyNotSupported = -2195;
constexpr OSStatus kPropertyBadValueSize = -2196;
// 32-bit Windows' TimeRecord: value, scale, base.
constexpr ByteCount kTimeRecord32 = 16;
// Sound tracks mixed at most; each holds a decoder and its buffers, so a
// movie of a thousand copies of one track stays small and quick.
constexpr size_t kMaxMixedTracks = 16;

struct Extraction : OpaqueMovieAudioExtraction {
  std::shared_ptr<MovieObject> movie;
  std::mutex lock;
  std::vector<std::unique_ptr<decode::SoundTrackReader>> readers;
  AudioStreamBasicDescription asbd{};
  decode::QtLayout layout;  // as reported: the source's, or the one set
  bool layoutSet = false;
  bool configured = false;
  int64_t position = 0;   // output frames from movie time 0
  int64_t endFrame = 0;   // the movie's end, in output frames
  // Output set-up, made from asbd and layout.
  int channels = 0;
  int bytesPerSample = 0;
  bool nonInterleaved = false;
  bool bigEndian = false;
  bool pack24 = false;
  bool signed8 = false;
  AVSampleFormat readFormat = AV_SAMPLE_FMT_S16;  // what the readers produce
  int finalWidth = 2;  // bytes of a sample before 24-bit packing
  std::vector<int> permute;  // native channel i goes to output channel permute[i]
  std::vector<uint8_t> block, trackBlock, work;
  std::vector<double> mix;  // the sum of several tracks' blocks
};

// Lives as long as the engine is loaded.
HandleTable<Extraction> g_extractions;

std::shared_ptr<Extraction> FindExtraction(MovieAudioExtractionRef ref) {
  return ref == nullptr ? nullptr : g_extractions.Find(ref);
}

AudioStreamBasicDescription SourceDescription(const decode::SoundTrackReader& r) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = r.sourceRate();
  d.mFormatID = kAudioFormatLinearPCM;
  int bits = r.sourceBits();
  if (r.sourceFloat()) {
    bits = bits > 32 ? 64 : 32;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  } else {
    bits = bits <= 8 ? 8 : bits <= 16 ? 16 : bits <= 24 ? 24 : 32;
    d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  }
  d.mChannelsPerFrame = uint32_t(r.sourceChannels());
  d.mBitsPerChannel = uint32_t(bits);
  d.mBytesPerFrame = uint32_t(bits / 8) * d.mChannelsPerFrame;
  d.mFramesPerPacket = 1;
  d.mBytesPerPacket = d.mBytesPerFrame;
  return d;
}

// Linear PCM that the extraction can write.
bool Acceptable(const AudioStreamBasicDescription& d) {
  if (d.mFormatID != kAudioFormatLinearPCM) return false;
  if (!std::isfinite(d.mSampleRate) || d.mSampleRate < 1 || d.mSampleRate > 768000) return false;
  if (d.mChannelsPerFrame < 1 || d.mChannelsPerFrame > 64) return false;
  bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
  uint32_t b = d.mBitsPerChannel;
  if (isFloat ? (b != 32 && b != 64) : (b != 8 && b != 16 && b != 24 && b != 32)) return false;
  uint32_t sampleBytes = b / 8;
  bool nonInterleaved = d.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  uint32_t frameBytes = nonInterleaved ? sampleBytes : sampleBytes * d.mChannelsPerFrame;
  if (d.mBytesPerFrame != 0 && d.mBytesPerFrame != frameBytes) return false;
  if (d.mFramesPerPacket > 1) return false;
  return true;
}

// Builds the readers' conversion for the current description and layout.
bool Configure(Extraction& x) {
  const auto& d = x.asbd;
  x.channels = int(d.mChannelsPerFrame);
  x.bytesPerSample = int(d.mBitsPerChannel / 8);
  x.nonInterleaved = d.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
  x.bigEndian = d.mFormatFlags & kAudioFormatFlagIsBigEndian;
  bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
  x.pack24 = !isFloat && d.mBitsPerChannel == 24;
  x.signed8 = !isFloat && d.mBitsPerChannel == 8 && (d.mFormatFlags & kAudioFormatFlagIsSignedInteger);
  AVSampleFormat finalFormat = isFloat ? (d.mBitsPerChannel == 64 ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_FLT)
                               : d.mBitsPerChannel == 8  ? AV_SAMPLE_FMT_U8
                               : d.mBitsPerChannel == 16 ? AV_SAMPLE_FMT_S16
                                                         : AV_SAMPLE_FMT_S32;
  // Every track converts straight to the output format, as it would alone
  // (bit-exact with a plain conversion, and with the same mix-down); several
  // are added up in that format.
  x.readFormat = finalFormat;
  x.finalWidth = av_get_bytes_per_sample(finalFormat);
  int rate = int(std::lround(d.mSampleRate));

  // The channels wanted: the layout set, when it fits the count; else the
  // source's own channels when the count is theirs; else the usual order.
  decode::SwrLayout out;
  bool keepSource = false;
  std::vector<uint32_t> labels;
  if (x.layoutSet) labels = decode::LayoutLabels(x.layout);
  if (int(labels.size()) != x.channels) {
    labels.clear();
    keepSource = !x.layoutSet && x.readers.size() == 1 && x.readers[0]->sourceChannels() == x.channels;
  }
  decode::ToSwrLayout(labels, x.channels, &out);
  x.permute.clear();
  if (!out.map.empty()) x.permute = out.map;
  for (auto& r : x.readers) {
    bool same = keepSource || (!x.layoutSet && r->sourceChannels() == x.channels && x.readers.size() == 1);
    if (!r->Configure(same ? nullptr : &out.layout, x.readFormat, rate)) return false;
    r->Seek(x.position);
  }
  // The sound runs to the movie's end, silent after a track that ends
  // earlier as before one that starts later, and after the edits where the
  // header says more than they hold. How much silence a header can ask
  // for beyond the tracks is bounded (play_end.h).
  const int64_t scale = x.movie->model->EffectiveTimeScale();
  __int128 end = (__int128)x.movie->playEnd * rate / scale;
  x.endFrame = end > INT64_MAX ? INT64_MAX : int64_t(end);
  x.configured = true;
  return true;
}

// Adds one track's block (in the readers' format) to the running sum.
void AddToMix(const Extraction& x, const std::vector<uint8_t>& add, std::vector<double>* sum) {
  const size_t n = std::min(sum->size(), add.size() / size_t(x.finalWidth));
  const uint8_t* a = add.data();
  double* o = sum->data();
  for (size_t i = 0; i < n; ++i) {
    switch (x.readFormat) {
      case AV_SAMPLE_FMT_U8:
        o[i] += int(a[i]) - 128;
        break;
      case AV_SAMPLE_FMT_S16: {
        int16_t v;
        std::memcpy(&v, a + 2 * i, 2);
        o[i] += v;
        break;
      }
      case AV_SAMPLE_FMT_S32: {
        int32_t v;
        std::memcpy(&v, a + 4 * i, 4);
        o[i] += v;
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        float v;
        std::memcpy(&v, a + 4 * i, 4);
        o[i] += v;
        break;
      }
      default: {  // AV_SAMPLE_FMT_DBL
        double v;
        std::memcpy(&v, a + 8 * i, 8);
        o[i] += v;
        break;
      }
    }
  }
}

// The sum into x.block in the readers' format, clipped once for integers
// (the sums of whole numbers are exact in a double).
void StoreMix(Extraction& x, const std::vector<double>& sum) {
  x.block.resize(sum.size() * size_t(x.finalWidth));
  uint8_t* o = x.block.data();
  for (size_t i = 0; i < sum.size(); ++i) {
    const double v = sum[i];
    switch (x.readFormat) {
      case AV_SAMPLE_FMT_U8:
        o[i] = uint8_t(std::clamp(v, -128.0, 127.0) + 128);
        break;
      case AV_SAMPLE_FMT_S16: {
        const int16_t s = int16_t(std::clamp(v, -32768.0, 32767.0));
        std::memcpy(o + 2 * i, &s, 2);
        break;
      }
      case AV_SAMPLE_FMT_S32: {
        const int32_t s = int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
        std::memcpy(o + 4 * i, &s, 4);
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        const float f = float(v);
        std::memcpy(o + 4 * i, &f, 4);
        break;
      }
      default:
        std::memcpy(o + 8 * i, &v, 8);
        break;
    }
  }
}

// Turns `frames` frames of the readers' output in x.block into the output
// format, in place or through x.work.
void Finish(Extraction& x, int frames) {
  const int ch = x.channels;
  const size_t samples = size_t(frames) * ch;
  int width = x.finalWidth;
  if (!x.permute.empty()) {
    // libswresample writes its native order; the layout asked for another.
    x.work.resize(x.block.size());
    for (int f = 0; f < frames; ++f) {
      const uint8_t* s = x.block.data() + size_t(f) * ch * width;
      uint8_t* o = x.work.data() + size_t(f) * ch * width;
      for (int c = 0; c < ch; ++c) std::memcpy(o + size_t(x.permute[size_t(c)]) * width, s + size_t(c) * width, width);
    }
    x.block.swap(x.work);
  }
  if (x.pack24) {
    uint8_t* p = x.block.data();
    for (size_t i = 0; i < samples; ++i) {
      p[i * 3 + 0] = p[i * 4 + 1];
      p[i * 3 + 1] = p[i * 4 + 2];
      p[i * 3 + 2] = p[i * 4 + 3];
    }
    x.block.resize(samples * 3);
    width = 3;
  }
  if (x.signed8)
    for (auto& b : x.block) b ^= 0x80;
  if (x.bigEndian && width > 1) {
    for (size_t i = 0; i < samples; ++i) std::reverse(x.block.begin() + i * width, x.block.begin() + (i + 1) * width);
  }
}

// The readers of the tracks that play, in track order (see the top). The
// first of an alternate group that can be decoded stands for the group.
void ChooseTracks(const MovieObject& m, std::vector<std::unique_ptr<decode::SoundTrackReader>>* readers) {
  std::vector<int16_t> groups;
  std::string mixed;
  size_t over = 0;
  for (size_t k = 0; k < m.model->tracks.size(); ++k) {
    const TrackModel& t = m.model->tracks[k];
    if (!t.IsSound() || !m.tracks[k]->enabled || !m.tracks[k]->playable) continue;
    const bool grouped = t.alternateGroup != 0;
    if (grouped && std::find(groups.begin(), groups.end(), t.alternateGroup) != groups.end()) continue;
    const std::string name = " " + std::to_string(t.id);
    if (readers->size() == kMaxMixedTracks) {
      ++over;
      continue;
    }
    auto r = decode::SoundTrackReader::Create(m.model, &t, m.bytes);
    if (!r) continue;
    r->CountLossIn(&m.tracks[k]->undecodable, &m.tracks[k]->readFailed);
    readers->push_back(std::move(r));
    if (grouped) groups.push_back(t.alternateGroup);
    mixed += name;
  }
  if (readers->size() > 1 || over > 0)
    vxqt::platform::DebugPrintf("VXQT engine: sound tracks mixed (track ids):%s; %zu more not mixed (at most %zu)\n",
                                mixed.c_str(), over, kMaxMixedTracks);
}

}  // namespace

OSStatus MovieAudioExtractionBegin(Movie movie, uint32_t, MovieAudioExtractionRef* ref) {
  if (!AudioExtractionEnabled()) return kQTMovieAudioExtractionUnavailableErr;
  if (!ref) return paramErr;
  *ref = nullptr;
  auto m = FindMovie(movie);
  if (!m) return invalidMovie;
  auto x = std::make_shared<Extraction>();
  x->movie = m;
  ChooseTracks(*m, &x->readers);
  if (x->readers.empty()) return cantFindHandler;
  x->asbd = SourceDescription(*x->readers[0]);
  x->layout = x->readers[0]->sourceLayout();
  MovieAudioExtractionRef h = x.get();
  g_extractions.Add(h, std::move(x));  // a live extraction's address is no other's key
  *ref = h;
  return noErr;
}

OSStatus MovieAudioExtractionEnd(MovieAudioExtractionRef ref) {
  if (!AudioExtractionEnabled()) return kQTMovieAudioExtractionUnavailableErr;
  std::shared_ptr<Extraction> x = ref == nullptr ? nullptr : g_extractions.Remove(ref);
  if (!x) return paramErr;
  std::lock_guard<std::mutex> wait(x->lock);  // a call still running on it finishes first
  return noErr;
}

OSStatus MovieAudioExtractionGetPropertyInfo(MovieAudioExtractionRef ref, QTPropertyClass inPropClass,
                                             QTPropertyID inPropID, QTPropertyValueType* outPropType,
                                             ByteCount* outPropValueSize, uint32_t* outPropertyFlags) {
  if (!AudioExtractionEnabled()) return kQTMovieAudioExtractionUnavailableErr;
  auto x = FindExtraction(ref);
  if (!x) return paramErr;
  std::lock_guard<std::mutex> lock(x->lock);
  QTPropertyValueType type;
  ByteCount size;
  if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
      inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
    type = kQTPropertyValueType_AudioChannelLayout;
    size = ByteCount(decode::LayoutRecord(x->layout).size());
  } else if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
             inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
    type = kQTPropertyValueType_AudioStreamBasicDescription;
    size = sizeof(AudioStreamBasicDescription);
  } else if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Movie &&
             inPropID == kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
    type = kQTPropertyValueType_TimeRecord;
    size = sizeof(TimeRecord);
  } else {
    return kPropertyNotSupported;
  }
  if (outPropType) *outPropType = type;
  if (outPropValueSize) *outPropValueSize = size;
  if (outPropertyFlags) *outPropertyFlags = kComponentPropertyFlagCanGetNow | kComponentPropertyFlagCanSetNow;
  return noErr;
}

OSStatus MovieAudioExtractionGetProperty(MovieAudioExtractionRef ref, QTPropertyClass inPropClass,
                                         QTPropertyID inPropID, ByteCount inPropValueSize,
                                         void* outPropValueAddress, ByteCount* outPropValueSizeUsed) {
  if (!AudioExtractionEnabled()) return kQTMovieAudioExtractionUnavailableErr;
  auto x = FindExtraction(ref);
  if (!x) return paramErr;
  if (!outPropValueAddress) return paramErr;
  std::lock_guard<std::mutex> lock(x->lock);
  auto give = [&](const void* data, size_t size) -> OSStatus {
    if (inPropValueSize < size) return kPropertyBadValueSize;
    std::memcpy(outPropValueAddress, data, size);
    if (outPropValueSizeUsed) *outPropValueSizeUsed = ByteCount(size);
    return noErr;
  };
  if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
      inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
    auto bytes = decode::LayoutRecord(x->layout);
    return give(bytes.data(), bytes.size());
  }
  if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
      inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
    return give(&x->asbd, sizeof x->asbd);
  }
  if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Movie &&
      inPropID == kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
    const int64_t scale = x->movie->model->EffectiveTimeScale();
    const int64_t rate = std::max<int64_t>(1, std::lround(x->asbd.mSampleRate));
    int64_t value = int64_t((__int128)x->position * scale / rate);
    TimeRecord t{};
    t.value.lo = uint32_t(uint64_t(value));
    t.value.hi = int32_t(uint64_t(value) >> 32);
    t.scale = TimeScale(scale);
    t.base = nullptr;
    // The 32-bit record is a prefix of ours: value and scale, base null.
    if (inPropValueSize >= sizeof t) return give(&t, sizeof t);
    if (inPropValueSize >= kTimeRecord32) {
      uint8_t r[kTimeRecord32] = {};
      std::memcpy(r, &t, 12);
      return give(r, sizeof r);
    }
    return kPropertyBadValueSize;
  }
  return kPropertyNotSupported;
}

OSStatus MovieAudioExtractionSetProperty(MovieAudioExtractionRef ref, QTPropertyClass inPropClass,
                                         QTPropertyID inPropID, ByteCount inPropValueSize,
                                         const void* inPropValueAddress) {
  if (!AudioExtractionEnabled()) return kQTMovieAudioExtractionUnavailableErr;
  auto x = FindExtraction(ref);
  if (!x) return paramErr;
  if (!inPropValueAddress) return paramErr;
  std::lock_guard<std::mutex> lock(x->lock);
  if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
      inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout) {
    decode::QtLayout l;
    if (!decode::ParseLayoutRecord(inPropValueAddress, inPropValueSize, &l)) return kPropertyBadValueSize;
    x->layout = std::move(l);
    x->layoutSet = true;
    x->configured = false;
    return noErr;
  }
  if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
      inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription) {
    if (inPropValueSize < sizeof(AudioStreamBasicDescription)) return kPropertyBadValueSize;
    AudioStreamBasicDescription d;
    std::memcpy(&d, inPropValueAddress, sizeof d);
    if (!Acceptable(d)) return paramErr;
    // Keep the position in time when the rate changes.
    int64_t oldRate = std::max<int64_t>(1, std::lround(x->asbd.mSampleRate));
    int64_t newRate = std::lround(d.mSampleRate);
    x->position = int64_t((__int128)x->position * newRate / oldRate);
    x->asbd = d;
    uint32_t frameBytes = (d.mBitsPerChannel / 8) *
                          ((d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? 1 : d.mChannelsPerFrame);
    x->asbd.mBytesPerFrame = frameBytes;
    x->asbd.mBytesPerPacket = frameBytes;
    x->asbd.mFramesPerPacket = 1;
    x->configured = false;
    return noErr;
  }
  if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Movie &&
      inPropID == kQTMovieAudioExtractionMoviePropertyID_CurrentTime) {
    if (inPropValueSize < kTimeRecord32) return kPropertyBadValueSize;
    // Value and scale sit at the same places in the 16- and 24-byte records.
    auto* p = static_cast<const uint8_t*>(inPropValueAddress);
    uint32_t lo;
    int32_t hi;
    int32_t scale;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    std::memcpy(&scale, p + 8, 4);
    int64_t value = int64_t((uint64_t(uint32_t(hi)) << 32) | lo);
    if (scale <= 0) scale = int32_t(x->movie->model->EffectiveTimeScale());
    const int64_t rate = std::max<int64_t>(1, std::lround(x->asbd.mSampleRate));
    __int128 frame = (__int128)value * rate / scale;
    x->position = frame < 0 ? 0 : frame > INT64_MAX ? INT64_MAX : int64_t(frame);
    if (x->configured)
      for (auto& r : x->readers) r->Seek(x->position);
    return noErr;
  }
  return kPropertyNotSupported;
}

OSStatus MovieAudioExtractionFillBuffer(MovieAudioExtractionRef ref, uint32_t* ioNumFrames, AudioBufferList* ioData,
                                        uint32_t* outFlags) {
  if (!AudioExtractionEnabled()) return kQTMovieAudioExtractionUnavailableErr;
  if (outFlags) *outFlags = 0;
  auto x = FindExtraction(ref);
  if (!x) return paramErr;
  if (!ioNumFrames || !ioData || ioData->mNumberBuffers == 0) return paramErr;
  std::lock_guard<std::mutex> lock(x->lock);
  uint32_t asked = *ioNumFrames;
  *ioNumFrames = 0;
  if (!x->configured && !Configure(*x)) return internalQuickTimeError;
  const size_t sampleBytes = size_t(x->bytesPerSample);
  const size_t frameBytes = x->nonInterleaved ? sampleBytes : sampleBytes * size_t(x->channels);
  // Never more than the buffers hold.
  uint64_t room = asked;
  if (x->nonInterleaved) {
    if (ioData->mNumberBuffers < uint32_t(x->channels)) return paramErr;
    for (int c = 0; c < x->channels; ++c) {
      if (!ioData->mBuffers[c].mData) return paramErr;
      room = std::min<uint64_t>(room, ioData->mBuffers[c].mDataByteSize / frameBytes);
    }
  } else {
    if (!ioData->mBuffers[0].mData) return paramErr;
    room = std::min<uint64_t>(room, ioData->mBuffers[0].mDataByteSize / frameBytes);
  }
  int64_t left = x->endFrame - x->position;
  int64_t n = std::max<int64_t>(0, std::min<int64_t>(int64_t(room), left));
  // In blocks, so the working buffers stay small.
  constexpr int64_t kBlock = 1 << 16;
  int64_t done = 0;
  while (done < n) {
    int k = int(std::min(kBlock, n - done));
    x->block.clear();
    bool ok = true;
    if (x->readers.size() == 1) {
      ok = x->readers[0]->Read(k, &x->block);
    } else {
      x->mix.assign(size_t(k) * size_t(x->channels), 0.0);
      for (size_t t = 0; ok && t < x->readers.size(); ++t) {
        x->trackBlock.clear();
        ok = x->readers[t]->Read(k, &x->trackBlock);
        if (ok) AddToMix(*x, x->trackBlock, &x->mix);
      }
      if (ok) StoreMix(*x, x->mix);
    }
    if (!ok) break;
    Finish(*x, k);
    if (x->nonInterleaved) {
      for (int c = 0; c < x->channels; ++c) {
        uint8_t* o = static_cast<uint8_t*>(ioData->mBuffers[c].mData) + size_t(done) * sampleBytes;
        const uint8_t* s = x->block.data() + size_t(c) * sampleBytes;
        for (int f = 0; f < k; ++f) std::memcpy(o + size_t(f) * sampleBytes, s + size_t(f) * x->channels * sampleBytes, sampleBytes);
      }
    } else {
      std::memcpy(static_cast<uint8_t*>(ioData->mBuffers[0].mData) + size_t(done) * frameBytes, x->block.data(),
                  size_t(k) * frameBytes);
    }
    done += k;
  }
  x->position += done;
  *ioNumFrames = uint32_t(done);
  if (x->nonInterleaved) {
    for (int c = 0; c < x->channels; ++c) ioData->mBuffers[c].mDataByteSize = uint32_t(done * frameBytes);
  } else {
    ioData->mBuffers[0].mDataByteSize = uint32_t(done * frameBytes);
  }
  if (x->position >= x->endFrame && outFlags) *outFlags |= kQTMovieAudioExtractionComplete;
  // A file cut while it is read gives silence where its sound was: an error
  // of the extraction, not sound (GetTrackStatus says why).
  for (const auto& t : x->movie->tracks)
    if (t->readFailed.load(std::memory_order_relaxed)) return ioErr;
  return done == n ? noErr : internalQuickTimeError;
}

}  // namespace vxqt::engine
