// A minimal in-process server: an aggregatable object and its factory, with a
// live-object and lock count behind DllCanUnloadNow.
#include <atomic>
#include <new>

#include "platform/tests/test_server.h"

namespace {

// Counts living TestObject instances, aggregated or not; the constructor and destructor keep it.
std::atomic<long> g_objects{0};
// Counts factory references and LockServer calls together, since either must keep the module
// loaded.
std::atomic<long> g_locks{0};

// One COM object made of two parts: m_inner owns the lifetime, and m_iface is what clients call.
// Both hold a pointer back to the object that contains them.
class TestObject {
 public:
  // Without an outer object the controlling unknown is the object's own m_inner. An outer pointer
  // is stored without AddRef, because the outer already holds a reference to this object and a
  // second one back would form a cycle that never frees.
  explicit TestObject(IUnknown* outer) : m_outer(outer ? outer : &m_inner) {
    m_inner.self = this;
    m_iface.self = this;
    ++g_objects;
  }
  ~TestObject() { --g_objects; }
  IUnknown* NonDelegating() { return &m_inner; }

 private:
  // The non-delegating unknown: owns the reference count.
  struct Inner final : IUnknown {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (ppv == nullptr) return E_POINTER;
      TestObject* self = Self();
      // IUnknown is answered with the inner part, even under aggregation: the outer needs this
      // pointer to control the object's lifetime.
      if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
      } else if (riid == IID_ITestServerObject) {
        *ppv = static_cast<ITestServerObject*>(&self->m_iface);
      } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      // AddRef goes through the pointer being returned, so a request for ITestServerObject is
      // counted on the controlling unknown.
      static_cast<IUnknown*>(*ppv)->AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
      ULONG n = --refs;
      // This also destroys the Inner that is running, so only the local n may be used afterwards.
      if (n == 0) delete Self();
      return n;
    }
    TestObject* Self() { return self; }
    TestObject* self = nullptr;
    // Starts at 1 for the creator; CreateInstance gives that reference up.
    std::atomic<ULONG> refs{1};
  };
  // The interface: every IUnknown call goes to the controlling unknown.
  struct Iface final : ITestServerObject {
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return Self()->m_outer->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return Self()->m_outer->AddRef(); }
    ULONG Release() override { return Self()->m_outer->Release(); }
    int Value() override { return kTestServerValue; }
    IUnknown* ControllingUnknown() override { return Self()->m_outer; }
    TestObject* Self() { return self; }
    TestObject* self = nullptr;
  };

 public:
  Inner m_inner;
  Iface m_iface;
  IUnknown* m_outer;
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryOneInterface<IClassFactory>(this, IID_IClassFactory, riid, ppv);
  }
  // The factory is static; while handed out it counts as a lock.
  ULONG AddRef() override { return ULONG(++g_locks); }
  ULONG Release() override { return ULONG(--g_locks); }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // An outer object may ask only for IUnknown, as any other interface would leave it without the
    // non-delegating pointer.
    if (outer != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) TestObject(outer);
    if (object == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = object->NonDelegating()->QueryInterface(riid, ppv);
    // Drops the creator's reference. On success the count goes 1, 2, 1 and the caller owns the
    // object; if the query failed it goes from 1 to 0 and the object is deleted here.
    object->NonDelegating()->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    g_locks += lock ? 1 : -1;
    return S_OK;
  }
};

Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_TestServerObject) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}
