// Buffer negotiation against a downstream pin that offers its own
// allocator: what the pins ask for, which grants they take, and what a
// granted buffer of the wrong size does to the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "filter/tests/filter_fixture.h"

namespace vxqt::filter_test {
namespace {

// A real memory allocator that grants other than it is asked: `delta` more
// bytes per buffer (fewer when negative) and `extraBuffers` more buffers.
// A lying one reports the size asked for whatever it holds. It records the
// requests it gets.
class SkewedAllocator final : public CMemAllocator {
 public:
  SkewedAllocator(LONG delta, LONG extraBuffers, bool lie, HRESULT* phr)
      : CMemAllocator("skewed allocator", nullptr, phr), m_delta(delta), m_extra(extraBuffers), m_lie(lie) {}

  HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override {
    if (!pRequest) return E_POINTER;
    {
      std::lock_guard<std::mutex> lock(m_requestsMutex);
      m_requests.push_back(*pRequest);
    }
    ALLOCATOR_PROPERTIES skewed = *pRequest;
    skewed.cbBuffer += m_delta;
    skewed.cBuffers += m_extra;
    const HRESULT hr = CMemAllocator::SetProperties(&skewed, pActual);
    if (SUCCEEDED(hr) && m_lie && pActual) pActual->cbBuffer = pRequest->cbBuffer;
    return hr;
  }

  std::vector<ALLOCATOR_PROPERTIES> Requests() {
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    return m_requests;
  }

 private:
  const LONG m_delta;
  const LONG m_extra;
  const bool m_lie;
  std::mutex m_requestsMutex;
  std::vector<ALLOCATOR_PROPERTIES> m_requests;
};

class AllocatorSink;

// An input pin that accepts any type, offers the skewed allocator, and
// counts what arrives.
class AllocatorSinkPin final : public CBaseInputPin {
 public:
  AllocatorSinkPin(AllocatorSink* sink, CCritSec* lock, HRESULT* phr, SkewedAllocator* allocator,
                   LONG alignment);
  ~AllocatorSinkPin() override { m_pOffered->NonDelegatingRelease(); }

  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override {
    // Sizes the source replaces; alignment and prefix it keeps.
    *pProps = ALLOCATOR_PROPERTIES{3, 7, m_alignment, 0};
    return S_OK;
  }
  HRESULT GetAllocator(IMemAllocator** ppAllocator) override {
    return m_pOffered->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAllocator));
  }
  HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override {
    m_bOfferedTaken = pAllocator == static_cast<IMemAllocator*>(m_pOffered);
    return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
  }
  HRESULT Receive(IMediaSample* pSample) override {
    const HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lengths.push_back(pSample->GetActualDataLength());
    return S_OK;
  }
  HRESULT EndOfStream() override;

  SkewedAllocator* Offered() const { return m_pOffered; }
  bool OfferedTaken() const { return m_bOfferedTaken.load(); }
  int EndsOfStream() const { return m_endsOfStream.load(); }
  std::vector<LONG> Lengths() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lengths;
  }

 private:
  SkewedAllocator* m_pOffered;  // our reference
  const LONG m_alignment;
  std::atomic<bool> m_bOfferedTaken{false};
  std::atomic<int> m_endsOfStream{0};
  std::mutex m_mutex;
  std::vector<LONG> m_lengths;
};

class AllocatorSink final : public CBaseFilter {
 public:
  static AllocatorSink* Create(LONG delta, LONG extraBuffers, bool lie, LONG alignment) {
    HRESULT hr = S_OK;
    auto* sink = new AllocatorSink(&hr);
    auto* allocator = new SkewedAllocator(delta, extraBuffers, lie, &hr);
    allocator->NonDelegatingAddRef();
    sink->m_pPin = std::make_unique<AllocatorSinkPin>(sink, &sink->m_csFilter, &hr, allocator, alignment);
    EXPECT_EQ(hr, S_OK);
    return sink;
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pPin.get() : nullptr; }
  AllocatorSinkPin* Pin() const { return m_pPin.get(); }
  void Complete() { NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this))); }

 private:
  explicit AllocatorSink(HRESULT* phr) : CBaseFilter("allocator sink", nullptr, &m_csFilter, GUID_NULL, phr) {}
  CCritSec m_csFilter;
  std::unique_ptr<AllocatorSinkPin> m_pPin;
};

AllocatorSinkPin::AllocatorSinkPin(AllocatorSink* sink, CCritSec* lock, HRESULT* phr, SkewedAllocator* allocator,
                                   LONG alignment)
    : CBaseInputPin("allocator sink input", sink, lock, phr, u"In"), m_pOffered(allocator), m_alignment(alignment) {}

HRESULT AllocatorSinkPin::EndOfStream() {
  ++m_endsOfStream;
  static_cast<AllocatorSink*>(m_pFilter)->Complete();
  return S_OK;
}

// 1 s of w × h frames every 20 units and 1 s of 16-bit stereo at 44,100 Hz.
std::string SmallAvMovie(uint16_t w, uint16_t h) {
  test::MovieSpec spec;
  spec.tracks = {RawVideo(600, 30, 20, w, h), PcmSound(2, 44100, 44100)};
  return BuildFile("filter_alloc_av_" + std::to_string(w) + "x" + std::to_string(h) + ".mov", spec);
}

struct GrantCase {
  const char* name;
  LONG delta;
  LONG extraBuffers;
  bool lie;
  LONG alignment;
  bool taken;                 // the offered allocator is used
  size_t frames;              // video samples delivered
  std::vector<LONG> sound;    // lengths of the audio samples delivered
  uint16_t width = 8, height = 8;
};

class Grants : public testing::TestWithParam<GrantCase> {};

TEST_P(Grants, PinsAskForOneBufferAndTakeOnlyAGrantThatHoldsIt) {
  const GrantCase& c = GetParam();
  host::FilterGraph* graph = host::FilterGraph::Create().Detach();
  ASSERT_TRUE(graph);
  ComPtr<IBaseFilter> filter = CreateFilter();
  ASSERT_EQ(LoadFile(filter.Get(), SmallAvMovie(c.width, c.height)), S_OK);
  ASSERT_EQ(graph->AddFilter(filter.Get(), u"source"), S_OK);

  const struct {
    const char16_t* name;
    LONG bytes;  // one frame, one second of sound
  } pins[] = {{u"Video Output", c.width * c.height * 4}, {u"Audio Output", 176400}};
  AllocatorSink* sinks[2] = {};
  for (int i = 0; i < 2; ++i) {
    sinks[i] = AllocatorSink::Create(c.delta, c.extraBuffers, c.lie, c.alignment);
    sinks[i]->AddRef();
    ASSERT_EQ(graph->AddFilter(sinks[i], i == 0 ? u"video" : u"audio"), S_OK);
    ComPtr<IPin> out = FindPin(filter.Get(), pins[i].name);
    ASSERT_EQ(graph->Connect(out.Get(), sinks[i]->Pin()), S_OK) << c.name;
  }

  for (int i = 0; i < 2; ++i) {
    AllocatorSinkPin* pin = sinks[i]->Pin();
    const std::vector<ALLOCATOR_PROPERTIES> requests = pin->Offered()->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name << " " << i;
    EXPECT_EQ(requests[0].cBuffers, 1) << c.name << " " << i;
    EXPECT_EQ(requests[0].cbBuffer, pins[i].bytes) << c.name << " " << i;
    EXPECT_EQ(requests[0].cbAlign, c.alignment) << c.name << " " << i;
    EXPECT_EQ(requests[0].cbPrefix, 0) << c.name << " " << i;
    EXPECT_EQ(pin->OfferedTaken(), c.taken) << c.name << " " << i;
  }

  ASSERT_EQ(graph->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(graph->WaitForCompletion(std::chrono::duration_cast<std::chrono::milliseconds>(kBound), &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  host::GraphEvent event;
  while (graph->GetEvent(&event, std::chrono::milliseconds(0)) == S_OK)
    EXPECT_NE(event.code, EC_ERRORABORT) << c.name;

  const std::vector<LONG> video = sinks[0]->Pin()->Lengths();
  EXPECT_EQ(video.size(), c.frames) << c.name;
  for (LONG length : video) EXPECT_EQ(length, pins[0].bytes) << c.name;
  EXPECT_EQ(sinks[1]->Pin()->Lengths(), c.sound) << c.name;
  for (AllocatorSink* sink : sinks) EXPECT_EQ(sink->Pin()->EndsOfStream(), 1) << c.name;

  graph->Stop();
  graph->Release();
  for (AllocatorSink* sink : sinks) sink->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Offered, Grants,
    testing::Values(GrantCase{"exact", 0, 0, false, 16, true, 30, {176400}},
                    // Refused: the pin falls back on an allocator of its own.
                    GrantCase{"one_byte_less", -1, 0, false, 1, false, 30, {176400}},
                    GrantCase{"two_buffers", 0, 1, false, 1, true, 30, {176400}},
                    // Taken. A larger buffer holds a frame, or a block, at its
                    // start: the data length is the frame's.
                    GrantCase{"one_byte_more", 1, 0, false, 1, true, 30, {176400}},
                    // 6 × 5 × 4 = 120 bytes, rounded up to 128 by the alignment.
                    GrantCase{"aligned_to_16_6x5", 0, 0, false, 16, true, 30, {176400}, 6, 5},
                    // Taken on its word, though each buffer is a byte short:
                    // no frame fits, so the video stream ends at once without
                    // an error, and the sound comes in the whole frames that
                    // fit, never written past the buffer.
                    GrantCase{"one_byte_short_reported_full", -1, 0, true, 1, true, 0, {176396, 4}}),
    [](const testing::TestParamInfo<GrantCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vxqt::filter_test
