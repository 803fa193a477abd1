// Path texts in the system's form ("C:\Data\x.dat") and the Linux paths
// they name. One mapping is used at every file call of the platform:
//   "X:\a\b"        -> $ZQ_DRIVES/x/a/b   ($ZQ_DRIVES defaults to
//                      $XDG_DATA_HOME/zoltra/drives, $HOME/.local/share when
//                      XDG_DATA_HOME is unset)
//   "Z:\a\b"        -> /a/b               (the Linux root)
//   "/a\b"          -> /a/b               (absolute Linux path; "\" separates too)
//   "a\b"           -> <current directory>/a/b
// "." and ".." are resolved on the text and never climb above a drive's root.
// Names are created exactly as written; an existing file or folder whose name
// differs only in case is found component by component (resolve_path).
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace zq {

// The folder that holds the drive letters (no trailing "/").
ZQ_API std::string drives_root();

// Text mapping only (no look-up on disk): the Linux path of a system path.
ZQ_API std::string map_path(std::string_view system_path);
ZQ_API std::string map_path(std::u16string_view system_path);

// The mapping plus the case-insensitive fallback: every component that does
// not exist as written is replaced by an entry of its folder that matches
// without case; from the first component without any match on, the rest is
// kept as written (so new names are created exactly as given).
ZQ_API std::string resolve_path(std::string_view system_path);
ZQ_API std::string resolve_path(std::u16string_view system_path);

// Back to the system's form: a path under $ZQ_DRIVES/x/ becomes "X:\...",
// anything else "Z:\" followed by the absolute Linux path with "\".
ZQ_API std::string to_system_path(std::string_view linux_path);
ZQ_API std::u16string to_system_path_w(std::string_view linux_path);

// Case-insensitive comparison of names as the file calls use it (ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters fold).
ZQ_API bool names_equal_nocase(std::string_view a, std::string_view b);
// Pattern match with "*" and "?" without case; a pattern ending in ".*" also
// matches a name without extension, and "*.*" matches every name.
ZQ_API bool wildcard_match_nocase(std::string_view pattern, std::string_view name);

// Linux path of the module (program or shared library) that contains an
// address; empty when the address lies in no module.
ZQ_API std::string module_path_of_address(const void* address);

}  // namespace zq

// ---------------------------------------------------------------------------
// Shell folder ids.
#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// GetModuleFileName: null module = the running program; otherwise a handle
// from dlopen/LoadLibrary or any address inside a module. Answers
// "Z:\" + Linux path with "\". A buffer too small gets the text cut to
// size - 1 characters plus a terminator, returns size, and sets
// ERROR_INSUFFICIENT_BUFFER.
ZQ_API DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);
ZQ_API DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size);

// Current directory in the system's form. A buffer too small is left alone
// and the needed size (with terminator) is returned.
ZQ_API DWORD GetCurrentDirectoryA(DWORD size, char* buffer);
ZQ_API DWORD GetCurrentDirectoryW(DWORD size, char16_t* buffer);
ZQ_API BOOL SetCurrentDirectoryA(const char* path);
ZQ_API BOOL SetCurrentDirectoryW(const char16_t* path);

// CSIDL_COMMON_DOCUMENTS = "C:\Users\Public\Documents",
// CSIDL_COMMON_APPDATA = "C:\ProgramData", CSIDL_APPDATA =
// "C:\Users\<user>\AppData\Roaming", CSIDL_LOCAL_APPDATA =
// "C:\Users\<user>\AppData\Local", CSIDL_PERSONAL = "C:\Users\<user>\Documents".
// The folder is created on demand. `path` holds MAX_PATH characters.
ZQ_API HRESULT SHGetFolderPathA(HWND hwnd, int csidl, HANDLE token, DWORD flags, char* path);
ZQ_API HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE token, DWORD flags, char16_t* path);

// Path texts (buffers of MAX_PATH characters).
ZQ_API BOOL PathAppendA(char* path, const char* more);
ZQ_API BOOL PathAppendW(char16_t* path, const char16_t* more);
ZQ_API BOOL PathFileExistsA(const char* path);
ZQ_API BOOL PathFileExistsW(const char16_t* path);
ZQ_API BOOL PathRemoveFileSpecA(char* path);
ZQ_API BOOL PathRemoveFileSpecW(char16_t* path);

// Temporary files: "Z:\tmp\" (from $TMPDIR, else /tmp), always with a
// trailing "\"; GetTempFileName makes "<path>\<prefix 3 chars><hex>.TMP" and
// creates it when `unique` is 0.
ZQ_API DWORD GetTempPathA(DWORD size, char* buffer);
ZQ_API DWORD GetTempPathW(DWORD size, char16_t* buffer);
ZQ_API UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* out);
ZQ_API UINT GetTempFileNameW(const char16_t* path, const char16_t* prefix, UINT unique, char16_t* out);

// The full system form of a path ("." and ".." resolved, relative paths
// joined to the current directory). `file_part` (may be null) points at the
// last component in the buffer.
ZQ_API DWORD GetFullPathNameA(const char* name, DWORD size, char* buffer, char** file_part);
ZQ_API DWORD GetFullPathNameW(const char16_t* name, DWORD size, char16_t* buffer, char16_t** file_part);
