#include "comm/messaging/channel.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "interfaces/outside/kbl32.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"

namespace {

constexpr uint16_t kVerboseEvents = 0x40;
constexpr uint32_t kUnconnectedOverhead = 12;
constexpr uint32_t kConnectedOverhead = 2;
constexpr uint32_t kPcccExtra = 4;

uint16_t clamp16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xFFFF)); }

// The byte length of the network's route in the parameter block.
uint32_t route_length(CLAParams* p, uint32_t networkType) {
  uint8_t route[kCLAPathBytes] = {};
  switch (networkType) {
    case kCommDF1: return as_GetDF1HexPath(p, route);
    case kCommCNET: return as_GetCNETHexPath(p, route);
    case kCommDHP: return as_GetDHPHexPath(p, route);
    case kCommENET: return as_GetENETHexPath(p, route);
    case kCommONET: return as_GetONETHexPath(p, route);
    default: return 0;
  }
}

}  // namespace

DWORD channel_queue_thread(LPVOID arg) {
  auto* c = static_cast<Channel*>(arg);
  const HANDLE both[2] = {c->m_msgQueuedEvent, c->m_msgCompletedEvent};
  for (;;) {
    const DWORD w = WaitForMultipleObjects(2, both, TRUE, INFINITE);
    if (c->m_endFlag.load() || w != WAIT_OBJECT_0) break;
    c->DeQueueMessage();
  }
  zc::count_thread_end();
  return 0;
}

DWORD channel_reply_thread(LPVOID arg) {
  auto* c = static_cast<Channel*>(arg);
  for (;;) {
    const DWORD w = WaitForSingleObject(c->m_replyEvent, INFINITE);
    if (c->m_endFlag.load() || w != WAIT_OBJECT_0) break;
    zc::NotifyEntryRef entry;
    {
      zc::CommLibLock lock;
      entry = std::move(c->m_currentEntry);
      c->m_servingEntry = entry;
    }
    if (entry) zc::serve_notify_entry(entry, 3 * QxGetDefaultTimeOut());
    {
      zc::CommLibLock lock;
      c->m_servingEntry.reset();
    }
    SetEvent(c->m_msgCompletedEvent);
  }
  zc::count_thread_end();
  return 0;
}

namespace zc {

bool QueueSignal::Set() {
  std::lock_guard g(m_lock);
  return m_event && SetEvent(m_event);
}

void QueueSignal::Clear() {
  std::lock_guard g(m_lock);
  m_event = nullptr;
}

}  // namespace zc

Channel::Channel() = default;

Channel::~Channel() {
  StopThreads();
  DiscardQueue();
  // Late completions of messages sent on this channel set nothing from here on.
  if (m_completedSignal) m_completedSignal->Clear();
  for (HANDLE h : {m_msgQueuedEvent, m_msgCompletedEvent, m_replyEvent})
    if (h) CloseHandle(h);
}

HRESULT Channel::Init(int initCommServer) {
  if (!zc::library_started()) return kQxENotInitialized;
  if (!m_msgQueuedEvent) m_msgQueuedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!m_msgCompletedEvent) m_msgCompletedEvent = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  if (m_msgCompletedEvent && !m_completedSignal) {
    m_completedSignal = std::make_shared<zc::QueueSignal>(m_msgCompletedEvent);
  }
  if (zc::thread_optimization() && !m_replyEvent) m_replyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (zc::packet_log_present() && (as_GetVerbose(m_params) & kVerboseEvents)) {
    LogTextNewLine(nullptr);
    LogTextNewLine(zc::format("Channel::Init m_msgQueuedEvent number %x set", zq::handle_id(m_msgQueuedEvent)).c_str());
    LogTextNewLine(nullptr);
    LogTextNewLine(
        zc::format("Channel::Init m_msgCompletedEvent number %x set", zq::handle_id(m_msgCompletedEvent)).c_str());
  }
  if (!m_msgQueuedEvent || !m_msgCompletedEvent || (zc::thread_optimization() && !m_replyEvent)) return E_FAIL;
  if (!QxIsTelvaroInited() && initCommServer && zc::test_mode() != kTestModeSimulation) {
    return QxASA_KBL_INIT_OZT(1, 0, 1);
  }
  return S_OK;
}

HRESULT Channel::QueueMessage(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                              QxASYNC* async) {
  bool direct = false;
  {
    // An empty queue and no message in flight: the sender takes the turn
    // that the queue thread would take, and sends at once.
    std::lock_guard g(m_queueLock);
    direct = SendReturnsAtOnce() && m_queue.empty() && m_threadsRunning.load() &&
             WaitForSingleObject(m_msgCompletedEvent, 0) == WAIT_OBJECT_0;
  }
  if (direct) return SendDirect(request, length, reply, replyLength, async);
  auto m = std::unique_ptr<asaMessage>(new (std::nothrow) asaMessage(async, request, length, reply, replyLength));
  if (!m) return E_OUTOFMEMORY;
  m->m_entry = zc::find_notify_entry(async);
  {
    std::lock_guard g(m_queueLock);
    m_queue.push_back(std::move(m));
  }
  SetEvent(m_msgQueuedEvent);
  return S_OK;
}

HRESULT Channel::SendDirect(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                            QxASYNC* async) {
  asaMessage m(async, request, length, reply, replyLength);
  m.m_entry = zc::find_notify_entry(async);
  // A synchronous sender (the message's completion object is its thread's
  // own) serves its entry in its wait instead of the reply thread, and the
  // queue goes on once its chain has run. With thread optimisation off the
  // sender serves it already and the transport lets the queue go on. (The
  // entry holds the channel's signal: a chain that runs after the channel
  // has gone sets nothing.)
  const auto next_message = [](uintptr_t signal) { reinterpret_cast<zc::QueueSignal*>(signal)->Set(); };
  const bool senderServes =
      zc::thread_optimization() && m.m_entry &&
      zc::claim_notify_entry_for_waiter(m.m_entry, next_message, reinterpret_cast<uintptr_t>(m_completedSignal.get()),
                                        m_completedSignal);
  // The stop waits for a message going out this way; after the stop it does
  // not go out (the queue thread would not have sent it either). As from the
  // queue, a send the transport refuses completes the message with the
  // failure: the message was taken, as queued.
  std::unique_lock g(m_directLock);
  if (!m_threadsRunning.load()) {
    g.unlock();
    zc::abandon_notify_entry(m.m_entry, kAbandonedUnsent);
    if (!senderServes) SetEvent(m_msgCompletedEvent);
    return S_OK;
  }
  SendInFlight(m, senderServes, &g);
  return S_OK;
}

HRESULT Channel::DeQueueMessage() {
  std::unique_ptr<asaMessage> m;
  {
    std::lock_guard g(m_queueLock);
    if (!m_queue.empty()) {
      m = std::move(m_queue.front());
      m_queue.pop_front();
    }
    if (!m_queue.empty()) SetEvent(m_msgQueuedEvent);
  }
  if (!m) {
    // Nothing went out: the next message may go at once.
    SetEvent(m_msgCompletedEvent);
    return S_OK;
  }
  return SendInFlight(*m, false, nullptr);
}

HRESULT Channel::SendInFlight(asaMessage& m, bool senderServes, std::unique_lock<std::mutex>* held) {
  // The sender's entry is held while the message goes out, so a sender that
  // gives up meanwhile waits until the send has returned; a sender that gave
  // up already (its entry finished) is not sent to at all.
  if (m.m_entry && !zc::pin_notify_entry(m.m_entry)) {
    if (!senderServes) SetEvent(m_msgCompletedEvent);
    return S_OK;
  }
  // A chain that runs here runs with no lock of the channel held.
  const auto let_go = [&] {
    if (m.m_entry) zc::unpin_notify_entry(m.m_entry);
    if (held) held->unlock();
  };
  const HRESULT hr = SendReceive(m.m_request, m.m_requestLength, m.m_reply, m.m_replyLength, m.m_async);
  if (hr == S_OK && zc::thread_optimization() && !senderServes) {
    {
      zc::CommLibLock lock;
      m_currentAsync = m.m_async;
      m_currentEntry = zc::find_notify_entry(m.m_async);
    }
    SetEvent(m_replyEvent);
  } else if (hr != S_OK) {
    // No completion will follow: complete the message with the failure and
    // let the queue go on (the sender's chain does when it serves it).
    let_go();
    zc::abandon_notify_entry(m.m_entry, kAbandonedUnsent);
    if (!senderServes) SetEvent(m_msgCompletedEvent);
    return hr;
  }
  let_go();
  return hr;
}

uint16_t Channel::GetMaxMsgSize(uint32_t networkType, int connected) {
  if (networkType > kCommNAVLIN) return 0;
  const int64_t size = as_GetConnectionSize(m_params);
  int64_t result = 0;
  if (GetValidId()) {
    result = size - kConnectedOverhead;
  } else if (connected) {
    result = size;
  } else {
    int64_t route = 0;
    if (networkType == kCommNAVLIN) {
      if (as_isProtocolASA(m_params)) {
        if (m_dtsa) {
          uint32_t length = 0;
          std::memcpy(&length, m_dtsa + zq::kbl::kDtsaOffPathLength, sizeof length);
          route = std::min<uint32_t>(length, zq::kbl::kMaxRoute);
        }
      } else {
        route = route_length(m_params, kCommCNET);
      }
    } else {
      route = route_length(m_params, networkType);
    }
    result = size - kUnconnectedOverhead - route;
  }
  result = clamp16(result);
  if (as_isProtocolPCCC(m_params)) result += kPcccExtra;
  return clamp16(result);
}

uint16_t Channel::GetMaxMsgReplySize(uint32_t /*networkType*/) { return kMaxReplySize; }

void Channel::InvalidateQueueThreadHandle() { m_queueThread = nullptr; }
void Channel::InvalidateReplyThreadHandle() { m_replyThread = nullptr; }

void Channel::ClearConnectionId() {
  m_open = 0;
  m_connectionId = 0;
}

HRESULT Channel::OpenTelvaroDriver(const char* name) { return zc::open_telvaro_driver(name, &m_driverID); }

size_t Channel::queued_count() {
  std::lock_guard g(m_queueLock);
  return m_queue.size();
}

HRESULT Channel::StartThreads() {
  std::lock_guard g(m_threadLock);
  m_endFlag = 0;
  SetEvent(m_msgCompletedEvent);
  if (!m_queueThread) {
    zc::count_thread_start();
    m_queueThread = CreateThread(nullptr, 0, channel_queue_thread, this, 0, nullptr);
    if (!m_queueThread) {
      zc::count_thread_end();
      return E_FAIL;
    }
    if (zc::realtime_class()) SetThreadPriority(m_queueThread, THREAD_PRIORITY_IDLE);
  }
  if (zc::thread_optimization() && m_replyEvent && !m_replyThread) {
    zc::count_thread_start();
    m_replyThread = CreateThread(nullptr, 0, channel_reply_thread, this, 0, nullptr);
    if (!m_replyThread) {
      zc::count_thread_end();
      return E_FAIL;
    }
    if (zc::realtime_class()) SetThreadPriority(m_replyThread, THREAD_PRIORITY_IDLE);
  }
  m_threadsRunning = true;
  return S_OK;
}

void Channel::StopThreads() {
  std::lock_guard g(m_threadLock);
  m_threadsRunning = false;
  m_endFlag = 1;
  if (m_msgQueuedEvent) SetEvent(m_msgQueuedEvent);
  if (m_msgCompletedEvent) SetEvent(m_msgCompletedEvent);
  if (m_replyEvent) SetEvent(m_replyEvent);
  {
    // A reply thread waiting for the message in flight is released; that
    // message completes without its reply.
    zc::CommLibLock lock;
    zc::signal_notify_entry(m_servingEntry);
  }
  {
    // A message going out on its sender's thread has gone out.
    std::lock_guard direct(m_directLock);
  }
  const DWORD self = GetCurrentThreadId();
  for (HANDLE* t : {&m_queueThread, &m_replyThread}) {
    if (!*t) continue;
    if (GetThreadId(*t) != self) WaitForSingleObject(*t, INFINITE);
    CloseHandle(*t);
    *t = nullptr;
  }
  {
    zc::CommLibLock lock;
    m_currentEntry.reset();
    m_currentAsync = nullptr;
  }
  DiscardQueue();
}

void Channel::DiscardQueue() {
  std::deque<std::unique_ptr<asaMessage>> left;
  {
    std::lock_guard g(m_queueLock);
    left.swap(m_queue);
  }
  for (auto& m : left) zc::abandon_notify_entry(m->m_entry, kAbandonedUnsent);
}
