/*
 * Sends CIP requests through the communication server's asynchronous message call, either
 * unconnected along a routed station address or over a connection the channel opens. SendReceive
 * takes a recycled per-message context, registers post_receive as the first callback of the
 * async's completion chain and hands the request to the server with asa_message_done as its
 * completion. The context is reference counted between those two, and whichever releases last
 * gives it back to the recycler. Open and Close drive the connection through the server and wait
 * on an event that OnConnection sets; connection_callback reaches OnConnection only for channels
 * still in the live set.
 */
#include "comm/messaging/cipchannel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <span>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/kblclient.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/calllog.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"

namespace kbl = zq::kbl;

namespace {

// Diagnostics take 16-bit lengths, so buffers are logged up to this many bytes and a warning is
// added past it.
constexpr uint32_t kLogLimit = 0xFFFF;
// Status values that only the channel itself passes to asa_message_done; post_receive recognises
// them and parses no server reply.
constexpr int32_t kStatusFailedSend = -1;
constexpr int32_t kStatusSimulated = -2;
// A send refused with this return leaves an empty reply; any other refusal gets a
// service-not-supported header.
constexpr int32_t kNoStation = 138;
constexpr uint32_t kCipStatusBit = 0x400;
constexpr uint32_t kConnectionFailureIo = 0x401;
constexpr uint16_t kUnconnectedTimeout = 0x0204;
constexpr uint16_t kLinkAddressNotAvailable = 0x0312;
// Extended status is at most 255 words of two bytes each.
constexpr uint32_t kMaxExtendedBytes = 2 * 255;
constexpr uint32_t kOpenWaitMs = 30000;
constexpr uint32_t kCloseGraceMs = 500;
// Connection states as the callback reports them; OnConnection keeps only opened, failed and
// closed, while WaitOpenClose produces error and timed out itself.
constexpr uint32_t kStateOpened = 1;
constexpr uint32_t kStateError = 2;
constexpr uint32_t kStateFailed = 3;
constexpr uint32_t kStateTimedOut = 4;
constexpr uint32_t kStateClosed = 5;
constexpr uint8_t kConnectionPath[] = {0x02, 0x20, 0x02, 0x24, 0x01};

// Maps states 1 to 12 to their text, for example state 5 to texts[4], "connection successfully
// closed"; any other value gets the fallback text.
const char* state_text(uint32_t state) {
  static const char* const texts[] = {"connection successfully opened",
                                      "error establishing connection",
                                      "connection failed",
                                      "connection timed out",
                                      "connection successfully closed",
                                      "duplicate packet received",
                                      "packet lost",
                                      "ACK received",
                                      "NAK - unspecified type received",
                                      "NAK - Bad Command received",
                                      "NAK - Sequence Error received",
                                      "NAK - Not Enough Memory received"};
  return state >= 1 && state <= 12 ? texts[state - 1] : "unknown - see kbl.h";
}

// Channels alive now: a connection callback reaches only a live channel.
std::mutex& live_lock() {
  static std::mutex m;
  return m;
}
std::set<const void*>& live_channels() {
  static std::set<const void*> s;
  return s;
}

// The live lock is held across OnConnection, so the destructor's erase, which takes the same lock,
// waits for a callback that is running; a context no longer in the set is ignored.
void connection_callback(uint32_t id, void* context, uint32_t state, const uint8_t* data, uint32_t length) {
  std::lock_guard g(live_lock());
  if (!live_channels().count(context)) return;
  static_cast<ASAControlNetChannel*>(context)->OnConnection(id, state, data, length);
}

// The per-message context, shared by the server's completion and the reply
// post-processing; the last of the two frees it.
struct AsaMsgContext {
  // One reference for the server's completion (asa_message_done) and one for post_receive; each
  // releases exactly once.
  std::atomic<int> refs{2};
  std::mutex lock;
  bool completed = false;
  // Set by post_receive when the chain ran before the server completed; the late completion then
  // skips the notify entry and sets the queue signal itself.
  bool cutLoose = false;
  int32_t ioStatus = 0;
  int32_t retval = 0;
  uint8_t* reply = nullptr;         // the sender's buffer
  uint32_t* replyLength = nullptr;  // the sender's length
  // Sized to the reply room less the header; the server writes extended status and data both from
  // its start.
  std::vector<uint8_t> received;    // where the server writes (capacity - 4)
  // In-out: set to the room before the send, then the length the server wrote.
  uint32_t dataLength = 0;          // the server's data length
  uint32_t statusLength = 0;        // the server's extended-status length in bytes
  uint8_t service = 0;
  uint32_t connected = 0;
  // Held only for connected messages with thread optimisation off.
  zc::QueueSignalRef msgCompleted;  // the channel's, while it lives
  CLAParams* params = nullptr;
  zc::NotifyEntryRef entry;

  void release() {
    if (--refs == 0) zc::recycler<AsaMsgContext>().give(this);
  }
  // As new, for the next message (the received buffer keeps its room).
  void reset() {
    refs = 2;
    completed = cutLoose = false;
    ioStatus = retval = 0;
    reply = nullptr;
    replyLength = nullptr;
    dataLength = statusLength = 0;
    service = 0;
    connected = 0;
    msgCompleted.reset();
    params = nullptr;
    entry.reset();
  }
};

// Logs under the log-file lock, then displays the error string after leaving it.
void log_server_error(const char* format, int32_t code) {
  as_EnterLogFileCS();
  LogTextNewLine(zc::format(format, code).c_str());
  as_LeaveLogFileCS();
  QxDisplayKBLErrorString(code);
}

// The communication server's completion (its thread), or the channel's own
// call for a failed or simulated send.
void asa_message_done(void* context, int32_t ioStatus) {
  auto* c = static_cast<AsaMsgContext*>(context);
  zc::NotifyEntryRef entry;
  zc::QueueSignalRef completed;
  {
    std::lock_guard g(c->lock);
    c->completed = true;
    c->ioStatus = ioStatus;
    if (!c->cutLoose) entry = c->entry;
    // A sender that gave up already had its chain run: the queue may go on
    // now that the server is done with the message. Otherwise the reply
    // post-processing lets it go on, so completions keep the queue's order.
    if (c->cutLoose) completed = c->msgCompleted;
  }
  if (completed) completed->Set();
  zc::signal_notify_entry(entry);
  c->release();
}

// Four-byte CIP reply header: service with the reply bit, a zero byte, general status, and
// extended-status size in words.
void write_header(uint8_t* reply, uint8_t service, uint8_t general, uint8_t words) {
  reply[0] = service | zq::cip::kReplyBit;
  reply[1] = 0;
  reply[2] = general;
  reply[3] = words;
}

// The reply post-processing, first callback of the chain.
int post_receive(QxASYNC* async, uintptr_t context) {
  auto* c = reinterpret_cast<AsaMsgContext*>(context);
  std::unique_lock g(c->lock);
  const bool abandoned = zc::chain_abandoned();
  if (!c->completed || abandoned) {
    // The sender gave up (or the message was cut off): nothing of a reply
    // that may still come reaches the sender's buffers.
    c->cutLoose = true;
    c->entry.reset();
    if (!abandoned) async->status = kAbandonedTimeOut;
    *c->replyLength = 0;
    g.unlock();
    c->release();
    return 0;
  }
  const int32_t io = c->ioStatus;
  c->entry.reset();
  // The message in flight on the connection is done (thread optimisation
  // off; with it on, the reply thread lets the queue go on after the chain).
  struct NextMessage {
    zc::QueueSignalRef signal;
    ~NextMessage() {
      if (signal) signal->Set();
    }
  } next{zc::thread_optimization() ? nullptr : c->msgCompleted};
  // The channel's own statuses: a failed send copies the server's return into the async status; a
  // simulated one keeps the header SendReceive already wrote.
  if (io == kStatusFailedSend || io == kStatusSimulated) {
    if (io == kStatusFailedSend) async->status = static_cast<uint32_t>(c->retval);
    g.unlock();
    c->release();
    return 0;
  }
  // The context lock is still held, so the server's writes to received are complete and seen here.
  async->status =
      zc::cip_reply_from_server(io, c->service, c->received.data(), static_cast<uint32_t>(c->received.size()),
                                c->dataLength, c->statusLength, c->reply, c->replyLength);
  if (QxASADiagnostics* d = zc::process_diagnostics(); d && *c->replyLength) {
    const uint32_t n = *c->replyLength;
    d->LogReceiveBuffer(c->params, c->reply, static_cast<uint16_t>(std::min(n, kLogLimit)), async->packetId);
    if (n > kLogLimit) {
      d->LogGenericMessage(
          "WARNING: RECEIVE PACKET TOO LARGE FOR LOGGING MECHANISM.  ONLY THE FIRST 65,535 BYTES LOGGED!", 1);
    }
  }
  g.unlock();
  c->release();
  return 0;
}

// The network's route from the parameter block, chosen by network type.
uint16_t network_route(CLAParams* p, uint8_t* route) {
  if (as_isCommTypeCNET(p)) return as_GetCNETHexPath(p, route);
  if (as_isCommTypeDF1(p)) return as_GetDF1HexPath(p, route);
  if (as_isCommTypeDHP(p)) return as_GetDHPHexPath(p, route);
  if (as_isCommTypeENET(p)) return as_GetENETHexPath(p, route);
  return as_GetONETHexPath(p, route);
}

void network_driver_name(CLAParams* p, char* name) {
  if (as_isCommTypeCNET(p)) return as_GetCNETDriverName(p, name);
  if (as_isCommTypeENET(p)) return as_GetENETDriverName(p, name);
  if (as_isCommTypeDF1(p)) return as_GetDF1DriverName(p, name);
  if (as_isCommTypeDHP(p)) return as_GetDHPDriverName(p, name);
  return as_GetONETDriverName(p, name);
}

}  // namespace

namespace zc {

// io of 0x400 plus a general status is a CIP reply, 0 is success, anything else is the server's
// error. For example io 0x408 with no extended status gives general status 8. With room 506,
// statusLength 4 and dataLength 10 the lengths fit, and the reply is the header, then 4 status
// bytes, then 10 data bytes, with words field 2.
uint32_t cip_reply_from_server(int32_t io, uint8_t service, const uint8_t* received, uint32_t room, uint32_t dataLength,
                               uint32_t statusLength, uint8_t* reply, uint32_t* replyLength) {
  uint32_t status = 0;
  // Despite its name this is a byte count; the header carries it halved.
  const uint32_t words = statusLength;
  const uint32_t data = dataLength;
  // CIP statuses are 0x400 + general status; other values are the server's.
  // The server's "not reachable" (1025) has the form of general status 1,
  // but a CIP connection failure always carries its extended status: 0x401
  // without extended-status words is the server's failure, never a reply.
  const bool cip = (static_cast<uint32_t>(io) & ~0xFFu) == kCipStatusBit &&
                   !(static_cast<uint32_t>(io) == kConnectionFailureIo && statusLength == 0);
  // Extended status must be whole words, at most 510 bytes, with data fitting after it in the
  // room; a plain success may carry none.
  const bool lengths_ok = (cip || io == 0) && words % 2 == 0 && words <= kMaxExtendedBytes && words <= room &&
                          data <= room - words && (cip || words == 0);
  // Both failure paths leave an empty reply: lengths that do not fit give kInvalidReplyLengths, a
  // server error is passed on as the status.
  if (!lengths_ok || (!cip && io != 0)) {
    *replyLength = 0;
    if (!lengths_ok && (cip || io == 0)) {
      status = kInvalidReplyLengths;
      as_EnterLogFileCS();
      LogTextNewLine(nullptr);
      LogTextNewLine(
          zc::format("ERROR: from Telvaro in PostReceive() - reply lengths %u + %u do not fit %u bytes (iostat 0x%08x)",
                     data, words, room, static_cast<uint32_t>(io))
              .c_str());
      as_LeaveLogFileCS();
    } else {
      status = static_cast<uint32_t>(io);
      log_server_error("\nERROR: from Telvaro in PostReceive() - iostat = 0x%08x", io);
    }
  } else {
    const uint8_t general = cip ? static_cast<uint8_t>(io & 0xFF) : 0;
    write_header(reply, service, general, static_cast<uint8_t>(words / 2));
    // Extended status and data sit back to back in received, so one copy places both after the
    // header.
    if (words + data) std::memcpy(reply + zq::cip::kReplyHeaderSize, received, words + data);
    *replyLength = zq::cip::kReplyHeaderSize + words + data;
    // The first extended word decides: an unconnected timeout turns the reply into
    // kAbandonedTimeOut with an empty reply, a link-address failure is only logged.
    if (cip && general == zq::cip::kConnectionFailure && words >= 2) {
      uint16_t extended = 0;
      std::memcpy(&extended, received, sizeof extended);
      as_EnterLogFileCS();
      LogTextNewLine(zc::format("       extended error = 0x%04x", extended).c_str());
      LogTextNewLine("       CIP general - CONNECTION_FAILURE");
      if (extended == kUnconnectedTimeout) {
        LogTextNewLine("          extended - UNCONNECTED_MSG_TIMEOUT");
        *replyLength = 0;
        status = kAbandonedTimeOut;
      } else if (extended == kLinkAddressNotAvailable) {
        LogTextNewLine("          extended - LINK_ADDR_NOT_AVAILABLE");
      }
      as_LeaveLogFileCS();
    }
    // A connection failure that did carry extended words still logs the server error, though a
    // reply was built.
    if (static_cast<uint32_t>(io) == kConnectionFailureIo) {
      log_server_error("\nERROR: from Telvaro in PostReceive() - iostat = 0x%08x", io);
    }
  }
  return status;
}

}  // namespace zc

// The event auto-resets; the channel joins the live set before any open can make the callback
// reach it.
ASAControlNetChannel::ASAControlNetChannel() {
  m_openCloseEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::lock_guard g(live_lock());
  live_channels().insert(this);
}

// Stops the threads and leaves the live set before the server is released and the event closed, so
// no callback can use the event after it is gone.
ASAControlNetChannel::~ASAControlNetChannel() {
  if (m_open.load()) Close();
  StopThreads();
  {
    std::lock_guard g(live_lock());
    live_channels().erase(this);
  }
  if (m_kblReference) KBL_UNINIT(0);
  if (m_openCloseEvent) CloseHandle(m_openCloseEvent);
}

// The server is initialised only outside simulation, and m_kblReference records it so the
// destructor releases it. A multiplier above 255 is clamped, for example 300 becomes 255.
HRESULT ASAControlNetChannel::Create(CLAParams* params, int openFlag) {
  m_params = params;
  HRESULT hr = Init(1);
  if (hr != S_OK) return hr;
  if (zc::test_mode() != kTestModeSimulation) {
    hr = QxASA_KBL_INIT_OZT(1, 1, 0);
    if (hr != S_OK) return hr;
    m_kblReference = true;
  }
  char name[kCLADriverNameSize] = "";
  network_driver_name(m_params, name);
  hr = OpenTelvaroDriver(name);
  if (hr != S_OK) return hr;
  if (openFlag) {
    const uint32_t multiplier = as_GetTimeOutMultiplier(m_params);
    hr = Open(as_GetMsgTimeOut(m_params), GetMaxMsgSize(as_GetCommType(m_params), 1),
              as_GetRequestedPacketInterval(m_params), static_cast<uint8_t>(std::min<uint32_t>(multiplier, 0xFF)));
  }
  return hr;
}

// Connected messages address the connection by driver and id. Unconnected ones copy a topology
// target's block when present, otherwise build a route; false when the route does not fit after
// the path offset.
bool ASAControlNetChannel::FillStationAddress(uint8_t* block, bool connected) {
  std::memset(block, 0, kbl::kDtsaSize);
  std::span<uint8_t> b(block, kbl::kDtsaSize);
  if (connected) {
    zq::bytes::store<uint32_t>(b, kbl::kDtsaOffKind, kbl::kDtsaKindConnection);
    zq::bytes::store<uint32_t>(b, kbl::kDtsaOffDriver, m_driverID);
    zq::bytes::store<uint32_t>(b, kbl::kDtsaOffConnection, m_connectionId);
    return true;
  }
  if (m_dtsa) {
    // A topology target's own station-address block.
    std::memcpy(block, m_dtsa, kbl::kDtsaSize);
    return true;
  }
  uint8_t route[kCLAPathBytes] = {};
  const uint16_t length = network_route(m_params, route);
  if (length > kbl::kDtsaSize - kbl::kDtsaOffPath) return false;
  zq::bytes::store<uint32_t>(b, kbl::kDtsaOffKind, kbl::kDtsaKindRoute);
  zq::bytes::store<uint32_t>(b, kbl::kDtsaOffDriver, m_driverID);
  zq::bytes::store<uint16_t>(b, kbl::kDtsaOffControl, 0);
  zq::bytes::store<uint32_t>(b, kbl::kDtsaOffPathLength, length);
  zq::bytes::store_bytes(b, kbl::kDtsaOffPath, route, length);
  return true;
}

HRESULT ASAControlNetChannel::SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply,
                                          uint32_t* replyLength, QxASYNC* async) {
  // The reply's room must hold its header before anything is taken from it,
  // and the request its service and whole path.
  if (!request || !length || !reply || !replyLength || !async || *replyLength < zq::cip::kReplyHeaderSize)
    return E_INVALIDARG;
  // Byte 0 is the service, byte 1 the path size in words. For example request[1] = 3 puts data at
  // byte 8; a length of 8 then sends no data.
  if (length < 2 || 2u + 2u * request[1] > length) return E_INVALIDARG;
  const bool connected = GetValidId() != 0;
  uint8_t block[kbl::kDtsaSize];
  if (!FillStationAddress(block, connected)) return E_INVALIDARG;

  auto* c = zc::recycler<AsaMsgContext>().take();
  if (!c) return E_OUTOFMEMORY;
  c->reply = reply;
  c->replyLength = replyLength;
  c->params = m_params;
  c->service = request[0];
  c->connected = connected ? 1 : 0;
  // Only these contexts carry the queue signal; post_receive sets it when the chain runs.
  if (connected && !zc::thread_optimization()) c->msgCompleted = completed_signal();
  try {
    c->received.assign(*replyLength - zq::cip::kReplyHeaderSize, 0);
  } catch (const std::bad_alloc&) {
    zc::recycler<AsaMsgContext>().give(c);
    return E_OUTOFMEMORY;
  }
  // post_receive becomes the first callback of the chain; the context is handed back at once if
  // registering fails.
  const HRESULT hr = QxNotifyWhenDone(async, post_receive, reinterpret_cast<uintptr_t>(c), connected ? 1 : 0);
  if (hr != S_OK) {
    zc::recycler<AsaMsgContext>().give(c);
    return hr;
  }
  c->entry = zc::find_notify_entry(async);
  const uint32_t timeOut = GetMessageTimeOut(async, m_params);

  const bool simulation = zc::test_mode() == kTestModeSimulation;
  if (QxASADiagnostics* d = zc::process_diagnostics(); d && !simulation) {
    uint16_t slot = 0;
    d->LogTransmitBuffer(request, static_cast<uint16_t>(std::min(length, kLogLimit)), &slot);
    async->packetId = slot;
    char header[64] = "ASA Unconnected message: ";
    if (connected) snprintf(header, sizeof header, "ASA Connected message:   Connection ID %08x    ", m_connectionId);
    d->LogGenericMessage(header, slot, 1);
    if (length > kLogLimit) {
      d->LogGenericMessage(
          "WARNING: TRANSMIT PACKET TOO LARGE FOR LOGGING MECHANISM.  ONLY THE FIRST 65,535 BYTES LOGGED!", 1);
    }
  }

  const uint8_t service = request[0];
  const uint8_t* path = request + 1;
  const uint32_t dataAt = 2u + 2u * request[1];
  const uint8_t* data = dataAt < length ? request + dataAt : nullptr;
  const uint32_t dataLength = length - dataAt;
  // Both lengths start as the whole room, since status and data share received.
  c->dataLength = c->statusLength = static_cast<uint32_t>(c->received.size());

  // A simulated send writes an empty success reply and completes at once with the sentinel, which
  // drops the server's reference.
  if (simulation) {
    write_header(reply, service, 0, 0);
    *replyLength = zq::cip::kReplyHeaderSize;
    asa_message_done(c, kStatusSimulated);
    return S_OK;
  }
  // The server's reference to the context is given back by its completion.
  const int32_t rc = KBL_ASA_MSG_CB(block, service, path, data, dataLength, c->received.data(), &c->dataLength,
                                    c->received.data(), &c->statusLength, timeOut, asa_message_done, c);
  if (zc::call_log_exists()) {
    zc::call_log_station_address(block, kbl::kDtsaUsedSize,
                                 zc::format("KBL_ASA_MSG_CB(%%s, SCN 0x%02x)", service).c_str(), rc, -1);
  }
  // The server refused the message, so it will never call the completion; the channel calls it
  // itself to drop the server's reference. retval is stored under the lock because post_receive
  // reads it under the lock.
  if (rc != 0) {
    log_server_error("ERROR: from Telvaro KBL_ASA_MSG_CB() - retval=%d", rc);
    if (rc != kNoStation) {
      write_header(reply, service, zq::cip::kServiceNotSupported, 0);
      *replyLength = zq::cip::kReplyHeaderSize;
    } else {
      *replyLength = 0;
    }
    {
      std::lock_guard g(c->lock);
      c->retval = rc;
    }
    asa_message_done(c, kStatusFailedSend);
  }
  // S_OK even after a refused send: the failure reaches the sender through the async status in the
  // chain.
  return S_OK;
}

// Data longer than the stored buffer is truncated; the event is set only after the lock is
// released.
void ASAControlNetChannel::OnConnection(uint32_t id, uint32_t state, const uint8_t* data, uint32_t length) {
  if (state != kStateOpened && state != kStateFailed && state != kStateClosed) return;
  {
    std::lock_guard g(m_connLock);
    m_conn.connectionId = id;
    m_conn.state = state;
    m_conn.dataLength = std::min<uint32_t>(length, sizeof m_conn.data);
    if (data && m_conn.dataLength) std::memcpy(m_conn.data, data, m_conn.dataLength);
  }
  SetEvent(m_openCloseEvent);
}

// The wait's result picks the state: signalled gives the callback's state, timeout kStateTimedOut,
// any other result kStateError; the call itself always returns S_OK.
HRESULT ASAControlNetChannel::WaitOpenClose(uint32_t ms, uint32_t* state) {
  const DWORD w = WaitForSingleObject(m_openCloseEvent, ms);
  std::lock_guard g(m_connLock);
  *state = w == WAIT_OBJECT_0 ? m_conn.state : w == WAIT_TIMEOUT ? kStateTimedOut : kStateError;
  return S_OK;
}

// A failed open that carried no data, so no extended status.
bool ASAControlNetChannel::OpenLostWithTheLink() {
  std::lock_guard g(m_connLock);
  return m_conn.state == kStateFailed && m_conn.dataLength == 0;
}

// Both direction records get the same size and interval. At most two attempts are made; the second
// is sent only when the first failed with the link lost.
HRESULT ASAControlNetChannel::Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) {
  if (!timeOut || !maxMsgSize || !rpi || multiplier > kMaxTimeOutMultiplier) return E_INVALIDARG;
  if (m_open.load()) return kQxEAlreadyOpen;
  uint8_t block[kbl::kDtsaSize];
  if (!FillStationAddress(block, false)) return E_INVALIDARG;
  uint8_t params[kbl::kOpenParamsSize] = {};
  std::span<uint8_t> p(params);
  zq::bytes::store<uint32_t>(p, 0, 256);
  params[4] = 1;
  params[5] = 2;
  params[6] = 3;
  params[kbl::kOpenOffMultiplier] = multiplier;
  for (size_t rec : {kbl::kOpenOffOtoT, kbl::kOpenOffTtoO}) {
    zq::bytes::store<uint16_t>(p, rec, 2);
    params[rec + 2] = 1;
    zq::bytes::store<uint16_t>(p, rec + kbl::kOpenRecOffSize, maxMsgSize);
    zq::bytes::store<uint32_t>(p, rec + kbl::kOpenRecOffRpi, rpi);
  }
  uint32_t state = 0;
  for (int attempt = 1;; ++attempt) {
    // Clearing the event and the stored state first keeps a signal or state from an earlier
    // attempt from ending this wait.
    ResetEvent(m_openCloseEvent);
    {
      std::lock_guard g(m_connLock);
      m_conn.state = 0;
      m_conn.dataLength = 0;
    }
    uint32_t id = 0;
    if (zc::test_mode() == kTestModeSimulation) {
      OnConnection(kSimulatedConnectionId, kStateOpened, nullptr, 0);
    } else {
      const int32_t rc = KBL_ASA_OPEN(block, kConnectionPath, &id, this, params, 0, connection_callback, timeOut);
      if (rc != 0) {
        as_EnterLogFileCS();
        LogTextNewLine(zc::format("ERROR: from Telvaro KBL_ASA_OPEN() - %08x", rc).c_str());
        as_LeaveLogFileCS();
        if (rc > 12) QxDisplayKBLErrorString(rc);
        return kQxEOpenCallFailed;
      }
    }
    WaitOpenClose(kOpenWaitMs, &state);
    // A device that refuses the open states why (extended status); a failure
    // without any is the open lost with the link to the device, not a
    // refusal: it is sent once more, at the same size, on a new link.
    if (state != kStateFailed || attempt > 1 || !OpenLostWithTheLink()) break;
    as_EnterLogFileCS();
    LogTextNewLine("INFO: KBL_ASA_OPEN() lost with the link to the device - opening again");
    as_LeaveLogFileCS();
  }
  if (state != kStateOpened) {
    as_EnterLogFileCS();
    LogTextNewLine(zc::format("ERROR: from Telvaro KBL_ASA_OPEN() after wait - %08x", state).c_str());
    LogTextNewLine(zc::format("       state is %08x  %s", state, state_text(state)).c_str());
    as_LeaveLogFileCS();
    return kQxENotOpen;
  }
  {
    std::lock_guard g(m_connLock);
    // The id is the one the callback reported, not the open call's out parameter.
    m_connectionId = m_conn.connectionId;
  }
  // The open flag is set before the threads start; if they fail to start, VirtualClose stops them
  // and clears the connection id.
  m_open = 1;
  if (StartThreads() != S_OK) {
    VirtualClose();
    return E_FAIL;
  }
  return S_OK;
}

// A failed close call skips the wait; the threads are stopped and the id cleared in every case,
// and the result reports the first failure.
HRESULT ASAControlNetChannel::Close() {
  if (!m_open.load()) return kQxENotOpen;
  const uint32_t t = as_GetMsgTimeOut(m_params);
  HRESULT hr = S_OK;
  bool wait = true;
  if (zc::test_mode() == kTestModeSimulation) {
    OnConnection(m_connectionId, kStateClosed, nullptr, 0);
  } else if (const int32_t rc = KBL_ASA_CLOSE(m_connectionId, t); rc != 0) {
    as_EnterLogFileCS();
    LogTextNewLine(zc::format("ERROR: from Telvaro KBL_ASA_CLOSE() - %08x", rc).c_str());
    as_LeaveLogFileCS();
    hr = kQxECloseCallFailed;
    wait = false;
  }
  if (wait) {
    uint32_t state = 0;
    WaitOpenClose(t + kCloseGraceMs, &state);
    if (state != kStateClosed && state != 0) {
      uint16_t extended = 0;
      {
        std::lock_guard g(m_connLock);
        // The first extended word comes from the callback's data, when it has at least two bytes.
        if (m_conn.dataLength >= 2) std::memcpy(&extended, m_conn.data, sizeof extended);
      }
      as_EnterLogFileCS();
      LogTextNewLine(zc::format("ERROR: from Telvaro KBL_ASA_CLOSE() after wait - %08x", state).c_str());
      LogTextNewLine(zc::format("       Extended Error - %04x", extended).c_str());
      LogTextNewLine(zc::format("       state is %08x  %s", state, state_text(state)).c_str());
      as_LeaveLogFileCS();
      hr = kQxECloseFailed;
    }
  }
  StopThreads();
  ClearConnectionId();
  return hr;
}

// Drops the channel's side only, with no call to the server.
HRESULT ASAControlNetChannel::VirtualClose() {
  if (!m_open.load()) {
    ClearConnectionId();
    return kQxENotOpen;
  }
  StopThreads();
  ClearConnectionId();
  return S_OK;
}

HRESULT ASAControlNetChannel::GetConnectionId(uint32_t* id) {
  if (!id) return E_INVALIDARG;
  if (!m_open.load()) return kQxENoConnection;
  *id = m_connectionId;
  return S_OK;
}

// A channel counts as connected exactly while it is open, which is what SendReceive checks.
int ASAControlNetChannel::GetValidId() { return m_open.load(); }

// The event handle is handed out too; data is copied up to the smaller of its length and the
// output's room.
HRESULT ASAControlNetChannel::GetConnectionStruct(QxCONNECTION* out) {
  if (!out) return E_INVALIDARG;
  std::lock_guard g(m_connLock);
  out->event = m_openCloseEvent;
  out->connectionId = m_conn.connectionId;
  out->state = m_conn.state;
  out->dataLength = m_conn.dataLength;
  std::memcpy(out->data, m_conn.data, std::min<uint32_t>(m_conn.dataLength, sizeof out->data));
  return S_OK;
}

HRESULT ASAControlNetChannel::SetConnectionStruct(QxCONNECTION in) {
  std::lock_guard g(m_connLock);
  m_conn.connectionId = in.connectionId;
  m_conn.state = in.state;
  // A length above the stored buffer is clamped, for example to sizeof m_conn.data.
  m_conn.dataLength = std::min<uint32_t>(in.dataLength, sizeof m_conn.data);
  std::memcpy(m_conn.data, in.data, m_conn.dataLength);
  return S_OK;
}

// *out stays null on every failure; a channel whose Create fails is deleted, and its destructor
// undoes what Create had done.
HRESULT QxCreateASAControlNetChannel(CLAParams* params, int openFlag, Channel** out) {
  if (!out || (openFlag != 0 && openFlag != 1)) return E_INVALIDARG;
  *out = nullptr;
  auto* c = new (std::nothrow) ASAControlNetChannel;
  if (!c) return E_OUTOFMEMORY;
  const HRESULT hr = c->Create(params, openFlag);
  if (hr != S_OK) {
    delete c;
    return hr;
  }
  *out = c;
  return S_OK;
}
