// Every outside movie opens or is refused with an error, and every fact,
// time search and sample read on the ones that open answers without a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quicktime/engine/core/model.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/qt_session.h"

namespace vxqt::test {
namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(VXQT_CORPUS_DIR, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name == "CATALOG.tsv" || name == "README.md") continue;
    files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Walks everything a movie answers; bounded so a hostile table cannot hang it.
void Exercise(Movie movie) {
  EXPECT_GE(GetMovieDuration(movie), 0);
  Rect box{};
  GetMovieBox(movie, &box);
  const OSType vide = VideoMediaType;
  TimeValue t = 0;
  for (int k = 0; k < 2000 && t >= 0; ++k) {
    TimeValue next = -1;
    GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, t, 0x10000, &next, nullptr);
    ASSERT_TRUE(next == -1 || next > t) << "time search went backwards from " << t << " to " << next;
    t = next;
  }
  Handle data = NewHandle(0);
  Handle desc = NewHandle(4);
  for (int32_t i = 1; i <= GetMovieTrackCount(movie); ++i) {
    Media media = GetTrackMedia(GetMovieIndTrack(movie, i));
    OSType type = 0;
    GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    for (int32_t d = 1; d <= GetMediaSampleDescriptionCount(media) && d <= 8; ++d)
      GetMediaSampleDescription(media, d, reinterpret_cast<SampleDescriptionHandle>(desc));
    const TimeValue duration = GetMediaDuration(media);
    for (int k = 0; k <= 8; ++k) {
      const TimeValue at = static_cast<TimeValue>(static_cast<int64_t>(duration) * k / 8);
      int32_t size = 0, count = 0, index = 0;
      TimeValue sampleTime = 0, perSample = 0;
      int16_t flags = 0;
      GetMediaSample(media, data, 1 << 20, &size, at, &sampleTime, &perSample, nullptr, &index, 0, &count, &flags);
    }
  }
  DisposeHandle(desc);
  DisposeHandle(data);
}

TEST(Corpus, EveryFileOpensOrIsRefusedCleanly) {
  if (!std::filesystem::is_directory(VXQT_CORPUS_DIR)) GTEST_SKIP() << "no corpus at " << VXQT_CORPUS_DIR;
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  const auto files = CorpusFiles();
  ASSERT_GT(files.size(), 60u);
  int opened = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    OpenedMovie m(path);
    ASSERT_EQ(m.openErr(), noErr);
    if (m.newErr() != noErr) {
      EXPECT_EQ(m.movie(), nullptr);
      EXPECT_NE(GetMoviesError(), noErr);
      continue;
    }
    ++opened;
    Exercise(m.movie());
  }
  // Most of the real movies are fine files.
  EXPECT_GT(opened, 55);
}

// The good files all parse: a refusal there is a parser fault, and the
// reason says which.
TEST(Corpus, RealMoviesParse) {
  int refused = 0;
  for (const std::string& path : CorpusFiles()) {
    if (path.find("/files/") == std::string::npos) continue;
    auto source = engine::FileByteSource::Open(path);
    ASSERT_TRUE(source) << path;
    engine::MovieModel model;
    const engine::ParseResult r = engine::ParseMovie(*source, &model);
    if (!r.ok()) {
      ++refused;
      ADD_FAILURE() << path << ": " << r.reason;
    }
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace vxqt::test

namespace vxqt::test {
namespace {

// Per track, the samples as ffprobe counts them (ffmpeg makes one stream per
// track), and their bytes wherever ffmpeg hands out the table's packets
// unchanged: one edit from media time 0, no sample past the file's end.
// Fragmented files are not read (their samples live in 'moof' atoms).
TEST(Corpus, TracksMatchFfprobe) {
  if (!std::filesystem::is_directory(VXQT_CORPUS_DIR)) GTEST_SKIP() << "no corpus at " << VXQT_CORPUS_DIR;
  QtSession qt;
  int compared = 0;
  for (const std::string& path : CorpusFiles()) {
    if (path.find("/files/") == std::string::npos) continue;
    auto source = engine::FileByteSource::Open(path);
    engine::MovieModel model;
    if (!source || !engine::ParseMovie(*source, &model).ok()) continue;
    // "index,value" lines of one ffprobe query. Packets that ffmpeg reads
    // short at the end of a file cut short are dropped: they are no whole
    // sample. `cut` gets the streams whose table goes on past the file's
    // end ("stream N, offset 0x...: partial file").
    auto query = [&path](const char* entries, std::map<int, bool>* cut = nullptr) {
      std::map<int, std::vector<int64_t>> values;
      bool ok = false;
      std::string err;
      const auto out = RunCapture({"ffprobe", "-v", "warning", "-fflags", "+discardcorrupt", "-show_entries", entries,
                                   "-of", "csv=p=0", path},
                                  &ok, &err);
      std::istringstream in(std::string(out.begin(), out.end()));
      std::string line;
      while (ok && std::getline(in, line)) {
        int index = 0;
        long long value = 0;
        if (sscanf(line.c_str(), "%d,%lld", &index, &value) == 2) values[index].push_back(value);
      }
      std::istringstream notes(err);
      while (cut && std::getline(notes, line)) {
        const size_t at = line.find("] stream ");
        int index = 0;
        if (at != std::string::npos && line.find(": partial file") != std::string::npos &&
            sscanf(line.c_str() + at, "] stream %d,", &index) == 1)
          (*cut)[index] = true;
      }
      return values;
    };
    std::map<int, bool> cut;
    const auto packetSizes = query("packet=stream_index,size", &cut);
    const auto streamFrames = query("stream=index,nb_frames");
    OpenedMovie m(path);
    ASSERT_EQ(m.newErr(), noErr) << path;
    for (int32_t i = 1; i <= GetMovieTrackCount(m.movie()); ++i) {
      const engine::TrackModel& track = model.tracks[static_cast<size_t>(i - 1)];
      if (!track.IsVideo() && !track.IsSound()) continue;
      if (!packetSizes.count(i - 1) || !streamFrames.count(i - 1) || track.samples.Count() == 0) continue;
      // A file cut short: its table still counts the samples past the end,
      // but the movie holds only the whole ones before the cut.
      const int64_t nbFrames = cut.count(i - 1) ? static_cast<int64_t>(packetSizes.at(i - 1).size())
                                                : streamFrames.at(i - 1).front();
      const int64_t packetCount = static_cast<int64_t>(packetSizes.at(i - 1).size());
      int64_t packetBytes = 0;
      for (int64_t v : packetSizes.at(i - 1)) packetBytes += v;
      if (track.IsVideo()) {
        EXPECT_EQ(static_cast<int64_t>(track.samples.Count()), nbFrames) << path << " track " << i;
      }
      // ffmpeg drops the samples an edit list leaves out; compare only tracks
      // shown whole.
      bool plain = track.edits.size() == 1 && track.edits[0].mediaTime == 0 &&
                   static_cast<__int128>(track.edits[0].movieDuration) * track.EffectiveMediaScale() >=
                       static_cast<__int128>(track.samples.mediaTotalDuration) * model.EffectiveTimeScale();
      for (size_t k = 0; k < track.samples.Count(); ++k)
        if (track.samples.offset[k] + track.samples.size[k] > source->Size()) plain = false;
      if (!plain || (track.IsVideo() && packetCount != nbFrames)) continue;
      Media media = GetTrackMedia(GetMovieIndTrack(m.movie(), i));
      Handle h = NewHandle(0);
      int64_t bytes = 0;
      TimeValue t = 0;
      for (int guard = 0; t < GetMediaDuration(media) && guard < 10000000; ++guard) {
        int32_t size = 0, n = 0;
        TimeValue sampleTime = 0, perSample = 0;
        const bool video = track.IsVideo();
        if (GetMediaSample(media, h, video ? 0 : 1 << 20, &size, t, &sampleTime, &perSample, nullptr, nullptr,
                           video ? 1 : 0, &n, nullptr) != noErr)
          break;
        bytes += size;
        t = sampleTime + std::max<TimeValue>(1, perSample * n);
      }
      DisposeHandle(h);
      EXPECT_EQ(bytes, packetBytes) << path << " track " << i;
      ++compared;
    }
  }
  EXPECT_GT(compared, 40);
}

}  // namespace
}  // namespace vxqt::test
