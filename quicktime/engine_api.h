// The table of engine functions that the client reaches through dlopen, and
// the engine's definitions of the calls, both generated from the list of
// calls (calls.h). Only the client and the engine's boundary (engine/api/)
// see it: everyone else calls QuickTime through QuickTime.h.
#pragma once

#include <cstdint>

#include "quicktime/QuickTime.h"

// Bumped whenever the list or the table changes shape.
#define VXQT_ENGINE_API_VERSION 3u

// The engine hands its functions to the client as one block of pointers, so the client looks up a
// single symbol and reaches the rest through this table. Control passes from a global C function
// in the client, through the pointer of the same name here, to the function of that name in
// vxqt::engine. Two calls stand outside the shared list: InitializeQTML and TerminateQTML count
// starts on the client side, and Start and Stop are what they reach in the engine. The pointers
// lead into the engine's code, so none may be called once the engine is unloaded.
struct VXQTEngineAPI {
  // Version and size come first, at offsets 0 and 4, so that a reader can check them before it
  // relies on any pointer behind them. Keep both in place when the table changes, or a client and
  // an engine built from different headers cannot even compare versions.
  uint32_t version;  // VXQT_ENGINE_API_VERSION
  // Catches a list that grew or shrank: with 8-byte pointers, one more entry makes the table 8
  // bytes larger. Swapping two entries or changing a parameter type leaves the size as it was, so
  // only a new version number tells those tables apart.
  uint32_t size;     // sizeof(VXQTEngineAPI)
  // The first InitializeQTML after loading calls start with its flag; the
  // last TerminateQTML calls stop before unloading.
  OSErr (*Start)(int32_t flags);
  // Has no result, so a failure while stopping cannot be reported through the table. With two
  // starts open, the first TerminateQTML leaves the engine loaded, and only the second leads here.
  void (*Stop)();
// Turns a list entry into a function pointer member. The parameters arrive with their own
// parentheses, which keeps their commas from splitting the macro argument: the GetHandleSize entry
// becomes Size(*GetHandleSize) (Handle h); and the semicolon comes from here, since the list has
// none. The args and fail fields play no part in the layout.
#define VXQT_API_FIELD(ret, name, params, args, fail) ret(*name) params;
  // The order of the list is the memory layout. With 8-byte pointers, Start is at offset 8, Stop
  // at 16 and EnterMovies, the first entry, at 24. An entry inserted in the middle moves every
  // later pointer by 8 bytes, so a client built with the old list would call the wrong function
  // with the wrong arguments unless the version changes too.
  VXQT_QT_FUNCTIONS(VXQT_API_FIELD)
#undef VXQT_API_FIELD
};

// The engine's one export. Answers null for a version it does not serve.
#define VXQT_ENGINE_ENTRY_NAME "VXQTEngineEntry"
// C linkage keeps the symbol's name unmangled, so it equals the string in VXQT_ENGINE_ENTRY_NAME,
// by which it can be found at run time. The compiler does not tie the two together: rename both or
// neither. The result is const, so the caller only reads the table, and it must be compared with
// null before any field is read.
extern "C" const VXQTEngineAPI* VXQTEngineEntry(uint32_t version);
// The type to which the untyped address from dlsym is converted. That conversion is not checked
// against the function, so this signature has to be changed together with the declaration above.
typedef const VXQTEngineAPI* (*VXQTEngineEntryProc)(uint32_t version);

// The engine's definitions of the same calls.
namespace vxqt::engine {
// Has the same type as the table's Start field, so its address fits there directly. It is kept out
// of the list because the client offers no call of this name.
OSErr Start(int32_t flags);
// The counterpart of Start, reached at the last stop while the engine's code is still loaded.
void Stop();
// The same text as the client's macro, defined again because that one was undefined after use.
// Only the place of the expansion differs.
#define VXQT_API_DECL(ret, name, params, args, fail) ret name params;
// These have C++ linkage inside the namespace, so their symbols differ from the client's C
// functions of the same names. With C linkage, both declarations would mean one and the same
// function. A definition whose parameters differ from the list compiles as a separate overload,
// and the mistake shows only at link time, when the listed function is used but has no body.
VXQT_QT_FUNCTIONS(VXQT_API_DECL)
#undef VXQT_API_DECL
}  // namespace vxqt::engine
