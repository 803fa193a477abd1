// Request path levels (internal object identifiers): a request path is a
// chain of QxIOI levels, each holding at most one segment of each kind (class,
// instance, element, symbol, ...). A second segment of a kind goes into the
// next level with room for it, or into a new level at the tail. Every segment
// also carries a sequence number, the order in which it was added over the
// whole chain, so a chain can be written level by level (structural mode) or
// in insertion order (sequential mode, for tag paths).
//
// Chains belong to their creator and carry no lock. Their levels and buffers
// come from the counted allocator (asalloc.h).
#pragma once
#include <cstdint>

// Segment kinds: the bit in a level's kind set.
enum : uint16_t {
  IOI_CLASS = 0x0001,
  IOI_INSTANCE = 0x0002,
  IOI_ELEMENT = 0x0004,
  IOI_SYMBOL = 0x0008,
  IOI_CONNPOINT = 0x0010,
  IOI_ATTRIBUTE = 0x0020,
  IOI_PORT = 0x0040,
  IOI_CONNID = 0x0080,
  IOI_DATA = 0x0100,
  IOI_EKEY = 0x0200,
};

// Kind indexes (1 to 10) of the sequence numbers.
enum : uint16_t {
  IOI_INDEX_CLASS = 1,
  IOI_INDEX_INSTANCE = 2,
  IOI_INDEX_ELEMENT = 3,
  IOI_INDEX_CONNPOINT = 4,
  IOI_INDEX_ATTRIBUTE = 5,
  IOI_INDEX_EKEY = 6,
  IOI_INDEX_SYMBOL = 7,
  IOI_INDEX_PORT = 8,
  IOI_INDEX_CONNID = 9,
  IOI_INDEX_DATA = 10,
};

// Level selectors (first, last, tail).
enum : uint16_t { IOI_SELECT_FIRST = 1, IOI_SELECT_LAST = 3, IOI_SELECT_TAIL = 7 };

constexpr uint16_t kIoiSequentialFlag = 0x2000;
constexpr uint16_t kIoiSymbolBufferSize = 254;  // symbol text of at most 253 bytes and its terminator
constexpr uint16_t kIoiSymbolMaxBytes = kIoiSymbolBufferSize - 1;
constexpr uint16_t kIoiLinkSize = 60;
constexpr uint16_t kIoiMinDataBuffer = 40;
constexpr uint16_t kIoiMaxSegments = 255;  // the sequence count is 8 bits
constexpr uint16_t kIoiKinds = 10;

// One level. The chain owns the levels and the symbol and data buffers.
struct QxIOI {
  QxIOI* prev;
  QxIOI* next;
  uint16_t kinds;
  uint16_t classId;
  uint16_t instance;
  uint32_t element;
  uint16_t connPoint;
  uint16_t attribute;
  uint16_t keyVendor;
  uint16_t keyProductType;
  uint16_t keyProductCode;
  uint8_t keyMajorRevision;
  uint8_t keyMinorRevision;
  uint8_t* symbol;
  uint16_t symbolBufferSize;
  uint16_t symbolLength;  // characters
  uint16_t symbolWidth;   // 1 single-byte, 2 double-byte characters
  uint8_t port;
  uint8_t linkSize;
  uint8_t link[kIoiLinkSize];
  uint8_t* data;
  uint16_t dataBufferSize;
  uint16_t dataLength;  // the word-count byte and the words
  uint16_t connType;
  uint16_t connGroup;
  uint16_t connNode;
  uint16_t connId;
  uint8_t seqCount;        // segments in the whole chain (the same in every level)
  uint8_t seqNumbers[10];  // by kind index - 1: 0 absent, else the sequence number
  uint16_t sequential;     // 0 structural, 0x2000 sequential (the same in every level)
};

extern "C" {

// Creation and release.
QxIOI* as_CreateIOI(QxIOI* behind);
void as_FreeIOI(QxIOI* level);
QxIOI* as_CopyIOI(QxIOI* head);
QxIOI* as_CreateIOIWithValue(uint16_t value, uint16_t kind);
QxIOI* as_CreateIOIWithValueLong(uint32_t value, uint16_t kind);
QxIOI* as_CreateIOIWithSymbol(const char* text);
QxIOI* as_CreateIOIWithData(const uint8_t* data);
QxIOI* as_CreateIOIWithPort(uint8_t port, const uint8_t* link, uint8_t linkSize);
QxIOI* as_CreateIOIWithElectronicKey(uint16_t vendor, uint16_t productType, uint16_t productCode, uint8_t major,
                                     uint8_t minor);
QxIOI* as_CreateIOIWithConnectionID(uint16_t type, uint16_t group, uint16_t node, uint16_t id);

// Walking.
uint16_t as_ReadNext(QxIOI* level, QxIOI** next);
uint16_t as_NumberofIOIs(QxIOI* level, QxIOI** last);
QxIOI* as_GetLastIOI(QxIOI* level);
uint16_t as_IsSequentialIOI(QxIOI* level);
QxIOI* as_GethIOIseqIndex(QxIOI* level, uint16_t n, uint16_t* kindIndex);
QxIOI* as_FindIOISegment(QxIOI* level, uint16_t kind);
uint16_t as_HasIOISegment(QxIOI* level, uint16_t kind);

// Segments: adding (the level that received it), sequence numbers, removing.
QxIOI* as_AddIOISegment(QxIOI* chain, uint16_t kind);
// add 1 = add, 0 = remove; 1 when the numbers changed.
uint16_t as_UpdateIOISequence(QxIOI* level, uint16_t kind, uint16_t add);
QxIOI* as_RemoveIOISegment(QxIOI* chain, uint16_t kind);

// Setters: each returns the level that received the segment, or NULL when it
// was refused (bad kind, a text or link address too long for the level, 255
// segments already, no memory). A NULL chain starts a new one.
QxIOI* as_SetIOIValue(QxIOI* chain, uint16_t value, uint16_t kind);
QxIOI* as_SetIOIValueLong(QxIOI* chain, uint32_t value, uint16_t kind);
QxIOI* as_SetIOISymbol(QxIOI* chain, const char* text);
QxIOI* as_SetIOIData(QxIOI* chain, const uint8_t* data);
QxIOI* as_SetIOIPort(QxIOI* chain, uint8_t port, const uint8_t* link, uint8_t linkSize);
QxIOI* as_SetIOIElectronicKey(QxIOI* chain, uint16_t vendor, uint16_t productType, uint16_t productCode, uint8_t major,
                              uint8_t minor);
QxIOI* as_SetIOIConnectionID(QxIOI* chain, uint16_t type, uint16_t group, uint16_t node, uint16_t id);

// Read family (the one level given; nothing changes).
uint16_t as_ReadIOIValue(QxIOI* level, uint16_t* out, uint16_t kind);
uint16_t as_ReadIOIValueLong(QxIOI* level, uint32_t* out, uint16_t kind);
uint16_t as_ReadIOIPort(QxIOI* level, uint8_t* port, uint8_t* link, uint8_t* linkSize);
// out: at least 254 bytes.
uint16_t as_ReadIOISymbol(QxIOI* level, char* out);

// Take family: reads the first segment of the kind and removes it. A kind the
// chain does not hold changes nothing, leaves the outputs alone and gives 0.
uint16_t as_TakeIOIValue(QxIOI* chain, uint16_t kind);
uint32_t as_TakeIOIValueLong(QxIOI* chain, uint16_t kind);
uint16_t as_TakeIOISymbol(QxIOI* chain, char* out);   // out: at least 254 bytes
uint16_t as_TakeIOIData(QxIOI* chain, uint8_t* out);  // out: room for the data length (at most 511)
uint16_t as_TakeIOIPort(QxIOI* chain, uint8_t* port, uint8_t* link, uint8_t* linkSize);
uint16_t as_TakeIOIElectronicKey(QxIOI* chain, uint16_t* vendor, uint16_t* productType, uint16_t* productCode,
                                 uint8_t* major, uint8_t* minor);
uint16_t as_TakeIOIConnectionID(QxIOI* chain, uint16_t* type, uint16_t* group, uint16_t* node, uint16_t* id);

// Level selection (first, last, tail) and the operations built on it.
QxIOI* as_SelectIOILevel(QxIOI* chain, uint16_t selector, uint16_t kind);
uint16_t as_ReadClassFromFLT(QxIOI* chain, uint16_t selector);
uint16_t as_ReadInstanceFromFLT(QxIOI* chain, uint16_t selector);
uint16_t as_ReadElementFromFLT(QxIOI* chain, uint16_t selector);
uint32_t as_ReadElementLongFromFLT(QxIOI* chain, uint16_t selector);
uint16_t as_ReadAttributeFromFLT(QxIOI* chain, uint16_t selector);
uint16_t as_ReadSymbolFromFLT(QxIOI* chain, uint16_t selector, char* out);
QxIOI* as_WriteClassToFLT(QxIOI* chain, uint16_t classId, uint16_t selector);
QxIOI* as_WriteInstanceToFLT(QxIOI* chain, uint16_t instance, uint16_t selector);
QxIOI* as_WriteElementToFLT(QxIOI* chain, uint16_t element, uint16_t selector);
QxIOI* as_WriteElementLongToFLT(QxIOI* chain, uint32_t element, uint16_t selector);
QxIOI* as_WriteAttributeToFLT(QxIOI* chain, uint16_t attribute, uint16_t selector);

// The last class and instance set along the chain (0 when none).
void as_GetClassInstanceFromIOI(QxIOI* chain, uint16_t* classId, uint16_t* instance);

}  // extern "C"

namespace zc {
// The kind index (1 to 10) of a kind bit, 0 for anything else.
uint16_t ioi_kind_index(uint16_t kind);
// The kind bit of a kind index, 0 for anything else.
uint16_t ioi_kind_bit(uint16_t index);
// Give a level a new symbol buffer (254 bytes) holding size bytes (at most
// 253) and a terminator, or a new data buffer of bufferSize bytes holding
// length bytes; the level's old buffer is released. False without memory.
bool ioi_put_symbol(QxIOI* level, const uint8_t* bytes, uint16_t size, uint16_t count, uint16_t width);
bool ioi_put_data(QxIOI* level, const uint8_t* bytes, uint16_t length, uint16_t bufferSize);
// A head level its caller holds (in a frame, never from as_alloc): made as
// as_CreateIOI makes a head (held levels linked behind it are taken as a new
// chain takes the levels it makes); released with what the chain took behind
// it (its buffers, the levels after it) while the head itself is left alone.
void ioi_start_held_head(QxIOI* head);
void ioi_release_held_head(QxIOI* head);
// A copy of a chain (none for a null source) that is freed on every road out
// of the scope that holds it.
struct IoiCopy {
  QxIOI* chain;
  explicit IoiCopy(QxIOI* source) : chain(source ? as_CopyIOI(source) : nullptr) {}
  ~IoiCopy() {
    if (chain) as_FreeIOI(chain);
  }
  IoiCopy(const IoiCopy&) = delete;
  IoiCopy& operator=(const IoiCopy&) = delete;
};

}  // namespace zc
