/*
 * Keeps a set of filters, connects their pins, moves them together between stopped, paused and
 * running, and merges the sinks' end reports into one completion event. State changes hold
 * m_stateMutex and call the filters downstream first. Notify takes only m_eventMutex, so a filter
 * can report while a state change is calling it; where both locks are held, m_stateMutex is taken
 * first. Stream time is clock time less m_tStart, which Run moves forward by the length of a
 * pause. Leaving the stopped state fixes which sinks must report before the graph completes.
 */
#include "host/graph/graph.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <new>

#include "host/graph/clock.h"
#include "platform/com.h"

namespace vxqt::host {

// The pointers from Next arrive with a reference that the ComPtr takes over. A filter that cannot
// enumerate its pins gives an empty list.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter) {
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> e;
  if (FAILED(filter->EnumPins(e.Out())) || !e) return pins;
  for (;;) {
    IPin* pin = nullptr;
    ULONG got = 0;
    if (e->Next(1, &pin, &got) != S_OK || got != 1 || !pin) break;
    pins.emplace_back(pin);
  }
  return pins;
}

namespace {

// The filter a pin belongs to, or none.
ComPtr<IBaseFilter> FilterOf(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return {};
  // QueryPinInfo hands out the filter with a reference, which the returned ComPtr takes over.
  return ComPtr<IBaseFilter>(info.pFilter);
}

bool IsDirection(IPin* pin, PIN_DIRECTION dir) {
  PIN_DIRECTION d{};
  return SUCCEEDED(pin->QueryDirection(&d)) && d == dir;
}

class FilterEnumerator final : public IEnumFilters {
 public:
  // Works on a copy of the list with references of its own, so filters added or removed later do
  // not disturb an enumeration under way.
  explicit FilterEnumerator(std::vector<IBaseFilter*> filters, size_t position = 0)
      : m_filters(std::move(filters)), m_position(position) {
    for (IBaseFilter* f : m_filters) f->AddRef();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryOneInterface<IEnumFilters>(this, IID_IEnumFilters, riid, ppv);
  }
  ULONG AddRef() override { return ++m_cRef; }
  ULONG Release() override {
    ULONG n = --m_cRef;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) override {
    if (!ppFilter) return E_POINTER;
    // For a single filter the return code already says whether one came; for more, the caller
    // needs the count.
    if (cFilters > 1 && !pcFetched) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    ULONG n = 0;
    while (n < cFilters && m_position < m_filters.size()) {
      ppFilter[n] = m_filters[m_position++];
      ppFilter[n]->AddRef();
      ++n;
    }
    if (pcFetched) *pcFetched = n;
    // Asking for 3 with 2 left stores 2, reports 2 and returns S_FALSE.
    return n == cFilters ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG cFilters) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The position never passes the end, so this subtraction cannot wrap. Skip(5) with 2 left
    // moves to the end and returns S_FALSE.
    size_t left = m_filters.size() - m_position;
    m_position += std::min<size_t>(left, cFilters);
    return cFilters <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_position = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumFilters** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    *ppEnum = new (std::nothrow) FilterEnumerator(m_filters, m_position);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~FilterEnumerator() {
    for (IBaseFilter* f : m_filters) f->Release();
  }
  std::atomic<ULONG> m_cRef{1};
  std::vector<IBaseFilter*> m_filters;  // AddRef'ed
  std::mutex m_mutex;                   // guards m_position
  size_t m_position;
};

// Asks every filter in turn; the first failure, else S_OK.
template <class Call>
HRESULT CallEach(const std::vector<IBaseFilter*>& filters, Call call) {
  // A failure does not end the round, so the filters after it are still told. Success codes other
  // than S_OK are not passed on.
  HRESULT result = S_OK;
  for (IBaseFilter* f : filters) {
    HRESULT hr = call(f);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

}  // namespace

ComPtr<FilterGraph> FilterGraph::Create() { return ComPtr<FilterGraph>(new (std::nothrow) FilterGraph()); }

// The new clock's first reference belongs to m_pOwnClock and the added one to m_pClock, so the two
// are released separately even while they are the same clock.
FilterGraph::FilterGraph() : m_pOwnClock(new ReferenceClock()), m_pClock(m_pOwnClock) { m_pClock->AddRef(); }

FilterGraph::~FilterGraph() {
  // Stop locks m_stateMutex itself, so it has to come before the lock below.
  Stop();
  std::lock_guard<std::mutex> lock(m_stateMutex);
  // The pins of all filters are disconnected before the first filter is released, so no pin is
  // left connected to a filter that is already gone.
  for (Entry& e : m_filters)
    for (const ComPtr<IPin>& p : PinsOf(e.filter)) p->Disconnect();
  for (Entry& e : m_filters) {
    e.filter->SetSyncSource(nullptr);
    e.filter->JoinFilterGraph(nullptr, nullptr);
    e.filter->Release();
  }
  m_filters.clear();
  m_pClock->Release();
  m_pOwnClock->Release();
}

HRESULT FilterGraph::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // IUnknown is answered through one fixed base, since COM identity needs the same pointer each
  // time.
  if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
    *ppv = static_cast<IFilterGraph*>(this);
  } else if (riid == IID_IMediaEventSink) {
    *ppv = static_cast<IMediaEventSink*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG FilterGraph::AddRef() { return ++m_cRef; }

ULONG FilterGraph::Release() {
  ULONG n = --m_cRef;
  if (n == 0) delete this;
  return n;
}

// Takes no lock: the caller holds m_stateMutex. The same goes for PinInGraph.
bool FilterGraph::Contains(IBaseFilter* filter) {
  return std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.filter == filter; });
}

bool FilterGraph::PinInGraph(IPin* pin) {
  ComPtr<IBaseFilter> f = FilterOf(pin);
  return f && Contains(f.Get());
}

HRESULT FilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName) {
  if (!pFilter) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  if (Contains(pFilter)) return VFW_E_ALREADY_CONNECTED;  // DirectShow's answer for a filter added twice
  try {
    const std::u16string base = pName ? std::u16string(pName) : u"filter";
    auto taken = [&](const std::u16string& n) {
      return std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.name == n; });
    };
    std::u16string name = base;
    // A missing name is numbered at once, a given one only when taken: a second "Tee" becomes "Tee
    // 0001", a third "Tee 0002". Each try starts from the base again, so numbers do not pile up.
    for (int i = 1; !pName || taken(name); ++i) {
      char digits[16];
      std::snprintf(digits, sizeof digits, " %04d", i);
      name = base;
      for (const char* c = digits; *c; ++c) name.push_back(static_cast<char16_t>(*c));
      if (!taken(name)) break;
    }
    // Stored before the filter joins, so running out of memory is found before the filter is told
    // anything, and the name it is passed is the stored one. The reference is added only after
    // joining, so taking the entry back needs no release.
    m_filters.push_back({pFilter, name});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = pFilter->JoinFilterGraph(this, m_filters.back().name.c_str());
  if (FAILED(hr)) {
    m_filters.pop_back();
    return hr;
  }
  pFilter->AddRef();
  pFilter->SetSyncSource(m_pClock);
  return S_OK;
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* pFilter) {
  if (!pFilter) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.filter == pFilter; });
  if (it == m_filters.end()) return VFW_E_NOT_FOUND;
  for (const ComPtr<IPin>& p : PinsOf(pFilter)) {
    ComPtr<IPin> other;
    // Disconnect on a pin clears that pin's end only, so the peer is disconnected too.
    if (SUCCEEDED(p->ConnectedTo(other.Out())) && other) other->Disconnect();
    p->Disconnect();
  }
  pFilter->SetSyncSource(nullptr);
  pFilter->JoinFilterGraph(nullptr, nullptr);
  m_filters.erase(it);
  // This may be the last reference, so the filter is not touched after it.
  pFilter->Release();
  return S_OK;
}

HRESULT FilterGraph::EnumFilters(IEnumFilters** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_stateMutex);
  std::vector<IBaseFilter*> filters;
  for (const Entry& e : m_filters) filters.push_back(e.filter);
  *ppEnum = new (std::nothrow) FilterEnumerator(std::move(filters));
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT FilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) {
  if (!ppFilter) return E_POINTER;
  *ppFilter = nullptr;
  if (!pName) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_stateMutex);
  for (const Entry& e : m_filters) {
    if (e.name == pName) {
      *ppFilter = e.filter;
      e.filter->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

HRESULT FilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) {
  if (!ppinOut || !ppinIn) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  // Membership comes first, so a pin of a foreign filter gives VFW_E_NOT_IN_GRAPH whatever its
  // direction.
  if (!PinInGraph(ppinOut) || !PinInGraph(ppinIn)) return VFW_E_NOT_IN_GRAPH;
  if (!IsDirection(ppinOut, PINDIR_OUTPUT) || !IsDirection(ppinIn, PINDIR_INPUT)) return VFW_E_INVALID_DIRECTION;
  return ppinOut->Connect(ppinIn, pmt);
}

HRESULT FilterGraph::Reconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  ComPtr<IPin> other;
  if (FAILED(ppin->ConnectedTo(other.Out())) || !other) return VFW_E_NOT_CONNECTED;
  AM_MEDIA_TYPE mt{};
  // The type is read while the connection still exists, as disconnecting would lose it.
  HRESULT hr = ppin->ConnectionMediaType(&mt);
  if (SUCCEEDED(hr)) {
    // Connect is called on the output pin, so the ends are sorted out whichever one the caller
    // gave.
    IPin* out = IsDirection(ppin, PINDIR_OUTPUT) ? ppin : other.Get();
    IPin* in = out == ppin ? other.Get() : ppin;
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      if (m_state != State_Stopped) {
        hr = VFW_E_NOT_STOPPED;
      } else {
        out->Disconnect();
        in->Disconnect();
        // When this fails, both pins stay disconnected; the old connection is not restored.
        hr = out->Connect(in, &mt);
      }
    }
    // The format block and pUnk belong to the caller of ConnectionMediaType, so they are freed
    // here also when the graph was not stopped.
    CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk) mt.pUnk->Release();
  }
  return hr;
}

HRESULT FilterGraph::Disconnect(IPin* ppin) {
  if (!ppin) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  return ppin->Disconnect();
}

HRESULT FilterGraph::SetDefaultSyncSource() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  HRESULT result = S_OK;
  for (const Entry& e : m_filters) {
    // This is the clock in use, which after SetSyncSource may be the caller's and not the graph's
    // own.
    HRESULT hr = e.filter->SetSyncSource(m_pClock);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT FilterGraph::SetSyncSource(IReferenceClock* clock) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  IReferenceClock* next = clock ? clock : m_pOwnClock;
  // Added before the old one is released: if both are the same clock, the other order could
  // destroy it.
  next->AddRef();
  m_pClock->Release();
  m_pClock = next;
  HRESULT result = S_OK;
  for (const Entry& e : m_filters) {
    HRESULT hr = e.filter->SetSyncSource(m_pClock);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// The caller gets a reference of its own and has to release it.
IReferenceClock* FilterGraph::Clock() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_pClock->AddRef();
  return m_pClock;
}

// Takes no lock, so that methods already holding m_stateMutex can call it. A clock that fails is
// replaced by the system clock for this reading.
REFERENCE_TIME FilterGraph::ClockTime() {
  REFERENCE_TIME t = 0;
  if (FAILED(m_pClock->GetTime(&t))) t = ReferenceClock::Now();
  return t;
}

REFERENCE_TIME FilterGraph::StreamTime() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  // With m_tStart 1000, a clock at 1500 gives 500. After a pause at 1600 the answer stays 600
  // until the next run.
  if (m_state == State_Running) return ClockTime() - m_tStart;
  if (m_state == State_Paused && m_bHasRun) return m_tPausedAt - m_tStart;
  return 0;
}

HRESULT FilterGraph::SetPausedStreamTime(REFERENCE_TIME t) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state != State_Paused) return VFW_E_WRONG_STATE;
  // Paused at 5000 with t 2000, the start becomes 3000, so StreamTime reads 2000. Setting
  // m_bHasRun makes Run continue from there.
  m_tStart = m_tPausedAt - t;
  m_bHasRun = true;
  return S_OK;
}

void FilterGraph::SetRunLatency(REFERENCE_TIME latency) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_runLatency = std::max<REFERENCE_TIME>(latency, 0);
}

HRESULT FilterGraph::RestartStreamTime() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state != State_Paused) return VFW_E_WRONG_STATE;
  // Stream time reads 0 from here on, and the next Run takes a new start time.
  m_bHasRun = false;
  return S_OK;
}

// A filter is appended after all it feeds, so source, transform and sink come out as sink,
// transform, source in whatever order they were added. Consumers are thus ready before data is
// sent to them. The set of seen filters handles branches that meet again and ends loops. The plain
// pointers hold while m_stateMutex is held.
std::vector<IBaseFilter*> FilterGraph::DownstreamFirst() {
  std::vector<IBaseFilter*> order;
  std::set<IBaseFilter*> seen;
  std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
    if (!seen.insert(f).second) return;
    for (const ComPtr<IPin>& p : PinsOf(f)) {
      if (!IsDirection(p.Get(), PINDIR_OUTPUT)) continue;
      ComPtr<IPin> in;
      if (FAILED(p->ConnectedTo(in.Out())) || !in) continue;
      ComPtr<IBaseFilter> down = FilterOf(in.Get());
      if (down && Contains(down.Get())) visit(down.Get());
    }
    order.push_back(f);
  };
  for (const Entry& e : m_filters) visit(e.filter);
  return order;
}

std::set<IBaseFilter*> FilterGraph::Sinks() {
  std::set<IBaseFilter*> sinks;
  for (const Entry& e : m_filters) {
    bool input = false, output = false;
    for (const ComPtr<IPin>& p : PinsOf(e.filter)) {
      ComPtr<IPin> other;
      if (FAILED(p->ConnectedTo(other.Out())) || !other) continue;
      (IsDirection(p.Get(), PINDIR_INPUT) ? input : output) = true;
    }
    // A filter with no connection at all is not a sink, so completion does not wait for it.
    if (input && !output) sinks.insert(e.filter);
  }
  return sinks;
}

// Comes before the filters are paused, so an end reported during the pause already counts.
// Clearing m_endCode makes WaitForCompletion wait anew.
void FilterGraph::ResetCompletion(std::set<IBaseFilter*> sinks) {
  std::lock_guard<std::mutex> lock(m_eventMutex);
  m_sinks = std::move(sinks);
  m_complete.clear();
  m_bCompleteQueued = false;
  m_bRunning = false;
  m_endCode.reset();
}

// The caller holds m_stateMutex.
HRESULT FilterGraph::PauseLocked() {
  if (m_state == State_Paused) return S_OK;
  // Read before the filters are called, so the time they take to pause does not count as stream
  // time.
  REFERENCE_TIME now = ClockTime();
  if (m_state == State_Stopped) {
    ResetCompletion(Sinks());
    m_bHasRun = false;
  } else {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_bRunning = false;
  }
  HRESULT result = CallEach(DownstreamFirst(), [](IBaseFilter* f) { return f->Pause(); });
  m_tPausedAt = now;
  // Set even when a filter failed, so that a following Stop still reaches the filters and does not
  // return early.
  m_state = State_Paused;
  return result;
}

HRESULT FilterGraph::Pause() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return PauseLocked();
}

HRESULT FilterGraph::Run() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state == State_Running) return S_OK;
  // A run from stopped passes through paused first; a failed pause ends here and leaves the graph
  // paused.
  HRESULT result = PauseLocked();
  if (FAILED(result)) return result;
  // With start 1000, a pause at 1600, this run at 2000 and latency 50, the new start is 1000 + 400
  // + 50 = 1450. Stream time is back at 600 when the clock reads 2050.
  REFERENCE_TIME now = ClockTime();
  // A run after a pause goes on in stream time where the pause left it; both
  // leave every filter the latency to be told before stream time moves.
  m_tStart = m_bHasRun ? m_tStart + (now - m_tPausedAt) + m_runLatency : now + m_runLatency;
  m_bHasRun = true;
  const HRESULT ran = CallEach(DownstreamFirst(), [this](IBaseFilter* f) { return f->Run(m_tStart); });
  if (FAILED(ran)) result = ran;  // else what the pause said
  m_state = State_Running;
  {
    // Sinks may have reported while the graph was paused or during the calls above, when Notify
    // only counts them, so completion is checked here too. A graph without sinks completes at
    // once.
    std::lock_guard<std::mutex> events(m_eventMutex);
    m_bRunning = true;
    if (!m_bCompleteQueued && m_complete.size() >= m_sinks.size() &&
        std::includes(m_complete.begin(), m_complete.end(), m_sinks.begin(), m_sinks.end())) {
      Queue({EC_COMPLETE, S_OK, 0});
      m_bCompleteQueued = true;
    }
  }
  return result;
}

HRESULT FilterGraph::Stop() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_state == State_Stopped) return S_OK;
  {
    std::lock_guard<std::mutex> events(m_eventMutex);
    // Cleared before the filters stop, so an end reported while stopping is counted but queues no
    // completion. The lock is released before the calls because filters may notify from Stop.
    m_bRunning = false;
  }
  HRESULT result = CallEach(DownstreamFirst(), [](IBaseFilter* f) { return f->Stop(); });
  m_state = State_Stopped;
  return result;
}

FILTER_STATE FilterGraph::State() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_state;
}

// The caller holds m_eventMutex. The first ending event sets m_endCode; later ones are queued but
// do not change it.
void FilterGraph::Queue(const GraphEvent& event) {
  try {
    m_events.push_back(event);
  } catch (...) {
    // Out of memory: the event is lost, but an ending event still ends the wait.
  }
  if (!m_endCode && (event.code == EC_COMPLETE || event.code == EC_ERRORABORT || event.code == EC_USERABORT ||
                     event.code == EC_STREAM_ERROR_STOPPED))
    m_endCode = event.code;
  // Waiters for an ending and waiters for any event share this condition, so waking just one could
  // pick the wrong kind.
  m_eventChanged.notify_all();
}

HRESULT FilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  std::lock_guard<std::mutex> lock(m_eventMutex);
  // Used only as a key to compare, never dereferenced.
  IBaseFilter* sender = reinterpret_cast<IBaseFilter*>(EventParam2);
  if (EventCode == EC_COMPLETE) {
    // Completion is the graph's to report; a sink's own report only counts.
    if (!m_sinks.count(sender)) return S_OK;
    // A set, so a sink reporting twice counts once: with two sinks, completion needs a report from
    // each.
    m_complete.insert(sender);
    if (m_bRunning && !m_bCompleteQueued && m_complete.size() == m_sinks.size()) {
      Queue({EC_COMPLETE, S_OK, 0});
      m_bCompleteQueued = true;
    }
    return S_OK;
  }
  if (EventCode == kEcStreamRestarted) {
    // The stream goes on after its end (a seek once it had ended): the graph
    // completes again when it ends again.
    if (m_complete.erase(sender) && m_bCompleteQueued) {
      m_bCompleteQueued = false;
      // Another ending, such as an abort, stays in force.
      if (m_endCode == EC_COMPLETE) m_endCode.reset();
      // A completion nobody has taken yet is withdrawn: taken later, it would
      // end a wait for a stream that is still running.
      m_events.erase(std::remove_if(m_events.begin(), m_events.end(),
                                    [](const GraphEvent& e) { return e.code == EC_COMPLETE && e.param2 == 0; }),
                     m_events.end());
    }
    return S_OK;
  }
  Queue({EventCode, EventParam1, EventParam2});
  return S_OK;
}

HRESULT FilterGraph::WaitForCompletion(std::chrono::milliseconds timeout, LONG* pEventCode) {
  // The code is read, not taken: calling again returns at once with the same code, and GetEvent
  // still delivers the queued event.
  std::unique_lock<std::mutex> lock(m_eventMutex);
  if (!m_eventChanged.wait_for(lock, timeout, [this] { return m_endCode.has_value(); })) return E_ABORT;
  if (pEventCode) *pEventCode = *m_endCode;
  return S_OK;
}

HRESULT FilterGraph::GetEvent(GraphEvent* event, std::chrono::milliseconds timeout) {
  if (!event) return E_POINTER;
  std::unique_lock<std::mutex> lock(m_eventMutex);
  if (!m_eventChanged.wait_for(lock, timeout, [this] { return !m_events.empty(); })) return E_ABORT;
  *event = m_events.front();
  // Removes the event from the queue only; m_endCode is left for WaitForCompletion.
  m_events.pop_front();
  return S_OK;
}

}  // namespace vxqt::host
