// The engine's boundary: one wrapper per QuickTime call of the engine's
// table, generated from the list of calls, that keeps an exception from
// crossing into the caller (who is C code as far as the table goes).
//
// A wrapper answers what its call answers. When the call throws (bad_alloc
// or anything else: a container that cannot grow, a thread that cannot
// start), it answers memFullErr where the call answers an error code and the
// call's failure value otherwise, and sets memFullErr where the call keeps
// its errors: the movies error for the Movie Toolbox, MemError for the
// Memory Manager; the sound converter, the audio extraction and the
// graphics worlds answer by their result alone.
#pragma once

#include "quicktime/engine_api.h"

namespace vxqt::engine::guarded {
#define VXQT_GUARDED_DECL(ret, name, params, args, fail) ret name params noexcept;
VXQT_QT_FUNCTIONS(VXQT_GUARDED_DECL)
#undef VXQT_GUARDED_DECL
}  // namespace vxqt::engine::guarded
