// The QuickTime calls the movie object makes, forwarded to the engine.
// The first InitializeQTML loads libvxquicktime.so (beside the binary that
// holds this code, or at $VXQT_QUICKTIME) and the last matching
// TerminateQTML unloads it; without a loaded engine every call fails cleanly.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "quicktime/QuickTime.h"
#include "quicktime/client/client_test.h"
#include "quicktime/engine_api.h"

namespace {

constexpr const char* kEngineFileName = "libvxquicktime.so";

std::mutex g_startLock;  // guards g_starts, g_library and changes of g_api
int g_starts = 0;
void* g_library = nullptr;
std::string g_enginePath;
// Read by every call without the lock: published after the engine started,
// withdrawn before it stops.
std::atomic<const VXQTEngineAPI*> g_api{nullptr};

// Calls inside the engine right now, so that the last stop unloads its code
// only once every one of them has returned (a caller that holds no start of
// its own may still be in there). Nested calls (the engine calling a fill
// procedure that calls back) count once per level on their thread.
std::atomic<int> g_inFlight{0};
thread_local int t_callDepth = 0;

class CallScope {
 public:
  CallScope() {
    g_inFlight.fetch_add(1, std::memory_order_seq_cst);
    ++t_callDepth;
  }
  ~CallScope() {
    --t_callDepth;
    g_inFlight.fetch_sub(1, std::memory_order_release);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

std::string EnginePath() {
  if (const char* env = std::getenv("VXQT_QUICKTIME"); env != nullptr && *env != '\0') {
    std::string path = env;
    if (!path.empty() && path.back() == '/') path += kEngineFileName;
    return path;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&InitializeQTML), &info) != 0 && info.dli_fname != nullptr) {
    std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    if (slash != std::string::npos) return self.substr(0, slash + 1) + kEngineFileName;
  }
  return kEngineFileName;
}

}  // namespace

extern "C" OSErr InitializeQTML(int32_t flag) {
  std::lock_guard<std::mutex> lock(g_startLock);
  if (g_starts > 0) {
    ++g_starts;
    return noErr;
  }
  g_enginePath = EnginePath();
  void* library = dlopen(g_enginePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return qtmlDllLoadErr;
  auto entry = reinterpret_cast<VXQTEngineEntryProc>(dlsym(library, VXQT_ENGINE_ENTRY_NAME));
  const VXQTEngineAPI* api = entry != nullptr ? entry(VXQT_ENGINE_API_VERSION) : nullptr;
  if (api == nullptr || api->version != VXQT_ENGINE_API_VERSION || api->size != sizeof(VXQTEngineAPI)) {
    dlclose(library);
    return qtmlDllLoadErr;
  }
  if (const OSErr err = api->Start(flag); err != noErr) {
    dlclose(library);
    return err;
  }
  g_library = library;
  g_starts = 1;
  g_api.store(api, std::memory_order_release);
  return noErr;
}

extern "C" void TerminateQTML() {
  std::lock_guard<std::mutex> lock(g_startLock);
  if (g_starts == 0) return;
  if (--g_starts > 0) return;
  const VXQTEngineAPI* api = g_api.exchange(nullptr, std::memory_order_seq_cst);
  // New calls now fail cleanly; let the ones already inside finish (a stop
  // made from inside an engine call waits only for the others).
  while (g_inFlight.load(std::memory_order_acquire) > t_callDepth) std::this_thread::yield();
  if (api != nullptr) api->Stop();
  if (g_library != nullptr) dlclose(g_library);
  g_library = nullptr;
}

#define VXQT_CLIENT_CALL(ret, name, params, args, fail)                           \
  extern "C" ret name params {                                                    \
    CallScope scope;                                                              \
    const VXQTEngineAPI* api = g_api.load(std::memory_order_seq_cst);             \
    if (api == nullptr) return static_cast<ret>(fail);                            \
    return api->name args;                                                        \
  }
VXQT_QT_FUNCTIONS(VXQT_CLIENT_CALL)
#undef VXQT_CLIENT_CALL

int VXQTClientStartCount() {
  std::lock_guard<std::mutex> lock(g_startLock);
  return g_starts;
}

bool VXQTClientEngineLoaded() { return g_api.load(std::memory_order_acquire) != nullptr; }

std::string VXQTClientEnginePath() {
  std::lock_guard<std::mutex> lock(g_startLock);
  return g_enginePath.empty() ? EnginePath() : g_enginePath;
}
