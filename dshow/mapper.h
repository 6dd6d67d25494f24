// The filter mapper (CLSID_FilterMapper2, IFilterMapper2) as a class built
// into the process, and the framework's registration of setup data with it.
//
// RegisterFilter records a filter under
//   HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{instance}
// (category CLSID_LegacyAmFilterCategory and instance the filter's class id
// text unless given): "FriendlyName" (REG_SZ), "CLSID" (REG_SZ, the class id
// text), "Merit" (REG_DWORD) and "FilterData" (REG_SZ, one line per item):
//   merit 0x00200000
//   pin "Video Output" output rendered=0 zero=0 many=0 connects-to={...} "NULL"
//   type {major} {minor}
// ("pin" lines of version-2 data carry flags=0x.. instances=N instead, and
// "medium" and "category" lines may follow). UnregisterFilter deletes that
// key; a filter that was not registered is S_OK. CreateCategory records
// "FriendlyName" and "Merit" under CLSID\{category}. EnumMatchingFilters is
// E_NOTIMPL.
#pragma once

#include "dshow/interfaces.h"

namespace vxqt::dshow {

// Makes CLSID_FilterMapper2 creatable in this process (CoCreateInstance).
// Idempotent; each module linking the framework calls it for its own copy of
// the COM runtime.
HRESULT RegisterFilterMapper();

// The create function of the mapper class.
HRESULT CreateFilterMapper2(IUnknown* pUnkOuter, REFIID riid, void** ppv);

}  // namespace vxqt::dshow

// Registers (TRUE) or unregisters (FALSE) one filter's setup data with the
// mapper. Unregistering a filter that is not registered is S_OK.
HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* psetupdata, IFilterMapper2* pIFM2, BOOL bRegister);
