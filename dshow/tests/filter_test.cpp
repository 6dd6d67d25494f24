// Filters and pins: interfaces, pin arrays and ids, activation of connected
// pins, type agreement and allocator negotiation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dshow/tests/rig.h"
#include "platform/com.h"

namespace vxqt::dshowtest {
namespace {

// Takes over a string that a COM call allocated: copies it, then frees it. Null gives an empty
// string, since the string constructor cannot take a null pointer.
std::u16string TakeString(LPWSTR text) {
  std::u16string copy = text ? std::u16string(text) : std::u16string();
  CoTaskMemFree(text);
  return copy;
}

// The types it makes differ only in their subtype, so a test that sees one accepted and another
// refused knows the reason. The size of 64 is 4 x 4 pixels at 4 bytes and is kept for smaller
// pixels as well.
CMediaType VideoType(const GUID& subtype) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biWidth = 4;
  vih.bmiHeader.biHeight = 4;
  mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
  mt.SetSampleSize(64);
  return mt;
}

// An output pin offering a list of types and accepting a set of subtypes.
class CMultiTypeStream final : public CSourceStream {
 public:
  // The base constructor adds the pin to the source, which then owns it. Callers therefore use new
  // without a matching delete, and destroyed has to outlive the source.
  CMultiTypeStream(HRESULT* phr, CSource* source, LPCWSTR name, std::vector<GUID> offers, std::vector<GUID> accepts,
                   std::vector<std::u16string>* destroyed = nullptr)
      : CSourceStream("CMultiTypeStream", phr, source, name),
        m_offers(std::move(offers)),
        m_accepts(std::move(accepts)),
        m_destroyed(destroyed) {}
  ~CMultiTypeStream() override {
    // Runs before the base class is destroyed, so the name can still be read.
    if (m_destroyed) m_destroyed->push_back(Name());
  }
  HRESULT GetMediaType(int position, CMediaType* pmt) override {
    if (position < 0) return E_INVALIDARG;
    // The end of the list is a success code, so a caller has to compare with S_OK; SUCCEEDED would
    // let it use a type that was not filled in.
    if (static_cast<size_t>(position) >= m_offers.size()) return VFW_S_NO_MORE_ITEMS;
    *pmt = VideoType(m_offers[static_cast<size_t>(position)]);
    return S_OK;
  }
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    // Looks at the subtype alone. The list is separate from the offers, so a pin can accept types
    // it does not propose.
    for (const GUID& g : m_accepts)
      if (pmt->subtype == g) return S_OK;
    return E_FAIL;
  }
  // Asks for one buffer of 64 bytes, the sample size set in VideoType, and passes the allocator's
  // refusal on, which makes the connection fail.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = 1;
    request->cbBuffer = 64;
    ALLOCATOR_PROPERTIES actual{};
    return alloc->SetProperties(request, &actual);
  }
  // Ends the stream at once; the tests use this class for connections and pin lists, not for data.
  HRESULT FillBuffer(IMediaSample*) override { return S_FALSE; }

 private:
  std::vector<GUID> m_offers;
  std::vector<GUID> m_accepts;
  std::vector<std::u16string>* m_destroyed;
};

class CPlainSource final : public CSource {
 public:
  explicit CPlainSource(HRESULT* phr) : CSource("CPlainSource", nullptr, GUID_NULL, phr) {}
};

// Returns the object with one reference held, to be given back with NonDelegatingRelease. The
// constructor reports through phr, which callers have to set beforehand.
template <typename T>
T* Make(HRESULT* phr) {
  T* object = new T(phr);
  object->NonDelegatingAddRef();
  return object;
}

TEST(Filter, AnswersItsInterfacesAndPinsShareItsCount) {
  Rig rig;
  // The refused interfaces belong to pins or to seeking: a filter does not answer for its pins,
  // and the second table checks the reverse.
  const struct {
    const IID& iid;
    bool answered;
  } filterCases[] = {{IID_IUnknown, true},       {IID_IBaseFilter, true}, {IID_IMediaFilter, true},
                     {IID_IPersist, true},       {IID_IAMovieSetup, true}, {IID_IPin, false},
                     {IID_IMediaSeeking, false}, {IID_IMemInputPin, false}};
  for (const auto& c : filterCases) {
    void* p = nullptr;
    const HRESULT hr = static_cast<IBaseFilter*>(rig.source)->QueryInterface(c.iid, &p);
    EXPECT_EQ(hr, c.answered ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(p != nullptr, c.answered);
    if (p) static_cast<IUnknown*>(p)->Release();
  }
  const struct {
    IPin* pin;
    const IID& iid;
    bool answered;
  } pinCases[] = {{rig.Out(), IID_IPin, true},         {rig.Out(), IID_IQualityControl, true},
                  {rig.Out(), IID_IMemInputPin, false}, {rig.In(), IID_IMemInputPin, true},
                  {rig.In(), IID_IPin, true},           {rig.In(), IID_IBaseFilter, false}};
  for (const auto& c : pinCases) {
    void* p = nullptr;
    EXPECT_EQ(c.pin->QueryInterface(c.iid, &p), c.answered ? S_OK : E_NOINTERFACE);
    if (p) static_cast<IUnknown*>(p)->Release();
  }
  // A pin's AddRef is its filter's.
  const ULONG before = static_cast<IBaseFilter*>(rig.source)->AddRef();
  // The next number in the filter's own sequence shows that both calls count in one place. Holding
  // a pin thus keeps its whole filter alive.
  EXPECT_EQ(rig.Out()->AddRef(), before + 1);
  rig.Out()->Release();
  static_cast<IBaseFilter*>(rig.source)->Release();

  CLSID clsid = GUID_NULL;
  ASSERT_EQ(rig.source->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, vxqt::testsource::CLSID_VxqtTestSource);
  FILTER_INFO info{};
  ASSERT_EQ(rig.source->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"source");
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(&rig.graph));
  // QueryFilterInfo adds a reference to the graph it returns, and QueryPinInfo does the same for
  // the filter further down. Both are the caller's to release.
  info.pGraph->Release();
  LPWSTR vendor = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(rig.source->QueryVendorInfo(&vendor), E_NOTIMPL);
  EXPECT_EQ(vendor, nullptr);
  REFERENCE_TIME now = 0;
  EXPECT_EQ(rig.source->StreamTime(now), VFW_E_NO_CLOCK);

  PIN_INFO pinInfo{};
  ASSERT_EQ(rig.Out()->QueryPinInfo(&pinInfo), S_OK);
  EXPECT_EQ(pinInfo.pFilter, static_cast<IBaseFilter*>(rig.source));
  EXPECT_EQ(pinInfo.dir, PINDIR_OUTPUT);
  EXPECT_EQ(std::u16string(pinInfo.achName), u"Output");
  pinInfo.pFilter->Release();
}

TEST(Filter, NotifyEventGoesToTheGraphOnlyWhileInOne) {
  Rig rig;
  // The last argument is 0, yet the graph receives the filter's own pointer there: for a
  // completion the filter fills it in.
  EXPECT_EQ(rig.source->NotifyEvent(EC_COMPLETE, S_OK, 0), S_OK);
  const std::vector<CTestGraph::Event> events = rig.graph.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, EC_COMPLETE);
  // A completion names the filter that completed.
  EXPECT_EQ(events[0].param2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(rig.source)));
  rig.graph.RemoveFilter(rig.source);
  // Outside a graph there is nobody to tell, so the call reports failure, and the graph's list
  // still holds the one earlier event.
  EXPECT_EQ(rig.source->NotifyEvent(EC_USERABORT, 0, 0), E_NOTIMPL);
  EXPECT_EQ(rig.graph.Events().size(), 1u);
}

// A clock that stands still where the test puts it.
struct FixedClock final : IReferenceClock {
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Does not delete at zero, as the clock lives on the test's stack; the count is there to be
  // compared.
  ULONG Release() override { return --refs; }
  HRESULT GetTime(REFERENCE_TIME* t) override {
    *t = now;
    return S_OK;
  }
  // The advise calls are refused, so this clock serves code that reads the time but not code that
  // waits for it.
  HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT Unadvise(DWORD_PTR) override { return E_NOTIMPL; }
  ULONG refs = 1;
  REFERENCE_TIME now = 0;
};

TEST(Filter, ClockStreamTimeAndFindPinByName) {
  Rig rig;
  FixedClock clock;
  ASSERT_EQ(rig.sink->SetSyncSource(&clock), S_OK);
  // One reference is the test's and the other the filter's.
  EXPECT_EQ(clock.refs, 2u);
  IReferenceClock* got = nullptr;
  ASSERT_EQ(rig.sink->GetSyncSource(&got), S_OK);
  EXPECT_EQ(got, &clock);
  got->Release();
  clock.now = 1000;
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.sink->Run(300), S_OK);
  REFERENCE_TIME streamTime = 0;
  ASSERT_EQ(rig.sink->StreamTime(streamTime), S_OK);
  // Stream time is the clock's time less the start time given to Run: 1000 - 300 = 700.
  EXPECT_EQ(streamTime, 700);
  // The clock is declared after the rig and so is destroyed before it. The filter has to let go of
  // it here, or it would later release an object that is gone.
  ASSERT_EQ(rig.sink->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(clock.refs, 1u);

  IPin* pin = nullptr;
  ASSERT_EQ(rig.sink->FindPin(u"In", &pin), S_OK);
  EXPECT_EQ(pin, static_cast<IPin*>(rig.In()));
  pin->Release();
  // The name has to match in case as well. This filter finds its pin by name, where the sources
  // below use numbers.
  EXPECT_EQ(rig.sink->FindPin(u"in", &pin), VFW_E_NOT_FOUND);
  EXPECT_EQ(pin, nullptr);
}

TEST(Source, PinArrayIdsAndDeletionOrder) {
  std::vector<std::u16string> destroyed;
  HRESULT hr = S_OK;
  CPlainSource* source = Make<CPlainSource>(&hr);
  for (const char16_t* name : {u"A", u"B", u"C"}) {
    // Set to a failure before each round, so that an S_OK afterwards can only have come from the
    // constructor.
    hr = E_FAIL;
    new CMultiTypeStream(&hr, source, name, {}, {}, &destroyed);
    EXPECT_EQ(hr, S_OK) << "the constructor reports the result of adding the pin";
  }
  ASSERT_EQ(source->GetPinCount(), 3);
  EXPECT_EQ(source->GetPin(-1), nullptr);
  EXPECT_EQ(source->GetPin(3), nullptr);

  LPWSTR id = nullptr;
  ASSERT_EQ(source->GetPin(1)->QueryId(&id), S_OK);
  // Ids count from one and the array from zero: index 1 has id "2", and id "3" leads back to index
  // 2.
  EXPECT_EQ(TakeString(id), u"2");
  IPin* found = nullptr;
  ASSERT_EQ(source->FindPin(u"3", &found), S_OK);
  EXPECT_EQ(found, static_cast<IPin*>(source->GetPin(2)));
  found->Release();
  // With three pins the valid ids are 1 to 3, so 0 and 4 lie just outside. The longest one does
  // not fit in 32 bits and must not wrap round to a valid number.
  for (const char16_t* bad : {u"0", u"4", u"x", u"", u"99999999999"}) {
    found = reinterpret_cast<IPin*>(1);
    EXPECT_EQ(source->FindPin(bad, &found), VFW_E_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
  }
  EXPECT_EQ(source->FindPin(u"1", nullptr), E_POINTER);
  // Gives the position in the array and not the id, so the third pin is 2 here.
  EXPECT_EQ(source->FindPinNumber(source->GetPin(2)), 2);

  // Enumeration through GetPinCount/GetPin, and its resync on a change.
  IEnumPins* pins = nullptr;
  ASSERT_EQ(source->EnumPins(&pins), S_OK);
  IPin* got[4] = {};
  ULONG fetched = 0;
  // Asking for more than there are still hands out the three pins, each with its own reference;
  // S_FALSE only says that the request was not filled.
  EXPECT_EQ(pins->Next(4, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) {
    EXPECT_EQ(got[i], static_cast<IPin*>(source->GetPin(static_cast<int>(i))));
    got[i]->Release();
  }
  EXPECT_EQ(pins->Reset(), S_OK);
  EXPECT_EQ(pins->Skip(2), S_OK);
  // After two of three pins, one is left, so skipping two more falls short.
  EXPECT_EQ(pins->Skip(2), S_FALSE);
  IEnumPins* clone = nullptr;
  // Cloned before the pin is added, so both enumerators hold the old state of the array and both
  // have to notice the change.
  ASSERT_EQ(pins->Clone(&clone), S_OK);
  hr = S_OK;
  new CMultiTypeStream(&hr, source, u"D", {}, {}, &destroyed);
  EXPECT_EQ(pins->Next(1, got, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(clone->Next(1, got, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
  // Reset takes up the current pin array as well as going back to the start, which is why the next
  // call works. The clone is not reset and would stay out of step.
  pins->Reset();
  EXPECT_EQ(pins->Next(1, got, nullptr), S_OK);
  got[0]->Release();
  pins->Release();
  clone->Release();

  source->NonDelegatingRelease();
  // The pins go from the last to the first, including the one added during the enumeration.
  EXPECT_EQ(destroyed, (std::vector<std::u16string>{u"D", u"C", u"B", u"A"}));
}

TEST(Source, PauseActivatesOnlyConnectedPinsAndStopDeactivatesThem) {
  Rig rig;
  HRESULT hr = S_OK;
  // A second pin that stays unconnected.
  auto* spare = new vxqt::testsource::CTestSourceStream(&hr, rig.source, u"Spare");
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.Pause(), S_OK);
  FILTER_STATE state = State_Stopped;
  ASSERT_EQ(rig.source->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  // The worker thread stands for activation: the connected pin has one, while the unconnected pin
  // is passed over without making Pause fail.
  EXPECT_TRUE(rig.Out()->ThreadExists());
  EXPECT_FALSE(spare->ThreadExists());
  // A running pin cannot be taken apart, since its thread is still using the connection and the
  // allocator.
  EXPECT_EQ(rig.Out()->Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ(rig.Stop(), S_OK);
  // The thread has ended by the time Stop returns, so the test needs no wait here.
  EXPECT_FALSE(rig.Out()->ThreadExists());
  ASSERT_EQ(rig.source->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
}

TEST(Source, AFailedActivationLeavesNoPinRunning) {
  Rig rig;
  HRESULT hr = S_OK;
  // Comes after the rig's own pin in the array, so the first pin is already running when the
  // second one fails.
  auto* second = new vxqt::testsource::CTestSourceStream(&hr, rig.source, u"Second");
  CTestSink* otherSink = Make<CTestSink>(&hr);
  auto* failing = new CRefusingAllocator;
  // Only Commit fails, and that is called on activation. The connection below therefore succeeds
  // and the failure comes out of Pause.
  failing->failCommit = true;
  failing->NonDelegatingAddRef();
  IMemAllocator* alloc = nullptr;
  failing->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  failing->NonDelegatingRelease();
  otherSink->Pin()->SetCustomAllocator(alloc);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(second->Connect(otherSink->Pin(), nullptr), S_OK);

  // The allocator's own error reaches the caller of Pause unchanged, and the filter goes back to
  // stopped instead of staying half started.
  EXPECT_EQ(rig.source->Pause(), E_OUTOFMEMORY);
  EXPECT_FALSE(rig.Out()->ThreadExists()) << "the first pin was started, then stopped again";
  EXPECT_FALSE(second->ThreadExists());
  EXPECT_TRUE(rig.source->IsStopped());
  // It can start once the cause is gone.
  failing->failCommit = false;
  EXPECT_EQ(rig.source->Pause(), S_OK);
  EXPECT_TRUE(second->ThreadExists());
  // Stopping has to end both worker threads, so it runs under a time limit: a thread that hangs
  // becomes a failed check.
  EXPECT_TRUE(FinishesWithin([&] { EXPECT_EQ(rig.source->Stop(), S_OK); }));

  // Each side is disconnected on its own, because a connected pin holds a reference to its peer
  // and would keep the other filter alive.
  second->Disconnect();
  otherSink->Pin()->Disconnect();
  otherSink->NonDelegatingRelease();
  alloc->Release();
}

TEST(Pin, TypeAgreementTriesTheOutputPinsTypesFirstThenTheInputPins) {
  // Short names for the table below; the letters have no meaning beyond telling four subtypes
  // apart.
  const GUID &A = MEDIASUBTYPE_RGB24, &B = MEDIASUBTYPE_RGB32, &C = MEDIASUBTYPE_RGB565, &D = MEDIASUBTYPE_RGB555;
  // Each row gives what both pins offer and accept, and the types the input pin was asked about,
  // in order. In the third row the input refuses A, then its own C, and takes D. In the fourth the
  // output refuses C itself, so the input sees only A and D.
  struct Case {
    const char* what;
    std::vector<GUID> outputOffers, outputAccepts, inputOffers, inputAccepts;
    const GUID* partialSubtype;  // the type given to Connect, or none
    HRESULT result;
    GUID agreed;
    std::vector<GUID> proposalsSeenByInput;
  } cases[] = {
      {"first output type", {A, B}, {A, B}, {C}, {A, B, C}, nullptr, S_OK, A, {A}},
      {"second output type", {A, B}, {A, B}, {C}, {B, C}, nullptr, S_OK, B, {A, B}},
      {"then the input's own", {A}, {A, C, D}, {C, D}, {D}, nullptr, S_OK, D, {A, C, D}},
      {"output refuses an input type", {A}, {A, D}, {C, D}, {C, D}, nullptr, S_OK, D, {A, D}},
      {"nothing fits", {A}, {A, C}, {C}, {B}, nullptr, VFW_E_NO_ACCEPTABLE_TYPES, GUID_NULL, {A, C}},
      {"a partial type filters", {A, B}, {A, B}, {}, {A, B}, &B, S_OK, B, {B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HRESULT hr = S_OK;
    CPlainSource* source = Make<CPlainSource>(&hr);
    auto* out = new CMultiTypeStream(&hr, source, u"Out", c.outputOffers, c.outputAccepts);
    CTestSink* sink = Make<CTestSink>(&hr);
    for (const GUID& g : c.inputOffers) sink->Pin()->offered.push_back(VideoType(g));
    const std::vector<GUID> accepts = c.inputAccepts;
    // Captures its list by value, so that the function stored in the pin does not depend on a
    // local variable.
    sink->Pin()->accept = [accepts](const CMediaType& mt) {
      for (const GUID& g : accepts)
        if (mt.subtype == g) return true;
      return false;
    };

    CMediaType partial;
    // Only the subtype is set, and the fields left empty match anything. The output's offers are
    // filtered by it: A is passed over without being proposed, and B is the first type the input
    // sees.
    if (c.partialSubtype) partial.SetSubtype(c.partialSubtype);
    EXPECT_EQ(out->Connect(sink->Pin(), c.partialSubtype ? &partial : nullptr), c.result);
    EXPECT_EQ(sink->Pin()->Proposals(), c.proposalsSeenByInput);
    if (SUCCEEDED(c.result)) {
      AM_MEDIA_TYPE mt{};
      ASSERT_EQ(out->ConnectionMediaType(&mt), S_OK);
      EXPECT_EQ(mt.subtype, c.agreed);
      // The structure is on the stack and only its format block was allocated, so FreeMediaType is
      // right here, while DeleteMediaType is for types returned by pointer.
      FreeMediaType(mt);
      ASSERT_EQ(sink->Pin()->ConnectionMediaType(&mt), S_OK);
      EXPECT_EQ(mt.subtype, c.agreed);
      FreeMediaType(mt);
      IPin* peer = nullptr;
      ASSERT_EQ(sink->Pin()->ConnectedTo(&peer), S_OK);
      EXPECT_EQ(peer, static_cast<IPin*>(out));
      peer->Release();
      EXPECT_EQ(out->Connect(sink->Pin(), nullptr), VFW_E_ALREADY_CONNECTED);
      EXPECT_EQ(out->Disconnect(), S_OK);
      EXPECT_EQ(sink->Pin()->Disconnect(), S_OK);
      // Disconnecting again changes nothing and is reported as S_FALSE, not as an error.
      EXPECT_EQ(out->Disconnect(), S_FALSE);
    } else {
      IPin* peer = reinterpret_cast<IPin*>(1);
      EXPECT_EQ(out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
      EXPECT_EQ(peer, nullptr);
      // A failed attempt must leave no trace on the input pin either, although it was asked about
      // several types.
      EXPECT_FALSE(sink->Pin()->IsConnected());
    }
    sink->NonDelegatingRelease();
    source->NonDelegatingRelease();
  }
}

TEST(Pin, ConnectRefusesPinsOfTheSameDirection) {
  HRESULT hr = S_OK;
  CPlainSource* source = Make<CPlainSource>(&hr);
  auto* a = new CMultiTypeStream(&hr, source, u"A", {MEDIASUBTYPE_RGB32}, {MEDIASUBTYPE_RGB32});
  auto* b = new CMultiTypeStream(&hr, source, u"B", {MEDIASUBTYPE_RGB32}, {MEDIASUBTYPE_RGB32});
  CMediaType full = VideoType(MEDIASUBTYPE_RGB32);
  // Both pins take this very type, so the direction is the only reason left to refuse.
  EXPECT_EQ(a->Connect(b, &full), VFW_E_INVALID_DIRECTION);
  EXPECT_FALSE(a->IsConnected());
  source->NonDelegatingRelease();
}

TEST(Pin, EnumMediaTypesListsGetMediaType) {
  Rig rig;
  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(rig.Out()->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* got[2] = {};
  ULONG fetched = 0;
  // Two types are asked for and the pin has one, so the call falls short but still delivers that
  // one, which the test then has to free.
  EXPECT_EQ(types->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(got[0]->subtype, MEDIASUBTYPE_RGB32);
  ASSERT_EQ(got[0]->cbFormat, sizeof(VIDEOINFOHEADER));
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(got[0]->pbFormat)->bmiHeader.biWidth, 32);
  EXPECT_EQ(rig.Out()->QueryAccept(got[0]), S_OK);
  // Changes the test's own copy only. The refusal is S_FALSE, a success code, so callers of
  // QueryAccept have to compare with S_OK.
  got[0]->subtype = MEDIASUBTYPE_RGB24;
  EXPECT_EQ(rig.Out()->QueryAccept(got[0]), S_FALSE);
  DeleteMediaType(got[0]);
  EXPECT_EQ(types->Reset(), S_OK);
  EXPECT_EQ(types->Skip(1), S_OK);
  EXPECT_EQ(types->Skip(1), S_FALSE);
  types->Release();

  CMediaType mt;
  EXPECT_EQ(rig.Out()->GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(rig.Out()->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
}

TEST(Pin, AllocatorNegotiationUsesTheInputPinsAllocatorAndRequirements) {
  Rig rig;
  rig.In()->hasRequirements = true;
  // The fields are buffer count, size, alignment and prefix. A zero leaves that value to the
  // output pin.
  rig.In()->requirements = {3, 0, 16, 0};
  ASSERT_EQ(rig.Connect(), S_OK);
  IMemAllocator* used = nullptr;
  ASSERT_EQ(rig.In()->GetAllocator(&used), S_OK);
  ALLOCATOR_PROPERTIES props{};
  ASSERT_EQ(used->GetProperties(&props), S_OK);
  EXPECT_EQ(props.cBuffers, 3);  // the input pin asked for more than the source's 2
  EXPECT_EQ(props.cbAlign, 16);
  // A frame of 32 pixels at 4 bytes by 24 rows takes 3072 bytes. The check allows more, because
  // the allocator may round the size up to its alignment.
  EXPECT_GE(props.cbBuffer, 32 * 4 * 24);
  used->Release();
}

// An input pin without an allocator of its own: the output pin makes one
// and tells the input pin; an allocator that cannot be agreed fails the
// connection with the allocator's reason.
TEST(Pin, AllocatorNegotiationFallsBackToItsOwn) {
  {
    Rig rig;
    // This scope ends the first rig before the second is built, so the two cases share nothing.
    rig.In()->refuseAllocator = true;
    ASSERT_EQ(rig.Connect(), S_OK);
    ASSERT_NE(rig.In()->Notified(), nullptr);
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(rig.In()->Notified()->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 2);
    ASSERT_EQ(rig.Pause(), S_OK);
    // Samples that arrive show that the fallback allocator was not just agreed but also committed
    // and used.
    EXPECT_TRUE(rig.In()->WaitForSamples(2));
  }
  Rig rig;
  rig.In()->hasRequirements = true;
  // An alignment of 3 is one the allocator refuses. The types had already been agreed at that
  // point, so both pins have to be taken back to unconnected.
  rig.In()->requirements = {1, 0, 3, 0};
  EXPECT_EQ(rig.Connect(), VFW_E_BADALIGN);
  EXPECT_FALSE(rig.Out()->IsConnected());
  EXPECT_FALSE(rig.In()->IsConnected());
}

TEST(Pin, InputPinReceiveFollowsTheStreamingState) {
  Rig rig;
  // Limited to video so that the audio type further down is refused.
  rig.In()->accept = [](const CMediaType& mt) { return mt.majortype == MEDIATYPE_Video; };
  ASSERT_EQ(rig.Connect(), S_OK);
  // A borrowed pointer, unlike the one from GetAllocator, so it is not released here.
  IMemAllocator* alloc = rig.In()->Notified();
  ASSERT_NE(alloc, nullptr);
  // Only the sink is paused in this test. The source stays stopped and does not commit the
  // allocator, and none of its samples get mixed with those the test delivers.
  ASSERT_EQ(alloc->Commit(), S_OK);
  IMediaSample* sample = nullptr;
  ASSERT_EQ(alloc->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);

  EXPECT_EQ(rig.In()->Receive(sample), VFW_E_WRONG_STATE) << "stopped";
  ASSERT_EQ(rig.sink->Pause(), S_OK);
  EXPECT_EQ(rig.In()->Receive(sample), S_OK);
  ASSERT_EQ(rig.In()->BeginFlush(), S_OK);
  // Flushing turns samples away with a success code: the sender should stop, but nothing has gone
  // wrong.
  EXPECT_EQ(rig.In()->Receive(sample), S_FALSE) << "flushing";
  ASSERT_EQ(rig.In()->EndFlush(), S_OK);
  EXPECT_EQ(rig.In()->Receive(sample), S_OK);

  // A type change the pin refuses is a runtime error until the next flush.
  AM_MEDIA_TYPE audio{};
  audio.majortype = MEDIATYPE_Audio;
  ASSERT_EQ(sample->SetMediaType(&audio), S_OK);
  // The refusal is reported three ways: an error to the sender, an end of stream on the pin, and
  // an abort event to the graph, whose code is not the one Receive returns.
  EXPECT_EQ(rig.In()->Receive(sample), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(rig.In()->Count(SinkEvent::EndOfStream), 1u);
  ASSERT_TRUE(rig.graph.WaitForEvent(EC_ERRORABORT));
  EXPECT_EQ(rig.graph.Events()[0].param1, VFW_E_TYPE_NOT_ACCEPTED);
  sample->SetMediaType(nullptr);
  // The sample is acceptable again without its type, yet it is refused: the error belongs to the
  // pin and lasts until a flush clears it.
  EXPECT_EQ(rig.In()->Receive(sample), VFW_E_RUNTIME_ERROR);
  rig.In()->BeginFlush();
  rig.In()->EndFlush();
  EXPECT_EQ(rig.In()->Receive(sample), S_OK);

  IMediaSample* batch[] = {sample, sample, sample};
  // Starts at a value no call would report, so that the count has to come from the pin.
  LONG processed = -1;
  EXPECT_EQ(rig.In()->ReceiveMultiple(batch, 3, &processed), S_OK);
  EXPECT_EQ(processed, 3);
  rig.In()->BeginFlush();
  EXPECT_EQ(rig.In()->ReceiveMultiple(batch, 3, &processed), S_FALSE);
  // The batch stops at the first sample the pin turns away, and that one is not counted, so the
  // sender learns that none of the three got through.
  EXPECT_EQ(processed, 0);
  rig.In()->EndFlush();
  sample->Release();
}

}  // namespace
}  // namespace vxqt::dshowtest
