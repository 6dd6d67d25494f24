// The sound track chosen by id: it is the one of its alternate group that
// plays, on the extraction and on the converter alike, from the next open
// on; an id that names no sound track of the movie is refused, or dropped
// at the open when it was set before one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "movie/tests/movie_fixture.h"
#include "platform/com.h"

namespace vxqt::movie_test {
namespace {

constexpr uint32_t kRate = 8000;

// A second of stereo PCM of one constant byte, so the sound tells the
// tracks apart.
test::TrackSpec Level(uint8_t level, int16_t group, bool enabled = true) {
  test::TrackSpec t = PcmSoundTrack(2, kRate, kRate, std::vector<uint8_t>(size_t(kRate) * 4, level));
  t.alternateGroup = group;
  t.enabled = enabled;
  return t;
}

// Video (id 1), then sound tracks 2 and 3 in alternate group 1, track 3
// disabled in the file.
std::string GroupMovie() {
  test::MovieSpec spec;
  spec.tracks = {RawVideoTrack(8, 8, 600, 10, 60), Level(0x11, 1), Level(0x22, 1, false)};
  return test::WriteTestFile("sound_track_choice.mov", test::BuildMovie(spec));
}

int32_t Choice(CQTMovie* movie) {
  int32_t id = -1;
  EXPECT_EQ(movie->GetProperty(QTSRC_PROP_SOUND_TRACK, &id), S_OK);
  return id;
}

// The bytes heard, all one level (0 when they are not).
uint8_t Heard(CQTMovie* movie) {
  const AudioRun run = ReadAllAudio(movie);
  EXPECT_EQ(run.bytes.size(), size_t(kRate) * 4);
  if (run.bytes.empty()) return 0;
  const uint8_t first = run.bytes[0];
  return std::all_of(run.bytes.begin(), run.bytes.end(), [first](uint8_t b) { return b == first; }) ? first : 0;
}

// The track table's line for track `id`.
std::string TableLine(CQTMovie* movie, int32_t id) {
  char* text = nullptr;
  if (movie->GetProperty(QTSRC_PROP_TRACKS, &text) != S_OK || text == nullptr) return {};
  const std::string table = text;
  CoTaskMemFree(text);
  const std::string key = "\tid=" + std::to_string(id) + "\t";
  const size_t at = table.find(key);
  if (at == std::string::npos) return {};
  const size_t begin = table.rfind('\n', at), end = table.find('\n', at);
  return table.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

class SoundTrackChoice : public testing::TestWithParam<bool> {};

TEST_P(SoundTrackChoice, PlaysTheChosenTrackOfTheGroupFromTheNextOpen) {
  const bool converter = GetParam();
  ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", converter ? "0" : "1");
  const std::string path = GroupMovie();
  MoviePtr movie = OpenMovie(path);
  ASSERT_TRUE(movie && movie->HasAudio());
  ASSERT_EQ(movie->GetState()->m_bConverterAudio != 0, converter);
  EXPECT_EQ(Choice(movie.get()), 0);
  EXPECT_EQ(Heard(movie.get()), 0x11) << "the group's first enabled track, without a choice";

  // The choice waits for the next open, then the disabled track 3 plays in
  // place of track 2, and the table says so.
  int32_t id = 3;
  ASSERT_EQ(movie->SetProperty(QTSRC_PROP_SOUND_TRACK, &id), S_OK);
  EXPECT_EQ(Choice(movie.get()), 3);
  const std::u16string wide = Wide(path);
  ASSERT_EQ(movie->Open(wide.c_str()), S_OK);
  ASSERT_TRUE(movie->HasAudio());
  EXPECT_EQ(Heard(movie.get()), 0x22);
  EXPECT_NE(TableLine(movie.get(), 3).find("\tenabled=1\t"), std::string::npos) << TableLine(movie.get(), 3);
  EXPECT_NE(TableLine(movie.get(), 3).find("\tpin=Audio Output\t"), std::string::npos);
  EXPECT_NE(TableLine(movie.get(), 2).find("\tenabled=0\t"), std::string::npos) << TableLine(movie.get(), 2);
  EXPECT_NE(TableLine(movie.get(), 2).find("\tpin=\t"), std::string::npos);

  // It carries over to a later open; and back to track 2.
  ASSERT_EQ(movie->Open(wide.c_str()), S_OK);
  EXPECT_EQ(Heard(movie.get()), 0x22);
  id = 2;
  ASSERT_EQ(movie->SetProperty(QTSRC_PROP_SOUND_TRACK, &id), S_OK);
  ASSERT_EQ(movie->Open(wide.c_str()), S_OK);
  EXPECT_EQ(Heard(movie.get()), 0x11);
}

TEST_P(SoundTrackChoice, RefusesAnIdThatIsNoSoundTrackAndDropsOneSetBeforeTheOpen) {
  const bool converter = GetParam();
  ScopedEnv extraction("VXQT_AUDIO_EXTRACTION", converter ? "0" : "1");
  const std::string path = GroupMovie();
  {
    MoviePtr movie = OpenMovie(path);
    ASSERT_TRUE(movie && movie->HasAudio());
    int32_t id = 3;
    ASSERT_EQ(movie->SetProperty(QTSRC_PROP_SOUND_TRACK, &id), S_OK);
    // The video track, a track the movie does not have, a negative id.
    for (int32_t bad : {1, 4, 99, -1}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(movie->SetProperty(QTSRC_PROP_SOUND_TRACK, &bad), E_INVALIDARG);
      EXPECT_EQ(Choice(movie.get()), 3) << "a refused id changes nothing";
    }
    EXPECT_EQ(movie->SetProperty(QTSRC_PROP_SOUND_TRACK, nullptr), E_FAIL);
    id = 0;
    EXPECT_EQ(movie->SetProperty(QTSRC_PROP_SOUND_TRACK, &id), S_OK);
    EXPECT_EQ(Choice(movie.get()), 0);
  }
  // Before an open the id cannot be checked: the open drops one the movie
  // has no sound track for and plays the movie's own choice.
  test::UseBuildEngine();
  MoviePtr movie(CQTMovie::Create());
  ASSERT_TRUE(movie);
  int32_t id = 1;
  ASSERT_EQ(movie->SetProperty(QTSRC_PROP_SOUND_TRACK, &id), S_OK);
  const std::u16string wide = Wide(path);
  ASSERT_EQ(movie->Open(wide.c_str()), S_OK);
  ASSERT_TRUE(movie->HasAudio());
  EXPECT_EQ(Choice(movie.get()), 0);
  EXPECT_EQ(Heard(movie.get()), 0x11);
}

INSTANTIATE_TEST_SUITE_P(Paths, SoundTrackChoice, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "converter" : "extraction");
                         });

}  // namespace
}  // namespace vxqt::movie_test
