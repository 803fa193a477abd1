// Synchronisation: waits, events, mutexes, semaphores, critical sections,
// interlocked operations, Sleep.
//
// Every timed wait here follows the platform clock (platform/sync/clock.h): under a
// replaced clock a 60-second wait ends as soon as the test moves the clock
// past it, and nothing sleeps on the real clock.
//
// Named events are cross-process objects (shared memory under a name derived
// from $ZQ_IPC_PREFIX, so parallel tests never meet): another process that
// creates or opens the same name gets the same event. A name left behind by a
// process that died never answers ERROR_ALREADY_EXISTS. Named mutexes and
// semaphores are named within the process only.
#pragma once

#include <pthread.h>

#include "platform/sync/handles.h"
#include "platform/types.h"

#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_IO_COMPLETION 0x000000C0u
#define STATUS_WAIT_0 0x00000000u
#define ERROR_TOO_MANY_POSTS 298L

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u

// ---------------------------------------------------------------------------
// Waits. Handles: events (local and cross-process), mutexes, semaphores,
// threads. Results: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i (a mutex whose
// owner thread ended without releasing it), WAIT_TIMEOUT, WAIT_FAILED with
// the last error (ERROR_INVALID_HANDLE for a handle that is not waitable,
// ERROR_INVALID_PARAMETER for a count of 0 or above 64, or the same object
// twice in a wait for all). Waiting for all takes every object at once or
// none. The alertable flag of the -Ex forms is accepted and ignored.
ZQ_API DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms);
ZQ_API DWORD WaitForSingleObjectEx(HANDLE h, DWORD timeout_ms, BOOL alertable);
ZQ_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);
ZQ_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms,
                                      BOOL alertable);

// Sleep on the platform clock. Sleep(0) yields.
ZQ_API void Sleep(DWORD ms);
ZQ_API DWORD SleepEx(DWORD ms, BOOL alertable);  // always 0 (no I/O completion routines)

// ---------------------------------------------------------------------------
// Events. A name makes the event cross-process; CreateEvent of a live name
// returns a new handle to it with the last error ERROR_ALREADY_EXISTS (the
// reset kind and initial state of the call are then ignored).
ZQ_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
ZQ_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
ZQ_API HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);  // ERROR_FILE_NOT_FOUND if none
ZQ_API HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
ZQ_API BOOL SetEvent(HANDLE h);
ZQ_API BOOL ResetEvent(HANDLE h);
// Releases the threads waiting at this moment (all of them for a manual-reset
// event, one for an auto-reset event) and leaves the event reset.
ZQ_API BOOL PulseEvent(HANDLE h);

// ---------------------------------------------------------------------------
// Mutexes: recursive, owned by a thread. ReleaseMutex by another thread fails
// with ERROR_NOT_OWNER. When the owner thread ends without releasing it, the
// next thread to take it gets WAIT_ABANDONED(_0 + i).
ZQ_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name);
ZQ_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCWSTR name);
ZQ_API HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
ZQ_API HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
ZQ_API BOOL ReleaseMutex(HANDLE h);

// Semaphores. Releasing beyond the maximum fails with ERROR_TOO_MANY_POSTS.
ZQ_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name);
ZQ_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name);
ZQ_API HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
ZQ_API HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name);
ZQ_API BOOL ReleaseSemaphore(HANDLE h, LONG count, LONG* previous);

#ifdef UNICODE
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW
#define CreateMutex CreateMutexW
#define OpenMutex OpenMutexW
#define CreateSemaphore CreateSemaphoreW
#define OpenSemaphore OpenSemaphoreW
#else
#define CreateEvent CreateEventA
#define OpenEvent OpenEventA
#define CreateMutex CreateMutexA
#define OpenMutex OpenMutexA
#define CreateSemaphore CreateSemaphoreA
#define OpenSemaphore OpenSemaphoreA
#endif

// ---------------------------------------------------------------------------
// Critical sections: recursive locks within the process, no time-outs.
// Our own layout; fields other than through these calls are not to be used
// (OwningThread and RecursionCount may be read for diagnostics).
struct CRITICAL_SECTION {
  pthread_mutex_t Mutex;  // recursive
  DWORD OwningThread;     // thread id of the owner, 0 when free
  LONG RecursionCount;
  DWORD SpinCount;
  DWORD Initialized;  // guards against use before InitializeCriticalSection
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

ZQ_API void InitializeCriticalSection(CRITICAL_SECTION* cs);
ZQ_API BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spin_count);
ZQ_API DWORD SetCriticalSectionSpinCount(CRITICAL_SECTION* cs, DWORD spin_count);  // returns the previous count
ZQ_API void EnterCriticalSection(CRITICAL_SECTION* cs);
ZQ_API BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
ZQ_API void LeaveCriticalSection(CRITICAL_SECTION* cs);
ZQ_API void DeleteCriticalSection(CRITICAL_SECTION* cs);

// ---------------------------------------------------------------------------
// Interlocked operations (sequentially consistent). They return the new
// value (Increment, Decrement) or the previous value (the others), as on the
// original platform.
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline void* InterlockedExchangePointer(void* volatile* p, void* v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline void* InterlockedCompareExchangePointer(void* volatile* p, void* exchange, void* comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

namespace zq {

// Interlocked exchange of a 32-bit word that may be misaligned (the spin-lock
// word inside a mapped ring-file header). Returns the previous value.
//
// On x86-64 a locked XCHG is atomic at any address, so __atomic_exchange_n is
// used on the word as it lies. A word that straddles a 64-byte cache line
// becomes a "split lock": still atomic, but slow, and kernels with split-lock
// detection may log it and throttle the thread. Other architectures are
// refused at compile time. Pair it with Sleep(1) (the platform clock) between
// tries.
ZQ_API LONG interlocked_exchange_unaligned(void* word, LONG value);

}  // namespace zq
