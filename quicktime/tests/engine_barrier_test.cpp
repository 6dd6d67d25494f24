// An exception inside the engine never reaches the caller: with every
// allocation of the process refused, the calls answer memFullErr (or their
// failure value) and say so where they keep their errors, and the engine
// works again once memory is back.
//
// The refusal comes from the allocator (testsupport/refusing_new.h), which
// throws while a NoMemory lives; the engine, loaded later, binds to it too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "testsupport/atom_builder.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/qt_session.h"
#include "testsupport/refusing_new.h"

namespace vxqt::test {
namespace {

std::string WriteSmallMovie() {
  TrackSpec t;
  t.handler = "vide";
  t.mediaTimeScale = 30;
  t.width = 64;
  t.height = 48;
  t.descriptions = {ImageEntry("raw ", 64, 48, 24)};
  for (int i = 0; i < 4; ++i) t.sizes.push_back(64 * 48 * 3);
  t.durations = {{4, 1}};
  MovieSpec spec;
  spec.timeScale = 600;
  spec.tracks = {t};
  return WriteTestFile("barrier_small.mov", BuildMovie(spec));
}

TEST(EngineBarrier, ThrownAllocationsBecomeMemFullErr) {
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  const std::string path = WriteSmallMovie();
  FSSpec spec{};
  std::string copy = path;
  ASSERT_EQ(NativePathNameToFSSpec(copy.data(), &spec, 0), noErr);
  int16_t ref = 0;
  ASSERT_EQ(OpenMovieFile(&spec, &ref, fsRdPerm), noErr);
  std::vector<uint8_t> pixels(64 * 48 * 4);
  const Rect bounds{0, 0, 48, 64};
  SoundComponentData in{};
  in.format = k16BitBigEndianFormat;
  in.numChannels = 1;
  in.sampleSize = 16;
  in.sampleRate = 22050u << 16;
  SoundComponentData out = in;
  out.format = k16BitLittleEndianFormat;

  {
    NoMemory refused;
    // Movie Toolbox: the answer and the movies error.
    Movie movie = nullptr;
    SetMovieTimeValue(nullptr, 0);  // leaves invalidMovie behind
    EXPECT_EQ(NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr), memFullErr);
    EXPECT_EQ(movie, nullptr);
    EXPECT_EQ(GetMoviesError(), memFullErr);
    // Memory Manager: the failure value and MemError.
    EXPECT_EQ(NewHandle(16), nullptr);
    EXPECT_EQ(MemError(), memFullErr);
    EXPECT_EQ(NewPtr(16), nullptr);
    EXPECT_EQ(MemError(), memFullErr);
    // The rest answer by their result alone.
    GWorldPtr world = nullptr;
    EXPECT_EQ(NewGWorldFromPtr(&world, k32BGRAPixelFormat, &bounds, nullptr, nullptr, 0,
                               reinterpret_cast<Ptr>(pixels.data()), 64 * 4),
              memFullErr);
    EXPECT_EQ(world, nullptr);
    SoundConverter sc = nullptr;
    EXPECT_EQ(SoundConverterOpen(&in, &out, &sc), memFullErr);
    EXPECT_EQ(sc, nullptr);
  }

  // Nothing was left half made: the same calls succeed now.
  Movie movie = nullptr;
  ASSERT_EQ(NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr), noErr);
  EXPECT_EQ(GetMovieTrackCount(movie), 1);
  Handle h = NewHandle(16);
  EXPECT_NE(h, nullptr);
  DisposeHandle(h);
  EXPECT_EQ(MemError(), noErr);
  SoundConverter sc = nullptr;
  ASSERT_EQ(SoundConverterOpen(&in, &out, &sc), noErr);
  EXPECT_EQ(SoundConverterClose(sc), noErr);
  DisposeMovie(movie);
  EXPECT_EQ(CloseMovieFile(ref), noErr);
}

}  // namespace
}  // namespace vxqt::test
