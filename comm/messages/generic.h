// The bottom layer of every request the library sends: a Message Router
// request (service, path, data) and the Multiple Service Packet that carries
// several of them. Builders never send; their last two arguments are the
// destination and a length word holding the capacity on entry and the
// request length on return (with 548 the length that would be needed).
#pragma once
#include <cstdint>

#include "comm/core/ioi.h"
#include "comm/messages/cmstatus.h"

// Multiple Service Packet header: service 0x0A to the Message Router
// (class 2, instance 1), then the u16 count and one u16 offset per request,
// each counted from the first byte of the count.
constexpr uint8_t kCmMultipleServicePacket = 0x0A;
constexpr uint32_t kCmMultipleHeaderSize = 6;

extern "C" {

// One request: the service byte, the path in its byte form (size byte first),
// the bytes of the data block (none when dataBlock is null). The destination
// is left untouched on any failure.
CmStatus cm_GenericServiceCall(uint8_t service, QxIOI* ioi, const uint8_t* dataBlock, uint8_t* dest, uint32_t* length);

// Up to *count requests packed in order into one Multiple Service Packet; on
// return *count is the number packed. 549 when fewer than offered fitted
// (the caller sends what is packed and offers the rest again); any other
// failure of an embedded request fails the whole packet with count 0.
CmStatus cm_MultipleGenericServiceCalls(const uint8_t* services, QxIOI* const* iois, const uint8_t* const* dataBlocks,
                                        uint16_t* count, uint8_t* dest, uint32_t* length);

// A service without data to a one-level path of class and instance.
CmStatus cm_ClassInstanceService(uint16_t classId, uint8_t service, uint16_t instance, uint8_t* dest, uint32_t* length);
}
