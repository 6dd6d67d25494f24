// The graph manager and the sinks, driven by the framework's synthetic
// source: runs to completion into each sink, stops that must not hang, and
// streams restarted by a flush, a stop or a pause.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "dshow/tests/testsource.h"
#include "host/files/byte_order.h"
#include "host/graph/clock.h"
#include "host/graph/graph.h"
#include "host/graph/sinks.h"
#include "host/tests/pcm_test_source.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using namespace vxqt::host;
using vxqt::testsource::CTestSource;
using vxqt::testsource::FrameNumberOf;
using vxqt::testsource::FramePixel;
using vxqt::testsource::TestSourceConfig;
using std::chrono::milliseconds;

namespace {

constexpr auto kBound = std::chrono::seconds(20);  // for waits that should end far sooner

// An empty argument list picks this plain function over the template below, since a non-template
// wins an equal match. It gives a sink with no consumers.
std::vector<std::unique_ptr<SampleConsumer>> Consumers() { return {}; }
template <typename... T>
std::vector<std::unique_ptr<SampleConsumer>> Consumers(std::unique_ptr<T>... c) {
  // unique_ptr cannot be copied, so the vector cannot be built from a braced list. The fold moves
  // each pointer in from left to right, which keeps the consumers in argument order; T must
  // convert to SampleConsumer.
  std::vector<std::unique_ptr<SampleConsumer>> v;
  (v.push_back(std::move(c)), ...);
  return v;
}

using vxqt::test::TempDir;

// A test source, a sink with the given consumers, connected in a graph.
class GraphFixture {
 public:
  // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor. The result of Connect is kept rather than checked, so that a test can also look
  // at a refused connection.
  explicit GraphFixture(std::vector<std::unique_ptr<SampleConsumer>> consumers, TestSourceConfig config = {}) {
    HRESULT hr = S_OK;
    m_source = new CTestSource(nullptr, &hr, config);
    EXPECT_EQ(hr, S_OK);
    // The fixture's own reference, given back in the destructor. It keeps m_source valid for the
    // tests whatever references the graph takes or drops.
    m_source->NonDelegatingAddRef();
    // Detach hands the returned reference to a raw pointer, so the destructor must release it by
    // hand; the same goes for the graph.
    m_sink = SinkFilter::Create(std::move(consumers)).Detach();
    m_graph = FilterGraph::Create().Detach();
    EXPECT_EQ(m_graph->AddFilter(m_source, u"source"), S_OK);
    EXPECT_EQ(m_graph->AddFilter(m_sink, u"sink"), S_OK);
    m_connect = m_graph->Connect(m_source->GetPin(0), m_sink->InputPin());
  }
  ~GraphFixture() {
    // A failed ASSERT can leave a test while the graph is still running, so streaming is stopped
    // before any reference is given up.
    m_graph->Stop();
    m_graph->Release();
    m_sink->NonDelegatingRelease();
    m_source->NonDelegatingRelease();
  }
  FilterGraph* graph() { return m_graph; }
  CTestSource* source() { return m_source; }
  SinkFilter* sink() { return m_sink; }
  HRESULT connect() const { return m_connect; }
  // Gives 0 when the wait does not succeed. EC_COMPLETE is not 0, so one comparison in a test
  // covers both a timeout and a wrong code.
  LONG Completion(std::chrono::milliseconds timeout) {
    LONG code = 0;
    return m_graph->WaitForCompletion(timeout, &code) == S_OK ? code : 0;
  }

 private:
  CTestSource* m_source;
  SinkFilter* m_sink;
  FilterGraph* m_graph;
  HRESULT m_connect;
};

// Keeps the order of the log, so index k of the result is the k-th sample delivered, counted over
// every run and restart in the log.
std::vector<LogRecord> Samples(const std::vector<LogRecord>& log) {
  std::vector<LogRecord> out;
  for (const auto& r : log)
    if (r.event == LogEvent::kSample) out.push_back(r);
  return out;
}

// Waits for at least n samples in the whole log. The count starts at the first record on each
// check, so samples from before a flush or stop count too.
bool HasSamples(const SampleLog& log, size_t n) {
  return log.WaitUntil(
      [n](const std::vector<LogRecord>& r) {
        size_t k = 0;
        for (const auto& x : r) k += x.event == LogEvent::kSample;
        return k >= n;
      },
      kBound);
}

bool HasEvent(const SampleLog& log, LogEvent e) {
  return log.WaitUntil(
      [e](const std::vector<LogRecord>& r) {
        return std::any_of(r.begin(), r.end(), [e](const LogRecord& x) { return x.event == e; });
      },
      kBound);
}

using vxqt::test::ReadFileBytes;

// Runs fn on another thread; false when it does not return within the bound.
bool ReturnsInTime(std::function<void()> fn) {
  // The async policy is needed: a deferred task would not start until someone asked for its
  // result, and wait_for would then never report ready.
  auto done = std::async(std::launch::async, std::move(fn));
  return done.wait_for(kBound) == std::future_status::ready;
}

}  // namespace

TEST(GraphRun, LogSinkSeesEveryFrameThenEndOfStreamAndCompletes) {
  auto log = std::make_shared<SampleLog>();
  GraphFixture f(Consumers(std::make_unique<LogConsumer>(log, "video")));
  ASSERT_EQ(f.connect(), S_OK);
  ASSERT_EQ(f.graph()->Run(), S_OK);
  EXPECT_EQ(f.Completion(kBound), EC_COMPLETE);

  std::vector<LogRecord> records = log->Snapshot();
  // One new segment, 25 samples and one end of stream make 27 records. This is an ASSERT because
  // the loop below indexes up to records[25].
  ASSERT_EQ(records.size(), 1u + 25 + 1);
  EXPECT_EQ(records.front().event, LogEvent::kNewSegment);
  EXPECT_EQ(records.front().start, 0);
  EXPECT_EQ(records.front().stop, 25 * 400000);
  EXPECT_EQ(records.front().rate, 1.0);
  EXPECT_EQ(records.back().event, LogEvent::kEndOfStream);
  for (int n = 0; n < 25; ++n) {
    // The segment is record 0, so frame n is record n + 1. Frame 3, for example, runs from 1200000
    // to 1600000 in 100 ns units (40 ms a frame) and has media times 3 to 4.
    const LogRecord& r = records[1 + n];
    ASSERT_EQ(r.event, LogEvent::kSample);
    EXPECT_EQ(r.start, n * 400000LL);
    EXPECT_EQ(r.stop, (n + 1) * 400000LL);
    EXPECT_EQ(r.mstart, n);
    EXPECT_EQ(r.mstop, n + 1);
    EXPECT_EQ(r.sync, true);
    EXPECT_EQ(r.discont, n == 0);
    EXPECT_EQ(r.length, 32 * 24 * 4);
  }
  // Completion is reported once, with the graph's own parameters.
  GraphEvent ev;
  // Waiting for completion does not take the event out of the queue, so it can still be read here.
  // The next call finds the queue empty and gives E_ABORT at once.
  ASSERT_EQ(f.graph()->GetEvent(&ev, milliseconds(0)), S_OK);
  EXPECT_EQ(ev.code, EC_COMPLETE);
  EXPECT_EQ(ev.param2, 0);
  EXPECT_EQ(f.graph()->GetEvent(&ev, milliseconds(0)), E_ABORT);
}

TEST(GraphRun, NullRawAndPngSinksComplete) {
  TempDir dir;
  struct Case {
    const char* name;
    // A factory rather than a finished vector, because the consumers are move-only and the table
    // is const; each pass builds its own set for its own fixture.
    std::function<std::vector<std::unique_ptr<SampleConsumer>>()> make;
  };
  const Case cases[] = {
      {"null", [] { return Consumers(); }},
      {"raw", [&] { return Consumers(std::make_unique<RawConsumer>(dir / "video.raw")); }},
      {"png", [&] { return Consumers(std::make_unique<PngConsumer>(dir.Path())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives for one pass. The output files are read only after the loop, when each
    // graph has been stopped and released.
    GraphFixture f(c.make());
    ASSERT_EQ(f.connect(), S_OK);
    ASSERT_EQ(f.graph()->Run(), S_OK);
    EXPECT_EQ(f.Completion(kBound), EC_COMPLETE);
    EXPECT_EQ(f.sink()->InputPin()->SamplesReceived(), 25u);
  }

  // The raw file holds the samples as delivered: bottom-up frames in order.
  const size_t frameBytes = 32 * 24 * 4;
  std::vector<uint8_t> raw = ReadFileBytes(dir / "video.raw");
  ASSERT_EQ(raw.size(), 25 * frameBytes);
  for (int n = 0; n < 25; ++n) {
    const uint8_t* frame = raw.data() + n * frameBytes;
    uint32_t bottomRowPixel = 0;
    std::memcpy(&bottomRowPixel, frame, 4);
    // Row 23 is the lowest of the 24 picture rows, and in a bottom-up buffer it is stored first.
    EXPECT_EQ(bottomRowPixel, FramePixel(n, 23));
  }

  // Each PNG is the upright picture of its frame.
  for (int number : {1, 7, 25}) {
    // File names count from 1 while frames count from 0, so files 1, 7 and 25 hold frames 0, 6 and
    // 24.
    std::vector<uint8_t> bgra = vxqt::test::DecodeBgra(dir / PngConsumer::FrameName(number));
    ASSERT_EQ(bgra.size(), frameBytes) << number;
    for (int row = 0; row < 24; ++row) {
      const uint8_t* px = bgra.data() + row * 32 * 4;
      EXPECT_EQ(FrameNumberOf(px), number - 1);
      // Byte 2 of a BGRA pixel is red, which carries the row number in the source's picture. A
      // picture written upside down would show 23 in row 0.
      EXPECT_EQ(px[2], row) << "row " << row << " of frame " << number;
    }
  }
  EXPECT_FALSE(fs::exists(dir / PngConsumer::FrameName(26)));
}

TEST(GraphRun, SinksRefuseTypesTheyCannotWrite) {
  TempDir dir;
  GraphFixture f(Consumers(std::make_unique<WavConsumer>(dir / "x.wav")));
  // The source delivers video, which a WAV file cannot hold. The refusal has to come while
  // connecting, before anything runs, and must leave the pin free.
  EXPECT_TRUE(FAILED(f.connect()));
  EXPECT_FALSE(f.sink()->InputPin()->IsConnected());
}

TEST(GraphRun, StatesGoDownstreamFirst) {
  // A consumer that notes the source's state when the sink is started and
  // stopped: the sink must move first both times.
  struct Probe : SampleConsumer {
    // A pointer to the test's pointer, because the probe is built before the fixture has created
    // the source. The test fills it in before Run, which is when it is first read.
    CTestSource** source;
    // Each field starts at the opposite of the value expected below, so a callback that is never
    // made fails the test.
    FILTER_STATE atActive = State_Running, atStop = State_Stopped;
    explicit Probe(CTestSource** s) : source(s) {}
    HRESULT OnActive() override {
      atActive = (*source)->State();
      return S_OK;
    }
    void OnStop() override { atStop = (*source)->State(); }
  };
  CTestSource* source = nullptr;
  auto probe = std::make_unique<Probe>(&source);
  // Ownership moves into the sink on the next line. This pointer stays good as long as the fixture
  // lives.
  Probe* p = probe.get();
  GraphFixture f(Consumers(std::move(probe)));
  source = f.source();
  ASSERT_EQ(f.graph()->Run(), S_OK);
  EXPECT_EQ(f.Completion(kBound), EC_COMPLETE);
  // Completion by itself leaves the filters running, so the source is still in State_Running when
  // the sink is told to stop first.
  ASSERT_EQ(f.graph()->Stop(), S_OK);
  EXPECT_EQ(p->atActive, State_Stopped);
  EXPECT_EQ(p->atStop, State_Running);
}

TEST(GraphErrors, FailuresArePassedOnAsErrorAbort) {
  struct Case {
    const char* name;
    TestSourceConfig config;
    HRESULT sinkAnswer;
    HRESULT expected;
  };
  TestSourceConfig failing;
  failing.failAtFrame = 5;
  failing.failWith = E_OUTOFMEMORY;
  const Case cases[] = {
      {"source fails a fill", failing, S_OK, E_OUTOFMEMORY},
      {"sink fails a sample", {}, E_ACCESSDENIED, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BehaviourConsumer::Options options;
    // S_OK in the first case, so that the source is the only one to fail there.
    options.answer = c.sinkAnswer;
    GraphFixture f(Consumers(std::make_unique<BehaviourConsumer>(options)), c.config);
    ASSERT_EQ(f.graph()->Run(), S_OK);
    // A failing source ends its stream before it reports the failure, so the
    // graph may complete first; once stopped, every event is in the queue.
    ASSERT_EQ(f.graph()->WaitForCompletion(kBound, nullptr), S_OK);
    ASSERT_EQ(f.graph()->Stop(), S_OK);
    std::vector<GraphEvent> events;
    // A zero timeout makes GetEvent return at once when the queue is empty, which ends the loop
    // with every event collected.
    for (GraphEvent ev; f.graph()->GetEvent(&ev, milliseconds(0)) == S_OK;) events.push_back(ev);
    // Searched for rather than expected at a fixed place, since a completion may come before the
    // error.
    auto error = std::find_if(events.begin(), events.end(), [](const GraphEvent& e) { return e.code == EC_ERRORABORT; });
    ASSERT_NE(error, events.end());
    // The first parameter carries the code of the call that failed, unchanged: E_OUTOFMEMORY from
    // the source, E_ACCESSDENIED from the sink.
    EXPECT_EQ(static_cast<HRESULT>(error->param1), c.expected);
  }
}

TEST(GraphErrors, ASinkThatRefusesEndsTheStreamWithoutCompletion) {
  BehaviourConsumer::Options options;
  // S_FALSE is a success code, so it counts as a request to send no more and not as a failure.
  options.answer = S_FALSE;
  GraphFixture f(Consumers(std::make_unique<BehaviourConsumer>(options)));
  ASSERT_EQ(f.graph()->Run(), S_OK);
  // The source gives up after the refused sample and goes idle.
  ASSERT_TRUE(ReturnsInTime([&] {
    while (f.source()->Stream()->FramesFilled() < 1) std::this_thread::yield();
  }));
  // Nothing will signal completion here, so the wait runs its full 200 ms. It is kept short
  // because every passing run pays for it.
  EXPECT_EQ(f.graph()->WaitForCompletion(milliseconds(200), nullptr), E_ABORT);
  EXPECT_EQ(f.source()->Stream()->FramesFilled(), 1);
  // The source's thread is idle but the graph is still running, and a stop must work from that
  // state as well.
  EXPECT_TRUE(ReturnsInTime([&] { EXPECT_EQ(f.graph()->Stop(), S_OK); }));
}

TEST(GraphStop, DoesNotHangOnASlowOrBlockedSink) {
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "blocked" : "slow");
    BehaviourConsumer::Options options;
    options.block = block;
    // At 500 ms a sample, 25 frames would take about 12.5 s, so a slow sink is still far from the
    // end when the stop arrives.
    options.delay = milliseconds(block ? 0 : 500);
    auto behaviour = std::make_unique<BehaviourConsumer>(options);
    BehaviourConsumer* b = behaviour.get();
    GraphFixture f(Consumers(std::move(behaviour)));
    ASSERT_EQ(f.graph()->Run(), S_OK);
    // Stop is called only once a sample is being held inside the consumer; an earlier stop would
    // not meet the case under test.
    ASSERT_TRUE(ReturnsInTime([&] {
      while (b->Waiting() == 0) std::this_thread::yield();
    }));
    EXPECT_TRUE(ReturnsInTime([&] { EXPECT_EQ(f.graph()->Stop(), S_OK); }));
    // After Stop has returned, no delivery may still be inside the consumer.
    EXPECT_EQ(b->Waiting(), 0);
    EXPECT_LT(f.source()->Stream()->FramesFilled(), 25);
  }
}

TEST(GraphRestart, FlushWhileRunningRestartsFromTheSeekTarget) {
  auto log = std::make_shared<SampleLog>();
  BehaviourConsumer::Options slow;
  // The delay stretches the stream to at least 125 ms, so that the seek after three samples lands
  // in the middle of it.
  slow.delay = milliseconds(5);
  GraphFixture f(Consumers(std::make_unique<LogConsumer>(log, "video"), std::make_unique<BehaviourConsumer>(slow)));
  ASSERT_EQ(f.graph()->Run(), S_OK);
  ASSERT_TRUE(HasSamples(*log, 3));
  ASSERT_EQ(f.source()->Seek(20), S_OK);
  EXPECT_EQ(f.Completion(kBound), EC_COMPLETE);

  std::vector<LogRecord> r = log->Snapshot();
  auto flush = std::find_if(r.begin(), r.end(), [](const LogRecord& x) { return x.event == LogEvent::kBeginFlush; });
  ASSERT_NE(flush, r.end());
  // The four records checked by index below must exist: begin flush, end flush, new segment and
  // the first sample.
  ASSERT_GE(r.end() - flush, 4);
  EXPECT_EQ(flush[1].event, LogEvent::kEndFlush);
  EXPECT_EQ(flush[2].event, LogEvent::kNewSegment);
  EXPECT_EQ(flush[2].start, 20 * 400000);
  EXPECT_EQ(flush[3].event, LogEvent::kSample);
  EXPECT_EQ(flush[3].discont, true);
  EXPECT_EQ(flush[3].mstart, 20);
  // Sample times count from the start of the segment, so frame 20 starts at 0 although its media
  // time is still 20.
  EXPECT_EQ(flush[3].start, 0);
  std::vector<LogRecord> after = Samples(std::vector<LogRecord>(flush, r.end()));
  ASSERT_EQ(after.size(), 5u);  // frames 20..24
  EXPECT_EQ(after.back().mstart, 24);
  EXPECT_EQ(r.back().event, LogEvent::kEndOfStream);
  // The pass cut short by the flush must not deliver an end of stream; only the restarted one
  // does.
  EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const LogRecord& x) { return x.event == LogEvent::kEndOfStream; }), 1);
}

TEST(GraphRestart, ASeekAfterTheEndCompletesAgain) {
  auto log = std::make_shared<SampleLog>();
  GraphFixture f(Consumers(std::make_unique<LogConsumer>(log, "video")));
  ASSERT_EQ(f.graph()->Run(), S_OK);
  ASSERT_EQ(f.Completion(kBound), EC_COMPLETE);
  GraphEvent ev;
  // Takes the first completion out of the queue, so that the event read after the seek can only be
  // the second.
  ASSERT_EQ(f.graph()->GetEvent(&ev, milliseconds(0)), S_OK);
  ASSERT_EQ(f.source()->Seek(10), S_OK);
  EXPECT_EQ(f.Completion(kBound), EC_COMPLETE);
  ASSERT_EQ(f.graph()->GetEvent(&ev, kBound), S_OK);
  EXPECT_EQ(ev.code, EC_COMPLETE);
  // The full run gives 25 samples and the restart at frame 10 gives frames 10 to 24, another 15.
  EXPECT_EQ(Samples(log->Snapshot()).size(), 25u + 15u);
  EXPECT_EQ(log->Count("video", LogEvent::kEndOfStream), 2u);
}

TEST(GraphRestart, ACompletionNotYetTakenIsWithdrawnByTheRestart) {
  auto log = std::make_shared<SampleLog>();
  GraphFixture f(Consumers(std::make_unique<LogConsumer>(log, "video")));
  ASSERT_EQ(f.graph()->Run(), S_OK);
  ASSERT_EQ(f.Completion(kBound), EC_COMPLETE);
  // The first completion stays in the queue while the stream restarts.
  ASSERT_EQ(f.source()->Seek(10), S_OK);
  GraphEvent ev;
  ASSERT_EQ(f.graph()->GetEvent(&ev, kBound), S_OK);
  EXPECT_EQ(ev.code, EC_COMPLETE);
  // The completion taken is the restarted stream's.
  EXPECT_EQ(log->Count("video", LogEvent::kEndOfStream), 2u);
  EXPECT_EQ(Samples(log->Snapshot()).size(), 25u + 15u);
  // The wait of 200 ms gives a second completion time to show up; a zero timeout could miss a late
  // one.
  EXPECT_EQ(f.graph()->GetEvent(&ev, milliseconds(200)), E_ABORT) << "event " << ev.code;
}

TEST(GraphRestart, StopThenRunGoesOnWhereTheSourceSays) {
  auto log = std::make_shared<SampleLog>();
  BehaviourConsumer::Options slow;
  slow.delay = milliseconds(5);
  GraphFixture f(Consumers(std::make_unique<LogConsumer>(log, "video"), std::make_unique<BehaviourConsumer>(slow)));
  ASSERT_EQ(f.graph()->Run(), S_OK);
  ASSERT_TRUE(HasSamples(*log, 4));
  ASSERT_EQ(f.graph()->Stop(), S_OK);
  // Read after the stop, when the source no longer moves on, and before Run, which would change
  // it.
  const LONG next = f.source()->NextFrame();
  const size_t before = Samples(log->Snapshot()).size();
  ASSERT_LT(next, 25);
  ASSERT_EQ(f.graph()->Run(), S_OK);
  EXPECT_EQ(f.Completion(kBound), EC_COMPLETE);

  std::vector<LogRecord> all = log->Snapshot();
  std::vector<LogRecord> samples = Samples(all);
  // The delivered count and the source's position are taken separately and need not agree. With 6
  // samples logged and next at 7, the total would be 6 + 18 = 24.
  ASSERT_EQ(samples.size(), before + (25 - next));
  EXPECT_EQ(samples[before].mstart, next);
  EXPECT_EQ(samples[before].discont, true);
  // Each run after a stop opens its own segment.
  EXPECT_EQ(log->Count("video", LogEvent::kNewSegment), 2u);
}

TEST(GraphRestart, PauseKeepsTheStreamAndDefersCompletionToTheRun) {
  auto log = std::make_shared<SampleLog>();
  BehaviourConsumer::Options slow;
  slow.delay = milliseconds(5);
  GraphFixture f(Consumers(std::make_unique<LogConsumer>(log, "video"), std::make_unique<BehaviourConsumer>(slow)));
  ASSERT_EQ(f.graph()->Run(), S_OK);
  ASSERT_TRUE(HasSamples(*log, 2));
  ASSERT_EQ(f.graph()->Pause(), S_OK);
  EXPECT_EQ(f.graph()->State(), State_Paused);
  // Paused sinks still take samples; the end arrives while paused but the
  // graph completes only when it runs.
  ASSERT_TRUE(HasEvent(*log, LogEvent::kEndOfStream));
  // The log record and the sink's own flag are separate signals, so both are awaited before
  // testing that the graph has not completed.
  ASSERT_TRUE(ReturnsInTime([&] {
    while (!f.sink()->EndOfStreamSeen()) std::this_thread::yield();
  }));
  EXPECT_EQ(f.graph()->WaitForCompletion(milliseconds(0), nullptr), E_ABORT);
  ASSERT_EQ(f.graph()->Run(), S_OK);
  EXPECT_EQ(f.Completion(kBound), EC_COMPLETE);
  std::vector<LogRecord> samples = Samples(log->Snapshot());
  ASSERT_EQ(samples.size(), 25u);
  for (int n = 0; n < 25; ++n) {
    EXPECT_EQ(samples[n].mstart, n);
    // Unlike a stop, a pause does not break the stream: no frame is lost or repeated, and only
    // frame 0 is marked as a discontinuity.
    EXPECT_EQ(samples[n].discont, n == 0);
  }
}

TEST(GraphEdit, NamesLookupAndMembership) {
  HRESULT hr = S_OK;
  CTestSource* source = new CTestSource(nullptr, &hr);
  // The test holds one reference of its own to each filter, so the counts can be checked after the
  // graph has gone.
  source->NonDelegatingAddRef();
  SinkFilter* a = MakeNullSink().Detach();
  SinkFilter* b = MakeNullSink().Detach();
  SinkFilter* outside = MakeNullSink().Detach();
  FilterGraph* graph = FilterGraph::Create().Detach();

  EXPECT_EQ(graph->AddFilter(source, u"source"), S_OK);
  EXPECT_EQ(graph->AddFilter(a, u"sink"), S_OK);
  EXPECT_EQ(graph->AddFilter(b, u"sink"), S_OK);  // renamed, not refused
  // The same object cannot be added twice, even under a new name.
  EXPECT_EQ(graph->AddFilter(a, u"again"), VFW_E_ALREADY_CONNECTED);
  IBaseFilter* found = nullptr;
  // The second filter added as "sink" was given this name. A successful lookup returns a
  // reference, which is released below.
  ASSERT_EQ(graph->FindFilterByName(u"sink 0001", &found), S_OK);
  EXPECT_EQ(found, static_cast<IBaseFilter*>(b));
  found->Release();
  EXPECT_EQ(graph->FindFilterByName(u"nothing", &found), VFW_E_NOT_FOUND);
  // A failed lookup clears the output, so the pointer from the earlier search does not linger.
  EXPECT_EQ(found, nullptr);

  IEnumFilters* e = nullptr;
  ASSERT_EQ(graph->EnumFilters(&e), S_OK);
  IBaseFilter* got[4] = {};
  ULONG n = 0;
  // Four are asked for and three are there, so the answer is S_FALSE with n = 3. Each filter
  // handed out carries a reference to release.
  EXPECT_EQ(e->Next(4, got, &n), S_FALSE);
  EXPECT_EQ(n, 3u);
  for (ULONG i = 0; i < n; ++i) got[i]->Release();
  e->Release();

  EXPECT_EQ(graph->Connect(source->GetPin(0), outside->InputPin()), VFW_E_NOT_IN_GRAPH);
  // The output pin must come first; swapped pins are refused rather than put in order.
  EXPECT_EQ(graph->Connect(a->InputPin(), source->GetPin(0)), VFW_E_INVALID_DIRECTION);
  ASSERT_EQ(graph->Connect(source->GetPin(0), a->InputPin()), S_OK);
  // Pausing is enough to show that filters cannot be added unless the graph is stopped.
  ASSERT_EQ(graph->Pause(), S_OK);
  EXPECT_EQ(graph->AddFilter(outside, u"late"), VFW_E_NOT_STOPPED);
  ASSERT_EQ(graph->Stop(), S_OK);
  EXPECT_EQ(graph->RemoveFilter(a), S_OK);
  // Removing a filter also breaks its connections, so the pin at the other end is free again.
  EXPECT_FALSE(source->GetPin(0)->IsConnected());
  EXPECT_EQ(graph->RemoveFilter(a), VFW_E_NOT_FOUND);

  // Releasing the graph releases every filter it held.
  graph->Release();
  // A count of 0 after the test's own release shows that no reference was left behind by the
  // lookup, the enumeration, the connection or the graph.
  EXPECT_EQ(source->NonDelegatingRelease(), 0u);
  for (SinkFilter* s : {a, b, outside}) EXPECT_EQ(s->NonDelegatingRelease(), 0u);
}

TEST(Clock, TimeNeverGoesBackAndAdvisesFireWhenDue) {
  ReferenceClock* clock = new ReferenceClock();
  REFERENCE_TIME t0 = 0, t1 = 0;
  ASSERT_EQ(clock->GetTime(&t0), S_OK);
  ASSERT_EQ(clock->GetTime(&t1), S_OK);
  EXPECT_GE(t1, t0);
  EXPECT_EQ(clock->GetTime(nullptr), E_POINTER);

  ClockEvent event;
  DWORD_PTR cookie = 0;
  const REFERENCE_TIME due = t1 + 20 * 10000;  // 20 ms on
  // The due time is the sum of the first two arguments, the same value as in due. The clock counts
  // in 100 ns units, so 20 * 10000 is 20 ms.
  ASSERT_EQ(clock->AdviseTime(t1, 20 * 10000, event.Handle(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  ASSERT_TRUE(event.Wait(kBound));
  REFERENCE_TIME woke = 0;
  clock->GetTime(&woke);
  EXPECT_GE(woke, due);
  EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);  // a one-shot advise is gone once it fired

  // A semaphore counts its ticks, so those that arrive while the test is not waiting are kept; an
  // event would merge them.
  ClockSemaphore ticks;
  ASSERT_EQ(clock->AdvisePeriodic(woke, 5 * 10000, ticks.Handle(), &cookie), S_OK);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticks.Wait(kBound)) << i;
  // A periodic advise stays until it is cancelled, so the first Unadvise finds it and the second
  // does not.
  EXPECT_EQ(clock->Unadvise(cookie), S_OK);
  EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);

  // The refused arguments in turn: no handle to signal, a period of zero, and nowhere to store the
  // cookie.
  EXPECT_EQ(clock->AdviseTime(0, 0, 0, &cookie), E_INVALIDARG);
  EXPECT_EQ(clock->AdvisePeriodic(0, 0, ticks.Handle(), &cookie), E_INVALIDARG);
  EXPECT_EQ(clock->AdviseTime(0, 0, event.Handle(), nullptr), E_POINTER);
  // The clock is born with one reference, unlike the test sources, which need NonDelegatingAddRef
  // after new.
  EXPECT_EQ(clock->Release(), 0u);
}

// The WAV sink through the graph: a PCM source's blocks end up in a file
// whose header is the connected format and whose data are the blocks.
TEST(GraphWav, WritesTheConnectedFormatAndEveryBlockAlsoWhenStoppedEarly) {
  using vxqt::host::test::CPcmTestSource;
  using vxqt::host::test::PcmSourceConfig;
  using vxqt::host::test::PcmValue;
  struct Case {
    const char* name;
    WORD channels;
    bool stopEarly;
  };
  TempDir dir;
  for (const Case& c : {Case{"stereo to the end", 2, false}, Case{"5.1 extensible", 6, false},
                        Case{"stereo stopped early", 2, true}}) {
    SCOPED_TRACE(c.name);
    PcmSourceConfig config;
    config.channels = c.channels;
    HRESULT hr = S_OK;
    CPcmTestSource* source = new CPcmTestSource(&hr, config);
    ASSERT_EQ(hr, S_OK);
    source->NonDelegatingAddRef();
    const std::string path = dir / (std::string(c.name) + ".wav");
    auto log = std::make_shared<SampleLog>();
    // Stopped early: the first block is written, then the sink holds the
    // stream until the stop.
    BehaviourConsumer::Options hold;
    hold.block = c.stopEarly;
    // The order matters: a sample reaches the log and the WAV writer before the consumer that may
    // block. With the blocking one first, the early stop would leave nothing written.
    SinkFilter* sink = SinkFilter::Create(Consumers(std::make_unique<LogConsumer>(log, "audio"),
                                                    std::make_unique<WavConsumer>(path),
                                                    std::make_unique<BehaviourConsumer>(hold)))
                           .Detach();
    FilterGraph* graph = FilterGraph::Create().Detach();
    ASSERT_EQ(graph->AddFilter(source, u"pcm"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink, u"wav"), S_OK);
    ASSERT_EQ(graph->Connect(source->GetPin(0), sink->InputPin()), S_OK);
    ASSERT_EQ(graph->Run(), S_OK);
    if (c.stopEarly) {
      ASSERT_TRUE(HasSamples(*log, 1));
    } else {
      LONG code = 0;
      ASSERT_EQ(graph->WaitForCompletion(kBound, &code), S_OK);
      EXPECT_EQ(code, EC_COMPLETE);
    }
    ASSERT_EQ(graph->Stop(), S_OK);
    // The number of blocks logged is what the size of the file is checked against below.
    const size_t blocks = Samples(log->Snapshot()).size();
    EXPECT_EQ(blocks, c.stopEarly ? 1u : 10u);

    // Read while the sink still holds the file open: it is complete already.
    std::vector<uint8_t> file = ReadFileBytes(path);
    ASSERT_GE(file.size(), 12u);
    EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
    // The RIFF size leaves out the tag and the size field itself, 8 bytes together.
    EXPECT_EQ(GetLe32(file.data() + 4), file.size() - 8);
    // Plain PCM has a 16 byte format; more than two channels use the extensible form of 40 bytes.
    const size_t fmtBytes = c.channels > 2 ? 40 : 16;
    // The format chunk starts at byte 48 and its body at 56, followed by the 8 byte header of the
    // data chunk. The check keeps the reads below inside the buffer.
    ASSERT_GE(file.size(), 56 + fmtBytes + 8);
    EXPECT_EQ(std::memcmp(file.data() + 48, "fmt ", 4), 0);
    ASSERT_EQ(GetLe32(file.data() + 52), fmtBytes);
    // 0xFFFE is the extensible format tag and 1 is plain PCM.
    EXPECT_EQ(GetLe16(file.data() + 56), c.channels > 2 ? 0xFFFE : 1);
    EXPECT_EQ(GetLe16(file.data() + 58), c.channels);
    if (c.channels > 2) {
      // The channel mask is at offset 20 of the extensible format, after the 16 basic bytes, the
      // extension size and the valid bits.
      EXPECT_EQ(GetLe32(file.data() + 56 + 20), source->MaskFor());
    }
    // The data chunk follows the format directly: at byte 72 for stereo and at byte 96 for six
    // channels.
    const uint8_t* data = file.data() + 56 + fmtBytes;
    EXPECT_EQ(std::memcmp(data, "data", 4), 0);
    const uint32_t dataBytes = GetLe32(data + 4);
    EXPECT_EQ(dataBytes, blocks * size_t(source->BlockBytes()));
    // Nothing may follow the data, so the file ends exactly where the chunk does.
    ASSERT_EQ(file.size(), size_t(data + 8 - file.data()) + dataBytes);
    // k counts 16-bit values across channels and blocks, so a lost, repeated or swapped block
    // shows up as a wrong value.
    for (uint32_t k = 0; k < dataBytes / 2; ++k) {
      int16_t v;
      std::memcpy(&v, data + 8 + 2 * k, 2);
      if (v != PcmValue(k)) {
        ADD_FAILURE() << "sample " << k;
        // One mismatch usually shifts all that follow, so only the first is reported.
        break;
      }
    }
    // The graph lets go of its filters first; only then can the test's own releases bring the
    // counts to 0.
    graph->Release();
    EXPECT_EQ(sink->NonDelegatingRelease(), 0u);
    EXPECT_EQ(source->NonDelegatingRelease(), 0u);
  }
}
