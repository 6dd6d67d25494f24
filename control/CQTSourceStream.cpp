/*
 * Gives the output pins their shared behaviour on top of the framework's streaming pin. Seeking
 * requests are passed to the owning filter, so both pins answer with the same object. Starting and
 * stopping the worker happens under two of the filter's locks, and each delivery resets the
 * filter's record of the last seek.
 */
#include "control/CQTSourceStream.h"

#include "filter/CQTSrcFilter.h"
#include "platform/com.h"
#include "platform/strings.h"

CQTSourceStream::CQTSourceStream(HRESULT* phr, CQTSrcFilter* pFilter, LPCWSTR pPinName)
    : CSourceStream(nullptr, phr, pFilter, pPinName), m_pQTFilter(pFilter) {}

HRESULT CQTSourceStream::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return m_pQTFilter->NonDelegatingQueryInterface(riid, ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CQTSourceStream::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  *Id = nullptr;
  const LPCWSTR name = Name();
  // One unit more for the terminator: "Video Output" has 12 characters, so 13 units are allocated
  // and copied.
  const size_t units = static_cast<size_t>(lstrlenW(name)) + 1;
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc(units * sizeof(WCHAR)));
  if (!copy) return E_OUTOFMEMORY;
  if (name)
    std::memcpy(copy, name, units * sizeof(WCHAR));
  else
    copy[0] = 0;
  *Id = copy;
  return S_OK;
}

HRESULT CQTSourceStream::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) { return S_OK; }

HRESULT CQTSourceStream::RequestOneBuffer(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest, LONG cbBuffer) {
  pRequest->cBuffers = 1;
  pRequest->cbBuffer = cbBuffer;
  ALLOCATOR_PROPERTIES granted{};
  const HRESULT hr = pAlloc->SetProperties(pRequest, &granted);
  if (FAILED(hr)) return hr;
  // A larger grant is fine; only a smaller one fails.
  if (granted.cbBuffer < pRequest->cbBuffer) return E_FAIL;
  return S_OK;
}

HRESULT CQTSourceStream::Active() {
  CAutoLock state(m_pFilter->pStateLock());
  CAutoLock workers(m_pQTFilter->WorkerLock());
  return CSourceStream::Active();
}

HRESULT CQTSourceStream::Inactive() {
  // The same order as in Active. Taken the other way round, the two could deadlock against each
  // other.
  CAutoLock state(m_pFilter->pStateLock());
  CAutoLock workers(m_pQTFilter->WorkerLock());
  return CSourceStream::Inactive();
}

void CQTSourceStream::OnDelivered() {
  // Lets a seek to the last target through again; an untorn store, and not
  // under m_csFilter, which a seek holds while it waits for this thread.
  m_pQTFilter->m_rtLastSeekTarget.store(-1);
}
