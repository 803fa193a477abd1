// File helpers shared by the history server's container, capture, clip and
// user-data code: positioned reads and writes with Win32 results (0 on
// success), file sizes and extension tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/files/files.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/types.h"

namespace zq::history::io {

inline HRESULT hr_of(DWORD win32) { return static_cast<HRESULT>(win32); }

inline DWORD last_error_or(DWORD fallback) {
  DWORD e = GetLastError();
  return e ? e : fallback;
}

inline DWORD seek(HANDLE file, uint64_t offset) {
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, li, nullptr, FILE_BEGIN)) return last_error_or(ERROR_SEEK);
  return 0;
}

// 0, ERROR_HANDLE_EOF for a short read, or the Win32 error.
inline DWORD read_at(HANDLE file, uint64_t offset, void* out, size_t size) {
  if (DWORD e = seek(file, offset)) return e;
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD done = 0;
    if (!ReadFile(file, p, chunk, &done, nullptr)) return last_error_or(ERROR_READ_FAULT);
    if (done == 0) return ERROR_HANDLE_EOF;
    p += done;
    size -= done;
  }
  return 0;
}

// Writes at the file pointer: 0 or the Win32 error (a short write is 112).
inline DWORD write_all(HANDLE file, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(file, p, chunk, &done, nullptr)) return last_error_or(ERROR_WRITE_FAULT);
    if (done == 0) return ERROR_DISK_FULL;
    p += done;
    size -= done;
  }
  return 0;
}

inline DWORD write_at(HANDLE file, uint64_t offset, const void* data, size_t size) {
  if (DWORD e = seek(file, offset)) return e;
  return write_all(file, data, size);
}

inline uint64_t file_size(HANDLE file, DWORD* error = nullptr) {
  LARGE_INTEGER li{};
  if (!GetFileSizeEx(file, &li)) {
    if (error) *error = last_error_or(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (error) *error = 0;
  return static_cast<uint64_t>(li.QuadPart);
}

// Ends the file at `size`.
inline DWORD truncate_at(HANDLE file, uint64_t size) {
  if (DWORD e = seek(file, size)) return e;
  if (!SetEndOfFile(file)) return last_error_or(ERROR_WRITE_FAULT);
  return 0;
}

inline char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

// The last characters equal `ext`: exactly, or without case.
inline bool ends_with(std::u16string_view s, std::u16string_view ext, bool ignore_case) {
  if (s.size() < ext.size()) return false;
  s = s.substr(s.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i)
    if (ignore_case ? fold(s[i]) != fold(ext[i]) : s[i] != ext[i]) return false;
  return true;
}

inline bool equal_nocase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && ends_with(a, b, true);
}

}  // namespace zq::history::io
