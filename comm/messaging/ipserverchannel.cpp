/*
 * Sends PCCC frames to a soft controller over a pipe or shared-memory transport and hands the
 * reply to the message's completion chain. SendReceive prepares the frame with the fragment
 * channel's helpers, allocates an IpsContext, registers ips_io_callback on the async, then calls
 * IPS_PCCC_MSG synchronously and records its outcome in the context under the context's lock.
 * complete then marks the exchange done and wakes the chain, whose callback turns the raw reply
 * into the sender's reply and status. The context carries two references: complete drops one and
 * the callback drops the other, so whichever runs last frees it.
 */
#include "comm/messaging/ipserverchannel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/ioipath.h"
#include "comm/core/servicetable.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/cipchannel.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/softctl.h"
#include "formats/bytes.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"

namespace {

namespace pc = zc::pccc;
namespace sm = zq::softctl::msg;

// Bit of as_GetVerbose's value that turns on the event-number log lines in SendReceive and the
// callback.
constexpr uint16_t kVerboseEvents = 0x40;
// Cap on logged lengths, because the diagnostics calls take a 16-bit length.
constexpr uint32_t kLogLimit = 0xFFFF;
// Added to the reply's PCCC status byte to form the I/O status, so status 0x10 becomes 0x210. The
// callback also logs an extended error line for any I/O status at or above it.
constexpr uint32_t kPcccStatusBase = 0x200;
// Size of the stack area that receives the transport's reply; a larger reported length is clamped
// to it.
constexpr uint32_t kTransportArea = 2048;
constexpr uint32_t kBadArgument = 87;
constexpr uint32_t kReplyTooLong = 234;

// Packet logging follows the presence of the process diagnostics object, with no separate switch.
bool packet_log_on() { return zc::process_diagnostics() != nullptr; }

// The per-message context, shared by the exchange and the completion
// chain; the last of the two frees it. The exchange writes only into the
// context's own buffer; the chain copies into the sender's buffer only
// while the sender still waits.
struct IpsContext {
  // One reference for the exchange, released in complete, and one for the chain, released in
  // ips_io_callback. SendReceive deletes the context directly only if registration fails, before
  // either side holds it.
  std::atomic<int> refs{2};
  // Guards completed, cutLoose, entry and the result fields between the sending thread and the
  // chain's callback.
  std::mutex lock;
  // Set by complete once received, ioStatus and failure are final; only then does the callback
  // copy anything to the sender.
  bool completed = false;
  // Set by the callback when it gave up first, so complete does not signal an entry that is no
  // longer waited on.
  bool cutLoose = false;
  // The transport writes here rather than into the sender's buffer, so a sender that stopped
  // waiting never has its buffer written by the exchange. SendReceive seeds the first four bytes
  // with the PCCC header.
  uint8_t reply[kIpsReplyBuffer] = {};
  uint32_t received = 0;  // bytes behind the reply's PCCC header
  uint32_t ioStatus = 0;
  uint32_t failure = 0;  // the completion status of a failed exchange, else 0
  uint8_t* callerReply = nullptr;
  uint32_t* callerLength = nullptr;
  // The sender's *replyLength at send time; the callback refuses replies longer than this.
  uint32_t capacity = 0;
  // The request's CIP service, used for the error reply and for the unconnected-send reply byte.
  uint8_t service = 0;
  uint16_t internal = 0;
  bool connected = false;
  HANDLE event = nullptr;  // the channel's completed event (connected, thread optimisation off)
  CLAParams* params = nullptr;
  // Recorded only when diagnostics are on.
  const uint8_t* request = nullptr;
  uint32_t requestLength = 0;
  zc::NotifyEntryRef entry;

  void release() {
    if (--refs == 0) delete this;
  }
};

// First callback of the async's completion chain. It holds the context lock throughout and turns
// the context's reply into the sender's reply and async status, or gives up when the exchange has
// not finished or the chain was abandoned.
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
  // Not yet completed means the sender stopped waiting first: the reply length is zeroed and
  // nothing is copied. An abandoned chain keeps its own status; otherwise the status becomes
  // kAbandonedTimeOut.
  const bool abandoned = zc::chain_abandoned();
  if (!c->completed || abandoned) {
    c->cutLoose = true;
    c->entry.reset();
    if (!abandoned) async->status = kAbandonedTimeOut;
    *c->callerLength = 0;
    // Unlocked before release(), because release() may delete the context and its mutex with it.
    g.unlock();
    c->release();
    return 0;
  }
  c->entry.reset();
  async->status = 0;
  uint32_t* length = c->callerLength;
  // A transport error recorded by SendReceive: its status and an empty reply.
  if (c->failure) {
    async->status = c->failure;
    *length = 0;
  } else if (c->ioStatus == 0) {
    // received counts only the bytes behind the PCCC header, so the header size is added back. The
    // sender gets what lies past the frame header; for example, a total of 24 with a header of 8
    // gives 16 bytes.
    const uint32_t total = c->received + pc::kHeaderSize;
    const uint32_t header = as_GetPCCCHeaderSize(c->reply) + pc::kFragmentWordSize;
    // A reply shorter than its frame header is treated as if nothing came back.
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
    // A nonzero I/O status from the transport, such as 0x200 plus a PCCC status byte.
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
    // A soft time-out leaves the reply empty; any other status has write_error_reply build an
    // error reply in the sender's buffer, within its capacity.
    if (c->ioStatus == kSoftTimeOut) {
      *length = 0;
    } else {
      *length = pc::write_error_reply(c->callerReply, c->capacity, c->service);
    }
  }
  // For an unconnected send, the first reply byte becomes the request's service with the CIP reply
  // bit.
  if (c->internal == pc::kInternalUnconnectedSend && *length > 0) c->callerReply[0] = c->service | pc::kCipReplyBit;
  // Logged under the packet id that SendReceive got from transmit logging.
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
  // The entry is copied under the lock and signalled after the lock is dropped, so the lock is not
  // held while the chain is woken.
  zc::NotifyEntryRef entry;
  {
    std::lock_guard g(c->lock);
    c->completed = true;
    // When cutLoose is set, the callback has already run and given up, so there is nothing left to
    // signal.
    if (!c->cutLoose) entry = c->entry;
  }
  zc::signal_notify_entry(entry);
  c->release();
}

// Completes a message that never reached the transport (no callback of the
// channel registered): the sender's chain runs with what the reply holds.
void complete_unsent(QxASYNC* async) {
  // Uses the async's notify entry when one is registered, else its own event.
  if (zc::NotifyEntryRef entry = zc::find_notify_entry(async)) {
    zc::signal_notify_entry(entry);
  } else if (async->event) {
    SetEvent(async->event);
  }
}

}  // namespace

// Wraps a PCCC frame in the soft-controller prefix, sends it over the transport chosen by
// portOption, and copies the reply that follows the prefix's header into reply.
extern "C" uint32_t IPS_PCCC_MSG(const uint8_t* frame, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                 uint32_t* ioStatus, uint32_t timeOut, uint32_t portOption) {
  if (!frame || length < pc::kHeaderSize || !reply || !replyLength || !ioStatus) return kBadArgument;
  // replyLength carries the capacity in and the copied length out; after the argument check both
  // outputs start at zero.
  const uint32_t capacity = *replyLength;
  *replyLength = 0;
  *ioStatus = 0;
  // kPrefix zero bytes go in front of the frame.
  std::vector<uint8_t> request(sm::kPrefix + length, 0);
  std::memcpy(request.data() + sm::kPrefix, frame, length);
  // Seeded with the reply's header (command with reply bit, status, transaction number), so a
  // transport that writes fewer bytes still leaves a header that matches the request.
  uint8_t area[kTransportArea] = {};
  area[sm::kOffCommand] = frame[0] | pc::kReplyBit;
  area[sm::kOffStatus] = frame[1];
  area[sm::kOffTns] = frame[2];
  area[sm::kOffTns + 1] = frame[3];
  if (capacity >= 4) std::memset(reply, 0, 4);
  // In: the room in area. Out: the bytes the transport wrote.
  uint32_t got = sizeof area;
  const uint32_t size = static_cast<uint32_t>(request.size());
  uint32_t rc = 0;
  // The shared-memory call takes a 16-bit length, so a larger request is refused without being
  // sent. The pipe call takes the full length.
  if (portOption == kPortOptionShared) {
    rc = size > 0xFFFF
             ? kBadArgument
             : IntrfPacketOutServer(request.data(), static_cast<uint16_t>(size), area, &got, ioStatus, timeOut);
  } else {
    rc = IntrfPacketOutServerPipe(request.data(), size, area, &got, ioStatus, timeOut);
  }
  got = std::min<uint32_t>(got, sizeof area);
  if (got >= sm::kHeaderEnd) {
    const uint32_t n = got - static_cast<uint32_t>(sm::kHeaderEnd);
    // An oversized reply copies nothing and leaves *replyLength 0; kReplyTooLong replaces only a
    // zero transport code.
    if (n > capacity) {
      if (rc == 0) rc = kReplyTooLong;
    } else {
      std::memcpy(reply, area + sm::kHeaderEnd, n);
      *replyLength = n;
    }
  }
  // A nonzero PCCC status in the reply overrides the transport's I/O status, for example 0x10
  // becomes 0x210.
  if (got > sm::kOffStatus && area[sm::kOffStatus] != 0) *ioStatus = kPcccStatusBase + area[sm::kOffStatus];
  return rc;
}

ASAIPServerChannel::ASAIPServerChannel() = default;

// m_transport is set only when Create's transport init succeeded or reported kSoftAlreadyExists,
// so only that transport is shut down.
ASAIPServerChannel::~ASAIPServerChannel() {
  if (m_open.load()) Close();
  StopThreads();
  if (m_transport == kPortOptionShared) IntrfSimExit();
  if (m_transport == kPortOptionPipe) IntrfPipeExit();
}

// The port option comes from as_GetPushWheel. Init runs only when the transport answered
// kSoftAlreadyExists or the process is in simulation test mode; in any other case Create returns
// kQxENoSoftController.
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
    // The time-out multiplier is clamped to 255 to fit its byte.
    hr = Open(as_GetMsgTimeOut(m_params), GetMaxMsgSize(kCommDF1, 1), as_GetRequestedPacketInterval(m_params),
              static_cast<uint8_t>(std::min<uint32_t>(multiplier, 0xFF)));
  }
  // Every failure except a communication time-out is reported as kQxEConnectFailed.
  if (hr != S_OK && hr != kQxECommTimeOut) hr = kQxEConnectFailed;
  return hr;
}

HRESULT ASAIPServerChannel::SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                        QxASYNC* async) {
  if (!request || !length || !reply || !replyLength || !*replyLength || !async) return E_INVALIDARG;
  PcccFrame f;
  if (const HRESULT hr = LargestFrame(&f.largest); hr != S_OK) return hr;
  const uint32_t timeOut = GetMessageTimeOut(async, m_params);
  PrepareFrame(request, length, &f);
  // A frame answered locally never reaches the transport, so the chain is woken here instead of
  // through ips_io_callback.
  if (AnswerWithoutSending(f, "FATAL ERROR: ASAIPServerChannel::SendReceive()", reply, replyLength)) {
    complete_unsent(async);
    // No callback of this channel runs for it: the queue may go on now.
    if (m_open.load() && !zc::thread_optimization()) SetEvent(completed_event());
    return S_OK;
  }
  const uint8_t* frame = f.bytes.data();

  auto* c = new (std::nothrow) IpsContext;
  if (!c) return E_OUTOFMEMORY;
  c->callerReply = reply;
  c->callerLength = replyLength;
  c->capacity = *replyLength;
  c->service = f.service;
  c->internal = f.internal;
  c->params = m_params;
  // Only connected messages carry the channel's completed event, which lets the next queued
  // message go.
  c->connected = frame[0] == pc::kCmdConnected;
  c->event = c->connected ? completed_event() : nullptr;
  const HRESULT hr = QxNotifyWhenDone(async, ips_io_callback, reinterpret_cast<uintptr_t>(c), c->connected ? 1 : 0);
  if (hr != S_OK) {
    delete c;
    return hr;
  }
  // Looked up after registration; complete signals it unless the callback has already cut loose.
  c->entry = zc::find_notify_entry(async);
  // The CIP part past f.header is logged, and its slot becomes the async's packetId so the
  // callback can log the reply under the same id.
  if (QxASADiagnostics* d = zc::process_diagnostics()) {
    const uint32_t cip = f.length - f.header;
    uint16_t slot = 0;
    d->LogTransmitBuffer(frame + f.header, static_cast<uint16_t>(std::min(cip, kLogLimit)), &slot);
    async->packetId = slot;
    d->LogGenericMessage(c->connected ? "ASA Connected message: " : "ASA Unconnected message: ", slot, 1);
    c->request = request;
    c->requestLength = length;
  }
  c->reply[0] = frame[0] | pc::kReplyBit;
  c->reply[1] = frame[1];
  c->reply[2] = frame[2];
  c->reply[3] = frame[3];
  // In: the room behind the PCCC header. Out: the bytes received there.
  uint32_t received = kIpsReplyBuffer - pc::kHeaderSize;
  uint32_t io = 0;
  const uint32_t rc =
      IPS_PCCC_MSG(frame, f.length, c->reply + pc::kHeaderSize, &received, &io, timeOut, as_GetPushWheel(m_params));
  {
    std::lock_guard g(c->lock);
    c->received = received;
    c->ioStatus = io;
    // A soft time-out keeps its I/O status, so the callback reports kSoftTimeOut with an empty
    // reply and the next request goes unconnected.
    if (rc != 0 && io == kSoftTimeOut) {
      // The soft controller is gone: the connection is considered lost.
      ClearConnectionId();
    } else if (rc != 0) {
      c->failure = static_cast<uint32_t>(kQxESendFailed);
      c->ioStatus = 0;
      LogTextNewLine(zc::format("ERROR: ASAIPServerChannel::SendReceive() - transport error %u", rc).c_str());
    }
  }
  if (as_GetVerbose(m_params) & kVerboseEvents) {
    LogTextNewLine(
        zc::format("ASAIPServerChannel::SendReceive() pAsync->event number %x set", zq::handle_id(async->event))
            .c_str());
  }
  // The context may be freed inside complete, so it is not touched afterwards. SendReceive returns
  // S_OK here, and failures reach the sender through the chain.
  complete(c);
  return S_OK;
}

HRESULT QxCreateASAIPServerChannel(CLAParams* params, int openFlag, Channel** out) {
  // Any openFlag other than 0 or 1 is refused before anything is allocated.
  if (!out || (openFlag != 0 && openFlag != 1)) return E_INVALIDARG;
  *out = nullptr;
  auto* c = new (std::nothrow) ASAIPServerChannel;
  if (!c) return E_OUTOFMEMORY;
  const HRESULT hr = c->Create(params, openFlag);
  if (hr != S_OK) {
    // A channel whose Create failed is deleted here, and *out stays null.
    delete c;
    return hr;
  }
  *out = c;
  return S_OK;
}
