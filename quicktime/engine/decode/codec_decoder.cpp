/*
 * Sets up a libavcodec decoder in steps: NewContext fills a context, Open starts it, and Adopt
 * makes it the one in use. The remaining methods work on the adopted context, so Adopt must have
 * succeeded first.
 */
#include "quicktime/engine/decode/codec_decoder.h"

#include <cstring>

namespace vxqt::engine::decode {

CodecContextPtr CodecDecoder::NewContext(AVCodecID id, uint32_t tag, int bitsPerCodedSample,
                                         std::span<const uint8_t> extradata) {
  QuietFfmpegLog();
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return nullptr;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->codec_tag = tag;
  ctx->bits_per_coded_sample = bitsPerCodedSample;
  if (!extradata.empty()) {
    // The zeroed padding is needed because libavcodec's bit readers may run past the end. The
    // context owns this memory and frees it.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return nullptr;
    std::memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = int(extradata.size());
  }
  return ctx;
}

CodecContextPtr CodecDecoder::Open(CodecContextPtr ctx) {
  if (!ctx || avcodec_open2(ctx.get(), ctx->codec, nullptr) < 0) return nullptr;
  return ctx;
}

bool CodecDecoder::Adopt(CodecContextPtr ctx) {
  PacketPtr packet(av_packet_alloc());
  if (!ctx || !packet) return false;
  m_ctx = std::move(ctx);
  m_packet = std::move(packet);
  m_draining = false;
  return true;
}

int CodecDecoder::SendDrain() {
  // Set whatever the send returns; only FlushBuffers or a new Adopt clears it.
  m_draining = true;
  return avcodec_send_packet(m_ctx.get(), nullptr);
}

int CodecDecoder::Receive(AVFrame* frame) { return avcodec_receive_frame(m_ctx.get(), frame); }

void CodecDecoder::FlushBuffers() {
  // Once drained, a decoder takes no more packets until it is flushed.
  avcodec_flush_buffers(m_ctx.get());
  m_draining = false;
}

}  // namespace vxqt::engine::decode
