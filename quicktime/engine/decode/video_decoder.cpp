#include "quicktime/engine/decode/video_decoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/decode/threads.h"

namespace vxqt::engine::decode {

namespace {
// H.264's decoder holds pictures back only as far as the SPS's bitstream
// restriction says; without one it learns the depth by dropping the first
// picture that comes out of order (a B picture shown before the key
// frame's). The container's depth is what it needs from its caller. (HEVC's
// always reads its own from the SPS.)
bool TakesReorderDepth(AVCodecID id) { return id == AV_CODEC_ID_H264; }

// Beyond its description's sides a picture may be this much larger: the
// coded size a codec rounds its blocks up to (16 to 128 pixels).
constexpr int kCodedSlack = 128;
// One decoded picture's most: an RGB32 frame of the largest size.
constexpr int64_t kMaxPictureBytes = engine::ParseLimits::kMaxFramePixels * 4;
}  // namespace

VideoDecoder::VideoDecoder() : m_bound(std::make_unique<PictureBound>()) {}

// The context (and its threads, which read the bound) goes first.
VideoDecoder::~VideoDecoder() { m_ctx.reset(); }

namespace {
// Half-bytes a pixel of a YUV picture: `chroma` 0 (grey) to 3 (4:4:4), of
// `bits` a sample.
int64_t YuvHalves(int chroma, int bits) {
  static constexpr int64_t kPlanes[] = {2, 3, 4, 6};  // halves of planes a pixel: Y, 4:2:0, 4:2:2, 4:4:4
  return kPlanes[chroma & 3] * (bits > 8 ? 2 : 1);
}

// Half-bytes a pixel of the codec's pictures, where its configuration says
// (avcC's profile, hvcC's chroma format and depth); 0 where it does not.
int64_t ConfiguredHalves(const VideoCodecChoice& choice) {
  const auto& c = choice.extradata;
  if (choice.id == AV_CODEC_ID_H264 && c.size() > 1 && c[0] == 1) {
    switch (c[1]) {
      case 66: case 77: case 88: case 100: return YuvHalves(1, 8);
      case 110: return YuvHalves(1, 10);
      case 122: return YuvHalves(2, 10);
      case 244: return YuvHalves(3, 14);
      default: return 0;
    }
  }
  if (choice.id == AV_CODEC_ID_HEVC && c.size() > 22 && c[0] == 1) return YuvHalves(c[16] & 3, (c[17] & 7) + 8);
  return 0;
}
}  // namespace

int64_t VideoDecoder::PictureBytes(const VideoCodecChoice& choice, int width, int height) {
  // From the codec's configuration where it says; else the long-GOP codecs
  // at 2 bytes a pixel (8-bit 4:2:2 or 4:2:0 of up to 10 bits), others at an
  // RGB32 picture's 4, and descriptions of more than 32 bits a pixel (16
  // bits a channel) and ProRes 4444 at 8.
  int64_t halves = ConfiguredHalves(choice);
  if (halves == 0) {
    switch (choice.id) {
      case AV_CODEC_ID_H264:
      case AV_CODEC_ID_HEVC:
      case AV_CODEC_ID_AV1:
      case AV_CODEC_ID_VP8:
      case AV_CODEC_ID_VP9:
      case AV_CODEC_ID_MPEG1VIDEO:
      case AV_CODEC_ID_MPEG2VIDEO:
      case AV_CODEC_ID_MPEG4:
      case AV_CODEC_ID_H263:
        halves = 4;
        break;
      default:
        halves = 8;
        break;
    }
  }
  const uint32_t tag = choice.codecTag;
  if (choice.bitsPerCodedSample > 32 || tag == MKTAG('a', 'p', '4', 'h') || tag == MKTAG('a', 'p', '4', 'x'))
    halves = 16;
  return std::max<int64_t>(1, int64_t(std::max(width, 1)) * std::max(height, 1) * halves / 2);
}

int VideoDecoder::GetBoundedBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
  auto* bound = static_cast<PictureBound*>(ctx->opaque);
  // Nor may one picture cost more than a frame of the largest size does
  // (16 bits a channel at 8K: the world, the media sample and two such
  // pictures would pass 512 MiB).
  const int bytes = av_image_get_buffer_size(AVPixelFormat(frame->format), frame->width, frame->height, 1);
  if (bound && (frame->width > bound->maxWidth || frame->height > bound->maxHeight || bytes < 0 ||
                bytes > kMaxPictureBytes)) {
    bound->refused.store(true, std::memory_order_relaxed);
    return AVERROR(EINVAL);
  }
  return avcodec_default_get_buffer2(ctx, frame, flags);
}

bool VideoDecoder::Open(const VideoCodecChoice& choice, int width, int height, int reorderDepth) {
  CodecContextPtr ctx = NewContext(choice.id, choice.codecTag, choice.bitsPerCodedSample, choice.extradata);
  if (!ctx) return false;
  ctx->width = width;
  ctx->height = height;
  if (choice.colorMatrix < AVCOL_SPC_NB) ctx->colorspace = AVColorSpace(choice.colorMatrix);
  if (choice.colorPrimaries < AVCOL_PRI_NB) ctx->color_primaries = AVColorPrimaries(choice.colorPrimaries);
  if (choice.colorTransfer < AVCOL_TRC_NB) ctx->color_trc = AVColorTransferCharacteristic(choice.colorTransfer);
  if (choice.fullRange) ctx->color_range = AVCOL_RANGE_JPEG;
  // Frame threads pay for long-GOP codecs: a seek decodes the chain of
  // pictures from its sync sample, and more frame threads run further down
  // it at once (libavcodec's own choice, CPUs + 1 up to 16). Measured on 15
  // CPUs, 1080p H.264 from its sync sample to a picture 30 on: 25 ms with
  // 16, 32 with 8 (and 80 MB more at the peak of playing it). Pictures
  // that refer to none gain nothing from more: ProRes decodes a little
  // faster with 8 than with 16.
  const unsigned cpus = UsableCpus();
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(choice.id);
  const bool intraOnly = descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
  ctx->thread_count = int(std::min(cpus + 1, intraOnly ? kMaxIntraDecodeThreads : kMaxDecodeThreads));
  ctx->thread_count = WithinThreadLimit(ThreadsWithinAddressSpace(ctx->thread_count));
  // And no more frame threads than the pictures in flight can pay for; at
  // sizes where one is all they pay for, the threads share each picture's
  // slices instead.
  const int64_t affordable =
      (kPicturesInFlightBytes / PictureBytes(choice, width, height) - kKeptPictures) / kPicturesPerThread;
  const bool frameThreads = affordable >= 2;
  if (frameThreads && ctx->thread_count > affordable) ctx->thread_count = int(affordable);
  // libdav1d with frames in flight hangs for good on some damaged AV1
  // (waiting in dav1d_send_data); one frame at a time, its threads still
  // share the work within the frame.
  if (choice.id == AV_CODEC_ID_AV1) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_type = frameThreads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
  // No picture beyond its description, whatever the stream claims: each is
  // checked as it is made, so a larger one is refused as such (the sizes'
  // own limit only keeps a codec's tables for them bounded). A description
  // without a size: the frame's limit. libdav1d makes its pictures itself,
  // within the limit it is given.
  const bool sized = width > 0 && height > 0;
  const int64_t side = engine::ParseLimits::kMaxFrameDimension;
  m_bound->maxWidth = sized ? width + kCodedSlack : int(side);
  m_bound->maxHeight = sized ? height + kCodedSlack : int(side);
  ctx->max_pixels = !sized ? engine::ParseLimits::kMaxFramePixels
                    : choice.id == AV_CODEC_ID_AV1 ? int64_t(m_bound->maxWidth) * m_bound->maxHeight
                                                   : side * side;
  m_bound->refused = false;
  ctx->opaque = m_bound.get();
  ctx->get_buffer2 = GetBoundedBuffer;
  m_reorderDepth = TakesReorderDepth(choice.id) ? reorderDepth : 0;
  ctx->has_b_frames = m_reorderDepth;
  if (!Adopt(CodecDecoder::Open(std::move(ctx)))) return false;
  m_palette = choice.palette;
  return true;
}

void VideoDecoder::Flush() {
  FlushBuffers();
  // A flush keeps what the decoder has learnt, but never less than the stream's depth.
  if (m_ctx->has_b_frames < m_reorderDepth) m_ctx->has_b_frames = m_reorderDepth;
}

int VideoDecoder::Send(AVBufferRef* buffer, int size, int64_t pts, bool key) {
  m_packet->buf = buffer;
  m_packet->data = buffer->data;
  m_packet->size = size;
  m_packet->pts = pts;
  m_packet->dts = AV_NOPTS_VALUE;
  m_packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  if (!AttachPalette()) return AVERROR(ENOMEM);
  int r = avcodec_send_packet(m_ctx.get(), m_packet.get());
  // The decoder took its own reference on success; ours goes back to the
  // caller on EAGAIN so the packet can be sent again.
  m_packet->buf = nullptr;
  av_packet_unref(m_packet.get());
  return r;
}

// Indexed-picture decoders take their colour table from the packet; it
// rides on every one, so a flush or a jump never leaves a decoder without.
bool VideoDecoder::AttachPalette() {
  if (m_palette.size() * 4 < AVPALETTE_SIZE) return true;
  uint8_t* side = av_packet_new_side_data(m_packet.get(), AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
  if (!side) {
    m_packet->buf = nullptr;
    av_packet_unref(m_packet.get());
    return false;
  }
  std::memcpy(side, m_palette.data(), AVPALETTE_SIZE);
  return true;
}

// Frame threads copy the setting when a packet is handed to them, so it
// holds per packet.
void VideoDecoder::SkipNonReference(bool skip) { m_ctx->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT; }

bool VideoDecoder::frameThreads() const { return (m_ctx->active_thread_type & FF_THREAD_FRAME) != 0; }

int VideoDecoder::threads() const { return m_ctx->active_thread_type ? m_ctx->thread_count : 1; }

}  // namespace vxqt::engine::decode
