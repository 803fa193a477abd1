// The wire forms of a controller's file manager requests and replies: the
// file record, counted UTF-16 texts, the request areas the library builds
// its data in and the transfer chunk sizes.
#pragma once

#include <cstdint>

namespace zq::ctlfiles {

// File record: u32 attributes, three u64 values, u64 size, three u32 values.
inline constexpr uint32_t kRecordSize = 48;
inline constexpr uint32_t kRecordAttributesAt = 0;
inline constexpr uint32_t kRecordValuesAt = 4;  // three u64
inline constexpr uint32_t kRecordSizeAt = 28;
inline constexpr uint32_t kRecordWordsAt = 36;  // three u32

// A counted text: u16 character count, then the UTF-16LE characters.
inline constexpr uint32_t kCountSize = 2;
// The area a request's data is built in.
inline constexpr uint32_t kRequestArea = 1024;
// The reply areas the replies are read into.
inline constexpr uint32_t kReplyArea = 1024;
inline constexpr uint32_t kCreateReplyArea = 100;
inline constexpr uint32_t kSeekReplyArea = 200;
inline constexpr uint32_t kMountReplyArea = 4;
// Create File: six u32 values follow the name.
inline constexpr uint32_t kCreateValuesSize = 24;
// Save Program: u16 value, two u32, u16 count, then the u16 entries.
inline constexpr uint32_t kSaveProgramFixedSize = 2 + 8 + 2;
inline constexpr uint32_t kSaveProgramMaxEntries = (kRequestArea - kSaveProgramFixedSize) / 2;  // 506
// Directory replies: the listing bytes follow a u16 after the status block.
inline constexpr uint32_t kDirectoryCountSize = 2;
// Path buffers of the tree operations and uploads (characters, terminator included).
inline constexpr uint32_t kPathChars = 260;

// Transfer chunks.
inline constexpr uint32_t kReadToFileChunk = 1960;
inline constexpr uint32_t kReadToBufferChunk = 1000;
inline constexpr uint32_t kImageChunkWords = 1000;

// Clock description requests: an 80-byte area, the data then a u16.
inline constexpr uint32_t kClockDescriptionArea = 80;
inline constexpr uint32_t kClockDescriptionMaxData = kClockDescriptionArea - 2;  // 78
// Counted blocks of the locked state and snapshot services.
inline constexpr uint32_t kLockedStateMaxData = 125;
inline constexpr uint32_t kSnapshotMaxData = 253;

}  // namespace zq::ctlfiles

namespace zq::ctlrecords {

// Controller log entry: a 176-byte block, two texts of at most 84 bytes each,
// each behind its u32 length.
inline constexpr uint32_t kLogEntrySize = 176;
inline constexpr uint32_t kLogFirstLengthAt = 0;
inline constexpr uint32_t kLogFirstTextAt = 4;
inline constexpr uint32_t kLogSecondLengthAt = 88;
inline constexpr uint32_t kLogSecondTextAt = 92;
inline constexpr uint32_t kLogTextMax = 84;

// The registration pieces carry u32 total and u32 offset before their bytes;
// a piece is the connection size less this room.
inline constexpr uint32_t kRegistrationPieceRoom = 20;

// One attribute of a Get Attribute List reply: u16 count, u16 attribute,
// u16 status (its low byte tells), then the u32 value.
inline constexpr uint32_t kListedStatusAt = 4;
inline constexpr uint32_t kListedValueAt = 6;
inline constexpr uint32_t kListedSize = 10;

// The collected reply of the instance collections: a 4-byte reply header,
// then (u32 instance, u32 value) pairs.
inline constexpr uint32_t kCollectedHeaderSize = 4;
inline constexpr uint8_t kCollectedReplyCode = 0xFF;
inline constexpr uint8_t kInstancesListReplyCode = 0xCB;

}  // namespace zq::ctlrecords
