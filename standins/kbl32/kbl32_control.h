// The test control interface of libkbl32.so: extern "C" functions the tests
// link or resolve by name (PFN_<name>). Controls are process-wide and stay
// until kblctl_reset (which also zeroes the call counts); they take effect
// from the next call. Entry names are those of interfaces/outside/kbl32.h ("KBL_ASA_MSG_CB").
//
// Call counts: every call of an entry point counts, whatever its result
// (injected or not); a hidden entry cannot be called, so it never counts.
//
// Completion controls select the n-th completion from now (1 = the next) of
// one kind: message completions of KBL_ASA_MSG_CB, or connection callbacks
// of KBL_ASA_OPEN / KBL_ASA_CLOSE.
#pragma once

#include <cstdint>

extern "C" {

// Modes of a selected completion.
enum KblCompletionMode : uint32_t {
  KBLCTL_NORMAL = 0,  // delivered on the stand-in's thread when it is ready
  KBLCTL_DELAY = 1,   // delivered delay_ms later on the platform clock (tests drive it)
  KBLCTL_DROP = 2,    // never delivered; the request's buffers are never touched
  KBLCTL_HOLD = 3,    // kept until kblctl_release_held, then delivered (late)
  KBLCTL_INLINE = 4,  // delivered inside the registering call, before it returns
};
enum KblCompletionKind : uint32_t {
  KBLCTL_MESSAGE = 0,
  KBLCTL_CONNECTION = 1,
};

// Every control off, every call count 0, the default version, no hidden
// entry, nothing preset for the browse. Connections stay open.
void kblctl_reset(void);

// The n-th call of `entry` from now returns `result` and does nothing else
// (a message or an open is not started, no callback follows).
void kblctl_inject_result(const char* entry, uint32_t nth, int32_t result);
// The n-th message from now completes with `io_status` instead of its reply
// (nothing written into the reply buffers); for example kTimeOut (18), an
// application time-out.
void kblctl_inject_io_status(uint32_t nth, int32_t io_status);
// The n-th completion of `kind` from now is delivered in `mode`.
void kblctl_set_completion(uint32_t kind, uint32_t nth, uint32_t mode, uint32_t delay_ms);
// Delivers every held completion now (on the stand-in's thread); returns how
// many were released.
uint32_t kblctl_release_held(void);
// Completions accepted but not yet delivered (queued, delayed or held).
uint32_t kblctl_pending_completions(void);

// Drops a connection (0: every connection) as if its link to the device
// broke: the connection callback reports kConnFailed. Returns the number of
// connections dropped.
uint32_t kblctl_drop_connection(uint32_t connection_id);
// Open connections.
uint32_t kblctl_connection_count(void);
// Replies dropped since the last reset because their sender context matched
// no waiting request: a device answering with another context, or a reply
// after its request timed out. Each also writes a trace line (KBL_TRACE's
// output) naming the device, the reply's context and the contexts waiting.
uint32_t kblctl_unmatched_replies(void);
// Forward opens asking for a connection size above `size` are refused the
// way the simulated device refuses them (kConnFailed, extended status
// 0x0109), without reaching the device; 0 turns it off.
void kblctl_refuse_open_above(uint32_t size);

// The version KBL_VERSION and KBL_VERSION_EX report (default 2.10.110.1).
void kblctl_set_version(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision);
// Hides an entry point (GetProcAddress answers NULL for it) or shows it
// again. Hiding "KBL_VERSION_EX" gives a library without a version entry.
void kblctl_hide_entry(const char* entry, int32_t hidden);

// The browse selection KBL_WHOACTIVE_CB reports: a path text (its target
// gives the driver), or null for "nothing selected" (the default).
void kblctl_set_browse_result(const char* path_text);

// The last PCCC message KBL_PCCC_MSG accepted: its command byte, the bytes
// behind the PCCC header (up to `room`; *length the full count), its wait id
// and station number. 0 when there was none since the last reset, else 1.
int32_t kblctl_pccc_last(uint8_t* command, uint8_t* data, uint32_t room, uint32_t* length, uint32_t* wait_id,
                         uint32_t* station);

// The item record the last KBL_CreateTarget read (a server of version 2.0
// reads it; later ones take none): up to `room` bytes into data, *length the
// count read. 0 when none was read since the last reset, else 1.
int32_t kblctl_target_item_last(uint8_t* data, uint32_t room, uint32_t* length);

// Calls of `entry` since the last reset.
uint32_t kblctl_call_count(const char* entry);

// The module loader's hiding convention (platform/system/dynload.h):
// nonzero for an entry hidden by kblctl_hide_entry.
int32_t zq_module_hides_export(const char* name);

}  // extern "C"

using PFN_kblctl_reset = decltype(&kblctl_reset);
using PFN_kblctl_inject_result = decltype(&kblctl_inject_result);
using PFN_kblctl_inject_io_status = decltype(&kblctl_inject_io_status);
using PFN_kblctl_set_completion = decltype(&kblctl_set_completion);
using PFN_kblctl_release_held = decltype(&kblctl_release_held);
using PFN_kblctl_pending_completions = decltype(&kblctl_pending_completions);
using PFN_kblctl_drop_connection = decltype(&kblctl_drop_connection);
using PFN_kblctl_connection_count = decltype(&kblctl_connection_count);
using PFN_kblctl_unmatched_replies = decltype(&kblctl_unmatched_replies);
using PFN_kblctl_refuse_open_above = decltype(&kblctl_refuse_open_above);
using PFN_kblctl_set_version = decltype(&kblctl_set_version);
using PFN_kblctl_hide_entry = decltype(&kblctl_hide_entry);
using PFN_kblctl_set_browse_result = decltype(&kblctl_set_browse_result);
using PFN_kblctl_call_count = decltype(&kblctl_call_count);
using PFN_kblctl_pccc_last = decltype(&kblctl_pccc_last);
using PFN_kblctl_target_item_last = decltype(&kblctl_target_item_last);
using PFN_zq_module_hides_export = decltype(&zq_module_hides_export);
