// Throughput of the movie object against ffmpeg in the same run: every
// frame of an H.264 movie and every second of its AAC sound, drawn and
// extracted through CQTMovie (the sound also through the sound
// converter), against `ffmpeg -f null` decoding the same
// streams. Prints the times and their ratios; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/qt_session.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double FfmpegSeconds(const std::string& path, const char* stream) {
  const auto start = Clock::now();
  bool ok = false;
  vxqt::test::RunCapture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1", "-i", path,
                          "-map", stream, "-f", "null", "-"},
                         &ok);
  return ok ? Seconds(start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // An engine named by VXQT_QUICKTIME is measured in place of this build's.
  if (std::getenv("VXQT_QUICKTIME") == nullptr) vxqt::test::UseBuildEngine();
  std::string path = argc > 1 ? argv[1] : "";
  if (path.empty()) {
    path = vxqt::test::MakeMovie("bench_h264_aac_720p.mov",
                                 {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-f", "lavfi",
                                  "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-bf",
                                  "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"});
  }
  if (path.empty()) return 1;
  const std::u16string wide(path.begin(), path.end());

  std::unique_ptr<CQTMovie> movie(CQTMovie::Create());
  if (!movie || movie->Open(wide.c_str()) != S_OK) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  int frames = 0;
  double videoSeconds = 0;
  if (movie->HasVideo()) {
    std::vector<BYTE> frame(movie->GetState()->m_imageSize);
    REFERENCE_TIME a = 0, b = 0;
    const auto start = Clock::now();
    while (movie->GetVideoFrame(frame.data(), static_cast<LONG>(frame.size()), &a, &b) == S_OK) ++frames;
    videoSeconds = Seconds(start);
  }
  long long audioBytes = 0;
  double audioSeconds = 0;
  if (movie->HasAudio()) {
    std::vector<BYTE> block(static_cast<size_t>(movie->GetAudioBufferSize()));
    LONG size = 0;
    REFERENCE_TIME a = 0, b = 0;
    const auto start = Clock::now();
    while (movie->GetAudioBlock(block.data(), static_cast<LONG>(block.size()), &size, &a, &b) == S_OK) audioBytes += size;
    audioSeconds = Seconds(start);
  }
  const bool hasVideo = movie->HasVideo();
  const bool hasAudio = movie->HasAudio();

  // The same sound through the sound converter: a QuickTime without movie
  // audio extraction. The engine reads the setting at its first start, so
  // the first movie object lets go of QuickTime before.
  movie.reset();
  setenv("VXQT_AUDIO_EXTRACTION", "0", 1);
  long long convertedBytes = 0;
  double convertSeconds = 0;
  movie = CQTMovie::Create();
  if (movie && movie->Open(wide.c_str()) == S_OK && movie->HasAudio()) {
    std::vector<BYTE> block(static_cast<size_t>(movie->GetAudioBufferSize()));
    LONG size = 0;
    REFERENCE_TIME a = 0, b = 0;
    const auto start = Clock::now();
    while (movie->GetAudioBlock(block.data(), static_cast<LONG>(block.size()), &size, &a, &b) == S_OK)
      convertedBytes += size;
    convertSeconds = Seconds(start);
  }
  movie.reset();

  const double ffVideo = hasVideo ? FfmpegSeconds(path, "0:v:0") : 0;
  const double ffAudio = hasAudio ? FfmpegSeconds(path, "0:a:0") : 0;
  std::printf("video: %d frames in %.3f s, ffmpeg %.3f s, ratio %.2f\n", frames, videoSeconds, ffVideo,
              ffVideo > 0 ? videoSeconds / ffVideo : 0.0);
  std::printf("audio: %lld bytes in %.3f s, ffmpeg %.3f s, ratio %.2f\n", audioBytes, audioSeconds, ffAudio,
              ffAudio > 0 ? audioSeconds / ffAudio : 0.0);
  std::printf("audio (converter): %lld bytes in %.3f s, ffmpeg %.3f s, ratio %.2f\n", convertedBytes, convertSeconds,
              ffAudio, ffAudio > 0 ? convertSeconds / ffAudio : 0.0);
  return 0;
}
