// What the video and sound decoders share: a libavcodec decoder opened from
// a codec choice (codec, tag, bits and configuration bytes), its reused
// packet, and the drain and receive half of the send/receive state machine.
#pragma once

#include <cstdint>
#include <span>

#include "quicktime/engine/decode/ffmpeg_ptr.h"

namespace vxqt::engine::decode {

class CodecDecoder {
 public:
  int SendDrain();
  // 0 with a frame, AVERROR(EAGAIN) when it needs input, AVERROR_EOF when drained.
  int Receive(AVFrame* frame);
  bool draining() const { return m_draining; }
  const AVCodecContext* context() const { return m_ctx.get(); }

 protected:
  // A context for the codec with the tag, bits and configuration bytes
  // (padded as libavcodec reads them), for the caller to set up further and
  // then open; null when there is no decoder or no memory.
  static CodecContextPtr NewContext(AVCodecID id, uint32_t tag, int bitsPerCodedSample,
                                    std::span<const uint8_t> extradata);
  // Opens a context NewContext made; null when libavcodec refuses.
  static CodecContextPtr Open(CodecContextPtr ctx);
  // Decodes with an opened context from now on, with a packet of its own;
  // false (nothing changed) when no packet can be had.
  bool Adopt(CodecContextPtr ctx);
  // Drops what the decoder holds and leaves the drain.
  void FlushBuffers();

  CodecContextPtr m_ctx;
  PacketPtr m_packet;
  bool m_draining = false;
};

}  // namespace vxqt::engine::decode
