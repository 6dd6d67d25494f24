#include "quicktime/engine/decode/sound_decoder.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>

namespace vxqt::engine::decode {

// ---------------------------------------------------------------------------
// SoundDecoder

CodecContextPtr SoundDecoder::ContextFor(const SoundCodecChoice& choice) {
  if (choice.channels <= 0 || choice.channels > 64 || choice.sampleRate <= 0) return nullptr;
  CodecContextPtr ctx = NewContext(choice.id, choice.codecTag, choice.bitsPerCodedSample, choice.extradata);
  if (!ctx) return nullptr;
  ctx->sample_rate = choice.sampleRate;
  av_channel_layout_uninit(&ctx->ch_layout);
  av_channel_layout_default(&ctx->ch_layout, choice.channels);
  ctx->block_align = choice.blockAlign;
  return CodecDecoder::Open(std::move(ctx));
}

bool SoundDecoder::Open(const SoundCodecChoice& choice) {
  if (!Adopt(ContextFor(choice))) return false;
  m_choice = choice;
  m_fed = false;
  return true;
}

int SoundDecoder::Send(const uint8_t* data, size_t size, int64_t pts) {
  if (size == 0 || size > (size_t(1) << 28)) return AVERROR_INVALIDDATA;
  m_fed = true;
  size_t need = size + AV_INPUT_BUFFER_PADDING_SIZE;
  if (need > m_poolSize) {
    // Grows to the largest packet once; later packets reuse its buffers.
    BufferPoolPtr pool(av_buffer_pool_init(need, av_buffer_alloc));
    if (!pool) return AVERROR(ENOMEM);
    m_pool = std::move(pool);
    m_poolSize = need;
  }
  AVBufferRef* buf = av_buffer_pool_get(m_pool.get());
  if (!buf) return AVERROR(ENOMEM);
  std::memcpy(buf->data, data, size);
  std::memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  m_packet->buf = buf;
  m_packet->data = buf->data;
  m_packet->size = int(size);
  m_packet->pts = pts;
  m_packet->dts = AV_NOPTS_VALUE;
  int r = avcodec_send_packet(m_ctx.get(), m_packet.get());
  av_packet_unref(m_packet.get());
  return r;
}

void SoundDecoder::Flush() {
  // A decoder opened anew: flushing leaves some (QDesign's noise, the
  // predictors of the ADPCM and MACE decoders) with state from before, so a
  // start from the beginning would not sound as a straight decode does. One
  // that has been given nothing since it was opened is as good as new (a
  // reader's first move to the start; opening costs an AAC decoder 0.5 MB).
  if (!m_fed && !m_draining) return;
  // Uncompressed sound keeps no state from packet to packet: a flush is a
  // new decoder, without the cost of opening one on every move.
  if (m_choice.packing == SoundPacking::kPcm) {
    FlushBuffers();
    m_fed = false;
    return;
  }
  if (CodecContextPtr fresh = ContextFor(m_choice)) {
    m_ctx = std::move(fresh);
    m_draining = false;
    m_fed = false;
  } else {
    FlushBuffers();
  }
}

// ---------------------------------------------------------------------------
// PacketSplitter

void PacketSplitter::Reset(const SoundCodecChoice& choice) {
  m_choice = choice;
  m_parser.reset();
  m_parserCtx.reset();
  m_partial.clear();
  if (choice.packing != SoundPacking::kVariable && choice.bytesPerPacket > 0) m_partial.reserve(RunBytes());
  if (choice.packing == SoundPacking::kVariable) {
    m_parser.reset(av_parser_init(choice.id));
    if (m_parser) {
      m_parserCtx.reset(avcodec_alloc_context3(nullptr));
      if (!m_parserCtx) m_parser.reset();
    }
  }
}

void PacketSplitter::Clear() { Reset(m_choice); }

bool PacketSplitter::Feed(std::span<const uint8_t> bytes, std::span<const uint32_t> knownSizes, PacketFn fn,
                          void* ctx) {
  if (bytes.empty()) return true;
  if (!knownSizes.empty()) {
    uint64_t total = 0;
    for (uint32_t s : knownSizes) total += s;
    if (total == bytes.size()) {
      size_t pos = 0;
      for (uint32_t s : knownSizes) {
        if (s && !fn(ctx, bytes.data() + pos, s)) return false;
        pos += s;
      }
      return true;
    }
  }
  if (m_choice.packing != SoundPacking::kVariable && m_choice.bytesPerPacket > 0) {
    // Every packet but the last is one run of the same size: the decoder
    // sizes its frame pool by the frame length, and a length that changes
    // from packet to packet would have it allocate anew each time.
    const size_t run = RunBytes();
    if (!m_partial.empty()) {
      size_t take = std::min(run - m_partial.size(), bytes.size());
      m_partial.insert(m_partial.end(), bytes.begin(), bytes.begin() + take);
      bytes = bytes.subspan(take);
      if (m_partial.size() < run) return true;
      if (!fn(ctx, m_partial.data(), m_partial.size())) return false;
      m_partial.clear();
    }
    while (bytes.size() >= run) {
      if (!fn(ctx, bytes.data(), run)) return false;
      bytes = bytes.subspan(run);
    }
    m_partial.assign(bytes.begin(), bytes.end());
    return true;
  }
  if (m_parser) {
    // libavcodec's parsers read (and copy) a padding's worth past the end
    // of their input: parse from a copy that has it.
    m_padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(m_padded.data(), bytes.data(), bytes.size());
    std::memset(m_padded.data() + bytes.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    bytes = std::span<const uint8_t>(m_padded.data(), bytes.size());
    while (!bytes.empty()) {
      uint8_t* out = nullptr;
      int outSize = 0;
      int used = av_parser_parse2(m_parser.get(), m_parserCtx.get(), &out, &outSize, bytes.data(),
                                  int(std::min<size_t>(bytes.size(), INT32_MAX)), AV_NOPTS_VALUE,
                                  AV_NOPTS_VALUE, 0);
      if (used < 0) break;
      bytes = bytes.subspan(size_t(used));
      if (outSize > 0 && !fn(ctx, out, size_t(outSize))) return false;
      if (used == 0 && outSize == 0) break;
    }
    return true;
  }
  // No sizes and no parser: the decoder takes the run and consumes what it can.
  return fn(ctx, bytes.data(), bytes.size());
}

bool PacketSplitter::Flush(PacketFn fn, void* ctx) {
  if (m_choice.packing != SoundPacking::kVariable && m_choice.bytesPerPacket > 0) {
    // The last, shorter run; a packet cut short at the very end is dropped.
    const size_t whole = m_partial.size() / m_choice.bytesPerPacket * m_choice.bytesPerPacket;
    bool ok = whole == 0 || fn(ctx, m_partial.data(), whole);
    m_partial.clear();
    return ok;
  }
  if (!m_parser) return true;
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(m_parser.get(), m_parserCtx.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  if (outSize > 0) return fn(ctx, out, size_t(outSize));
  return true;
}

// ---------------------------------------------------------------------------
// PcmConverter

int PcmBytes(PcmFormat f) {
  switch (f) {
    case PcmFormat::kU8: return 1;
    case PcmFormat::kS16: return 2;
    case PcmFormat::kS24: return 3;
    case PcmFormat::kS32: case PcmFormat::kF32: return 4;
    case PcmFormat::kS64: case PcmFormat::kF64: return 8;
  }
  return 2;
}

namespace {
AVSampleFormat SwrFormat(PcmFormat f) {
  switch (f) {
    case PcmFormat::kU8: return AV_SAMPLE_FMT_U8;
    case PcmFormat::kS16: return AV_SAMPLE_FMT_S16;
    case PcmFormat::kS24: case PcmFormat::kS32: return AV_SAMPLE_FMT_S32;
    case PcmFormat::kS64: return AV_SAMPLE_FMT_S64;
    case PcmFormat::kF32: return AV_SAMPLE_FMT_FLT;
    case PcmFormat::kF64: return AV_SAMPLE_FMT_DBL;
  }
  return AV_SAMPLE_FMT_S16;
}
}  // namespace

bool PcmConverter::Configure(const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate,
                             const AVChannelLayout& outLayout, PcmFormat outFormat, int outRate) {
  SwrContext* raw = nullptr;
  if (swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&outLayout), SwrFormat(outFormat), outRate, const_cast<AVChannelLayout*>(&inLayout), inFormat, inRate, 0,
                          nullptr) < 0) {
    return false;
  }
  SwrPtr swr(raw);
  if (swr_init(swr.get()) < 0) return false;
  m_swr = std::move(swr);
  av_channel_layout_uninit(&m_inLayout);
  if (av_channel_layout_copy(&m_inLayout, &inLayout) < 0) return false;
  m_inFormat = inFormat;
  m_inRate = inRate;
  m_outRate = outRate;
  m_outChannels = outLayout.nb_channels;
  m_outFormat = outFormat;
  return true;
}

bool PcmConverter::configuredFor(const AVFrame* frame) const {
  return m_swr && frame->format == m_inFormat && frame->sample_rate == m_inRate &&
         av_channel_layout_compare(&frame->ch_layout, const_cast<AVChannelLayout*>(&m_inLayout)) == 0;
}

bool PcmConverter::Convert(const AVFrame* frame, std::vector<uint8_t>* out) {
  if (!m_swr) return false;
  int inSamples = frame ? frame->nb_samples : 0;
  int64_t maxOut = swr_get_out_samples(m_swr.get(), inSamples);
  if (maxOut < 0) return false;
  if (maxOut == 0) return true;
  const int swrBytes = av_get_bytes_per_sample(SwrFormat(m_outFormat)) * m_outChannels;
  const int outBytes = PcmBytes(m_outFormat) * m_outChannels;
  uint8_t* dst;
  const bool packing24 = m_outFormat == PcmFormat::kS24;
  size_t start = out->size();
  if (packing24) {
    m_scratch.resize(size_t(maxOut) * swrBytes);
    dst = m_scratch.data();
  } else {
    out->resize(start + size_t(maxOut) * swrBytes);
    dst = out->data() + start;
  }
  int n = swr_convert(m_swr.get(), &dst, int(maxOut), frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                      inSamples);
  if (n < 0) {
    if (!packing24) out->resize(start);
    return false;
  }
  if (packing24) {
    // 24-bit little-endian: the top three bytes of each 32-bit sample.
    out->resize(start + size_t(n) * outBytes);
    uint8_t* o = out->data() + start;
    const uint8_t* s = m_scratch.data();
    for (size_t i = 0; i < size_t(n) * m_outChannels; ++i, s += 4, o += 3) {
      o[0] = s[1];
      o[1] = s[2];
      o[2] = s[3];
    }
  } else {
    out->resize(start + size_t(n) * swrBytes);
  }
  return true;
}

bool HoleBeforeFrame(int64_t pts, int64_t stampTime, int64_t framesSinceStamp, int64_t rate, int64_t scale,
                     int64_t* frames) {
  const __int128 late = ((__int128)pts - stampTime) * rate - (__int128)framesSinceStamp * scale;
  *frames = late > 0 && scale > 0 ? int64_t(std::min<__int128>(late / scale, INT64_MAX)) : 0;
  return late > rate;
}

}  // namespace vxqt::engine::decode
