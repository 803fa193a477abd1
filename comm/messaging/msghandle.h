// Message handles: one request and its reply on their way through the
// library. A handle owns its record (QxMSGHANDLE), which owns the send
// buffer, the reply buffer and a second reply buffer. Packet servers fill the
// buffers, send, wait and then read the reply through the accessors; every
// accessor reads only within the reply's recorded length.
//
// The record holds pointers, so it keeps its field order in the natural
// 64-bit layout.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/messages/cmstatus.h"
#include "platform/types.h"

struct QxASYNC;
struct CommTimeOut;
class QxASAAcMetadataValues;

// An object a caller attaches to a message handle; the handle owns it from
// then on and deletes it through this base. The controller metadata values
// (comm/packetserver/metavalue.h) are one.
class QxMsgHandleAttachment {
 public:
  virtual ~QxMsgHandleAttachment() = default;
};

// A data-log tag trigger that a caller attaches to a message handle: two
// byte buffers and a list of texts, all released with it.
struct QxDataLogTagTrigger {
  std::vector<uint8_t> firstBuffer;
  std::vector<uint8_t> secondBuffer;
  std::vector<std::string> texts;
};

struct QxMSGHANDLE {
  QxASYNC* pAsync;           // completion object of an asynchronous handle, else null
  uint16_t status;           // CIP general status of the last reply
  uint8_t* SendBuf;          // request buffer (owned)
  uint32_t SendSize;         // request length (capacity until a request is built)
  uint8_t* ReplyBuf;         // reply buffer (owned)
  uint32_t ReplySize;        // reply length (capacity before the send)
  uint8_t* tmpBuf;           // second reply buffer (owned)
  uint32_t tmpBufSize;       // its length
  uint32_t allocatedByCM;    // ReplyBuf came from as_alloc (freed with as_free and ReplySize)
  uint32_t VaroStatus;       // communication-server completion status, 0 = delivered
  uint32_t attribReplyType;  // 1: Get Attribute List form; else Get Attributes All form
  CommTimeOut* pTimeOut;     // time budget of the operation in flight, or null
  uint16_t PacketID;         // packet-log slot of the last request; 0x0BAD until assigned
  uint16_t numFragments;     // packets of the last multi-packet service
  uint32_t decodeReply;      // nonzero: the generic reply callback decodes into the packet log
  // The room of the send buffer, kept across requests so that a buffer big
  // enough is reused: SendCapacity bytes at SendRoom, trusted only while
  // SendBuf is SendRoom (a buffer put in SendBuf otherwise has SendSize).
  uint8_t* SendRoom;
  uint32_t SendCapacity;
  // The same for the reply buffer the road allocates: ReplyCapacity bytes at
  // ReplyRoom, trusted only while ReplyBuf is ReplyRoom (ReplySize holds the
  // last reply's length). Whoever frees ReplyBuf clears ReplyRoom.
  uint8_t* ReplyRoom;
  uint32_t ReplyCapacity;
};

constexpr uint16_t kNoPacketId = 0x0BAD;
constexpr uint32_t kDefaultAttribReplyType = 3;
constexpr uint16_t kNoGeneralStatus = 255;
constexpr uint8_t kMultipleServiceReply = 0x8A;
constexpr uint16_t kMultipleServiceWideCount = 0xFFFF;

// Result codes of the handles.
constexpr HRESULT kQxECipStatus = static_cast<HRESULT>(0x80042501);
constexpr HRESULT kQxENoRecord = static_cast<HRESULT>(0x80042504);
constexpr HRESULT kQxENoReply = static_cast<HRESULT>(0x80042522);
constexpr HRESULT kQxEIndexOutOfRange = static_cast<HRESULT>(0x80042526);
constexpr HRESULT kQxEHandleInUse = static_cast<HRESULT>(0x8004252A);

class QxMsgHandle {
 public:
  virtual ~QxMsgHandle();
  QxMsgHandle(const QxMsgHandle&) = delete;
  QxMsgHandle& operator=(const QxMsgHandle&) = delete;

  uint32_t AddRef();
  uint32_t Release();

  uint32_t GetTelvaroStatus() const;
  uint16_t GetGeneralStatus() const;
  uint16_t GetGeneralStatus(uint32_t index) const;
  HRESULT GetExtendedStatus(uint8_t* buffer, uint32_t* size) const;
  HRESULT GetExtendedStatus(uint8_t* buffer, uint32_t* size, uint32_t index) const;
  HRESULT GetMsgDataRaw(uint8_t* buffer, uint32_t* size, uint16_t* ignored) const;
  HRESULT GetReplyRaw(uint8_t* buffer, uint32_t* size) const;
  uint16_t GetNumberOfFragments() const;
  // Objects attached to the handle and owned by it from then on: attaching
  // deletes the one attached before (attaching the same object again keeps
  // it); the handle deletes what is attached when it goes.
  // The metadata pair is defined beside the metadata values
  // (comm/packetserver/metavalue.cpp).
  QxASAAcMetadataValues* GetMetadataValues() const;
  void SetMetadataValues(QxASAAcMetadataValues* values);
  QxDataLogTagTrigger* GetDataLogTagTrigger() const { return m_pDataLogTagTrigger; }
  void SetDataLogTagTrigger(QxDataLogTagTrigger* trigger);
  int SetAttributeDataAddress(void* address);
  HRESULT Dump() const;
  HRESULT InitHandleForTesting(const uint8_t* request, uint32_t requestLength, const uint8_t* reply,
                               uint32_t replyLength);

  // The record (null only while a factory builds the handle).
  QxMSGHANDLE* record() const { return m_hMsg; }
  uint32_t ref_count() const { return m_refCount.load(); }
  uint32_t app_ref_count() const { return m_appRefCount.load(); }

 protected:
  QxMsgHandle() = default;

 private:
  friend HRESULT make_handle(QxMsgHandle** out, bool asynchronous, HANDLE* event);
  friend void AddrefMsgHandle(QxMsgHandle* handle);
  friend void ReleaseMsgHandle(QxMsgHandle* handle);

  std::atomic<uint32_t> m_refCount{0};
  std::atomic<uint32_t> m_appRefCount{0};
  QxMsgHandleAttachment* m_pMetadataValues = nullptr;
  QxDataLogTagTrigger* m_pDataLogTagTrigger = nullptr;
  QxMSGHANDLE* m_hMsg = nullptr;
};

HRESULT QxCreateSyncMsgHandle(QxMsgHandle** out);
HRESULT QxCreateAsyncMsgHandle(QxMsgHandle** out, HANDLE* event);
HRESULT QxResetSyncMsgHandle(QxMsgHandle** handle);
HRESULT QxResetAsyncMsgHandle(QxMsgHandle** handle, HANDLE* event);
// One application reference and one handle reference, for a routine that
// gives them back at completion.
void AddrefMsgHandle(QxMsgHandle* handle);
// Gives both back; refused with a log line when no application reference is
// held (the handle then stays alive).
void ReleaseMsgHandle(QxMsgHandle* handle);

// Owns one application reference to a message handle (Release at the end).
struct MsgHandleReleaser {
  void operator()(QxMsgHandle* h) const {
    if (h) h->Release();
  }
};
using MsgHandlePtr = std::unique_ptr<QxMsgHandle, MsgHandleReleaser>;

namespace zc {

// The view of a handle's data that the request builders and accumulators
// take: the status word, the send buffer and its length word, the packet just
// received (the second reply buffer and its length), the merged reply (the
// reply buffer, its length and its as_alloc flag).
CmMsgContext msg_context(QxMsgHandle* handle);

// Where the index-th embedded reply of a Multiple Service Packet reply lies
// within reply[0..length): its offset and the bytes up to the next embedded
// reply (or the end). False when the reply is not one, the count or the
// offset table does not fit, the index is not below the count, or the offset
// points outside the reply.
enum class EmbeddedReply { found, not_multiple, out_of_range };
EmbeddedReply find_embedded_reply(const uint8_t* reply, uint32_t length, uint32_t index, uint32_t* offset,
                                  uint32_t* size);

}  // namespace zc
