// The event log (to syslog, and to stderr in the foreground) and message
// boxes (to stderr).
//
// ReportEvent sends one syslog record under the source's name (error ->
// LOG_ERR, warning -> LOG_WARNING, information and audit success ->
// LOG_INFO, audit failure -> LOG_NOTICE); the insert strings are joined
// with a space, line breaks become spaces. In the foreground (stderr is a
// terminal, or $ZQ_FOREGROUND is 1) the same line goes to stderr as
//   "<source>: <error|warning|information|...> <event id>: <text>"
// (the event id without its severity bits, as an event viewer shows it).
// Raw data is not logged.
#pragma once

#include <string>

#include "platform/types.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_SERVICE_NOTIFICATION 0x00200000u
#define IDOK 1
#define IDCANCEL 2

using PSID = void*;

// Null or the local machine's name as `server`; another machine fails with
// ERROR_BAD_NETPATH (53). Returns a handle-table handle.
ZQ_API HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
ZQ_API HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
ZQ_API BOOL DeregisterEventSource(HANDLE source);
ZQ_API BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD num_strings,
                         DWORD data_size, LPCSTR* strings, LPVOID data);
ZQ_API BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user, WORD num_strings,
                         DWORD data_size, LPCWSTR* strings, LPVOID data);

// Writes "caption: text" to stderr (a null caption is "Error") and returns
// IDOK.
ZQ_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
ZQ_API int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
