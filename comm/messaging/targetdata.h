// Target data: the communication server's block of bytes for a topology path
// (a path text such as "server!driver\address\Backplane\slot", or a path
// object of the server), from which the topology channel later opens its
// driver. Building a target is slow, so the library keeps the last two
// blocks in a cache keyed by their path text (compared without case); a
// request for a cached path text is answered from the cache.
//
// Every function serialises on the log-file lock (the cache has no lock of
// its own) and writes its trace to the packet log and the communication-server
// call log. Path texts of kTargetPathTextMax characters or more are refused
// (E_INVALIDARG): a cache slot holds a path of fewer characters.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// The room of a cache slot's path text (terminator included) and of the
// target-data buffers callers pass.
constexpr size_t kTargetPathTextMax = 512;
constexpr uint32_t kTargetDataMax = 512;
// The room a target's top path text needs.
constexpr uint32_t kTopPathStringSize = 256;
// The server's target size does not count the target's first 4 bytes.
constexpr uint16_t kTargetSizeExtra = 4;

constexpr HRESULT kQxECommServerFailed = static_cast<HRESULT>(0x80042509);

// Target data of a path text or a path object; *size in bytes.
HRESULT ZoltraCommGetTargetSize(const char* path, uint32_t* size);
HRESULT ZoltraCommGetTargetSize(void* pathObject, uint32_t* size);
// Copies the target data into buffer (bufferSize bytes of room); 0x80042517
// and nothing copied when it does not fit.
HRESULT ZoltraCommGetTargetData(const char* path, uint8_t* buffer, uint32_t bufferSize);
HRESULT ZoltraCommGetTargetData(void* pathObject, uint8_t* buffer, uint32_t bufferSize);
// The room a top path string needs (kTopPathStringSize).
uint32_t ZoltraCommGetTopPathStringSize(void* target);
uint32_t ZoltraCommGetTopPathStringSize(const char* path);

extern "C" {
// The server's size of a target (KBL_GetTargetSize) with a call-log line.
int32_t ZoltraCommGetTargetSize(void* target, uint16_t* size);
// 0 when either argument is 0, else size + 4 (16-bit).
uint16_t QxCalculateTargetSize(void* target, uint16_t size);
// The path text of a target into text (size bytes of room; at least 256).
HRESULT ZoltraCommGetTopPathString(void* target, char* text, uint32_t size);
// Destroys a target the server made, with a call-log line.
void QxDestroyTarget(void* target);
// 1 when the target is a controller of the tag-based family (the library
// started).
int ZoltraCommIsVelmoraController(void* target);
}

namespace zc {

// The cache (library stop and the topology channel): store (nothing, 0,
// empty text) clears both slots.
void clear_target_cache();
// Slot numbers 1 and 2 for tests: the path text of a slot ("" when empty)
// and its size (0 when empty).
const char* target_cache_path(int slot);
uint16_t target_cache_size(int slot);

}  // namespace zc
