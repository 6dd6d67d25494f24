// Shared pieces of the end-to-end tests: a registry of the test's own with
// the module registered in it, ffprobe's view of a movie, and readers of the
// files the tool writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/files/sample_log.h"
#include "host/tests/tool_runner.h"
#include "testsupport/temp_dir.h"

namespace vxqt::host::test {

using vxqt::test::TempDir;

// Points VXQT_REGISTRY at a new file for this process (and the tools it
// runs) and registers the module beside the tool in it. Empty when that
// worked, else what went wrong.
std::string UseFreshRegistryWithModule();
std::string ModulePath();

std::vector<uint8_t> ReadFile(const std::string& path);
std::string ReadText(const std::string& path);

// The movie atom's time scale and duration (mvhd).
struct MovieHeader {
  uint32_t timeScale = 0;
  uint64_t duration = 0;
};
std::optional<MovieHeader> ReadMovieHeader(const std::string& path);

// ffprobe's presentation times of the first video stream's frames, in the
// stream's time base, sorted; and that time base.
struct ProbedFrames {
  std::vector<int64_t> pts;
  int64_t timeBaseNum = 0, timeBaseDen = 0;
};
ProbedFrames ProbeVideoFrames(const std::string& file);

// The "fmt " body and the "data" bytes of a WAV or RF64 file.
struct WavContents {
  std::string riffId;
  uint32_t riffSize = 0;
  std::vector<uint8_t> fmt;
  std::vector<uint8_t> data;
};
std::optional<WavContents> ReadWav(const std::string& path);

// The log the tool wrote, parsed; records of one pin.
std::vector<LogRecord> ReadLog(const std::string& path);
std::vector<LogRecord> PinRecords(const std::vector<LogRecord>& log, const std::string& pin,
                                  std::optional<LogEvent> event = std::nullopt);

// Signal-to-noise ratio in dB of 16-bit PCM `got` against `want` over their
// common length; infinity when equal.
double SnrS16(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got);

}  // namespace vxqt::host::test
