// The file-based family's addresses and PCCC messages, without a
// connection: the data-table address of an item, the packing of a driver's
// items into typed reads, the typed-read and directory requests, the check
// of a reply and the values and directory entries it carries.
//
// Addresses. An item name is a data-table address: the data file (type
// letters and file number, N7), ":", the element number, then optionally
// ".member" (with "[sub-element]" for array members) and "/bit":
// N7:0, N7:0/3, T4:1.ACC, T4:1.ACC/5, MG9:0.DATA[3], MG9:0.DATA[3]/4. A bit
// part that is not a number reads as 99, "no bit". An address is usable when
// its type letters are known and its bit number is below 32 (or 99).
//
// Requests (the data of an Execute PCCC request, class 0x67 instance 1,
// service 0x4B): the requester id, then CMD, STS 0, TNS, FNC and the
// function's fields (formats/pccc_wire.h). A typed read asks for n units
// from the address of its first item; n units of the file's element size
// stay within kMaxReadBytes.
//
// Replies: the requester id echoed (its first byte L is its length), CMD |
// 0x40, STS, TNS, data. Shorter than L + 6 bytes: kBadPacketSize; another
// command or TNS: kBadPacket; STS not 0: (STS << 16) | the word at L + 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/base/mz9tables.h"
#include "formats/enip_wire.h"
#include "formats/pccc_wire.h"
#include "platform/types.h"

namespace zq::mz9 {

inline constexpr size_t kMaxReadBytes = 230;
inline constexpr uint8_t kExecutePcccService = cip::kExecutePccc;
inline constexpr uint16_t kPcccClass = cip::kClassPccc;
inline constexpr uint32_t kPcccInstance = 1;
// Requester id: length 7, vendor 1, serial 1 (as sent on the wire).
inline constexpr uint8_t kRequesterId[] = {0x07, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
inline constexpr uint8_t kReplyCommand = pccc::kCmdTyped | pccc::kReplyBit;
inline constexpr size_t kReplyStsAt = 1;   // from L
inline constexpr size_t kReplyTnsAt = 2;   // from L
inline constexpr size_t kReplyDataAt = 4;  // from L; the extended status word of a failure
inline constexpr size_t kReplyMinAfterId = 6;
inline constexpr int kNoBit = 99;
inline constexpr int kBitLimit = 32;
// Directory reply: two words, then (per file) the data type parameter.
inline constexpr size_t kDirectoryWordsSize = 4;
// The bytes a word and a dword value take in a reply.
inline constexpr size_t kWordSize = 2;
inline constexpr size_t kDwordSize = 4;

inline constexpr HRESULT kBadPacketSize = ZQ_HR(0x8004F00D);
inline constexpr HRESULT kBadPacket = ZQ_HR(0x8004F00E);

struct Address {
  std::u16string file;  // type letters and file number ("N7")
  int element = 0;
  std::u16string member;  // empty: none
  int sub = -1;           // sub-element, -1 none
  int bit = -1;           // -1 none; kNoBit: a bit part that is no number
  int file_type = kMZ9UnknownFileType;

  bool has_bit() const { return bit != -1 && bit != kNoBit; }
};

// The data file text of a name (its first part), empty when it has none.
std::u16string DataFileText(std::u16string_view name);
// Cuts a name into its address; false when the data file or the element is
// missing or the element is no number.
bool ParseAddress(std::u16string_view name, Address* out);
// ParseAddress, and the address is one the group can read: known type
// letters followed by the file number, a bit number below kBitLimit or
// kNoBit, ASCII text only.
bool ParseUsableAddress(std::u16string_view name, Address* out);
// The sort order of a driver's items: data file (without case), element,
// member (without case), sub-element, bit.
bool SortsBefore(const Address& a, const Address& b);

// One typed read over items first .. last (driver order).
struct TypedRead {
  size_t first = 0;
  size_t last = 0;
  std::string address;  // ASCII
  uint16_t count = 0;   // units
  int file_type = kMZ9UnknownFileType;
  int first_element = 0;
  int first_sub = -1;
  bool member_addressing = false;
  bool sub_addressing = false;
  bool bit_addressing = false;
};

// Packs items from `from` on into one typed read of at most max_bytes of
// data; false when items[from] cannot be packed (its address text is not
// ASCII or its type unknown).
bool PackRequest(std::span<const Address> items, std::span<const std::u16string> names, size_t from, size_t max_bytes,
                 TypedRead* out);
// The typed reads of a driver's items, in order; false when an item cannot
// be packed (reads holds the ones before it).
bool PackDriver(std::span<const Address> items, std::span<const std::u16string> names, std::vector<TypedRead>* reads);

std::vector<uint8_t> BuildTypedRead(const TypedRead& read, uint16_t tns);
// Directory request `index`: 0 the summary, i >= 1 file i - 1.
std::vector<uint8_t> BuildDirectoryRead(int index, uint16_t tns);

// Checks a reply against its request's TNS; S_OK with the offset of its data.
HRESULT CheckPCCCReply(std::span<const uint8_t> reply, uint16_t tns, size_t* data_at);
// A data type parameter at *pos; false when it does not fit.
bool DecodeTypeParameter(std::span<const uint8_t> data, size_t* pos, uint32_t* type, uint32_t* size);

// The values of a typed read's items from its reply: values[k] and
// missing[k] for item read.first + k. An item whose value lies outside the
// reply's data, or whose member the file type does not have, is missing. A
// reply that fails its check leaves every item missing and gives its code.
HRESULT ParseTypedRead(std::span<const uint8_t> reply, uint16_t tns, const TypedRead& read,
                       std::span<const Address> items, std::span<uint32_t> values, std::span<uint8_t> missing);

// The directory: the number of requests after the summary (its second word
// + 1, counted with the summary), false when the reply's data are short.
bool ParseDirectorySummary(std::span<const uint8_t> data, int* requests);
// Adds the entry of directory request index (>= 1) to text; false when the
// reply's data are short.
bool AppendDirectoryEntry(int index, std::span<const uint8_t> data, std::u16string* text);

}  // namespace zq::mz9
