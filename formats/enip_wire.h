// The wire forms of EtherNet/IP and CIP: the encapsulation header and
// commands, common packet format items, CIP services, statuses and path
// segments, and the data of the tag services, the forward open and the trend
// object. Named once here for every side that speaks them: the communication
// library, the communication server's stand-in and the simulated plant.
// Every field is read and written through the byte layer (formats/bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::enip {

// ---------------------------------------------------------------------------
// Encapsulation header: command u16, length u16 (bytes after the header),
// session handle u32, status u32, sender context 8 bytes, options u32.
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kOffCommand = 0;
inline constexpr size_t kOffLength = 2;
inline constexpr size_t kOffSession = 4;
inline constexpr size_t kOffStatus = 8;
inline constexpr size_t kOffContext = 12;
inline constexpr size_t kContextSize = 8;
inline constexpr size_t kOffOptions = 20;
// The longest data part a frame may declare (65535 less the IP and TCP headers).
inline constexpr size_t kMaxData = 65511;
inline constexpr uint16_t kDefaultPort = 44818;

enum Command : uint16_t {
  kNop = 0x0000,
  kListServices = 0x0004,
  kListIdentity = 0x0063,
  kListInterfaces = 0x0064,
  kRegisterSession = 0x0065,
  kUnRegisterSession = 0x0066,
  kSendRRData = 0x006F,
  kSendUnitData = 0x0070,
};

enum Status : uint32_t {
  kStatusSuccess = 0x0000,
  kStatusInvalidCommand = 0x0001,
  kStatusNoMemory = 0x0002,
  kStatusIncorrectData = 0x0003,
  kStatusInvalidSession = 0x0064,
  kStatusInvalidLength = 0x0065,
  kStatusUnsupportedRevision = 0x0069,
};

// RegisterSession data: protocol version u16, options u16.
inline constexpr uint16_t kProtocolVersion = 1;
inline constexpr size_t kRegisterDataSize = 4;

// SendRRData / SendUnitData data: interface handle u32, timeout u16, then the
// common packet format: item count u16, items (type u16, length u16, data).
inline constexpr size_t kMessagePrefixSize = 6;
inline constexpr size_t kItemHeaderSize = 4;
inline constexpr size_t kMaxItems = 8;

enum ItemType : uint16_t {
  kItemNullAddress = 0x0000,
  kItemIdentity = 0x000C,
  kItemConnectedAddress = 0x00A1,
  kItemConnectedData = 0x00B1,
  kItemUnconnectedData = 0x00B2,
  kItemServices = 0x0100,
};

// ListIdentity item: version u16, socket address 16 bytes (big-endian family,
// port, address, 8 zero bytes), vendor u16, device type u16, product code
// u16, revision major u8 minor u8, status u16, serial u32, name (u8 length +
// text), state u8.
inline constexpr size_t kSocketAddressSize = 16;
inline constexpr uint16_t kAfInet = 2;

// ListServices item: version u16, capability flags u16, name 16 bytes.
inline constexpr uint16_t kCapabilityCipTcp = 0x0020;
inline constexpr size_t kServiceNameSize = 16;

}  // namespace zq::enip

namespace zq::cip {

// ---------------------------------------------------------------------------
// Message router request: service u8, path size u8 (16-bit words), path.
// Reply: service | 0x80, reserved u8, general status u8, additional status
// size u8 (words), additional status words, data.
inline constexpr uint8_t kReplyBit = 0x80;
inline constexpr size_t kReplyHeaderSize = 4;

enum Service : uint8_t {
  kGetAttributeAll = 0x01,
  kGetAttributeList = 0x03,
  kSetAttributeList = 0x04,
  kClearTrend = 0x05,  // trend object
  kStartTrend = 0x06,  // trend object
  kStopTrend = 0x07,   // trend object
  kCreate = 0x08,
  kDelete = 0x09,
  kMultipleServicePacket = 0x0A,
  kGetAttributeSingle = 0x0E,
  kSetAttributeSingle = 0x10,
  kExecutePccc = 0x4B,  // PCCC object
  kReadTag = 0x4C,
  kReadTrend = 0x4C,  // trend object: buffered records
  kWriteTag = 0x4D,
  kTriggerTrend = 0x4D,  // trend object
  kForwardClose = 0x4E,
  kAddTrendDriver = 0x4E,     // trend object
  kRemoveTrendDriver = 0x4F,  // trend object
  kReadTrendDriver = 0x50,    // trend object
  kUnconnectedSend = 0x52,    // connection manager
  kReadTrendTrigger = 0x52,   // trend object
  kReadTagFragmented = 0x52,  // tags
  kWriteTagFragmented = 0x53,
  kForwardOpen = 0x54,
  kLargeForwardOpen = 0x5B,
};

enum GeneralStatus : uint8_t {
  kSuccess = 0x00,
  kConnectionFailure = 0x01,
  kPathSegmentError = 0x04,
  kPathDestinationUnknown = 0x05,
  kResourceUnavailable = 0x02,
  kObjectStateConflict = 0x0C,
  kInvalidAttributeValue = 0x09,
  kAttributeListError = 0x0A,
  kAttributeNotSettable = 0x0E,
  kReplyDataTooLarge = 0x06,  // also "partial transfer": a fragment with more to come
  kServiceNotSupported = 0x08,
  kReplyTooLargeForTransport = 0x11,  // not even one unit of the reply fits
  kNotEnoughData = 0x13,
  kAttributeNotSupported = 0x14,
  kTooMuchData = 0x15,
  kObjectDoesNotExist = 0x16,
  kEmbeddedServiceError = 0x1E,
  kInvalidParameter = 0x20,
  kGeneralError = 0xFF,
};

// Extended statuses of the connection manager (general status 1).
enum ExtendedStatus : uint16_t {
  kExtDuplicateForwardOpen = 0x0100,
  kExtConnectionNotFound = 0x0107,
  kExtInvalidConnectionSize = 0x0109,
  kExtNoMoreConnections = 0x0113,
  kExtInvalidPortInRoute = 0x0311,
  kExtInvalidLinkInRoute = 0x0312,
  kExtInvalidSegmentInPath = 0x0315,
  // Of tag services (general status 0xFF).
  kExtOffsetBeyondTag = 0x2104,
  kExtBeyondEndOfTag = 0x2105,
  kExtTypeMismatch = 0x2107,
};

enum Class : uint16_t {
  kClassIdentity = 0x01,
  kClassMessageRouter = 0x02,
  kClassConnectionManager = 0x06,
  kClassPccc = 0x67,
  kClassTrend = 0xB2,
};

// Path segments.
inline constexpr uint8_t kSegTypeMask = 0xE0;
inline constexpr uint8_t kSegPort = 0x00;
inline constexpr uint8_t kSegLogical = 0x20;
inline constexpr uint8_t kSegSymbolic = 0x91;  // ANSI extended symbol
inline constexpr uint8_t kSegElectronicKey = 0x34;
inline constexpr uint8_t kPortExtendedLink = 0x10;
inline constexpr uint8_t kPortIdMask = 0x0F;
inline constexpr uint8_t kPortBackplane = 1;
inline constexpr uint8_t kLogicalTypeMask = 0x1C;
inline constexpr uint8_t kLogicalFormatMask = 0x03;
// Element (array index) segments: 8-bit index; 16-bit and 32-bit indexes
// after a pad byte.
inline constexpr uint8_t kSegElement8 = 0x28;
inline constexpr uint8_t kSegElement16 = 0x29;
inline constexpr uint8_t kSegElement32 = 0x2A;

// Multiple service packet request data: count u16, then count offsets u16
// (from the count field) of the embedded requests, then the requests. The
// reply data has the same layout with the embedded replies.
inline constexpr size_t kMspCountSize = 2;
inline constexpr size_t kMspOffsetSize = 2;

// The longest message router reply sent unconnected (connected replies are
// bounded by the connection's T->O size less the sequence count).
inline constexpr size_t kUnconnectedReplyLimit = 500;
inline constexpr size_t kSequenceCountSize = 2;

// Tag services. Data types: a u16 code for atomic types; structures are the
// code 0x02A0 followed by the structure's handle u16.
//   Read Tag:              request count u16;                reply type, data
//   Read Tag Fragmented:   request count u16, offset u32;    reply type, data (status 6 while more)
//   Write Tag:             request type, count u16, data
//   Write Tag Fragmented:  request type, count u16, offset u32, data
enum TagTypeCode : uint16_t {
  kTypeBool = 0x00C1,
  kTypeSint = 0x00C2,
  kTypeInt = 0x00C3,
  kTypeDint = 0x00C4,
  kTypeLint = 0x00C5,
  kTypeReal = 0x00CA,
  kTypeStructure = 0x02A0,  // then the structure handle u16
};
inline constexpr size_t kAtomicTypeSize = 2;
inline constexpr size_t kStructureTypeSize = 4;
inline constexpr size_t kTagCountSize = 2;
inline constexpr size_t kTagOffsetSize = 4;

// Forward open request after the priority and timeout-ticks bytes: O->T
// connection id u32, T->O connection id u32, connection serial u16,
// originator vendor u16, originator serial u32, timeout multiplier u8,
// 3 reserved, O->T RPI u32 (us), O->T parameters (u16, or u32 in the large
// form), T->O RPI u32, T->O parameters, transport trigger u8, path size u8
// (words), path.
inline constexpr uint16_t kSizeMaskSmall = 0x01FF;
inline constexpr uint32_t kSizeMaskLarge = 0xFFFF;
inline constexpr uint8_t kMaxTimeoutMultiplier = 7;

// Trend object (class 0xB2). Create: u16 attribute count, then per attribute
// u16 id and its value; reply u32 instance. Attribute lists: u16 count, then
// u16 ids (get) or u16 id and value (set); replies u16 count, then per
// attribute u16 id, u16 status and (get, status 0) the value.
// Add trend driver: u16 driver type, u8 compare flag, [type 2: u8 time stamp
// flag], u8 entry count; type 1 entries: path (u8 size in words, segments),
// u32 mask; type 2 entries: u16 data length, path. Reply: u16 driver id.
// Remove / read driver: u16 driver id.
// Buffered record: u16 driver word (the id, or its complement with bit 15 set
// when samples were lost before it), u32 tick (0.128 ms units), the values.
inline constexpr uint16_t kTrendDriverType1 = 1;
inline constexpr uint16_t kTrendDriverType2 = 2;
inline constexpr size_t kTrendDriverType1Header = 4;
inline constexpr size_t kTrendDriverType2Header = 5;
inline constexpr size_t kTrendType1ValueSize = 4;
inline constexpr size_t kTrendRecordHeader = 6;  // driver word u16, tick u32
inline constexpr uint16_t kTrendLostBit = 0x8000;
inline constexpr uint32_t kTrendTickNs = 128000;  // one tick: 0.128 ms
inline constexpr size_t kAttributeIdSize = 2;
inline constexpr size_t kAttributeStatusSize = 2;

}  // namespace zq::cip
