// The wire forms of PCCC carried in the CIP Execute PCCC service (class
// 0x67, instance 1, service 0x4B) of the file-based controller family. Named
// once here for every side that speaks them: the file-based family's trend
// group, the communication server's stand-in and the simulated plant.
//
// Request data: requester id (u8 length L counting itself, u16 vendor, u32
// serial, L - 7 more bytes), then the command: u8 CMD, u8 STS, u16 TNS, u8
// FNC, the function's data. Reply data: the requester id echoed, u8 CMD |
// 0x40, u8 STS, u16 TNS, then the data, or after a non-zero STS of 0xF0 one
// extended-status byte.
//
// Functions of CMD 0x0F:
//   0x01 word range read:  u16 packet offset, u16 total transactions, address,
//                          u16 size (words); reply: the words
//   0x67 typed write:      u16 packet offset, u16 total transactions, address,
//                          data type parameter, data
//   0x68 typed read:       u16 packet offset, u16 total transactions, address,
//                          u16 size (elements); reply: data type parameter, data
//   0xA2 protected typed logical read with three address fields: u8 byte
//                          size, file number, file type, element number,
//                          sub-element number (the last four one byte, or
//                          0xFF and a u16); reply: the data
//   0xAA protected typed logical write with three address fields: the same
//                          fields, then the data
//   0x29 directory read:   01 00 (the summary: u16 0, u16 file count), or
//                          03 00 and a u8 file number (u16 bytes, u16
//                          elements, the file's data type parameter)
// An address of functions 0x01, 0x67 and 0x68 takes one of two forms:
//   logical ASCII:   0x00, '$', ASCII text ("N7:0", "T4:1.ACC", "N7:0/3",
//                    "MG9:0.DATA[3]"), 0x00;
//   logical binary:  a mask byte whose bit n says level n + 1 follows, then
//                    each level given (one byte, or 0xFF and a u16); a level
//                    not given is 0. Level 1 is the area (0: the data table),
//                    2 the file number, 3 the element, 4 the sub-element (a
//                    word of the element: timers and counters count control,
//                    PRE, ACC). At least three levels (the mask's highest bit
//                    is the last level, given even when 0); a mask with bits
//                    above level 4 answers extended status 0x03, fewer than
//                    three levels 0x02, another area 0x06.
// A data type parameter: a byte of type (high nibble) and size (low
// nibble); a nibble of 8 or more is followed by (nibble - 8) bytes holding
// the value (type bytes first). Arrays: type 9 whose size counts the
// element's parameter and the data, then the element's parameter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::pccc {

inline constexpr uint8_t kCmdTyped = 0x0F;
inline constexpr uint8_t kReplyBit = 0x40;
inline constexpr size_t kRequesterIdMin = 7;
inline constexpr size_t kCommandHeader = 5;  // CMD, STS, TNS, FNC
inline constexpr size_t kReplyHeader = 4;    // CMD, STS, TNS

enum Function : uint8_t {
  kFncWordRangeRead = 0x01,
  kFncDirectory = 0x29,
  kFncTypedWrite = 0x67,
  kFncTypedRead = 0x68,
  kFncLogicalRead3 = 0xA2,
  kFncLogicalWrite3 = 0xAA,
};

// STS values (high nibble: remote errors) and the extended-status byte of 0xF0.
enum Status : uint8_t {
  kStsOk = 0x00,
  kStsIllegalCommand = 0x10,
  kStsExtended = 0xF0,
};
enum ExtStatus : uint8_t {
  kExtFieldIllegal = 0x01,      // a field has an illegal value
  kExtTooFewFields = 0x02,      // fewer levels in the address than the minimum
  kExtTooManyFields = 0x03,     // more levels in the address than the tables have
  kExtAddressMissing = 0x06,    // the address does not point to something usable
  kExtFileWrongSize = 0x07,     // the data goes past the end of the file
  kExtTooMuchData = 0x0A,       // the reply does not fit
  kExtDataTypeMismatch = 0x0E,  // the data type of a write does not match
};

// The first byte of a logical ASCII address (any other starts a binary one).
inline constexpr uint8_t kTextAddressLead = 0x00;
// The levels of a logical binary address, by their bit in the mask.
inline constexpr size_t kBinaryLevels = 4;
enum BinaryLevel : uint8_t { kBinaryArea = 0, kBinaryFile = 1, kBinaryElement = 2, kBinarySub = 3 };
inline constexpr uint16_t kAreaDataTable = 0;

// Directory request selectors (the byte after FNC 0x29).
inline constexpr uint8_t kDirSummary = 0x01;
inline constexpr uint8_t kDirFile = 0x03;

// Data type numbers of data type parameters and of the directory.
enum DataType : uint8_t {
  kTypeBit = 1,
  kTypeBitString = 2,
  kTypeInteger = 4,
  kTypeTimer = 5,
  kTypeCounter = 6,
  kTypeControl = 7,
  kTypeFloat = 8,
  kTypeArray = 9,
  kTypeBcd = 16,
  kTypePid = 21,
  kTypeMessage = 22,
  kTypeSfcStatus = 29,
  kTypeTokenData = 31,
  kTypeBlockTransfer = 32,
};
inline constexpr uint8_t kNibbleExtended = 8;
inline constexpr size_t kMaxParameterValueBytes = 4;

// File types of the three-address-field functions.
enum LogicalFileType : uint8_t {
  kFileOutput = 0x82,
  kFileInput = 0x83,
  kFileStatus = 0x84,
  kFileBit = 0x85,
  kFileTimer = 0x86,
  kFileCounter = 0x87,
  kFileControl = 0x88,
  kFileInteger = 0x89,
  kFileFloat = 0x8A,
};
inline constexpr uint8_t kLogicalWide = 0xFF;  // a u16 follows

// The longest data of one reply (PCCC replies are short).
inline constexpr size_t kMaxReplyData = 244;

}  // namespace zq::pccc
