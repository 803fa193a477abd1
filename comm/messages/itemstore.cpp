/*
 * Implements the CDI and RWD item stores as flat records whose items are reached through per-store
 * tables that map an item bit to a byte offset, a size and a text flag. Every named setter, check
 * and getter goes through one generic path. Writes copy the value into its field and set the
 * item's bit in the first or second presence mask. Reads copy a value out only while its bit is
 * set, and gets read and then clear the bit. The create attribute set list bypasses the tables and
 * keeps the caller's pointers directly; stores are allocated and freed with their exact record
 * size.
 */
#include "comm/messages/itemstore.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslog.h"

namespace {

// Reached when a write or read names an item with no field mapping, or a write has no value; the
// operation then does nothing further.
void checkpoint() { as_DebugCheckpoint("STEP; SHOW CALLS"); }

// Where an item lives in its store: the field and its size. Text fields are
// marked so that writes copy a text cut at its field.
struct Field {
  // Byte offset of the item's field from the start of its store record.
  size_t offset = 0;
  // Bytes copied on a non-text write or read, e.g. 12 for the three-u32 arrays and 256 for a text
  // field.
  size_t size = 0;
  // Text fields are written through put_text rather than a raw copy of size bytes.
  bool text = false;
  // False only in the default value, which marks a bit that has no field; write_any and read_any
  // refuse such items.
  bool known = false;
};

// CDI_CREATE_ATTRIBUTE_SET_LIST and the two pseudo-items fall to the default case, so the generic
// write path treats them as unknown.
Field cdi_field(uint16_t item) {
  switch (item) {
    case CDI_TYPE: return {offsetof(CDIItemStore, type), sizeof(uint16_t), false, true};
    case CDI_MEMORY_ADDRESS: return {offsetof(CDIItemStore, memoryAddress), sizeof(uint32_t), false, true};
    case CDI_DESCRIPTION: return {offsetof(CDIItemStore, description), kItemStoreTextField, true, true};
    case CDI_DATA_USE: return {offsetof(CDIItemStore, dataUse), sizeof(uint16_t), false, true};
    case CDI_ARRAY_DIMENSIONS: return {offsetof(CDIItemStore, arrayDimensions), 3 * sizeof(uint32_t), false, true};
    case CDI_PASSWORD_BITS: return {offsetof(CDIItemStore, passwordBits), sizeof(uint32_t), false, true};
    case CDI_ALLOCATION_SIZE: return {offsetof(CDIItemStore, allocationSize), sizeof(uint32_t), false, true};
    case CDI_MODULE_TYPE: return {offsetof(CDIItemStore, moduleType), sizeof(uint16_t), false, true};
    case CDI_CONNECTION_TYPE: return {offsetof(CDIItemStore, connectionType), sizeof(uint16_t), false, true};
    case CDI_PAD_FLAG: return {offsetof(CDIItemStore, padFlag), sizeof(uint16_t), false, true};
    case CDI_MEMORY_SECTION: return {offsetof(CDIItemStore, memorySection), sizeof(uint16_t), false, true};
    case CDI_OUTPUT_CAM_EXECUTION_TARGETS:
      return {offsetof(CDIItemStore, outputCamExecutionTargets), sizeof(uint32_t), false, true};
    default: return {};
  }
}

// Unlike the CDI table, this one maps every RWD item bit, including the two that no named setter
// writes.
Field rwd_field(uint16_t item) {
  switch (item) {
    case RWD_TYPE: return {offsetof(RWDItemStore, type), sizeof(uint16_t), false, true};
    case RWD_MEMORY_ADDRESS: return {offsetof(RWDItemStore, memoryAddress), sizeof(uint32_t), false, true};
    case RWD_LOG_CHANGE_VALUE: return {offsetof(RWDItemStore, logChangeValue), sizeof(uint8_t), false, true};
    case RWD_SYMBOL_OPERAND: return {offsetof(RWDItemStore, symbolOperand), kItemStoreTextField, true, true};
    case RWD_OR_MASKS: return {offsetof(RWDItemStore, orMasks), 3 * sizeof(uint32_t), false, true};
    case RWD_AND_MASKS: return {offsetof(RWDItemStore, andMasks), 3 * sizeof(uint32_t), false, true};
    case RWD_LENGTH: return {offsetof(RWDItemStore, length), sizeof(uint32_t), false, true};
    case RWD_OFFSET: return {offsetof(RWDItemStore, offset), sizeof(uint32_t), false, true};
    // The size is that of a pointer, so the value passed must be the address of a uint8_t*
    // variable; cm_SetDataAddress passes &data.
    case RWD_DATA_ADDRESS: return {offsetof(RWDItemStore, dataAddress), sizeof(uint8_t*), false, true};
    case RWD_ITEM_512: return {offsetof(RWDItemStore, item512), sizeof(uint16_t), false, true};
    case RWD_ITEM_1024: return {offsetof(RWDItemStore, item1024), sizeof(uint32_t), false, true};
    case RWD_BYTES_PER_ELEMENT: return {offsetof(RWDItemStore, bytesPerElement), sizeof(uint32_t), false, true};
    case RWD_GENERATION: return {offsetof(RWDItemStore, generation), sizeof(uint16_t), false, true};
    case RWD_CONTINUATION_WORD: return {offsetof(RWDItemStore, continuationWord), sizeof(uint16_t), false, true};
    default: return {};
  }
}

// A text copied into its field: cut at field - 1 characters, the rest of the
// field zero.
void put_text(char* field, const char* text) {
  // Zeroing the whole field first means the text's terminator and the bytes after it are all zero,
  // whatever the field held before.
  std::memset(field, 0, kItemStoreTextField);
  // Reached only by direct calls; write_any already rejects a null value before calling this.
  if (!text) return;
  // Bounded by 255, so a 300-character text copies 255 characters and byte 255 stays zero; strnlen
  // never reads past that bound in the source.
  const size_t n = strnlen(text, kItemStoreTextField - 1);
  std::memcpy(field, text, n);
}

template <typename Store>
void write_any(Store* store, uint16_t item, const void* value, Field f, uint16_t secondItems) {
  // A null store is ignored without a checkpoint, unlike an unknown item or a null value.
  if (!store) return;
  if (!f.known || !value) {
    checkpoint();
    return;
  }
  uint8_t* base = reinterpret_cast<uint8_t*>(store);
  if (f.text) {
    put_text(reinterpret_cast<char*>(base + f.offset), static_cast<const char*>(value));
  } else {
    std::memcpy(base + f.offset, value, f.size);
  }
  // The second-mask list decides which mask gets the bit, e.g. CDI_PAD_FLAG (2048) is in
  // kCdiSecondMaskItems and goes to secondMask, while CDI_TYPE (1) goes to firstMask.
  if (item & secondItems) {
    store->secondMask |= item;
  } else {
    store->firstMask |= item;
  }
}

template <typename Store>
uint16_t read_any(const Store* store, uint16_t item, void* out, Field f) {
  if (!store) return 0;
  // The pseudo-items are handled before the presence test and the field table, and report 1 even
  // when out is null.
  if (item == ITEM_FIRST_MASK || item == ITEM_SECOND_MASK) {
    if (out) {
      const uint16_t mask = item == ITEM_FIRST_MASK ? store->firstMask : store->secondMask;
      std::memcpy(out, &mask, sizeof mask);
    }
    return 1;
  }
  // The presence test runs before the known test, so an unknown bit that is not set returns 0
  // without a checkpoint. Any overlap between item and either mask counts as set.
  if (!((store->firstMask | store->secondMask) & item)) return 0;
  if (!f.known) {
    checkpoint();
    return 0;
  }
  if (out) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(store);
    // out must have room for the whole field, e.g. 256 bytes for a text item.
    std::memcpy(out, base + f.offset, f.size);
    // A text field always leaves terminated, whatever the store held.
    if (f.text) static_cast<char*>(out)[kItemStoreTextField - 1] = 0;
  }
  return 1;
}

template <typename Store>
void take(Store* store, uint16_t item) {
  // Skipping the pseudo-items means getting a mask leaves both masks unchanged.
  if (!store || item == ITEM_FIRST_MASK || item == ITEM_SECOND_MASK) return;
  // Both masks are cleared because the caller does not say which one holds the bit.
  store->firstMask &= uint16_t(~item);
  store->secondMask &= uint16_t(~item);
}

// 16-bit view of a 32-bit item.
uint16_t get16(RWDItemStore* store, uint16_t item, uint16_t* out, const char* warning) {
  uint32_t v = 0;
  if (!cm_GetAnyRWDItem(store, item, &v)) {
    if (out) *out = 0;
    return 0;
  }
  // A stored 70000 exceeds 0xFFFF, so the warning is logged with 70000, out becomes 0 and the call
  // returns 0.
  if (v > 0xFFFF) {
    LogTextNewLine(zc::format(warning, static_cast<int>(v)).c_str());
    if (out) *out = 0;
    return 0;
  }
  if (out) *out = static_cast<uint16_t>(v);
  return 1;
}

template <typename Store>
Store* allocate() {
  // as_alloc is given the full record size, which the free functions pass back to as_free.
  return static_cast<Store*>(as_alloc(sizeof(Store)));
}

template <typename Store>
Store* copy(const Store* store) {
  if (!store) return nullptr;
  Store* c = allocate<Store>();
  // The copy is byte-for-byte, so the set list, value image and data address in the copy point at
  // the same caller buffers as the source.
  if (c) std::memcpy(static_cast<void*>(c), store, sizeof(Store));
  return c;
}

}  // namespace

CDIItemStore* cm_AllocateCDI() { return allocate<CDIItemStore>(); }
RWDItemStore* cm_AllocateRWD() { return allocate<RWDItemStore>(); }
void cm_FreeCDI(CDIItemStore* store) {
  // The size passed here matches the size allocate used for this record type.
  if (store) as_free(store, sizeof(CDIItemStore));
}
void cm_FreeRWD(RWDItemStore* store) {
  if (store) as_free(store, sizeof(RWDItemStore));
}
CDIItemStore* cm_CopyCDI(const CDIItemStore* store) { return copy(store); }
RWDItemStore* cm_CopyRWD(const RWDItemStore* store) { return copy(store); }

void cm_WriteAnyCDIItem(CDIItemStore* store, uint16_t item, const void* value) {
  // The set list has its own setter (three values); through here it is unknown.
  write_any(store, item, value, cdi_field(item), kCdiSecondMaskItems);
}
void cm_WriteAnyRWDItem(RWDItemStore* store, uint16_t item, const void* value) {
  write_any(store, item, value, rwd_field(item), kRwdSecondMaskItems);
}
uint16_t cm_ReadAnyCDIItem(const CDIItemStore* store, uint16_t item, void* out) {
  // The set list has no field mapping, so only its bit in firstMask is tested and out is left
  // untouched.
  if (store && item == CDI_CREATE_ATTRIBUTE_SET_LIST) {
    // Presence only: the list's three parts come from its own check.
    return (store->firstMask & item) ? 1 : 0;
  }
  return read_any(store, item, out, cdi_field(item));
}
uint16_t cm_ReadAnyRWDItem(const RWDItemStore* store, uint16_t item, void* out) {
  return read_any(store, item, out, rwd_field(item));
}
uint16_t cm_GetAnyCDIItem(CDIItemStore* store, uint16_t item, void* out) {
  // The item is cleared only after a successful read, so a failed or absent read leaves the store
  // unchanged.
  const uint16_t set = cm_ReadAnyCDIItem(store, item, out);
  if (set) take(store, item);
  return set;
}
uint16_t cm_GetAnyRWDItem(RWDItemStore* store, uint16_t item, void* out) {
  const uint16_t set = cm_ReadAnyRWDItem(store, item, out);
  if (set) take(store, item);
  return set;
}
// Offers the same CDI read with C linkage.
extern "C" uint16_t abm_cm_ReadAnyCDIItem(const CDIItemStore* store, uint16_t item, void* out) {
  return cm_ReadAnyCDIItem(store, item, out);
}

uint16_t cm_IsItemSet(const CDIItemStore* store, uint16_t item) {
  // Presence in either mask counts, so second-mask items such as CDI_PAD_FLAG are reported as set.
  return store && ((store->firstMask | store->secondMask) & item) ? 1 : 0;
}
uint16_t cm_IsItemSet(const RWDItemStore* store, uint16_t item) {
  return store && ((store->firstMask | store->secondMask) & item) ? 1 : 0;
}
void cm_GetItemMask(const CDIItemStore* store, uint16_t* out) {
  // Only the first mask is reported, so items kept in the second mask never show here.
  if (out) *out = store ? store->firstMask : 0;
}
void cm_GetItemMask(const RWDItemStore* store, uint16_t* out) {
  if (out) *out = store ? store->firstMask : 0;
}

// Shared items.
void cm_SetType(CDIItemStore* store, uint16_t type) { cm_WriteAnyCDIItem(store, CDI_TYPE, &type); }
void cm_SetType(RWDItemStore* store, uint16_t type) { cm_WriteAnyRWDItem(store, RWD_TYPE, &type); }
uint16_t cm_CheckType(const CDIItemStore* store) { return cm_ReadAnyCDIItem(store, CDI_TYPE, nullptr); }
uint16_t cm_CheckType(const RWDItemStore* store) { return cm_ReadAnyRWDItem(store, RWD_TYPE, nullptr); }
uint16_t cm_GetType(CDIItemStore* store, uint16_t* out) { return cm_GetAnyCDIItem(store, CDI_TYPE, out); }
uint16_t cm_GetType(RWDItemStore* store, uint16_t* out) { return cm_GetAnyRWDItem(store, RWD_TYPE, out); }
void cm_SetMemoryAddress(CDIItemStore* store, uint32_t address) {
  cm_WriteAnyCDIItem(store, CDI_MEMORY_ADDRESS, &address);
}
void cm_SetMemoryAddress(RWDItemStore* store, uint32_t address) {
  cm_WriteAnyRWDItem(store, RWD_MEMORY_ADDRESS, &address);
}
uint16_t cm_CheckMemoryAddress(const CDIItemStore* store) {
  return cm_ReadAnyCDIItem(store, CDI_MEMORY_ADDRESS, nullptr);
}
uint16_t cm_CheckMemoryAddress(const RWDItemStore* store) {
  return cm_ReadAnyRWDItem(store, RWD_MEMORY_ADDRESS, nullptr);
}
uint16_t cm_GetMemoryAddress(CDIItemStore* store, uint32_t* out) {
  return cm_GetAnyCDIItem(store, CDI_MEMORY_ADDRESS, out);
}
uint16_t cm_GetMemoryAddress(RWDItemStore* store, uint32_t* out) {
  return cm_GetAnyRWDItem(store, RWD_MEMORY_ADDRESS, out);
}

// CDIItemStore.
void cm_SetDescription(CDIItemStore* store, const char* text) {
  // A null text becomes an empty string, so the item is still marked set with an all-zero field
  // instead of hitting the checkpoint.
  cm_WriteAnyCDIItem(store, CDI_DESCRIPTION, text ? text : "");
}
uint16_t cm_CheckDescription(const CDIItemStore* store) { return cm_ReadAnyCDIItem(store, CDI_DESCRIPTION, nullptr); }
uint16_t cm_GetDescription(CDIItemStore* store, char* out, uint32_t outSize) {
  // The read copies all 256 bytes of the field, so this buffer must hold the full field and not
  // just outSize bytes.
  char field[kItemStoreTextField];
  const uint16_t set = cm_GetAnyCDIItem(store, CDI_DESCRIPTION, field);
  if (out && outSize > 0) {
    // When the item is absent the buffer was never filled, so it is emptied before the length is
    // measured.
    if (!set) field[0] = 0;
    // With outSize 10 and a stored "HelloWorld!!", the bound is min(9, 255) = 9, so nine
    // characters are copied and out[9] gets the terminator.
    const size_t n = strnlen(field, std::min<size_t>(outSize - 1, kItemStoreTextField - 1));
    std::memcpy(out, field, n);
    out[n] = 0;
  }
  return set;
}
void cm_SetDataUse(CDIItemStore* store, uint16_t value) { cm_WriteAnyCDIItem(store, CDI_DATA_USE, &value); }
uint16_t cm_CheckDataUse(const CDIItemStore* store, uint16_t* out) {
  return cm_ReadAnyCDIItem(store, CDI_DATA_USE, out);
}
uint16_t cm_GetDataUse(CDIItemStore* store, uint16_t* out) { return cm_GetAnyCDIItem(store, CDI_DATA_USE, out); }
void cm_SetArrayDimensions(CDIItemStore* store, const uint32_t dimensions[3]) {
  cm_WriteAnyCDIItem(store, CDI_ARRAY_DIMENSIONS, dimensions);
}
uint16_t cm_CheckArrayDimensions(const CDIItemStore* store) {
  return cm_ReadAnyCDIItem(store, CDI_ARRAY_DIMENSIONS, nullptr);
}
uint16_t cm_GetArrayDimensions(CDIItemStore* store, uint32_t out[3]) {
  return cm_GetAnyCDIItem(store, CDI_ARRAY_DIMENSIONS, out);
}
void cm_SetPasswordBits(CDIItemStore* store, uint32_t value) { cm_WriteAnyCDIItem(store, CDI_PASSWORD_BITS, &value); }
uint16_t cm_CheckPasswordBits(const CDIItemStore* store) {
  return cm_ReadAnyCDIItem(store, CDI_PASSWORD_BITS, nullptr);
}
uint16_t cm_GetPasswordBits(CDIItemStore* store, uint32_t* out) {
  return cm_GetAnyCDIItem(store, CDI_PASSWORD_BITS, out);
}
void cm_SetAllocationSize(CDIItemStore* store, uint32_t value) {
  cm_WriteAnyCDIItem(store, CDI_ALLOCATION_SIZE, &value);
}
uint16_t cm_CheckAllocationSize(const CDIItemStore* store) {
  return cm_ReadAnyCDIItem(store, CDI_ALLOCATION_SIZE, nullptr);
}
uint16_t cm_GetAllocationSize(CDIItemStore* store, uint32_t* out) {
  return cm_GetAnyCDIItem(store, CDI_ALLOCATION_SIZE, out);
}
void cm_SetModuleType(CDIItemStore* store, uint16_t value) { cm_WriteAnyCDIItem(store, CDI_MODULE_TYPE, &value); }
uint16_t cm_CheckModuleType(const CDIItemStore* store) { return cm_ReadAnyCDIItem(store, CDI_MODULE_TYPE, nullptr); }
uint16_t cm_GetModuleType(CDIItemStore* store, uint16_t* out) { return cm_GetAnyCDIItem(store, CDI_MODULE_TYPE, out); }
void cm_SetConnectionType(CDIItemStore* store, uint16_t value) {
  cm_WriteAnyCDIItem(store, CDI_CONNECTION_TYPE, &value);
}
uint16_t cm_CheckConnectionType(const CDIItemStore* store) {
  return cm_ReadAnyCDIItem(store, CDI_CONNECTION_TYPE, nullptr);
}
uint16_t cm_GetConnectionType(CDIItemStore* store, uint16_t* out) {
  return cm_GetAnyCDIItem(store, CDI_CONNECTION_TYPE, out);
}
void cm_SetPadFlag(CDIItemStore* store, uint16_t value) { cm_WriteAnyCDIItem(store, CDI_PAD_FLAG, &value); }
uint16_t cm_CheckPadFlag(const CDIItemStore* store) { return cm_ReadAnyCDIItem(store, CDI_PAD_FLAG, nullptr); }
uint16_t cm_GetPadFlag(CDIItemStore* store, uint16_t* out) { return cm_GetAnyCDIItem(store, CDI_PAD_FLAG, out); }
void cm_SetMemorySection(CDIItemStore* store, uint16_t value) { cm_WriteAnyCDIItem(store, CDI_MEMORY_SECTION, &value); }
uint16_t cm_CheckMemorySection(const CDIItemStore* store) {
  return cm_ReadAnyCDIItem(store, CDI_MEMORY_SECTION, nullptr);
}
uint16_t cm_GetMemorySection(CDIItemStore* store, uint16_t* out) {
  return cm_GetAnyCDIItem(store, CDI_MEMORY_SECTION, out);
}
void cm_SetOutputCamExecutionTargets(CDIItemStore* store, uint32_t value) {
  cm_WriteAnyCDIItem(store, CDI_OUTPUT_CAM_EXECUTION_TARGETS, &value);
}
uint16_t cm_CheckOutputCamExecutionTargets(const CDIItemStore* store, uint32_t* out) {
  return cm_ReadAnyCDIItem(store, CDI_OUTPUT_CAM_EXECUTION_TARGETS, out);
}
uint16_t cm_GetOutputCamExecutionTargets(CDIItemStore* store, uint32_t* out) {
  return cm_GetAnyCDIItem(store, CDI_OUTPUT_CAM_EXECUTION_TARGETS, out);
}
// The list and value image are kept as pointers, so the caller's buffers must stay valid while the
// store can still be read; the bit always goes into firstMask.
void cm_SetCreateAttributeSetList(CDIItemStore* store, uint16_t classId, const uint16_t* list, const uint8_t* values) {
  if (!store) return;
  store->setListClass = classId;
  store->setList = list;
  store->setListValues = values;
  store->firstMask |= CDI_CREATE_ATTRIBUTE_SET_LIST;
}
uint16_t cm_CheckCreateAttributeSetList(const CDIItemStore* store, uint16_t* classId, const uint16_t** list,
                                        const uint8_t** values) {
  // When the item is absent, every supplied output is reset to 0 or null instead of being left as
  // it was.
  const bool set = store && (store->firstMask & CDI_CREATE_ATTRIBUTE_SET_LIST);
  if (classId) *classId = set ? store->setListClass : 0;
  if (list) *list = set ? store->setList : nullptr;
  if (values) *values = set ? store->setListValues : nullptr;
  return set ? 1 : 0;
}
uint16_t cm_GetCreateAttributeSetList(CDIItemStore* store, uint16_t* classId, const uint16_t** list,
                                      const uint8_t** values) {
  const uint16_t set = cm_CheckCreateAttributeSetList(store, classId, list, values);
  // Only the bit is cleared; the stored class and pointers remain until the list is cleared or set
  // again.
  if (set) take(store, CDI_CREATE_ATTRIBUTE_SET_LIST);
  return set;
}
void cm_ClearCreateAttributeSetList(CDIItemStore* store) {
  if (!store) return;
  // The clear also resets the class and both pointers, so a later check cannot see old values.
  take(store, CDI_CREATE_ATTRIBUTE_SET_LIST);
  store->setListClass = 0;
  store->setList = nullptr;
  store->setListValues = nullptr;
}

// RWDItemStore.
void cm_SetOrMasks(RWDItemStore* store, const uint32_t masks[3]) { cm_WriteAnyRWDItem(store, RWD_OR_MASKS, masks); }
uint16_t cm_CheckOrMasks(const RWDItemStore* store) { return cm_ReadAnyRWDItem(store, RWD_OR_MASKS, nullptr); }
uint16_t cm_GetOrMasks(RWDItemStore* store, uint32_t out[3]) { return cm_GetAnyRWDItem(store, RWD_OR_MASKS, out); }
void cm_SetAndMasks(RWDItemStore* store, const uint32_t masks[3]) { cm_WriteAnyRWDItem(store, RWD_AND_MASKS, masks); }
uint16_t cm_CheckAndMasks(const RWDItemStore* store) { return cm_ReadAnyRWDItem(store, RWD_AND_MASKS, nullptr); }
uint16_t cm_GetAndMasks(RWDItemStore* store, uint32_t out[3]) { return cm_GetAnyRWDItem(store, RWD_AND_MASKS, out); }
// The 16-bit value widens without loss into the 32-bit field.
void cm_SetLength16(RWDItemStore* store, uint16_t value) { cm_SetLength32(store, value); }
void cm_SetLength32(RWDItemStore* store, uint32_t value) { cm_WriteAnyRWDItem(store, RWD_LENGTH, &value); }
uint16_t cm_CheckLength(const RWDItemStore* store) { return cm_ReadAnyRWDItem(store, RWD_LENGTH, nullptr); }
uint16_t cm_GetLength(RWDItemStore* store, uint16_t* out) {
  return get16(store, RWD_LENGTH, out, "WARNING: 16 bit Length value (%d) too large in cm_GetLength()!");
}
uint16_t cm_GetLength32(RWDItemStore* store, uint32_t* out) { return cm_GetAnyRWDItem(store, RWD_LENGTH, out); }
// Only the low 16 bits are kept, so 0x12345 is stored as 0x2345.
void cm_SetOffset16(RWDItemStore* store, uint32_t value) { cm_SetOffset32(store, value & 0xFFFF); }
void cm_SetOffset32(RWDItemStore* store, uint32_t value) { cm_WriteAnyRWDItem(store, RWD_OFFSET, &value); }
uint16_t cm_CheckOffset(const RWDItemStore* store) { return cm_ReadAnyRWDItem(store, RWD_OFFSET, nullptr); }
uint16_t cm_GetOffset(RWDItemStore* store, uint16_t* out) {
  return get16(store, RWD_OFFSET, out, "WARNING: 16 bit Offset value (%d) too large in cm_GetOffset()!");
}
uint16_t cm_GetOffset32(RWDItemStore* store, uint32_t* out) { return cm_GetAnyRWDItem(store, RWD_OFFSET, out); }
// The address of the local pointer is passed because the field table copies pointer-size bytes
// from value.
void cm_SetDataAddress(RWDItemStore* store, uint8_t* data) { cm_WriteAnyRWDItem(store, RWD_DATA_ADDRESS, &data); }
uint16_t cm_CheckDataAddress(const RWDItemStore* store) { return cm_ReadAnyRWDItem(store, RWD_DATA_ADDRESS, nullptr); }
uint16_t cm_GetDataAddress(RWDItemStore* store, uint8_t** out) {
  return cm_GetAnyRWDItem(store, RWD_DATA_ADDRESS, out);
}
// Widens into the same 32-bit field that the 32-bit setter and getter use.
void cm_SetBytesPerElement16(RWDItemStore* store, uint16_t value) { cm_SetBytesPerElement32(store, value); }
void cm_SetBytesPerElement32(RWDItemStore* store, uint32_t value) {
  cm_WriteAnyRWDItem(store, RWD_BYTES_PER_ELEMENT, &value);
}
uint16_t cm_CheckBytesPerElement(const RWDItemStore* store) {
  return cm_ReadAnyRWDItem(store, RWD_BYTES_PER_ELEMENT, nullptr);
}
uint16_t cm_GetBytesPerElement(RWDItemStore* store, uint16_t* out) {
  return get16(store, RWD_BYTES_PER_ELEMENT, out,
               "WARNING: 16 bit Length value (%d) too large in cm_GetBytesPerElement()!");
}
uint16_t cm_GetBytesPerElement32(RWDItemStore* store, uint32_t* out) {
  return cm_GetAnyRWDItem(store, RWD_BYTES_PER_ELEMENT, out);
}
void cm_SetGeneration(RWDItemStore* store, uint16_t value) { cm_WriteAnyRWDItem(store, RWD_GENERATION, &value); }
uint16_t cm_CheckGeneration(const RWDItemStore* store) { return cm_ReadAnyRWDItem(store, RWD_GENERATION, nullptr); }
uint16_t cm_GetGeneration(RWDItemStore* store, uint16_t* out) { return cm_GetAnyRWDItem(store, RWD_GENERATION, out); }
void cm_SetLogChangeValue(RWDItemStore* store, uint8_t value) {
  cm_WriteAnyRWDItem(store, RWD_LOG_CHANGE_VALUE, &value);
}
uint16_t cm_CheckLogChangeValue(const RWDItemStore* store) {
  return cm_ReadAnyRWDItem(store, RWD_LOG_CHANGE_VALUE, nullptr);
}
uint16_t cm_GetLogChangeValue(RWDItemStore* store, uint8_t* out) {
  return cm_GetAnyRWDItem(store, RWD_LOG_CHANGE_VALUE, out);
}
void cm_SetSymbolOperand(RWDItemStore* store, const char* text) {
  cm_WriteAnyRWDItem(store, RWD_SYMBOL_OPERAND, text ? text : "");
}
const char* cm_GetSymbolOperand(RWDItemStore* store) {
  // Presence is tested without the field table, so no checkpoint path exists here.
  if (!cm_IsItemSet(store, RWD_SYMBOL_OPERAND)) return nullptr;
  take(store, RWD_SYMBOL_OPERAND);
  // The terminator is written into the store itself before the pointer is handed out.
  store->symbolOperand[kItemStoreTextField - 1] = 0;
  // The pointer aims into the store, so it stays valid only while the store lives and shows any
  // later set of this item.
  return store->symbolOperand;
}
void cm_SetContinuationWord(RWDItemStore* store, uint16_t value) {
  cm_WriteAnyRWDItem(store, RWD_CONTINUATION_WORD, &value);
}
// No check function exists for this item; presence can still be tested with cm_IsItemSet.
uint16_t cm_GetContinuationWord(RWDItemStore* store, uint16_t* out) {
  return cm_GetAnyRWDItem(store, RWD_CONTINUATION_WORD, out);
}
