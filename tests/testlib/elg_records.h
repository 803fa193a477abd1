// The records of an error log as a test reads them back, oldest first.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "control/elg.h"
#include "platform/sync/handles.h"

namespace zqtest {

// At most the first 100 records of the log at `path` (none when it cannot
// be opened).
inline std::vector<zq::elg::Record> elg_records(const char16_t* path) {
  DWORD error = 0;
  HANDLE log = zq::elg::open_log(path, &error);
  std::vector<zq::elg::Record> out;
  if (log == INVALID_HANDLE_VALUE) return out;
  std::vector<uint8_t> images;
  uint32_t read = 0;
  bool more = false;
  EXPECT_EQ(zq::elg::read_records(log, -1, 100, &images, &read, &more), S_OK);
  CloseHandle(log);
  for (uint32_t i = 0; i < read; ++i) {
    zq::elg::Record r;
    EXPECT_TRUE(zq::elg::decode_record(std::span<const uint8_t>(images).subspan(i * zq::elg::kRecordSize), &r));
    out.push_back(r);
  }
  return out;
}

}  // namespace zqtest
