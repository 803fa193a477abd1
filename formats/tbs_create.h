// Creating the stream file of a capture: the disk check comes first, so a
// refused creation leaves nothing behind, and a creation that fails later
// removes what it made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/tbs_format.h"
#include "platform/types.h"

namespace zq::tbs {

struct TbsCreateInfo {
  std::u16string_view path;    // full path of the new stream file
  std::u16string_view folder;  // folder whose drive is checked; empty: the path's folder
  std::u16string_view control_system;
  std::u16string_view stream_name;
  uint32_t items = 0;    // items placed in the capture
  uint32_t rate_us = 0;  // update rate in microseconds
  // Records copied into the header; null gives zeros. The operation's output
  // word decides the outputs per item, and so the columns.
  const uint8_t* start_event = nullptr;   // 4118 bytes
  const uint8_t* end_event = nullptr;     // 4118 bytes
  const uint8_t* start_action = nullptr;  // 8 bytes
  const uint8_t* end_action = nullptr;    // 8 bytes
  const uint8_t* operation = nullptr;     // 536 bytes
  bool block_mode = false;                // the header's operation copy gets capture size 0
};

struct TbsCreated {
  HANDLE file = INVALID_HANDLE_VALUE;  // read and write, shared read and write; pointer after the name area
  uint32_t columns = 0;
  uint32_t outputs = 1;
  uint64_t record_offset = 0;  // header + name area
  uint64_t record_size = 0;
};

// 1. columns = items x outputs + max(10, trunc(items x outputs / 5));
//    a header that would not fit the format's 32-bit offsets: 87.
// 2. Disk check on the folder for the header size in MB (x 2^-20): low
//    space gives ERROR_DISK_FULL (112) and touches nothing.
// 3. An existing file of that name is deleted (a failure other than "not
//    found" is returned), the file is created new, and the header with its
//    zero-filled name area is written. A failure closes and deletes the new
//    file and returns the Win32 error.
DWORD create_tbs_file(const TbsCreateInfo& info, TbsCreated* out);

// Replacing a whole stream file or container (a capture deleted from a
// stream file, a rewritten container): the new contents are written into
// the replacement file beside the target, which is then renamed over the
// target, so the target is always either the old file or the complete new
// one. The replacement's name ("<target>.tmp") is never listed as a stream
// file or container.
std::u16string replacement_path(std::u16string_view target);
// Renames the replacement over the target (the replacement is closed). On
// failure the replacement is deleted, the target is left as it was, and the
// Win32 error is returned (32 while the target is open without delete
// sharing).
DWORD replace_with(std::u16string_view replacement, std::u16string_view target);

}  // namespace zq::tbs
