// Files and folders: CreateFile and the calls on file handles, folder calls,
// listings, attributes, advisory locks, free disk space, and the C runtime's
// file calls as our own wrappers. Every path goes through zq::resolve_path
// (platform/files/paths.h): system form or Linux form, case-insensitive fallback
// for existing names.
//
// Share modes are enforced between the handles of this process through one
// open-file table keyed by device and inode (ERROR_SHARING_VIOLATION 32);
// between processes, use LockFileEx (open-file-description locks: two
// handles of one process exclude each other too). Locks are advisory: reads
// and writes do not check them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/types.h"

// ---------------------------------------------------------------------------
// Records shared with other areas of the platform (guarded so that another
// header may carry the same declaration).
// Access rights.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define MAXIMUM_ALLOWED 0x02000000u
#define DELETE 0x00010000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

// Share modes.
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Attributes and flags.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

// File pointer.
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

// Moving, locking.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u

#ifndef ERROR_USER_MAPPED_FILE
#define ERROR_USER_MAPPED_FILE 1224L
#endif
#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char16_t cFileName[MAX_PATH];
  char16_t cAlternateFileName[14];
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };

// ---------------------------------------------------------------------------
// Handles on files. Names of the form "\\.\pipe\..." open the client end of a
// named pipe. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS (else 5).
// CREATE_NEW on an existing name fails with 80; CREATE_ALWAYS and OPEN_ALWAYS
// set 183 when the file existed (0 otherwise). A truncation is done only
// after the share check, so a refused open never loses data.
ZQ_API HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                          DWORD flags_and_attributes, HANDLE template_file);
ZQ_API HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                          DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);

// On any handle kind (files, pipes, console). On a file an OVERLAPPED gives
// the offset (the call is still synchronous). A write that runs out of room
// fails with 112, and whatever it appended is cut off again.
ZQ_API BOOL ReadFile(HANDLE h, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);
ZQ_API BOOL WriteFile(HANDLE h, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);
ZQ_API BOOL FlushFileBuffers(HANDLE h);

ZQ_API DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distance_high, DWORD method);
ZQ_API BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
// Fails with ERROR_USER_MAPPED_FILE (1224) below the size a live mapping needs.
ZQ_API BOOL SetEndOfFile(HANDLE h);
ZQ_API DWORD GetFileSize(HANDLE h, DWORD* size_high);
ZQ_API BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size);
ZQ_API BOOL GetFileTime(HANDLE h, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
ZQ_API BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write);

// Advisory byte-range locks between handles and processes. A range reaching
// beyond 2^63 locks to the end of any size; a length of 0 is refused (87).
ZQ_API BOOL LockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,
                       OVERLAPPED* overlapped);
ZQ_API BOOL UnlockFileEx(HANDLE h, DWORD reserved, DWORD length_low, DWORD length_high, OVERLAPPED* overlapped);
ZQ_API BOOL LockFile(HANDLE h, DWORD offset_low, DWORD offset_high, DWORD length_low, DWORD length_high);
ZQ_API BOOL UnlockFile(HANDLE h, DWORD offset_low, DWORD offset_high, DWORD length_low, DWORD length_high);

// ---------------------------------------------------------------------------
// Names. Delete and move fail with 32 while a handle of the process holds
// the file without FILE_SHARE_DELETE (the source, and the target a move
// would replace). MoveFile onto an existing name fails with 183.
ZQ_API BOOL DeleteFileA(const char* name);
ZQ_API BOOL DeleteFileW(const char16_t* name);
ZQ_API BOOL MoveFileA(const char* from, const char* to);
ZQ_API BOOL MoveFileW(const char16_t* from, const char16_t* to);
ZQ_API BOOL MoveFileExA(const char* from, const char* to, DWORD flags);
ZQ_API BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags);
// Copies into a new file beside the target and renames it into place, so the
// target is either the old file or a complete copy. fail_if_exists: 80.
ZQ_API BOOL CopyFileA(const char* from, const char* to, BOOL fail_if_exists);
ZQ_API BOOL CopyFileW(const char16_t* from, const char16_t* to, BOOL fail_if_exists);
ZQ_API BOOL CreateDirectoryA(const char* name, SECURITY_ATTRIBUTES* security);
ZQ_API BOOL CreateDirectoryW(const char16_t* name, SECURITY_ATTRIBUTES* security);
ZQ_API BOOL RemoveDirectoryA(const char* name);
ZQ_API BOOL RemoveDirectoryW(const char16_t* name);

// Folders report FILE_ATTRIBUTE_DIRECTORY, files FILE_ATTRIBUTE_ARCHIVE, and
// FILE_ATTRIBUTE_READONLY when the owner may not write.
ZQ_API DWORD GetFileAttributesA(const char* name);
ZQ_API DWORD GetFileAttributesW(const char16_t* name);
ZQ_API BOOL GetFileAttributesExA(const char* name, GET_FILEEX_INFO_LEVELS level, void* info);
ZQ_API BOOL GetFileAttributesExW(const char16_t* name, GET_FILEEX_INFO_LEVELS level, void* info);

// Listings: the last component is a pattern with "*" and "?" matched without
// case; entries come sorted by name without case ("." and ".." first, absent
// in a drive's root). Names too long for cFileName are left out.
ZQ_API HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
ZQ_API HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data);
ZQ_API BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
ZQ_API BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
ZQ_API BOOL FindClose(HANDLE find);

// Free space of the nearest existing folder of the path (null: the current
// directory). $ZQ_FAKE_FREE_MB (MiB) replaces the two free figures.
ZQ_API BOOL GetDiskFreeSpaceExA(const char* directory, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                                ULARGE_INTEGER* total_free);
ZQ_API BOOL GetDiskFreeSpaceExW(const char16_t* directory, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                                ULARGE_INTEGER* total_free);

namespace zq {
// Free bytes for callers at a Linux path (nearest existing folder), with
// $ZQ_FAKE_FREE_MB applied; false with errno when nothing could be asked.
ZQ_API bool free_bytes_at(const std::string& linux_path, uint64_t* available, uint64_t* total, uint64_t* total_free);
// The fake free figure in bytes when $ZQ_FAKE_FREE_MB is set (else false).
ZQ_API bool fake_free_bytes(uint64_t* bytes);
}  // namespace zq

// ---------------------------------------------------------------------------
// The C runtime's file calls, through the same mapping. The system's code
// calls these names (never glibc's fopen/remove/rename with a system path):
//   zq_fopen / _wfopen, zq_remove / _wremove, zq_rename / _wrename,
//   _access / _waccess, _stat / _stat64 / _wstat64, _mkdir / _wmkdir.
// Results and errno follow the original runtime: 0 or -1 (null for fopen);
// zq_rename fails with EACCES when the target exists; remove and rename
// fail with EACCES while a handle holds the file without FILE_SHARE_DELETE.
// Mode texts of fopen keep "r", "w", "a", "+", "b"; "t" and the original's
// extra letters ("c", "n", "S", "R", "T", "D", "N", ", ccs=...") are dropped.
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040

// The original runtime's stat records (own declaration, 64-bit times).
struct zq_stat_time {
  int64_t tv_sec;
};
struct _stat {
  uint32_t st_dev;
  uint16_t st_ino;
  uint16_t st_mode;
  int16_t st_nlink;
  int16_t st_uid;
  int16_t st_gid;
  uint32_t st_rdev;
  int32_t st_size;  // a file of 2 GiB or more fails with EOVERFLOW
  // glibc spells st_atime as a macro for st_atim.tv_sec: the times are held
  // that way so that "s.st_mtime" reads the same 64-bit field either way.
  zq_stat_time st_atim;
  zq_stat_time st_mtim;
  zq_stat_time st_ctim;
};
struct _stat64 {
  uint32_t st_dev;
  uint16_t st_ino;
  uint16_t st_mode;
  int16_t st_nlink;
  int16_t st_uid;
  int16_t st_gid;
  uint32_t st_rdev;
  int64_t st_size;
  // glibc spells st_atime as a macro for st_atim.tv_sec: the times are held
  // that way so that "s.st_mtime" reads the same 64-bit field either way.
  zq_stat_time st_atim;
  zq_stat_time st_mtim;
  zq_stat_time st_ctim;
};

ZQ_API FILE* zq_fopen(const char* path, const char* mode);
ZQ_API FILE* _wfopen(const char16_t* path, const char16_t* mode);
ZQ_API int zq_remove(const char* path);
ZQ_API int _wremove(const char16_t* path);
ZQ_API int zq_rename(const char* from, const char* to);
ZQ_API int _wrename(const char16_t* from, const char16_t* to);
ZQ_API int _access(const char* path, int mode);
ZQ_API int _waccess(const char16_t* path, int mode);
// The C runtime names a function after its record, as the original does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
ZQ_API int _stat(const char* path, struct _stat* out);
ZQ_API int _stat64(const char* path, struct _stat64* out);
#pragma GCC diagnostic pop
ZQ_API int _wstat64(const char16_t* path, struct _stat64* out);
ZQ_API int _mkdir(const char* path);
ZQ_API int _wmkdir(const char16_t* path);
