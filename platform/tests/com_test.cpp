/*
 * Tests the COM entry points: GUID text, task memory, per-thread initialisation, and creating
 * objects from loaded modules. The creation tests share a fixture that points VXQT_REGISTRY at a
 * file in a temporary directory, where each test registers the servers it needs. Whether a module
 * is resident is asked of the dynamic loader itself, which lets the tests check what
 * CoFreeUnusedLibraries unloads and when. Because modules are process-wide, a test has to release
 * what it created, or the fixture's check before the next one can fail.
 */
#include "platform/com.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/tests/test_server.h"
#include "platform/tests/test_util.h"

namespace {

using vxqt::platform::ScopedDebugCapture;
using vxqt::platform::test::ScopedEnv;
using vxqt::platform::test::TempDir;

constexpr CLSID CLSID_QTSrc{0xE41C6AFE, 0x738D, 0x4A56, {0x95, 0x7C, 0xC3, 0x52, 0xF4, 0x1B, 0x32, 0x75}};

TEST(StringFromGUID2, FormatAndBufferRules) {
  WCHAR text[64];
  std::fill(std::begin(text), std::end(text), u'#');
  // 39 is 38 visible characters plus the terminator: two braces, 32 digits and four dashes.
  ASSERT_EQ(StringFromGUID2(CLSID_QTSrc, text, 64), 39);
  EXPECT_EQ(std::u16string(text), u"{E41C6AFE-738D-4A56-957C-C352F41B3275}");
  EXPECT_EQ(StringFromGUID2(CLSID_QTSrc, text, 39), 39);
  // Refilled with # so that the next call's failure can be seen to leave the buffer alone.
  std::fill(std::begin(text), std::end(text), u'#');
  EXPECT_EQ(StringFromGUID2(CLSID_QTSrc, text, 38), 0);
  EXPECT_EQ(text[0], u'#');
  EXPECT_EQ(StringFromGUID2(CLSID_QTSrc, nullptr, 64), 0);
  ASSERT_EQ(StringFromGUID2(GUID_NULL, text, 64), 39);
  EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-0000-000000000000}");
}

TEST(CLSIDFromString, ParsesWhatStringFromGUID2WritesAndRefusesTheRest) {
  CLSID parsed{};
  EXPECT_EQ(CLSIDFromString(u"{E41C6AFE-738D-4A56-957C-C352F41B3275}", &parsed), S_OK);
  EXPECT_EQ(parsed, CLSID_QTSrc);
  EXPECT_EQ(CLSIDFromString(u"{e41c6afe-738d-4a56-957c-c352f41b3275}", &parsed), S_OK);
  EXPECT_EQ(parsed, CLSID_QTSrc);
  // A null string is not an error: it stands for CLSID_NULL.
  EXPECT_EQ(CLSIDFromString(nullptr, &parsed), S_OK);
  EXPECT_EQ(parsed, CLSID_NULL);
  // In turn: empty, no braces, one digit short, one digit too many, a plus for a dash, a G among
  // the digits, and no closing brace. The two functions report the same bad text with different
  // codes.
  for (const char16_t* bad : {u"", u"E41C6AFE-738D-4A56-957C-C352F41B3275", u"{E41C6AFE-738D-4A56-957C-C352F41B327}",
                              u"{E41C6AFE-738D-4A56-957C-C352F41B32755}", u"{E41C6AFE+738D-4A56-957C-C352F41B3275}",
                              u"{G41C6AFE-738D-4A56-957C-C352F41B3275}", u"{E41C6AFE-738D-4A56-957C-C352F41B3275"}) {
    EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING) << std::string(bad, bad + lstrlenW(bad));
    EXPECT_EQ(IIDFromString(bad, &parsed), E_INVALIDARG);
  }
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(CLSID_QTSrc, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{E41C6AFE-738D-4A56-957C-C352F41B3275}");
  CoTaskMemFree(text);
}

TEST(CoTaskMem, AllocReallocFree) {
  void* p = CoTaskMemAlloc(0);
  ASSERT_NE(p, nullptr);
  p = CoTaskMemRealloc(p, 100);
  ASSERT_NE(p, nullptr);
  std::memset(p, 7, 100);
  // Size zero frees the block and returns null, so p must not be freed again; the next line
  // overwrites it.
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // freed
  p = CoTaskMemRealloc(nullptr, 8);
  ASSERT_NE(p, nullptr);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
}

TEST(CoInitialize, CountsPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // The thread is already multithreaded, and CoInitialize asks for an apartment. A refused call is
  // not counted, so two CoUninitialize calls balance the two that succeeded.
  EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  // S_OK, rather than S_FALSE or a mode error, shows that the count went back to zero and the
  // earlier mode no longer binds the thread.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

// An outer object that aggregates the test server's object.
class Outer final : public IUnknown {
 public:
  // COM's identity rule: an aggregate answers IUnknown with the outer object and passes other
  // interfaces to the inner one. inner has to be the inner object's own unknown; an interface that
  // delegates to the outer object would call back here without end.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the stack
  std::atomic<ULONG> refs{1};
  // A raw pointer that Outer never releases, so a test must release it itself.
  IUnknown* inner = nullptr;
};

// RTLD_NOLOAD gives a handle only if the module is already resident. That handle is a reference of
// its own, so it has to be closed, or the probe would keep the module loaded.
bool ModuleLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

class CoCreateInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    CoFreeUnusedLibraries();
    ASSERT_FALSE(ModuleLoaded(VXQT_TEST_SERVER_PATH));
  }
  void TearDown() override { CoFreeUnusedLibraries(); }

  // Writes the InprocServer32 key for a class. A null serverPath creates the key without a default
  // value, for the "no server path" case. A failed ASSERT here leaves just this helper, and the
  // calling test goes on.
  static void Register(const CLSID& clsid, const char* serverPath) {
    WCHAR wide[39];
    ASSERT_EQ(StringFromGUID2(clsid, wide, 39), 39);
    // 38 leaves out the terminator, which would otherwise sit inside the string, where c_str()
    // would cut off the rest of the path.
    std::string key = "CLSID\\" + vxqt::platform::Utf16ToUtf8(std::u16string_view(wide, 38)) + "\\InprocServer32";
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    if (serverPath) {
      ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(serverPath),
                               DWORD(std::strlen(serverPath) + 1)),
                ERROR_SUCCESS);
    }
    RegCloseKey(h);
  }

  // m_dir must be declared before m_registry, whose initialiser asks it for the file path.
  TempDir m_dir;
  ScopedEnv m_registry{"VXQT_REGISTRY", m_dir.File("registry").c_str()};
};

TEST_F(CoCreateInstanceTest, CreatesFromTheRegisteredModuleAndUnloadsItWhenAllowed) {
  Register(CLSID_TestServerObject, VXQT_TEST_SERVER_PATH);
  ITestServerObject* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestServerObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestServerObject,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->Value(), kTestServerValue);
  EXPECT_TRUE(ModuleLoaded(VXQT_TEST_SERVER_PATH));

  // A live object keeps the module.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded(VXQT_TEST_SERVER_PATH));
  EXPECT_EQ(object->Value(), kTestServerValue);

  // A second creation reuses the loaded module.
  IUnknown* second = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestServerObject, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&second)),
            S_OK);
  // Two objects share the module, so after the first goes, the second still has to hold it.
  EXPECT_EQ(object->Release(), 0u);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded(VXQT_TEST_SERVER_PATH));
  EXPECT_EQ(second->Release(), 0u);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ModuleLoaded(VXQT_TEST_SERVER_PATH));
}

TEST_F(CoCreateInstanceTest, ClassObjectAndServerLockKeepTheModule) {
  Register(CLSID_TestServerObject, VXQT_TEST_SERVER_PATH);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestServerObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // With the factory released, the lock is what holds the module. The second CoGetClassObject is
  // needed to reach LockServer(FALSE), since the first pointer has been given up.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded(VXQT_TEST_SERVER_PATH));
  ASSERT_EQ(CoGetClassObject(CLSID_TestServerObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ModuleLoaded(VXQT_TEST_SERVER_PATH));
}

TEST_F(CoCreateInstanceTest, AggregationPassesTheOuterUnknown) {
  Register(CLSID_TestServerObject, VXQT_TEST_SERVER_PATH);
  Outer outer;
  // The result is the inner object's own unknown. It leaves no lasting reference on outer: the
  // count of 2 below is 1 from the start plus 1 for object.
  ASSERT_EQ(CoCreateInstance(CLSID_TestServerObject, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  ITestServerObject* object = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_ITestServerObject, reinterpret_cast<void**>(&object)), S_OK);
  EXPECT_EQ(object->ControllingUnknown(), &outer);
  EXPECT_EQ(outer.refs.load(), 2u);  // the interface counts on the outer object
  IUnknown* identity = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, &outer);
  identity->Release();
  object->Release();
  EXPECT_EQ(outer.refs.load(), 1u);

  // Aggregation asks for IUnknown; the factory's refusal comes back as it is.
  void* refused = reinterpret_cast<void*>(1);
  // refused starts non-null, so the null check proves that the failed call cleared it.
  EXPECT_EQ(CoCreateInstance(CLSID_TestServerObject, &outer, CLSCTX_INPROC_SERVER, IID_ITestServerObject, &refused),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(outer.inner->Release(), 0u);
}

TEST_F(CoCreateInstanceTest, ClearErrorsWithTheReasonInTheDebugSink) {
  // The ids differ in their third field alone, so a lookup that matched on less than the whole
  // GUID would mix up the cases.
  const CLSID unknown{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  const CLSID missingFile{0x12345678, 1, 3, {1, 2, 3, 4, 5, 6, 7, 8}};
  const CLSID noExport{0x12345678, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8}};
  const CLSID noPath{0x12345678, 1, 5, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string missingPath = m_dir.File("missing.ax");
  Register(missingFile, missingPath.c_str());
  Register(noExport, VXQT_TEST_NOEXPORT_PATH);
  Register(noPath, nullptr);

  struct Case {
    const CLSID* clsid;
    HRESULT expected;
    std::string reason;
  } cases[] = {
      {&unknown, REGDB_E_CLASSNOTREG, "not registered"},
      {&noPath, REGDB_E_CLASSNOTREG, "no server path"},
      {&missingFile, CO_E_DLLNOTFOUND, missingPath},
      {&noExport, CO_E_ERRORINDLL, "does not export DllGetClassObject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // A fresh capture for each case, so a reason logged by an earlier one cannot satisfy the
    // check.
    ScopedDebugCapture capture;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(capture.Text().find(c.reason), std::string::npos) << capture.Text();
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoGetClassObject(*c.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &out), c.expected);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_FALSE(ModuleLoaded(VXQT_TEST_NOEXPORT_PATH));  // refused modules are not kept
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  // The server is registered first, so the refusal has to come from CLSCTX_LOCAL_SERVER and not
  // from a missing key.
  Register(CLSID_TestServerObject, VXQT_TEST_SERVER_PATH);
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestServerObject, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out),
            REGDB_E_CLASSNOTREG);
}

TEST_F(CoCreateInstanceTest, CorruptRegistryIsAReadError) {
  // The unknown root makes the registry text fail to parse, which must be told apart from a class
  // that is not registered.
  ASSERT_TRUE(vxqt::platform::test::WriteFile(m_dir.File("registry"), "[HKEY_NOWHERE]\n"));
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestServerObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
            REGDB_E_READREGDB);
}

std::atomic<int> g_builtinCalls{0};
IUnknown* g_builtinOuter = nullptr;

// Records the outer object and calls CoCreateInstance from within a creation, so the test also
// covers re-entering it.
HRESULT CreateBuiltin(IUnknown* outer, REFIID riid, void** ppv) {
  ++g_builtinCalls;
  g_builtinOuter = outer;
  // Served by the test server's object, so a real object comes back.
  return CoCreateInstance(CLSID_TestServerObject, outer, CLSCTX_INPROC_SERVER, riid, ppv);
}

TEST_F(CoCreateInstanceTest, BuiltinClassComesBeforeTheRegistry) {
  const CLSID builtin{0x0B0B0B0B, 1, 2, {9, 9, 9, 9, 9, 9, 9, 9}};
  // The registry names a file that does not exist, so creation can succeed just through the
  // builtin. After UnregisterBuiltinClass the same id falls back to the registry and gives
  // CO_E_DLLNOTFOUND.
  Register(builtin, m_dir.File("never-loaded.ax").c_str());
  Register(CLSID_TestServerObject, VXQT_TEST_SERVER_PATH);
  EXPECT_EQ(vxqt::platform::RegisterBuiltinClass(builtin, nullptr), E_POINTER);
  ASSERT_EQ(vxqt::platform::RegisterBuiltinClass(builtin, CreateBuiltin), S_OK);
  g_builtinCalls = 0;

  ITestServerObject* object = nullptr;
  ASSERT_EQ(CoCreateInstance(builtin, nullptr, CLSCTX_INPROC_SERVER, IID_ITestServerObject,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  EXPECT_EQ(object->Value(), kTestServerValue);
  object->Release();

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(builtin, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  Outer outer;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  EXPECT_EQ(g_builtinOuter, &outer);
  EXPECT_EQ(outer.inner->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
  // One call from CoCreateInstance and one from the factory; CoGetClassObject by itself creates
  // nothing.
  EXPECT_EQ(g_builtinCalls.load(), 2);

  EXPECT_EQ(vxqt::platform::UnregisterBuiltinClass(builtin), S_OK);
  EXPECT_EQ(vxqt::platform::UnregisterBuiltinClass(builtin), S_FALSE);
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(builtin, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), CO_E_DLLNOTFOUND);
}

TEST_F(CoCreateInstanceTest, ConcurrentCreationAndUnloadingKeepLiveModules) {
  Register(CLSID_TestServerObject, VXQT_TEST_SERVER_PATH);
  // An object alive throughout: a module cannot be unloaded safely while
  // another thread may still be returning from its last Release.
  IUnknown* anchor = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestServerObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&anchor)),
            S_OK);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ITestServerObject* object = nullptr;
        if (CoCreateInstance(CLSID_TestServerObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestServerObject,
                             reinterpret_cast<void**>(&object)) != S_OK ||
            object->Value() != kTestServerValue) {
          failed = true;
          return;
        }
        CoFreeUnusedLibraries();  // must not unload under a live object
        if (object->Value() != kTestServerValue) failed = true;
        object->Release();
      }
    });
  }
  // Adds 100 unload attempts to those made by the four creating threads, without keeping step with
  // their creations.
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) CoFreeUnusedLibraries();
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  // The anchor is still alive, so the module must have outlasted the threads; once it is released,
  // nothing holds the module.
  EXPECT_TRUE(ModuleLoaded(VXQT_TEST_SERVER_PATH));
  anchor->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ModuleLoaded(VXQT_TEST_SERVER_PATH));
}

}  // namespace
