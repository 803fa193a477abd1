// The online device block: the library-wide identity record of the device
// the library speaks as (a ZoltraCommDeviceInfo image of 90 bytes), guarded
// by ASLibCS. Its revision bytes are the revision of the identity class's
// sample instance. Also the offsets of a packet server's device record,
// which has the same layout.
#pragma once
#include <cstdint>

constexpr uint16_t kDeviceInfoSize = 90;
constexpr uint16_t kDeviceInfoVendorAt = 0;
constexpr uint16_t kDeviceInfoTypeAt = 2;
constexpr uint16_t kDeviceInfoProductCodeAt = 4;
constexpr uint16_t kDeviceInfoMajorAt = 6;
constexpr uint16_t kDeviceInfoMinorAt = 7;
constexpr uint16_t kDeviceInfoStatusAt = 8;
constexpr uint16_t kDeviceInfoSerialAt = 10;
constexpr uint16_t kDeviceInfoNameLengthAt = 14;
constexpr uint16_t kDeviceInfoNameAt = 15;
constexpr uint16_t kDeviceInfoNameMax = 32;  // longer names are refused by the display

// Results of oa_SetOnlineDeviceInfo.
enum : uint16_t {
  kOnlineDeviceKept = 0,         // the identity fields equal the block's: nothing changed
  kOnlineDeviceStored = 1,       // all 90 bytes copied, status word cleared
  kOnlineDeviceRefused = 65535,  // no record, or shorter than 90 bytes
};

extern "C" {
// The online device block's revision bytes.
uint8_t oa_GetLocalMajorRevision();
uint8_t oa_GetLocalMinorRevision();
void oa_SetLocalMajorRevision(uint8_t revision);
void oa_SetLocalMinorRevision(uint8_t revision);

// Copies the block into record (size: its bytes, at least 90). 0 when
// copied, 1 when there is no record or it is too short.
uint16_t oa_GetOnlineDeviceInfo(uint8_t* record, uint32_t size);
// Stores record (at least 90 bytes; longer is read to 90) unless vendor,
// device type, product code, both revisions, serial number and name length
// all equal the block's; a stored block gets status 0.
uint16_t oa_SetOnlineDeviceInfo(const uint8_t* record, uint32_t size);
// 1 when record's vendor, device type, product code, revisions, serial
// number and name length equal the block's; 0 when they differ or the
// record is missing or shorter than 90 bytes.
uint16_t oa_isOnlineDeviceInfo(const uint8_t* record, uint32_t size);
}

namespace zc {
// Restores the block's initial contents: vendor 1, device type 0x0E,
// product code 3, revision 0.7, status 0, serial number 0xBAD, no name.
void reset_online_device();
}  // namespace zc
