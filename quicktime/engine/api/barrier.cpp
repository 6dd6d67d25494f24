/*
 * Turns an exception thrown by an engine call into an ordinary error answer. The generated
 * wrappers forward their arguments inside a try block; on a throw, Refused takes the place to
 * record the error from kSlotOf and the value to return from the list's fail expression. The slot
 * is chosen at compile time by the function's address, so the specializations have to stand before
 * the wrappers that use them.
 */
#include "quicktime/engine/api/barrier.h"

#include <type_traits>

#include "quicktime/engine/core/objects.h"

namespace vxqt::engine {
namespace {

// Where a call keeps its last error.
enum class ErrorSlot { kMovies, kMemory, kResultOnly };

// The default for a call without a line below: its error goes to the movies error. A new call that
// keeps its errors elsewhere needs its own VXQT_SLOT entry.
template <auto Call>
constexpr ErrorSlot kSlotOf = ErrorSlot::kMovies;

#define VXQT_SLOT(name, slot) \
  template <>                 \
  constexpr ErrorSlot kSlotOf<&name> = ErrorSlot::slot;
VXQT_SLOT(NewHandle, kMemory)
VXQT_SLOT(NewHandleClear, kMemory)
VXQT_SLOT(DisposeHandle, kMemory)
VXQT_SLOT(HLock, kMemory)
VXQT_SLOT(HUnlock, kMemory)
VXQT_SLOT(HLockHi, kMemory)
VXQT_SLOT(MoveHHi, kMemory)
VXQT_SLOT(GetHandleSize, kMemory)
VXQT_SLOT(SetHandleSize, kMemory)
VXQT_SLOT(MemError, kMemory)
VXQT_SLOT(NewPtr, kMemory)
VXQT_SLOT(NewPtrClear, kMemory)
VXQT_SLOT(DisposePtr, kMemory)
VXQT_SLOT(GetPtrSize, kMemory)
VXQT_SLOT(BlockMove, kMemory)
VXQT_SLOT(BlockMoveData, kMemory)
VXQT_SLOT(NativePathNameToFSSpec, kResultOnly)
VXQT_SLOT(NewGWorldFromPtr, kResultOnly)
VXQT_SLOT(GetGWorldDevice, kResultOnly)
VXQT_SLOT(DisposeGWorld, kResultOnly)
VXQT_SLOT(MovieAudioExtractionBegin, kResultOnly)
VXQT_SLOT(MovieAudioExtractionEnd, kResultOnly)
VXQT_SLOT(MovieAudioExtractionGetPropertyInfo, kResultOnly)
VXQT_SLOT(MovieAudioExtractionGetProperty, kResultOnly)
VXQT_SLOT(MovieAudioExtractionSetProperty, kResultOnly)
VXQT_SLOT(MovieAudioExtractionFillBuffer, kResultOnly)
VXQT_SLOT(GetSoundDescriptionExtension, kResultOnly)
VXQT_SLOT(SoundConverterOpen, kResultOnly)
VXQT_SLOT(SoundConverterClose, kResultOnly)
VXQT_SLOT(SoundConverterSetInfo, kResultOnly)
VXQT_SLOT(SoundConverterBeginConversion, kResultOnly)
VXQT_SLOT(SoundConverterFillBuffer, kResultOnly)
VXQT_SLOT(SoundConverterEndConversion, kResultOnly)
#undef VXQT_SLOT

// What a call that threw answers: `fail()` is the list's answer before a
// start; the calls that answer an error code there (qtmlUninitialized)
// answer memFullErr here.
template <auto Call, typename Fail>
auto Refused(Fail fail) -> decltype(fail()) {
  if constexpr (kSlotOf<Call> == ErrorSlot::kMovies) SetMoviesError(memFullErr);
  if constexpr (kSlotOf<Call> == ErrorSlot::kMemory) SetMemError(memFullErr);
  using R = decltype(fail());
  if constexpr (!std::is_void_v<R>) {
    const R value = fail();
    // Only integral results are compared, with the code cast to R first so that 16-bit and 32-bit
    // error types both match. A pointer result, or a count whose failure value is 0, passes
    // through unchanged.
    if constexpr (std::is_integral_v<R>) {
      if (value == static_cast<R>(qtmlUninitialized)) return static_cast<R>(memFullErr);
    }
    return value;
  }
}

}  // namespace

namespace guarded {

// The lambda delays evaluating fail until something has thrown. Refused runs inside a noexcept
// function, so an exception out of the handler would end the process.
#define VXQT_GUARDED_DEF(ret, name, params, args, fail)                  \
  ret name params noexcept {                                             \
    try {                                                                \
      return engine::name args;                                          \
    } catch (...) {                                                      \
      return Refused<&engine::name>([]() -> ret { return fail; });       \
    }                                                                    \
  }
VXQT_QT_FUNCTIONS(VXQT_GUARDED_DEF)
#undef VXQT_GUARDED_DEF

}  // namespace guarded
}  // namespace vxqt::engine
