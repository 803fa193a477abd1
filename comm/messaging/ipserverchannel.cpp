#include "comm/messaging/ipserverchannel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/diagnostics.h"
#include "comm/core/ioipath.h"
#include "comm/core/servicetable.h"
#include "comm/messaging/cipchannel.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/softctl.h"
#include "formats/bytes.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"

namespace bytes = zq::bytes;

namespace {

constexpr uint16_t kVerboseEvents = 0x40;
constexpr uint32_t kLogLimit = 0xFFFF;
constexpr uint8_t kReplyBit = 0x80;
constexpr uint8_t kPcccReplyBit = 0x40;
constexpr uint8_t kCommandConnected = 0x0A;
constexpr uint8_t kCommandUnconnected = 0x0B;
constexpr uint32_t kFrameHeader = 6;       // command, status, TNS, fragment word
constexpr uint32_t kConnectedHeader = 10;  // and connection id, sequence count
constexpr uint32_t kPcccHeader = 4;
constexpr uint32_t kExtraFrame = 16;
constexpr uint8_t kForwardOpen = 0x54;
constexpr uint8_t kForwardClose = 0x4E;
constexpr uint8_t kUnconnectedSend = 0x52;
constexpr uint16_t kConnectionManager = 6;
constexpr uint16_t kInternalUnconnectedSend = 0xFA;
constexpr uint16_t kInternalForwardOpen = 0x13A;
constexpr uint16_t kInternalForwardClose = 0x7A;
constexpr uint32_t kPcccStatusBase = 0x200;
constexpr uint8_t kGeneralStatusPccc = 0xFF;
constexpr uint32_t kOpenCloseWaitMs = 10000;
constexpr uint32_t kOpenCloseReply = 256;
constexpr uint32_t kTransportArea = 2048;
// Forward open and close: where the connection path size stands, and where
// a route is spliced in (ahead of the message-router path).
constexpr uint32_t kForwardOpenPathSize = 41;
constexpr uint32_t kForwardClosePathSize = 16;
constexpr uint8_t kUnconnectedSendWrapper[] = {0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x08, 0x76};
constexpr uint8_t kConnectionManagerPath[] = {0x02, 0x20, 0x06, 0x24, 0x01};
constexpr uint8_t kMessageRouterPath[] = {0x20, 0x02, 0x24, 0x01};
constexpr uint16_t kNetworkParameters = 0x43F4;
constexpr uint8_t kTransportClass3 = 0xA3;
constexpr uint8_t kPriorityTick = 0x07;
constexpr uint8_t kTimeOutTicks = 0xF9;

// The channel class's process-wide counters.
std::atomic<uint16_t> g_tns{0};
std::atomic<uint32_t> g_seed{kConnectionSeedStart};

uint16_t next_tns() {
  uint16_t old = g_tns.load();
  uint16_t next = 0;
  do {
    next = old == 0 ? 2 : static_cast<uint16_t>(old + 1);
  } while (!g_tns.compare_exchange_weak(old, next));
  return next;
}

bool packet_log_on() { return zc::process_diagnostics() != nullptr; }

// The route of the network, none for the networks that have none.
uint16_t frame_route(CLAParams* p, uint8_t* route) {
  switch (as_GetCommType(p)) {
    case kCommDF1: return as_GetDF1HexPath(p, route);
    case kCommDHP: return as_GetDHPHexPath(p, route);
    case kCommONET: return as_GetONETHexPath(p, route);
    default: return 0;
  }
}

// The per-message context, shared by the exchange and the completion
// chain; the last of the two frees it. The exchange writes only into the
// context's own buffer; the chain copies into the sender's buffer only
// while the sender still waits.
struct IpsContext {
  std::atomic<int> refs{2};
  std::mutex lock;
  bool completed = false;
  bool cutLoose = false;
  uint8_t reply[kIpsReplyBuffer] = {};
  uint32_t received = 0;  // bytes behind the reply's PCCC header
  uint32_t ioStatus = 0;
  uint32_t failure = 0;  // the completion status of a failed exchange, else 0
  uint8_t* callerReply = nullptr;
  uint32_t* callerLength = nullptr;
  uint32_t capacity = 0;
  uint8_t service = 0;
  uint16_t internal = 0;
  bool connected = false;
  HANDLE event = nullptr;  // the channel's completed event (connected, thread optimisation off)
  CLAParams* params = nullptr;
  const uint8_t* request = nullptr;
  uint32_t requestLength = 0;
  zc::NotifyEntryRef entry;

  void release() {
    if (--refs == 0) delete this;
  }
};

void write_pccc_error(uint8_t* reply, uint32_t* length, uint32_t capacity, uint8_t service) {
  if (capacity < 4) {
    *length = 0;
    return;
  }
  reply[0] = service | kReplyBit;
  reply[1] = 0;
  reply[2] = kGeneralStatusPccc;
  reply[3] = 0;
  *length = 4;
}

int ips_io_callback(QxASYNC* async, uintptr_t context) {
  auto* c = reinterpret_cast<IpsContext*>(context);
  std::unique_lock g(c->lock);
  // The message in flight on the connection is done: the queue may go on.
  struct NextMessage {
    HANDLE event;
    ~NextMessage() {
      if (event) SetEvent(event);
    }
  } next{c->connected && !zc::thread_optimization() ? c->event : nullptr};
  if (c->connected && (as_GetVerbose(c->params) & kVerboseEvents)) {
    LogTextNewLine(
        zc::format("PCCC_io_callback pReceiveData->m_queueEvent number %x set", zq::handle_id(c->event)).c_str());
  }
  const bool abandoned = zc::chain_abandoned();
  if (!c->completed || abandoned) {
    c->cutLoose = true;
    c->entry.reset();
    if (!abandoned) async->status = kAbandonedTimeOut;
    *c->callerLength = 0;
    g.unlock();
    c->release();
    return 0;
  }
  c->entry.reset();
  async->status = 0;
  uint32_t* length = c->callerLength;
  if (c->failure) {
    async->status = c->failure;
    *length = 0;
  } else if (c->ioStatus == 0) {
    const uint32_t total = c->received + kPcccHeader;
    const uint32_t header = as_GetPCCCHeaderSize(c->reply) + 2u;
    if (total < header) {
      // A reply without its frame header: nothing came back.
      async->status = kAbandonedTimeOut;
      *length = 0;
    } else if (total - header > c->capacity) {
      async->status = kInvalidReplyLengths;
      *length = 0;
      LogTextNewLine(
          zc::format("ERROR: soft controller reply of %u bytes does not fit %u bytes", total - header, c->capacity)
              .c_str());
    } else {
      *length = total - header;
      std::memcpy(c->callerReply, c->reply + header, *length);
    }
  } else {
    async->status = c->ioStatus;
    if (packet_log_on()) {
      LogTextNewLine(
          zc::format("PCCC Error %04xh - Telvaro Receive Size is %d bytes", c->ioStatus, static_cast<int>(c->received))
              .c_str());
      if (c->ioStatus >= kPcccStatusBase) {
        LogTextNewLine(zc::format("PCCC Extended Error %04xh - Telvaro Receive Size is %d bytes", c->ioStatus,
                                  static_cast<int>(c->received))
                           .c_str());
      }
      LogTextNewLine(zc::format("ERROR: from Telvaro in PCCCPostReceiveFrag() - iostat = 0x%08x", c->ioStatus).c_str());
    }
    if (c->ioStatus == kSoftTimeOut) {
      *length = 0;
    } else {
      write_pccc_error(c->callerReply, length, c->capacity, c->service);
    }
  }
  if (c->internal == kInternalUnconnectedSend && *length > 0) c->callerReply[0] = c->service | kReplyBit;
  if (QxASADiagnostics* d = zc::process_diagnostics(); d && *length) {
    d->LogReceiveBuffer(c->params, c->callerReply, static_cast<uint16_t>(std::min(*length, kLogLimit)),
                        async->packetId);
  }
  g.unlock();
  c->release();
  return 0;
}

// The exchange's side is done: the chain may run.
void complete(IpsContext* c) {
  zc::NotifyEntryRef entry;
  {
    std::lock_guard g(c->lock);
    c->completed = true;
    if (!c->cutLoose) entry = c->entry;
  }
  zc::signal_notify_entry(entry);
  c->release();
}

// Completes a message that never reached the transport (no callback of the
// channel registered): the sender's chain runs with what the reply holds.
void complete_unsent(QxASYNC* async) {
  if (zc::NotifyEntryRef entry = zc::find_notify_entry(async)) {
    zc::signal_notify_entry(entry);
  } else if (async->event) {
    SetEvent(async->event);
  }
}

}  // namespace

namespace zc {
uint16_t ips_peek_tns() {
  const uint16_t v = g_tns.load();
  return v == 0 ? 2 : static_cast<uint16_t>(v + 1);
}
}  // namespace zc

extern "C" uint32_t IPS_PCCC_MSG(const uint8_t* frame, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                 uint32_t* ioStatus, uint32_t timeOut, uint32_t portOption) {
  if (!frame || length < kPcccHeader || !reply || !replyLength || !ioStatus) return 87;
  const uint32_t capacity = *replyLength;
  *replyLength = 0;
  *ioStatus = 0;
  std::vector<uint8_t> request(softmsg::kPrefix + length, 0);
  std::memcpy(request.data() + softmsg::kPrefix, frame, length);
  uint8_t area[kTransportArea] = {};
  area[softmsg::kOffCommand] = frame[0] | kPcccReplyBit;
  area[softmsg::kOffStatus] = frame[1];
  area[softmsg::kOffTns] = frame[2];
  area[softmsg::kOffTns + 1] = frame[3];
  if (capacity >= 4) std::memset(reply, 0, 4);
  uint32_t got = sizeof area;
  const uint32_t size = static_cast<uint32_t>(request.size());
  uint32_t rc = 0;
  if (portOption == kPortOptionShared) {
    rc = size > 0xFFFF
             ? 87
             : IntrfPacketOutServer(request.data(), static_cast<uint16_t>(size), area, &got, ioStatus, timeOut);
  } else {
    rc = IntrfPacketOutServerPipe(request.data(), size, area, &got, ioStatus, timeOut);
  }
  got = std::min<uint32_t>(got, sizeof area);
  if (got >= softmsg::kHeaderEnd) {
    const uint32_t n = got - static_cast<uint32_t>(softmsg::kHeaderEnd);
    if (n > capacity) {
      if (rc == 0) rc = 234;
    } else {
      std::memcpy(reply, area + softmsg::kHeaderEnd, n);
      *replyLength = n;
    }
  }
  if (got > softmsg::kOffStatus && area[softmsg::kOffStatus] != 0)
    *ioStatus = kPcccStatusBase + area[softmsg::kOffStatus];
  return rc;
}

ASAIPServerChannel::ASAIPServerChannel() = default;

ASAIPServerChannel::~ASAIPServerChannel() {
  if (m_open.load()) Close();
  StopThreads();
  if (m_transport == kPortOptionShared) IntrfSimExit();
  if (m_transport == kPortOptionPipe) IntrfPipeExit();
}

HRESULT ASAIPServerChannel::Create(CLAParams* params, int openFlag) {
  m_params = params;
  const uint16_t option = as_GetPushWheel(m_params);
  uint32_t answer = 0;
  if (option == kPortOptionShared) {
    answer = IntrfSimInit();
    if (answer == 0 || answer == kSoftAlreadyExists) m_transport = option;
  } else if (option == kPortOptionPipe) {
    answer = IntrfPipeInit();
    if (answer == 0 || answer == kSoftAlreadyExists) m_transport = option;
  }
  if (answer != kSoftAlreadyExists && zc::test_mode() != kTestModeSimulation) return kQxENoSoftController;
  HRESULT hr = Init(0);
  if (hr == S_OK && openFlag) {
    const uint32_t multiplier = as_GetTimeOutMultiplier(m_params);
    hr = Open(as_GetMsgTimeOut(m_params), GetMaxMsgSize(kCommDF1, 1), as_GetRequestedPacketInterval(m_params),
              static_cast<uint8_t>(std::min<uint32_t>(multiplier, 0xFF)));
  }
  if (hr != S_OK && hr != kQxECommTimeOut) hr = kQxEChannelCreate;
  return hr;
}

void ASAIPServerChannel::FormatPacket(const uint8_t* request, uint32_t length, std::vector<uint8_t>* frame) {
  uint16_t classId = 0, instance = 0;
  as_GetClassInstanceFromASA(request, static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF)), &classId, &instance);
  const bool forwardOpen = classId == kConnectionManager && request[0] == kForwardOpen;
  const bool forwardClose = classId == kConnectionManager && request[0] == kForwardClose;
  const uint16_t tns = next_tns();
  uint8_t route[kCLAPathBytes] = {};
  const uint16_t routeLength = frame_route(m_params, route);
  const bool connected = m_open.load() && !forwardOpen && !forwardClose;

  frame->clear();
  frame->push_back(connected ? kCommandConnected : kCommandUnconnected);
  frame->push_back(0);
  frame->push_back(static_cast<uint8_t>(tns));
  frame->push_back(static_cast<uint8_t>(tns >> 8));
  frame->push_back(0);  // fragment word
  frame->push_back(0);
  auto append = [&](const uint8_t* p, size_t n) { frame->insert(frame->end(), p, p + n); };
  auto append16 = [&](uint16_t v) {
    frame->push_back(static_cast<uint8_t>(v));
    frame->push_back(static_cast<uint8_t>(v >> 8));
  };
  if (forwardOpen || forwardClose) {
    const uint32_t sizeAt = forwardOpen ? kForwardOpenPathSize : kForwardClosePathSize;
    const uint32_t pathAt = sizeAt + (forwardOpen ? 1 : 2);
    if (routeLength == 0 || length < pathAt) {
      append(request, length);
      return;
    }
    append(request, pathAt);
    append(route, routeLength);
    append(request + pathAt, length - pathAt);
    (*frame)[kFrameHeader + sizeAt] = static_cast<uint8_t>(routeLength / 2 + 2);
    return;
  }
  if (connected) {
    append16(static_cast<uint16_t>(m_connectionId));
    append16(tns);
    append(request, length);
    return;
  }
  if (routeLength == 0) {
    append(request, length);
    return;
  }
  append(kUnconnectedSendWrapper, sizeof kUnconnectedSendWrapper);
  append16(static_cast<uint16_t>(length));
  append(request, length);
  append16(static_cast<uint16_t>(routeLength / 2));
  append(route, routeLength);
}

HRESULT ASAIPServerChannel::SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                        QxASYNC* async) {
  if (!request || !length || !reply || !replyLength || !*replyLength || !async) return E_INVALIDARG;
  const uint32_t largest = GetMaxMsgSize(kCommDF1, 0) + kExtraFrame;
  if (largest > kIpsFrameArea) return E_FAIL;
  const uint32_t timeOut = GetMessageTimeOut(async, m_params);

  uint16_t classId = 0, instance = 0;
  const uint16_t shortLength = static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF));
  as_GetClassInstanceFromASA(request, shortLength, &classId, &instance);
  uint8_t service = request[0];
  uint16_t internal = kInternalUnconnectedSend;
  if (classId) {
    internal = as_GetInternalServiceNumber(classId, request, nullptr);
    if (request[0] == kForwardOpen && classId == kConnectionManager) internal = kInternalForwardOpen;
    if (request[0] == kForwardClose && classId == kConnectionManager) internal = kInternalForwardClose;
  } else if (length > 10) {
    // A request wrapped in an unconnected send already: its own service.
    service = request[10];
  }
  std::vector<uint8_t> frame;
  FormatPacket(request, length, &frame);
  if (classId && frame.size() > 16 && frame[0] == kCommandUnconnected && frame[6] == kUnconnectedSend) {
    uint16_t inner = 0, innerInstance = 0;
    as_GetClassInstanceFromASA(frame.data() + 16, static_cast<uint16_t>(std::min<size_t>(frame.size() - 16, 0xFFFF)),
                               &inner, &innerInstance);
    if (!inner) {
      service = frame[16];
      internal = kInternalUnconnectedSend;
    }
  }

  const bool simulation = zc::test_mode() == kTestModeSimulation;
  if (frame.size() > largest || frame.size() > kIpsFrameArea || simulation) {
    if (frame.size() > largest && packet_log_on()) {
      LogTextNewLine("FATAL ERROR: ASAIPServerChannel::SendReceive()");
      LogTextNewLine(zc::format("             Packet Length is %u bytes", static_cast<uint32_t>(frame.size())).c_str());
      LogTextNewLine(zc::format("             Allocated Buffer Size is %u bytes", largest).c_str());
      LogTextNewLine(zc::format("             Connection Size is %u bytes", as_GetConnectionSize(m_params)).c_str());
    }
    const uint32_t capacity = *replyLength;
    *replyLength = 0;
    if (simulation && capacity >= 4) {
      reply[0] = service | kReplyBit;
      reply[1] = reply[2] = reply[3] = 0;
      *replyLength = 4;
    }
    complete_unsent(async);
    // No callback of this channel runs for it: the queue may go on now.
    if (m_open.load() && !zc::thread_optimization()) SetEvent(completed_event());
    return S_OK;
  }

  auto* c = new (std::nothrow) IpsContext;
  if (!c) return E_OUTOFMEMORY;
  c->callerReply = reply;
  c->callerLength = replyLength;
  c->capacity = *replyLength;
  c->service = service;
  c->internal = internal;
  c->params = m_params;
  c->connected = frame[0] == kCommandConnected;
  c->event = c->connected ? completed_event() : nullptr;
  const HRESULT hr = QxNotifyWhenDone(async, ips_io_callback, reinterpret_cast<uintptr_t>(c), c->connected ? 1 : 0);
  if (hr != S_OK) {
    delete c;
    return hr;
  }
  c->entry = zc::find_notify_entry(async);
  if (QxASADiagnostics* d = zc::process_diagnostics()) {
    const uint32_t header = c->connected ? kConnectedHeader : kFrameHeader;
    const uint32_t cip = static_cast<uint32_t>(frame.size()) - header;
    uint16_t slot = 0;
    d->LogTransmitBuffer(frame.data() + header, static_cast<uint16_t>(std::min(cip, kLogLimit)), &slot);
    async->packetId = slot;
    d->LogGenericMessage(c->connected ? "ASA Connected message: " : "ASA Unconnected message: ", slot, 1);
    c->request = request;
    c->requestLength = length;
  }
  c->reply[0] = frame[0] | kPcccReplyBit;
  c->reply[1] = frame[1];
  c->reply[2] = frame[2];
  c->reply[3] = frame[3];
  uint32_t received = kIpsReplyBuffer - kPcccHeader;
  uint32_t io = 0;
  const uint32_t rc = IPS_PCCC_MSG(frame.data(), static_cast<uint32_t>(frame.size()), c->reply + kPcccHeader, &received,
                                   &io, timeOut, as_GetPushWheel(m_params));
  {
    std::lock_guard g(c->lock);
    c->received = received;
    c->ioStatus = io;
    if (rc != 0 && io == kSoftTimeOut) {
      // The soft controller is gone: the connection is considered lost.
      ClearConnectionId();
    } else if (rc != 0) {
      c->failure = static_cast<uint32_t>(kQxETransportFailed);
      c->ioStatus = 0;
      LogTextNewLine(zc::format("ERROR: ASAIPServerChannel::SendReceive() - transport error %u", rc).c_str());
    }
  }
  if (as_GetVerbose(m_params) & kVerboseEvents) {
    LogTextNewLine(
        zc::format("ASAIPServerChannel::SendReceive() pAsync->event number %x set", zq::handle_id(async->event))
            .c_str());
  }
  complete(c);
  return S_OK;
}

HRESULT ASAIPServerChannel::Exchange(const uint8_t* request, uint32_t length, std::vector<uint8_t>* reply) {
  QxASYNC* async = nullptr;
  if (QxCreateASYNC(&async) != S_OK) return E_FAIL;
  const HANDLE event = async->event;
  reply->assign(kOpenCloseReply, 0);
  uint32_t replyLength = kOpenCloseReply;
  HRESULT hr = SendReceive(request, length, reply->data(), &replyLength, async);
  if (hr == S_OK) {
    const DWORD w = WaitForSingleObject(event, kOpenCloseWaitMs);
    hr = w == WAIT_OBJECT_0 ? S_OK : w == WAIT_TIMEOUT ? kQxECommTimeOut : E_FAIL;
  }
  QxDestroyASYNC(async);
  reply->resize(hr == S_OK ? replyLength : 0);
  return hr;
}

HRESULT ASAIPServerChannel::Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) {
  if (!timeOut || !maxMsgSize || !rpi || multiplier > kMaxTimeOutMultiplier) return E_INVALIDARG;
  if (m_open.load()) return kQxEAlreadyOpen;
  const uint32_t seed = g_seed.fetch_add(1);
  uint8_t fo[kForwardOpenSize] = {};
  std::span<uint8_t> b(fo);
  fo[0] = kForwardOpen;
  bytes::store_bytes(b, 1, kConnectionManagerPath, sizeof kConnectionManagerPath);
  fo[6] = kPriorityTick;
  fo[7] = kTimeOutTicks;
  bytes::store<uint32_t>(b, 8, seed);
  bytes::store<uint32_t>(b, 12, seed + 1);
  bytes::store<uint16_t>(b, 16, static_cast<uint16_t>(seed));
  bytes::store<uint16_t>(b, 18, 1);
  bytes::store<uint32_t>(b, 20, GetCurrentProcessId());
  fo[24] = multiplier;
  bytes::store<uint32_t>(b, 28, rpi);
  bytes::store<uint16_t>(b, 32, kNetworkParameters);
  bytes::store<uint32_t>(b, 34, rpi);
  bytes::store<uint16_t>(b, 38, kNetworkParameters);
  fo[40] = kTransportClass3;
  fo[kForwardOpenPathSize] = sizeof kMessageRouterPath / 2;
  bytes::store_bytes(b, kForwardOpenPathSize + 1, kMessageRouterPath, sizeof kMessageRouterPath);
  // Byte 46 is a pad byte behind the connection path.
  std::vector<uint8_t> reply;
  HRESULT hr = Exchange(fo, sizeof fo, &reply);
  if (hr != S_OK) return hr;
  const uint16_t option = as_GetPushWheel(m_params);
  if ((option == kPortOptionShared || option == kPortOptionPipe) && reply.empty() &&
      zc::test_mode() != kTestModeSimulation)
    return kQxECommTimeOut;
  if (reply.size() < 4 || reply[2] != 0) {
    if (reply.size() >= 6 && reply[2] == 2 && reply[3] >= 1 && bytes::get<uint16_t>(reply, 4) == 2)
      return kQxENoConnection;
    return kQxECommTimeOut;
  }
  uint32_t ot = seed;
  if (reply.size() > 8) ot = bytes::get<uint32_t>(reply, 4);
  if (reply.size() > 20) {
    m_connectionSerial = bytes::get<uint16_t>(reply, 12);
    m_vendorId = bytes::get<uint16_t>(reply, 14);
    m_originatorSerial = bytes::get<uint32_t>(reply, 16);
  } else {
    m_connectionSerial = static_cast<uint16_t>(seed);
    m_vendorId = 1;
    m_originatorSerial = GetCurrentProcessId();
  }
  m_connectionId = ot & 0xFFFF;
  m_open = 1;
  if (StartThreads() != S_OK) {
    VirtualClose();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT ASAIPServerChannel::Close() {
  if (!m_open.load()) return kQxENotOpen;
  uint8_t fc[kForwardCloseSize] = {};
  std::span<uint8_t> b(fc);
  fc[0] = kForwardClose;
  bytes::store_bytes(b, 1, kConnectionManagerPath, sizeof kConnectionManagerPath);
  fc[6] = kPriorityTick;
  fc[7] = kTimeOutTicks;
  bytes::store<uint16_t>(b, 8, m_connectionSerial);
  bytes::store<uint16_t>(b, 10, m_vendorId);
  bytes::store<uint32_t>(b, 12, m_originatorSerial);
  fc[kForwardClosePathSize] = sizeof kMessageRouterPath / 2;
  fc[17] = 0;
  bytes::store_bytes(b, 18, kMessageRouterPath, sizeof kMessageRouterPath);
  // The queue thread ends first: the forward close goes unconnected, on this thread.
  StopThreads();
  ClearConnectionId();
  std::vector<uint8_t> reply;
  HRESULT hr = Exchange(fc, sizeof fc, &reply);
  if (hr == S_OK) {
    const uint16_t option = as_GetPushWheel(m_params);
    if ((option == kPortOptionShared || option == kPortOptionPipe) && reply.empty() &&
        zc::test_mode() != kTestModeSimulation) {
      hr = kQxECommTimeOut;
    } else if (reply.size() < 4 || reply[2] != 0) {
      hr = E_FAIL;
    }
  }
  ClearConnectionId();
  if (packet_log_on()) LogTextNewLine(hr == S_OK ? "Connection closed successfully." : "ERROR CLOSING CONNECTION!");
  return hr;
}

HRESULT ASAIPServerChannel::VirtualClose() {
  if (!m_open.load()) {
    ClearConnectionId();
    return kQxENotOpen;
  }
  StopThreads();
  ClearConnectionId();
  return S_OK;
}

HRESULT ASAIPServerChannel::GetConnectionId(uint32_t* id) {
  if (!id) return E_INVALIDARG;
  if (!m_open.load()) return kQxENoConnection;
  *id = m_connectionId;
  return S_OK;
}

int ASAIPServerChannel::GetValidId() { return m_open.load(); }

HRESULT QxCreateASAIPServerChannel(CLAParams* params, int openFlag, Channel** out) {
  if (!out || (openFlag != 0 && openFlag != 1)) return E_INVALIDARG;
  *out = nullptr;
  auto* c = new (std::nothrow) ASAIPServerChannel;
  if (!c) return E_OUTOFMEMORY;
  const HRESULT hr = c->Create(params, openFlag);
  if (hr != S_OK) {
    delete c;
    return hr;
  }
  *out = c;
  return S_OK;
}
