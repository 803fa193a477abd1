// Requests of the common attribute services (Get/Set Attributes All, Get/Set
// Attribute List, Apply Attributes, Get/Set Attribute Single), the
// continuation of a Get Attribute List after a partial reply and the merge of
// its reply packets. Values are packed from the caller's instance image in
// the layout of the class's attribute tables; the table is chosen by the
// path's instance (0 the class table, any other the instance table).
//
// An attribute-id list is a u16 count n followed by n u16 attribute numbers.
#pragma once
#include <cstdint>

#include "comm/core/ioi.h"
#include "comm/messages/cmstatus.h"

// The room a Set request leaves for its data: the capacity less this.
constexpr uint32_t kCmSetRequestReserve = 15;
// Staging limits of the attribute-list reply parser: attribute data and
// status data (its length word included) of this many bytes or more are
// refused.
constexpr uint32_t kCmListValueStaging = 8192;
constexpr uint32_t kCmListStatusStaging = 8000;
// The parsers' answer for a single value that could not be unpacked.
constexpr CmStatus kCmValueNotParsed = 256;

extern "C" {

// Fills an attribute-id list (capacity in u16 words, the count included):
// the selected table's Get Attributes All list less its unused attributes,
// with settableOnly only the settable ones. Class 1 gives 1 to 7 (only 1 for
// the class table) and nothing with settableOnly. Entries beyond the
// capacity are left out.
void cm_CreateAttrList(uint16_t classId, uint16_t table, uint16_t* list, uint16_t capacity, uint16_t settableOnly);

CmStatus cm_GetAttributesAll(QxIOI* ioi, uint8_t* dest, uint32_t* length);
CmStatus cm_ApplyAttributes(QxIOI* ioi, uint8_t* dest, uint32_t* length);
// The attribute becomes the last segment of the path's tail level.
CmStatus cm_GetAttributeSingle(QxIOI* ioi, uint16_t attribute, uint8_t* dest, uint32_t* length);

// Service 0x03 with the list; with the message's general status 6 the list
// goes on behind the attributes the merged reply holds (list entry r is
// overwritten with the count still to come). The number held must lie
// inside the list, else 65535 and nothing is built.
CmStatus cm_GetAttributesList(QxIOI* ioi, uint16_t* list, const CmMsgContext* ctx);
// Merges one Get Attribute List reply packet: the entries are appended and
// the counts summed; a failing packet marks the merged reply with general
// status 0x0A. 769 when memory runs out, 65535 for a packet too short.
CmStatus cm_AccumulateAttributesListReply(const CmMsgContext* ctx);

// Service 0x02 with the packed values of all settable attributes: 10 (after
// the debug checkpoint) when a value cannot be packed, 534 when the data
// does not leave the reserve free.
CmStatus cm_SetAttributesAll(QxIOI* ioi, const uint8_t* image, uint32_t imageSize, uint8_t* dest, uint32_t* length);
// Service 0x10 with the attribute's packed value (513 when it packs nothing).
CmStatus cm_SetAttributeSingle(QxIOI* ioi, uint16_t attribute, const uint8_t* image, uint32_t imageSize, uint8_t* dest,
                               uint32_t* length);
// Reply parsers: reply is the reply's data (past its header and status
// block), replyLength its byte count, never read past; structure is the
// caller's instance structure of the table, structureSize its byte count,
// never written past.
//
// Get Attributes All: the number of values that could not be placed; 0 when
// the structure or the length is missing. Data of another length than the
// values it holds logs a warning and is parsed as far as it goes.
uint16_t cm_ParseAttributesAllReply(uint16_t classId, uint16_t table, uint8_t* structure, uint32_t structureSize,
                                    const uint8_t* reply, uint32_t replyLength);
// Get Attribute List: every entry with status 0 is unpacked into the
// structure (when one is given), in reply order. 550 when the reply holds no
// attribute data, or more than the staging limits take (after the warnings).
uint16_t cm_ParseAttributesListReply(uint16_t classId, uint16_t table, uint8_t* structure, uint32_t structureSize,
                                     const uint8_t* reply, uint32_t replyLength);
// Get Attribute Single: 256 when the value could not be unpacked; 0 when the
// structure or the length is missing.
uint16_t cm_ParseAttributeSingleReply(uint16_t classId, uint16_t table, uint16_t attribute, uint8_t* structure,
                                      uint32_t structureSize, const uint8_t* reply, uint32_t replyLength);

// Service 0x04 with as many attributes of the list as fit; *sent: how many
// list entries this request covers (the caller offers the rest again). 548
// with *sent 0 when the first attribute alone does not fit.
CmStatus cm_SetAttributesList(QxIOI* ioi, const uint16_t* list, const uint8_t* image, uint32_t imageSize,
                              uint16_t* sent, uint8_t* dest, uint32_t* length);
}
