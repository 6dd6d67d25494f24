// Why a call failed, in words: COM's per-thread error information reduced to
// its description. A method that fails may set the text; its caller takes it
// after the failure (and clears it before a call it wants the reason for).
//
// One store per process: a module links its own static copy of this layer,
// so each copy first looks for the executable's store (the symbol
// VXQTErrorChannel, which every executable linking this layer exports) and
// keeps its own only when there is none. The text therefore crosses the
// dlopen boundary in both directions, and no code of a module is needed to
// read it after the module is unloaded. Each thread has its own text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

extern "C" {
// The store's functions, in the copy that owns it.
struct VXQTErrorChannelFunctions {
  size_t size;                                   // sizeof(VXQTErrorChannelFunctions)
  void (*set)(const char* text, size_t length);  // the calling thread's text; length 0 clears
  size_t (*get)(char* out, size_t capacity);     // copies up to capacity - 1 bytes and a 0; answers the length
};
const VXQTErrorChannelFunctions* VXQTErrorChannel();
}

namespace vxqt::platform {

// Replaces the calling thread's error text (UTF-8); empty clears it.
void SetErrorDescription(std::string_view text);
// The calling thread's error text, cleared as it is taken; empty when none.
// May throw std::bad_alloc: call it where an exception cannot cross an interface.
std::string TakeErrorDescription();

}  // namespace vxqt::platform
