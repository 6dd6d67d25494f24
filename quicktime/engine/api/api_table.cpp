// The engine's one export: the table of every QuickTime call, and the
// start, stop and toolbox calls that belong to no other part.
#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "quicktime/engine/api/barrier.h"
#include "quicktime/engine/core/objects.h"
#include "quicktime/engine/decode/threads.h"

namespace vxqt::engine {
namespace {

std::atomic<bool> g_audioExtraction{true};

// The FFmpeg libraries (and what they load) leave a few kilobytes behind
// each time they are unloaded, so the engine pins them on its first start:
// they stay loaded when the engine itself is unloaded, and a later start
// finds them there.
void PinLibrary(void* function) {
  Dl_info info{};
  if (dladdr(function, &info) != 0 && info.dli_fname != nullptr)
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void PinCodecLibraries() {
  PinLibrary(reinterpret_cast<void*>(&avcodec_version));
  PinLibrary(reinterpret_cast<void*>(&avformat_version));
  PinLibrary(reinterpret_cast<void*>(&avutil_version));
  PinLibrary(reinterpret_cast<void*>(&swscale_version));
  PinLibrary(reinterpret_cast<void*>(&swresample_version));
}

}  // namespace

bool AudioExtractionEnabled() { return g_audioExtraction.load(std::memory_order_relaxed); }

OSErr Start(int32_t) {
  // VXQT_AUDIO_EXTRACTION=0 plays a QuickTime without movie audio extraction.
  const char* setting = std::getenv("VXQT_AUDIO_EXTRACTION");
  g_audioExtraction.store(!(setting != nullptr && std::strcmp(setting, "0") == 0), std::memory_order_relaxed);
  // VXQT_DECODE_THREADS=N: at most N threads a video decoder and picture
  // conversion (1: none of their own; the fuzzers open a movie an input).
  const char* threads = std::getenv("VXQT_DECODE_THREADS");
  decode::LimitThreads(threads != nullptr ? std::atoi(threads) : 0);
  PinCodecLibraries();
  SetMoviesError(noErr);
  return noErr;
}

void Stop() {
  ReleaseAllMovies();
  CloseAllFiles();
  ReleaseAllMemory();
}

OSErr EnterMovies() {
  SetMoviesError(noErr);
  return noErr;
}

void ExitMovies() {}

OSErr GetMoviesError() { return LastMoviesError(); }

namespace {

const VXQTEngineAPI kTable = {
    VXQT_ENGINE_API_VERSION,
    sizeof(VXQTEngineAPI),
    &Start,
    &Stop,
// Every call through its barrier (barrier.h).
#define VXQT_TABLE_ENTRY(ret, name, params, args, fail) &vxqt::engine::guarded::name,
    VXQT_QT_FUNCTIONS(VXQT_TABLE_ENTRY)
#undef VXQT_TABLE_ENTRY
};

}  // namespace
}  // namespace vxqt::engine

extern "C" __attribute__((visibility("default"))) const VXQTEngineAPI* VXQTEngineEntry(uint32_t version) {
  return version == VXQT_ENGINE_API_VERSION ? &vxqt::engine::kTable : nullptr;
}
