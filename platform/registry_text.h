// The registry's in-memory tree and its text file format.
//
// The file is text, one key per section, parents before children:
//
//   ; comment (also '#')
//   [HKEY_CLASSES_ROOT\CLSID\{E41C6AFE-738D-4A56-957C-C352F41B3275}]
//   @=sz:"QTSrc"                          default value, REG_SZ
//   "ThreadingModel"=sz:"Both"
//   "Merit"=dword:00200000                REG_DWORD of exactly 4 bytes
//   "FilterData"=hex:02,00,00,00          REG_BINARY
//   "Path"=expand:"$HOME/x"               REG_EXPAND_SZ
//   "List"=hex(7):61,00,00                any type N, bytes as given
//
// sz: and expand: are used only for data that ends in a zero byte (the
// terminator, not shown); any other data is written as hex(N). Inside
// quotes: \\ \" \n \r \t and \xHH escape a byte, so any byte survives. In a
// section header each key name is separated by '\'; the bytes %, [, ], and
// control bytes are written %HH. A section names the full path; missing
// ancestors are implied. Names compare case-insensitively (ASCII); the
// first spelling is kept. Duplicate values: the last one wins.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace vxqt::platform {

struct RegistryValue {
  std::string name;  // as first written
  DWORD type = 0;
  std::string data;  // raw bytes
};

struct RegistryKey {
  std::string name;                                            // as first written
  std::map<std::string, std::unique_ptr<RegistryKey>> subkeys;  // by lower-case name
  std::map<std::string, RegistryValue> values;                 // by lower-case name
};

struct RegistryTree {
  // Root names: HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
  // HKEY_USERS; index as RegistryRootIndex gives.
  static constexpr int kRootCount = 4;
  RegistryKey roots[kRootCount];

  RegistryTree();
};

// Upper bounds the parser enforces on hostile input, and the store on what
// it writes, so that every file it writes can be read back.
constexpr size_t kRegistryMaxFileSize = 64u << 20;
constexpr size_t kRegistryMaxKeys = 1u << 20;
constexpr size_t kRegistryMaxValues = 1u << 22;

const char* RegistryRootName(int index);
// -1 when the name is no root's.
int RegistryRootIndex(std::string_view name);
std::string RegistryLower(std::string_view text);

// Parses a whole file. On failure returns false, leaves *out in an unspecified
// state and sets *error to "line N: reason". Never recurses, bounded by the
// input's size and the limits of registry.h.
bool ParseRegistryText(std::string_view text, RegistryTree* out, std::string* error);
// The text of a tree, which ParseRegistryText reads back to an equal tree
// (as long as the tree is within the limits above). The counts of keys below
// the roots and of values go to *keys and *values when given.
std::string FormatRegistryText(const RegistryTree& tree, size_t* keys = nullptr, size_t* values = nullptr);

}  // namespace vxqt::platform
