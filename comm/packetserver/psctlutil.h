// What the controller service set's methods share: a message handle of
// their own, request paths, the exchange of replies between handles, the
// reply data read into a bounded area and the counted UTF-16 texts of the
// file manager (their readers are the ones the fuzz target drives).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"

namespace zc {

// A synchronous message handle owned by one method; released on every way out.
class OwnHandle {
 public:
  OwnHandle() = default;
  ~OwnHandle() {
    if (h_) h_->Release();
  }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;
  HRESULT make() { return QxResetSyncMsgHandle(&h_); }
  HRESULT reset() { return QxResetSyncMsgHandle(&h_); }
  QxMsgHandle* get() const { return h_; }

 private:
  QxMsgHandle* h_ = nullptr;
};

struct PathDelete {
  void operator()(QxASAInternalObjectID* p) const { delete p; }
};
using OwnPath = std::unique_ptr<QxASAInternalObjectID, PathDelete>;
// A request path of one or two levels (class2 0: one).
HRESULT make_request_path(OwnPath* out, uint16_t class1, uint32_t instance1, uint16_t class2 = 0,
                          uint32_t instance2 = 0);

// Exchanges the replies (status and reply buffers) of two handles, so that
// the reply that explains a result ends up in the caller's handle.
void exchange_replies(QxMsgHandle* a, QxMsgHandle* b);
// The handle's general status byte, or 0 without a reply.
uint16_t general_status(QxMsgHandle* handle);
// The extended status word (the first), or 0.
uint16_t extended_status(QxMsgHandle* handle);

// Replaces the handle's reply (and its status word) with the bytes given.
HRESULT set_reply(QxMsgHandle* handle, const std::vector<uint8_t>& bytes);
// Copies the reply of `from` into `to` (the reply that explains a failure).
void copy_reply(QxMsgHandle* to, QxMsgHandle* from);
// The data bytes of a handle's reply (after the status block), whatever its
// general status; empty without a whole status block.
std::span<const uint8_t> reply_bytes(QxMsgHandle* handle);

// The reply data into out, at most area bytes (0x80042000 when more came).
HRESULT reply_data(QxMsgHandle* handle, uint32_t area, std::vector<uint8_t>* out);

// Appends a counted text (u16 count, characters) to a request area of `area`
// bytes; 0x80042000 when twice the count is not below the room left.
HRESULT put_counted(std::vector<uint8_t>* request, uint32_t area, std::u16string_view text);
// The text of a terminated UTF-16 string (empty for null).
std::u16string_view wide_view(const char16_t* text);

// Reads a counted text from a reply into a caller's buffer: *capacity (in
// characters) becomes count + 1; the characters are copied without a
// terminator when count <= capacity - 2. 0x80042000 when it does not fit the
// buffer or the count runs past the bytes left.
HRESULT read_counted(zq::bytes::Reader* reader, uint16_t* capacity, char16_t* text);
// The value of a Get Attribute List reply of one attribute: its status at
// data offset 4 (0x80042501 when nonzero) and its u32 value at offset 6,
// read only when all 10 bytes are there (0x80042522 when a field is missing).
HRESULT read_listed_u32(QxMsgHandle* handle, uint32_t* value);
// The 48-byte file record; false when fewer bytes are left.
bool read_file_record(zq::bytes::Reader* reader, QxFileInfo* info);

}  // namespace zc
