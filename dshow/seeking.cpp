/*
 * Answers seeking calls from a stored start, stop, duration and rate, with media time as the one
 * format. SetPositions and SetRate store their values under m_pLock, let it go and then call the
 * derived class's Change hooks, so a hook can wait for a thread that needs that lock. The hooks
 * take no arguments: they read the new values from the fields. The query methods copy fields or
 * constants out and change nothing.
 */
#include "dshow/seeking.h"

#include <limits>

namespace {

// Positions come from callers; a sum that leaves the 64-bit range stops at
// its edge instead of wrapping.
LONGLONG SaturatingAdd(LONGLONG a, LONGLONG b) {
  LONGLONG sum = 0;
  // Overflow needs two operands of the same sign, so the sign of b alone tells which edge was
  // crossed: the largest LONGLONG plus 1 stays the largest LONGLONG.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<LONGLONG>::max() : std::numeric_limits<LONGLONG>::min();
  return sum;
}

// Null can stand for media time because SetTimeFormat refuses every other format.
bool IsMediaTime(const GUID* format) { return !format || *format == TIME_FORMAT_MEDIA_TIME; }

}  // namespace

// AM_SEEKING_CanGetCurrentPos is left out to agree with GetCurrentPosition. The lock is only
// borrowed, so it must outlive this object.
CSourceSeeking::CSourceSeeking(const char* pName, IUnknown* pUnk, HRESULT* phr, CCritSec* pLock)
    : CUnknown(pName, pUnk, phr),
      m_dwSeekingCaps(AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration),
      m_pLock(pLock) {}

HRESULT CSourceSeeking::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The cast picks the IMediaSeeking base; with two base classes, the pointer handed out must be
  // the one for the interface asked for.
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSourceSeeking::GetCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  *pCapabilities = m_dwSeekingCaps;
  return S_OK;
}

HRESULT CSourceSeeking::CheckCapabilities(DWORD* pCapabilities) {
  if (!pCapabilities) return E_POINTER;
  // With the constructor's bits (0x37), asking for 0x9 leaves 0x8 uncovered and gives S_FALSE.
  // Asking for 0 gives S_OK.
  return (*pCapabilities & ~m_dwSeekingCaps) ? S_FALSE : S_OK;
}

HRESULT CSourceSeeking::IsFormatSupported(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CSourceSeeking::QueryPreferredFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT CSourceSeeking::GetTimeFormat(GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  *pFormat = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT CSourceSeeking::IsUsingTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CSourceSeeking::SetTimeFormat(const GUID* pFormat) {
  if (!pFormat) return E_POINTER;
  // Nothing is stored, since media time is already in use.
  return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

HRESULT CSourceSeeking::GetDuration(LONGLONG* pDuration) {
  if (!pDuration) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pDuration = m_rtDuration;
  return S_OK;
}

HRESULT CSourceSeeking::GetStopPosition(LONGLONG* pStop) {
  if (!pStop) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pStop = m_rtStop;
  return S_OK;
}

HRESULT CSourceSeeking::GetCurrentPosition(LONGLONG* /*pCurrent*/) { return E_NOTIMPL; }

HRESULT CSourceSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                          const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  // Both ends are in the same unit, so the conversion is a plain copy. On failure *pTarget is left
  // untouched.
  if (IsMediaTime(pTargetFormat) && IsMediaTime(pSourceFormat)) {
    *pTarget = Source;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT CSourceSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                     DWORD dwStopFlags) {
  // The modifier bits share the DWORD and must be masked off before comparing: 0x9 (absolute plus
  // ReturnTime) becomes 0x1.
  const DWORD startBits = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD stopBits = dwStopFlags & AM_SEEKING_PositioningBitsMask;
  if (startBits != AM_SEEKING_NoPositioning) {
    if (!pCurrent) return E_POINTER;
    // A start cannot be incremental: there is nothing to add it to.
    if (startBits == AM_SEEKING_IncrementalPositioning) return E_INVALIDARG;
  }
  if (stopBits != AM_SEEKING_NoPositioning && !pStop) return E_POINTER;
  // ReturnTime writes through the pointer even when no position is set, so it needs one of its own
  // accord. All these checks come before the first store, so a refused call changes nothing.
  if (((dwCurrentFlags & AM_SEEKING_ReturnTime) && !pCurrent) || ((dwStopFlags & AM_SEEKING_ReturnTime) && !pStop))
    return E_POINTER;

  {
    CAutoLock lock(m_pLock);
    // The start goes first because an incremental stop counts from the new one. From start 100 and
    // stop 500, a relative start of 50 with an incremental stop of 200 gives 150 and 350; a
    // relative stop of 200 would give 700.
    if (startBits == AM_SEEKING_AbsolutePositioning)
      m_rtStart = *pCurrent;
    else if (startBits == AM_SEEKING_RelativePositioning)
      m_rtStart = SaturatingAdd(m_rtStart, *pCurrent);

    if (stopBits == AM_SEEKING_AbsolutePositioning)
      m_rtStop = *pStop;
    else if (stopBits == AM_SEEKING_IncrementalPositioning)
      m_rtStop = SaturatingAdd(m_rtStart, *pStop);
    else if (stopBits == AM_SEEKING_RelativePositioning)
      m_rtStop = SaturatingAdd(m_rtStop, *pStop);
  }

  HRESULT hr = S_OK;
  // Both values are already stored here, so ChangeStop sees the new start too.
  if (stopBits != AM_SEEKING_NoPositioning) hr = ChangeStop();
  if (startBits != AM_SEEKING_NoPositioning) hr = ChangeStart();

  // Read after the hooks, so a value that a hook adjusted is the one reported.
  if (dwCurrentFlags & AM_SEEKING_ReturnTime) *pCurrent = m_rtStart;
  if (dwStopFlags & AM_SEEKING_ReturnTime) *pStop = m_rtStop;
  return hr;
}

HRESULT CSourceSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  // One lock over both reads keeps SetPositions from storing a new pair between them.
  CAutoLock lock(m_pLock);
  if (pCurrent) *pCurrent = m_rtStart;
  if (pStop) *pStop = m_rtStop;
  return S_OK;
}

HRESULT CSourceSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
  if (pEarliest) *pEarliest = 0;
  if (pLatest) {
    CAutoLock lock(m_pLock);
    *pLatest = m_rtDuration;
  }
  return S_OK;
}

HRESULT CSourceSeeking::SetRate(double dRate) {
  {
    CAutoLock lock(m_pLock);
    m_dRateSeeking = dRate;
  }
  return ChangeRate();
}

HRESULT CSourceSeeking::GetRate(double* pdRate) {
  if (!pdRate) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pdRate = m_dRateSeeking;
  return S_OK;
}

HRESULT CSourceSeeking::GetPreroll(LONGLONG* pllPreroll) {
  if (!pllPreroll) return E_POINTER;
  *pllPreroll = 0;
  return S_OK;
}
