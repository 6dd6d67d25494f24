// The floor for playing: a plain libavformat/libavcodec loop that decodes
// every frame of the first video stream and converts it once to BGRA into
// one buffer, rows bottom first (what a source delivers), with the threads
// the engine uses: frame threads for the decoder (CPUs + 1, at most 16, or 8
// for a codec of pictures that stand alone) and, from 1280 × 720 on,
// libswscale's slice threads (half the CPUs, at most 4).
//
//   vxqt_convert_floor FILE                  decode + convert every frame
//   vxqt_convert_floor FILE --table REF [--frames N] [--reps R]
//
// --table compares converters: it decodes the first N frames (24), then
// converts each with every converter on one thread, R times (5), and
// prints a line a converter: its name, milliseconds a frame, and the
// largest difference of any blue, green or red byte from REF (ffmpeg's
// BGRA of the same frames, top row first, as `ffmpeg -f rawvideo -pix_fmt
// bgra` writes them); "-" where a converter does not take the format.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#if defined(VXQT_HAVE_LIBYUV)
#include <libyuv/convert_argb.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "vxqt_convert_floor: %s\n", what);
  return 1;
}

unsigned Cpus() { return unsigned(std::max(1, av_cpu_count())); }

// Frames of the file's first video stream, one at a time.
class Reader {
 public:
  bool Open(const char* path) {
    if (avformat_open_input(&m_fmt, path, nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(m_fmt, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    m_stream = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (m_stream < 0 || !codec) return false;
    m_ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(m_ctx, m_fmt->streams[m_stream]->codecpar);
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
    const bool intraOnly = descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
    m_ctx->thread_count = int(std::min(Cpus() + 1, intraOnly ? 8u : 16u));
    m_ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    m_pkt = av_packet_alloc();
    return avcodec_open2(m_ctx, codec, nullptr) >= 0;
  }
  ~Reader() {
    av_packet_free(&m_pkt);
    avcodec_free_context(&m_ctx);
    avformat_close_input(&m_fmt);
  }
  // The next frame into `frame`; false at the end.
  bool Next(AVFrame* frame) {
    for (;;) {
      const int r = avcodec_receive_frame(m_ctx, frame);
      if (r == 0) return true;
      if (r != AVERROR(EAGAIN) || m_drained) return false;
      if (av_read_frame(m_fmt, m_pkt) < 0) {
        avcodec_send_packet(m_ctx, nullptr);
        m_drained = true;
        continue;
      }
      if (m_pkt->stream_index == m_stream) avcodec_send_packet(m_ctx, m_pkt);
      av_packet_unref(m_pkt);
    }
  }
  int width() const { return m_ctx->width; }
  int height() const { return m_ctx->height; }

 private:
  AVFormatContext* m_fmt = nullptr;
  AVCodecContext* m_ctx = nullptr;
  AVPacket* m_pkt = nullptr;
  int m_stream = -1;
  bool m_drained = false;
};

bool FullRange(const AVFrame* f) {
  return f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P || f->format == AV_PIX_FMT_YUVJ422P ||
         f->format == AV_PIX_FMT_YUVJ444P;
}

AVPixelFormat PlainTwin(int f) {
  switch (f) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    default: return AVPixelFormat(f);
  }
}

// libswscale as the engine sets it up: the frame's matrix and range, and
// `flags`; `threads` > 1 takes the threaded entry.
class SwsConverter {
 public:
  SwsConverter(int flags, int threads) : m_flags(flags), m_threads(threads) {}
  ~SwsConverter() { sws_freeContext(m_sws); }
  bool Convert(const AVFrame* f, uint8_t* top, int stride) {
    if (!m_sws) {
      m_sws = sws_alloc_context();
      av_opt_set_int(m_sws, "srcw", f->width, 0);
      av_opt_set_int(m_sws, "srch", f->height, 0);
      av_opt_set_int(m_sws, "src_format", PlainTwin(f->format), 0);
      av_opt_set_int(m_sws, "dstw", f->width, 0);
      av_opt_set_int(m_sws, "dsth", f->height, 0);
      av_opt_set_int(m_sws, "dst_format", AV_PIX_FMT_BGRA, 0);
      av_opt_set_int(m_sws, "sws_flags", m_flags, 0);
      av_opt_set_int(m_sws, "threads", m_threads, 0);
      if (sws_init_context(m_sws, nullptr, nullptr) < 0) return false;
      int *inv = nullptr, *table = nullptr, srcRange = 0, dstRange = 0, b = 0, c = 0, s = 0;
      sws_getColorspaceDetails(m_sws, &inv, &srcRange, &table, &dstRange, &b, &c, &s);
      sws_setColorspaceDetails(m_sws, sws_getCoefficients(f->colorspace), FullRange(f) ? 1 : 0, table, dstRange, b, c,
                               s);
    }
    if (m_threads > 1) {
      if (!m_dst) {
        m_dst = av_frame_alloc();
        m_dst->format = AV_PIX_FMT_BGRA;
        m_dst->width = f->width;
        m_dst->height = f->height;
        uint8_t* low = top + ptrdiff_t(stride) * (f->height - 1);
        m_dst->buf[0] = av_buffer_create(
            low, size_t(-stride) * f->height, [](void*, uint8_t*) {}, nullptr, 0);
        m_dst->data[0] = top;
        m_dst->linesize[0] = stride;
      }
      AVFrame src = *f;
      src.format = PlainTwin(f->format);
      src.extended_data = src.data;
      return sws_scale_frame(m_sws, m_dst, &src) >= 0;
    }
    uint8_t* planes[4] = {top, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    return sws_scale(m_sws, f->data, f->linesize, 0, f->height, planes, strides) == f->height;
  }

 private:
  int m_flags, m_threads;
  SwsContext* m_sws = nullptr;
  AVFrame* m_dst = nullptr;  // over the caller's buffer (the threaded entry's target)
};

#if defined(VXQT_HAVE_LIBYUV)
const libyuv::YuvConstants* YuvMatrix(const AVFrame* f) {
  const bool full = FullRange(f);
  switch (f->colorspace) {
    case AVCOL_SPC_BT709: return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    default: return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;  // libswscale's default too
  }
}

// libyuv's conversion of the format, nearest or bilinear chroma; false when it has none.
bool Yuv(const AVFrame* f, uint8_t* top, int stride, bool bilinear) {
  const libyuv::YuvConstants* m = YuvMatrix(f);
  const auto mode = bilinear ? libyuv::kFilterBilinear : libyuv::kFilterNone;
  const auto* y16 = reinterpret_cast<const uint16_t*>(f->data[0]);
  const auto* u16 = reinterpret_cast<const uint16_t*>(f->data[1]);
  const auto* v16 = reinterpret_cast<const uint16_t*>(f->data[2]);
  switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return libyuv::I420ToARGBMatrixFilter(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                            f->linesize[2], top, stride, m, f->width, f->height, mode) == 0;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      return libyuv::I422ToARGBMatrixFilter(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                            f->linesize[2], top, stride, m, f->width, f->height, mode) == 0;
    case AV_PIX_FMT_YUV420P10LE:
      return libyuv::I010ToARGBMatrixFilter(y16, f->linesize[0] / 2, u16, f->linesize[1] / 2, v16, f->linesize[2] / 2,
                                            top, stride, m, f->width, f->height, mode) == 0;
    case AV_PIX_FMT_YUV422P10LE:
      return libyuv::I210ToARGBMatrixFilter(y16, f->linesize[0] / 2, u16, f->linesize[1] / 2, v16, f->linesize[2] / 2,
                                            top, stride, m, f->width, f->height, mode) == 0;
    default: return false;
  }
}
#endif

struct Converter {
  std::string name;
  std::function<bool(const AVFrame*, uint8_t*, int)> convert;  // (frame, top row, negative stride)
};

int Table(Reader& reader, const char* referencePath, int frames, int reps) {
  std::vector<AVFrame*> decoded;
  for (AVFrame* f = av_frame_alloc(); int(decoded.size()) < frames && reader.Next(f); f = av_frame_alloc())
    decoded.push_back(f);
  if (decoded.empty()) return Fail("no frame");
  const int w = reader.width(), h = reader.height();
  const size_t frameBytes = size_t(w) * h * 4;
  std::vector<uint8_t> reference(frameBytes * decoded.size());
  std::ifstream in(referencePath, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(reference.data()), std::streamsize(reference.size())))
    return Fail("the reference is shorter than the frames");

  std::vector<Converter> converters;
  for (const auto& [name, flags] : std::vector<std::pair<const char*, int>>{
           {"libswscale bicubic (today)", SWS_BICUBIC},
           {"libswscale +accurate_rnd", SWS_BICUBIC | SWS_ACCURATE_RND},
           {"libswscale +accurate_rnd+bitexact", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT},
           {"libswscale +full_chroma_int", SWS_BICUBIC | SWS_FULL_CHR_H_INT},
           {"libswscale fast_bilinear", SWS_FAST_BILINEAR},
           {"libswscale point", SWS_POINT}}) {
    auto sws = std::make_shared<SwsConverter>(flags, 1);
    converters.push_back(
        {name, [sws](const AVFrame* f, uint8_t* top, int stride) { return sws->Convert(f, top, stride); }});
  }
#if defined(VXQT_HAVE_LIBYUV)
  converters.push_back(
      {"libyuv", [](const AVFrame* f, uint8_t* top, int stride) { return Yuv(f, top, stride, false); }});
  converters.push_back(
      {"libyuv bilinear chroma", [](const AVFrame* f, uint8_t* top, int stride) { return Yuv(f, top, stride, true); }});
#endif

  std::vector<uint8_t> out(frameBytes);
  uint8_t* top = out.data() + size_t(h - 1) * w * 4;
  const int stride = -w * 4;
  for (const Converter& c : converters) {
    int largest = 0;
    bool ok = true;
    for (size_t i = 0; i < decoded.size() && ok; ++i) {
      ok = c.convert(decoded[i], top, stride);
      const uint8_t* want = reference.data() + i * frameBytes;
      for (int y = 0; y < h && ok; ++y) {
        const uint8_t* row = top + ptrdiff_t(stride) * y;
        const uint8_t* ref = want + size_t(y) * w * 4;
        for (int x = 0; x < w * 4; ++x) {
          if (x % 4 == 3) continue;
          largest = std::max(largest, std::abs(int(row[x]) - int(ref[x])));
        }
      }
    }
    if (!ok) {
      std::printf("%-36s %9s %9s\n", c.name.c_str(), "-", "-");
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r)
      for (const AVFrame* f : decoded) c.convert(f, top, stride);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                      (reps * decoded.size());
    std::printf("%-36s %9.3f %9d\n", c.name.c_str(), ms, largest);
  }
  for (AVFrame* f : decoded) av_frame_free(&f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vxqt_convert_floor FILE [--table REF [--frames N] [--reps R]]\n");
    return 2;
  }
  const char* reference = nullptr;
  int frames = 24, reps = 5;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--table") == 0)
      reference = argv[++i];
    else if (std::strcmp(argv[i], "--frames") == 0)
      frames = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--reps") == 0)
      reps = std::max(1, std::atoi(argv[++i]));
  }
  Reader reader;
  if (!reader.Open(argv[1])) return Fail("cannot open the file's video");
  if (reference) return Table(reader, reference, frames, reps);

  // The engine's conversion threads for this size.
  const int w = reader.width(), h = reader.height();
  const int threads = int64_t(w) * h >= int64_t(1280) * 720 ? int(std::clamp(Cpus() / 2, 1u, 4u)) : 1;
  SwsConverter sws(SWS_BICUBIC, threads);
  // Aligned as a sample buffer is, so libswscale writes into it directly.
  const size_t frameBytes = size_t(w) * h * 4;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(frameBytes));
  uint8_t* top = buffer + size_t(h - 1) * w * 4;
  AVFrame* frame = av_frame_alloc();
  int count = 0;
  while (reader.Next(frame)) {
    if (!sws.Convert(frame, top, -w * 4)) return Fail("the conversion failed");
    av_frame_unref(frame);
    ++count;
  }
  std::printf("frames %d\n", count);
  av_frame_free(&frame);
  av_free(buffer);
  return 0;
}
