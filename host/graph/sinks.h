// Sinks: filters with one input pin that end a stream.
//
// A SinkFilter hands everything its pin receives to a list of consumers, in
// order: a null sink has none; the sample log, the WAV, raw and PNG writers,
// the per-sample callback and the test behaviours (slow, refusing, blocking)
// are consumers, so one pin can feed several of them (the tool logs and
// writes the same stream).
//
// Threads: Receive, NewSegment and EndOfStream come on the upstream worker
// thread and are serialised by the pin's receive lock; BeginFlush and the
// filter's state changes come from application threads and never wait for
// that lock, so they can release a consumer that waits inside Receive
// (WaitForInterrupt). EndFlush takes the receive lock, so it is recorded
// after any sample still being received.
//
// Completion: end of stream makes the sink report EC_COMPLETE once the
// filter runs (CompletingFilter). A consumer
// that fails a sample stops the stream: the pin answers Receive with that
// code and, for a failure code, the graph gets EC_ERRORABORT with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/streams.h"
#include "host/graph/completing_filter.h"
#include "host/files/png_writer.h"
#include "host/files/sample_log.h"
#include "host/files/wav_writer.h"

namespace vxqt::host {

class SinkInputPin;

// The class id the sinks report from GetClassID.
inline constexpr CLSID CLSID_VxqtSink{0x3D9F6C41, 0x52B8, 0x4E0A, {0x9A, 0x61, 0x7C, 0x0E, 0x44, 0x2B, 0x91, 0xD5}};

struct SampleContext {
  uint64_t index;     // samples received by this pin before this one
  SinkInputPin* pin;  // for WaitForInterrupt
};

// What a sink does with its stream. Every hook runs under the pin's receive
// lock except OnBeginFlush and OnStop, which may run while another hook is
// inside Receive and must only wake it up.
class SampleConsumer {
 public:
  virtual ~SampleConsumer() = default;
  // S_OK accepts the type; anything else refuses the connection.
  virtual HRESULT CheckMediaType(const CMediaType& /*mt*/) { return S_OK; }
  // The connection's type, once agreed.
  virtual HRESULT OnConnect(const CMediaType& /*mt*/) { return S_OK; }
  virtual void OnDisconnect() {}
  // Pause from stopped. A failure refuses the state change.
  virtual HRESULT OnActive() { return S_OK; }
  // S_OK to go on; S_FALSE or a failure code stops the stream.
  virtual HRESULT OnSample(IMediaSample* /*sample*/, const SampleContext& /*ctx*/) { return S_OK; }
  virtual void OnNewSegment(REFERENCE_TIME /*start*/, REFERENCE_TIME /*stop*/, double /*rate*/) {}
  virtual HRESULT OnEndOfStream() { return S_OK; }
  virtual void OnBeginFlush() {}
  virtual void OnEndFlush() {}
  // The filter stops (after any Receive in progress was interrupted).
  virtual void OnStop() {}
};

class SinkFilter;

class SinkInputPin final : public CBaseInputPin {
 public:
  SinkInputPin(SinkFilter* filter, CCritSec* lock, HRESULT* phr);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT ReceiveCanBlock() override { return S_OK; }
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // For consumers inside OnSample: waits until the pin is flushed or stopped,
  // or `done` (tested whenever Wake is called) is true, or the timeout
  // passes. True unless the timeout passed.
  bool WaitForInterrupt(std::chrono::milliseconds timeout, const std::function<bool()>& done = {});
  // Makes waiters test their condition again.
  void Wake();

  uint64_t SamplesReceived() const { return m_samples.load(); }

 private:
  friend class SinkFilter;
  bool Interrupted() const { return m_bFlushing.load() || m_bStopping.load(); }

  SinkFilter* m_pSink;
  CCritSec m_csReceive;  // serialises the streaming calls and the consumers
  std::atomic<uint64_t> m_samples{0};
  std::atomic<bool> m_bStopping{false};
  std::mutex m_wakeMutex;  // pairs with m_wake; guards nothing else
  std::condition_variable m_wake;
};

class SinkFilter final : public CompletingFilter {
 public:
  // A new sink with one reference for the caller (the host's filters and
  // graph are all made so). Consumers are owned by the sink. Null when memory
  // runs out.
  static ComPtr<SinkFilter> Create(std::vector<std::unique_ptr<SampleConsumer>> consumers,
                            const char* name = "sink");

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  HRESULT Stop() override;

  SinkInputPin* InputPin() { return m_pPin.get(); }
  const std::vector<std::unique_ptr<SampleConsumer>>& Consumers() const { return m_consumers; }

 private:
  friend class SinkInputPin;
  SinkFilter(std::vector<std::unique_ptr<SampleConsumer>> consumers, HRESULT* phr);
  ~SinkFilter() override;

  CCritSec m_csFilter;
  std::unique_ptr<SinkInputPin> m_pPin;
  std::vector<std::unique_ptr<SampleConsumer>> m_consumers;
};

// --- Consumers ---------------------------------------------------------------

// Records every event of the stream in `log` under the label `pin`.
class LogConsumer final : public SampleConsumer {
 public:
  LogConsumer(std::shared_ptr<SampleLog> log, std::string pin) : m_log(std::move(log)), m_pin(std::move(pin)) {}
  HRESULT OnSample(IMediaSample* sample, const SampleContext& ctx) override;
  void OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT OnEndOfStream() override;
  void OnBeginFlush() override;
  void OnEndFlush() override;

 private:
  void Event(LogEvent event);
  std::shared_ptr<SampleLog> m_log;
  std::string m_pin;
};

// The record a log consumer makes of a sample.
LogRecord RecordOf(IMediaSample* sample, const std::string& pin);

// Audio in a WAV file with the connected format. Accepts audio with a wave
// format block; creates the file when the graph first pauses. A block whose
// media times span less than its data (the last one before a stop position)
// is cut to its span.
class WavConsumer final : public SampleConsumer {
 public:
  explicit WavConsumer(std::string path) : m_path(std::move(path)) {}
  HRESULT CheckMediaType(const CMediaType& mt) override;
  HRESULT OnConnect(const CMediaType& mt) override;
  void OnDisconnect() override;
  HRESULT OnActive() override;
  HRESULT OnSample(IMediaSample* sample, const SampleContext& ctx) override;
  void OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT OnEndOfStream() override;
  uint64_t DataBytes() const { return m_dataBytes.load(); }

 private:
  size_t BytesWithinSpan(IMediaSample* sample, size_t bytes) const;
  std::string m_path;
  std::vector<uint8_t> m_format;
  WavFileWriter m_writer;  // under the receive lock; sizes are right after every append
  // What the last block held past its stamps' span: sound the stream goes
  // on from when another block follows (a block stamped to a time unit
  // before its end), past the stop when the stream ends or starts anew.
  // Streaming thread only, as the writer.
  std::vector<uint8_t> m_pastSpan;
  std::atomic<uint64_t> m_dataBytes{0};
};

// Samples as delivered (their actual data), one after another in one file.
class RawConsumer final : public SampleConsumer {
 public:
  explicit RawConsumer(std::string path) : m_path(std::move(path)) {}
  ~RawConsumer() override;
  HRESULT OnActive() override;
  HRESULT OnSample(IMediaSample* sample, const SampleContext& ctx) override;
  void OnDisconnect() override;
  uint64_t BytesWritten() const { return m_bytes.load(); }

 private:
  std::string m_path;
  int m_fd = -1;  // used under the receive lock; opened at the first pause
  std::atomic<uint64_t> m_bytes{0};
};

// The bytes a sample carries: its actual data length, within its buffer.
size_t FrameBytesOf(IMediaSample* sample);

// Each RGB32 frame as an upright PNG file DIR/frame_NNNNNN.png, numbered from
// 1 in arrival order. Accepts MEDIASUBTYPE_RGB32 with a VIDEOINFOHEADER.
// `limit` 0 writes every frame, else only the first `limit`.
class PngConsumer final : public SampleConsumer {
 public:
  explicit PngConsumer(std::string dir, uint64_t limit = 0) : m_dir(std::move(dir)), m_limit(limit) {}
  HRESULT CheckMediaType(const CMediaType& mt) override;
  HRESULT OnConnect(const CMediaType& mt) override;
  HRESULT OnSample(IMediaSample* sample, const SampleContext& ctx) override;
  uint64_t FramesWritten() const { return m_frames.load(); }
  static std::string FrameName(uint64_t number);

 private:
  std::string m_dir;
  uint64_t m_limit;
  FrameLayout m_layout;
  PngEncoder m_encoder;
  std::vector<uint8_t> m_png;
  std::atomic<uint64_t> m_frames{0};
};

// Calls a function for every sample, on the streaming thread.
class CallbackConsumer final : public SampleConsumer {
 public:
  using Function = std::function<HRESULT(IMediaSample*, const SampleContext&)>;
  explicit CallbackConsumer(Function f) : m_function(std::move(f)) {}
  HRESULT OnSample(IMediaSample* sample, const SampleContext& ctx) override { return m_function(sample, ctx); }

 private:
  Function m_function;
};

// Test behaviours: a delay per sample (cut short by a flush or a stop), a
// fixed answer to Receive, or a Receive that blocks until the pin is flushed
// or stopped, or Release is called.
class BehaviourConsumer final : public SampleConsumer {
 public:
  struct Options {
    std::chrono::milliseconds delay{0};
    HRESULT answer = S_OK;
    bool block = false;
  };
  explicit BehaviourConsumer(Options options) : m_options(options) {}
  HRESULT OnSample(IMediaSample* sample, const SampleContext& ctx) override;
  // Lets blocked and later samples through.
  void Release();
  // Samples that are waiting in OnSample now.
  int Waiting() const { return m_waiting.load(); }

 private:
  Options m_options;
  std::atomic<bool> m_released{false};
  std::atomic<int> m_waiting{0};
  std::atomic<SinkInputPin*> m_pin{nullptr};
};

// Convenience makers for the usual sinks.
ComPtr<SinkFilter> MakeNullSink();
ComPtr<SinkFilter> MakeLogSink(std::shared_ptr<SampleLog> log, const std::string& pin);

}  // namespace vxqt::host
