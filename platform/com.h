// The COM runtime: task memory, GUID text, apartment bookkeeping and
// in-process class creation.
//
// CoCreateInstance / CoGetClassObject look first at the built-in classes
// (RegisterBuiltinClass), then at the registry:
//   HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32, default value = module path.
// The module is loaded with dlopen(RTLD_NOW | RTLD_LOCAL), its
// DllGetClassObject gives the class factory, and it stays loaded until
// CoFreeUnusedLibraries finds its DllCanUnloadNow returning S_OK (a module
// without DllCanUnloadNow stays for the life of the process). Failures:
// REGDB_E_CLASSNOTREG (no class key or no server path), REGDB_E_READREGDB
// (the registry cannot be read), CO_E_DLLNOTFOUND (dlopen fails),
// CO_E_ERRORINDLL (no DllGetClassObject export); the reason goes to the debug
// sink. All calls are thread-safe.
//
// CoInitialize/CoInitializeEx/CoUninitialize keep per-thread counts only;
// creation does not require them.
#pragma once

#include "platform/types.h"
#include "platform/unknwn.h"

using LPUNKNOWN = IUnknown*;
using LPCLSID = CLSID*;
using LPIID = IID*;

constexpr HRESULT CO_E_CLASSSTRING = MAKE_HRESULT_U(0x800401F3);
constexpr HRESULT RPC_E_CHANGED_MODE = MAKE_HRESULT_U(0x80010106);

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                             CLSCTX_REMOTE_SERVER;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Task memory: CoTaskMemAlloc(0) gives a valid, freeable pointer;
// CoTaskMemRealloc(p, 0) frees p and returns null; CoTaskMemFree(null) is a
// no-op.
LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex: 38 characters.
// Returns the characters written including the terminator (39), or 0 when
// cchMax is smaller than 39 (nothing written).
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The same text in a CoTaskMemAlloc'd string that the caller frees.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Braced text, either case. A null string gives CLSID_NULL. Bad text:
// CO_E_CLASSSTRING (CLSIDFromString), E_INVALIDARG (IIDFromString).
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

// S_OK for a thread's first call, S_FALSE for a nested one, RPC_E_CHANGED_MODE
// when the thread asks for the other concurrency model.
HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv);
// pvServerInfo must be null (no remote servers).
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvServerInfo, REFIID riid,
                         LPVOID* ppv);
// Unloads, at once, every loaded module whose DllCanUnloadNow returns S_OK and
// that no creation is using. As with an immediate unload on Windows, call it
// when no other thread may still be inside a module's last Release.
void CoFreeUnusedLibraries();

namespace vxqt::platform {

using BuiltinCreateFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

// A class served by the process itself, consulted before the registry. The
// create function is called like IClassFactory::CreateInstance. Registering
// a class id again replaces its function. E_POINTER for a null function.
HRESULT RegisterBuiltinClass(const CLSID& clsid, BuiltinCreateFunction create);
// S_OK, or S_FALSE when the class was not registered.
HRESULT UnregisterBuiltinClass(const CLSID& clsid);

// False when `path` names something other than a regular file (after
// links): the runtime never hands that to dlopen, which would wait on a FIFO
// for a writer. A missing file, and a name without a slash (the loader's to
// search), pass: dlopen reports those.
bool IsModuleFile(const char* path);

}  // namespace vxqt::platform
