// vxqt play end to end, without a display or a sound card: SDL's dummy
// video and its disk audio driver, which writes what is played
// to a file. Timing is checked from the presentation log, against the clock
// the renderers themselves report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <optional>

#include "host/tests/e2e_support.h"
#include "host/tests/play_support.h"
#include "testsupport/atom_builder.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/track_specs.h"

namespace vxqt::host::test {
namespace {

constexpr int64_t kMs = 10000;
constexpr int64_t kSecond = 10000000;
constexpr int64_t kFrame = kSecond / kClickFps;
// How far from its stamp a sample may be presented.
constexpr int64_t kBound = 20 * kMs;
// The filter mixes the sound down to stereo unless told not to.
constexpr int kPlayedChannels = 2;

class Play : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
    m_movie = MakeClickMovie(10);
    ASSERT_FALSE(m_movie.empty()) << "ffmpeg could not make the test movie";
  }
  // SDL's dummy video makes a window in memory and draws into it; its
  // offscreen driver would too, through EGL, whose libraries leak.
  std::vector<std::string> Env(const char* video = "dummy") const {
    return {std::string("SDL_VIDEODRIVER=") + video, "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + Sound()};
  }
  std::string Log() const { return m_dir / "log.tsv"; }
  std::string Sound() const { return m_dir / "sound.raw"; }

  TempDir m_dir;
  std::string m_movie;
};

void ExpectOnTime(const std::vector<Presented>& records) {
  for (const Presented& p : records)
    EXPECT_LE(std::llabs(p.stream - p.stamp), kBound)
        << p.event << " stamped " << p.stamp << " (media " << p.media << ") presented at " << p.stream;
}

// The index of the first record after `from` whose event is `event`.
std::optional<size_t> Next(const std::vector<Presented>& log, size_t from, const std::string& event) {
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].event == event) return i;
  return std::nullopt;
}

// The audio buffer that plays stream time t: the last one starting at or
// before it.
const Presented* AudioAt(const std::vector<Presented>& audio, int64_t t) {
  const Presented* found = nullptr;
  for (const Presented& a : audio)
    if (a.stamp <= t) found = &a;
  return found;
}

TEST_F(Play, EveryFrameAndEverySoundOnTimeOnTheAudioClock) {
  ToolResult r = RunPlay({m_movie, "--log", Log()}, Env());
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<Presented> log = ReadPresentationLog(Log());
  const std::vector<Presented> frames = Shown(log), audio = Only(log, "audio");

  // Every frame, in order, none dropped, each within the bound of its stamp
  // (but the first, which may show before the start as the poster).
  EXPECT_TRUE(Only(log, "drop").empty());
  ASSERT_EQ(frames.size(), 10u * kClickFps);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].media, int64_t(i) * kFrame) << i;
  EXPECT_LE(Only(log, "poster").size(), 1u);
  ExpectOnTime(Only(log, "frame"));

  // The sound to the end, at its stamps, on a clock that keeps the wall
  // clock's pace (the disk driver is paced as a sound card is).
  ASSERT_FALSE(audio.empty());
  EXPECT_GE(audio.back().stamp, 10 * kSecond - 30 * kMs);
  ExpectOnTime(audio);
  for (const Presented& a : audio)
    EXPECT_LE(std::llabs((a.clock - audio.front().clock) - (a.wall - audio.front().wall)), kBound)
        << "audio clock and wall clock apart at stamp " << a.stamp;

  // At each click the frame of that second shows with it.
  for (int k = 0; k < 10; ++k) {
    const Presented& f = frames[size_t(k) * kClickFps];
    if (f.event == "poster") continue;
    const Presented* a = AudioAt(audio, k * kSecond);
    ASSERT_NE(a, nullptr) << k;
    const int64_t soundLate = a->stream - a->stamp, frameLate = f.stream - f.stamp;
    EXPECT_LE(std::llabs(frameLate - soundLate), kBound) << "second " << k;
  }

  // What the device played: a click every second, exactly a second apart.
  const std::vector<int64_t> clicks = FindClicks(Sound(), kPlayedChannels);
  ASSERT_EQ(clicks.size(), 10u);
  for (size_t i = 1; i < clicks.size(); ++i) EXPECT_NEAR(clicks[i] - clicks[i - 1], kClickRate, 1) << i;
}

TEST_F(Play, PauseStopsTheClockStepShowsOneFrameAndASeekStartsAtTheSnappedFrame) {
  using std::chrono::milliseconds;
  ToolResult r = RunPlay({m_movie, "--log", Log()}, Env(),
                         {{milliseconds(2000), " "},     // pause
                          {milliseconds(1000), " "},     // resume a second later
                          {milliseconds(1000), " "},     // pause again
                          {milliseconds(300), "."},      // one frame on
                          {milliseconds(300), " "},      // resume
                          {milliseconds(900), "\x1b[C"}});  // 5 s on
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<Presented> log = ReadPresentationLog(Log());
  ASSERT_EQ(Only(log, "pause").size(), 2u);
  ASSERT_EQ(Only(log, "seek").size(), 1u);

  // The first pause: for its second nothing is presented and stream time
  // stands still; the run goes on with the next frame, from its stamp (the
  // frame on the screen has been seen), and the sound there. Where that
  // frame was already due when the pause came (late, on a loaded machine),
  // the run goes on from where it paused.
  const size_t pause = *Next(log, 0, "pause"), run = *Next(log, pause, "run");
  EXPECT_GE(log[run].wall - log[pause].wall, 900 * kMs);
  EXPECT_GE(log[run].stream, log[pause].stream);
  EXPECT_LE(log[run].stream, log[pause].stream + kFrame);
  // (A device buffer under way when the pause came may still be logged.)
  for (const Presented& p : log)
    if ((p.event == "frame" || p.event == "audio") && p.wall > log[pause].wall + 25 * kMs && p.wall < log[run].wall)
      ADD_FAILURE() << p.event << " at " << p.stamp << " presented while paused";
  const std::optional<size_t> before = [&]() -> std::optional<size_t> {
    for (size_t i = pause; i-- > 0;)
      if (log[i].event == "frame") return i;
    return std::nullopt;
  }();
  ASSERT_TRUE(before);
  const size_t after = *Next(log, run, "frame"), soundAfter = *Next(log, run, "audio");
  EXPECT_EQ(log[after].media, log[*before].media + kFrame);
  if (log[after].stamp > log[pause].stream) {
    EXPECT_EQ(log[after].stamp, log[run].stream);
  } else {
    EXPECT_EQ(log[run].stream, log[pause].stream);
  }
  // The sound goes on there too, or where the device stopped (the rest of
  // its last buffer after the pause): within a device buffer (20 ms) and
  // the renderer's placement tolerance (10 ms).
  EXPECT_LE(std::llabs(log[soundAfter].stamp - log[run].stream), kBound + 10 * kMs);

  // The step while paused shows the next frame; the run goes on after it.
  const size_t pause2 = *Next(log, run, "pause"), run2 = *Next(log, pause2, "run");
  const std::optional<size_t> step = Next(log, pause2, "step");
  ASSERT_TRUE(step && *step < run2);
  const size_t lastBefore2 = [&] {
    size_t last = 0;
    for (size_t i = 0; i < pause2; ++i)
      if (log[i].event == "frame") last = i;
    return last;
  }();
  EXPECT_EQ(log[*step].media, log[lastBefore2].media + kFrame);
  EXPECT_EQ(log[run2].stream, log[*step].stamp + kFrame);
  EXPECT_EQ(log[*Next(log, run2, "frame")].media, log[*step].media + kFrame);

  // The seek: the first frame is the one the filter snaps to (the next
  // frame after the target), stamped from 0, shown as soon as it came; the
  // sound from the same movie time; then every frame to the end.
  const size_t seek = *Next(log, 0, "seek");
  const int64_t target = log[seek].stamp, snapped = target / kFrame * kFrame + kFrame;
  const std::optional<size_t> poster = Next(log, seek, "poster"), soundAfterSeek = Next(log, seek, "audio");
  ASSERT_TRUE(poster && soundAfterSeek) << "no frame shown while the seek prerolled";
  const size_t first = *poster, sound = *soundAfterSeek;
  const std::optional<size_t> firstOnTime = Next(log, seek, "frame");
  ASSERT_TRUE(firstOnTime);
  EXPECT_GT(*firstOnTime, first);
  EXPECT_EQ(log[first].media, snapped);
  EXPECT_EQ(log[first].stamp, snapped - target);
  EXPECT_LE(std::llabs(log[sound].media - log[first].media), kBound);
  EXPECT_FALSE(Next(log, seek, "drop"));
  int64_t expected = snapped;
  for (size_t i = first; i < log.size(); ++i) {
    if (log[i].event != "frame" && log[i].event != "poster") continue;
    EXPECT_EQ(log[i].media, expected);
    expected += kFrame;
  }
  EXPECT_EQ(expected, 10 * kSecond);
  ExpectOnTime(Only(log, "frame"));
  ExpectOnTime(Only(log, "audio"));
}

// The loudest sample in SDL disk-driver output.
float PeakOf(const std::string& rawPath) {
  const std::vector<uint8_t> bytes = ReadFile(rawPath);
  float peak = 0;
  for (size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
    float v;
    std::memcpy(&v, &bytes[i], sizeof v);
    peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

TEST_F(Play, ASeekWhilePausedShowsTheNewFrameAndStaysPaused) {
  using std::chrono::milliseconds;
  // ffplay's keys: p pauses and resumes, s steps.
  ToolResult r = RunPlay({m_movie, "--start", "1", "--log", Log()}, Env(),
                         {{milliseconds(1500), "p"},      // pause
                          {milliseconds(400), "\x1b[C"},  // 5 s on, paused
                          {milliseconds(1000), "s"},      // one frame on
                          {milliseconds(400), "p"}});     // resume
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<Presented> log = ReadPresentationLog(Log());
  const size_t pause = *Next(log, 0, "pause"), seek = *Next(log, pause, "seek");
  const std::optional<size_t> run = Next(log, seek, "run");
  ASSERT_TRUE(run);
  // The frame the seek snaps to is shown while paused, soon after the seek,
  // and nothing else until the step: the pause holds.
  const std::optional<size_t> poster = Next(log, seek, "poster"), step = Next(log, seek, "step");
  ASSERT_TRUE(poster && step);
  EXPECT_LT(*poster, *step);
  const int64_t target = log[seek].stamp, snapped = target / kFrame * kFrame + kFrame;
  EXPECT_EQ(log[*poster].media, snapped);
  EXPECT_EQ(log[*poster].stamp, snapped - target);
  for (size_t i = seek; i < *run; ++i)
    EXPECT_NE(log[i].event, "frame") << "a frame at " << log[i].media << " played while paused";
  // Its arrival at the renderer is logged once, before it is shown (what
  // the latency benchmark splits a seek at); the frames after it are not.
  std::vector<Presented> arrivals;
  for (size_t i = seek; i < *run; ++i)
    if (log[i].event == "arrival") arrivals.push_back(log[i]);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].media, snapped);
  EXPECT_GE(arrivals[0].wall, log[seek].wall);
  EXPECT_LE(arrivals[0].wall, log[*poster].wall);
  EXPECT_EQ(log[*step].media, snapped + kFrame);
  // The run goes on from the frame after the step, to the end.
  const std::vector<Presented> after = Shown(std::vector<Presented>(log.begin() + long(*run), log.end()));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().media, snapped + 2 * kFrame);
  EXPECT_EQ(after.back().media, 10 * kSecond - kFrame);
  EXPECT_EQ(after.size(), size_t((10 * kSecond - after.front().media) / kFrame));
}

TEST_F(Play, StopAndLoopBoundWhatPlays) {
  // From 8 s to 9 s, twice: the second play starts at the start again.
  ToolResult r = RunPlay({m_movie, "--start", "8", "--stop", "9", "--loop", "2", "--log", Log()}, Env());
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<Presented> log = ReadPresentationLog(Log());
  const std::optional<size_t> loop = Next(log, 0, "loop");
  ASSERT_TRUE(loop);
  EXPECT_FALSE(Next(log, *loop + 1, "loop"));
  std::vector<size_t> counts;
  for (const auto& [from, to] : {std::pair<size_t, size_t>{0, *loop}, {*loop, log.size()}}) {
    const std::vector<Presented> frames =
        Shown(std::vector<Presented>(log.begin() + long(from), log.begin() + long(to)));
    ASSERT_FALSE(frames.empty()) << "from record " << from;
    counts.push_back(frames.size());
    // The start snaps to the next frame; the filter ends the frames at the
    // stop (the one starting there is its own to give or not).
    EXPECT_EQ(frames.front().media, 8 * kSecond + kFrame);
    EXPECT_GE(frames.back().media, 9 * kSecond - kFrame);
    EXPECT_LE(frames.back().media, 9 * kSecond);
    EXPECT_EQ(int64_t(frames.size()), (frames.back().media - frames.front().media) / kFrame + 1);
    for (size_t i = from; i < to; ++i) {
      if (log[i].event != "audio") continue;
      EXPECT_LT(log[i].media, 9 * kSecond) << "sound past the stop";
    }
  }
  EXPECT_EQ(counts[0], counts[1]);
}

TEST_F(Play, VolumeAndMuteKeysScaleTheSound) {
  using std::chrono::milliseconds;
  // Typed before playback starts, so they act on all of it; a click plays
  // at 9 s, half a second in.
  struct Case {
    std::string keys;
    std::vector<std::pair<std::string, int64_t>> controls;  // logged: event, stamp
    float scale;
  };
  const std::vector<Case> cases = {
      {"9999", {{"volume", 917}, {"volume", 841}, {"volume", 772}, {"volume", 708}}, 0.708f},
      {"990", {{"volume", 917}, {"volume", 841}, {"volume", 917}}, 0.917f},
      {"m", {{"mute", 1}}, 0.0f},
      {"m9m", {{"mute", 1}, {"volume", 917}, {"mute", 0}}, 0.917f},
  };
  ToolResult decoded = RunVxqt({"decode", m_movie, "--start", "8.5", "--wav", m_dir / "full.wav", "--quiet"});
  ASSERT_TRUE(decoded.Exited(0)) << decoded.Describe();
  std::optional<WavContents> wav = ReadWav(m_dir / "full.wav");
  ASSERT_TRUE(wav);
  int peak16 = 0;
  for (size_t i = 0; i + 1 < wav->data.size(); i += 2)
    peak16 = std::max(peak16, std::abs(int(int16_t(wav->data[i] | wav->data[i + 1] << 8))));
  ASSERT_GT(peak16, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    ToolResult r = RunPlay({m_movie, "--start", "8.5", "--log", Log()}, Env(), {{milliseconds(0), c.keys}});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    std::vector<std::pair<std::string, int64_t>> controls;
    for (const Presented& p : ReadPresentationLog(Log()))
      if (p.event == "volume" || p.event == "mute") controls.emplace_back(p.event, p.stamp);
    EXPECT_EQ(controls, c.controls);
    EXPECT_NEAR(PeakOf(Sound()), c.scale * float(peak16) / 32768.0f, 0.003f);
  }
}

TEST_F(Play, FullScreenKeyAndOption) {
  using std::chrono::milliseconds;
  // f goes full screen and back; --fullscreen starts there.
  ToolResult r =
      RunPlay({m_movie, "--start", "9", "--log", Log()}, Env(), {{milliseconds(300), "f"}, {milliseconds(200), "f"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<int64_t> states;
  for (const Presented& p : Only(ReadPresentationLog(Log()), "fullscreen")) states.push_back(p.stamp);
  EXPECT_EQ(states, (std::vector<int64_t>{1, 0}));
  r = RunPlay({m_movie, "--start", "9", "--fullscreen", "--log", Log()}, Env(), {{milliseconds(300), "f"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err.find("full screen"), std::string::npos) << r.err;
  states.clear();
  for (const Presented& p : Only(ReadPresentationLog(Log()), "fullscreen")) states.push_back(p.stamp);
  EXPECT_EQ(states, (std::vector<int64_t>{0}));
}

TEST_F(Play, RateTwoPlaysTenSecondsInFiveWithTheSoundResampled) {
  ToolResult r = RunPlay({m_movie, "--rate", "2", "--log", Log()}, Env());
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<Presented> log = ReadPresentationLog(Log());
  const std::vector<Presented> frames = Shown(log);
  ASSERT_EQ(frames.size(), 10u * kClickFps);
  ExpectOnTime(Only(log, "frame"));
  ExpectOnTime(Only(log, "audio"));
  EXPECT_EQ(frames.back().stamp, frames.back().media / 2);
  EXPECT_NEAR(double(frames.back().wall - frames.front().wall) / kSecond, 4.98, 0.1);
  // Twice as fast, the clicks come half a second apart on the device.
  const std::vector<int64_t> clicks = FindClicks(Sound(), kPlayedChannels);
  ASSERT_EQ(clicks.size(), 10u);
  for (size_t i = 1; i < clicks.size(); ++i) EXPECT_NEAR(clicks[i] - clicks[i - 1], kClickRate / 2, 2) << i;
}

TEST_F(Play, OneStreamAlonePlaysOnItsOwnClock) {
  // Sound alone: the device's clock, at half volume; video alone: the
  // system's clock.
  for (const char* only : {"--no-video", "--no-audio"}) {
    SCOPED_TRACE(only);
    ToolResult r = RunPlay({m_movie, "--start", "7.5", only, "--volume", "0.5", "--log", Log()}, Env());
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::vector<Presented> log = ReadPresentationLog(Log());
    const bool video = std::string(only) == "--no-audio";
    EXPECT_TRUE((video ? Only(log, "audio") : Shown(log)).empty());
    const std::vector<Presented> played = video ? Shown(log) : Only(log, "audio");
    ASSERT_FALSE(played.empty());
    ExpectOnTime(Only(log, video ? "frame" : "audio"));
    // The start snaps to the next frame, 7.52 s, for the sound as well.
    EXPECT_EQ(played.front().media, 75 * kSecond / 10 + played.front().stamp);
    EXPECT_EQ(played.front().stamp, 2 * kFrame / 4);
    if (video) {
      EXPECT_EQ(played.size(), 2u * kClickFps + kClickFps / 2);
      continue;
    }
    // Half the loudest sample the filter delivers.
    ToolResult decoded = RunVxqt({"decode", m_movie, "--start", "7.5", "--wav", m_dir / "full.wav", "--quiet"});
    ASSERT_TRUE(decoded.Exited(0)) << decoded.Describe();
    std::optional<WavContents> wav = ReadWav(m_dir / "full.wav");
    ASSERT_TRUE(wav);
    int peak16 = 0;
    for (size_t i = 0; i + 1 < wav->data.size(); i += 2)
      peak16 = std::max(peak16, std::abs(int(int16_t(wav->data[i] | wav->data[i + 1] << 8))));
    EXPECT_NEAR(PeakOf(Sound()), 0.5f * float(peak16) / 32768.0f, 0.002f);
  }
}

TEST_F(Play, ATerminalShowsTheStatusLine) {
  std::vector<std::string> env = Env();
  ToolResult r = RunWithTimeout({vxqt::test::BinDir() + "/vxqt", "play", m_movie, "--start", "9"},
                                std::chrono::seconds(60), env, /*stderrOnTerminal=*/true);
  if (r.exitCode == -1 && r.err == kNoPseudoTerminal) GTEST_SKIP() << "this machine gives no pseudo-terminal";
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // Position / duration, rate, dropped frames, the audio-video offset.
  EXPECT_NE(r.err.find(" / 10.00 s  rate 1.00  dropped 0  A-V "), std::string::npos) << r.err;
  // The filter snaps the start to the next frame after it, 9.04 s.
  EXPECT_NE(r.out.find("frames shown  24"), std::string::npos) << r.out;
}

TEST_F(Play, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                        // no file
      {m_movie, "--rate", "3"},                  // outside 0.5 to 2
      {m_movie, "--volume", "1.5"},              // outside 0 to 1
      {m_movie, "--no-video", "--no-audio"},     // nothing left
      {m_movie, "--frames", "x"},                // a decode option
      {m_movie, "--start", "-1"},                // before the start
      {m_movie, "--start", "5", "--stop", "5"},  // nothing between
      {m_movie, "--start", "5", "--stop", "4"},  // the stop first
      {m_movie, "--loop", "-1"},                 // not a count
      {m_movie, "--loop", "1.5"},
      {m_movie, "--fullscreen=1"},  // a flag with a value
  };
  for (const auto& args : cases) {
    ToolResult r = RunPlay(args, Env());
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
  ToolResult past = RunPlay({m_movie, "--start", "10"}, Env());
  EXPECT_TRUE(past.Exited(2)) << past.Describe();
  EXPECT_NE(past.err.find("10.000 s is past the end of the movie (10.000 s)"), std::string::npos) << past.err;
  ToolResult missing = RunPlay({m_dir / "none.mov"}, Env());
  EXPECT_TRUE(missing.Exited(1)) << missing.Describe();
}

// Four seconds of 8 x 8 pictures with two mono sound tracks in one
// alternate group, ids 2 and 3, each of one constant level, 3's twice 2's.
std::string AlternateSoundMovie() {
  auto level = [](int16_t v) {
    vxqt::test::TrackSpec t = vxqt::test::PcmSoundTrack(1, 8000, 4 * 8000, [v] {
      std::vector<uint8_t> bytes;
      for (int i = 0; i < 4 * 8000; ++i) {
        bytes.push_back(uint8_t(v & 0xFF));
        bytes.push_back(uint8_t(v >> 8));
      }
      return bytes;
    }());
    t.alternateGroup = 1;
    return t;
  };
  vxqt::test::MovieSpec spec;
  spec.tracks = {vxqt::test::RawVideoTrack(8, 8, 600, 40, 60), level(0x1000), level(0x2000)};
  return vxqt::test::WriteTestFile("play_alternate_sound.mov", vxqt::test::BuildMovie(spec));
}

// The level of the last sound the device played (the mean magnitude of its
// last 2000 samples that are not silence).
float LastLevel(const std::string& rawPath) {
  const std::vector<uint8_t> bytes = ReadFile(rawPath);
  double sum = 0;
  int n = 0;
  for (size_t i = bytes.size() / sizeof(float); i > 0 && n < 2000; --i) {
    float v;
    std::memcpy(&v, &bytes[(i - 1) * sizeof(float)], sizeof v);
    if (v == 0) continue;
    sum += std::fabs(v);
    ++n;
  }
  return n > 0 ? float(sum / n) : 0.0f;
}

TEST_F(Play, SoundTrackKeyCyclesTheAlternateGroupWherePlaybackIs) {
  using std::chrono::milliseconds;
  const std::string movie = AlternateSoundMovie();
  ToolResult plain = RunPlay({movie, "--log", Log()}, Env());
  ASSERT_TRUE(plain.Exited(0)) << plain.Describe();
  const float first = LastLevel(Sound());  // track 2's
  ASSERT_GT(first, 0.0f);
  EXPECT_TRUE(Only(ReadPresentationLog(Log()), "track").empty());

  // Running, and while paused: the other track plays from where playback
  // was, and a pause stays one until the key that ends it.
  struct Case {
    const char* name;
    std::vector<TimedKeys> keys;
    std::vector<std::string> controls;
  };
  const std::vector<Case> cases = {
      {"running", {{milliseconds(1000), "a"}}, {"track"}},
      {"paused", {{milliseconds(800), "p"}, {milliseconds(300), "a"}, {milliseconds(300), "p"}}, {"pause", "track", "run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = RunPlay({movie, "--log", Log()}, Env(), c.keys);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const std::vector<Presented> log = ReadPresentationLog(Log());
    std::vector<std::string> controls;
    for (const Presented& p : log)
      if (p.event == "pause" || p.event == "run" || p.event == "track") controls.push_back(p.event);
    EXPECT_EQ(controls, c.controls);
    const std::vector<Presented> track = Only(log, "track");
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].stamp, 3);
    // The change comes where playback is, not back at the start: at or past
    // the last picture shown before it (however late a loaded machine
    // started playing when the key came).
    size_t at = 0;
    while (at < log.size() && log[at].event != "track") ++at;
    const std::vector<Presented> shownBefore = Shown(std::vector<Presented>(log.begin(), log.begin() + long(at)));
    if (!shownBefore.empty()) {
      EXPECT_GE(track[0].media, shownBefore.back().media);
    }
    if (c.controls.size() > 1) {
      EXPECT_EQ(track[0].media, Only(log, "pause").at(0).media) << "the pause holds the position";
    }
    // The sound and the pictures after the change go on from there.
    std::optional<size_t> audio = Next(log, at, "audio");
    ASSERT_TRUE(audio);
    EXPECT_NEAR(double(log[*audio].media), double(track[0].media), double(100 * kMs));
    const std::vector<Presented> after = Shown(std::vector<Presented>(log.begin() + long(at), log.end()));
    ASSERT_FALSE(after.empty());
    EXPECT_NEAR(double(after.front().media), double(track[0].media), double(100 * kMs));
    EXPECT_NEAR(LastLevel(Sound()), 2 * first, 0.1 * first) << "track 3 plays";
  }
}

TEST_F(Play, SoundTrackKeyWithoutAnAlternateGroupDoesNothing) {
  using std::chrono::milliseconds;
  ToolResult plain = RunPlay({m_movie, "--start", "9", "--log", Log()}, Env());
  ASSERT_TRUE(plain.Exited(0)) << plain.Describe();
  const std::vector<Presented> unkeyed = ReadPresentationLog(Log());
  ToolResult r = RunPlay({m_movie, "--start", "9", "--log", Log()}, Env(), {{milliseconds(300), "a"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<Presented> log = ReadPresentationLog(Log());
  const std::vector<Presented> track = Only(log, "track");
  ASSERT_EQ(track.size(), 1u);
  EXPECT_EQ(track[0].stamp, 0);
  // The last second plays on as it does without the key.
  EXPECT_EQ(Shown(log).size() + Only(log, "drop").size(), Shown(unkeyed).size() + Only(unkeyed, "drop").size());
  EXPECT_EQ(Only(log, "audio").size(), Only(unkeyed, "audio").size());
}

}  // namespace
}  // namespace vxqt::host::test
