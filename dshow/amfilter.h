// Filters and pins.
//
// Locks: a filter has one state lock, m_pLock (for a source filter the
// CSource state lock), which guards its state, its pins' connections and
// media types. Pins share it. State changes hold it while they activate or
// deactivate the pins, and deactivation waits for worker threads; so a
// streaming thread (Receive, Deliver, FillBuffer) must never take it, and
// neither may anything a downstream filter calls from Receive: the lookups
// (pins, connection, type, clock, name) take small locks of their own,
// after m_pLock and held only while a field is copied.
//
// Pins share their filter's reference count: AddRef on a pin is AddRef on the
// filter, and the filter deletes its pins.
#pragma once

#include <atomic>
#include <mutex>
#include <new>

#include "dshow/allocator.h"
#include "dshow/combase.h"
#include "dshow/interfaces.h"
#include "dshow/mtype.h"
#include "platform/sync.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  // pLock is the filter's state lock (m_pLock), owned by the caller; it may
  // not be constructed yet (it is not used before the constructor returns).
  // The pins share it.
  CBaseFilter(const char* pName, IUnknown* pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  // IBaseFilter, IMediaFilter, IPersist, IAMovieSetup, IUnknown.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // The stream time now: clock time minus the start given to Run.
  // VFW_E_NO_CLOCK without a clock.
  virtual HRESULT StreamTime(REFERENCE_TIME& rtStream);
  // Changes whenever the set of pins changes (enumerators watch it).
  virtual LONG GetPinVersion();
  virtual int GetPinCount() = 0;
  // Pin n without a reference added, or null.
  virtual CBasePin* GetPin(int n) = 0;
  // Null: the filter has nothing to register.
  virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

  // IPersist
  HRESULT GetClassID(CLSID* pClsID) override;

  // IMediaFilter. Pause from stopped calls Active on each connected pin (if
  // one fails, the ones already active are made inactive again and the
  // failure returned); Stop from paused or running calls Inactive on each
  // connected pin and returns the first failure; Run from stopped pauses
  // first, then calls Run(tStart) on each connected pin.
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  // Reads the state without a lock: during a change, the state it leaves.
  HRESULT GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  // The clock is AddRef'ed; null removes it.
  HRESULT SetSyncSource(IReferenceClock* pClock) override;
  HRESULT GetSyncSource(IReferenceClock** pClock) override;

  // IBaseFilter. FindPin compares Id with each pin's QueryId.
  HRESULT EnumPins(IEnumPins** ppEnum) override;
  HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;
  HRESULT QueryFilterInfo(FILTER_INFO* pInfo) override;
  // The graph is kept without a reference (it holds the filter); its
  // IMediaEventSink likewise. A null graph leaves the graph.
  HRESULT JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
  HRESULT QueryVendorInfo(LPWSTR* pVendorInfo) override;

  // IAMovieSetup: GetSetupData through the filter mapper.
  HRESULT Register() override;
  HRESULT Unregister() override;

  // Sends an event to the graph's IMediaEventSink. E_NOTIMPL outside a graph.
  // Never takes the state lock (m_pLock): streaming threads call it.
  HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

  BOOL IsActive() const { return m_State != State_Stopped ? TRUE : FALSE; }
  BOOL IsStopped() const { return m_State == State_Stopped ? TRUE : FALSE; }
  FILTER_STATE State() const { return m_State; }
  IFilterGraph* GetFilterGraph() const { return m_pGraph; }
  CCritSec* pStateLock() const { return m_pLock; }
  void IncrementPinVersion() { ++m_PinVersion; }

 protected:
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  IReferenceClock* m_pClock = nullptr;  // AddRef'ed; m_csFields
  REFERENCE_TIME m_tStart = 0;          // the start given to Run; m_csFields
  CLSID m_clsid;
  CCritSec* m_pLock;
  WCHAR* m_pName = nullptr;  // given by JoinFilterGraph, owned; m_csFields
  // The clock, the run's start and the name, for readers that must not wait
  // for a state change (streaming threads). Taken after m_pLock, and around
  // nothing but the fields.
  CCritSec m_csFields;
  std::atomic<IFilterGraph*> m_pGraph{nullptr};
  std::atomic<IMediaEventSink*> m_pSink{nullptr};
  std::atomic<LONG> m_PinVersion{1};
};

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  // pName is copied. pLock is the filter's state lock (its m_pLock).
  CBasePin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  // IPin, IQualityControl, IUnknown.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // The filter's count.
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  // IPin.
  // Connect: a complete pmt is tried alone; otherwise this pin's types
  // (GetMediaType 0, 1, ...) are tried first, then the other pin's
  // enumerated types, each that matches a partial pmt. A type is agreed when
  // this pin's CheckMediaType accepts it and the other pin's
  // ReceiveConnection does; then CompleteConnect. VFW_E_NO_ACCEPTABLE_TYPES
  // when none works.
  HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
  HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pPin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
  HRESULT QueryPinInfo(PIN_INFO* pInfo) override;
  HRESULT QueryDirection(PIN_DIRECTION* pPinDir) override;
  // A CoTaskMemAlloc'ed copy of the pin's name.
  HRESULT QueryId(LPWSTR* Id) override;
  // S_OK when CheckMediaType accepts, else S_FALSE.
  HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
  HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
  HRESULT EndOfStream() override;
  // Records the segment.
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // IQualityControl. Notify: E_NOTIMPL unless a pin overrides it.
  HRESULT Notify(IBaseFilter* pSender, Quality q) override;
  HRESULT SetSink(IQualityControl* piqc) override;

  // Hooks for derived pins.
  // S_OK accepts; anything else refuses.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  // Stores the agreed type in m_mt.
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  // Direction check; output pins also find IMemInputPin.
  virtual HRESULT CheckConnect(IPin* pPin);
  // Undoes CheckConnect and whatever the connection set up.
  virtual HRESULT BreakConnect();
  // After both sides agreed; output pins negotiate the allocator here.
  virtual HRESULT CompleteConnect(IPin* pReceivePin);
  // Offered types: S_OK, VFW_S_NO_MORE_ITEMS past the last, E_INVALIDARG
  // below 0. Base: E_UNEXPECTED.
  virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
  virtual LONG GetMediaTypeVersion() { return m_TypeVersion; }
  void IncrementTypeVersion() { ++m_TypeVersion; }

  // Called by the filter under its lock, on connected pins only.
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() { return S_OK; }
  virtual HRESULT Run(REFERENCE_TIME /*tStart*/) { return S_OK; }

  BOOL IsConnected() const { return m_Connected != nullptr ? TRUE : FALSE; }
  BOOL IsStopped() const { return m_pFilter->IsStopped(); }
  IPin* GetConnected() const { return m_Connected; }
  const CMediaType& CurrentMediaType() const { return m_mt; }
  LPCWSTR Name() const { return m_pName; }
  CBaseFilter* Filter() const { return m_pFilter; }

  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }

 protected:
  WCHAR* m_pName;  // owned copy, fixed
  // AddRef'ed while connected; changes only while stopped, under m_pLock
  // and m_csConnection.
  IPin* m_Connected = nullptr;
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  std::atomic<bool> m_bRunTimeError{false};
  bool m_bCanReconnectWhenActive = false;
  CBaseFilter* m_pFilter;
  IQualityControl* m_pQSink = nullptr;  // not AddRef'ed
  std::atomic<LONG> m_TypeVersion{1};
  CMediaType m_mt;  // the connection's type; changes as m_Connected does
  // Held (after m_pLock) while a connection is made or broken, and alone by
  // ConnectedTo and ConnectionMediaType, which a downstream filter calls
  // from Receive while a Stop holds m_pLock and waits for that thread. A
  // connection changes only while stopped, so no worker waits on it.
  CCritSec m_csConnection;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = MAX_TIME;
  double m_dRate = 1.0;

 private:
  HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
  HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
  HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
  HRESULT DisconnectInternal();
};

// What the pin and media type enumerators share: the reference count, the
// owner they hold, a position in its list and the list's version when the
// position was taken (VFW_E_ENUM_OUT_OF_SYNC once it changed; Reset
// resyncs). Derived gives ListVersion(), Exists(position) and a constructor
// from the owner and the enumerator it is cloned from.
template <class Interface, const IID& kIid, class Derived, class Owner>
class CEnumPositions : public Interface {
 public:
  CEnumPositions(const CEnumPositions&) = delete;
  CEnumPositions& operator=(const CEnumPositions&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryOneInterface<Interface>(this, kIid, riid, ppv);
  }
  ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
  ULONG Release() override {
    const LONG left = --m_cRef;
    if (left == 0) delete static_cast<Derived*>(this);
    return static_cast<ULONG>(left > 0 ? left : 0);
  }

  // The owner is asked without our mutex held: it may take its own lock,
  // and a thread holding that lock may be enumerating.
  HRESULT Skip(ULONG count) override {
    int position = 0;
    if (!TakePosition(&position)) return VFW_E_ENUM_OUT_OF_SYNC;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < count; ++i, ++position) {
      if (!Self()->Exists(position)) {
        hr = S_FALSE;
        break;
      }
    }
    StorePosition(position);
    return hr;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_Version = Self()->ListVersion();
    m_Position = 0;
    return S_OK;
  }
  HRESULT Clone(Interface** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_Version != Self()->ListVersion()) {
      *ppEnum = nullptr;
      return VFW_E_ENUM_OUT_OF_SYNC;
    }
    *ppEnum = new (std::nothrow) Derived(m_pOwner, Self());
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
  }

 protected:
  // Holds the owner; starts at the beginning of its list as it is now, or
  // where `from` stands (whose lock its Clone holds).
  CEnumPositions(Owner* owner, LONG version, const CEnumPositions* from) : m_pOwner(owner), m_Version(version) {
    m_pOwner->AddRef();
    if (from) {
      m_Position = from->m_Position;
      m_Version = from->m_Version;
    }
  }
  ~CEnumPositions() { m_pOwner->Release(); }

  // Next's checks and where it starts: S_OK to go on, else what Next
  // returns.
  HRESULT BeginNext(const void* items, ULONG count, ULONG* pcFetched, int* position) {
    if (!items) return E_POINTER;
    if (!pcFetched && count != 1) return E_POINTER;
    if (pcFetched) *pcFetched = 0;
    return TakePosition(position) ? S_OK : VFW_E_ENUM_OUT_OF_SYNC;
  }
  // Next's end: where it stopped, and how many of `count` it fetched.
  HRESULT EndNext(int position, ULONG fetched, ULONG count, ULONG* pcFetched) {
    StorePosition(position);
    if (pcFetched) *pcFetched = fetched;
    return fetched == count ? S_OK : S_FALSE;
  }

  // Where a walk starts; false when the list changed since.
  bool TakePosition(int* position) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_Version != Self()->ListVersion()) return false;
    *position = m_Position;
    return true;
  }
  void StorePosition(int position) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_Position = position;
  }

  Owner* const m_pOwner;

 private:
  Derived* Self() { return static_cast<Derived*>(this); }

  std::atomic<LONG> m_cRef{1};
  std::mutex m_mutex;  // guards the position
  int m_Position = 0;
  LONG m_Version;
};

// Enumerates a filter's pins through GetPinCount/GetPin; holds the filter.
class CEnumPins final : public CEnumPositions<IEnumPins, IID_IEnumPins, CEnumPins, CBaseFilter> {
 public:
  CEnumPins(CBaseFilter* pFilter, const CEnumPins* pEnumPins);

  HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;

  LONG ListVersion() { return m_pOwner->GetPinVersion(); }
  bool Exists(int position) { return position < m_pOwner->GetPinCount(); }
};

// Enumerates a pin's GetMediaType list; holds the pin (and so its filter).
class CEnumMediaTypes final
    : public CEnumPositions<IEnumMediaTypes, IID_IEnumMediaTypes, CEnumMediaTypes, CBasePin> {
 public:
  CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pEnumMediaTypes);

  HRESULT Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;

  LONG ListVersion() { return m_pOwner->GetMediaTypeVersion(); }
  bool Exists(int position);
};

class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
  ~CBaseOutputPin() override;

  // Negotiates the allocator.
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  // Also finds the other pin's IMemInputPin (VFW_E_NO_TRANSPORT without).
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT BreakConnect() override;

  // The input pin's allocator if it has one and DecideBufferSize and
  // NotifyAllocator succeed with it, else a CMemAllocator of our own
  // (InitAllocator). The properties given to DecideBufferSize are the input
  // pin's requirements, alignment at least 1.
  virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
  // Sets the allocator's properties; pProperties holds the input pin's wishes.
  virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) = 0;
  virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);

  // Streaming-thread calls; no lock taken.
  // An empty sample from the negotiated allocator (VFW_E_NO_ALLOCATOR without).
  virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                    REFERENCE_TIME* pEndTime, DWORD dwFlags);
  // The connected pin's Receive (VFW_E_NOT_CONNECTED when not connected).
  virtual HRESULT Deliver(IMediaSample* pSample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

  // Commit and decommit the allocator.
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Output pins take no data: E_UNEXPECTED.
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // AddRef'ed while connected
  IMemInputPin* m_pInputPin = nullptr;    // AddRef'ed while connected
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  // Adds IMemInputPin.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMemInputPin.
  // Our own CMemAllocator, made on first request.
  HRESULT GetAllocator(IMemAllocator** ppAllocator) override;
  HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
  // E_NOTIMPL: no requirements.
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  // Base: CheckStreaming, and a changed sample type must pass CheckMediaType
  // (else a runtime error: end of stream, EC_ERRORABORT, VFW_E_INVALIDMEDIATYPE).
  HRESULT Receive(IMediaSample* pSample) override;
  // Receive for each sample until one does not give S_OK.
  HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
  HRESULT ReceiveCanBlock() override;

  // S_OK while streaming may go on: VFW_E_WRONG_STATE when stopped, S_FALSE
  // while flushing, VFW_E_RUNTIME_ERROR after a runtime error,
  // VFW_E_NOT_CONNECTED when not connected.
  virtual HRESULT CheckStreaming();

  HRESULT BeginFlush() override;
  // Also clears a runtime error.
  HRESULT EndFlush() override;
  // Decommits the allocator and clears flushing and runtime errors.
  HRESULT Inactive() override;
  HRESULT BreakConnect() override;

  BOOL IsFlushing() const { return m_bFlushing.load() ? TRUE : FALSE; }
  BOOL IsReadOnly() const { return m_bReadOnly; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // AddRef'ed; guarded by m_pLock
  std::atomic<bool> m_bFlushing{false};
  BOOL m_bReadOnly = FALSE;
};
