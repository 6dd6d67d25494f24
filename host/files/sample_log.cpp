/*
 * Collects pin events in a list guarded by a mutex and converts them to tab-separated text and
 * back. Append adds a record and wakes threads blocked in WaitUntil, while Snapshot copies the
 * list so that ToTsv can format it without holding the lock. FormatTsvLine and ParseTsv must agree
 * on column order and on how an absent value is written.
 */
#include "host/files/sample_log.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "host/files/png_writer.h"

namespace vxqt::host {

// ParseTsv compares the first line with this exactly, so a changed column makes earlier logs
// unreadable. The names follow the order in which FormatTsvLine appends its fields.
const char* const kLogTsvHeader = "pin\tevent\tstart\tstop\tmstart\tmstop\tsync\tdiscont\tlength\trate";

namespace {

// ParseTsv knows an event only if it is listed here, so a new one needs an entry here as well as a
// name in LogEventName.
constexpr LogEvent kAllEvents[] = {LogEvent::kSample, LogEvent::kNewSegment, LogEvent::kEndOfStream,
                                   LogEvent::kBeginFlush, LogEvent::kEndFlush};

template <typename T>
void AppendField(std::string* line, const std::optional<T>& value) {
  // The tab is written even when the value is absent, which keeps the later columns in place;
  // ParseField reads the empty field back as no value.
  line->push_back('\t');
  if (!value) return;
  char buf[64];
  std::to_chars_result r{};
  // std::to_chars takes no bool, so flags are written as 1 or 0 by hand.
  if constexpr (std::is_same_v<T, bool>) {
    line->push_back(*value ? '1' : '0');
    return;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, *value);  // shortest form that reads back exactly
  }
  line->append(buf, r.ptr);
}

template <typename T>
bool ParseField(const std::string& text, std::optional<T>* value) {
  if (text.empty()) {
    value->reset();
    return true;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (text != "0" && text != "1") return false;
    *value = text == "1";
    return true;
  } else {
    T v{};
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole field must be consumed: "12x" parses as 12 but stops at the x, so it is rejected.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    *value = v;
    return true;
  }
}

// Empty fields are kept, also at the end of the line: "a\t\t" gives three fields. A record's 9
// tabs thus give the 10 fields ParseTsv expects, even when the last values are absent.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  return fields;
}

}  // namespace

const char* LogEventName(LogEvent event) {
  switch (event) {
    case LogEvent::kSample:
      return "sample";
    case LogEvent::kNewSegment:
      return "newsegment";
    case LogEvent::kEndOfStream:
      return "eos";
    case LogEvent::kBeginFlush:
      return "beginflush";
    case LogEvent::kEndFlush:
      return "endflush";
  }
  return "?";
}

void SampleLog::Append(LogRecord record) {
  {
    // The lock ends with this block, before the notification, so a woken waiter need not block on
    // it again.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(std::move(record));
  }
  m_changed.notify_all();
}

std::vector<LogRecord> SampleLog::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

size_t SampleLog::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records.size();
}

size_t SampleLog::Count(const std::string& pin, LogEvent event) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const auto& r : m_records) n += (r.event == event && r.pin == pin) ? 1 : 0;
  return n;
}

void SampleLog::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
}

bool SampleLog::WaitUntil(const std::function<bool(const std::vector<LogRecord>&)>& done,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The condition is tested before waiting, after each wake-up and once more at the timeout, and
  // its last answer is returned. It runs with m_mutex held, so it must not call the log's own
  // locking methods, which would deadlock.
  return m_changed.wait_for(lock, timeout, [&] { return done(m_records); });
}

std::string FormatTsvLine(const LogRecord& r) {
  std::string line = r.pin;
  line.push_back('\t');
  line += LogEventName(r.event);
  AppendField(&line, r.start);
  AppendField(&line, r.stop);
  AppendField(&line, r.mstart);
  AppendField(&line, r.mstop);
  AppendField(&line, r.sync);
  AppendField(&line, r.discont);
  AppendField(&line, r.length);
  AppendField(&line, r.rate);
  return line;
}

std::string SampleLog::ToTsv() const {
  std::vector<LogRecord> records = Snapshot();
  std::string text = kLogTsvHeader;
  text.push_back('\n');
  for (const auto& r : records) {
    text += FormatTsvLine(r);
    text.push_back('\n');
  }
  return text;
}

HRESULT SampleLog::WriteTsv(const std::string& path) const {
  std::string text = ToTsv();
  return WriteWholeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Stops at the first bad line and gives its number, counted from 1, in errorLine when that is not
// null. Records read before it stay in the list.
bool ParseTsv(const std::string& text, std::vector<LogRecord>* records, size_t* errorLine) {
  records->clear();
  std::istringstream in(text);
  std::string line;
  size_t number = 0;
  auto fail = [&] {
    if (errorLine) *errorLine = number;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) {
      if (line != kLogTsvHeader) return fail();
      continue;
    }
    // Blank lines are skipped but still counted, so a reported number matches the text.
    if (line.empty()) continue;
    std::vector<std::string> f = SplitTabs(line);
    if (f.size() != 10) return fail();
    LogRecord r;
    r.pin = f[0];
    bool known = false;
    for (LogEvent e : kAllEvents) {
      if (f[1] == LogEventName(e)) {
        r.event = e;
        known = true;
      }
    }
    if (!known || !ParseField(f[2], &r.start) || !ParseField(f[3], &r.stop) || !ParseField(f[4], &r.mstart) ||
        !ParseField(f[5], &r.mstop) || !ParseField(f[6], &r.sync) || !ParseField(f[7], &r.discont) ||
        !ParseField(f[8], &r.length) || !ParseField(f[9], &r.rate))
      return fail();
    records->push_back(std::move(r));
  }
  if (number == 0) return fail();
  return true;
}

}  // namespace vxqt::host
