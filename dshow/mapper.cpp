/*
 * Stores filter registrations as registry keys and values under HKEY_CLASSES_ROOT. Setup data
 * enters through AMovieSetupRegisterFilter2, which removes the old entry and passes a REGFILTER2
 * to the mapper object. The mapper turns names, pins and types into UTF-8 text, works out the key
 * path and only then writes. Registering and unregistering share one path function, so equal
 * arguments reach the same key. The mapper keeps no registrations in memory, so separate instances
 * see the same data.
 */
#include "dshow/mapper.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "dshow/combase.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace {

// "{...}" in ANSI (which is UTF-8 here).
std::string GuidText(const GUID& guid) {
  // The text form has 38 characters, 39 with its terminator, so 40 is enough.
  WCHAR wide[40];
  if (StringFromGUID2(guid, wide, 40) == 0) return {};
  std::string text;
  // Braces, hyphens and hex digits are ASCII, so cutting each unit down to one byte loses nothing.
  for (int i = 0; wide[i]; ++i) text.push_back(static_cast<char>(wide[i]));
  return text;
}

// UTF-16 to UTF-8 without exceptions; false when memory runs out.
bool ToUtf8(LPCWSTR text, std::string* out) {
  out->clear();
  // Null and empty text both succeed as an empty string, so optional names need no check by the
  // caller.
  if (!text || !*text) return true;
  // A length of -1 makes the count include the terminator: "abc" needs 4 bytes, and the last
  // resize cuts the string back to 3.
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  try {
    out->resize(static_cast<size_t>(needed));
  } catch (const std::bad_alloc&) {
    return false;
  }
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out->data(), needed, nullptr, nullptr);
  out->resize(static_cast<size_t>(needed - 1));
  return true;
}

// Writes size + 1 bytes because REG_SZ data must include its terminator, which c_str() provides.
LSTATUS SetString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

// Escapes quotes and backslashes with a backslash, so a quote inside a name cannot be taken for
// its end: a"b becomes "a\"b".
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string Hex32(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Returns a reference to the caller's GUID or to the global GUID_NULL, so no temporary is
// involved.
const GUID& OrNull(const CLSID* guid) { return guid ? *guid : GUID_NULL; }

// The readable "FilterData" of a REGFILTER2; false when memory runs out.
bool DescribeFilter(const REGFILTER2& rf2, std::string* out) {
  try {
    std::string& text = *out;
    text = "merit " + Hex32(rf2.dwMerit) + "\n";
    std::string name;
    // The version tells which pin array is valid. RegisterFilterImpl has already refused all but 1
    // and 2, so the else branch handles version 2.
    if (rf2.dwVersion == 1) {
      // The pointer is tested along with the count, so a null array is treated as empty whatever
      // the count says. The type and medium loops do the same.
      for (ULONG p = 0; p < rf2.cPins && rf2.rgPins; ++p) {
        const REGFILTERPINS& pin = rf2.rgPins[p];
        if (!ToUtf8(pin.strName, &name)) return false;
        std::string connectsTo;
        if (!ToUtf8(pin.strConnectsToPin, &connectsTo)) return false;
        // A BOOL may hold any nonzero value, so the flags are reduced to 1 or 0 to keep the text
        // uniform.
        text += "pin " + Quoted(name) + (pin.bOutput ? " output" : " input") +
                " rendered=" + std::to_string(pin.bRendered ? 1 : 0) + " zero=" + std::to_string(pin.bZero ? 1 : 0) +
                " many=" + std::to_string(pin.bMany ? 1 : 0) + " connects-to=" +
                GuidText(OrNull(pin.clsConnectsToFilter)) + " " + Quoted(connectsTo) + "\n";
        for (UINT t = 0; t < pin.nMediaTypes && pin.lpMediaType; ++t) {
          text += "type " + GuidText(OrNull(pin.lpMediaType[t].clsMajorType)) + " " +
                  GuidText(OrNull(pin.lpMediaType[t].clsMinorType)) + "\n";
        }
      }
    } else {
      for (ULONG p = 0; p < rf2.cPins2 && rf2.rgPins2; ++p) {
        const REGFILTERPINS2& pin = rf2.rgPins2[p];
        // Only the direction is spelled out; the full flag word follows in hex, so the other bits
        // are kept too. Version-2 pins have no name to write.
        text += std::string("pin ") + ((pin.dwFlags & REG_PINFLAG_B_OUTPUT) ? "output" : "input") +
                " flags=" + Hex32(pin.dwFlags) + " instances=" + std::to_string(pin.cInstances) + "\n";
        for (UINT t = 0; t < pin.nMediaTypes && pin.lpMediaType; ++t) {
          text += "type " + GuidText(OrNull(pin.lpMediaType[t].clsMajorType)) + " " +
                  GuidText(OrNull(pin.lpMediaType[t].clsMinorType)) + "\n";
        }
        for (UINT m = 0; m < pin.nMediums && pin.lpMedium; ++m) {
          text += "medium " + GuidText(pin.lpMedium[m].clsMedium) + " " + Hex32(pin.lpMedium[m].dw1) + " " +
                  Hex32(pin.lpMedium[m].dw2) + "\n";
        }
        if (pin.clsPinCategory) text += "category " + GuidText(*pin.clsPinCategory) + "\n";
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// "CLSID\{category}\Instance\{instance}".
bool InstancePath(const CLSID* category, LPCOLESTR instance, REFCLSID filter, std::string* path) {
  std::string instanceText;
  if (instance && *instance) {
    if (!ToUtf8(instance, &instanceText)) return false;
  } else {
    instanceText = GuidText(filter);
  }
  try {
    *path = "CLSID\\" + GuidText(category ? *category : CLSID_LegacyAmFilterCategory) + "\\Instance\\" + instanceText;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The mapper object: CUnknown supplies the reference count and aggregation. The public methods
// catch memory exceptions around the Impl methods, as callers across a COM interface expect an
// HRESULT.
class CFilterMapper2 final : public CUnknown, public IFilterMapper2 {
 public:
  explicit CFilterMapper2(IUnknown* pUnk) : CUnknown("CFilterMapper2", pUnk) {}

  // Sends the interface's IUnknown calls to the outer object when aggregated, else to the
  // non-delegating versions.
  DECLARE_IUNKNOWN

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The class has two bases, so the cast selects the IFilterMapper2 part, whose vtable the
    // caller will use.
    if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override {
    try {
      return CreateCategoryImpl(clsidCategory, dwCategoryMerit, Description);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
                         LPCOLESTR szInstance, const REGFILTER2* prf2) override {
    if (ppMoniker) *ppMoniker = nullptr;  // no monikers here
    try {
      return RegisterFilterImpl(clsidFilter, Name, pclsidCategory, szInstance, prf2);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) override {
    std::string path;
    if (!InstancePath(pclsidCategory, szInstance, Filter, &path)) return E_OUTOFMEMORY;
    // Removes the key with all below it. A missing key comes back as the HRESULT for
    // ERROR_FILE_NOT_FOUND, which AMovieSetupRegisterFilter2 turns into S_OK.
    const LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
    return HRESULT_FROM_WIN32(status);
  }

  HRESULT EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*,
                              const REGPINMEDIUM*, const CLSID*, BOOL, BOOL, DWORD, const GUID*,
                              const REGPINMEDIUM*, const CLSID*) override {
    // Clears the output even though the call fails, so the caller is not left with an
    // uninitialized pointer.
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }

 private:
  HRESULT CreateCategoryImpl(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) {
    std::string description;
    if (!ToUtf8(Description, &description)) return E_OUTOFMEMORY;
    const std::string path = "CLSID\\" + GuidText(clsidCategory);
    HKEY key = nullptr;
    // Opens the key if it exists, so repeating the call overwrites both values instead of failing.
    LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    status = SetString(key, "FriendlyName", description);
    // Each write runs only if the one before succeeded, so status keeps the first error and
    // control still reaches RegCloseKey. ERROR_SUCCESS maps to S_OK.
    if (status == ERROR_SUCCESS)
      status = RegSetValueExA(key, "Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwCategoryMerit),
                              sizeof dwCategoryMerit);
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(status);
  }

  HRESULT RegisterFilterImpl(REFCLSID clsidFilter, LPCWSTR Name, const CLSID* pclsidCategory, LPCOLESTR szInstance,
                             const REGFILTER2* prf2) {
    if (!prf2) return E_POINTER;
    if (prf2->dwVersion != 1 && prf2->dwVersion != 2) return E_INVALIDARG;
    std::string name;
    std::string data;
    std::string path;
    // The name, description and path are built before the registry is touched, so a failure here
    // leaves no half-written key.
    if (!ToUtf8(Name, &name) || !DescribeFilter(*prf2, &data) ||
        !InstancePath(pclsidCategory, szInstance, clsidFilter, &path))
      return E_OUTOFMEMORY;

    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    status = SetString(key, "FriendlyName", name);
    if (status == ERROR_SUCCESS) status = SetString(key, "CLSID", GuidText(clsidFilter));
    if (status == ERROR_SUCCESS)
      status = RegSetValueExA(key, "Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&prf2->dwMerit),
                              sizeof prf2->dwMerit);
    if (status == ERROR_SUCCESS) status = SetString(key, "FilterData", data);
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(status);
  }
};

}  // namespace

namespace vxqt::dshow {

HRESULT CreateFilterMapper2(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object gives its owner nothing but its inner IUnknown.
  if (pUnkOuter && riid != IID_IUnknown) return E_NOINTERFACE;
  auto* mapper = new (std::nothrow) CFilterMapper2(pUnkOuter);
  if (!mapper) return E_OUTOFMEMORY;
  // Holds a reference during the query. If the query fails, the release below drops the last one
  // and destroys the object; if it succeeds, the caller's reference remains. The non-delegating
  // calls act on this object's own count and not on the outer object's.
  mapper->NonDelegatingAddRef();
  const HRESULT hr = mapper->NonDelegatingQueryInterface(riid, ppv);
  mapper->NonDelegatingRelease();
  return hr;
}

HRESULT RegisterFilterMapper() { return vxqt::platform::RegisterBuiltinClass(CLSID_FilterMapper2, CreateFilterMapper2); }

}  // namespace vxqt::dshow

HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* psetupdata, IFilterMapper2* pIFM2, BOOL bRegister) {
  if (!psetupdata) return S_FALSE;
  if (!pIFM2 || !psetupdata->clsID) return E_POINTER;
  // Clears the old entry first, so nothing from an earlier registration survives. When
  // registering, this result is replaced by that of RegisterFilter.
  HRESULT hr = pIFM2->UnregisterFilter(nullptr, nullptr, *psetupdata->clsID);
  if (bRegister) {
    REGFILTER2 rf2{};
    // The setup pins have the version-1 layout, so the array is passed on without conversion and
    // must stay valid during the call.
    rf2.dwVersion = 1;
    rf2.dwMerit = psetupdata->dwMerit;
    rf2.cPins = psetupdata->nPins;
    rf2.rgPins = psetupdata->lpPin;
    // The explicit category equals the default used by the removal above, and the null instance
    // again selects the class id, so both calls address one key.
    hr = pIFM2->RegisterFilter(*psetupdata->clsID, psetupdata->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                               nullptr, &rf2);
  }
  // A filter that was never registered is as unregistered as it gets.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return S_OK;
  return hr;
}
