// Crash safety: registry writers killed with SIGKILL at random moments while
// others keep writing (the file always parses, no committed key is lost),
// and WAV files that stay valid when the graph stops early or the writing
// process is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/registry.h"
#include "platform/registry_text.h"
#include "reliability/playback.h"

namespace vxqt::reliability {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string: the reader thread below takes that as
// nothing to parse yet, and CheckWav reports it as a missing header.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Writer {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  // Output after the last newline, kept until the rest of its line arrives.
  std::string pending;
};

// Starts the program with its standard output on a pipe. The caller must reap pid and close out.
Writer Spawn(const std::string& program, const std::string& prefix) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(program.c_str(), program.c_str(), prefix.c_str(), "100000", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  close(fds[1]);
  // Without O_NONBLOCK, Collect would hang on a live writer that has nothing to say; with it, read
  // fails at once and the loop there ends.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return {pid, fds[0], ""};
}

// Moves whole lines from the writer's pipe into `committed`.
void Collect(Writer& w, std::set<std::string>* committed) {
  char buf[4096];
  // Ends on 0 (the writer is gone) or on -1 (nothing more for now). Bytes already in the pipe
  // outlive the writer, so lines printed just before a kill are still read.
  for (ssize_t n; (n = read(w.out, buf, sizeof buf)) > 0;) w.pending.append(buf, size_t(n));
  size_t start = 0;
  for (size_t nl; (nl = w.pending.find('\n', start)) != std::string::npos; start = nl + 1)
    committed->insert(w.pending.substr(start, nl - start));
  // With "g3-17\ng3-1" pending, "g3-17" is inserted, six characters are erased and "g3-1" stays. A
  // line cut short by a kill is therefore never counted as committed.
  w.pending.erase(0, start);
}

TEST(CrashSafetyTest, RegistryWritersKilledAtRandomLoseNoCommittedKey) {
  const std::string dir = test::CacheDir() + "/rel-crash-" + std::to_string(getpid());
  ASSERT_EQ(0, std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()));
  const std::string file = dir + "/registry";
  // Must precede the first Spawn, since the writers inherit the environment.
  setenv("VXQT_REGISTRY", file.c_str(), 1);
  const std::string program = test::BinDir() + "/vxqt_registry_committer";

  constexpr int kWriters = 6;
  constexpr int kKills = 60;
  // The fixed seed repeats the same delays and choice of victims; the scheduling of the processes
  // still varies.
  std::mt19937 rng(4242);
  std::vector<Writer> writers;
  int generation = 0;
  // Each spawn takes a fresh prefix, so a replacement's names cannot be confused with those of the
  // writer it replaces. Six starts and 60 replacements use g0 to g65.
  for (int i = 0; i < kWriters; ++i) writers.push_back(Spawn(program, "g" + std::to_string(generation++)));

  // Meanwhile the file, read as it is, always parses.
  std::atomic<bool> done{false};
  std::atomic<int> parses{0}, bad{0};
  // Written by the reader thread alone and read only after the join, so it needs no lock.
  std::string firstError;
  std::thread reader([&] {
    while (!done) {
      const std::string text = ReadAll(file);
      if (text.empty()) continue;  // not made yet
      platform::RegistryTree tree;
      std::string error;
      if (!platform::ParseRegistryText(text, &tree, &error)) {
        if (bad++ == 0) firstError = error;
      }
      ++parses;
    }
  });

  std::set<std::string> committed;
  int kills = 0;
  while (kills < kKills) {
    // Sleeps from 5 ms to just under 50 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 45000));
    Writer& w = writers[rng() % writers.size()];
    kill(w.pid, SIGKILL);
    int status = 0;
    // Reap first, then collect, then close: once waitpid returns the writer can print nothing
    // more, so Collect gets all it ever sent. Closing earlier would drop committed names from the
    // check.
    waitpid(w.pid, &status, 0);
    Collect(w, &committed);
    close(w.out);
    ++kills;
    // Replaces the entry in place, so the vector keeps its size and the reference w stays valid.
    w = Spawn(program, std::string("g").append(std::to_string(generation++)));
    // Drains the live writers too: a full pipe would block a writer in its next print and stop its
    // commits.
    for (Writer& other : writers) Collect(other, &committed);
  }
  for (Writer& w : writers) {
    kill(w.pid, SIGKILL);
    waitpid(w.pid, nullptr, 0);
    Collect(w, &committed);
    close(w.out);
  }
  done = true;
  reader.join();

  EXPECT_EQ(bad.load(), 0) << "first parse failure: " << firstError;
  EXPECT_GT(parses.load(), 0);
  // More than 30 distinct names are required, or the search for lost keys could pass on a nearly
  // empty set.
  ASSERT_GT(committed.size(), size_t(kKills) / 2);  // writers made progress between kills
  std::string error;
  platform::RegistryTree tree;
  ASSERT_TRUE(platform::ParseRegistryText(ReadAll(file), &tree, &error)) << error;
  size_t lost = 0;
  for (const std::string& name : committed) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, ("Software\\VxqtCrash\\" + name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      // Reports the first five by name, while lost goes on counting the rest.
      if (lost++ < 5) ADD_FAILURE() << "lost committed key " << name;
      continue;
    }
    DWORD index = 0, size = sizeof index, type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Index", nullptr, &type, reinterpret_cast<BYTE*>(&index), &size))
        << name;
    // The part of the name after the dash must equal the stored value: "g12-7" needs Index 7.
    EXPECT_EQ(std::to_string(index), name.substr(name.find('-') + 1));
    RegCloseKey(key);
  }
  EXPECT_EQ(lost, 0u);
  std::printf("%d writers killed, %zu committed keys all present, %d parses while writing\n", kills,
              committed.size(), parses.load());
}

// What a WAV file says about itself.
struct WavCheck {
  bool ok = false;
  // Says which check failed first; empty when ok is true.
  std::string why;
  uint32_t riffSize = 0, dataSize = 0;
  // A dataOffset of 0 means no data chunk was found. A real one is at least 20: the 12-byte file
  // header and the chunk's own 8.
  uint64_t dataOffset = 0, fileSize = 0;
  uint16_t channels = 0, blockAlign = 0;
};

// Does no bounds check: the caller makes sure that four bytes exist at this offset. memcpy allows
// any alignment.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t Le16(const std::string& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Walks the chunks up to "data", then tests the sizes against each other and against the real file
// length. The first failed test fills why and returns, leaving later fields at zero.
WavCheck CheckWav(const std::string& path) {
  WavCheck w;
  const std::string b = ReadAll(path);
  w.fileSize = b.size();
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    w.why = "no RIFF/WAVE header";
    return w;
  }
  w.riffSize = Le32(b, 4);
  bool fmt = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const uint32_t size = Le32(b, at + 4);
    if (id == "fmt " && at + 8 + 16 <= b.size()) {
      // The chunk body starts at at + 8, so these are its bytes 2 and 12.
      w.channels = Le16(b, at + 10);
      w.blockAlign = Le16(b, at + 20);
      fmt = true;
    }
    if (id == "data") {
      w.dataOffset = at + 8;
      w.dataSize = size;
      break;
    }
    // Chunks are padded to an even length: a size of 17 moves on by 8 + 17 + 1 = 26 bytes.
    at += 8 + size + (size & 1);
  }
  if (!fmt || !w.dataOffset) {
    w.why = "no fmt or data chunk";
    return w;
  }
  // The zero test comes first to keep the remainder from dividing by zero. With 4-byte frames,
  // 4002 bytes of data leave 2 over and fail.
  if (w.blockAlign == 0 || w.dataSize % w.blockAlign) {
    w.why = "data size " + std::to_string(w.dataSize) + " is not whole frames";
    return w;
  }
  // The RIFF size leaves out its own 8-byte header, hence the + 8, done in 64 bits so that it
  // cannot wrap. Sizes smaller than the file pass here, which the killed-writer test relies on.
  if (w.dataOffset + w.dataSize > w.fileSize || uint64_t(w.riffSize) + 8 > w.fileSize) {
    w.why = "sizes beyond the file";
    return w;
  }
  if (uint64_t(w.riffSize) + 8 < w.dataOffset + w.dataSize) {
    w.why = "RIFF size smaller than its chunks";
    return w;
  }
  w.ok = true;
  return w;
}

TEST(CrashSafetyTest, WavStaysValidWhenTheGraphStopsEarly) {
  UseTestRegistry();
  const std::string movie = StressMovie("h264");
  ASSERT_FALSE(movie.empty());
  for (int round = 0; round < 3; ++round) {
    const std::string wav = test::CacheDir() + "/rel-early-" + std::to_string(getpid()) + "-" +
                            std::to_string(round) + ".wav";
    {
      Playback p(movie, [&](const std::string& pin) {
        std::vector<std::unique_ptr<host::SampleConsumer>> c;
        // Only the audio pin gets a consumer from this callback; other pins get an empty list.
        if (pin == "audio") c.push_back(std::make_unique<host::WavConsumer>(wav));
        return c;
      });
      ASSERT_TRUE(p.ok()) << p.error();
      ASSERT_EQ(S_OK, p.graph()->Run());
      // Stop after 1, 2 or 3 blocks of sound (and a seek in the last round).
      const size_t blocks = size_t(round) + 1;
      EXPECT_TRUE(p.log().WaitUntil(
          [&](const std::vector<LogRecord>& r) {
            size_t n = 0;
            for (const LogRecord& x : r) n += x.pin == "audio" && x.event == LogEvent::kSample;
            return n >= blocks;
          },
          30s));
      if (round == 2) p.Seek(20'000'000);
      ASSERT_TRUE(SUCCEEDED(p.graph()->Stop()));
    }
    // The Playback's scope has closed, so it is destroyed before the file is read.
    const WavCheck w = CheckWav(wav);
    EXPECT_TRUE(w.ok) << wav << ": " << w.why;
    // Stopped cleanly, the header says exactly what the file holds.
    EXPECT_EQ(uint64_t(w.riffSize) + 8, w.fileSize);
    // Stricter than CheckWav, which lets bytes trail the data chunk.
    EXPECT_EQ(w.dataOffset + w.dataSize, w.fileSize);
    EXPECT_GT(w.dataSize, 0u);
    EXPECT_EQ(w.channels, 2);
    std::remove(wav.c_str());
  }
}

TEST(CrashSafetyTest, WavStaysValidWhenTheWriterIsKilled) {
  UseTestRegistry();
  // Four minutes of sound give the decoder enough work to be caught midway.
  const std::string movie = test::MakeMovie(
      "rel-aac-4min.mov", {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=240", "-ac", "2",
                           "-c:a", "aac"});
  ASSERT_FALSE(movie.empty());
  std::mt19937 rng(99);
  int midway = 0;
  for (int round = 0; round < 8; ++round) {
    const std::string wav = test::CacheDir() + "/rel-killed-" + std::to_string(getpid()) + ".wav";
    const std::string errors = wav + ".stderr";
    // A file left from an earlier run could satisfy the size wait below before this writer had
    // written anything.
    std::remove(wav.c_str());
    const std::string tool = test::BinDir() + "/vxqt";  // before the fork: no allocation in the child
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 1);
      dup2(err, 2);
      execl(tool.c_str(), tool.c_str(), "decode", movie.c_str(), "--wav", wav.c_str(), "--quiet",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait for some sound in the file, then a random moment more.
    // (stat, not CheckWav: reading the whole growing file each time would
    // outlast the writer)
    const auto began = std::chrono::steady_clock::now();
    // The wait ends at 200,000 bytes or after 10 s, whichever comes first; the kill follows in
    // both cases.
    struct stat st{};
    while (std::chrono::steady_clock::now() - began < 10s &&
           (stat(wav.c_str(), &st) != 0 || st.st_size < 200'000))
      std::this_thread::sleep_for(100us);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    // A writer that has already finished stays a zombie until waitpid, so its pid cannot have
    // passed to another process.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A writer that ended by itself must have ended well.
    if (!WIFSIGNALED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": " << ReadAll(errors);
    }
    std::remove(errors.c_str());
    const WavCheck w = CheckWav(wav);
    EXPECT_TRUE(w.ok) << "round " << round << ": " << w.why;
    // Killed between appending data and fixing the sizes, the header may
    // count fewer bytes than follow it; never more.
    EXPECT_LE(w.dataOffset + w.dataSize, w.fileSize);
    // Rounds where the writer finished first are not counted. If none was cut short, the test has
    // looked only at complete files, and the check after the loop fails it.
    if (WIFSIGNALED(status)) ++midway;
    std::remove(wav.c_str());
  }
  EXPECT_GT(midway, 0) << "no writer was killed before it finished";
  std::printf("%d of 8 writers killed while writing\n", midway);
}

}  // namespace
}  // namespace vxqt::reliability
