// Inside the communication-server client: the entry table and the state the
// forwarding functions read. Only the client's own sources include this.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "comm/core/kblclient.h"
#include "platform/system/dynload.h"

namespace zc::kbl {

// The entries the client resolves by name: those the system calls and those
// the client itself uses. (The original library has a few hundred more that
// nothing here calls.)
#define ZC_KBL_ENTRIES(X)              \
  X(KBL_INIT)                          \
  X(KBL_INIT_EX)                       \
  X(KBL_INIT_OEM)                      \
  X(KBL_INIT_OZT)                      \
  X(KBL_INIT_OZT_EX)                   \
  X(KBL_UNINIT)                        \
  X(KBL_VERSION)                       \
  X(KBL_VERSION_EX)                    \
  X(KBL_ERROR_S)                       \
  X(KBL_ERROR_W)                       \
  X(KBL_ERROR_LEN)                     \
  X(KBL_TRACE)                         \
  X(KBL_MaxDrivers)                    \
  X(KBL_DRIVER_LIST_EX)                \
  X(KBL_SetDriverListEntryType)        \
  X(KBL_GetDriverListEntryType)        \
  X(KBL_GetDriverListEntryDriverID)    \
  X(KBL_GetDriverListEntryNetworkType) \
  X(KBL_GetDriverListEntryDstDriverID) \
  X(KBL_GetDriverListEntryHandle)      \
  X(KBL_GetDriverListEntryMTU)         \
  X(KBL_GetDriverListEntryDriverName)  \
  X(KBL_GetDriverListEntryServerName)  \
  X(KBL_IsHiddenFromDriverListEntry)   \
  X(KBL_GetHandleByDriverName)         \
  X(KBL_GetNetworkTypeByDriverName)    \
  X(KBL_GetDriverIDByDriverName)       \
  X(KBL_GetDstDriverIDByDriverName)    \
  X(KBL_GetMTUByDriverName)            \
  X(KBL_DRIVER_OPEN)                   \
  X(KBL_DRIVER_CLOSE)                  \
  X(KBL_CreateTargetFromPathString)    \
  X(KBL_GetTargetFromPathString)       \
  X(KBL_CreateTarget)                  \
  X(KBL_CreateTargetFromPathObject)    \
  X(KBL_GetTargetFromPathObjectEx)     \
  X(KBL_DestroyTarget)                 \
  X(KBL_GetTargetSize)                 \
  X(KBL_GetTargetSrvrName)             \
  X(KBL_GetTargetDrvrName)             \
  X(KBL_GetTargetTopPathString)        \
  X(KBL_GetTargetTopPathStringPtr)     \
  X(KBL_GetTargetPlcFamily)            \
  X(KBL_GetTargetSrcNetType)           \
  X(KBL_GetTargetDstNetType)           \
  X(KBL_CreateDtsa)                    \
  X(KBL_CreateDtsaFromTarget)          \
  X(KBL_GET_DTSA_FROM_TARGET)          \
  X(KBL_DestroyDtsa)                   \
  X(KBL_OpenDtsa)                      \
  X(KBL_CloseDtsa)                     \
  X(KBL_GET_DTSA_SIZE_MAX)             \
  X(Dtsa_GetPathLength)                \
  X(Dtsa_GetPathDataPtr)               \
  X(KBL_WHOACTIVE_CB)                  \
  X(KBL_GET_DTSA_FROM_WHOACTIVE)       \
  X(KBL_TopologyAddRef)                \
  X(KBL_TopologyRelease)               \
  X(KBL_ASA_OPEN)                      \
  X(KBL_ASA_MSG_CB)                    \
  X(KBL_ASA_CLOSE)                     \
  X(KBL_PCCC_MSG)                      \
  X(KBL_WAIT)                          \
  X(KBL_TST_WID)                       \
  X(KBL_CLR_WID)                       \
  X(KBL_C_CONNECT)                     \
  X(KBL_SEND_REPLY)

enum class Entry : size_t {
#define ZC_KBL_ENUM(name) name,
  ZC_KBL_ENTRIES(ZC_KBL_ENUM)
#undef ZC_KBL_ENUM
      kCount
};
constexpr size_t kEntryCount = static_cast<size_t>(Entry::kCount);

// The entry names, in the order of Entry.
extern const char* const kEntryNames[kEntryCount];

// The loaded library (null while it is not loaded) and its entries (null when
// missing). The forwarding functions read them without a lock, at the call.
extern std::atomic<HMODULE> g_module;
extern std::atomic<FARPROC> g_entries[kEntryCount];

inline bool loaded() { return g_module.load(std::memory_order_acquire) != nullptr; }

// The entry as its function pointer type (null when missing or not loaded).
template <class Fn>
Fn entry(Entry e) {
  return reinterpret_cast<Fn>(g_entries[static_cast<size_t>(e)].load(std::memory_order_acquire));
}

// The families of forwarding functions: each calls the entry with the
// arguments unchanged and returns its result, or its fallbacks when the
// library is not loaded / the entry is missing.
template <class Fn, class... A>
auto forward_or(Entry e, std::invoke_result_t<Fn, A...> not_loaded, std::invoke_result_t<Fn, A...> missing, A... args)
    -> std::invoke_result_t<Fn, A...> {
  if (!loaded()) return not_loaded;
  Fn fn = entry<Fn>(e);
  if (!fn) return missing;
  return fn(args...);
}

// Standard family: 19 / 68 (16-bit results: the same codes as u16).
template <class Fn, class... A>
auto forward_standard(Entry e, A... args) {
  using R = std::invoke_result_t<Fn, A...>;
  return forward_or<Fn>(e, static_cast<R>(kNotLoaded), static_cast<R>(kEntryMissing), args...);
}

// No result: nothing happens without the library or the entry.
template <class Fn, class... A>
void forward_void(Entry e, A... args) {
  if (!loaded()) return;
  if (Fn fn = entry<Fn>(e)) fn(args...);
}

// Error out: the error place gets 19 / 68 and the result is null.
template <class Fn, class... A>
auto forward_error_out(Entry e, int32_t* error, A... args) -> std::invoke_result_t<Fn, A...> {
  Fn fn = loaded() ? entry<Fn>(e) : nullptr;
  if (!fn) {
    if (error) *error = loaded() ? kEntryMissing : kNotLoaded;
    return nullptr;
  }
  return fn(args...);
}

}  // namespace zc::kbl
