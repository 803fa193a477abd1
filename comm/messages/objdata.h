// Per-class knowledge beside the attribute tables: which attributes may be
// read or written one value at a time, the message router's object list,
// counted word lists, and the CIP data type helpers with the online device
// revision thresholds.
#pragma once
#include <cstdint>
#include <span>

#include "comm/messages/devinfo.h"

struct ap_CIA;

constexpr uint16_t kRouterObjectCount = 45;

// Test object images.
constexpr uint32_t kObj133Size = 2688;
constexpr uint32_t kObj133Head = 24;  // six u32: own id, id of word 1, 123, 0xBAD00, 13, 4
constexpr uint32_t kObj133Blocks = 18;
constexpr uint32_t kObj133Block = 148;
// Test object 0x8D: 42 fields; below class revision 3 the image is 318
// bytes, from revision 3 354 (the last field grows).
constexpr uint32_t kObj141Size = 318;
constexpr uint32_t kObj141SizeRev3 = 354;
constexpr uint16_t kObj141Rev3 = 3;
constexpr int32_t kObj141Fields = 42;
constexpr uint32_t kObj141CountAt = 12;         // u16 128, then the bytes 1 to 128
constexpr uint32_t kObj141SecondCountAt = 142;  // u16 128, then the bytes 16 to 143
constexpr uint32_t kObj141ValuesAt = 272;       // u32 8000, u32 500, u16 2, 7, 17, 25
constexpr uint32_t kObj141CountersAt = 288;     // fields 15 to 40: one byte each, 1 to 26
constexpr uint32_t kObj141OptionalAt = 314;     // fields 41 (u16) and 42 (the rest): zero accepted
constexpr uint32_t kObj164Size = 5132;
constexpr uint32_t kObj164Head = 12;
constexpr uint32_t kObj164Records = 128;
constexpr uint32_t kObj164Record = 40;
constexpr uint32_t kObj240Size = 718;
constexpr uint32_t kObj240Group = 16;

extern "C" {
// Single-value masks and checks. flag: the exported checks' flag.
uint32_t oa_GetACgsvMask(uint16_t classId, uint16_t instance, uint16_t attribute, uint16_t flag);
uint32_t oa_GetACssvMask(uint16_t classId, uint16_t instance, uint16_t attribute, uint16_t flag);
uint16_t oa_isACgsv(uint16_t classId, uint16_t instance, uint16_t* attribute, uint16_t flag);
uint16_t oa_isACssv(uint16_t classId, uint16_t instance, uint16_t* attribute, uint16_t flag);

// The row index of the attribute in an attribute table (rows up to the end
// marker); 65535 when absent or when there is no table.
uint16_t oa_FindAttributeRowOf(const ap_CIA* table, uint16_t attribute);

// The message router's object list: count, then the classes.
const uint16_t* oa_GetRouterObjectList();
void oa_MessageRouter(const uint16_t* objectList);
// Writes the byte length ((count + 1) x 2) as a u8, then the count and the
// words; the bytes written, 0 when they do not fit.
uint32_t oa_PackCountedWords(const uint16_t* counted, uint8_t* out, uint32_t outSize);
uint32_t oa_PackCountedWords16(const uint16_t* counted, uint8_t* out, uint32_t outSize);

// CIP data types.
uint16_t oa_GetDataTypeSize(uint16_t dataType);
uint16_t DTType_decode(uint16_t dataType, uint16_t* elementary, uint16_t* dimensions, uint16_t* structure);
uint32_t oa_GetDataTypeBytes(uint16_t dataType, const uint32_t* dimensions, uint16_t* parts);
uint16_t oa_DataTypeFromFormat(uint16_t format, uint16_t dimensions);
uint16_t oa_ItemType(uint16_t dataType);
uint16_t oa_IsReadByIdPhysicalAddress(const uint8_t* device, uint32_t deviceSize);
uint16_t oa_GetUDTHeaderSize(const uint8_t* device, uint32_t deviceSize);
uint16_t oa_GetTrendTimeFirstYear(uint16_t attribute);

// Checks of test-object data read back from a controller against the
// built-in pattern: 0 when it matches, else the number of the first part
// that differs (class 0xF0: 128 plus the group; -1 when not registered).
int32_t oa_Obj133VerifyData(const uint8_t* data, uint32_t size);
// Class 0x8D, the pattern of the class's current revision: 1 to 42.
int32_t oa_Obj141VerifyData(const uint8_t* data, uint32_t size);
int32_t oa_Obj164VerifyData(const uint8_t* data, uint32_t size);
int32_t oa_Obj240VerifyData(const uint8_t* data, uint32_t size);
void oa_DisplayDriverUID(const uint8_t* data, uint32_t length);
// Logs a trend driver descriptor of length bytes: the driver type id (u16),
// then for type 1 the compare flag and count bytes and per item a request
// path and a u32 mask; for type 2 the compare flag, time stamp flag and
// count bytes and per item a u16 data length and a request path. Each
// request path carries its own size (one byte counting 16-bit words) and
// is read only within the descriptor's bytes. The display ends where the
// bytes end, after count items, or at a path that does not decode.
void oa_DisplayTrendDriver(const uint8_t* data, uint32_t length);
}

namespace zc {
// Builds the pattern of test object 0x85, 0x8D or 0xA4 into its image
// (0x8D: the image's size chooses the revision's pattern). The words
// that stand for the image's own address hold a 32-bit id.
void build_test_object(uint16_t classId, std::span<uint8_t> image);
}  // namespace zc
