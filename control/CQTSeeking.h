// IMediaSeeking of the filter and both its pins: one object that shares the
// filter's identity and reference count. Positions are media time only. New
// starts, stops and rates go to the filter (Seek, SetStopTime, SetPlayRate);
// the current position is the media start of the last sample filled.
#pragma once

#include "dshow/streams.h"

class CQTSrcFilter;

class CQTSeeking : public CSourceSeeking {
 public:
  // pUnk is the filter's owning IUnknown; pLock the filter's state lock.
  CQTSeeking(const char* pName, IUnknown* pUnk, HRESULT* phr, CCritSec* pLock, CQTSrcFilter* pFilter);

  // Without the lock: whole values. A downstream filter reads them on a
  // worker's thread (in Receive), while a Stop holds the state lock and
  // waits for that worker.
  HRESULT GetDuration(LONGLONG* pDuration) override;
  HRESULT GetStopPosition(LONGLONG* pStop) override;
  HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  HRESULT GetRate(double* pdRate) override;
  // S_OK, also for a null pointer.
  HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
  HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;

  // VFW_E_WRONG_STATE, with nothing changed, when called on one of the
  // pins' worker threads (a downstream filter seeking from Receive): a seek
  // parks that very thread, and the state lock and the filter lock may be
  // held by a Stop or a seek that waits for it. Else the base behaviour.
  HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
  HRESULT SetRate(double dRate) override;

  // Load: the opened movie's duration becomes the duration and the stop.
  void SetMovieDuration(REFERENCE_TIME duration);

 protected:
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  HRESULT ChangeRate() override;

 private:
  CQTSrcFilter* const m_pQTFilter;  // owns this object; not reference-counted
};
