// The base of the filters that end a stream (the sinks, the renderers): it
// reports the stream's completion to the graph exactly once.
//
// EC_COMPLETE (with the filter as the second parameter) goes out once the
// end of the stream has been reached and the filter runs, whichever comes
// last; a flush after that reports kEcStreamRestarted, so the graph waits
// for the stream again; a stop forgets both.
//
// Threads: StreamEnded and StreamFlushed come from the streaming or
// presenting side, ReportCompletionIfDue from Run as well; the exchange on
// one flag makes exactly one of them report.
#pragma once

#include <atomic>

#include "dshow/streams.h"
#include "host/graph/graph.h"
#include "platform/com_ptr.h"

namespace vxqt::host {

// What a filter's Create answers for the object it made with new (nothrow)
// and the status its constructor left in `hr`: the filter with one reference
// for the caller, or none when memory or the constructor failed.
template <class Filter>
ComPtr<Filter> Created(Filter* filter, const HRESULT& hr) {
  if (!filter) return {};
  filter->AddRef();
  ComPtr<Filter> made(filter);
  if (FAILED(hr)) return {};  // made's release deletes it
  return made;
}

class CompletingFilter : public CBaseFilter {
 public:
  // True once the end of the stream was reached (until a flush or a stop).
  bool EndOfStreamSeen() const { return m_bEnded.load(); }

 protected:
  using CBaseFilter::CBaseFilter;

  // The end of the stream has been reached (received, or presented).
  void StreamEnded() {
    m_bEnded = true;
    ReportCompletionIfDue();
  }
  // A flush: the stream starts again.
  void StreamFlushed() {
    m_bEnded = false;
    if (m_bReported.exchange(false))
      NotifyEvent(kEcStreamRestarted, 0, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
  }
  // From Run, once the filter runs.
  void ReportCompletionIfDue() {
    if (m_bEnded && m_State == State_Running && !m_bReported.exchange(true))
      NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
  }
  // From Stop.
  void ForgetCompletion() {
    m_bEnded = false;
    m_bReported = false;
  }

 private:
  std::atomic<bool> m_bEnded{false};
  std::atomic<bool> m_bReported{false};
};

}  // namespace vxqt::host
