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
  if (granted.cbBuffer < pRequest->cbBuffer) return E_FAIL;
  return S_OK;
}

HRESULT CQTSourceStream::Active() {
  CAutoLock state(m_pFilter->pStateLock());
  CAutoLock workers(m_pQTFilter->WorkerLock());
  return CSourceStream::Active();
}

HRESULT CQTSourceStream::Inactive() {
  CAutoLock state(m_pFilter->pStateLock());
  CAutoLock workers(m_pQTFilter->WorkerLock());
  return CSourceStream::Inactive();
}

BOOL CQTSourceStream::HandleCommand(Command command) {
  if (command == CMD_STOP) {
    Reply(static_cast<DWORD>(S_OK));
    return TRUE;
  }
  Reply(static_cast<DWORD>(command == CMD_PAUSE || command == CMD_RUN ? S_OK : E_UNEXPECTED));
  return FALSE;
}

HRESULT CQTSourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  for (;;) {
    Command command;
    if (CheckRequest(&command) && HandleCommand(command)) return S_FALSE;
    if (m_bParking.load()) {
      // A seek's stop comes next: a frame made now would be flushed unseen,
      // and would hold the seek up for as long as it takes to make.
      if (HandleCommand(GetRequestCommand())) return S_FALSE;
      continue;
    }

    // A refused buffer (the allocator decommitted while the filter stops)
    // never ends the loop by itself: the command that follows does.
    IMediaSample* sample = nullptr;
    while (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) {
      sample = nullptr;
      Sleep(1);
      if (CheckRequest(&command) && HandleCommand(command)) return S_FALSE;
    }

    HRESULT hr = FillBuffer(sample);
    if (hr == S_FALSE) {
      sample->Release();
      DeliverEndOfStream();
      return S_OK;
    }
    if (hr != S_OK) {
      sample->Release();
      DeliverEndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
      return hr;
    }

    hr = Deliver(sample);
    sample->Release();
    // Lets a seek to the last target through again; an untorn store, and not
    // under m_csFilter, which a seek holds while it waits for this thread.
    m_pQTFilter->m_rtLastSeekTarget.store(-1);
    if (hr != S_OK) return S_OK;
  }
}
