// The attribute value codec: moves one member set of an attribute between
// its stream form (the packed little-endian wire form) and its structure form
// (the byte image in an instance structure), walking the attribute's chain of
// definition records. Seven structured attributes of the time synchronization
// and TCP/IP interface classes have codecs of their own (structattr.h).
//
// Every call takes the byte counts of its source and destination. A count or
// length that runs past the source or the destination stops the call with a
// failure (0); a value that fits the data but not its slot in the structure
// is clamped to the slot (its length or count word too) and the excess is
// skipped in the stream.
#pragma once
#include <cstdint>
#include <span>

#include "comm/messages/adf.h"

// Transfer types.
enum : uint16_t {
  kTransferCopy = 0,   // stream to stream (copy, or measure with no destination)
  kTransferParse = 1,  // stream to structure
  kTransferPack = 2,   // structure to stream
};

// Special format bits the codec reads.
enum : uint16_t {
  kSpecialCountInBits = 0x0008,
  kSpecialExtraRepetition = 0x0002,
  kSpecialFirstCountRules = 0x0020,
  kSpecialMaxMeansZero = 0x0040,
  kSpecialCountedList = 0x0200,
};

constexpr uint16_t kFormalRoom = 256;  // bytes of a formal type descriptor slot
// Structures nested behind other records (an array of structures, a
// structure inside its elements, ...): the deepest level moved.
constexpr int kMaxStructureNesting = 8;

extern "C" {
// Moves the value of one member set. source/sourceSize: the bytes available
// from the source position; destination/destinationSize likewise (with
// transfer type 0 a null destination only measures). Returns the destination
// bytes written and gives the source bytes used; 0 on failure or when the
// attribute has no definition.
uint16_t oa_TransferAttributeValue(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* source,
                                   uint32_t sourceSize, uint8_t* destination, uint32_t destinationSize,
                                   uint16_t* sourceUsed, uint16_t transferType);
}

namespace zc {

struct TransferResult {
  bool ok = false;
  uint32_t source_used = 0;
  uint32_t destination_used = 0;
};

// The codec with spans (an empty destination with type 0 measures).
TransferResult transfer_value(uint16_t classId, uint16_t table, uint16_t attribute, std::span<const uint8_t> source,
                              std::span<uint8_t> destination, uint16_t transferType);

// Structure-side bytes of one member set of the chain that starts at first
// (a leading STRUCTURE record adds nothing; a nested one adds its count times
// the rest of the chain).
uint32_t member_set_size(const ap_ADF* first);

// Bytes of the formal type descriptor that follows a formal type word: the
// high byte for a constructed type (low byte 0xA0 to 0xA3), else none.
uint16_t formal_descriptor_bytes(uint16_t word);

}  // namespace zc
