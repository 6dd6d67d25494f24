// vxqt decode: runs a movie through the filter into the sinks the options ask
// for, as fast as they take samples.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "dshow/guids.h"
#include "host/files/safe_output.h"
#include "host/graph/graph.h"
#include "host/graph/sinks.h"
#include "host/tool/hresult_text.h"
#include "host/tool/tool.h"
#include "qtsrc/IQTSrc.h"

namespace vxqt::host::tool {

namespace {

// A private event: seek request number param1 is due.
constexpr LONG kEcSeekDue = 0x8000 + 0x201;  // EC_USER range
// How long a paused video pin waits for the seek it asked for.
constexpr auto kSeekWait = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(100);

enum class PinKind { kVideo, kAudio, kOther };

// Counts what a pin received, for the summary.
class StatsConsumer final : public SampleConsumer {
 public:
  HRESULT OnConnect(const CMediaType& mt) override {
    if (mt.majortype == MEDIATYPE_Audio && mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat &&
        mt.cbFormat >= sizeof(WAVEFORMATEX)) {
      WAVEFORMATEX w;
      std::memcpy(&w, mt.pbFormat, sizeof w);
      m_bytesPerSecond = w.nAvgBytesPerSec;
    }
    return S_OK;
  }
  HRESULT OnSample(IMediaSample* sample, const SampleContext&) override {
    ++m_samples;
    m_bytes += FrameBytesOf(sample);
    return S_OK;
  }
  uint64_t Samples() const { return m_samples.load(); }
  double Seconds() const { return m_bytesPerSecond ? double(m_bytes.load()) / m_bytesPerSecond : 0.0; }

 private:
  std::atomic<uint64_t> m_samples{0};
  std::atomic<uint64_t> m_bytes{0};
  DWORD m_bytesPerSecond = 0;  // set at connection, before streaming
};

// Holds the pin's worker at the N-th sample until the host thread has made
// the seek it asks for: the seek's flush (or its refusal) lets it go on, so
// the seek lands right after that sample.
class SeekTrigger final : public SampleConsumer {
 public:
  SeekTrigger(const std::vector<SeekRequest>& seeks, FilterGraph* graph)
      : m_seeks(seeks), m_done(new std::atomic<bool>[seeks.size()]), m_graph(graph) {
    for (size_t i = 0; i < seeks.size(); ++i) m_done[i] = false;
  }
  HRESULT OnSample(IMediaSample*, const SampleContext& ctx) override {
    m_pin = ctx.pin;
    const uint64_t received = ctx.index + 1;
    size_t i = m_next.load();
    while (i < m_seeks.size() && m_done[i]) i = ++m_next;  // made by the host thread already
    if (i < m_seeks.size() && received >= m_seeks[i].afterSamples) {
      m_next = i + 1;
      m_graph->Notify(kEcSeekDue, static_cast<LONG_PTR>(i), 0);
      ctx.pin->WaitForInterrupt(kSeekWait, [this, i] { return m_done[i].load(); });
    }
    return S_OK;
  }
  void Done(size_t i) {
    m_done[i] = true;
    if (SinkInputPin* pin = m_pin.load()) pin->Wake();
  }

 private:
  std::vector<SeekRequest> m_seeks;
  std::unique_ptr<std::atomic<bool>[]> m_done;
  std::atomic<size_t> m_next{0};
  FilterGraph* m_graph;  // owns the sink that owns this
  std::atomic<SinkInputPin*> m_pin{nullptr};
};

PinKind KindOf(IPin* pin) {
  AM_MEDIA_TYPE mt{};
  if (!FirstMediaType(pin, &mt)) return PinKind::kOther;
  PinKind kind = mt.majortype == MEDIATYPE_Video   ? PinKind::kVideo
                 : mt.majortype == MEDIATYPE_Audio ? PinKind::kAudio
                                                   : PinKind::kOther;
  FreeMediaTypeFields(&mt);
  return kind;
}

// An output may not be the input or another output: writing it would
// destroy what is read or mix two streams in one file. Existing files
// compare by device and inode (links and other spellings included), files
// still to be made by their full path.
bool OutputsCollide(const Options& o) {
  struct Named {
    const char* option;
    const std::string* path;
  };
  const Named outputs[] = {{"--wav", &o.wav}, {"--video", &o.video}, {"--log", &o.log}, {"--frames", &o.frames}};
  auto same = [](const std::string& a, const std::string& b) {
    struct stat sa, sb;
    const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea || eb) return false;
    std::error_code e1, e2;
    auto ca = std::filesystem::weakly_canonical(a, e1), cb = std::filesystem::weakly_canonical(b, e2);
    return !e1 && !e2 && ca == cb;
  };
  for (size_t i = 0; i < std::size(outputs); ++i) {
    const std::string& out = *outputs[i].path;
    if (out.empty()) continue;
    if (same(out, o.file)) {
      Warn(std::string(outputs[i].option) + " " + out + " is the input file; nothing is written");
      return true;
    }
    for (size_t j = 0; j < i; ++j) {
      if (!outputs[j].path->empty() && same(out, *outputs[j].path)) {
        Warn(std::string(outputs[i].option) + " " + out + " is also the " + outputs[j].option +
             " output; nothing is written");
        return true;
      }
    }
  }
  return false;
}

class Progress {
 public:
  Progress(bool enabled, REFERENCE_TIME duration) : m_enabled(enabled && isatty(2)), m_duration(duration) {}
  void Show(REFERENCE_TIME position) {
    if (!m_enabled) return;
    constexpr int kWidth = 30;
    double f = m_duration > 0 ? std::clamp(double(position) / double(m_duration), 0.0, 1.0) : 0.0;
    int filled = static_cast<int>(f * kWidth);
    std::fprintf(stderr, "\r[%.*s%.*s] %s / %s s", filled, "##############################", kWidth - filled,
                 "..............................", SecondsText(position, 2).c_str(),
                 SecondsText(m_duration, 2).c_str());
    std::fflush(stderr);
    m_shown = true;
  }
  void Clear() {
    if (m_shown) std::fprintf(stderr, "\r\033[K");
    m_shown = false;
  }

 private:
  bool m_enabled;
  REFERENCE_TIME m_duration;
  bool m_shown = false;
};

struct PinSink {
  std::string name;
  PinKind kind;
  ComPtr<IPin> pin;
  ComPtr<SinkFilter> sink;
  StatsConsumer* stats = nullptr;
  SeekTrigger* trigger = nullptr;
};

// One decode run, stage by stage: the pins and their sinks, the outputs
// checked, the positions set, the graph run to its end, the summary.
class Decoding {
 public:
  Decoding(const Options& o, ComPtr<IBaseFilter> source, ComPtr<FilterGraph> graph)
      : m_options(o), m_source(std::move(source)), m_graph(std::move(graph)), m_made(o.seeks.size(), false) {}

  // Each stage returns an exit code; kExitOk lets the next one go on.
  int FindPins();
  int CheckOutputs();
  // Commits the outputs of a run that succeeded (renamed into place),
  // abandons them otherwise.
  int CommitOutputs(int rc);
  int AttachSinks();
  int SetPositions();
  int Stream();
  int Finish(int rc);

 private:
  bool Has(PinKind kind) const {
    return std::any_of(m_pins.begin(), m_pins.end(), [kind](const PinSink& p) { return p.kind == kind; });
  }
  std::vector<std::unique_ptr<SampleConsumer>> ConsumersFor(PinSink* p, const char* label);
  HRESULT SeekTo(size_t i);
  void ReleaseTriggers(size_t i);
  void ShowProgress(Progress* progress);
  // Waits for completion, making the seeks the triggers ask for.
  int WatchEvents(Progress* progress);
  // After the stop: a failure the source reported once its stream ended.
  int LateFailure();
  void PrintSummary(double wall) const;

  const Options& m_options;
  ProtectedFiles m_inputs;
  PendingOutput m_wav, m_video, m_logFile;
  PendingFolder m_frames;
  ComPtr<IBaseFilter> m_source;
  ComPtr<FilterGraph> m_graph;
  std::shared_ptr<SampleLog> m_log = std::make_shared<SampleLog>();
  std::vector<PinSink> m_pins;
  bool m_hasVideo = false, m_hasAudio = false;
  ComPtr<IMediaSeeking> m_seeking;
  // A seek due at once may also be asked for by a trigger that saw the first
  // sample before the host thread made it: each is made once.
  std::vector<bool> m_made;
  REFERENCE_TIME m_endPosition = 0;
  double m_wall = 0;
  // A file emptied or cut while it is read leaves stale pictures and
  // silence in place of its samples, which is a failure, not a result.
  std::unique_ptr<MovieFileWatch> m_watch;
  std::string m_failureReason;
};

int Decoding::FindPins() {
  m_watch = std::make_unique<MovieFileWatch>(m_options.file);
  HRESULT hr = m_graph->AddFilter(m_source.Get(), u"source");
  if (FAILED(hr)) return Fail("cannot add the source filter of", m_options.file, hr);
  for (ComPtr<IPin>& pin : PinsOf(m_source.Get())) {
    PIN_DIRECTION dir{};
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
    PinSink p{PinName(pin.Get()), KindOf(pin.Get()), std::move(pin), {}};
    m_pins.push_back(std::move(p));
  }
  m_hasVideo = Has(PinKind::kVideo);
  m_hasAudio = Has(PinKind::kAudio);
  return kExitOk;
}

int Decoding::CheckOutputs() {
  const bool wantsSound = !m_options.wav.empty(), wantsPictures = !m_options.video.empty() || !m_options.frames.empty();
  // Outputs asked for of which none can be written (and no log): the run
  // would give nothing, which is a failure, not an empty result.
  if ((wantsSound || wantsPictures) && m_options.log.empty() && !(wantsSound && m_hasAudio) &&
      !(wantsPictures && m_hasVideo)) {
    // With why, where a track of the kind is there but cannot play.
    std::string why;
    for (const TrackFields& t : TracksOf(m_source.Get())) {
      const std::string kind = t.Get("kind"), status = t.Get("status");
      if (((kind == "sound" && wantsSound) || (kind == "video" && wantsPictures)) && !status.empty() && status != "ok")
        why += (why.empty() ? " (" : "; ") + kind + " track " + t.Get("id") + ": " + status;
    }
    Warn("nothing to write: " + m_options.file + " has no " +
         (wantsSound && wantsPictures ? "video or audio" : wantsSound ? "audio" : "video") + " that plays" + why +
         (why.empty() ? "" : ")"));
    return kExitError;
  }
  if (wantsSound && !m_hasAudio) Warn(m_options.file + " has no audio; nothing goes to " + m_options.wav);
  if (wantsPictures && !m_hasVideo) Warn(m_options.file + " has no video; no frames are written");
  // What is read must never be written: the movie, every file the modules
  // loaded for it map (a module truncated under its own code dies of
  // SIGBUS), the registry.
  m_inputs = InputFiles(m_options);
  struct Output {
    const char* option;
    const std::string* path;
    PendingOutput* pending;
  };
  for (const Output& out : {Output{"--wav", m_hasAudio ? &m_options.wav : nullptr, &m_wav},
                            Output{"--video", m_hasVideo ? &m_options.video : nullptr, &m_video},
                            Output{"--log", &m_options.log, &m_logFile}}) {
    if (!out.path || out.path->empty()) continue;
    std::string why;
    if (HRESULT hr = out.pending->Prepare(*out.path, m_inputs, &why); FAILED(hr)) {
      if (hr != E_ACCESSDENIED || why.find(" is ") == std::string::npos)
        return Fail("cannot write", *out.path, hr, why);
      Warn(std::string(out.option) + " " + why);
      return kExitUsage;
    }
  }
  if (!m_options.frames.empty() && m_hasVideo) {
    std::string why;
    if (HRESULT hr = m_frames.Prepare(m_options.frames, m_inputs, &why); FAILED(hr)) {
      if (why.find("; it is not written") != std::string::npos) {
        Warn("--frames " + why);
        return kExitUsage;
      }
      return Fail("cannot make the folder", m_options.frames, hr, why);
    }
  }
  return kExitOk;
}

int Decoding::CommitOutputs(int rc) {
  if (rc != kExitOk) {
    m_wav.Abandon();
    m_video.Abandon();
    m_logFile.Abandon();
    m_frames.Abandon();
    return rc;
  }
  struct Named {
    const std::string* path;
    PendingOutput* pending;
  };
  for (const Named& out :
       {Named{&m_options.wav, &m_wav}, Named{&m_options.video, &m_video}, Named{&m_options.log, &m_logFile}}) {
    std::string why;
    if (HRESULT hr = out.pending->Commit(m_inputs, &why); FAILED(hr)) return Fail("cannot write", *out.path, hr, why);
  }
  std::string why;
  if (HRESULT hr = m_frames.Commit(m_inputs, &why); FAILED(hr))
    return Fail("cannot write the frames in", m_options.frames, hr, why);
  return kExitOk;
}

std::vector<std::unique_ptr<SampleConsumer>> Decoding::ConsumersFor(PinSink* p, const char* label) {
  std::vector<std::unique_ptr<SampleConsumer>> consumers;
  if (!m_options.log.empty()) consumers.push_back(std::make_unique<LogConsumer>(m_log, label));
  auto stats = std::make_unique<StatsConsumer>();
  p->stats = stats.get();
  consumers.push_back(std::move(stats));
  if (p->kind == PinKind::kAudio && !m_options.wav.empty())
    consumers.push_back(std::make_unique<WavConsumer>(m_wav.WritePath()));
  if (p->kind == PinKind::kVideo && !m_options.video.empty())
    consumers.push_back(std::make_unique<RawConsumer>(m_video.WritePath()));
  if (p->kind == PinKind::kVideo && !m_options.frames.empty())
    consumers.push_back(std::make_unique<PngConsumer>(m_frames.WriteDir()));
  // Seeks count video samples, audio samples in a movie without video.
  const PinKind seekCounter = m_hasVideo ? PinKind::kVideo : PinKind::kAudio;
  if (p->kind == seekCounter && !m_options.seeks.empty()) {
    auto trigger = std::make_unique<SeekTrigger>(m_options.seeks, m_graph.Get());
    p->trigger = trigger.get();
    consumers.push_back(std::move(trigger));
  }
  return consumers;
}

int Decoding::AttachSinks() {
  for (PinSink& p : m_pins) {
    const char* label = p.kind == PinKind::kVideo ? "video" : p.kind == PinKind::kAudio ? "audio" : p.name.c_str();
    p.sink = SinkFilter::Create(ConsumersFor(&p, label), label);
    if (!p.sink) return Fail("cannot make a sink for", m_options.file, E_OUTOFMEMORY);
    std::u16string sinkName = u"sink " + std::u16string(p.name.begin(), p.name.end());
    HRESULT hr = m_graph->AddFilter(p.sink.Get(), sinkName.c_str());
    if (FAILED(hr)) return Fail("cannot add a sink for", m_options.file, hr);
    hr = m_graph->Connect(p.pin.Get(), p.sink->InputPin());
    if (FAILED(hr)) return Fail("cannot connect " + p.name + " of", m_options.file, hr);
  }
  return kExitOk;
}

int Decoding::SetPositions() {
  m_source.As(IID_IMediaSeeking, &m_seeking);
  // A position past the end is refused before anything runs, as ffmpeg
  // refuses a range it cannot give.
  REFERENCE_TIME duration = 0;
  if (m_seeking && SUCCEEDED(m_seeking->GetDuration(&duration))) {
    auto pastEnd = [&](REFERENCE_TIME t) {
      return SecondsText(t, 3) + " s is past the end of the movie (" + SecondsText(duration, 3) + " s)";
    };
    if (m_options.start && *m_options.start >= duration) {
      Warn("--start: " + pastEnd(*m_options.start));
      return kExitUsage;
    }
    for (const SeekRequest& seek : m_options.seeks) {
      if (seek.position > duration) {
        Warn("--seek: " + pastEnd(seek.position));
        return kExitUsage;
      }
    }
  }
  if (m_options.start || m_options.stop) {
    if (!m_seeking) return Fail("cannot position", m_options.file, E_NOINTERFACE);
    REFERENCE_TIME start = m_options.start.value_or(0), stop = m_options.stop.value_or(0);
    // The frame shown at the start, as ffmpeg -ss gives it: the filter goes
    // to the next frame after a start, so the tool asks for one just before
    // the start of the frame whose span holds it.
    if (m_options.start && m_hasVideo) {
      ComPtr<IQTSrcProperties> props;
      REFERENCE_TIME shown = start;
      if (SUCCEEDED(m_source.As(IID_IQTSrcProperties, &props)) &&
          props->GetProperty(QTSRC_PROP_FRAME_AT, &shown) == S_OK && shown <= start)
        start = shown > 0 ? shown - 1 : 0;
    }
    HRESULT hr = m_seeking->SetPositions(
        m_options.start ? &start : nullptr, m_options.start ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning,
        m_options.stop ? &stop : nullptr, m_options.stop ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning);
    if (FAILED(hr)) return Fail("cannot set the positions of", m_options.file, hr);
  }
  if (m_options.rate) {
    HRESULT hr = m_seeking ? m_seeking->SetRate(*m_options.rate) : E_NOINTERFACE;
    if (hr != S_OK)
      return Fail("cannot set rate " + m_options.rateText + " for", m_options.file, hr,
                  hr == S_FALSE ? "the filter does not play at that rate" : "");
  }
  return kExitOk;
}

void Decoding::ReleaseTriggers(size_t i) {
  for (PinSink& p : m_pins)
    if (p.trigger) p.trigger->Done(i);
}

HRESULT Decoding::SeekTo(size_t i) {
  if (m_made[i]) return S_OK;
  m_made[i] = true;
  REFERENCE_TIME t = m_options.seeks[i].position;
  HRESULT r = m_seeking ? m_seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning)
                       : E_NOINTERFACE;
  ReleaseTriggers(i);
  return r;
}

void Decoding::ShowProgress(Progress* progress) {
  REFERENCE_TIME position = 0;
  if (m_seeking) m_seeking->GetCurrentPosition(&position);
  progress->Show(position);
}

int Decoding::WatchEvents(Progress* progress) {
  // Shown at once too, so a run shorter than one poll still shows its bar.
  ShowProgress(progress);
  // An error met while the bar shows is printed once the bar is gone.
  std::optional<std::pair<std::string, HRESULT>> failure;
  while (!failure) {
    GraphEvent ev;
    if (m_graph->GetEvent(&ev, kPoll) == S_OK) {
      if (ev.code == EC_COMPLETE) break;
      if (ev.code == EC_ERRORABORT || ev.code == EC_USERABORT || ev.code == EC_STREAM_ERROR_STOPPED) {
        failure.emplace("decoding failed for", static_cast<HRESULT>(ev.param1));
        m_failureReason = StreamFailureReason(m_source.Get(), *m_watch);
        break;
      }
      if (ev.code == kEcSeekDue) {
        size_t i = static_cast<size_t>(ev.param1);
        HRESULT hr = SeekTo(i);
        if (FAILED(hr)) failure.emplace("cannot seek to " + m_options.seeks[i].text + " s in", hr);
      }
    }
    ShowProgress(progress);
  }
  progress->Clear();
  return failure ? Fail(failure->first, m_options.file, failure->second, m_failureReason) : kExitOk;
}

int Decoding::LateFailure() {
  // A source that fails ends its stream first and reports the failure after,
  // so the graph can complete before the error comes; once stopped, every
  // event is in the queue.
  for (GraphEvent ev; m_graph->GetEvent(&ev, std::chrono::milliseconds(0)) == S_OK;) {
    if (ev.code == EC_ERRORABORT || ev.code == EC_USERABORT || ev.code == EC_STREAM_ERROR_STOPPED)
      return Fail("decoding failed for", m_options.file, static_cast<HRESULT>(ev.param1),
                  StreamFailureReason(m_source.Get(), *m_watch));
  }
  return kExitOk;
}

int Decoding::Stream() {
  REFERENCE_TIME duration = 0;
  if (m_seeking) m_seeking->GetDuration(&duration);
  const auto began = std::chrono::steady_clock::now();
  Progress progress(!m_options.quiet, duration);
  int rc = kExitOk;
  HRESULT hr = m_graph->Run();
  if (FAILED(hr)) rc = Fail("cannot run", m_options.file, hr);
  // Seeks due before any sample are made at once.
  for (size_t i = 0; rc == kExitOk && i < m_options.seeks.size() && m_options.seeks[i].afterSamples == 0; ++i) {
    hr = SeekTo(i);
    if (FAILED(hr)) rc = Fail("cannot seek to " + m_options.seeks[i].text + " s in", m_options.file, hr);
  }
  if (rc == kExitOk) rc = WatchEvents(&progress);
  if (m_seeking) m_seeking->GetCurrentPosition(&m_endPosition);
  // Nothing may wait in a seek trigger any more once the graph stops.
  for (size_t i = 0; i < m_options.seeks.size(); ++i) ReleaseTriggers(i);
  hr = m_graph->Stop();
  if (FAILED(hr) && rc == kExitOk) rc = Fail("cannot stop", m_options.file, hr);
  if (rc == kExitOk) rc = LateFailure();
  // The filter's streams end with an error when a sample they read was cut
  // away; a cut they did not run into may still have changed what was read.
  if (std::string cut = m_watch->CutShort(); rc == kExitOk && !cut.empty())
    rc = Fail("decoding failed for", m_options.file, kMovieCutShort, cut);
  // What the tracks lost is said once the run has counted it.
  if (rc == kExitOk) NoteLosses(m_source.Get());
  m_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return rc;
}

int Decoding::Finish(int rc) {
  if (!m_options.log.empty() && rc == kExitOk) {
    HRESULT hr = m_log->WriteTsv(m_logFile.WritePath());
    if (FAILED(hr)) rc = Fail("cannot write", m_options.log, hr);
  }
  // The graph is stopped: every writer has written all it will (each keeps
  // its file whole after every write), so the files can take their names.
  rc = CommitOutputs(rc);
  if (!m_options.quiet && rc == kExitOk) PrintSummary(m_wall);
  return rc;
}

void Decoding::PrintSummary(double wall) const {
  // With an output on standard output, the summary goes beside it.
  const bool dataOnStdout = m_options.wav == "-" || m_options.video == "-" || m_options.log == "-";
  FILE* out = dataOnStdout ? stderr : stdout;
  uint64_t frames = 0;
  double audioSeconds = 0;
  for (const PinSink& p : m_pins) {
    if (p.kind == PinKind::kVideo) frames += p.stats->Samples();
    if (p.kind == PinKind::kAudio) audioSeconds += p.stats->Seconds();
  }
  std::fprintf(out, "file          %s\n", m_options.file.c_str());
  std::fprintf(out, "frames        %llu\n", static_cast<unsigned long long>(frames));
  std::fprintf(out, "audio         %.3f s\n", audioSeconds);
  std::fprintf(out, "wall time     %.3f s\n", wall);
  std::fprintf(out, "speed         %.1f frames/s\n", wall > 0 ? double(frames) / wall : 0.0);
  std::fprintf(out, "end position  %s s (%lld)\n", SecondsText(m_endPosition).c_str(),
               static_cast<long long>(m_endPosition));
  if (!m_options.wav.empty() && m_hasAudio) std::fprintf(out, "wav           %s\n", m_options.wav.c_str());
  if (!m_options.video.empty() && m_hasVideo) std::fprintf(out, "video         %s\n", m_options.video.c_str());
  if (!m_options.frames.empty() && m_hasVideo) std::fprintf(out, "frames in     %s\n", m_options.frames.c_str());
  if (!m_options.log.empty()) std::fprintf(out, "log           %s\n", m_options.log.c_str());
}

}  // namespace

int RunDecode(const Options& o) {
  if (OutputsCollide(o)) return kExitUsage;
  ComPtr<IBaseFilter> source;
  if (int rc = OpenSource(o, &source); rc != kExitOk) return rc;
  ComPtr<FilterGraph> graph = FilterGraph::Create();
  if (!graph) return Fail("cannot build a graph for", o.file, E_OUTOFMEMORY);
  Decoding run(o, std::move(source), std::move(graph));
  for (int (Decoding::*stage)() :
       {&Decoding::FindPins, &Decoding::CheckOutputs, &Decoding::AttachSinks, &Decoding::SetPositions}) {
    if (int rc = (run.*stage)(); rc != kExitOk) return rc;
  }
  return run.Finish(run.Stream());
}

}  // namespace vxqt::host::tool
