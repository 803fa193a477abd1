// The attribute server: a stateless query object over the message library's
// CIP class attribute tables. For a class and a table (class attributes or
// instance attributes) it answers how many attributes there are, their ids,
// indexes, sizes, names, members and properties. QxCreateAttributeServer
// makes one; the caller deletes it.
#pragma once
#include <cstdint>

#include "platform/types.h"

// The result of the id-list queries when the caller's list has too little
// room.
constexpr HRESULT kAsListTooSmall = ZQ_HR(0x80042000);

namespace QxASAAttributeTable {
enum Enum : uint16_t {
  ClassAttributes = 0,
  InstanceAttributes = 1,
};
}  // namespace QxASAAttributeTable

class QxASAAttributeServer {
 public:
  using Table = QxASAAttributeTable::Enum;

  QxASAAttributeServer() = default;
  QxASAAttributeServer(const QxASAAttributeServer&) = delete;
  QxASAAttributeServer& operator=(const QxASAAttributeServer&) = delete;
  virtual ~QxASAAttributeServer() = default;

  // The class id of a class name; 0xFFFF for none.
  uint16_t GetClassID(const char* name) const;
  // The class name cut to size - 1 characters. An unknown class gives
  // "Class(<id>)" with flag 0 and an empty text otherwise.
  HRESULT GetASAClassName(char* out, uint16_t size, uint16_t classId, uint16_t flag) const;

  HRESULT GetAttributeCount(uint16_t classId, Table table, uint16_t* count) const;
  HRESULT GetAttributeID(uint16_t classId, Table table, uint16_t index, uint16_t* id) const;
  HRESULT GetAttributeIndex(uint16_t classId, Table table, uint16_t id, uint16_t* index) const;
  HRESULT GetAttributeSize(uint16_t classId, Table table, uint16_t id, uint32_t* size) const;
  HRESULT GetAttributeName(uint16_t classId, Table table, uint16_t id, const char** name) const;
  HRESULT GetAttributeMemberName(uint16_t classId, Table table, uint16_t id, uint16_t member, uint16_t* count,
                                 const char** name) const;
  // A member number above a non-zero member count gives size 0 and
  // kPsInvalidParameter.
  HRESULT GetAttributeMemberSize(uint16_t classId, Table table, uint16_t id, uint16_t member, uint16_t* count,
                                 uint32_t* size) const;

  int IsAttributeInGetAllList(uint16_t classId, Table table, uint16_t id) const;
  int IsAttributeSettableOnlyOnce(uint16_t classId, Table table, uint16_t id) const;
  int IsAttributeSettable(uint16_t classId, Table table, uint16_t id) const;
  int IsControllerSemaphoreNeededToSetAttribute(uint16_t classId, Table table, uint16_t id) const;
  int IsProgramSemaphoreNeededToSetAttribute(uint16_t classId, Table table, uint16_t id) const;
  int IsAttributeEPath(uint16_t classId, Table table, uint16_t id) const;
  int IsAttributeSizedTypedefArray(uint16_t classId, Table table, uint16_t id) const;
  // 0 for the class-attribute table.
  int IsAttributeString(uint16_t classId, Table table, uint16_t id) const;
  int IsAttributePhysicalAddress(uint16_t classId, Table table, uint16_t id) const;
  // With the related text, element count and format (each output optional).
  int IsAttributeSizedString(uint16_t classId, Table table, uint16_t id, const char** name, uint32_t* size,
                             uint16_t* format) const;
  int IsAttributeSizedArray(uint16_t classId, Table table, uint16_t id, const char** name, uint32_t* size,
                            uint16_t* format) const;
  int IsAttributeFormalType(uint16_t classId, Table table, uint16_t id, const char** name, uint32_t* size,
                            uint16_t* format) const;

  // The physical-address attribute (0 for the class-attribute table).
  HRESULT GetPhysicalAddressAttribute(uint16_t classId, Table table, uint16_t* id) const;
  // Whether the operation may use the attribute, or every attribute of a
  // counted list (element 0 the count).
  int CheckOperationsTable(uint32_t operation, uint16_t classId, Table table, uint16_t id) const;
  int CheckOperationsTable(uint32_t operation, uint16_t classId, Table table, const uint16_t* countedList) const;
  // Element 0 of list is its room on entry and the count on return.
  HRESULT GetAttributeIdListFromBitMask(uint16_t classId, Table table, uint16_t* list, uint64_t mask) const;
  HRESULT GetBitMaskFromAttributeIdList(uint16_t classId, Table table, const uint16_t* countedList,
                                        uint64_t* mask) const;
  // The ids of all attributes the operation may use; element 0 of list is
  // its room on entry and the count on return. Too many: kAsListTooSmall
  // and the list unchanged.
  HRESULT GetOperationsTableAttributeIdList(uint16_t classId, Table table, uint16_t* list, uint32_t operation) const;
};

HRESULT QxCreateAttributeServer(QxASAAttributeServer** out);

extern "C" {
int QxGetCIPClassRevision(int classId);
int QxGetSoftwareCIPRevision(int classId);
}
