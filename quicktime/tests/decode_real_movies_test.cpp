// Shapes of movies that phones, cameras and tools write, built in code: a
// quarter turn without translation, several sound tracks (alternate groups,
// disabled tracks, more than the mix takes), sound shorter than the movie,
// tracks whose samples are not in the file, and a frame that starts inside
// an edit but after its last whole movie time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/track_specs.h"

namespace vxqt::decodetest {
namespace {

using test::MovieSpec;
using test::TrackSpec;

std::string Write(const std::string& name, const MovieSpec& spec) {
  return test::WriteTestFile(name, test::BuildMovie(spec));
}

std::vector<uint8_t> Constant16(size_t samples, int16_t value) {
  std::vector<uint8_t> d(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    d[2 * i] = uint8_t(uint16_t(value) & 0xFF);
    d[2 * i + 1] = uint8_t(uint16_t(value) >> 8);
  }
  return d;
}

int16_t SampleAt(const std::vector<uint8_t>& pcm, size_t i) { return int16_t(pcm[2 * i] | (pcm[2 * i + 1] << 8)); }

// --- The movie box -------------------------------------------------------------

TEST(MovieBoxAtOrigin, TurnedAndMirroredTracksAreBoxedFromZero) {
  struct Case {
    const char* name;
    int32_t a, b, c, d, tx, ty, w;  // the track's matrix, 16.16 (w 2.30)
    int16_t right, bottom;          // of a 320 × 240 track
  };
  constexpr int32_t k1 = 0x10000, kW = 0x40000000;
  const Case cases[] = {
      // What Android phones and ffmpeg write: a quarter turn, no translation.
      {"90 without translation", 0, k1, -k1, 0, 0, 0, kW, 240, 320},
      {"90 with translation", 0, k1, -k1, 0, 240 * k1, 0, kW, 240, 320},
      {"270 without translation", 0, -k1, k1, 0, 0, 0, kW, 240, 320},
      {"180 without translation", -k1, 0, 0, -k1, 0, 0, kW, 320, 240},
      {"mirrored", -k1, 0, 0, k1, 0, 0, kW, 320, 240},
      // jcodec's metaedit: a, b, c, d in whole units, w in 2.14.
      {"90 in whole units", 0, 1, -1, 0, 0, 0, 16384, 240, 320},
      {"scaled twice as wide", 2 * k1, 0, 0, k1, 0, 0, kW, 640, 240},
  };
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSpec v = test::RawVideoTrack(320, 240, 600, 1, 20);
    v.matrix.v[0] = c.a, v.matrix.v[1] = c.b, v.matrix.v[3] = c.c, v.matrix.v[4] = c.d;
    v.matrix.v[6] = c.tx, v.matrix.v[7] = c.ty, v.matrix.v[8] = c.w;
    MovieSpec spec;
    spec.tracks = {v};
    OpenedMovie movie(Write("real_box_" + std::to_string(n++) + ".mov", spec));
    ASSERT_TRUE(movie);
    Rect box{-1, -1, -1, -1};
    GetMovieBox(movie.movie(), &box);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.right, c.right);
    EXPECT_EQ(box.bottom, c.bottom);
  }
}

// Each quarter turn and mirror draws every pixel of the upright picture where
// the track's matrix takes its centre, in the box moved to the origin.
TEST(DrawTurned, EveryTurnAndMirrorPutsEachPixelWhereTheMatrixTakesIt) {
  struct Case {
    const char* name;
    int a, b, c, d;  // x' = a·x + c·y, y' = b·x + d·y, in whole units
  };
  const Case cases[] = {
      {"mirrored left to right", -1, 0, 0, 1},
      {"mirrored top to bottom", 1, 0, 0, -1},
      {"180", -1, 0, 0, -1},
      {"90", 0, 1, -1, 0},
      {"270", 0, -1, 1, 0},
      {"transposed", 0, 1, 1, 0},
      {"transposed and turned", 0, -1, -1, 0},
  };
  constexpr int kW = 64, kH = 48;  // not square, so a wrong turn cannot fit
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  auto movieWith = [](const std::string& name, int a, int b, int c, int d) {
    TrackSpec v = test::RawVideoTrack(kW, kH, 600, 1, 20);
    v.matrix.v[0] = a * 0x10000, v.matrix.v[1] = b * 0x10000, v.matrix.v[3] = c * 0x10000, v.matrix.v[4] = d * 0x10000;
    MovieSpec spec;
    spec.tracks = {v};
    return Write(name, spec);
  };
  OpenedMovie upright(movieWith("real_turn_upright.mov", 1, 0, 0, 1));
  ASSERT_TRUE(upright);
  Canvas plain(upright.movie());
  const std::vector<uint8_t> want = plain.DrawAt(0);
  ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](uint8_t v) { return v != 0; }));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedMovie movie(movieWith("real_turn_" + std::to_string(n++) + ".mov", c.a, c.b, c.c, c.d));
    ASSERT_TRUE(movie);
    Canvas canvas(movie.movie());
    const bool turned = c.a == 0;
    ASSERT_EQ(canvas.width(), turned ? kH : kW);
    ASSERT_EQ(canvas.height(), turned ? kW : kH);
    const std::vector<uint8_t>& got = canvas.DrawAt(0);
    // The box's corner nearest the origin, where the box is moved to.
    const int minX = std::min(0, c.a * kW) + std::min(0, c.c * kH);
    const int minY = std::min(0, c.b * kW) + std::min(0, c.d * kH);
    int wrong = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        // Twice the centre, so the mapping stays in whole numbers.
        const int cx = 2 * x + 1, cy = 2 * y + 1;
        const int ox = (c.a * cx + c.c * cy - 2 * minX) / 2, oy = (c.b * cx + c.d * cy - 2 * minY) / 2;
        const size_t at = (size_t(oy) * canvas.width() + ox) * 4, from = (size_t(y) * kW + x) * 4;
        if (std::memcmp(&got[at], &want[from], 4) != 0) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << kW * kH << " pixels";
  }
}

// --- Sound tracks ------------------------------------------------------------

// A stereo 16-bit track of `frames` frames at 8 kHz, every sample `value`.
TrackSpec ConstantSound(int16_t value, uint32_t frames = 8000, int16_t group = 0, bool enabled = true) {
  TrackSpec t = test::PcmSoundTrack(2, 8000, frames, Constant16(size_t(frames) * 2, value));
  t.alternateGroup = group;
  t.enabled = enabled;
  return t;
}

TEST(SoundTracks, EnabledTracksMixOnePerAlternateGroup) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  MovieSpec spec;
  spec.tracks = {ConstantSound(1000),          ConstantSound(2000, 8000, 1),
                 ConstantSound(4000, 8000, 1), ConstantSound(8000, 8000, 2, false),
                 ConstantSound(300, 8000, 3),  ConstantSound(20, 8000, 0)};
  OpenedMovie movie(Write("real_groups.mov", spec));
  ASSERT_TRUE(movie);
  const std::vector<uint8_t> pcm = ExtractS16(movie.movie(), 2);
  ASSERT_EQ(pcm.size(), 8000u * 4);
  // 1000 + 2000 (the first of group 1) + 300 (group 3) + 20; not the second
  // of group 1, nor the disabled track.
  for (size_t i = 0; i < pcm.size() / 2; ++i) ASSERT_EQ(SampleAt(pcm, i), 3320) << "sample " << i;
}

TEST(SoundTracks, TheMixClipsOnceAtTheEnd) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  MovieSpec spec;
  spec.tracks = {ConstantSound(30000), ConstantSound(30000), ConstantSound(-20000), ConstantSound(-20000)};
  OpenedMovie movie(Write("real_clip.mov", spec));
  ASSERT_TRUE(movie);
  std::vector<uint8_t> pcm = ExtractS16(movie.movie(), 2);
  ASSERT_EQ(pcm.size(), 8000u * 4);
  // Added up, then clipped once: not 32767 - 40000 as clipping each step would give.
  EXPECT_EQ(SampleAt(pcm, 0), 20000);
  MovieSpec loud;
  loud.tracks = {ConstantSound(30000), ConstantSound(30000)};
  OpenedMovie clipped(Write("real_clip_loud.mov", loud));
  ASSERT_TRUE(clipped);
  pcm = ExtractS16(clipped.movie(), 2);
  ASSERT_FALSE(pcm.empty());
  EXPECT_EQ(SampleAt(pcm, 0), 32767);
}

// Two 5.1 tracks mixed to stereo give exactly what each gives alone, added.
TEST(SoundTracks, SeveralSurroundTracksMixDownAsEachDoesAlone) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  auto surround = [](uint32_t seed) {
    std::vector<uint8_t> d(4800 * 6 * 2);
    uint32_t x = seed;
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
      x = x * 1664525u + 1013904223u;
      const int16_t s = int16_t(int32_t(x >> 16) % 6000 - 3000);  // quiet: no clipping in the sum
      d[i] = uint8_t(uint16_t(s) & 0xFF);
      d[i + 1] = uint8_t(uint16_t(s) >> 8);
    }
    return test::PcmSoundTrack(6, 48000, 4800, d);
  };
  std::vector<uint8_t> alone[2];
  for (int k = 0; k < 2; ++k) {
    MovieSpec one;
    one.tracks = {surround(uint32_t(k + 1))};
    OpenedMovie movie(Write("real_surround_" + std::to_string(k) + ".mov", one));
    ASSERT_TRUE(movie);
    alone[k] = ExtractS16(movie.movie(), 2);
    ASSERT_EQ(alone[k].size(), 4800u * 4);
  }
  MovieSpec both;
  both.tracks = {surround(1), surround(2)};
  OpenedMovie movie(Write("real_surround_both.mov", both));
  ASSERT_TRUE(movie);
  const std::vector<uint8_t> mixed = ExtractS16(movie.movie(), 2);
  ASSERT_EQ(mixed.size(), alone[0].size());
  for (size_t i = 0; i < mixed.size() / 2; ++i)
    ASSERT_EQ(SampleAt(mixed, i), SampleAt(alone[0], i) + SampleAt(alone[1], i)) << "sample " << i;
}

// The engine's debug text, which goes to VXQT_DEBUG=<file> (the engine has
// its own copy of the debug sink).
class DebugFile {
 public:
  DebugFile() : m_path(m_dir / "debug.txt") { setenv("VXQT_DEBUG", m_path.c_str(), 1); }
  ~DebugFile() { unsetenv("VXQT_DEBUG"); }
  std::string Text() const {
    std::ifstream in(m_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  test::TempDir m_dir;
  std::string m_path;
};

// A thousand copies of one track: sixteen are mixed, the rest are named in
// the debug text, and the movie opens and sounds like any other.
TEST(SoundTracks, AtMostSixteenAreMixed) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  MovieSpec spec;
  for (int k = 0; k < 1000; ++k) spec.tracks.push_back(ConstantSound(100, 800));
  OpenedMovie movie(Write("real_thousand.mov", spec));
  ASSERT_TRUE(movie);
  DebugFile debug;
  const std::vector<uint8_t> pcm = ExtractS16(movie.movie(), 2);
  ASSERT_EQ(pcm.size(), 800u * 4);
  EXPECT_EQ(SampleAt(pcm, 0), 1600);
  EXPECT_EQ(SampleAt(pcm, pcm.size() / 2 - 1), 1600);
  const std::string text = debug.Text();
  EXPECT_NE(text.find("sound tracks mixed (track ids): 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; 984 more not mixed"),
            std::string::npos)
      << text;
}

// A sound track shorter than the movie is followed by silence to the movie's
// end, and the end flag comes there.
TEST(SoundTracks, SoundRunsToTheMovieEnd) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  MovieSpec spec;
  spec.tracks = {test::RawVideoTrack(16, 16, 600, 4, 600), ConstantSound(1234)};
  OpenedMovie movie(Write("real_short_sound.mov", spec));
  ASSERT_TRUE(movie);
  ASSERT_EQ(GetMovieDuration(movie.movie()), 2400);
  const std::vector<uint8_t> pcm = ExtractS16(movie.movie(), 2);
  ASSERT_EQ(pcm.size(), 4u * 8000 * 4);
  for (size_t i = 0; i < pcm.size() / 2; ++i) ASSERT_EQ(SampleAt(pcm, i), i < 8000 * 2 ? 1234 : 0) << "sample " << i;

  // One call for it all: every frame, and the end flag with the last.
  MovieAudioExtractionRef x = nullptr;
  ASSERT_EQ(MovieAudioExtractionBegin(movie.movie(), 0, &x), noErr);
  std::vector<uint8_t> block(5u * 8000 * 4);
  uint32_t frames = 5 * 8000, flags = 0;
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, uint32_t(block.size()), block.data()};
  AudioStreamBasicDescription d{};
  ASSERT_EQ(MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                            kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription,
                                            sizeof d, &d, nullptr),
            noErr);
  ASSERT_EQ(d.mBytesPerFrame, 4u);
  frames = 3 * 8000;
  EXPECT_EQ(MovieAudioExtractionFillBuffer(x, &frames, &list, &flags), noErr);
  EXPECT_EQ(frames, 3u * 8000);
  EXPECT_EQ(flags & kQTMovieAudioExtractionComplete, 0u) << "the end flag before the movie's end";
  frames = 2 * 8000;
  list.mBuffers[0].mDataByteSize = uint32_t(block.size());
  EXPECT_EQ(MovieAudioExtractionFillBuffer(x, &frames, &list, &flags), noErr);
  EXPECT_EQ(frames, 8000u);
  EXPECT_NE(flags & kQTMovieAudioExtractionComplete, 0u);
  MovieAudioExtractionEnd(x);
}

// --- Samples that are not in the file ---------------------------------------------

TEST(SamplesOutsideTheFile, SuchTracksPlayNothing) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  struct Case {
    const char* name;
    bool headerOnly;  // the file ends with the movie atom: every offset lies past its end
    bool external;    // the media are in another file
    bool playable;
  };
  const Case cases[] = {
      {"whole", false, false, true}, {"header only", true, false, false}, {"media elsewhere", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieSpec spec;
    spec.moovFirst = true;
    spec.tracks = {test::RawVideoTrack(16, 16, 600, 4, 150), ConstantSound(500)};
    if (c.external)
      for (TrackSpec& t : spec.tracks) t.drefEntries = {test::DrefUrl("file:///elsewhere/movie.mov")};
    std::vector<uint8_t> bytes = test::BuildMovie(spec);
    if (c.headerOnly) {
      // Top-level atoms up to and with 'moov'.
      size_t at = 0;
      while (at + 8 <= bytes.size()) {
        const size_t size =
            size_t(bytes[at]) << 24 | size_t(bytes[at + 1]) << 16 | size_t(bytes[at + 2]) << 8 | bytes[at + 3];
        ASSERT_GE(size, 8u);
        at += size;
        if (std::memcmp(&bytes[at - size + 4], "moov", 4) == 0) break;
      }
      bytes.resize(at);
    }
    OpenedMovie movie(test::WriteTestFile(std::string("real_outside_") + c.name + ".mov", bytes));
    ASSERT_TRUE(movie);
    for (int32_t k = 1; k <= 2; ++k)
      EXPECT_EQ(GetTrackStatus(GetMovieIndTrack(movie.movie(), k)), c.playable ? noErr : couldNotResolveDataRef);
    MovieAudioExtractionRef x = nullptr;
    EXPECT_EQ(MovieAudioExtractionBegin(movie.movie(), 0, &x), c.playable ? noErr : cantFindHandler);
    if (x) MovieAudioExtractionEnd(x);
  }
}

// --- Edits ------------------------------------------------------------------------

// Three frames of 512 units at 12,288 per second in an edit of 84 ms: the
// third starts at 83.3 ms, inside the edit, but its first whole movie time
// (84) is the edit's end. It is still shown, there.
TEST(Edits, AFrameStartingInsideAnEditIsShownAtItsEnd) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  TrackSpec v = test::RawVideoTrack(2, 2, 12288, 3, 512);
  for (uint8_t frame = 0; frame < 3; ++frame)
    for (int p = 0; p < 4; ++p) v.data.insert(v.data.end(), {uint8_t(40 + 80 * frame), 0, 0});
  v.edits = {{84, 0}};
  MovieSpec spec;
  spec.timeScale = 1000;
  spec.duration = 100;
  spec.tracks = {v};
  OpenedMovie movie(Write("real_edit_end.mov", spec));
  ASSERT_TRUE(movie);
  EXPECT_EQ(VideoTimes(movie.movie()), (std::vector<TimeValue>{0, 42, 84}));
  Canvas canvas(movie.movie());
  for (TimeValue t : {0, 42, 84}) {
    SCOPED_TRACE(t);
    const std::vector<uint8_t>& px = canvas.DrawAt(t);
    EXPECT_EQ(px[2], 40 + 80 * (t / 42));  // red of that frame (BGRA)
  }
}

}  // namespace
}  // namespace vxqt::decodetest
