/*
 * Drives CMemAllocator through its IMemAllocator interface and checks the samples it lends out.
 * The calls build on each other: properties are set, Commit makes the buffers, GetBuffer lends
 * one, and its last Release returns it. Decommit may come while samples are out, and part of its
 * effect then waits for them. Two tests run GetBuffer on a second thread to watch it block, taking
 * a short timeout as proof that it still waits and a long one as the limit for it to wake. The
 * last test follows one sample's properties through the pool and back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "dshow/allocator.h"
#include "dshow/mtype.h"

namespace {

using namespace std::chrono_literals;

// An allocator held the way a pin holds one.
struct Allocator {
  // The temporary reference keeps the new object alive while it is queried. Once it is dropped,
  // alloc holds the one reference, and object is a plain pointer that stays valid only as long as
  // the allocator does.
  Allocator() : object(new CMemAllocator("test", nullptr, nullptr)) {
    object->NonDelegatingAddRef();
    object->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
    object->NonDelegatingRelease();
  }
  ~Allocator() { alloc->Release(); }
  // Keeps what the allocator granted in actual, which can differ from the request. The default
  // alignment is 1 because 0 is refused.
  HRESULT Set(LONG buffers, LONG size, LONG align = 1, LONG prefix = 0) {
    ALLOCATOR_PROPERTIES request{buffers, size, align, prefix};
    return alloc->SetProperties(&request, &actual);
  }
  CMemAllocator* object;
  IMemAllocator* alloc = nullptr;
  ALLOCATOR_PROPERTIES actual{};
};

TEST(Allocator, PropertiesAndCommitRules) {
  Allocator a;
  IMediaSample* sample = nullptr;
  EXPECT_EQ(a.alloc->Commit(), VFW_E_SIZENOTSET);
  EXPECT_EQ(a.alloc->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  // Neither 3 nor 0 will do as an alignment, and a negative count has its own error code. None of
  // these refusals stops the valid request that follows.
  EXPECT_EQ(a.Set(2, 100, 3), VFW_E_BADALIGN);
  EXPECT_EQ(a.Set(2, 100, 0), VFW_E_BADALIGN);
  EXPECT_EQ(a.Set(-1, 100, 1), E_INVALIDARG);
  // Prefix and size make 4 + 100 = 104 bytes, which round up to 112. Taking the prefix off again
  // leaves 112 - 4 = 108 usable bytes.
  ASSERT_EQ(a.Set(2, 100, 16, 4), S_OK);
  // prefix + size rounded up to the alignment.
  EXPECT_EQ(a.actual.cbBuffer, 108);
  EXPECT_EQ(a.actual.cBuffers, 2);
  ASSERT_EQ(a.alloc->Commit(), S_OK);
  EXPECT_EQ(a.Set(1, 10), VFW_E_ALREADY_COMMITTED);
  ASSERT_EQ(a.alloc->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  // The alignment applies to the start of the prefix, not to the data pointer, so the 4 prefix
  // bytes are subtracted before the check.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data - 4) % 16, 0u);
  EXPECT_EQ(sample->GetSize(), 108);
  // Decommit alone does not free the properties for change: the sample still out uses the old
  // layout. The error code changes from already committed to buffers outstanding, and goes away
  // with the last Release.
  a.alloc->Decommit();
  EXPECT_EQ(a.Set(1, 10), VFW_E_BUFFERS_OUTSTANDING);
  sample->Release();
  EXPECT_EQ(a.Set(1, 10), S_OK);
}

TEST(Allocator, GetBufferWaitsWhileEveryBufferIsOut) {
  Allocator a;
  ASSERT_EQ(a.Set(1, 64), S_OK);
  ASSERT_EQ(a.alloc->Commit(), S_OK);
  IMediaSample* first = nullptr;
  ASSERT_EQ(a.alloc->GetBuffer(&first, nullptr, nullptr, 0), S_OK);
  IMediaSample* none = nullptr;
  EXPECT_EQ(a.alloc->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

  IMediaSample* second = nullptr;
  // The waiter writes second from its own thread, so the test reads it only after the future is
  // ready.
  auto waiter = std::async(std::launch::async, [&] { return a.alloc->GetBuffer(&second, nullptr, nullptr, 0); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  first->AddRef();
  first->Release();  // not the last reference: stays out
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  first->Release();  // the last: back to the pool, and to the waiter
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), S_OK);
  EXPECT_EQ(second, first);  // the same buffer, recycled
  second->Release();
  EXPECT_EQ(a.object->FreeCount(), 1);
}

TEST(Allocator, DecommitFailsWaitersAndLaterRequests) {
  Allocator a;
  ASSERT_EQ(a.Set(1, 64), S_OK);
  ASSERT_EQ(a.alloc->Commit(), S_OK);
  IMediaSample* out = nullptr;
  ASSERT_EQ(a.alloc->GetBuffer(&out, nullptr, nullptr, 0), S_OK);
  IMediaSample* waited = nullptr;
  auto waiter = std::async(std::launch::async, [&] { return a.alloc->GetBuffer(&waited, nullptr, nullptr, 0); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // Decommit returns although a sample is still out, and it wakes the blocked thread with an error
  // instead of leaving it to wait for a buffer that will not be lent.
  ASSERT_EQ(a.alloc->Decommit(), S_OK);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(waited, nullptr);
  IMediaSample* later = nullptr;
  EXPECT_EQ(a.alloc->GetBuffer(&later, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  // The buffers go once the last one is back.
  EXPECT_EQ(a.object->AllocatedCount(), 1);
  out->Release();
  EXPECT_EQ(a.object->AllocatedCount(), 0);
  // And a new commit makes them again.
  ASSERT_EQ(a.alloc->Commit(), S_OK);
  ASSERT_EQ(a.alloc->GetBuffer(&later, nullptr, nullptr, 0), S_OK);
  later->Release();
}

TEST(Allocator, OutstandingSampleKeepsTheAllocatorAlive) {
  IMediaSample* sample = nullptr;
  {
    Allocator a;
    ASSERT_EQ(a.Set(1, 8), S_OK);
    ASSERT_EQ(a.alloc->Commit(), S_OK);
    ASSERT_EQ(a.alloc->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    // Decommitting with the sample out puts off freeing the memory, and the end of this scope then
    // drops the test's own reference to the allocator.
    a.alloc->Decommit();
  }
  // The allocator's last reference is the sample's; releasing it frees both
  // (the sanitizer builds check that nothing is touched after).
  BYTE* data = nullptr;
  ASSERT_EQ(sample->GetPointer(&data), S_OK);
  data[0] = 1;
  sample->Release();
}

TEST(MediaSample, TimesFlagsAndLengthsAndTheirReset) {
  Allocator a;
  ASSERT_EQ(a.Set(1, 32), S_OK);
  ASSERT_EQ(a.alloc->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a.alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  // The first sample out of a new pool already holds a whole buffer of data.
  EXPECT_EQ(s->GetActualDataLength(), 32);

  REFERENCE_TIME start = -1, stop = -1;
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME t0 = 100, t1 = 200;
  s->SetTime(&t0, nullptr);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
  // With no stop time given, the sample reports one unit after the start, 100 + 1 = 101, and says
  // so through a different success code.
  EXPECT_EQ(start, 100);
  EXPECT_EQ(stop, 101);
  s->SetTime(&t0, &t1);
  EXPECT_EQ(s->GetTime(&start, &stop), S_OK);
  EXPECT_EQ(stop, 200);

  LONGLONG m0 = 7, m1 = 8, g0 = 0, g1 = 0;
  EXPECT_EQ(s->GetMediaTime(&g0, &g1), VFW_E_MEDIA_TIME_NOT_SET);
  s->SetMediaTime(&m0, &m1);
  EXPECT_EQ(s->GetMediaTime(&g0, &g1), S_OK);
  EXPECT_EQ(g0, 7);
  EXPECT_EQ(g1, 8);

  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(s->IsPreroll(), S_FALSE);
  s->SetSyncPoint(TRUE);
  s->SetDiscontinuity(TRUE);
  s->SetPreroll(TRUE);
  EXPECT_EQ(s->IsSyncPoint(), S_OK);
  EXPECT_EQ(s->IsDiscontinuity(), S_OK);
  EXPECT_EQ(s->IsPreroll(), S_OK);

  // The valid lengths end at the buffer size of 32. One byte more and a negative length get the
  // same error.
  EXPECT_EQ(s->SetActualDataLength(33), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(10), S_OK);
  EXPECT_EQ(s->GetActualDataLength(), 10);

  // The pointer starts as a non-null dummy so that the check can tell a cleared result from an
  // untouched one.
  AM_MEDIA_TYPE* type = reinterpret_cast<AM_MEDIA_TYPE*>(1);
  EXPECT_EQ(s->GetMediaType(&type), S_FALSE);
  EXPECT_EQ(type, nullptr);
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Video;
  EXPECT_EQ(s->SetMediaType(&mt), S_OK);
  ASSERT_EQ(s->GetMediaType(&type), S_OK);
  EXPECT_EQ(type->majortype, MEDIATYPE_Video);
  // GetMediaType hands out a type that the caller has to free, separate from the one the sample
  // keeps.
  DeleteMediaType(type);

  s->Release();
  // Back from the pool with nothing set.
  ASSERT_EQ(a.alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->GetMediaTime(&g0, &g1), VFW_E_MEDIA_TIME_NOT_SET);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(s->IsPreroll(), S_FALSE);
  EXPECT_EQ(s->GetMediaType(&type), S_FALSE);
  s->Release();
}

}  // namespace
