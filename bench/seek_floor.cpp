// The floor for seeking: a plain libavformat/libavcodec loop that, for each
// position, seeks to the sync sample before it, decodes up to the first frame
// displayed at or after it and converts that frame to BGRA (what a source
// delivers), timing each seek from the call to the converted frame.
//
//   vxqt_seek_floor FILE POSITIONS [--threads N] [--play N]
//   POSITIONS: one position in seconds a line.
//   prints one line a seek: position_s latency_ms frame_s [play_ms]
//
// --play N also decodes and converts the N - 1 frames after the first:
// play_ms is the time to the Nth.
//
// --threads 0 (the default) lets libavcodec choose, as the ffmpeg command does.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "vxqt_seek_floor: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vxqt_seek_floor FILE POSITIONS [--threads N]\n");
    return 2;
  }
  int threads = 0, play = 1;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--play") == 0) play = std::max(1, std::atoi(argv[++i]));
  }

  std::vector<double> positions;
  std::ifstream in(argv[2]);
  for (double p; in >> p;) positions.push_back(p);
  if (positions.empty()) return Fail("no positions");

  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, argv[1], nullptr, nullptr) < 0) return Fail("cannot open the file");
  if (avformat_find_stream_info(fmt, nullptr) < 0) return Fail("cannot read the streams");
  const AVCodec* codec = nullptr;
  const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (vs < 0 || !codec) return Fail("no video stream");
  AVStream* st = fmt->streams[vs];
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, st->codecpar);
  ctx->thread_count = threads;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return Fail("cannot open the decoder");

  const int w = ctx->width, h = ctx->height;
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  SwsContext* sws = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* last = av_frame_alloc();
  const int64_t origin = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;

  for (double position : positions) {
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t target = origin + av_rescale_q(int64_t(position * 1e6), AV_TIME_BASE_Q, st->time_base);
    if (av_seek_frame(fmt, vs, target, AVSEEK_FLAG_BACKWARD) < 0) return Fail("seek failed");
    avcodec_flush_buffers(ctx);
    av_frame_unref(last);
    bool found = false, draining = false;
    while (!found) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == 0) {
        const int64_t pts = frame->best_effort_timestamp;
        av_frame_unref(last);
        av_frame_move_ref(last, frame);
        if (pts != AV_NOPTS_VALUE && pts >= target) found = true;
        continue;
      }
      if (r == AVERROR_EOF) break;
      if (draining) break;
      if (av_read_frame(fmt, pkt) < 0) {
        avcodec_send_packet(ctx, nullptr);
        draining = true;
        continue;
      }
      if (pkt->stream_index == vs) avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
    }
    if (!last->data[0]) return Fail("no frame after a seek");
    const auto convert = [&](const AVFrame* f) {
      sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), w, h, AV_PIX_FMT_BGRA,
                                 SWS_BICUBIC, nullptr, nullptr, nullptr);
      uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
      int dstStride[4] = {w * 4, 0, 0, 0};
      sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
    };
    convert(last);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double frameSeconds = double(last->best_effort_timestamp - origin) * av_q2d(st->time_base);
    // Playing on: the frames after it, each converted, as a source delivers them.
    for (int more = play - 1; more > 0 && !draining;) {
      const int r = avcodec_receive_frame(ctx, frame);
      if (r == 0) {
        convert(frame);
        av_frame_unref(frame);
        --more;
      } else if (r != AVERROR(EAGAIN)) {
        break;
      } else if (av_read_frame(fmt, pkt) < 0) {
        avcodec_send_packet(ctx, nullptr);
        draining = true;
      } else {
        if (pkt->stream_index == vs) avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
      }
    }
    std::printf("%.6f %.3f %.6f", position, ms, frameSeconds);
    if (play > 1)
      std::printf(" %.3f", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::printf("\n");
  }

  sws_freeContext(sws);
  av_frame_free(&frame);
  av_frame_free(&last);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return 0;
}
