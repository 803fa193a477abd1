// The request road of the packet servers: buffers for the channel, the send
// and its wait, the mapping of the communication server's status and the
// reply's CIP status to a result.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/channel.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/packetserver/packetserver.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"

namespace {

std::atomic<uint32_t> g_contexts{0};

// Request contexts are kept for the next request (zc::recycler); one is
// counted while a request holds it.
template <class T>
T* take_context() {
  T* c = zc::recycler<T>().take();
  if (c) ++g_contexts;
  return c;
}
template <class T>
void give_back(T* c) {
  --g_contexts;
  zc::recycler<T>().give(c);
}

// What the send's completion chain and the sender share. The chain holds one
// reference, the sender one; the last to let go gives it back. The handle
// reference the send took is given back once, by whichever side gets there
// first (the chain when it runs, the sender when the chain never will).
struct RoadContext {
  std::atomic<int> refs{2};
  QxMsgHandle* handle = nullptr;
  std::atomic<bool> handleRefHeld{true};
  QxNotifyFunc routine = nullptr;  // the service routine, run when the status is 0
  QxNotifyFunc skipped = nullptr;  // run instead when the status is not 0
  uintptr_t routineContext = 0;

  void reset() {
    refs = 2;
    handle = nullptr;
    handleRefHeld = true;
    routine = skipped = nullptr;
    routineContext = 0;
  }
  void release_handle() {
    if (handleRefHeld.exchange(false)) ReleaseMsgHandle(handle);
  }
  void drop() {
    if (--refs == 0) give_back(this);
  }
};

// The library's own routine of every send: takes the completion status into
// the record, gives the send's handle reference back and runs the service
// routine only for a completed request.
int road_routine(QxASYNC* async, uintptr_t context) {
  auto* c = reinterpret_cast<RoadContext*>(context);
  const uint32_t status = async ? async->status : kAbandonedUnsent;
  if (QxMSGHANDLE* r = c->handle->record()) r->VaroStatus = status;
  c->release_handle();
  if (status == 0) {
    if (c->routine) c->routine(async, c->routineContext);
  } else if (c->skipped) {
    c->skipped(async, c->routineContext);
  }
  c->drop();
  return 0;
}

// The short form's context: its result word lives here, never in the
// sender's frame, so a completion that comes after the sender returned
// writes into memory that is still owned.
struct ShortContext {
  std::atomic<int> refs{2};
  QxMsgHandle* handle = nullptr;
  std::atomic<bool> handleRefHeld{true};
  std::atomic<HRESULT> result{kPsNoResultYet};

  void reset() {
    refs = 2;
    handle = nullptr;
    handleRefHeld = true;
    result = kPsNoResultYet;
  }
  void drop() {
    if (--refs == 0) give_back(this);
  }
};

int short_done(QxASYNC* /*async*/, uintptr_t context) {
  auto* c = reinterpret_cast<ShortContext*>(context);
  uint32_t pending = 1;
  if (c->handleRefHeld.exchange(false)) {
    zc::recv_generic_reply(c->handle, &pending);  // gives the reference back
  }
  c->result = pending == 0 ? S_OK : E_OUTOFMEMORY;
  c->drop();
  return 0;
}

int short_skipped(QxASYNC* /*async*/, uintptr_t context) {
  auto* c = reinterpret_cast<ShortContext*>(context);
  if (c->handleRefHeld.exchange(false)) ReleaseMsgHandle(c->handle);
  c->drop();
  return 0;
}

// "Wed Jan 02 02:03:55" and "2019" of the current local time, with its
// milliseconds.
void time_parts(std::string* head, unsigned* ms, std::string* year) {
  __timeb64 now{};
  _ftime64(&now);
  const time_t t = static_cast<time_t>(now.time);
  struct tm local {};
  localtime_r(&t, &local);
  char text[32] = {};
  strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
  *head = std::string(text).substr(0, 19);
  *year = std::string(text).size() >= 24 ? std::string(text).substr(20, 4) : std::string();
  *ms = now.millitm;
}

std::string stamp(const char* fmt) {
  std::string head, year;
  unsigned ms = 0;
  time_parts(&head, &ms, &year);
  return zc::format(fmt, head.c_str(), ms, year.c_str());
}

}  // namespace

namespace zc {
uint32_t request_context_count() { return g_contexts.load(); }
}  // namespace zc

HRESULT QxASAPacketServer::InitMsgHandle(QxMsgHandle* handle, int useTempBuffer) {
  if (!handle || !handle->record()) return kPsNoRecord;
  QxMSGHANDLE* r = handle->record();
  const uint32_t type = as_GetCommType(m_pCLA);
  const uint32_t sendSize = m_pChannel ? m_pChannel->GetMaxMsgSize(type, 0) : as_GetConnectionSize(m_pCLA);
  const uint32_t replySize = Channel::GetMaxMsgReplySize(type);
  auto fail = [&] {
    delete[] r->SendBuf;
    r->SendBuf = nullptr;
    r->SendRoom = nullptr;
    r->SendCapacity = 0;
    r->SendSize = 0;
    r->ReplySize = 0;
    r->tmpBufSize = 0;
    return E_OUTOFMEMORY;
  };
  // The buffer's room: what the road allocated, while the buffer is that
  // one; else the last request's length.
  const uint32_t room = r->SendBuf && r->SendBuf == r->SendRoom ? std::max(r->SendCapacity, r->SendSize) : r->SendSize;
  if (!r->SendBuf || room < sendSize) {
    delete[] r->SendBuf;
    r->SendBuf = new (std::nothrow) uint8_t[sendSize]();
    if (!r->SendBuf) return fail();
    r->SendRoom = r->SendBuf;
    r->SendCapacity = sendSize;
  }
  r->SendSize = sendSize;
  if (useTempBuffer) {
    if (!r->tmpBuf || r->tmpBufSize < replySize) {
      delete[] r->tmpBuf;
      r->tmpBuf = new (std::nothrow) uint8_t[replySize + 4]();
      if (!r->tmpBuf) return fail();
      r->tmpBufSize = replySize + 4;
      if (ZoltraCommVerbose(m_pCLA)) {
        as_EnterLogFileCS();
        LogTextNewLine(
            zc::format("Allocated pHandle->tmpBuf = 0x%p - %u bytes", static_cast<void*>(r->tmpBuf), r->tmpBufSize)
                .c_str());
        as_LeaveLogFileCS();
      }
    }
  } else {
    // The reply buffer's room, as the send buffer's: a reply shorter than
    // the buffer leaves its length in ReplySize.
    const uint32_t replyRoom = r->ReplyBuf && r->ReplyBuf == r->ReplyRoom && !r->allocatedByCM
                                   ? std::max(r->ReplyCapacity, r->ReplySize)
                                   : r->ReplySize;
    if (!r->ReplyBuf || replyRoom < replySize || r->allocatedByCM) {
      if (r->allocatedByCM) {
        as_free(r->ReplyBuf, r->ReplySize);
        r->allocatedByCM = 0;
      } else {
        delete[] r->ReplyBuf;
      }
      r->ReplyRoom = nullptr;
      r->ReplyBuf = new (std::nothrow) uint8_t[replySize]();
      if (!r->ReplyBuf) return fail();
      r->ReplyRoom = r->ReplyBuf;
      r->ReplyCapacity = replySize;
    }
    r->ReplySize = replySize;
  }
  return S_OK;
}

void QxASAPacketServer::LogTimedOut(QxMsgHandle* handle, HRESULT waited) {
  QxASADiagnostics* d = zc::process_diagnostics();
  if (!d) return;
  QxMSGHANDLE* r = handle->record();
  uint32_t id = 0;
  const int connected = m_pChannel ? m_pChannel->GetValidId() : 0;
  if (m_pChannel) m_pChannel->GetConnectionId(&id);
  as_EnterLogFileCS();
  LogTextNewLine(nullptr);
  LogTextNewLine(stamp("APPLICATION TIMED OUT WAITING FOR A REPLY on %.19s.%03u %.4s").c_str());
  LogTextNewLine(nullptr);
  d->LogTransmitBufferError(m_pCLA, r->SendBuf, static_cast<uint16_t>(std::min<uint32_t>(r->SendSize, 0xFFFF)),
                            connected, id);
  handle->Dump();
  LogTextNewLine(nullptr);
  std::string line = zc::format("HRESULT from QxWaitIfSync() is 0x%08x  ", static_cast<uint32_t>(waited));
  if (waited == E_FAIL) line += "E_FAIL";
  if (waited == kPsTimedOut) line += "QxE_COMM_TIMEOUT";
  LogTextNewLine(line.c_str());
  as_LeaveLogFileCS();
}

HRESULT QxASAPacketServer::SendMessageA(QxMsgHandle* handle, int useTempBuffer, int notify, QxNotifyFunc routine,
                                        uintptr_t context, uint32_t timeOutMs) {
  return SendRoad(handle, useTempBuffer, notify ? routine : nullptr, nullptr, context, timeOutMs);
}

HRESULT QxASAPacketServer::SendRoad(QxMsgHandle* handle, int useTempBuffer, QxNotifyFunc routine, QxNotifyFunc skipped,
                                    uintptr_t context, uint32_t timeOutMs) {
  // Exactly one of routine and skipped runs for every call that gets past
  // the argument checks (skipped inline when nothing could be registered).
  auto skip_now = [&] {
    if (skipped) skipped(nullptr, context);
  };
  if (!handle || !handle->record()) {
    skip_now();
    return kPsNoRecord;
  }
  if (!m_pChannel) {
    skip_now();
    return kPsNoChannel;
  }
  QxMSGHANDLE* r = handle->record();
  QxASYNC* async = QxHandleSync(r->pAsync);
  if (!async) {
    skip_now();
    return E_OUTOFMEMORY;
  }
  const bool own_async = async == zc::thread_completion_object();
  const HANDLE event = async->event;
  // The budget of a synchronous send lives in this frame: the wait ends
  // before the send returns. A send that completes later keeps its own.
  std::optional<CommTimeOut> framed;
  CommTimeOut* own = nullptr;
  if (!r->pTimeOut) {
    const uint32_t ms = timeOutMs ? timeOutMs : GetTimeOut();
    if (own_async) {
      own = &framed.emplace(nullptr, ms);
    } else {
      own = new (std::nothrow) CommTimeOut(nullptr, ms);
    }
    if (!own) {
      skip_now();
      return E_OUTOFMEMORY;
    }
    r->pTimeOut = own;
  }
  async->pTimeOut = r->pTimeOut;
  AddrefMsgHandle(handle);
  RoadContext* c = take_context<RoadContext>();
  HRESULT hr = S_OK;
  const int connected = m_pChannel->GetValidId();
  if (!c) {
    hr = E_OUTOFMEMORY;
    ReleaseMsgHandle(handle);
    skip_now();
  } else {
    c->handle = handle;
    c->routine = routine;
    c->skipped = skipped;
    c->routineContext = context;
    hr = QxNotifyWhenDone(async, road_routine, reinterpret_cast<uintptr_t>(c), connected);
    if (hr != S_OK) {
      // Nothing registered: the chain's part is done here.
      c->release_handle();
      skip_now();
      c->drop();
    }
  }
  if (hr == S_OK) {
    uint8_t* target = useTempBuffer ? r->tmpBuf : r->ReplyBuf;
    uint32_t* targetSize = useTempBuffer ? &r->tmpBufSize : &r->ReplySize;
    hr = connected ? m_pChannel->QueueMessage(r->SendBuf, r->SendSize, target, targetSize, async)
                   : m_pChannel->SendReceive(r->SendBuf, r->SendSize, target, targetSize, async);
    if (hr < 0) zc::abandon_notify(async, kAbandonedUnsent);  // runs the chain now, with a failure
  }
  if (hr >= 0) {
    const HRESULT waited = QxWaitIfSync(async, event, &r->PacketID);
    if (waited == kPsAsyncPending) {
      hr = waited;
    } else if (waited < 0) {
      LogTimedOut(handle, waited);
      hr = waited;
    } else {
      hr = MessageStatus(handle);
    }
  } else if (own_async) {
    QxDestroyASYNC(async);
    zc::clear_thread_completion_slot();
  }
  if (c) c->drop();
  if (own && (framed || hr != kPsAsyncPending)) {
    r->pTimeOut = own->link;
    if (!framed) delete own;
  }
  return hr;
}

HRESULT QxASAPacketServer::SendMessageA(QxMsgHandle* handle, uint32_t timeOutMs) {
  if (!handle || !handle->record()) return kPsNoRecord;
  ShortContext* c = take_context<ShortContext>();
  if (!c) return E_OUTOFMEMORY;
  c->handle = handle;
  AddrefMsgHandle(handle);
  const HRESULT sent = SendRoad(handle, 0, short_done, short_skipped, reinterpret_cast<uintptr_t>(c), timeOutMs);
  const HRESULT routineResult = c->result.load();
  c->drop();
  if (sent != kPsAsyncPending && routineResult != kPsNoResultYet && routineResult != S_OK) return routineResult;
  return sent;
}

HRESULT QxASAPacketServer::MessageStatus(QxMsgHandle* handle) {
  if (!handle || !handle->record()) return kPsNoRecord;
  QxMSGHANDLE* r = handle->record();
  const uint32_t server = r->VaroStatus;
  m_dwTelvaroStatus.store(server, std::memory_order_relaxed);
  if (server == 0) {
    if (r->status == 0) return S_OK;
    if (r->SendBuf && r->SendSize && (r->SendBuf[0] == 0x01 || r->SendBuf[0] == 0x03 || r->SendBuf[0] == 0x0E)) {
      m_dwTelvaroGetAttributesStatus.store(r->status == zq::cip::kAttributeListError ? 0x414 : 0x400u + r->status,
                                           std::memory_order_relaxed);
    }
    return kPsCipError;
  }
  const auto failed_transmission = [&](const std::string& line) {
    QxASADiagnostics* d = zc::process_diagnostics();
    if (!d) return;
    uint32_t id = 0;
    if (m_pChannel) m_pChannel->GetConnectionId(&id);
    as_EnterLogFileCS();
    LogTextNewLine(line.c_str());
    LogTextNewLine(nullptr);
    d->LogTransmitBufferError(m_pCLA, r->SendBuf, static_cast<uint16_t>(std::min<uint32_t>(r->SendSize, 0xFFFF)),
                              m_pChannel ? m_pChannel->GetValidId() : 0, id);
    as_LeaveLogFileCS();
  };
  switch (server) {
    case 18:
      if (r->SendSize && r->SendBuf) {
        failed_transmission(stamp("TELVARO RECEIVED A TIMEOUT on %.19s.%03u %.4s"));
        r->SendSize = 0;
      }
      return kPsTimedOut;
    case 138: return kPsNoStation;
    case 1025: return kPsNotReachable;
    case 63: return kPsCancelled;
    case 1816: return kPsRoutingFailure;
    case 1540: return kPsStatus1540;
    case 1541: return kPsStatus1541;
    case 181: failed_transmission(stamp("TELVARO ERROR 181 RETURNED on %.19s.%03u %.4s")); return kPsSendFailed;
    default:
      failed_transmission(zc::format("TELVARO ERROR %u RETURNED on ", server) + stamp("%.19s.%03u %.4s"));
      return kPsCommServerError;
  }
}
