// COM object plumbing of the framework: the non-delegating IUnknown with
// aggregation, the count of live objects, the factory template table and the
// module entry points built on it.
//
// A class exposes its interfaces in NonDelegatingQueryInterface and puts
// DECLARE_IUNKNOWN in its body, so every interface's QueryInterface, AddRef
// and Release go to the owner: the aggregating object when there is one,
// else the object's own non-delegating IUnknown.
#pragma once

#include <atomic>

#include "dshow/structs.h"
#include "platform/types.h"
#include "platform/unknwn.h"

// The IUnknown that an aggregated object gives only to its owner.
struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// Counts itself among the module's live objects while it exists, which keeps
// DllCanUnloadNow false.
class CBaseObject {
 public:
  explicit CBaseObject(const char* pName);
  ~CBaseObject();
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;

  static LONG ObjectsActive();
  const char* ObjectName() const { return m_pName; }

 private:
  const char* m_pName;  // debug name, not owned
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  // pUnk is the aggregating object's IUnknown, or null for a standalone
  // object. phr is accepted for the framework's signature; this constructor
  // cannot fail.
  CUnknown(const char* pName, IUnknown* pUnk, HRESULT* phr = nullptr);
  virtual ~CUnknown();

  // IID_IUnknown gives the non-delegating IUnknown; anything else E_NOINTERFACE.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG NonDelegatingAddRef() override;
  // Deletes the object when the count reaches 0.
  ULONG NonDelegatingRelease() override;

  // Where the interfaces' IUnknown methods go.
  IUnknown* GetOwner() const { return m_pUnknown; }
  // This object's own non-delegating IUnknown, as the class factory and an
  // aggregating owner hold it.
  IUnknown* GetNonDelegatingUnknown() { return &m_inner; }

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  // The non-delegating IUnknown as an object of its own, so that it can be
  // handed out as an IUnknown without reinterpreting this object.
  class Inner final : public IUnknown {
   public:
    explicit Inner(CUnknown* outer) : m_pObject(outer) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      return m_pObject->NonDelegatingQueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return m_pObject->NonDelegatingAddRef(); }
    ULONG Release() override { return m_pObject->NonDelegatingRelease(); }

   private:
    CUnknown* m_pObject;
  };

  Inner m_inner;
  IUnknown* const m_pUnknown;
};

// Hands out pUnk with a reference added; E_POINTER for a null ppv.
HRESULT GetInterface(IUnknown* pUnk, void** ppv);

// Put in the body of a class that derives from CUnknown and from interfaces.
#define DECLARE_IUNKNOWN                                                   \
  HRESULT QueryInterface(REFIID riid, void** ppv) override {               \
    return GetOwner()->QueryInterface(riid, ppv);                          \
  }                                                                        \
  ULONG AddRef() override { return GetOwner()->AddRef(); }                 \
  ULONG Release() override { return GetOwner()->Release(); }

// --- Factory templates and module entry points ------------------------------

using LPFNNewCOMObject = CUnknown* (*)(IUnknown* pUnkOuter, HRESULT* phr);
using LPFNInitRoutine = void (*)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return m_ClsID && *m_ClsID == rclsid ? TRUE : FALSE; }
  CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// Defined by the module: the classes it serves.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The implementations behind the module's exported DllGetClassObject and
// DllCanUnloadNow. DShowDllGetClassObject: E_POINTER for a null ppv;
// E_NOINTERFACE unless riid is IID_IClassFactory or IID_IUnknown;
// CLASS_E_CLASSNOTAVAILABLE for a class id not in g_Templates;
// E_OUTOFMEMORY. Each template's init routine runs once, with TRUE, before the
// first factory is handed out. DShowDllCanUnloadNow: S_OK when no framework
// object is alive and no factory is locked, else S_FALSE.
HRESULT DShowDllGetClassObject(REFCLSID rClsID, REFIID riid, void** ppv);
HRESULT DShowDllCanUnloadNow();

// Registers (TRUE) or unregisters (FALSE) every class of g_Templates:
// HKEY_CLASSES_ROOT\CLSID\{clsid} with the template's name as default value,
// its InprocServer32 subkey holding this module's path and ThreadingModel
// "Both", and each template's setup data through the filter mapper.
// Unregistering removes the filters from the mapper, then the class keys.
HRESULT AMovieDllRegisterServer2(BOOL bRegister);
