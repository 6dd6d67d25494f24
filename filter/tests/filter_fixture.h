// Shared pieces of the filter's tests: a registry of the process's own with
// the built module registered in it, the filter made by class id, graphs of
// the filter and sample-log sinks, and movies built in code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dshow/streams.h"
#include "host/files/sample_log.h"
#include "host/graph/graph.h"
#include "host/graph/sinks.h"
#include "platform/com_ptr.h"
#include "qtsrc/IQTSrc.h"
#include "testsupport/atom_builder.h"
#include "testsupport/env.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/movie_recipes.h"
#include "testsupport/track_specs.h"

namespace vxqt::filter_test {

using host::LogEvent;
using host::LogRecord;
using host::SampleLog;

constexpr auto kBound = std::chrono::seconds(30);  // waits that should end far sooner

std::string ModulePath();
// The module's own exports, called directly (the module stays loaded).
HRESULT CallModuleExport(const char* name);
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
GetClassObjectFn ModuleGetClassObject();

// Points VXQT_REGISTRY at a new file for as long as it lives, then back.
class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  test::ScopedEnv m_env;
};

// Registry helpers over HKEY_CLASSES_ROOT; nullopt-style: found is false
// when the key or value is missing.
bool KeyExists(const std::string& path);
std::string ReadString(const std::string& key, const char* value, bool* found = nullptr);
void WriteString(const std::string& key, const char* value, const std::string& text);
std::string ClassIdText(const CLSID& clsid);

std::u16string Wide(const std::string& text);

// The filter, made by class id through the COM runtime.
ComPtr<IBaseFilter> CreateFilter(HRESULT* hr = nullptr);
HRESULT LoadFile(IBaseFilter* filter, const std::string& path);
ComPtr<IPin> FindPin(IBaseFilter* filter, const char16_t* name);

// A graph of the filter and one sink per visible pin. The default sink logs
// into `log` under the pin's label, "video" or "audio".
class Playback {
 public:
  using SinkMaker = std::function<ComPtr<host::SinkFilter>(const std::string& label)>;
  Playback();
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Makes and loads the filter, adds it and connects its visible pins.
  HRESULT Open(const std::string& path, const SinkMaker& sinks = {});
  // Same, on a filter made by the caller (already loaded).
  HRESULT Attach(IBaseFilter* filter, const SinkMaker& sinks = {});

  IBaseFilter* Filter() const { return m_filter.Get(); }
  IMediaSeeking* Seeking() const { return m_seeking.Get(); }
  host::FilterGraph* Graph() const { return m_graph; }
  SampleLog& Log() const { return *m_log; }
  std::shared_ptr<SampleLog> SharedLog() const { return m_log; }

  HRESULT Run();
  HRESULT Pause();
  HRESULT Stop();
  // Runs to EC_COMPLETE; the event code is returned (0 on timeout).
  LONG RunToCompletion();

 private:
  host::FilterGraph* m_graph;
  ComPtr<IBaseFilter> m_filter;
  ComPtr<IMediaSeeking> m_seeking;
  std::shared_ptr<SampleLog> m_log;
};

// The records of one pin, optionally of one kind.
std::vector<LogRecord> Records(const SampleLog& log, const std::string& pin);
std::vector<LogRecord> Samples(const SampleLog& log, const std::string& pin);

// --- Movies built in code ------------------------------------------------------

// A video track of `count` 8 × 8 'raw ' samples, each `step` units long, in
// media scale `scale`.
inline test::TrackSpec RawVideo(uint32_t scale, uint32_t count, int32_t step, uint16_t w = 8, uint16_t h = 8) {
  return test::RawVideoTrack(w, h, scale, count, step);
}
// Interleaved 16-bit PCM ('sowt'), one frame per sample.
inline test::TrackSpec PcmSound(int channels, uint32_t rate, uint32_t frames) {
  return test::PcmSoundTrack(channels, rate, frames);
}
// Writes the movie to the test cache and returns its path.
std::string BuildFile(const std::string& name, const test::MovieSpec& spec);

}  // namespace vxqt::filter_test
