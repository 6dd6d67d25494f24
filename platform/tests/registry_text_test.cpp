/*
 * Checks the registry text format from both sides: random trees are formatted, parsed back and
 * formatted again, a hand-written sample is parsed into known values, and malformed inputs must
 * fail with a given message. The random test builds its trees with RandomBytes and compares them
 * with SameKey, which names the place of the first difference it meets. The random engine has a
 * fixed seed, so a failing round comes back on the next run with the same standard library.
 */
#include "platform/registry_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/registry.h"

namespace {

using vxqt::platform::FormatRegistryText;
using vxqt::platform::ParseRegistryText;
using vxqt::platform::RegistryKey;
using vxqt::platform::RegistryLower;
using vxqt::platform::RegistryTree;
using vxqt::platform::RegistryValue;

// Iterative comparison: trees in tests can be deep.
bool SameKey(const RegistryKey& a, const RegistryKey& b, std::string* where) {
  // Each entry pairs two keys reached by the same path. The pointers are borrowed from the trees
  // being compared, which must stay unchanged during the walk.
  std::vector<std::pair<const RegistryKey*, const RegistryKey*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // With equal counts it is enough to look up x's entries in y: if all of them are found, y
    // cannot hold an extra one.
    if (x->name != y->name || x->values.size() != y->values.size() || x->subkeys.size() != y->subkeys.size()) {
      *where = x->name;
      return false;
    }
    for (auto& [lower, v] : x->values) {
      // The lookup uses the lower-case map key, while the spelling in name is compared on its own,
      // so "merit" and "Merit" count as different here.
      auto it = y->values.find(lower);
      if (it == y->values.end() || it->second.name != v.name || it->second.type != v.type ||
          it->second.data != v.data) {
        *where = x->name + " value " + v.name;
        return false;
      }
    }
    for (auto& [lower, k] : x->subkeys) {
      // The name of the subkey itself is compared later, when its pair is popped.
      auto it = y->subkeys.find(lower);
      if (it == y->subkeys.end()) {
        *where = x->name + "\\" + k->name;
        return false;
      }
      stack.push_back({k.get(), it->second.get()});
    }
  }
  return true;
}

// Returns between 1 and max bytes, never an empty string. Bytes cover the whole range up to 255,
// so names and data include control characters and invalid UTF-8; noNul only raises the lower
// bound to 1.
std::string RandomBytes(std::mt19937& rng, size_t max, bool noNul) {
  std::uniform_int_distribution<int> length(1, int(max));
  std::uniform_int_distribution<int> byte(noNul ? 1 : 0, 255);
  std::string s(size_t(length(rng)), '\0');
  for (char& c : s) {
    c = char(byte(rng));
    // A backslash separates the keys in a section path, so one inside a name would be read back as
    // two levels. Data gets the same replacement; a backslash in a string value is covered by the
    // hand-written text.
    if (c == '\\') c = '/';
  }
  return s;
}

TEST(RegistryText, RandomTreesRoundTripExactly) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    RegistryTree tree;
    for (int k = 0; k < 30; ++k) {
      RegistryKey* key = &tree.roots[rng() % RegistryTree::kRootCount];
      int depth = 1 + int(rng() % 4);
      for (int d = 0; d < depth; ++d) {
        std::string name = RandomBytes(rng, 12, true);
        // Indexing creates an empty pointer for a new name. If two names differ only in case, the
        // existing key is reused with its first spelling, and its subtree is kept.
        auto& slot = key->subkeys[RegistryLower(name)];
        if (!slot) {
          slot = std::make_unique<RegistryKey>();
          slot->name = name;
        }
        key = slot.get();
      }
      for (int v = 0; v < 3; ++v) {
        RegistryValue value;
        // The first value has an empty name and is the key's default value, the one the text form
        // writes as @.
        value.name = v == 0 ? "" : RandomBytes(rng, 10, true);
        // The last type has no REG_ name, so the text form must carry the number itself through
        // the round trip.
        value.type = std::vector<DWORD>{REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, 0xFFFFFFFFu}[rng() % 6];
        value.data = rng() % 5 == 0 ? std::string() : RandomBytes(rng, 40, false);
        // About half the values get one more zero byte. String types thus occur with and without a
        // terminator, and the text must keep "ab" and "ab\0" apart.
        if (rng() % 2) value.data.push_back('\0');
        // A repeated name replaces the whole value, spelling included, so the map key stays the
        // lower-case form of the stored name.
        key->values[RegistryLower(value.name)] = value;
      }
      // Root values too.
      tree.roots[1].values["x"] = RegistryValue{"X", REG_DWORD, std::string("\x01\x02\x03\x04", 4)};
    }
    const std::string text = FormatRegistryText(tree);
    RegistryTree back;
    std::string error;
    ASSERT_TRUE(ParseRegistryText(text, &back, &error)) << error << "\n" << text;
    for (int r = 0; r < RegistryTree::kRootCount; ++r) {
      std::string where;
      EXPECT_TRUE(SameKey(tree.roots[r], back.roots[r], &where)) << where;
    }
    // Formatting must also be stable: the parsed tree was filled in a different order from the
    // random one, yet has to give the same bytes.
    EXPECT_EQ(FormatRegistryText(back), text);
  }
}

TEST(RegistryText, ReadsHandWrittenText) {
  const char* text =
      "; a comment\r\n"
      "# another\n"
      "\n"
      "  [hkey_classes_root\\CLSID\\{E41C6AFE-738D-4A56-957C-C352F41B3275}]  \n"
      "@ = sz:\"QTSrc\"\n"
      "[HKEY_CLASSES_ROOT\\CLSID\\{E41C6AFE-738D-4A56-957C-C352F41B3275}\\InprocServer32]\n"
      "@=sz:\"/opt/vxqt/VXQTSrc.ax\"\n"
      "\"ThreadingModel\"=sz:\"Both\"\n"
      "\"Merit\"=dword:00200000\n"
      "\"Data\"=hex:02, 00,ff\n"
      "\"Empty\"=hex:\n"
      "\"Multi\"=hex(7):61,00,00\n"
      "\"Esc\"=sz:\"\\x41\\\\\\\"\\n\"\n"
      "\"merit\"=dword:00000001\n"
      "[HKEY_CLASSES_ROOT\\Media Type\\Extensions\\%2Emov%25]\n";
  RegistryTree tree;
  std::string error;
  ASSERT_TRUE(ParseRegistryText(text, &tree, &error)) << error;
  // The two CLSID headers spell the root in different case and must both land in roots[0]. Map
  // keys are lower case, and at() throws if a key was not created, which fails the test.
  const RegistryKey& clsid = *tree.roots[0].subkeys.at("clsid")->subkeys.at("{e41c6afe-738d-4a56-957c-c352f41b3275}");
  // The sz kind stores a terminator: five characters plus a zero byte make 6. The length is
  // explicit so that the literal's own terminator is included.
  EXPECT_EQ(clsid.values.at("").data, std::string("QTSrc", 6));
  const RegistryKey& server = *clsid.subkeys.at("inprocserver32");
  // Spaces between hex bytes are skipped. The explicit length keeps the zero in the middle from
  // ending the string.
  EXPECT_EQ(server.values.at("data").data, std::string("\x02\x00\xff", 3));
  EXPECT_EQ(server.values.at("data").type, REG_BINARY);
  EXPECT_EQ(server.values.at("empty").data, "");
  EXPECT_EQ(server.values.at("multi").type, REG_MULTI_SZ);
  // After C++ unescaping the line holds \x41, \\, \" and \n, which decode to A, a backslash, a
  // quote and a newline; the terminator makes 5 bytes.
  EXPECT_EQ(server.values.at("esc").data, std::string("A\\\"\n", 5));
  // The last duplicate wins and the first spelling stays.
  EXPECT_EQ(server.values.at("merit").name, "Merit");
  // A dword is stored with its low byte first, so 00000001 becomes 01 00 00 00.
  EXPECT_EQ(server.values.at("merit").data, std::string("\x01\x00\x00\x00", 4));
  // In a section path %2E stands for a dot and %25 for a percent sign; the tree holds the decoded
  // name.
  EXPECT_EQ(tree.roots[0].subkeys.at("media type")->subkeys.at("extensions")->subkeys.at(".mov%")->name, ".mov%");
}

TEST(RegistryText, RefusesMalformedAndHostileText) {
  // Builds a header with 513 one-letter keys nested below the root.
  const std::string deep = "[HKEY_USERS" + [] {
    std::string s;
    for (int i = 0; i < 513; ++i) s += "\\k";
    return s;
  }() + "]\n";
  struct Case {
    std::string text;
    // Only the start of the expected message, with the line number counted from 1.
    std::string reason;
  } cases[] = {
      {"\"v\"=sz:\"x\"\n", "line 1: value before any section"},
      {"[HKEY_NOWHERE\\a]\n", "line 1: unknown root key"},
      {"[HKEY_USERS\\a\n", "line 1: section header without ']'"},
      {"[HKEY_USERS\\a\\\\b]\n", "line 1: empty key name"},
      {"[HKEY_USERS\\%4]\n", "line 1: bad % escape"},
      {"[HKEY_USERS\\%00]\n", "line 1: forbidden byte"},
      {"[HKEY_USERS\\" + std::string(256, 'n') + "]\n", "line 1: key name too long"},
      {deep, "line 1: keys nested too deep"},
      {"[HKEY_USERS]\n\"v\"=sz:\"open\n", "line 2: unterminated string"},
      {"[HKEY_USERS]\n\"v\"=sz:\"\\q\"\n", "line 2: unknown escape"},
      {"[HKEY_USERS]\n\"v\"=sz:\"\\x4\"\n", "line 2: bad \\x escape"},
      {"[HKEY_USERS]\n\"v\"=dword:123\n", "line 2: bad hex number"},
      {"[HKEY_USERS]\n\"v\"=dword:123456789\n", "line 2: bad hex number"},
      {"[HKEY_USERS]\n\"v\"=hex:1,2\n", "line 2: bad hex byte"},
      {"[HKEY_USERS]\n\"v\"=hex:01,\n", "line 2: bad hex byte"},
      {"[HKEY_USERS]\n\"v\"=hex(7:01\n", "line 2: expected ')'"},
      {"[HKEY_USERS]\n\"v\"=hex(123456789):01\n", "line 2: bad hex number"},
      {"[HKEY_USERS]\n\"v\"=qword:01\n", "line 2: unknown value kind"},
      {"[HKEY_USERS]\n\"v\" sz:\"x\"\n", "line 2: expected '='"},
      {"[HKEY_USERS]\n\"\"=sz:\"x\"\n", "line 2: empty value name"},
      {"[HKEY_USERS]\n\"v\"=sz:\"x\" trailing\n", "line 2: text after the value"},
      {"[HKEY_USERS]\n\"" + std::string(16384, 'v') + "\"=hex:\n", "line 2: string too long"},
  };
  for (const Case& c : cases) {
    RegistryTree tree;
    std::string error;
    EXPECT_FALSE(ParseRegistryText(c.text, &tree, &error)) << c.reason;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the message may go on with more detail.
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << "got: " << error;
  }
  std::string error;
  EXPECT_FALSE(ParseRegistryText("x", nullptr, &error));
}

TEST(RegistryText, EmptyTextIsAnEmptyRegistry) {
  RegistryTree tree;
  std::string error;
  ASSERT_TRUE(ParseRegistryText("", &tree, &error));
  for (const auto& root : tree.roots) EXPECT_TRUE(root.subkeys.empty() && root.values.empty());
  // The formatter has returned its complete string before the parser starts, so the same tree can
  // be both source and target.
  ASSERT_TRUE(ParseRegistryText(FormatRegistryText(tree), &tree, &error));
}

}  // namespace
