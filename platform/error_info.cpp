#include "platform/error_info.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace {

// This copy's own store, used when the executable has none to offer.
// Trivially destructible: a thread-local with a destructor would keep a
// module that holds it loaded until the thread ends.
constexpr size_t kMaxText = 1024;
thread_local char t_text[kMaxText];
thread_local size_t t_length = 0;

void OwnSet(const char* text, size_t length) {
  t_length = text != nullptr ? std::min(length, kMaxText) : 0;
  if (t_length > 0) std::memcpy(t_text, text, t_length);
}

size_t OwnGet(char* out, size_t capacity) {
  if (out != nullptr && capacity > 0) {
    const size_t n = std::min(t_length, capacity - 1);
    std::memcpy(out, t_text, n);
    out[n] = 0;
  }
  return t_length;
}

constexpr VXQTErrorChannelFunctions kOwn{sizeof(VXQTErrorChannelFunctions), OwnSet, OwnGet};

// The executable's store when it exports one, else this copy's. Looked up
// once: the executable never goes away before its modules.
const VXQTErrorChannelFunctions* Channel() {
  static const VXQTErrorChannelFunctions* const channel = [] {
    using Entry = const VXQTErrorChannelFunctions* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(RTLD_DEFAULT, "VXQTErrorChannel"));
    const VXQTErrorChannelFunctions* found = entry != nullptr ? entry() : nullptr;
    return found != nullptr && found->size >= sizeof(VXQTErrorChannelFunctions) ? found : &kOwn;
  }();
  return channel;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const VXQTErrorChannelFunctions* VXQTErrorChannel() { return &kOwn; }

namespace vxqt::platform {

void SetErrorDescription(std::string_view text) { Channel()->set(text.data(), text.size()); }

std::string TakeErrorDescription() {
  const VXQTErrorChannelFunctions* channel = Channel();
  std::string text(channel->get(nullptr, 0), '\0');
  if (!text.empty()) {
    const size_t n = channel->get(text.data(), text.size() + 1);
    text.resize(std::min(n, text.size()));
  }
  channel->set(nullptr, 0);
  return text;
}

}  // namespace vxqt::platform
