// The kernel object behind a file handle (internal to libzqplatform; other
// areas reach files through the handle calls of platform/files/files.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/handles.h"

namespace zq {

class FileObject : public KernelObject {
 public:
  ~FileObject() override;
  const char* kind() const override { return "file"; }
  bool read(void* buffer, DWORD size, DWORD* done) override;
  bool write(const void* buffer, DWORD size, DWORD* done) override;
  bool flush() override;

  // The descriptor byte-range locks go through (opened lazily).
  int lock_fd();

  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // Linux path at open time
  DWORD share = 0;
  bool can_read = false;
  bool can_write = false;
  bool can_delete = false;
  bool append_only = false;
  bool delete_on_close = false;

 private:
  std::mutex lock_mutex_;
  int lock_fd_ = -1;
};

// The file object behind a handle; null with ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<FileObject> file_from_handle(HANDLE h);

// CreateFile on a UTF-8 path text (no pipe names).
HANDLE create_file(std::string_view name, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// Runs `op` under the open-file table's lock unless a handle holds one of
// the files without FILE_SHARE_DELETE (then false with 32).
bool with_delete_share_check(const std::vector<std::string>& linux_paths, const std::function<bool()>& op);

// Whether an open with this access and share mode would be allowed now.
bool share_allows(const std::string& linux_path, DWORD access, DWORD share);

FILETIME filetime_from_timespec(const timespec& ts);
timespec timespec_from_filetime(const FILETIME& ft);

}  // namespace zq
