// A small filter graph manager: IFilterGraph and IMediaEventSink.
//
// The graph holds a reference on each filter it contains; filters hold the
// graph without one (JoinFilterGraph). State changes go to the filters in
// DirectShow's order, downstream first: every filter is told before the
// filters that feed it, so sinks are ready (or released) before their
// sources move. Run from stopped pauses first.
//
// Events: a sink (a filter with connected inputs and no connected output)
// reports EC_COMPLETE with itself as the second parameter; once every sink of
// the running graph has done so the graph queues one EC_COMPLETE (S_OK, 0).
// A sink whose stream restarts after a flush reports kEcStreamRestarted and
// counts as incomplete again; an EC_COMPLETE still queued is withdrawn. Every other event is queued as it comes.
// EC_COMPLETE, EC_ERRORABORT, EC_USERABORT and EC_STREAM_ERROR_STOPPED end
// WaitForCompletion.
//
// Locks: m_stateMutex serialises state changes and graph edits and is held
// while filters change state (which waits for their threads). m_eventMutex
// guards the queue and the completion count; Notify takes only it, because
// streaming threads call Notify while a state change may be waiting for
// them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dshow/interfaces.h"
#include "platform/com_ptr.h"

namespace vxqt::host {

class ReferenceClock;

// The pins of a filter, each with a reference.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter);

// A private event code: the sink given as the second parameter has been
// flushed after it reported completion.
constexpr LONG kEcStreamRestarted = 0x8000 + 0x101;  // EC_USER range

constexpr HRESULT VFW_E_NOT_IN_GRAPH = static_cast<HRESULT>(0x8004025F);

struct GraphEvent {
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
};

class FilterGraph final : public IFilterGraph, public IMediaEventSink {
 public:
  // With one reference for the caller, or null. Made with its own reference
  // clock (the system's), which SetSyncSource can replace.
  static ComPtr<FilterGraph> Create();

  // IUnknown: IFilterGraph, IMediaEventSink.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IFilterGraph. Edits need the graph stopped (VFW_E_NOT_STOPPED). A null
  // or repeated name is made unique ("name 0001"...); a filter that refuses
  // JoinFilterGraph is not added.
  HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
  // Disconnects the filter's pins first.
  HRESULT RemoveFilter(IBaseFilter* pFilter) override;
  HRESULT EnumFilters(IEnumFilters** ppEnum) override;
  HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
  // Both pins' filters must be in the graph (VFW_E_NOT_IN_GRAPH); the output
  // pin's Connect does the type agreement and allocator negotiation.
  HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
  // Connects again with the connection's own type.
  HRESULT Reconnect(IPin* ppin) override;
  HRESULT Disconnect(IPin* ppin) override;
  // Gives every filter the graph's clock.
  HRESULT SetDefaultSyncSource() override;
  // Makes `clock` the graph's reference clock and gives it to every filter
  // (those added later get it too); null goes back to the graph's own
  // system clock. Only while stopped (VFW_E_NOT_STOPPED).
  HRESULT SetSyncSource(IReferenceClock* clock);

  // IMediaEventSink
  HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

  // Connects an output pin to an input pin (ConnectDirect with any type).
  HRESULT Connect(IPin* out, IPin* in) { return ConnectDirect(out, in, nullptr); }
  // The first failure of a filter is returned; the filters already moved
  // keep the new state (as DirectShow leaves them).
  HRESULT Pause();
  HRESULT Run();
  HRESULT Stop();
  FILTER_STATE State();

  // Stream time now: the clock's time less the start given to Run while
  // running; the time the pause froze while paused after a run; 0 before
  // the first run and while stopped.
  REFERENCE_TIME StreamTime();
  // While paused: the next Run goes on from stream time `t` instead of where
  // the pause stopped it (a frame step moves it to the frame shown).
  HRESULT SetPausedStreamTime(REFERENCE_TIME t);
  // While paused: the next Run starts stream time at 0 again, as a run from
  // stopped does (what a seek needs: its samples are stamped from 0).
  HRESULT RestartStreamTime();
  // How long after a Run stream time moves (10 ms unless set): a renderer
  // whose device takes buffers of its own needs at least one of them.
  void SetRunLatency(REFERENCE_TIME latency);
  static constexpr REFERENCE_TIME kDefaultRunLatency = 10 * 10000;
  // Waits for an ending event (see above). S_OK with its code, E_ABORT when
  // the timeout passes first. The event stays in the queue.
  HRESULT WaitForCompletion(std::chrono::milliseconds timeout, LONG* pEventCode);
  // Takes the next queued event. E_ABORT when none comes in time.
  HRESULT GetEvent(GraphEvent* event, std::chrono::milliseconds timeout);
  // The graph's clock, with a reference added.
  IReferenceClock* Clock();

 private:
  struct Entry {
    IBaseFilter* filter;  // AddRef'ed
    std::u16string name;
  };

  FilterGraph();
  ~FilterGraph();

  bool Contains(IBaseFilter* filter);  // m_stateMutex held
  bool PinInGraph(IPin* pin);          // m_stateMutex held
  // The filters, each before the filters upstream of it.
  std::vector<IBaseFilter*> DownstreamFirst();  // m_stateMutex held
  std::set<IBaseFilter*> Sinks();               // m_stateMutex held
  HRESULT PauseLocked();
  REFERENCE_TIME ClockTime();  // m_stateMutex held
  void ResetCompletion(std::set<IBaseFilter*> sinks);
  void Queue(const GraphEvent& event);  // m_eventMutex held

  std::atomic<ULONG> m_cRef{1};
  ReferenceClock* m_pOwnClock;  // owned reference


  std::mutex m_stateMutex;  // guards the fields up to m_eventMutex
  std::vector<Entry> m_filters;
  IReferenceClock* m_pClock;  // AddRef'ed: the own clock or the one set
  FILTER_STATE m_state = State_Stopped;
  REFERENCE_TIME m_tStart = 0;      // stream time 0 on the clock
  REFERENCE_TIME m_tPausedAt = 0;   // clock time of the pause that followed a run
  bool m_bHasRun = false;
  REFERENCE_TIME m_runLatency = kDefaultRunLatency;

  std::mutex m_eventMutex;  // guards the fields below
  std::condition_variable m_eventChanged;
  std::deque<GraphEvent> m_events;
  std::set<IBaseFilter*> m_sinks;     // sinks of the current run
  std::set<IBaseFilter*> m_complete;  // sinks that reported EC_COMPLETE
  bool m_bCompleteQueued = false;
  bool m_bRunning = false;  // completion counts only while running
  std::optional<LONG> m_endCode;
};

}  // namespace vxqt::host
