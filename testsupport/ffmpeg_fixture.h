// Test movies made by ffmpeg at test time, and ffmpeg's own decode of them,
// so decoded output can be compared with the reference in the same run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxqt::test {

// Folder where made movies are cached between test runs (the build's).
std::string CacheDir();
// Folder holding the built module, engine and tool.
std::string BinDir();

// Runs a program (argv[0] looked up on PATH) and returns its standard output.
// `ok` is false when it cannot be run or exits non-zero.
std::vector<uint8_t> RunCapture(const std::vector<std::string>& argv, bool* ok = nullptr,
                                std::string* err = nullptr);

// Makes CacheDir()/name with `ffmpeg -y <args> <out>` unless it is already
// there; returns the path, or an empty string when ffmpeg failed. Safe when
// several test processes make the same movie at once.
std::string MakeMovie(const std::string& name, const std::vector<std::string>& args);

// The same with any program: `argv` whole, where each argument that holds
// kOutputPath has it replaced by the file to write (another writer's movies:
// gst-launch-1.0 ... filesink location=<output>).
inline constexpr const char* kOutputPath = "<output>";
std::string MakeFile(const std::string& name, const std::vector<std::string>& argv);

// ffmpeg's decode of the first video stream as BGRA frames, top row first.
std::vector<uint8_t> DecodeBgra(const std::string& file, const std::vector<std::string>& extra = {});
// ffmpeg's decode of the first audio stream as interleaved signed 16-bit PCM.
// channels 0 keeps the stream's own channel count.
std::vector<uint8_t> DecodeS16(const std::string& file, int channels = 0,
                               const std::vector<std::string>& extra = {});

// PSNR in dB of two BGRA pictures over the colour bytes (the fourth byte of
// each pixel carries nothing); infinity when equal.
double PsnrBgr(const uint8_t* a, const uint8_t* b, size_t pixels);

}  // namespace vxqt::test
