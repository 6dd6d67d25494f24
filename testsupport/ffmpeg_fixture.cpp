/*
 * Runs external programs as child processes to make cached movie files and to decode them into raw
 * bytes for comparison. MakeMovie puts together an ffmpeg command and passes it to MakeFile, which
 * runs it under a per-file lock and renames the finished result into the cache. DecodeBgra and
 * DecodeS16 take their bytes from the child's standard output. Both routes go through RunCapture,
 * which owns the pipes and waits for the child.
 */
#include "testsupport/ffmpeg_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "testsupport/process.h"

namespace vxqt::test {

std::string CacheDir() {
  if (const char* env = std::getenv("VXQT_TEST_CACHE"); env && *env) return env;
  return VXQT_TEST_CACHE_DIR;
}

std::string BinDir() {
  if (const char* env = std::getenv("VXQT_BIN_DIR"); env && *env) return env;
  return VXQT_BIN_DIR_PATH;
}

std::vector<uint8_t> RunCapture(const std::vector<std::string>& argv, bool* ok, std::string* err) {
  std::vector<uint8_t> out;
  if (ok) *ok = false;
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec: the child has only the ends it is given as 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return out;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return out;
  }
  pid_t pid = 0;
  int rc = SpawnRedirected(argv, outPipe[1], errPipe[1], nullptr, &pid);
  // The parent must drop its write ends, or the reads below would not see end of file once the
  // child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (err) *err = "cannot run " + argv[0];
    return out;
  }
  // Drain both pipes without letting either fill up.
  std::string errText;
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n > 0) out.insert(out.end(), buf, buf + n);
    ssize_t m;
    while ((m = read(errPipe[0], buf, sizeof buf)) > 0) errText.append(reinterpret_cast<char*>(buf), m);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  // Once standard output has ended, blocking reads can collect the remaining error text until its
  // last writer closes.
  fcntl(errPipe[0], F_SETFL, 0);
  ssize_t m;
  while ((m = read(errPipe[0], buf, sizeof buf)) > 0) errText.append(reinterpret_cast<char*>(buf), m);
  close(outPipe[0]);
  close(errPipe[0]);
  const int status = WaitChild(pid);
  // Death by a signal counts as failure too; the bytes read so far are returned either way.
  if (ok) *ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (err) *err = errText;
  return out;
}

std::string MakeMovie(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(kOutputPath);
  return MakeFile(name, argv);
}

std::string MakeFile(const std::string& name, const std::vector<std::string>& argv) {
  namespace fs = std::filesystem;
  fs::path path = fs::path(CacheDir()) / name;
  std::error_code ec;
  // The name alone is the key: other arguments under a name already made give back the old file.
  if (fs::exists(path, ec)) return path.string();
  fs::create_directories(path.parent_path(), ec);
  // One maker at a time: test processes started together would otherwise
  // each run the same encode at once (a few 8K encodes side by side run the
  // machine out of memory); the others wait and find the file made.
  const int lock = open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0)
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) close(fd);  // drops the lock
    }
  } unlock{lock};
  // Another process may have made the file while this one waited for the lock.
  if (fs::exists(path, ec)) return path.string();
  // ffmpeg picks the muxer from the extension, so the temporary keeps it.
  fs::path tmp = path.parent_path() /
                 (".tmp-" + std::to_string(getpid()) + "-" + path.filename().string());
  // The program writes to the temporary, so a failed run leaves no partial file under the final
  // name for later calls to take as done.
  std::vector<std::string> run = argv;
  for (std::string& a : run)
    if (size_t at = a.find(kOutputPath); at != std::string::npos) a.replace(at, std::strlen(kOutputPath), tmp.string());
  bool ok = false;
  std::string err;
  RunCapture(run, &ok, &err);
  if (!ok || !fs::exists(tmp, ec)) {
    std::fprintf(stderr, "%s could not make %s: %s\n", argv.empty() ? "" : argv[0].c_str(), name.c_str(), err.c_str());
    fs::remove(tmp, ec);
    return {};
  }
  fs::rename(tmp, path, ec);  // atomic: a racing maker's identical file is replaced
  if (ec) return {};
  return path.string();
}

// The extra arguments follow the input, so ffmpeg takes them as output options. A failed run is
// not reported; the result may then be short or empty.
std::vector<uint8_t> DecodeBgra(const std::string& file, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", file};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const char* a : {"-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "bgra", "-"}) argv.push_back(a);
  return RunCapture(argv);
}

std::vector<uint8_t> DecodeS16(const std::string& file, int channels, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", file};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const char* a : {"-map", "0:a:0", "-f", "s16le", "-acodec", "pcm_s16le"}) argv.push_back(a);
  // This has to come before the final "-", because ffmpeg applies options to the next file named.
  if (channels > 0) {
    argv.push_back("-ac");
    argv.push_back(std::to_string(channels));
  }
  argv.push_back("-");
  return RunCapture(argv);
}

double PsnrBgr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      double d = double(a[i * 4 + c]) - double(b[i * 4 + c]);
      sum += d * d;
    }
  }
  // Equal pictures would divide by zero below; a pixel count of 0 also ends here.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  double mse = sum / (double(pixels) * 3.0);
  // If every colour byte differs by 1, sum is pixels * 3, mse is 1 and the result is about 48.13
  // dB.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace vxqt::test
