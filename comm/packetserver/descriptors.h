// The parameter objects of packet-server services. QxASACreateDeleteInstance
// holds the parameter set of the Create and Delete services (and of template
// instance changes) with the OA attribute list and value image a create
// attribute set list points at; QxASAReadWriteData describes one data read
// or write. Each owns an item store of the message library that the request
// builders read; the classes only set, test and read its items. The
// factories QxCreateCDI and QxCreateRWD make them; the caller deletes them.
#pragma once
#include <cstdint>
#include <string>

#include "comm/messages/itemstore.h"
#include "platform/types.h"

constexpr HRESULT kPsNoInstanceData = ZQ_HR(0x80042514);
constexpr HRESULT kPsNoReadWriteData = ZQ_HR(0x80042516);

// The OA attribute list: element 0 the count, room for this many ids.
constexpr uint16_t kOAAttributeListIds = 20;
// A symbol operand's field; longer symbols keep their head, "..." and tail.
constexpr size_t kSymbolOperandField = 254;
constexpr size_t kSymbolOperandHead = 126;
constexpr size_t kSymbolOperandTail = 125;

class QxASACreateDeleteInstance {
 public:
  QxASACreateDeleteInstance();
  // A copy of other's parameter set; a create attribute set list is pointed
  // at the copy's own OA data and list.
  explicit QxASACreateDeleteInstance(const QxASACreateDeleteInstance* other);
  QxASACreateDeleteInstance(const QxASACreateDeleteInstance&) = delete;
  QxASACreateDeleteInstance& operator=(const QxASACreateDeleteInstance&) = delete;
  virtual ~QxASACreateDeleteInstance();

  HRESULT SetDescription(const char* text);
  HRESULT SetPadFlag(uint16_t value);
  HRESULT SetDataUse(uint16_t value);
  HRESULT SetModuleType(uint16_t value);
  HRESULT SetConnectionType(uint16_t value);
  HRESULT SetArrayDimensions(const uint32_t* dimensions);
  HRESULT SetPasswordBits(uint32_t value);
  HRESULT SetMemoryAddress(uint32_t value);
  HRESULT SetAllocationSize(uint32_t value);
  HRESULT SetMemorySection(uint16_t value);
  HRESULT SetOutputCamExecutionTargets(uint32_t value);
  HRESULT SetTypeRaw(uint16_t type);

  int CheckDescription() const;
  int CheckPadFlag() const;
  int CheckDataUse(uint16_t* value) const;
  int CheckModuleType() const;
  int CheckConnectionType() const;
  int CheckArrayDimensions() const;
  int CheckPasswordBits() const;
  int CheckMemoryAddress() const;
  int CheckAllocationSize() const;
  int CheckType() const;
  int CheckMemorySection() const;
  int CheckOutputCamExecutionTargets(uint32_t* value) const;

  // The first call makes a zeroed buffer of size bytes; later calls return
  // it for the same size and null for another.
  uint8_t* GetOAAttributeData(uint32_t size);
  uint32_t GetOAStructureSize() const { return m_oaDataSize; }
  uint16_t* GetOAAttributeList() { return m_oaList; }
  // Appends an id (0 is ignored) while fewer than kOAAttributeListIds are
  // held; the count.
  uint16_t SetOAAttributeListNumber(uint16_t id);
  // Null ids or data default to the OA list and data.
  HRESULT SetCreateAttributeSetList(uint16_t classId, const uint16_t* ids, const uint8_t* data);
  int CheckCreateAttributeSetList(uint16_t* classId, const uint16_t** ids, const uint8_t** data) const;
  HRESULT ResetCDI();

  CDIItemStore* store() const { return m_store; }

 private:
  void FreeOA();

  uint8_t* m_oaData = nullptr;
  uint32_t m_oaDataSize = 0;
  uint16_t* m_oaList = nullptr;
  uint16_t m_oaListCapacity = kOAAttributeListIds + 1;
  CDIItemStore* m_store = nullptr;
};

class QxASAReadWriteData {
 public:
  QxASAReadWriteData();
  explicit QxASAReadWriteData(const QxASAReadWriteData* other);
  QxASAReadWriteData(const QxASAReadWriteData&) = delete;
  QxASAReadWriteData& operator=(const QxASAReadWriteData&) = delete;
  virtual ~QxASAReadWriteData();

  HRESULT SetOrMasks(const uint32_t* masks);
  HRESULT SetAndMasks(const uint32_t* masks);
  HRESULT SetOffset(uint16_t value);
  HRESULT SetOffset(uint32_t value);
  HRESULT SetLength(uint16_t value);
  HRESULT SetLength(uint32_t value);
  HRESULT SetGeneration(uint16_t value);
  HRESULT SetLogChangeValue(uint8_t value);
  HRESULT SetBytesPerElement(uint16_t value);
  HRESULT SetBytesPerElement(uint32_t value);
  HRESULT SetDataAddress(void* address);
  HRESULT SetMemoryAddress(uint32_t value);
  HRESULT SetTypeRaw(uint16_t type);
  // A null text counts as empty; see kSymbolOperandField.
  HRESULT SetSymbolOperand(const char* text);

  int CheckOrMasks() const;
  int CheckAndMasks() const;
  int CheckOffset() const;
  int CheckLength() const;
  int CheckGeneration() const;
  int CheckLogChangeValue() const;
  int CheckBytesPerElement() const;
  int CheckDataAddress() const;
  int CheckMemoryAddress() const;
  int CheckType() const;

  void GetOrMasks(uint32_t out[3]) const;
  void GetAndMasks(uint32_t out[3]) const;
  uint32_t GetOffset() const;
  uint32_t GetLength() const;
  uint16_t GetGeneration() const;
  uint8_t GetLogChangeValue() const;
  std::string GetSymbolOperand() const;
  uint32_t GetBytesPerElement() const;
  void* GetDataAddress() const;
  uint32_t GetMemoryAddress() const;
  uint16_t GetTypeRaw() const;
  HRESULT ResetRWD();

  RWDItemStore* store() const { return m_store; }

 private:
  RWDItemStore* m_store = nullptr;
};

HRESULT QxCreateCDI(QxASACreateDeleteInstance** out);
HRESULT QxCreateRWD(QxASAReadWriteData** out);
