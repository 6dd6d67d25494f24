// Shared pieces of the playback tests and benchmark: vxqt play run with
// keys typed on its standard input at set moments, its presentation log
// read back, the movie whose frames show their number and whose sound
// clicks at each second, and the clicks found in what SDL's disk driver
// wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/tests/tool_runner.h"

namespace vxqt::host::test {

struct TimedKeys {
  std::chrono::milliseconds after;  // since the keys before (or the start)
  std::string keys;                 // bytes as a terminal sends them
};

// bin/vxqt play ARGS with `env` ("NAME=value", replacing what this process
// has under that name), keys typed as given (standard input
// is a pipe, closed after the last), killed after `timeout`.
ToolResult RunPlay(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::vector<TimedKeys>& keys = {}, std::chrono::seconds timeout = std::chrono::seconds(60));

struct Presented {
  std::string event;
  int64_t stamp = 0, stream = 0, clock = 0, wall = 0, media = -1;
};
std::vector<Presented> ReadPresentationLog(const std::string& path);
std::vector<Presented> Only(const std::vector<Presented>& log, const std::string& event);
// The frames shown, in order: those shown at their time ("frame") and those
// shown while paused after a start or a seek ("poster").
std::vector<Presented> Shown(const std::vector<Presented>& log);

// The test movie: 160x120 frames at 25 a second whose columns of 10 pixels
// spell the frame number in binary (bit 0 on the left), and 48 kHz mono PCM
// silence with a 2 ms click at the start of every second.
constexpr int kClickFps = 25;
constexpr int kClickRate = 48000;
std::string MakeClickMovie(int seconds);

// Where clicks start in SDL disk-driver output (32-bit float, `channels`
// interleaved), in frames.
std::vector<int64_t> FindClicks(const std::string& rawPath, int channels);

}  // namespace vxqt::host::test
