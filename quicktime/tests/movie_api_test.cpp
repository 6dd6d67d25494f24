// The movie calls through the client and the real engine, on movies built in
// code: facts, boxes, descriptions, next-interesting times through edits,
// GetMediaSample, data references, handles and threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "testsupport/qt_session.h"
#include "testsupport/atom_builder.h"
#include "testsupport/ffmpeg_fixture.h"

namespace vxqt::test {
namespace {

// The next-interesting-time chain of the video tracks from `from` on, as the
// movie object walks it (each call starts at the previous answer).
std::vector<TimeValue> VideoTimes(Movie movie, TimeValue from, int limit = 100, Fixed rate = 0x10000) {
  // The answers include the closing -1, because each one is stored before the sign is checked.
  // Expected lists therefore end in -1, unless limit cuts the chain first.
  std::vector<TimeValue> times;
  const OSType vide = VideoMediaType;
  TimeValue t = from;
  for (int k = 0; k < limit; ++k) {
    TimeValue next = 0;
    // The search runs without nextTimeEdgeOK, so a sample that starts exactly at t does not count.
    // That is what moves the chain on when t is set to the previous answer.
    GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &vide, t, rate, &next, nullptr);
    times.push_back(next);
    if (next < 0) break;
    t = next;
  }
  return times;
}

// A plain video track that the tests then adjust field by field. The duration is in media units
// for each sample, so Video(600, 6, 20) is six frames of 20 units, 120 in all. The frame size,
// sample sizes and description agree with each other, so a test that changes one of them decides
// whether the others still fit.
TrackSpec Video(uint32_t mediaScale, uint32_t count, int32_t duration) {
  TrackSpec t;
  t.handler = "vide";
  t.mediaTimeScale = mediaScale;
  t.width = 64;
  t.height = 48;
  t.descriptions = {ImageEntry("raw ", 64, 48, 24)};
  // Each frame is 64 * 48 * 3 = 9216 bytes. FileCutShort repeats this product to work out where to
  // cut, so the two must change together.
  for (uint32_t i = 0; i < count; ++i) t.sizes.push_back(64 * 48 * 3);
  t.durations = {{count, duration}};
  return t;
}

// Builds the movie, writes it and returns the path to open. When data is given it receives the
// sample bytes track by track, and tests compare data[0] with what GetMediaSample returns for the
// first track. File names must differ between movies that are in use at the same time.
std::string Write(const std::string& name, const MovieSpec& spec,
                  std::vector<std::vector<uint8_t>>* data = nullptr) {
  return WriteTestFile(name, BuildMovie(spec, data));
}

class MovieApi : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so the session exists before the test body
  // starts. It is destroyed only after the body's locals, including any OpenedMovie, have gone.
  QtSession m_qt;
};

// Reads the facts of one video and one sound track back through the calls, after opening the
// written file. Output variables start with values that differ from the expected ones, so a call
// that wrote nothing would fail.
TEST_F(MovieApi, FactsOfABuiltMovie) {
  MovieSpec spec;
  spec.timeScale = 600;
  spec.tracks = {Video(30, 12, 1)};
  TrackSpec sound;
  sound.handler = "soun";
  sound.mediaTimeScale = 22050;
  sound.descriptions = {SoundEntry("twos", SoundEntryFields{})};
  sound.constantSize = 4;
  // 22050 / 5 is 4410 frames, a fifth of a second or 120 movie units. The video lasts 12 / 30 s,
  // which is 240 units, so the movie duration checked below has to come from the longer track.
  sound.constantCount = 22050 / 5;
  sound.durations = {{22050 / 5, 1}};
  sound.samplesPerChunk = 1000;
  spec.tracks.push_back(sound);
  OpenedMovie m(Write("api_facts.mov", spec));
  ASSERT_EQ(m.newErr(), noErr);
  EXPECT_EQ(GetMovieTimeScale(m.movie()), 600);
  EXPECT_EQ(GetMovieDuration(m.movie()), 240);  // 12 frames at 30 fps
  EXPECT_EQ(GetMoviesError(), noErr);
  ASSERT_EQ(GetMovieTrackCount(m.movie()), 2);
  // Track indexes start at 1, so with two tracks both 0 and 3 are out of range. The call returns
  // null, and the reason is available only through GetMoviesError.
  EXPECT_EQ(GetMovieIndTrack(m.movie(), 0), nullptr);
  EXPECT_EQ(GetMoviesError(), badTrackIndex);
  EXPECT_EQ(GetMovieIndTrack(m.movie(), 3), nullptr);
  Rect box{1, 1, 1, 1};
  GetMovieBox(m.movie(), &box);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.bottom, 48);
  EXPECT_EQ(box.right, 64);

  Media video = m.FirstMedia(VideoMediaType);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(GetMediaTimeScale(video), 30);
  EXPECT_EQ(GetMediaDuration(video), 12);
  OSType type = 0, maker = 0;
  unsigned char name[256] = {0};
  GetMediaHandlerDescription(video, &type, name, &maker);
  EXPECT_EQ(type, VideoMediaType);
  EXPECT_EQ(maker, VXQT_FOUR_CC('a', 'p', 'p', 'l'));
  // The name is a Pascal string: the first byte holds the length and the text starts at name + 1,
  // with no terminating zero to rely on.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "vide handler");

  Media audio = m.FirstMedia(SoundMediaType);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(GetMediaTimeScale(audio), 22050);
  EXPECT_EQ(GetMediaDuration(audio), 22050 / 5);
  ASSERT_EQ(GetMediaSampleDescriptionCount(audio), 1);
}

// The description comes out byte for byte, big-endian, extensions included.
TEST_F(MovieApi, SampleDescriptionsAreTheFileBytes) {
  MovieSpec spec;
  TrackSpec v = Video(600, 2, 300);
  v.descriptions = {ImageEntry("jpeg", 640, 360, 24, {Atom("fiel").U8(1).U8(0)}),
                    ImageEntry("raw ", 16, 8, 32)};
  // Each run gives the first chunk, the samples per chunk and the description index. Sample 1 lies
  // in chunk 1 with the jpeg description and sample 2 in chunk 2 with the raw one, so both
  // descriptions are in use.
  v.chunkRuns = {{1, 1, 1}, {2, 1, 2}};
  TrackSpec a;
  a.handler = "soun";
  a.mediaTimeScale = 44100;
  SoundEntryFields f;
  f.channels = 6;
  f.sampleSize = 24;
  f.sampleRate = 11127.27;
  a.descriptions = {SoundEntry("in24", f, {Chan(0x790006)})};
  // One frame is 6 channels of 24 bits, 6 * 3 = 18 bytes.
  a.constantSize = 18;
  a.constantCount = 100;
  a.durations = {{100, 1}};
  a.samplesPerChunk = 100;
  spec.tracks = {v, a};
  OpenedMovie m(Write("api_descriptions.mov", spec));
  ASSERT_EQ(m.newErr(), noErr);

  Media video = m.FirstMedia(VideoMediaType);
  ASSERT_EQ(GetMediaSampleDescriptionCount(video), 2);
  // Four bytes are far too few for a description, so the call has to resize the handle itself. The
  // size check below proves that it did.
  Handle h = NewHandle(4);
  GetMediaSampleDescription(video, 1, reinterpret_cast<SampleDescriptionHandle>(h));
  ASSERT_EQ(GetMoviesError(), noErr);
  const auto expected = v.descriptions[0].Build();
  ASSERT_EQ(static_cast<size_t>(GetHandleSize(h)), expected.size());
  EXPECT_EQ(0, std::memcmp(*h, expected.data(), expected.size()));
  auto* image = reinterpret_cast<ImageDescription*>(*h);
  // The handle holds the file's big-endian bytes, so every field must go through a BtoN conversion
  // before it is compared. The first field is the description's own size and has to match the
  // handle's size.
  EXPECT_EQ(EndianS32_BtoN(image->idSize), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(EndianU32_BtoN(image->cType), VXQT_FOUR_CC('j', 'p', 'e', 'g'));
  EXPECT_EQ(EndianS16_BtoN(image->width), 640);
  EXPECT_EQ(EndianS16_BtoN(image->height), 360);
  EXPECT_EQ(EndianS16_BtoN(image->depth), 24);
  GetMediaSampleDescription(video, 2, reinterpret_cast<SampleDescriptionHandle>(h));
  EXPECT_EQ(EndianS16_BtoN(reinterpret_cast<ImageDescription*>(*h)->width), 16);
  // Description indexes run from 1 to the count, here 2, so 3 is the first one past the end. The
  // same handle is used again for the sound description afterwards.
  GetMediaSampleDescription(video, 3, reinterpret_cast<SampleDescriptionHandle>(h));
  EXPECT_EQ(GetMoviesError(), invalidSampleDescIndex);

  Media audio = m.FirstMedia(SoundMediaType);
  GetMediaSampleDescription(audio, 1, reinterpret_cast<SampleDescriptionHandle>(h));
  auto* sound = reinterpret_cast<SoundDescription*>(*h);
  EXPECT_EQ(EndianU32_BtoN(sound->dataFormat), VXQT_FOUR_CC('i', 'n', '2', '4'));
  EXPECT_EQ(EndianS16_BtoN(sound->numChannels), 6);
  EXPECT_EQ(EndianS16_BtoN(sound->sampleSize), 24);
  // The rate is 16.16 fixed point, rounded to the nearest step: 11127.27 * 65536 is 729236766.72,
  // and adding 0.5 before the cast gives 729236767 instead of 729236766. The upper 16 bits are the
  // whole rate, 11127.
  EXPECT_EQ(EndianU32_BtoN(sound->sampleRate), static_cast<uint32_t>(11127.27 * 65536 + 0.5));
  EXPECT_EQ(EndianU32_BtoN(sound->sampleRate) >> 16, 11127u);
  EXPECT_EQ(static_cast<size_t>(GetHandleSize(h)), a.descriptions[0].BuiltSize());
  DisposeHandle(h);
}

// A track with an empty description table does not stop the movie from opening. The count is 0,
// index 1 is already out of range, and the failed call leaves the caller's handle at its 4 bytes.
TEST_F(MovieApi, TrackWithoutSampleDescriptions) {
  MovieSpec spec;
  spec.tracks = {Video(600, 3, 20)};
  spec.tracks[0].descriptions.clear();
  OpenedMovie m(Write("api_nodesc.mov", spec));
  ASSERT_EQ(m.newErr(), noErr);
  Media media = GetTrackMedia(GetMovieIndTrack(m.movie(), 1));
  EXPECT_EQ(GetMediaSampleDescriptionCount(media), 0);
  Handle h = NewHandle(4);
  GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(h));
  EXPECT_EQ(GetMoviesError(), invalidSampleDescIndex);
  EXPECT_EQ(GetHandleSize(h), 4);
  DisposeHandle(h);
}

// Next-interesting times: the display starts through the edits, -1 after
// the last; rate 1 and rate 0 search forward alike.
TEST_F(MovieApi, NextInterestingTimes) {
  // One movie and the full chain of answers expected from time `from`, with the closing -1
  // included. The spec starts out empty, and each block below fills it before the case is stored.
  struct Case {
    const char* name;
    MovieSpec spec;
    TimeValue from;
    std::vector<TimeValue> times;
  };
  std::vector<Case> cases;
  {
    // The first answer is 20 and not 0, since the frame at 0 starts at the search time and not
    // after it.
    Case c{"600 units, a frame every 20", {}, 0, {20, 40, 60, 80, 100, -1}};
    c.spec.tracks = {Video(600, 6, 20)};
    cases.push_back(c);
  }
  {
    // Media at 30000 units, 1001 per frame; movie time rounds up so each
    // answer maps back into the new frame.
    Case c{"29.97 fps in a 600 movie", {}, 0, {21, 41, 61, -1}};
    // Frame 1 starts at 1001 / 30000 * 600 = 20.02 and is reported as 21; frames 2 and 3, at 40.04
    // and 60.06, become 41 and 61. Rounding down to 20 would land on media time 1000, which still
    // belongs to frame 0.
    c.spec.tracks = {Video(30000, 4, 1001)};
    cases.push_back(c);
  }
  {
    // A 29.97 fps movie whose own time scale is 2997.
    Case c{"2997 units, a frame every 100", {}, 0, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, -1}};
    c.spec.timeScale = 2997;
    c.spec.tracks = {Video(2997, 12, 100)};
    cases.push_back(c);
  }
  {
    Case c{"1 fps", {}, 0, {600, 1200, 1800, 2400, -1}};
    // One media unit is a whole second, so each step in the media is 600 movie units.
    c.spec.tracks = {Video(1, 5, 1)};
    cases.push_back(c);
  }
  {
    // An empty edit of 300, then the media from media time 120 on for 300.
    Case c{"empty edit and media offset", {}, 0, {300, 360, 420, 480, 540, -1}};
    c.spec.tracks = {Video(600, 10, 60)};
    // An edit is a length in movie units and a media start, where -1 means empty. Media time 120
    // lands on movie time 300, so the frame at 180 shows at 360 and the one at 360 shows at 540.
    // The frame at 420 would start at 600, where the edit has ended, so it is not reported.
    c.spec.tracks[0].edits = {{300, -1}, {300, 120}};
    cases.push_back(c);
  }
  {
    // A media-time offset inside a frame: the first answer is the next frame.
    Case c{"offset inside a frame", {}, 0, {30, 90, -1}};
    c.spec.tracks = {Video(600, 3, 60)};
    // Movie time 0 falls on media time 30, halfway through the first frame. The frames at 60 and
    // 120 therefore start at 30 and 90, and the partly shown first frame gives no answer of its
    // own.
    c.spec.tracks[0].edits = {{150, 30}};
    cases.push_back(c);
  }
  {
    Case c{"eleven samples", {}, 0, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, -1}};
    c.spec.tracks = {Video(600, 11, 10)};
    cases.push_back(c);
  }
  {
    Case c{"one sample", {}, 0, {-1}};
    c.spec.tracks = {Video(600, 1, 10)};
    cases.push_back(c);
  }
  {
    // Starting at -5 puts the frame at 0 after the search time, so this chain does report 0.
    Case c{"from before the start", {}, -5, {0, 50, -1}};
    c.spec.tracks = {Video(600, 2, 50)};
    cases.push_back(c);
  }
  {
    // Two video tracks: the search covers both.
    Case c{"two video tracks", {}, 0, {15, 20, 30, 40, 45, -1}};
    // The first track changes at 20 and 40, the second at 15, 30 and 45. The answers are the two
    // lists merged in order of time.
    c.spec.tracks = {Video(600, 3, 20), Video(600, 4, 15)};
    cases.push_back(c);
  }
  {
    // Time scale 0 counts as 600.
    Case c{"movie time scale 0", {}, 0, {20, 40, -1}};
    c.spec.timeScale = 0;
    // The duration and the edit are given in 600ths of a second: three frames of 20 make 60.
    c.spec.duration = 60;
    c.spec.tracks = {Video(600, 3, 20)};
    c.spec.tracks[0].edits = {{60, 0}};
    cases.push_back(c);
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedMovie m(Write("api_times_" + std::to_string(n++) + ".mov", c.spec));
    ASSERT_EQ(m.newErr(), noErr);
    EXPECT_EQ(VideoTimes(m.movie(), c.from), c.times);
    // Both rates run on the same open movie, so the second chain also shows that the first left no
    // search position behind.
    EXPECT_EQ(VideoTimes(m.movie(), c.from, 100, 0), c.times) << "rate 0";
  }
}

// With reordered frames, the answers must follow display order and not the order in which the
// samples are stored.
TEST_F(MovieApi, NextInterestingTimeWithBFrames) {
  MovieSpec spec;
  TrackSpec v = Video(600, 7, 10);
  // Decode I P B B P B B; display 10 40 20 30 70 50 60; the edit starts at 10.
  v.compositionOffsets = {{1, 10}, {1, 30}, {2, 0}, {1, 30}, {2, 0}};
  v.syncSamples = {1};
  // Decode times run 0, 10, 20 and so on. With the offsets added, the earliest frame is displayed
  // at media time 10. Starting the edit there puts that frame at movie time 0, so the seven frames
  // fill 0 to 70 without a gap.
  v.edits = {{70, 10}};
  spec.tracks = {v};
  OpenedMovie m(Write("api_bframes.mov", spec));
  ASSERT_EQ(m.newErr(), noErr);
  EXPECT_EQ(VideoTimes(m.movie(), 0), (std::vector<TimeValue>{10, 20, 30, 40, 50, 60, -1}));
  // Edge-OK counts a sample starting exactly at the time; the duration is
  // the gap to the next one.
  const OSType vide = VideoMediaType;
  TimeValue next = 0, duration = 0;
  GetMovieNextInterestingTime(m.movie(), nextTimeMediaSample | nextTimeEdgeOK, 1, &vide, 20, 0x10000, &next,
                              &duration);
  EXPECT_EQ(next, 20);
  EXPECT_EQ(duration, 10);
  // Sound tracks are not searched for "vide".
  const OSType soun = SoundMediaType;
  // The movie has no sound track, so nothing matches. next still holds 20 from the call before,
  // which means the -1 must have been written by this one.
  GetMovieNextInterestingTime(m.movie(), nextTimeMediaSample, 1, &soun, 0, 0x10000, &next, nullptr);
  EXPECT_EQ(next, -1);
}

// The box is the union of the enabled tracks' rectangles after their matrices. Track b, 100 by
// 100, becomes 200 wide and moves to left 10 and top 300, so it ends at right 210 and bottom 400.
// Track a reaches 320 by 180, which makes the union 320 by 400.
TEST_F(MovieApi, MovieBoxFromTrackSizesAndMatrices) {
  MovieSpec spec;
  TrackSpec a = Video(600, 1, 10);
  a.width = 320;
  a.height = 180;
  TrackSpec b = Video(600, 1, 10);
  b.width = 100;
  b.height = 100;
  b.matrix.v[0] = 2 << 16;      // scaled by 2 horizontally
  b.matrix.v[6] = 10 << 16;     // moved right by 10
  b.matrix.v[7] = 300 << 16;    // and down by 300
  TrackSpec hidden = Video(600, 1, 10);
  hidden.width = 4000;
  hidden.height = 4000;
  // If a disabled track counted, its 4000 by 4000 would replace both edges of the expected box.
  hidden.enabled = false;
  spec.tracks = {a, b, hidden};
  OpenedMovie m(Write("api_box.mov", spec));
  ASSERT_EQ(m.newErr(), noErr);
  Rect box{};
  GetMovieBox(m.movie(), &box);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.bottom, 400);
  EXPECT_EQ(box.right, 320);
}

// The box is the frame the client allocates: past 16384 pixels either way,
// from a track's size or from a matrix, the movie is refused.
TEST_F(MovieApi, MovieBoxOverTheFrameLimit) {
  struct Case {
    const char* name;
    double width, height;
    // Goes into the matrix entry for horizontal scale, so 0x10000 leaves the width alone and 2 <<
    // 16 doubles it.
    int32_t scaleX;  // 16.16
    bool enabled;
    OSErr err;
  };
  // The cases fix a bound on area as well as on each side. 8192 * 4320 and 16384 * 2160 are both
  // 35389440 pixels and pass, while one more row, 16384 by 2161, is refused. 16385 by 16 is small
  // in area and fails on its width alone; 10000 scaled by 2 gives 20000 and fails the same way.
  const Case cases[] = {
      {"8192 by 4320", 8192, 4320, 0x10000, true, noErr},
      {"16384 by 2160", 16384, 2160, 0x10000, true, noErr},
      {"8192 square: more pixels than 8192 by 4320", 8192, 8192, 0x10000, true, invalidMovie},
      {"16384 by 2161", 16384, 2161, 0x10000, true, invalidMovie},
      {"16385 wide", 16385, 16, 0x10000, true, invalidMovie},
      {"scaled past the limit", 10000, 16, 2 << 16, true, invalidMovie},
      {"huge but disabled", 30000, 30000, 0x10000, false, noErr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieSpec spec;
    TrackSpec v = Video(600, 1, 10);
    v.width = c.width;
    v.height = c.height;
    v.matrix.v[0] = c.scaleX;
    v.enabled = c.enabled;
    spec.tracks = {v};
    OpenedMovie m(Write("api_big_box_" + std::to_string(n++) + ".mov", spec));
    EXPECT_EQ(m.newErr(), c.err);
    // A refused movie has no box to ask for, so the loop goes on to the next case.
    if (c.err != noErr) continue;
    Rect box{};
    GetMovieBox(m.movie(), &box);
    EXPECT_LE(box.right - box.left, 16384);
    EXPECT_LE(box.bottom - box.top, 16384);
  }
}

// Three sound tracks that differ in rate, channel count and format show that each index leads to
// its own media. Track k + 1 has k + 1 channels at 8000 * (k + 1) frames a second, so a mix-up
// would show in the numbers.
TEST_F(MovieApi, SeveralSoundTracks) {
  MovieSpec spec;
  for (int k = 0; k < 3; ++k) {
    TrackSpec a;
    a.handler = "soun";
    a.mediaTimeScale = 8000 * (k + 1);
    SoundEntryFields f;
    f.channels = static_cast<int16_t>(k + 1);
    f.sampleRate = a.mediaTimeScale;
    a.descriptions = {SoundEntry(k == 1 ? "sowt" : "twos", f)};
    a.constantSize = 2u * (k + 1);
    a.constantCount = a.mediaTimeScale;  // one second
    a.durations = {{a.constantCount, 1}};
    a.samplesPerChunk = 4000;
    // The third track is disabled. It must still be counted, found by its index and described like
    // the others, and only GetTrackEnabled may tell it apart.
    a.enabled = k != 2;
    spec.tracks.push_back(a);
  }
  OpenedMovie m(Write("api_sounds.mov", spec));
  ASSERT_EQ(m.newErr(), noErr);
  EXPECT_EQ(GetMovieDuration(m.movie()), 600);
  ASSERT_EQ(GetMovieTrackCount(m.movie()), 3);
  for (int32_t k = 1; k <= 3; ++k) {
    Track t = GetMovieIndTrack(m.movie(), k);
    Media media = GetTrackMedia(t);
    EXPECT_EQ(GetTrackID(t), k);
    EXPECT_EQ(GetTrackEnabled(t), k != 3);
    EXPECT_EQ(GetMediaTimeScale(media), 8000 * k);
    Handle h = NewHandle(0);
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(h));
    EXPECT_EQ(EndianS16_BtoN(reinterpret_cast<SoundDescription*>(*h)->numChannels), k);
    DisposeHandle(h);
  }
  // Box of sound only: empty.
  Rect box{1, 1, 1, 1};
  GetMovieBox(m.movie(), &box);
  EXPECT_EQ(box.right, 0);
  EXPECT_EQ(box.bottom, 0);
}

// Uncompressed sound: one media sample per frame, read a chunk's worth at a
// time within the growth limit, continuing across chunks.
TEST_F(MovieApi, GetMediaSampleOfFrames) {
  MovieSpec spec;
  TrackSpec a;
  a.handler = "soun";
  a.mediaTimeScale = 8000;
  SoundEntryFields f;
  f.sampleRate = 8000;
  a.descriptions = {SoundEntry("twos", f)};
  a.constantSize = 4;
  a.constantCount = 10000;
  a.durations = {{10000, 1}};
  // 10000 frames make chunks of 3000, 3000, 3000 and 1000, so a read of 8000 frames crosses two
  // chunk boundaries.
  a.samplesPerChunk = 3000;
  spec.tracks = {a};
  std::vector<std::vector<uint8_t>> data;
  OpenedMovie m(Write("api_frames.mov", spec, &data));
  ASSERT_EQ(m.newErr(), noErr);
  Media media = m.FirstMedia(SoundMediaType);
  // The handle is as large as the growth limit of 8000 frames of 4 bytes. Every read in the loop
  // fits without resizing, which a locked handle needs because its block cannot move.
  Handle h = NewHandle(8000 * 4);
  HLock(h);
  char* const address = *h;
  // Read the whole media the way the converter feed does.
  std::vector<uint8_t> all;
  TimeValue t = 0;
  int calls = 0;
  while (t < GetMediaDuration(media)) {
    // The outputs are set again on every round, sampleTime and flags to values a good read cannot
    // return, so a value left from the round before cannot pass for a new one.
    int32_t size = 0, count = 0, index = 0;
    TimeValue sampleTime = -1, perSample = 0;
    int16_t flags = -1;
    ASSERT_EQ(GetMediaSample(media, h, 8000 * 4, &size, t, &sampleTime, &perSample, nullptr, &index, 0, &count, &flags),
              noErr);
    EXPECT_EQ(sampleTime, t);
    EXPECT_EQ(perSample, 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(size, count * 4);
    EXPECT_LE(size, 8000 * 4);
    EXPECT_EQ(*h, address) << "a locked handle that fits must not move";
    all.insert(all.end(), *h, *h + size);
    // The next read starts where this run ended: frame 0 plus 8000 frames of duration 1 gives
    // 8000, and the second read then ends the loop at 10000.
    t = sampleTime + perSample * count;
    ++calls;
  }
  EXPECT_EQ(all, data[0]);
  EXPECT_EQ(calls, 2);  // 8000 frames, then 2000
  // From the middle of a frame run, with a count limit.
  int32_t size = 0, count = 0;
  TimeValue sampleTime = 0, perSample = 0;
  // A growth limit of 0 sets no bound here, so the count limit of 5 ends the run. Frame 2999 is
  // the last of the first chunk, and the five frames up to 3003 continue into the second.
  ASSERT_EQ(GetMediaSample(media, h, 0, &size, 2999, &sampleTime, &perSample, nullptr, nullptr, 5, &count, nullptr), noErr);
  EXPECT_EQ(sampleTime, 2999);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(0, std::memcmp(*h, data[0].data() + 2999 * 4, 20));
  // A growth limit below one frame, and times outside the media.
  EXPECT_EQ(GetMediaSample(media, h, 3, &size, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            maxSizeToGrowTooSmall);
  // Media times run from 0 to 9999, so the duration itself is already outside.
  EXPECT_EQ(GetMediaSample(media, h, 100, &size, 10000, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            timeNotInMedia);
  EXPECT_EQ(GetMediaSample(media, h, 100, &size, -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            timeNotInMedia);
  // The error that a call returns is also kept for GetMoviesError.
  EXPECT_EQ(GetMoviesError(), timeNotInMedia);
  DisposeHandle(h);
}

// Compressed sound: one media sample per packet; a run stops where the
// duration changes, and a time inside a packet starts at that packet.
TEST_F(MovieApi, GetMediaSampleOfPackets) {
  MovieSpec spec;
  TrackSpec a;
  a.handler = "soun";
  a.mediaTimeScale = 44100;
  SoundEntryFields f;
  f.version = 1;
  f.compressionId = -2;
  f.samplesPerPacket = 1024;
  a.descriptions = {SoundEntry("mp4a", f)};
  a.sizes = {200, 210, 220, 230, 240, 100};
  // The packets start at 0, 1024, 2048, 3072, 4096 and 5120, and the last one ends at 5620. With
  // four packets to a chunk, a run from packet 2 to packet 5 also crosses a chunk boundary.
  a.durations = {{5, 1024}, {1, 500}};
  a.samplesPerChunk = 4;
  spec.tracks = {a};
  std::vector<std::vector<uint8_t>> data;
  OpenedMovie m(Write("api_packets.mov", spec, &data));
  ASSERT_EQ(m.newErr(), noErr);
  Media media = m.FirstMedia(SoundMediaType);
  Handle h = NewHandle(0);
  Handle desc = NewHandle(0);
  int32_t size = 0, count = 0;
  TimeValue sampleTime = 0, perSample = 0;
  // Time 1500 lies in the second packet, which covers 1024 to 2047, so the read starts at that
  // packet's beginning. The maximum count of 0 sets no limit, and the change of duration ends the
  // run.
  ASSERT_EQ(GetMediaSample(media, h, 100000, &size, 1500, &sampleTime, &perSample,
                           reinterpret_cast<SampleDescriptionHandle>(desc), nullptr, 0, &count, nullptr),
            noErr);
  EXPECT_EQ(sampleTime, 1024);
  EXPECT_EQ(perSample, 1024);
  EXPECT_EQ(count, 4);  // packets 2 to 5; the sixth lasts 500
  EXPECT_EQ(size, 210 + 220 + 230 + 240);
  // The run starts right after the first packet's 200 bytes.
  EXPECT_EQ(0, std::memcmp(*h, data[0].data() + 200, static_cast<size_t>(size)));
  EXPECT_EQ(static_cast<size_t>(GetHandleSize(desc)), a.descriptions[0].BuiltSize());
  // The growth limit cuts the run at whole packets.
  ASSERT_EQ(GetMediaSample(media, h, 450, &size, 0, &sampleTime, &perSample, nullptr, nullptr, 0, &count, nullptr), noErr);
  // The first two packets take 200 + 210 = 410 bytes. The third would bring that to 630, over the
  // limit of 450, and no part of it is returned.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 410);
  ASSERT_EQ(GetMediaSample(media, h, 0, &size, 5200, &sampleTime, &perSample, nullptr, nullptr, 0, &count, nullptr), noErr);
  EXPECT_EQ(sampleTime, 5120);
  EXPECT_EQ(perSample, 500);
  EXPECT_EQ(count, 1);
  DisposeHandle(desc);
  DisposeHandle(h);
}

// Sample sizes all differ, so the returned size alone tells which frame was read. The frames start
// at 0, 25, 50 and 75.
TEST_F(MovieApi, GetMediaSampleOfVideo) {
  MovieSpec spec;
  TrackSpec v = Video(600, 4, 25);
  v.sizes = {100, 50, 60, 70};
  // Sync samples are numbered from 1, so the frames at 0 and 50 are sync and those at 25 and 75
  // are not.
  v.syncSamples = {1, 3};
  spec.tracks = {v};
  std::vector<std::vector<uint8_t>> data;
  OpenedMovie m(Write("api_video_samples.mov", spec, &data));
  ASSERT_EQ(m.newErr(), noErr);
  Media media = m.FirstMedia(VideoMediaType);
  Handle h = NewHandle(0);
  int32_t size = 0, count = 0;
  int16_t flags = 0;
  TimeValue sampleTime = 0, perSample = 0;
  ASSERT_EQ(GetMediaSample(media, h, 0, &size, 30, &sampleTime, &perSample, nullptr, nullptr, 0, &count, &flags), noErr);
  EXPECT_EQ(sampleTime, 25);
  EXPECT_EQ(perSample, 25);
  // One frame comes back even though no limit is set and its neighbours last the same 25 units,
  // unlike the packets above, which come as a run.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(size, 50);
  EXPECT_EQ(flags, mediaSampleNotSync);
  EXPECT_EQ(0, std::memcmp(*h, data[0].data() + 100, 50));
  ASSERT_EQ(GetMediaSample(media, h, 0, &size, 50, &sampleTime, nullptr, nullptr, nullptr, 0, &count, &flags), noErr);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(size, 60);
  // No data handle: only the facts.
  ASSERT_EQ(GetMediaSample(media, nullptr, 0, &size, 99, &sampleTime, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            noErr);
  EXPECT_EQ(size, 70);
  // A handle that is not one of ours.
  char* fake[1] = {nullptr};
  // fake has the type of a handle but was not made by NewHandle, and its block pointer is null.
  // The call must refuse it with an error and not write through it.
  EXPECT_EQ(GetMediaSample(media, fake, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            nilHandleErr);
  DisposeHandle(h);
}

// A file cut short keeps the samples it holds whole: reads, times and the
// media's samples end there (the header's durations stay as written).
TEST_F(MovieApi, FileCutShort) {
  MovieSpec spec;
  // With the movie atom in front, cutting bytes off the end removes only media data. The tables
  // stay complete and go on describing samples the file no longer holds.
  spec.moovFirst = true;
  spec.tracks = {Video(600, 4, 20)};
  TrackSpec a;
  a.handler = "soun";
  a.mediaTimeScale = 8000;
  a.descriptions = {SoundEntry("twos", SoundEntryFields{})};
  a.constantSize = 4;
  a.constantCount = 1000;
  a.durations = {{1000, 1}};
  a.samplesPerChunk = 400;
  spec.tracks.push_back(a);
  auto bytes = BuildMovie(spec);
  // Video first, then sound: cut the sound to 749.5 frames.
  bytes.resize(bytes.size() - 4 * 250 - 2);
  {
    OpenedMovie m(WriteTestFile("api_cut_sound.mov", bytes));
    ASSERT_EQ(m.newErr(), noErr);
    EXPECT_EQ(VideoTimes(m.movie(), 0), (std::vector<TimeValue>{20, 40, 60, -1}));
    Media media = m.FirstMedia(SoundMediaType);
    EXPECT_EQ(GetMediaDuration(media), 1000);
    Handle h = NewHandle(0);
    int32_t size = 0, count = 0;
    TimeValue sampleTime = 0;
    ASSERT_EQ(GetMediaSample(media, h, 1 << 20, &size, 100, &sampleTime, nullptr, nullptr, nullptr, 0, &count, nullptr),
              noErr);
    EXPECT_EQ(sampleTime, 100);
    // Of the sound's 4000 bytes 2998 are left, which is 749 whole frames and half of another.
    // Reading from frame 100 gives 749 - 100 = 649 frames, and frame 749 itself counts as gone.
    EXPECT_EQ(count, 649);
    EXPECT_EQ(size, 649 * 4);
    EXPECT_EQ(GetMediaSample(media, h, 1 << 20, &size, 749, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              timeNotInMedia);
    DisposeHandle(h);
  }
  // Cut into the video: the last two frames are gone, one of them partly.
  bytes.resize(bytes.size() - (1000 * 4 - 4 * 250 - 2) - 64 * 48 * 3 - 10);
  // The second cut takes the remaining 2998 sound bytes, one whole frame of 9216 bytes and 10
  // bytes of the frame before it. The frames at 0 and 20 stay whole, while those at 40 and 60 are
  // lost.
  OpenedMovie m(WriteTestFile("api_cut_video.mov", bytes));
  ASSERT_EQ(m.newErr(), noErr);
  EXPECT_EQ(VideoTimes(m.movie(), 0), (std::vector<TimeValue>{20, -1}));
  Media video = m.FirstMedia(VideoMediaType);
  Handle h = NewHandle(0);
  int32_t size = 0;
  EXPECT_EQ(GetMediaSample(video, h, 0, &size, 20, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), noErr);
  EXPECT_EQ(GetMediaSample(video, h, 0, &size, 40, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            timeNotInMedia);
  // The sound track is still listed, but none of its samples is left, so even time 0 is outside
  // the media.
  EXPECT_EQ(GetMediaSample(m.FirstMedia(SoundMediaType), h, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                           nullptr),
            timeNotInMedia);
  DisposeHandle(h);
}

// Data that lies in another file is never read: that file is not opened.
TEST_F(MovieApi, OutsideDataReferencesAreNotFollowed) {
  // The file really exists and is larger than the two frames of 9216 bytes that the track
  // describes. A failed read can therefore not be put down to a missing or short file.
  const std::string outside = WriteTestFile("api_outside_data.bin", std::vector<uint8_t>(100000, 0xAB));
  MovieSpec spec;
  spec.tracks = {Video(600, 2, 20)};
  spec.tracks[0].drefEntries = {DrefUrl("file://" + outside)};
  OpenedMovie m(Write("api_outside_ref.mov", spec));
  ASSERT_EQ(m.newErr(), noErr);
  Media media = m.FirstMedia(VideoMediaType);
  Handle h = NewHandle(0);
  int32_t size = 0;
  EXPECT_EQ(GetMediaSample(media, h, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            couldNotResolveDataRef);
  // The failed read must leave the caller's handle as it was.
  EXPECT_EQ(GetHandleSize(h), 0);
  // The times still come from the tables.
  EXPECT_EQ(VideoTimes(m.movie(), 0), (std::vector<TimeValue>{20, -1}));
  DisposeHandle(h);
}

TEST_F(MovieApi, FilesThatAreNoMovies) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    OSErr err;
  };
  // Input with no movie atom gives noMovieFound, and atoms with impossible sizes give
  // invalidMovie. A size of 4 cannot cover the 8 bytes of an atom header, and the last movie atom
  // claims 10000 bytes that the file does not have.
  const Case cases[] = {
      {"empty", {}, noMovieFound},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, noMovieFound},
      {"media data only", Mdat(std::vector<uint8_t>(100, 1)).Build(), noMovieFound},
      {"atom smaller than its header", {0, 0, 0, 4, 'f', 'r', 'e', 'e'}, invalidMovie},
      {"truncated movie atom", Atom("moov").Add(Mvhd(600, 0)).LieSize(10000).Build(), invalidMovie},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedMovie m(WriteTestFile("api_nomovie_" + std::to_string(n++), c.bytes));
    // Opening looks only for a file, so even the empty one opens. The contents are judged when the
    // movie is made from it.
    ASSERT_EQ(m.openErr(), noErr);
    EXPECT_EQ(m.newErr(), c.err);
    EXPECT_EQ(m.movie(), nullptr);
    EXPECT_EQ(GetMoviesError(), c.err);
  }
  FSSpec spec{};
  char missing[] = "/nonexistent/movie.mov";
  EXPECT_EQ(NativePathNameToFSSpec(missing, &spec, 0), fnfErr);
  int16_t ref = 0;
  EXPECT_EQ(OpenMovieFile(&spec, &ref, fsRdWrPerm), fnfErr);
  EXPECT_EQ(ref, 0);
  std::string tooLong(300, 'a');
  EXPECT_EQ(NativePathNameToFSSpec(tooLong.data(), &spec, 0), bdNamErr);
  char dir[] = "/tmp";
  NativePathNameToFSSpec(dir, &spec, 0);
  EXPECT_NE(OpenMovieFile(&spec, &ref, fsRdPerm), noErr);
  // A FIFO is no movie file: refused at once, not waited on for a writer.
  const std::string fifo = CacheDir() + "/api_nomovie_fifo";
  // A FIFO left behind by an interrupted run would make mkfifo fail, so any old one is removed
  // first.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string fifoPath = fifo;
  NativePathNameToFSSpec(fifoPath.data(), &spec, 0);
  EXPECT_NE(OpenMovieFile(&spec, &ref, fsRdPerm), noErr);
  EXPECT_NE(OpenMovieFile(&spec, &ref, fsRdWrPerm), noErr);
  std::remove(fifo.c_str());
  // 12345 stands for a reference number that no open call here has returned; closing it and making
  // a movie from it fail alike.
  EXPECT_EQ(CloseMovieFile(12345), rfNumErr);
  Movie none = nullptr;
  EXPECT_EQ(NewMovieFromFile(&none, 12345, nullptr, nullptr, 0, nullptr), rfNumErr);
}

// Permission 3 on a file without write access still opens; the movie
// outlives its file's CloseMovieFile; a disposed movie is an error to use.
TEST_F(MovieApi, OpenCloseAndDispose) {
  MovieSpec spec;
  spec.tracks = {Video(600, 2, 20)};
  const std::string path = Write("api_readonly.mov", spec);
  chmod(path.c_str(), 0444);
  FSSpec fs{};
  std::string p = path;
  ASSERT_EQ(NativePathNameToFSSpec(p.data(), &fs, 0), noErr);
  int16_t ref = 0;
  ASSERT_EQ(OpenMovieFile(&fs, &ref, fsRdWrPerm), noErr);
  Movie movie = nullptr;
  int16_t resId = 0;
  // Starts as 1 so that the 0 below shows the call wrote it.
  Boolean changed = 1;
  ASSERT_EQ(NewMovieFromFile(&movie, ref, &resId, nullptr, newMovieActive, &changed), noErr);
  EXPECT_EQ(changed, 0);
  ASSERT_EQ(CloseMovieFile(ref), noErr);
  // The media is fetched after the file is closed and kept past DisposeMovie, to check that it
  // goes stale together with its movie.
  Media media = GetTrackMedia(GetMovieIndTrack(movie, 1));
  int32_t size = 0;
  EXPECT_EQ(GetMediaSample(media, nullptr, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), noErr);
  DisposeMovie(movie);
  // Calls that return a number give 0 for a disposed movie or its media, so only GetMoviesError
  // tells this apart from a real 0.
  EXPECT_EQ(GetMovieTimeScale(movie), 0);
  EXPECT_EQ(GetMoviesError(), invalidMovie);
  EXPECT_EQ(GetMediaTimeScale(media), 0);
  EXPECT_EQ(GetMoviesError(), invalidMedia);
  DisposeMovie(movie);  // twice: an error, not a crash
  EXPECT_EQ(GetMoviesError(), invalidMovie);
}

// Different movies on different threads at once.
TEST_F(MovieApi, MoviesOnSeveralThreads) {
  MovieSpec spec;
  spec.tracks = {Video(600, 200, 3)};
  const std::string path = Write("api_threads.mov", spec);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock. They are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        OpenedMovie m(path);
        if (m.newErr() != noErr) {
          ++failures[k];
          continue;
        }
        // Frames start every 3 units, so the answers after 0 are 3 to 597, which is 199, and the
        // closing -1 makes 200. The limit of 300 is needed because the default of 100 would cut
        // the chain short.
        if (VideoTimes(m.movie(), 0, 300).size() != 200) ++failures[k];
        Media media = m.FirstMedia(VideoMediaType);
        Handle h = NewHandle(0);
        int32_t size = 0;
        if (GetMediaSample(media, h, 0, &size, 300, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr) != noErr ||
            GetMoviesError() != noErr)
          ++failures[k];
        DisposeHandle(h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Walks one handle through its whole life, then one pointer block. MemError reports on the latest
// memory call, so each check has to follow its call directly.
TEST_F(MovieApi, HandlesAndBlocks) {
  Handle h = NewHandleClear(10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*h)[i], 0);
  std::memcpy(*h, "0123456789", 10);
  HLock(h);
  char* before = *h;
  SetHandleSize(h, 4);  // shrinking keeps the address
  EXPECT_EQ(*h, before);
  SetHandleSize(h, 10);  // and so does growing back within what it held
  EXPECT_EQ(*h, before);
  // Only the first four bytes are compared, since shrinking to 4 gave up the rest and their
  // contents after growing back are not promised.
  EXPECT_EQ(std::string(*h, 4), "0123");
  SetHandleSize(h, 1 << 20);  // a locked handle cannot move
  EXPECT_EQ(MemError(), memLockedErr);
  // The refused resize leaves the old size in place.
  EXPECT_EQ(GetHandleSize(h), 10);
  HUnlock(h);
  SetHandleSize(h, 1 << 20);
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetHandleSize(h), 1 << 20);
  EXPECT_EQ(std::string(*h, 4), "0123");
  HLockHi(h);
  MoveHHi(h);
  // HLockHi leaves the handle locked, so the move that follows is refused.
  EXPECT_EQ(MemError(), memLockedErr);
  SetHandleSize(h, -1);
  // The handle is still locked here, yet the error names the negative size and not the lock.
  EXPECT_EQ(MemError(), paramErr);
  DisposeHandle(h);
  EXPECT_EQ(MemError(), noErr);
  DisposeHandle(h);  // stale: refused, not freed twice
  EXPECT_EQ(MemError(), nilHandleErr);
  EXPECT_EQ(GetHandleSize(h), 0);
  EXPECT_EQ(NewHandle(-1), nullptr);
  EXPECT_EQ(MemError(), paramErr);
  Handle empty = NewHandle(0);
  ASSERT_NE(empty, nullptr);
  // An empty handle still points to a block, so a size of 0 cannot be told from a null block
  // pointer.
  EXPECT_NE(*empty, nullptr);
  EXPECT_EQ(GetHandleSize(empty), 0);
  DisposeHandle(empty);

  Ptr p = NewPtrClear(33);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetPtrSize(p), 33);
  BlockMove("abcdef", p, 6);
  BlockMoveData(p, p + 2, 4);  // overlapping
  // Copying "abcd" two places up over "abcdef" must read the source before it is overwritten. A
  // plain forward byte copy would pick up its own output and give "ababab".
  EXPECT_EQ(std::string(p, 6), "ababcd");
  DisposePtr(p);
  EXPECT_EQ(MemError(), noErr);
  // Disposing a pointer twice is reported as memAdrErr, where a stale handle gives nilHandleErr.
  // The size of a stale pointer reads as 0.
  DisposePtr(p);
  EXPECT_EQ(MemError(), memAdrErr);
  EXPECT_EQ(GetPtrSize(p), 0);
  Ptr q = NewPtr(0);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(GetPtrSize(q), 0);
  DisposePtr(q);
}

}  // namespace
}  // namespace vxqt::test
