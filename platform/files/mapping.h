// File mappings.
//
// Over a file: CreateFileMapping extends the file to the requested size with
// real allocation (posix_fallocate; where that is unsupported the missing
// blocks are written), so a view never meets a SIGBUS for want of room;
// no room gives 112 (ERROR_DISK_FULL) and leaves the file as it was. When
// $ZQ_FAKE_FREE_MB is set, an extension beyond that many MiB fails with 112
// too (for tests of disk-full paths). An empty file with size 0, or size 0
// asked of an empty file, gives 1006 (ERROR_FILE_INVALID). While a mapping
// lives, SetEndOfFile below its size fails with 1224 in this process.
//
// Names: one process-wide table name -> mapping (names compare exactly).
// A second CreateFileMapping with a name in use returns the existing mapping
// with 183 (ERROR_ALREADY_EXISTS) only when it is of the same kind and, for
// files, maps the same file (device and inode) with at least the requested
// size; otherwise it fails with 6 (ERROR_INVALID_HANDLE, the original's code
// for a name held by another kind of object) and never hands out a mapping of
// another file or a smaller one. A name lives while any handle or view of
// the mapping does.
//
// Page-file-backed mappings (file = INVALID_HANDLE_VALUE) with a name are
// shared between processes as shm_open objects whose names are derived from
// a hash of $ZQ_IPC_PREFIX, so parallel test runs never meet. Every holder
// keeps a shared lock on the object; a name left behind by a dead creator is
// unlinked and made afresh (never 183), and the last holder unlinks it. Named
// mappings of files are visible only inside the process (other processes map
// the file itself). OpenFileMapping succeeds only while someone holds the name
// (2 otherwise).
//
// Views are MAP_SHARED (FILE_MAP_COPY: private), at offsets that are
// multiples of 65536 (else 1132); a size of 0 maps to the end of the mapping;
// a view beyond the mapping's size fails with 5.
#pragma once

#include "platform/files/files.h"
#include "platform/types.h"

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_EXECUTE_WRITECOPY 0x80u
#define SEC_COMMIT 0x08000000u
#define SEC_RESERVE 0x04000000u

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132L
#endif
#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif

ZQ_API HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* security, DWORD protect, DWORD size_high,
                                 DWORD size_low, const char* name);
ZQ_API HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* security, DWORD protect, DWORD size_high,
                                 DWORD size_low, const char16_t* name);
ZQ_API HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name);
ZQ_API HANDLE OpenFileMappingW(DWORD access, BOOL inherit, const char16_t* name);

ZQ_API void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size);
ZQ_API void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size,
                             void* base_address);
ZQ_API BOOL UnmapViewOfFile(const void* base_address);
ZQ_API BOOL FlushViewOfFile(const void* address, SIZE_T size);

namespace zq {
// Size in bytes of the mapping behind a handle (0 with the last error set
// when the handle names no mapping).
ZQ_API uint64_t mapping_size(HANDLE mapping);

// Makes sure the blocks of [0, size) of a file exist on disk, by writing
// zeros into its holes and up to `size` (the path taken where fallocate is
// not supported). False with errno on failure; the file's size is put back
// when it was extended.
ZQ_API bool fill_file_blocks(int fd, uint64_t size);
}  // namespace zq
