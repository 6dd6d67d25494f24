#include "quicktime/engine/decode/video_decoder.h"

#include <sys/resource.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/touch_count.h"
#include "quicktime/engine/core/model.h"

namespace vxqt::engine::decode {

namespace {
// Above this a sample is not a picture but a hostile size; the parser has
// already checked it against the file.
constexpr size_t kMaxSampleBytes = size_t(512) << 20;

// The most frame threads a decoder gets (see VideoDecoder::Open).
constexpr unsigned kMaxDecodeThreads = 8;

// The CPUs this process may run on (its affinity, as libavcodec counts them):
// a run pinned to two CPUs gets threads for two.
unsigned UsableCpus() { return unsigned(std::max(1, av_cpu_count())); }

std::atomic<int> g_threadLimit{0};  // LimitThreads; 0 is none
int WithinThreadLimit(int threads) {
  const int limit = g_threadLimit.load(std::memory_order_relaxed);
  return limit > 0 && threads > limit ? limit : threads;
}

// Codecs whose "skip non-reference frames" drops only pictures that no other
// picture is predicted from, so every other picture decodes exactly as it
// would with none dropped.
bool SkipsOnlyUnreferenced(const VideoCodecChoice& choice) {
  switch (choice.id) {
    case AV_CODEC_ID_H264:        // nal_ref_idc 0
    case AV_CODEC_ID_MPEG4:       // B-VOPs
    case AV_CODEC_ID_MPEG1VIDEO:  // B-pictures
    case AV_CODEC_ID_MPEG2VIDEO:
      return true;
    case AV_CODEC_ID_HEVC: {
      // HEVC's "_N" pictures are unreferenced only within their temporal
      // sub-layer: with one sub-layer (hvcC's numTemporalLayers, byte 21) that
      // is every picture; an unknown count or several, none is skipped.
      const auto& c = choice.extradata;
      return c.size() > 22 && c[0] == 1 && ((c[21] >> 3) & 7) == 1;
    }
    default:
      return false;
  }
}

// Pictures from this size on are decoded ahead while playing in order: there
// converting and copying a frame takes long enough to starve the decoder.
constexpr int64_t kAheadPixels = int64_t(640) * 360;

// The "J" formats are their plain twins at full range; libswscale wants the
// twin and the range said separately.
AVPixelFormat PlainTwin(int f, bool* full) {
  *full = true;
  switch (f) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: *full = false; return AVPixelFormat(f);
  }
}
// Under an address-space limit (RLIMIT_AS), fewer frame threads: each one
// costs its own malloc arena, stack and pictures in flight, and a frame
// thread that runs out of memory inside libavcodec stalls the decode rather
// than failing it. One thread for every 256 MiB of the limit keeps the
// threads' reservations within it; no limit keeps `threads`.
int ThreadsWithinAddressSpace(int threads) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return threads;
  const uint64_t affordable = std::max<uint64_t>(1, uint64_t(limit.rlim_cur) / (uint64_t(256) << 20));
  return threads <= 0 ? int(std::min<uint64_t>(affordable, kMaxDecodeThreads))
                      : int(std::min<uint64_t>(affordable, uint64_t(threads)));
}

// H.264's decoder holds pictures back only as far as the SPS's bitstream
// restriction says; without one it learns the depth by dropping the first
// picture that comes out of order (a B picture shown before the key
// frame's). The container's depth is what it needs from its caller. (HEVC's
// always reads its own from the SPS.)
bool TakesReorderDepth(AVCodecID id) { return id == AV_CODEC_ID_H264; }

// How many pictures the samples reorder: over each sample and the 16 before
// it in decode order (the most an H.264 picture buffer holds), the count of
// those shown after it. `samples` are (display time, index) in decode order.
int ReorderDepthOf(const std::vector<std::pair<int64_t, uint32_t>>& samples) {
  constexpr size_t kWindow = 16;
  int depth = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    int later = 0;
    for (size_t j = i > kWindow ? i - kWindow : 0; j < i; ++j) later += samples[j].first > samples[i].first;
    depth = std::max(depth, later);
  }
  return depth;
}
}  // namespace

void LimitThreads(int threads) { g_threadLimit.store(std::max(0, threads), std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// VideoDecoder

namespace {
// Pictures the renderer holds besides the decoder's frame threads': the one
// shown, one received ahead of its time and the ahead queue's.
constexpr int64_t kKeptPictures = 2 + int64_t(VideoRenderer::kAheadFrames);
// What a frame thread costs, in pictures: its own, and about one more in its
// context and the picture it hands on (measured at 4K: 36 MB a thread of
// 8-bit H.264, 52 MB of 10-bit HEVC, pictures of 12.4 and 23.7 MiB).
constexpr int64_t kPicturesPerThread = 2;
// Beyond its description's sides a picture may be this much larger: the
// coded size a codec rounds its blocks up to (16 to 128 pixels).
constexpr int kCodedSlack = 128;
// One decoded picture's most: an RGB32 frame of the largest size.
constexpr int64_t kMaxPictureBytes = engine::ParseLimits::kMaxFramePixels * 4;
// Pictures of more bytes are let go of once drawn (VideoRenderer::Draw).
constexpr int kLetGoBytes = 64 << 20;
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
  // Frame threads pay for long-GOP codecs, up to a point: libavcodec's own
  // choice (CPUs + 1, up to 16) oversubscribes a wide machine once the
  // conversion threads run too, and every frame thread holds a picture in
  // flight, which a seek waits for and memory pays for. Measured on 15 CPUs:
  // 8 seeks H.264 faster and decodes ProRes twice as fast as 16.
  const unsigned cpus = UsableCpus();
  ctx->thread_count = int(std::min(cpus + 1, kMaxDecodeThreads));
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

// ---------------------------------------------------------------------------
// BgraConverter

namespace {
// Pictures of at least this many pixels (in or out: a small picture in a
// large world costs what the world does) are converted by several threads:
// the conversion runs on the caller's thread while the decoder's threads
// work ahead, so at HD sizes it sets the pace of playing in order.
constexpr int64_t kThreadedPixels = int64_t(1280) * 720;
constexpr int kMaxConvertThreads = 4;

int ConvertThreadsFor(int64_t pixels) {
  if (pixels < kThreadedPixels) return 1;
  return WithinThreadLimit(
      ThreadsWithinAddressSpace(int(std::clamp<unsigned>(UsableCpus() / 2, 1, kMaxConvertThreads))));
}

void KeepCallersMemory(void*, uint8_t*) {}
}  // namespace

bool BgraConverter::Configure(const AVFrame* frame, AVPixelFormat format, int width, int height) {
  const int threads = ConvertThreadsFor(std::max(int64_t(frame->width) * frame->height, int64_t(width) * height));
  m_sws.reset();
  // Bicubic, as ffmpeg's own scaler defaults to, so scaled frames match its decode.
  SwsPtr single(sws_getContext(frame->width, frame->height, format, width, height, AV_PIX_FMT_BGRA, SWS_BICUBIC,
                               nullptr, nullptr, nullptr));
  // Sizes libswscale refuses (a squeeze of 40000 columns into 500 while
  // stretching 16 rows to 480) are refused here by the plain set-up: the
  // threaded one leaks a slice context when it refuses them.
  if (!single) return false;
  if (threads > 1) {
    SwsContext* c = sws_alloc_context();
    if (c) {
      m_sws.reset(c);
      bool ok = av_opt_set_int(c, "srcw", frame->width, 0) >= 0 && av_opt_set_int(c, "srch", frame->height, 0) >= 0 &&
                av_opt_set_int(c, "src_format", format, 0) >= 0 && av_opt_set_int(c, "dstw", width, 0) >= 0 &&
                av_opt_set_int(c, "dsth", height, 0) >= 0 && av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGRA, 0) >= 0 &&
                av_opt_set_int(c, "sws_flags", SWS_BICUBIC, 0) >= 0 && av_opt_set_int(c, "threads", threads, 0) >= 0 &&
                sws_init_context(c, nullptr, nullptr) >= 0;
      if (!ok) m_sws.reset();
    }
  }
  m_threads = m_sws ? threads : 1;
  if (!m_sws) m_sws = std::move(single);
  m_srcW = frame->width;
  m_srcH = frame->height;
  m_srcFormat = frame->format;
  m_dstW = width;
  m_dstH = height;
  m_colorspace = -1;
  return true;
}

bool BgraConverter::ConvertThreaded(const AVFrame* frame, uint8_t* dst, int width, int height, int rowBytes) {
  if (!m_target || m_targetPixels != dst || m_targetRowBytes != rowBytes || m_target->width != width ||
      m_target->height != height) {
    FramePtr t(av_frame_alloc());
    if (!t) return false;
    // Rows laid upwards (negative row bytes) start the memory at the bottom row.
    uint8_t* low = rowBytes < 0 ? dst + ptrdiff_t(rowBytes) * (height - 1) : dst;
    t->buf[0] = av_buffer_create(low, size_t(std::abs(rowBytes)) * height, KeepCallersMemory, nullptr, 0);
    if (!t->buf[0]) return false;
    t->data[0] = dst;
    t->linesize[0] = rowBytes;
    t->width = width;
    t->height = height;
    t->format = AV_PIX_FMT_BGRA;
    m_target = std::move(t);
    m_targetPixels = dst;
    m_targetRowBytes = rowBytes;
  }
  // The "J" formats go in as their plain twins, as the context was made.
  AVFrame src = *frame;
  bool jFormat = false;
  src.format = PlainTwin(frame->format, &jFormat);
  // A shallow copy: its planes list must be its own, or it reads as sound.
  src.extended_data = src.data;
  return sws_scale_frame(m_sws.get(), m_target.get(), &src) >= 0;
}

namespace {
// A decoder passes the stream's matrix and range numbers through as they
// stand, also ones the headers' enumerations do not name (a damaged stream
// gave matrix 18): read them as numbers, never as the enumeration.
int EnumField(const void* field) {
  int v = 0;
  std::memcpy(&v, field, sizeof v);
  return v;
}
static_assert(sizeof(AVColorSpace) == sizeof(int) && sizeof(AVColorRange) == sizeof(int));
}  // namespace

bool BgraConverter::Convert(const AVFrame* frame, uint8_t* dst, int width, int height, int rowBytes) {
  if (width <= 0 || height <= 0 || (rowBytes < width * 4 && rowBytes > -width * 4)) return false;
  bool jFormat = false;
  const AVPixelFormat format = PlainTwin(frame->format, &jFormat);
  if (!sws_isSupportedInput(format)) return false;
  if (!m_sws || m_srcW != frame->width || m_srcH != frame->height || m_srcFormat != frame->format ||
      m_dstW != width || m_dstH != height) {
    if (!Configure(frame, format, width, height)) return false;
  }
  const int colorspace = EnumField(&frame->colorspace);
  const int range = EnumField(&frame->color_range);
  if (m_colorspace != colorspace || m_range != range) {
    // Follow the frame's own matrix and range, as ffmpeg's scale filter does
    // (libswscale takes an unknown matrix for its default).
    int* invTable = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    int* table = nullptr;
    if (sws_getColorspaceDetails(m_sws.get(), &invTable, &srcRange, &table, &dstRange, &brightness,
                                 &contrast, &saturation) >= 0) {
      bool full = range == AVCOL_RANGE_JPEG || jFormat;
      const int* coeffs = sws_getCoefficients(colorspace);
      sws_setColorspaceDetails(m_sws.get(), coeffs, full ? 1 : 0, table, dstRange, brightness,
                               contrast, saturation);
    }
    m_colorspace = colorspace;
    m_range = range;
  }
  // libswscale's vector code writes whole blocks of pixels, past the end of
  // a row whose width is not a multiple of them: straight into the caller's
  // memory only when rows and address are aligned to those blocks, else
  // through a padded buffer of our own.
  const bool direct = width % 16 == 0 && rowBytes % 16 == 0 && (reinterpret_cast<uintptr_t>(dst) % 16) == 0;
  VXQT_TOUCH(kConverted, size_t(width) * height * 4);
  if (direct && m_threads > 1 && frame->buf[0]) return ConvertThreaded(frame, dst, width, height, rowBytes);
  if (direct) {
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {rowBytes, 0, 0, 0};
    return sws_scale(m_sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) == height;
  }
  const int stride = (width * 4 + 63) / 64 * 64 + 64;
  const size_t need = size_t(stride) * (height + 1);
  if (m_scratchSize < need) {
    m_scratch.reset(static_cast<uint8_t*>(av_malloc(need)));
    m_scratchSize = m_scratch ? need : 0;
    if (!m_scratch) return false;
  }
  uint8_t* planes[4] = {m_scratch.get(), nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  if (sws_scale(m_sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) != height) return false;
  for (int y = 0; y < height; ++y) {
    std::memcpy(dst + ptrdiff_t(y) * rowBytes, m_scratch.get() + size_t(y) * stride, size_t(width) * 4);
  }
  VXQT_TOUCH(kCopied, size_t(width) * height * 4);
  return true;
}

// ---------------------------------------------------------------------------
// VideoRenderer

VideoRenderer::~VideoRenderer() {
  m_ahead.Stop();
  av_buffer_unref(&m_pending);
}

std::unique_ptr<VideoRenderer> VideoRenderer::Create(std::unique_ptr<VideoSampleSource> source,
                                                     const VideoCodecChoice& choice, int codedWidth,
                                                     int codedHeight) {
  std::vector<VideoDescription> one(1);
  one[0].choice = choice;
  one[0].width = codedWidth;
  one[0].height = codedHeight;
  return Create(std::move(source), std::move(one));
}

std::unique_ptr<VideoRenderer> VideoRenderer::Create(std::unique_ptr<VideoSampleSource> source,
                                                     std::vector<VideoDescription> descriptions) {
  if (!source || source->SampleCount() == 0) return nullptr;
  if (source->SampleCount() > UINT32_MAX) return nullptr;
  std::unique_ptr<VideoRenderer> r(new (std::nothrow) VideoRenderer());
  if (!r) return nullptr;
  r->m_descriptions = std::move(descriptions);
  // Writers that give each chunk a description of its own repeat one: a
  // decoder reopened for each would cost its opening per sample.
  const auto& all = r->m_descriptions;
  for (size_t i = 0; i < all.size(); ++i) {
    size_t first = 0;
    while (all[first].choice != all[i].choice || all[first].width != all[i].width || all[first].height != all[i].height)
      ++first;  // ends at i at the latest
    r->m_decoderOf.push_back(uint32_t(first + 1));
  }
  r->m_source = std::move(source);
  if (!r->DescriptionOf(0)) return nullptr;
  const VideoSampleSource* src = r->m_source.get();
  r->m_frame.reset(av_frame_alloc());
  r->m_shown.reset(av_frame_alloc());
  r->m_held.reset(av_frame_alloc());
  if (!r->m_frame || !r->m_shown || !r->m_held) return nullptr;
  size_t n = src->SampleCount();
  size_t maxSize = 0;
  r->m_displayOrder.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    r->m_displayOrder.emplace_back(src->DisplayTime(i), uint32_t(i));
    if (src->IsSync(i)) r->m_syncSamples.push_back(uint32_t(i));
    // A size the file cannot hold is a sample that is never read (and never
    // sizes the buffers).
    if (src->SampleSize(i) <= src->SourceBytes()) maxSize = std::max<size_t>(maxSize, src->SampleSize(i));
  }
  r->m_reorderDepth = ReorderDepthOf(r->m_displayOrder);  // still in decode order
  if (!r->OpenFor(src->DescriptionIndex(0))) return nullptr;
  // Stable: samples sharing a display time keep their decode order, and the
  // last of them is the one displayed.
  std::stable_sort(r->m_displayOrder.begin(), r->m_displayOrder.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (maxSize == 0 || maxSize > kMaxSampleBytes) return nullptr;
  r->m_poolSize = maxSize + AV_INPUT_BUFFER_PADDING_SIZE;
  r->m_pool.reset(av_buffer_pool_init(r->m_poolSize, av_buffer_alloc));
  if (!r->m_pool) return nullptr;
  return r;
}

const VideoDescription* VideoRenderer::DescriptionOf(size_t index) const {
  const uint32_t d = m_source->DescriptionIndex(index);
  if (d < 1 || d > m_descriptions.size()) return nullptr;
  const VideoDescription& desc = m_descriptions[d - 1];
  return desc.choice.id == AV_CODEC_ID_NONE ? nullptr : &desc;
}

bool VideoRenderer::SwitchPending() const {
  return m_nextFeed < m_source->SampleCount() && !BeyondDrain(m_nextFeed) &&
         DecoderOf(m_source->DescriptionIndex(m_nextFeed)) != m_openDesc;
}

bool VideoRenderer::OpenFor(uint32_t descIndex) {
  if (descIndex < 1 || descIndex > m_descriptions.size()) return false;
  const VideoDescription& d = m_descriptions[descIndex - 1];
  VideoDecoder fresh;
  if (d.choice.id == AV_CODEC_ID_NONE || !fresh.Open(d.choice, d.width, d.height, m_reorderDepth)) return false;
  m_decoder = std::move(fresh);
  m_openDesc = DecoderOf(descIndex);
  m_skipExact = SkipsOnlyUnreferenced(d.choice);
  // Decoding ahead holds pictures of its own: only where the budget has room for them.
  const int64_t held = (m_decoder.frameThreads() ? m_decoder.threads() * kPicturesPerThread : 1) + kKeptPictures;
  m_aheadWorth = m_decoder.threads() > 1 && int64_t(d.width) * d.height >= kAheadPixels &&
                 VideoDecoder::PictureBytes(d.choice, d.width, d.height) * held <= VideoDecoder::kPicturesInFlightBytes;
  return true;
}

int64_t VideoRenderer::DisplayedSample(int64_t mediaTime) const {
  auto it = std::upper_bound(m_displayOrder.begin(), m_displayOrder.end(), mediaTime,
                             [](int64_t t, const auto& e) { return t < e.first; });
  if (it == m_displayOrder.begin()) return -1;
  return int64_t(std::prev(it)->second);
}

size_t VideoRenderer::SyncFor(size_t target) const {
  if (m_syncSamples.empty()) return 0;
  auto it = std::upper_bound(m_syncSamples.begin(), m_syncSamples.end(), uint32_t(target));
  if (it == m_syncSamples.begin()) return 0;
  --it;
  // An open GOP's leading pictures follow their sync sample in decode order
  // but show before it and need the GOP before: start one sync further back.
  int64_t shows = m_source->DisplayTime(target);
  while (it != m_syncSamples.begin() && m_source->DisplayTime(*it) > shows) --it;
  return *it;
}

bool VideoRenderer::FeedNext() {
  if (m_pendingSend) {
    int r = m_decoder.Send(m_pending, m_pendingSize, m_pendingPts, m_pendingKey);
    if (r == AVERROR(EAGAIN)) return true;
    av_buffer_unref(&m_pending);
    m_pendingSend = false;
    if (r < 0 && OutOfMemory(r)) return Exhausted();
    if (r < 0) NoteUndecodable();
    return true;  // errors in one packet are the decoder's to conceal
  }
  if (m_nextFeed >= m_source->SampleCount() || BeyondDrain(m_nextFeed)) {
    if (m_decoder.draining()) return false;
    m_decoder.SendDrain();
    return true;
  }
  if (!DescriptionOf(m_nextFeed)) {
    ++m_nextFeed;  // a description nothing decodes: its samples are passed over
    return true;
  }
  if (SwitchPending()) {
    // Another description from here: the frames of this one come out first,
    // then DecodeTo opens the decoder anew at the end of the drain.
    if (!m_decoder.draining()) m_decoder.SendDrain();
    return true;
  }
  size_t i = m_nextFeed++;
  m_feedFrontier = std::max<size_t>(m_feedFrontier, m_nextFeed);
  uint32_t size = m_source->SampleSize(i);
  if (size == 0 || size + AV_INPUT_BUFFER_PADDING_SIZE > m_poolSize) return true;  // skip
  AVBufferRef* buf = av_buffer_pool_get(m_pool.get());
  if (!buf) return false;
  if (!m_source->ReadSample(i, buf->data)) {
    av_buffer_unref(&buf);
    return true;
  }
  std::memset(buf->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  int64_t pts = m_source->DisplayTime(i);
  bool key = m_source->IsSync(i);
  if (m_skipExact) m_decoder.SkipNonReference(pts < m_skipBefore.load(std::memory_order_relaxed));
  int r = m_decoder.Send(buf, int(size), pts, key);
  if (r == AVERROR(EAGAIN)) {
    m_pending = buf;
    m_pendingSize = int(size);
    m_pendingPts = pts;
    m_pendingKey = key;
    m_pendingSend = true;
    return true;
  }
  av_buffer_unref(&buf);
  if (r < 0 && OutOfMemory(r)) return Exhausted();
  if (r < 0) NoteUndecodable();
  return true;
}

void VideoRenderer::NoteUndecodable() {
  if (m_nextFeed >= m_feedFrontier) m_source->NoteUndecodable();
}

bool VideoRenderer::OutOfMemory(int error) const {
  // A picture larger than its description would take memory the movie does
  // not declare.
  if (error == AVERROR(ENOMEM) || m_decoder.refusedLarger()) return true;
  // Some decoders report a picture they could not allocate as damaged
  // data: under an address-space limit, a refused packet while a few
  // pictures' worth cannot be had is the memory's fault, not the packet's.
  // (Without a limit, memory does not run out as a failed allocation.)
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const AVCodecContext* c = m_decoder.context();
  const size_t picture = c && c->width > 0 && c->height > 0 ? size_t(c->width) * size_t(c->height) * 4 : 0;
  if (picture == 0) return false;
  void* probe = av_malloc(std::min(4 * picture, size_t(64) << 20));
  if (!probe) return true;
  av_free(probe);
  return false;
}

bool VideoRenderer::Exhausted() {
  // Out of memory is no damaged packet: starting again from the key frame
  // for every later picture would only fail again, each time slower.
  m_outOfMemory = true;
  return false;
}

int VideoRenderer::PullFrame(AVFrame* frame) {
  // A bounded number of steps: every sample is sent once and the drain ends it.
  size_t budget = 4 * (m_source->SampleCount() + 16);
  while (budget-- > 0) {
    int r = m_decoder.Receive(frame);
    if (r == AVERROR(EAGAIN)) {
      if (!FeedNext()) break;
      continue;
    }
    // The drain before another description: on with a decoder for it.
    if (r == AVERROR_EOF && SwitchPending() && OpenFor(m_source->DescriptionIndex(m_nextFeed))) continue;
    // A packet that decoded to an error (frame threads report it here): a
    // damaged picture, not the end; the decoder goes on with the next.
    if (r < 0 && r != AVERROR_EOF && r != AVERROR(ENOMEM)) {
      if (!OutOfMemory(r)) {
        NoteUndecodable();
        continue;
      }
      Exhausted();
      return AVERROR(ENOMEM);
    }
    return r;
  }
  return AVERROR(EAGAIN);
}

int VideoRenderer::NextFrame(AVFrame* frame) {
  if (!m_ahead.running()) return PullFrame(frame);
  int r = m_ahead.Take(frame);
  // Every frame made ahead has been taken: what comes next is stepped here.
  if (r != 0) m_ahead.Stop();
  return r;
}

void VideoRenderer::StartAhead() {
  if (!m_aheadWorth || m_ahead.running() || m_ended) return;
  m_ahead.Start([this](AVFrame* frame) { return PullFrame(frame); });
}

bool VideoRenderer::StartAt(size_t target) {
  m_ahead.Stop();
  m_skipBefore = INT64_MIN;
  av_buffer_unref(&m_pending);
  m_pendingSend = false;
  av_frame_unref(m_shown.get());
  av_frame_unref(m_held.get());
  m_haveShown = false;
  m_shownDropped = false;
  m_haveHeld = false;
  m_shownPts = INT64_MIN;
  m_endReached = false;
  m_nextFeed = SyncFor(target);
  m_drainAfter = kNoDrain;
  // The decoder of the description the start is coded with: a flush when it
  // is already open for it (or its samples are passed over), else a new one.
  const uint32_t desc = m_source->DescriptionIndex(m_nextFeed);
  if (DecoderOf(desc) != m_openDesc && DescriptionOf(m_nextFeed)) {
    if (!OpenFor(desc)) return false;
  } else if (m_started || m_decoder.draining()) {
    m_decoder.Flush();
  }
  m_started = true;
  m_ended = false;
  // A decoder without frame threads gives the target at once anyway.
  const AVCodecContext* c = m_decoder.context();
  if (!m_jumpPlayedOn && c && (c->active_thread_type & FF_THREAD_FRAME) && c->thread_count > 1) m_drainAfter = target;
  m_jumpPlayedOn = false;  // until a draw plays on from here
  return DecodeTo(target);
}

bool VideoRenderer::DecodeTo(size_t target) {
  const int64_t want = m_source->DisplayTime(target);
  // Pictures come out in display order and the next one shown is at `want`
  // or later (an earlier one starts again): those before it are never shown.
  if (want > m_skipBefore.load()) m_skipBefore = want;
  // The picture the decoder gave past the one wanted before: no other lies
  // between, so it is shown once its time comes and not before.
  if (m_haveHeld) {
    if (m_heldPts > want) return m_haveShown;
    av_frame_unref(m_shown.get());
    av_frame_move_ref(m_shown.get(), m_held.get());
    m_haveShown = true;
    m_shownDropped = false;
    m_haveHeld = false;
    m_shownPts = m_heldPts;
    if (m_shownPts >= want) return true;
  }
  // Every picture of the track has come out: the last one shown stays.
  if (m_endReached) return m_haveShown;
  // Bounded: no sample gives more than a frame or two.
  size_t budget = 2 * (m_source->SampleCount() + 16);
  while (budget-- > 0) {
    int r = NextFrame(m_frame.get());
    if (r == 0) {
      int64_t pts = m_frame->pts != AV_NOPTS_VALUE ? m_frame->pts : m_frame->best_effort_timestamp;
      if (pts <= want || !m_haveShown) {
        av_frame_unref(m_shown.get());
        av_frame_move_ref(m_shown.get(), m_frame.get());
        m_haveShown = true;
        m_shownDropped = false;
        m_shownPts = pts;
      } else {
        // The wanted picture never came (a damaged sample): the last one
        // before it is shown, and this one is kept for its own time, so
        // the samples between are not decoded again.
        av_frame_unref(m_held.get());
        av_frame_move_ref(m_held.get(), m_frame.get());
        m_haveHeld = true;
        m_heldPts = pts;
        return true;
      }
      if (pts >= want) return true;
      continue;
    }
    if (r == AVERROR(EAGAIN)) return m_haveShown;  // nothing more could be sent
    if (r == AVERROR(ENOMEM)) return Exhausted();
    m_ended = true;
    // Drained after the track's last sample: no picture comes after the
    // last one shown, whichever is wanted (samples that decode to nothing
    // are decoded once, not again for every picture after them). A drain
    // before that (a jump's) or a hard error: the next picture needs a
    // fresh start.
    m_endReached = r == AVERROR_EOF && m_nextFeed >= m_source->SampleCount() && !m_pendingSend;
    return m_haveShown;
  }
  return m_haveShown;
}

bool VideoRenderer::Draw(int64_t mediaTime, uint8_t* dst, int width, int height, int rowBytes,
                         Orientation orientation) {
  if (m_outOfMemory) return false;
  int64_t d = DisplayedSample(mediaTime);
  if (d < 0) d = m_displayOrder.front().second;  // before the first picture: show the first
  size_t target = size_t(d);
  int64_t want = m_source->DisplayTime(target);
  bool ok;
  if (m_haveShown && m_shownPts == want) {
    ok = true;  // the same picture again
  } else if (BeyondDrain(target)) {
    // Playing on from a drained jump (the picture after it, from the same
    // sync sample): the next jumps are played on from too, most likely, and
    // keep their decoder going.
    if (want > m_shownPts && SyncFor(target) <= m_drainAfter) m_jumpPlayedOn = true;
    ok = StartAt(target);
  } else if (!m_started || want < m_shownPts || (m_ended && !m_endReached)) {
    ok = StartAt(target);
  } else {
    size_t sync = SyncFor(target);
    if (sync > m_nextFeed) {
      ok = StartAt(target);
    } else {
      // Playing on: the frames after this one are decoded meanwhile.
      m_jumpPlayedOn = true;
      ok = DecodeTo(target);
      if (ok) StartAhead();
    }
  }
  if (!ok || !m_haveShown) return false;
  // The picture was let go of once drawn: decoded again to be drawn again.
  if (m_shownDropped && (!StartAt(target) || !m_haveShown || m_shownDropped)) return false;
  const bool drawn = DrawShown(dst, width, height, rowBytes, orientation);
  // A picture of this size held until the next is decoded is a second one
  // in memory beside the world and the media sample (at 8K, 135 MiB each):
  // let go of once drawn; the world holds it.
  const int bytes = av_image_get_buffer_size(AVPixelFormat(m_shown->format), m_shown->width, m_shown->height, 1);
  if (bytes > kLetGoBytes) {
    av_frame_unref(m_shown.get());
    m_shownDropped = true;
  }
  return drawn;
}

bool VideoRenderer::DrawShown(uint8_t* dst, int width, int height, int rowBytes, Orientation orientation) {
  if (orientation.identity()) return m_converter.Convert(m_shown.get(), dst, width, height, rowBytes);
  // Turned: the upright picture at the size that turns into the world, then
  // every pixel to its place.
  const int w = orientation.transpose ? height : width;
  const int h = orientation.transpose ? width : height;
  m_turned.resize(size_t(w) * h * 4);
  if (!m_converter.Convert(m_shown.get(), m_turned.data(), w, h, w * 4)) return false;
  // Along a row of the upright picture the place in the world moves by one
  // pixel, or by one row when turned; each row starts where its first pixel goes.
  const ptrdiff_t step = orientation.transpose ? (orientation.flipY ? -ptrdiff_t(rowBytes) : rowBytes)
                                               : (orientation.flipX ? -4 : 4);
  const uint8_t* src = m_turned.data();
  for (int y = 0; y < h; ++y, src += size_t(w) * 4) {
    int ox = orientation.transpose ? y : 0;
    int oy = orientation.transpose ? 0 : y;
    if (orientation.flipX) ox = width - 1 - ox;
    if (orientation.flipY) oy = height - 1 - oy;
    uint8_t* out = dst + ptrdiff_t(oy) * rowBytes + ptrdiff_t(ox) * 4;
    for (int x = 0; x < w; ++x, out += step) std::memcpy(out, src + size_t(x) * 4, 4);
  }
  VXQT_TOUCH(kCopied, size_t(w) * h * 4);
  return true;
}

Orientation OrientationFromMatrix(double a, double b, double c, double d) {
  Orientation o;
  if (a == 0 && d == 0 && b != 0 && c != 0) {
    // x' = c·y, y' = b·x.
    o.transpose = true;
    o.flipX = c < 0;
    o.flipY = b < 0;
  } else if (b == 0 && c == 0 && a != 0 && d != 0) {
    o.flipX = a < 0;
    o.flipY = d < 0;
  }
  return o;
}

}  // namespace vxqt::engine::decode
