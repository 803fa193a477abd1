// Threads, thread ids, priorities (recorded only), thread-local storage and
// per-thread clean-up.
//
// Thread handles are waitable (signalled when the thread has ended, after its
// per-thread clean-up ran and its mutexes were abandoned) and come from the
// one handle table; CloseHandle closes them. Thread ids are the kernel's
// thread ids (gettid), so they match what ps/top and debuggers show.
//
// Library load and unload hooks (in place of DllMain):
//   - process attach: a constructor function of the module,
//       __attribute__((constructor)) static void on_load() { ... }
//     (or a namespace-scope object with a constructor);
//   - process detach: a destructor function (__attribute__((destructor))) or
//     a namespace-scope object's destructor, run at dlclose or process exit;
//   - thread detach (per-thread clean-up): the destructor of a thread_local
//     object, or zq::on_thread_exit(fn, arg) below, or FlsAlloc with a
//     callback. They run when any thread ends (returning, ExitThread,
//     _endthreadex, or a thread not created through this layer), before the
//     thread's handle is signalled.
//   - thread attach has no stand-in: build per-thread state lazily on first use.
// Keep hooks short: no waiting for other threads, no loading of modules.
#pragma once

#include <cstdint>

#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/types.h"

using PVOID = void*;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
using PFLS_CALLBACK_FUNCTION = void (*)(PVOID);

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define FLS_OUT_OF_INDEXES 0xFFFFFFFFu

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define IDLE_PRIORITY_CLASS 0x00000040u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u

// Threads. CREATE_SUSPENDED is supported (ResumeThread starts the thread);
// other flags are ignored. A stack size above the default is honoured.
ZQ_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID arg,
                           DWORD flags, LPDWORD thread_id);
ZQ_API DWORD ResumeThread(HANDLE thread);  // previous suspend count, (DWORD)-1 on failure
// Ends the calling thread: C++ objects on its stack are destroyed (the stack
// unwinds), then its per-thread clean-up runs.
[[noreturn]] ZQ_API void ExitThread(DWORD exit_code);
ZQ_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);  // STILL_ACTIVE while running
ZQ_API DWORD GetCurrentThreadId();
ZQ_API HANDLE GetCurrentThread();  // pseudo handle (HANDLE)-2, valid in the calling thread only
ZQ_API DWORD GetThreadId(HANDLE thread);
ZQ_API DWORD GetCurrentProcessId();
ZQ_API HANDLE GetCurrentProcess();  // pseudo handle (HANDLE)-1

// The C runtime's thread calls. _beginthread's handle closes itself when the
// thread ends; it returns (uintptr_t)-1 on failure, _beginthreadex 0.
ZQ_API uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* arg);
ZQ_API uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*), void* arg,
                                unsigned flags, unsigned* thread_id);
[[noreturn]] ZQ_API void _endthread();
[[noreturn]] ZQ_API void _endthreadex(unsigned exit_code);

// Priorities and affinity: checked and recorded, no effect on scheduling.
ZQ_API BOOL SetThreadPriority(HANDLE thread, int priority);
ZQ_API int GetThreadPriority(HANDLE thread);
ZQ_API BOOL SetPriorityClass(HANDLE process, DWORD priority_class);  // GetCurrentProcess() only
ZQ_API DWORD GetPriorityClass(HANDLE process);
ZQ_API DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);  // previous mask, 0 on failure

// Thread-local storage: 128 slots. TlsFree forgets the slot's values in every
// thread. TlsGetValue sets the last error to 0 on success.
ZQ_API DWORD TlsAlloc();
ZQ_API BOOL TlsFree(DWORD index);
ZQ_API BOOL TlsSetValue(DWORD index, LPVOID value);
ZQ_API LPVOID TlsGetValue(DWORD index);

// Fiber-local storage used as thread-local storage with clean-up: when a
// thread ends, the callback runs for each slot whose value in that thread is
// not null. FlsFree runs the callback for the calling thread's value and
// forgets the values of other threads (without calling it for them).
ZQ_API DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback);
ZQ_API BOOL FlsFree(DWORD index);
ZQ_API BOOL FlsSetValue(DWORD index, PVOID value);
ZQ_API PVOID FlsGetValue(DWORD index);

namespace zq {
// Runs fn(arg) when the calling thread ends (last registered runs first),
// before the thread's handle is signalled and its mutexes are abandoned.
ZQ_API void on_thread_exit(void (*fn)(void*), void* arg);
}  // namespace zq
