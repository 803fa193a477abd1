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
#include <vector>

#include "platform/types.h"

class QxMsgHandle;
class QxASAInternalObjectID;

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

// Replies of a Multiple Service Packet (0x8A). Embedded replies are found
// through the reply's offset table; one runs to the next one's offset (the
// last to the end of the reply). An index not below the count:
// 0x80042526.
//
// Where the index-th embedded reply lies inside the handle's reply.
HRESULT GetEmbeddedReply(const QxMsgHandle* handle, uint32_t index, const uint8_t** reply, uint32_t* length);
// The data of the index-th embedded reply from skip bytes on (its general
// status must be 0). A short *size gets the first *size bytes, *size set to
// the length needed and 0x80042000.
HRESULT GetSingleDataPoint(const QxMsgHandle* handle, uint32_t index, uint8_t* data, uint32_t* size, uint32_t skip);
// The index (one byte, modulo 256) of each embedded reply whose general
// status is nonzero; *size: room in, bytes out (0x80042000 when short).
HRESULT GetDataPointFailureList(const QxMsgHandle* handle, uint8_t* list, uint32_t* size);
// The first failing attribute of the index-th embedded Set_Attribute_List
// reply (the packet's general status 0x1E; any other gives S_OK and zeros).
HRESULT GetSetAttributesListErrorCodes(const QxMsgHandle* handle, uint8_t* status, uint16_t* extended,
                                       uint16_t* attribute, uint32_t index);
// Each embedded Create reply into the three lists (instance, first and
// second value, as GetCreateInstanceData); *count: room in, replies decoded
// out. Stops at the first embedded reply that is no Create reply
// (0x80042522) or failed (0x80042501).
HRESULT GetCreateMultiInstanceData(const QxMsgHandle* handle, uint32_t* instances, uint32_t* firsts, uint32_t* seconds,
                                   uint32_t* count);
// The index-th embedded Get_Attribute_List reply into the caller's record
// laid out by the attribute tables of path's class and instance;
// 0x80042526 when that reply is of another service or the tables cannot
// place it.
HRESULT GetSingleAttributePoint(const QxMsgHandle* handle, uint32_t index, QxASAInternalObjectID* path,
                                const uint16_t* list, void* record, uint32_t recordSize);

// A Create reply (0x88, or the reply of a template resize): the new
// instance into *instance (low 16 bits of the first u32, *instance set to
// 0 first); 8 data bytes give the second u32 in *first; any other length
// sets *second to 0, and 12 bytes give *first and *second.
HRESULT GetCreateInstanceData(const QxMsgHandle* handle, uint32_t* first, uint32_t* instance, uint32_t* second);

// Lists of u32 entries. *count: room in entries in, entries out; a short
// room sets the count needed and gives 0x80042000.
// Reply 0xFF.
HRESULT GetBifListData(const QxMsgHandle* handle, uint32_t* list, uint16_t* count);
// Reply 0xCB; list and a nonzero count required.
HRESULT GetInstancesListData(const QxMsgHandle* handle, uint32_t* list, uint32_t* count);
// Reply 0xCB; without a list only the count.
HRESULT GetUDTMCPAListData(const QxMsgHandle* handle, uint32_t* list, uint32_t* count);
// Reply 0xD8: pairs of tag paths (a size byte in words, then the path),
// each decoded to its tag number. A path that runs past the reply, an odd
// number of paths or one that is no tag path: 0x80042515.
HRESULT GetTagMappingListData(const QxMsgHandle* handle, uint32_t* list, uint32_t* count);
// Reply 0xD0: u16 count, then per terminal a u32 and a u16, appended to the
// two lists; 0x80042000 when the data end early (what was read stays).
HRESULT GetRegisteredTerminalsData(const QxMsgHandle* handle, std::vector<uint32_t>* ids, std::vector<uint16_t>* kinds);

// File data. General status 0x1E (and for a file read 0xE1) counts as
// success. *size: room in, bytes out.
// The reply data; data up to 3 bytes longer than the room fill it exactly
// (S_OK, *size unchanged).
HRESULT GetACDFileData(const QxMsgHandle* handle, uint8_t* data, uint32_t* size);
// The reply data after their leading u16.
HRESULT GetFileData(const QxMsgHandle* handle, uint8_t* data, uint32_t* size);
// Reply 0xDC: the leading u16 into *first, then the directory text (copied
// when data is given and it fits; *size its length).
HRESULT GetFileManagerDirectory(const QxMsgHandle* handle, uint8_t* data, uint32_t* size, uint16_t* first);
// Reply 0xD1: the reconfigure status (u16 at 0), error code (u16 at 2) and
// error information (u32 at 4), each logged; a field the data do not hold
// gives 0x80042522, the others are still returned.
HRESULT GetIOMapReconfigurePollData(const QxMsgHandle* handle, uint16_t* status, uint16_t* errorCode,
                                    uint32_t* errorInfo);

// A read reply (any service): the element data after what the target puts
// before them. For class 0x6A (not service 0x4F) a leading u16 data type
// goes to *dataType (else 0); for class 0x6D services 0x52 and 0x58 from a
// device that reads by physical address (its device record given) a
// leading u32 goes to *extra (else 0). *size: room in, data length out
// (0x80042000 when short; data copied when given). 0x80042522 when the
// request path cannot be read.
HRESULT GetReadData(const QxMsgHandle* handle, uint8_t* data, uint32_t* size, uint16_t* dataType, uint32_t* extra,
                    const uint8_t* device = nullptr, uint32_t deviceSize = 0);
// File manager information (reply 0xCE): the parser's outputs, each
// optional; *wordCount the room of words in, the reply's count out.
HRESULT GetFileManagerInfoData(const QxMsgHandle* handle, uint32_t* first, uint32_t* second, uint32_t* at8,
                               uint32_t* at12, uint16_t* at16, uint32_t* at18, uint32_t* at22, uint32_t* at26,
                               uint32_t* at30, uint16_t* at34, uint16_t* wordCount, uint16_t* words);
// File manager safety information (reply 0xDF); *dataLength the room in.
HRESULT GetFileManagerSafetyInfoData(const QxMsgHandle* handle, uint8_t* flag1, uint8_t* flag2, uint16_t* dataLength,
                                     uint8_t* data);
// Rung information (reply 0xD3): levels (optional) needs room for
// 2 x kRungMaxLevels words (comm/messages/pktdecode.h), two per level.
HRESULT GetRungInfoData(const QxMsgHandle* handle, uint16_t* sor, uint32_t* rungUid, uint16_t* rungOffset,
                        uint16_t* levels);
// The entry of a failed attribute-list reply (entryIndex 0: the first that
// failed) of the request's class and instance: 0x80042526 when the reply
// cannot be read, E_FAIL when its general status is not expectedStatus.
HRESULT GetAdditionalErrorInfo(const QxMsgHandle* handle, uint16_t entryIndex, uint16_t* attribute, uint8_t* status,
                               uint16_t* extended, uint8_t expectedStatus);
// The byte size and formal type of a formal-type value at the start of the
// reply data: one or two bytes give size 2 and the u16 at 0, four bytes size
// 4 and the u16 at 2, other sizes that size and type 0.
HRESULT GetMsgFormalTypeSize(const QxMsgHandle* handle, uint32_t* size, uint16_t* type);
// Self-check of the Multiple Service Packet readers: a synthetic reply of
// count embedded Set_Attribute_List replies, in four option sets, and the
// read-back of each embedded reply.
//
// The number of option sets (4).
uint32_t GetNumberOfMultipleServiceTests();
// Set 0 to 3 (else E_FAIL): *wide 1 for the 32-bit count and offsets (sets
// 1 and 3), *withErrors 1 for replies carrying attribute errors (sets 0 and
// 1), the result their read-back gives through the handle accessors
// (0x80042501 with errors, else 0) and the bytes of one embedded reply (14
// with errors, else 12).
HRESULT GetMultipleServiceTestOptions(uint32_t set, int* wide, int* withErrors, HRESULT* expected, uint32_t* entrySize);
// What every embedded reply's attribute entry carries: the attribute id,
// the attribute count and the extended-status size byte (all 1).
void GetMultipleServiceTestDataValues(uint16_t* attribute, uint16_t* value, uint8_t* byte);
// Writes the synthetic reply (service must be 4, else E_FAIL): 0x8A, 0,
// general status 0x1E, no extended words, the count (or 0xFFFF and a u32
// count), the offsets, then per embedded reply i: 0x84, 0, general status
// (0x0A with errors, and then one extended word i + 1), attribute count 1,
// attribute id 1, attribute status i + 1, one extended word i + 1. *size:
// room in, bytes written (or needed, with 0x80042000) out.
HRESULT GenerateMultipleServiceReplyTestData(uint8_t* buffer, uint32_t* size, uint8_t service, uint32_t count,
                                             int withErrors, int wide);
// Reads the index-th embedded reply of such a reply back: statuses[0] its
// general status, [1] its extended word (0 without), [2] the attribute's
// status, [3] the attribute's extended word. 0x80042522 when it is not the
// reply the generator writes, 0x80042526 for an index not below the count.
HRESULT GetMultipleServiceTestDataPacketStatus(uint16_t* statuses, const uint8_t* reply, uint32_t length,
                                               uint32_t index);

// Not offered by this library: E_NOTIMPL.
HRESULT GetFailureList(const QxMsgHandle* handle);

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
