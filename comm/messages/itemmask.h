// The item mask table: for each pair of object class and service, which items
// of an item store a request must carry (required) and which it may carry
// (optional, kept in the store's second presence mask). The bits are those of
// the store the service takes: the create/delete store for services 0x08 and
// 0x09, the read/write store for the others.
#pragma once
#include <cstdint>

#include "comm/messages/cmstatus.h"

// Which store a mask belongs to.
constexpr uint16_t kCmCreateDeleteStore = 0;
constexpr uint16_t kCmReadWriteStore = 1;

extern "C" {
// The masks of the first row matching class and service, 0 when none does.
uint16_t cm_RequiredMask(uint16_t classId, uint16_t service);
uint16_t cm_OptionalMask(uint16_t classId, uint16_t service);
uint16_t abm_cm_RequiredMask(uint16_t classId, uint16_t service);
uint16_t abm_cm_OptionalMask(uint16_t classId, uint16_t service);

// Compares a store's items with a required mask: 513 when an item is missing
// (also with items too many beside it), 514 when the store holds an item the
// service does not take, else 0.
CmStatus cm_CheckItemMasks(uint16_t storeKind, uint16_t required, uint16_t given);
}
