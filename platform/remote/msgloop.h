// Thread message queues (no windows: thread messages only) and the message
// loop of an apartment thread.
//
// Each thread gets a queue on first use of GetMessage, PeekMessage,
// MsgWaitForMultipleObjects or CoRegisterClassObject for a local server.
// PostThreadMessage to a thread that has no queue yet fails with
// ERROR_INVALID_THREAD_ID, as on the original platform.
//
// Calls from other processes (platform/remote/remote.h) on objects served by a
// thread are queued on that thread's queue and run, one at a time and in
// arrival order, inside GetMessage, PeekMessage and MsgWaitForMultipleObjects
// of that thread (never inside a call that is itself running: a call that
// pumps messages does not start the next call). The host's loop is simply
//
//   MSG msg;
//   while (GetMessageW(&msg, nullptr, 0, 0) > 0) { TranslateMessage(&msg); DispatchMessageW(&msg); }
//
// and it ends when WM_QUIT is posted (PostQuitMessage on the thread, or
// PostThreadMessage(main_thread_id, WM_QUIT, code, 0) from any thread).
#pragma once

#include "platform/types.h"

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_POSTMESSAGE 0x0008u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_ALLEVENTS 0x04BFu
#define QS_ALLINPUT 0x04FFu

#define MWMO_WAITALL 0x0001u
#define MWMO_INPUTAVAILABLE 0x0004u

#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;  // always null here
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // GetTickCount when posted
  POINT pt;
};
using LPMSG = MSG*;

// > 0: a message other than WM_QUIT; 0: WM_QUIT (its wParam is the exit code);
// -1: bad arguments (null msg, or a window handle: there are no windows).
// Filters min/max select message ids (0, 0 = every message; WM_QUIT is
// always returned).
ZQ_API BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
ZQ_API BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
ZQ_API BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
ZQ_API BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
ZQ_API BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
ZQ_API BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
// WM_QUIT with the exit code, delivered once the queue holds nothing else.
ZQ_API void PostQuitMessage(int exit_code);
ZQ_API BOOL TranslateMessage(const MSG* msg);     // FALSE: no keyboard messages here
ZQ_API LRESULT DispatchMessageW(const MSG* msg);  // thread messages have no window procedure: 0
ZQ_API LRESULT DispatchMessageA(const MSG* msg);
// Waits for the handles (sync.h) or for input in the thread's queue. Returns
// WAIT_OBJECT_0 + i for handle i, WAIT_OBJECT_0 + count when a message is
// waiting, WAIT_TIMEOUT, WAIT_FAILED. Queued remote calls are run while
// waiting. The wake mask is accepted; every posted message counts as input.
ZQ_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms,
                                       DWORD wake_mask);
ZQ_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeout_ms, DWORD wake_mask,
                                         DWORD flags);

#ifndef ZQ_NO_AW_MACROS
#define GetMessage GetMessageW
#define PeekMessage PeekMessageW
#define PostThreadMessage PostThreadMessageW
#define DispatchMessage DispatchMessageW
#endif
