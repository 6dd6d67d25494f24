/*
 * Runs the registry calls against a text file in a temporary folder and checks both what the calls
 * return and what the file holds. The fixture points VXQT_REGISTRY at that file, so handles in
 * this process and the spawned writer programs all work on the same state. The early tests cover
 * the rules for values, names, enumeration and deletion; the later ones cover damaged or unusable
 * files, threads and processes writing together, writers killed halfway, and transactions. A
 * change must reach the file whole or not at all, and must not lose another writer's change.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug.h"
#include "platform/tests/test_util.h"

namespace {

using vxqt::platform::ScopedDebugCapture;
using vxqt::platform::test::ListDir;
using vxqt::platform::test::ReadFile;
using vxqt::platform::test::ScopedEnv;
using vxqt::platform::test::Spawn;
using vxqt::platform::test::TempDir;
using vxqt::platform::test::WaitChild;
using vxqt::platform::test::WriteFile;

// The pointer is good only while the string lives unchanged, which is enough for a call that takes
// it as an argument.
const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// Each test gets a new fixture object, and so its own folder and an initially absent registry
// file.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_dir.Path().empty()); }

  // The caller owns the returned handle and closes it. A failure is recorded but does not stop the
  // test, and the handle returned is then null.
  HKEY Create(HKEY root, const char* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, disposition),
              ERROR_SUCCESS)
        << path;
    return key;
  }
  // The size is one more than the text because the terminator is stored as part of the data. "old"
  // becomes 4 bytes, which is why the tests compare with std::string("old", 4).
  static LSTATUS SetSz(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, Bytes(text), DWORD(text.size() + 1));
  }
  // The value's type and bytes, or the error.
  static LSTATUS Query(HKEY key, const char* name, DWORD* type, std::string* data) {
    // Asks for the size first, then reads into a string of exactly that size. No terminator is
    // added or removed, so callers see the stored bytes as they are.
    DWORD size = 0;
    LSTATUS s = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (s != ERROR_SUCCESS) return s;
    data->assign(size, '\0');
    s = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data->data()), &size);
    data->resize(size);
    return s;
  }
  std::string FileText() const { return ReadFile(m_file).value_or("<missing>"); }

  TempDir m_dir;
  // These three members depend on their order: the path needs the folder, and the setting needs
  // the path. Destruction runs backwards, so the setting is undone before the folder object goes.
  // The fixture does not make the reg folder; a test that puts its own file there must create it
  // first.
  std::string m_file = m_dir.File("reg/registry");
  ScopedEnv m_env{"VXQT_REGISTRY", m_file.c_str()};
};

TEST_F(RegistryTest, QueryValueFollowsTheWindowsRules) {
  HKEY key = Create(HKEY_CLASSES_ROOT, "Media Type\\Extensions\\.mov");
  const std::string clsid = "{E41C6AFE-738D-4A56-957C-C352F41B3275}";
  ASSERT_EQ(SetSz(key, "Source Filter", clsid), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // Size query: no data pointer.
  EXPECT_EQ(RegQueryValueExA(key, "Source Filter", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The class id has 38 characters, and the size includes the terminator.
  EXPECT_EQ(size, 39u);
  // Too small: ERROR_MORE_DATA and the size needed.
  char buffer[260];
  size = 10;
  EXPECT_EQ(RegQueryValueExA(key, "Source Filter", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_MORE_DATA);
  // The same variable carries the capacity in and the size out: 10 goes in and 39 comes back, so a
  // caller can allocate and try again.
  EXPECT_EQ(size, 39u);
  // Fits, terminator and all.
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(key, "Source Filter", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 39u);
  EXPECT_EQ(std::string(buffer), clsid);
  // Only the type, then bad and missing cases.
  EXPECT_EQ(RegQueryValueExA(key, "Source Filter", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  // A buffer without a size cannot be filled within bounds, so this is an argument error, unlike
  // the type-only query above.
  EXPECT_EQ(RegQueryValueExA(key, "Source Filter", nullptr, &type, reinterpret_cast<BYTE*>(buffer), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // The null name means the default value, which has not been set yet.
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Null and empty names are both the default value.
  ASSERT_EQ(SetSz(key, nullptr, "default"), ERROR_SUCCESS);
  std::string data;
  EXPECT_EQ(Query(key, "", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("default", 8));
  EXPECT_EQ(RegDeleteValueA(key, "Source Filter"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "Source Filter"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The handle value must stop being valid at the first close, so a second close and a later query
  // both report it.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, OpenCreateAndTheirFailures) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{nothing}", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(ReadFile(m_file)) << "a failed open must not create the file";

  DWORD disposition = 0;
  HKEY created = Create(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The path differs from the first only in case, so it must find the existing key. The
  // disposition says so, where a second key would report a new one.
  RegCloseKey(Create(HKEY_CLASSES_ROOT, "clsid\\{x}\\inprocserver32", KEY_ALL_ACCESS, &disposition));
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{X}", 0, KEY_READ, &key), ERROR_SUCCESS);

  // A read-only handle cannot write, nor create below it.
  EXPECT_EQ(SetSz(key, "v", "x"), ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_ACCESS_DENIED);
  // Opening relative to a handle, and an empty subkey opens the key itself.
  HKEY same = nullptr;
  // A value written through one handle is read through the other, which shows that both refer to
  // one key and not to copies.
  ASSERT_EQ(RegOpenKeyExA(created, "", 0, KEY_ALL_ACCESS, &same), ERROR_SUCCESS);
  EXPECT_EQ(SetSz(same, "ThreadingModel", "Both"), ERROR_SUCCESS);
  std::string data;
  DWORD type;
  EXPECT_EQ(Query(created, "threadingmodel", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "a", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A number that was not handed out as a handle must be recognised without being followed as a
  // pointer.
  EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(uintptr_t(0x1234)), "a", 0, KEY_READ, &child),
            ERROR_INVALID_HANDLE);
  // One character more than the 255 Windows allows in a key name.
  const std::string longName(256, 'k');
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(same);
  RegCloseKey(key);
  RegCloseKey(created);
  // The predefined roots are not opened by anyone, so closing one succeeds.
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Vorlix\\QTSrc");
  ASSERT_EQ(SetSz(key, "Merit", "first"), ERROR_SUCCESS);
  // Replaces the data of the value set above but not its name: the checks below find "second"
  // under the spelling "Merit".
  ASSERT_EQ(SetSz(key, "MERIT", "second"), ERROR_SUCCESS);
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\vorlix\\qtsrc\\Pins"));
  RegCloseKey(key);

  HKEY lower = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VORLIX\\qtSRC", 0, KEY_READ, &lower), ERROR_SUCCESS);
  std::string data;
  DWORD type;
  ASSERT_EQ(Query(lower, "merit", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("second", 7));
  char name[64];
  DWORD length = sizeof name;
  ASSERT_EQ(RegEnumValueA(lower, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Merit");
  length = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(lower, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Pins");
  RegCloseKey(lower);
  // Pins was created through a path in other cases, yet its section carries the spelling used when
  // the parent keys were first made.
  EXPECT_NE(FileText().find("[HKEY_LOCAL_MACHINE\\Software\\Vorlix\\QTSrc\\Pins]"), std::string::npos)
      << FileText();
}

TEST_F(RegistryTest, DataAndNamesSurviveByteForByte) {
  // Includes zero, newline, quote and backslash, so data cannot pass through the text file without
  // some form of escaping.
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(char(b));
  const std::string odd = "a\"b\\c]\n[%x\x01\xFF\xC3";  // not UTF-8, with escapes and section syntax
  // Holds brackets, which also delimit a section header, and "%41", which would come back as "A"
  // if it were taken for a percent escape. It has no backslash, since that would split the path
  // into two keys.
  const std::string keyName = std::string("Odd ") + "%41]\x7F[\xE9\xFF";
  // Type and bytes are independent: the registry keeps both as given and does not repair them. A
  // REG_SZ without a terminator must come back without one, a REG_DWORD of two bytes stays two
  // bytes long, and a type number outside the standard set is kept.
  struct Case {
    std::string name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"Binary", REG_BINARY, everyByte},
      {"Empty", REG_BINARY, ""},
      {"Text", REG_SZ, "Vorlix QuickTime Source Filter" + std::string(1, '\0')},
      {"Unterminated", REG_SZ, "no terminator"},
      {"Embedded", REG_EXPAND_SZ, std::string("a\0b\0", 4)},
      {"Unicode", REG_SZ, "Caf\xC3\xA9 \xF0\x9F\x8E\xAC" + std::string(1, '\0')},
      {"Dword", REG_DWORD, std::string("\x00\x00\x20\x00", 4)},
      {"ShortDword", REG_DWORD, "ab"},
      {"Multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"Qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"Custom", 0x12345678, odd},
      {odd, REG_SZ, odd + std::string(1, '\0')},
  };
  HKEY key = Create(HKEY_CURRENT_USER, ("Software\\" + keyName).c_str());
  for (const Case& c : cases) {
    // Passes the exact size instead of going through SetSz, which would add a terminator to the
    // cases that must not have one.
    ASSERT_EQ(RegSetValueExA(key, c.name.c_str(), 0, c.type, Bytes(c.data), DWORD(c.data.size())), ERROR_SUCCESS)
        << c.name;
  }
  RegCloseKey(key);

  // A fresh handle reads everything back from the file.
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ("Software\\" + keyName).c_str(), 0, KEY_READ, &again), ERROR_SUCCESS);
  for (const Case& c : cases) {
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(Query(again, c.name.c_str(), &type, &data), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  char name[64];
  DWORD length = sizeof name;
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &software), ERROR_SUCCESS);
  // Index 0 is enough because the file is new and Software has this one subkey.
  ASSERT_EQ(RegEnumKeyExA(software, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(name, length), keyName);
  RegCloseKey(software);
  RegCloseKey(again);

  // Readable where it can be.
  const std::string text = FileText();
  EXPECT_NE(text.find("\"Text\"=sz:\"Vorlix QuickTime Source Filter\""), std::string::npos) << text;
  // The bytes 00 00 20 00 are read as a little-endian number, giving 00200000.
  EXPECT_NE(text.find("\"Dword\"=dword:00200000"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Unicode\"=sz:\"Caf\xC3\xA9"), std::string::npos) << text;
}

TEST_F(RegistryTest, EnumerationRules) {
  HKEY key = Create(HKEY_CLASSES_ROOT, "Enum");
  for (const char* sub : {"beta", "Alpha", "gamma"}) RegCloseKey(Create(key, sub));
  ASSERT_EQ(SetSz(key, "Long value name", "data of 17 bytes"), ERROR_SUCCESS);

  std::vector<std::string> names;
  // Eight bytes hold the longest of the three names, "Alpha" or "gamma", with its terminator.
  char name[8];
  for (DWORD i = 0;; ++i) {
    // Must be set again for each call: it goes in as the capacity and comes back as the name's
    // length without the terminator. Left at 4 after "beta", it would be too small for "gamma".
    DWORD length = sizeof name;
    LSTATUS s = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(s, ERROR_SUCCESS);
    EXPECT_EQ(length, std::strlen(name));
    names.push_back(name);
  }
  // Sorted, not in order of creation, which would put beta first.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  DWORD length = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  char valueName[32];
  BYTE data[8];
  DWORD nameLength = sizeof valueName, dataSize = sizeof data, type = 0;
  // The name fits but the data does not: 16 characters and a terminator need 17 bytes, and the
  // buffer has 8. The size needed is still reported.
  EXPECT_EQ(RegEnumValueA(key, 0, valueName, &nameLength, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 17u);
  // Now the name is what does not fit: it has 15 characters, and 4 leaves no room for them.
  nameLength = 4;
  EXPECT_EQ(RegEnumValueA(key, 0, valueName, &nameLength, nullptr, &type, nullptr, nullptr), ERROR_MORE_DATA);
  nameLength = sizeof valueName;
  EXPECT_EQ(RegEnumValueA(key, 0, valueName, &nameLength, nullptr, &type, nullptr, &dataSize), ERROR_SUCCESS);
  EXPECT_EQ(nameLength, 15u);
  EXPECT_EQ(dataSize, 17u);
  nameLength = sizeof valueName;
  EXPECT_EQ(RegEnumValueA(key, 1, valueName, &nameLength, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingKeysAndHandlesOfDeletedKeys) {
  HKEY cls = Create(HKEY_CLASSES_ROOT, "CLSID\\{X}");
  HKEY server = Create(cls, "InprocServer32");
  ASSERT_EQ(SetSz(server, nullptr, "/x/VXQTSrc.ax"), ERROR_SUCCESS);

  // As on Windows, a key with subkeys stays.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{Y}"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);  // a root
  // Deletes the key while server is still open on it. The handle then stays closable, but reads,
  // writes and creation below it report the deletion instead of bringing the key back.
  EXPECT_EQ(RegDeleteKeyA(cls, "inprocserver32"), ERROR_SUCCESS);
  std::string data;
  DWORD type;
  EXPECT_EQ(Query(server, nullptr, &type, &data), ERROR_KEY_DELETED);
  EXPECT_EQ(SetSz(server, "ThreadingModel", "Both"), ERROR_KEY_DELETED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExA(server, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(server), ERROR_SUCCESS);

  // A tree goes in one call; with no subkey only the contents go.
  RegCloseKey(Create(cls, "A\\B\\C"));
  ASSERT_EQ(SetSz(cls, nullptr, "QTSrc"), ERROR_SUCCESS);
  // The lower-case name matches A, and the B and C below it go along, which RegDeleteKeyA would
  // have refused.
  EXPECT_EQ(RegDeleteTreeA(cls, "a"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(cls, "a"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(Create(cls, "D"));
  EXPECT_EQ(RegDeleteTreeA(cls, nullptr), ERROR_SUCCESS);
  // Not found, rather than key deleted, shows that the default value and D went while the key
  // itself stayed.
  EXPECT_EQ(Query(cls, nullptr, &type, &data), ERROR_FILE_NOT_FOUND);
  // Works now because the key has no subkeys left. The same call was refused at the start of the
  // test.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(cls, nullptr), ERROR_KEY_DELETED);
  RegCloseKey(cls);
  EXPECT_EQ(FileText().find("{X}"), std::string::npos) << FileText();
}

TEST_F(RegistryTest, RefusesAFileItCannotParseAndNeverOverwritesIt) {
  ASSERT_EQ(::mkdir(m_dir.File("reg").c_str(), 0700), 0);
  // The first line is a valid section; the second lacks the quote that should end the name.
  const std::string garbage = "[HKEY_CLASSES_ROOT\\Fine]\n\"Broken=sz:\"unterminated\n";
  ASSERT_TRUE(WriteFile(m_file, garbage));
  ScopedDebugCapture capture;
  HKEY key = nullptr;
  // Fine stands before the damage, yet it must not open: a file is used whole or not at all.
  // Writing after a partial read would drop whatever follows the bad line.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Fine", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, nullptr), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(FileText(), garbage);
  const std::string text = capture.Text();
  // The message names the file and the line, which someone needs to mend it by hand.
  EXPECT_NE(text.find(m_file), std::string::npos) << text;
  EXPECT_NE(text.find("line 2"), std::string::npos) << text;
}

TEST_F(RegistryTest, LocationFallsBackToTheConfigFolders) {
  // Takes the fixture's setting away, since it would win over both folders. The tests change the
  // location twice within one process, so the path has to follow the environment and cannot be
  // kept from first use. The missing folders on the way are created by the first write.
  ScopedEnv noRegistry("VXQT_REGISTRY", nullptr);
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", m_dir.File("xdg").c_str());
    RegCloseKey(Create(HKEY_CURRENT_USER, "InXdg"));
    EXPECT_NE(ReadFile(m_dir.File("xdg/vxqt/registry")).value_or("").find("InXdg"), std::string::npos);
  }
  // With this gone, the .config folder under HOME is the next choice.
  ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", m_dir.File("home").c_str());
  RegCloseKey(Create(HKEY_CURRENT_USER, "InHome"));
  EXPECT_NE(ReadFile(m_dir.File("home/.config/vxqt/registry")).value_or("").find("InHome"), std::string::npos);
}

// Each change has to read the file, alter it and write it back as one step. If two threads started
// from the same old contents, the later write would erase the earlier key.
TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i) {
        std::string path = "Threads\\T" + std::to_string(t) + "-" + std::to_string(i);
        HKEY key = nullptr;
        // A failure is not reported here; it shows up as a count below 60, which is 4 threads
        // times 15 keys.
        if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
          DWORD v = DWORD(i);
          RegSetValueExA(key, "Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
          RegCloseKey(key);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Threads", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD count = 0;
  char name[64];
  for (;; ++count) {
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key, count, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
  }
  EXPECT_EQ(count, 60u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ManyWriterProcessesLoseNoKey) {
  constexpr int kWriters = 16;
  constexpr int kKeys = 50;
  std::vector<int> pids;
  for (int w = 0; w < kWriters; ++w) {
    // Each writer gets its own prefix, so the names cannot collide: writer 3 makes W3-0 to W3-49.
    int pid = Spawn(VXQT_REGISTRY_WRITER_PATH, {"write", std::string("W").append(std::to_string(w)), std::to_string(kKeys)});
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // Meanwhile a reader only ever sees whole files.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, badReads{0};
  std::thread reader([&] {
    while (!done) {
      HKEY k = nullptr;
      LSTATUS s = RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\VxqtTest", 0, KEY_READ, &k);
      // Not found is a proper answer until the first writer has created the key. Any other error
      // would mean the reader met a half-written file.
      if (s == ERROR_SUCCESS) {
        RegCloseKey(k);
      } else if (s != ERROR_FILE_NOT_FOUND) {
        ++badReads;
      }
      ++reads;
    }
  });
  for (int pid : pids) {
    int status = WaitChild(pid);
    // A plain expectation, because leaving the test here would destroy a thread that has not been
    // joined, and that ends the program.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  done = true;
  reader.join();
  // Without this, a reader that did not run at all would also show no bad reads.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\VxqtTest", 0, KEY_READ, &key), ERROR_SUCCESS);
  std::set<std::string> names;
  char name[64];
  for (DWORD i = 0;; ++i) {
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.insert(name);
  }
  // 16 writers times 50 keys is 800 different names.
  EXPECT_EQ(names.size(), size_t(kWriters * kKeys));
  for (int w = 0; w < kWriters; ++w) {
    // Steps of 7 sample 8 keys of each writer, 0 to 49, instead of opening all 800.
    for (int i = 0; i < kKeys; i += 7) {
      std::string sub = std::string("W").append(std::to_string(w)).append("-").append(std::to_string(i));
      HKEY k = nullptr;
      ASSERT_EQ(RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS) << sub;
      // Starts at 99, outside the range 0 to 49, so a read that leaves it untouched cannot match.
      DWORD index = 99, size = 4, type = 0;
      EXPECT_EQ(RegQueryValueExA(k, "Index", nullptr, &type, reinterpret_cast<BYTE*>(&index), &size), ERROR_SUCCESS);
      EXPECT_EQ(index, DWORD(i));
      RegCloseKey(k);
    }
  }
  RegCloseKey(key);
}

TEST_F(RegistryTest, WriterKilledBeforeTheRenameLeavesTheOldState) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\VxqtTest");
  ASSERT_EQ(SetSz(key, "State", "old"), ERROR_SUCCESS);
  const std::string before = FileText();

  int pid = Spawn(VXQT_REGISTRY_WRITER_PATH, {"crash", "new"});
  ASSERT_GT(pid, 0);
  int status = WaitChild(pid);
  // SIGKILL cannot be caught, so the writer had no chance to tidy up. Checking for it also rules
  // out a writer that simply failed earlier.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The old file stands, beside the dead writer's temporary.
  EXPECT_EQ(FileText(), before);
  auto temporaries = [&] {
    int n = 0;
    // Searching backwards from position 0 matches only at the start, so this counts names
    // beginning with the prefix; each match adds 1.
    for (const std::string& name : ListDir(m_dir.File("reg"))) n += name.rfind("registry.tmp-", 0) == 0;
    return n;
  };
  EXPECT_EQ(temporaries(), 1);
  std::string data;
  DWORD type;
  // The handle was opened before the other process ran and must still read the old state.
  ASSERT_EQ(Query(key, "State", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("old", 4));

  // The next change goes through and clears the stray temporary.
  ASSERT_EQ(SetSz(key, "State", "newer"), ERROR_SUCCESS);
  ASSERT_EQ(Query(key, "State", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("newer", 6));
  EXPECT_EQ(temporaries(), 0);
  RegCloseKey(key);
}

TEST_F(RegistryTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  // The folder is made by hand because no registry write has created it yet.
  ASSERT_EQ(::mkdir(m_dir.File("reg").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);  // opening it for reading would wait for a writer
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key), ERROR_CANTREAD);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_CANTREAD);
  // Begin must be refused as well, or later changes would have nothing to start from and could
  // replace the pipe.
  EXPECT_EQ(vxqt::platform::BeginRegistryTransaction(), ERROR_CANTREAD);
  ASSERT_EQ(::unlink(m_file.c_str()), 0);
  // A directory can be opened for reading, unlike most wrong choices here, so the kind of file has
  // to be checked and not just the result of opening it.
  ASSERT_EQ(::mkdir(m_file.c_str(), 0700), 0);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key), ERROR_CANTREAD);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_CANTREAD);
  struct stat st;
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "left as it was";
}

TEST_F(RegistryTest, AFileWithoutWritePermissionIsNeverReplaced) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\VxqtTest");
  ASSERT_EQ(SetSz(key, "State", "old"), ERROR_SUCCESS);
  const std::string before = FileText();
  // On POSIX systems a rename over a file needs write permission on its folder, not on the file.
  // The mode alone would therefore not stop a replacement, and the registry has to check it
  // itself.
  ASSERT_EQ(::chmod(m_file.c_str(), 0444), 0);
  EXPECT_EQ(SetSz(key, "State", "new"), ERROR_ACCESS_DENIED);
  HKEY other = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, nullptr), ERROR_ACCESS_DENIED);
  // Refused at the start, so a caller learns of it before making changes that could not be
  // committed.
  EXPECT_EQ(vxqt::platform::BeginRegistryTransaction(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(FileText(), before);
  std::string data;
  DWORD type;
  EXPECT_EQ(Query(key, "State", &type, &data), ERROR_SUCCESS) << "still readable";
  EXPECT_EQ(data, std::string("old", 4));
  ASSERT_EQ(::chmod(m_file.c_str(), 0644), 0);
  // The same handle works again once the permission is back, so the earlier refusal has left
  // nothing behind.
  EXPECT_EQ(SetSz(key, "State", "new"), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, TransactionAppliesEveryChangeAtOnceOrNone) {
  using vxqt::platform::BeginRegistryTransaction;
  using vxqt::platform::CommitRegistryTransaction;
  using vxqt::platform::RollbackRegistryTransaction;
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\VxqtTest");
  ASSERT_EQ(SetSz(key, "State", "old"), ERROR_SUCCESS);
  const std::string before = FileText();
  // Ending a transaction that was not begun is an error, not a silent success.
  EXPECT_EQ(CommitRegistryTransaction(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RollbackRegistryTransaction(), ERROR_INVALID_HANDLE);

  ASSERT_EQ(BeginRegistryTransaction(), ERROR_SUCCESS);
  // Transactions do not nest. The refused call leaves the open one in force, as the changes below
  // show.
  EXPECT_EQ(BeginRegistryTransaction(), ERROR_BUSY);
  HKEY server = Create(HKEY_CLASSES_ROOT, "CLSID\\{T}\\InprocServer32");
  ASSERT_EQ(SetSz(server, nullptr, "/x/module.ax"), ERROR_SUCCESS);
  // The key handle dates from before the transaction, yet writes through it belong to the
  // transaction too.
  ASSERT_EQ(SetSz(key, "State", "new"), ERROR_SUCCESS);
  // This process sees its changes; the file, which others read, does not.
  std::string data;
  DWORD type;
  ASSERT_EQ(Query(server, nullptr, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("/x/module.ax", 13));
  EXPECT_EQ(FileText(), before);
  // Another process's change waits for the end, and is not lost.
  int pid = Spawn(VXQT_REGISTRY_WRITER_PATH, {"write", "During", "1"});
  ASSERT_GT(pid, 0);
  // Gives the writer time to start and reach the point where it waits. With WNOHANG, waitpid
  // returns 0 while the child is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the writer did not wait";
  EXPECT_EQ(FileText(), before);
  ASSERT_EQ(CommitRegistryTransaction(), ERROR_SUCCESS);
  // The writer can finish only after the commit has let it in, so waiting for it any earlier would
  // hang the test.
  status = WaitChild(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string after = FileText();
  EXPECT_NE(after.find("InprocServer32"), std::string::npos) << after;
  // Both changes are present, so the writer started from the committed contents. Had it kept what
  // it read before waiting, its write would have removed InprocServer32.
  EXPECT_NE(after.find("During-0"), std::string::npos) << after;
  ASSERT_EQ(Query(key, "State", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("new", 4));

  // Rolled back: nothing of it, and no working file left.
  ASSERT_EQ(BeginRegistryTransaction(), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{T}"), ERROR_SUCCESS);
  // The open handle sees the deletion inside the transaction, and after the rollback the same
  // handle reads its value again. Deletion must therefore be judged from the current contents and
  // not be remembered in the handle.
  EXPECT_EQ(Query(server, nullptr, &type, &data), ERROR_KEY_DELETED);
  ASSERT_EQ(RollbackRegistryTransaction(), ERROR_SUCCESS);
  EXPECT_EQ(Query(server, nullptr, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(FileText(), after);
  for (const std::string& name : ListDir(m_dir.File("reg"))) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  // A transaction that changes nothing writes nothing.
  ASSERT_EQ(BeginRegistryTransaction(), ERROR_SUCCESS);
  ASSERT_EQ(CommitRegistryTransaction(), ERROR_SUCCESS);
  EXPECT_EQ(FileText(), after);
  RegCloseKey(server);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ProcessKilledInsideATransactionChangesNothing) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\VxqtTest");
  ASSERT_EQ(SetSz(key, "State", "old"), ERROR_SUCCESS);
  const std::string before = FileText();
  int pid = Spawn(VXQT_REGISTRY_WRITER_PATH, {"txn-crash", "new"});
  ASSERT_GT(pid, 0);
  int status = WaitChild(pid);
  // Dying by the signal shows that the child got as far as the planned kill and did not leave
  // through an ordinary error.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(FileText(), before);
  HKEY half = nullptr;
  // A key that only ever existed inside the abandoned transaction must not be visible, even
  // through a handle opened beforehand.
  EXPECT_EQ(RegOpenKeyExA(key, "Half", 0, KEY_READ, &half), ERROR_FILE_NOT_FOUND);
  // The lock died with it; the next change goes through and clears its files.
  ASSERT_EQ(SetSz(key, "State", "newer"), ERROR_SUCCESS);
  for (const std::string& name : ListDir(m_dir.File("reg"))) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  RegCloseKey(key);
}

}  // namespace
