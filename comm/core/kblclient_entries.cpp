// The forwarding functions of the communication-server client, by family
// (kblclient.h). The target and path functions with version workarounds are
// in kblclient_targets.cpp.
#include "comm/core/kblclient.h"
#include "comm/core/kblclient_internal.h"

using zc::kbl::Entry;
using zc::kbl::forward_or;
using zc::kbl::forward_standard;
using zc::kbl::forward_void;

#define ZC_KBL_STANDARD(name, ...) forward_standard<PFN_##name>(Entry::name __VA_OPT__(, ) __VA_ARGS__)
#define ZC_KBL_OR(name, fallback, ...) \
  forward_or<PFN_##name>(Entry::name, fallback, fallback __VA_OPT__(, ) __VA_ARGS__)
#define ZC_KBL_VOID(name, ...) forward_void<PFN_##name>(Entry::name __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Init family: a reference first (its error is returned), then the entry; a
// missing entry gives 68 and the reference stays.
template <class Fn, class... A>
int32_t forward_init(Entry e, A... args) {
  const int32_t error = zc::kbl::Init();
  if (error != 0) return error;
  Fn fn = zc::kbl::entry<Fn>(e);
  return fn ? fn(args...) : zc::kbl::kEntryMissing;
}

// Reference-around family: a reference for the call, given back after it.
template <class Fn, class... A>
int32_t forward_around(Entry e, A... args) {
  const int32_t error = zc::kbl::Init();
  if (error != 0) return error;
  Fn fn = zc::kbl::entry<Fn>(e);
  const int32_t result = fn ? fn(args...) : zc::kbl::kEntryMissing;
  zc::kbl::Term();
  return result;
}

}  // namespace

#define ZC_KBL_INIT(name, ...) forward_init<PFN_##name>(Entry::name, __VA_ARGS__)
#define ZC_KBL_AROUND(name, ...) forward_around<PFN_##name>(Entry::name, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Initialisation.
int32_t KBL_INIT(uint32_t max_defines) { return ZC_KBL_INIT(KBL_INIT, max_defines); }
int32_t KBL_INIT_EX(uint32_t max_defines, uint32_t flags) { return ZC_KBL_INIT(KBL_INIT_EX, max_defines, flags); }
int32_t KBL_INIT_OEM(uint32_t max_defines, uint32_t oem_code) {
  return ZC_KBL_INIT(KBL_INIT_OEM, max_defines, oem_code);
}
int32_t KBL_INIT_OZT(uint32_t max_defines, uint32_t caller_id) {
  return ZC_KBL_INIT(KBL_INIT_OZT, max_defines, caller_id);
}
int32_t KBL_INIT_OZT_EX(uint32_t max_defines, uint32_t caller_id, uint32_t flags) {
  return ZC_KBL_INIT(KBL_INIT_OZT_EX, max_defines, caller_id, flags);
}

// Forwards when the library and the entry are there, then always gives the
// reference back.
int32_t KBL_UNINIT(uint32_t flag) {
  const int32_t result = ZC_KBL_STANDARD(KBL_UNINIT, flag);
  zc::kbl::Term();
  return result;
}

// ---------------------------------------------------------------------------
// Version and texts: a reference around the call. A missing error-text entry
// leaves the text untouched.
int32_t KBL_VERSION(char* text, uint32_t size) { return ZC_KBL_AROUND(KBL_VERSION, text, size); }
int32_t KBL_VERSION_EX(void* info) { return ZC_KBL_AROUND(KBL_VERSION_EX, info); }
int32_t KBL_ERROR_S(int32_t code, char* text, uint32_t size) { return ZC_KBL_AROUND(KBL_ERROR_S, code, text, size); }
int32_t KBL_ERROR_W(int32_t code, char16_t* text, uint32_t size) {
  return ZC_KBL_AROUND(KBL_ERROR_W, code, text, size);
}
int32_t KBL_ERROR_LEN(int32_t code) { return ZC_KBL_AROUND(KBL_ERROR_LEN, code); }
int32_t KBL_TRACE(int32_t level, const char* text) { return ZC_KBL_STANDARD(KBL_TRACE, level, text); }

// ---------------------------------------------------------------------------
// Drivers.
int32_t KBL_MaxDrivers(void) { return ZC_KBL_STANDARD(KBL_MaxDrivers); }
int32_t KBL_DRIVER_LIST_EX(void* list, uint32_t* count, uint32_t timeout_ms) {
  return ZC_KBL_STANDARD(KBL_DRIVER_LIST_EX, list, count, timeout_ms);
}
int32_t KBL_SetDriverListEntryType(void* entry, uint32_t type) {
  return ZC_KBL_STANDARD(KBL_SetDriverListEntryType, entry, type);
}
// The list entry getters answer 0 (null) without the library or the entry.
uint32_t KBL_GetDriverListEntryType(const void* entry) { return ZC_KBL_OR(KBL_GetDriverListEntryType, 0u, entry); }
uint16_t KBL_GetDriverListEntryDriverID(const void* entry) {
  return ZC_KBL_OR(KBL_GetDriverListEntryDriverID, uint16_t{0}, entry);
}
uint16_t KBL_GetDriverListEntryNetworkType(const void* entry) {
  return ZC_KBL_OR(KBL_GetDriverListEntryNetworkType, uint16_t{0}, entry);
}
uint16_t KBL_GetDriverListEntryDstDriverID(const void* entry) {
  return ZC_KBL_OR(KBL_GetDriverListEntryDstDriverID, uint16_t{0}, entry);
}
uint32_t KBL_GetDriverListEntryHandle(const void* entry) { return ZC_KBL_OR(KBL_GetDriverListEntryHandle, 0u, entry); }
uint16_t KBL_GetDriverListEntryMTU(const void* entry) {
  return ZC_KBL_OR(KBL_GetDriverListEntryMTU, uint16_t{0}, entry);
}
const char* KBL_GetDriverListEntryDriverName(const void* entry) {
  return ZC_KBL_OR(KBL_GetDriverListEntryDriverName, static_cast<const char*>(nullptr), entry);
}
const char* KBL_GetDriverListEntryServerName(const void* entry) {
  return ZC_KBL_OR(KBL_GetDriverListEntryServerName, static_cast<const char*>(nullptr), entry);
}
// Hidden (1) without the library or the entry.
int32_t KBL_IsHiddenFromDriverListEntry(const void* entry) {
  return ZC_KBL_OR(KBL_IsHiddenFromDriverListEntry, 1, entry);
}

int32_t KBL_GetHandleByDriverName(const char* name) { return ZC_KBL_STANDARD(KBL_GetHandleByDriverName, name); }
// 16-bit getters: 19 / 68 as u16.
uint16_t KBL_GetNetworkTypeByDriverName(const char* name) {
  return ZC_KBL_STANDARD(KBL_GetNetworkTypeByDriverName, name);
}
uint16_t KBL_GetDriverIDByDriverName(const char* name) { return ZC_KBL_STANDARD(KBL_GetDriverIDByDriverName, name); }
uint16_t KBL_GetDstDriverIDByDriverName(const char* name) {
  return ZC_KBL_STANDARD(KBL_GetDstDriverIDByDriverName, name);
}
uint16_t KBL_GetMTUByDriverName(const char* name) { return ZC_KBL_STANDARD(KBL_GetMTUByDriverName, name); }

int32_t KBL_DRIVER_OPEN(uint32_t handle, const char* name, uint32_t timeout_ms) {
  return ZC_KBL_STANDARD(KBL_DRIVER_OPEN, handle, name, timeout_ms);
}
int32_t KBL_DRIVER_CLOSE(uint32_t handle, uint32_t timeout_ms) {
  return ZC_KBL_STANDARD(KBL_DRIVER_CLOSE, handle, timeout_ms);
}

// ---------------------------------------------------------------------------
// Targets (the creators and path functions are in kblclient_targets.cpp).
void KBL_DestroyTarget(void* target) { ZC_KBL_VOID(KBL_DestroyTarget, target); }
int32_t KBL_GetTargetSize(const void* target, uint16_t* size) {
  return ZC_KBL_STANDARD(KBL_GetTargetSize, target, size);
}
int32_t KBL_GetTargetSrvrName(const void* target, char* text) {
  return ZC_KBL_STANDARD(KBL_GetTargetSrvrName, target, text);
}
int32_t KBL_GetTargetDrvrName(const void* target, char* text) {
  return ZC_KBL_STANDARD(KBL_GetTargetDrvrName, target, text);
}
int32_t KBL_GetTargetTopPathString(const void* target, char* text) {
  return ZC_KBL_STANDARD(KBL_GetTargetTopPathString, target, text);
}
int32_t KBL_GetTargetTopPathStringPtr(void* target, char** text) {
  return ZC_KBL_STANDARD(KBL_GetTargetTopPathStringPtr, target, text);
}
int32_t KBL_GetTargetPlcFamily(const void* target, uint16_t* family) {
  return ZC_KBL_STANDARD(KBL_GetTargetPlcFamily, target, family);
}
int32_t KBL_GetTargetSrcNetType(const void* target, uint16_t* type) {
  return ZC_KBL_STANDARD(KBL_GetTargetSrcNetType, target, type);
}
int32_t KBL_GetTargetDstNetType(const void* target, uint16_t* type) {
  return ZC_KBL_STANDARD(KBL_GetTargetDstNetType, target, type);
}

// ---------------------------------------------------------------------------
// Station-address blocks.
void* KBL_CreateDtsa(void) { return ZC_KBL_OR(KBL_CreateDtsa, static_cast<void*>(nullptr)); }
int32_t KBL_GET_DTSA_FROM_TARGET(const void* target, void* dtsa) {
  return ZC_KBL_STANDARD(KBL_GET_DTSA_FROM_TARGET, target, dtsa);
}
void KBL_DestroyDtsa(void* dtsa) { ZC_KBL_VOID(KBL_DestroyDtsa, dtsa); }
int32_t KBL_OpenDtsa(void* dtsa) { return ZC_KBL_STANDARD(KBL_OpenDtsa, dtsa); }
int32_t KBL_CloseDtsa(void* dtsa) { return ZC_KBL_STANDARD(KBL_CloseDtsa, dtsa); }
uint32_t KBL_GET_DTSA_SIZE_MAX(void) { return ZC_KBL_OR(KBL_GET_DTSA_SIZE_MAX, 0u); }
int32_t Dtsa_GetPathLength(const void* dtsa, uint32_t* length, uint32_t* kind) {
  return ZC_KBL_STANDARD(Dtsa_GetPathLength, dtsa, length, kind);
}
int32_t Dtsa_GetPathDataPtr(void* dtsa, uint8_t** data, uint32_t* length) {
  return ZC_KBL_STANDARD(Dtsa_GetPathDataPtr, dtsa, data, length);
}

// ---------------------------------------------------------------------------
// Browsing and the topology service.
int32_t KBL_WHOACTIVE_CB(const char* server, const void* request, void* result, int32_t* status,
                         KBL_WHOACTIVE_ROUTINE routine, void* data) {
  return ZC_KBL_STANDARD(KBL_WHOACTIVE_CB, server, request, result, status, routine, data);
}
int32_t KBL_GET_DTSA_FROM_WHOACTIVE(const void* result, void* dtsa) {
  return ZC_KBL_STANDARD(KBL_GET_DTSA_FROM_WHOACTIVE, result, dtsa);
}
int32_t KBL_TopologyAddRef(void) { return ZC_KBL_STANDARD(KBL_TopologyAddRef); }
void KBL_TopologyRelease(void) { ZC_KBL_VOID(KBL_TopologyRelease); }

// ---------------------------------------------------------------------------
// CIP messaging.
int32_t KBL_ASA_OPEN(void* dtsa, const uint8_t* path, uint32_t* connection_id, void* context, const uint8_t* params,
                     uint32_t reserved, KBL_CONNECTION_CALLBACK callback, uint32_t timeout_ms) {
  return ZC_KBL_STANDARD(KBL_ASA_OPEN, dtsa, path, connection_id, context, params, reserved, callback, timeout_ms);
}
int32_t KBL_ASA_MSG_CB(void* address, uint16_t service, const uint8_t* path, const uint8_t* data, uint32_t data_length,
                       uint8_t* reply_data, uint32_t* reply_length, uint8_t* status_words, uint32_t* status_length,
                       uint32_t timeout_ms, KBL_MESSAGE_CALLBACK callback, void* context) {
  return ZC_KBL_STANDARD(KBL_ASA_MSG_CB, address, service, path, data, data_length, reply_data, reply_length,
                         status_words, status_length, timeout_ms, callback, context);
}
int32_t KBL_ASA_CLOSE(uint32_t connection_id, uint32_t timeout_ms) {
  return ZC_KBL_STANDARD(KBL_ASA_CLOSE, connection_id, timeout_ms);
}

// ---------------------------------------------------------------------------
// PCCC messaging.
int32_t KBL_PCCC_MSG(const uint32_t* station, uint8_t command, const uint8_t* data, uint32_t data_length,
                     uint8_t* reply, uint32_t* reply_length, uint32_t* io_status, uint32_t timeout_ms,
                     uint32_t wait_id) {
  return ZC_KBL_STANDARD(KBL_PCCC_MSG, station, command, data, data_length, reply, reply_length, io_status, timeout_ms,
                         wait_id);
}
int32_t KBL_WAIT(const uint32_t* mask, uint32_t* done, uint32_t* busy, uint32_t timeout_ms) {
  return ZC_KBL_STANDARD(KBL_WAIT, mask, done, busy, timeout_ms);
}
int32_t KBL_TST_WID(uint32_t wait_id) { return ZC_KBL_STANDARD(KBL_TST_WID, wait_id); }
int32_t KBL_CLR_WID(uint32_t wait_id) { return ZC_KBL_STANDARD(KBL_CLR_WID, wait_id); }
int32_t KBL_C_CONNECT(uint32_t station, const char* name, uint32_t flags) {
  return ZC_KBL_STANDARD(KBL_C_CONNECT, station, name, flags);
}
uint32_t KBL_SEND_REPLY(const uint32_t* station, uint8_t command, const uint8_t* data, uint32_t data_length) {
  return ZC_KBL_OR(KBL_SEND_REPLY, 0u, station, command, data, data_length);
}
