// Fixed-width Windows types, HRESULT codes and GUIDs as the COM surface uses
// them. LONG is 32 bits and WCHAR a UTF-16 unit here, as on Windows: never
// use long or wchar_t for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using INT = int32_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOL = int32_t;
using CHAR = char;
using WCHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = WCHAR*;
using LPCOLESTR = const WCHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using HANDLE = void*;
using HMODULE = void*;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using LSTATUS = LONG;
using REFERENCE_TIME = int64_t;

#ifndef TRUE
// The guards keep a definition that another header made first. BOOL is a plain 32-bit integer, so
// values other than 0 and 1 fit in it.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Codes with the top bit set do not fit a positive int32_t, so they go through this cast:
// 0x80004005 becomes -2147467259. That negative sign is what FAILED tests.
constexpr HRESULT MAKE_HRESULT_U(uint32_t v) { return static_cast<HRESULT>(v); }

// Only the sign counts, so S_FALSE and the VFW_S_ codes succeed too. The cast lets an unsigned
// 0x80004005 test as negative; without it, the comparison with 0 would always hold.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

constexpr HRESULT S_OK = 0;
// Passes SUCCEEDED just as S_OK does; a caller that must tell the two apart has to compare with
// the code itself.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MAKE_HRESULT_U(0x80004001);
constexpr HRESULT E_NOINTERFACE = MAKE_HRESULT_U(0x80004002);
constexpr HRESULT E_POINTER = MAKE_HRESULT_U(0x80004003);
constexpr HRESULT E_ABORT = MAKE_HRESULT_U(0x80004004);
constexpr HRESULT E_FAIL = MAKE_HRESULT_U(0x80004005);
constexpr HRESULT E_UNEXPECTED = MAKE_HRESULT_U(0x8000FFFF);
// This and the three codes below have the 0x8007 prefix that HRESULT_FROM_WIN32 adds.
// ERROR_ACCESS_DENIED (5) maps to this very value, ERROR_INVALID_HANDLE (6) to E_HANDLE and
// ERROR_INVALID_PARAMETER (87, 0x57) to E_INVALIDARG.
constexpr HRESULT E_ACCESSDENIED = MAKE_HRESULT_U(0x80070005);
constexpr HRESULT E_HANDLE = MAKE_HRESULT_U(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MAKE_HRESULT_U(0x8007000E);
constexpr HRESULT E_INVALIDARG = MAKE_HRESULT_U(0x80070057);

constexpr HRESULT CLASS_E_NOAGGREGATION = MAKE_HRESULT_U(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MAKE_HRESULT_U(0x80040111);
constexpr HRESULT REGDB_E_READREGDB = MAKE_HRESULT_U(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = MAKE_HRESULT_U(0x80040151);
constexpr HRESULT REGDB_E_CLASSNOTREG = MAKE_HRESULT_U(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = MAKE_HRESULT_U(0x800401F0);
constexpr HRESULT CO_E_DLLNOTFOUND = MAKE_HRESULT_U(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MAKE_HRESULT_U(0x800401F9);

// DirectShow results.
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
// The top bit is clear, so the literal fits HRESULT without a cast and stays positive.
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MAKE_HRESULT_U(0x80040200);
constexpr HRESULT VFW_E_NEED_OWNER = MAKE_HRESULT_U(0x80040202);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = MAKE_HRESULT_U(0x80040204);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MAKE_HRESULT_U(0x80040207);
constexpr HRESULT VFW_E_INVALID_DIRECTION = MAKE_HRESULT_U(0x80040208);
constexpr HRESULT VFW_E_NOT_CONNECTED = MAKE_HRESULT_U(0x80040209);
constexpr HRESULT VFW_E_NO_ALLOCATOR = MAKE_HRESULT_U(0x8004020A);
constexpr HRESULT VFW_E_RUNTIME_ERROR = MAKE_HRESULT_U(0x8004020B);
constexpr HRESULT VFW_E_BUFFER_NOTSET = MAKE_HRESULT_U(0x8004020C);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MAKE_HRESULT_U(0x8004020D);
constexpr HRESULT VFW_E_BADALIGN = MAKE_HRESULT_U(0x8004020E);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = MAKE_HRESULT_U(0x8004020F);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MAKE_HRESULT_U(0x80040210);
constexpr HRESULT VFW_E_NOT_COMMITTED = MAKE_HRESULT_U(0x80040211);
constexpr HRESULT VFW_E_SIZENOTSET = MAKE_HRESULT_U(0x80040212);
constexpr HRESULT VFW_E_NO_CLOCK = MAKE_HRESULT_U(0x80040213);
constexpr HRESULT VFW_E_NOT_FOUND = MAKE_HRESULT_U(0x80040216);
constexpr HRESULT VFW_E_NOT_STOPPED = MAKE_HRESULT_U(0x80040224);
constexpr HRESULT VFW_E_WRONG_STATE = MAKE_HRESULT_U(0x80040227);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MAKE_HRESULT_U(0x8004022A);
constexpr HRESULT VFW_E_TIMEOUT = MAKE_HRESULT_U(0x8004022E);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MAKE_HRESULT_U(0x80040249);
// A success code, although it follows a run of failures: FAILED is false for it.
constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;

// Win32 error codes, as the Reg* calls return them.
constexpr LONG ERROR_SUCCESS = 0;
// These codes are positive, so SUCCEEDED would take them for success. Compare them with
// ERROR_SUCCESS, or convert them with HRESULT_FROM_WIN32 before returning them as an HRESULT.
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_HANDLE_EOF = 38;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_BUSY = 170;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
constexpr LONG ERROR_KEY_DELETED = 1018;

// Zero and negative values pass unchanged, so S_OK stays 0 and an HRESULT that already failed is
// not wrapped again. A positive code keeps its low 16 bits under 0x8007: 2 gives 0x80070002.
// ERROR_NOT_ENOUGH_MEMORY (8) gives 0x80070008, which differs from E_OUTOFMEMORY.
constexpr HRESULT HRESULT_FROM_WIN32(LONG x) {
  return x <= 0 ? static_cast<HRESULT>(x)
                : static_cast<HRESULT>((static_cast<uint32_t>(x) & 0x0000FFFFu) | 0x80070000u);
}

// The first three fields are integers in native byte order, so on a little-endian machine their
// bytes in memory run opposite to the written digits.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// The fields add up to 4 + 2 + 2 + 8 = 16 bytes, so this proves there is no padding, whose
// indeterminate bytes could make the memcmp below call equal ids different.
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Both null ids have the same type and value, so they compare equal.
inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID CLSID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
