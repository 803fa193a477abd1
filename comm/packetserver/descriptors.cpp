/*
 * Wraps the two item stores that describe requests. The create/delete-instance store has optional
 * attribute data and an id list that the object owns. The read/write-data store describes data
 * transfers. Setters write one item and fail with the class's no-store code when allocation
 * failed. Check methods report whether an item was set, and getters return zero or empty defaults
 * when the store is missing. The OA buffers are filled through GetOAAttributeData and
 * SetOAAttributeListNumber, then handed to SetCreateAttributeSetList, which uses them when its
 * arguments are null. The copy constructor re-points the copied set list at the copy's own
 * buffers.
 */
#include "comm/packetserver/descriptors.h"

#include <cstring>
#include <new>

namespace {

// The write's own outcome is not examined; only a missing store fails.
HRESULT set_cdi(CDIItemStore* store, uint16_t item, const void* value) {
  if (!store) return kPsNoInstanceData;
  cm_WriteAnyCDIItem(store, item, value);
  return S_OK;
}

HRESULT set_rwd(RWDItemStore* store, uint16_t item, const void* value) {
  if (!store) return kPsNoReadWriteData;
  cm_WriteAnyRWDItem(store, item, value);
  return S_OK;
}

// Returns the value-initialized T when there is no store.
template <class T>
T read_rwd(const RWDItemStore* store, uint16_t item) {
  T value{};
  if (store) cm_ReadAnyRWDItem(store, item, &value);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------

QxASACreateDeleteInstance::QxASACreateDeleteInstance() : m_store(cm_AllocateCDI()) {}

// Copies the store, and the OA buffers only if the copied store has a create attribute set list.
// Data is copied with its size, and the list at its full fixed capacity.
QxASACreateDeleteInstance::QxASACreateDeleteInstance(const QxASACreateDeleteInstance* other) {
  if (!other || !other->m_store) return;
  m_store = cm_CopyCDI(other->m_store);
  if (!m_store) return;
  uint16_t classId = 0;
  const uint16_t* ids = nullptr;
  const uint8_t* data = nullptr;
  if (!cm_CheckCreateAttributeSetList(m_store, &classId, &ids, &data)) return;
  if (other->m_oaData) {
    m_oaData = new (std::nothrow) uint8_t[other->m_oaDataSize];
    if (m_oaData) {
      std::memcpy(m_oaData, other->m_oaData, other->m_oaDataSize);
      m_oaDataSize = other->m_oaDataSize;
    }
  }
  if (other->m_oaList) {
    m_oaList = new (std::nothrow) uint16_t[m_oaListCapacity];
    if (m_oaList) std::memcpy(m_oaList, other->m_oaList, sizeof(uint16_t) * m_oaListCapacity);
  }
  // The copy's set list points at its own copies, never at the other's.
  cm_SetCreateAttributeSetList(m_store, classId, ids == other->m_oaList ? m_oaList : ids,
                               data == other->m_oaData ? m_oaData : data);
}

// Frees the OA buffers before the store, so nothing owned by this object outlives it.
QxASACreateDeleteInstance::~QxASACreateDeleteInstance() {
  FreeOA();
  cm_FreeCDI(m_store);
}

// Nulls each pointer after freeing, so a repeated call frees nothing twice.
void QxASACreateDeleteInstance::FreeOA() {
  delete[] m_oaData;
  m_oaData = nullptr;
  m_oaDataSize = 0;
  delete[] m_oaList;
  m_oaList = nullptr;
}

HRESULT QxASACreateDeleteInstance::SetDescription(const char* text) {
  if (!m_store) return kPsNoInstanceData;
  // A null text is stored as an empty description, which still counts as set.
  cm_SetDescription(m_store, text ? text : "");
  return S_OK;
}
HRESULT QxASACreateDeleteInstance::SetPadFlag(uint16_t v) { return set_cdi(m_store, CDI_PAD_FLAG, &v); }
HRESULT QxASACreateDeleteInstance::SetDataUse(uint16_t v) { return set_cdi(m_store, CDI_DATA_USE, &v); }
HRESULT QxASACreateDeleteInstance::SetModuleType(uint16_t v) { return set_cdi(m_store, CDI_MODULE_TYPE, &v); }
HRESULT QxASACreateDeleteInstance::SetConnectionType(uint16_t v) { return set_cdi(m_store, CDI_CONNECTION_TYPE, &v); }
// The dimensions pointer is required; the store reads the dimension values through it.
HRESULT QxASACreateDeleteInstance::SetArrayDimensions(const uint32_t* dimensions) {
  if (!dimensions) return E_INVALIDARG;
  return set_cdi(m_store, CDI_ARRAY_DIMENSIONS, dimensions);
}
HRESULT QxASACreateDeleteInstance::SetPasswordBits(uint32_t v) { return set_cdi(m_store, CDI_PASSWORD_BITS, &v); }
HRESULT QxASACreateDeleteInstance::SetMemoryAddress(uint32_t v) { return set_cdi(m_store, CDI_MEMORY_ADDRESS, &v); }
HRESULT QxASACreateDeleteInstance::SetAllocationSize(uint32_t v) { return set_cdi(m_store, CDI_ALLOCATION_SIZE, &v); }
HRESULT QxASACreateDeleteInstance::SetMemorySection(uint16_t v) { return set_cdi(m_store, CDI_MEMORY_SECTION, &v); }
HRESULT QxASACreateDeleteInstance::SetOutputCamExecutionTargets(uint32_t v) {
  return set_cdi(m_store, CDI_OUTPUT_CAM_EXECUTION_TARGETS, &v);
}
HRESULT QxASACreateDeleteInstance::SetTypeRaw(uint16_t type) { return set_cdi(m_store, CDI_TYPE, &type); }

int QxASACreateDeleteInstance::CheckDescription() const { return m_store && cm_IsItemSet(m_store, CDI_DESCRIPTION); }
int QxASACreateDeleteInstance::CheckPadFlag() const { return m_store && cm_IsItemSet(m_store, CDI_PAD_FLAG); }
// Returns 1 when the item is set; the value is copied out only if a pointer is given.
int QxASACreateDeleteInstance::CheckDataUse(uint16_t* value) const {
  if (!m_store || !cm_IsItemSet(m_store, CDI_DATA_USE)) return 0;
  if (value) cm_ReadAnyCDIItem(m_store, CDI_DATA_USE, value);
  return 1;
}
int QxASACreateDeleteInstance::CheckModuleType() const { return m_store && cm_IsItemSet(m_store, CDI_MODULE_TYPE); }
int QxASACreateDeleteInstance::CheckConnectionType() const {
  return m_store && cm_IsItemSet(m_store, CDI_CONNECTION_TYPE);
}
int QxASACreateDeleteInstance::CheckArrayDimensions() const {
  return m_store && cm_IsItemSet(m_store, CDI_ARRAY_DIMENSIONS);
}
int QxASACreateDeleteInstance::CheckPasswordBits() const { return m_store && cm_IsItemSet(m_store, CDI_PASSWORD_BITS); }
int QxASACreateDeleteInstance::CheckMemoryAddress() const {
  return m_store && cm_IsItemSet(m_store, CDI_MEMORY_ADDRESS);
}
int QxASACreateDeleteInstance::CheckAllocationSize() const {
  return m_store && cm_IsItemSet(m_store, CDI_ALLOCATION_SIZE);
}
int QxASACreateDeleteInstance::CheckType() const { return m_store && cm_IsItemSet(m_store, CDI_TYPE); }
int QxASACreateDeleteInstance::CheckMemorySection() const {
  return m_store && cm_IsItemSet(m_store, CDI_MEMORY_SECTION);
}
int QxASACreateDeleteInstance::CheckOutputCamExecutionTargets(uint32_t* value) const {
  if (!m_store || !cm_IsItemSet(m_store, CDI_OUTPUT_CAM_EXECUTION_TARGETS)) return 0;
  if (value) cm_ReadAnyCDIItem(m_store, CDI_OUTPUT_CAM_EXECUTION_TARGETS, value);
  return 1;
}

// The first nonzero size allocates a zero-filled buffer. Afterwards only that same size returns it
// and any other size gets null. For example, 16 then 16 gives the same buffer, and a later 32
// gives null. Size 0 with no buffer yet also gives null.
uint8_t* QxASACreateDeleteInstance::GetOAAttributeData(uint32_t size) {
  if (m_oaData) return size == m_oaDataSize ? m_oaData : nullptr;
  if (!size) return nullptr;
  m_oaData = new (std::nothrow) uint8_t[size]();
  if (m_oaData) m_oaDataSize = size;
  return m_oaData;
}

// Element 0 holds the count, and ids go into elements 1 onward. Adding 5 to an empty list makes it
// {1, 5} and returns 1. Id 0 is ignored with result 0. A full list keeps its ids and returns its
// count.
uint16_t QxASACreateDeleteInstance::SetOAAttributeListNumber(uint16_t id) {
  if (!id) return 0;
  if (!m_oaList) {
    m_oaList = new (std::nothrow) uint16_t[m_oaListCapacity]();
    if (!m_oaList) return 0;
  }
  if (m_oaList[0] < kOAAttributeListIds) m_oaList[++m_oaList[0]] = id;
  return m_oaList[0];
}

HRESULT QxASACreateDeleteInstance::SetCreateAttributeSetList(uint16_t classId, const uint16_t* ids,
                                                             const uint8_t* data) {
  if (!m_store) return kPsNoInstanceData;
  // Null arguments fall back to this object's own OA list and data.
  cm_SetCreateAttributeSetList(m_store, classId, ids ? ids : m_oaList, data ? data : m_oaData);
  return S_OK;
}

// Each output is optional; nothing is written unless a set list exists.
int QxASACreateDeleteInstance::CheckCreateAttributeSetList(uint16_t* classId, const uint16_t** ids,
                                                           const uint8_t** data) const {
  if (!m_store) return 0;
  uint16_t c = 0;
  const uint16_t* i = nullptr;
  const uint8_t* d = nullptr;
  if (!cm_CheckCreateAttributeSetList(m_store, &c, &i, &d)) return 0;
  if (classId) *classId = c;
  if (ids) *ids = i;
  if (data) *data = d;
  return 1;
}

// The OA buffers go with the old store. If the new allocation fails, every setter then returns
// kPsNoInstanceData.
HRESULT QxASACreateDeleteInstance::ResetCDI() {
  cm_FreeCDI(m_store);
  FreeOA();
  m_store = cm_AllocateCDI();
  return m_store ? S_OK : kPsNoInstanceData;
}

HRESULT QxCreateCDI(QxASACreateDeleteInstance** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  auto* d = new (std::nothrow) QxASACreateDeleteInstance();
  if (!d) return E_OUTOFMEMORY;
  // An object whose store could not be allocated is deleted rather than returned.
  if (!d->store()) {
    delete d;
    return kPsNoInstanceData;
  }
  *out = d;
  return S_OK;
}

// ---------------------------------------------------------------------------

QxASAReadWriteData::QxASAReadWriteData() : m_store(cm_AllocateRWD()) {}

// A null source gives a null store, so every setter of the copy returns kPsNoReadWriteData.
QxASAReadWriteData::QxASAReadWriteData(const QxASAReadWriteData* other)
    : m_store(other ? cm_CopyRWD(other->m_store) : nullptr) {}

QxASAReadWriteData::~QxASAReadWriteData() { cm_FreeRWD(m_store); }

// The mask getters read three words back from this item.
HRESULT QxASAReadWriteData::SetOrMasks(const uint32_t* masks) {
  if (!masks) return E_INVALIDARG;
  return set_rwd(m_store, RWD_OR_MASKS, masks);
}
HRESULT QxASAReadWriteData::SetAndMasks(const uint32_t* masks) {
  if (!masks) return E_INVALIDARG;
  return set_rwd(m_store, RWD_AND_MASKS, masks);
}
// The 16- and 32-bit overloads write through different store calls. An int argument matches both
// equally and does not compile, so callers must pass the intended width.
HRESULT QxASAReadWriteData::SetOffset(uint16_t value) {
  if (!m_store) return kPsNoReadWriteData;
  cm_SetOffset16(m_store, value);
  return S_OK;
}
HRESULT QxASAReadWriteData::SetOffset(uint32_t value) {
  if (!m_store) return kPsNoReadWriteData;
  cm_SetOffset32(m_store, value);
  return S_OK;
}
HRESULT QxASAReadWriteData::SetLength(uint16_t value) {
  if (!m_store) return kPsNoReadWriteData;
  cm_SetLength16(m_store, value);
  return S_OK;
}
HRESULT QxASAReadWriteData::SetLength(uint32_t value) {
  if (!m_store) return kPsNoReadWriteData;
  cm_SetLength32(m_store, value);
  return S_OK;
}
HRESULT QxASAReadWriteData::SetGeneration(uint16_t v) { return set_rwd(m_store, RWD_GENERATION, &v); }
HRESULT QxASAReadWriteData::SetLogChangeValue(uint8_t v) { return set_rwd(m_store, RWD_LOG_CHANGE_VALUE, &v); }
HRESULT QxASAReadWriteData::SetBytesPerElement(uint16_t value) {
  if (!m_store) return kPsNoReadWriteData;
  cm_SetBytesPerElement16(m_store, value);
  return S_OK;
}
HRESULT QxASAReadWriteData::SetBytesPerElement(uint32_t value) {
  if (!m_store) return kPsNoReadWriteData;
  cm_SetBytesPerElement32(m_store, value);
  return S_OK;
}
HRESULT QxASAReadWriteData::SetDataAddress(void* address) {
  if (!m_store) return kPsNoReadWriteData;
  cm_SetDataAddress(m_store, static_cast<uint8_t*>(address));
  return S_OK;
}
HRESULT QxASAReadWriteData::SetMemoryAddress(uint32_t v) { return set_rwd(m_store, RWD_MEMORY_ADDRESS, &v); }
HRESULT QxASAReadWriteData::SetTypeRaw(uint16_t type) { return set_rwd(m_store, RWD_TYPE, &type); }

// A null text stores an empty operand. A text longer than kSymbolOperandField is stored as its
// first kSymbolOperandHead characters, "...", and its last kSymbolOperandTail characters.
HRESULT QxASAReadWriteData::SetSymbolOperand(const char* text) {
  if (!m_store) return kPsNoReadWriteData;
  const std::string whole = text ? text : "";
  std::string stored = whole;
  if (whole.size() > kSymbolOperandField) {
    stored = whole.substr(0, kSymbolOperandHead) + "..." + whole.substr(whole.size() - kSymbolOperandTail);
  }
  cm_SetSymbolOperand(m_store, stored.c_str());
  return S_OK;
}

int QxASAReadWriteData::CheckOrMasks() const { return m_store && cm_IsItemSet(m_store, RWD_OR_MASKS); }
int QxASAReadWriteData::CheckAndMasks() const { return m_store && cm_IsItemSet(m_store, RWD_AND_MASKS); }
int QxASAReadWriteData::CheckOffset() const { return m_store && cm_IsItemSet(m_store, RWD_OFFSET); }
int QxASAReadWriteData::CheckLength() const { return m_store && cm_IsItemSet(m_store, RWD_LENGTH); }
int QxASAReadWriteData::CheckGeneration() const { return m_store && cm_IsItemSet(m_store, RWD_GENERATION); }
int QxASAReadWriteData::CheckLogChangeValue() const { return m_store && cm_IsItemSet(m_store, RWD_LOG_CHANGE_VALUE); }
int QxASAReadWriteData::CheckBytesPerElement() const { return m_store && cm_IsItemSet(m_store, RWD_BYTES_PER_ELEMENT); }
int QxASAReadWriteData::CheckDataAddress() const { return m_store && cm_IsItemSet(m_store, RWD_DATA_ADDRESS); }
int QxASAReadWriteData::CheckMemoryAddress() const { return m_store && cm_IsItemSet(m_store, RWD_MEMORY_ADDRESS); }
int QxASAReadWriteData::CheckType() const { return m_store && cm_IsItemSet(m_store, RWD_TYPE); }

// Zeroed first, so a missing store or an unset item reads as all-zero masks.
void QxASAReadWriteData::GetOrMasks(uint32_t out[3]) const {
  out[0] = out[1] = out[2] = 0;
  if (m_store) cm_ReadAnyRWDItem(m_store, RWD_OR_MASKS, out);
}
void QxASAReadWriteData::GetAndMasks(uint32_t out[3]) const {
  out[0] = out[1] = out[2] = 0;
  if (m_store) cm_ReadAnyRWDItem(m_store, RWD_AND_MASKS, out);
}
// Read straight from the store field, whether or not the item was set.
uint32_t QxASAReadWriteData::GetOffset() const { return m_store ? m_store->offset : 0; }
uint32_t QxASAReadWriteData::GetLength() const { return m_store ? m_store->length : 0; }
uint16_t QxASAReadWriteData::GetGeneration() const { return read_rwd<uint16_t>(m_store, RWD_GENERATION); }
uint8_t QxASAReadWriteData::GetLogChangeValue() const { return read_rwd<uint8_t>(m_store, RWD_LOG_CHANGE_VALUE); }
std::string QxASAReadWriteData::GetSymbolOperand() const {
  if (!m_store || !cm_IsItemSet(m_store, RWD_SYMBOL_OPERAND)) return {};
  // strnlen bounds the copy at kItemStoreTextField, so an unterminated field is cut at that
  // length.
  return std::string(m_store->symbolOperand, strnlen(m_store->symbolOperand, kItemStoreTextField));
}
uint32_t QxASAReadWriteData::GetBytesPerElement() const { return m_store ? m_store->bytesPerElement : 0; }
void* QxASAReadWriteData::GetDataAddress() const { return m_store ? m_store->dataAddress : nullptr; }
uint32_t QxASAReadWriteData::GetMemoryAddress() const { return read_rwd<uint32_t>(m_store, RWD_MEMORY_ADDRESS); }
uint16_t QxASAReadWriteData::GetTypeRaw() const { return read_rwd<uint16_t>(m_store, RWD_TYPE); }

// If the new allocation fails, every setter then returns kPsNoReadWriteData.
HRESULT QxASAReadWriteData::ResetRWD() {
  cm_FreeRWD(m_store);
  m_store = cm_AllocateRWD();
  return m_store ? S_OK : kPsNoReadWriteData;
}

HRESULT QxCreateRWD(QxASAReadWriteData** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  auto* d = new (std::nothrow) QxASAReadWriteData();
  if (!d) return E_OUTOFMEMORY;
  // An object whose store could not be allocated is deleted rather than returned.
  if (!d->store()) {
    delete d;
    return kPsNoReadWriteData;
  }
  *out = d;
  return S_OK;
}
