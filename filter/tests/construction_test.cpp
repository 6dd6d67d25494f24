// The filter's construction with memory running out at each of its steps:
// the factory answers E_OUTOFMEMORY or hands out a whole filter, nothing is
// left behind, and the module can unload afterwards.
//
// The refusal comes from the allocator (testsupport/refusing_new.h), which
// refuses the N-th allocation once armed and counts the blocks still
// allocated; the module, loaded later, binds to it too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "filter/tests/filter_fixture.h"
#include "platform/unknwn.h"
#include "qtsrc/QTSrcGuids.h"
#include "testsupport/refusing_new.h"

namespace vxqt::filter_test {
namespace {

// The factory's CreateInstance with the n-th allocation it makes refused
// (0: none). *refused says whether the refusal was reached.
HRESULT CreateRefusing(IClassFactory* factory, int n, ComPtr<IBaseFilter>* filter, bool* refused) {
  test::RefuseAllocation(n);
  const HRESULT hr = factory->CreateInstance(nullptr, IID_IBaseFilter, filter->OutVoid());
  *refused = test::RefusalReached();
  test::RefuseAllocation(0);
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
    const long before = test::LiveAllocations();
    bool refused = false;
    HRESULT hr = S_OK;
    {
      ComPtr<IBaseFilter> filter;
      hr = CreateRefusing(factory.Get(), n, &filter, &refused);
      EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << "allocation " << n << ": 0x" << std::hex << hr;
      EXPECT_EQ(filter.Get() != nullptr, hr == S_OK) << "allocation " << n;
    }
    EXPECT_EQ(test::LiveAllocations(), before) << "blocks left after allocation " << n << " was refused";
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
