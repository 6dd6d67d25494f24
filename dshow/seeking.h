// IMediaSeeking for a source filter, in media time only. The derived class
// acts on changes in ChangeStart, ChangeStop and ChangeRate, which are called
// after the new values are stored and without m_pLock held.
#pragma once

#include <atomic>

#include "dshow/combase.h"
#include "dshow/interfaces.h"
#include "platform/sync.h"

class CSourceSeeking : public IMediaSeeking, public CUnknown {
 public:
  DECLARE_IUNKNOWN
  // IMediaSeeking, IUnknown.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMediaSeeking. Null out pointers give E_POINTER where a value is due.
  HRESULT GetCapabilities(DWORD* pCapabilities) override;
  // S_OK when every asked bit is a capability, else S_FALSE.
  HRESULT CheckCapabilities(DWORD* pCapabilities) override;
  HRESULT IsFormatSupported(const GUID* pFormat) override;
  HRESULT QueryPreferredFormat(GUID* pFormat) override;
  HRESULT GetTimeFormat(GUID* pFormat) override;
  HRESULT IsUsingTimeFormat(const GUID* pFormat) override;
  HRESULT SetTimeFormat(const GUID* pFormat) override;
  HRESULT GetDuration(LONGLONG* pDuration) override;
  HRESULT GetStopPosition(LONGLONG* pStop) override;
  // E_NOTIMPL: a source does not know what has been rendered.
  HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
  // Media time (or null, the current format) to media time only.
  HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                            const GUID* pSourceFormat) override;
  // Start: absolute or relative. Stop: absolute, relative (to the old stop)
  // or incremental (from the new start). Stored under m_pLock; then
  // ChangeStop if a stop was given and ChangeStart if a start was given; the
  // result of the last call made. AM_SEEKING_ReturnTime writes the stored
  // values back; other modifier bits are accepted and ignored.
  HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
  // Current: m_rtStart. Either pointer may be null.
  HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  // 0 to m_rtDuration.
  HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  // Stores the rate under m_pLock, then returns ChangeRate's result.
  HRESULT SetRate(double dRate) override;
  HRESULT GetRate(double* pdRate) override;
  // 0.
  HRESULT GetPreroll(LONGLONG* pllPreroll) override;

 protected:
  // pLock guards the fields below while the base class changes them.
  CSourceSeeking(const char* pName, IUnknown* pUnk, HRESULT* phr, CCritSec* pLock);

  virtual HRESULT ChangeStart() = 0;
  virtual HRESULT ChangeStop() = 0;
  virtual HRESULT ChangeRate() = 0;

  // Whole values: readers without the lock never see half of one.
  std::atomic<REFERENCE_TIME> m_rtDuration{MAX_TIME};
  std::atomic<REFERENCE_TIME> m_rtStart{0};
  std::atomic<REFERENCE_TIME> m_rtStop{MAX_TIME};
  std::atomic<double> m_dRateSeeking{1.0};
  // AM_SEEKING_CanSeekAbsolute | CanSeekForwards | CanSeekBackwards |
  // CanGetStopPos | CanGetDuration.
  DWORD m_dwSeekingCaps;
  CCritSec* m_pLock;
};
