// The controller's file manager services (class 0x31A): the codecs of their
// request and reply data, the text helpers (wide names, 64-bit numbers with
// thousands separators, attribute and option names), the log displays of
// each service and the directory listing text.
//
// Every parser reports the first field that does not fit the length given
// instead of reading past it; every packer writes inside the size given.
#pragma once
#include <cstdint>

constexpr uint16_t kFileManagerClass = 0x31A;
constexpr uint32_t kFindDataSize = 48;
// Ends of the fields of the find data block.
constexpr uint32_t kFindDataEnds[7] = {4, 12, 20, 28, 36, 44, 48};
constexpr uint32_t kInfoFixedSize = 38;
constexpr uint32_t kSafetySignatureMax = 50;
constexpr uint32_t kSafetyIdAt = 0, kSafetyDateAt = 10, kSafetyDateChars = 10, kSafetyTimeAt = 22,
                   kSafetyTimeChars = 15;
constexpr uint32_t kUInt64TextCapacity = 40;
constexpr uint16_t kDirectoryMaxDepth = 21;
constexpr uint32_t kSaveProgramNameChars = 260;

struct OaFindData {
  uint32_t attributes;
  uint64_t creationTime, lastAccessTime, lastWriteTime;
  uint64_t fileSize, fileVersion;
  uint32_t crc;
};

struct OaCreateRequest {
  uint32_t desiredAccess, shareMode, securityAttributes, createOpen, fileAttributes, compression;
};

extern "C" {
// Wide names: u16 character count, UTF-16 code units.
uint16_t oa_PackWideName(const char* text, uint8_t* buffer, uint32_t size);
// name: a UTF-16 buffer of *capacity bytes (terminated); *capacity on return:
// the bytes consumed. 0 no data or no room, 1 empty or short name, else
// characters + 1.
uint16_t oa_ParseWideName(const uint8_t* data, uint32_t length, char16_t* name, uint32_t* capacity);

// 0 when complete, else the number (1 to 7) of the first field that did not fit.
uint16_t oa_PackFindData(uint8_t* buffer, uint32_t size, const OaFindData* in, uint32_t* written);
uint16_t oa_ParseFindData(const uint8_t* data, uint32_t length, uint32_t* attributes, uint64_t* creation,
                          uint64_t* lastAccess, uint64_t* lastWrite, uint64_t* fileSize, uint64_t* fileVersion,
                          uint32_t* crc);
uint16_t oa_PackCreateRequest(uint8_t* buffer, uint32_t size, const char* name, const OaCreateRequest* in,
                              uint32_t* written);
uint16_t oa_ParseCreateRequest(const uint8_t* data, uint32_t length, char16_t* name, uint32_t nameBytes,
                               OaCreateRequest* out);
uint16_t oa_PackSeekRequest(uint8_t* buffer, uint32_t size, uint32_t handle, uint64_t distance, uint32_t method,
                            uint32_t* written);
uint16_t oa_ParseSeekRequest(const uint8_t* data, uint32_t length, uint32_t* handle, uint64_t* distance,
                             uint32_t* method);
uint16_t oa_PackHandle(uint8_t* buffer, uint32_t size, uint32_t handle);
uint16_t oa_ParseHandle(const uint8_t* data, uint32_t length, uint32_t* handle);
uint16_t oa_PackPointerOffset(uint8_t* buffer, uint32_t size, uint64_t offset);
uint16_t oa_ParsePointerOffset(const uint8_t* data, uint32_t length, uint64_t* offset);
// Restore option, time-date stamp (from a date text, epoch 1970), wide name;
// 1 to 4 for the first missing part (4: the name's characters).
uint16_t oa_PackSaveProgramRequest(uint8_t* buffer, uint32_t size, uint16_t restoreOption, const char* dateText,
                                   const char* name, uint32_t* written);
uint16_t oa_ParseSaveProgramRequest(const uint8_t* data, uint32_t length, uint16_t* restoreOption, uint64_t* stamp,
                                    char16_t* name, uint32_t nameBytes);
// Decimal text with ',' every three digits; 65535 when it does not fit
// *capacity (with its terminator), else 0 with the length + 1 in *capacity.
uint16_t oa_FormatUInt64(uint64_t value, char* text, uint32_t* capacity, uint16_t separators);

// Displays: reply data and length, request data and length (each part only
// when present), or one part with the reply's general status.
void oa_DisplayFileCreate(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength);
void oa_DisplayFileSeek(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength);
void oa_DisplayFileClose(const uint8_t* request, uint32_t requestLength, uint8_t status);
void oa_DisplayFileDelete(const uint8_t* request, uint32_t requestLength);
void oa_DisplayCreateDirectory(const uint8_t* request, uint32_t requestLength);
void oa_DisplayMoveRename(const uint8_t* request, uint32_t requestLength);
void oa_DisplayFindFirst(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength);
void oa_DisplayFindNext(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength);
void oa_DisplayFindClose(const uint8_t* request, uint32_t requestLength, uint8_t status);
void oa_DisplayFileDetails(const uint8_t* reply, uint32_t replyLength, const uint8_t* request, uint32_t requestLength);
void oa_DisplayMount(const uint8_t* reply, uint32_t replyLength);
void oa_DisplayUnMount(const uint8_t* request, uint32_t requestLength, uint8_t status);
void oa_DisplayDirectory(const uint8_t* reply, uint32_t replyLength, uint32_t context);
void oa_DisplayChangeDirectory(const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                               uint32_t requestLength);
void oa_DisplaySaveProgram(const uint8_t* request, uint32_t requestLength);
void oa_DisplayFileManagerInfo(const uint8_t* reply, uint32_t replyLength);
void oa_DisplaySafetyInfo(const uint8_t* reply, uint32_t replyLength);
void oa_DisplayFindData(const uint8_t* data, uint32_t length);

// Directory listing text into text (room bytes); the length written. A line
// is copied only when it fits the room left, which shrinks by its length in
// any case, so the listing stops once its room is used up. wide: converted to
// UTF-16 in place when twice its length fits.
uint32_t oa_BuildDirectoryListing(const char* path, char* text, uint32_t room, uint16_t wide);
// The folder names of a listing (narrow or UTF-16), each terminated, into
// names (room bytes); the number of names.
uint16_t oa_ParseDirectoryListing(const uint8_t* text, uint32_t length, char* names, uint32_t room);
}
