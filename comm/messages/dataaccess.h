// Reads and writes of controller data from a read/write descriptor's item
// store: the request of the right service for the class at the tail of the
// path, the merging of reads that the controller answers in parts (general
// status 6), the splitting of writes that do not fit one request into a
// first part and continuations, and many reads or writes packed into one
// Multiple Service Packet with the merging of their replies.
//
// Every builder works on copies of the store and the path; only the
// continuations change the caller's store (and, for data tables, its path).
// Builders write into the context's request buffer, whose length word holds
// the capacity on entry and the request length on return.
//
// Split writes: 0 when the whole write is built; 548 when a first part is
// built and more remains (send it, then continue after the reply); 552 when
// not even a first part can be built (nothing to send).
#pragma once
#include <cstdint>

#include "comm/core/ioi.h"
#include "comm/messages/cmstatus.h"
#include "comm/messages/itemstore.h"

// One entry of a read or write multiple request.
struct QxDataPoint {
  QxIOI* ioi;
  void* item;             // the point's RWDItemStore, or its attribute-id list (kinds 1 and 3)
  const uint8_t* values;  // kind 3: the value image, a whole structure of the table the path selects
  uint16_t kind;
};

enum : uint16_t {
  kPointReadData = 0,
  kPointGetAttributeList = 1,
  kPointWriteData = 2,
  kPointSetAttributeList = 3,
  kPointOffsetRead = 4,
  kPointOffsetWrite = 5,
};

// General status written when a merged read-multiple reply offset overflows.
constexpr uint16_t kCmOffsetOverflowStatus = 518;
constexpr uint32_t kCmMergedOffsetLimit = 0xFFFF;
constexpr uint8_t kCmStatusEmbeddedError = 0x1E;
constexpr uint8_t kCmStatusNoMoreData = 0xE1;
constexpr CmStatus kCmEmptyReplyStatus = 34;
constexpr uint32_t kCmRoomMargin = 8;           // room = capacity - path - 8
constexpr uint32_t kCmDataTypeHeaderScan = 20;  // bytes the data type header is taken from
constexpr uint32_t kCmWriteDataCheckLimit = 1000;
constexpr uint32_t kCmMaskBytesLimit = 64;
constexpr uint32_t kCmMaskWords = 3;
constexpr uint32_t kCmMemoryWriteWordLimit = 16384;

extern "C" {

CmStatus cm_ReadData16(QxIOI* ioi, const RWDItemStore* store, CmMsgContext* ctx);
CmStatus cm_OffsetReadData16(QxIOI* ioi, const RWDItemStore* store, CmMsgContext* ctx);
CmStatus cm_AccumulateReadDataReply(CmMsgContext* ctx);

CmStatus cm_WriteData16(QxIOI* ioi, const RWDItemStore* store, CmMsgContext* ctx);
CmStatus cm_WriteData16Continue(QxIOI* ioi, RWDItemStore* store, CmMsgContext* ctx);
CmStatus cm_OffsetWriteData16(QxIOI* ioi, const RWDItemStore* store, CmMsgContext* ctx);
CmStatus cm_OffsetWriteData16Continue(QxIOI* ioi, RWDItemStore* store, CmMsgContext* ctx);

CmStatus cm_ReadMultipleDataPoints16(const QxDataPoint* points, uint16_t count, CmMsgContext* ctx);
CmStatus cm_AccumulateReadMultipleDataPointsReply(CmMsgContext* ctx, uint32_t* answered, uint16_t* lastStatus);
// resume: the number of the Set Attribute List point's attributes already
// sent (0 for none) on entry; on return the number this packet carries when
// that point did not fit whole, else 0.
CmStatus cm_WriteMultipleDataPoints(const QxDataPoint* points, uint16_t count, CmMsgContext* ctx, uint16_t* resume);

// The data type header at the start of a data-table read reply's data: its
// size, and the type word in *type.
uint16_t cm_GetDataTypeHeader(const uint8_t* data, uint32_t length, uint16_t* type);
// The read-data information line.
void cm_DisplayReadDataInfo(uint16_t formalType, uint16_t bytesPerElement, uint16_t decoded);
}
