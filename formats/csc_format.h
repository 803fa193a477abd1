// The control system's configuration file (".CSC"): its byte image, the
// records it holds as values, the writer and the checked reader.
//
// Little-endian, texts UTF-16LE zero-padded and always terminated inside
// their fields. Blocks follow each other without gaps:
//
//   offset           size          block
//        0              4          magic 0x00435343 ("CSC" and a zero byte)
//        4              4          version 1
//        8            202          header
//      210       G x  182          user groups      (G = header 162, uint16)
//        .       I x 2076          items            (I = header 166)
//        .       X x 1006          expressions      (X = header 182)
//        .       S x 8958          streaming objects (S = header 170)
//        .       E x    4          streamed items   (E = header 174)
//        .       B x 12920         event-based streams (B = header 178; written 0)
//
// Header (202 bytes): name 162 bytes at 0 (at most 80 characters), uint16
// user groups at 162, uint16 drive-type flag at 164, uint32 items at 166,
// uint32 streaming objects at 170, uint32 streamed items at 174, uint32
// event-based streams at 178, uint32 expressions at 182, int32 keep minutes at
// 186, float32 persistence mark at 190, 8 zero bytes at 194.
//
// User group (182 bytes): name 162 at 0, int32 active at 162, requested rate
// (us) at 166, actual rate (us) at 170, group type at 174, item count at 178;
// its item records follow those of the groups before it.
//
// Item (2076 bytes): name, converted name, alias, access path (512 bytes
// each at 0, 512, 1024, 1536), int32 expression index at 2048 (-1 none),
// active at 2052, data type at 2056, data size at 2060, uint32 mask at 2064,
// int32 TBT index at 2068, module type at 2072.
//
// Expression (1006 bytes): int32 own index at 0, text 1002 bytes at 4.
//
// Streaming object (8958 bytes): the streaming object's info record
// (formats/tbds_records.h, TbdsInfoView) as it gives it; its item count
// at 8954 says how many streamed-item entries belong to it.
//
// Streamed item (4 bytes): int32 index of an item record, -1 when the item
// was not found when saving.
//
// The writer and the reader work through the byte layer (formats/bytes.h:
// a sequential writer and reader, fields at their offsets inside a record).
// The reader (decode) trusts nothing of the file: every count is checked
// against the bytes there are before anything is allocated, every index
// against the block it points into, every text against its field. A file
// that ends early gives 38, one that is not this control system's or whose
// contents contradict each other gives 5.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zq::control::csc {

inline constexpr uint32_t kMagic = 0x00435343;
inline constexpr uint32_t kVersion = 1;

// Win32 codes the file routines return as positive results.
inline constexpr HRESULT kErrFileNotFound = 2;
inline constexpr HRESULT kErrWrongFile = 5;
inline constexpr HRESULT kErrShortFile = 38;
inline constexpr HRESULT kErrDiskFull = 112;
inline constexpr HRESULT kErrTooMany = 534;  // a count the header cannot hold

// File prefix.
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kHeaderAt = 8;

// Header.
inline constexpr size_t kHeaderSize = 202;
inline constexpr size_t kPrefixSize = kHeaderAt + kHeaderSize;  // 210
namespace hdr {
inline constexpr size_t kName = 0;
inline constexpr size_t kNameBytes = 162;
inline constexpr size_t kUserGroups = 162;  // uint16
inline constexpr size_t kDriveType = 164;   // uint16
inline constexpr size_t kItems = 166;
inline constexpr size_t kStreams = 170;
inline constexpr size_t kStreamItems = 174;
inline constexpr size_t kEventStreams = 178;
inline constexpr size_t kExpressions = 182;
inline constexpr size_t kKeepMinutes = 186;
inline constexpr size_t kPersistence = 190;
inline constexpr size_t kReserved = 194;  // 8 zero bytes
}  // namespace hdr
static_assert(hdr::kReserved + 8 == kHeaderSize);

// User-group record.
inline constexpr size_t kUserGroupSize = 182;
namespace ug {
inline constexpr size_t kName = 0;
inline constexpr size_t kNameBytes = 162;
inline constexpr size_t kActive = 162;
inline constexpr size_t kRequestedRate = 166;
inline constexpr size_t kActualRate = 170;
inline constexpr size_t kType = 174;
inline constexpr size_t kItemCount = 178;
}  // namespace ug
static_assert(ug::kItemCount + 4 == kUserGroupSize);

// Item record.
inline constexpr size_t kItemSize = 2076;
namespace it {
inline constexpr size_t kTextBytes = 512;
inline constexpr size_t kName = 0;
inline constexpr size_t kConvertedName = 512;
inline constexpr size_t kAlias = 1024;
inline constexpr size_t kAccessPath = 1536;
inline constexpr size_t kExpressionIndex = 2048;
inline constexpr size_t kActive = 2052;
inline constexpr size_t kDataType = 2056;
inline constexpr size_t kDataSize = 2060;
inline constexpr size_t kDataMask = 2064;
inline constexpr size_t kTbtIndex = 2068;
inline constexpr size_t kModuleType = 2072;
}  // namespace it
static_assert(it::kModuleType + 4 == kItemSize);

// Expression record.
inline constexpr size_t kExpressionSize = 1006;
inline constexpr size_t kExpressionIndexAt = 0;
inline constexpr size_t kExpressionTextAt = 4;
inline constexpr size_t kExpressionTextBytes = 1002;
static_assert(kExpressionTextAt + kExpressionTextBytes == kExpressionSize);

// Streaming-object record (the info record) and the parts the control system
// reads of it.
inline constexpr size_t kStreamSize = 8958;
inline constexpr size_t kStreamItemCountAt = 8954;
inline constexpr size_t kStreamItemSize = 4;
inline constexpr size_t kEventStreamSize = 12920;

// Field capacities in characters (one unit of each field is its terminator).
inline constexpr size_t kMaxNameChars = 80;
inline constexpr size_t kMaxItemTextChars = 255;
inline constexpr size_t kMaxExpressionChars = 500;

// The file is "<data folder>\<name>.CSC". Its path stays within MAX_PATH
// (260 units with the terminator) for every name the header holds when the
// data folder has at most 260 - 1 - 1 - 80 - 4 = 174 units.
inline constexpr size_t kExtensionChars = 4;  // ".CSC"
inline constexpr size_t kMaxFolderChars = MAX_PATH - 1 - 1 - kMaxNameChars - kExtensionChars;
static_assert(kMaxFolderChars == 174);

// ---------------------------------------------------------------------------
// The records as values.

struct UserGroupRecord {
  std::u16string name;
  int32_t active = 0;
  int32_t requested_rate = 0;
  int32_t actual_rate = 0;
  int32_t type = 0;
  int32_t item_count = 0;
  bool operator==(const UserGroupRecord&) const = default;
};

struct ItemRecord {
  std::u16string name;
  std::u16string converted_name;
  std::u16string alias;
  std::u16string access_path;
  int32_t expression_index = -1;
  int32_t active = 0;
  int32_t data_type = 0;
  int32_t data_size = 0;
  uint32_t data_mask = 0;
  int32_t tbt_index = -1;
  int32_t module_type = 0;
  bool operator==(const ItemRecord&) const = default;
};

using StreamRecord = std::array<uint8_t, kStreamSize>;

struct Configuration {
  std::u16string name;
  uint16_t drive_type = 0;
  int32_t keep_minutes = 0;
  float persistence_mark = 0;
  std::vector<UserGroupRecord> user_groups;
  std::vector<ItemRecord> items;
  std::vector<std::u16string> expressions;  // record k holds index k
  std::vector<StreamRecord> streams;
  std::vector<int32_t> stream_items;
  uint32_t event_streams = 0;  // records skipped when read, never written
};

// The item count a streaming record gives (its entries in the entry block).
int32_t stream_item_count(const StreamRecord& r);
void set_stream_item_count(StreamRecord& r, int32_t count);

// ---------------------------------------------------------------------------
// Writing.

// The file's bytes. The counts written are those of the vectors; the user
// groups' item counts must add up to the item records and the streaming
// records' item counts to the entries (the save builds them so). kErrTooMany
// when a count does not fit its header field.
HRESULT encode(const Configuration& c, std::vector<uint8_t>* out);

// ---------------------------------------------------------------------------
// Reading, in two steps so that no allocation follows a count unchecked.

// The counts of the header.
struct Header {
  std::u16string name;
  uint16_t user_groups = 0;
  uint16_t drive_type = 0;
  uint32_t items = 0;
  uint32_t streams = 0;
  uint32_t stream_items = 0;
  uint32_t event_streams = 0;
  uint32_t expressions = 0;
  int32_t keep_minutes = 0;
  float persistence_mark = 0;
};

// Magic, version and header from the first bytes of the file (fewer than
// kPrefixSize: 38; another magic or a name field without terminator: 5).
HRESULT decode_prefix(std::span<const uint8_t> prefix, Header* out);

// Bytes the blocks take after the prefix (64-bit: no count can wrap it).
uint64_t body_size(const Header& h);

// The blocks after the prefix (fewer bytes than body_size: 38; contents that
// contradict each other: 5). Nothing of *out is kept on failure.
HRESULT decode_body(const Header& h, std::span<const uint8_t> body, Configuration* out);

}  // namespace zq::control::csc
