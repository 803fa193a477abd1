// The packet server: the library's object for talking to one controller (or
// other CIP device) over one route. It owns a private copy of the library's
// communication parameter block, chooses and creates the channel that
// carries its messages, opens and closes the CIP connection and offers the
// general request methods (any service on any path, instances, device
// semaphores). QxASAAcFragmentationServices derives from it and the
// controller packet server QxASAAcPacketServer from that. Each class's
// declarations come in sections, one per source file that defines them.
//
// Requests travel one road: InitMsgHandle sizes the handle's buffers for the
// channel, a request builder writes the request, SendMessageA sends it over
// the channel and waits three times the time-out, MessageStatus turns the
// communication server's status and the reply's CIP status into a result.
//
// Lifetimes. A request's completion routine and the sending method share a
// reference-counted request context; the result word lives there, never in
// the sender's frame, and the handle reference taken for the send is given
// back exactly once, by whichever side finishes first. A completion that
// arrives after the sender gave up therefore writes into the context, which
// lives until both sides have let go.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messages/dataaccess.h"
#include "comm/messages/devinfo.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/pingdata.h"
#include "comm/packetserver/descriptors.h"
#include "platform/sync/clock.h"
#include "platform/types.h"

class Channel;
class QxMsgHandle;
class QxASADiagnostics;
// Controller metadata services (metavalue.h).
class QxASAAcMetadataValues;
class QxASAAcMetadataQueryValueFull;
class QxASAInternalObjectID;
struct QxIOI;

// Result codes of the packet servers.
constexpr HRESULT kPsAsyncPending = 0x00042501;
constexpr HRESULT kPsCipError = ZQ_HR(0x80042501);
constexpr HRESULT kPsNotSupported = ZQ_HR(0x80042502);
constexpr HRESULT kPsNoRecord = ZQ_HR(0x80042504);
constexpr HRESULT kPsNotReachable = ZQ_HR(0x80042507);
constexpr HRESULT kPsCommServerCallFailed = ZQ_HR(0x80042509);
constexpr HRESULT kPsOpenRefused = ZQ_HR(0x8004250A);
constexpr HRESULT kPsTimedOut = ZQ_HR(0x8004250D);
constexpr HRESULT kPsNoDiagnostics = ZQ_HR(0x80042513);
constexpr HRESULT kPsNoPath = ZQ_HR(0x80042515);
constexpr HRESULT kPsBufferTooSmall = ZQ_HR(0x80042517);
constexpr HRESULT kPsInvalidParameter = ZQ_HR(0x80042518);
constexpr HRESULT kPsNoResultYet = ZQ_HR(0x8004251A);
constexpr HRESULT kPsNotCommunicating = ZQ_HR(0x8004251F);
constexpr HRESULT kPsAlreadyCommunicating = ZQ_HR(0x80042520);
constexpr HRESULT kPsTooLarge = ZQ_HR(0x80042528);
constexpr HRESULT kPsRoutingFailure = ZQ_HR(0x8004252D);
constexpr HRESULT kPsInitRefused = ZQ_HR(0x8004252E);
constexpr HRESULT kPsNothingSelected = ZQ_HR(0x8004252F);
constexpr HRESULT kPsNoStation = ZQ_HR(0x80042530);
constexpr HRESULT kPsNotStarted = ZQ_HR(0x80042533);
constexpr HRESULT kPsCommServerError = ZQ_HR(0x80042535);
constexpr HRESULT kPsNoDriverName = ZQ_HR(0x80042538);
constexpr HRESULT kPsNoOnetDriver = ZQ_HR(0x80042539);
constexpr HRESULT kPsCancelled = ZQ_HR(0x80042547);
constexpr HRESULT kPsStatus1540 = ZQ_HR(0x80042548);
constexpr HRESULT kPsStatus1541 = ZQ_HR(0x80042549);
constexpr HRESULT kPsSendFailed = ZQ_HR(0x8004254D);
constexpr HRESULT kPsNoChannel = ZQ_HR(0x80042523);
constexpr HRESULT kPsPingDataInUse = ZQ_HR(0x8004252A);
constexpr HRESULT kPsNoHardwareInfo = ZQ_HR(0x8004250B);
constexpr HRESULT kPsNoAttributeDefinitions = ZQ_HR(0x80042526);
constexpr HRESULT kPsRevisionMismatch = ZQ_HR(0x800426FF);
// Data reads and writes, direct commands, offset transfers, multiple data points.
constexpr HRESULT kPsNoReply = ZQ_HR(0x80042522);
constexpr HRESULT kPsInvalidItemValue = ZQ_HR(0x80042527);
constexpr HRESULT kPsReplyCut = ZQ_HR(0x80042544);
constexpr uint32_t kDataPieceElements = 0x4000;
constexpr uint16_t kRMDPOffsetThresholdLimit = 65000;
constexpr uint16_t kRMDPNoOverride = 0xFFFF;
// One point of the multiple data point services: its path; its read kind
// (kPointReadData or kPointOffsetRead with a QxASAReadWriteData descriptor,
// kPointGetAttributeList with an attribute-id list: u16 count, the ids); its
// write kind (kPointWriteData, kPointOffsetWrite, or kPointSetAttributeList
// with the id list and the values).
struct QxServerDataPoint {
  QxASAInternalObjectID* path = nullptr;
  uint32_t readKind = 0;
  uint32_t writeKind = 0;
  void* item = nullptr;
  const uint8_t* values = nullptr;
};

// The hardware fields of a device record (the identity fields are in
// comm/messages/devinfo.h).
constexpr uint16_t kDeviceInfoHardwareMajorAt = 84;
constexpr uint16_t kDeviceInfoHardwareMinorAt = 85;
constexpr uint16_t kDeviceInfoSubMinorAt = 86;
// The device type of a programmable controller.
constexpr uint16_t kDeviceTypeController = 14;
// The classes whose revision decides the change-log record format and the
// file manager system.
constexpr uint16_t kChangeLogClass = 0xAC;
constexpr uint16_t kFileManagerClass = 0x31A;

extern "C" {
int ZoltraCommIsProductTypePLC(uint16_t deviceType);
int ZoltraCommIsProductCodeSafetyController(uint16_t productCode);
int ZoltraCommIsProductCodeSafetyPartner(uint16_t productCode);
}

// Sizes of the text buffers GetCommParams fills (terminator included); a
// caller hands buffers of at least these sizes.
constexpr uint32_t kCommNetworkTextSize = 8;
constexpr uint32_t kCommPathTextSize = kCLAPathTextSize;
constexpr uint32_t kCommDriverTextSize = kCLADriverNameSize + 64;

// The server name put before a stored driver name that has none.
inline constexpr char kDefaultServerName[] = "Telvaro API";
// The connection size ForwardOpen falls back to when the open is refused.
inline constexpr char kFallbackConnectionSize[] = "60";
// The keep-alive request: Get_Attribute_List of attribute 1 of the Identity.
inline constexpr uint8_t kKeepAliveRequest[10] = {0x03, 0x02, 0x20, 0x01, 0x24, 0x01, 0x01, 0x00, 0x01, 0x00};

namespace zc {
// The budget the waits of the keep-alive sleep on (platform clock).
constexpr uint32_t kKeepAliveSleepMs = 200;
}  // namespace zc

// The ping record (comm/messaging/pingdata.h).
extern "C" {
HRESULT ZoltraCommCreatePingData(ZoltraCommPingData** out);
// S_OK for null; kPsPingDataInUse (nothing destroyed) while a packet server
// still holds the record.
HRESULT ZoltraCommDestroyPingData(ZoltraCommPingData* data);
const char* QxReturnProtocol(const char* driverName);
// The wait delay of the library's default parameter block (hundredths of a
// second); the setter takes decimal text (none leaves the value) and
// returns 0.
uint32_t QxGetDefaultCommWaitDelay();
HRESULT QxSetDefaultCommWaitDelay(const char* text);
// The library's diagnostics object, or null.
QxASADiagnostics* GetDiagnostics();
// Destroys the library's diagnostics object and makes a new one for the
// parameter block param (a CLAParams, null for the default block): the new
// object, or null when the packet log cannot be opened.
QxASADiagnostics* ReCreateDiagnostics(void* param);
// True when diagnostics exist and the verbose flags of the parameter block
// cla (null: the default block) have kVerbosePacketServer: the packet servers
// then write their packet buffers, the addresses of data transfers and the
// handles of services of several requests into the packet log.
int ZoltraCommVerbose(void* cla);
}
constexpr uint16_t kVerbosePacketServer = 0x40;

// One request of MultipleGenericServiceCalls.
struct QxServiceRequest {
  QxIOI* path;
  uint16_t service;
  const uint8_t* data;
  uint32_t dataLength;
};

// One instance of CreateMultiInstance; user words are the caller's own.
struct QxInstanceEntry {
  QxASAInternalObjectID* path;
  QxASACreateDeleteInstance* descriptor;
  uint32_t user[6];
  uint32_t buildStatus;
};

class QxASAPacketServer {
  // ---- The object: communication settings, start and stop, diagnostics switches (packetserver.cpp)
 public:
  virtual ~QxASAPacketServer();
  QxASAPacketServer(const QxASAPacketServer&) = delete;
  QxASAPacketServer& operator=(const QxASAPacketServer&) = delete;

  CLAParams* GetCLA() const { return m_pCLA; }

  // Communication settings (the server's own parameter block).
  HRESULT SetDF1Communications(const char* station, const char* port, const char* path, const char* driverName);
  HRESULT SetDHPCommunications(const char* station, const char* port, const char* path, const char* driverName);
  HRESULT SetCNETCommunications(const char* path, const char* driverName);
  HRESULT SetENETCommunications(const char* path, const char* driverName);
  HRESULT SetONETCommunications(const char* path, const char* driverName);
  HRESULT SetCommParams(const char* network, const char* path, const char* driverName);
  // A topology target: the target bytes, a topology text (one without '!'),
  // or a path text "server!driver\..." resolved into its target data; the
  // network type becomes NAVLIN in every case. E_FAIL when the target could
  // not be stored whole or does not hold its own length; a failure to
  // resolve a path text is returned.
  HRESULT SetNAVLINCommunications(const void* targetData, uint32_t size, const char* pathText);
  HRESULT ResetNAVLINCommunications(const void* targetData, uint32_t size);
  // The stored target; kPsBufferTooSmall with the size needed in *size.
  HRESULT GetNAVLINCommParams(void* target, uint32_t* size);
  // Logs the driver and its network type; answers what GetNAVLINCommParams
  // answers (0x80042502 for every network but NAVLIN).
  HRESULT DisplayDriverNetworkType();
  // "<server>!<driver>" of the route and the channel's driver id;
  // kPsBufferTooSmall with the size needed (terminator included) in *size.
  HRESULT GetDriverInitInfo(uint32_t* driverId, char* name, uint32_t* size);
  HRESULT SetCommunicationsPath(const char* path);
  HRESULT ResetCommunications(const char* station, const char* port, const char* network, const char* path,
                              const char* driverName);
  HRESULT SetConnectionSize(const char* text);
  uint32_t GetConnectionSize();
  HRESULT SetTimeOut(const char* text);
  HRESULT SetTimeOut(uint32_t ms);
  uint32_t GetTimeOut();
  HRESULT SetTransactionTimeOut(const char* text);
  uint32_t GetTransactionTimeOut();
  // Decimal texts; no text leaves the value as it is.
  HRESULT SetClearMemoryTimeOut(const char* text);
  uint32_t GetClearMemoryTimeOut();
  // The wait after a device reset, in hundredths of a second.
  HRESULT SetWaitDelay(const char* text);
  uint32_t GetWaitDelay();
  // A connection id cannot be set from bytes (E_NOTIMPL). The numeric form
  // only checks that the server communicates over a channel; the value is
  // not used.
  HRESULT SetCID(uint8_t* cid);
  HRESULT SetCID(uint32_t cid);
  // Fills station, port and three texts of the current network. The texts
  // must have room for kCommNetworkTextSize, kCommPathTextSize and
  // kCommDriverTextSize bytes; null texts are not filled. E_INVALIDARG for
  // null station or port. A topology route answers "ONET", its route bytes
  // and "<server>!<driver>" of its stored target ("ERROR" and E_FAIL when
  // the target does not report its own length).
  HRESULT GetCommParams(uint16_t* station, uint16_t* port, char* network, char* path, char* driverName);

  // Start and stop.
  HRESULT StartCommunicating(uint32_t mode, uint8_t* deviceInfo);
  HRESULT StartCommunicating(uint8_t* deviceInfo) { return StartCommunicating(0, deviceInfo); }
  HRESULT StopCommunicating();
  bool IsCommunicating() const { return m_bCommunicating != 0; }
  Channel* channel() const { return m_pChannel; }

  // Diagnostics switches. The forms with a result give 0x8004250F when
  // already enabled, 0x80042510 when already disabled and 0 without the
  // diagnostics object.
  void EnableDebugLog();
  void DisableDebugLog();
  HRESULT EnableDebugLog(HRESULT* result);
  HRESULT DisableDebugLog(HRESULT* result);
  // The previous console-mirror flag.
  int EnableDebugLogToConsoleWindow();
  int DisableDebugLogToConsoleWindow();
  int IsDebugLogToConsoleWindowEnabled();
  void PurgeDiagnosticsMessage(uint16_t slot);

 protected:
  QxASAPacketServer();

  friend HRESULT QxCreateASAPacketServer(QxASAPacketServer** out, ZoltraCommPingData* ping);
  friend HRESULT QxCloneASAPacketServer(QxASAPacketServer** out, QxASAPacketServer* source);
  friend HRESULT make_server_block(QxASAPacketServer* server, const CLAParams* source);

  HRESULT CreateChannel();
  void PutBackConnectionSize();

 private:
  // Topology set-up: GetCommParams of a route through stored target data.
  HRESULT GetTopologyCommParams(char* network, char* path, char* driverName);

  // ---- The browse: ONET communication to a device picked in a dialog (psbrowse.cpp)
 public:
  // Lets the user pick a device in the communication server's browsing
  // dialog and sets ONET communication to it. Blocks until the dialog ends
  // (the stand-in answers from its preset selection at once).
  HRESULT SetCommunicationsViaOrvisk(const char* title);

  // ---- Connections: forward open and close, connection time-out, keep-alive, ping (psconnect.cpp)
 public:
  HRESULT ForwardOpen(QxMsgHandle* handle);
  HRESULT ForwardClose(QxMsgHandle* handle);
  HRESULT VirtualForwardClose();
  HRESULT GetConnectionTimeOut(uint32_t* rpi, uint32_t* multiplier, int useDefaults);
  HRESULT SetConnectionTimeOut(const char* rpi, uint32_t multiplier, int useDefaults);
  uint32_t GetConnectionTimeOutInSeconds();
  HRESULT DisplayConnectionTimeOut(int useDefaults);
  HRESULT PingControllerToKeepOnlineConnectionAlive();
  HRESULT Ping();
  HRESULT GetPingTime(uint32_t& milliseconds);
  uint32_t saved_connection_size() const { return m_dwSavedConnectionSize; }

  // ---- The request road: handle buffers, the send and its wait, the result of a reply (psroad.cpp)
 public:
  HRESULT InitMsgHandle(QxMsgHandle* handle, int useTempBuffer);
  HRESULT SendMessageA(QxMsgHandle* handle, int useTempBuffer, int notify, QxNotifyFunc routine, uintptr_t context,
                       uint32_t timeOutMs);
  HRESULT SendMessageA(QxMsgHandle* handle, uint32_t timeOutMs);
  HRESULT MessageStatus(QxMsgHandle* handle);
  uint32_t GetTelvaroStatus() const { return m_dwTelvaroStatus.load(std::memory_order_relaxed); }
  void SetTelvaroStatus(uint32_t v) { m_dwTelvaroStatus.store(v, std::memory_order_relaxed); }
  uint32_t GetTelvaroGetAttributesStatus() const {
    return m_dwTelvaroGetAttributesStatus.load(std::memory_order_relaxed);
  }
  void SetTelvaroGetAttributesStatus(uint32_t v) { m_dwTelvaroGetAttributesStatus.store(v, std::memory_order_relaxed); }

 protected:
  HRESULT SendRoad(QxMsgHandle* handle, int useTempBuffer, QxNotifyFunc routine, QxNotifyFunc skipped,
                   uintptr_t context, uint32_t timeOutMs);
  void LogTimedOut(QxMsgHandle* handle, HRESULT waited);

  // ---- Generic services: any service on any path, instances, device semaphores (psgeneric.cpp)
 public:
  HRESULT GenericServiceCall(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path, const uint8_t* data,
                             uint32_t dataLength);
  HRESULT GenericServiceCall_Ex(QxMsgHandle* handle, uint8_t service, uint16_t dataLength, const uint8_t* data,
                                uint16_t class1, uint32_t instance1, uint16_t class2 = 0, uint32_t instance2 = 0,
                                uint16_t class3 = 0, uint32_t instance3 = 0);
  HRESULT GenericPacketSend(QxMsgHandle* handle, const uint8_t* packet, uint32_t length, int decodeReply);
  HRESULT CreateInstance(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASACreateDeleteInstance* descriptor);
  HRESULT DeleteInstance(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASACreateDeleteInstance* descriptor);
  HRESULT GetDeviceSemaphore(QxMsgHandle* handle, uint8_t value);
  HRESULT ReleaseDeviceSemaphore(QxMsgHandle* handle);
  HRESULT GetAndClear(QxMsgHandle* handle, uint16_t attribute);
  HRESULT VerifyFaultLocation(QxMsgHandle* handle);
  HRESULT ClearRapidFaults(QxMsgHandle* handle);
  // Several requests in one Multiple Service Packet. *count (at least 1) is
  // the number offered; it is set to the number packed, which is smaller
  // when not all fitted (the rest is offered again by the caller).
  HRESULT MultipleGenericServiceCalls(QxMsgHandle* handle, const QxServiceRequest* requests, int* count);
  // One Create per entry in one Multiple Service Packet; counts as above,
  // each packed entry's buildStatus receives its builder status.
  HRESULT CreateMultiInstance(QxMsgHandle* handle, QxInstanceEntry* entries, int* count);
  // A template instance (class 0x6C, nonzero instance) resized to the
  // descriptor's allocation size.
  HRESULT ModifyTemplateInstance(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                 QxASACreateDeleteInstance* descriptor);
  // The instance numbers of a class from the path's instance on, merged
  // over as many replies as the device needs into the handle's reply.
  HRESULT GetInstancesList(QxMsgHandle* handle, QxASAInternalObjectID* path);

 private:
  using InstanceBuilder = CmStatus (*)(QxIOI*, const CDIItemStore*, uint8_t*, uint32_t*);
  HRESULT GenericServiceCallOn(QxMsgHandle* handle, uint8_t service, QxIOI* path, const uint8_t* data,
                               uint32_t dataLength);
  HRESULT SendInstanceRequest(InstanceBuilder build, QxMsgHandle* handle, QxASAInternalObjectID* path,
                              QxASACreateDeleteInstance* descriptor);

  // ---- Data reads and writes of any length, in pieces (psdata.cpp)
 public:
  // One read of at most kDataPieceElements elements, continued over as many
  // reply packets as the device needs and merged into the handle's reply.
  // pieceNumber 1 logs the merged reply; a split read passes 2, 3, ...
  HRESULT ReadData16(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data, uint32_t pieceNumber);
  // Any length: longer reads are cut into pieces of kDataPieceElements and
  // merged into one reply in the caller's handle. The descriptor is not
  // changed.
  virtual HRESULT ReadData(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data);
  // One write of at most kDataPieceElements elements, in as many packets as
  // the connection needs; a part that needs a continuation moves the
  // descriptor past itself (the last part does not). Only a first part that
  // could be built is sent (kPsTooLarge, nothing sent, when none can be); the
  // first part that fails ends the write with its result.
  HRESULT WriteData16(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data);
  // Any length, in pieces of kDataPieceElements on copies of the path and
  // the descriptor.
  HRESULT WriteData(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data);

 protected:
  // A write in parts: `first` builds the first part (all of it when it fits
  // one request), each part's reply builds the next with `next`. A part is
  // counted in the handle when its reply comes (countWhenAnswered) or once
  // it was sent.
  using FirstPartBuilder = CmStatus (*)(QxIOI*, const RWDItemStore*, CmMsgContext*);
  using NextPartBuilder = CmStatus (*)(QxIOI*, RWDItemStore*, CmMsgContext*);
  HRESULT WriteInParts(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data,
                       FirstPartBuilder first, NextPartBuilder next, bool countWhenAnswered);

  // ---- Offset writes (psdirect.cpp)
 public:
  // Offset writes of objects addressed by byte offset (classes 0x6A, 0x31A
  // whose offset is the file handle, 0x331 and 0x332): the 16 form moves at
  // most kDataPieceElements bytes in as many parts as the connection needs
  // and advances the descriptor; the plain form any length, in pieces, on
  // copies (kPsInvalidParameter for another class).
  HRESULT OffsetWriteData16(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data);
  HRESULT OffsetWriteData(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data);

  // ---- Many data points in Multiple Service Packets (psmulti.cpp)
 public:
  // Many separate data points in as few Multiple Service Packets as
  // possible, their replies merged into the handle's reply: the 16-bit form
  // of the device when one merged reply takes them all, else the 32-bit form
  // (u16 0xFFFF, u32 count, u32 offsets). threshold: the largest offset a
  // merged 16-bit reply may reach before a pass is cut (at most
  // kRMDPOffsetThresholdLimit; the override, when set, wins).
  virtual HRESULT ReadMultipleDataPoints(QxMsgHandle* handle, QxServerDataPoint* points, uint32_t count,
                                         uint16_t threshold);
  // As many points as one 16-bit reply takes; kPsReplyCut when the reply was
  // cut at the threshold, *numberRead the points whose replies it holds.
  HRESULT ReadMultipleDataPoints16(QxMsgHandle* handle, QxServerDataPoint* points, uint32_t count, uint32_t* numberRead,
                                   uint16_t threshold);
  // Stops at the first packet that reports an embedded failure (kPsCipError).
  // A point that fits no packet by itself is written alone.
  HRESULT WriteMultipleDataPoints(QxMsgHandle* handle, QxServerDataPoint* points, uint32_t count);
  // The previous override (kRMDPNoOverride when none); values above
  // kRMDPOffsetThresholdLimit become that limit.
  uint16_t SetRMDPOffsetThresholdOverrideValue(uint16_t value);

  // ---- Attribute get services (psattr.cpp)
 public:
  // Attribute services. The reply in the handle is always one of the service
  // asked: a list too long for one request is sent in chunks and merged, a
  // partial reply is continued, a device without the list service is asked
  // attribute by attribute and one without Get_Attributes_All by list.
  // list: u16 count, then the attribute ids. A list longer than one request
  // is refused (E_INVALIDARG, nothing sent) on an asynchronous handle, whose
  // reply is not there to go on from.
  HRESULT GetAttributeSingle(QxMsgHandle* handle, QxASAInternalObjectID* path, uint16_t attribute);
  virtual HRESULT GetAttributesList(QxMsgHandle* handle, QxASAInternalObjectID* path, uint16_t* list);
  virtual HRESULT GetAttributesAll(QxMsgHandle* handle, QxASAInternalObjectID* path);

 protected:
  HRESULT GetAttributesListOnce(QxMsgHandle* handle, QxASAInternalObjectID* path, const uint16_t* ids, uint16_t count);
  HRESULT GetAttributesBySingles(QxMsgHandle* handle, QxASAInternalObjectID* path, const uint16_t* ids, uint16_t count);

  // ---- Attribute set services and the apply on many objects (psattrset.cpp)
 public:
  // values: the caller's instance image, laid out by the class's attribute
  // tables (the class table for instance 0), from which each attribute's
  // value is packed. The reply in the handle is one of the service asked,
  // whatever road answered it (see the get services above); per-attribute
  // failures stay in it (general status 0x0A) with kPsCipError.
  HRESULT SetAttributeSingle(QxMsgHandle* handle, QxASAInternalObjectID* path, uint16_t attribute, const void* values);
  // The most attributes one SetAttributesList takes, plus one.
  static constexpr uint16_t kMaxSetAttributes = 800;
  // list: u16 count (1 to kMaxSetAttributes - 1), then the attribute ids.
  // E_INVALIDARG (nothing sent) for an asynchronous handle and a list
  // longer than one request, as for GetAttributesList.
  // *setCount (optional) grows by one per list request the device answered
  // or, where the device is asked attribute by attribute, per attribute set.
  HRESULT SetAttributesList(QxMsgHandle* handle, QxASAInternalObjectID* path, const uint16_t* list, const void* values,
                            uint16_t* setCount);
  HRESULT SetAttributesAll(QxMsgHandle* handle, QxASAInternalObjectID* path, const void* values);
  // Apply_Attributes on each object, all in one Multiple Service Packet.
  // *applied (optional): the objects sent, fewer than count when they did
  // not all fit one packet (the caller offers the rest again); 0 when the
  // packet failed as a whole.
  HRESULT ApplyAttributesMultipleObjects(QxMsgHandle* handle, QxASAInternalObjectID** paths, uint32_t count,
                                         uint32_t* applied);

  // ---- The path check, the device identity it caches, the format flags (psidentity.cpp)
 public:
  // The device identity the path check cached (a ZoltraCommDeviceInfo
  // record of kDeviceInfoSize bytes). The accessors copy the identity
  // fields only; the name length is clipped to 32.
  HRESULT GetZoltraCommDeviceInfo(uint8_t* record);
  HRESULT RefreshZoltraCommDeviceInfo(uint8_t* record);
  // The last path check's general status; its extended status and packet id.
  uint16_t GetCheckPathCIPStatus(uint16_t& extendedStatus, uint16_t& packetId) const;
  // Read once between a start and a stop; each given output is 1 when the
  // revision is not available (kPsNoHardwareInfo).
  HRESULT GetDeviceHardwareRevision(uint8_t* major, uint8_t* minor, uint32_t* subMinor);
  HRESULT IsDeviceSafetyController();
  // The route to the safety partner in the slot after a safety controller's:
  // its communication path (kCommPathTextSize bytes), the driver name
  // (kCommDriverTextSize) and its CIP path text (kCommPathTextSize); each
  // output optional. Over a topology route the partner's communication path
  // is the route text with the next slot (E_UNEXPECTED when the route does
  // not end in the controller's slot); kPsNotSupported for an empty path.
  HRESULT GetSafetyPartnerCommPath(char* partnerCommPath, char* driverName, char* partnerCIPPath);
  // The partner's identity and hardware revision, read by a temporary
  // server on the partner's path; the first failure is returned.
  HRESULT GetSafetyPartnerDeviceInfo(uint8_t* record);
  uint16_t check_path_general_status() const { return m_wCheckPathGeneralStatus; }
  const uint8_t* device_info() const { return m_DeviceInfo; }
  uint32_t change_log_new_format() const { return m_bChangeLogNewFormat; }
  uint32_t file_manager_new_system() const { return m_bFileManagerNewSystem; }
  // The device's revision of one class (class attribute 1); 0 in
  // *deviceRevision when not read. kPsRevisionMismatch when the table
  // expects a newer one or an exact one that differs.
  HRESULT QueryClassRevision(uint16_t classId, uint16_t* deviceRevision);
  // Decides the two format flags from the class revisions and, with the
  // diagnostics log, checks the class revision table against the device
  // (see SetClassObjectRevisions); only a time-out, a CIP error or a
  // revision mismatch is returned.
  HRESULT CheckCIPObjectRevisions(uint32_t* changeLogNewFormat, uint32_t* fileManagerNewSystem);

 protected:
  HRESULT CheckPath(uint32_t mode, uint8_t* deviceInfo);
  HRESULT SetZoltraCommDeviceInfo(const uint8_t* record);
  void ClearZoltraCommDeviceInfo();

  // ---- The class revision table: explicit load, firmware compatibility (psrevision.cpp)
 public:
  // Loads the class revision table from list (u16 pair count, then class
  // and revision pairs) and the attribute tables again from it; later
  // starts check the device against it. kPsAlreadyCommunicating while
  // communicating (nothing changes).
  HRESULT SetClassObjectRevisions(const uint16_t* list);
  // The device's revision of each listed class (67, 71 and from 100 on,
  // a few without definitions left out) against the library's; each
  // mismatch stored while *mismatchCount (the capacity in) allows, as
  // class << 16 | firmware revision << 8 | library revision; the number of
  // mismatches in *mismatchCount. kPsRevisionMismatch when there was any,
  // S_FALSE with the revision checks disabled.
  HRESULT CheckFirmwareCIPObjectsForCompatibility(const uint16_t* classes, uint16_t count, uint32_t* mismatches,
                                                  uint32_t* mismatchCount);
  // The same for the classes of the controller object list.
  HRESULT CheckFirmwareCIPObjectsForCompatibility(uint32_t* mismatches, uint32_t* mismatchCount);
  // Library-wide: a table check reached its end (none timed out since).
  static bool RevisionTableVerified();
  static void ResetRevisionTableVerified();

  // Revision checks at start (on by default for controller servers).
  void EnableCIPObjectRevisionChecks() { m_bRevisionChecks = 1; }
  void DisableCIPObjectRevisionChecks() { m_bRevisionChecks = 0; }

  // ---- The server's state, used by every source above
 protected:
  Channel* m_pChannel = nullptr;
  CLAParams* m_pCLA = nullptr;
  uint32_t m_bCommunicating = 0;
  uint32_t m_dwSavedConnectionSize = 0;
  uint8_t m_DeviceInfo[kDeviceInfoSize] = {};
  uint32_t m_hrHardwareInfo = 0x8004251A;
  uint8_t m_HardwareMajor = 1;
  uint8_t m_HardwareMinor = 1;
  uint32_t m_SubMinor = 1;
  uint16_t m_wRMDPOffsetThreshold = 0xFFFF;
  uint32_t m_bChangeLogNewFormat = 0;
  uint32_t m_bFileManagerNewSystem = 0;
  uint32_t m_bRevisionChecks = 0;
  // The last call's statuses; calls on several threads each set them.
  std::atomic<uint32_t> m_dwTelvaroStatus{0};
  std::atomic<uint32_t> m_dwTelvaroGetAttributesStatus{0};
  ZoltraCommPingData* m_pPingData = nullptr;
  uint16_t m_wCheckPathGeneralStatus = 0;
  uint16_t m_wCheckPathExtendedStatus = 0;
  uint16_t m_wPacketId = 0x0BAD;
};

HRESULT QxCreateASAPacketServer(QxASAPacketServer** out, ZoltraCommPingData* ping);
HRESULT QxCloneASAPacketServer(QxASAPacketServer** out, QxASAPacketServer* source);

// The 8-byte header in front of every fragment of a fragmented transfer.
struct QxFragmentationHeader_V1 {
  uint8_t version = 1;
  uint8_t packetType = 0;  // QxFragmentType
  uint16_t objectData = 0;
  uint32_t totalSizeOrOffset = 0;
};
enum QxFragmentType : uint8_t {
  kFragmentMiddle = 0,
  kFragmentFirst = 1,
  kFragmentLast = 2,
  kFragmentSingle = 3,
  kFragmentAbort = 4,
};
constexpr uint32_t kFragmentHeaderSize = 8;
constexpr uint32_t kDefaultFragmentWriteSize = 480;
constexpr uint32_t kDefaultMuidQuerySize = 120;
// The most data one fragmented read gathers unless set otherwise.
constexpr uint32_t kDefaultFragmentedReadLimit = 64u << 20;

// The base of the controller packet server: transfers of objects larger
// than one request, in fragments that each start with the fragmentation
// header. Every transfer is synchronous on the caller's handle (an
// asynchronous handle is refused, its replies are not there when read).
class QxASAAcFragmentationServices : public QxASAPacketServer {
  // ---- Fragmented transfers: writes cut into fragments, reads gathered over replies (psfragment.cpp)
 public:
  uint32_t GetFragmentationWritePacketSize() const { return m_dwWritePacketSize; }
  // The previous size; 0 sets the default.
  uint32_t SetFragmentationWritePacketSize(uint32_t size);
  uint32_t GetQueryWithMUIDsCommandPacketSize() const { return m_dwMuidQuerySize; }
  uint32_t SetQueryWithMUIDsCommandPacketSize(uint32_t count);
  // The most reply data one fragmented read gathers (kPsTooLarge beyond
  // it); the previous limit; 0 sets the default.
  uint32_t SetFragmentedReadLimit(uint32_t bytes);

  // The whole read: reply receives the data parts of all replies, the same
  // request bytes going with every fragment. progress (optional) follows
  // the bytes received; abort (optional) is read before every fragment.
  HRESULT TransferFragmentedRead(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                                 const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, uint16_t objectData,
                                 uint32_t* progress, const int* abort);
  // The whole write of length bytes; reply receives the reply data of the
  // last exchange.
  HRESULT TransferFragmentedWrite(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                                  const uint8_t* data, uint32_t length, std::vector<uint8_t>& reply,
                                  uint16_t objectData, uint32_t* progress, const int* abort);
  HRESULT TransferFragmentedWrite(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                                  const std::vector<uint8_t>& data, std::vector<uint8_t>& reply, uint16_t objectData,
                                  uint32_t* progress, const int* abort);
  // The contents of the local file folder\name written in fragments (an
  // empty file is refused before anything is sent).
  HRESULT WriteFileFragmented(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                              const std::string& folder, const std::string& name, std::vector<uint8_t>& reply,
                              uint16_t objectData, uint32_t* progress, const int* abort);
  // A fragmented read stored as the local file folder\name (replaced), only
  // when the whole read succeeded.
  HRESULT ReadFileFragmented(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                             const std::vector<uint8_t>& request, const std::string& folder, const std::string& name,
                             uint16_t objectData, uint32_t* progress, const int* abort);

 protected:
  QxASAAcFragmentationServices() = default;

  // One fragment (header and data) and its reply; kPsCancelled when the
  // abort flag turned it into an abort packet the device accepted.
  HRESULT SendFragmentedCommand(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                                QxFragmentationHeader_V1* header, const uint8_t* data, uint32_t length,
                                const int* abort);
  // One request/reply step of a fragmented read.
  HRESULT Transfer_Fragmented_Read(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                                   const std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                                   QxFragmentationHeader_V1* requestHeader, QxFragmentationHeader_V1* replyHeader,
                                   const int* abort);

  // ---- Controller metadata services: prepared requests by fragmented transfer (psmetadata.cpp)
 public:
  HRESULT AddMetadataValues(QxMsgHandle* handle, uint16_t instance, const std::vector<uint8_t>& request,
                            std::vector<uint8_t>& reply, uint16_t objectData, uint32_t* progress, const int* abort);
  HRESULT QueryMetadataValue(QxMsgHandle* handle, uint16_t instance, const std::vector<uint8_t>& request,
                             std::vector<uint8_t>& reply, uint16_t objectData, uint32_t* progress, const int* abort);
  // instance must be 0.
  HRESULT QueryMetadataValueFull(QxMsgHandle* handle, uint16_t instance, const std::vector<uint8_t>& request,
                                 std::vector<uint8_t>& reply, uint16_t objectData, uint32_t* progress,
                                 const int* abort);
  // Any number of MUIDs, in requests of at most the MUID query packet size;
  // reply: u32 total record count, then the records in MUID order.
  HRESULT QueryMetadataValuesWithMUID(QxMsgHandle* handle, uint16_t instance, const std::vector<uint32_t>& muids,
                                      std::vector<uint8_t>& reply, uint16_t objectData, uint32_t* progress,
                                      const int* abort);

 protected:
  // One MUID list request (controller metadata services).
  HRESULT QueryMetadataValuesMUIDList(QxMsgHandle* handle, uint16_t instance, const std::vector<uint32_t>& muids,
                                      std::vector<uint8_t>& reply, uint16_t objectData, uint32_t* progress,
                                      const int* abort);

  // ---- The transfer sizes (psfragment.cpp, psmetadata.cpp)
 protected:
  uint32_t m_dwWritePacketSize = kDefaultFragmentWriteSize;
  uint32_t m_dwMuidQuerySize = kDefaultMuidQuerySize;
  uint32_t m_dwReadLimit = kDefaultFragmentedReadLimit;
};

// --- Controller service set: files, edits, restarts, commands, registration ---
// The file record of the controller's file manager (its wire form is in
// formats/controller_files.h): attributes (bit 0x10 a directory), three
// 64-bit values, the file size and three 32-bit values, passed through.
struct QxFileInfo {
  uint32_t attributes = 0;
  uint64_t values[3] = {};
  uint64_t fileSize = 0;
  uint32_t words[3] = {};
};
constexpr uint32_t kFileAttributeDirectory = 0x10;
// The general status a controller's file read ends the file with.
constexpr uint8_t kFileEndStatus = 0xE1;
// The local file of a transfer cannot be opened or created.
constexpr HRESULT kPsLocalFileFailed = ZQ_HR(0x8004250E);
// A change of directory to a path the controller does not have.
constexpr HRESULT kPsNoSuchDirectory = ZQ_HR(0x80042016);
// The status put in the caller's handle when a power-up wait fails without one.
constexpr uint16_t kPowerUpNoStatus = 31;
// Trend object services: the entries of an add-trend-driver request.
// The path is the caller's (not taken over).
struct QxTrendDataID1 {
  QxASAInternalObjectID* path = nullptr;  // the item's request path
  uint32_t mask = 0;
};
struct QxTrendDataID2 {
  QxASAInternalObjectID* path = nullptr;  // the request path of the first element
  uint16_t dataLength = 0;                // bytes from the path on
};
// The room an add-trend-driver request is built in.
constexpr uint32_t kTrendDriverRequestRoom = 1024;
constexpr HRESULT kPsRequestTooLarge = ZQ_HR(0x80042000);

class QxASAAcPacketServer : public QxASAAcFragmentationServices {
  // ---- The controller packet server: change log, rung threshold, message time-out (acpacketserver.cpp)
 public:
  ~QxASAAcPacketServer() override = default;

  void ChangeMessageTimeOutValue(uint32_t timeOut, int& changed);
  HRESULT SetChangeLogSize(uint32_t size);
  uint32_t GetChangeLogSize();
  uint16_t GetStartingCLRtoRead();
  uint16_t GetNumberCLRtoRead();
  HRESULT SetRungThreshold(uint32_t threshold);
  uint32_t GetRungThreshold();
  HRESULT IssueGenericPacketRequest(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength);

 protected:
  QxASAAcPacketServer();

  friend HRESULT make_ac_server(QxASAAcPacketServer** out, ZoltraCommPingData* ping, bool withBlock);
  friend HRESULT QxCloneASAAcPacketServer(QxASAAcPacketServer** out, QxASAAcPacketServer* source);

  // ---- Trend object services: a trend object, its drivers and its trigger (pstrend.cpp)
 public:
  // Trend object services (class 0xB2, instance `instance`, on the
  // caller's handle; the reply stays in the handle). kPsNotCommunicating,
  // E_INVALIDARG for a null handle or instance 0, kPsRequestTooLarge for an
  // add request that does not fit kTrendDriverRequestRoom (nothing sent).
  // A successful add answers the new driver id as the reply's first u16.
  HRESULT StartTrend(QxMsgHandle* handle, uint32_t instance);
  HRESULT StopTrend(QxMsgHandle* handle, uint32_t instance);
  HRESULT ClearTrend(QxMsgHandle* handle, uint32_t instance);
  HRESULT TriggerTrend(QxMsgHandle* handle, uint32_t instance);
  HRESULT AddTrendDriverType1(QxMsgHandle* handle, uint32_t instance, uint8_t compareFlag, uint8_t count,
                              const QxTrendDataID1* entries);
  HRESULT AddTrendDriverType2(QxMsgHandle* handle, uint32_t instance, uint8_t compareFlag, uint8_t timeStampFlag,
                              uint8_t count, const QxTrendDataID2* entries);
  HRESULT RemoveTrendDriver(QxMsgHandle* handle, uint32_t instance, uint16_t driverId);
  HRESULT ReadTrendDriver(QxMsgHandle* handle, uint32_t instance, uint16_t driverId);
  HRESULT ReadTrendTrigger(QxMsgHandle* handle, uint32_t instance);
  // The request data of the two add services (exposed for the tests).
  static HRESULT BuildTrendDriverType1(uint8_t compareFlag, uint8_t count, const QxTrendDataID1* entries,
                                       std::vector<uint8_t>* out);
  static HRESULT BuildTrendDriverType2(uint8_t compareFlag, uint8_t timeStampFlag, uint8_t count,
                                       const QxTrendDataID2* entries, std::vector<uint8_t>* out);

  // ---- Controller metadata services: collections and full queries (psmetadata.cpp)
 public:
  // Every value of a collection, in chunks (reply: total count, one status per
  // value); one value (the collection gives target and qualifier); a full query
  // (count receives the records of the reply).
  using QxASAAcFragmentationServices::AddMetadataValues;
  using QxASAAcFragmentationServices::QueryMetadataValue;
  using QxASAAcFragmentationServices::QueryMetadataValueFull;
  HRESULT AddMetadataValues(QxMsgHandle* handle, QxASAAcMetadataValues* values, std::vector<uint8_t>& reply,
                            uint16_t objectData, uint32_t* progress, const int* abort);
  HRESULT QueryMetadataValue(QxMsgHandle* handle, QxASAAcMetadataValues* values, uint16_t locale, uint16_t instance,
                             std::vector<uint8_t>& reply, uint16_t objectData, uint32_t* progress, const int* abort);
  HRESULT QueryMetadataValueFull(QxMsgHandle* handle, QxASAAcMetadataQueryValueFull* query, uint16_t instance,
                                 std::vector<uint8_t>& reply, uint32_t& count, uint16_t objectData, uint32_t* progress,
                                 const int* abort);

  // ---- Direct commands and offset reads (psdirect.cpp)
 public:
  // A packed direct command (service 0x4C execute, 0x4D poll) to the target
  // object; a command the builder refuses as too large gives E_FAIL.
  HRESULT DirectCommandExecute(QxMsgHandle* handle, QxASAInternalObjectID* target, uint16_t length, const void* data);
  HRESULT DirectCommandPoll(QxMsgHandle* handle, QxASAInternalObjectID* target, uint16_t length, const void* data);
  // Offset reads (classes as OffsetWriteData): the 16 form at most
  // kDataPieceElements bytes continued over partial replies into the
  // handle's reply; the plain form any length, in pieces on copies. A read
  // that meets the end of a file (general status 0xE1) ends there.
  HRESULT OffsetReadData16(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data);
  HRESULT OffsetReadData(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data);

  // ---- Local files: the folder tree of the controller's logs (pslocalfile.cpp)
 public:
  // Local files: the folder rows under which the controller's logs are kept
  // ("\\", "Velmora", serial "%08X", "Logs", "V%02d_%02d"), and, when path
  // is given, the path joined from rows 1 to 4 (*capacity: in the room, out
  // the length + 1; kLfTooSmall when it does not fit).
  HRESULT GenerateControllerLogDirectoryTree(char16_t* path, uint32_t* capacity, char16_t tree[5][40]);

  // ---- File manager services (class 0x31A), one request each (psfilemgr.cpp)
 public:
  // File manager services (class 0x31A). Names are counted UTF-16 texts on
  // the wire; a name buffer's capacity (characters) is set to the name's
  // length + 1 whatever happens, the name is copied without a terminator
  // when it is at most capacity - 2 characters, else 0x80042000.
  HRESULT SaveUserProgram(QxMsgHandle* handle, uint32_t instance, uint16_t value, const uint32_t* pair, uint16_t count,
                          const uint16_t* list);
  HRESULT RestoreUserProgram(QxMsgHandle* handle, uint32_t instance);
  HRESULT GetFileManagerInformation(QxMsgHandle* handle, uint32_t instance);
  HRESULT GetFileManagerSafetyInformation(QxMsgHandle* handle, uint32_t instance);
  HRESULT FileManagerGetFileDetails(QxMsgHandle* handle, uint32_t instance, const char16_t* name, QxFileInfo* info);
  HRESULT FileManagerGetFileDetails(QxMsgHandle* handle, const char16_t* name, QxFileInfo* info);
  HRESULT FileManagerCreateFile(QxMsgHandle* handle, uint32_t instance, const char16_t* name, uint32_t access,
                                uint32_t shareMode, uint32_t disposition, uint32_t attributes, uint32_t fifth,
                                void** fileHandle, int64_t* size);
  HRESULT FileManagerCreateFile(QxMsgHandle* handle, const char16_t* name, uint32_t access, uint32_t shareMode,
                                uint32_t disposition, uint32_t attributes, uint32_t fifth, void** fileHandle,
                                int64_t* size);
  HRESULT FileManagerSeekFile(QxMsgHandle* handle, uint32_t instance, void* fileHandle, int64_t offset, uint32_t origin,
                              int64_t* position);
  HRESULT FileManagerSeekFile(QxMsgHandle* handle, void* fileHandle, int64_t offset, uint32_t origin,
                              int64_t* position);
  HRESULT FileManagerCloseFile(QxMsgHandle* handle, uint32_t instance, void* fileHandle);
  HRESULT FileManagerCloseFile(QxMsgHandle* handle, void* fileHandle);
  HRESULT FileManagerRemoveFile(QxMsgHandle* handle, uint32_t instance, const char16_t* name);
  HRESULT FileManagerCreateDirectory(QxMsgHandle* handle, uint32_t instance, const char16_t* path, uint32_t value);
  // Up to four attempts, 250 ms apart, while the controller answers status 12.
  HRESULT FileManagerMoveRenameFile(QxMsgHandle* handle, uint32_t instance, const char16_t* oldName,
                                    const char16_t* newName);
  HRESULT FileManagerFindFirstFile(QxMsgHandle* handle, uint32_t instance, const char16_t* pattern,
                                   uint32_t* findHandle, uint16_t* capacity, char16_t* name, QxFileInfo* info);
  HRESULT FileManagerFindNextFile(QxMsgHandle* handle, uint32_t instance, uint32_t findHandle, uint16_t* capacity,
                                  char16_t* name, QxFileInfo* info);
  HRESULT FileManagerFindClose(QxMsgHandle* handle, uint32_t instance, uint32_t findHandle);
  HRESULT FileManagerMount(QxMsgHandle* handle, uint32_t instance, uint32_t* mountId);
  HRESULT FileManagerUnMount(QxMsgHandle* handle, uint32_t instance, uint32_t mountId);
  // The listing from start on, over up to limit requests (0 counts as 1),
  // merged into the handle's reply; general status 6 there when more remain.
  HRESULT FileManagerDirectory(QxMsgHandle* handle, uint32_t instance, uint32_t identifier, uint32_t start,
                               uint32_t limit);
  HRESULT FileManagerChangeDirectory(QxMsgHandle* handle, uint32_t instance, uint32_t mountId, const char16_t* path,
                                     uint16_t* capacity, char16_t* resultingPath);

  // ---- Whole-file transfers, removals and the project image (pstransfer.cpp)
 public:
  // Whole files. Controller paths are sent as they are; local paths go
  // through the platform's files. A controller file into a new local file
  // in reads of 1,960 bytes (a last read for 0 bytes when the length is a
  // multiple); a local file into an open controller file.
  HRESULT FileManagerReadFile(QxMsgHandle* handle, uint32_t instance, void* fileHandle, int64_t length,
                              const char16_t* localPath);
  HRESULT FileManagerReadFile(QxMsgHandle* handle, void* fileHandle, int64_t length, const char16_t* localPath);
  HRESULT FileManagerWriteFile(QxMsgHandle* handle, uint32_t instance, void* fileHandle, const char16_t* localPath);
  HRESULT FileManagerWriteFile(QxMsgHandle* handle, void* fileHandle, const char16_t* localPath);
  // The files and directories below a directory (a root path removes the
  // root's files too); the directory itself stays.
  HRESULT FileManagerDeleteDir(QxMsgHandle* handle, uint32_t instance, const char16_t* path);
  // A file, or (deleteDirectories set) a directory with everything below it.
  HRESULT FileManagerDeleteFile(QxMsgHandle* handle, uint32_t instance, const char16_t* path, int deleteDirectories);
  // Part of a controller file (instance 1) from offset into buffer: *length
  // bytes asked in reads of 1,000, the bytes read on return; the file is
  // opened and closed here.
  HRESULT FileManagerReadFile(QxMsgHandle* handle, const char16_t* name, uint32_t offset, uint32_t* length,
                              uint8_t* buffer);
  // length bytes into an open controller file (instance 1) at offset.
  HRESULT FileManagerWriteFile(QxMsgHandle* handle, void* fileHandle, int64_t offset, int64_t length,
                               const uint8_t* data, int64_t* written);
  // Change Directory on a handle of its own; a path the controller does not
  // have answers 0x80042016.
  HRESULT ChangeDirectoryPathOnFileSystem(uint32_t instance, uint32_t mountId, const char16_t* path, uint16_t* capacity,
                                          char16_t* resultingPath);
  // The controller's project image: its creation with a size, and its size.
  HRESULT CreateACDFile(QxMsgHandle* handle, uint32_t size);
  HRESULT ReadACDFileSize(QxMsgHandle* handle);
  // The image from a local file into the controller, and from the controller
  // into a new local file (in reads of 1,000 words, once the controller tells
  // its size; the wait's tries are the "UploadTimeout" setting, 30 when unset).
  HRESULT WriteACDFile(QxMsgHandle* handle, const char16_t* localPath);
  HRESULT ReadACDFile(QxMsgHandle* handle, const char16_t* localPath);
  // directory\name into localPath (name when null or empty), on a handle of its own.
  HRESULT UploadRemoteFileFromFileSystem(uint32_t instance, const char16_t* directory, const char16_t* name,
                                         const char16_t* localPath);

  // ---- Command and state services: one request each, the reply left in the handle (psctl.cpp)
 public:
  HRESULT ApplyAttributes(QxMsgHandle* handle, uint16_t classId);
  HRESULT ApplyAttributes(QxMsgHandle* handle, uint16_t classId, uint32_t instance);
  HRESULT ApplyAttributes(QxMsgHandle* handle, QxASAInternalObjectID* path);
  HRESULT DisableAllForces(QxMsgHandle* handle);
  HRESULT EnableAllForces(QxMsgHandle* handle);
  HRESULT RemoveAllForces(QxMsgHandle* handle);
  HRESULT StartController(QxMsgHandle* handle);
  HRESULT StopController(QxMsgHandle* handle);
  // Attribute 0x13 of the program: 0 runs it, 1 stops it.
  HRESULT StartProgram(QxMsgHandle* handle, uint32_t program);
  HRESULT StopProgram(QxMsgHandle* handle, uint32_t program);
  HRESULT ClearFaultLog(QxMsgHandle* handle, uint16_t value);
  HRESULT ModifyFaultLogBits(QxMsgHandle* handle, uint32_t a, uint32_t b);
  HRESULT ClearAlarmLog(QxMsgHandle* handle);
  HRESULT IOMapReconfigure(QxMsgHandle* handle, uint32_t instance, uint32_t a, uint8_t b);
  HRESULT IOMapReconfigureInitiate(QxMsgHandle* handle, uint32_t instance, uint32_t a, uint8_t b);
  HRESULT IOMapReconfigurePoll(QxMsgHandle* handle, uint32_t instance);
  HRESULT IOMapReconfigureComplete(QxMsgHandle* handle, uint32_t instance);
  HRESULT AutoScan(QxMsgHandle* handle, QxASAInternalObjectID* path);
  HRESULT GetExecutableSemaphore(QxMsgHandle* handle, uint32_t instance);      // E_NOTIMPL
  HRESULT ReleaseExecutableSemaphore(QxMsgHandle* handle, uint32_t instance);  // E_NOTIMPL
  HRESULT GetProgramSemaphore(QxMsgHandle* handle, uint32_t program, uint8_t mode);
  HRESULT ReleaseProgramSemaphore(QxMsgHandle* handle, uint32_t program);
  HRESULT GetAxisGroupSemaphore(QxMsgHandle* handle, uint32_t group, uint8_t mode);
  HRESULT ReleaseAxisGroupSemaphore(QxMsgHandle* handle, uint32_t group);
  HRESULT GetUDISemaphore(QxMsgHandle* handle, uint32_t instance, uint8_t mode);
  HRESULT ReleaseUDISemaphore(QxMsgHandle* handle, uint32_t instance);
  HRESULT ChangeKeySwitch(QxMsgHandle* handle, uint16_t position);
  HRESULT DisableSfcForces(QxMsgHandle* handle, uint32_t program);
  HRESULT EnableSfcForces(QxMsgHandle* handle, uint32_t program);
  HRESULT RemoveSfcForces(QxMsgHandle* handle, uint32_t program);
  HRESULT EquipmentPhaseDetach(QxMsgHandle* handle, uint32_t program, uint32_t phase);
  HRESULT EquipmentPhaseOverride(QxMsgHandle* handle, uint32_t program, uint32_t phase, uint32_t value);
  HRESULT EquipmentPhaseCommand(QxMsgHandle* handle, uint32_t program, uint32_t phase, uint32_t command);
  HRESULT EquipmentPhaseClearAll(QxMsgHandle* handle, uint32_t program, uint32_t phase);
  HRESULT EquipmentPhaseClearFailure(QxMsgHandle* handle, uint32_t program, uint32_t phase);
  HRESULT EquipmentPhaseIsOwner(QxMsgHandle* handle, uint32_t program, uint32_t phase);
  HRESULT ClearSafetyTaskFaultLog(QxMsgHandle* handle);
  // Counted blocks: at most 125 bytes (locked state), 253 (snapshot).
  HRESULT EnterLockedState(QxMsgHandle* handle, const uint8_t* data, uint16_t length);
  HRESULT ExitLockedState(QxMsgHandle* handle, const uint8_t* data, uint16_t length);
  HRESULT SaveSnapshot(QxMsgHandle* handle, const uint8_t* data, uint16_t length);
  HRESULT DeleteSnapshot(QxMsgHandle* handle);
  HRESULT BeginSnapshotDownload(QxMsgHandle* handle, uint32_t value);
  HRESULT EndSnapshotDownload(QxMsgHandle* handle);
  HRESULT LoadSnapshot(QxMsgHandle* handle);
  // At most 78 data bytes (E_INVALIDARG beyond).
  HRESULT RequestClockDescription(QxMsgHandle* handle, const uint8_t* data, uint16_t length, uint16_t value);
  HRESULT GetSharedBlockAddress(QxMsgHandle* handle, uint16_t value, uint32_t* address);
  HRESULT SearchChangeLog(QxMsgHandle* handle, uint16_t a, uint16_t b);

  // ---- Restarts and the power-up wait (psrestart.cpp)
 public:
  // Restarts and the power-up wait. The waits sleep on the platform clock;
  // elapsed (optional) receives the time taken as text.
  HRESULT WaitOnControllerPowerUp(QxMsgHandle* handle, std::string* elapsed, const char* label, __timeb64 start,
                                  uint32_t pauseMs, uint32_t timeOutMs, uint32_t tries);
  HRESULT ClearDevice(QxMsgHandle* handle, std::string* elapsed);
  // S_FALSE when the device is not a controller or does not power-cycle.
  HRESULT PowerCycleController(QxMsgHandle* handle, std::string* elapsed);
  HRESULT PowerUpSafetyController(QxMsgHandle* handle, std::string* elapsed);
  HRESULT ClearMemory(QxMsgHandle* handle);

  // ---- Registration, the controller's log, security and download state (psreg.cpp)
 public:
  // Registration with the controller object and the controller's log. The
  // registration texts go in pieces of the connection size less 20 bytes
  // (E_INVALIDARG for a connection of 20 bytes or less); the first failing
  // piece ends the transfer. Log texts hold at most 84 bytes (0x80042000).
  HRESULT RegisterConnection(QxMsgHandle* handle, const char16_t* text1, const char16_t* text2, const char16_t* text3);
  HRESULT RegisterOperatorIdentity(QxMsgHandle* handle, const uint32_t* value);
  HRESULT RegisterVelmoraRepositoryRecord(QxMsgHandle* handle, uint16_t a, uint16_t b, const uint8_t* data,
                                          uint16_t length, uint32_t* out);
  HRESULT CreateControllerLogEntry(QxMsgHandle* handle, const char* text1, const char* text2);
  HRESULT AddControllerLogForce(QxMsgHandle* handle, const char16_t* text);
  // wait: poll until the controller reports the log stored (at most 500 polls 100 ms apart).
  HRESULT StoreControllerLog(QxMsgHandle* handle, int wait);
  HRESULT GetControllerSecurityCodeAttribute(uint32_t& code);
  HRESULT IsControllerDownloadStateAborted(int& aborted);
  // Both outputs stay empty when the controller has no such object.
  HRESULT GetSecurityAuthorityAttributes(uint32_t instance, std::u16string& identifier, std::string& name);

  // ---- Instance collections, tag mapping and transactions (psinstlist.cpp)
 public:
  // Instance collections: one attribute of every instance, left in the
  // caller's handle as a reply of (u32 instance, u32 value) pairs.
  HRESULT GetBifList(QxMsgHandle* handle);
  HRESULT GetBifSingle(QxMsgHandle* handle, uint32_t instance);
  HRESULT GetUDTMultiplyCodePhysicalAddressList(QxMsgHandle* handle, int useMultiplePoints);
  // Tag mapping (class 0x70): the whole list merged from the start index on.
  HRESULT GetTagMappingList(QxMsgHandle* handle, uint32_t instance, uint16_t start);
  HRESULT AddTagMapping(QxMsgHandle* handle, uint32_t instance, uint32_t tag1, uint32_t tag2);
  HRESULT DeleteTagMapping(QxMsgHandle* handle, uint32_t instance, uint32_t tag1, uint32_t tag2);
  HRESULT ModifyTagMapping(QxMsgHandle* handle, uint32_t instance, uint32_t tag1, uint32_t tag2, uint32_t tag3,
                           uint32_t tag4);

  // Transactions of the controller object.
  HRESULT TransactionStart(QxMsgHandle* handle, uint32_t* id);
  HRESULT TransactionCommit(QxMsgHandle* handle, uint32_t id);
  HRESULT TransactionAbort(QxMsgHandle* handle);
  HRESULT TransactionPoll(QxMsgHandle* handle);

 protected:
  // Tag mapping add (0x56) or delete (0x57); other services E_INVALIDARG.
  HRESULT AddDeleteTagMapping(QxMsgHandle* handle, uint32_t instance, uint32_t tag1, uint32_t tag2, uint8_t service);

  // ---- Online edits: routines, code regions, neutral text (psedit.cpp)
 public:
  // Online edits. A routine is named by a path of two levels: its container
  // (a program) and the routine (class 0x6D).
  HRESULT GetTargetExecutableObject(QxASAInternalObjectID* path, uint32_t* classId, uint32_t* instance,
                                    uint32_t* routine);
  HRESULT AcceptEdits(QxMsgHandle* handle, uint32_t program, uint32_t routine, uint32_t value);
  HRESULT CancelEdits(QxMsgHandle* handle, uint32_t program, uint32_t routine, uint32_t value);
  HRESULT TestEdits(QxMsgHandle* handle, uint32_t program);
  HRESULT UnTestEdits(QxMsgHandle* handle, uint32_t program);
  HRESULT DeleteRegions(QxMsgHandle* handle, QxASAInternalObjectID* object, uint16_t a, uint16_t b, uint32_t c,
                        uint8_t d);
  HRESULT InsertRegion(QxMsgHandle* handle, QxASAInternalObjectID* object, uint16_t a, uint32_t b, uint32_t c,
                       uint8_t d, uint16_t pairs, const uint32_t* list1, const uint32_t* list2);
  HRESULT ModifyRegion(QxMsgHandle* handle, QxASAInternalObjectID* object, uint16_t a, uint32_t b, uint32_t c,
                       uint8_t d, uint16_t pairs, const uint32_t* list1, const uint32_t* list2);
  // five: five u32 values; count entries of list.
  HRESULT InsertRegionDualImage(QxMsgHandle* handle, QxASAInternalObjectID* object, uint16_t a, uint32_t b, uint32_t c,
                                uint8_t d, const uint32_t five[5], uint16_t count, const uint32_t* list);
  HRESULT ModifyRegionDualImage(QxMsgHandle* handle, QxASAInternalObjectID* object, uint16_t a, uint32_t b, uint32_t c,
                                uint8_t d, const uint32_t five[5], uint16_t count, const uint32_t* list);
  HRESULT SearchRegions(QxMsgHandle* handle, QxASAInternalObjectID* object, uint16_t a, uint16_t b, uint32_t c,
                        uint32_t d);
  // Reads by id, continued while the controller answers status 6.
  HRESULT ReadRegionByIDInternal(QxMsgHandle* handle, QxASAInternalObjectID* object, uint32_t id, uint32_t x);
  HRESULT ReadRegionByID(QxMsgHandle* handle, QxASAInternalObjectID* object, uint32_t id);
  HRESULT ReadNeutralTextByIDInternal(QxMsgHandle* handle, QxASAInternalObjectID* object, uint32_t id, uint16_t y,
                                      uint32_t x);
  HRESULT ReadNeutralTextByID(QxMsgHandle* handle, QxASAInternalObjectID* object, uint32_t id, uint16_t y);
  HRESULT WriteNeutralTextByID(QxMsgHandle* handle, QxASAInternalObjectID* object, uint32_t a, uint32_t b);
  HRESULT GetRungInfo(QxMsgHandle* handle, QxASAInternalObjectID* object, uint32_t a);
  HRESULT ClearNeutralTextCacheByID(QxMsgHandle* handle, QxASAInternalObjectID* object);
  // The routine's neutral text merged over replies that answer status 6,
  // each starting with the cursor the next request sends back.
  HRESULT ReadAllNeutralTextByID(QxMsgHandle* handle, bool flag, QxASAInternalObjectID* object);
  // Class 0x69 instance a, class 0x7E instance b; both nonzero.
  HRESULT DiagnosticReset(QxMsgHandle* handle, uint32_t a, uint32_t b);
  // One read of at most the rung threshold's regions, continued while the
  // transport cuts the reply short: a u32 address word, then the code words.
  HRESULT ReadRegionsInternal(QxMsgHandle* handle, QxASAInternalObjectID* object, uint16_t start, uint16_t count);
  // count regions from start (0: all) in reads of the rung threshold; the
  // controller's end of regions (extended status 0x2105) ends the read.
  HRESULT ReadRegions(QxMsgHandle* handle, QxASAInternalObjectID* object, uint32_t start, uint32_t count);

 protected:
  // One read that the controller may answer in parts (general status 6), on
  // the caller's handle in accumulating mode: build writes each request from
  // the reply merged so far (its status mapped with buildMode), merge adds
  // each reply packet to it. A partial reply that adds nothing ends the read.
  using ContinuedStep = std::function<CmStatus(const CmMsgContext*)>;
  HRESULT ContinuedRead(QxMsgHandle* handle, const ContinuedStep& build, uint8_t buildMode, const ContinuedStep& merge);
};

HRESULT QxCreateASAAcPacketServer(QxASAAcPacketServer** out, ZoltraCommPingData* ping);
HRESULT QxCreateASAAcPacketServer(QxASAAcPacketServer** out);
HRESULT QxCreateASAAcPacketServerNoCLA(QxASAAcPacketServer** out);
HRESULT QxCloneASAAcPacketServer(QxASAAcPacketServer** out, QxASAAcPacketServer* source);

// --- Local files, text lines and paths ---
// Local file names pass through the platform's path mapping; controller path
// texts never come here. Failures of the file calls are written into the
// packet log with the platform's message.
constexpr HRESULT kLfOpenFailed = ZQ_HR(0x8004250E);  // the file could not be opened or created
constexpr HRESULT kLfTooLarge = ZQ_HR(0x80042519);    // 4 GB or more
constexpr HRESULT kLfEmpty = ZQ_HR(0x80042524);       // an existing file of 0 bytes
constexpr HRESULT kLfTooSmall = ZQ_HR(0x80042000);    // the length needed is returned
constexpr uint32_t kTsvMaxFields = 10;                // fields of one tab-separated line
constexpr uint32_t kTsvMaxField = 1023;               // characters of one field
constexpr uint32_t kLogTreeRows = 5;
constexpr uint32_t kLogTreeRow = 40;  // characters of one row, terminator included

// Opens (disposition OPEN_EXISTING: *size receives the file's size) or
// creates (*size is the wanted size) a file and maps a view of it whole.
HRESULT ZoltraCommMapViewFile(DWORD access, DWORD disposition, DWORD protection, DWORD viewAccess, const char16_t* name,
                              HANDLE* file, HANDLE* mapping, void** view, uint32_t* size);
HRESULT ZoltraCommOpenMapViewFile(const char16_t* name, HANDLE* file, HANDLE* mapping, void** view, uint32_t* size);
HRESULT ZoltraCommOpenMapViewFileWrite(const char16_t* name, HANDLE* file, HANDLE* mapping, void** view,
                                       uint32_t* size);
HRESULT ZoltraCommCreateMapViewFileWrite(const char16_t* name, HANDLE* file, HANDLE* mapping, void** view,
                                         uint32_t* size);
void ZoltraCommCloseMapViewFile(HANDLE file, HANDLE mapping, void* view);
// The next line of a mapped UTF-16 text of textBytes bytes from *position
// (characters); a line ends at CR, a CR LF counts as one end. *capacity: in
// the room of line (terminator included), out the line's length + 1; a
// longer line is still consumed and gives kLfTooSmall. At the end of the
// text: an empty line.
HRESULT ZoltraCommReadMapViewFile(const char16_t* text, uint32_t textBytes, uint32_t* position, char16_t* line,
                                  uint32_t* capacity);
// Field column (0..9) of a tab-separated line; a field that begins with a
// double quote is quoted (tabs inside belong to it, a doubled quote is one
// quote). *capacity as above. A line of more than kTsvMaxFields fields or
// with a field longer than kTsvMaxField characters is refused
// (E_INVALIDARG), as is a column of 10 or more.
HRESULT ZoltraCommParseTSVLine(char16_t* field, uint32_t* capacity, uint32_t column, const char16_t* line);
// folder + "\" (unless empty or already ending with one) + name, as UTF-16.
HRESULT ZoltraCommGetFullFileName(char16_t* out, int capacity, const std::string& folder, const std::string& name);
void ZoltraCommFormatRenameDirectoryMessage(const char16_t* oldName, const char16_t* newName, const char16_t* third,
                                            int width, char16_t* out, uint32_t outBytes);
// error 0: the thread's last error; writes nothing and gives 0 when that is 0.
uint32_t ZoltraCommDumpWindowsSystemError(const char* text, uint32_t error);
// UTF-8 to UTF-16 and back; out is zeroed whole and always terminated; the
// count written (0 for an empty text or a failure).
int ZoltraCommMultiByteToWideChar(const char* text, char16_t* out, int capacity);
int ZoltraCommWideCharToMultiByte(const char16_t* text, char* out, int capacity);
// --- end of local files ---

namespace zc {
// "%d.%03d seconds" below a minute, else "%d:%02d.%03d", of the time from
// start to end (seconds and milliseconds each).
std::string format_elapsed_time(int64_t startSeconds, uint16_t startMs, int64_t endSeconds, uint16_t endMs);
// The request contexts alive now (a completion routine or a sender holds
// them); 0 once every request has finished on both sides.
uint32_t request_context_count();
}  // namespace zc
