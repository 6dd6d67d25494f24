// Every channel layout ffmpeg writes, each channel a tone of its own, through
// the extraction path: without the mix-down every channel comes out once, in
// the order of the mask's bits (WAVE order) under a mask naming one speaker a
// channel; with it, the stereo mix is ffmpeg's own.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>

#include "movie/tests/movie_fixture.h"

namespace vxqt::movie_test {
namespace {

struct LayoutCase {
  const char* name;    // ffmpeg's layout name
  std::vector<int> out;  // the stored channel of each output channel
  uint32_t mask;
  // Where ffmpeg reads the file's tag otherwise than QuickTime defines it:
  // the QuickTime meaning of the stored channels, in ffmpeg's terms.
  const char* quickTimeMeaning = nullptr;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// "quad(side)" → "quad_side", "5.1" → "5p1".
std::string Identifier(const std::string& layout) {
  std::string name;
  for (char ch : layout) {
    if (ch == '(') name += '_';
    else if (ch == '.') name += 'p';
    else if (ch != ')') name += ch;
  }
  return name;
}

// A tone a channel, 0.6 s at 48 kHz, stored as ffmpeg orders the layout.
std::string ToneMovie(const LayoutCase& c) {
  std::string expression;
  for (size_t i = 0; i < c.out.size(); ++i) {
    if (i > 0) expression += '|';
    expression += "0.5*sin(" + std::to_string(300 + 137 * i) + "*2*PI*t)";
  }
  return test::MakeMovie("movie_layout_" + Identifier(c.name) + ".mov", {"-f", "lavfi", "-i",
                                            "aevalsrc=" + expression + ":s=48000:d=0.6:c=" + std::string(c.name),
                                            "-c:a", "pcm_s16le"});
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, EveryChannelOnceInWaveOrder) {
  const LayoutCase& c = GetParam();
  const std::string path = ToneMovie(c);
  ASSERT_FALSE(path.empty());
  const int n = static_cast<int>(c.out.size());
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr, /*downmix=*/0);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(movie->HasAudio());
  const QTMovieState& s = *movie->GetState();
  ASSERT_EQ(s.m_channels, n);
  EXPECT_EQ(s.m_channelMask, c.mask);
  EXPECT_EQ(std::popcount(s.m_channelMask), n);

  // The stored channels, as ffmpeg decodes them (PCM: exactly as stored).
  const std::vector<int16_t> stored = Samples(test::DecodeS16(path));
  const std::vector<int16_t> got = Samples(ReadAllAudio(movie.get()).bytes);
  ASSERT_EQ(got.size(), stored.size());
  const size_t frames = stored.size() / static_cast<size_t>(n);
  ASSERT_GT(frames, 20000u);
  auto channel = [&](const std::vector<int16_t>& v, int k) {
    std::vector<int16_t> one(frames);
    for (size_t f = 0; f < frames; ++f) one[f] = v[f * static_cast<size_t>(n) + static_cast<size_t>(k)];
    return one;
  };
  for (int k = 0; k < n; ++k) {
    // The tones are distinct, so a channel delivered twice or lost shows.
    for (int j = 0; j < k; ++j) ASSERT_NE(channel(stored, j), channel(stored, k));
    EXPECT_TRUE(channel(got, k) == channel(stored, c.out[static_cast<size_t>(k)])) << "output channel " << k;
  }
}

TEST_P(Layouts, MixDownIsFfmpegsStereo) {
  const LayoutCase& c = GetParam();
  const std::string path = ToneMovie(c);
  ASSERT_FALSE(path.empty());
  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr, /*downmix=*/1);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(movie->GetState()->m_channels, 2);
  std::vector<std::string> relabel;
  if (c.quickTimeMeaning != nullptr) {
    std::string map;
    for (size_t i = 0; i < c.out.size(); ++i) map += (i > 0 ? "|" : "") + std::to_string(i);
    relabel = {"-af", "channelmap=map=" + map + ":channel_layout=" + c.quickTimeMeaning};
  }
  const std::vector<int16_t> want = Samples(test::DecodeS16(path, 2, relabel));
  const std::vector<int16_t> got = Samples(ReadAllAudio(movie.get()).bytes);
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
  EXPECT_LE(worst, 1);
}

// Six channels whose labels name no speaker (ffmpeg cannot write such a
// layout): each channel is the next speaker of the six-speaker order, so they
// come out as stored under a mask of six speakers.
TEST(Layouts, SixDiscreteChannelsComeOutAsStored) {
  constexpr int kChannels = 6;
  constexpr uint32_t kRate = 48000, kFrames = 28800;
  std::vector<uint8_t> data;
  for (uint32_t f = 0; f < kFrames; ++f) {
    for (int c = 0; c < kChannels; ++c) {
      const auto v = static_cast<int16_t>(16000 * std::sin(2 * M_PI * (300 + 137 * c) * f / kRate));
      data.insert(data.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)});
    }
  }
  std::vector<test::ChannelDesc> discrete;
  for (int c = 0; c < kChannels; ++c) discrete.push_back({kAudioChannelLabel_Discrete_0 + static_cast<uint32_t>(c)});
  test::MovieSpec spec;
  spec.tracks = {PcmSoundTrack(kChannels, kRate, kFrames, data,
                               {test::Chan(kAudioChannelLayoutTag_UseChannelDescriptions, 0, discrete)})};
  const std::string path = test::WriteTestFile("movie_layout_discrete_6.mov", test::BuildMovie(spec));

  HRESULT hr = E_UNEXPECTED;
  MoviePtr movie = OpenMovie(path, &hr, /*downmix=*/0);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(movie->GetState()->m_channels, kChannels);
  EXPECT_EQ(movie->GetState()->m_channelMask, 0x3Fu);
  EXPECT_TRUE(ReadAllAudio(movie.get()).bytes == data);

  // Mixed down as ffmpeg mixes six channels it knows nothing more of.
  movie = OpenMovie(path, &hr, /*downmix=*/1);
  ASSERT_EQ(hr, S_OK);
  const std::vector<int16_t> want = Samples(test::DecodeS16(path, 2));
  const std::vector<int16_t> got = Samples(ReadAllAudio(movie.get()).bytes);
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
  EXPECT_LE(worst, 1);
}

// What ffmpeg writes for each layout ('chan' tag or bitmap) and what the
// labels make of it: the fixed four-to-six-speaker sets keep the surrounds
// on the back bits; 7.1's surrounds sit beside its rear pair, on the sides.
INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, Layouts,
    testing::Values(LayoutCase{"3.0", {0, 1, 2}, 0x7},                            // MPEG 3.0 A: L R C
                    LayoutCase{"3.1", {0, 1, 2, 3}, 0xF},                         // L R C LFE
                    LayoutCase{"4.0", {0, 1, 2, 3}, 0x107},                       // L R C Cs
                    LayoutCase{"quad", {0, 1, 2, 3}, 0x33},                       // quadraphonic
                    LayoutCase{"quad(side)", {0, 1, 2, 3}, 0x603},                // L R Lsd Rsd
                    LayoutCase{"4.1", {0, 1, 2, 3, 4}, 0x10F},                    // L R C LFE Cs
                    LayoutCase{"5.0", {0, 1, 2, 3, 4}, 0x37},                     // L R C Ls Rs
                    LayoutCase{"5.0(side)", {0, 1, 2, 3, 4}, 0x37},               // MPEG 5.0 A
                    LayoutCase{"5.1", {0, 1, 2, 3, 4, 5}, 0x3F},                  // L R C LFE Ls Rs
                    LayoutCase{"5.1(side)", {0, 1, 2, 3, 4, 5}, 0x3F},            // MPEG 5.1 A
                    LayoutCase{"6.0", {0, 1, 2, 3, 4, 5}, 0x707},                 // L R C Cs Lsd Rsd
                    LayoutCase{"6.0(front)", {0, 1, 2, 3, 4, 5}, 0x6C3},          // L R Lc Rc Lsd Rsd
                    LayoutCase{"hexagonal", {0, 1, 2, 3, 4, 5}, 0x137},           // L R C Ls Rs Cs
                    // ffmpeg stores its 6.1 (back centre fifth) under MPEG 6.1 A,
                    // which QuickTime defines as L R C LFE Ls Rs Cs.
                    LayoutCase{"6.1", {0, 1, 2, 3, 4, 5, 6}, 0x13F, "FL+FR+FC+LFE+BL+BR+BC"},
                    LayoutCase{"7.0", {0, 1, 2, 3, 4, 5, 6}, 0x637},              // L R C Ls Rs Lsd Rsd
                    LayoutCase{"7.1", {0, 1, 2, 3, 6, 7, 4, 5}, 0x63F},           // MPEG 7.1 C
                    LayoutCase{"7.1(wide)", {0, 1, 2, 3, 4, 5, 6, 7}, 0xFF}),     // L R C LFE Ls Rs Lc Rc
    [](const testing::TestParamInfo<LayoutCase>& info) { return Identifier(info.param.name); });

}  // namespace
}  // namespace vxqt::movie_test
