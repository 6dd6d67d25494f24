// The worker thread of a source pin against a real downstream pin: commands,
// stopping while the allocator refuses or a delivery blocks, restarts, end
// of stream and errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dshow/tests/rig.h"
#include "platform/com.h"

namespace vxqt::dshowtest {
namespace {

using Command = CSourceStream::Command;

// Blocks until the worker replies, which is why calls on a live worker run inside FinishesWithin.
// The reply travels as a DWORD and is read back as an HRESULT; with no worker thread the tests
// expect E_FAIL.
HRESULT Call(CSourceStream* pin, Command command) { return static_cast<HRESULT>(pin->CallWorker(command)); }

// The samples of the log, in order.
std::vector<SinkEvent> Samples(const std::vector<SinkEvent>& events) {
  std::vector<SinkEvent> samples;
  for (const SinkEvent& e : events)
    if (e.kind == SinkEvent::Sample) samples.push_back(e);
  return samples;
}

bool HasEndOfStream(const std::vector<SinkEvent>& events) {
  for (const SinkEvent& e : events)
    if (e.kind == SinkEvent::EndOfStream) return true;
  return false;
}

// Commands take two paths: while samples are produced DoBufferProcessingLoop handles them, and
// when the worker is idle ThreadProc does. The test sends commands on both paths and checks that a
// stop in between loses no frame.
TEST(Streaming, EachWorkerCommandRoundTrips) {
  TestSourceConfig config;
  config.frames = 1 << 30;  // produces until told otherwise
  Rig rig(config);
  // Production is practically endless here, so the log is capped; samples past the hundredth still
  // raise samplesReceived.
  rig.In()->maxLogged = 100;
  EXPECT_EQ(Call(rig.Out(), Command::CMD_PAUSE), E_FAIL) << "no worker yet";
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Pause(), S_OK);
  ASSERT_TRUE(rig.Out()->ThreadExists());
  ASSERT_TRUE(rig.In()->WaitForSamples(3));

  // While producing.
  EXPECT_TRUE(FinishesWithin([&] {
    EXPECT_EQ(Call(rig.Out(), Command::CMD_RUN), S_OK);
    EXPECT_EQ(Call(rig.Out(), Command::CMD_PAUSE), S_OK);
    // This and the CMD_EXIT below are refused by the producing loop, which goes on; CMD_EXIT ends
    // the thread only once CMD_STOP has brought the worker back to ThreadProc.
    EXPECT_EQ(Call(rig.Out(), Command::CMD_INIT), E_UNEXPECTED);
    EXPECT_EQ(Call(rig.Out(), Command::CMD_EXIT), E_UNEXPECTED);
    // The loop returns before ThreadProc gives this reply, so FramesFilled is steady afterwards
    // and can be read and compared.
    EXPECT_EQ(Call(rig.Out(), Command::CMD_STOP), S_OK);
  }));
  // Idle: no more samples are filled.
  const LONG filled = rig.Out()->FramesFilled();
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(Call(rig.Out(), Command::CMD_STOP), S_OK); }));
  EXPECT_EQ(rig.Out()->FramesFilled(), filled);
  // Producing again, without a gap in the numbering.
  const size_t before = rig.In()->samplesReceived;
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(Call(rig.Out(), Command::CMD_RUN), S_OK); }));
  // Waits on the counter, since the log may already be full at 100 and WaitForSamples counts
  // logged samples. The predicate runs under the pin's mutex, the one Receive holds when it raises
  // the counter.
  ASSERT_TRUE(rig.In()->WaitFor([&](const std::vector<SinkEvent>&) { return rig.In()->samplesReceived > before + 2; }));

  ASSERT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.Stop(), S_OK); }));
  EXPECT_FALSE(rig.Out()->ThreadExists());
  EXPECT_EQ(Call(rig.Out(), Command::CMD_STOP), E_FAIL) << "the worker is gone";
  // The frames delivered count up one by one across the pause in production.
  const std::vector<SinkEvent> samples = Samples(rig.In()->Events());
  for (size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i].frame, samples[i - 1].frame + 1);
}

// A worker that gets no buffer asks again every millisecond and must look for commands between
// attempts, or CallWorker would wait without end.
TEST(Streaming, StopWhileTheAllocatorRefusesBuffersIsAnswered) {
  Rig rig;
  auto* allocator = new CRefusingAllocator;
  allocator->NonDelegatingAddRef();
  IMemAllocator* alloc = nullptr;
  // The query adds a reference of its own, so the first one can be dropped on the next line. alloc
  // then keeps the object alive, and with it the plain allocator pointer used below, until the
  // Release at the end.
  allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  allocator->NonDelegatingRelease();
  rig.In()->SetCustomAllocator(alloc);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Pause(), S_OK);
  // Three failed requests show that the worker is in its retry path before the stop is sent.
  ASSERT_TRUE(rig.Out()->WaitForBufferFailures(3, 5000));

  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(Call(rig.Out(), Command::CMD_STOP), S_OK); }));
  EXPECT_EQ(rig.In()->Count(SinkEvent::Sample), 0u);
  // Buffers again: a new command starts production.
  allocator->refuse = false;
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(Call(rig.Out(), Command::CMD_PAUSE), S_OK); }));
  EXPECT_TRUE(rig.In()->WaitForSamples(1));
  // And the stop that decommits first is answered too.
  allocator->refuse = true;
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.Stop(), S_OK); }));
  alloc->Release();
}

TEST(Streaming, AFlushReleasesADeliveryBlockedDownstream) {
  Rig rig;
  rig.In()->mode = CTestInputPin::Mode::Block;
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Pause(), S_OK);
  ASSERT_TRUE(rig.In()->WaitForBlocked());

  // What a seek does: flush, park, end the flush.
  EXPECT_TRUE(FinishesWithin([&] {
    // The flush has to come first: the worker sits in Receive and reads no commands there.
    // BeginFlush makes that Receive return S_FALSE, the loop ends, and ThreadProc can answer
    // CMD_STOP. With the two swapped, CMD_STOP would wait for a reply that cannot come.
    EXPECT_EQ(rig.Out()->DeliverBeginFlush(), S_OK);
    EXPECT_EQ(Call(rig.Out(), Command::CMD_STOP), S_OK);
    EXPECT_EQ(rig.Out()->DeliverEndFlush(), S_OK);
  }));
  EXPECT_EQ(rig.In()->Count(SinkEvent::BeginFlush), 1u);
  EXPECT_EQ(rig.In()->Count(SinkEvent::EndFlush), 1u);
  EXPECT_FALSE(HasEndOfStream(rig.In()->Events())) << "a refused delivery ends quietly";
}

TEST(Streaming, StoppingTheGraphWhileADeliveryBlocksDoesNotHang) {
  Rig rig;
  rig.In()->mode = CTestInputPin::Mode::Block;
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Run(), S_OK);
  ASSERT_TRUE(rig.In()->WaitForBlocked());
  // Rig::Stop stops the sink first, and its pin's Inactive wakes the blocked Receive with S_FALSE.
  // The source's Stop then finds a worker that can answer.
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.Stop(), S_OK); }));
  EXPECT_FALSE(rig.Out()->ThreadExists());
}

// What a downstream filter asks in Receive while the source's Stop holds
// the state lock and waits for that very thread: each answers at once, with
// the answer it gives at any other time.
TEST(Streaming, LookupsFromReceiveAnswerWhileAStopWaitsForTheWorker) {
  Rig rig;
  std::atomic<bool> entered{false}, stopping{false}, asked{false};
  std::string wrong;
  rig.In()->onReceive = [&] {
    // Only the first sample runs the lookups; exchange returns the old value, so later calls leave
    // here.
    if (entered.exchange(true)) return;
    // Until the Stop holds the state lock (it then waits for this thread).
    for (int i = 0; i < 5000 && !stopping; ++i) Sleep(1);
    CCritSec* stateLock = rig.source->pStateLock();
    // A successful try means that the lock is still free, so it is given back and tried again a
    // millisecond later. The first failure shows that another thread, the one in Stop, has it.
    // Both loops are bounded at 5000 turns so that a Stop that does not come cannot park the
    // worker for good.
    for (int i = 0; i < 5000 && TryEnterCriticalSection(stateLock->Native()); ++i) {
      LeaveCriticalSection(stateLock->Native());
      Sleep(1);
    }
    IPin* upstream = rig.In()->GetConnected();
    // wrong needs no lock: this thread writes it, and the test reads it after Stop has waited for
    // the thread to end.
    auto fail = [&](const char* what) { wrong += std::string(what) + "; "; };
    IPin* peer = nullptr;
    if (upstream->ConnectedTo(&peer) != S_OK || peer != static_cast<IPin*>(rig.In())) fail("ConnectedTo");
    if (peer) peer->Release();
    AM_MEDIA_TYPE type{};
    if (upstream->ConnectionMediaType(&type) != S_OK || type.majortype != MEDIATYPE_Video) fail("ConnectionMediaType");
    if (upstream->QueryAccept(&type) != S_OK) fail("QueryAccept");
    FreeMediaType(type);
    IEnumMediaTypes* types = nullptr;
    AM_MEDIA_TYPE* offered = nullptr;
    if (upstream->EnumMediaTypes(&types) != S_OK || types->Next(1, &offered, nullptr) != S_OK || !offered ||
        types->Skip(1) != S_FALSE)
      fail("EnumMediaTypes");
    DeleteMediaType(offered);
    if (types) types->Release();
    LPWSTR id = nullptr;
    // Ids count from 1 while the array counts from 0: the first pin is "1", and FindPin turns that
    // into GetPin(0).
    if (upstream->QueryId(&id) != S_OK || !id || std::u16string(id) != u"1") fail("QueryId");
    CoTaskMemFree(id);
    IPin* found = nullptr;
    if (rig.source->FindPin(u"1", &found) != S_OK || found != static_cast<IPin*>(rig.Out())) fail("FindPin");
    if (found) found->Release();
    IEnumPins* pins = nullptr;
    IPin* listed[2] = {};
    ULONG fetched = 0;
    // Two pins are asked for and one exists, hence S_FALSE with fetched at 1.
    if (rig.source->EnumPins(&pins) != S_OK || pins->Next(2, listed, &fetched) != S_FALSE || fetched != 1 ||
        listed[0] != static_cast<IPin*>(rig.Out()))
      fail("EnumPins");
    if (listed[0]) listed[0]->Release();
    if (pins) pins->Release();
    // Starts as a non-null dummy, so the check passes only if GetSyncSource writes null itself.
    IReferenceClock* clock = reinterpret_cast<IReferenceClock*>(1);
    if (rig.source->GetSyncSource(&clock) != S_OK || clock) fail("GetSyncSource");
    FILTER_INFO info{};
    if (rig.source->QueryFilterInfo(&info) != S_OK || std::u16string(info.achName) != u"source" ||
        info.pGraph != static_cast<IFilterGraph*>(&rig.graph))
      fail("QueryFilterInfo");
    if (info.pGraph) info.pGraph->Release();
    FILTER_STATE state = State_Stopped;
    // The Stop is still waiting for this thread, so the state has not yet gone to stopped.
    if (rig.source->GetState(0, &state) != S_OK || state != State_Running) fail("GetState");
    asked = true;
  };
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Run(), S_OK);
  ASSERT_TRUE(rig.In()->WaitForSamples(1));
  // A Stop that never returns holds the state lock for good: the rig could
  // not be taken apart, so the run ends here.
  stopping = true;
  if (!FinishesWithin([&] { EXPECT_EQ(rig.source->Stop(), S_OK); })) std::_Exit(1);
  EXPECT_TRUE(asked);
  EXPECT_EQ(wrong, "");
}

TEST(Streaming, StopWhileEveryBufferIsHeldDownstreamDoesNotHang) {
  Rig rig;
  // Hold keeps a reference to each sample, so the buffers do not return to the allocator.
  // Rig::Stop would stop the sink first and so release them; the test therefore stops the source
  // alone.
  rig.In()->mode = CTestInputPin::Mode::Hold;
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Pause(), S_OK);
  ASSERT_TRUE(rig.In()->WaitForSamples(2));  // both buffers are out; the worker waits in GetBuffer
  // Stopping only the source: its decommit fails the waiting GetBuffer.
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.source->Stop(), S_OK); }));
  rig.In()->ReleaseHeld();
}

TEST(Streaming, EndOfStreamOnceThenSeekAndStopPauseRestartWhereTheSourceSays) {
  TestSourceConfig config;
  config.frames = 6;
  Rig rig(config);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Run(), S_OK);
  ASSERT_TRUE(rig.In()->WaitFor(HasEndOfStream));

  const REFERENCE_TIME d = config.frameDuration;
  std::vector<SinkEvent> events = rig.In()->Events();
  ASSERT_EQ(events.size(), 1u + 6u + 1u);
  EXPECT_EQ(events[0].kind, SinkEvent::Segment);
  EXPECT_EQ(events[0].start, 0);
  EXPECT_EQ(events[0].stop, 6 * d);
  EXPECT_EQ(events[0].rate, 1.0);
  for (int i = 0; i < 6; ++i) {
    const SinkEvent& s = events[1 + i];
    ASSERT_EQ(s.kind, SinkEvent::Sample);
    EXPECT_EQ(s.frame, i);
    // Frame 3, for example, runs from 3 * d to 4 * d and has the media time 3 to 4.
    EXPECT_EQ(s.start, i * d);
    EXPECT_EQ(s.stop, (i + 1) * d);
    EXPECT_EQ(s.mediaStart, i);
    EXPECT_EQ(s.mediaStop, i + 1);
    EXPECT_TRUE(s.sync);
    EXPECT_EQ(s.discontinuity, i == 0);
    EXPECT_EQ(s.length, config.width * 4 * config.height);
  }
  EXPECT_EQ(events[7].kind, SinkEvent::EndOfStream);
  // The ended worker is idle: ThreadProc answers the stop; nothing more comes.
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(Call(rig.Out(), Command::CMD_STOP), S_OK); }));
  EXPECT_EQ(rig.In()->Count(SinkEvent::EndOfStream), 1u);

  // A seek while running: flush, new segment, discontinuity, numbering from 4.
  ASSERT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.source->Seek(4), S_OK); }));
  // The log is kept across the seek, so the wait is for a second end of stream; the first is
  // already there.
  ASSERT_TRUE(rig.In()->WaitFor([](const std::vector<SinkEvent>& e) {
    size_t eos = 0;
    for (const SinkEvent& x : e) eos += x.kind == SinkEvent::EndOfStream;
    return eos == 2;
  }));
  events = rig.In()->Events();
  // Eight old events, then begin and end of flush, a segment, frames 4 and 5, and an end of
  // stream: 14.
  ASSERT_EQ(events.size(), 8u + 2u + 1u + 2u + 1u);
  EXPECT_EQ(events[8].kind, SinkEvent::BeginFlush);
  EXPECT_EQ(events[9].kind, SinkEvent::EndFlush);
  EXPECT_EQ(events[10].kind, SinkEvent::Segment);
  EXPECT_EQ(events[10].start, 4 * d);
  EXPECT_EQ(events[11].frame, 4);
  // Sample times count from the segment's start: frame 4 gets (4 - 4) * d = 0 and frame 5 gets d.
  EXPECT_EQ(events[11].start, 0);
  EXPECT_TRUE(events[11].discontinuity);
  EXPECT_EQ(events[12].frame, 5);
  EXPECT_EQ(events[12].start, d);
  EXPECT_FALSE(events[12].discontinuity);
  EXPECT_EQ(events[13].kind, SinkEvent::EndOfStream);

  // Stopped: a seek flushes nothing; the next pause starts there.
  ASSERT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.Stop(), S_OK); }));
  ASSERT_EQ(rig.source->Seek(2), S_OK);
  EXPECT_EQ(rig.In()->Count(SinkEvent::BeginFlush), 1u);
  ASSERT_EQ(rig.Pause(), S_OK);
  ASSERT_TRUE(rig.In()->WaitFor([](const std::vector<SinkEvent>& e) {
    size_t eos = 0;
    for (const SinkEvent& x : e) eos += x.kind == SinkEvent::EndOfStream;
    return eos == 3;
  }));
  events = rig.In()->Events();
  // Fourteen old events, a segment, frames 2 to 5 and an end of stream: 20, with the last frame at
  // index 18.
  ASSERT_EQ(events.size(), 14u + 1u + 4u + 1u);
  EXPECT_EQ(events[14].kind, SinkEvent::Segment);
  EXPECT_EQ(events[14].start, 2 * d);
  EXPECT_EQ(events[15].frame, 2);
  EXPECT_TRUE(events[15].discontinuity);
  EXPECT_EQ(events[18].frame, 5);
}

TEST(Streaming, StopThenPauseGoesOnFromTheSourcesPosition) {
  TestSourceConfig config;
  config.frames = 1 << 30;
  Rig rig(config);
  rig.In()->maxLogged = 50;
  rig.In()->mode = CTestInputPin::Mode::Block;
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Pause(), S_OK);
  ASSERT_TRUE(rig.In()->WaitForBlocked());
  ASSERT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.Stop(), S_OK); }));
  const LONG next = rig.source->NextFrame();
  // Frame 0 was filled before its delivery blocked, so the source stands at 1; the refused frame
  // is not made again.
  EXPECT_EQ(next, 1);
  rig.In()->mode = CTestInputPin::Mode::Accept;
  const size_t before = rig.In()->Events().size();
  ASSERT_EQ(rig.Pause(), S_OK);
  ASSERT_TRUE(rig.In()->WaitFor([&](const std::vector<SinkEvent>& e) { return e.size() >= before + 2; }));
  const std::vector<SinkEvent> events = rig.In()->Events();
  EXPECT_EQ(events[before].kind, SinkEvent::Segment);
  EXPECT_EQ(events[before + 1].frame, next);
  EXPECT_TRUE(events[before + 1].discontinuity);
}

TEST(Streaming, ARefusedDeliveryStopsProductionWithoutEndOfStream) {
  TestSourceConfig config;
  config.frames = 4;
  Rig rig(config);
  rig.In()->mode = CTestInputPin::Mode::Refuse;
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Pause(), S_OK);
  ASSERT_TRUE(rig.In()->WaitForSamples(1));
  // Answered by ThreadProc: the loop has returned.
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(Call(rig.Out(), Command::CMD_STOP), S_OK); }));
  // Frame 0 was filled and refused; S_FALSE from Receive ends the loop before frame 1.
  EXPECT_EQ(rig.Out()->FramesFilled(), 1);
  EXPECT_EQ(rig.In()->Count(SinkEvent::EndOfStream), 0u);
  // A seek (stop, then pause) starts it again.
  rig.In()->mode = CTestInputPin::Mode::Accept;
  ASSERT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.source->Seek(0), S_OK); }));
  EXPECT_TRUE(rig.In()->WaitFor(HasEndOfStream));
  // The sink logs a sample before it refuses it, so frame 0 of the first start counts too: 1 + 4 =
  // 5.
  EXPECT_EQ(rig.In()->Count(SinkEvent::Sample), 1u + 4u);
}

TEST(Streaming, AFailedFillEndsTheStreamAndAbortsTheGraph) {
  TestSourceConfig config;
  config.frames = 10;
  config.failAtFrame = 2;
  config.failWith = E_ABORT;
  Rig rig(config);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Run(), S_OK);
  ASSERT_TRUE(rig.graph.WaitForEvent(EC_ERRORABORT));
  const std::vector<CTestGraph::Event> graphEvents = rig.graph.Events();
  ASSERT_EQ(graphEvents.size(), 1u);
  EXPECT_EQ(graphEvents[0].param1, E_ABORT);
  EXPECT_EQ(graphEvents[0].param2, 0);
  ASSERT_TRUE(rig.In()->WaitFor(HasEndOfStream));
  // Frames 0 and 1 went out; the failure at frame 2 delivers nothing.
  EXPECT_EQ(rig.In()->Count(SinkEvent::Sample), 2u);
  EXPECT_EQ(rig.In()->Count(SinkEvent::EndOfStream), 1u);
}

}  // namespace
}  // namespace vxqt::dshowtest
