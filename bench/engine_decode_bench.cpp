// Drawing cost against a plain libavformat + libavcodec + libswscale loop
// over the same 1080p H.264 movie, in the same run:
//   sequential: every frame in order;
//   jumps: random frames, each a jump plus a draw, against a seek to the
//          sync sample before it and a decode to that frame.
// Prints the times and the ratios (engine / plain). Not a test: the figures
// depend on the machine.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quicktime/QuickTime.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/qt_session.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
// CPU time of the whole process (every decoder thread): steadier than wall
// time on a shared machine.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The plain loop: demux, decode with libavcodec's own threads, convert.
struct Plain {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* ctx = nullptr;
  SwsContext* sws = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int stream = -1;
  std::vector<uint8_t> pixels;

  explicit Plain(const std::string& file) {
    avformat_open_input(&fmt, file.c_str(), nullptr, nullptr);
    avformat_find_stream_info(fmt, nullptr);
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
    ctx->thread_count = 0;
    avcodec_open2(ctx, codec, nullptr);
    pixels.resize(size_t(ctx->width) * ctx->height * 4);
  }
  ~Plain() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
  void Convert() {
    sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                               frame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {pixels.data()};
    int stride[4] = {frame->width * 4};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
  }
  // Decodes until a frame whose pts is `target` (or every frame when
  // target < 0), converting each frame it stops at.
  int Run(int64_t target) {
    int frames = 0;
    bool draining = false;
    for (;;) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == 0) {
        if (target < 0) {
          Convert();
          ++frames;
        } else if (frame->pts >= target) {
          Convert();
          return 1;
        }
        continue;
      }
      if (r == AVERROR_EOF) return frames;
      if (draining) return frames;
      if (av_read_frame(fmt, pkt) < 0) {
        avcodec_send_packet(ctx, nullptr);
        draining = true;
        continue;
      }
      if (pkt->stream_index == stream) avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
    }
  }
  void SeekTo(int64_t pts) {
    av_seek_frame(fmt, stream, pts, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(ctx);
    Run(pts);
  }
};

std::vector<int64_t> FramePts(const std::string& file) {
  Plain p(file);
  std::vector<int64_t> pts;
  while (av_read_frame(p.fmt, p.pkt) >= 0) {
    if (p.pkt->stream_index == p.stream) pts.push_back(p.pkt->pts);
    av_packet_unref(p.pkt);
  }
  std::sort(pts.begin(), pts.end());
  return pts;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string file = vxqt::test::MakeMovie(
      "bench_h264_1080p_" + std::to_string(seconds) + "s.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(seconds), "-c:v", "libx264",
       "-preset", "fast", "-bf", "2", "-g", "60", "-pix_fmt", "yuv420p"});
  if (file.empty()) return 1;
  vxqt::test::QtSession qt;
  if (!qt.ok()) return 1;
  vxqt::test::OpenedMovie opened(file);
  if (!opened) return 1;
  Movie movie = opened.movie();
  Rect box{};
  GetMovieBox(movie, &box);
  const int w = box.right - box.left, h = box.bottom - box.top;
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  GWorldPtr world = nullptr;
  NewGWorldFromPtr(&world, k32BGRAPixelFormat, &box, nullptr, nullptr, 0, reinterpret_cast<Ptr>(pixels.data()), w * 4);
  SetMovieGWorld(movie, world, GetGWorldDevice(world));
  std::vector<TimeValue> times{0};
  OSType vide = VideoMediaType;
  for (;;) {
    TimeValue next = -1;
    GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, times.back(), 0x10000, &next, nullptr);
    if (next <= times.back()) break;
    times.push_back(next);
  }
  auto draw = [&](TimeValue t) {
    SetMovieTimeValue(movie, t);
    UpdateMovie(movie);
    MoviesTask(movie, 0);
  };
  std::vector<int64_t> pts = FramePts(file);
  std::printf("movie: %s, %dx%d, %zu frames\n", file.c_str(), w, h, times.size());

  // Rounds alternate engine and plain loop; on a shared machine the median
  // of each round's own ratio is steadier than either side's best time.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  double bestEngine = 1e9, bestPlain = 1e9, cpuEngine = 1e9, cpuPlain = 1e9;
  std::vector<double> paired;
  for (int round = 0; round < rounds; ++round) {
    double ca = CpuSeconds();
    auto a = Clock::now();
    for (TimeValue t : times) draw(t);
    auto b = Clock::now();
    double cb = CpuSeconds();
    // Leave the decoder somewhere else, so the next round begins with a jump
    // as the plain loop begins with a fresh decoder; and let the frames that
    // jump left in flight finish before the clock starts.
    draw(times.back() / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bestEngine = std::min(bestEngine, Seconds(a, b));
    cpuEngine = std::min(cpuEngine, cb - ca);
    Plain plain(file);
    double cc = CpuSeconds();
    auto c = Clock::now();
    int n = plain.Run(-1);
    auto d = Clock::now();
    double cd = CpuSeconds();
    bestPlain = std::min(bestPlain, Seconds(c, d));
    cpuPlain = std::min(cpuPlain, cd - cc);
    paired.push_back(Seconds(a, b) / Seconds(c, d));
    if (size_t(n) != times.size()) std::printf("plain decoded %d frames\n", n);
  }
  std::printf("sequential: engine %.3f s, plain %.3f s, ratio %.3f (%.1f fps engine); median round ratio %.3f; "
              "cpu %.3f s vs %.3f s, ratio %.3f\n",
              bestEngine, bestPlain, bestEngine / bestPlain, times.size() / bestEngine, Median(paired), cpuEngine,
              cpuPlain, cpuEngine / cpuPlain);

  std::mt19937 rng(7);
  std::vector<size_t> picks;
  for (int i = 0; i < 40; ++i) picks.push_back(rng() % std::min(times.size(), pts.size()));
  double jumpEngine = 1e9, jumpPlain = 1e9, jumpCpuEngine = 1e9, jumpCpuPlain = 1e9;
  std::vector<double> jumpPaired;
  for (int round = 0; round < rounds; ++round) {
    double ca = CpuSeconds();
    auto a = Clock::now();
    for (size_t k : picks) draw(times[k]);
    auto b = Clock::now();
    double cb = CpuSeconds();
    jumpEngine = std::min(jumpEngine, Seconds(a, b));
    jumpCpuEngine = std::min(jumpCpuEngine, cb - ca);
    Plain plain(file);
    double cc = CpuSeconds();
    auto c = Clock::now();
    for (size_t k : picks) plain.SeekTo(pts[k]);
    auto d = Clock::now();
    double cd = CpuSeconds();
    jumpPlain = std::min(jumpPlain, Seconds(c, d));
    jumpCpuPlain = std::min(jumpCpuPlain, cd - cc);
    jumpPaired.push_back(Seconds(a, b) / Seconds(c, d));
  }
  std::printf("random jump + draw: engine %.1f ms, plain %.1f ms per jump, ratio %.3f; median round ratio %.3f; "
              "cpu ratio %.3f\n",
              1000 * jumpEngine / picks.size(), 1000 * jumpPlain / picks.size(), jumpEngine / jumpPlain,
              Median(jumpPaired), jumpCpuEngine / jumpCpuPlain);

  SetMovieGWorld(movie, nullptr, nullptr);
  DisposeGWorld(world);
  return 0;
}
