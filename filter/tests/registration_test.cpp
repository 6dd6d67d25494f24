// Registration and the class factory, checked in a registry file of each
// test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dshow/guids.h"
#include "filter/tests/filter_fixture.h"
#include "platform/com.h"
#include "platform/registry.h"

namespace vxqt::filter_test {
namespace {

// Upper case, as registration writes it. The string checks below are exact, so the letter case
// matters.
constexpr const char* kClassText = "{E41C6AFE-738D-4A56-957C-C352F41B3275}";
constexpr const char* kExtensionKey = "Media Type\\Extensions\\.mov";
const std::string kClassKey = std::string("CLSID\\") + kClassText;
const std::string kInstanceKey = std::string("CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\") + kClassText;

TEST(Registration, RegisterTwiceLeavesOneEntryOfEach) {
  // Hides the registry the environment filled, so this test starts with no entries at all.
  ScopedRegistry registry;
  ASSERT_EQ(CallModuleExport("DllRegisterServer"), S_OK);
  // Kept from the first registration. Both readings must equal the same expected text, so pins
  // appended by the second run would show.
  const std::string filterData = ReadString(kInstanceKey, "FilterData");
  ASSERT_EQ(CallModuleExport("DllRegisterServer"), S_OK);

  bool found = false;
  EXPECT_EQ(ReadString(kExtensionKey, "Source Filter", &found), kClassText);
  EXPECT_TRUE(found);
  EXPECT_EQ(ReadString(kClassKey, nullptr), "QTSrc");
  // The module registers its resolved path, so symbolic links in the build directory are followed
  // before comparing.
  EXPECT_EQ(ReadString(kClassKey + "\\InprocServer32", nullptr), std::filesystem::canonical(ModulePath()).string());
  EXPECT_EQ(ReadString(kClassKey + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_EQ(ReadString(kInstanceKey, "FriendlyName"), "Vorlix QuickTime Source Filter");
  EXPECT_EQ(ReadString(kInstanceKey, "CLSID"), kClassText);
  // The setup data: merit, the two output pins and their major types, once.
  const std::string null = "{00000000-0000-0000-0000-000000000000}";
  // The order counts as well: video before audio, each pin line followed by its single type line.
  const std::string expected =
      "merit 0x00200000\n"
      "pin \"Video Output\" output rendered=0 zero=0 many=0 connects-to=" + null + " \"NULL\"\n"
      "type {73646976-0000-0010-8000-00AA00389B71} " + null + "\n"
      "pin \"Audio Output\" output rendered=0 zero=0 many=0 connects-to=" + null + " \"NULL\"\n"
      "type {73647561-0000-0010-8000-00AA00389B71} " + null + "\n";
  EXPECT_EQ(filterData, expected);
  EXPECT_EQ(ReadString(kInstanceKey, "FilterData"), expected);
}

TEST(Registration, RegisterReplacesAnotherClassesExtensionEntry) {
  ScopedRegistry registry;
  // Creates the key as another filter's registration might have left it, before the module runs.
  WriteString(kExtensionKey, "Source Filter", "{11111111-2222-3333-4444-555555555555}");
  ASSERT_EQ(CallModuleExport("DllRegisterServer"), S_OK);
  EXPECT_EQ(ReadString(kExtensionKey, "Source Filter"), kClassText);
}

// Describes the extension entry found when the module is unregistered. The lower_case row holds
// this class's own id in other letters and still counts as foreign, because the match is exact.
struct UnregisterCase {
  const char* name;
  const char* existing;  // null: no extension key at all
  bool keyStays;
};

class Unregister : public testing::TestWithParam<UnregisterCase> {};

TEST_P(Unregister, RemovesTheExtensionKeyOnlyWhenItNamesThisClassExactly) {
  const UnregisterCase& c = GetParam();
  ScopedRegistry registry;
  ASSERT_EQ(CallModuleExport("DllRegisterServer"), S_OK);
  // Registration has just written the module's own id, so each case first replaces that entry or
  // deletes its key.
  if (c.existing)
    WriteString(kExtensionKey, "Source Filter", c.existing);
  else
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, kExtensionKey), ERROR_SUCCESS);

  // S_OK in the missing case too: an extension key that is already gone is not an error.
  EXPECT_EQ(CallModuleExport("DllUnregisterServer"), S_OK);
  EXPECT_EQ(KeyExists(kExtensionKey), c.keyStays);
  if (c.keyStays) {
    // A foreign entry must keep its value, not only its key.
    EXPECT_EQ(ReadString(kExtensionKey, "Source Filter"), c.existing);
  }
  // The parent stays: only the ".mov" key is the module's.
  EXPECT_TRUE(KeyExists("Media Type\\Extensions"));
  // The framework's entries go in every case.
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kInstanceKey));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Unregister,
    testing::Values(UnregisterCase{"matching", kClassText, false},
                    UnregisterCase{"foreign", "{11111111-2222-3333-4444-555555555555}", true},
                    UnregisterCase{"lower_case", "{e41c6afe-738d-4a56-957c-c352f41b3275}", true},
                    UnregisterCase{"missing", nullptr, false}),
    [](const testing::TestParamInfo<UnregisterCase>& info) { return info.param.name; });

TEST(ClassFactory, ServesOnlyItsClassAndTheFactoryInterfaces) {
  // Calls the export directly, so neither the registry nor the COM runtime takes part.
  GetClassObjectFn get = ModuleGetClassObject();
  ASSERT_NE(get, nullptr);
  // The marker is set again before the second refusal; each one has to clear the pointer itself.
  void* p = reinterpret_cast<void*>(0x1);
  const CLSID other{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  EXPECT_EQ(get(other, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(get(CLSID_QTSrc, IID_IBaseFilter, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);

  // The pointer fetched as IUnknown is used as an IClassFactory straight away. That works only
  // while the factory returns the same address for both interfaces.
  for (const IID* iid : {&IID_IClassFactory, &IID_IUnknown}) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(CLSID_QTSrc, *iid, factory.OutVoid()), S_OK);
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, filter.OutVoid()), S_OK);
    CLSID clsid{};
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_QTSrc);
  }
}

TEST(Module, ExportsOnlyTheFourEntryPoints) {
  bool ok = false;
  // Lists the names the shared library defines in its dynamic symbol table, so a helper exported
  // by accident fails the test.
  const std::vector<uint8_t> out =
      test::RunCapture({"nm", "-D", "--defined-only", "--format=just-symbols", ModulePath()}, &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> symbols;
  std::string line;
  for (uint8_t ch : out) {
    // A name is stored when its newline arrives, and blank lines are passed over.
    if (ch != '\n') {
      line += static_cast<char>(ch);
    } else if (!line.empty()) {
      symbols.push_back(line);
      line.clear();
    }
  }
  // Sorted so that the order nm prints them in does not matter; the expected list is alphabetical.
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, (std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                               "DllUnregisterServer"}));
}

// Relies on every earlier test in the process having released its objects, since one left alive
// would keep the last answer at S_FALSE. It makes the filter through the environment's
// registration. The export called here must belong to the same loaded image that the COM runtime
// uses, or the filter would not be counted.
TEST(ClassFactory, ModuleCanUnloadOnlyWithoutLiveObjects) {
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_TRUE(filter);
  EXPECT_EQ(CallModuleExport("DllCanUnloadNow"), S_FALSE);
  filter.Reset();
  EXPECT_EQ(CallModuleExport("DllCanUnloadNow"), S_OK);
}

}  // namespace
}  // namespace vxqt::filter_test
