#include "quicktime/engine/decode/sound_track.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <climits>
#include <cstring>

namespace vxqt::decode {

namespace {

constexpr int kSilenceFrames = 4096;
// Decoded output further ahead than this is not waited for: a seek decodes anew.
constexpr int64_t kContinueWindowSeconds = 2;

int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  if (c <= 0) return 0;
  __int128 r = (__int128)a * b;
  // Floor division, so negative times round toward minus infinity.
  __int128 q = r / c;
  if ((r % c != 0) && ((r < 0) != (c < 0))) --q;
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return int64_t(q);
}

struct PendingSink {
  std::vector<uint8_t>* bytes;
  std::vector<std::pair<size_t, size_t>>* packets;
};

bool CollectPacket(void* ctx, const uint8_t* data, size_t size) {
  auto* s = static_cast<PendingSink*>(ctx);
  size_t at = s->bytes->size();
  s->bytes->insert(s->bytes->end(), data, data + size);
  s->packets->emplace_back(at, size);
  return true;
}

// The decoder set-up of one of the track's descriptions; id AV_CODEC_ID_NONE
// when its samples cannot be decoded (another file, no known codec).
SoundCodecChoice ChoiceFor(const engine::TrackModel& track, size_t descIndex) {
  if (descIndex < 1 || descIndex > track.descriptions.size()) return {};
  const engine::SampleDescriptionModel& d = track.descriptions[descIndex - 1];
  if (d.dataIsExternal) return {};
  auto info = ParseSoundDescription(d.raw);
  if (!info) return {};
  SoundCodecChoice c = MapSoundCodec(*info);
  // No rate in the entry or the codec's configuration: the media's time scale.
  if (c.sampleRate == 0 && track.mediaTimeScale > 0 && track.mediaTimeScale < 10000000) {
    c.sampleRate = int(track.mediaTimeScale);
  }
  return c;
}

}  // namespace

SoundTrackReader::~SoundTrackReader() {
  av_channel_layout_uninit(&outLayout_);
  if (silenceData_) av_freep(&silenceData_);
}

std::unique_ptr<SoundTrackReader> SoundTrackReader::Create(std::shared_ptr<const engine::MovieModel> model,
                                                           const engine::TrackModel* track,
                                                           std::shared_ptr<const engine::ByteSource> bytes) {
  if (!model || !track || !bytes || track->descriptions.empty() || track->samples.Count() == 0) return nullptr;
  size_t descIndex = track->samples.descIndex.empty() ? 1 : track->samples.descIndex[0];
  if (descIndex < 1 || descIndex > track->descriptions.size()) return nullptr;
  const engine::SampleDescriptionModel& d = track->descriptions[descIndex - 1];
  if (d.dataIsExternal) return nullptr;
  auto info = ParseSoundDescription(d.raw);
  if (!info) return nullptr;
  std::unique_ptr<SoundTrackReader> r(new (std::nothrow) SoundTrackReader());
  if (!r) return nullptr;
  r->choice_ = ChoiceFor(*track, descIndex);
  if (r->choice_.id == AV_CODEC_ID_NONE) return nullptr;
  if (!r->decoder_.Open(r->choice_)) return nullptr;
  r->splitter_.Reset(r->choice_);
  r->frame_.reset(av_frame_alloc());
  if (!r->frame_) return nullptr;
  r->descIndex_ = uint16_t(descIndex);
  r->model_ = model;
  r->track_ = track;
  r->bytes_ = bytes;
  {
    const AVCodecContext* opened = r->decoder_.context();
    r->srcRate_ = opened->sample_rate > 0 ? opened->sample_rate : r->choice_.sampleRate;
    r->srcChannels_ = opened->ch_layout.nb_channels > 0 ? opened->ch_layout.nb_channels : r->choice_.channels;
    r->srcFormat_ = opened->sample_fmt;
  }
  r->ProbeFirstFrame();  // opens the decoder anew
  const AVCodecContext* ctx = r->decoder_.context();
  if (r->srcFormat_ == AV_SAMPLE_FMT_NONE || r->srcRate_ <= 0 || r->srcChannels_ <= 0) return nullptr;
  AVSampleFormat packed = av_get_packed_sample_fmt(r->srcFormat_);
  r->srcFloat_ = packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL;
  r->srcBits_ = ctx->bits_per_raw_sample > 0 && !r->srcFloat_ ? ctx->bits_per_raw_sample
                                                               : av_get_bytes_per_sample(r->srcFormat_) * 8;
  if (auto chan = AtomList(info->extensions).FindDeep(FourCC("chan"))) {
    r->hasChan_ = ParseChanAtom(*chan, &r->srcLayout_);
    // A layout of another channel count than the stream decodes to is not its layout.
    if (r->hasChan_ && int(LayoutLabels(r->srcLayout_).size()) != r->srcChannels_) r->hasChan_ = false;
  }
  if (!r->hasChan_) r->srcLayout_ = DefaultLayout(r->srcChannels_);
  ToSwrLayout(LayoutLabels(r->srcLayout_), r->srcChannels_, &r->srcSwr_);
  return r;
}

// What the first decoded frame says wins over the header: a header may give
// only the core of the stream (HE-AAC's half rate, AC-3's placeholder two
// channels) or no sample format until a frame is decoded (DTS, TrueHD).
void SoundTrackReader::ProbeFirstFrame() {
  constexpr size_t kProbeEntries = 64;
  if (choice_.packing == SoundPacking::kPcm && srcFormat_ != AV_SAMPLE_FMT_NONE) return;  // the header is the stream
  Reposition(0);
  for (int guard = 0; guard < 1 << 16; ++guard) {
    int r = decoder_.Receive(frame_.get());
    if (r == 0) {
      if (frame_->nb_samples <= 0) continue;
      if (frame_->sample_rate > 0 && frame_->ch_layout.nb_channels > 0 && frame_->format != AV_SAMPLE_FMT_NONE) {
        srcRate_ = frame_->sample_rate;
        srcChannels_ = frame_->ch_layout.nb_channels;
        srcFormat_ = AVSampleFormat(frame_->format);
      }
      break;
    }
    if (r != AVERROR(EAGAIN)) break;
    if (pending_->next < pending_->packets.size()) {
      auto [at, size] = pending_->packets[pending_->next];
      if (decoder_.Send(pending_->bytes.data() + at, size, pending_->TimeOf(pending_->next)) != AVERROR(EAGAIN)) {
        ++pending_->next;
      }
      continue;
    }
    if (nextEntry_ < kProbeEntries && FeedEntry()) continue;
    if (decoder_.draining()) break;
    decoder_.SendDrain();
  }
  av_frame_unref(frame_.get());
  decoder_.Flush();
  splitter_.Clear();
  pending_->Clear();
  decoding_ = false;
  haveFrame_ = false;
  switchPending_ = false;
}

int64_t SoundTrackReader::MediaToFrames(int64_t mediaTime) const {
  return MulDiv(mediaTime, srcRate_, track_->EffectiveMediaScale());
}

bool SoundTrackReader::Configure(const AVChannelLayout* outLayout, AVSampleFormat outFormat, int outRate) {
  av_channel_layout_uninit(&outLayout_);
  rematrix_ = outLayout != nullptr;
  if (rematrix_) {
    if (av_channel_layout_copy(&outLayout_, outLayout) < 0) return false;
  } else {
    av_channel_layout_default(&outLayout_, srcChannels_);
  }
  outFormat_ = outFormat;
  outRate_ = outRate;
  outFrameBytes_ = av_get_bytes_per_sample(outFormat) * outLayout_.nb_channels;
  if (outRate_ <= 0 || outFrameBytes_ <= 0) return false;
  if (!ConfigureSwr()) return false;
  Seek(0);
  return true;
}

bool SoundTrackReader::ConfigureSwr() {
  return ConfigureSwr(srcFormat_, srcRate_, srcChannels_, srcSwr_);
}

bool SoundTrackReader::ConfigureSwr(AVSampleFormat format, int rate, int channels, const SwrLayout& layout) {
  // The output keeps the channel count it was configured with, also when the
  // stream changes its own count midway (the queue and every reader of it
  // count on it): then the channels are matrixed, like a layout asked for.
  // Nothing is kept unless all of it is made: the resampler, the silence and
  // the source parameters must always agree, or a conversion reads planes
  // that are not there.
  if (channels <= 0 || rate <= 0 || format == AV_SAMPLE_FMT_NONE) return false;
  const bool direct = !rematrix_ && channels == outLayout_.nb_channels;
  AVChannelLayout identity{};
  av_channel_layout_default(&identity, channels);
  const AVChannelLayout* in = direct ? &identity : &layout.layout;
  const AVChannelLayout* out = direct ? &identity : &outLayout_;
  SwrContext* raw = nullptr;
  int r = swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(out), outFormat_, outRate_,
                              const_cast<AVChannelLayout*>(in), format, rate, 0, nullptr);
  av_channel_layout_uninit(&identity);
  if (r < 0) return false;
  SwrPtr swr(raw);
  if (!direct && !layout.map.empty() && swr_set_channel_mapping(swr.get(), layout.map.data()) < 0) return false;
  if (swr_init(swr.get()) < 0) return false;
  // Silence in the source's own format, for empty edits and gaps.
  std::vector<uint8_t*> silence(size_t(channels), nullptr);
  int linesize = 0;
  if (av_samples_alloc(silence.data(), &linesize, channels, kSilenceFrames, format, 0) < 0) return false;
  av_samples_set_silence(silence.data(), 0, kSilenceFrames, channels, format);
  swr_ = std::move(swr);
  if (silenceData_) av_freep(&silenceData_);
  silence_ = std::move(silence);
  silenceData_ = silence_[0];
  silenceFrames_ = kSilenceFrames;
  srcFormat_ = format;
  srcRate_ = rate;
  srcChannels_ = channels;
  return true;
}

int64_t SoundTrackReader::ContentEndFrame() const {
  const auto& edits = track_->edits;
  const auto& t = track_->samples;
  const int64_t movieScale = model_->EffectiveTimeScale();
  if (t.Count() == 0) return 0;
  const int64_t mediaEnd = MediaToFrames(t.decodeTime.back() + int64_t(t.duration.back()));
  int64_t end = 0;
  for (const auto& e : edits) {
    if (e.Empty() || e.rate == 0) continue;
    int64_t start = MulDiv(e.movieStart, srcRate_, movieScale);
    int64_t len = MulDiv(e.movieStart + e.movieDuration, srcRate_, movieScale) - start;
    int64_t avail = mediaEnd - MediaToFrames(e.mediaTime);
    if (avail <= 0 || len <= 0) continue;
    end = std::max(end, start + std::min(len, avail));
  }
  return MulDiv(end, outRate_, srcRate_);
}

void SoundTrackReader::Seek(int64_t frame) {
  pos_ = MulDiv(frame, srcRate_, outRate_);
  edit_ = 0;
  editEnd_ = pos_;  // EnterEdit runs on the next read
  queue_.clear();
  queuePos_ = 0;
  if (swr_) swr_init(swr_.get());  // drops what the resampler held
  decoding_ = false;
  haveFrame_ = false;
  EnterEdit();
}

bool SoundTrackReader::EnterEdit() {
  const auto& edits = track_->edits;
  const int64_t movieScale = model_->EffectiveTimeScale();
  auto startOf = [&](size_t e) { return MulDiv(edits[e].movieStart, srcRate_, movieScale); };
  auto endOf = [&](size_t e) {
    return MulDiv(edits[e].movieStart + edits[e].movieDuration, srcRate_, movieScale);
  };
  edit_ = 0;
  while (edit_ < edits.size() && endOf(edit_) <= pos_) ++edit_;
  if (edit_ >= edits.size()) {
    editEmpty_ = true;
    editEnd_ = INT64_MAX;  // after the track: silence from here on
    return true;
  }
  if (pos_ < startOf(edit_)) {
    editEmpty_ = true;
    editEnd_ = startOf(edit_);
    return true;
  }
  const engine::EditSegment& e = edits[edit_];
  editEnd_ = endOf(edit_);
  // A dwell (rate 0) has no time course in the media to follow: silence.
  editEmpty_ = e.Empty() || e.rate == 0;
  if (editEmpty_) return true;
  wantMedia_ = MediaToFrames(e.mediaTime) + (pos_ - startOf(edit_));
  int64_t at = haveFrame_ ? frameStart_ + frameUsed_ : nextPacketFrame_;
  if (!decoding_ || wantMedia_ < at || wantMedia_ - at > kContinueWindowSeconds * srcRate_) {
    return Reposition(wantMedia_);
  }
  return true;
}

bool SoundTrackReader::Reposition(int64_t mediaFrame) {
  const engine::SampleTable& t = track_->samples;
  int64_t mediaScale = track_->EffectiveMediaScale();
  int64_t mediaTime = MulDiv(mediaFrame, mediaScale, srcRate_);
  size_t idx = 0;
  if (auto s = t.SampleAtDecodeTime(mediaTime)) {
    idx = *s;
  } else if (t.Count() > 0 && mediaTime >= t.decodeTime[0]) {
    idx = t.Count();  // past the media's end
  }
  if (choice_.packing == SoundPacking::kVariable && idx < t.Count()) {
    // Codecs with overlapping frames or a bit reservoir need what comes
    // before: at least two packets and 80 ms.
    int64_t want = mediaTime - std::max<int64_t>(mediaScale * 80 / 1000, 0);
    int back = 0;
    while (idx > 0 && (back < 2 || t.decodeTime[idx] > want)) {
      --idx;
      ++back;
    }
  }
  const uint16_t desc = idx < t.Count() && !t.descIndex.empty() ? t.descIndex[idx] : descIndex_;
  if (desc == descIndex_ || !OpenDescription(desc)) decoder_.Flush();
  switchPending_ = false;
  splitter_.Clear();
  pending_->Clear();
  splitterFlushed_ = false;
  haveFrame_ = false;
  mediaEnded_ = false;
  nextEntry_ = idx;
  nextPacketFrame_ = idx < t.Count() ? MediaToFrames(t.decodeTime[idx]) : mediaFrame;
  decoding_ = true;
  return true;
}

bool SoundTrackReader::FeedEntry() {
  const engine::SampleTable& t = track_->samples;
  while (nextEntry_ < t.Count()) {
    const size_t i = nextEntry_;
    if (!t.descIndex.empty() && t.descIndex[i] != descIndex_) {
      // Another description from here: what this one's decoder holds comes
      // out first, then NextFrame opens one for it. Samples nothing decodes
      // are passed over.
      if (ChoiceFor(*track_, t.descIndex[i]).id != AV_CODEC_ID_NONE) {
        switchPending_ = true;
        break;
      }
      ++nextEntry_;
      continue;
    }
    ++nextEntry_;
    uint32_t size = t.size[i];
    if (size == 0 || size > bytes_->Size()) continue;  // nothing, or more than the file holds
    readBuffer_.resize(size);
    if (!bytes_->ReadAt(t.offset[i], readBuffer_.data(), size)) continue;
    PendingSink sink{&pending_->bytes, &pending_->packets};
    if (pending_->next >= pending_->packets.size()) pending_->Clear();
    uint32_t one[1] = {size};
    std::span<const uint32_t> sizes;
    if (track_->unitBytes == 0) {
      sizes = one;  // one media sample, one packet
    } else if (choice_.packing == SoundPacking::kVariable && size % track_->unitBytes == 0) {
      // A chunk of constant-size packets of a codec that has no fixed packing
      // of its own (Speex): each unit is one packet.
      unitSizes_.assign(size / track_->unitBytes, track_->unitBytes);
      sizes = unitSizes_;
    }
    const size_t before = pending_->packets.size();
    splitter_.Feed({readBuffer_.data(), size}, sizes, CollectPacket, &sink);
    pending_->times.resize(pending_->packets.size(), AV_NOPTS_VALUE);
    if (sizes.data() == one && pending_->packets.size() == before + 1) pending_->times.back() = t.decodeTime[i];
    return true;
  }
  if (!splitterFlushed_) {
    splitterFlushed_ = true;
    PendingSink sink{&pending_->bytes, &pending_->packets};
    splitter_.Flush(CollectPacket, &sink);
    return pending_->next < pending_->packets.size();
  }
  return false;
}

bool SoundTrackReader::NextFrame() {
  for (int guard = 0; guard < 1 << 20; ++guard) {
    int r = decoder_.Receive(frame_.get());
    if (r == 0) {
      if (frame_->nb_samples <= 0) continue;
      if (frame_->format != srcFormat_ || frame_->sample_rate != srcRate_ ||
          frame_->ch_layout.nb_channels != srcChannels_) {
        // The stream says otherwise than its header (AAC with SBR or a PCE):
        // follow the stream. The new parameters hold only once the
        // resampler takes them; otherwise the track fails for good.
        const int64_t oldRate = srcRate_;
        const int channels = frame_->ch_layout.nb_channels;
        QtLayout layout = channels == int(LayoutLabels(srcLayout_).size()) ? srcLayout_ : DefaultLayout(channels);
        SwrLayout swrLayout;
        ToSwrLayout(LayoutLabels(layout), channels, &swrLayout);
        if (!ConfigureSwr(AVSampleFormat(frame_->format), frame_->sample_rate, channels, swrLayout)) {
          failed_ = true;
          return false;
        }
        srcLayout_ = std::move(layout);
        av_channel_layout_uninit(&srcSwr_.layout);
        srcSwr_.layout = swrLayout.layout;
        swrLayout.layout = AVChannelLayout{};
        srcSwr_.map = std::move(swrLayout.map);
        if (oldRate != srcRate_ && oldRate > 0) {
          frameStart_ = MulDiv(nextPacketFrame_, srcRate_, oldRate);
          nextPacketFrame_ = frameStart_;
          pos_ = MulDiv(pos_, srcRate_, oldRate);
          wantMedia_ = MulDiv(wantMedia_, srcRate_, oldRate);
          editEnd_ = editEnd_ == INT64_MAX ? editEnd_ : MulDiv(editEnd_, srcRate_, oldRate);
        }
      }
      frameStart_ = nextPacketFrame_;
      // A packet that gave no sound of its own (Vorbis's first) leaves a gap
      // that counting frames does not see; the packet's time does.
      if (frame_->pts != AV_NOPTS_VALUE) frameStart_ = std::max(frameStart_, MediaToFrames(frame_->pts));
      nextPacketFrame_ = frameStart_ + frame_->nb_samples;
      frameUsed_ = 0;
      haveFrame_ = true;
      return true;
    }
    if (r == AVERROR(EAGAIN)) {
      if (pending_->next < pending_->packets.size()) {
        auto [at, size] = pending_->packets[pending_->next];
        int s = decoder_.Send(pending_->bytes.data() + at, size, pending_->TimeOf(pending_->next));
        if (s == AVERROR(EAGAIN)) continue;  // receive first, then send it again
        ++pending_->next;
        continue;  // a damaged packet is passed over
      }
      if (FeedEntry()) continue;
      if (decoder_.draining()) return false;
      decoder_.SendDrain();
      continue;
    }
    // Drained before another description: on with a decoder for it.
    if (r == AVERROR_EOF && switchPending_ && OpenDescription(track_->samples.descIndex[nextEntry_])) continue;
    return false;  // drained, or a hard error
  }
  return false;
}

bool SoundTrackReader::OpenDescription(uint16_t descIndex) {
  switchPending_ = false;
  SoundCodecChoice c = ChoiceFor(*track_, descIndex);
  SoundDecoder fresh;
  if (c.id == AV_CODEC_ID_NONE || !fresh.Open(c)) return false;
  decoder_ = std::move(fresh);
  choice_ = std::move(c);
  descIndex_ = descIndex;
  splitter_.Reset(choice_);
  splitterFlushed_ = false;
  return true;
}

bool SoundTrackReader::Convert(const uint8_t* const* in, int frames) {
  int maxOut = swr_get_out_samples(swr_.get(), frames);
  if (maxOut < 0) return false;
  size_t at = queue_.size();
  queue_.resize(at + size_t(maxOut) * outFrameBytes_);
  uint8_t* dst = queue_.data() + at;
  int n = swr_convert(swr_.get(), &dst, maxOut, const_cast<const uint8_t**>(in), frames);
  if (n < 0) {
    queue_.resize(at);
    return false;
  }
  queue_.resize(at + size_t(n) * outFrameBytes_);
  return true;
}

bool SoundTrackReader::ConvertSilence(int64_t frames) {
  while (frames > 0) {
    int k = int(std::min<int64_t>(frames, silenceFrames_));
    if (!Convert(silence_.data(), k)) return false;
    frames -= k;
  }
  return true;
}

bool SoundTrackReader::Read(int frames, std::vector<uint8_t>* out) {
  if (failed_) return false;
  if (frames <= 0) return true;
  const size_t need = size_t(frames) * outFrameBytes_;
  int stalls = 0;
  while (queue_.size() - queuePos_ < need) {
    if (pos_ >= editEnd_) {
      EnterEdit();
      if (pos_ >= editEnd_ && ++stalls > 4) return false;
      continue;
    }
    if (editEmpty_ || mediaEnded_) {
      int64_t k = std::min<int64_t>(editEnd_ - pos_, silenceFrames_);
      if (!ConvertSilence(k)) return false;
      pos_ += k;
      wantMedia_ += k;
      continue;
    }
    if (!haveFrame_ || frameUsed_ >= frame_->nb_samples) {
      av_frame_unref(frame_.get());
      haveFrame_ = false;
      if (!NextFrame()) {
        if (failed_) return false;
        mediaEnded_ = true;  // the rest of the edit is silence
      }
      continue;
    }
    int64_t cur = frameStart_ + frameUsed_;
    int left = frame_->nb_samples - frameUsed_;
    if (cur < wantMedia_) {
      frameUsed_ += int(std::min<int64_t>(wantMedia_ - cur, left));
      continue;
    }
    if (cur > wantMedia_) {
      // A hole in the media: silence until the decoded frames resume.
      int64_t k = std::min({cur - wantMedia_, editEnd_ - pos_, int64_t(silenceFrames_)});
      if (!ConvertSilence(k)) return false;
      pos_ += k;
      wantMedia_ += k;
      continue;
    }
    int k = int(std::min<int64_t>(left, editEnd_ - pos_));
    const int bps = av_get_bytes_per_sample(AVSampleFormat(frame_->format));
    planes_.assign(size_t(srcChannels_), nullptr);
    if (av_sample_fmt_is_planar(AVSampleFormat(frame_->format))) {
      for (int c = 0; c < srcChannels_; ++c) planes_[size_t(c)] = frame_->extended_data[c] + size_t(frameUsed_) * bps;
    } else {
      planes_[0] = frame_->extended_data[0] + size_t(frameUsed_) * bps * srcChannels_;
    }
    if (!Convert(planes_.data(), k)) return false;
    frameUsed_ += k;
    pos_ += k;
    wantMedia_ += k;
  }
  out->insert(out->end(), queue_.begin() + queuePos_, queue_.begin() + queuePos_ + need);
  queuePos_ += need;
  if (queuePos_ == queue_.size()) {
    queue_.clear();
    queuePos_ = 0;
  } else if (queuePos_ > (size_t(1) << 20)) {
    queue_.erase(queue_.begin(), queue_.begin() + queuePos_);
    queuePos_ = 0;
  }
  return true;
}

}  // namespace vxqt::decode
