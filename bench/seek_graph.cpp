// Seeking through the whole system: the source filter made by class id
// through the COM runtime (the registry names the module), its video pin
// connected to a sink in our graph host, the graph running. For each
// position the host thread calls IMediaSeeking::SetPositions and the time
// runs until the first sample of the new segment (its discontinuity flag
// set) reaches the sink.
//
// The sink holds each frame it times until the next seek flushes it, the way
// a paused renderer holds its frame, so no decoding ahead runs between seeks.
//
//   vxqt_seek_graph FILE POSITIONS [--audio] [--play N]
//   POSITIONS: one position in seconds a line.
//   prints one line a seek: position_s latency_ms frame_s call_ms [play_ms]
//   (call_ms: how long SetPositions itself took, of latency_ms)
//
// --play N lets the N - 1 frames after the first through, as a running
// renderer takes them, and holds the Nth: play_ms is the time to the Nth.
//
// --audio also connects the audio pin, to a sink that holds its first block
// after each seek the same way (a paused audio renderer stops taking blocks
// too), so the audio worker is not decoding the rest of the movie meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/guids.h"
#include "host/graph/graph.h"
#include "host/graph/sinks.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/strings.h"
#include "qtsrc/IQTSrc.h"

using namespace vxqt::host;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrameWait = std::chrono::seconds(30);

// Times the first new-segment sample after each arming (and, playing on,
// the last of the frames let through after it) and holds the sample that
// ends the wait until the pin is flushed or stopped.
class SeekProbe final : public SampleConsumer {
 public:
  explicit SeekProbe(int play) : m_play(play) {}

  HRESULT OnSample(IMediaSample* sample, const SampleContext& ctx) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const bool discont = sample->IsDiscontinuity() == S_OK;
      if (m_armed && m_arrived && m_left > 0) {
        // Playing on: through, until the last one.
        if (--m_left > 0) return S_OK;
        m_lastAt = Clock::now();
        m_changed.notify_all();
      } else if (m_armed && !m_arrived && (discont || !m_needDiscont)) {
        m_arrived = true;
        m_arrivedAt = m_lastAt = Clock::now();
        m_left = m_needDiscont ? m_play - 1 : 0;
        LONGLONG ms = 0, me = 0;
        REFERENCE_TIME s = 0, e = 0;
        if (sample->GetMediaTime(&ms, &me) == S_OK) {
          m_frameTime = ms;
        } else if (SUCCEEDED(sample->GetTime(&s, &e))) {
          m_frameTime = s;
        }
        m_changed.notify_all();
        if (m_left > 0) return S_OK;
      }
    }
    ctx.pin->WaitForInterrupt(std::chrono::minutes(5), [this] { return m_quit.load(); });
    return S_OK;
  }

  void Arm(bool needDiscont) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = true;
    m_arrived = false;
    m_needDiscont = needDiscont;
  }
  // The arrival time, that of the last frame played on, and the frame's
  // movie time, or false on timeout.
  bool Wait(Clock::time_point* at, Clock::time_point* last, REFERENCE_TIME* frame) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, kFrameWait, [this] { return m_arrived && m_left == 0; })) return false;
    m_armed = false;
    *at = m_arrivedAt;
    *last = m_lastAt;
    *frame = m_frameTime;
    return true;
  }
  void Quit() { m_quit = true; }

 private:
  std::mutex m_mutex;  // guards the fields up to m_quit
  std::condition_variable m_changed;
  const int m_play;  // frames a seek is timed to (1: its first)
  bool m_armed = false, m_arrived = false, m_needDiscont = false;
  int m_left = 0;  // frames still to let through after the first
  Clock::time_point m_arrivedAt, m_lastAt;
  REFERENCE_TIME m_frameTime = 0;
  std::atomic<bool> m_quit{false};
};

// Holds every sample until the pin is flushed or stopped.
class Hold final : public SampleConsumer {
 public:
  HRESULT OnSample(IMediaSample*, const SampleContext& ctx) override {
    ctx.pin->WaitForInterrupt(std::chrono::minutes(5), [this] { return m_quit.load(); });
    return S_OK;
  }
  void Quit() { m_quit = true; }

 private:
  std::atomic<bool> m_quit{false};
};

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "vxqt_seek_graph: %s (0x%08X)\n", what, static_cast<unsigned>(hr));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vxqt_seek_graph FILE POSITIONS [--audio] [--play N]\n");
    return 2;
  }
  bool withAudio = false;
  int play = 1;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--audio") == 0) withAudio = true;
    if (std::strcmp(argv[i], "--play") == 0 && i + 1 < argc) play = std::max(1, std::atoi(argv[++i]));
  }
  std::vector<double> positions;
  std::ifstream in(argv[2]);
  for (double p; in >> p;) positions.push_back(p);
  if (positions.empty()) return Fail("no positions", E_INVALIDARG);

  int rc = 0;
  {
    ComPtr<IBaseFilter> source;
    HRESULT hr = CoCreateInstance(CLSID_QTSrc, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, source.OutVoid());
    if (FAILED(hr)) return Fail("cannot create the source filter (is the module registered?)", hr);
    ComPtr<IFileSourceFilter> file;
    if (FAILED(hr = source.As(IID_IFileSourceFilter, &file))) return Fail("no IFileSourceFilter", hr);
    const std::u16string name = vxqt::platform::Utf8ToUtf16(argv[1]);
    if (FAILED(hr = file->Load(name.c_str(), nullptr))) return Fail("cannot load the file", hr);

    ComPtr<FilterGraph> graph = FilterGraph::Create();
    if (FAILED(hr = graph->AddFilter(source.Get(), u"source"))) return Fail("cannot add the source", hr);
    auto probeOwner = std::make_unique<SeekProbe>(play);
    SeekProbe* probe = probeOwner.get();
    std::vector<std::unique_ptr<SampleConsumer>> consumers;
    consumers.push_back(std::move(probeOwner));
    ComPtr<SinkFilter> sink = SinkFilter::Create(std::move(consumers), "video");
    if (FAILED(hr = graph->AddFilter(sink.Get(), u"video sink"))) return Fail("cannot add the sink", hr);
    ComPtr<IPin> video;
    if (FAILED(hr = source->FindPin(u"Video Output", video.Out()))) return Fail("no video pin", hr);
    if (FAILED(hr = graph->Connect(video.Get(), sink->InputPin()))) return Fail("cannot connect the video", hr);
    Hold* hold = nullptr;
    ComPtr<SinkFilter> audioSink;
    if (withAudio) {
      ComPtr<IPin> audio;
      if (FAILED(hr = source->FindPin(u"Audio Output", audio.Out()))) return Fail("no audio pin", hr);
      auto holdOwner = std::make_unique<Hold>();
      hold = holdOwner.get();
      std::vector<std::unique_ptr<SampleConsumer>> audioConsumers;
      audioConsumers.push_back(std::move(holdOwner));
      audioSink = SinkFilter::Create(std::move(audioConsumers), "audio");
      if (FAILED(hr = graph->AddFilter(audioSink.Get(), u"audio sink"))) return Fail("cannot add the audio sink", hr);
      if (FAILED(hr = graph->Connect(audio.Get(), audioSink->InputPin()))) return Fail("cannot connect the audio", hr);
    }
    ComPtr<IMediaSeeking> seeking;
    if (FAILED(hr = source.As(IID_IMediaSeeking, &seeking))) return Fail("no IMediaSeeking", hr);

    Clock::time_point at, last;
    REFERENCE_TIME frame = 0;
    probe->Arm(false);
    if (FAILED(hr = graph->Run())) return Fail("cannot run", hr);
    if (!probe->Wait(&at, &last, &frame)) return Fail("no first frame", E_ABORT);

    int refused = 0;
    for (double position : positions) {
      REFERENCE_TIME t = static_cast<REFERENCE_TIME>(position * 1e7);
      probe->Arm(true);
      const Clock::time_point t0 = Clock::now();
      hr = seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      const Clock::time_point t1 = Clock::now();
      if (hr != S_OK) {
        ++refused;  // a repeated position: nothing to time
        continue;
      }
      if (!probe->Wait(&at, &last, &frame)) {
        rc = Fail("no frame after a seek", E_ABORT);
        break;
      }
      const double ms = std::chrono::duration<double, std::milli>(at - t0).count();
      const double callMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
      std::printf("%.6f %.3f %.6f %.3f", position, ms, double(frame) / 1e7, callMs);
      if (play > 1) std::printf(" %.3f", std::chrono::duration<double, std::milli>(last - t0).count());
      std::printf("\n");
    }
    if (refused) std::fprintf(stderr, "vxqt_seek_graph: %d seeks answered S_FALSE\n", refused);
    probe->Quit();
    sink->InputPin()->Wake();
    if (hold) {
      hold->Quit();
      audioSink->InputPin()->Wake();
    }
    graph->Stop();
  }
  CoFreeUnusedLibraries();
  return rc;
}
