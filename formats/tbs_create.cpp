/*
 * Builds the stream file of a new capture and swaps whole files into place. create_tbs_file sizes
 * the header and name area from the items and the operation's outputs, checks free space, builds
 * the image in memory with init_tbs_header, writes it in one call and hands the open handle to the
 * caller. replace_with renames a finished replacement over its target and deletes the replacement
 * if the rename fails.
 */
#include "formats/tbs_create.h"

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "support/functions.h"

namespace zq::tbs {

namespace {

// Folder part of a path, split at the last slash or backslash: "C:\d\a.tbs" gives "C:\d", "\a.tbs"
// keeps the root "\", and a bare name gives an empty string.
std::u16string folder_of(std::u16string_view path) {
  size_t p = path.find_last_of(u"\\/");
  if (p == path.npos) return std::u16string();
  if (p == 0) return std::u16string(path.substr(0, 1));
  return std::u16string(path.substr(0, p));
}

}  // namespace

DWORD create_tbs_file(const TbsCreateInfo& info, TbsCreated* out) {
  if (out == nullptr || info.path.empty()) return ERROR_INVALID_PARAMETER;
  // Without an operation record there is one output per item; an output word of 0x06 (average and
  // minimum) gives 2.
  const uint32_t outputs = info.operation ? TbdsOperationView(info.operation).output_count() : 1;
  const uint64_t columns = tbs_columns_for(info.items, outputs);
  const uint64_t record_offset = tbs_record_offset(columns);
  // The record offset is a u32 field, and the header and name area are
  // written in one piece.
  if (columns > 0xFFFFFFFFu || record_offset > 0x7FFFFFFFu) return ERROR_INVALID_PARAMETER;

  const std::u16string folder = info.folder.empty() ? folder_of(info.path) : std::u16string(info.folder);
  // The header size in MB, for example 2097152 bytes gives 2.0; an empty folder is passed as null.
  if (IsDiskSpaceLow(folder.empty() ? nullptr : folder.c_str(), static_cast<double>(record_offset) / 1048576.0))
    return ERROR_DISK_FULL;

  std::vector<uint8_t> image(static_cast<size_t>(record_offset), 0);
  TbsHeaderInit init;
  init.control_system = info.control_system;
  init.stream_name = info.stream_name;
  init.columns = static_cast<uint32_t>(columns);
  init.items = info.items;
  init.rate_us = info.rate_us;
  init.start_event = info.start_event;
  init.end_event = info.end_event;
  init.start_action = info.start_action;
  init.end_action = info.end_action;
  init.operation = info.operation;
  init.block_mode = info.block_mode;
  init_tbs_header(image.data(), init);

  const std::u16string path(info.path);
  // CREATE_NEW fails on an existing file, so any old file is deleted first; only not-found errors
  // are ignored, and a zero last error becomes ERROR_ACCESS_DENIED.
  if (!DeleteFileW(path.c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return e ? e : ERROR_ACCESS_DENIED;
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error_or(ERROR_OPEN_FAILED);

  DWORD done = 0;
  // The DWORD cast cannot truncate because record_offset was capped at 0x7FFFFFFF; the handle is
  // closed before the delete because it was opened without delete sharing.
  if (!WriteFile(h, image.data(), static_cast<DWORD>(image.size()), &done, nullptr) || done != image.size()) {
    DWORD e = last_error_or(ERROR_DISK_FULL);
    CloseHandle(h);
    DeleteFileW(path.c_str());
    return e;
  }

  TbsCreated c;
  c.file = h;
  c.columns = static_cast<uint32_t>(columns);
  c.outputs = outputs;
  c.record_offset = record_offset;
  c.record_size = tbs_record_size(columns, outputs);
  *out = c;
  return 0;
}

std::u16string replacement_path(std::u16string_view target) { return std::u16string(target) + u".tmp"; }

DWORD replace_with(std::u16string_view replacement, std::u16string_view target) {
  const std::u16string from(replacement), to(target);
  // With an empty name neither file is touched.
  if (from.empty() || to.empty()) return ERROR_INVALID_PARAMETER;
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD e = last_error_or(ERROR_ACCESS_DENIED);
  DeleteFileW(from.c_str());
  return e;
}

}  // namespace zq::tbs
