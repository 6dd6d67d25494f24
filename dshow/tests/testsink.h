// A sink filter with one input pin for the framework's own tests: it logs
// what arrives, in order, and can be told to refuse, block or hold samples,
// to offer types of its own, and to hand out an allocator that refuses
// buffers. Plus a minimal graph that collects events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/streams.h"

namespace vxqt::dshowtest {

struct SinkEvent {
  enum Kind { Segment, Sample, EndOfStream, BeginFlush, EndFlush } kind;
  REFERENCE_TIME start = 0;  // segment start, or sample start
  REFERENCE_TIME stop = 0;
  double rate = 0;
  HRESULT timeResult = S_OK;  // GetTime's result
  LONGLONG mediaStart = 0;
  LONGLONG mediaStop = 0;
  bool sync = false;
  bool discontinuity = false;
  LONG length = 0;
  LONG frame = -1;  // the test source's frame number in the first pixel
};

// An allocator whose GetBuffer can be made to refuse.
class CRefusingAllocator final : public CMemAllocator {
 public:
  CRefusingAllocator() : CMemAllocator("CRefusingAllocator", nullptr, nullptr) {}
  HRESULT Commit() override { return failCommit ? E_OUTOFMEMORY : CMemAllocator::Commit(); }
  std::atomic<bool> failCommit{false};
  HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd, DWORD dwFlags) override {
    if (refuse) {
      if (ppBuffer) *ppBuffer = nullptr;
      return VFW_E_TIMEOUT;
    }
    return CMemAllocator::GetBuffer(ppBuffer, pStart, pEnd, dwFlags);
  }
  std::atomic<bool> refuse{true};
};

class CTestSink;

class CTestInputPin final : public CBaseInputPin {
 public:
  enum class Mode { Accept, Refuse, Block, Hold };

  CTestInputPin(CTestSink* pFilter, CCritSec* pLock, HRESULT* phr);
  ~CTestInputPin() override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT GetAllocator(IMemAllocator** ppAllocator) override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Set before connecting.
  std::function<bool(const CMediaType&)> accept = [](const CMediaType&) { return true; };
  std::vector<CMediaType> offered;          // the pin's own types
  IMemAllocator* customAllocator = nullptr;  // AddRef'ed by the setter
  void SetCustomAllocator(IMemAllocator* allocator);
  bool refuseAllocator = false;  // GetAllocator fails
  IMemAllocator* Notified() { return m_pAllocator; }

  // Called in Receive, on the upstream worker, after the sample is logged.
  std::function<void()> onReceive;

  std::atomic<Mode> mode{Mode::Accept};
  // Samples beyond this many are counted but not logged.
  std::atomic<size_t> maxLogged{SIZE_MAX};
  std::atomic<size_t> samplesReceived{0};
  // What GetAllocatorRequirements answers; none: E_NOTIMPL.
  bool hasRequirements = false;
  ALLOCATOR_PROPERTIES requirements{};
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  // Lets a blocked Receive go.
  void Unblock();

  std::vector<SinkEvent> Events();
  size_t Count(SinkEvent::Kind kind);
  // Waits up to timeoutMs for pred(events) to hold.
  bool WaitFor(const std::function<bool(const std::vector<SinkEvent>&)>& pred, int timeoutMs = 5000);
  bool WaitForSamples(size_t n, int timeoutMs = 5000);
  bool WaitForBlocked(int timeoutMs = 5000);
  // The subtypes CheckMediaType was asked about, in order.
  std::vector<GUID> Proposals();
  // Drops held samples.
  void ReleaseHeld();

 private:
  void Record(const SinkEvent& event);

  std::mutex m_mutex;  // guards everything below
  std::condition_variable m_changed;
  std::vector<SinkEvent> m_events;
  std::vector<GUID> m_proposals;
  std::vector<IMediaSample*> m_held;
  bool m_blocked = false;
  bool m_unblock = false;
  bool m_inactive = false;
};

class CTestSink final : public CBaseFilter {
 public:
  explicit CTestSink(HRESULT* phr);
  ~CTestSink() override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pPin : nullptr; }
  CTestInputPin* Pin() { return m_pPin; }

 private:
  CCritSec m_lock;
  CTestInputPin* m_pPin;
};

// IFilterGraph and IMediaEventSink, enough for filters to join it and send
// events. Lives on the stack: its reference count does not delete it.
class CTestGraph final : public IFilterGraph, public IMediaEventSink {
 public:
  struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++m_cRef; }
  ULONG Release() override { return --m_cRef; }

  HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override { return pFilter->JoinFilterGraph(this, pName); }
  HRESULT RemoveFilter(IBaseFilter* pFilter) override { return pFilter->JoinFilterGraph(nullptr, nullptr); }
  HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* pmt) override { return out->Connect(in, pmt); }
  HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT Disconnect(IPin* pin) override { return pin->Disconnect(); }
  HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }

  HRESULT Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override;
  std::vector<Event> Events();
  bool WaitForEvent(LONG code, int timeoutMs = 5000);

 private:
  std::atomic<ULONG> m_cRef{1};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

}  // namespace vxqt::dshowtest
