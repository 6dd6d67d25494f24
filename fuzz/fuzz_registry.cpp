// The registry file reader. Whatever it accepts must survive a round trip:
// the text it writes for the tree reads back, and writes the same text again
// (a store that wrote a file it cannot read would lose every key in it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry_text.h"

using namespace vxqt::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RegistryTree tree;
  std::string error;
  if (!ParseRegistryText(text, &tree, &error)) return 0;
  const std::string once = FormatRegistryText(tree);
  RegistryTree again;
  if (!ParseRegistryText(once, &again, &error)) {
    std::fprintf(stderr, "written text does not read back: %s\n", error.c_str());
    std::abort();
  }
  if (FormatRegistryText(again) != once) {
    std::fprintf(stderr, "written text reads back to a different tree\n");
    std::abort();
  }
  return 0;
}
