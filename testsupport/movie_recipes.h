// ffmpeg recipes several layers' tests make movies from. The file names a
// caller gives test::MakeMovie are cache keys: one name, one recipe.
#pragma once

#include <string>
#include <vector>

namespace vxqt::test {

// 5.1 16-bit PCM at 48 kHz, six tones (the fourth, LFE, at half level), for
// `seconds` ("1.5"); ffmpeg writes the layout as a 'chan' atom without
// channel descriptions.
std::vector<std::string> SurroundPcmArgs(const std::string& seconds);

}  // namespace vxqt::test
