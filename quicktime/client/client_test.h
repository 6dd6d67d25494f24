// What tests may ask the client beyond QuickTime's own calls.
#pragma once

#include <string>

// Number of InitializeQTML calls not yet matched by a TerminateQTML.
int VXQTClientStartCount();
// True while an engine is loaded and started.
bool VXQTClientEngineLoaded();
// The engine file the client loads (or loaded last).
std::string VXQTClientEnginePath();
