/*
 * Prepares a registry for the tests, runs ffprobe, and turns the files a decode leaves behind into
 * values a test can compare. The readers load a whole file into memory and pick fields out by
 * offset; ReadMovieHeader and ReadWav answer nullopt when the bytes do not hold what they look
 * for. UseFreshRegistryWithModule changes the process environment, so it has to run before a tool
 * that should see the new registry.
 */
#include "host/tests/e2e_support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "host/files/byte_order.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/files.h"

namespace fs = std::filesystem;

namespace vxqt::host::test {

std::string ModulePath() { return vxqt::test::BinDir() + "/VXQTSrc.ax"; }

std::string UseFreshRegistryWithModule() {
  static TempDir* registryDir = new TempDir();  // lives as long as the process
  static int serial = 0;
  // The serial gives each call its own file, registry-1, then registry-2, so entries left by one
  // test do not reach the next. The variable is set before the tool runs, because a child process
  // takes its environment when it starts.
  const std::string registry = *registryDir / ("registry-" + std::to_string(++serial));
  setenv("VXQT_REGISTRY", registry.c_str(), 1);
  if (!fs::exists(ModulePath())) return "no module at " + ModulePath();
  ToolResult r = RunVxqt({"register"});
  if (!r.Exited(0)) return "vxqt register: " + r.Describe();
  return {};
}

std::vector<uint8_t> ReadFile(const std::string& path) { return vxqt::test::ReadFileBytes(path); }

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

std::optional<MovieHeader> ReadMovieHeader(const std::string& path) {
  std::vector<uint8_t> d = ReadFile(path);
  const uint8_t tag[4] = {'m', 'v', 'h', 'd'};
  auto it = std::search(d.begin(), d.end(), tag, tag + 4);
  if (it == d.end()) return std::nullopt;
  size_t at = static_cast<size_t>(it - d.begin()) + 4;  // version
  // Version 1 needs all 32 bytes: 4 of version and flags, 8 + 8 of creation and modification
  // times, then the time scale at 20 and the duration at 24. With 32-bit times the two move to 12
  // and 16.
  if (at + 32 > d.size()) return std::nullopt;
  MovieHeader h;
  if (d[at] == 1) {
    h.timeScale = GetBe32(&d[at + 20]);
    h.duration = (uint64_t{GetBe32(&d[at + 24])} << 32) | GetBe32(&d[at + 28]);
  } else {
    h.timeScale = GetBe32(&d[at + 12]);
    h.duration = GetBe32(&d[at + 16]);
  }
  return h;
}

ProbedFrames ProbeVideoFrames(const std::string& file) {
  ProbedFrames p;
  bool ok = false;
  std::vector<uint8_t> out = vxqt::test::RunCapture({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                     "-show_entries", "stream=time_base", "-of", "csv=p=0", file},
                                                    &ok);
  std::string tb(out.begin(), out.end());
  // The output looks like 1/600, and atoll stops at the line end. Without a slash the time base
  // stays 0/0.
  if (size_t slash = tb.find('/'); slash != std::string::npos) {
    p.timeBaseNum = std::atoll(tb.substr(0, slash).c_str());
    p.timeBaseDen = std::atoll(tb.substr(slash + 1).c_str());
  }
  out = vxqt::test::RunCapture(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "csv=p=0", file},
      &ok);
  std::istringstream lines(std::string(out.begin(), out.end()));
  std::string line;
  while (std::getline(lines, line)) {
    // A frame line may carry side data after a comma; the time comes first.
    std::string first = line.substr(0, line.find(','));
    if (first.empty() || first == "N/A") continue;
    p.pts.push_back(std::atoll(first.c_str()));
  }
  std::sort(p.pts.begin(), p.pts.end());
  return p;
}

std::optional<WavContents> ReadWav(const std::string& path) {
  std::vector<uint8_t> d = ReadFile(path);
  if (d.size() < 12 || std::memcmp(&d[8], "WAVE", 4) != 0) return std::nullopt;
  WavContents w;
  w.riffId.assign(d.begin(), d.begin() + 4);
  w.riffSize = GetLe32(&d[4]);
  uint64_t rf64Data = 0;
  size_t at = 12;
  while (at + 8 <= d.size()) {
    std::string id(d.begin() + at, d.begin() + at + 4);
    uint64_t size = GetLe32(&d[at + 4]);
    // In RF64 the 32-bit data size is all ones and the real one stands in ds64, after the 64-bit
    // RIFF size. It must be read before the data chunk comes up.
    if (id == "ds64" && at + 8 + 16 <= d.size()) rf64Data = GetLe64(&d[at + 16]);
    if (id == "data" && size == 0xFFFFFFFFu) size = rf64Data;
    if (at + 8 + size > d.size()) return std::nullopt;
    if (id == "fmt ") w.fmt.assign(d.begin() + at + 8, d.begin() + at + 8 + size);
    if (id == "data") w.data.assign(d.begin() + at + 8, d.begin() + at + 8 + size);
    // Chunks start at even offsets: a body of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return w;
}

std::vector<LogRecord> ReadLog(const std::string& path) {
  std::vector<LogRecord> records;
  size_t bad = 0;
  if (!ParseTsv(ReadText(path), &records, &bad)) records.clear();
  return records;
}

std::vector<LogRecord> PinRecords(const std::vector<LogRecord>& log, const std::string& pin,
                                  std::optional<LogEvent> event) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : log)
    if (r.pin == pin && (!event || r.event == *event)) out.push_back(r);
  return out;
}

double SnrS16(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
  const size_t n = std::min(want.size(), got.size()) / 2;
  double signal = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t a, b;
    std::memcpy(&a, &want[2 * i], 2);
    std::memcpy(&b, &got[2 * i], 2);
    signal += double(a) * a;
    noise += (double(a) - b) * (double(a) - b);
  }
  // No difference, which includes no common samples, gives infinity. A signal sum 1000 times the
  // noise sum gives 30 dB.
  if (noise == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

}  // namespace vxqt::host::test
