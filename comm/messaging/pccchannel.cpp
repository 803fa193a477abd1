/*
 * Sends CIP requests through a KBL server as PCCC messages and hands the replies back
 * asynchronously. SendReceive has PrepareFrame and FormatPacket build the frame (connected,
 * forward open or close with the route spliced in, wrapped in an unconnected send, or plain). It
 * then registers pccc_io_callback with QxNotifyWhenDone on a new ReceiveContext, sends under a
 * free wait id and sets the async event; the completion waits for the server, copies the reply
 * behind its header and frees the context. Open and Close exchange forward open and close requests
 * synchronously through OpenCloseExchange. The plain class and the fragmenting class share this
 * code, each with one process-wide PcccCounters. Create must run before any send.
 */
#include "comm/messaging/pccchannel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/ioipath.h"
#include "comm/core/kblclient.h"
#include "comm/core/servicetable.h"
#include "comm/messages/diagnostics.h"
#include "comm/messages/postproc.h"
#include "comm/messages/requests.h"
#include "comm/messaging/cipchannel.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "formats/bytes.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"

namespace pc = zc::pccc;
namespace kbl = zq::kbl;

namespace {

// Room for a frame's own bytes around the request and route (header,
// wrappers, counts), reserved up front.
constexpr size_t kFrameSlack = 64;

// Diagnostics take u16 lengths, so every logged buffer is clipped to 65,535 bytes.
constexpr uint32_t kLogLimit = 0xFFFF;
// Verbose bit that turns on the event-number log lines.
constexpr uint16_t kVerboseEvents = 0x40;
constexpr uint32_t kInitMaxDefines = 15;
constexpr uint32_t kCallerId = 1;
constexpr uint32_t kInitFlags = 0;
constexpr uint32_t kStationFamily = 2;
constexpr uint32_t kStationKind = 0xF8;
// Open maps general status 2 with extended status 2 to kQxENoConnection, and only for the
// fragmenting class.
constexpr uint8_t kGeneralPathUnknown = 2;
constexpr uint16_t kExtendedNoConnection = 2;

// Forward open and close bytes.
constexpr uint8_t kConnectionManagerPath[] = {0x02, 0x20, zq::cip::kClassConnectionManager, 0x24, 0x01};
// Two words long, which is why kRouterPathWords is 2 and a spliced route's path size is its own
// words plus 2.
constexpr uint8_t kMessageRouterPath[] = {0x20, zq::cip::kClassMessageRouter, 0x24, 0x01};
// Used by the fragmenting class's forward open and by every forward close.
constexpr uint8_t kOpenPriorityTicks = 0x07;
constexpr uint8_t kOpenTimeoutTicks = 0xF9;
constexpr uint16_t kFragNetworkParams = 0x43F4;
constexpr uint16_t kPlainNetworkParams = 0x46F0;
constexpr uint8_t kTransportClass3 = 0xA3;
constexpr uint8_t kRouterPathWords = 2;
constexpr uint16_t kOriginatorVendor = 1;
// The plain class's fixed connection ids and serials; the fragmenting class derives them from its
// counters' seed instead.
constexpr uint32_t kPlainOtoT = 0x80010000;
constexpr uint32_t kPlainTtoO = 0x80020000;
constexpr uint16_t kPlainSerial = 0x1122;
constexpr uint32_t kPlainOriginatorSerial = 0x12345678;
// Reply offsets of a forward open.
constexpr uint32_t kReplyGeneralAt = 2;
constexpr uint32_t kReplyExtCountAt = 3;
constexpr uint32_t kReplyOtoTAt = 4;
constexpr uint32_t kReplyTtoOAt = 8;
constexpr uint32_t kReplySerialAt = 12;
constexpr uint32_t kReplyVendorAt = 14;
constexpr uint32_t kReplyOriginatorAt = 16;

// One set per class, shared by every channel of that class in the process: TNS, wait ids and the
// open seed.
PcccCounters g_fragCounters;
PcccCounters g_plainCounters;

// The route of the network (the plain class takes the DH+ route for every
// network but the serial link).
uint16_t network_route(CLAParams* p, bool fragmented, uint8_t* route) {
  // Returns the route's length in bytes. DF1 is tested first; 0 means no route, and FormatPacket
  // then sends the request without a wrapper.
  if (as_isCommTypeDF1(p)) return as_GetDF1HexPath(p, route);
  if (!fragmented || as_isCommTypeDHP(p)) return as_GetDHPHexPath(p, route);
  if (as_isCommTypeONET(p)) return as_GetONETHexPath(p, route);
  return 0;
}

// The per-message context: made by the send, freed by the completion.
struct ReceiveContext {
  bool fragmented = false;
  std::vector<uint8_t> received;  // the reply's PCCC header (pre-filled), then what the server writes
  uint32_t serverLength = 0;      // in: the room behind the header; out: the server's length
  uint8_t* reply = nullptr;       // the sender's buffer
  uint32_t* replyLength = nullptr;
  uint32_t replyRoom = 0;  // the sender's room at the send
  // waitMask holds the counters' mask bit taken at the send; doneMask and busyMask are filled by
  // KBL_WAIT.
  uint32_t waitId = 0;
  uint32_t waitMask[2] = {0, 0};
  uint32_t doneMask[2] = {0, 0};
  uint32_t busyMask[2] = {0, 0};
  uint32_t ioStatus = 0;
  uint8_t service = 0;
  // The internal service number; it selects the unconnected-send service rewrite and the forward
  // open/close post-processing in the completion.
  uint16_t internal = 0;
  // Nonzero when the channel was open at the send; the callback then sets event.
  uint32_t connected = 0;
  HANDLE event = nullptr;
  // A nonzero send result makes the completion skip the wait and report this code.
  int32_t sendError = 0;
  HRESULT errorResult = S_OK;
  CLAParams* params = nullptr;
  uint32_t timeOut = 0;
  std::vector<uint8_t> request;  // kept while the packet log is on
};

// Holds the log-file lock over all the lines, so lines from concurrent threads do not interleave.
void log_lines(std::initializer_list<std::string> lines) {
  as_EnterLogFileCS();
  for (const std::string& l : lines) LogTextNewLine(l.c_str());
  as_LeaveLogFileCS();
}

std::string server_text(int32_t code) {
  char text[128] = "";
  KBL_ERROR_S(code, text, sizeof text);
  return text;
}

// Takes a free wait id and sends under it (one sender at a time per class,
// so no other sender of the process takes the id between the test and the
// send). A busy id is never used: after kMaxWaitId busy ids the send fails
// with the server's busy code.
int32_t send_under_wait_id(PcccCounters& counters, ReceiveContext* c, const uint32_t* station, uint8_t command,
                           const uint8_t* data, uint32_t length) {
  std::lock_guard g(counters.waitLock);
  int32_t test = kbl::kWaitIdBusy;
  for (uint32_t i = 0; i < pc::kMaxWaitId; ++i) {
    // Ids run 1 to kMaxWaitId: the counter wraps modulo kMaxWaitId, so at kMaxWaitId-1 the id is
    // kMaxWaitId and the next one is 1.
    const uint32_t id = counters.waitCounter + 1;
    counters.waitCounter = (counters.waitCounter + 1) % pc::kMaxWaitId;
    // The mask taken is the one before the shift; it advances on every attempt, busy or not, and
    // restarts at 2 once shifted out of 32 bits.
    const uint32_t mask = counters.waitMask;
    counters.waitMask <<= 1;
    if (counters.waitMask == 0) counters.waitMask = 2;
    test = KBL_TST_WID(id);
    if (test == 0) {
      c->waitId = id;
      c->waitMask[0] = mask;
      c->waitMask[1] = 0;
      break;
    }
    if (test != kbl::kWaitIdBusy) return test;  // the server cannot say
  }
  // Reached when every one of the kMaxWaitId ids tested busy.
  if (test != 0) return kbl::kWaitIdBusy;
  // The server writes behind the pre-filled header in received, reports its length through
  // serverLength and its status through ioStatus.
  return KBL_PCCC_MSG(station, command, data, length, c->received.data() + pc::kHeaderSize, &c->serverLength,
                      &c->ioStatus, c->timeOut, c->waitId);
}

// Runs in the completion: waits for the server unless the chain is abandoned, clears the wait id,
// then turns the send, wait and I/O results into async->status and the caller's reply.
void pccc_post_receive(QxASYNC* async, ReceiveContext* c) {
  if (zc::packet_log_present() && (as_GetVerbose(c->params) & kVerboseEvents)) {
    log_lines(
        {"", zc::format("PCCCPostReceiveFrag() signaled by pAsync->event number %x ", zq::handle_id(async->event))});
  }
  // Read once so the wait and the early return both follow the same answer.
  const bool abandoned = zc::chain_abandoned();
  int32_t waitResult = 0;
  if (c->sendError == 0) {
    // The wait id is cleared before the buffers go: the server writes
    // nothing after that.
    if (!abandoned) {
      // The wait is longer than the message time-out by kReplyWaitExtraMs.
      waitResult = KBL_WAIT(c->waitMask, c->doneMask, c->busyMask, c->timeOut + pc::kReplyWaitExtraMs);
    }
    KBL_CLR_WID(c->waitId);
    if (abandoned) {
      *c->replyLength = 0;
      return;
    }
    if (waitResult != 0) {
      if (zc::packet_log_present()) {
        log_lines({zc::format("KBL_WAIT() ret=%08xh - PCCC Error %04xh - Telvaro Receive Size is %d bytes",
                              static_cast<uint32_t>(waitResult), c->ioStatus, c->serverLength)});
      }
      // A failed wait keeps no reply bytes.
      c->serverLength = 0;
    } else if (c->ioStatus == pc::kIoAppTimeOut) {
      // This status then takes the error path below and, at the end, has its error reply dropped.
      c->ioStatus = kAbandonedTimeOut;
      if (zc::packet_log_present()) {
        log_lines(
            {"PCCC Error 0105h - Application layer timed out waiting for a response", "setting error to KBL_E_TIME"});
      }
    }
  } else if (abandoned) {
    *c->replyLength = 0;
    return;
  }
  // A send error wins over the wait result.
  async->status = static_cast<uint32_t>(c->sendError ? c->sendError : waitResult);
  *c->replyLength = 0;
  if (async->status == 0) {
    if (c->ioStatus == 0) {
      // room is what the server could write; header is the reply header read from received plus
      // the fragment word; total counts every byte in received.
      const uint32_t room = static_cast<uint32_t>(c->received.size()) - pc::kHeaderSize;
      const uint32_t header = as_GetPCCCHeaderSize(c->received.data()) + (c->fragmented ? pc::kFragmentWordSize : 0);
      // Kept in 64 bits so a huge server length cannot wrap. Say serverLength is 20 and header is
      // kHeaderSize plus a 2-byte fragment word: 18 bytes are copied.
      const uint64_t total = static_cast<uint64_t>(c->serverLength) + pc::kHeaderSize;
      // Rejects a length beyond the room, a reply no longer than its header, and a reply larger
      // than the caller's room.
      if (c->serverLength > room || total <= header || total - header > c->replyRoom) {
        async->status = static_cast<uint32_t>(kbl::kReplyTooLarge);
        log_lines({zc::format("ERROR: PCCC reply of %u bytes does not fit its %u-byte header and %u bytes of room",
                              c->serverLength, header, c->replyRoom)});
      } else {
        const uint32_t n = static_cast<uint32_t>(total - header);
        std::memcpy(c->reply, c->received.data() + header, n);
        *c->replyLength = n;
      }
    } else {
      async->status = c->ioStatus;
      if (zc::packet_log_present()) {
        log_lines({zc::format("PCCC Error %04xh - Telvaro Receive Size is %d bytes", c->ioStatus, c->serverLength)});
        if (c->ioStatus >= pc::kIoExtendedFrom) {
          log_lines({zc::format("PCCC Extended Error %04xh - Telvaro Receive Size is %d bytes", c->ioStatus,
                                c->serverLength)});
        }
      }
      *c->replyLength = pc::write_error_reply(c->reply, c->replyRoom, c->service);
    }
    // Replies to unconnected sends are relabelled with the caller's service and the reply bit.
    if (c->internal == pc::kInternalUnconnectedSend && *c->replyLength) c->reply[0] = c->service | pc::kCipReplyBit;
    if (QxASADiagnostics* d = zc::process_diagnostics(); d && *c->replyLength) {
      const uint32_t n = *c->replyLength;
      d->LogReceiveBuffer(c->params, c->reply, static_cast<uint16_t>(std::min(n, kLogLimit)), async->packetId);
      if ((c->internal == pc::kInternalForwardOpen || c->internal == pc::kInternalForwardClose) &&
          !c->request.empty()) {
        // Forward open and close replies go to post-processing with the request bytes, which the
        // send keeps only when diagnostics exist.
        AiProcessRequestReply32(6, 1, 0, 0, c->reply, n, c->request.data(), static_cast<uint32_t>(c->request.size()));
      }
    }
  }
  // A time-out leaves the caller an empty reply even after an error reply was written.
  if (async->status == kAbandonedTimeOut) *c->replyLength = 0;
}

// The completion callback of a PCCC message.
int pccc_io_callback(QxASYNC* async, uintptr_t context) {
  // The context belongs to this callback; it is freed here after the reply is handled.
  auto* c = reinterpret_cast<ReceiveContext*>(context);
  if (!c) return 0;
  if (c->connected) {
    if (zc::packet_log_present() && (as_GetVerbose(c->params) & kVerboseEvents)) {
      log_lines({zc::format("PCCC_io_callback pReceiveData->m_queueEvent number %x set", zq::handle_id(c->event))});
    }
    // The connected event is not set under thread optimization.
    if (!zc::thread_optimization() && c->event) SetEvent(c->event);
  }
  pccc_post_receive(async, c);
  delete c;
  return 0;
}

}  // namespace

// Returns the bytes written: kCipReplyHeader, or 0 when room is too small.
uint32_t zc::pccc::write_error_reply(uint8_t* reply, uint32_t room, uint8_t service) {
  if (room < kCipReplyHeader) return 0;
  reply[0] = service | kCipReplyBit;
  reply[1] = 0;
  reply[2] = kGeneralUnknown;
  reply[3] = 0;
  return kCipReplyHeader;
}

// The value NextTns would hand out, without taking it.
uint16_t PcccCounters::PeekTns() const {
  const uint16_t v = tns.load();
  return v == 0 ? 2 : static_cast<uint16_t>(v + 1);
}

// From 0 the next value is 2, so 1 never comes out; 65535 is followed by 0 and then 2. On a lost
// race compare_exchange_weak reloads old and the loop retries, so concurrent senders get distinct
// numbers.
uint16_t PcccCounters::NextTns() {
  uint16_t old = tns.load();
  uint16_t next = 0;
  do {
    next = old == 0 ? 2 : static_cast<uint16_t>(old + 1);
  } while (!tns.compare_exchange_weak(old, next));
  return next;
}

PcccCounters& ASAPCCCChannel::counters(bool fragmented) { return fragmented ? g_fragCounters : g_plainCounters; }

ASAPCCCChannel::ASAPCCCChannel() : ASAPCCCChannel(false) {}
ASAPCCCChannel::ASAPCCCChannel(bool fragmented) : m_fragmented(fragmented) {}

// Drops the KBL reference only when Create took it.
ASAPCCCChannel::~ASAPCCCChannel() {
  if (m_open.load()) Close();
  StopThreads();
  if (m_kblReference) KBL_UNINIT(0);
}

ASAPCCCChannelFrag::ASAPCCCChannelFrag() : ASAPCCCChannel(true) {}
ASAPCCCChannelFrag::~ASAPCCCChannelFrag() = default;

// The frame header's length: kHeaderSize, plus the fragment word for the fragmenting class, plus
// the connected prefix (connection id and TNS) for connected frames.
uint32_t ASAPCCCChannel::HeaderSize(bool connected) const {
  return pc::kHeaderSize + (m_fragmented ? pc::kFragmentWordSize : 0) + (connected ? pc::kConnectedPrefixSize : 0);
}

// A request with no class counts as an unconnected send. Every call takes a new TNS, even when the
// frame is never sent.
void ASAPCCCChannel::FormatPacket(uint8_t* frame, uint32_t* length, const uint8_t* request, uint32_t requestLength) {
  const uint32_t room = *length;
  const uint16_t length16 = static_cast<uint16_t>(std::min<uint32_t>(requestLength, 0xFFFF));
  uint16_t cls = 0, instance = 0, external = 0;
  as_GetClassInstanceFromASA(request, length16, &cls, &instance);
  const uint16_t internal = cls ? as_GetInternalServiceNumber(cls, request, &external) : pc::kInternalUnconnectedSend;
  const uint16_t tns = counters(m_fragmented).NextTns();
  uint8_t route[kCLAPathBytes] = {};
  const uint32_t routeLength = std::min<uint32_t>(network_route(m_params, m_fragmented, route), kCLAPathBytes);

  std::vector<uint8_t> out;
  out.reserve(kFrameSlack + requestLength + routeLength);  // grown once
  zq::bytes::Writer w(&out);
  // Forward open and close always go unconnected, even while a connection is open.
  const bool openClose = internal == pc::kInternalForwardOpen || internal == pc::kInternalForwardClose;
  const bool connected = !openClose && m_open.load();
  // Command, a zero byte, the TNS, and a zero fragment word for the fragmenting class; HeaderSize
  // counts the same bytes.
  w.write<uint8_t>(connected ? pc::kCmdConnected : pc::kCmdUnconnected);
  w.write<uint8_t>(0);
  w.write<uint16_t>(tns);
  if (m_fragmented) w.write<uint16_t>(0);
  if (openClose) {
    // The route goes at the start of the connection path, ahead of the
    // message router path; whatever follows the path (the fragmenting
    // classes' pad byte) stays behind it.
    const bool open = request[0] == pc::kForwardOpenService;
    const uint32_t sizeAt = open ? pc::kForwardOpenPathSizeAt : pc::kForwardClosePathSizeAt;
    const uint32_t pathAt = open ? pc::kForwardOpenPathAt : pc::kForwardClosePathAt;
    // Without a route, or with a request too short to hold the message router path, the request
    // goes unchanged.
    if (routeLength == 0 || requestLength < pathAt + pc::kRouterPathSize) {
      w.write_bytes(request, requestLength);
    } else {
      const size_t header = out.size();
      w.write_bytes(request, pathAt);
      w.write_bytes(route, routeLength);
      w.write_bytes(request + pathAt, requestLength - pathAt);
      // sizeAt is an offset into the request, hence header + sizeAt. A 6-byte route gives a path
      // size of 3 + 2 = 5 words.
      out[header + sizeAt] = static_cast<uint8_t>(routeLength / 2 + 2);
    }
  } else if (connected) {
    // Only the connection id's low 16 bits go out; the TNS is repeated as the sequence count.
    w.write<uint16_t>(static_cast<uint16_t>(m_connectionId));
    w.write<uint16_t>(tns);
    w.write_bytes(request, requestLength);
  } else if (routeLength) {
    w.write_bytes(pc::kUnconnectedSendWrapper, sizeof pc::kUnconnectedSendWrapper);
    w.write<uint16_t>(static_cast<uint16_t>(requestLength));
    w.write_bytes(request, requestLength);
    // The route length goes in words: a 4-byte route writes 2.
    w.write<uint16_t>(static_cast<uint16_t>(routeLength / 2));
    w.write_bytes(route, routeLength);
  } else {
    w.write_bytes(request, requestLength);
  }
  // Only what fits the room is written; the length says the whole frame.
  std::memcpy(frame, out.data(), std::min<size_t>(room, out.size()));
  *length = static_cast<uint32_t>(out.size());
}

// The plain class accepts any size; only the fragmenting class fails above kMaxFrame.
HRESULT ASAPCCCChannel::LargestFrame(uint32_t* largest) {
  *largest = GetMaxMsgSize(kCommDF1, 0) + pc::kFrameExtra;
  return m_fragmented && *largest > pc::kMaxFrame ? E_FAIL : S_OK;
}

// Works out the service and internal number for the completion, then formats into a kMaxFrame
// buffer. f->length can come back larger than the buffer; AnswerWithoutSending catches that.
void ASAPCCCChannel::PrepareFrame(const uint8_t* request, uint32_t length, PcccFrame* f) {
  const uint16_t length16 = static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF));
  uint16_t cls = 0, instance = 0;
  as_GetClassInstanceFromASA(request, length16, &cls, &instance);
  if (cls) {
    f->service = request[0];
    f->internal = cm_GetInternalService(request, cls);
  } else {
    // For a request with no class the service comes from kWrappedServiceAt when the request is
    // long enough.
    f->service = length > pc::kWrappedServiceAt ? request[pc::kWrappedServiceAt] : request[0];
    f->internal = pc::kInternalUnconnectedSend;
  }
  f->bytes.assign(pc::kMaxFrame, 0);
  f->length = pc::kMaxFrame;
  FormatPacket(f->bytes.data(), &f->length, request, length);
  const uint8_t* frame = f->bytes.data();
  // The header length follows the command actually written, not the open state.
  f->header = HeaderSize(frame[0] == pc::kCmdConnected);
  // A class request that ended up wrapped in an unconnected send, around an inner request with no
  // class, takes its service from the wrapped position.
  if (cls && frame[0] == pc::kCmdUnconnected && f->length > pc::kFrameWrappedServiceAt &&
      frame[f->header] == pc::kUnconnectedSendWrapper[0]) {
    uint16_t wrappedClass = 0;
    const uint32_t wrapped = f->header + sizeof pc::kUnconnectedSendWrapper + pc::kUnconnectedSendLengthSize;
    // Parses the inner request only when it starts inside the frame and the frame fits its buffer.
    if (wrapped < f->length && f->length <= pc::kMaxFrame) {
      as_GetClassInstanceFromASA(frame + wrapped, static_cast<uint16_t>(f->length - wrapped), &wrappedClass, &instance);
    }
    if (!wrappedClass) {
      f->service = frame[pc::kFrameWrappedServiceAt];
      f->internal = pc::kInternalUnconnectedSend;
    }
  }
}

// True when the frame must not be sent: oversized, or simulation mode. Only a simulated frame that
// fits, with room for it, gets a success reply of kCipReplyHeader bytes with zero status; every
// other case gets length 0.
bool ASAPCCCChannel::AnswerWithoutSending(const PcccFrame& f, const char* fatal, uint8_t* reply,
                                          uint32_t* replyLength) {
  const bool simulation = zc::test_mode() == kTestModeSimulation;
  const bool oversized = f.length > f.largest || f.length > pc::kMaxFrame;
  if (!oversized && !simulation) return false;
  if (f.length > f.largest && zc::packet_log_present()) {
    log_lines({fatal, zc::format("             Packet Length is %d bytes", f.length),
               zc::format("             Allocated Buffer Size is %d bytes", f.largest),
               zc::format("             Connection Size is %d bytes", as_GetConnectionSize(m_params))});
  }
  const uint32_t room = *replyLength;
  *replyLength = 0;
  if (simulation && !oversized && room >= pc::kCipReplyHeader) {
    reply[0] = f.service | pc::kCipReplyBit;
    reply[1] = reply[2] = reply[3] = 0;
    *replyLength = pc::kCipReplyHeader;
  }
  return true;
}

HRESULT ASAPCCCChannel::SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                    QxASYNC* async) {
  // A zero reply room counts as invalid.
  if (!request || !length || !reply || !replyLength || !*replyLength || !async) return E_INVALIDARG;
  PcccFrame f;
  if (const HRESULT hr = LargestFrame(&f.largest); hr != S_OK) return hr;
  const uint32_t timeOut = GetMessageTimeOut(async, m_params);

  auto* c = new (std::nothrow) ReceiveContext;
  if (!c) return E_OUTOFMEMORY;
  c->fragmented = m_fragmented;
  // Sized for the largest reply plus the frame extra; serverLength tells the server the room
  // behind the header.
  c->received.assign(GetMaxMsgReplySize(kCommDF1) + pc::kFrameExtra, 0);
  c->serverLength = static_cast<uint32_t>(c->received.size()) - pc::kHeaderSize;
  c->reply = reply;
  c->replyLength = replyLength;
  // Kept here because the completion rewrites *replyLength.
  c->replyRoom = *replyLength;
  c->params = m_params;
  c->timeOut = timeOut;
  PrepareFrame(request, length, &f);
  c->service = f.service;
  c->internal = f.internal;
  const uint8_t* frame = f.bytes.data();
  const uint32_t frameLength = f.length;

  // No completion was registered, so the context is freed here and the event set at once; the
  // caller sees S_OK with whatever length was left.
  if (AnswerWithoutSending(f, "FATAL ERROR: ASAPCCCChannelFrag::SendReceive()", reply, replyLength)) {
    delete c;
    SetEvent(async->event);
    return S_OK;
  }

  const int connected = m_open.load();
  // On failure nothing is sent and the context is freed here.
  const HRESULT hr = QxNotifyWhenDone(async, pccc_io_callback, reinterpret_cast<uintptr_t>(c), connected);
  if (hr != S_OK) {
    delete c;
    return hr;
  }
  // Filled after registration but before the event at 578 starts the completion.
  c->connected = connected ? 1 : 0;
  c->event = connected ? completed_event() : nullptr;

  if (QxASADiagnostics* d = zc::process_diagnostics()) {
    // Logs the request bytes behind the frame header only.
    const uint32_t cipLength = frameLength > f.header ? frameLength - f.header : 0;
    uint16_t slot = 0;
    d->LogTransmitBuffer(frame + f.header, static_cast<uint16_t>(std::min(cipLength, kLogLimit)), &slot);
    async->packetId = slot;
    d->LogGenericMessage(connected ? "ASA Connected message: " : "ASA Unconnected message: ", slot, 1);
    if (length > kLogLimit) {
      d->LogGenericMessage(
          "WARNING: TRANSMIT PACKET TOO LARGE FOR LOGGING MECHANISM.  ONLY THE FIRST 65,535 BYTES LOGGED!", 1);
    }
    c->request.assign(request, request + length);
  }

  // The received header mirrors the request's first four bytes with the reply bit set; the
  // completion reads the reply header size from it.
  c->received[0] = frame[0] | pc::kReplyBit;
  c->received[1] = frame[1];
  c->received[2] = frame[2];
  c->received[3] = frame[3];

  uint32_t station[pc::kStationWords] = {
      kStationFamily, 0, kStationKind, as_GetPushWheel(m_params), 0, as_GetKBLStation(m_params)};
  // The context belongs to the completion from here on: the event set below
  // runs it (at once after a failed send).
  const HANDLE event = async->event;
  // The command goes as its own argument; the data passed starts at kHeaderSize.
  const int32_t rc = send_under_wait_id(counters(m_fragmented), c, station, frame[0], frame + pc::kHeaderSize,
                                        frameLength - pc::kHeaderSize);
  if (rc == 0) {
    if (zc::packet_log_present() && (as_GetVerbose(m_params) & kVerboseEvents)) {
      log_lines({zc::format("ASAPCCCChannelFrag::SendReceive() pAsync->event number %x set", zq::handle_id(event))});
    }
  } else {
    if (zc::packet_log_present()) {
      log_lines(
          {"", "Telvaro ERROR: " + server_text(rc), "  I/O Status: " + server_text(static_cast<int32_t>(c->ioStatus))});
    }
    // SendReceive still returns S_OK; the failure reaches the caller through async->status.
    c->sendError = rc;
    c->errorResult = kQxESendFailed;
  }
  SetEvent(event);
  return S_OK;
}

// Synchronous: sends, waits up to kOpenCloseWaitMs, and maps a time-out to kQxECommTimeOut. Any
// failure leaves a zero reply length.
HRESULT ASAPCCCChannel::OpenCloseExchange(const uint8_t* request, uint32_t length, uint8_t* reply,
                                          uint32_t* replyLength) {
  QxASYNC* async = nullptr;
  if (QxCreateASYNC(&async) != S_OK) return E_FAIL;
  const HANDLE event = async->event;
  HRESULT hr = SendReceive(request, length, reply, replyLength, async);
  if (hr == S_OK) {
    const DWORD w = WaitForSingleObject(event, pc::kOpenCloseWaitMs);
    hr = w == WAIT_OBJECT_0 ? S_OK : w == WAIT_TIMEOUT ? kQxECommTimeOut : E_FAIL;
  }
  // Abandons a completion still under way (it waits for a chain that runs
  // now), so nothing reaches the reply buffer afterwards.
  QxDestroyASYNC(async);
  if (hr != S_OK) *replyLength = 0;
  return hr;
}

// Builds the forward open, exchanges it and stores what the reply returns. The fragmenting class
// takes seed and seed+1 as its connection ids, the seed's low 16 bits as serial and the process id
// as originator serial.
HRESULT ASAPCCCChannel::Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) {
  if (!timeOut || !maxMsgSize || !rpi || multiplier > kMaxTimeOutMultiplier) return E_INVALIDARG;
  if (m_open.load()) return kQxEAlreadyOpen;
  std::vector<uint8_t> fo;
  zq::bytes::Writer w(&fo);
  uint32_t otot = 0, ttoo = 0, originator = 0;
  uint16_t serial = 0;
  w.write<uint8_t>(pc::kForwardOpenService);
  w.write_bytes(kConnectionManagerPath, sizeof kConnectionManagerPath);
  if (m_fragmented) {
    const uint32_t seed = counters(true).seed.fetch_add(1);
    otot = seed;
    ttoo = seed + 1;
    serial = static_cast<uint16_t>(seed);
    originator = GetCurrentProcessId();
    w.write<uint8_t>(kOpenPriorityTicks);
    w.write<uint8_t>(kOpenTimeoutTicks);
  } else {
    otot = kPlainOtoT;
    ttoo = kPlainTtoO;
    serial = kPlainSerial;
    originator = kPlainOriginatorSerial;
    w.write<uint8_t>(0);
    w.write<uint8_t>(static_cast<uint8_t>(as_GetForwardOpenTimeOut(m_params)));
  }
  w.write<uint32_t>(otot);
  w.write<uint32_t>(ttoo);
  w.write<uint16_t>(serial);
  w.write<uint16_t>(kOriginatorVendor);
  w.write<uint32_t>(originator);
  // Multiplier and RPI are sent only by the fragmenting class; the plain class sends zeros.
  w.write<uint8_t>(m_fragmented ? multiplier : 0);
  w.write_zeros(3);
  w.write<uint32_t>(m_fragmented ? rpi : 0);
  w.write<uint16_t>(m_fragmented ? kFragNetworkParams : kPlainNetworkParams);
  w.write<uint32_t>(m_fragmented ? rpi : 0);
  w.write<uint16_t>(m_fragmented ? kFragNetworkParams : kPlainNetworkParams);
  w.write<uint8_t>(kTransportClass3);
  w.write<uint8_t>(kRouterPathWords);
  w.write_bytes(kMessageRouterPath, sizeof kMessageRouterPath);
  if (m_fragmented) w.write<uint8_t>(0);  // the pad byte behind the connection path
  uint8_t reply[pc::kOpenCloseReplyRoom] = {};
  uint32_t replyLength = sizeof reply;
  HRESULT hr = OpenCloseExchange(fo.data(), static_cast<uint32_t>(fo.size()), reply, &replyLength);
  if (hr == S_OK) {
    std::span<const uint8_t> r(reply, replyLength);
    // An empty reply (or one without its general status) is no answer.
    if (replyLength <= kReplyGeneralAt) {
      hr = kQxECommTimeOut;
    } else if (reply[kReplyGeneralAt] != 0) {
      const bool noConnection = reply[kReplyGeneralAt] == kGeneralPathUnknown && replyLength >= kReplyOtoTAt + 2 &&
                                reply[kReplyExtCountAt] >= 1 &&
                                zq::bytes::get<uint16_t>(r, kReplyOtoTAt) == kExtendedNoConnection;
      hr = !m_fragmented ? E_FAIL : noConnection ? kQxENoConnection : kQxECommTimeOut;
    } else {
      if (m_fragmented) {
        // Each field replaces the value sent only when the reply runs past it; otherwise the sent
        // value stays.
        if (replyLength > kReplyOtoTAt + 4) otot = zq::bytes::get<uint32_t>(r, kReplyOtoTAt);
        if (replyLength > kReplyTtoOAt + 4) ttoo = zq::bytes::get<uint32_t>(r, kReplyTtoOAt);
        if (replyLength > kReplyOriginatorAt + 4) {
          serial = zq::bytes::get<uint16_t>(r, kReplySerialAt);
          m_vendorId = zq::bytes::get<uint16_t>(r, kReplyVendorAt);
          originator = zq::bytes::get<uint32_t>(r, kReplyOriginatorAt);
        } else {
          m_vendorId = kOriginatorVendor;
        }
      } else {
        // The plain class reads only 16 bits of the connection id.
        if (replyLength >= kReplyOtoTAt + 2) otot = zq::bytes::get<uint16_t>(r, kReplyOtoTAt);
        m_vendorId = kOriginatorVendor;
      }
      m_connectionSerial = serial;
      m_originatorSerial = originator;
      // FormatPacket sends only these 16 bits in connected frames.
      m_connectionId = otot & 0xFFFF;
      // Set before StartThreads; a thread failure undoes it through VirtualClose.
      m_open = 1;
      if (StartThreads() != S_OK) {
        VirtualClose();
        hr = E_FAIL;
      }
    }
  }
  // Only the plain class logs the open result.
  if (!m_fragmented && zc::packet_log_present()) {
    log_lines({hr == S_OK ? "Connection opened successfully." : "ERROR OPENING CONNECTION!"});
  }
  return hr;
}

// Sends the forward close with the serials and vendor stored by Open.
HRESULT ASAPCCCChannel::Close() {
  if (!m_open.load()) return kQxENotOpen;
  std::vector<uint8_t> fc;
  fc.reserve(kFrameSlack);  // grown once
  zq::bytes::Writer w(&fc);
  w.write<uint8_t>(zq::cip::kForwardClose);
  w.write_bytes(kConnectionManagerPath, sizeof kConnectionManagerPath);
  w.write<uint8_t>(kOpenPriorityTicks);
  w.write<uint8_t>(kOpenTimeoutTicks);
  w.write<uint16_t>(m_connectionSerial);
  w.write<uint16_t>(m_vendorId);
  w.write<uint32_t>(m_originatorSerial);
  w.write<uint8_t>(kRouterPathWords);
  w.write<uint8_t>(0);
  w.write_bytes(kMessageRouterPath, sizeof kMessageRouterPath);
  // The forward close itself goes unconnected.
  ClearConnectionId();
  uint8_t reply[pc::kOpenCloseReplyRoom] = {};
  uint32_t replyLength = sizeof reply;
  HRESULT hr = OpenCloseExchange(fc.data(), static_cast<uint32_t>(fc.size()), reply, &replyLength);
  if (hr == S_OK) {
    if (replyLength <= kReplyGeneralAt) {
      hr = kQxECommTimeOut;
    } else if (reply[kReplyGeneralAt] != 0) {
      hr = E_FAIL;
    }
  }
  // Threads are stopped and the connection forgotten whatever the device answered.
  StopAndForget();
  if (zc::packet_log_present())
    log_lines({hr == S_OK ? "Connection closed successfully." : "ERROR CLOSING CONNECTION!"});
  return hr;
}

void ASAPCCCChannel::StopAndForget() {
  StopThreads();
  ClearConnectionId();
}

// Forgets the connection without telling the device.
HRESULT ASAPCCCChannel::VirtualClose() {
  if (!m_open.load()) {
    ClearConnectionId();
    return kQxENotOpen;
  }
  StopAndForget();
  return S_OK;
}

HRESULT ASAPCCCChannel::GetConnectionId(uint32_t* id) {
  if (!id) return E_INVALIDARG;
  if (!m_open.load()) return kQxENoConnection;
  *id = m_connectionId;
  return S_OK;
}

int ASAPCCCChannel::GetValidId() { return m_open.load(); }

// Init gets 1 for the fragmenting class, 0 for the plain one. Outside simulation, KBL is
// initialised and connected here.
HRESULT ASAPCCCChannel::Create(CLAParams* params, int openFlag) {
  m_params = params;
  // Both classes need the channel's events (the queue runs on them).
  HRESULT hr = Init(m_fragmented ? 1 : 0);
  if (hr != S_OK) return hr;
  if (zc::test_mode() != kTestModeSimulation) {
    int32_t rc = KBL_INIT_OZT_EX(kInitMaxDefines, kCallerId, kInitFlags);
    // An already initialised server also counts as a reference, so the destructor calls KBL_UNINIT
    // for it too.
    if (rc == 0 || rc == kbl::kAlreadyInitialised) {
      m_kblReference = true;
      rc = KBL_C_CONNECT(0, "", 0);
      // An existing connection is accepted only by the fragmenting class.
      if (rc == kbl::kAlreadyConnected && m_fragmented) rc = 0;
    }
    if (rc != 0) {
      QxDisplayKBLErrorString(rc);
      return kQxEConnectFailed;
    }
  }
  if (openFlag) {
    const uint32_t multiplier = as_GetTimeOutMultiplier(m_params);
    // The multiplier is clamped to 255 here; Open then rejects it above kMaxTimeOutMultiplier.
    hr = Open(as_GetMsgTimeOut(m_params), GetMaxMsgSize(kCommDF1, 1), as_GetRequestedPacketInterval(m_params),
              static_cast<uint8_t>(std::min<uint32_t>(multiplier, 0xFF)));
    // The plain class ignores an Open failure; the fragmenting class returns it.
    if (!m_fragmented) hr = S_OK;
  }
  return hr;
}

// openFlag must be 0 or 1; any Create failure deletes the channel and returns kQxEConnectFailed.
HRESULT QxCreateASAPCCCChannelFrag(CLAParams* params, int openFlag, Channel** out) {
  if (!out || (openFlag != 0 && openFlag != 1)) return E_INVALIDARG;
  *out = nullptr;
  auto* c = new (std::nothrow) ASAPCCCChannelFrag;
  if (!c) return E_OUTOFMEMORY;
  if (c->Create(params, openFlag) != S_OK) {
    delete c;
    return kQxEConnectFailed;
  }
  *out = c;
  return S_OK;
}

// Creates the plain channel with no CLA parameters.
HRESULT QxCreateASAPCCCChannel(int openFlag, Channel** out) {
  if (!out || (openFlag != 0 && openFlag != 1)) return E_INVALIDARG;
  *out = nullptr;
  auto* c = new (std::nothrow) ASAPCCCChannel;
  if (!c) return E_OUTOFMEMORY;
  if (c->Create(nullptr, openFlag) != S_OK) {
    delete c;
    return kQxEConnectFailed;
  }
  *out = c;
  return S_OK;
}
