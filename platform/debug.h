// The debugger output of Windows, as a process-wide sink.
//
// Silent unless the environment variable VXQT_DEBUG is set when the text is
// written: "1" or "stderr" sends it to standard error, any other value is a
// file path that the text is appended to (one write per call, so lines from
// several processes do not mix).
//
// Tests capture the text in-process with ScopedDebugCapture. Note that a
// module (VXQTSrc.ax) links its own static copy of this layer: a process that
// loads the module sees the module's debug text only through
// VXQT_DEBUG=<file>, never through a capture of its own.
#pragma once

#include <string>

#include "platform/types.h"

void OutputDebugStringA(LPCSTR lpOutputString);
void OutputDebugStringW(LPCWSTR lpOutputString);

namespace vxqt::platform {

// printf-style debug text for this layer's own diagnostics; no newline added.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Collects every debug text written in this process, from any thread, while
// it lives. Several captures may be alive at once; each sees all text.
class ScopedDebugCapture {
 public:
  ScopedDebugCapture();
  ~ScopedDebugCapture();
  ScopedDebugCapture(const ScopedDebugCapture&) = delete;
  ScopedDebugCapture& operator=(const ScopedDebugCapture&) = delete;

  std::string Text() const;
  void Clear();

  // Called by the sink, under its lock.
  void Append(const char* text, size_t size);

 private:
  std::string m_text;  // guarded by the sink's lock
};

}  // namespace vxqt::platform
