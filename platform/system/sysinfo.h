// Computer and user names, version, debugger presence and debug output.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

#define MAX_COMPUTERNAME_LENGTH 15
#define VER_PLATFORM_WIN32_NT 2

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

// The computer name: the host name up to its first ".", upper-cased, at most
// MAX_COMPUTERNAME_LENGTH characters (the original's short name). *size is
// the buffer size in characters (bytes for A) on entry; on success the length
// without terminator; when the buffer is short FALSE, ERROR_BUFFER_OVERFLOW
// (111, as the original answers) and *size the size needed with terminator.
ZQ_API BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
ZQ_API BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
// The login name of the process's user. *size on success: the length with
// terminator; short buffer: FALSE, 122, *size the size needed.
ZQ_API BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
ZQ_API BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
// Takes OSVERSIONINFO or OSVERSIONINFOEX (by dwOSVersionInfoSize); answers
// 6.1 build 7601 "Service Pack 1", platform VER_PLATFORM_WIN32_NT.
ZQ_API BOOL GetVersionExA(OSVERSIONINFOA* info);
ZQ_API BOOL GetVersionExW(OSVERSIONINFOW* info);

// True when $ZQ_DEBUGGER is "1" or a tracer is attached (TracerPid in
// /proc/self/status).
ZQ_API BOOL IsDebuggerPresent();
// Writes the text to stderr when $ZQ_DEBUG_OUTPUT is "1", else nowhere.
ZQ_API void OutputDebugStringA(LPCSTR text);
ZQ_API void OutputDebugStringW(LPCWSTR text);

namespace zq {
// The computer name as GetComputerName gives it (UTF-8).
ZQ_API std::string computer_name();
// True for "." and, without case, for this host's name (full, up to its first
// ".", or the computer name).
ZQ_API bool is_local_host_name(std::string_view host);
}  // namespace zq
