// The outside communication server's function library as this system calls
// it: libkbl32.so, our stand-in, loaded by name ("kbl32") at run time. It
// carries CIP messages to simulated devices (simulator/) over EtherNet/IP on
// loopback.
//
// Every entry point is extern "C" under the name the callers resolve with
// GetProcAddress; PFN_<entry> is the type of its function pointer. Contexts,
// targets and station-address blocks are pointer-sized; every other value has
// a fixed width. Targets, station-address blocks, driver-list entries and the
// version record are flat byte blocks without pointers inside: their layouts
// are the named offsets below, read and written through formats/bytes.h.
//
// Results are the server's codes (kbl::k...); KBL_ERROR_S has a non-empty
// text for every code, known or not.
//
// Completion callbacks (connection states, message completions, the browse
// routine) run on the stand-in's own threads, never inside the call that
// registered them (unless a test control forces inline delivery). After a
// message completion was delivered, or dropped by a test control, the stand-in
// never touches that request's buffers again. The last KBL_UNINIT and the
// library's unload close every connection and join every thread.
//
// Configuration (registry store, HKEY_LOCAL_MACHINE\Software\Telvaro\KBL32,
// read at the first initialisation):
//   Drivers\<driver name>   one key per driver: Server (REG_SZ, default
//                           "Telvaro API"), NetworkType, DriverId, DstDriverId,
//                           Handle, Mtu, Hidden (REG_DWORD). Without any
//                           driver key there is one driver, "Jw_ETH-1" on
//                           "Telvaro API", network type 16, driver id 22,
//                           destination id 22, handle 1, MTU 504.
//   Aliases                 REG_SZ values: alias name -> "127.0.0.1:port",
//                           the simulator endpoint an address alias names.
//   Stations                REG_SZ values: station number (decimal) ->
//                           "address" or "address\Backplane\slot", where
//                           the PCCC entries find a station.
//   PlcFamily               REG_DWORD, the family word of every target
//                           (default 0x0400, the tag-based controller family).
//
// Path texts: "server!driver\address\Backplane\slot" ("server!" may be left
// out: "Telvaro API"); address is an alias of the configuration or a dotted
// IPv4 address with an optional ":port" (default 44818); "\Backplane\slot"
// may be left out (the front module answers). Texts of kMaxPathText
// characters or more are refused with kPathInvalid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

// ---------------------------------------------------------------------------
// Callback types.
// Connection states: kConnOpened, kConnFailed, kConnClosed. On a failed open
// the data are the CIP extended status words of the refusal (u16 each; the
// first is the one callers log), data_length their byte count.
using KBL_CONNECTION_CALLBACK = void (*)(uint32_t connection_id, void* context, uint32_t state, const uint8_t* data,
                                         uint32_t data_length);
// Message completion with the I/O status (see KBL_ASA_MSG_CB).
using KBL_MESSAGE_CALLBACK = void (*)(void* context, int32_t io_status);
// Browse completion: called once the selection is made (or nothing was).
using KBL_WHOACTIVE_ROUTINE = void (*)(void* data);

extern "C" {

// ---------------------------------------------------------------------------
// Initialisation. The first call reads the configuration and starts the
// stand-in; later calls count a reference and return kAlreadyInitialised.
// Every KBL_INIT* takes one reference; KBL_UNINIT gives one back (the last
// closes every connection and joins the threads). KBL_UNINIT without a
// reference returns kNotInitialised.
int32_t KBL_INIT(uint32_t max_defines);
int32_t KBL_INIT_EX(uint32_t max_defines, uint32_t flags);
int32_t KBL_INIT_OEM(uint32_t max_defines, uint32_t oem_code);
int32_t KBL_INIT_OZT(uint32_t max_defines, uint32_t caller_id);
int32_t KBL_INIT_OZT_EX(uint32_t max_defines, uint32_t caller_id, uint32_t flags);
int32_t KBL_UNINIT(uint32_t flag);

// ---------------------------------------------------------------------------
// Version and texts.
// "Telvaro KBL32 <major>.<minor>.<build>.<revision>" (cut to size - 1).
int32_t KBL_VERSION(char* text, uint32_t size);
// Fills a version record (kVersionInfoSize bytes; its record size field must
// say at least kVersionInfoSize). Default 2.10.110.1.
int32_t KBL_VERSION_EX(void* info);
// The text of a code (cut to size - 1, never empty for size > 1).
int32_t KBL_ERROR_S(int32_t code, char* text, uint32_t size);
// The same as UTF-16 (size in characters).
int32_t KBL_ERROR_W(int32_t code, char16_t* text, uint32_t size);
// The text's length without terminator (what KBL_ERROR_S needs less one).
int32_t KBL_ERROR_LEN(int32_t code);
// A trace line; level 1 failures, 8 information. Written to stderr when
// $ZQ_KBL32_TRACE is 1, else dropped.
int32_t KBL_TRACE(int32_t level, const char* text);

// ---------------------------------------------------------------------------
// Drivers.
int32_t KBL_MaxDrivers(void);
// list null: *count = the number of drivers. Otherwise *count is the room in
// entries on entry; the entry size is kDriverEntryExtendedSize when the first
// entry's type says kDriverEntryTypeExtended (KBL_SetDriverListEntryType),
// else kDriverEntryBasicSize. Too little room: kBufferTooSmall with *count =
// the number of drivers and nothing written.
int32_t KBL_DRIVER_LIST_EX(void* list, uint32_t* count, uint32_t timeout_ms);
int32_t KBL_SetDriverListEntryType(void* entry, uint32_t type);
// Entry getters (0 / null for a null entry or a field the entry form lacks).
uint32_t KBL_GetDriverListEntryType(const void* entry);
uint16_t KBL_GetDriverListEntryDriverID(const void* entry);
uint16_t KBL_GetDriverListEntryNetworkType(const void* entry);
uint16_t KBL_GetDriverListEntryDstDriverID(const void* entry);
uint32_t KBL_GetDriverListEntryHandle(const void* entry);
uint16_t KBL_GetDriverListEntryMTU(const void* entry);
const char* KBL_GetDriverListEntryDriverName(const void* entry);
const char* KBL_GetDriverListEntryServerName(const void* entry);
// 1 when the entry's driver is hidden (or the entry is null), else 0.
int32_t KBL_IsHiddenFromDriverListEntry(const void* entry);

// By name ("driver" or "server!driver"). The handle is -1 for an unknown
// name; the 16-bit getters answer 0 for an unknown name.
int32_t KBL_GetHandleByDriverName(const char* name);
uint16_t KBL_GetNetworkTypeByDriverName(const char* name);
uint16_t KBL_GetDriverIDByDriverName(const char* name);
uint16_t KBL_GetDstDriverIDByDriverName(const char* name);
uint16_t KBL_GetMTUByDriverName(const char* name);

// Opens / closes a driver by handle (name optional, checked when given).
// kBadDriverName for an unknown handle or a name that does not match it.
int32_t KBL_DRIVER_OPEN(uint32_t handle, const char* name, uint32_t timeout_ms);
int32_t KBL_DRIVER_CLOSE(uint32_t handle, uint32_t timeout_ms);

// ---------------------------------------------------------------------------
// Targets: flat blocks of kTargetBlockSize bytes (layout below). Getters
// accept a copy of a target as well as the original. Text outputs need
// kTargetTextBufferSize bytes.
void* KBL_CreateTargetFromPathString(const char* path, int32_t* error, int32_t flag);
int32_t KBL_GetTargetFromPathString(const char* path, void* target, int32_t flag);
// An empty target of the given type (error place, type, name, three values,
// an item record; the values are not used). A server of version 2.0 reads
// the item record, which it cannot do without: 82 bytes, or 5 for a target
// of type 32 (a null item: kInvalidArgument, no target). Later versions take
// a null item and read none.
void* KBL_CreateTarget(int32_t* error, uint32_t type, const char* name, uint32_t value1, uint32_t value2,
                       uint32_t value3, const void* item);
// From a topology path object (CLSID_TopologyPathObject) after ParseDisplayName.
void* KBL_CreateTargetFromPathObject(void* path_object, int32_t* error, int32_t flag);
int32_t KBL_GetTargetFromPathObjectEx(void* path_object, void* target, int32_t flag);
void KBL_DestroyTarget(void* target);
int32_t KBL_GetTargetSize(const void* target, uint16_t* size);
int32_t KBL_GetTargetSrvrName(const void* target, char* text);
int32_t KBL_GetTargetDrvrName(const void* target, char* text);
int32_t KBL_GetTargetTopPathString(const void* target, char* text);
int32_t KBL_GetTargetTopPathStringPtr(void* target, char** text);
int32_t KBL_GetTargetPlcFamily(const void* target, uint16_t* family);
int32_t KBL_GetTargetSrcNetType(const void* target, uint16_t* type);
int32_t KBL_GetTargetDstNetType(const void* target, uint16_t* type);

// ---------------------------------------------------------------------------
// Station-address blocks (kDtsaSize bytes, layout below).
void* KBL_CreateDtsa(void);
void* KBL_CreateDtsaFromTarget(const void* target, int32_t* error);
int32_t KBL_GET_DTSA_FROM_TARGET(const void* target, void* dtsa);
void KBL_DestroyDtsa(void* dtsa);
// Opens / closes the block's driver (kBadDriverName when unknown).
int32_t KBL_OpenDtsa(void* dtsa);
int32_t KBL_CloseDtsa(void* dtsa);
uint32_t KBL_GET_DTSA_SIZE_MAX(void);
// The route length and the block's kind; the route bytes and their length.
int32_t Dtsa_GetPathLength(const void* dtsa, uint32_t* length, uint32_t* kind);
int32_t Dtsa_GetPathDataPtr(void* dtsa, uint8_t** data, uint32_t* length);

// ---------------------------------------------------------------------------
// Browsing. KBL_WHOACTIVE_CB answers from the preset selection (test
// control): on its own thread it fills the result record (kWhoActiveResultSize
// bytes), sets *status to 0 and calls routine(data). Nothing preset: the
// record says "nothing selected".
int32_t KBL_WHOACTIVE_CB(const char* server, const void* request, void* result, int32_t* status,
                         KBL_WHOACTIVE_ROUTINE routine, void* data);
int32_t KBL_GET_DTSA_FROM_WHOACTIVE(const void* result, void* dtsa);

// The topology service's reference (path objects need one).
int32_t KBL_TopologyAddRef(void);
void KBL_TopologyRelease(void);

// ---------------------------------------------------------------------------
// CIP messaging.
// Opens an EtherNet/IP session and a forward open to the device the route of
// a kind-110 block names. path: the connection path (byte 0 its size in
// words); params: kOpenParamsSize bytes (layout below). *connection_id gets
// the id at once; callback(id, context, state, data, length) follows on the
// stand-in's thread with kConnOpened or kConnFailed, and kConnClosed after
// KBL_ASA_CLOSE; a connection lost later is reported with kConnFailed. A
// refusal by the device carries its extended-status words as data; an open
// lost with the link to the device (or timed out) carries no data.
int32_t KBL_ASA_OPEN(void* dtsa, const uint8_t* path, uint32_t* connection_id, void* context, const uint8_t* params,
                     uint32_t reserved, KBL_CONNECTION_CALLBACK callback, uint32_t timeout_ms);
// Sends one CIP request: unconnected to a kind-110 block's route, or on the
// connection of a kind-111 record. path: the request path (byte 0 its size
// in words); data/data_length: the request data. *reply_length and
// *status_length hold the room of the reply buffers on entry. On completion
// (callback on the stand-in's thread):
//   io_status 0            CIP success: the data at reply_data, *reply_length
//                          = data length, *status_length = 0;
//   io_status 0x400 + gs   CIP error gs: the extended-status words at
//                          status_words, *status_length their length in
//                          bytes, the data after them (when status_words and
//                          reply_data are the same buffer) or at reply_data,
//                          *reply_length the data length;
//   any other value        a server error (kTimeOut, kReplyTooLarge,
//                          kNotReachable when the link to the device is
//                          lost, ...): no bytes written, *reply_length and
//                          *status_length 0 (a failure never reads as a CIP
//                          reply, not even kNotReachable = kIoCipStatus + 1).
int32_t KBL_ASA_MSG_CB(void* address, uint16_t service, const uint8_t* path, const uint8_t* data, uint32_t data_length,
                       uint8_t* reply_data, uint32_t* reply_length, uint8_t* status_words, uint32_t* status_length,
                       uint32_t timeout_ms, KBL_MESSAGE_CALLBACK callback, void* context);
// Starts a forward close; the connection callback reports kConnClosed.
int32_t KBL_ASA_CLOSE(uint32_t connection_id, uint32_t timeout_ms);

// ---------------------------------------------------------------------------
// PCCC messaging to a station (the Stations configuration names where each
// station number lies). The station record is kStationRecordWords u32 words
// (the station number in the last); the message is a PCCC command byte and
// the bytes behind the 4-byte PCCC header (the stand-in makes its own
// transaction number). The station answers the command inside an Execute
// PCCC request to its PCCC object (class 0x67), so CIP carried in PCCC
// frames (commands 0x0B and 0x0A) reaches the station's message router.
//
// KBL_PCCC_MSG accepts a message under a wait id (1 to kMaxWaitId) that is
// free and keeps it busy until KBL_CLR_WID: kSuccess, kWaitIdBusy (nothing is
// sent), kNoStation for a station the configuration lacks. *reply_length
// holds the room at reply on entry. Once the message is done (see KBL_WAIT),
// the reply data (what follows the reply's 4-byte PCCC header) are at reply,
// their length in *reply_length and the I/O status in *io_status:
//   0                      the station's STS was 0;
//   STS                    the station's PCCC error status (1 to 0xEF);
//   kIoPcccExtended + ext  STS 0xF0 with its extended-status byte;
//   kPcccAppTimeOut        the station did not answer within timeout_ms;
//   kIoCipStatus + gs      the Execute PCCC request itself failed (CIP);
//   another server code    (kReplyTooLarge, kNotReachable, ...).
// Nothing is written for a message whose wait id was cleared before it was
// done; the stand-in never writes the buffers after KBL_CLR_WID returns.
int32_t KBL_PCCC_MSG(const uint32_t* station, uint8_t command, const uint8_t* data, uint32_t data_length,
                     uint8_t* reply, uint32_t* reply_length, uint32_t* io_status, uint32_t timeout_ms,
                     uint32_t wait_id);
// Waits until a message under one of the wait ids of `mask` (two u32 words,
// low then high: bit n = wait id n) is done: kSuccess with the done ids in
// `done` and the ids of the mask still busy in `busy` (two words each, either
// may be null), kTimeOut after timeout_ms on the platform clock,
// kInvalidArgument for an empty mask or a mask naming an id out of range.
int32_t KBL_WAIT(const uint32_t* mask, uint32_t* done, uint32_t* busy, uint32_t timeout_ms);
// kSuccess when the wait id is free, kWaitIdBusy while a message holds it,
// kInvalidArgument out of range.
int32_t KBL_TST_WID(uint32_t wait_id);
// Frees a wait id (a message still under way is forgotten): kSuccess, or
// kInvalidArgument out of range.
int32_t KBL_CLR_WID(uint32_t wait_id);
// Connects the caller to the PCCC service: kSuccess the first time, then
// kAlreadyConnected until the last KBL_UNINIT.
int32_t KBL_C_CONNECT(uint32_t station, const char* name, uint32_t flags);
// Sends the reply to a PCCC command that a station sent the caller: the
// number of reply bytes taken, 0 when nothing was sent (not initialised, not
// connected with KBL_C_CONNECT, no station record). The stand-in's stations
// send no commands of their own, so the reply goes nowhere.
uint32_t KBL_SEND_REPLY(const uint32_t* station, uint8_t command, const uint8_t* data, uint32_t data_length);

}  // extern "C"

// ---------------------------------------------------------------------------
// Function pointer types, for resolving by name.
using PFN_KBL_INIT = decltype(&KBL_INIT);
using PFN_KBL_INIT_EX = decltype(&KBL_INIT_EX);
using PFN_KBL_INIT_OEM = decltype(&KBL_INIT_OEM);
using PFN_KBL_INIT_OZT = decltype(&KBL_INIT_OZT);
using PFN_KBL_INIT_OZT_EX = decltype(&KBL_INIT_OZT_EX);
using PFN_KBL_UNINIT = decltype(&KBL_UNINIT);
using PFN_KBL_VERSION = decltype(&KBL_VERSION);
using PFN_KBL_VERSION_EX = decltype(&KBL_VERSION_EX);
using PFN_KBL_ERROR_S = decltype(&KBL_ERROR_S);
using PFN_KBL_ERROR_W = decltype(&KBL_ERROR_W);
using PFN_KBL_ERROR_LEN = decltype(&KBL_ERROR_LEN);
using PFN_KBL_TRACE = decltype(&KBL_TRACE);
using PFN_KBL_MaxDrivers = decltype(&KBL_MaxDrivers);
using PFN_KBL_DRIVER_LIST_EX = decltype(&KBL_DRIVER_LIST_EX);
using PFN_KBL_SetDriverListEntryType = decltype(&KBL_SetDriverListEntryType);
using PFN_KBL_GetDriverListEntryType = decltype(&KBL_GetDriverListEntryType);
using PFN_KBL_GetDriverListEntryDriverID = decltype(&KBL_GetDriverListEntryDriverID);
using PFN_KBL_GetDriverListEntryNetworkType = decltype(&KBL_GetDriverListEntryNetworkType);
using PFN_KBL_GetDriverListEntryDstDriverID = decltype(&KBL_GetDriverListEntryDstDriverID);
using PFN_KBL_GetDriverListEntryHandle = decltype(&KBL_GetDriverListEntryHandle);
using PFN_KBL_GetDriverListEntryMTU = decltype(&KBL_GetDriverListEntryMTU);
using PFN_KBL_GetDriverListEntryDriverName = decltype(&KBL_GetDriverListEntryDriverName);
using PFN_KBL_GetDriverListEntryServerName = decltype(&KBL_GetDriverListEntryServerName);
using PFN_KBL_IsHiddenFromDriverListEntry = decltype(&KBL_IsHiddenFromDriverListEntry);
using PFN_KBL_GetHandleByDriverName = decltype(&KBL_GetHandleByDriverName);
using PFN_KBL_GetNetworkTypeByDriverName = decltype(&KBL_GetNetworkTypeByDriverName);
using PFN_KBL_GetDriverIDByDriverName = decltype(&KBL_GetDriverIDByDriverName);
using PFN_KBL_GetDstDriverIDByDriverName = decltype(&KBL_GetDstDriverIDByDriverName);
using PFN_KBL_GetMTUByDriverName = decltype(&KBL_GetMTUByDriverName);
using PFN_KBL_DRIVER_OPEN = decltype(&KBL_DRIVER_OPEN);
using PFN_KBL_DRIVER_CLOSE = decltype(&KBL_DRIVER_CLOSE);
using PFN_KBL_CreateTargetFromPathString = decltype(&KBL_CreateTargetFromPathString);
using PFN_KBL_GetTargetFromPathString = decltype(&KBL_GetTargetFromPathString);
using PFN_KBL_CreateTarget = decltype(&KBL_CreateTarget);
using PFN_KBL_CreateTargetFromPathObject = decltype(&KBL_CreateTargetFromPathObject);
using PFN_KBL_GetTargetFromPathObjectEx = decltype(&KBL_GetTargetFromPathObjectEx);
using PFN_KBL_DestroyTarget = decltype(&KBL_DestroyTarget);
using PFN_KBL_GetTargetSize = decltype(&KBL_GetTargetSize);
using PFN_KBL_GetTargetSrvrName = decltype(&KBL_GetTargetSrvrName);
using PFN_KBL_GetTargetDrvrName = decltype(&KBL_GetTargetDrvrName);
using PFN_KBL_GetTargetTopPathString = decltype(&KBL_GetTargetTopPathString);
using PFN_KBL_GetTargetTopPathStringPtr = decltype(&KBL_GetTargetTopPathStringPtr);
using PFN_KBL_GetTargetPlcFamily = decltype(&KBL_GetTargetPlcFamily);
using PFN_KBL_GetTargetSrcNetType = decltype(&KBL_GetTargetSrcNetType);
using PFN_KBL_GetTargetDstNetType = decltype(&KBL_GetTargetDstNetType);
using PFN_KBL_CreateDtsa = decltype(&KBL_CreateDtsa);
using PFN_KBL_CreateDtsaFromTarget = decltype(&KBL_CreateDtsaFromTarget);
using PFN_KBL_GET_DTSA_FROM_TARGET = decltype(&KBL_GET_DTSA_FROM_TARGET);
using PFN_KBL_DestroyDtsa = decltype(&KBL_DestroyDtsa);
using PFN_KBL_OpenDtsa = decltype(&KBL_OpenDtsa);
using PFN_KBL_CloseDtsa = decltype(&KBL_CloseDtsa);
using PFN_KBL_GET_DTSA_SIZE_MAX = decltype(&KBL_GET_DTSA_SIZE_MAX);
using PFN_Dtsa_GetPathLength = decltype(&Dtsa_GetPathLength);
using PFN_Dtsa_GetPathDataPtr = decltype(&Dtsa_GetPathDataPtr);
using PFN_KBL_WHOACTIVE_CB = decltype(&KBL_WHOACTIVE_CB);
using PFN_KBL_GET_DTSA_FROM_WHOACTIVE = decltype(&KBL_GET_DTSA_FROM_WHOACTIVE);
using PFN_KBL_TopologyAddRef = decltype(&KBL_TopologyAddRef);
using PFN_KBL_TopologyRelease = decltype(&KBL_TopologyRelease);
using PFN_KBL_ASA_OPEN = decltype(&KBL_ASA_OPEN);
using PFN_KBL_ASA_MSG_CB = decltype(&KBL_ASA_MSG_CB);
using PFN_KBL_ASA_CLOSE = decltype(&KBL_ASA_CLOSE);
using PFN_KBL_PCCC_MSG = decltype(&KBL_PCCC_MSG);
using PFN_KBL_WAIT = decltype(&KBL_WAIT);
using PFN_KBL_TST_WID = decltype(&KBL_TST_WID);
using PFN_KBL_CLR_WID = decltype(&KBL_CLR_WID);
using PFN_KBL_C_CONNECT = decltype(&KBL_C_CONNECT);
using PFN_KBL_SEND_REPLY = decltype(&KBL_SEND_REPLY);

namespace zq::kbl {

// ---------------------------------------------------------------------------
// Result codes.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kInvalidArgument = 2;
inline constexpr int32_t kNotInitialised = 3;
inline constexpr int32_t kBufferTooSmall = 4;
inline constexpr int32_t kTimeOut = 18;
inline constexpr int32_t kAlreadyInitialised = 39;
inline constexpr int32_t kAlreadyConnected = 47;
inline constexpr int32_t kUnknownConnection = 48;
inline constexpr int32_t kWaitIdBusy = 62;
inline constexpr int32_t kCancelled = 63;
inline constexpr int32_t kNoStation = 138;
inline constexpr int32_t kDriverInUse = 156;
inline constexpr int32_t kBadDriverName = 158;
inline constexpr int32_t kSendFailed = 181;
inline constexpr int32_t kInitRefused = 185;
inline constexpr int32_t kPathInvalid = 228;
inline constexpr int32_t kPcccAppTimeOut = 0x105;
inline constexpr int32_t kNotReachable = 1025;
inline constexpr int32_t kReplyTooLarge = 1540;  // a reply that does not fit the caller's buffers
inline constexpr int32_t kRequestTooLarge = 1541;
inline constexpr int32_t kRoutingFailure = 1816;

// I/O status of a message completion: 0 CIP success, kIoCipStatus + general
// status for a CIP error (0x401 connection failure, 0x406 partial transfer).
inline constexpr int32_t kIoCipStatus = 0x400;
// I/O status of a PCCC message whose STS was 0xF0: this + the extended byte.
inline constexpr int32_t kIoPcccExtended = 0x200;

// PCCC messaging: the station record, the wait ids and the configuration of
// stations (under kConfigKey: Stations, REG_SZ values named by the station
// number in decimal: "address" or "address\Backplane\slot", the address an
// alias or "a.b.c.d[:port]" as in path texts).
inline constexpr size_t kStationRecordWords = 6;
inline constexpr size_t kStationWordNumber = 5;
inline constexpr uint32_t kMaxWaitId = 31;
inline constexpr const char* kStationsKey = "Stations";

// Connection states.
inline constexpr uint32_t kConnOpened = 1;
inline constexpr uint32_t kConnFailed = 3;
inline constexpr uint32_t kConnClosed = 5;

// Texts and names.
inline constexpr size_t kMaxPathText = 250;  // path texts of this length or more are refused
inline constexpr const char* kDefaultServer = "Telvaro API";
inline constexpr const char* kDefaultDriver = "Jw_ETH-1";
inline constexpr const char* kConfigKey = "Software\\Telvaro\\KBL32";  // under HKEY_LOCAL_MACHINE
inline constexpr uint16_t kDefaultEnipPort = 44818;

// Network types and driver ids the library's driver table knows.
inline constexpr uint16_t kNetEthernet = 16;
inline constexpr uint16_t kDriverEthernet = 22;
inline constexpr uint16_t kDefaultMtu = 504;
inline constexpr uint16_t kFamilyTagBased = 0x0400;  // PLC family bit of the tag-based controllers

// ---------------------------------------------------------------------------
// Version record (KBL_VERSION_EX): kVersionInfoSize bytes; the caller sets
// the record version and size, the stand-in fills the numbers and a text.
inline constexpr size_t kVersionInfoSize = 784;
inline constexpr size_t kVerOffRecordVersion = 0;  // u32, 1
inline constexpr size_t kVerOffRecordSize = 4;     // u32, 784
inline constexpr size_t kVerOffMajor = 8;          // u32
inline constexpr size_t kVerOffMinor = 12;         // u32
inline constexpr size_t kVerOffBuild = 16;         // u32
inline constexpr size_t kVerOffRevision = 20;      // u32
inline constexpr size_t kVerOffText = 24;          // zero-terminated text
inline constexpr size_t kVerTextSize = 128;
inline constexpr uint32_t kDefaultVersion[4] = {2, 10, 110, 1};

// ---------------------------------------------------------------------------
// Driver-list entries. Basic: kDriverEntryBasicSize bytes; extended (entry
// type kDriverEntryTypeExtended): kDriverEntryExtendedSize bytes. Both carry
// the entry type (u16) at offset 0, set by KBL_SetDriverListEntryType and
// kept by KBL_DRIVER_LIST_EX.
inline constexpr size_t kDriverEntryBasicSize = 64;
inline constexpr size_t kDriverEntryExtendedSize = 128;
inline constexpr uint32_t kDriverEntryTypeExtended = 0x10F;
inline constexpr size_t kDrvOffType = 0;          // u16
inline constexpr size_t kDrvOffNetworkType = 6;   // u16, extended only
inline constexpr size_t kDrvOffDriverId = 8;      // u16
inline constexpr size_t kDrvOffDstDriverId = 10;  // u16, extended only
inline constexpr size_t kDrvOffHandle = 12;       // u32, extended only
inline constexpr size_t kDrvOffHidden = 16;       // u16, 1 hidden, extended only
inline constexpr size_t kDrvOffMtu = 26;          // u16, extended only
// Basic: the driver name at 28 (36 bytes). Extended: the server name at 28
// (64 bytes), the driver name at 92 (36 bytes). Zero-terminated.
inline constexpr size_t kDrvOffBasicName = 28;
inline constexpr size_t kDrvBasicNameSize = 36;
inline constexpr size_t kDrvOffServerName = 28;
inline constexpr size_t kDrvServerNameSize = 64;
inline constexpr size_t kDrvOffDriverName = 92;
inline constexpr size_t kDrvDriverNameSize = 36;
inline constexpr int32_t kMaxDrivers = 32;

// ---------------------------------------------------------------------------
// Target: kTargetBlockSize bytes; the u16 at offset 2 is the size of the data
// after the first 4 bytes (callers copy size + 4 bytes and may hand the copy
// back). The names text "server!driver" lies in the first 256 bytes.
inline constexpr size_t kTargetBlockSize = 464;
inline constexpr uint16_t kTargetKind = 0x4B54;
inline constexpr size_t kTgtOffKind = 0;          // u16 kTargetKind
inline constexpr size_t kTgtOffSize = 2;          // u16 kTargetBlockSize - 4
inline constexpr size_t kTgtOffFamily = 4;        // u16 PLC family bits
inline constexpr size_t kTgtOffSrcNetType = 6;    // u16 network type of the driver
inline constexpr size_t kTgtOffDstNetType = 8;    // u16 network type at the device
inline constexpr size_t kTgtOffDriverId = 10;     // u16 the driver's id (22, ...)
inline constexpr size_t kTgtOffHandle = 12;       // u32 the driver's handle
inline constexpr size_t kTgtOffRouteLength = 16;  // u32 route bytes used
inline constexpr size_t kTgtOffRoute = 20;        // route bytes (kMaxRoute)
inline constexpr size_t kTgtOffNames = 72;        // "server!driver", zero-terminated
inline constexpr size_t kTgtNamesSize = 128;
inline constexpr size_t kTgtOffTopPath = 200;  // the path text, zero-terminated
inline constexpr size_t kTgtTopPathSize = 256;
inline constexpr size_t kTgtOffType = 456;  // u32 the type given to KBL_CreateTarget (0 from a path)
inline constexpr size_t kTargetTextBufferSize = 256;
inline constexpr size_t kTargetCopyMax = 512;

// Route bytes (targets and kind-110 blocks): an extended port segment
// 0x12, address length, the address text ("alias" or "a.b.c.d[:port]"),
// a pad byte to even length; then, for "\Backplane\slot", 0x01 slot.
inline constexpr size_t kMaxRoute = 50;
inline constexpr uint8_t kRouteFrontPort = 0x12;  // port 2 with an extended link address
inline constexpr uint8_t kRouteBackplane = 0x01;  // port 1, one-byte link address

// ---------------------------------------------------------------------------
// Station-address block: kDtsaSize bytes, zero beyond the fields.
inline constexpr size_t kDtsaSize = 256;
inline constexpr uint32_t kDtsaKindRoute = 110;       // addressed by route
inline constexpr uint32_t kDtsaKindConnection = 111;  // on an open connection
inline constexpr size_t kDtsaOffKind = 0;             // u32
inline constexpr size_t kDtsaOffDriver = 4;           // u32 driver handle
inline constexpr size_t kDtsaOffControl = 8;          // u16 0 (kind 110)
inline constexpr size_t kDtsaOffPathLength = 10;      // u32 (kind 110)
inline constexpr size_t kDtsaOffPath = 14;            // route bytes, at most kMaxRoute (kind 110)
inline constexpr size_t kDtsaOffConnection = 8;       // u32 connection id (kind 111)
inline constexpr size_t kDtsaConnectionRecordSize = 12;
inline constexpr size_t kDtsaUsedSize = 64;  // the bytes a caller copies

// ---------------------------------------------------------------------------
// Forward-open parameters of KBL_ASA_OPEN: kOpenParamsSize bytes: u32 256,
// u8 1, u8 2, u8 3, u8 time-out multiplier, then the O->T and T->O records
// (kOpenRecordSize bytes each: u16 2, u8 1, u16 connection size, u32 RPI in
// microseconds, u32 0).
inline constexpr size_t kOpenParamsSize = 34;
inline constexpr size_t kOpenOffMultiplier = 7;
inline constexpr size_t kOpenOffOtoT = 8;
inline constexpr size_t kOpenOffTtoO = 21;
inline constexpr size_t kOpenRecordSize = 13;
inline constexpr size_t kOpenRecOffSize = 3;  // u16, within a record
inline constexpr size_t kOpenRecOffRpi = 5;   // u32, within a record

// ---------------------------------------------------------------------------
// Browse result record (KBL_WHOACTIVE_CB): kWhoActiveResultSize bytes.
inline constexpr size_t kWhoActiveResultSize = 512;
inline constexpr size_t kWaOffSelected = 0;  // u32 1 selected, 0 nothing selected
inline constexpr size_t kWaOffDriver = 4;    // driver name, zero-terminated
inline constexpr size_t kWaDriverSize = 36;
inline constexpr size_t kWaOffServer = 40;  // server name, zero-terminated
inline constexpr size_t kWaServerSize = 64;
inline constexpr size_t kWaOffPath = 104;  // the path text, zero-terminated
inline constexpr size_t kWaPathSize = 256;

// ---------------------------------------------------------------------------
// The topology path object (old-version road): an in-process class of the
// COM stand-in, created with context 5 (in-process or local server). Its
// object answers IID_ITopologyPathObject and IMoniker; ParseDisplayName with a
// bind context turns a UTF-16 path text into the object's path.
inline constexpr GUID CLSID_TopologyPathObject = zq::guid("{6A3C1E52-8B4D-4F21-9C7E-2D5B0A81F3C4}");
inline constexpr uint32_t kTopologyContext = 5;  // CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER

}  // namespace zq::kbl

// The path object's own interface: the path it holds after ParseDisplayName.
struct ITopologyPathObject : IUnknown {
  static constexpr GUID iid = zq::guid("{6A3C1E53-8B4D-4F21-9C7E-2D5B0A81F3C4}");
  using base_type = IUnknown;
  // The path text (UTF-16, cut to size - 1 characters); S_FALSE when empty.
  virtual HRESULT GetPathText(char16_t* text, uint32_t size) = 0;

 protected:
  ~ITopologyPathObject() = default;
};
