// Opening a two-hour movie's header: the engine's open (file, parse, the
// facts the movie object reads) against ffprobe on the same file, and
// against libavformat's own open in this process, in the same run. Prints
// medians over repetitions and the ratios.
//
//   quicktime_bench [repetitions]
extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quicktime/QuickTime.h"
#include "quicktime/engine/core/model.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/qt_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's order survives. An odd count gives the middle value (15
// values: the eighth); an even count gives the upper of the middle two (4 values: the third), with
// no averaging. An empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of one call in milliseconds, on a clock that never steps back. The callable's result
// is dropped, so callers must check for failure inside it.
template <typename F>
double TimeMs(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the movie object does at open, up to its track loop.
bool EngineOpen(const std::string& path) {
  const vxqt::test::OpenedMovie opened(path, fsRdWrPerm);
  Movie movie = opened.movie();
  const bool ok = movie != nullptr;
  if (ok) {
    // Volatile, so the compiler must keep the stores and the values read below count as used.
    volatile int64_t sink = GetMovieTimeScale(movie) + GetMovieDuration(movie);
    // One handle serves every track in turn and is disposed after the loop.
    Handle desc = NewHandle(4);
    // Track indexes begin at 1, so the count itself is the last valid index.
    for (int32_t i = 1; i <= GetMovieTrackCount(movie); ++i) {
      Media media = GetTrackMedia(GetMovieIndTrack(movie, i));
      OSType type = 0;
      GetMediaHandlerDescription(media, &type, nullptr, nullptr);
      GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
      sink = sink + type;
    }
    // The frame timing of the open: eleven next-sample searches.
    const OSType vide = VideoMediaType;
    TimeValue t = 0;
    // Each search starts from the time the one before it found, so the eleven walk forward through
    // the video samples. 0x10000 is a rate of 1.0 in 16.16 fixed point.
    for (int k = 0; k < 11; ++k) GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, t, 0x10000, &t, nullptr);
    (void)sink;
    DisposeHandle(desc);
  }
  return ok;
}

// Nanoseconds per next-video-sample search at spread-out times over the
// whole movie, the call the movie object makes for every frame and seek.
double NextSampleSearchNs(const std::string& path, int calls) {
  // Opened before the clock starts, so the figure holds searches only. A movie that does not open
  // gives -1.
  const vxqt::test::OpenedMovie opened(path);
  Movie movie = opened.movie();
  if (movie == nullptr) return -1;
  const OSType vide = VideoMediaType;
  // At least 1, because it is the divisor of the remainder that keeps each time in 0 to duration -
  // 1.
  const int64_t duration = std::max<int64_t>(1, GetMovieDuration(movie));
  volatile int64_t sink = 0;
  uint64_t x = 88172645463325252ull;  // xorshift: the same spread of times every run
  const double ms = TimeMs([&] {
    for (int k = 0; k < calls; ++k) {
      // The state must never be zero: these shifts and xors would then yield zero for ever. The
      // nonzero seed ensures that.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      TimeValue next = 0;
      GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, static_cast<TimeValue>(x % duration), 0,
                                  &next, nullptr);
      sink = sink + next;
    }
  });
  (void)sink;
  // Milliseconds to nanoseconds, shared over the calls: 50 ms for 200,000 calls is 250 ns each.
  // The loop and the generator are included.
  return ms * 1e6 / calls;
}

bool LibavformatOpen(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  // A failed avformat_open_input frees the context itself, so there is nothing to close on this
  // path; after a successful open, the context is closed whether or not the stream info was found.
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return false;
  const bool ok = avformat_find_stream_info(ctx, nullptr) >= 0;
  avformat_close_input(&ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the medians always have a value.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::fprintf(stderr, "making the two-hour movie (cached)...\n");
  // Tiny pictures keep the encoding cheap while the sample count stays that of a long movie: 7200
  // s at 30 frames a second is 216,000 video frames.
  const std::string file = vxqt::test::MakeMovie(
      "bench_two_hours.mov",
      {"-f", "lavfi", "-i", "color=size=16x16:rate=30:duration=7200", "-f", "lavfi", "-i",
       "anullsrc=r=48000:cl=stereo", "-t", "7200", "-c:v", "libx264", "-preset", "ultrafast", "-g", "300", "-c:a",
       "aac", "-b:a", "32k"});
  if (file.empty()) {
    std::fprintf(stderr, "ffmpeg could not make the movie\n");
    return 1;
  }
  // The same kind of movie, ten seconds long, for the search's growth.
  const std::string shortFile = vxqt::test::MakeMovie(
      "bench_ten_seconds.mov",
      {"-f", "lavfi", "-i", "color=size=16x16:rate=30:duration=10", "-f", "lavfi", "-i",
       "anullsrc=r=48000:cl=stereo", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "300", "-c:a",
       "aac", "-b:a", "32k"});
  if (shortFile.empty()) {
    std::fprintf(stderr, "ffmpeg could not make the short movie\n");
    return 1;
  }
  // Held in an optional so that the session can be ended before the report is printed, not at the
  // end of main.
  std::optional<vxqt::test::QtSession> qt(std::in_place);
  if (!qt->ok()) {
    std::fprintf(stderr, "the engine did not load\n");
    return 1;
  }
  std::vector<double> engine, parse, probe, lavf;
  for (int r = 0; r < reps; ++r) {
    // The four measurements take turns within each repetition, so a slow spell of the machine
    // tends to touch them all. Each exits with its own code, 2 to 5, which tells which one failed.
    engine.push_back(TimeMs([&] {
      if (!EngineOpen(file)) std::exit(2);
    }));
    // Opens the file and builds the model directly, without the movie calls that EngineOpen adds.
    parse.push_back(TimeMs([&] {
      auto source = vxqt::engine::FileByteSource::Open(file);
      vxqt::engine::MovieModel model;
      if (!source || !vxqt::engine::ParseMovie(*source, &model).ok()) std::exit(3);
    }));
    // Includes starting the ffprobe process and capturing its output, which the in-process figures
    // do not have.
    probe.push_back(TimeMs([&] {
      bool ok = false;
      vxqt::test::RunCapture({"ffprobe", "-v", "error", "-show_format", "-show_streams", file}, &ok);
      if (!ok) std::exit(4);
    }));
    lavf.push_back(TimeMs([&] {
      if (!LibavformatOpen(file)) std::exit(5);
    }));
  }
  // Both searches need the session, so they must run before it is reset.
  const double searchLong = NextSampleSearchNs(file, 200000);
  const double searchShort = NextSampleSearchNs(shortFile, 200000);
  qt.reset();
  const double e = Median(engine), p = Median(parse), f = Median(probe), l = Median(lavf);
  std::printf("two-hour movie header (%s), median of %d\n", file.c_str(), reps);
  std::printf("  engine open (OpenMovieFile..facts..DisposeMovie): %8.2f ms\n", e);
  std::printf("  engine parse alone (in process):                 %8.2f ms\n", p);
  std::printf("  ffprobe -show_format -show_streams (process):    %8.2f ms\n", f);
  std::printf("  libavformat open + find_stream_info (in process):%8.2f ms\n", l);
  std::printf("  ratio engine open / ffprobe:      %.3f\n", e / f);
  std::printf("  ratio engine open / libavformat:  %.3f\n", e / l);
  std::printf("next video sample search (GetMovieNextInterestingTime), random times:\n");
  std::printf("  two-hour movie (216,000 frames): %8.1f ns per call\n", searchLong);
  std::printf("  ten-second movie (300 frames):   %8.1f ns per call\n", searchShort);
  // Near 1 means the cost of a search hardly depends on the movie's length; a linear scan would
  // tend towards 720, which is 216,000 / 300.
  std::printf("  ratio two hours / ten seconds:   %.2f (720 times the frames)\n", searchLong / searchShort);
  return 0;
}
