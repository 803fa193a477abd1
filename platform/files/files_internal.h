// Shared between the files, paths and mapping sources of libzqplatform only
// (not for callers outside the platform library).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/types.h"

namespace zq::detail {

// Sets the thread's last error for a failed call on a path: ENOENT becomes 3
// (path not found) when the folder of the path is missing, 2 otherwise; the
// rest goes through win32_from_errno. Returns the code.
DWORD set_path_error(int err, const std::string& linux_path);

// Parent folder of an absolute Linux path ("/" for "/x").
std::string parent_of(const std::string& linux_path);

// Last component of a path text (either separator).
std::string_view last_component(std::string_view path);

// Creates a folder and its missing parents (like mkdir -p); errno on failure.
bool make_dirs(const std::string& linux_path);

// The process-wide open-file table: mappings register the size they need,
// so that the file is never cut below it while they live.
void open_table_add_mapped(dev_t dev, ino_t ino, uint64_t size);
void open_table_remove_mapped(dev_t dev, ino_t ino, uint64_t size);
// The largest size a live mapping of the file needs (0 when none).
uint64_t open_table_mapped_size(dev_t dev, ino_t ino);

// UTF-16 text copied into a caller's buffer of `size` units with terminator.
// Fits: copies and returns the length. Too small: returns the needed size
// with terminator and leaves the buffer alone.
DWORD copy_or_need(std::string_view text, char* buffer, DWORD size);
DWORD copy_or_need(std::u16string_view text, char16_t* buffer, DWORD size);

}  // namespace zq::detail
