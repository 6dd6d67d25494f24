#include "dshow/combase.h"

namespace {

// Live framework objects in this module; DllCanUnloadNow looks at it.
std::atomic<LONG> g_cActiveObjects{0};

}  // namespace

CBaseObject::CBaseObject(const char* pName) : m_pName(pName) { ++g_cActiveObjects; }

CBaseObject::~CBaseObject() { --g_cActiveObjects; }

LONG CBaseObject::ObjectsActive() { return g_cActiveObjects.load(); }

CUnknown::CUnknown(const char* pName, IUnknown* pUnk, HRESULT* /*phr*/)
    : CBaseObject(pName), m_inner(this), m_pUnknown(pUnk ? pUnk : static_cast<IUnknown*>(&m_inner)) {}

CUnknown::~CUnknown() = default;

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG CUnknown::NonDelegatingRelease() {
  const LONG left = --m_cRef;
  if (left == 0) {
    // A destructor that hands out and drops references to itself must not
    // come back here with the count at 0.
    m_cRef = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left > 0 ? left : 0);
}

HRESULT GetInterface(IUnknown* pUnk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}
