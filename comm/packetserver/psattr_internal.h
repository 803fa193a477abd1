// What the get and set attribute services share: views of a reply's status
// block, list replies taken apart, merged and put together again, and the
// handle's reply replaced by bytes of its own.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"

class QxMsgHandle;
class QxASAInternalObjectID;

namespace zc::attr {

// A general status of the attribute services beside those of formats/enip_wire.h.
constexpr uint8_t kStatusAttributeListShortage = 0x1C;

// The reply's status block (service, reserved, general status, extended
// size and words); false when the header does not fit or the extended
// words run past the reply.
struct ReplyView {
  uint8_t general = 0;
  size_t statusBlock = 0;
};
bool view_reply(const uint8_t* reply, uint32_t size, ReplyView* out);

std::vector<uint8_t> reply_bytes(QxMsgHandle* handle);
// Replaces the handle's reply with bytes (a buffer of its own).
HRESULT put_reply(QxMsgHandle* handle, const std::vector<uint8_t>& bytes);

// A list reply: its status block, its attribute count and the entry bytes.
struct ListReply {
  std::vector<uint8_t> statusBlock;
  uint16_t count = 0;
  std::vector<uint8_t> entries;
};
bool split_list_reply(const std::vector<uint8_t>& reply, ListReply* out);
std::vector<uint8_t> join_list_reply(const ListReply& l);
// Joins part into target: the longer status block (on equal length the
// target's, unless the target succeeded and the part did not), the summed
// count, the target's entries and then the part's.
void merge_list(ListReply* target, const ListReply& part);

// The class and instance of the path's last level, read without changing
// the path (its own getters take the segment they read out of it).
void class_and_instance(QxASAInternalObjectID* path, uint16_t* classId, uint16_t* instance);

// An asynchronous handle: its reply is not there when the send returns, so
// a service that must read it to go on (the next part of a list) refuses
// the handle.
bool asynchronous(const QxMsgHandle* handle);

struct PathDeleter {
  void operator()(QxASAInternalObjectID* p) const;
};
using PathPtr = std::unique_ptr<QxASAInternalObjectID, PathDeleter>;

}  // namespace zc::attr
