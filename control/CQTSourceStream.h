// What the video and audio output pins share: the owning filter, the
// interface lookup that hands out the filter's seeking object, the pin's
// name as its id, quality messages ignored, and the streaming loop's policy
// (the framework's loop runs on the pin's worker thread).
#pragma once

#include <atomic>

#include "dshow/streams.h"

class CQTSrcFilter;

class CQTSourceStream : public CSourceStream {
 public:
  // IMediaSeeking is the filter's; everything else the pin's own.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // A CoTaskMemAlloc'ed copy of the pin's name: the name is the id.
  HRESULT QueryId(LPWSTR* Id) override;
  // The pin never drops or delays samples for quality messages.
  HRESULT Notify(IBaseFilter* pSender, Quality q) override;

  using CSourceStream::CheckRequest;

  // The base's start and end of the worker, under the filter's worker lock
  // (after the state lock), so that a seek never parks or restarts a worker
  // half way through either.
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Set by a seek from before its flush until its stop has been answered:
  // the worker, freed by the flush, waits for that stop instead of
  // producing a sample the flush would throw away.
  void SetParking(bool parking) { m_bParking.store(parking); }

 protected:
  // Registers the pin in the filter's pin array (*phr gets that result).
  CQTSourceStream(HRESULT* phr, CQTSrcFilter* pFilter, LPCWSTR pPinName);

  // The streaming loop's policy, on the worker thread: park while a seek is
  // under way; after each delivery, clear the filter's last seek target.
  bool ShouldPark() override { return m_bParking.load(); }
  void OnDelivered() override;

  // Asks the allocator for one buffer of cbBuffer bytes; E_FAIL when it
  // grants less (a fill never writes past what the pin asked for).
  static HRESULT RequestOneBuffer(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest, LONG cbBuffer);

  CQTSrcFilter* const m_pQTFilter;  // owns this pin; not reference-counted

 private:
  std::atomic<bool> m_bParking{false};
};
