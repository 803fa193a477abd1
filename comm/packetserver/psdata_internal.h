// Helpers the data services of the packet server share (reads and writes,
// offset transfers, multiple data points): the handle's reply as one merged
// reply, the request moved between handles, the data of a reply.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "comm/core/ioi.h"
#include "comm/messages/cmstatus.h"
#include "comm/messages/itemstore.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/msghandle.h"
#include "platform/types.h"

namespace zc {

// What a send and its reply routine share; the last of the two to let go
// frees it; it holds a reference to the handle. Once the sender has returned, the caller may free its handle (a
// synchronous one) and its descriptor at any time, so a routine that runs
// late (after a time-out) touches neither: it works under the lock and only
// while the sender has not let go of them.
struct PacketContext {
  std::atomic<int> refs{2};
  QxMsgHandle* handle = nullptr;
  QxIOI* path = nullptr;
  RWDItemStore* store = nullptr;
  std::atomic<HRESULT> result{S_OK};
  uint32_t asked = 0;     // multiple data points: the points the pass asked for
  uint32_t answered = 0;  // and those the merged reply holds
  std::mutex lock;
  bool handleGone = false;  // the handle is no longer the routine's to touch
  bool storeGone = false;   // nor the path and the descriptor
  // Split writes: the builder of the next part, and whether a part counts
  // when its reply comes (else when it was sent).
  CmStatus (*nextPart)(QxIOI*, RWDItemStore*, CmMsgContext*) = nullptr;
  bool countWhenAnswered = false;
  // The routine dumps the handle into the packet log once it has merged the
  // packet (the server's verbose switch).
  bool dumpHandle = false;
  // A continued read (edit services): merges each reply packet into the
  // handle's reply.
  std::function<CmStatus(const CmMsgContext*)> merge;
  // The handle is held (a reference of its own) until the context goes.
  void hold(QxMsgHandle* h) {
    handle = h;
    AddrefMsgHandle(h);
  }
  void drop() {
    if (--refs != 0) return;
    if (handle) ReleaseMsgHandle(handle);
    delete this;
  }
};
// The sender's side after the send returned: the routine may no longer
// touch the descriptor, nor (unless the request goes on asynchronously) the
// handle. The routine's result, read before the context is let go.
HRESULT let_go(PacketContext* c, HRESULT sent, uint32_t* answered = nullptr);
// A request builder's status as the caller's result: the item checks of the
// builders name the request's data, so an invalid argument from them is a
// bad item value.
HRESULT builder_result(CmStatus st);
// The routine that runs instead when the send's routine will not.
int packet_skipped(QxASYNC* async, uintptr_t context);
// The status word of the reply in the handle's reply buffer.
uint16_t reply_status(const QxMSGHANDLE* r);

// Frees the handle's reply (as the allocator that made it) so that the first
// packet of a merged reply starts a new one; status and packet count 0.
void start_merged_reply(QxMSGHANDLE* r);
// The reply becomes a copy of the bytes (status and packet count kept).
// False without memory (the old reply then stays).
bool set_reply(QxMSGHANDLE* r, const uint8_t* bytes, uint32_t length);
// The bytes are appended to the reply. False without memory.
bool append_reply(QxMSGHANDLE* r, const uint8_t* bytes, uint32_t length);
// The request of `from` moves to `to` (and to's old one to `from`, which
// frees it with its handle).
void take_request(QxMSGHANDLE* to, QxMSGHANDLE* from);
// The data of a reply behind its status block (and, with typeHeader, behind
// the data type header of a tag read). False when the reply is shorter than
// its status block.
bool read_data_of(const uint8_t* reply, uint32_t length, bool typeHeader, const uint8_t** data, uint32_t* size);
// The class a transfer addresses: that of the path's second level when it
// has one, else of its first.
uint16_t target_class(QxIOI* chain);

}  // namespace zc
