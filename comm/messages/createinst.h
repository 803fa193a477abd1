// Create (0x08) and Delete (0x09) requests built from a CDIItemStore, the
// Create packed several times into one Multiple Service Packet, the Create
// reply, and the description attribute of the program-like classes.
//
// Create request data: u16 count k, then k entries of u16 attribute number
// and the value packed by the class's instance attribute table. Builders
// never send: the last two arguments are the destination and the length word
// (capacity in, request length out; with 548 the length needed).
#pragma once
#include <cstdint>
#include <vector>

#include "comm/core/ioi.h"
#include "comm/messages/cmstatus.h"
#include "comm/messages/itemstore.h"

constexpr uint8_t kCmCreateService = 0x08;
constexpr uint8_t kCmDeleteService = 0x09;
constexpr uint8_t kCmDeallocateService = 0x4D;         // class 0x72
constexpr uint32_t kCmCreateMultiMinimumRequest = 12;  // what each Create counts against the packet
constexpr uint32_t kCmDescriptionElementSize = 128;    // characters of one description element
constexpr uint32_t kCmDeleteSetListImageBytes = 16;    // class 0x36A: the value image bytes sent
constexpr uint16_t kCmDescriptionFailed = 0xFFFF;

// Answers of cm_ParseCreateInstanceReply.
constexpr uint16_t kCmCreateReplyParsed = 0;
constexpr uint16_t kCmCreateReplyRefused = 0xFFFF;

extern "C" {

CmStatus cm_CreateInstance(QxIOI* ioi, const CDIItemStore* store, uint8_t* dest, uint32_t* length);
// One Create per (IOI, store) pair in one Multiple Service Packet; *count is
// the number offered on entry and the number packed on return; results[i]
// (when given and not null) receives Create i's result.
CmStatus cm_CreateMultiInstance(QxIOI* const* iois, const CDIItemStore* const* stores, uint16_t* count, uint8_t* dest,
                                uint32_t* length, uint32_t* const* results);
CmStatus cm_DeleteInstance(QxIOI* ioi, const CDIItemStore* store, uint8_t* dest, uint32_t* length);

// A Create reply (the whole reply packet): data of at least 4 bytes gives the
// instance, written into the low 16 bits of *instance; 8 data bytes give the
// first value (the second is left alone); otherwise the second is set to 0,
// and 12 data bytes give both. 0, or 65535 when the reply holds no instance.
uint16_t cm_ParseCreateInstanceReply(const uint8_t* reply, uint32_t replyLength, uint32_t* instance, uint32_t* first,
                                     uint32_t* second);

// The description field of an instance image of the class (the image has the
// class's registered instance size). Put: 0, or 65535 when the class has no
// description field. Get copies the text into out (outSize bytes, always
// terminated) and gives the length word (0 when the class has none).
uint16_t cm_PutDescriptionAttribute(uint16_t classId, uint8_t* image, const char* text, uint16_t padFlag);
uint16_t cm_GetDescriptionAttribute(uint16_t classId, uint8_t* image, char* out, uint32_t outSize,
                                    uint16_t* lengthWord);
}

namespace zc {
// Lays out a Multiple Service Packet of the given requests (header, count,
// offsets counted from the count, the requests). 548 with the length needed
// when it does not fit the capacity in *length.
CmStatus pack_multiple_service(const std::vector<std::vector<uint8_t>>& requests, uint8_t* dest, uint32_t* length);
}  // namespace zc
