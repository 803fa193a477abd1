// Structured attributes whose wire form has variable-length strings or paths:
// attributes 102 to 105 of the time synchronization class (0x43) and 4 to 6
// of the TCP/IP interface class (0xF5). Each has a fixed-size structure
// (a byte image, offsets below) and a pack, a parse and a check; the time
// synchronization ones also a display for the packet log.
//
// All operations take the real byte counts of the wire data and of the
// structure. A field that does not fit the data, or a length that runs past
// it, fails the call (0, with the debug checkpoint). A string or byte field
// whose length fits the data but not its slot is clamped to the slot and the
// excess skipped on parse; a stored length above its slot is packed as the
// slot's length. The physical link path (TCP/IP attribute 4) holds at most
// 128 bytes, or what the structure given has room for.
#pragma once
#include <cstdint>

constexpr uint16_t kTimeSyncClass = 0x43;
constexpr uint16_t kTcpIpClass = 0xF5;

// Structure sizes.
constexpr uint16_t kPortIdentitySize = 10;       // attribute 102
constexpr uint16_t kClockDescriptionSize = 314;  // attribute 103
constexpr uint16_t kPortDataSize = 81;           // attribute 104
constexpr uint16_t kUserDataSize = 266;          // attribute 105
constexpr uint16_t kLinkPathSize = 130;          // TCP/IP attribute 4
constexpr uint16_t kInterfaceConfigSize = 86;    // TCP/IP attribute 5
constexpr uint16_t kHostNameSize = 66;           // TCP/IP attribute 6

// Offsets inside the structures.
constexpr uint16_t kClockIdentityAt = 0, kClockIdentityBytes = 8;
constexpr uint16_t kClockPortAt = 8;                               // 102, 104
constexpr uint16_t kClockTypeAt = 8, kManufactureIdentityAt = 10;  // 103
constexpr uint16_t kProductManufactureAt = 14, kProductModelAt = 79, kProductSerialAt = 144;
constexpr uint16_t kRevisionHardwareAt = 209, kRevisionFirmwareAt = 242, kRevisionSoftwareAt = 275;
constexpr uint16_t kProfileIdentityAt = 308;
constexpr uint16_t kPhysicalLayerAt = 10, kPhysicalAddressAt = 43, kNetworkProtocolAt = 61,
                   kProtocolAddressAt = 63;                 // 104
constexpr uint16_t kUserNameAt = 8, kUserLocationAt = 137;  // 105
constexpr uint16_t kLinkPathWordsAt = 0, kLinkPathAt = 2, kLinkPathRoom = 128;
constexpr uint16_t kIpAddressAt = 0, kDomainNameLengthAt = 20, kDomainNameAt = 22, kTcpStringRoom = 64;
constexpr uint16_t kHostNameLengthAt = 0, kHostNameAt = 2;

extern "C" {
uint16_t oa_IsTimeSyncClockAttribute(uint16_t attribute);
uint16_t oa_IsTcpIpStructuredAttribute(uint16_t attribute);

// Pack: structure to wire; the wire bytes written (0 on failure or for
// another attribute). Parse: wire to structure; the wire bytes read.
// structureSizeOut (may be null) receives the structure size.
uint16_t oa_PackTimeSyncAttribute(uint16_t attribute, uint8_t* wire, uint32_t wireSize, const uint8_t* structure,
                                  uint32_t structureSize, uint16_t* structureSizeOut);
uint16_t oa_ParseTimeSyncAttribute(uint16_t attribute, uint8_t* structure, uint32_t structureSize, const uint8_t* wire,
                                   uint32_t wireSize, uint16_t* structureSizeOut);
// Parses the data into a cleared structure and packs it again into the
// buffer: the parsed length (0 on failure); a repacked length that differs
// raises the debug checkpoint. packedOut (may be null): the repacked length.
uint16_t oa_CheckTimeSyncAttribute(uint16_t attribute, uint8_t* buffer, uint32_t bufferSize, const uint8_t* wire,
                                   uint32_t wireSize, uint16_t* packedOut);
uint16_t oa_DisplayTimeSyncAttribute(uint16_t attribute, const uint8_t* wire, uint32_t wireSize);
void oa_DisplayPortIdentity(const uint8_t* wire, uint32_t wireSize);

uint16_t oa_PackTcpIpAttribute(uint16_t attribute, uint8_t* wire, uint32_t wireSize, const uint8_t* structure,
                               uint32_t structureSize, uint16_t* structureSizeOut);
uint16_t oa_ParseTcpIpAttribute(uint16_t attribute, uint8_t* structure, uint32_t structureSize, const uint8_t* wire,
                                uint32_t wireSize, uint16_t* structureSizeOut);
uint16_t oa_CheckTcpIpAttribute(uint16_t attribute, uint8_t* buffer, uint32_t bufferSize, const uint8_t* wire,
                                uint32_t wireSize, uint16_t* packedOut);
}

namespace zc {
// Whether (class, table, attribute) is one of the seven (instance tables only).
bool is_structured_attribute(uint16_t classId, uint16_t table, uint16_t attribute);
// The structure size of one of the seven (0 for others).
uint16_t structured_attribute_size(uint16_t classId, uint16_t attribute);
}  // namespace zc
