#include "comm/messages/postproc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/servicetable.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/ctime.h"
#include "comm/messages/logvalue.h"
#include "comm/messages/motion.h"
#include "comm/messages/objdata.h"
#include "comm/messages/requests.h"
#include "comm/messages/structattr.h"
#include "formats/bytes.h"
#include "platform/sync/sync.h"

namespace {

namespace bytes = zq::bytes;
using Kind = zc::ReplyDisplayKind;

constexpr const char* kCheckpoint = "STEP; SHOW CALLS";
constexpr uint32_t kReplyHeader = 4;    // service, reserved, status, word count
constexpr uint32_t kRequestHeader = 2;  // service, path words
constexpr uint16_t kDirectCommandType = 0xF005;
constexpr uint16_t kDirectPollType = 0xF006;
constexpr uint16_t kFailedListRoom = 256;
constexpr uint16_t kRouterListMax = 256;

std::array<std::atomic<zc::ReplyDisplay>, static_cast<size_t>(Kind::kCount)> g_displays{};
std::atomic<zc::DataDisplay> g_data_display{nullptr};

void show(Kind kind, const zc::ReplyView& view) {
  if (zc::ReplyDisplay d = g_displays[static_cast<size_t>(kind)].load()) d(view);
}

bool decoded_status(uint8_t status) {
  return status == kReplyStatusSuccess || status == kReplyStatusPartial || status == kReplyStatusAttributeList ||
         status == kReplyStatusEmbedded;
}

uint16_t table_of(uint16_t instance) { return instance == 0 ? 0 : 1; }

uint16_t len16(uint32_t length) { return static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF)); }

// Fills the reply side of a view: status and data. False when the reply has
// no status byte (nothing is decoded).
bool reply_side(const uint8_t* reply, uint32_t length, zc::ReplyView* v) {
  v->reply = reply;
  v->replyLength = length;
  v->data = nullptr;
  v->dataLength = 0;
  v->generalStatus = 0xFF;
  if (!reply || length < 3) return false;
  v->generalStatus = reply[2];
  const uint32_t header = length >= kReplyHeader ? kReplyHeader + 2u * reply[3] : length;
  if (header < length) {
    v->data = reply + header;
    v->dataLength = length - header;
  }
  return true;
}

void request_side(const uint8_t* request, uint32_t length, zc::ReplyView* v) {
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
  int32_t levels = zc::lock_owned(true) ? zc::lock_info(true).level : 0;
  for (int32_t i = 0; i < levels; ++i) as_LeaveLogFileCS();
  Sleep(hundredths * 10u);
  for (int32_t i = 0; i < levels; ++i) as_EnterLogFileCS();
}

void reset_display(const zc::ReplyView& v) {
  if (v.classId != 1 || v.generalStatus != 0) return;
  const uint32_t delay = as_GetWaitDelay(nullptr);
  LogTextNewLine(
      zc::format("Device Cleared; Connections Lost; Waiting %d seconds...", static_cast<int>(delay / 100)).c_str());
  wait_outside_log_lock(delay);
  LogTextNewLine("");
}

// The message router's object list out of a Get Attributes All reply: u16
// count, then the classes, as many as the data holds.
void router_list(const zc::ReplyView& v) {
  std::span<const uint8_t> d(v.data, v.dataLength);
  if (!bytes::fits(d.size(), 0, 2)) return;
  uint32_t count = bytes::get<uint16_t>(d, 0);
  count = std::min<uint32_t>({count, (v.dataLength - 2) / 2, kRouterListMax});
  std::vector<uint16_t> list(count + 1);
  list[0] = static_cast<uint16_t>(count);
  for (uint32_t i = 0; i < count; ++i) list[i + 1] = bytes::get<uint16_t>(d, 2 + 2 * i);
  oa_MessageRouter(list.data());
}

void data_read_display(const zc::ReplyView& v) {
  uint32_t address = 0;
  uint16_t mode = 0;
  const uint8_t* data = v.data;
  uint32_t length = v.dataLength;
  switch (v.classId) {
    case 0x6A:
      mode = 0x20C2;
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
      address = v.context;
      mode = 0x20C4;
      break;
    case 0x6E: mode = 0x20C4; break;
    case 0x6C: mode = 0; break;
    case 0xB2: mode = 0x20C2; break;
    case 0xAC: show(Kind::kChangeLogReply, v); return;
    case 0x6D: return;
    default: as_DebugCheckpoint(kCheckpoint); return;
  }
  zc::DataDisplay display = g_data_display.load();
  if (!display) return;
  while (length > 0) {
    const uint32_t piece = std::min(length, kDataDisplayPiece);
    display(v.classId, address, mode, data, piece);
    if (address != 0) address += piece;
    data += piece;
    length -= piece;
  }
}

bool is_file_manager_class_only(uint16_t n) { return n == 130 || n == 222 || n == 254 || n == 283 || n == 667; }

// The reply-alone decoders (caller holds LogFileCS).
void process_reply(const zc::ReplyView& v) {
  const uint32_t L = v.dataLength;
  const uint16_t L16 = v.replyLength < 0x10000 ? static_cast<uint16_t>(L) : 0;
  switch (v.service) {
    case 1:
      oa_Format_GetAll(v.classId, v.instance, v.data, L16);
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
      if (v.generalStatus != kReplyStatusAttributeList) show(Kind::kCreateReply, v);
      break;
    case 10:
      if (L > 0) show(Kind::kMultipleService, v);
      break;
    case 14:
      if (L16 > 0) oa_Format_Attribute(v.classId, table_of(v.instance), v.attribute, v.data, L16);
      break;
    case 25: oa_DisplayPortIdentity(v.data, L); break;
    case 26: show(Kind::kInstanceList, v); break;
    case 33:
      if (v.classId == 0xA8 && L16 > 0) show(Kind::kAutoscan, v);
      break;
    case 37:
    case 59:
    case 157:
    case 163: data_read_display(v); break;
    case 63: oa_DisplayDirectCommandReplyData(v.data, L16, kDirectCommandType); break;
    case 96: oa_DisplayDirectCommandReplyData(v.data, L16, kDirectPollType); break;
    case 99:
    case 134:
      if (v.classId == 0xAC && L16 > v.replyLength - L) show(Kind::kChangeLogRead, v);
      break;
    case 122:
    case 314: show(Kind::kConnection, v); break;
    case 128:
      if (v.classId == 0xB2 && L16 > 0) oa_DisplayDriverUID(v.data, L16);
      break;
    case 164:
    case 225:
    case 257:
    case 286:
    case 637:
    case 668: show(Kind::kMetadata, v); break;
    case 196: show(Kind::kController, v); break;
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
      if (L > 0 && (!is_file_manager_class_only(v.service) || v.classId == 0x31A)) show(Kind::kFileManager, v);
      break;
    case 282:
      if (L16 > 0) show(Kind::kRungInfo, v);
      break;
    case 349: show(Kind::kController, v); break;
    case 379:
      if (L > 0) show(Kind::kController, v);
      break;
    case 444:
      if (L > 0) show(Kind::kController, v);
      break;
    default: break;
  }
}

// How a service that needs both sides is shown.
enum class Sides { kBoth, kRequest };
struct PairService {
  uint16_t service;
  Kind kind;
  Sides sides;
};
constexpr PairService kPairServices[] = {
    {10, Kind::kMultipleService, Sides::kBoth}, {64, Kind::kFileManager, Sides::kRequest},
    {122, Kind::kConnection, Sides::kBoth},     {164, Kind::kMetadata, Sides::kBoth},
    {196, Kind::kController, Sides::kBoth},     {222, Kind::kFileManager, Sides::kBoth},
    {225, Kind::kMetadata, Sides::kBoth},       {254, Kind::kFileManager, Sides::kBoth},
    {257, Kind::kMetadata, Sides::kBoth},       {283, Kind::kFileManager, Sides::kBoth},
    {286, Kind::kMetadata, Sides::kBoth},       {314, Kind::kConnection, Sides::kBoth},
    {315, Kind::kFileManager, Sides::kRequest}, {347, Kind::kFileManager, Sides::kRequest},
    {349, Kind::kController, Sides::kBoth},     {379, Kind::kController, Sides::kBoth},
    {380, Kind::kController, Sides::kRequest},  {383, Kind::kFileManager, Sides::kRequest},
    {411, Kind::kController, Sides::kRequest},  {414, Kind::kFileManager, Sides::kRequest},
    {446, Kind::kFileManager, Sides::kBoth},    {474, Kind::kController, Sides::kRequest},
    {475, Kind::kController, Sides::kBoth},     {476, Kind::kFileManager, Sides::kBoth},
    {506, Kind::kFileManager, Sides::kRequest}, {572, Kind::kController, Sides::kRequest},
    {602, Kind::kFileManager, Sides::kBoth},    {634, Kind::kFileManager, Sides::kRequest},
    {636, Kind::kController, Sides::kRequest},  {637, Kind::kMetadata, Sides::kBoth},
    {666, Kind::kController, Sides::kRequest},  {668, Kind::kMetadata, Sides::kBoth},
};

const PairService* pair_service(uint16_t n) {
  for (const PairService& p : kPairServices)
    if (p.service == n) return &p;
  return nullptr;
}

// The pair decoders (caller holds LogFileCS). False when the service is not
// one that needs both sides.
bool process_pair(const zc::ReplyView& v) {
  const bool request_has_data = v.requestDataLength > 0;
  const bool reply_has_data = v.dataLength > 0;
  switch (v.service) {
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
  if (p->service == 347 && v.classId != 0x31A) return true;
  const bool wanted = p->sides == Sides::kRequest ? request_has_data : request_has_data || reply_has_data;
  if (wanted) show(p->kind, v);
  return true;
}

}  // namespace

namespace zc {

void set_reply_display(ReplyDisplayKind kind, ReplyDisplay display) {
  if (kind >= ReplyDisplayKind::kCount) return;
  g_displays[static_cast<size_t>(kind)].store(display);
}

void set_data_display(DataDisplay display) { g_data_display.store(display); }

}  // namespace zc

extern "C" {

void AiProcessReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context, const uint8_t* reply,
                      uint32_t replyLength) {
  if (!reply || replyLength == 0) return;
  zc::ReplyView v{};
  v.classId = classId;
  v.instance = instance;
  v.attribute = attribute;
  v.context = context;
  v.service = cm_GetInternalService(reply, classId);
  if (!reply_side(reply, replyLength, &v) || !decoded_status(v.generalStatus)) return;
  request_side(nullptr, 0, &v);
  CommLogFileCriticalSection log_lock;
  process_reply(v);
}

void AiProcessReply16(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context, const uint8_t* reply,
                      uint16_t replyLength) {
  AiProcessReply32(classId, instance, attribute, context, reply, replyLength);
}

void abm_AiProcessReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context,
                          const uint8_t* reply, uint32_t replyLength) {
  AiProcessReply32(classId, instance, attribute, context, reply, replyLength);
}

void AiProcessRequestReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context,
                             const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                             uint32_t requestLength) {
  if (!reply || replyLength == 0) return;
  zc::ReplyView v{};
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
  if (!process_pair(v)) {
    if (v.requestDataLength > 0 && v.request && (v.request[0] == 0x08 || (v.request[0] == 0x4E && classId == 0x6C))) {
      oa_Format_AttributeList(classId, instance, v.requestData, len16(v.requestDataLength));
    }
    AiProcessReply32(classId, instance, attribute, context, reply, replyLength);
  }
  if (v.requestDataLength > 0) {
    if (v.request[0] == 0x04) {
      oa_Format_AttributeList(classId, instance, v.requestData, len16(v.requestDataLength));
    } else if (v.request[0] == 0x10) {
      oa_Format_Attribute(classId, table_of(instance), attribute, v.requestData, len16(v.requestDataLength));
    }
  }
}

}  // extern "C"
