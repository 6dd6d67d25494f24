#include "platform/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/lazy_global.h"
#include "platform/strings.h"

namespace {

struct Sink {
  std::mutex lock;
  std::vector<vxqt::platform::ScopedDebugCapture*> captures;  // guarded by lock
};

// Made on first use and freed when this copy of the code goes (the program's
// end, or the unload of a module that links it: a module unloaded and loaded
// again must not leave a sink behind each time). Debug text written by a
// static destructor after that gets a fresh sink.
constinit vxqt::platform::LazyGlobal<Sink> g_sink;
vxqt::platform::LazyGlobalRelease<Sink> g_sinkRelease{g_sink};

Sink& TheSink() { return g_sink.Get(); }

void WriteAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= size_t(n);
  }
}

void Emit(const char* text, size_t size) {
  if (size == 0) return;
  Sink& sink = TheSink();
  {
    std::lock_guard<std::mutex> guard(sink.lock);
    for (auto* capture : sink.captures) capture->Append(text, size);
  }
  const char* setting = std::getenv("VXQT_DEBUG");
  if (setting == nullptr || *setting == 0) return;
  if (std::strcmp(setting, "1") == 0 || std::strcmp(setting, "stderr") == 0) {
    WriteAll(STDERR_FILENO, text, size);
    return;
  }
  int fd = ::open(setting, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, text, size);
  ::close(fd);
}

}  // namespace

void OutputDebugStringA(LPCSTR lpOutputString) {
  if (lpOutputString == nullptr) return;
  Emit(lpOutputString, std::strlen(lpOutputString));
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (lpOutputString == nullptr) return;
  try {
    size_t n = 0;
    while (lpOutputString[n] != 0) ++n;
    std::string text = vxqt::platform::Utf16ToUtf8(std::u16string_view(lpOutputString, n));
    Emit(text.data(), text.size());
  } catch (...) {
    // Debug text is best effort.
  }
}

namespace vxqt::platform {

void DebugPrintf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  Emit(buffer, std::min(size_t(n), sizeof buffer - 1));
}

ScopedDebugCapture::ScopedDebugCapture() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> guard(sink.lock);
  sink.captures.push_back(this);
}

ScopedDebugCapture::~ScopedDebugCapture() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> guard(sink.lock);
  std::erase(sink.captures, this);
}

std::string ScopedDebugCapture::Text() const {
  std::lock_guard<std::mutex> guard(TheSink().lock);
  return m_text;
}

void ScopedDebugCapture::Clear() {
  std::lock_guard<std::mutex> guard(TheSink().lock);
  m_text.clear();
}

void ScopedDebugCapture::Append(const char* text, size_t size) {
  try {
    m_text.append(text, size);
  } catch (...) {
    // A capture that cannot grow loses text rather than the caller's call.
  }
}

}  // namespace vxqt::platform
