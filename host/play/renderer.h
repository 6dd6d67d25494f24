// The base of the real-time renderers: a filter with one input pin that
// takes samples into a queue of its own and presents them on the graph's
// clock at their time stamps.
//
// Threads: Receive, NewSegment and EndOfStream come on the upstream worker
// thread and are serialised by the pin's receive lock; they may wait (for
// room in the queue) through Wait, which a flush, a stop or a state change
// ends. The presenting side (the window's thread, the audio device's
// thread) reads the stream time with StreamTimeNow, which takes no lock:
// the clock is only changed while stopped, and the start given to Run is an
// atomic copy.
//
// Completion: a renderer reports EC_COMPLETE once the end of the stream has
// been presented and the filter runs, as a sink does (CompletingFilter).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "dshow/streams.h"
#include "host/graph/completing_filter.h"

namespace vxqt::host {

class RendererFilter;

class RendererInputPin final : public CBaseInputPin {
 public:
  RendererInputPin(RendererFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

 private:
  RendererFilter* m_pRenderer;
  CCritSec m_csReceive;  // serialises the streaming calls
};

class RendererFilter : public CompletingFilter {
 public:
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  HRESULT Run(REFERENCE_TIME tStart) override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  HRESULT SetSyncSource(IReferenceClock* pClock) override;

  RendererInputPin* InputPin() { return m_pPin.get(); }
  // Stream time now on the filter's clock. False while stopped or without a
  // clock. Any thread; takes no lock.
  bool StreamTimeNow(REFERENCE_TIME* t) const;
  bool Running() const { return m_State == State_Running; }
  // The time on the filter's clock; 0 without one.
  REFERENCE_TIME ClockNow() const;
  // The start given to the last Run: clock time of stream time 0.
  REFERENCE_TIME RunStart() const { return m_tStartCopy.load(); }

  // True once enough is queued to start presenting without a gap (or the
  // stream has ended): what a player waits for between pause and run.
  virtual bool Prerolled() = 0;

  // For the presenting side: the end of the stream has been presented.
  void EndOfStreamPresented();

  // Waits until `done` is true, the pin is flushed or the filter stops (true
  // for those), or the timeout passes (false). Wake makes waiters look again.
  bool Wait(std::chrono::milliseconds timeout, const std::function<bool()>& done);
  void Wake();
  bool Interrupted() const;

 protected:
  RendererFilter(const char* name, const CLSID& clsid, LPCWSTR pinName, HRESULT* phr);
  ~RendererFilter() override;

  // Hooks. The type ones run on the application thread while connecting;
  // OnReceive, OnNewSegment and OnEndOfStream on the upstream worker thread
  // under the receive lock; OnFlush at the start of a flush, once a Receive
  // in progress has returned (under the receive lock).
  virtual HRESULT CheckType(const CMediaType& mt) = 0;
  virtual HRESULT OnConnect(const CMediaType& /*mt*/) { return S_OK; }
  virtual HRESULT OnActive() { return S_OK; }
  virtual void OnInactive() {}
  // S_OK to go on; anything else stops the stream.
  virtual HRESULT OnReceive(IMediaSample* sample) = 0;
  virtual void OnNewSegment(REFERENCE_TIME /*start*/, REFERENCE_TIME /*stop*/, double /*rate*/) {}
  // The end of the stream has arrived: call EndOfStreamPresented once all
  // before it has been presented.
  virtual void OnEndOfStream() = 0;
  virtual void OnFlush() {}

 private:
  friend class RendererInputPin;

  CCritSec m_csFilter;
  std::unique_ptr<RendererInputPin> m_pPin;
  std::atomic<REFERENCE_TIME> m_tStartCopy{0};
  std::atomic<IReferenceClock*> m_pClockCopy{nullptr};  // m_pClock; changed only while stopped
  std::atomic<bool> m_bStopping{false};
  std::mutex m_wakeMutex;  // pairs with m_wake; guards nothing else
  std::condition_variable m_wake;
};

}  // namespace vxqt::host
