/*
 * Implements a source filter whose output pins produce samples on worker threads. The filter keeps
 * its pins in an array guarded by m_csPins; a pin enters it in its constructor and leaves it in
 * its destructor, and its one-based place there serves as its id text. Active starts a connected
 * pin's worker and takes it through Init and Pause, and Inactive winds it down, both under the
 * filter's state lock. ThreadProc answers commands and, on pause or run, enters
 * DoBufferProcessingLoop, which has FillBuffer fill buffers and delivers them downstream. A
 * command stays pending until Reply, so the two loops can hand one over.
 */
#include "dshow/source.h"

#include <new>

#include "platform/com.h"
#include "platform/com_ptr.h"
#include "platform/debug.h"
#include "platform/strings.h"

// --- CSource ------------------------------------------------------------------

CSource::CSource(const char* pName, IUnknown* lpunk, CLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid, phr) {}

CSource::CSource(const char* pName, IUnknown* lpunk, CLSID clsid)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid, nullptr) {}

CSource::~CSource() {
  // A pin's destructor takes itself out of the array (RemovePin), so always
  // delete the current last one.
  while (m_iPins > 0) {
    CSourceStream* last = m_paStreams[m_iPins - 1];
    // Taken out first, so GetPin cannot return a pin that is being destroyed. The pin's own
    // RemovePin call then finds nothing and gets S_FALSE.
    RemovePin(last);
    delete last;
  }
  delete[] m_paStreams;
}

int CSource::GetPinCount() {
  CAutoLock lock(&m_csPins);
  return m_iPins;
}

CBasePin* CSource::GetPin(int n) {
  CAutoLock lock(&m_csPins);
  if (n < 0 || n >= m_iPins) return nullptr;
  return m_paStreams[n];
}

HRESULT CSource::AddPin(CSourceStream* pStream) {
  CAutoLock lock(&m_csPins);
  // The larger array is filled before the old one is freed, so running out of memory leaves the
  // pin list as it was.
  auto* grown = new (std::nothrow) CSourceStream*[static_cast<size_t>(m_iPins) + 1];
  if (!grown) return E_OUTOFMEMORY;
  for (int i = 0; i < m_iPins; ++i) grown[i] = m_paStreams[i];
  grown[m_iPins] = pStream;
  delete[] m_paStreams;
  m_paStreams = grown;
  ++m_iPins;
  IncrementPinVersion();
  return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream) {
  CAutoLock lock(&m_csPins);
  for (int i = 0; i < m_iPins; ++i) {
    if (m_paStreams[i] != pStream) continue;
    // Shrinking in place never fails; the spare slot costs nothing.
    for (int j = i; j + 1 < m_iPins; ++j) m_paStreams[j] = m_paStreams[j + 1];
    --m_iPins;
    m_paStreams[m_iPins] = nullptr;
    IncrementPinVersion();
    return S_OK;
  }
  return S_FALSE;
}

// Zero-based place of the pin, or -1 when it is not in the array. Removing a pin moves the later
// ones down, so their numbers and ids change.
int CSource::FindPinNumber(IPin* iPin) {
  CAutoLock lock(&m_csPins);
  for (int i = 0; i < m_iPins; ++i) {
    if (static_cast<IPin*>(m_paStreams[i]) == iPin) return i;
  }
  return -1;
}

HRESULT CSource::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin) return E_POINTER;
  *ppPin = nullptr;
  if (!Id) return E_POINTER;
  // Decimal digits only, and no overflow: anything else names no pin.
  int64_t number = 0;
  if (!*Id) return VFW_E_NOT_FOUND;
  for (LPCWSTR c = Id; *c; ++c) {
    if (*c < u'0' || *c > u'9') return VFW_E_NOT_FOUND;
    number = number * 10 + (*c - u'0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    if (number > INT32_MAX) return VFW_E_NOT_FOUND;
  }
  // Ids count from 1: "2" gives index 1, while "0" gives -1, which GetPin turns into null.
  CBasePin* pin = GetPin(static_cast<int>(number) - 1);
  if (!pin) return VFW_E_NOT_FOUND;
  *ppPin = pin;
  pin->AddRef();
  return S_OK;
}

// --- CSourceStream ------------------------------------------------------------

CSourceStream::CSourceStream(const char* pObjectName, HRESULT* phr, CSource* ps, LPCWSTR pPinName)
    : CAMThread(phr), CBaseOutputPin(pObjectName, ps, ps->pStateLock(), phr, pPinName), m_pFilter(ps) {
  HRESULT hr = m_pFilter->AddPin(this);
  if (SUCCEEDED(hr) && pPinName && !Name()) hr = E_OUTOFMEMORY;
  if (phr) *phr = hr;
}

CSourceStream::~CSourceStream() {
  if (ThreadExists()) {
    // Only reached when the filter was not stopped: end the worker before
    // the pin goes.
    CallWorker(CMD_STOP);
    CallWorker(CMD_EXIT);
    Close();
  }
  m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  // A pin missing from the array gives 1 + -1 = 0, caught by the next test.
  const int number = 1 + m_pFilter->FindPinNumber(this);
  if (number < 1) return VFW_E_NOT_FOUND;
  char16_t digits[12];
  int length = 0;
  // Digits come out lowest first: 12 is stored as '2', '1', and the copy below reverses them.
  for (int n = number; n > 0; n /= 10) digits[length++] = static_cast<char16_t>(u'0' + n % 10);
  auto* text = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof(WCHAR) * (static_cast<size_t>(length) + 1)));
  if (!text) return E_OUTOFMEMORY;
  for (int i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
  text[length] = 0;
  *Id = text;
  return S_OK;
}

HRESULT CSourceStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (m_pFilter->IsActive()) return S_FALSE;
  // A source need not have every pin connected.
  if (!IsConnected()) return S_OK;
  // From here on, a failure to create or initialise the worker must undo this with the base
  // class's Inactive.
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  if (!Create()) {
    CBaseOutputPin::Inactive();
    return E_FAIL;
  }
  hr = Init();
  if (FAILED(hr)) {
    // The worker has given up after OnThreadCreate failed.
    Close();
    CBaseOutputPin::Inactive();
    return hr;
  }
  return Pause();
}

HRESULT CSourceStream::Inactive() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!IsConnected()) return S_OK;
  // Decommit first: the worker may be waiting for one of our own buffers.
  HRESULT hr = CBaseOutputPin::Inactive();
  if (FAILED(hr)) return hr;
  if (ThreadExists()) {
    // Stop has to precede Exit: inside the buffer loop CMD_EXIT gets E_UNEXPECTED and the worker
    // plays on.
    hr = Stop();
    if (FAILED(hr)) return hr;
    hr = Exit();
    if (FAILED(hr)) return hr;
    Close();
  }
  return S_OK;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  return GetMediaType(pMediaType);
}

HRESULT CSourceStream::GetMediaType(CMediaType* /*pMediaType*/) { return E_UNEXPECTED; }

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
  if (!pMediaType) return E_POINTER;
  CMediaType offered;
  if (FAILED(GetMediaType(&offered))) return E_FAIL;
  // Compares against the single type of the one-argument GetMediaType; a pin offering several
  // types has to override this too.
  return offered == *pMediaType ? S_OK : E_FAIL;
}

BOOL CSourceStream::CheckRequest(Command* pCom) {
  DWORD command = 0;
  if (!CAMThread::CheckRequest(&command)) return FALSE;
  if (pCom) *pCom = static_cast<Command>(command);
  return TRUE;
}

DWORD CSourceStream::ThreadProc() {
  // Nothing but CMD_INIT starts the worker.
  for (;;) {
    const Command command = GetRequestCommand();
    if (command == CMD_INIT) break;
    Reply(static_cast<DWORD>(E_UNEXPECTED));
  }
  const HRESULT created = OnThreadCreate();
  if (FAILED(created)) {
    // Cleanup runs before the reply, so it is finished when the caller learns of the failure.
    OnThreadDestroy();
    Reply(static_cast<DWORD>(created));
    return 1;
  }
  Reply(static_cast<DWORD>(S_OK));

  for (;;) {
    const Command command = GetRequestCommand();
    switch (command) {
      case CMD_EXIT:
        Reply(static_cast<DWORD>(S_OK));
        return FAILED(OnThreadDestroy()) ? 1 : 0;
      case CMD_PAUSE:
      case CMD_RUN:
        // Replies before playing, since the loop may run for the whole stream and would keep the
        // caller waiting.
        Reply(static_cast<DWORD>(S_OK));
        DoBufferProcessingLoop();
        break;
      case CMD_STOP:
        Reply(static_cast<DWORD>(S_OK));
        break;
      default:
        Reply(static_cast<DWORD>(E_NOTIMPL));
        break;
    }
  }
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  for (;;) {
    Command command;
    if (CheckRequest(&command)) {
      if (command == CMD_STOP) return S_FALSE;  // ThreadProc answers it
      Reply(static_cast<DWORD>(command == CMD_PAUSE || command == CMD_RUN ? S_OK : E_UNEXPECTED));
      continue;
    }
    if (ShouldPark()) {
      // The result can be dropped: without a Reply, CheckRequest sees the same command on the next
      // pass.
      GetRequest();  // waits for the command, left pending for the check above
      continue;
    }
    ComPtr<IMediaSample> sample;
    if (FAILED(GetDeliveryBuffer(sample.Out(), nullptr, nullptr, 0)) || !sample) {
      // Perhaps decommitted because we are stopping: the command will come.
      Sleep(1);
      continue;
    }
    HRESULT hr = FillBuffer(sample.Get());
    // S_FALSE ends the stream normally; any other value but S_OK also raises EC_ERRORABORT.
    // Downstream gets the end of stream either way, after the unused buffer is released.
    if (hr != S_OK) {
      sample.Reset();
      DeliverEndOfStream();
      if (hr == S_FALSE) return S_OK;  // the end of the stream
      m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
      return hr;
    }
    hr = Deliver(sample.Get());
    sample.Reset();
    OnDelivered();
    if (hr != S_OK) {
      // Downstream wants no more: the worker waits for the next command.
      vxqt::platform::DebugPrintf("%s: the downstream pin refused a sample (0x%08X); the stream waits for a seek\n",
                                  vxqt::platform::Utf16ToUtf8(Name() ? Name() : u"").c_str(), unsigned(hr));
      return S_OK;
    }
  }
}
