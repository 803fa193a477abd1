// The communication-server client: the library's link to the outside
// communication server's function library kbl32. kbl32 is never linked: the
// first init loads it by name ("kbl32.dll", libkbl32.so here) and resolves its
// entries by name. For each entry the client offers a forwarding function of
// the same name and arguments (declared in interfaces/outside/kbl32.h, defined by
// the client and exported from ZoltraComm), which the channels and packet
// servers call as if it were the server's library. A forwarding function
// answers a fixed code when the library is not loaded or lacks the entry:
//
//   family            members                                   not loaded   missing
//   standard          most entries (KBL_ASA_OPEN, ...)          19           68
//   16-bit            getters by driver name                    19 (u16)     68 (u16)
//   zero fallback     KBL_GET_DTSA_SIZE_MAX, KBL_CreateDtsa,    0            0
//                     the driver-list entry getters, KBL_SEND_REPLY
//   no result         KBL_DestroyTarget, KBL_DestroyDtsa,       -            -
//                     KBL_TopologyRelease
//   one fallback      KBL_IsHiddenFromDriverListEntry           1            1
//   error out         the target and DTSA creators              error 19     error 68, result null
//   init              KBL_INIT, KBL_INIT_EX, KBL_INIT_OEM,      Init's error 68, the reference stays
//                     KBL_INIT_OZT, KBL_INIT_OZT_EX
//   reference-around  KBL_VERSION, KBL_VERSION_EX, error texts  Init's error 68 (versions)
//   release           KBL_UNINIT                                forwards when present, then always Term
//
// Older libraries get the client's own versions of a few target and path
// functions: up to 2.10.109 (or without a version entry) targets are built
// from path texts through the topology path object; 2.0.x and 2.10 up to
// build 81 leave a trailing '.' on a target's top path text, which the client
// removes; 2.0.x needs a record in place of a null last argument of
// KBL_CreateTarget.
#pragma once
#include <cstdint>

#include "interfaces/outside/kbl32.h"

extern "C" {
// The client's own version "2.10.109.01" as text (at least 12 bytes; null:
// not wanted) and as four numbers (null: not wanted).
void KblGetClientVersion(char* text, uint32_t* numbers);
}

namespace zc::kbl {

// The client's own codes, beside the server's: the library is not loaded,
// the installed library lacks the entry, no station-address block was made,
// the topology path object did not resolve the path text; creating or
// waiting for the client's mutex or loading the library failed: this base
// plus the system's error code.
constexpr int32_t kNotLoaded = 19;
constexpr int32_t kEntryMissing = 68;
constexpr int32_t kNoDtsa = 17;
constexpr int32_t kPathNotResolved = 228;
constexpr int32_t kLoadErrorBase = 0x50000;

// The client's own version.
inline constexpr char kClientVersion[] = "2.10.109.01";
// The module name the client loads.
inline constexpr char kLibraryName[] = "kbl32.dll";

// Takes a reference on the library, loading it and resolving its entries on
// the first one: 0, or kLoadErrorBase + the system's error. One mutex, made
// once for the process's life, serialises Init and Term.
int32_t Init();
// Gives a reference back; the last one unloads the library. Without an
// outstanding reference it does nothing.
void Term();
// The outstanding references.
int32_t reference_count();

// The library's version (major, minor, build; all 0 before the library gave
// it, or when it has no version entry) and the workaround classes it falls in.
struct LibraryVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t revision = 0;
};
LibraryVersion library_version();
// Up to 2.10.109: targets from path texts go through the topology path object.
bool old_path_library();
// 2.0.x and 2.10 up to build 81: trailing '.' of a target's top path text.
bool top_path_fixup();
// 2.0.x: KBL_CreateTarget needs a record in place of a null last argument.
bool target_record_fixup();

// For the top-path fix-up class: removes a trailing '.' from the target's top
// path text (an empty text stays). 0, or the error of getting the text.
int32_t FixTargetTopPathString(void* target);
// A topology path object for a path text (a topology reference is held
// during the call): the object, or null with the reference's error or
// kPathNotResolved (also for texts of zq::kbl::kMaxPathText UTF-16 units or
// more) in the error place.
IUnknown* CreatePathObjectFromString(const char* path, int32_t* error);
void ReleasePathObject(IUnknown* object);

}  // namespace zc::kbl
