// Sound whose sample entry holds only placeholders: AC-3 5.1 in an ISO
// file says two channels in its entry and six in its 'dac3'. The movie
// object sets up the six channels with the mix-down off, two with it on, and
// property 2 reports six either way.
#include <gtest/gtest.h>

#include <cstring>

#include "movie/tests/movie_fixture.h"

namespace vxqt::movie_test {
namespace {

std::string Ac3Surround() {
  return test::MakeMovie("movie_ac3_5_1.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1.5:sample_rate=48000",
                                               "-ac", "6", "-c:a", "ac3"});
}

WAVEFORMATEX SourceFormat(CQTMovie* movie) {
  WAVEFORMATEX format;
  std::memset(&format, 0xCC, sizeof format);
  EXPECT_EQ(movie->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, &format), S_OK);
  return format;
}

TEST(SoundFromConfiguration, Ac3SurroundGivesSixChannels) {
  const std::string path = Ac3Surround();
  ASSERT_FALSE(path.empty());
  for (int32_t downmix : {0, 1}) {
    SCOPED_TRACE(downmix);
    HRESULT hr = E_UNEXPECTED;
    MoviePtr movie = OpenMovie(path, &hr, downmix);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(movie->HasAudio());
    EXPECT_EQ(movie->GetState()->m_channels, downmix ? 2 : 6);
    const WAVEFORMATEX source = SourceFormat(movie.get());
    EXPECT_EQ(source.nChannels, 6);
    EXPECT_EQ(source.nSamplesPerSec, 48000u);
  }
}

}  // namespace
}  // namespace vxqt::movie_test
