// Finding and creating the source filter for a file.
//
// The way DirectShow does it: HKEY_CLASSES_ROOT "Media Type\Extensions\<ext>"
// value "Source Filter" holds a class id, and CoCreateInstance finds its
// module through the registry. An extension with no entry is handed to the
// movie source class (CLSID_QTSrc), which reads every kind of QuickTime and
// MPEG-4 movie whatever the name ends in. Or a module given by path, loaded
// directly (dlopen + DllGetClassObject), registered or not.
#pragma once

#include <string>

#include "dshow/interfaces.h"

namespace vxqt::host {

// The class id the registry names for the file's extension. S_OK; S_FALSE
// with CLSID_QTSrc when the extension has no entry (or the file none);
// CO_E_CLASSSTRING when the entry is not a class id.
HRESULT FindSourceClsid(const std::string& file, CLSID* clsid);

// The source filter as IBaseFilter, with a reference. `module` empty: by the
// registry (FindSourceClsid, then CoCreateInstance), else from that module.
HRESULT CreateSourceFilter(const std::string& file, const std::string& module, IBaseFilter** filter);

// A module loaded for the tool's lifetime (never unloaded: its objects may
// outlive any scope). CO_E_DLLNOTFOUND when it does not load,
// CO_E_ERRORINDLL when it lacks the export. The reason of a failed load is
// kept for the error line.
HRESULT LoadModuleExport(const std::string& module, const char* name, void** function);
const std::string& LastModuleError();

// Why CreateSourceFilter by the registry failed with `hr`, in words a user
// can act on ("no source filter registered in PATH: run `vxqt register`"),
// or empty when there is nothing to add to the code.
std::string RegistryFailureReason(const std::string& file, HRESULT hr);

// Why a file cannot be used as the registry, or empty when it can (or is
// missing, which is an empty registry).
std::string RegistryFileProblem(const std::string& path);

// The folder of the running executable, for the module installed beside it.
std::string ExecutableDir();

}  // namespace vxqt::host
