// Results of the request builders, accumulators and item checks, and the
// view of one message that the packet servers hand to them.
#pragma once
#include <cstdint>

// The 16-bit result of every builder, accumulator and item check that builds
// or merges messages. The packet servers map it with GetHRESULTforCmStatus.
using CmStatus = uint16_t;

enum : CmStatus {
  CM_SUCCESS = 0,
  CM_ATTRIBUTE_NOT_PACKED = 10,      // a Set Attributes All value could not be packed
  CM_MISSING_ITEM = 513,             // a required input or store item is missing
  CM_UNEXPECTED_ITEM = 514,          // the store holds an item the service does not take
  CM_CLASS_NOT_SERVED = 515,         // the path's tail class is not served by the builder
  CM_INSTANCE_DATA_TOO_LARGE = 534,  // packed Set Attributes All data does not fit
  CM_REQUEST_TOO_LARGE = 548,        // does not fit; for split writes: a first part is built
  CM_PACKET_FULL = 549,              // a Multiple Service Packet holds fewer requests than asked
  CM_NO_ATTRIBUTE_DATA = 550,        // a Get Attribute List reply holds no attribute data
  CM_NO_MEMORY = 551,                // the path could not be copied, or memory ran out
  CM_FIRST_PART_NOT_BUILT = 552,     // a split write whose first part cannot be built
  CM_MERGE_NO_MEMORY = 769,          // memory ran out while merging reply packets
  CM_SPLIT_CANNOT_CONTINUE = 4100,   // a split write has no good reply to continue from
};

// A reply packet, merged reply, request just sent or resume position that
// cannot be what the builders made or read within its length: nothing is
// built or merged.
constexpr CmStatus kCmUnreadableReply = 0xFFFF;

// Eight pointers into a message handle's data, in this order.
struct CmMsgContext {
  uint16_t* status;             // general status word; accumulators write the merged reply's status
  uint8_t* request;             // the send buffer: the request sent, and where a resuming builder writes
  uint8_t* reply;               // the reply packet just received
  uint8_t** accumulated;        // the merged reply so far (null before the first packet)
  uint32_t* requestLength;      // capacity on entry to a builder, request length (or length needed) on return
  uint32_t* replyLength;        // byte length of the reply packet
  uint32_t* accumulatedLength;  // byte length of the merged reply
  uint32_t* accumulatedOwned;   // 1 when the library allocated the merged reply
};

// Reply header as the accumulators read it: service (request service | 0x80),
// a reserved byte, the general status, the number of 16-bit extended status
// words, those words, then the data.
constexpr uint32_t kCmReplyHeaderSize = 4;
constexpr uint8_t kCmReplyBit = 0x80;
constexpr uint8_t kCmPartialTransfer = 6;  // general status: more data follows

// Request data block: a u16 little-endian byte count, then that many bytes.
// Only the bytes are sent.
constexpr uint32_t kCmDataBlockCountSize = 2;
