// One video decoder: libavcodec's send/receive state machine, its threads
// and the memory its pictures may take.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quicktime/engine/decode/codec_decoder.h"
#include "quicktime/engine/decode/codec_map.h"

namespace vxqt::engine::decode {

// Frames the drawer decodes ahead while playing in order, beyond the
// decoder's own.
constexpr size_t kAheadFrames = 2;
// Pictures the drawer holds besides the decoder's frame threads': the one
// shown, one received ahead of its time and the ahead queue's.
constexpr int64_t kKeptPictures = 2 + int64_t(kAheadFrames);
// What a frame thread costs, in pictures: its own, and about one more in its
// context and the picture it hands on (measured at 4K: 36 MB a thread of
// 8-bit H.264, 52 MB of 10-bit HEVC, pictures of 12.4 and 23.7 MiB).
constexpr int64_t kPicturesPerThread = 2;

// One decoder with the send/receive state machine: EAGAIN switches sides, a
// drain is a null packet, a jump flushes.
class VideoDecoder : public CodecDecoder {
 public:
  VideoDecoder();
  VideoDecoder(VideoDecoder&&) = default;
  VideoDecoder& operator=(VideoDecoder&&) = default;
  ~VideoDecoder();

  // `reorderDepth`: how many pictures the stream may hold back before one
  // is shown (libavcodec's has_b_frames), as the container knows it.
  bool Open(const VideoCodecChoice& choice, int width, int height, int reorderDepth = 0);
  // Sends a packet whose bytes live in `buffer` (a pool buffer: no copy).
  // Returns 0, AVERROR(EAGAIN) when frames must be received first, or an error.
  int Send(AVBufferRef* buffer, int size, int64_t pts, bool key);
  void Flush();
  // Packets sent from now on that no other picture refers to are dropped
  // unseen while `skip` holds.
  void SkipNonReference(bool skip);
  int threads() const;
  bool frameThreads() const;  // the threads decode pictures side by side (else slices)
  // The stream gave a picture larger than its description, or of more bytes
  // than a picture may have: it was refused (its decode failed), and so will
  // the others be.
  bool refusedLarger() const { return m_bound->refused.load(std::memory_order_relaxed); }

  // Bytes of decoded pictures one decoder may hold at a time: those of each
  // frame thread, and the drawer's own (the one shown, one received ahead
  // of its time, the ahead queue's).
  static constexpr int64_t kPicturesInFlightBytes = int64_t(192) << 20;
  // An estimate of a picture's bytes from its description, before any is decoded.
  static int64_t PictureBytes(const VideoCodecChoice& choice, int width, int height);

 private:
  bool AttachPalette();

  // What the decoder's frame threads check every picture they make against
  // (through the context's opaque pointer: it stays where it is when the
  // decoder moves).
  struct PictureBound {
    int maxWidth = 0, maxHeight = 0;
    std::atomic<bool> refused{false};
  };
  static int GetBoundedBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);
  std::unique_ptr<PictureBound> m_bound;

  std::vector<uint32_t> m_palette;  // goes with every packet of an indexed picture
  int m_reorderDepth = 0;
};

}  // namespace vxqt::engine::decode
