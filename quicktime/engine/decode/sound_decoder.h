// Sound decoding: packets in, decoded frames out, and conversion of those
// frames to interleaved PCM with libswresample.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "quicktime/engine/decode/codec_decoder.h"
#include "quicktime/engine/decode/codec_map.h"
#include "quicktime/engine/decode/ffmpeg_ptr.h"

namespace vxqt::engine::decode {

class SoundDecoder : public CodecDecoder {
 public:
  bool Open(const SoundCodecChoice& choice);
  // Copies the bytes into a reused, padded packet buffer.
  // 0, AVERROR(EAGAIN) (receive first) or an error.
  // `pts` travels to the frames the packet gives.
  int Send(const uint8_t* data, size_t size, int64_t pts = AV_NOPTS_VALUE);
  void Flush();

 private:
  // An opened context for the choice, or null.
  static CodecContextPtr ContextFor(const SoundCodecChoice& choice);

  SoundCodecChoice m_choice;
  bool m_fed = false;  // a packet was sent since the decoder was opened
  BufferPoolPtr m_pool;
  size_t m_poolSize = 0;
};

// Splits a stream of sound bytes into decoder packets, whatever the packing.
// Bytes of an unfinished packet wait inside for the next run.
class PacketSplitter {
 public:
  using PacketFn = bool (*)(void* ctx, const uint8_t* data, size_t size);
  void Reset(const SoundCodecChoice& choice);
  // `knownSizes`, when given and adding up to the bytes, are the packets
  // (a variable-rate sound's sample sizes). Otherwise the packing decides,
  // then libavcodec's parser, and last the whole run is one packet.
  // Stops early (false) when `fn` does.
  bool Feed(std::span<const uint8_t> bytes, std::span<const uint32_t> knownSizes, PacketFn fn, void* ctx);
  // Hands out what the parser still holds.
  bool Flush(PacketFn fn, void* ctx);
  void Clear();

 private:
  // Fixed-size packets go to the decoder in runs of this many bytes: PCM
  // in runs of many frames, block codecs many blocks at a time (their
  // decoders take any whole number of blocks).
  size_t RunBytes() const {
    const size_t unit = m_choice.bytesPerPacket;
    if (!m_choice.joinPackets) return unit;
    // A block codec's decoder drops the rest of a packet at a damaged
    // block: runs of one block (of 64 frames at least, MACE's being tiny)
    // lose what ffmpeg loses, one packet of the table.
    if (m_choice.packing == SoundPacking::kConstant && m_choice.framesPerPacket > 0)
      return std::max<size_t>(1, 64 / m_choice.framesPerPacket) * unit;
    return std::max<size_t>(unit, (size_t(32768) / unit) * unit);
  }
  SoundCodecChoice m_choice;
  struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
  };
  std::unique_ptr<AVCodecParserContext, ParserDeleter> m_parser;
  CodecContextPtr m_parserCtx;
  std::vector<uint8_t> m_partial;  // an unfinished fixed-size packet
  std::vector<uint8_t> m_padded;   // the parser's input, padded
};

// Interleaved output sample formats the engine writes.
enum class PcmFormat { kU8, kS16, kS24, kS32, kS64, kF32, kF64 };
int PcmBytes(PcmFormat f);

// libswresample from a decoder's frames to interleaved PCM in a given layout
// and rate; 24-bit output is packed from 32-bit. Buffers are kept between calls.
class PcmConverter {
 public:
  // `matrixFromSpeakers`: rematrix by libswresample's default mix (as ffmpeg -ac does).
  bool Configure(const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate,
                 const AVChannelLayout& outLayout, PcmFormat outFormat, int outRate);
  // Converts `frame` (null flushes the resampler) and appends bytes to `out`.
  bool Convert(const AVFrame* frame, std::vector<uint8_t>* out);
  int outChannels() const { return m_outChannels; }
  PcmFormat outFormat() const { return m_outFormat; }
  bool configuredFor(const AVFrame* frame) const;
  void Reset() { m_swr.reset(); m_inFormat = -1; }

 private:
  SwrPtr m_swr;
  AVChannelLayout m_inLayout{};
  int m_inFormat = -1;
  int m_inRate = 0;
  int m_outRate = 0;
  int m_outChannels = 0;
  PcmFormat m_outFormat = PcmFormat::kS16;
  std::vector<uint8_t> m_scratch;

 public:
  ~PcmConverter() { av_channel_layout_uninit(&m_inLayout); }
};

// Whether a decoded frame stamped `pts` (media time) starts after a hole:
// later than the last stamped frame's time `stampTime` and the
// `framesSinceStamp` frames (at `rate`) decoded since, by more than one
// media unit of `scale`. Writers round each time or duration to the scale,
// so that a frame less late is never a hole. *frames gets how late, in
// frames at `rate`.
bool HoleBeforeFrame(int64_t pts, int64_t stampTime, int64_t framesSinceStamp, int64_t rate, int64_t scale,
                     int64_t* frames);

}  // namespace vxqt::engine::decode
