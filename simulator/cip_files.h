// The file manager object (class 0x31A) of a simulated controller: a file
// system in memory (its memory card) behind the services a client uses to
// list, read, write, move and delete files and directories.
//
// Names travel as counted UTF-16 strings (u16 character count, the
// characters, no terminator). Paths use '\' (or '/'); a path that begins with
// '\' starts at the root, another starts at the current directory of mount 1
// (the root until Change Directory moves it). Names match without regard to
// ASCII case.
//
// Services (instance 1):
//   0x4C Save Program, 0x4D Restore Program (accepted, no effect on files)
//   0x4E Get Information (38 bytes: u32 card size, u32 free bytes, zeros)
//   0x4F Read File (u32 file handle, u16 length): u16 count and the bytes from
//        the handle's position, as many as the transport holds; general
//        status 6 when the transport cut the read short, 0xE1 when the end of
//        the file did (a read that gets all it asked for, 0 bytes included,
//        answers 0)
//   0x50 Write File (u32 file handle, u16 length, the bytes) at the position
//   0x51 Get File Details (name): the 48-byte file record
//   0x52 Create File (name, u32 access, share, attributes, disposition,
//        attributes, value): u32 file handle, u64 size
//   0x53 Seek File (u32 handle, u64 offset, u32 origin 0 start/1 here/2 end): u64 position
//   0x54 Close File (u32 handle)
//   0x55 Delete File (name): a file, or a directory with its files (a
//        directory that still holds directories answers 0xFF/0x380A)
//   0x56 Create Directory (path, u32 value), 0x57 Move / Rename (old, new)
//   0x58 Find First (pattern: a directory then '\' and a name with * and ?):
//        u32 find handle, record, name; 0x59 Find Next (u32 find handle):
//        record, name; the end of the search answers 0xFF/0x210E;
//        0x5A Find Close
//   0x5B Mount: u32 mount id; 0x5E UnMount (u32 mount id)
//   0x5C Directory (u32 identifier, u32 position): u16 count and the listing
//        text bytes from the position; general status 6 while more remain
//   0x5D Change Directory (u32 mount id, path): the resulting current directory
// File record (48 bytes): u32 attributes (0x10 directory, 0x80 plain file),
// u64 creation, access and write times (the platform clock's FILETIME), u64
// size, three u32 zeros.
// Failures: 0xFF with an extended status: 0x3808 no such file or path, 0x3809
// already exists, 0x380A directory not empty, 0x3806 unknown handle, 0x210E
// no more files; a request too short answers 0x13, a counted name longer
// than the data 0x13.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/cip_router.h"

namespace zq::sim {

inline constexpr uint16_t kClassFileManager = 0x31A;
inline constexpr uint16_t kExtFileNotFound = 0x3808;
inline constexpr uint16_t kExtFileExists = 0x3809;
inline constexpr uint16_t kExtDirectoryNotEmpty = 0x380A;
inline constexpr uint16_t kExtBadHandle = 0x3806;
inline constexpr uint16_t kExtNoMoreFiles = 0x210E;
inline constexpr uint8_t kStatusEndOfFile = 0xE1;
inline constexpr uint32_t kFileRecordSize = 48;
inline constexpr uint32_t kFileAttrDirectory = 0x10;
inline constexpr uint32_t kFileAttrNormal = 0x80;

class ZQSIM_API FileManager : public CipObject {
 public:
  FileManager();
  ~FileManager() override;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  CipReply serve(const CipRequest& request, const CipContext& context) override;

  // Direct access (configuration, tests). Paths are UTF-8 with '\'.
  bool put_file(const std::string& path, std::vector<uint8_t> bytes);  // parents are made
  bool make_directory(const std::string& path);                        // parents are made
  std::optional<std::vector<uint8_t>> file(const std::string& path) const;
  bool exists(const std::string& path) const;
  // A restart closes every file, search and mount; the files stay.
  void restart();
  size_t open_handles() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::sim
