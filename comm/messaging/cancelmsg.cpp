/*
 * Sends unconnected topology messages through a fixed table of process-wide slots, so a waiting
 * caller can be released while the communication server still owns the slot's reply areas.
 * navlin_cancellable_send takes a slot, registers slot_post_receive on the completion object and
 * hands the message to KBL_ASA_MSG_CB with server_done as the server's completion; a cancellation
 * thread may also wait on the ping record's cancel event. A slot is freed only once the caller's
 * chain ran and the server is no longer pending. Each free bumps the slot's generation, so a stale
 * context word no longer resolves. Slot fields are written under the recursive static lock, and
 * notify entries are signalled only after it is left.
 */
#include "comm/messaging/cancelmsg.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/kblclient.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/calllog.h"
#include "comm/messaging/cipchannel.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/pingdata.h"
#include "formats/bytes.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"

namespace kbl = zq::kbl;

namespace {

// The CIP reply header in front of the data; the room given to the server is the caller's reply
// length minus these 4 bytes.
constexpr uint32_t kReplyHeader = 4;
// Packet-log lengths are 16-bit, so logged buffers are cut to this many bytes.
constexpr uint32_t kLogLimit = 0xFFFF;
// Marks a slot with no packet-log entry; purge does nothing for it.
constexpr uint16_t kNoPacketLogSlot = 0xBAD;
// A refused send with this server code leaves the caller an empty reply instead of the 4-byte
// error header.
constexpr int32_t kNoStation = 138;
constexpr uint8_t kReplyBit = 0x80;
constexpr uint8_t kServiceNotSupported = 8;
constexpr uint32_t kConnectionFailureIo = 0x401;
constexpr uint32_t kCipStatusBit = 0x400;
// Extended statuses that a connection failure reports as kCipStatusBit plus the code, e.g. 0x0204
// gives 0x0604.
constexpr uint16_t kMappedExtended[] = {0x0204, 0x0205, 0x0318};
constexpr int kCancelLooks = 5;
constexpr uint32_t kCancelLookMs = 10;
// A context word holds the slot index in its low 4 bits and the slot's generation above them.
constexpr uint32_t kSlotBits = 4;  // slot numbers below 16 in a context word
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;

// Completion states of a slot's message.
enum : uint32_t { kStateNone = 0, kStateNormal = 1, kStateNotSent = 2 };
// Callback states: how the caller's side was completed.
enum : uint32_t { kCallbackNone = 0, kCallbackNormal = 1, kCallbackCanceled = 2 };

// One in-flight message: the caller's buffers, the server's own areas and the state both
// completion paths use to decide who finishes and who frees.
struct Slot {
  bool taken = false;
  uint32_t generation = 0;
  // The caller's side, valid until its post-receive ran.
  uint8_t* reply = nullptr;
  uint32_t* replyLength = nullptr;
  zc::NotifyEntryRef entry;
  uint32_t room = 0;  // bytes the server may write into the reply area
  uint8_t service = 0;
  CLAParams* params = nullptr;
  ZoltraCommPingData* ping = nullptr;
  int32_t returnValue = 0;
  int32_t ioStatus = 0;
  uint32_t canceled = 0;
  uint32_t completionState = kStateNone;
  uint32_t timedOut = 0;
  uint32_t callbackState = kCallbackNone;
  uint32_t postReceiveCalled = 0;
  uint16_t packetLogSlot = kNoPacketLogSlot;
  bool callerDone = false;     // the caller's chain ran
  bool serverPending = false;  // the server may still write into the areas
  bool sendFailed = false;
  // Auto-reset event owned by the cancellation thread; setting it ends that thread's wait.
  HANDLE doneEvent = nullptr;  // the cancellation thread's, while it waits
  // The server's areas.
  uint32_t lengthWord = 0;
  // Element 0 is preset to the room and receives the reply data length from the server.
  uint32_t lengthArea[zc::kNavlinLengthArea / sizeof(uint32_t)] = {};
  uint8_t replyArea[zc::kNavlinReplyArea] = {};
};

// The static data: the slot table and its lock, for the process's life.
std::recursive_mutex& static_lock() {
  // Allocated and never deleted, so a server completion arriving during process teardown still
  // finds a live lock.
  static auto* m = new std::recursive_mutex;
  return *m;
}
Slot* slots() {
  // Also never freed: late completions may index it at any time.
  static auto* s = new Slot[zc::kNavlinSlots];
  return s;
}
std::atomic<bool> g_lock_made{false};

using Lock = std::lock_guard<std::recursive_mutex>;

// Example: generation 3 in slot 5 gives (3 << 4) | 5 = 0x35.
uintptr_t context_of(int index) { return (uintptr_t{slots()[index].generation} << kSlotBits) | uintptr_t(index); }
// The slot a context names while it still belongs to that message.
Slot* slot_of(uintptr_t context) {
  // For 0x35 this yields index 5 and generation 3. A slot that is free or already reused answers
  // null, and so do indices 10 to 15.
  const uint32_t index = context & kSlotMask;
  if (index >= uint32_t(zc::kNavlinSlots)) return nullptr;
  Slot* s = &slots()[index];
  return s->taken && s->generation == uint32_t(context >> kSlotBits) ? s : nullptr;
}

bool ping_alive(const Slot& s) { return s.ping && s.ping->inUse.load() != 0; }

void purge(uint16_t packetLogSlot) {
  if (packetLogSlot == kNoPacketLogSlot) return;
  if (QxASADiagnostics* d = zc::process_diagnostics()) d->PurgeMessage(packetLogSlot);
}

// Clears a slot for the next message (under the lock); a waiting
// cancellation thread is told to end.
void free_slot(Slot& s) {
  // A waiting cancellation thread is woken and then finds no slot. The slot is rebuilt to defaults
  // keeping only generation + 1, so every older context stops matching.
  if (s.doneEvent) SetEvent(s.doneEvent);
  if (s.ping && s.ping->messageSlot == &s) s.ping->messageSlot = nullptr;
  const uint32_t generation = s.generation + 1;
  s.~Slot();
  new (&s) Slot;
  s.generation = generation;
}

void free_when_done(Slot& s) {
  if (s.callerDone && !s.serverPending) free_slot(s);
}

// Completes the caller's side once (under the lock); the entry to signal
// after the lock is left.
zc::NotifyEntryRef complete_caller(Slot& s, uint32_t callbackState, int32_t returnValue) {
  // The caller is completed only once. A later cancel, or server completion, gets null back and
  // signals nothing.
  if (s.callbackState != kCallbackNone || s.callerDone) return nullptr;
  s.callbackState = callbackState;
  s.returnValue = returnValue;
  return s.entry;
}

// The communication server's completion (its thread).
void server_done(void* context, int32_t io) {
  zc::NotifyEntryRef entry;
  {
    Lock g(static_lock());
    Slot* s = slot_of(reinterpret_cast<uintptr_t>(context));
    if (!s) return;  // released by the library's stop: nothing of it is used
    s->serverPending = false;
    s->ioStatus = io;
    // A cancellation thread still waits: it is told to end and woken.
    if (s->doneEvent) {
      if (ping_alive(*s)) s->ping->terminateCancelThread = 1;
      SetEvent(s->doneEvent);
    }
    // The caller's chain already ran, so nobody is left to signal; the slot is freed here.
    if (s->callerDone) {
      free_slot(*s);
      return;
    }
    // Server status 63 counts as a cancel, so the caller sees it as canceled rather than as a
    // reply.
    entry = complete_caller(*s, io == int32_t(zc::kStatusCanceled) ? kCallbackCanceled : kCallbackNormal, io);
  }
  zc::signal_notify_entry(entry);
}

struct CancelThreadArgs {
  uintptr_t context;
  HANDLE cancelEvent;
  HANDLE doneEvent;
};

// Waits for the owner's cancel event or the end of the message.
void cancel_thread(void* arg) {
  auto* a = static_cast<CancelThreadArgs*>(arg);
  // The done event is listed first, so when both events are set the wait reports it and a finished
  // message is not treated as canceled.
  const HANDLE handles[2] = {a->doneEvent, a->cancelEvent};
  const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  zc::NotifyEntryRef entry;
  {
    Lock g(static_lock());
    Slot* s = slot_of(a->context);
    if (w == WAIT_OBJECT_0 + 1) {
      if (s) entry = complete_caller(*s, kCallbackCanceled, int32_t(zc::kStatusCanceled));
      ResetEvent(a->cancelEvent);
    }
    // The slot may have been freed and taken by a newer message with its own event; only this
    // thread's event is cleared.
    if (s && s->doneEvent == a->doneEvent) s->doneEvent = nullptr;
  }
  zc::signal_notify_entry(entry);
  // The thread owns its argument block and done event, and releases both.
  CloseHandle(a->doneEvent);
  delete a;
  zc::count_thread_end();
}

// Under the lock, after the server took the message.
void start_cancel_thread(Slot& s, uintptr_t context) {
  if (!s.ping || !zc::navlin_cancellable(s.ping)) return;
  auto* a =
      new (std::nothrow) CancelThreadArgs{context, s.ping->cancelEvent, CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  if (!a || !a->doneEvent) {
    if (a && a->doneEvent) CloseHandle(a->doneEvent);
    delete a;
    return;
  }
  s.ping->terminateCancelThread = 0;
  zc::count_thread_start();
  // On failure the thread count taken just before is given back.
  const uintptr_t h = _beginthread(cancel_thread, 0, a);
  if (h == uintptr_t(-1)) {
    zc::count_thread_end();
    CloseHandle(a->doneEvent);
    delete a;
    return;
  }
  s.doneEvent = a->doneEvent;
  s.ping->cancelThread = reinterpret_cast<HANDLE>(h);
}

// Example: service 0x4C with general status 8 gives 0xCC 0x00 0x08 0x00.
void write_header(uint8_t* reply, uint8_t service, uint8_t general) {
  reply[0] = service | kReplyBit;
  reply[1] = 0;
  reply[2] = general;
  reply[3] = 0;
}

// The caller's side of a normal completion: the CIP reply from the slot's
// areas, bounded by the room the server was given.
uint32_t reply_to_caller(Slot& s) {
  // Both lengths were preset to the room before the send and hold what the server wrote.
  const uint32_t dataLength = s.lengthArea[0];
  const uint32_t statusLength = s.lengthWord;
  uint32_t status = zc::cip_reply_from_server(s.ioStatus, s.service, s.replyArea, s.room, dataLength, statusLength,
                                              s.reply, s.replyLength);
  if (QxASADiagnostics* d = zc::process_diagnostics(); d && *s.replyLength) {
    d->LogReceiveBuffer(s.params, s.reply, static_cast<uint16_t>(std::min(*s.replyLength, kLogLimit)), s.packetLogSlot);
  }
  s.returnValue = int32_t(status);
  // On a connection failure the status becomes 0x401, or a mapped extended status read from the
  // first 16-bit word of the reply area when its status length fits the room.
  if (uint32_t(s.ioStatus) == kConnectionFailureIo) {
    status = kConnectionFailureIo;
    purge(s.packetLogSlot);
    if (statusLength >= 2 && statusLength <= s.room) {
      const uint16_t extended = zq::bytes::get<uint16_t>(std::span<const uint8_t>(s.replyArea), 0);
      if (std::find(std::begin(kMappedExtended), std::end(kMappedExtended), extended) != std::end(kMappedExtended))
        status = kCipStatusBit + extended;
    }
    s.returnValue = int32_t(status);
  }
  return status;
}

// The slot's post-receive, first of the completion chain (the caller's
// completion object is valid while it runs).
int slot_post_receive(QxASYNC* async, uintptr_t context) {
  // Decided in this order: caller gave up or nothing completed yet (timeout), canceled, send
  // refused, then a real reply.
  Lock g(static_lock());
  Slot* s = slot_of(context);
  if (!s) {
    // Released by the library's stop while the caller waited.
    if (!zc::chain_abandoned()) async->status = zc::kStatusCanceled;
    return 0;
  }
  ++s->postReceiveCalled;
  s->callerDone = true;
  const bool counted = ping_alive(*s);
  if (zc::chain_abandoned() || s->callbackState == kCallbackNone) {
    // The caller gave up first: nothing reaches its buffers.
    s->timedOut = 1;
    *s->replyLength = 0;
    if (counted) ++s->ping->packetsTimedOut;
  } else if (s->callbackState == kCallbackCanceled) {
    s->canceled = 1;
    async->status = zc::kStatusCanceled;
    *s->replyLength = 0;
    if (counted) ++s->ping->packetsCanceled;
  } else if (s->sendFailed) {
    // The 4-byte error reply the send wrote stays.
    s->completionState = kStateNotSent;
    async->status = uint32_t(s->returnValue);
  } else {
    async->status = reply_to_caller(*s);
    if (async->status == zc::kStatusTimedOut || uint32_t(s->returnValue) == zc::kStatusTimedOut) {
      s->timedOut = 1;
      if (counted) ++s->ping->packetsTimedOut;
    } else {
      s->completionState = kStateNormal;
      if (counted) ++s->ping->packetsReceived;
    }
  }
  // The caller's buffers are invalid after this chain, so no later path may write them.
  s->reply = nullptr;
  s->replyLength = nullptr;
  s->entry.reset();
  free_when_done(*s);
  return 0;
}

void log_server_error(const char* format, int32_t code) {
  as_EnterLogFileCS();
  LogTextNewLine(zc::format(format, code).c_str());
  as_LeaveLogFileCS();
  QxDisplayKBLErrorString(code);
}

}  // namespace

namespace zc {

// These only track a flag; the mutex itself lives for the whole process.
void navlin_static_lock_create() { g_lock_made = true; }
void navlin_static_lock_delete() { g_lock_made = false; }
bool navlin_static_lock_exists() { return g_lock_made.load(); }

bool navlin_cancel_pressed(const ZoltraCommPingData* ping) {
  if (!ping) return false;
  // Five looks with 10 ms sleeps between them: about 40 ms at most before giving up.
  for (int look = 0; look < kCancelLooks; ++look) {
    if (look) Sleep(kCancelLookMs);
    if (__atomic_load_n(&ping->cancelPressed, __ATOMIC_ACQUIRE)) return true;
  }
  return false;
}

bool navlin_cancellable(const ZoltraCommPingData* ping) {
  return ping && ping->cancelEvent && ping->cancelEvent != INVALID_HANDLE_VALUE;
}

HRESULT navlin_cancellable_send(ZoltraCommPingData* ping, CLAParams* params, const uint8_t* address,
                                const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                QxASYNC* async) {
  int index = -1;
  uintptr_t context = 0;
  {
    Lock g(static_lock());
    // The first free slot is taken; all 10 in use returns E_OUTOFMEMORY.
    for (int i = 0; i < kNavlinSlots && index < 0; ++i) {
      if (!slots()[i].taken) index = i;
    }
    if (index < 0) return E_OUTOFMEMORY;
    Slot& s = slots()[index];
    s.taken = true;
    s.reply = reply;
    s.replyLength = replyLength;
    // Example: a reply length of 100 gives 96 bytes of room; 1000 gives min(996, 512) = 512.
    s.room = std::min(*replyLength - kReplyHeader, kNavlinReplyArea);
    s.service = request[0];
    s.params = params;
    s.ping = ping;
    ping->slotIndex = uint32_t(index);
    ping->messageSlot = &s;
    context = context_of(index);
  }
  Slot& s = slots()[index];
  // Without a registered post-receive nobody would ever free the slot, so it is released here.
  if (HRESULT hr = QxNotifyWhenDone(async, slot_post_receive, context, 0); hr != S_OK) {
    Lock g(static_lock());
    free_slot(s);
    return hr;
  }
  const uint32_t timeOut = GetMessageTimeOut(async, params);
  uint16_t packetLogSlot = kNoPacketLogSlot;
  if (QxASADiagnostics* d = process_diagnostics()) {
    d->LogTransmitBuffer(request, static_cast<uint16_t>(std::min(length, kLogLimit)), &packetLogSlot);
    async->packetId = packetLogSlot;
    d->LogGenericMessage("ASA Unconnected message: ", packetLogSlot, 1);
    if (length > kLogLimit) {
      d->LogGenericMessage(
          "WARNING: TRANSMIT PACKET TOO LARGE FOR LOGGING MECHANISM.  ONLY THE FIRST 65,535 BYTES LOGGED!", 1);
    }
  }
  NotifyEntryRef entry;
  // Checked outside the lock because it may sleep up to about 40 ms.
  const bool pressed = navlin_cancel_pressed(ping);
  {
    Lock g(static_lock());
    s.entry = find_notify_entry(async);
    s.packetLogSlot = packetLogSlot;
    if (pressed) {
      entry = complete_caller(s, kCallbackCanceled, int32_t(kStatusCanceled));
    } else {
      s.lengthArea[0] = s.room;
      s.lengthWord = s.room;
      // Set before the send so that a completion arriving before KBL_ASA_MSG_CB returns can clear
      // it.
      s.serverPending = true;
    }
  }
  if (pressed) {
    purge(packetLogSlot);
    signal_notify_entry(entry);
    return S_OK;
  }
  const uint8_t service = request[0];
  const uint8_t* path = request + 1;
  // The request is service, path size in 16-bit words, path, data: a path of 3 words puts the data
  // at byte 8.
  const uint32_t dataAt = 2u + 2u * request[1];
  const uint8_t* data = dataAt < length ? request + dataAt : nullptr;
  const uint32_t dataLength = length - dataAt;
  const int32_t rc =
      KBL_ASA_MSG_CB(const_cast<uint8_t*>(address), service, path, data, dataLength, s.replyArea, &s.lengthArea[0],
                     s.replyArea, &s.lengthWord, timeOut, server_done, reinterpret_cast<void*>(context));
  // Flags -1 send the line to every output the call log has.
  if (call_log_exists()) {
    call_log_station_address(address, zq::kbl::kDtsaUsedSize,
                             format("KBL_ASA_MSG_CB(%%s, SCN 0x%02x)", service).c_str(), rc, -1);
  }
  if (rc != 0) {
    log_server_error("ERROR: from Telvaro KBL_ASA_MSG_CB() - retval=%d", rc);
    if (rc != kNoStation) {
      write_header(reply, service, kServiceNotSupported);
      *replyLength = kReplyHeader;
    } else {
      *replyLength = 0;
    }
    purge(packetLogSlot);
    {
      Lock g(static_lock());
      // No server completion will follow, so the slot waits only for the caller; sendFailed keeps
      // the error reply written above.
      s.serverPending = false;
      s.sendFailed = true;
      entry = complete_caller(s, kCallbackNormal, rc);
    }
    signal_notify_entry(entry);
    return S_OK;
  }
  {
    Lock g(static_lock());
    // server_done may have completed and freed the slot on its own thread by now; only the same
    // generation is touched.
    if (slot_of(context) == &s) {
      if (ping_alive(s)) ++s.ping->packetsSent;
      // A cancellation thread is started only while the caller still waits and the server still
      // holds the message.
      if (s.callbackState == kCallbackNone && s.serverPending) start_cancel_thread(s, context);
    }
  }
  return S_OK;
}

void navlin_detach_ping_data(ZoltraCommPingData* ping) {
  if (!ping) return;
  Lock g(static_lock());
  for (int i = 0; i < kNavlinSlots; ++i) {
    Slot& s = slots()[i];
    // Later counter updates and cancel-thread checks then skip the record through ping_alive.
    if (s.taken && s.ping == ping) s.ping = nullptr;
  }
  ping->messageSlot = nullptr;
}

// Every slot is released whether or not the server still holds it; a late server completion then
// finds another generation and is dropped.
void navlin_exit_report() {
  std::vector<NotifyEntryRef> waiting;
  {
    Lock g(static_lock());
    for (int i = 0; i < kNavlinSlots; ++i) {
      Slot& s = slots()[i];
      if (!s.taken) continue;
      as_EnterLogFileCS();
      LogTextNewLine(format("NavlinChannel Static Data[%d] = 0x%08llx", i,
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s.reply)))
                         .c_str());
      as_LeaveLogFileCS();
      // Waiters are collected and signalled after the lock, matching the rule that entries are
      // never signalled under it.
      if (!s.callerDone && s.entry) {
        // The caller still waits (its chain needs this lock): its buffers
        // live, and it gets no reply.
        *s.replyLength = 0;
        waiting.push_back(s.entry);
      }
      free_slot(s);
    }
  }
  // Callers still waiting wake now; their post-receive finds the slot gone.
  for (const auto& e : waiting) signal_notify_entry(e);
}

int navlin_slots_in_use() {
  Lock g(static_lock());
  int n = 0;
  for (int i = 0; i < kNavlinSlots; ++i) n += slots()[i].taken ? 1 : 0;
  return n;
}

}  // namespace zc
