/*
 * Carries samples from the upstream thread through SinkInputPin::Receive to the sink's consumers
 * in list order, until one answers other than S_OK. The receive lock is held for the whole pass,
 * so a flush or stop first sets its flag and calls Wake, which gets a waiting consumer out of
 * WaitForInterrupt. End of stream, flush and stop update the completion state that Run reports
 * from. Consumers rely on the order connect, activate, sample: the WAV file is opened with the
 * format kept at connection. WAV and raw files stay open across stops until the pin disconnects.
 */
#include "host/graph/sinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/files/byte_order.h"
#include "host/graph/graph.h"
#include "host/graph/video_format.h"

namespace vxqt::host {

namespace {

// How long a consumer waits at most for a flush or stop that should come.
constexpr auto kForever = std::chrono::hours(24);

}  // namespace

// --- SinkInputPin ------------------------------------------------------------

SinkInputPin::SinkInputPin(SinkFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("sink input", filter, lock, phr, u"In"), m_pSink(filter) {}

// A consumer's S_FALSE becomes VFW_E_TYPE_NOT_ACCEPTED, because a caller testing SUCCEEDED would
// take it for acceptance.
HRESULT SinkInputPin::CheckMediaType(const CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  for (const auto& c : m_pSink->m_consumers) {
    HRESULT hr = c->CheckMediaType(*pmt);
    if (hr != S_OK) return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT SinkInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  if (FAILED(hr)) return hr;
  for (const auto& c : m_pSink->m_consumers) {
    hr = c->OnConnect(m_mt);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT SinkInputPin::BreakConnect() {
  for (const auto& c : m_pSink->m_consumers) c->OnDisconnect();
  return CBaseInputPin::BreakConnect();
}

// Until the flag of the last stop is cleared, Receive and EndOfStream answer VFW_E_WRONG_STATE.
// Consumers go before the base class, so a file that cannot be opened refuses the pause early.
HRESULT SinkInputPin::Active() {
  m_bStopping = false;
  for (const auto& c : m_pSink->m_consumers) {
    HRESULT hr = c->OnActive();
    if (FAILED(hr)) return hr;
  }
  return CBaseInputPin::Active();
}

HRESULT SinkInputPin::Inactive() {
  // Release a Receive that waits in a consumer before anything else: the
  // upstream worker may be inside it, and the source stops after us.
  m_bStopping = true;
  // Must follow the store above: a waiter woken before it would find Interrupted() false and sleep
  // on, for up to 24 hours in a blocking consumer.
  Wake();
  for (const auto& c : m_pSink->m_consumers) c->OnStop();
  return CBaseInputPin::Inactive();
}

HRESULT SinkInputPin::Receive(IMediaSample* pSample) {
  CAutoLock lock(&m_csReceive);
  if (m_bStopping) return VFW_E_WRONG_STATE;
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  const SampleContext ctx{m_samples++, this};
  for (const auto& c : m_pSink->m_consumers) {
    hr = c->OnSample(pSample, ctx);
    if (hr == S_OK) continue;
    // S_FALSE goes back upstream without an event; a failure also ends the graph's
    // WaitForCompletion through EC_ERRORABORT. Either way, consumers later in the list do not see
    // this sample.
    if (FAILED(hr)) {
      m_bRunTimeError = true;
      m_pSink->NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
  }
  return S_OK;
}

// Consumers finish their output before StreamEnded lets completion be reported, so the WAV sizes
// are updated by then. After a consumer's failure StreamEnded is not reached.
HRESULT SinkInputPin::EndOfStream() {
  CAutoLock lock(&m_csReceive);
  if (m_bStopping) return VFW_E_WRONG_STATE;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;  // an end of stream during a flush belongs to the flushed data
  for (const auto& c : m_pSink->m_consumers) {
    hr = c->OnEndOfStream();
    if (FAILED(hr)) {
      m_pSink->NotifyEvent(EC_ERRORABORT, hr, 0);
      return hr;
    }
  }
  m_pSink->StreamEnded();
  return S_OK;
}

HRESULT SinkInputPin::BeginFlush() {
  HRESULT hr;
  {
    // Held for the base call only. EndFlush takes the receive lock first and the filter lock
    // second, so keeping this one while waiting for m_csReceive below would invert that order and
    // could deadlock.
    CAutoLock filterLock(m_pLock);
    hr = CBaseInputPin::BeginFlush();
  }
  Wake();
  // Waits for a Receive in progress, which the flag and the wake end, so the
  // flush is recorded after the sample that was being received.
  CAutoLock lock(&m_csReceive);
  for (const auto& c : m_pSink->m_consumers) c->OnBeginFlush();
  m_pSink->StreamFlushed();
  return hr;
}

// The receive lock covers both the consumers' hook and the base call that ends the flush, so no
// new sample can reach a consumer ahead of its OnEndFlush.
HRESULT SinkInputPin::EndFlush() {
  CAutoLock lock(&m_csReceive);
  for (const auto& c : m_pSink->m_consumers) c->OnEndFlush();
  CAutoLock filterLock(m_pLock);
  return CBaseInputPin::EndFlush();
}

HRESULT SinkInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  CAutoLock lock(&m_csReceive);
  CBasePin::NewSegment(tStart, tStop, dRate);
  for (const auto& c : m_pSink->m_consumers) c->OnNewSegment(tStart, tStop, dRate);
  return S_OK;
}

// The caller keeps the receive lock while it sleeps, since wait_for gives up only m_wakeMutex;
// whoever interrupts it must set the flag and call Wake before taking that lock. An empty done is
// skipped, leaving flush, stop and timeout.
bool SinkInputPin::WaitForInterrupt(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  return m_wake.wait_for(lock, timeout, [&] { return Interrupted() || (done && done()); });
}

void SinkInputPin::Wake() {
  // Taking the mutex orders the wake after a waiter's test of its condition.
  { std::lock_guard<std::mutex> lock(m_wakeMutex); }
  m_wake.notify_all();
}

// --- SinkFilter --------------------------------------------------------------

ComPtr<SinkFilter> SinkFilter::Create(std::vector<std::unique_ptr<SampleConsumer>> consumers,
                                      const char* /*name*/) {
  HRESULT hr = S_OK;
  return Created(new (std::nothrow) SinkFilter(std::move(consumers), &hr), hr);
}

SinkFilter::SinkFilter(std::vector<std::unique_ptr<SampleConsumer>> consumers, HRESULT* phr)
    : CompletingFilter("sink", nullptr, &m_csFilter, CLSID_VxqtSink, phr), m_consumers(std::move(consumers)) {
  m_pPin.reset(new (std::nothrow) SinkInputPin(this, &m_csFilter, phr));
  if (!m_pPin && phr) *phr = E_OUTOFMEMORY;
}

// Members are destroyed in reverse order of declaration, which would take m_consumers before
// m_pPin. The explicit resets let the pin, whose methods walk the consumer list, go first.
SinkFilter::~SinkFilter() {
  m_pPin.reset();
  m_consumers.clear();
}

CBasePin* SinkFilter::GetPin(int n) { return n == 0 ? m_pPin.get() : nullptr; }

// A short stream can end while the filter is still paused; its completion is held until the base
// class has entered the running state.
HRESULT SinkFilter::Run(REFERENCE_TIME tStart) {
  HRESULT hr = CBaseFilter::Run(tStart);
  if (SUCCEEDED(hr)) ReportCompletionIfDue();
  return hr;
}

HRESULT SinkFilter::Stop() {
  HRESULT hr = CBaseFilter::Stop();
  ForgetCompletion();
  return hr;
}

// --- Consumers ---------------------------------------------------------------

LogRecord RecordOf(IMediaSample* sample, const std::string& pin) {
  LogRecord r;
  r.pin = pin;
  r.event = LogEvent::kSample;
  REFERENCE_TIME start = 0, stop = 0;
  // S_OK gives both times and VFW_S_NO_STOP_TIME only the start, so a plain SUCCEEDED test would
  // log a stop time the sample does not have.
  HRESULT hr = sample->GetTime(&start, &stop);
  if (hr == S_OK) {
    r.start = start;
    r.stop = stop;
  } else if (hr == VFW_S_NO_STOP_TIME) {
    r.start = start;
  }
  LONGLONG mstart = 0, mstop = 0;
  if (sample->GetMediaTime(&mstart, &mstop) == S_OK) {
    r.mstart = mstart;
    r.mstop = mstop;
  }
  r.sync = sample->IsSyncPoint() == S_OK;
  r.discont = sample->IsDiscontinuity() == S_OK;
  r.length = sample->GetActualDataLength();
  return r;
}

HRESULT LogConsumer::OnSample(IMediaSample* sample, const SampleContext&) {
  try {
    m_log->Append(RecordOf(sample, m_pin));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void LogConsumer::Event(LogEvent event) {
  try {
    LogRecord r;
    r.pin = m_pin;
    r.event = event;
    m_log->Append(std::move(r));
  } catch (const std::bad_alloc&) {
    // A record lost to memory exhaustion; the stream goes on.
  }
}

void LogConsumer::OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  try {
    LogRecord r;
    r.pin = m_pin;
    r.event = LogEvent::kNewSegment;
    r.start = start;
    r.stop = stop;
    r.rate = rate;
    m_log->Append(std::move(r));
  } catch (const std::bad_alloc&) {
  }
}

HRESULT LogConsumer::OnEndOfStream() {
  Event(LogEvent::kEndOfStream);
  return S_OK;
}
void LogConsumer::OnBeginFlush() { Event(LogEvent::kBeginFlush); }
void LogConsumer::OnEndFlush() { Event(LogEvent::kEndFlush); }

HRESULT WavConsumer::CheckMediaType(const CMediaType& mt) {
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx) return VFW_E_TYPE_NOT_ACCEPTED;
  if (WaveFormatChunkBody(mt.pbFormat, mt.cbFormat).empty()) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT WavConsumer::OnConnect(const CMediaType& mt) {
  try {
    m_format.assign(mt.pbFormat, mt.pbFormat + mt.cbFormat);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void WavConsumer::OnDisconnect() { m_writer.Close(); }

HRESULT WavConsumer::OnActive() {
  if (m_writer.IsOpen()) return S_OK;  // a later run goes on in the same file
  return m_writer.Open(m_path, m_format.data(), m_format.size());
}

// Takes the smaller length so that readers stay inside the buffer: 5000 actual bytes in a
// 4096-byte buffer give 4096. A negative length must be caught before the cast, which would make
// it huge.
size_t FrameBytesOf(IMediaSample* sample) {
  LONG actual = sample->GetActualDataLength();
  LONG size = sample->GetSize();
  if (actual < 0) return 0;
  return static_cast<size_t>(std::min(actual, size));
}

// The bytes of a block that its span of media time covers, whole frames: a
// block that ends at a stop position carries sound past it, which is not
// the stream's if the stream ends there. All of them when the block has no
// media times.
size_t WavConsumer::BytesWithinSpan(IMediaSample* sample, size_t bytes) const {
  LONGLONG mstart = 0, mstop = 0;
  if (m_format.size() < 16 || sample->GetMediaTime(&mstart, &mstop) != S_OK || mstop < mstart) return bytes;
  const uint32_t rate = GetLe32(m_format.data() + 4);
  const uint16_t align = GetLe16(m_format.data() + 12);
  if (rate == 0 || align == 0) return bytes;
  const long double frames = static_cast<long double>(mstop - mstart) * rate / 1e7L;
  // Rounds to the nearest frame because stamps are whole 100 ns units: 1000 frames at 44100 Hz
  // last 226757.37 units, and a span of 226757 gives 999.998 here. Truncating would cut off a
  // frame.
  const uint64_t whole = static_cast<uint64_t>(frames + 0.5L);
  return std::min<uint64_t>(bytes, whole * align);
}

// Holds back what lies past a block's span until it is known whether the stream goes on. Of 4096
// bytes with a span worth 4000, 4000 are written now and 96 kept. The next sample writes those 96
// before its own data; an end of stream or a new segment drops them.
HRESULT WavConsumer::OnSample(IMediaSample* sample, const SampleContext&) {
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  const size_t bytes = FrameBytesOf(sample);
  const size_t within = BytesWithinSpan(sample, bytes);
  // Another block follows: the last one's sound past its span was the stream's.
  HRESULT hr = m_pastSpan.empty() ? S_OK : m_writer.Append(m_pastSpan.data(), m_pastSpan.size());
  m_pastSpan.assign(data + within, data + bytes);
  if (SUCCEEDED(hr)) hr = m_writer.Append(data, within);
  if (SUCCEEDED(hr)) m_dataBytes = m_writer.DataBytes();
  return hr;
}

void WavConsumer::OnNewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { m_pastSpan.clear(); }

HRESULT WavConsumer::OnEndOfStream() {
  m_pastSpan.clear();
  return m_writer.UpdateSizes();
}

RawConsumer::~RawConsumer() { OnDisconnect(); }

HRESULT RawConsumer::OnActive() {
  // Opening again would empty the file through O_TRUNC, so a run after a stop keeps the descriptor
  // and writes on behind the earlier bytes.
  if (m_fd >= 0) return S_OK;
  m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return m_fd >= 0 ? S_OK : HresultFromErrno(errno);
}

HRESULT RawConsumer::OnSample(IMediaSample* sample, const SampleContext&) {
  if (m_fd < 0) return E_UNEXPECTED;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  const size_t bytes = FrameBytesOf(sample);
  HRESULT hr = WriteAll(m_fd, data, bytes);
  if (SUCCEEDED(hr)) m_bytes += bytes;
  return hr;
}

// The reset to -1 lets the destructor call this after a disconnect without closing a descriptor
// number that may by then belong to another file.
void RawConsumer::OnDisconnect() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

HRESULT PngConsumer::CheckMediaType(const CMediaType& mt) { return ReadRgb32Format(mt, nullptr); }

HRESULT PngConsumer::OnConnect(const CMediaType& mt) {
  Rgb32Format format;
  const HRESULT hr = ReadRgb32Format(mt, &format);
  if (SUCCEEDED(hr)) m_layout = format.layout;
  return hr;
}

std::string PngConsumer::FrameName(uint64_t number) {
  char name[40];
  std::snprintf(name, sizeof name, "frame_%06llu.png", static_cast<unsigned long long>(number));
  return name;
}

HRESULT PngConsumer::OnSample(IMediaSample* sample, const SampleContext&) {
  if (m_limit && m_frames >= m_limit) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  // A sample shorter than a frame holds no picture to write.
  if (FrameBytesOf(sample) < m_layout.FrameBytes()) return S_OK;
  HRESULT hr = m_encoder.Encode(m_layout, data, &m_png);
  if (FAILED(hr)) return hr;
  std::string path = m_dir + "/" + FrameName(m_frames + 1);
  // A frame file is always a new file: never written through a link or
  // over a file that is there.
  hr = WriteNewFile(path, m_png.data(), m_png.size());
  // Counted only after a successful write, so skipped or failed frames leave no gap in the file
  // numbers.
  if (SUCCEEDED(hr)) ++m_frames;
  return hr;
}

// The pin is stored before m_released is tested, while Release sets m_released before it reads the
// pin. So either Release finds the pin and wakes it, or the wait sees the flag at once. The
// configured answer is returned however the wait ended.
HRESULT BehaviourConsumer::OnSample(IMediaSample*, const SampleContext& ctx) {
  m_pin = ctx.pin;
  if (m_options.block || m_options.delay.count() > 0) {
    ++m_waiting;
    auto timeout = m_options.block ? std::chrono::duration_cast<std::chrono::milliseconds>(kForever)
                                   : m_options.delay;
    ctx.pin->WaitForInterrupt(timeout, [this] { return m_released.load(); });
    --m_waiting;
  }
  return m_options.answer;
}

void BehaviourConsumer::Release() {
  m_released = true;
  if (SinkInputPin* pin = m_pin.load()) pin->Wake();
}

ComPtr<SinkFilter> MakeNullSink() { return SinkFilter::Create({}, "null sink"); }

ComPtr<SinkFilter> MakeLogSink(std::shared_ptr<SampleLog> log, const std::string& pin) {
  std::vector<std::unique_ptr<SampleConsumer>> consumers;
  consumers.push_back(std::make_unique<LogConsumer>(std::move(log), pin));
  return SinkFilter::Create(std::move(consumers), "log sink");
}

}  // namespace vxqt::host
