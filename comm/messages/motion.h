// Motion direct commands: the table of the 45 commands the library knows
// (id, type, name, send and reply parameter lists), and the functions that
// size, pack, parse, compare and log direct-command data.
//
// Send data: u16 command id, the 2-byte header (unless the command is a
// header itself), the parameters in list order, zero bytes to a multiple of
// 4. Reply data: u16 command id, the 16-byte trailer (unless the command is a
// trailer itself), the reply parameters.
//
// Parameter values cross as u64 raw values: the low bytes of the value are
// packed little-endian by the parameter's format size (a float parameter
// carries the float's bits). Every packer and parser takes the size of the
// data it reads or writes and stays inside it.
#pragma once
#include <cstdint>

// Command types.
constexpr uint16_t kDcExecute = 0xF005;
constexpr uint16_t kDcPoll = 0xF006;
constexpr uint16_t kDcBoth = 0xF007;
// Header and trailer rows.
constexpr uint16_t kDcExecuteHeader = 0xF000;
constexpr uint16_t kDcPollHeader = 0xF001;
constexpr uint16_t kDcExecuteTrailer = 0xF002;
constexpr uint16_t kDcPollTrailer = 0xF003;
constexpr uint16_t kDcIdSize = 2;
constexpr uint16_t kDcHeaderSize = 2;
constexpr uint16_t kDcTrailerSize = 16;
constexpr uint16_t kDcTrailerCount = 9;
constexpr uint16_t kDcCommandCount = 45;
constexpr uint16_t kDcMaxParams = 28;

// Results.
constexpr uint16_t kDcOk = 0;
constexpr uint16_t kDcBadType = 65535;  // also a missing buffer or a size mismatch
constexpr uint16_t kDcBadIndex = 65534;
constexpr uint16_t kDcNoCommand = 65533;
constexpr uint16_t kDcIndexBeyond = 65532;
constexpr uint16_t kDcBadHeaderId = 65531;

struct DcParam {
  const char* name;
  uint16_t format;
};
struct DcParamList {
  uint16_t count;
  const DcParam* params;
};
struct DcCommand {
  uint16_t id;
  uint16_t type;
  const char* name;
  const DcParamList* send;
  const DcParamList* reply;
};

// The trailer's values, in order: Control u32, Error u16, Status u8, State u8,
// Segment u32, ExErr u8, three pad bytes.
struct DcTrailer {
  uint64_t values[kDcTrailerCount];
};

extern "C" {
// The table row k (k < kDcCommandCount), else null.
const DcCommand* oa_GetDirectCommandRow(uint16_t k);

uint16_t oa_GetDirectCommandParamList(uint16_t id, uint16_t type, const char** name, const DcParamList** list);
uint16_t oa_GetDirectCommandReplyParamList(uint16_t id, uint16_t type, const char** name, const DcParamList** list);
// index 0: *format gets the count and *name null.
uint16_t oa_GetDirectCommandParamType(const DcParamList* list, uint16_t index, const char** name, uint16_t* format);
uint16_t oa_GetDirectCommandParamInfo(const DcParamList* list, uint16_t* count, uint16_t* size);
uint16_t oa_GetDirectCommandParamCount(uint16_t id, uint16_t type, uint16_t* count, uint16_t* size);
uint16_t oa_GetDirectCommandReplyParamCount(uint16_t id, uint16_t type, uint16_t* count, uint16_t* size);
uint16_t oa_GetDirectCommandParamFormat(uint16_t format, uint16_t* sizeCode, uint16_t* radix, uint16_t* byteSize);

// Packs into data[0..dataSize). Without a value (index 0): the id and the
// stored header of the type, *position = 4 (2 for a header command). With a
// value (index 1..count): parameter `index` at data + *position, which must
// lie behind the id and header and leave the parameter inside the command's
// size and inside dataSize (else a checkpoint and 65535).
uint16_t oa_PackDirectCommandData(uint8_t* data, uint16_t dataSize, uint16_t* position, const uint64_t* value,
                                  uint16_t id, uint16_t type, uint16_t index);
// Packs and stores the execute (poll) header's values; 0 when they fit the
// header's parameter list, else 65535 with its error line.
uint16_t oa_CheckDirectCommandExecuteHeader(const uint32_t* values, uint16_t count);
uint16_t oa_CheckDirectCommandPollHeader(const uint32_t* values, uint16_t count);
// A whole command, or (header ids) the stored header of its type.
// *size: in the buffer's size, out the packed size.
uint16_t oa_PackDirectCommandParameters(uint8_t* data, uint16_t* size, const uint64_t* headerValues,
                                        uint16_t headerCount, const uint64_t* values, uint16_t valueCount, uint16_t id,
                                        uint16_t type);
// Unpacks send data: the header value (0 for a header command) and the
// parameters (values holds room for valueCapacity).
uint16_t oa_ParseDirectCommandData(uint64_t* values, uint16_t valueCapacity, uint16_t* valueCount, uint64_t* header,
                                   const uint8_t* data, uint16_t length, uint16_t id, uint16_t type);
// Reply data for a command: id, trailer, reply parameters. *size as above.
uint16_t oa_PackDirectCommandReplyData(uint8_t* data, uint16_t* size, const DcTrailer* trailer, const uint64_t* values,
                                       uint16_t valueCount, uint16_t id, uint16_t type);
uint16_t oa_ParseDirectCommandReplyData(uint64_t* values, uint16_t valueCapacity, uint16_t* valueCount,
                                        DcTrailer* trailer, const uint8_t* data, uint16_t length, uint16_t id,
                                        uint16_t type);
// The stored header images (2 bytes each).
void oa_GetDirectCommandHeader(uint16_t type, uint8_t* header);

// Comparisons: 0 equal, 65535 different (with their log lines).
uint16_t oa_CompareDirectCommandHeaders(const uint8_t* a, uint16_t aSize, const uint8_t* b, uint16_t bSize);
uint16_t oa_CompareDirectCommandTrailers(const DcTrailer* a, const DcTrailer* b);
// A packed trailer of `size` bytes into values (65535 for the wrong size).
uint16_t oa_UnpackDirectCommandTrailer(DcTrailer* out, const uint8_t* data, uint16_t size);

// Displays (log).
void oa_DisplayDirectCommand(uint16_t id, uint16_t type);
void oa_DisplayDirectCommandReply(uint16_t id, uint16_t type);
void oa_DisplayDirectCommandTable(uint16_t type);
void oa_DisplayDirectCommandReplyTable(uint16_t type);
void oa_DisplayDirectCommandData(const uint8_t* data, uint16_t length, uint16_t type);
void oa_DisplayDirectCommandReplyData(const uint8_t* data, uint16_t length, uint16_t type);

// Exports. Those that return int32_t give the status word as a result code
// (GetHresultFromStatus: 0 is S_OK).
int32_t QxGetDirectCommandParamList(uint16_t id, uint16_t type, const char** name, const DcParamList** list);
int32_t QxGetDirectCommandReplyParamList(uint16_t id, uint16_t type, const char** name, const DcParamList** list);
int32_t QxGetDirectCommandParamType(const DcParamList* list, uint16_t index, const char** name, uint16_t* format);
int32_t QxGetDirectCommandParamCount(uint16_t id, uint16_t type, uint16_t* count, uint16_t* size);
int32_t QxGetDirectCommandReplyParamCount(uint16_t id, uint16_t type, uint16_t* count, uint16_t* size);
uint16_t QxGetDirectCommandParamInfo(const DcParamList* list, uint16_t* count, uint16_t* size);
uint16_t QxGetDirectCommandParamFormat(uint16_t format, uint16_t* sizeCode, uint16_t* radix, uint16_t* byteSize);
int32_t QxPackDirectCommandData(uint8_t* data, uint16_t dataSize, uint16_t* position, const uint64_t* value,
                                uint16_t id, uint16_t type, uint16_t index);
// A whole command of the execute (0xF005) or poll (0xF006) type: header[0]
// header values from header[1] (checked against the type's header list and
// stored), the command's id and stored header, then values[0] parameters
// from values[1]. *length: in the room, out the bytes packed. 0x80042518 for
// a null argument, another type or a header that does not fit its list;
// 0x80042517 when the room runs out.
int32_t QxPackDirectCommandParameters(uint8_t* buffer, uint16_t* length, const uint32_t* header, const uint32_t* values,
                                      uint16_t command, uint16_t commandType);
int32_t QxParseDirectCommandReplyData(uint64_t* values, uint16_t valueCapacity, uint16_t* valueCount,
                                      DcTrailer* trailer, const uint8_t* data, uint16_t length, uint16_t id,
                                      uint16_t type);
int32_t QxDisplayDirectCommand(uint16_t id, uint16_t type);
int32_t QxDisplayDirectCommandReply(uint16_t id, uint16_t type);
int32_t QxDisplayDirectCommandData(const uint8_t* data, uint16_t length, uint16_t type);
int32_t QxDisplayDirectCommandReplyData(const uint8_t* data, uint16_t length, uint16_t type);
void QxDisplayDirectCommandTable(uint16_t type);
void QxDisplayDirectCommandReplyTable(uint16_t type);
}
