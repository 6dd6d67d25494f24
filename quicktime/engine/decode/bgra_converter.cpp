#include "quicktime/engine/decode/bgra_converter.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>

#include "platform/touch_count.h"
#include "quicktime/engine/decode/threads.h"

namespace vxqt::engine::decode {

namespace {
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
}  // namespace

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

}  // namespace vxqt::engine::decode
