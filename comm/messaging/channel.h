// The channel base: a transport to one device with its events, its queue of
// pending messages, the queue thread (one message in flight per connected
// channel) and, with thread optimisation on, the reply thread that runs the
// completion chain of the message in flight.
//
// Unconnected messages never pass the queue: the sender calls SendReceive on
// its own thread. Connected messages are queued and sent by the queue thread;
// a message that finds the queue empty and no message in flight goes out at
// once on its sender's thread (it takes the in-flight turn as the queue
// thread would), and a synchronous sender then runs its own completion chain
// in its wait, so the message passes no thread of the library on its way.
// Closing a channel stops and joins both threads (except when called from
// the channel's own reply thread) and completes every message still queued at
// once, unsent, so that no sender waits for a message that cannot go out and
// no queued message outlives its sender.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "comm/messaging/completion.h"
#include "platform/types.h"

struct CLAParams;

// One queued message; it does not own the buffers (the sender's handle does).
class asaMessage {
 public:
  asaMessage(QxASYNC* async, const uint8_t* request, uint32_t requestLength, uint8_t* reply, uint32_t* replyLength)
      : m_async(async),
        m_request(request),
        m_requestLength(requestLength),
        m_reply(reply),
        m_replyLength(replyLength) {}
  virtual ~asaMessage() = default;

  QxASYNC* m_async;
  const uint8_t* m_request;
  uint32_t m_requestLength;
  uint8_t* m_reply;
  uint32_t* m_replyLength;
  zc::NotifyEntryRef m_entry;  // the completion entry the sender registered, when any
};

namespace zc {

// The channel's "message done" signal as a per-message context holds it. The
// context shares it (reference counted) with the channel, so it outlives the
// channel; the channel clears it when it goes, so a completion that the
// communication server delivers after that sets nothing (never a closed or
// reused event handle).
class QueueSignal {
 public:
  explicit QueueSignal(HANDLE event) : m_event(event) {}
  QueueSignal(const QueueSignal&) = delete;
  QueueSignal& operator=(const QueueSignal&) = delete;

  // Sets the channel's event while the channel lives; false once cleared.
  bool Set();
  // The channel is going: nothing is set from now on.
  void Clear();

 private:
  std::mutex m_lock;
  HANDLE m_event;
};
using QueueSignalRef = std::shared_ptr<QueueSignal>;

}  // namespace zc

constexpr HRESULT kQxENoConnection = static_cast<HRESULT>(0x80042508);
constexpr HRESULT kQxENotOpen = static_cast<HRESULT>(0x8004250A);
constexpr HRESULT kQxECloseFailed = static_cast<HRESULT>(0x8004250B);
constexpr HRESULT kQxEAlreadyOpen = static_cast<HRESULT>(0x8004250C);
constexpr HRESULT kQxEOpenCallFailed = static_cast<HRESULT>(0x80042536);
constexpr HRESULT kQxECloseCallFailed = static_cast<HRESULT>(0x80042537);
constexpr uint16_t kMaxReplySize = 510;

class Channel {
 public:
  Channel();
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  virtual HRESULT SendReceive(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                              QxASYNC* async) = 0;
  virtual HRESULT Open(uint32_t timeOut, uint16_t maxMsgSize, uint32_t rpi, uint8_t multiplier) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT VirtualClose() = 0;
  virtual HRESULT GetConnectionId(uint32_t* id) = 0;
  virtual int GetValidId() = 0;
  // Whether SendReceive only hands the message to the transport and returns
  // (the reply completes later on the transport's own thread): only then may
  // a connected message go out on its sender's thread. A transport whose
  // send waits for its exchange keeps it on the queue thread.
  virtual bool SendReturnsAtOnce() const { return false; }

  HRESULT Init(int initCommServer);
  HRESULT QueueMessage(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength, QxASYNC* async);
  HRESULT DeQueueMessage();
  uint16_t GetMaxMsgSize(uint32_t networkType, int connected);
  static uint16_t GetMaxMsgReplySize(uint32_t networkType);
  HANDLE GetMessageQueued() const { return m_msgQueuedEvent; }
  HANDLE GetReplyReceived() const { return m_msgCompletedEvent; }
  uint32_t GetDriverID() const { return m_driverID; }
  int CommitSuicide() const { return m_endFlag.load(); }
  void InvalidateQueueThreadHandle();
  void InvalidateReplyThreadHandle();
  void ClearConnectionId();
  // The driver of a name, through the library's driver table.
  HRESULT OpenTelvaroDriver(const char* name);

  CLAParams* params() const { return m_params; }
  size_t queued_count();

 protected:
  // Starts the queue thread and, with thread optimisation on, the reply
  // thread (a transport's Open, once its connection is up).
  HRESULT StartThreads();
  // Sets the end flag, wakes and joins both threads (not the calling
  // thread itself) and completes every queued message unsent.
  void StopThreads();
  // Completes every queued message at once, unsent.
  void DiscardQueue();
  // The completion of the message in flight: what the transport's
  // completion function sets (thread optimisation off).
  HANDLE completed_event() const { return m_msgCompletedEvent; }
  // The same event as a per-message context holds it: a completion that
  // arrives after the channel has gone sets nothing.
  zc::QueueSignalRef completed_signal() const { return m_completedSignal; }

  CLAParams* m_params = nullptr;
  HANDLE m_msgCompletedEvent = nullptr;
  HANDLE m_replyEvent = nullptr;
  QxASYNC* m_currentAsync = nullptr;  // under CommLibCS
  void* m_pingData = nullptr;
  uint32_t m_connectionId = 0;
  uint16_t m_connectionSerial = 0;
  uint16_t m_vendorId = 0;
  uint32_t m_originatorSerial = 0;
  std::atomic<int> m_open{0};
  HANDLE m_msgQueuedEvent = nullptr;
  HANDLE m_queueThread = nullptr;
  HANDLE m_replyThread = nullptr;
  std::atomic<int> m_endFlag{0};
  uint32_t m_driverID = 0;
  uint8_t* m_dtsa = nullptr;

 private:
  friend DWORD channel_queue_thread(LPVOID);
  friend DWORD channel_reply_thread(LPVOID);

  // Sends the message that holds the in-flight turn; senderServes: its
  // sender's wait runs its chain, which lets the queue go on. held (may be
  // null) is let go before a refused message's chain runs.
  HRESULT SendInFlight(asaMessage& m, bool senderServes, std::unique_lock<std::mutex>* held);
  // A message sent at once on its sender's thread (the turn taken).
  HRESULT SendDirect(const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t* replyLength, QxASYNC* async);

  std::mutex m_queueLock;
  std::deque<std::unique_ptr<asaMessage>> m_queue;
  zc::NotifyEntryRef m_currentEntry;          // the entry of the message in flight, under CommLibCS
  zc::NotifyEntryRef m_servingEntry;          // the entry the reply thread serves now, under CommLibCS
  std::mutex m_threadLock;                    // starting and stopping the threads
  std::mutex m_directLock;                    // held by a sender sending at once; the stop waits for it
  std::atomic<bool> m_threadsRunning{false};  // from the start of the threads to their stop
  zc::QueueSignalRef m_completedSignal;       // m_msgCompletedEvent, cleared when the channel goes
};
