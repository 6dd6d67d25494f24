#include "quicktime/engine/decode/sound_track.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <climits>
#include <cstring>

namespace vxqt::engine::decode {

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

// A position in frames, `a` in units of 1/c at b frames a second. Held to
// ±2^61 (hundreds of thousands of years at any rate), so that sums and
// differences of two positions and a frame count cannot overflow, whatever
// times a damaged table gives.
constexpr int64_t kMaxFrames = int64_t(1) << 61;
int64_t Frames(int64_t a, int64_t b, int64_t c) { return std::clamp(MulDiv(a, b, c), -kMaxFrames, kMaxFrames); }

// The same rounded to the nearest frame (halves up).
int64_t NearestFrames(int64_t a, int64_t b, int64_t c) {
  if (c <= 0) return 0;
  __int128 r = (__int128)a * b * 2 + c;
  __int128 d = (__int128)c * 2;
  __int128 q = r / d;
  if ((r % d != 0) && (r < 0)) --q;
  return int64_t(std::clamp<__int128>(q, -kMaxFrames, kMaxFrames));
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
  SoundCodecChoice c = MapSoundCodec(d);
  TakeMediaRate(d, track.mediaTimeScale, &c);
  return c;
}

}  // namespace

SoundTrackReader::~SoundTrackReader() {
  av_channel_layout_uninit(&m_outLayout);
  if (m_silenceData) av_freep(&m_silenceData);
}

std::unique_ptr<SoundTrackReader> SoundTrackReader::Create(std::shared_ptr<const engine::MovieModel> model,
                                                           const engine::TrackModel* track,
                                                           std::shared_ptr<const engine::ByteSource> bytes) {
  if (!model || !track || !bytes || track->descriptions.empty() || track->samples.Count() == 0) return nullptr;
  size_t descIndex = track->samples.descIndex.empty() ? 1 : track->samples.descIndex[0];
  if (descIndex < 1 || descIndex > track->descriptions.size()) return nullptr;
  const engine::SampleDescriptionModel& d = track->descriptions[descIndex - 1];
  if (d.dataIsExternal || d.kind != engine::SampleDescriptionModel::Kind::kSound) return nullptr;
  std::unique_ptr<SoundTrackReader> r(new (std::nothrow) SoundTrackReader());
  if (!r) return nullptr;
  r->m_choice = ChoiceFor(*track, descIndex);
  if (r->m_choice.id == AV_CODEC_ID_NONE) return nullptr;
  if (!r->m_decoder.Open(r->m_choice)) return nullptr;
  r->m_splitter.Reset(r->m_choice);
  r->m_frame.reset(av_frame_alloc());
  if (!r->m_frame) return nullptr;
  r->m_descIndex = uint16_t(descIndex);
  r->m_model = model;
  r->m_track = track;
  r->m_bytes = bytes;
  {
    const AVCodecContext* opened = r->m_decoder.context();
    r->m_srcRate = opened->sample_rate > 0 ? opened->sample_rate : r->m_choice.sampleRate;
    r->m_srcChannels = opened->ch_layout.nb_channels > 0 ? opened->ch_layout.nb_channels : r->m_choice.channels;
    r->m_srcFormat = opened->sample_fmt;
  }
  r->ProbeFirstFrame();  // opens the decoder anew
  const AVCodecContext* ctx = r->m_decoder.context();
  if (r->m_srcFormat == AV_SAMPLE_FMT_NONE || r->m_srcRate <= 0 || r->m_srcChannels <= 0) return nullptr;
  AVSampleFormat packed = av_get_packed_sample_fmt(r->m_srcFormat);
  r->m_srcFloat = packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL;
  r->m_srcBits = ctx->bits_per_raw_sample > 0 && !r->m_srcFloat ? ctx->bits_per_raw_sample
                                                               : av_get_bytes_per_sample(r->m_srcFormat) * 8;
  if (auto chan = d.FindAtom(FourCC("chan")); !chan.empty()) {
    r->m_hasChan = ParseChanAtom(chan, &r->m_srcLayout);
    // A layout of another channel count than the stream decodes to is not its layout.
    if (r->m_hasChan && int(LayoutLabels(r->m_srcLayout).size()) != r->m_srcChannels) r->m_hasChan = false;
  }
  if (!r->m_hasChan) r->m_srcLayout = DefaultLayout(r->m_srcChannels);
  ToSwrLayout(LayoutLabels(r->m_srcLayout), r->m_srcChannels, &r->m_srcSwr);
  return r;
}

// What the first decoded frame says wins over the header: a header may give
// only the core of the stream (HE-AAC's half rate, AC-3's placeholder two
// channels) or no sample format until a frame is decoded (DTS, TrueHD).
void SoundTrackReader::ProbeFirstFrame() {
  constexpr size_t kProbeEntries = 64;
  if (m_choice.packing == SoundPacking::kPcm && m_srcFormat != AV_SAMPLE_FMT_NONE) return;  // the header is the stream
  Reposition(0);
  for (int guard = 0; guard < 1 << 16; ++guard) {
    int r = m_decoder.Receive(m_frame.get());
    if (r == 0) {
      if (m_frame->nb_samples <= 0) continue;
      if (m_frame->sample_rate > 0 && m_frame->ch_layout.nb_channels > 0 && m_frame->format != AV_SAMPLE_FMT_NONE) {
        m_srcRate = m_frame->sample_rate;
        m_srcChannels = m_frame->ch_layout.nb_channels;
        m_srcFormat = AVSampleFormat(m_frame->format);
      }
      break;
    }
    if (r != AVERROR(EAGAIN)) break;
    if (m_pending->next < m_pending->packets.size()) {
      auto [at, size] = m_pending->packets[m_pending->next];
      if (m_decoder.Send(m_pending->bytes.data() + at, size, m_pending->TimeOf(m_pending->next)) != AVERROR(EAGAIN)) {
        ++m_pending->next;
      }
      continue;
    }
    if (m_nextEntry < kProbeEntries && FeedEntry()) continue;
    if (m_decoder.draining()) break;
    m_decoder.SendDrain();
  }
  av_frame_unref(m_frame.get());
  m_decoder.Flush();
  m_splitter.Clear();
  m_pending->Clear();
  m_decoding = false;
  m_haveFrame = false;
  m_switchPending = false;
}

int64_t SoundTrackReader::MediaToFrames(int64_t mediaTime) const {
  return Frames(mediaTime, m_srcRate, m_track->EffectiveMediaScale());
}

// Edits' bounds in movie time fall between frames; each becomes the nearest
// frame, as ffmpeg places a track that starts later.
int64_t SoundTrackReader::MovieToFrames(int64_t movieTime) const {
  return NearestFrames(movieTime, m_srcRate, m_model->EffectiveTimeScale());
}

// Where the media scale is not the sample rate, packet times are rounded
// to the scale (each time, or each duration, so they may drift from the
// frames by a unit every packet): only a packet later than the last stamp
// and the frames since it by more than one media unit starts after a hole.
// The test is against the last packet, not the frames counted from the
// start, so that a writer's rounding never adds up to a hole.
bool SoundTrackReader::HoleBefore(int64_t packetTime) const {
  if (m_stampTime == AV_NOPTS_VALUE) return true;
  int64_t frames = 0;
  return HoleBeforeFrame(packetTime, m_stampTime, m_framesSinceStamp, m_srcRate, m_track->EffectiveMediaScale(),
                         &frames);
}

bool SoundTrackReader::Configure(const AVChannelLayout* outLayout, AVSampleFormat outFormat, int outRate) {
  av_channel_layout_uninit(&m_outLayout);
  m_rematrix = outLayout != nullptr;
  if (m_rematrix) {
    if (av_channel_layout_copy(&m_outLayout, outLayout) < 0) return false;
  } else {
    av_channel_layout_default(&m_outLayout, m_srcChannels);
  }
  m_outFormat = outFormat;
  m_outRate = outRate;
  m_outFrameBytes = av_get_bytes_per_sample(outFormat) * m_outLayout.nb_channels;
  if (m_outRate <= 0 || m_outFrameBytes <= 0) return false;
  if (!ConfigureSwr()) return false;
  Seek(0);
  return true;
}

bool SoundTrackReader::ConfigureSwr() {
  return ConfigureSwr(m_srcFormat, m_srcRate, m_srcChannels, m_srcSwr);
}

bool SoundTrackReader::ConfigureSwr(AVSampleFormat format, int rate, int channels, const SwrLayout& layout) {
  // The output keeps the channel count it was configured with, also when the
  // stream changes its own count midway (the queue and every reader of it
  // count on it): then the channels are matrixed, like a layout asked for.
  // Nothing is kept unless all of it is made: the resampler, the silence and
  // the source parameters must always agree, or a conversion reads planes
  // that are not there.
  if (channels <= 0 || rate <= 0 || format == AV_SAMPLE_FMT_NONE) return false;
  const bool direct = !m_rematrix && channels == m_outLayout.nb_channels;
  AVChannelLayout identity{};
  av_channel_layout_default(&identity, channels);
  const AVChannelLayout* in = direct ? &identity : &layout.layout;
  const AVChannelLayout* out = direct ? &identity : &m_outLayout;
  SwrContext* raw = nullptr;
  int r = swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(out), m_outFormat, m_outRate,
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
  m_swr = std::move(swr);
  if (m_silenceData) av_freep(&m_silenceData);
  m_silence = std::move(silence);
  m_silenceData = m_silence[0];
  m_silenceFrames = kSilenceFrames;
  m_srcFormat = format;
  m_srcRate = rate;
  m_srcChannels = channels;
  return true;
}

int64_t SoundTrackReader::ContentEndFrame() const {
  const auto& edits = m_track->edits;
  const auto& t = m_track->samples;
  if (t.Count() == 0) return 0;
  const int64_t mediaEnd = MediaToFrames(t.mediaDecodeTime.back() + int64_t(t.mediaDuration.back()));
  int64_t end = 0;
  for (const auto& e : edits) {
    if (e.Empty() || e.rate == 0) continue;
    int64_t start = MovieToFrames(e.movieStart);
    int64_t len = MovieToFrames(e.movieStart + e.movieDuration) - start;
    int64_t avail = mediaEnd - MediaToFrames(e.mediaTime);
    if (avail <= 0 || len <= 0) continue;
    end = std::max(end, start + std::min(len, avail));
  }
  return Frames(end, m_outRate, m_srcRate);
}

void SoundTrackReader::Seek(int64_t frame) {
  m_pos = Frames(frame, m_srcRate, m_outRate);
  m_edit = 0;
  m_editEnd = m_pos;  // EnterEdit runs on the next read
  m_queue.clear();
  m_queuePos = 0;
  if (m_swr) swr_init(m_swr.get());  // drops what the resampler held
  m_decoding = false;
  m_haveFrame = false;
  EnterEdit();
}

bool SoundTrackReader::EnterEdit() {
  const auto& edits = m_track->edits;
  auto startOf = [&](size_t e) { return MovieToFrames(edits[e].movieStart); };
  auto endOf = [&](size_t e) { return MovieToFrames(edits[e].movieStart + edits[e].movieDuration); };
  // The first edit ending after the position: edits follow one another in
  // movie time, so their ends rise and a search finds it (a scan from the
  // first would cost a long edit list its length on every edit).
  size_t lo = 0, hi = edits.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (endOf(mid) <= m_pos)
      lo = mid + 1;
    else
      hi = mid;
  }
  m_edit = lo;
  if (m_edit >= edits.size()) {
    m_editEmpty = true;
    m_editEnd = INT64_MAX;  // after the track: silence from here on
    return true;
  }
  if (m_pos < startOf(m_edit)) {
    m_editEmpty = true;
    m_editEnd = startOf(m_edit);
    return true;
  }
  const engine::EditSegment& e = edits[m_edit];
  m_editEnd = endOf(m_edit);
  // A dwell (rate 0) has no time course in the media to follow: silence.
  m_editEmpty = e.Empty() || e.rate == 0;
  if (m_editEmpty) return true;
  m_wantMedia = MediaToFrames(e.mediaTime) + (m_pos - startOf(m_edit));
  int64_t at = m_haveFrame ? m_frameStart + m_frameUsed : m_nextPacketFrame;
  if (!m_decoding || m_wantMedia < at || m_wantMedia - at > kContinueWindowSeconds * m_srcRate) {
    return Reposition(m_wantMedia);
  }
  return true;
}

bool SoundTrackReader::Reposition(int64_t mediaFrame) {
  const engine::SampleTable& t = m_track->samples;
  int64_t mediaScale = m_track->EffectiveMediaScale();
  int64_t mediaTime = MulDiv(mediaFrame, mediaScale, m_srcRate);
  size_t idx = 0;
  if (auto s = t.SampleAtDecodeTime(mediaTime)) {
    idx = *s;
  } else if (t.Count() > 0 && mediaTime >= t.mediaDecodeTime[0]) {
    idx = t.Count();  // past the media's end
  }
  if (m_choice.packing == SoundPacking::kVariable && idx < t.Count()) {
    // Codecs with overlapping frames need what comes before: at least two
    // packets and 80 ms. An MP3 frame also takes its main data from up to
    // 511 bytes of the frames before it (the bit reservoir; a frame's
    // header and side information, 38 bytes at most, hold none): the frame
    // before the start decodes whole, for the start's overlap, only after
    // that many.
    constexpr uint64_t kReservoirBytes = 511, kFrameHeadBytes = 38;
    constexpr int kMostReservoirPackets = 64;
    const bool reservoir = m_choice.id == AV_CODEC_ID_MP3;
    int64_t want = mediaTime - std::max<int64_t>(mediaScale * 80 / 1000, 0);
    int back = 0;
    uint64_t held = 0;
    while (idx > 0 && (back < 2 || t.mediaDecodeTime[idx] > want ||
                       (reservoir && held < kReservoirBytes && back < kMostReservoirPackets))) {
      --idx;
      ++back;
      if (back >= 2) held += t.size[idx] - std::min<uint64_t>(t.size[idx], kFrameHeadBytes);
    }
  }
  const uint16_t desc = idx < t.Count() && !t.descIndex.empty() ? t.descIndex[idx] : m_descIndex;
  if (desc != m_descIndex && ChoiceFor(*m_track, desc) == m_choice) m_descIndex = desc;  // the same decoder serves
  if (desc == m_descIndex || !OpenDescription(desc)) m_decoder.Flush();
  m_switchPending = false;
  m_splitter.Clear();
  m_pending->Clear();
  m_splitterFlushed = false;
  m_haveFrame = false;
  m_mediaEnded = false;
  m_nextEntry = idx;
  m_nextPacketFrame = idx < t.Count() ? MediaToFrames(t.mediaDecodeTime[idx]) : mediaFrame;
  m_stampTime = idx < t.Count() ? t.mediaDecodeTime[idx] : AV_NOPTS_VALUE;
  m_framesSinceStamp = 0;
  m_entryEnd = AV_NOPTS_VALUE;
  m_decoding = true;
  return true;
}

bool SoundTrackReader::FeedEntry() {
  const engine::SampleTable& t = m_track->samples;
  while (m_nextEntry < t.Count()) {
    const size_t i = m_nextEntry;
    if (!t.descIndex.empty() && t.descIndex[i] != m_descIndex) {
      // Another description from here: what this one's decoder holds comes
      // out first, then NextFrame opens one for it; one that sets a decoder
      // up alike goes on with this decoder. Samples nothing decodes are
      // passed over.
      const SoundCodecChoice next = ChoiceFor(*m_track, t.descIndex[i]);
      if (next == m_choice) {
        m_descIndex = t.descIndex[i];
        continue;
      }
      if (next.id != AV_CODEC_ID_NONE) {
        m_switchPending = true;
        break;
      }
      ++m_nextEntry;
      continue;
    }
    ++m_nextEntry;
    m_entryFrontier = std::max(m_entryFrontier, m_nextEntry);
    uint32_t size = t.size[i];
    if (size == 0 || size > m_bytes->Size()) continue;  // nothing, or more than the file holds
    m_readBuffer.resize(size);
    if (!m_bytes->ReadAt(t.offset[i], m_readBuffer.data(), size)) {
      if (m_readFailed && t.offset[i] <= m_bytes->Size() - size) m_readFailed->store(true);
      continue;
    }
    PendingSink sink{&m_pending->bytes, &m_pending->packets};
    if (m_pending->next >= m_pending->packets.size()) m_pending->Clear();
    uint32_t one[1] = {size};
    std::span<const uint32_t> sizes;
    if (m_track->unitBytes == 0) {
      sizes = one;  // one media sample, one packet
    } else if (m_choice.packing == SoundPacking::kVariable && size % m_track->unitBytes == 0) {
      // A chunk of constant-size packets of a codec that has no fixed packing
      // of its own (Speex): each unit is one packet.
      m_unitSizes.assign(size / m_track->unitBytes, m_track->unitBytes);
      sizes = m_unitSizes;
    }
    // Entries of fixed-size packets run together into the decoder's
    // packets, which carry no time; after a hole in the table (a fragment
    // stamped later) the entry's bytes go alone, its time on the first.
    const bool runs = m_track->unitBytes != 0 && sizes.empty() && m_choice.packing != SoundPacking::kVariable;
    const bool hole = runs && m_entryEnd != AV_NOPTS_VALUE && t.mediaDecodeTime[i] - m_entryEnd > 1;
    if (hole) m_splitter.Flush(CollectPacket, &sink);
    const size_t before = m_pending->packets.size();
    m_splitter.Feed({m_readBuffer.data(), size}, sizes, CollectPacket, &sink);
    if (hole) m_splitter.Flush(CollectPacket, &sink);
    m_pending->times.resize(m_pending->packets.size(), AV_NOPTS_VALUE);
    if ((sizes.data() == one || hole) && m_pending->packets.size() > before) m_pending->times[before] = t.mediaDecodeTime[i];
    m_entryEnd = t.mediaDecodeTime[i] + int64_t(t.mediaDuration[i]);
    return true;
  }
  if (!m_splitterFlushed) {
    m_splitterFlushed = true;
    PendingSink sink{&m_pending->bytes, &m_pending->packets};
    m_splitter.Flush(CollectPacket, &sink);
    return m_pending->next < m_pending->packets.size();
  }
  return false;
}

void SoundTrackReader::PassOverUndecodable() {
  // Once each, not again when a jump back plays the packet again: by its
  // entry, and inside a chunk of many packets by where it starts.
  const bool again =
      m_nextEntry < m_entryFrontier || (m_sentFrames > 0 && m_nextPacketFrame < m_undecodableFrontier);
  if (m_undecodable && !again) *m_undecodable += m_sentUnits;
  // Packets of known length keep their time: what follows plays after
  // silence in their place, not early.
  if (m_sentFrames > 0) {
    m_nextPacketFrame += m_sentFrames;
    m_framesSinceStamp = std::min(m_framesSinceStamp + m_sentFrames, kMaxFrames);
    m_undecodableFrontier = std::max(m_undecodableFrontier, m_nextPacketFrame);
  }
}

bool SoundTrackReader::NextFrame() {
  for (int guard = 0; guard < 1 << 20; ++guard) {
    int r = m_decoder.Receive(m_frame.get());
    if (r == 0) {
      if (m_frame->nb_samples <= 0) continue;
      if (m_frame->format != m_srcFormat || m_frame->sample_rate != m_srcRate ||
          m_frame->ch_layout.nb_channels != m_srcChannels) {
        // The stream says otherwise than its header (AAC with SBR or a PCE):
        // follow the stream. The new parameters hold only once the
        // resampler takes them; otherwise the track fails for good.
        const int64_t oldRate = m_srcRate;
        const int channels = m_frame->ch_layout.nb_channels;
        QtLayout layout = channels == int(LayoutLabels(m_srcLayout).size()) ? m_srcLayout : DefaultLayout(channels);
        SwrLayout swrLayout;
        ToSwrLayout(LayoutLabels(layout), channels, &swrLayout);
        if (!ConfigureSwr(AVSampleFormat(m_frame->format), m_frame->sample_rate, channels, swrLayout)) {
          m_failed = true;
          return false;
        }
        m_srcLayout = std::move(layout);
        av_channel_layout_uninit(&m_srcSwr.layout);
        m_srcSwr.layout = swrLayout.layout;
        swrLayout.layout = AVChannelLayout{};
        m_srcSwr.map = std::move(swrLayout.map);
        if (oldRate != m_srcRate && oldRate > 0) {
          m_frameStart = Frames(m_nextPacketFrame, m_srcRate, oldRate);
          m_framesSinceStamp = Frames(m_framesSinceStamp, m_srcRate, oldRate);
          m_nextPacketFrame = m_frameStart;
          m_pos = Frames(m_pos, m_srcRate, oldRate);
          m_wantMedia = Frames(m_wantMedia, m_srcRate, oldRate);
          m_editEnd = m_editEnd == INT64_MAX ? m_editEnd : Frames(m_editEnd, m_srcRate, oldRate);
        }
      }
      m_frameStart = m_nextPacketFrame;
      // A packet that gave no sound of its own (Vorbis's first), or one
      // stamped longer than its frames, leaves a hole that counting frames
      // does not see; the next packet's time does.
      if (m_frame->pts != AV_NOPTS_VALUE) {
        if (HoleBefore(m_frame->pts)) m_frameStart = std::max(m_frameStart, MediaToFrames(m_frame->pts));
        m_stampTime = m_frame->pts;
        m_framesSinceStamp = 0;
      }
      m_framesSinceStamp = std::min(m_framesSinceStamp + m_frame->nb_samples, kMaxFrames);
      m_nextPacketFrame = m_frameStart + m_frame->nb_samples;
      m_frameUsed = 0;
      m_framePlays = m_frame->nb_samples;
      // The last packet decodes to more frames than its duration holds (the
      // encoder's padding), which an edit rounded up to the movie's scale
      // would play on. A unit more is kept: durations rounded to a coarse
      // scale hold less than the frames that are sound.
      const auto& t = m_track->samples;
      if (m_frame->pts != AV_NOPTS_VALUE && t.Count() > 0 && m_frame->pts == t.mediaDecodeTime.back() &&
          t.mediaDuration.back() > 0)
        m_framePlays = int(std::min<int64_t>(m_framePlays, MediaToFrames(int64_t(t.mediaDuration.back()) + 1)));
      m_haveFrame = true;
      return true;
    }
    if (r == AVERROR(EAGAIN)) {
      if (m_pending->next < m_pending->packets.size()) {
        auto [at, size] = m_pending->packets[m_pending->next];
        int s = m_decoder.Send(m_pending->bytes.data() + at, size, m_pending->TimeOf(m_pending->next));
        if (s == AVERROR(EAGAIN)) continue;  // receive first, then send it again
        m_sentUnits = m_track->unitBytes ? std::max<uint64_t>(size / m_track->unitBytes, 1) : 1;
        m_sentFrames = m_choice.packing != SoundPacking::kVariable && m_choice.bytesPerPacket > 0
                           ? int64_t(size / m_choice.bytesPerPacket) * std::max<uint32_t>(m_choice.framesPerPacket, 1)
                           : 0;
        m_errorSinceSend = false;
        if (s < 0 && s != AVERROR(ENOMEM)) PassOverUndecodable();
        ++m_pending->next;
        continue;  // a damaged packet is passed over
      }
      if (FeedEntry()) continue;
      if (m_decoder.draining()) return false;
      m_decoder.SendDrain();
      continue;
    }
    // Drained before another description: on with a decoder for it.
    if (r == AVERROR_EOF && m_switchPending && OpenDescription(m_track->samples.descIndex[m_nextEntry])) continue;
    // A decoder that decodes as it is asked for output (ADPCM, MACE) says
    // here that the packet it was given is damaged: passed over, as ffmpeg
    // does, rather than ending the sound. A second error without a packet
    // sent between is the decoder's own.
    if (r != AVERROR_EOF && r != AVERROR(ENOMEM) && !m_errorSinceSend) {
      m_errorSinceSend = true;
      PassOverUndecodable();
      continue;
    }
    return false;  // drained, or a hard error
  }
  return false;
}

bool SoundTrackReader::OpenDescription(uint16_t descIndex) {
  m_switchPending = false;
  SoundCodecChoice c = ChoiceFor(*m_track, descIndex);
  SoundDecoder fresh;
  if (c.id == AV_CODEC_ID_NONE || !fresh.Open(c)) return false;
  m_decoder = std::move(fresh);
  m_choice = std::move(c);
  m_descIndex = descIndex;
  m_splitter.Reset(m_choice);
  m_splitterFlushed = false;
  return true;
}

bool SoundTrackReader::Convert(const uint8_t* const* in, int frames) {
  int maxOut = swr_get_out_samples(m_swr.get(), frames);
  if (maxOut < 0) return false;
  size_t at = m_queue.size();
  m_queue.resize(at + size_t(maxOut) * m_outFrameBytes);
  uint8_t* dst = m_queue.data() + at;
  int n = swr_convert(m_swr.get(), &dst, maxOut, const_cast<const uint8_t**>(in), frames);
  if (n < 0) {
    m_queue.resize(at);
    return false;
  }
  m_queue.resize(at + size_t(n) * m_outFrameBytes);
  return true;
}

bool SoundTrackReader::ConvertSilence(int64_t frames) {
  while (frames > 0) {
    int k = int(std::min<int64_t>(frames, m_silenceFrames));
    if (!Convert(m_silence.data(), k)) return false;
    frames -= k;
  }
  return true;
}

bool SoundTrackReader::Read(int frames, std::vector<uint8_t>* out) {
  if (m_failed) return false;
  if (frames <= 0) return true;
  const size_t need = size_t(frames) * m_outFrameBytes;
  int stalls = 0;
  while (m_queue.size() - m_queuePos < need) {
    if (m_pos >= m_editEnd) {
      EnterEdit();
      if (m_pos >= m_editEnd && ++stalls > 4) return false;
      continue;
    }
    if (m_editEmpty || m_mediaEnded) {
      int64_t k = std::min<int64_t>(m_editEnd - m_pos, m_silenceFrames);
      if (!ConvertSilence(k)) return false;
      m_pos += k;
      m_wantMedia += k;
      continue;
    }
    if (!m_haveFrame || m_frameUsed >= m_framePlays) {
      av_frame_unref(m_frame.get());
      m_haveFrame = false;
      if (!NextFrame()) {
        if (m_failed) return false;
        m_mediaEnded = true;  // the rest of the edit is silence
      }
      continue;
    }
    int64_t cur = m_frameStart + m_frameUsed;
    int left = m_framePlays - m_frameUsed;
    if (cur < m_wantMedia) {
      m_frameUsed += int(std::min<int64_t>(m_wantMedia - cur, left));
      continue;
    }
    if (cur > m_wantMedia) {
      // A hole in the media: silence until the decoded frames resume.
      int64_t k = std::min({cur - m_wantMedia, m_editEnd - m_pos, int64_t(m_silenceFrames)});
      if (!ConvertSilence(k)) return false;
      m_pos += k;
      m_wantMedia += k;
      continue;
    }
    int k = int(std::min<int64_t>(left, m_editEnd - m_pos));
    const int bps = av_get_bytes_per_sample(AVSampleFormat(m_frame->format));
    m_planes.assign(size_t(m_srcChannels), nullptr);
    if (av_sample_fmt_is_planar(AVSampleFormat(m_frame->format))) {
      for (int c = 0; c < m_srcChannels; ++c)
        m_planes[size_t(c)] = m_frame->extended_data[c] + size_t(m_frameUsed) * bps;
    } else {
      m_planes[0] = m_frame->extended_data[0] + size_t(m_frameUsed) * bps * m_srcChannels;
    }
    if (!Convert(m_planes.data(), k)) return false;
    m_frameUsed += k;
    m_pos += k;
    m_wantMedia += k;
  }
  out->insert(out->end(), m_queue.begin() + m_queuePos, m_queue.begin() + m_queuePos + need);
  m_queuePos += need;
  if (m_queuePos == m_queue.size()) {
    m_queue.clear();
    m_queuePos = 0;
  } else if (m_queuePos > (size_t(1) << 20)) {
    m_queue.erase(m_queue.begin(), m_queue.begin() + m_queuePos);
    m_queuePos = 0;
  }
  return true;
}

}  // namespace vxqt::engine::decode
