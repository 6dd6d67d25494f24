// An object of this copy of the code, made on first use and freed when the
// copy goes: at the program's end, or at the unload of a module that links
// it, which must not leave one behind each time it is loaded again.
#pragma once

#include <atomic>
#include <type_traits>

namespace vxqt::platform {

// Constant-initialised (declare it constinit) and trivially destructible,
// so it works before other static initialisers and after static
// destructors: an object asked for after the release is made afresh (and
// then lives to the process's end).
template <class T>
struct LazyGlobal {
  std::atomic<T*> object{nullptr};

  T& Get() {
    if (T* t = object.load(std::memory_order_acquire)) return *t;
    T* fresh = new T;
    T* expected = nullptr;
    if (object.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread made it first
    return *expected;
  }
};

static_assert(std::is_trivially_destructible_v<LazyGlobal<int>>);

// Frees a LazyGlobal's object when this copy of the code goes; defined
// after the LazyGlobal it frees.
template <class T>
struct LazyGlobalRelease {
  LazyGlobal<T>& global;
  ~LazyGlobalRelease() { delete global.object.exchange(nullptr, std::memory_order_acq_rel); }
};

}  // namespace vxqt::platform
