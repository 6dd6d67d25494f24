// One source filter in one graph, for the reliability tests: the filter made
// by class id through the COM runtime (the test registry names the module),
// the movie loaded, each visible pin connected to a sink that logs every
// event, and the calls a host makes while it plays.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dshow/guids.h"
#include "host/files/sample_log.h"
#include "host/graph/graph.h"
#include "host/graph/sinks.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/strings.h"
#include "qtsrc/IQTSrc.h"
#include "testsupport/atom_builder.h"
#include "testsupport/ffmpeg_fixture.h"

namespace vxqt::reliability {

using host::FilterGraph;
using host::LogEvent;
using host::LogRecord;
using host::SampleLog;
using host::SinkFilter;

// Registers the module beside the tests in a registry of this process's own
// (once per process).
inline void UseTestRegistry() {
  static const bool done = [] {
    const std::string dir = test::CacheDir() + "/reliability-" + std::to_string(getpid());
    std::string mk = "mkdir -p '" + dir + "'";
    if (std::system(mk.c_str()) != 0) return false;
    setenv("VXQT_REGISTRY", (dir + "/registry").c_str(), 1);
    bool ok = false;
    test::RunCapture({test::BinDir() + "/vxqt", "register"}, &ok);
    return ok;
  }();
  ASSERT_TRUE(done) << "vxqt register failed";
}

class Playback {
 public:
  // Loads `file`; `extra` consumers (made per pin by the function) go after
  // the log on each pin.
  explicit Playback(const std::string& file,
                    std::function<std::vector<std::unique_ptr<host::SampleConsumer>>(const std::string&)> extra = {}) {
    m_log = std::make_shared<SampleLog>();
    HRESULT hr = CoCreateInstance(CLSID_QTSrc, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  m_source.OutVoid());
    if (FAILED(hr)) {
      Error("CoCreateInstance", hr);
      return;
    }
    ComPtr<IFileSourceFilter> fs;
    if (FAILED(hr = m_source.As(IID_IFileSourceFilter, &fs))) {
      Error("IFileSourceFilter", hr);
      return;
    }
    const std::u16string name = platform::Utf8ToUtf16(file);
    if (FAILED(hr = fs->Load(name.c_str(), nullptr))) {
      Error("Load", hr);
      return;
    }
    m_graph = FilterGraph::Create();
    if (FAILED(hr = m_graph->AddFilter(m_source.Get(), u"source"))) {
      Error("AddFilter", hr);
      return;
    }
    for (const char16_t* pinName : {u"Video Output", u"Audio Output"}) {
      ComPtr<IPin> pin;
      if (FAILED(m_source->FindPin(pinName, pin.Out()))) continue;
      const std::string label = pinName[0] == u'V' ? "video" : "audio";
      std::vector<std::unique_ptr<host::SampleConsumer>> consumers;
      consumers.push_back(std::make_unique<host::LogConsumer>(m_log, label));
      if (extra)
        for (auto& c : extra(label)) consumers.push_back(std::move(c));
      ComPtr<SinkFilter> sink = SinkFilter::Create(std::move(consumers), label.c_str());
      const std::u16string sinkName = u"sink " + platform::Utf8ToUtf16(label);
      if (FAILED(hr = m_graph->AddFilter(sink.Get(), sinkName.c_str()))) {
      Error("AddFilter sink", hr);
      return;
    }
      if (FAILED(hr = m_graph->Connect(pin.Get(), sink->InputPin()))) {
      Error("Connect", hr);
      return;
    }
      m_pins.push_back(label);
    }
    if (FAILED(hr = m_source.As(IID_IMediaSeeking, &m_seeking))) {
      Error("IMediaSeeking", hr);
      return;
    }
    m_seeking->GetDuration(&m_duration);
    m_ok = !m_pins.empty();
  }
  ~Playback() {
    if (m_graph) m_graph->Stop();
    // The graph's references go before the filter's last one.
    m_seeking.Reset();
    m_graph.Reset();
    m_source.Reset();
  }

  bool ok() const { return m_ok; }
  const std::string& error() const { return m_error; }
  FilterGraph* graph() const { return m_graph.Get(); }
  IMediaSeeking* seeking() const { return m_seeking.Get(); }
  IBaseFilter* source() const { return m_source.Get(); }
  SampleLog& log() { return *m_log; }
  const std::vector<std::string>& pins() const { return m_pins; }
  REFERENCE_TIME duration() const { return m_duration; }

  HRESULT Seek(REFERENCE_TIME t) {
    return m_seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
  // Waits for the graph's completion; true for EC_COMPLETE.
  bool WaitComplete(std::chrono::milliseconds bound) {
    LONG code = 0;
    return m_graph->WaitForCompletion(bound, &code) == S_OK && code == EC_COMPLETE;
  }
  // Waits until every pin's last segment has ended with its end of stream
  // (a completion event may be older than the last seek; the log is not).
  bool WaitSegmentsEnd(std::chrono::milliseconds bound) {
    return m_log->WaitUntil(
        [this](const std::vector<LogRecord>& all) {
          for (const std::string& pin : m_pins) {
            bool ended = false;
            for (const LogRecord& r : all)
              if (r.pin == pin) ended = r.event == LogEvent::kEndOfStream;
            if (!ended) return false;
          }
          return true;
        },
        bound);
  }
  // Takes every queued event; the first failure event's code goes to *abort.
  void DrainEvents(HRESULT* abort) {
    host::GraphEvent ev;
    while (m_graph->GetEvent(&ev, std::chrono::milliseconds(0)) == S_OK)
      if (ev.code == EC_ERRORABORT || ev.code == EC_USERABORT || ev.code == EC_STREAM_ERROR_STOPPED)
        *abort = static_cast<HRESULT>(ev.param1);
  }

 private:
  void Error(const char* what, HRESULT hr) {
    char text[96];
    std::snprintf(text, sizeof text, "%s failed: 0x%08X", what, static_cast<unsigned>(hr));
    m_error = text;
  }

  std::shared_ptr<SampleLog> m_log;
  ComPtr<IBaseFilter> m_source;
  ComPtr<FilterGraph> m_graph;
  ComPtr<IMediaSeeking> m_seeking;
  std::vector<std::string> m_pins;
  REFERENCE_TIME m_duration = 0;
  bool m_ok = false;
  std::string m_error;
};

// The records of one pin after its last end of flush (the last segment).
inline std::vector<LogRecord> LastSegment(const std::vector<LogRecord>& all, const std::string& pin) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : all) {
    if (r.pin != pin) continue;
    if (r.event == LogEvent::kEndFlush) out.clear();
    else out.push_back(r);
  }
  return out;
}

inline size_t CountSamples(const std::vector<LogRecord>& records) {
  size_t n = 0;
  for (const LogRecord& r : records) n += r.event == LogEvent::kSample;
  return n;
}

// The test movies, made by ffmpeg once into the test cache.
inline std::string StressMovie(const std::string& which) {
  const std::string v = "testsrc2=size=160x120:rate=25:duration=6";
  const std::string a = "sine=frequency=300:sample_rate=44100:duration=6";
  if (which == "h264")
    return test::MakeMovie("rel-h264-aac.mov", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v", "libx264",
                                                "-bf", "3", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac",
                                                "2"});
  if (which == "prores")
    return test::MakeMovie("rel-prores-pcm.mov", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v",
                                                  "prores_ks", "-c:a", "pcm_s16le", "-ac", "2"});
  if (which == "qtrle")
    return test::MakeMovie("rel-qtrle-ima4.mov", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v", "qtrle",
                                                  "-c:a", "adpcm_ima_qt", "-ac", "2"});
  if (which == "mjpeg51")
    return test::MakeMovie("rel-mjpeg-pcm51.mov", {"-f", "lavfi", "-i", v, "-f", "lavfi", "-i", a, "-c:v", "mjpeg",
                                                   "-ac", "6", "-channel_layout", "5.1", "-c:a", "pcm_s16le"});
  return {};
}

}  // namespace vxqt::reliability
