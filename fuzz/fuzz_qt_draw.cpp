// The engine's draw path: a BGRA world over the movie box, then frames drawn
// the way the video pin asks for them (forward steps through the sample
// times, then a jump ahead and one back to the start).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/qt_fuzz.h"

using vxqt::fuzz::FuzzMovie;

namespace {
// Boxes beyond this are refused by the movie object's own bitmap set-up
// long before they reach the engine; they would only measure our buffer.
constexpr int kMaxSide = 4096;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxqt::fuzz::StartQuickTime(/*extraction=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMovie fm(data, size);
  Movie movie = fm.movie();
  if (!movie || !fm.FirstMedia(VideoMediaType)) return 0;
  Rect box{};
  GetMovieBox(movie, &box);
  const int width = box.right - box.left, height = box.bottom - box.top;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return 0;
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  GWorldPtr world = nullptr;
  if (NewGWorldFromPtr(&world, k32BGRAPixelFormat, &box, nullptr, nullptr, 0, reinterpret_cast<Ptr>(pixels.data()),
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
