// Built-in test data of the template codec and of the time synchronization
// class (0x43): twelve test structure templates that are packed, listed,
// parsed back and compared; a large generated template; and a sample
// default instance of class 0x43 with its string locator. None of it is used
// by the library's own services.
//
// A test template occupies a fixed block of its row's template size: the
// member slots, the template name and the member names, then zero bytes up to
// the block's end (the caller's buffer beyond it holds 0xFF, the unused rest).
// The template codec measures such a block at exactly the row's size; when
// the names end earlier, the packer notes that the block ends in NUL bytes.
#pragma once
#include <cstdint>

constexpr uint16_t kTestUdtRows = 12;
constexpr uint16_t kTestUdtParseLimit = 256;  // members a parsed template may have
// The large template: "TestingLargeUDT" and its NUL (16 bytes), then per
// member an 8-byte slot and "Member_%03d" with its NUL (11 bytes).
constexpr uint16_t kLargeUdtNameBytes = 16;
constexpr uint16_t kLargeUdtMemberBytes = 19;

// Class 0x43 sample instance (offsets in the instance image).
constexpr uint16_t kSampleDeviceClass = 0x43;
constexpr uint16_t kSampleInstanceSize = 1894;
constexpr uint16_t kSampleClassSize = 530;
constexpr uint16_t kSampleMarkAt = 0;  // u16 0x0101
constexpr uint16_t kSampleMark = 0x0101;
constexpr uint16_t kSampleTimeAt = 2;     // u64 LTIME, microseconds
constexpr uint16_t kSampleTimeMsAt = 10;  // u64 the same time in milliseconds
// Two lists of ten names, each in a NUL-padded field: eight letters counting
// up from the list's seed letter ('A', 'Q'; wrapping after 'Z') and moving
// one letter on per entry, then the entry's number "01" to "10".
constexpr uint16_t kSampleNameListAt = 18;
constexpr uint16_t kSampleNameLists = 2;
constexpr uint16_t kSampleNameEntries = 10;
constexpr uint16_t kSampleNameField = 12;
// Two (i32 time, i32 marker) pairs.
constexpr uint16_t kSampleTimesAt = 258;
constexpr int32_t kSampleTime = -8178000;
constexpr int32_t kSampleTimeMarker = -1;
// Counted texts: u32 length, then the characters (room in brackets).
constexpr uint16_t kSampleProductLengthAt = 281, kSampleProductAt = 285, kSampleProductRoom = 64;     // attribute 21
constexpr uint16_t kSampleRevisionLengthAt = 349, kSampleRevisionAt = 353, kSampleRevisionRoom = 32;  // attribute 22
constexpr uint16_t kSampleUserLengthAt = 385, kSampleUserAt = 389, kSampleUserRoom = 128;             // attribute 23
// The clock's user data (the attribute 105 structure): 8-byte clock
// identity, then the name and the location, each a length byte and 128
// characters of room.
constexpr uint16_t kSampleUserDataAt = 517;
constexpr uint16_t kSampleUserNameAt = kSampleUserDataAt + 8;
constexpr uint16_t kSampleUserLocationAt = kSampleUserDataAt + 137;
constexpr uint16_t kSampleUserDataRoom = 128;
constexpr const char* kSampleTimeText = "Thu Oct 26 15:53:06.765 2006";
constexpr const char* kSampleProductText = "Sample Product Description - 64 max";
constexpr const char* kSampleRevisionText = "Sample Revision Data - 32 max";
constexpr const char* kSampleUserText = "Sample User Description - 128 max";
constexpr const char* kSampleUserNameText = "Sample User Description Name";
constexpr const char* kSampleUserLocationText = "Sample User Description Location";

extern "C" {
// Packs test row 1 to 12 into the buffer and checks it: the template size in
// bytes (the row's), 0 for a row out of range, a buffer smaller than the
// row's template or a parse that fails. The member count, the structure size
// and the template handle come back (each may be null). The listing and any
// mismatch between the parsed template and the row go to the packet log.
uint16_t PackUDT_Data(uint8_t* buffer, uint32_t size, uint16_t* count, uint32_t* structureSize, uint16_t* handle,
                      uint16_t row);
// "TestingLargeUDT" with `count` members "Member_001", ... of the given type,
// each `memberSize` bytes after the previous one: the template size, 0 when
// the buffer cannot hold it (or the count is 0 or over 256).
uint16_t PackLargeUDT_Data(uint8_t* buffer, uint32_t size, uint16_t count, uint32_t* structureSize, uint16_t* handle,
                           uint16_t type, uint32_t memberSize);

// The class 0x43 sample instance into an image of kSampleInstanceSize bytes
// (the class image, kSampleClassSize bytes, is left to the class registry;
// either may be null).
void oa_BuildSampleDeviceInstance(uint8_t* classImage, uint8_t* instanceImage);
// Nonzero: the sample's user data name and location stay blank. The
// previous setting comes back.
uint16_t oa_SetSampleUserDataBlank(uint16_t blank);
// The sample instance's string locator: attributes 21, 22, 23 (attribute 0
// asks only for the list; other attributes give null places).
void oa_SampleDeviceStringAttribute(uint16_t attribute, uint8_t* instance, uint8_t** length, uint8_t** text,
                                    const uint16_t** list, uint16_t* listBytes);
}
