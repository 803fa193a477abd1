// Class definitions: per CIP class the library handles, the byte sizes of
// its class-attribute and instance-attribute images (by class revision where
// they differ), the special format and array-size rows it installs, its
// string attributes and its description attribute; and the identity class,
// registered from the configured device's identity row.
#pragma once
#include <cstdint>

#include "comm/messages/classobj.h"
#include "comm/messages/devinfo.h"

// Identity image offsets.
constexpr uint16_t kIdentityImageSize = 90;
constexpr uint16_t kIdentityClassImageSize = 2;
constexpr uint16_t kIdentityVendorAt = 0;
constexpr uint16_t kIdentityDeviceTypeAt = 2;
constexpr uint16_t kIdentityProductCodeAt = 4;
constexpr uint16_t kIdentityMajorAt = 6;
constexpr uint16_t kIdentityMinorAt = 7;
constexpr uint16_t kIdentityStatusAt = 8;
constexpr uint16_t kIdentitySerialAt = 10;
constexpr uint16_t kIdentityNameLengthAt = 14;
constexpr uint16_t kIdentityNameAt = 15;
constexpr uint16_t kIdentityStateWordAt = 47;
constexpr uint16_t kIdentitySubNameLengthAt = 51;
constexpr uint16_t kIdentitySubNameAt = 52;
constexpr uint16_t kIdentityTailWordAt = 84;
constexpr uint16_t kIdentityTailIdAt = 86;
constexpr uint16_t kIdentityNameMax = 31;

// Connection manager (class 0x06) default instance: eight u16 request and
// reject counters, the open bits (u16 count, then the bytes), u16 CPU use,
// u32 largest buffer and u32 buffer left.
constexpr uint16_t kConnMgrImageSize = 60;
constexpr uint16_t kConnMgrCountersAt = 0;
constexpr uint16_t kConnMgrCounters = 8;
constexpr uint16_t kConnMgrOpenBitsAt = 16;
constexpr uint16_t kConnMgrOpenBits = 32;
constexpr uint16_t kConnMgrCpuAt = 50;
constexpr uint16_t kConnMgrMaxBufferAt = 52;
constexpr uint16_t kConnMgrBufferLeftAt = 56;

// Class 0x8E default instance: a u16 mark, then u32 words 0x8E000001,
// 0x8E000002, ...
constexpr uint16_t kObj142ImageSize = 70;
constexpr uint16_t kObj142MarkAt = 0;
constexpr uint16_t kObj142WordsAt = 2;
constexpr uint16_t kObj142Words = 17;

// Task (class 0x70) default instance: four u16 counts; the description's
// u16 length and text sit where the class revision's description locator
// says.
constexpr uint16_t kTaskImageSize = 700;
constexpr uint16_t kTaskImageSizeRev2 = 902;
constexpr uint16_t kTaskCountsAt = 0;
constexpr uint16_t kTaskDescriptionLengthAt = 534;
constexpr uint16_t kTaskDescriptionLengthAtRev2 = 668;
constexpr char kTaskDescription[] = "New Attribute for TASK Description";

// Metadata (class 0x349) default instance: attribute 1, a u16 length and
// its text.
constexpr uint16_t kMetadataImageSize = 130;
constexpr uint16_t kMetadataTypeLengthAt = 0;
constexpr uint16_t kMetadataTypeAt = 2;
constexpr char kMetadataTypeUndefined[] = "Metadata Definition Type Undefined";

// Class 0x36E default instance: one u32 at its start.
constexpr uint16_t kObj878ImageSize = 18;
constexpr uint16_t kObj878WordAt = 0;
constexpr uint32_t kObj878Word = 0x0020003F;

extern "C" {
// Whether the text equals the product name of the selected device.
uint16_t isOaDeviceProductName(const char* text);
}

namespace zc {
// Registers the identity class (class 1) for the device; the first call
// keeps the device name for the identity values. The registry's result.
uint32_t register_identity(const char* deviceName);
// Forgets the selected device (library stop).
void reset_identity();
}  // namespace zc
