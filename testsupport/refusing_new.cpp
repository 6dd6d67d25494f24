#include "testsupport/refusing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> gLive{0};       // blocks from operator new not yet deleted
std::atomic<bool> gRefuseAll{false};
std::atomic<int> gCountdown{0};   // armed while above 0: the allocation that takes it to 0 is refused
std::atomic<bool> gRefused{false};

void* Allocate(size_t n) {
  if (gRefuseAll.load(std::memory_order_relaxed)) return nullptr;
  if (gCountdown.load(std::memory_order_relaxed) > 0 && gCountdown.fetch_sub(1) == 1) {
    gRefused = true;
    return nullptr;
  }
  void* p = std::malloc(n > 0 ? n : 1);
  if (p) ++gLive;
  return p;
}

void Free(void* p) {
  if (!p) return;
  --gLive;
  std::free(p);
}
}  // namespace

// Every form that pairs with a plain delete, so all of them meet Free.
// (malloc and free under new and delete, which the compiler takes for a
// mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
#pragma GCC diagnostic pop

namespace vxqt::test {

NoMemory::NoMemory() { gRefuseAll = true; }
NoMemory::~NoMemory() { gRefuseAll = false; }

void RefuseAllocation(int n) {
  gRefused = false;
  gCountdown = n;
}

bool RefusalReached() { return gRefused.load(); }

long LiveAllocations() { return gLive.load(); }

}  // namespace vxqt::test
