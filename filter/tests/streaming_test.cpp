// Runs to completion through the graph: frames and one-second audio blocks
// with their stamps, media times, flags and lengths, the worked examples,
// the delivered data against ffmpeg's own decode, and the sound stream's
// error when its file is cut while it plays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "filter/tests/filter_fixture.h"
#include "host/graph/graph.h"
#include "platform/com.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace vxqt::filter_test {
namespace {

// 1 s of 8 × 8 frames every 20 units at time scale 600.
std::string Video600x20() {
  test::MovieSpec spec;
  spec.timeScale = 600;
  spec.tracks = {RawVideo(600, 30, 20)};
  return BuildFile("filter_video_600_20.mov", spec);
}

// 2.5 s of 16-bit stereo at 44,100 Hz in time scale 600.
std::string Sound2500ms() {
  test::MovieSpec spec;
  spec.timeScale = 600;
  spec.tracks = {PcmSound(2, 44100, 110250)};
  return BuildFile("filter_sound_2500ms.mov", spec);
}

REFERENCE_TIME Scaled(REFERENCE_TIME t, double rate) {
  return static_cast<REFERENCE_TIME>(static_cast<double>(t) * (1.0 / rate));
}

class WorkedVideo : public testing::TestWithParam<double> {};

TEST_P(WorkedVideo, OneStampedSyncFramePerVideoSample) {
  const double rate = GetParam();
  Playback play;
  ASSERT_EQ(play.Open(Video600x20()), S_OK);
  if (rate != 1.0) {
    ASSERT_EQ(play.Seeking()->SetRate(rate), S_OK);
  }
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);

  const std::vector<LogRecord> records = Records(play.Log(), "video");
  ASSERT_EQ(records.size(), 31u);  // no new segment without a seek
  for (int i = 0; i < 30; ++i) {
    const LogRecord& r = records[static_cast<size_t>(i)];
    ASSERT_EQ(r.event, LogEvent::kSample) << i;
    const REFERENCE_TIME start = static_cast<REFERENCE_TIME>(20) * i * 10000000 / 600;
    const REFERENCE_TIME stop = static_cast<REFERENCE_TIME>(20) * (i + 1) * 10000000 / 600;
    EXPECT_EQ(*r.mstart, start) << i;
    EXPECT_EQ(*r.mstop, stop) << i;
    EXPECT_EQ(*r.start, Scaled(start, rate)) << i;
    EXPECT_EQ(*r.stop, Scaled(stop, rate)) << i;
    EXPECT_TRUE(*r.sync) << i;
    EXPECT_FALSE(*r.discont) << i;
    EXPECT_EQ(*r.length, 8 * 8 * 4) << i;
  }
  EXPECT_EQ(records.back().event, LogEvent::kEndOfStream);
  // The worked example's second frame; the last one ends at the duration.
  EXPECT_EQ(*records[1].mstart, 333333);
  EXPECT_EQ(*records[1].mstop, 666666);
  EXPECT_EQ(*records[1].start, rate == 2.0 ? 166666 : 333333);
  EXPECT_EQ(*records[1].stop, rate == 2.0 ? 333333 : 666666);
  EXPECT_EQ(*records[29].mstop, 10000000);

  // Stopped after a run, the position is the last frame's media start.
  ASSERT_EQ(play.Stop(), S_OK);
  REFERENCE_TIME position = -1;
  EXPECT_EQ(play.Seeking()->GetCurrentPosition(&position), S_OK);
  EXPECT_EQ(position, 9666666);
  EXPECT_EQ(play.Seeking()->GetCurrentPosition(nullptr), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Rates, WorkedVideo, testing::Values(1.0, 2.0));

class WorkedAudio : public testing::TestWithParam<double> {};

TEST_P(WorkedAudio, OneSecondBlocksAndAShortLastOne) {
  const double rate = GetParam();
  Playback play;
  ASSERT_EQ(play.Open(Sound2500ms()), S_OK);
  if (rate != 1.0) {
    ASSERT_EQ(play.Seeking()->SetRate(rate), S_OK);
  }
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);

  const std::vector<LogRecord> records = Records(play.Log(), "audio");
  ASSERT_EQ(records.size(), 4u);
  const REFERENCE_TIME starts[] = {0, 10000000, 20000000};
  const REFERENCE_TIME stops[] = {10000000, 20000000, 25000000};
  const int32_t lengths[] = {176400, 176400, 88200};
  for (size_t i = 0; i < 3; ++i) {
    const LogRecord& r = records[i];
    ASSERT_EQ(r.event, LogEvent::kSample) << i;
    EXPECT_EQ(*r.mstart, starts[i]) << i;
    EXPECT_EQ(*r.mstop, stops[i]) << i;
    EXPECT_EQ(*r.start, Scaled(starts[i], rate)) << i;
    EXPECT_EQ(*r.stop, Scaled(stops[i], rate)) << i;
    EXPECT_EQ(*r.length, lengths[i]) << i;
    EXPECT_TRUE(*r.sync) << i;
    EXPECT_FALSE(*r.discont) << i;
  }
  EXPECT_EQ(records[3].event, LogEvent::kEndOfStream);
  if (rate == 2.0) {
    EXPECT_EQ(*records[2].stop, 12500000);
  }

  // A movie without video reports the (unset) video time when stopped.
  ASSERT_EQ(play.Stop(), S_OK);
  REFERENCE_TIME position = -1;
  EXPECT_EQ(play.Seeking()->GetCurrentPosition(&position), S_OK);
  EXPECT_EQ(position, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, WorkedAudio, testing::Values(1.0, 2.0));

TEST(Rounding, AudioStopsRoundWhereVideoWouldTruncate) {
  // 1,000 frames of sound at 44,100 Hz, a track of 14 units (13.6 rounded
  // up) in a movie whose header claims one second: the extraction runs,
  // silent after the track, to the movie's end (a second, one block), and a
  // stop bound at movie time 13 clamps only the stamp.
  test::MovieSpec spec;
  spec.timeScale = 600;
  spec.duration = 600;
  spec.tracks = {PcmSound(2, 44100, 1000)};
  Playback play;
  ASSERT_EQ(play.Open(BuildFile("filter_sound_1000_frames.mov", spec)), S_OK);
  LONGLONG stop = 216667;  // movie time 13
  ASSERT_EQ(play.Seeking()->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_AbsolutePositioning),
            S_OK);
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);
  const std::vector<LogRecord> samples = Samples(play.Log(), "audio");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(*samples[0].length, 44100 * 4);  // the block keeps all its data
  EXPECT_EQ(*samples[0].start, 0);
  EXPECT_EQ(*samples[0].stop, 216667);  // the video rule would give 216666
  EXPECT_EQ(*samples[0].mstop, 216667);
}

// Data, not only stamps: the frames bottom row first and the sound as
// ffmpeg decodes the same file.
class Capture : public host::SampleConsumer {
 public:
  HRESULT OnSample(IMediaSample* sample, const host::SampleContext&) override {
    BYTE* p = nullptr;
    if (FAILED(sample->GetPointer(&p))) return E_FAIL;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes.insert(m_bytes.end(), p, p + sample->GetActualDataLength());
    return S_OK;
  }
  std::vector<uint8_t> Bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
  }

 private:
  std::mutex m_mutex;
  std::vector<uint8_t> m_bytes;
};

TEST(RealMovie, FramesAndSoundMatchFfmpeg) {
  const std::string path = test::MakeMovie(
      "filter_qtrle_pcm.mov", {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25:duration=2", "-f", "lavfi", "-i",
                               "sine=frequency=330:sample_rate=48000:duration=2", "-ac", "2", "-c:v", "qtrle", "-c:a",
                               "pcm_s16le"});
  ASSERT_FALSE(path.empty());
  Capture* captures[2] = {};
  Playback play;
  auto log = play.SharedLog();
  ASSERT_EQ(play.Open(path,
                      [&](const std::string& label) {
                        std::vector<std::unique_ptr<host::SampleConsumer>> consumers;
                        consumers.push_back(std::make_unique<host::LogConsumer>(log, label));
                        auto capture = std::make_unique<Capture>();
                        captures[label == "video" ? 0 : 1] = capture.get();
                        consumers.push_back(std::move(capture));
                        return host::SinkFilter::Create(std::move(consumers), label.c_str());
                      }),
            S_OK);
  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);

  const size_t frameBytes = 96 * 64 * 4;
  const std::vector<uint8_t> frames = captures[0]->Bytes();
  const std::vector<uint8_t> expected = test::DecodeBgra(path);
  ASSERT_EQ(frames.size(), expected.size());
  std::vector<uint8_t> upright(frameBytes);
  for (size_t f = 0; f * frameBytes < frames.size(); ++f) {
    for (int row = 0; row < 64; ++row)
      std::memcpy(upright.data() + row * 96 * 4, frames.data() + f * frameBytes + (63 - row) * 96 * 4, 96 * 4);
    ASSERT_TRUE(std::isinf(test::PsnrBgr(upright.data(), expected.data() + f * frameBytes, 96 * 64))) << f;
  }
  EXPECT_TRUE(captures[1]->Bytes() == test::DecodeS16(path));
  for (const char* pin : {"video", "audio"}) {
    EXPECT_EQ(play.Log().Count(pin, LogEvent::kEndOfStream), 1u) << pin;
    EXPECT_EQ(play.Log().Count(pin, LogEvent::kNewSegment), 0u) << pin;
  }
  const std::vector<LogRecord> audio = Samples(play.Log(), "audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(*audio[0].length, 192000);
  EXPECT_EQ(*audio[1].start, 10000000);
}

// Three channels, and more than six, have no speaker order to be put in: the
// extraction's own frames come out as they are, channel for channel.
class UnorderedChannels : public testing::TestWithParam<int> {};

TEST_P(UnorderedChannels, ComeOutInTheExtractionsOwnOrder) {
  const int channels = GetParam();
  constexpr uint32_t kRate = 8000, kFrames = 12000;  // 1.5 s
  test::TrackSpec sound = PcmSound(channels, kRate, kFrames);
  // Each sample says which channel and frame it is.
  for (uint32_t f = 0; f < kFrames; ++f) {
    for (int c = 0; c < channels; ++c) {
      const uint16_t v = static_cast<uint16_t>((c + 1) * 1000 + f % 997);
      sound.data.push_back(static_cast<uint8_t>(v & 0xFF));
      sound.data.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  test::MovieSpec spec;
  spec.tracks = {sound};
  const std::vector<uint8_t> source = sound.data;

  ComPtr<IBaseFilter> filter = CreateFilter();
  ComPtr<IQTSrcProperties> props;
  ASSERT_EQ(filter->QueryInterface(IID_IQTSrcProperties, props.OutVoid()), S_OK);
  int32_t off = 0;
  ASSERT_EQ(props->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &off), S_OK);
  ASSERT_EQ(LoadFile(filter.Get(), BuildFile("filter_pcm_" + std::to_string(channels) + "ch.mov", spec)), S_OK);

  Capture* capture = nullptr;
  Playback play;
  auto log = play.SharedLog();
  ASSERT_EQ(play.Attach(filter.Get(),
                        [&](const std::string& label) {
                          std::vector<std::unique_ptr<host::SampleConsumer>> consumers;
                          consumers.push_back(std::make_unique<host::LogConsumer>(log, label));
                          auto c = std::make_unique<Capture>();
                          capture = c.get();
                          consumers.push_back(std::move(c));
                          return host::SinkFilter::Create(std::move(consumers), label.c_str());
                        }),
            S_OK);
  ComPtr<IPin> pin = FindPin(filter.Get(), u"Audio Output");
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(pin->ConnectionMediaType(&mt), S_OK);
  ASSERT_EQ(mt.cbFormat, 40u);
  WAVEFORMATEXTENSIBLE wf;
  std::memcpy(&wf, mt.pbFormat, sizeof wf);
  FreeMediaType(mt);
  EXPECT_EQ(wf.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(wf.Format.nChannels, channels);
  EXPECT_EQ(wf.Format.nBlockAlign, channels * 2);

  ASSERT_EQ(play.RunToCompletion(), EC_COMPLETE);
  EXPECT_TRUE(capture->Bytes() == source);
  const std::vector<LogRecord> samples = Samples(*log, "audio");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(*samples[0].length, static_cast<int32_t>(kRate) * channels * 2);
  EXPECT_EQ(*samples[1].length, static_cast<int32_t>(kFrames - kRate) * channels * 2);
  EXPECT_EQ(*samples[1].stop, 15000000);
}

INSTANTIATE_TEST_SUITE_P(Extraction, UnorderedChannels, testing::Values(3, 8),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_channels";
                         });

// Cuts the movie's file to `bytes` when its first sample arrives, so the
// reads that follow fail while the stream plays.
class CuttingConsumer final : public host::SampleConsumer {
 public:
  CuttingConsumer(std::string path, off_t bytes) : m_path(std::move(path)), m_bytes(bytes) {}
  HRESULT OnSample(IMediaSample*, const host::SampleContext& ctx) override {
    if (ctx.index == 0 && truncate(m_path.c_str(), m_bytes) != 0) return E_FAIL;
    return S_OK;
  }

 private:
  const std::string m_path;
  const off_t m_bytes;
};

// A sound read that fails while the movie plays ends the sound stream with
// the error, on the extraction's path and on the sound converter's alike:
// one end of stream, the graph's error event with the filter's code, and
// the track table naming the cut; never a stream that just ends, or
// silence in place of the sound that could not be read.
TEST(CutWhilePlaying, TheSoundStreamEndsWithTheErrorOnEitherPath) {
  constexpr uint32_t kRate = 8000, kSeconds = 20;
  test::MovieSpec spec;
  spec.tracks = {PcmSound(1, kRate, kRate * kSeconds)};
  const std::vector<uint8_t> movie = test::ReadFileBytes(BuildFile("filter_sound_20s.mov", spec));
  ASSERT_FALSE(movie.empty());
  const off_t size = static_cast<off_t>(movie.size());
  struct Case {
    const char* name;
    bool extraction;
    off_t cut;
  };
  const Case cases[] = {{"extraction, cut to half", true, size / 2},
                        {"extraction, emptied", true, 0},
                        {"converter, cut to half", false, size / 2},
                        {"converter, emptied", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string copy = dir / "cut.mov";
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(movie.data()), size);
    test::ScopedEnv path("VXQT_AUDIO_EXTRACTION", c.extraction ? "1" : "0");
    test::ScopedEnv debug("VXQT_DEBUG", (dir / "debug.txt").c_str());

    Playback play;
    auto log = play.SharedLog();
    ASSERT_EQ(play.Open(copy,
                        [&](const std::string& label) {
                          std::vector<std::unique_ptr<host::SampleConsumer>> consumers;
                          consumers.push_back(std::make_unique<host::LogConsumer>(log, label));
                          consumers.push_back(std::make_unique<CuttingConsumer>(copy, c.cut));
                          return host::SinkFilter::Create(std::move(consumers), label.c_str());
                        }),
              S_OK);
    // The path the case names is the one that plays.
    const std::vector<uint8_t> said = test::ReadFileBytes(dir / "debug.txt");
    EXPECT_EQ(std::string(said.begin(), said.end()).find("QT7 Audio \n") != std::string::npos, c.extraction);

    // The stream ends first and the error follows: once stopped, every
    // event is queued.
    EXPECT_NE(play.RunToCompletion(), 0);
    ASSERT_EQ(play.Stop(), S_OK);
    std::vector<host::GraphEvent> errors;
    for (host::GraphEvent ev; play.Graph()->GetEvent(&ev, std::chrono::milliseconds(0)) == S_OK;)
      if (ev.code == EC_ERRORABORT) errors.push_back(ev);
    EXPECT_EQ(errors.size(), 1u);
    for (const host::GraphEvent& ev : errors)
      EXPECT_EQ(static_cast<HRESULT>(ev.param1), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    EXPECT_EQ(log->Count("audio", LogEvent::kEndOfStream), 1u);
    const std::vector<LogRecord> samples = Samples(*log, "audio");
    ASSERT_GE(samples.size(), 1u);
    EXPECT_LT(samples.size(), kSeconds);

    ComPtr<IQTSrcProperties> props;
    ASSERT_EQ(play.Filter()->QueryInterface(IID_IQTSrcProperties, props.OutVoid()), S_OK);
    char* tracks = nullptr;
    ASSERT_EQ(props->GetProperty(QTSRC_PROP_TRACKS, &tracks), S_OK);
    const std::string table = tracks ? tracks : "";
    CoTaskMemFree(tracks);
    EXPECT_NE(table.find("\tloss=the movie was cut short while it was read: the file ends at byte " +
                         std::to_string(c.cut) + " of " + std::to_string(size)),
              std::string::npos)
        << table;
  }
}

}  // namespace
}  // namespace vxqt::filter_test
