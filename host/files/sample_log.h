// The record of what reached the sinks: every sample with its times and
// flags, every new segment, end of stream and flush, in arrival order.
//
// Thread-safe: the pins' worker threads append while tests and the tool read
// snapshots or wait for a condition. One log may be shared by several sinks;
// each record carries the name of the pin it came from.
//
// TSV form, one line per record after the header line
//   pin event start stop mstart mstop sync discont length rate
// times in 100-ns units; a field the event does not have is empty (a sample
// without media times leaves mstart and mstop empty; a new segment fills only
// start, stop and rate).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vxqt::host {

enum class LogEvent { kSample, kNewSegment, kEndOfStream, kBeginFlush, kEndFlush };

const char* LogEventName(LogEvent event);

struct LogRecord {
  std::string pin;
  LogEvent event = LogEvent::kSample;
  std::optional<int64_t> start, stop;    // sample times, or the segment's
  std::optional<int64_t> mstart, mstop;  // media times
  std::optional<bool> sync, discont;
  std::optional<int32_t> length;         // actual data length
  std::optional<double> rate;            // a segment's rate

  bool operator==(const LogRecord&) const = default;
};

class SampleLog {
 public:
  void Append(LogRecord record);
  std::vector<LogRecord> Snapshot() const;
  size_t Size() const;
  size_t Count(const std::string& pin, LogEvent event) const;
  void Clear();

  // Waits until `done(records)` is true or the timeout passes; returns the
  // last answer of `done`. `done` is called under the log's lock.
  bool WaitUntil(const std::function<bool(const std::vector<LogRecord>&)>& done,
                 std::chrono::milliseconds timeout) const;

  std::string ToTsv() const;
  // E_FAIL-style HRESULT when the file cannot be written.
  HRESULT WriteTsv(const std::string& path) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<LogRecord> m_records;  // guarded by m_mutex
};

extern const char* const kLogTsvHeader;

// One record as a TSV line, without the newline.
std::string FormatTsvLine(const LogRecord& record);
// Parses TSV text as ToTsv writes it; false (with the line number in
// *errorLine) when a line does not parse.
bool ParseTsv(const std::string& text, std::vector<LogRecord>* records, size_t* errorLine = nullptr);

}  // namespace vxqt::host
