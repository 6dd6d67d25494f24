// vxqt play: the movie through the filter into a window and the sound
// device, in real time, with the controls a player has.
#pragma once

namespace vxqt::host::tool {

// argv as main has it, argv[1] being "play". The exit code.
int RunPlayCommand(int argc, char** argv);
extern const char* const kPlayUsage;

}  // namespace vxqt::host::tool
