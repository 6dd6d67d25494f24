/*
 * Implements the DirectShow base classes for filters and pins: the filter's state changes, pin
 * connection, media type and allocator negotiation, and the enumerators over pins and types.
 * Connect walks candidate types through AgreeMediaType and TryMediaTypes to AttemptConnection,
 * which brings in the other pin's ReceiveConnection and then CompleteConnect, where an output pin
 * settles the allocator. Pause then activates the connected pins, which commits the output pins'
 * allocators, and samples flow from Deliver to the connected pin's Receive until Stop decommits
 * them. The state lock is taken before the small locks, and most failure paths undo their partial
 * work before returning.
 */
#include "dshow/amfilter.h"

#include <new>

#include "dshow/mapper.h"
#include "platform/com.h"
#include "platform/strings.h"

namespace {

// A CoTaskMemAlloc'ed copy of a zero-terminated UTF-16 string.
WCHAR* TaskStringCopy(LPCWSTR text) {
  // A null text is copied as an empty string, so a null result means out of memory and nothing
  // else; QueryId relies on this. For "abc" the length is 3, four characters are allocated and
  // copy[3] ends the string.
  const size_t length = text ? static_cast<size_t>(lstrlenW(text)) : 0;
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  if (length) std::memcpy(copy, text, length * sizeof(WCHAR));
  copy[length] = 0;
  return copy;
}

// A new[]'ed copy, for names kept by objects; null for a null text.
WCHAR* NewStringCopy(LPCWSTR text) {
  if (!text) return nullptr;
  const size_t length = static_cast<size_t>(lstrlenW(text));
  // A null result can mean a null text or a failed allocation, so callers test their own argument
  // to tell the two apart.
  auto* copy = new (std::nothrow) WCHAR[length + 1];
  if (!copy) return nullptr;
  std::memcpy(copy, text, length * sizeof(WCHAR));
  copy[length] = 0;
  return copy;
}

// Copies as much as fits and always terminates, so capacity must be at least 1. With capacity 4,
// "abcdef" becomes "abc": the loop stops at i = 3 because 3 + 1 is not below 4. A null source
// gives an empty string.
void CopyName(WCHAR* target, size_t capacity, LPCWSTR source) {
  size_t i = 0;
  if (source) {
    for (; i + 1 < capacity && source[i]; ++i) target[i] = source[i];
  }
  target[i] = 0;
}

// Exact, case-sensitive comparison in which null matches nothing, not even null. The last test
// catches prefixes: "In" against "Input" leaves the loop with the terminator on one side and 'p'
// on the other, so they differ.
bool SameText(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return false;
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

}  // namespace

// --- CBaseFilter --------------------------------------------------------------

CBaseFilter::CBaseFilter(const char* pName, IUnknown* pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr)
    : CUnknown(pName, pUnk, phr), m_clsid(clsid), m_pLock(pLock) {}

CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  // The clock is the only interface the filter holds a reference to; the graph and its sink are
  // weak and must not be released here.
  if (m_pClock) m_pClock->Release();
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // ppv is untyped, so the cast has to select the right base subobject before the pointer is
  // stored. CUnknown answers whatever is not listed here.
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
  if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Holding m_csFields across GetTime keeps SetSyncSource from releasing the clock in mid-call. With
// the clock at 50,000,000 and a start of 30,000,000 the result is 20,000,000, two seconds in 100
// ns units; before the start time it is negative. On failure rtStream is left untouched.
HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream) {
  CAutoLock lock(&m_csFields);
  if (!m_pClock) return VFW_E_NO_CLOCK;
  REFERENCE_TIME now = 0;
  const HRESULT hr = m_pClock->GetTime(&now);
  if (FAILED(hr)) return hr;
  rtStream = now - m_tStart;
  return S_OK;
}

LONG CBaseFilter::GetPinVersion() { return m_PinVersion; }

HRESULT CBaseFilter::GetClassID(CLSID* pClsID) {
  if (!pClsID) return E_POINTER;
  *pClsID = m_clsid;
  return S_OK;
}

// One pin's failure does not end the walk: the remaining pins are still made inactive and the
// filter still ends up stopped, with the first failure returned. m_State changes only after the
// walk, so IsStopped stays false while pins shut down.
HRESULT CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = S_OK;
  if (m_State != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (!pin) break;
      // Unconnected pins are skipped because they have no allocator, and the Inactive of the base
      // input and output pins would report that as an error.
      if (pin->IsConnected()) {
        const HRESULT hr = pin->Inactive();
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      }
    }
  }
  m_State = State_Stopped;
  return result;
}

// Only a stopped filter activates its pins. Going from running to paused changes m_State alone and
// makes no call on the pins.
HRESULT CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (!pin) break;
      if (!pin->IsConnected()) continue;
      const HRESULT hr = pin->Active();
      // The undo loop includes pin i itself, whose Active may have got part of the way. If pins 0
      // and 1 start and pin 2 fails, Inactive is called on 0, 1 and 2 and pin 2's error is
      // returned. m_State has not been touched yet, so it still says stopped.
      if (FAILED(hr)) {
        // Leave no pin half started: a stopped filter is not stopped again.
        for (int j = 0; j <= i; ++j) {
          CBasePin* started = GetPin(j);
          if (started && started->IsConnected()) started->Inactive();
        }
        return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  {
    // The start is stored before any pin is activated, so a streaming thread that asks for
    // StreamTime right away measures from the new start. A filter that is already running takes
    // the new start too, but its pins are not told.
    CAutoLock fields(&m_csFields);
    m_tStart = tStart;
  }
  if (m_State == State_Stopped) {
    // Pause takes m_pLock again on the same thread, so the lock must allow re-entry.
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pin = GetPin(i);
      if (!pin) break;
      if (pin->IsConnected()) {
        const HRESULT hr = pin->Run(tStart);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

// The timeout is ignored because Stop, Pause and Run finish their change before they return, which
// leaves nothing to wait for.
HRESULT CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(m_pLock);
  // The new reference is taken before the old one is dropped, so setting the current clock again
  // cannot destroy it in between.
  if (pClock) pClock->AddRef();
  IReferenceClock* old = nullptr;
  {
    CAutoLock fields(&m_csFields);
    old = m_pClock;
    m_pClock = pClock;
  }
  // Released outside m_csFields, since the last Release may run the clock's own cleanup and that
  // lock should cover only field access.
  if (old) old->Release();
  return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  if (!pClock) return E_POINTER;
  // The pointer is copied and AddRef'ed under one lock; otherwise SetSyncSource could release the
  // clock between the two steps. Without a clock the caller gets S_OK and null.
  CAutoLock lock(&m_csFields);
  *pClock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

// A new enumerator starts with a count of one, and that reference becomes the caller's, so no
// AddRef is needed here.
HRESULT CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumPins(this, nullptr);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  if (!ppPin) return E_POINTER;
  *ppPin = nullptr;
  if (!Id) return E_POINTER;
  // Not m_pLock: GetPinCount and GetPin guard the pins themselves.
  const int count = GetPinCount();
  // The first match wins when names repeat, and a pin whose QueryId fails is passed over. A pin
  // without a name has the empty string as its id.
  for (int i = 0; i < count; ++i) {
    CBasePin* pin = GetPin(i);
    if (!pin) break;
    LPWSTR pinId = nullptr;
    if (SUCCEEDED(pin->QueryId(&pinId))) {
      const bool match = SameText(pinId, Id);
      CoTaskMemFree(pinId);
      if (match) {
        *ppPin = pin;
        pin->AddRef();
        return S_OK;
      }
    }
  }
  return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  // Keeps JoinFilterGraph from deleting the name while it is copied. The name is cut to fit
  // achName and is empty before the filter has been given one; the caller must release pGraph.
  CAutoLock lock(&m_csFields);
  CopyName(pInfo->achName, MAX_FILTER_NAME, m_pName);
  pInfo->pGraph = m_pGraph;
  if (pInfo->pGraph) pInfo->pGraph->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  IMediaEventSink* sink = nullptr;
  // The graph is queried and the name copied before m_csFields is taken, so outside code and
  // allocation never run under the lock that streaming threads use.
  if (pGraph && SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))) && sink) {
    // Weak, like the graph pointer: the graph outlives its membership.
    sink->Release();
  } else {
    sink = nullptr;
  }
  WCHAR* name = pName ? NewStringCopy(pName) : nullptr;
  CAutoLock fields(&m_csFields);
  m_pGraph = pGraph;
  m_pSink = sink;
  // Must stay under m_csFields, because QueryFilterInfo reads this buffer under the same lock.
  delete[] m_pName;
  m_pName = name;
  // Running out of memory loses only the name: the graph and sink are already set, so the filter
  // has joined even though an error is returned.
  return pName && !name ? E_OUTOFMEMORY : S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (pVendorInfo) *pVendorInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  // Loads the atomic once, so the null test and the call use the same pointer even if
  // JoinFilterGraph changes m_pSink meanwhile.
  IMediaEventSink* sink = m_pSink;
  if (!sink) return E_NOTIMPL;
  // EC_COMPLETE names the filter that completed, as the graph counts them.
  if (EventCode == EC_COMPLETE && EventParam2 == 0)
    EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  return sink->Notify(EventCode, EventParam1, EventParam2);
}

namespace {

// Registers (or unregisters) a filter's setup data through the filter
// mapper; S_FALSE for a filter without any.
HRESULT RegisterSetup(const AMOVIESETUP_FILTER* setup, BOOL bRegister) {
  if (!setup) return S_FALSE;
  vxqt::dshow::RegisterFilterMapper();
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) return hr;
  hr = AMovieSetupRegisterFilter2(setup, mapper, bRegister);
  mapper->Release();
  return hr;
}

}  // namespace

HRESULT CBaseFilter::Register() { return RegisterSetup(GetSetupData(), TRUE); }

HRESULT CBaseFilter::Unregister() { return RegisterSetup(GetSetupData(), FALSE); }

// --- CBasePin -----------------------------------------------------------------

CBasePin::CBasePin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr, phr), m_pName(NewStringCopy(pName)), m_dir(dir), m_pLock(pLock),
      m_pFilter(pFilter) {
  // A null pName is allowed and leaves the pin nameless; only a failed copy counts as an error.
  // *phr is written only then, so an earlier failure stored there survives.
  if (pName && !m_pName && phr) *phr = E_OUTOFMEMORY;
}

// BreakConnect is not called here, since a virtual call from this destructor no longer reaches the
// derived class. Derived pins therefore have to release what they hold in their own destructors,
// as the output and input pins do.
CBasePin::~CBasePin() {
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  delete[] m_pName;
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// m_cRef is only a tally for this pin; the filter's count decides its lifetime, and that is the
// value returned.
ULONG CBasePin::NonDelegatingAddRef() {
  ++m_cRef;
  return m_pFilter->AddRef();
}

// The tally goes down first because the filter's Release may delete the filter and this pin with
// it; no member may be touched afterwards.
ULONG CBasePin::NonDelegatingRelease() {
  --m_cRef;
  return m_pFilter->Release();
}

// Both locks are held for the whole negotiation, including the calls into the other pin. Code
// reached from there on another thread must not wait for them.
HRESULT CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  if (!pReceivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  CAutoLock connection(&m_csConnection);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  if (pmt) {
    HRESULT hr = S_OK;
    const CMediaType wanted(*pmt, &hr);
    if (FAILED(hr)) return hr;
    return AgreeMediaType(pReceivePin, &wanted);
  }
  return AgreeMediaType(pReceivePin, nullptr);
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  // A complete type gets one attempt and no enumeration. A partial one serves as a filter on both
  // lists below, and a null one lets every listed type through.
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

  // Ours first, then theirs. A failure that is not a refused type (an
  // allocator that cannot be agreed, say) is the more useful answer.
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int pass = 0; pass < 2; ++pass) {
    IEnumMediaTypes* types = nullptr;
    const HRESULT hr = pass == 0 ? EnumMediaTypes(&types) : pReceivePin->EnumMediaTypes(&types);
    if (FAILED(hr) || !types) continue;
    const HRESULT tried = TryMediaTypes(pReceivePin, pmt, types);
    types->Release();
    if (SUCCEEDED(tried)) return S_OK;
    // The first telling failure is kept. If our own types end in VFW_E_NO_TRANSPORT and the other
    // pin's in VFW_E_NO_ACCEPTABLE_TYPES, the caller sees VFW_E_NO_TRANSPORT.
    if (tried != VFW_E_NO_ACCEPTABLE_TYPES && failure == VFW_E_NO_ACCEPTABLE_TYPES) failure = tried;
  }
  return failure;
}

// Attempts each type in turn until one connects. Any answer other than one fetched item ends the
// walk, including an enumerator that has gone out of sync.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  pEnum->Reset();
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* next = nullptr;
    ULONG fetched = 0;
    if (pEnum->Next(1, &next, &fetched) != S_OK || fetched != 1 || !next) {
      DeleteMediaType(next);
      return failure;
    }
    HRESULT hr = S_OK;
    // The candidate is a copy of its own, so the enumerated structure can be freed before the
    // attempt and on every path after it.
    const CMediaType candidate(*next, &hr);
    DeleteMediaType(next);
    if (FAILED(hr)) return hr;
    if (pmt && !candidate.MatchesPartial(pmt)) continue;
    hr = AttemptConnection(pReceivePin, &candidate);
    if (SUCCEEDED(hr)) return S_OK;
    // A refused type is expected and not recorded. If type 0 is refused, type 1 fails over its
    // allocator and type 2 is refused, the allocator error from type 1 is returned.
    if (hr != VFW_E_TYPE_NOT_ACCEPTED && failure == VFW_E_NO_ACCEPTABLE_TYPES) failure = hr;
  }
}

// Makes one complete attempt with one type. A failure rolls everything back, so the next candidate
// begins unconnected; CheckConnect therefore runs again each time, as BreakConnect drops the
// IMemInputPin an output pin found.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  if (hr == S_OK) {
    // Set before the type is stored and the other pin is called, so IsConnected and GetConnected
    // already answer inside those hooks.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
      hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr)) return hr;
        // The other pin already considers itself connected at this point and must be told to let
        // go; our own side is undone below.
        pReceivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    // S_FALSE, E_FAIL and E_INVALIDARG from CheckMediaType all count as a plain refusal, which
    // TryMediaTypes does not record. Other errors, such as E_OUTOFMEMORY, pass through unchanged.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

// The accepting half of a connection, called by the other pin from its AttemptConnection. It goes
// through the same hooks in the same order but does not call back to have the connection accepted,
// and it undoes its own side on failure.
HRESULT CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  if (!pConnector || !pmt) return E_POINTER;
  CAutoLock lock(m_pLock);
  CAutoLock connection(&m_csConnection);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  HRESULT copied = S_OK;
  const CMediaType type(*pmt, &copied);
  if (FAILED(copied)) {
    BreakConnect();
    return copied;
  }
  hr = CheckMediaType(&type);
  if (hr != S_OK) {
    BreakConnect();
    // The same mapping as in AttemptConnection, so the connecting pin sees VFW_E_TYPE_NOT_ACCEPTED
    // and moves on to its next type.
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) hr = VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
  }
  m_Connected = pConnector;
  m_Connected->AddRef();
  hr = SetMediaType(&type);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

// The caller holds m_pLock and m_csConnection. BreakConnect comes first: if it fails, the pin
// stays connected and a later call can try again. Only this side is undone; the other pin needs
// its own Disconnect.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  const HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

HRESULT CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  CAutoLock connection(&m_csConnection);
  // Unlike Connect, this does not consult m_bCanReconnectWhenActive: an active filter always
  // refuses.
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

HRESULT CBasePin::ConnectedTo(IPin** pPin) {
  if (!pPin) return E_POINTER;
  CAutoLock connection(&m_csConnection);
  *pPin = m_Connected;
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  // Done while m_csConnection is held, so a disconnect cannot drop the pin before the caller has
  // its reference.
  m_Connected->AddRef();
  return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CAutoLock connection(&m_csConnection);
  if (!m_Connected) {
    *pmt = AM_MEDIA_TYPE{};
    return VFW_E_NOT_CONNECTED;
  }
  // The caller receives its own copy, format block included, and has to free it.
  return CopyMediaType(pmt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  pInfo->pFilter = m_pFilter;
  // This reference belongs to the caller, who must release pFilter.
  if (m_pFilter) m_pFilter->AddRef();
  CopyName(pInfo->achName, MAX_PIN_NAME, m_pName);
  pInfo->dir = m_dir;
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  if (!pPinDir) return E_POINTER;
  *pPinDir = m_dir;
  return S_OK;
}

HRESULT CBasePin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  *Id = TaskStringCopy(m_pName);
  return *Id ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  HRESULT hr = S_OK;
  const CMediaType type(*pmt, &hr);
  if (FAILED(hr)) return hr;
  hr = CheckMediaType(&type);
  // Every refusal becomes S_FALSE, even when CheckMediaType returned an error code. Only a null
  // argument or a failed copy is reported as a failure.
  return hr == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/) { return E_NOTIMPL; }

HRESULT CBasePin::EndOfStream() { return S_OK; }

// Arrives in the stream with the samples, so it takes no lock; waiting for m_pLock could block a
// Stop that is waiting for the streaming thread.
HRESULT CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) { return E_NOTIMPL; }

HRESULT CBasePin::SetSink(IQualityControl* piqc) {
  CAutoLock lock(m_pLock);
  m_pQSink = piqc;
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
  if (!pmt) return E_POINTER;
  return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
  PIN_DIRECTION other = PINDIR_INPUT;
  const HRESULT hr = pPin->QueryDirection(&other);
  if (FAILED(hr)) return hr;
  // Two pins can connect only if they face opposite ways; output to output, for example, gives
  // VFW_E_INVALID_DIRECTION.
  return other == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/) { return S_OK; }

// The enumerator stops at anything but S_OK, so a pin that does not override this offers no types
// and Connect depends on the other pin's list.
HRESULT CBasePin::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/) { return E_UNEXPECTED; }

// --- CEnumPins ----------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* pFilter, const CEnumPins* pEnumPins)
    : CEnumPositions(pFilter, pFilter->GetPinVersion(), pEnumPins) {}

// Works on a local position so the filter is asked without the enumerator's mutex held. With three
// pins, position 2 and cPins 2, it fetches one pin, stores position 3 and returns S_FALSE. The
// caller must release each pin.
HRESULT CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  int position = 0;
  if (HRESULT hr = BeginNext(ppPins, cPins, pcFetched, &position); hr != S_OK) return hr;
  ULONG fetched = 0;
  while (fetched < cPins) {
    // The count is read again at each step, since the version is checked only once, in BeginNext.
    CBasePin* pin = position < m_pOwner->GetPinCount() ? m_pOwner->GetPin(position) : nullptr;
    if (!pin) break;
    ++position;
    ppPins[fetched] = pin;
    pin->AddRef();
    ++fetched;
  }
  return EndNext(position, fetched, cPins, pcFetched);
}

// --- CEnumMediaTypes ----------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pEnumMediaTypes)
    : CEnumPositions(pPin, pPin->GetMediaTypeVersion(), pEnumMediaTypes) {}

// A type list has no count to compare with, so the only test is to ask for the type and discard
// it.
bool CEnumMediaTypes::Exists(int position) {
  CMediaType type;
  return m_pOwner->GetMediaType(position, &type) == S_OK;
}

HRESULT CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
  int position = 0;
  if (HRESULT hr = BeginNext(ppMediaTypes, cMediaTypes, pcFetched, &position); hr != S_OK) return hr;
  ULONG fetched = 0;
  while (fetched < cMediaTypes) {
    CMediaType type;
    if (m_pOwner->GetMediaType(position, &type) != S_OK) break;
    AM_MEDIA_TYPE* copy = CreateMediaType(&type);
    if (!copy) {
      // With nothing fetched, the stored position stays put and a later call retries the same
      // type. With some fetched, those are handed over with S_FALSE and the next call resumes at
      // the type that failed.
      if (fetched == 0) return E_OUTOFMEMORY;
      break;
    }
    ++position;
    // Each structure now belongs to the caller, who frees it with DeleteMediaType.
    ppMediaTypes[fetched++] = copy;
  }
  return EndNext(position, fetched, cMediaTypes, pcFetched);
}

// --- CBaseOutputPin -----------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) m_pAllocator->Release();
  if (m_pInputPin) m_pInputPin->Release();
}

// Depends on CheckConnect having set m_pInputPin. DecideAllocator clears its output without
// releasing it, so m_pAllocator must be null on entry, as a successful BreakConnect leaves it.
HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  // Drops the pointer from any earlier check so that its reference is not lost when the query
  // overwrites it.
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    return VFW_E_NO_TRANSPORT;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    // A failed Decommit returns with both pointers still held, which makes DisconnectInternal keep
    // the connection.
    const HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
  HRESULT hr = S_OK;
  auto* allocator = new (std::nothrow) CMemAllocator("CBaseOutputPin allocator", nullptr, &hr);
  if (!allocator) return E_OUTOFMEMORY;
  // This temporary reference keeps the object alive across the query. On success the caller's
  // reference is the one left after the release below; on failure that release destroys the
  // allocator.
  allocator->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAlloc));
  allocator->NonDelegatingRelease();
  return hr;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  if (!pPin || !ppAlloc) return E_POINTER;
  *ppAlloc = nullptr;
  ALLOCATOR_PROPERTIES props{};
  // The result is ignored on purpose: a pin without requirements, like CBaseInputPin with its
  // E_NOTIMPL, leaves the zeros in place, which DecideBufferSize sees as no wishes.
  pPin->GetAllocatorRequirements(&props);
  if (props.cbAlign == 0) props.cbAlign = 1;

  // Sizes the allocator `got` gave and tells the input pin; S_OK, or the
  // failure with the allocator let go.
  auto tryAllocator = [&](HRESULT got) {
    HRESULT hr = got;
    if (SUCCEEDED(hr) && *ppAlloc) {
      // A fresh copy for each allocator, since DecideBufferSize may change it and the second try
      // must start from the input pin's own wishes.
      ALLOCATOR_PROPERTIES request = props;
      hr = DecideBufferSize(*ppAlloc, &request);
      // The input pin is told only after the sizes are settled. FALSE says the samples are not
      // read-only.
      if (SUCCEEDED(hr)) hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
    if (*ppAlloc) {
      (*ppAlloc)->Release();
      *ppAlloc = nullptr;
    }
    return hr;
  };
  // The argument is evaluated first, so *ppAlloc is already filled when the lambda reads it. Our
  // own allocator is created only if the input pin's does not work out, and the result of that
  // second try is then final.
  if (tryAllocator(pPin->GetAllocator(ppAlloc)) == S_OK) return S_OK;
  return tryAllocator(InitAllocator(ppAlloc));
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  if (!ppSample) return E_POINTER;
  *ppSample = nullptr;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  // GetBuffer can wait for a free sample. Decommit, called by Inactive, makes such a wait fail,
  // which lets the streaming thread end.
  return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  // Receive's result is passed on as it is. S_FALSE, which CheckStreaming gives during a flush, is
  // a success code, so callers must compare with S_OK rather than use SUCCEEDED.
  return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  // Stream control goes through the connected IPin, while samples go through IMemInputPin.
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(tStart, tStop, dRate);
}

HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  // Until the allocator is committed, GetBuffer hands out no samples, so this has to happen before
  // the streaming thread asks for one.
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
HRESULT CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
HRESULT CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

// --- CBaseInputPin ------------------------------------------------------------

CBaseInputPin::CBaseInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  if (!ppAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // An allocator already held, including one set by NotifyAllocator, is handed out again instead
  // of creating another.
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto* allocator = new (std::nothrow) CMemAllocator("CBaseInputPin allocator", nullptr, &hr);
    if (!allocator) {
      *ppAllocator = nullptr;
      return E_OUTOFMEMORY;
    }
    allocator->NonDelegatingAddRef();
    hr = allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
    allocator->NonDelegatingRelease();
    if (FAILED(hr)) {
      m_pAllocator = nullptr;
      *ppAllocator = nullptr;
      return hr;
    }
  }
  *ppAllocator = m_pAllocator;
  // One reference stays with m_pAllocator and this second one goes to the caller.
  m_pAllocator->AddRef();
  return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  if (!pAllocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // AddRef comes before the old Release because both are often the same object: DecideAllocator
  // first offers back the allocator that GetAllocator gave out.
  pAllocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = pAllocator;
  m_bReadOnly = bReadOnly;
  return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/) { return E_NOTIMPL; }

// The first reason that applies wins, so a flush hides a pending runtime error. S_FALSE is a
// success code; callers must test for S_OK.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

// Derived pins can call this first and go on only with S_OK. A changed type is only checked here,
// not stored: m_mt keeps the type agreed at connection.
HRESULT CBaseInputPin::Receive(IMediaSample* pSample) {
  if (!pSample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  AM_MEDIA_TYPE* changed = nullptr;
  if (pSample->GetMediaType(&changed) == S_OK && changed) {
    HRESULT copied = S_OK;
    const CMediaType type(*changed, &copied);
    DeleteMediaType(changed);
    hr = SUCCEEDED(copied) ? CheckMediaType(&type) : copied;
    if (hr != S_OK) {
      // Set before anything else, so later samples are turned away by CheckStreaming until
      // EndFlush or Inactive clears the flag.
      m_bRunTimeError = true;
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
  if (!pSamples || !nSamplesProcessed) return E_POINTER;
  HRESULT hr = S_OK;
  *nSamplesProcessed = 0;
  while (nSamples-- > 0) {
    // The processed count doubles as the index. If the third of five samples gives S_FALSE, the
    // count is 2 and S_FALSE is returned; with no samples the result is S_OK and 0.
    hr = Receive(pSamples[*nSamplesProcessed]);
    if (hr != S_OK) break;
    ++*nSamplesProcessed;
  }
  return hr;
}

// S_OK means yes here: callers must expect Receive to block.
HRESULT CBaseInputPin::ReceiveCanBlock() { return S_OK; }

HRESULT CBaseInputPin::BeginFlush() {
  // Takes no lock, so a flush can cut in while Receive runs on another thread; the atomic flag
  // turns away the samples that follow.
  m_bFlushing = true;
  return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
  m_bFlushing = false;
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  m_bFlushing = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

HRESULT CBaseInputPin::BreakConnect() {
  // Taken again when ReceiveConnection or Disconnect already holds it, so this too needs a lock
  // that allows re-entry. Once the allocator is dropped, the next GetAllocator creates a new one.
  CAutoLock lock(m_pLock);
  if (m_pAllocator) {
    const HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}
