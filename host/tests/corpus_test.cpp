// Every movie of the outside corpus, good or hostile, through vxqt info and
// vxqt decode: each ends within the bound with exit 0, or exit 1 and one
// error line; never a signal, never a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "host/tests/e2e_support.h"

namespace fs = std::filesystem;
using namespace vxqt::host;
using namespace vxqt::host::test;

namespace {

constexpr auto kBound = std::chrono::seconds(120);
constexpr long long kLongest = 60;  // seconds of movie decoded at most

std::string CorpusDir() {
  if (const char* env = std::getenv("VXQT_CORPUS"); env && *env) return env;
  return VXQT_CORPUS_DIR;
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(CorpusDir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string ext = it->path().extension().string();
    if (ext == ".tsv" || ext == ".md") continue;  // the catalogues
    files.push_back(fs::relative(it->path(), CorpusDir()).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void ExpectCleanEnd(const ToolResult& r, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.signal, 0) << r.Describe();
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.Describe();
  if (r.exitCode == 1) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("vxqt: ", 0), 0u) << r.err;
  }
}

class Corpus : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
  }
};

TEST_P(Corpus, InfoAndDecodeEndCleanly) {
  const std::string file = (fs::path(CorpusDir()) / GetParam()).string();
  ToolResult info = RunVxqt({"info", file, "--json"}, kBound);
  ExpectCleanEnd(info, "info");
  TempDir dir;
  const std::string wav = dir / "out.wav", log = dir / "log.tsv";
  // Outputs only for the pins there are: the tool warns about the others.
  const bool hasAudio = info.out.find("\"name\": \"Audio Output\"") != std::string::npos;
  const bool hasVideo = info.out.find("\"name\": \"Video Output\"") != std::string::npos;
  std::vector<std::string> args{"decode", file, "--quiet", "--log", log};
  if (hasAudio) args.insert(args.end(), {"--wav", wav});
  if (hasVideo) args.insert(args.end(), {"--video", "/dev/null"});
  // Long movies are decoded up to kLongest: every path of a file is met in
  // its first minute, and a movie of hours (or a damaged one that claims
  // hours) would take the suite's whole time. The bad files are all short.
  const size_t at = info.out.find("\"duration\": ");
  if (at != std::string::npos && std::atoll(info.out.c_str() + at + 12) > kLongest * 10000000LL) {
    args.push_back("--stop");
    args.push_back(std::to_string(kLongest));
  }
  ToolResult decode = RunVxqt(args, kBound);
  ExpectCleanEnd(decode, "decode");
  // What opens for info opens for decode too.
  EXPECT_EQ(info.exitCode == 0, decode.exitCode == 0) << info.Describe() << "\n" << decode.Describe();
  if (decode.exitCode != 0) return;
  // The outputs of a clean run are whole: each pin's stream ends with its
  // end of stream, and the WAV holds every audio byte delivered.
  std::vector<LogRecord> records = ReadLog(log);
  ASSERT_FALSE(records.empty()) << ReadText(log);
  for (const char* pin : {"video", "audio"}) {
    std::vector<LogRecord> p = PinRecords(records, pin);
    if (p.empty()) continue;
    EXPECT_EQ(p.back().event, LogEvent::kEndOfStream) << pin;
  }
  if (!hasAudio) return;
  std::vector<LogRecord> audio = PinRecords(records, "audio", LogEvent::kSample);
  std::optional<WavContents> w = ReadWav(wav);
  ASSERT_TRUE(w) << "no WAV from " << file;
  uint64_t delivered = 0;
  for (const LogRecord& r : audio) delivered += static_cast<uint64_t>(r.length.value_or(0));
  EXPECT_EQ(w->data.size(), delivered);
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// The corpus lives beside the repository, not in it: a fresh clone has none,
// and then the files' tests above are not made at all; this one says why.
TEST(CorpusFolder, HoldsMovies) {
  std::error_code ec;
  if (!fs::is_directory(CorpusDir(), ec)) GTEST_SKIP() << "no corpus at " << CorpusDir() << "; set VXQT_CORPUS";
  EXPECT_FALSE(CorpusFiles().empty()) << CorpusDir();
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(CorpusFiles()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);

}  // namespace
