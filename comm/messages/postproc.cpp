/*
 * Decodes a logged reply, or a request with its reply, into service-specific log displays. Both
 * exported entry points return early when no log callback is installed. Otherwise they split the
 * buffers into the Packets view through reply_side and request_side, take the log lock and
 * dispatch on the internal service number from cm_GetInternalService. The request-and-reply path
 * first tries process_pair, which handles services that need both sides through a fixed table.
 * When no pair decoder claims the service, it falls back to the reply-only switch in
 * process_reply, whose cases call display helpers in pktdecode and the other display modules.
 */
#include "comm/messages/postproc.h"

#include <algorithm>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/chglog.h"
#include "comm/messages/createinst.h"
#include "comm/messages/ctime.h"
#include "comm/messages/filemgr.h"
#include "comm/messages/logvalue.h"
#include "comm/messages/metadisp.h"
#include "comm/messages/motion.h"
#include "comm/messages/objdata.h"
#include "comm/messages/pktdecode.h"
#include "comm/messages/requests.h"
#include "comm/messages/structattr.h"
#include "formats/bytes.h"
#include "platform/sync/sync.h"

namespace {

namespace bytes = zq::bytes;

// Debug checkpoint text for data_read_display when it meets a class without a layout.
constexpr const char* kCheckpoint = "STEP; SHOW CALLS";
constexpr uint32_t kReplyHeader = 4;    // service, reserved, status, word count
constexpr uint32_t kRequestHeader = 2;  // service, path words
constexpr uint16_t kDirectCommandType = 0xF005;
constexpr uint16_t kDirectPollType = 0xF006;
constexpr uint16_t kFailedListRoom = 256;
// Bounds the classes copied from a router list reply, so the vector holds at most 257 entries.
constexpr uint16_t kRouterListMax = 256;
constexpr uint16_t kMetadataClass = 0x349;
constexpr uint16_t kAddValues = 164;
constexpr uint16_t kQueryValue = 257;

// A reply, or a request and its reply, as the decoders see them. data and
// dataLength: the reply after its header (empty for a reply that is not
// decoded); requestData and requestDataLength: the request after its path
// (empty without a request).
struct Packets {
  uint16_t classId;
  uint16_t instance;
  uint16_t attribute;
  uint32_t context;  // start address or similar that a decoder needs
  // Comes from cm_GetInternalService and keys every switch and table below.
  uint16_t service;  // internal service number
  // 0xFF when the reply is shorter than three bytes.
  uint8_t generalStatus;
  const uint8_t* reply;
  uint32_t replyLength;
  const uint8_t* data;
  uint32_t dataLength;
  const uint8_t* request;  // null when the reply is decoded alone
  uint32_t requestLength;
  const uint8_t* requestData;
  uint32_t requestDataLength;
};

// Only these general statuses are decoded; any other status skips the reply decode.
bool decoded_status(uint8_t status) {
  return status == kReplyStatusSuccess || status == kReplyStatusPartial || status == kReplyStatusAttributeList ||
         status == kReplyStatusEmbedded;
}

// Instance 0 selects table 0 for class attributes, and any other instance selects table 1.
uint16_t table_of(uint16_t instance) { return instance == 0 ? 0 : 1; }

// Caps a 32-bit length at 0xFFFF for the 16-bit display interfaces.
uint16_t len16(uint32_t length) { return static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF)); }

// Fills the reply side: status and data. False when the reply has no status
// byte (nothing is decoded).
bool reply_side(const uint8_t* reply, uint32_t length, Packets* v) {
  // Every output is reset first, so a short reply leaves an empty data view and status 0xFF.
  v->reply = reply;
  v->replyLength = length;
  v->data = nullptr;
  v->dataLength = 0;
  v->generalStatus = 0xFF;
  if (!reply || length < 3) return false;
  v->generalStatus = reply[2];
  // Data starts after the four header bytes plus the extra status words counted in byte 3; byte 3
  // = 1 gives data from byte 6. A three-byte reply sets header to its length and so has no data.
  const uint32_t header = length >= kReplyHeader ? kReplyHeader + 2u * reply[3] : length;
  // A header that reaches or passes the end leaves the data empty.
  if (header < length) {
    v->data = reply + header;
    v->dataLength = length - header;
  }
  return true;
}

// Splits the request the same way: data begins after the service byte, the path-size byte and the
// path words. A null request, or one under 2 bytes, has no data.
void request_side(const uint8_t* request, uint32_t length, Packets* v) {
  v->request = request;
  v->requestLength = request ? length : 0;
  v->requestData = nullptr;
  v->requestDataLength = 0;
  if (!request || length < kRequestHeader) return;
  const uint32_t header = kRequestHeader + 2u * request[1];
  if (header < length) {
    v->requestData = request + header;
    v->requestDataLength = length - header;
  }
}

// Leaves every level of LogFileCS that this thread holds for the wait and
// takes them again after it, so that other threads may log meanwhile.
void wait_outside_log_lock(uint32_t hundredths) {
  // Each recursion level this thread holds is left and later re-entered, so the lock is fully
  // released during the sleep; 300 hundredths sleep 3000 ms.
  int32_t levels = zc::lock_owned(true) ? zc::lock_info(true).level : 0;
  for (int32_t i = 0; i < levels; ++i) as_LeaveLogFileCS();
  Sleep(hundredths * 10u);
  for (int32_t i = 0; i < levels; ++i) as_EnterLogFileCS();
}

void reset_display(const Packets& v) {
  // Only a successful reply to class 1 announces the reset and waits.
  if (v.classId != 1 || v.generalStatus != 0) return;
  const uint32_t delay = as_GetWaitDelay(nullptr);
  // The delay is in hundredths of a second, so 500 shows as 5 seconds.
  LogTextNewLine(
      zc::format("Device Cleared; Connections Lost; Waiting %d seconds...", static_cast<int>(delay / 100)).c_str());
  wait_outside_log_lock(delay);
  LogTextNewLine("");
}

// The message router's object list out of a Get Attributes All reply: u16
// count, then the classes, as many as the data holds.
void router_list(const Packets& v) {
  std::span<const uint8_t> d(v.data, v.dataLength);
  if (!bytes::fits(d.size(), 0, 2)) return;
  uint32_t count = bytes::get<uint16_t>(d, 0);
  // The count is clamped to the stated count, to the u16 entries the data holds and to
  // kRouterListMax; dataLength 10 with a stated count of 9 gives 4.
  count = std::min<uint32_t>({count, (v.dataLength - 2) / 2, kRouterListMax});
  // Entry 0 carries the count and the classes follow, which is the layout oa_MessageRouter
  // receives.
  std::vector<uint16_t> list(count + 1);
  list[0] = static_cast<uint16_t>(count);
  for (uint32_t i = 0; i < count; ++i) list[i + 1] = bytes::get<uint16_t>(d, 2 + 2 * i);
  oa_MessageRouter(list.data());
}

// The created instance and its values (address, value address) of a Create
// reply.
void create_display(const Packets& v) {
  uint32_t instance = 0, address = 0, valueAddress = 0;
  // Nothing is shown unless the parse reports kCmCreateReplyParsed; the instance is then narrowed
  // to 16 bits.
  if (cm_ParseCreateInstanceReply(v.reply, v.replyLength, &instance, &address, &valueAddress) != kCmCreateReplyParsed)
    return;
  cm_DisplayCreatedInstance(v.classId, static_cast<uint16_t>(instance), address, valueAddress);
}

void instance_list_display(const Packets& v) {
  std::span<const uint8_t> d(v.data, v.dataLength);
  // Reads one u32 per four data bytes; leftover bytes are ignored, and an empty reply gives an
  // empty list.
  std::vector<uint32_t> list(v.dataLength / 4);
  for (size_t i = 0; i < list.size(); ++i) list[i] = bytes::get<uint32_t>(d, 4 * i);
  cm_DisplayInstanceList(list.data(), static_cast<uint32_t>(list.size()));
}

void data_read_display(const Packets& v) {
  uint32_t address = 0;
  uint16_t mode = 0;
  const uint8_t* data = v.data;
  uint32_t length = v.dataLength;
  switch (v.classId) {
    case 0x6A:
      mode = 0x20C2;
      // For service 59 the leading type description is shown and then skipped. A used count of 1
      // or 2 skips 2 bytes, and the skip never exceeds the data; for example, used 6 on 20 bytes
      // leaves 14 bytes of values.
      if (v.service == 59 && length > 0) {
        const uint32_t span = length < 0x10000 ? length : std::min(length, kReadTypeHeaderLimit);
        const uint16_t used = oa_Format_Attribute(0x6A, 1, 4, data, static_cast<uint16_t>(span));
        const uint32_t skip = std::min<uint32_t>(used == 1 || used == 2 ? 2 : used, length);
        data += skip;
        length -= skip;
      }
      break;
    case 0x72:
    case 0x8E:
      // For these classes the displayed addresses start from the context value.
      address = v.context;
      mode = 0x20C4;
      break;
    case 0x6E: mode = 0x20C4; break;
    case 0x6C: mode = 0; break;
    case 0xB2: mode = 0x20C2; break;
    // Change-log replies go to their own display with all the data, before any pieces are cut.
    case 0xAC: oa_DisplayChangeLogReply(v.data, v.dataLength, v.service); return;
    case 0x6D: return;
    default: as_DebugCheckpoint(kCheckpoint); return;
  }
  // Data is shown in pieces of at most kDataDisplayPiece bytes, each with its own heading; a
  // non-zero address advances by the piece length.
  while (length > 0) {
    const uint32_t piece = std::min(length, kDataDisplayPiece);
    cm_DisplayData(v.classId, address, mode, data, piece);
    if (address != 0) address += piece;
    data += piece;
    length -= piece;
  }
}

// The multiple-service dump, with the request when there is one.
void multiple_service_display(const Packets& v) {
  // Passes the reply data after its header and the whole request, with the request length capped
  // at 0xFFFF.
  cm_DisplayMultipleService32(v.data, v.dataLength, v.request, len16(v.requestLength));
}

// Metadata services of class 0x349: the fragmentation headers, the add-value
// statuses of Add Values and the query of Query Value.
void metadata_display(const Packets& v) {
  if (v.classId != kMetadataClass) return;
  const uint8_t* d = v.data;
  const uint32_t L = v.dataLength;
  // The fragmentation display gets both sides; the Add Values statuses need data beyond the
  // fragment header.
  oa_DisplayFragmentation(d, L, v.requestData, v.requestDataLength, v.service);
  if (v.service == kAddValues && L > kFragmentHeaderSize)
    oa_DisplayMetadataAddValues(d + kFragmentHeaderSize, L - kFragmentHeaderSize);
  if (v.service == kQueryValue && v.requestDataLength > 0)
    oa_DisplayMetadataQueryValue(v.requestData, v.requestDataLength);
}

// Forward Close (122) and NEW Forward Open (314): the request's connection
// data, then the reply's, an empty line between them.
void connection_display(const Packets& v) {
  const bool request = v.requestDataLength > 0, reply = v.dataLength > 0;
  if (v.service == 122) {
    if (request) oa_DisplayForwardClose_Send(v.requestData, v.requestDataLength);
    // A null line separates the request and reply displays only when both are shown.
    if (request && reply) LogTextNewLine(nullptr);
    if (reply) oa_DisplayForwardClose_Reply(v.data, v.dataLength);
  } else {
    if (request) oa_DisplayNewForwardOpen_Send(v.requestData, v.requestDataLength);
    if (request && reply) LogTextNewLine(nullptr);
    if (reply) oa_DisplayNewForwardOpen_Reply(v.data, v.dataLength);
  }
}

// The file manager's displays (class 0x31A), each with the parts it takes.
void file_manager_display(const Packets& v) {
  const uint8_t *d = v.data, *q = v.requestData;
  const uint32_t L = v.dataLength, Q = v.requestDataLength;
  // The service number picks the display. Each display gets the reply data (d, L), the request
  // data (q, Q) or both. Services 315, 506 and 634 also get the general status, and 570 gets the
  // context.
  switch (v.service) {
    case 64: oa_DisplaySaveProgram(q, Q); break;
    case 130: oa_DisplayFileManagerInfo(d, L); break;
    case 222: oa_DisplayFileDetails(d, L, q, Q); break;
    case 254: oa_DisplayFileCreate(d, L, q, Q); break;
    case 283: oa_DisplayFileSeek(d, L, q, Q); break;
    case 315: oa_DisplayFileClose(q, Q, v.generalStatus); break;
    case 347: oa_DisplayFileDelete(q, Q); break;
    case 383: oa_DisplayCreateDirectory(q, Q); break;
    case 414: oa_DisplayMoveRename(q, Q); break;
    case 446: oa_DisplayFindFirst(d, L, q, Q); break;
    case 476: oa_DisplayFindNext(d, L, q, Q); break;
    case 506: oa_DisplayFindClose(q, Q, v.generalStatus); break;
    case 538: oa_DisplayMount(d, L); break;
    case 570: oa_DisplayDirectory(d, L, v.context); break;
    case 602: oa_DisplayChangeDirectory(d, L, q, Q); break;
    case 634: oa_DisplayUnMount(q, Q, v.generalStatus); break;
    case 667: oa_DisplaySafetyInfo(d, L); break;
    default: break;
  }
}

// Controller-object services: registered terminals, transactions, memory
// blocks, tag mappings, connection registration and controller log entries.
void controller_display(const Packets& v) {
  const uint8_t *d = v.data, *q = v.requestData;
  const uint32_t L = v.dataLength, Q = v.requestDataLength;
  // Unlisted services show nothing; 196 needs reply data, and 444 also gets the context.
  switch (v.service) {
    case 196:
      if (L > 0) oa_DisplayRegisteredTerminals(d, L);
      break;
    case 349:
    case 475: oa_DisplayTransactionId(d, L, q, Q); break;
    case 379: oa_DisplayMemoryBlock(d, L, q, Q); break;
    case 380:
    case 411: oa_DisplayTagMappingChange(q, Q); break;
    case 444: oa_DisplayTagMappingList(v.context, d, L); break;
    case 474: oa_DisplayTagMappingModify(q, Q); break;
    case 572: oa_DisplayRegisterConnection(q, Q); break;
    case 636: oa_DisplayControllerLogEntry(q, Q); break;
    case 666: oa_DisplayControllerLogForce(q, Q); break;
    default: break;
  }
}

// These file manager services are shown by process_reply only for kFileManagerClass; the other
// file manager services in that case are shown for any class.
bool is_file_manager_class_only(uint16_t n) { return n == 130 || n == 222 || n == 254 || n == 283 || n == 667; }

// The reply-alone decoders (caller holds LogFileCS).
void process_reply(const Packets& v) {
  const uint32_t L = v.dataLength;
  // L16 is the data length only when the whole reply fits 16 bits; otherwise it is 0, which turns
  // off the displays below that test L16.
  const uint16_t L16 = v.replyLength < 0x10000 ? static_cast<uint16_t>(L) : 0;
  switch (v.service) {
    case 1:
      oa_Format_GetAll(v.classId, v.instance, v.data, L16);
      // A class 2 Get All for a non-zero instance also lists the router's objects.
      if (v.classId == 2 && v.instance != 0) router_list(v);
      break;
    case 3: oa_Format_GetList(v.classId, v.instance, v.data, L16); break;
    case 4:
      if (L16 > 0) {
        uint16_t failed[kFailedListRoom];
        oa_GetFailedAttributes(v.data, L16, failed, kFailedListRoom);
      }
      break;
    case 5: reset_display(v); break;
    case 6:
      if (v.classId == 0xB2 && L16 > 0) oa_DisplayLTIME(v.data, L16, 2, "Start Time       ", 1970);
      break;
    case 8:
    case 132:
      // The created-instance display is skipped for the attribute-list status.
      if (v.generalStatus != kReplyStatusAttributeList) create_display(v);
      break;
    case 10:
      if (L > 0) multiple_service_display(v);
      break;
    case 14:
      if (L16 > 0) oa_Format_Attribute(v.classId, table_of(v.instance), v.attribute, v.data, L16);
      break;
    case 25: oa_DisplayPortIdentity(v.data, L); break;
    case 26: instance_list_display(v); break;
    case 33:
      if (v.classId == 0xA8 && L16 > 0) oa_DisplayAutoscanData(v.data, L);
      break;
    case 37:
    case 59:
    case 157:
    case 163: data_read_display(v); break;
    case 63: oa_DisplayDirectCommandReplyData(v.data, L16, kDirectCommandType); break;
    case 96: oa_DisplayDirectCommandReplyData(v.data, L16, kDirectPollType); break;
    case 99:
    case 134:
      // Requires more data than header bytes; a 40-byte reply with 36 data bytes passes, since 36
      // > 4.
      if (v.classId == 0xAC && L16 > v.replyLength - L) oa_DisplayChangeLogRead(v.data, L);
      break;
    case 122:
    case 314: connection_display(v); break;
    case 128:
      if (v.classId == 0xB2 && L16 > 0) oa_DisplayDriverUID(v.data, L16);
      break;
    case 164:
    case 225:
    case 257:
    case 286:
    case 637:
    case 668: metadata_display(v); break;
    case 196: controller_display(v); break;
    case 130:
    case 222:
    case 254:
    case 283:
    case 446:
    case 476:
    case 538:
    case 570:
    case 602:
    case 667:
      // Requires reply data; services listed in is_file_manager_class_only also require
      // kFileManagerClass.
      if (L > 0 && (!is_file_manager_class_only(v.service) || v.classId == kFileManagerClass)) file_manager_display(v);
      break;
    case 282:
      if (L16 > 0) cm_DisplayRungInfoReply(v.data, L16);
      break;
    case 349: controller_display(v); break;
    case 379:
    case 444:
      if (L > 0) controller_display(v);
      break;
    default: break;
  }
}

// How a service that needs both sides is shown: by which display and
// whether the request alone decides.
enum class Sides { kBoth, kRequest };
using Display = void (*)(const Packets&);
// One table row: the internal service, its display, and whether the request alone must carry data
// (kRequest) or either side may (kBoth).
struct PairService {
  uint16_t service;
  Display display;
  Sides sides;
};
// pair_service searches this table linearly; each service number appears once, so the first match
// is the only one.
constexpr PairService kPairServices[] = {
    {10, multiple_service_display, Sides::kBoth}, {64, file_manager_display, Sides::kRequest},
    {122, connection_display, Sides::kBoth},      {164, metadata_display, Sides::kBoth},
    {196, controller_display, Sides::kBoth},      {222, file_manager_display, Sides::kBoth},
    {225, metadata_display, Sides::kBoth},        {254, file_manager_display, Sides::kBoth},
    {257, metadata_display, Sides::kBoth},        {283, file_manager_display, Sides::kBoth},
    {286, metadata_display, Sides::kBoth},        {314, connection_display, Sides::kBoth},
    {315, file_manager_display, Sides::kRequest}, {347, file_manager_display, Sides::kRequest},
    {349, controller_display, Sides::kBoth},      {379, controller_display, Sides::kBoth},
    {380, controller_display, Sides::kRequest},   {383, file_manager_display, Sides::kRequest},
    {411, controller_display, Sides::kRequest},   {414, file_manager_display, Sides::kRequest},
    {446, file_manager_display, Sides::kBoth},    {474, controller_display, Sides::kRequest},
    {475, controller_display, Sides::kBoth},      {476, file_manager_display, Sides::kBoth},
    {506, file_manager_display, Sides::kRequest}, {572, controller_display, Sides::kRequest},
    {602, file_manager_display, Sides::kBoth},    {634, file_manager_display, Sides::kRequest},
    {636, controller_display, Sides::kRequest},   {637, metadata_display, Sides::kBoth},
    {666, controller_display, Sides::kRequest},   {668, metadata_display, Sides::kBoth},
};

const PairService* pair_service(uint16_t n) {
  for (const PairService& p : kPairServices)
    if (p.service == n) return &p;
  return nullptr;
}

// The pair decoders (caller holds LogFileCS). False when the service is not
// one that needs both sides.
bool process_pair(const Packets& v) {
  const bool request_has_data = v.requestDataLength > 0;
  const bool reply_has_data = v.dataLength > 0;
  switch (v.service) {
    // Port identity, direct command and direct poll are handled before the table and count as
    // handled even when neither side has data.
    case 25:
      if (reply_has_data) oa_DisplayPortIdentity(v.data, v.dataLength);
      return true;
    case 63:
    case 96: {
      const uint16_t type = v.service == 63 ? kDirectCommandType : kDirectPollType;
      if (request_has_data) oa_DisplayDirectCommandData(v.requestData, len16(v.requestDataLength), type);
      if (reply_has_data) oa_DisplayDirectCommandReplyData(v.data, len16(v.dataLength), type);
      return true;
    }
    default: break;
  }
  const PairService* p = pair_service(v.service);
  if (!p) return false;
  // Service 347 is claimed for any class but shown only for kFileManagerClass.
  if (p->service == 347 && v.classId != kFileManagerClass) return true;
  // A kRequest row with reply data but an empty request shows nothing yet still returns true, so
  // the reply-alone decode does not run.
  const bool wanted = p->sides == Sides::kRequest ? request_has_data : request_has_data || reply_has_data;
  if (wanted) p->display(v);
  return true;
}

}  // namespace

extern "C" {

void AiProcessReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context, const uint8_t* reply,
                      uint32_t replyLength) {
  // The decode only feeds the log: with no log there is nothing to do, and
  // no reason to take the log's lock on every reply.
  if (!reply || replyLength == 0 || !zc::log_callback_installed()) return;
  Packets v{};
  v.classId = classId;
  v.instance = instance;
  v.attribute = attribute;
  v.context = context;
  // The internal service is derived from the reply and the class before the buffers are split.
  v.service = cm_GetInternalService(reply, classId);
  // Short replies and undecoded statuses return before the lock is taken.
  if (!reply_side(reply, replyLength, &v) || !decoded_status(v.generalStatus)) return;
  // Clears the request side, so the request fields read as empty for the reply-only decoders.
  request_side(nullptr, 0, &v);
  CommLogFileCriticalSection log_lock;
  process_reply(v);
}

void AiProcessReply16(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context, const uint8_t* reply,
                      uint16_t replyLength) {
  // Widens the 16-bit length and runs the 32-bit path.
  AiProcessReply32(classId, instance, attribute, context, reply, replyLength);
}

void abm_AiProcessReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context,
                          const uint8_t* reply, uint32_t replyLength) {
  AiProcessReply32(classId, instance, attribute, context, reply, replyLength);
}

void AiProcessRequestReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context,
                             const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                             uint32_t requestLength) {
  if (!reply || replyLength == 0 || !zc::log_callback_installed()) return;
  Packets v{};
  v.classId = classId;
  v.instance = instance;
  v.attribute = attribute;
  v.context = context;
  v.service = cm_GetInternalService(reply, classId);
  if (!reply_side(reply, replyLength, &v) || !decoded_status(v.generalStatus)) {
    // A reply that is not decoded counts as having no data.
    v.data = nullptr;
    v.dataLength = 0;
  }
  request_side(request, requestLength, &v);
  CommLogFileCriticalSection log_lock;
  // When no pair decoder claims the service, request services 0x08, and 0x4E for class 0x6C, first
  // show their attribute list. The reply is then decoded alone through AiProcessReply32, which
  // splits it again and takes the log lock while it is already held.
  if (!process_pair(v)) {
    if (v.requestDataLength > 0 && v.request && (v.request[0] == 0x08 || (v.request[0] == 0x4E && classId == 0x6C))) {
      oa_Format_AttributeList(classId, instance, v.requestData, len16(v.requestDataLength));
    }
    AiProcessReply32(classId, instance, attribute, context, reply, replyLength);
  }
  // Runs whether or not a pair decoder ran: request service 0x04 shows an attribute list, and 0x10
  // a single attribute. requestDataLength > 0 implies a non-null request.
  if (v.requestDataLength > 0) {
    if (v.request[0] == 0x04) {
      oa_Format_AttributeList(classId, instance, v.requestData, len16(v.requestDataLength));
    } else if (v.request[0] == 0x10) {
      oa_Format_Attribute(classId, table_of(instance), attribute, v.requestData, len16(v.requestDataLength));
    }
  }
}

}  // extern "C"
