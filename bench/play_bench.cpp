// Playback timing figures, idle and on a loaded machine: vxqt play of 10 s
// movies (the click movie, and 720p H.264 with AAC) with SDL's offscreen
// video and disk audio, first alone, then with busy threads on every CPU.
// Prints, per run: frames shown and dropped, how far frames were shown from
// their stamps on the renderer's clock (median, 95th percentile, largest),
// the audio clock's largest distance from the wall clock, and the largest
// audio-video offset at the clicks. Not a test: the figures are for reading.
//
//   build/bin/vxqt_play_bench [--load N]   (N busy threads; default: one per CPU)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/tests/e2e_support.h"
#include "host/tests/play_support.h"
#include "testsupport/ffmpeg_fixture.h"

using namespace vxqt::host::test;

namespace {

constexpr double kMs = 10000.0;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

void Report(const char* name, const char* load, const std::string& movie, const TempDir& dir) {
  const std::string log = dir / "log.tsv";
  ToolResult r = RunPlay({movie, "--log", log},
                         {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + (dir / "s.raw")},
                         {}, std::chrono::seconds(120));
  if (!r.Exited(0)) {
    std::printf("%-22s %-6s failed: %s\n", name, load, r.Describe().c_str());
    return;
  }
  const std::vector<Presented> all = ReadPresentationLog(log);
  const std::vector<Presented> frames = Only(all, "frame"), audio = Only(all, "audio");
  std::vector<double> late;
  for (const Presented& f : frames) late.push_back(std::fabs(double(f.stream - f.stamp)) / kMs);
  double drift = 0;
  for (const Presented& a : audio)
    drift = std::max(drift, std::fabs(double((a.clock - audio.front().clock) - (a.wall - audio.front().wall))) / kMs);
  double av = 0;
  for (const Presented& f : frames) {
    if (f.media % 10000000 != 0) continue;  // the frames at whole seconds, where the clicks are
    const Presented* at = nullptr;
    for (const Presented& a : audio)
      if (a.stamp <= f.stamp) at = &a;
    if (at) av = std::max(av, std::fabs(double((f.stream - f.stamp) - (at->stream - at->stamp))) / kMs);
  }
  std::printf("%-22s %-6s %6zu %7zu %8.2f %8.2f %8.2f %9.2f %8.2f\n", name, load, frames.size(),
              Only(all, "drop").size(), Percentile(late, 0.5), Percentile(late, 0.95),
              late.empty() ? 0.0 : *std::max_element(late.begin(), late.end()), drift, av);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned load = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--load") == 0) load = static_cast<unsigned>(std::atoi(argv[i + 1]));
  const std::string problem = UseFreshRegistryWithModule();
  if (!problem.empty()) {
    std::fprintf(stderr, "play_bench: %s\n", problem.c_str());
    return 1;
  }
  const std::string clicks = MakeClickMovie(10);
  const std::string hd = vxqt::test::MakeMovie(
      "play_bench_720p_h264_aac.mov",
      {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "veryfast", "-bf", "2",
       "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mov"});
  if (clicks.empty() || hd.empty()) {
    std::fprintf(stderr, "play_bench: ffmpeg could not make the movies\n");
    return 1;
  }
  TempDir dir;
  std::printf("%-22s %-6s %6s %7s %8s %8s %8s %9s %8s\n", "movie", "load", "frames", "dropped", "late p50", "late p95",
              "late max", "clock-wall", "A-V max");
  std::printf("%-22s %-6s %6s %7s %8s %8s %8s %9s %8s\n", "", "", "", "", "ms", "ms", "ms", "ms", "ms");
  for (int loaded = 0; loaded < 2; ++loaded) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned i = 0; loaded && i < load; ++i)
      busy.emplace_back([&stop] {
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
      });
    const std::string label = loaded ? std::to_string(load) + " thr" : "idle";
    Report("clicks 160x120 PNG", label.c_str(), clicks, dir);
    Report("720p H.264 + AAC", label.c_str(), hd, dir);
    stop = true;
    for (std::thread& t : busy) t.join();
  }
  return 0;
}
