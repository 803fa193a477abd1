// Reply post-processing: a reply, or a request and its reply, decoded into
// the packet log in the terms of the object that was addressed. The decoder
// is chosen by the reply's internal service number. One case does more than
// log: a successful Reset of the Identity object logs that the device was
// cleared and waits for the configured delay before it returns.
//
// Reply layout: reply service (bit 0x80 set), reserved byte, general status,
// count of extended status words, the words, then the data. Request layout:
// service, path size in words, the path, then the data. Only replies of
// general status 0, 6, 0x0A and 0x1E are decoded. Every length is taken from
// the caller; nothing is read past it, and a packet shorter than its own
// header has no data.
//
// Every decode runs under LogFileCS, so that one reply's lines stay
// together. The Reset wait is the exception: the lock is released for the
// wait (all the levels the calling thread holds) and taken again after it,
// so other threads' log output goes on while the caller waits. The wait
// follows the platform clock.
//
// Displays that live in other modules (the data-table read display, the
// multiple-service dump, created instances, instance lists, rung
// information, change-log and autoscan displays, file manager, metadata,
// connection and controller-object displays) are reached through hooks that
// those modules install; a kind without a hook shows nothing.
#pragma once
#include <cstdint>

// General statuses of replies that are decoded.
constexpr uint8_t kReplyStatusSuccess = 0x00;
constexpr uint8_t kReplyStatusPartial = 0x06;
constexpr uint8_t kReplyStatusAttributeList = 0x0A;
constexpr uint8_t kReplyStatusEmbedded = 0x1E;
// The data display gets the data in pieces of at most this many bytes.
constexpr uint32_t kDataDisplayPiece = 65536;
// The data-type header of a data-table read is decoded over at most this
// many bytes when the data is too long for a 16-bit length.
constexpr uint32_t kReadTypeHeaderLimit = 20;

extern "C" {
void AiProcessReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context, const uint8_t* reply,
                      uint32_t replyLength);
void AiProcessReply16(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context, const uint8_t* reply,
                      uint16_t replyLength);
void abm_AiProcessReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context,
                          const uint8_t* reply, uint32_t replyLength);
void AiProcessRequestReply32(uint16_t classId, uint16_t instance, uint16_t attribute, uint32_t context,
                             const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                             uint32_t requestLength);
}

namespace zc {

// What a display hook is given. data/dataLength: the reply after its header
// (empty for a reply that is not decoded); requestData/requestDataLength:
// the request after its path (empty without a request). reply and request
// are the whole packets.
struct ReplyView {
  uint16_t classId;
  uint16_t instance;
  uint16_t attribute;
  uint32_t context;  // start address or similar that a decoder needs
  uint16_t service;  // internal service number
  uint8_t generalStatus;
  const uint8_t* reply;
  uint32_t replyLength;
  const uint8_t* data;
  uint32_t dataLength;
  const uint8_t* request;  // null when the reply is decoded alone
  uint32_t requestLength;
  const uint8_t* requestData;
  uint32_t requestDataLength;
};

// The kinds of display that other modules provide. Each hook picks its
// display by view.service where its kind holds several.
enum class ReplyDisplayKind : uint16_t {
  kMultipleService,  // 10: the multiple-service dump (with the request when given)
  kCreateReply,      // 8, 132: the created instance and its values
  kInstanceList,     // 26: dataLength / 4 instance numbers
  kRungInfo,         // 282
  kChangeLogRead,    // 99, 134 of class 0xAC
  kChangeLogReply,   // reads (37, 59, 157, 163) of class 0xAC
  kAutoscan,         // 33 of class 0xA8
  kFileManager,      // file manager services, both sides
  kMetadata,         // 164, 225, 257, 286, 637, 668
  kConnection,       // 122 Forward Close, 314 NEW Forward Open
  kController,       // 196, 349, 379, 380, 411, 444, 474, 475, 572, 636, 666
  kCount
};
using ReplyDisplay = void (*)(const ReplyView& view);
// The data-table read display: command code (the class), first element
// address (0 = none), display mode (formal type), data, length.
using DataDisplay = void (*)(uint16_t command, uint32_t address, uint16_t formalType, const uint8_t* data,
                             uint32_t length);

// Install (or with null remove) a hook. Hooks are set at start-up, before
// replies are decoded.
void set_reply_display(ReplyDisplayKind kind, ReplyDisplay display);
void set_data_display(DataDisplay display);

}  // namespace zc
