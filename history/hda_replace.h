// Output files of the history server and of zq-export.
//
// ReplacingFile: a file that replaces its target only when it is whole. It
// is written under a name of its own beside the target ("<target>.<process>-
// <serial>.tmp", a name no stream-file, container or CSV listing shows) and
// renamed over the target by tbs::replace_with, so the target is always the
// old file or the complete new one. A file that is not committed is deleted.
//
// FilePlace: where a path text leads, to tell whether two texts name one
// file before an operation writes one of them while it reads the other.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "formats/tbs_create.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace zq::history {

// A name beside `target` that no other writer of this process or another
// uses at the same time.
inline std::u16string unique_beside(std::u16string_view target) {
  static std::atomic<uint32_t> serial{0};
  return std::u16string(target) + u"." + utf8_to_utf16(std::to_string(::getpid())) + u"-" +
         utf8_to_utf16(std::to_string(serial.fetch_add(1))) + u".tmp";
}

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile() { discard(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Creates the new file beside `target` (read and write; others may read).
  // The target is not touched. 0 or the Win32 error.
  DWORD create(std::u16string_view target) {
    discard();
    DWORD e = ERROR_FILE_EXISTS;
    // A name left by a killed process of the same number is passed over.
    for (int attempt = 0; attempt < 100 && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS); ++attempt) {
      path_ = unique_beside(target);
      file_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file_ != INVALID_HANDLE_VALUE) {
        target_ = std::u16string(target);
        return 0;
      }
      e = last_error_or(ERROR_OPEN_FAILED);
    }
    path_.clear();
    return e;
  }

  HANDLE handle() const { return file_; }
  const std::u16string& path() const { return path_; }

  // Flushes and closes the new file and renames it over the target. 0 or the
  // Win32 error; on failure the new file is deleted and the target stays as
  // it was.
  DWORD commit() {
    if (file_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    DWORD e = 0;
    if (!FlushFileBuffers(file_)) e = last_error_or(ERROR_WRITE_FAULT);
    if (!CloseHandle(file_) && !e) e = last_error_or(ERROR_WRITE_FAULT);
    file_ = INVALID_HANDLE_VALUE;
    if (!e) e = tbs::replace_with(path_, target_);
    if (e) DeleteFileW(path_.c_str());
    path_.clear();
    return e;
  }

  // Closes and deletes the new file; the target stays as it was.
  void discard() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    if (!path_.empty()) DeleteFileW(path_.c_str());
    path_.clear();
  }

 private:
  std::u16string target_, path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Where a path text leads: the Linux path after the platform's mapping, its
// case-insensitive look-up and the links of its folders, and the file on
// disk when there is one. Two texts meet when they reach one file (another
// case of the name, "..", a Linux path, a hard link, a drive letter mapped
// onto the same folder) or when their paths are equal without case, as the
// file calls match names.
class FilePlace {
 public:
  explicit FilePlace(std::u16string_view system_path) {
    if (system_path.empty()) return;
    const std::string mapped = resolve_path(system_path);
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::path(mapped), ec);
    path_ = ec || canonical.empty() ? mapped : canonical.string();
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) {
      exists_ = true;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }

  bool same_as(const FilePlace& other) const {
    if (path_.empty() || other.path_.empty()) return false;
    if (exists_ && other.exists_ && dev_ == other.dev_ && ino_ == other.ino_) return true;
    return names_equal_nocase(path_, other.path_);
  }

 private:
  std::string path_;
  bool exists_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace zq::history
