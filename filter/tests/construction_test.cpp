// The filter's construction with memory running out at each of its steps:
// the factory answers E_OUTOFMEMORY or hands out a whole filter, nothing is
// left behind, and the module can unload afterwards.
//
// The refusal comes from the allocator: this program replaces operator new
// (the module, loaded later, binds to it too) with one that refuses the
// N-th allocation once armed, and counts the blocks still allocated. Its
// own program has it, since it holds for the whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "filter/tests/filter_fixture.h"
#include "platform/unknwn.h"
#include "qtsrc/QTSrcGuids.h"

namespace {
std::atomic<long> gLive{0};       // blocks from operator new not yet deleted
std::atomic<int> gCountdown{0};   // armed while above 0: the allocation that takes it to 0 is refused
std::atomic<bool> gRefused{false};

void* Allocate(size_t n) {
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

namespace vxqt::filter_test {
namespace {

// The factory's CreateInstance with the n-th allocation it makes refused
// (0: none). *refused says whether the refusal was reached.
HRESULT CreateRefusing(IClassFactory* factory, int n, ComPtr<IBaseFilter>* filter, bool* refused) {
  gRefused = false;
  gCountdown = n;
  const HRESULT hr = factory->CreateInstance(nullptr, IID_IBaseFilter, filter->OutVoid());
  gCountdown = 0;
  *refused = gRefused.load();
  return hr;
}

// A fifth of a second of 8 × 8 video and stereo sound.
std::string SmallAvMovie() {
  test::MovieSpec spec;
  spec.tracks = {RawVideo(600, 6, 20), PcmSound(2, 8000, 1600)};
  return BuildFile("filter_construction_av.mov", spec);
}

TEST(Construction, EachRefusedAllocationGivesOutOfMemoryOrAWholeFilterAndLeavesNothing) {
  GetClassObjectFn get = ModuleGetClassObject();
  ASSERT_NE(get, nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(get(CLSID_QTSrc, IID_IClassFactory, factory.OutVoid()), S_OK);
  const std::string movie = SmallAvMovie();
  {
    // What the first filter of a process makes once (and keeps) is not a leak.
    bool refused = false;
    ComPtr<IBaseFilter> warm;
    ASSERT_EQ(CreateRefusing(factory.Get(), 0, &warm, &refused), S_OK);
  }

  int steps = 0;
  for (int n = 1; n < 1000; ++n) {
    // Made and released: every block it took is given back.
    const long before = gLive.load();
    bool refused = false;
    HRESULT hr = S_OK;
    {
      ComPtr<IBaseFilter> filter;
      hr = CreateRefusing(factory.Get(), n, &filter, &refused);
      EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << "allocation " << n << ": 0x" << std::hex << hr;
      EXPECT_EQ(filter.Get() != nullptr, hr == S_OK) << "allocation " << n;
    }
    EXPECT_EQ(gLive.load(), before) << "blocks left after allocation " << n << " was refused";
    if (!refused) break;  // construction makes fewer than n allocations
    ++steps;

    // A filter that says it was made is whole: it loads, shows both pins
    // and plays to the end.
    ComPtr<IBaseFilter> filter;
    hr = CreateRefusing(factory.Get(), n, &filter, &refused);
    if (hr != S_OK) continue;
    ASSERT_EQ(LoadFile(filter.Get(), movie), S_OK) << "allocation " << n;
    ComPtr<IPin> video = FindPin(filter.Get(), u"Video Output");
    ComPtr<IPin> audio = FindPin(filter.Get(), u"Audio Output");
    EXPECT_TRUE(video) << "allocation " << n;
    EXPECT_TRUE(audio) << "allocation " << n;
    ComPtr<IMediaSeeking> seeking;
    EXPECT_EQ(filter->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), S_OK) << "allocation " << n;
    if (!video || !audio || !seeking) continue;
    Playback play;
    ASSERT_EQ(play.Attach(filter.Get()), S_OK) << "allocation " << n;
    EXPECT_EQ(play.RunToCompletion(), EC_COMPLETE) << "allocation " << n;
    EXPECT_EQ(Samples(play.Log(), "video").size(), 6u) << "allocation " << n;
    EXPECT_FALSE(Samples(play.Log(), "audio").empty()) << "allocation " << n;
  }
  // The filter object, both pins with their names and array slots, and the
  // seeking object at least.
  EXPECT_GE(steps, 8);
  factory.Reset();
  EXPECT_EQ(CallModuleExport("DllCanUnloadNow"), S_OK);
}

}  // namespace
}  // namespace vxqt::filter_test
