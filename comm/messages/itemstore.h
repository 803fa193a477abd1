// Item stores: the values a create/delete-instance parameter set
// (CDIItemStore) or a read/write descriptor (RWDItemStore) hands to the
// request builders, each value ("item") present or absent. Every item has a
// bit; a store keeps two presence masks and an item counts as set while its
// bit is set in either. The first mask holds the items that the item check
// compares with a service's required mask; the second the items that are
// always optional, so that the check never sees them.
//
// The stores hold pointers (the caller's data buffer, the caller's create
// attribute list and value image), so they live in memory only, as plain
// records allocated zeroed from the library allocator. A store is used by
// one thread at a time.
#pragma once
#include <cstdint>

#include "comm/messages/cmstatus.h"

constexpr uint32_t kItemStoreTextField = 256;  // Description, SymbolOperand: 255 characters and a NUL

// Item bits of a CDIItemStore.
enum : uint16_t {
  CDI_TYPE = 1,
  CDI_MEMORY_ADDRESS = 2,
  CDI_CREATE_ATTRIBUTE_SET_LIST = 8,
  CDI_DESCRIPTION = 16,
  CDI_DATA_USE = 32,
  CDI_ARRAY_DIMENSIONS = 64,
  CDI_PASSWORD_BITS = 128,  // second mask
  CDI_ALLOCATION_SIZE = 256,
  CDI_MODULE_TYPE = 512,
  CDI_CONNECTION_TYPE = 1024,
  CDI_PAD_FLAG = 2048,        // second mask
  CDI_MEMORY_SECTION = 4096,  // second mask
  CDI_OUTPUT_CAM_EXECUTION_TARGETS = 8192,
};

// Item bits of an RWDItemStore.
enum : uint16_t {
  RWD_TYPE = 1,
  RWD_MEMORY_ADDRESS = 2,
  RWD_LOG_CHANGE_VALUE = 4,
  RWD_SYMBOL_OPERAND = 8,
  RWD_OR_MASKS = 16,
  RWD_AND_MASKS = 32,
  RWD_LENGTH = 64,
  RWD_OFFSET = 128,  // second mask
  RWD_DATA_ADDRESS = 256,
  RWD_ITEM_512 = 512,            // no operation sets it
  RWD_ITEM_1024 = 1024,          // no operation sets it
  RWD_BYTES_PER_ELEMENT = 2048,  // second mask
  RWD_GENERATION = 4096,
  RWD_CONTINUATION_WORD = 8192,  // second mask
};

// Pseudo-items of both stores: reading them gives a presence mask.
enum : uint16_t { ITEM_FIRST_MASK = 16384, ITEM_SECOND_MASK = 32768 };

// Items kept in the second presence mask.
constexpr uint16_t kCdiSecondMaskItems = CDI_PASSWORD_BITS | CDI_PAD_FLAG | CDI_MEMORY_SECTION;
constexpr uint16_t kRwdSecondMaskItems = RWD_OFFSET | RWD_BYTES_PER_ELEMENT | RWD_CONTINUATION_WORD;

struct CDIItemStore {
  uint16_t firstMask;
  uint16_t secondMask;
  uint16_t type;
  uint32_t memoryAddress;
  char description[kItemStoreTextField];
  uint16_t dataUse;
  uint32_t arrayDimensions[3];
  uint32_t passwordBits;
  uint32_t allocationSize;
  uint16_t moduleType;
  uint16_t connectionType;
  uint16_t padFlag;
  uint16_t memorySection;
  uint32_t outputCamExecutionTargets;
  uint16_t setListClass;
  const uint16_t* setList;       // the caller's attribute-id list (u16 count, then the numbers); not copied
  const uint8_t* setListValues;  // the caller's value image; not copied
};

struct RWDItemStore {
  uint16_t firstMask;
  uint16_t secondMask;
  uint16_t type;
  uint32_t memoryAddress;
  uint32_t orMasks[3];
  uint32_t andMasks[3];
  uint32_t length;
  uint32_t offset;
  uint16_t continuationWord;
  uint8_t* dataAddress;  // the caller's data; not copied
  uint16_t item512;
  uint32_t item1024;
  uint32_t bytesPerElement;
  uint16_t generation;
  uint8_t logChangeValue;
  char symbolOperand[kItemStoreTextField];
};

// Life cycle: zeroed stores from the library allocator (null without
// memory); free ignores null; copy gives a new store with the same bytes
// (null for a null source or without memory).
CDIItemStore* cm_AllocateCDI();
RWDItemStore* cm_AllocateRWD();
void cm_FreeCDI(CDIItemStore* store);
void cm_FreeRWD(RWDItemStore* store);
CDIItemStore* cm_CopyCDI(const CDIItemStore* store);
RWDItemStore* cm_CopyRWD(const RWDItemStore* store);

// Generic access. value / out point to the item's own type (u16, u32, u8,
// three u32 for the dimension and mask arrays, uint8_t* for DataAddress);
// Description and SymbolOperand take a NUL-terminated text, cut at 255
// characters, and read out the whole 256-byte field. An unknown bit calls
// the debug checkpoint and stores nothing. Read gives 1 and the value when
// the item is set (null out: presence only), 0 otherwise; Get also clears
// the bit. The pseudo-items read the masks and always give 1.
void cm_WriteAnyCDIItem(CDIItemStore* store, uint16_t item, const void* value);
void cm_WriteAnyRWDItem(RWDItemStore* store, uint16_t item, const void* value);
uint16_t cm_ReadAnyCDIItem(const CDIItemStore* store, uint16_t item, void* out);
uint16_t cm_ReadAnyRWDItem(const RWDItemStore* store, uint16_t item, void* out);
uint16_t cm_GetAnyCDIItem(CDIItemStore* store, uint16_t item, void* out);
uint16_t cm_GetAnyRWDItem(RWDItemStore* store, uint16_t item, void* out);
extern "C" uint16_t abm_cm_ReadAnyCDIItem(const CDIItemStore* store, uint16_t item, void* out);

uint16_t cm_IsItemSet(const CDIItemStore* store, uint16_t item);
uint16_t cm_IsItemSet(const RWDItemStore* store, uint16_t item);
// The first mask (0 for a null store).
void cm_GetItemMask(const CDIItemStore* store, uint16_t* out);
void cm_GetItemMask(const RWDItemStore* store, uint16_t* out);

// Named items. Setters store and mark; checks say whether the item is set
// (some also give the value); getters give the value and take the item
// (clear its bit), 1 when it was set.
// Shared by both stores.
void cm_SetType(CDIItemStore* store, uint16_t type);
void cm_SetType(RWDItemStore* store, uint16_t type);
uint16_t cm_CheckType(const CDIItemStore* store);
uint16_t cm_CheckType(const RWDItemStore* store);
uint16_t cm_GetType(CDIItemStore* store, uint16_t* out);
uint16_t cm_GetType(RWDItemStore* store, uint16_t* out);
void cm_SetMemoryAddress(CDIItemStore* store, uint32_t address);
void cm_SetMemoryAddress(RWDItemStore* store, uint32_t address);
uint16_t cm_CheckMemoryAddress(const CDIItemStore* store);
uint16_t cm_CheckMemoryAddress(const RWDItemStore* store);
uint16_t cm_GetMemoryAddress(CDIItemStore* store, uint32_t* out);
uint16_t cm_GetMemoryAddress(RWDItemStore* store, uint32_t* out);

// CDIItemStore.
void cm_SetDescription(CDIItemStore* store, const char* text);  // cut at 255 characters
uint16_t cm_CheckDescription(const CDIItemStore* store);
// Copies the text into out (outSize bytes, cut to outSize - 1 and always
// terminated); never reads past the field.
uint16_t cm_GetDescription(CDIItemStore* store, char* out, uint32_t outSize);
void cm_SetDataUse(CDIItemStore* store, uint16_t value);
uint16_t cm_CheckDataUse(const CDIItemStore* store, uint16_t* out);
uint16_t cm_GetDataUse(CDIItemStore* store, uint16_t* out);
void cm_SetArrayDimensions(CDIItemStore* store, const uint32_t dimensions[3]);
uint16_t cm_CheckArrayDimensions(const CDIItemStore* store);
uint16_t cm_GetArrayDimensions(CDIItemStore* store, uint32_t out[3]);
void cm_SetPasswordBits(CDIItemStore* store, uint32_t value);
uint16_t cm_CheckPasswordBits(const CDIItemStore* store);
uint16_t cm_GetPasswordBits(CDIItemStore* store, uint32_t* out);
void cm_SetAllocationSize(CDIItemStore* store, uint32_t value);
uint16_t cm_CheckAllocationSize(const CDIItemStore* store);
uint16_t cm_GetAllocationSize(CDIItemStore* store, uint32_t* out);
void cm_SetModuleType(CDIItemStore* store, uint16_t value);
uint16_t cm_CheckModuleType(const CDIItemStore* store);
uint16_t cm_GetModuleType(CDIItemStore* store, uint16_t* out);
void cm_SetConnectionType(CDIItemStore* store, uint16_t value);
uint16_t cm_CheckConnectionType(const CDIItemStore* store);
uint16_t cm_GetConnectionType(CDIItemStore* store, uint16_t* out);
void cm_SetPadFlag(CDIItemStore* store, uint16_t value);
uint16_t cm_CheckPadFlag(const CDIItemStore* store);
uint16_t cm_GetPadFlag(CDIItemStore* store, uint16_t* out);
void cm_SetMemorySection(CDIItemStore* store, uint16_t value);
uint16_t cm_CheckMemorySection(const CDIItemStore* store);
uint16_t cm_GetMemorySection(CDIItemStore* store, uint16_t* out);
void cm_SetOutputCamExecutionTargets(CDIItemStore* store, uint32_t value);
uint16_t cm_CheckOutputCamExecutionTargets(const CDIItemStore* store, uint32_t* out);
uint16_t cm_GetOutputCamExecutionTargets(CDIItemStore* store, uint32_t* out);
void cm_SetCreateAttributeSetList(CDIItemStore* store, uint16_t classId, const uint16_t* list, const uint8_t* values);
uint16_t cm_CheckCreateAttributeSetList(const CDIItemStore* store, uint16_t* classId, const uint16_t** list,
                                        const uint8_t** values);
uint16_t cm_GetCreateAttributeSetList(CDIItemStore* store, uint16_t* classId, const uint16_t** list,
                                      const uint8_t** values);
void cm_ClearCreateAttributeSetList(CDIItemStore* store);

// RWDItemStore.
void cm_SetOrMasks(RWDItemStore* store, const uint32_t masks[3]);
uint16_t cm_CheckOrMasks(const RWDItemStore* store);
uint16_t cm_GetOrMasks(RWDItemStore* store, uint32_t out[3]);
void cm_SetAndMasks(RWDItemStore* store, const uint32_t masks[3]);
uint16_t cm_CheckAndMasks(const RWDItemStore* store);
uint16_t cm_GetAndMasks(RWDItemStore* store, uint32_t out[3]);
void cm_SetLength16(RWDItemStore* store, uint16_t value);
void cm_SetLength32(RWDItemStore* store, uint32_t value);
uint16_t cm_CheckLength(const RWDItemStore* store);
// 16-bit view: a value above 65535 logs a warning, gives 0 and counts as
// absent.
uint16_t cm_GetLength(RWDItemStore* store, uint16_t* out);
uint16_t cm_GetLength32(RWDItemStore* store, uint32_t* out);
void cm_SetOffset16(RWDItemStore* store, uint32_t value);  // keeps the low 16 bits
void cm_SetOffset32(RWDItemStore* store, uint32_t value);
uint16_t cm_CheckOffset(const RWDItemStore* store);
uint16_t cm_GetOffset(RWDItemStore* store, uint16_t* out);  // 16-bit view
uint16_t cm_GetOffset32(RWDItemStore* store, uint32_t* out);
void cm_SetDataAddress(RWDItemStore* store, uint8_t* data);
uint16_t cm_CheckDataAddress(const RWDItemStore* store);
uint16_t cm_GetDataAddress(RWDItemStore* store, uint8_t** out);
void cm_SetBytesPerElement16(RWDItemStore* store, uint16_t value);
void cm_SetBytesPerElement32(RWDItemStore* store, uint32_t value);
uint16_t cm_CheckBytesPerElement(const RWDItemStore* store);
uint16_t cm_GetBytesPerElement(RWDItemStore* store, uint16_t* out);  // 16-bit view
uint16_t cm_GetBytesPerElement32(RWDItemStore* store, uint32_t* out);
void cm_SetGeneration(RWDItemStore* store, uint16_t value);
uint16_t cm_CheckGeneration(const RWDItemStore* store);
uint16_t cm_GetGeneration(RWDItemStore* store, uint16_t* out);
void cm_SetLogChangeValue(RWDItemStore* store, uint8_t value);
uint16_t cm_CheckLogChangeValue(const RWDItemStore* store);
uint16_t cm_GetLogChangeValue(RWDItemStore* store, uint8_t* out);
void cm_SetSymbolOperand(RWDItemStore* store, const char* text);  // cut at 255 characters
// The text inside the store (null when absent); takes the item.
const char* cm_GetSymbolOperand(RWDItemStore* store);
void cm_SetContinuationWord(RWDItemStore* store, uint16_t value);
uint16_t cm_GetContinuationWord(RWDItemStore* store, uint16_t* out);
