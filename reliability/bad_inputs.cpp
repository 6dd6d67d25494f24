// The bad-input set: broken movies made from good ones (reliability/
// mutations.h), each handed to `vxqt info` and `vxqt decode` in a child
// process with a time and memory bound. Every run must end with exit 0, or
// exit 1 and exactly one line on standard error; anything else (a signal, a
// timeout, the memory bound, another exit code, a longer report) fails.
//
//   vxqt_bad_inputs --tool PATH --module PATH --work DIR
//                   [--make-movies] [--movie FILE]... [--corpus DIR]...
//                   [--hostile] [--awaiting TEXT]...
//                   [--sample N] [--seed S] [--jobs J] [--seconds T] [--mib M]
//
// --make-movies makes the handful of test movies with ffmpeg; --sample picks N
// inputs, the same ones for the same movies and seed; without it every
// mutation runs (the full set). --hostile adds the hostile movies
// (reliability/hostile_movies.h) as they are, each also decoded with the
// mix-down off. An input whose name holds an --awaiting text is one whose
// fix lands elsewhere: when only such inputs fail, the run exits 77 (a
// skip to ctest) naming them. Failing inputs are kept in DIR/failures.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability/hostile_movies.h"
#include "reliability/mutations.h"
#include "testsupport/ffmpeg_fixture.h"

namespace fs = std::filesystem;
using vxqt::reliability::Mutation;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized children reserve terabytes of address space for their shadow:
// no address-space cap, and looser bounds in time and size.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The memory bound is on resident memory. Address space is capped too, at
// this many times the bound, so that a runaway allocation fails inside the
// run (and its failure path is tried) instead of swapping: address space
// is not memory (each decoding thread reserves its stack and a malloc arena
// of 64 MiB), so a cap at the bound itself fails sound runs of FFmpeg's
// frame threads on a machine with many cores.
constexpr long kAddressSpaceFactor = 4;

struct Settings {
  std::string tool, module, work;
  std::vector<std::string> movies, corpora, awaiting;
  bool makeMovies = false;
  bool hostile = false;
  size_t sample = 0;
  uint32_t seed = 1;
  int jobs = 0;
  double seconds = 10;
  long mib = 512;
};

struct Input {
  std::string name;
  std::string path;
  bool bothMixes = false;  // decoded with the mix-down on and off
};

enum class Outcome { kOk, kError, kFail };

struct Run {
  size_t input = 0;
  const char* command = "";  // "info" or "decode"
  bool noDownmix = false;
  pid_t pid = -1;
  double seconds = 0;
  long rssMib = 0;
  std::chrono::steady_clock::time_point began;
  std::string errPath;
  bool killed = false;
  Outcome outcome = Outcome::kFail;
  std::string why;
};

// The test movies: the layouts and codecs a user's files have, small.
std::vector<std::string> MakeMovies() {
  const std::string v = "testsrc2=size=64x48:rate=15:duration=1";
  const std::string a = "sine=frequency=440:sample_rate=22050:duration=1";
  struct Spec {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Spec> specs = {
      {"bad-h264-aac.mov", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v", "libx264", "-bf", "2", "-g", "6",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"}},
      {"bad-h264-faststart.mp4", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v", "libx264", "-bf", "2",
                                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"}},
      {"bad-prores-pcm.mov", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v", "prores_ks", "-profile:v", "2",
                              "-c:a", "pcm_s16le"}},
      {"bad-qtrle-ima4.mov", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v", "qtrle", "-c:a",
                              "adpcm_ima_qt"}},
      {"bad-mjpeg-twos.mov", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v", "mjpeg", "-c:a", "pcm_s16be"}},
      {"bad-pcm51.mov", {"-f", "lavfi", "-i", a, "-ac", "6", "-channel_layout", "5.1", "-c:a", "pcm_s16le"}},
  };
  std::vector<std::string> paths;
  for (const Spec& s : specs) {
    std::string p = vxqt::test::MakeMovie(s.name, s.args);
    if (p.empty()) {
      std::fprintf(stderr, "vxqt_bad_inputs: ffmpeg could not make %s\n", s.name);
      std::exit(2);
    }
    paths.push_back(p);
  }
  return paths;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

pid_t Start(const Settings& s, const Input& in, Run* run) {
  // One file a run: the decode with the mix-down off runs at the same time.
  run->errPath = s.work + "/stderr-" + std::to_string(run->input) + "-" + run->command + (run->noDownmix ? "-n" : "");
  std::vector<std::string> args = {s.tool, run->command, in.path, "--module", s.module};
  if (std::strcmp(run->command, "decode") == 0) args.push_back("--quiet");
  if (run->noDownmix) args.push_back("--no-downmix");
  // Everything the child needs is made before the fork: no allocation
  // between fork and exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  if (!kSanitized) {
    const rlim_t cap = rlim_t(s.mib * kAddressSpaceFactor) << 20;
    rlimit as{cap, cap};
    setrlimit(RLIMIT_AS, &as);
  }
  int err = open(run->errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(err, 2);
  execv(argv[0], argv.data());
  _exit(127);
}

void Judge(const Settings& s, Run* run, int status, const rusage& use) {
  std::ifstream in(run->errPath, std::ios::binary);
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const long rssMib = use.ru_maxrss / 1024;
  run->rssMib = rssMib;
  run->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run->began).count();
  const size_t lines = size_t(std::count(err.begin(), err.end(), '\n'));
  auto fail = [&](std::string why) {
    run->outcome = Outcome::kFail;
    run->why = std::move(why);
    std::string head = err.substr(0, 600);
    if (!head.empty()) run->why += "\n      " + head;
  };
  if (run->killed) return fail("no end within " + std::to_string(int(s.seconds)) + " s");
  if (rssMib > s.mib) return fail("peak memory " + std::to_string(rssMib) + " MiB");
  if (WIFSIGNALED(status)) return fail(std::string("killed by ") + strsignal(WTERMSIG(status)));
  const int code = WEXITSTATUS(status);
  if (code == 0) {
    run->outcome = Outcome::kOk;
    return;
  }
  if (code == 1 && lines == 1 && err.back() == '\n' && err.size() > 1) {
    run->outcome = Outcome::kError;
    run->why = err.substr(0, err.size() - 1);
    return;
  }
  fail("exit " + std::to_string(code) + " with " + std::to_string(lines) + " lines on stderr");
}

std::string ClassOf(const std::string& name) {
  // label.class-detail...: the class is the text up to the first '-' after the label.
  const size_t dot = name.find('.');
  std::string rest = dot == std::string::npos ? name : name.substr(dot + 1);
  return rest.substr(0, rest.find('-'));
}

int Usage() {
  std::fprintf(stderr,
               "usage: vxqt_bad_inputs --tool PATH --module PATH --work DIR [--make-movies] [--movie FILE]...\n"
               "       [--corpus DIR]... [--hostile] [--awaiting TEXT]... [--sample N] [--seed S] [--jobs J]\n"
               "       [--seconds T] [--mib M]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--tool") s.tool = next();
    else if (a == "--module") s.module = next();
    else if (a == "--work") s.work = next();
    else if (a == "--movie") s.movies.push_back(next());
    else if (a == "--corpus") s.corpora.push_back(next());
    else if (a == "--make-movies") s.makeMovies = true;
    else if (a == "--hostile") s.hostile = true;
    else if (a == "--awaiting") s.awaiting.push_back(next());
    else if (a == "--sample") s.sample = std::stoul(next());
    else if (a == "--seed") s.seed = uint32_t(std::stoul(next()));
    else if (a == "--jobs") s.jobs = std::stoi(next());
    else if (a == "--seconds") s.seconds = std::stod(next());
    else if (a == "--mib") s.mib = std::stol(next());
    else return Usage();
  }
  if (s.tool.empty() || s.module.empty() || s.work.empty()) return Usage();
  if (kSanitized) {
    s.seconds *= 4;
    s.mib *= 3;
  }
  if (s.jobs <= 0) s.jobs = std::max(2u, std::thread::hardware_concurrency() / 2);
  fs::create_directories(s.work + "/inputs");
  fs::create_directories(s.work + "/failures");
  setenv("VXQT_REGISTRY", (s.work + "/registry").c_str(), 1);

  if (s.makeMovies)
    for (const std::string& p : MakeMovies()) s.movies.push_back(p);

  // Every mutation of every movie, then the sample.
  std::vector<Mutation> all;
  for (const std::string& m : s.movies) {
    const std::vector<uint8_t> bytes = ReadFile(m);
    if (bytes.empty()) {
      std::fprintf(stderr, "vxqt_bad_inputs: cannot read %s\n", m.c_str());
      return 2;
    }
    std::string label = fs::path(m).stem().string();
    for (Mutation& x : vxqt::reliability::MutationsOf(bytes, label, s.seed)) all.push_back(std::move(x));
  }
  for (const std::string& dir : s.corpora) {
    if (!fs::is_directory(dir)) {
      std::printf("bad inputs: no corpus at %s; skipped\n", dir.c_str());
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() != ".tsv" && e.path().extension() != ".md")
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) all.push_back({"corpus." + f.filename().string(), ReadFile(f.string())});
  }
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (s.sample && s.sample < all.size()) {
    std::mt19937 rng(s.seed);
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(s.sample);
    std::sort(order.begin(), order.end());
  }

  std::vector<Input> inputs;
  for (size_t i : order) {
    Input in{all[i].name, s.work + "/inputs/" + std::to_string(inputs.size()) + ".mov"};
    if (!WriteFile(in.path, all[i].bytes)) {
      std::fprintf(stderr, "vxqt_bad_inputs: cannot write %s\n", in.path.c_str());
      return 2;
    }
    inputs.push_back(std::move(in));
  }
  if (s.hostile) {
    fs::create_directories(s.work + "/hostile");
    std::vector<vxqt::reliability::HostileMovie> set = vxqt::reliability::MakeHostileMovies(s.work + "/hostile");
    if (set.empty()) {
      std::fprintf(stderr, "vxqt_bad_inputs: could not make the hostile movies\n");
      return 2;
    }
    for (auto& h : set) inputs.push_back({std::move(h.name), std::move(h.path), true});
  }
  // The children's peak memory counts what this process held when it forked.
  all.clear();
  all.shrink_to_fit();
  malloc_trim(0);
  std::printf("bad inputs: %zu of %zu mutations from %zu movies%s, %d at once, bound %.0f s and %ld MiB%s\n",
              inputs.size(), all.size(), s.movies.size(), s.corpora.empty() ? "" : " and the corpus", s.jobs,
              s.seconds, s.mib, kSanitized ? " (sanitized)" : "");
  std::fflush(stdout);

  std::vector<Run> runs;
  for (size_t i = 0; i < inputs.size(); ++i)
    for (int k = 0; k < (inputs[i].bothMixes ? 3 : 2); ++k) {
      Run r;
      r.input = i;
      r.command = k == 0 ? "info" : "decode";
      r.noDownmix = k == 2;
      runs.push_back(std::move(r));
    }

  const auto began = std::chrono::steady_clock::now();
  std::map<pid_t, size_t> running;
  size_t next = 0;
  while (next < runs.size() || !running.empty()) {
    while (next < runs.size() && running.size() < size_t(s.jobs)) {
      Run& r = runs[next];
      r.began = std::chrono::steady_clock::now();
      r.pid = Start(s, inputs[r.input], &r);
      if (r.pid < 0) {
        std::perror("fork");
        return 2;
      }
      running[r.pid] = next++;
    }
    int status = 0;
    rusage use{};
    pid_t done = wait4(-1, &status, WNOHANG, &use);
    if (done > 0) {
      auto it = running.find(done);
      if (it != running.end()) {
        Judge(s, &runs[it->second], status, use);
        running.erase(it);
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& [pid, index] : running) {
      Run& r = runs[index];
      if (!r.killed && std::chrono::duration<double>(now - r.began).count() > s.seconds) {
        r.killed = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Outcomes by class of mutation.
  struct Tally {
    int ok = 0, error = 0, fail = 0;
  };
  std::map<std::string, Tally> byClass;
  int failures = 0, awaited = 0;
  const Run* biggest = nullptr;
  const Run* longest = nullptr;
  for (const Run& r : runs) {
    Tally& t = byClass[ClassOf(inputs[r.input].name)];
    if (r.outcome == Outcome::kOk) ++t.ok;
    if (r.outcome == Outcome::kError) ++t.error;
    if (!r.killed && (!biggest || r.rssMib > biggest->rssMib)) biggest = &r;
    if (!longest || r.seconds > longest->seconds) longest = &r;
    if (inputs[r.input].bothMixes)
      std::printf("hostile %-6s%s %-40s %6ld MiB %6.2f s  %s\n", r.command, r.noDownmix ? " --no-downmix" : "             ",
                  inputs[r.input].name.c_str(), r.rssMib, r.seconds,
                  r.outcome == Outcome::kOk ? "clean" : r.outcome == Outcome::kError ? r.why.c_str() : "FAILED");
    if (r.outcome == Outcome::kFail) {
      const std::string& name = inputs[r.input].name;
      const bool isAwaited = std::any_of(s.awaiting.begin(), s.awaiting.end(),
                                         [&](const std::string& a) { return name.find(a) != std::string::npos; });
      ++t.fail;
      ++(isAwaited ? awaited : failures);
      std::printf("%s %s%s %s: %s\n", isAwaited ? "AWAITED" : "FAIL", r.command, r.noDownmix ? " --no-downmix" : "",
                  name.c_str(), r.why.c_str());
      fs::copy_file(inputs[r.input].path, s.work + "/failures/" + inputs[r.input].name,
                    fs::copy_options::overwrite_existing);
    }
    std::remove(r.errPath.c_str());
  }
  std::printf("%-12s %8s %8s %8s\n", "class", "clean", "1-line", "FAILED");
  for (const auto& [name, t] : byClass) std::printf("%-12s %8d %8d %8d\n", name.c_str(), t.ok, t.error, t.fail);
  if (biggest && longest)
    std::printf("peak memory %ld MiB (%s %s), longest run %.2f s (%s %s)\n", biggest->rssMib, biggest->command,
                inputs[biggest->input].name.c_str(), longest->seconds, longest->command,
                inputs[longest->input].name.c_str());
  std::printf("%zu runs of %zu inputs in %.1f s: %d failed%s\n", runs.size(), inputs.size(), wall, failures,
              failures ? " (inputs kept in the work folder's failures/)" : "");
  if (failures) return 1;
  if (awaited) {
    std::printf("%d runs failed on inputs awaiting a fix elsewhere (--awaiting); skipped\n", awaited);
    return 77;
  }
  return 0;
}
