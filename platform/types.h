// The platform's own basic types, result codes and Win32 error codes.
// Sizes follow the original platform: `LONG` and `DWORD` are 32 bits here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Symbols of libzqplatform that modules call.
#define ZQ_API __attribute__((visibility("default")))

using BYTE = uint8_t;
using BOOLEAN = uint8_t;
using CHAR = char;
using UCHAR = uint8_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using WORD = uint16_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using FLOAT = float;
using DOUBLE = double;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using SCODE = int32_t;
using LCID = uint32_t;
using LANGID = uint16_t;
using DATE = double;
using VARIANT_BOOL = int16_t;
using VARTYPE = uint16_t;
using DISPID = int32_t;
using MEMBERID = int32_t;
using PROPID = uint32_t;

// Text: wide is UTF-16 in char16_t, narrow is UTF-8.
using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;
using PLONG = LONG*;

// Kernel handles are 32-bit ids from one table, carried in a pointer type so
// that code may compare them with NULL and INVALID_HANDLE_VALUE.
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
using HKEY = struct HKEY__*;
using PHKEY = HKEY*;

// All bits set, from -1, so it differs from a null handle.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

#ifndef TRUE
// Guarded so that an earlier definition of TRUE or FALSE is kept.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// VARIANT_TRUE is -1 with all bits set, not 1, so a VARIANT_BOOL compared with TRUE never matches
// it.
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))
#define MAX_PATH 260
// Same bits as WAIT_FAILED.
#define INFINITE 0xFFFFFFFFu

// LowPart aliases the first four bytes of QuadPart, which are its low half only on a little-endian
// target.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

// A 64-bit value held as two 32-bit halves, combined as (high << 32) | low.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // Offset and OffsetHigh together form a 64-bit file position.
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// ---------------------------------------------------------------------------
// GUIDs
struct GUID {
  // 4 + 2 + 2 + 8 bytes with no padding, so the 16 bytes compare directly.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;

// Equality is a byte compare of all 16 bytes.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }
// Orders GUIDs by their bytes in memory, not by the numeric value of Data1. The ordering is
// consistent, so it serves as a key for sorted containers.
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// ---------------------------------------------------------------------------
// HRESULTs
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// A failure code is any value with the top bit set, which is negative as a signed HRESULT.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Code is the low 16 bits, the facility the next 13 bits and the severity the top bit.
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
#define HRESULT_SEVERITY(hr) ((static_cast<uint32_t>(hr) >> 31) & 0x1)
// For example MAKE_HRESULT(SEVERITY_ERROR, FACILITY_WIN32, 5) gives 0x80070005.
#define MAKE_HRESULT(sev, fac, code)                                                             \
  static_cast<HRESULT>((static_cast<uint32_t>(sev) << 31) | (static_cast<uint32_t>(fac) << 16) | \
                       static_cast<uint32_t>(code))
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1

// Values that are 0 or negative as signed, such as 0 or an existing HRESULT like 0x80004005, pass
// through unchanged. Others keep their low 16 bits under facility 7 with the error bit set, so 5
// gives 0x80070005.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t x) {
  return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                      : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// Reinterprets an unsigned literal above 0x7FFFFFFF as the negative HRESULT with the same bits.
#define ZQ_HR(x) static_cast<HRESULT>(static_cast<uint32_t>(x))
#define S_OK ZQ_HR(0x00000000)
#define S_FALSE ZQ_HR(0x00000001)
#define NOERROR S_OK
#define E_NOTIMPL ZQ_HR(0x80004001)
#define E_NOINTERFACE ZQ_HR(0x80004002)
#define E_POINTER ZQ_HR(0x80004003)
#define E_ABORT ZQ_HR(0x80004004)
#define E_FAIL ZQ_HR(0x80004005)
#define E_UNEXPECTED ZQ_HR(0x8000FFFF)
// These four are HRESULT_FROM_WIN32 of Win32 codes 5, 6, 14 and 87.
#define E_ACCESSDENIED ZQ_HR(0x80070005)
#define E_HANDLE ZQ_HR(0x80070006)
#define E_OUTOFMEMORY ZQ_HR(0x8007000E)
#define E_INVALIDARG ZQ_HR(0x80070057)
#define CLASS_E_NOAGGREGATION ZQ_HR(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ZQ_HR(0x80040111)
#define REGDB_E_READREGDB ZQ_HR(0x80040150)
#define REGDB_E_WRITEREGDB ZQ_HR(0x80040151)
#define REGDB_E_KEYMISSING ZQ_HR(0x80040152)
#define REGDB_E_CLASSNOTREG ZQ_HR(0x80040154)
#define REGDB_E_IIDNOTREG ZQ_HR(0x80040155)
#define CO_E_NOTINITIALIZED ZQ_HR(0x800401F0)
#define CO_E_ALREADYINITIALIZED ZQ_HR(0x800401F1)
#define CO_E_CLASSSTRING ZQ_HR(0x800401F3)
#define CO_E_DLLNOTFOUND ZQ_HR(0x800401F8)
#define CO_E_ERRORINDLL ZQ_HR(0x800401F9)
#define CO_E_OBJNOTCONNECTED ZQ_HR(0x800401FD)
#define CO_E_SERVER_EXEC_FAILURE ZQ_HR(0x80080005)
#define RPC_E_CHANGED_MODE ZQ_HR(0x80010106)
#define RPC_E_DISCONNECTED ZQ_HR(0x80010108)
#define RPC_E_SERVERFAULT ZQ_HR(0x80010105)
#define RPC_E_INVALID_DATAPACKET ZQ_HR(0x80010009)
#define RPC_E_SERVER_DIED ZQ_HR(0x80010007)
#define RPC_E_CALL_REJECTED ZQ_HR(0x80010001)
#define DISP_E_UNKNOWNINTERFACE ZQ_HR(0x80020001)
#define DISP_E_MEMBERNOTFOUND ZQ_HR(0x80020003)
#define DISP_E_PARAMNOTFOUND ZQ_HR(0x80020004)
#define DISP_E_TYPEMISMATCH ZQ_HR(0x80020005)
#define DISP_E_UNKNOWNNAME ZQ_HR(0x80020006)
#define DISP_E_NONAMEDARGS ZQ_HR(0x80020007)
#define DISP_E_BADVARTYPE ZQ_HR(0x80020008)
#define DISP_E_EXCEPTION ZQ_HR(0x80020009)
#define DISP_E_OVERFLOW ZQ_HR(0x8002000A)
#define DISP_E_BADINDEX ZQ_HR(0x8002000B)
#define DISP_E_ARRAYISLOCKED ZQ_HR(0x8002000D)
#define DISP_E_BADPARAMCOUNT ZQ_HR(0x8002000E)
#define DISP_E_PARAMNOTOPTIONAL ZQ_HR(0x8002000F)
#define TYPE_E_ELEMENTNOTFOUND ZQ_HR(0x8002802B)
#define CONNECT_E_NOCONNECTION ZQ_HR(0x80040200)
// CONNECT_E_ADVISELIMIT and SELFREG_E_CLASS share one value, so only one of them can appear as a
// case label in a switch.
#define CONNECT_E_ADVISELIMIT ZQ_HR(0x80040201)
#define CONNECT_E_CANNOTCONNECT ZQ_HR(0x80040202)
#define SELFREG_E_CLASS ZQ_HR(0x80040201)
#define STG_E_FILENOTFOUND ZQ_HR(0x80030002)

// ---------------------------------------------------------------------------
// Win32 error codes (GetLastError values and registry results).
#define ERROR_SUCCESS 0L
// Same value as ERROR_SUCCESS.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_BAD_PIPE 230L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
// A wait result that shares its number with the Win32 error 258.
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_PARTIAL_COPY 299L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_PIPE_LISTENING 536L
#define ERROR_ABANDONED_WAIT_0 735L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_FILE_INVALID 1006L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_RECOVERED 1014L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
// Entries in this block are not in numeric order.
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#define ERROR_SERVICE_EXISTS 1073L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NO_MATCH 1169L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_TIMEOUT 1460L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L

// Wait results.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
// WAIT_ABANDONED and WAIT_ABANDONED_0 are the same value.
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_FAILED 0xFFFFFFFFu

// The primary language takes the low 10 bits and the sublanguage the bits above. MAKELANGID(0x09,
// 0x01) gives 0x0409.
#define MAKELANGID(p, s) static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define PRIMARYLANGID(lgid) (static_cast<WORD>(lgid) & 0x3ff)
#define SUBLANGID(lgid) (static_cast<WORD>(lgid) >> 10)
// The sort id goes in bits 16 and up, and the language id in the low 16 bits.
#define MAKELCID(lgid, srtid) \
  static_cast<DWORD>((static_cast<DWORD>(static_cast<WORD>(srtid)) << 16) | static_cast<DWORD>(static_cast<WORD>(lgid)))
#define LANGIDFROMLCID(lcid) static_cast<WORD>(lcid)
// Casting through DWORD_PTR lets these accept pointers and negative values. HIWORD(0x12345678)
// gives 0x1234.
#define LOWORD(l) static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff)
#define HIWORD(l) static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff)
#define LOBYTE(w) static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff)
#define HIBYTE(w) static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff)
// a fills the low word and b the high word: MAKELONG(1, 2) gives 0x00020001.
#define MAKELONG(a, b) static_cast<LONG>(static_cast<WORD>(a) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16))
// a fills the low byte and b the high byte: MAKEWORD(1, 2) gives 0x0201.
#define MAKEWORD(a, b) static_cast<WORD>(static_cast<BYTE>(a) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8))
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
