// Reply data accessors: decoders of a completed request's reply, one per
// kind of service. Each checks that the handle holds the reply it expects
// (0x80042522 otherwise), applies its rule for the CIP general status, and
// reads only inside the reply: every embedded count, offset and length is
// checked against the reply's size before it is followed.
//
// They read the handle through its record; they belong with the handle's
// own members (QxMsgHandle::GetAttributeData and the rest) and keep their
// arguments.
#pragma once
#include <cstdint>

#include "platform/types.h"

class QxMsgHandle;

namespace qxmsg {

// The attribute values of a Get_Attribute_List, Get_Attributes_All or
// list-shaped reply into the caller's record laid out by the class's
// attribute tables. 0x80042526 when the tables cannot place the reply.
HRESULT GetAttributeData(const QxMsgHandle* handle, const uint16_t* list, void* record, uint32_t recordSize);
// One attribute of a Get_Attribute_Single reply; 0x80042501 when the value
// cannot be unpacked.
HRESULT GetSingleAttributeData(const QxMsgHandle* handle, uint16_t attribute, void* value, uint32_t valueSize);
// A direct command's reply (execute 0xCC, poll 0xCD): id, trailer values
// and parameters. header and values as QxParseDirectCommandReplyParameters.
HRESULT GetDirectCommandExecuteData(const QxMsgHandle* handle, uint16_t* id, uint32_t* header, uint32_t* values);
HRESULT GetDirectCommandPollData(const QxMsgHandle* handle, uint16_t* id, uint32_t* header, uint32_t* values);
// Change-log records of a read (services 0x4C, 0x4B, 0x4F): *count the
// room in records on entry, the records on return.
HRESULT GetChangeLogData(const QxMsgHandle* handle, uint8_t* records, uint32_t* count, uint16_t* first,
                         uint16_t* second, uint32_t* recordSize);
// The one record of a change-log search (0x4D, 0x4E).
HRESULT GetChangeLogSearchData(const QxMsgHandle* handle, uint8_t* record, uint32_t* size, uint16_t* first,
                               uint16_t* second);
// The first failing attribute of a Set_Attribute_List reply.
HRESULT GetSetAttributesListErrorCodes(const QxMsgHandle* handle, uint8_t* status, uint16_t* extended,
                                       uint16_t* attribute);
// The u16 at the start of a search reply (0xD0).
HRESULT GetSearchResults(const QxMsgHandle* handle, uint16_t* result);
// The number of embedded replies of a Multiple Service Packet reply; wide
// is 1 for the 32-bit count form.
HRESULT GetNumberOfMultipleServices(uint32_t* count, int* wide, const uint8_t* reply, uint32_t length);

}  // namespace qxmsg

extern "C" {
// Parses a direct command's reply data (u16 id, trailer, parameters) for
// the command type (0xF005 execute, 0xF006 poll). header[0] receives the
// trailer's value count and header[1..] its values (header needs room for
// 1 + 9); values[0] the number of parameters and values[1..] the
// parameters, never more than the command's reply parameters (values needs
// room for 1 + that count, at most 1 + 28). *position (optional): the
// bytes parsed. 0x80042518 for a null reply or values or a zero length.
HRESULT QxParseDirectCommandReplyParameters(uint32_t* header, uint32_t* values, const uint8_t* reply,
                                            uint16_t replyLength, uint16_t* position, uint16_t commandType);
}
