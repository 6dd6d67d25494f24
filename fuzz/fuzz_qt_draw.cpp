// The engine's draw path: a BGRA world over the movie box, then frames drawn
// the way the video pin asks for them (forward steps through the sample
// times, then a jump ahead and one back to the start).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/qt_fuzz.h"

namespace {
// The world is the movie box, scaled down (the engine scales every frame to
// its world) to at most this many pixels and this many on a side: a world
// of the largest box the movie object accepts is 64 MiB to clear for every
// input, and large boxes draw through the same scaling as small ones.
constexpr int64_t kMaxWorldPixels = int64_t(1) << 20;
constexpr int kMaxSide = 4096;

// The world's width and height for a box of w x h (both positive).
void WorldSize(int w, int h, int* outW, int* outH) {
  double scale = std::min({1.0, std::sqrt(double(kMaxWorldPixels) / (double(w) * h)), double(kMaxSide) / w,
                           double(kMaxSide) / h});
  *outW = std::clamp(int(w * scale), 1, kMaxSide);
  *outH = std::clamp(int(h * scale), 1, kMaxSide);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxqt::fuzz::StartQuickTime(/*extraction=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxqt::fuzz::OpenedMovie opened(vxqt::fuzz::WriteInput(data, size));
  Movie movie = opened.movie();
  if (!movie || !opened.FirstMedia(VideoMediaType)) return 0;
  Rect box{};
  GetMovieBox(movie, &box);
  const int boxWidth = box.right - box.left, boxHeight = box.bottom - box.top;
  if (boxWidth <= 0 || boxHeight <= 0) return 0;
  int width = 0, height = 0;
  WorldSize(boxWidth, boxHeight, &width, &height);
  const Rect bounds{0, 0, int16_t(height), int16_t(width)};
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  GWorldPtr world = nullptr;
  if (NewGWorldFromPtr(&world, k32BGRAPixelFormat, &bounds, nullptr, nullptr, 0, reinterpret_cast<Ptr>(pixels.data()),
                       width * 4) != noErr)
    return 0;
  SetMovieGWorld(movie, world, GetGWorldDevice(world));

  auto draw = [&](TimeValue t) {
    SetMovieTimeValue(movie, t);
    UpdateMovie(movie);
    MoviesTask(movie, 0);
  };
  OSType vide = VideoMediaType;
  TimeValue t = 0;
  draw(0);
  for (int n = 0; n < 6; ++n) {
    TimeValue next = -1;
    GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, t, 0x10000, &next, nullptr);
    if (next < 0 || next <= t) break;
    t = next;
    draw(t);
  }
  const TimeValue duration = GetMovieDuration(movie);
  if (duration > 0) {
    draw(duration / 2);
    draw(duration - 1);
  }
  draw(0);

  SetMovieGWorld(movie, nullptr, nullptr);
  DisposeGWorld(world);
  return 0;
}
