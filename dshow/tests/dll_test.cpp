// The module entry points over a factory table, and registration in a
// registry of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dshow/mapper.h"
#include "dshow/tests/testsource.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "testsupport/env.h"
#include "testsupport/temp_dir.h"

namespace {

using vxqt::testsource::CLSID_VxqtTestSource;
using vxqt::testsource::CTestSource;

// {9E4F1C2B-3A5D-4B6E-8C7F-0A1B2C3D4E5F}
constexpr CLSID CLSID_Failing{0x9E4F1C2B, 0x3A5D, 0x4B6E, {0x8C, 0x7F, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};

// A class whose construction reports a failure after the object exists.
CUnknown* CreateFailing(IUnknown* outer, HRESULT* phr) {
  // The object is really built first, so the factory gets a live pointer together with a failure
  // code and has to delete the object itself.
  CUnknown* object = CTestSource::CreateInstance(outer, phr);
  *phr = E_ACCESSDENIED;
  return object;
}

// The three tables point at each other, from filter to pin to type, and hold addresses only. They
// are therefore static, and the counts of 1 in the pin and filter entries have to match the array
// lengths.
const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
const AMOVIESETUP_PIN kPins[] = {{u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"NULL", 1, kTypes}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_VxqtTestSource, u"VXQT numbered frames", MERIT_DO_NOT_USE, 1, kPins};

}  // namespace

// The class factory and the registration code work from this table. The first entry carries setup
// data and gets a filter entry in the registry; the second has none and gets a class key alone.
CFactoryTemplate g_Templates[] = {
    {u"VXQT Test Source", &CLSID_VxqtTestSource, CTestSource::CreateInstance, nullptr, &kSetup},
    {u"Failing", &CLSID_Failing, CreateFailing, nullptr, nullptr},
};
// Has to equal the number of entries above, since the table has no end marker.
int g_cTemplates = 2;

namespace {

// A registry file of the test's own, for as long as it lives.
class ScopedRegistry {
 private:
  // The order of these members matters: the variable is set from the directory's path, and members
  // are destroyed in reverse, so the variable goes before the directory it points into.
  vxqt::test::TempDir m_dir{"vxqt-dshow"};
  vxqt::test::ScopedEnv m_env{"VXQT_REGISTRY", m_dir.File("registry").c_str()};
};

// A null name reads the key's default value. A missing key, a missing value, another type and a
// value too long for the buffer all give nullopt, so a comparison with text simply fails.
std::optional<std::string> ReadString(const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char data[4096];
  DWORD size = sizeof data;
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ || size == 0) return std::nullopt;
  // The size counts the terminating null, which is left out here: "Both" is stored as 5 bytes and
  // returned as 4 characters. The check for zero above keeps the subtraction from wrapping round.
  return std::string(data, size - 1);
}

bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// A GUID in braces takes 38 characters and a null, so 40 is enough. The text is plain ASCII, which
// makes the narrowing cast lossless.
std::string GuidText(const GUID& guid) {
  WCHAR wide[40];
  StringFromGUID2(guid, wide, 40);
  std::string text;
  for (int i = 0; wide[i]; ++i) text.push_back(static_cast<char>(wide[i]));
  return text;
}

const std::string kClassKey = "CLSID\\" + GuidText(CLSID_VxqtTestSource);
const std::string kInstanceKey =
    "CLSID\\" + GuidText(CLSID_LegacyAmFilterCategory) + "\\Instance\\" + GuidText(CLSID_VxqtTestSource);

// Counts the references an aggregated object sends to its owner.
struct Outer final : IUnknown {
  // Refusing every interface means that whatever the tests obtain comes from the aggregated object
  // itself.
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Only counts and does not delete, because the tests keep this object on the stack. The count
  // starts at 1 for the test's own reference.
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
};

TEST(Module, GetClassObjectCodes) {
  // The last row shows the order of the checks: the class is not in the table, yet the answer is
  // E_NOINTERFACE, so the interface is looked at before the class.
  const struct {
    const CLSID& clsid;
    const IID& iid;
    HRESULT result;
  } cases[] = {
      {CLSID_VxqtTestSource, IID_IClassFactory, S_OK},
      {CLSID_VxqtTestSource, IID_IUnknown, S_OK},
      {CLSID_FilterMapper2, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {CLSID_NULL, IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
      {CLSID_VxqtTestSource, IID_IBaseFilter, E_NOINTERFACE},
      {CLSID_FilterMapper2, IID_IPin, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    // A non-null start value shows that a failed call clears the pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(DShowDllGetClassObject(c.clsid, c.iid, &p), c.result);
    EXPECT_EQ(p != nullptr, c.result == S_OK);
    if (p) static_cast<IUnknown*>(p)->Release();
  }
  EXPECT_EQ(DShowDllGetClassObject(CLSID_VxqtTestSource, IID_IClassFactory, nullptr), E_POINTER);
}

TEST(Module, FactoryCreatesAggregatesAndDiscardsFailures) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(DShowDllGetClassObject(CLSID_VxqtTestSource, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  // Reaching zero here proves that the factory kept no reference to what it made.
  EXPECT_EQ(filter->Release(), 0u);

  Outer outer;
  void* p = reinterpret_cast<void*>(1);
  // An aggregated object may be asked only for IUnknown at creation, because the owner needs the
  // inner, non-delegating one to control its lifetime.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IBaseFilter, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  IUnknown* inner = nullptr;
  // This inner IUnknown has a count of its own, which is why getting it leaves the owner's count
  // at 1.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  ASSERT_EQ(inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  EXPECT_EQ(outer.refs, 2u) << "the interface's reference goes to the owner";
  filter->AddRef();
  EXPECT_EQ(outer.refs, 3u);
  // The two releases match the query and the AddRef, taking the owner from 3 back to 1.
  filter->Release();
  filter->Release();
  EXPECT_EQ(outer.refs, 1u);
  const LONG alive = CBaseObject::ObjectsActive();
  EXPECT_EQ(inner->Release(), 0u);
  // Compares with less-than rather than an exact number, since the filter brings a pin with it
  // that may be counted too.
  EXPECT_LT(CBaseObject::ObjectsActive(), alive);
  factory->Release();

  ASSERT_EQ(DShowDllGetClassObject(CLSID_Failing, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  // Read after the factory exists, so that a difference can come only from the object whose
  // creation fails.
  const LONG before = CBaseObject::ObjectsActive();
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &p), E_ACCESSDENIED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CBaseObject::ObjectsActive(), before) << "the failed object was deleted";
  factory->Release();
}

// The object count belongs to the whole process, so this test needs a clean start and fails at
// once if something is still alive.
TEST(Module, CanUnloadOnlyWithNoObjectsAndNoLocks) {
  ASSERT_EQ(CBaseObject::ObjectsActive(), 0) << "an earlier test leaked an object";
  EXPECT_EQ(DShowDllCanUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(DShowDllGetClassObject(CLSID_VxqtTestSource, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(DShowDllCanUnloadNow(), S_FALSE);
  IUnknown* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
  // The lock is taken before the factory is released and outlives it. With the object gone too,
  // the lock alone still keeps the module in memory.
  factory->LockServer(TRUE);
  factory->Release();
  EXPECT_EQ(DShowDllCanUnloadNow(), S_FALSE);
  object->Release();
  EXPECT_EQ(DShowDllCanUnloadNow(), S_FALSE) << "still locked";
  // The lock is counted for the module and not for one factory, so a second factory can undo what
  // the first one did.
  ASSERT_EQ(DShowDllGetClassObject(CLSID_VxqtTestSource, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(DShowDllCanUnloadNow(), S_OK);
}

TEST(Module, RegisterServerWritesAndRemovesTheKeys) {
  ScopedRegistry registry;
  char self[PATH_MAX];
  // The factory table is linked into the test program here, so the registered server path is that
  // of the running executable.
  ASSERT_NE(realpath("/proc/self/exe", self), nullptr);

  for (int pass = 0; pass < 2; ++pass) {  // registering twice is the same as once
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
    EXPECT_EQ(ReadString(kClassKey, nullptr), "VXQT Test Source");
    EXPECT_EQ(ReadString(kClassKey + "\\InprocServer32", nullptr), std::string(self));
    EXPECT_EQ(ReadString(kClassKey + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(ReadString(kInstanceKey, "FriendlyName"), "VXQT numbered frames");
    EXPECT_EQ(ReadString(kInstanceKey, "CLSID"), GuidText(CLSID_VxqtTestSource));
    const std::optional<std::string> data = ReadString(kInstanceKey, "FilterData");
    ASSERT_TRUE(data);
    // The flags follow the order of the pin table: only its second flag, for output, is TRUE, so
    // the pin reads as output and the other three are 0. The all-zero GUID is the CLSID_NULL given
    // there.
    EXPECT_EQ(*data, "merit 0x00200000\n"
                     "pin \"Output\" output rendered=0 zero=0 many=0 connects-to={00000000-0000-0000-0000-"
                     "000000000000} \"NULL\"\n"
                     "type " + GuidText(MEDIATYPE_Video) + " " + GuidText(MEDIASUBTYPE_RGB32) + "\n");
  }
  // The template without setup data has a class key but no filter entry.
  EXPECT_TRUE(KeyExists("CLSID\\" + GuidText(CLSID_Failing)));

  ASSERT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kInstanceKey));
  EXPECT_FALSE(KeyExists("CLSID\\" + GuidText(CLSID_Failing)));
  // Nothing left to remove is no failure.
  EXPECT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);
}

TEST(Module, AHostCreatesTheClassFromTheRegisteredModule) {
  ScopedRegistry registry;
  void* module = dlopen(VXQT_DSHOW_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // Both entry points take no arguments and return an HRESULT, so one function type serves for the
  // two.
  auto registerServer = reinterpret_cast<PFN_DllRegisterServer>(dlsym(module, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<PFN_DllRegisterServer>(dlsym(module, "DllUnregisterServer"));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_NE(unregisterServer, nullptr);
  ASSERT_EQ(registerServer(), S_OK);
  char modulePath[PATH_MAX];
  ASSERT_NE(realpath(VXQT_DSHOW_TEST_MODULE, modulePath), nullptr);
  EXPECT_EQ(ReadString(kClassKey + "\\InprocServer32", nullptr), std::string(modulePath))
      << "the module's own path, not the program's";
  EXPECT_TRUE(ReadString(kInstanceKey, "FilterData"));

  IBaseFilter* filter = nullptr;
  // Goes by class id alone: the path comes from the key that registerServer wrote, which makes
  // this the round trip from registration to a working filter.
  ASSERT_EQ(CoCreateInstance(CLSID_VxqtTestSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter)),
            S_OK);
  IPin* pin = nullptr;
  EXPECT_EQ(filter->FindPin(u"1", &pin), S_OK);
  if (pin) pin->Release();
  EXPECT_EQ(filter->Release(), 0u);
  // Called after the filter's last release, since a module with live objects declines to be
  // unloaded.
  CoFreeUnusedLibraries();

  // The function pointer leads into the module, so unregistering has to come before dlclose.
  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kInstanceKey));
  dlclose(module);
}

// A filter that registers itself through IAMovieSetup.
class CSelfRegistering final : public CSource {
 public:
  // Passes the same class id as kSetup, so the instance key the test looks for matches this
  // filter.
  explicit CSelfRegistering(HRESULT* phr) : CSource("CSelfRegistering", nullptr, CLSID_VxqtTestSource, phr) {}
  const AMOVIESETUP_FILTER* GetSetupData() override { return &kSetup; }
};

TEST(Mapper, FiltersRegisterThroughIAMovieSetupAndTheMapper) {
  ScopedRegistry registry;
  HRESULT hr = S_OK;
  auto* filter = new CSelfRegistering(&hr);
  filter->NonDelegatingAddRef();
  IAMovieSetup* setup = nullptr;
  // The query adds a reference next to the one taken above, so both have to be released before the
  // filter is deleted.
  ASSERT_EQ(filter->QueryInterface(IID_IAMovieSetup, reinterpret_cast<void**>(&setup)), S_OK);
  ASSERT_EQ(setup->Register(), S_OK);
  EXPECT_EQ(ReadString(kInstanceKey, "FriendlyName"), "VXQT numbered frames");
  ASSERT_EQ(setup->Unregister(), S_OK);
  EXPECT_FALSE(KeyExists(kInstanceKey));
  setup->Release();
  filter->NonDelegatingRelease();

  // Version-2 data, a category and an instance name of the caller's.
  ASSERT_EQ(vxqt::dshow::RegisterFilterMapper(), S_OK);
  IFilterMapper2* mapper = nullptr;
  // The mapper's class is not in g_Templates. It can be created here because of the registration
  // just above, which went into this test's own registry.
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             reinterpret_cast<void**>(&mapper)),
            S_OK);
  const REGPINTYPES types[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
  // One output pin with one instance and one type, no mediums and no pin category. Unlike the
  // first version's data, it has no pin name.
  const REGFILTERPINS2 pins[] = {{REG_PINFLAG_B_OUTPUT, 1, 1, types, 0, nullptr, nullptr}};
  REGFILTER2 rf2{};
  rf2.dwVersion = 2;
  rf2.dwMerit = MERIT_NORMAL;
  rf2.cPins2 = 1;
  rf2.rgPins2 = pins;
  // CLSID_Failing serves merely as a spare GUID to name a category; its class is not created.
  ASSERT_EQ(mapper->CreateCategory(CLSID_Failing, MERIT_NORMAL, u"Test category"), S_OK);
  ASSERT_EQ(mapper->RegisterFilter(CLSID_VxqtTestSource, u"Two", nullptr, &CLSID_Failing, u"inst", &rf2), S_OK);
  const std::string key = "CLSID\\" + GuidText(CLSID_Failing) + "\\Instance\\inst";
  EXPECT_EQ(ReadString("CLSID\\" + GuidText(CLSID_Failing), "FriendlyName"), "Test category");
  EXPECT_EQ(ReadString(key, "FriendlyName"), "Two");
  // Pins of the second version are written with raw flags and an instance count, where the first
  // version wrote a name and separate yes-or-no fields.
  EXPECT_EQ(ReadString(key, "FilterData"), "merit 0x00600000\n"
                                           "pin output flags=0x00000008 instances=1\n"
                                           "type " + GuidText(MEDIATYPE_Audio) + " " + GuidText(MEDIASUBTYPE_PCM) +
                                               "\n");
  // Only the version number changes, so the refusal is due to that and not to the pins.
  rf2.dwVersion = 3;
  EXPECT_EQ(mapper->RegisterFilter(CLSID_VxqtTestSource, u"Bad", nullptr, nullptr, nullptr, &rf2), E_INVALIDARG);
  EXPECT_EQ(mapper->UnregisterFilter(&CLSID_Failing, u"inst", CLSID_VxqtTestSource), S_OK);
  EXPECT_FALSE(KeyExists(key));
  // Removing one filter twice is an error here, while unregistering the whole module twice is not.
  EXPECT_EQ(mapper->UnregisterFilter(&CLSID_Failing, u"inst", CLSID_VxqtTestSource),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  mapper->Release();
}

}  // namespace
