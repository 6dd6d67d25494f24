/*
 * Loads the filter module, registers it in a registry of the process's own, and gives tests the
 * steps that create the filter, load a movie and play it through a host graph. main installs a
 * global environment that sets up the registry and then calls DllRegisterServer, and creation by
 * class id depends on both having happened. Playback ties the rest together: Open or Attach joins
 * the filter's pins to sinks in a graph, a run fills the shared log, and Records and Samples pick
 * one pin's entries out of it.
 */
#include "filter/tests/filter_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/com.h"
#include "platform/registry.h"
#include "qtsrc/QTSrcGuids.h"

namespace vxqt::filter_test {

namespace fs = std::filesystem;

std::string ModulePath() { return test::BinDir() + "/VXQTSrc.ax"; }

namespace {

// A failed load is kept as well: the static stays null and later lookups give null without another
// attempt.
void* ModuleExport(const char* name) {
  // Loaded once for the process, as the COM runtime keeps it too.
  static void* handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle ? dlsym(handle, name) : nullptr;
}

// The process id keeps test programs running side by side apart, and the counter separates
// registries within one: process 4120 gets registry-4120-1, then registry-4120-2. The remove
// clears what an earlier process with the same id left.
std::string NewRegistryPath() {
  static int counter = 0;
  const fs::path dir = fs::path(test::CacheDir()) / "filter-registries";
  fs::create_directories(dir);
  const fs::path file = dir / ("registry-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  fs::remove(file);
  return file.string();
}

}  // namespace

// Fits only exports that take no arguments and return an HRESULT. A missing module or export gives
// E_NOTIMPL.
HRESULT CallModuleExport(const char* name) {
  auto fn = reinterpret_cast<HRESULT (*)()>(ModuleExport(name));
  return fn ? fn() : E_NOTIMPL;
}

GetClassObjectFn ModuleGetClassObject() {
  return reinterpret_cast<GetClassObjectFn>(ModuleExport("DllGetClassObject"));
}

// m_env reads m_path's characters, so m_path has to be declared before it.
ScopedRegistry::ScopedRegistry() : m_path(NewRegistryPath()), m_env("VXQT_REGISTRY", m_path.c_str()) {}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScopedRegistry::~ScopedRegistry() {
  std::error_code ec;
  fs::remove(m_path, ec);
}

bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// *found tells an empty value from a missing one, since both return an empty string. A stored
// "abc" comes back as 4 bytes and yields 3 characters.
std::string ReadString(const std::string& keyPath, const char* value, bool* found) {
  if (found) *found = false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buffer[1024] = {};
  DWORD bytes = sizeof buffer - 1;
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return {};
  if (found) *found = true;
  // REG_SZ with its terminator: the text is everything before it.
  return std::string(buffer, bytes > 0 && buffer[bytes - 1] == '\0' ? bytes - 1 : bytes);
}

void WriteString(const std::string& keyPath, const char* value, const std::string& text) {
  HKEY key = nullptr;
  // A failed assertion leaves only this function; the calling test is marked failed but runs on.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Each byte becomes one UTF-16 unit, so the text has to be ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

ComPtr<IBaseFilter> CreateFilter(HRESULT* hr) {
  ComPtr<IBaseFilter> filter;
  const HRESULT result =
      CoCreateInstance(CLSID_QTSrc, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.OutVoid());
  if (hr) *hr = result;
  return filter;
}

HRESULT LoadFile(IBaseFilter* filter, const std::string& path) {
  ComPtr<IFileSourceFilter> source;
  const HRESULT hr = filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid());
  if (FAILED(hr)) return hr;
  const std::u16string name = Wide(path);
  return source->Load(name.c_str(), nullptr);
}

ComPtr<IPin> FindPin(IBaseFilter* filter, const char16_t* name) {
  ComPtr<IPin> pin;
  filter->FindPin(name, pin.Out());
  return pin;
}

// --- Playback ------------------------------------------------------------------

Playback::Playback() : m_graph(host::FilterGraph::Create().Detach()), m_log(std::make_shared<SampleLog>()) {}

Playback::~Playback() {
  // The graph is held as a raw pointer with one reference, hence the explicit Release, after
  // streaming has stopped.
  if (m_graph) {
    m_graph->Stop();
    m_graph->Release();
  }
}

HRESULT Playback::Open(const std::string& path, const SinkMaker& sinks) {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> filter = CreateFilter(&hr);
  if (FAILED(hr)) return hr;
  hr = LoadFile(filter.Get(), path);
  if (FAILED(hr)) return hr;
  return Attach(filter.Get(), sinks);
}

HRESULT Playback::Attach(IBaseFilter* filter, const SinkMaker& sinks) {
  if (!m_graph) return E_OUTOFMEMORY;
  // This reference is the one m_filter takes over on the next line; the caller keeps its own.
  filter->AddRef();
  m_filter = ComPtr<IBaseFilter>(filter);
  HRESULT hr = filter->QueryInterface(IID_IMediaSeeking, m_seeking.OutVoid());
  if (FAILED(hr)) return hr;
  hr = m_graph->AddFilter(filter, u"source");
  if (FAILED(hr)) return hr;
  const struct {
    const char16_t* name;
    const char* label;
  } pins[] = {{u"Video Output", "video"}, {u"Audio Output", "audio"}};
  for (const auto& p : pins) {
    ComPtr<IPin> out = FindPin(filter, p.name);
    // A movie may lack video or sound, so an absent pin is skipped, and S_OK does not prove that a
    // sink was connected.
    if (!out) continue;
    // The label given to a log sink is the pin name that Records later matches.
    ComPtr<host::SinkFilter> sink = sinks ? sinks(p.label) : host::MakeLogSink(m_log, p.label);
    if (!sink) return E_OUTOFMEMORY;
    hr = m_graph->AddFilter(sink.Get(), Wide(p.label).c_str());
    if (FAILED(hr)) return hr;
    hr = m_graph->Connect(out.Get(), sink->InputPin());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT Playback::Run() { return m_graph->Run(); }
HRESULT Playback::Pause() { return m_graph->Pause(); }
HRESULT Playback::Stop() { return m_graph->Stop(); }

// Returns 0 when the run fails or no completion comes within kBound, which cannot be mistaken for
// EC_COMPLETE. The graph is not stopped here.
LONG Playback::RunToCompletion() {
  if (FAILED(Run())) return 0;
  LONG code = 0;
  if (m_graph->WaitForCompletion(std::chrono::duration_cast<std::chrono::milliseconds>(kBound), &code) != S_OK)
    return 0;
  return code;
}

// Works on a snapshot, so records logged after the call are not included.
std::vector<LogRecord> Records(const SampleLog& log, const std::string& pin) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : log.Snapshot())
    if (r.pin == pin) out.push_back(r);
  return out;
}

std::vector<LogRecord> Samples(const SampleLog& log, const std::string& pin) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : Records(log, pin))
    if (r.event == LogEvent::kSample) out.push_back(r);
  return out;
}

// --- Movies ----------------------------------------------------------------------

std::string BuildFile(const std::string& name, const test::MovieSpec& spec) {
  return test::WriteTestFile(name, test::BuildMovie(spec));
}

}  // namespace vxqt::filter_test

// The process's registry, with the module registered in it, for every test
// that creates the filter by class id.
namespace {

class ModuleEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    m_registry = std::make_unique<vxqt::filter_test::ScopedRegistry>();
    // Must follow the line above, so that registration writes to the test registry. A failure here
    // keeps googletest from running the tests.
    ASSERT_EQ(vxqt::filter_test::CallModuleExport("DllRegisterServer"), S_OK);
  }
  void TearDown() override { m_registry.reset(); }

 private:
  std::unique_ptr<vxqt::filter_test::ScopedRegistry> m_registry;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // googletest takes ownership of the environment and deletes it.
  testing::AddGlobalTestEnvironment(new ModuleEnvironment);
  return RUN_ALL_TESTS();
}
