// How the file manager's displays show a wide name: both bytes of every
// code unit when the first unit's high byte is not 0 (a name of two-byte
// characters), else the low byte of each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/messages/filemgr.h"
#include "tests/comm/core/commlog.h"

namespace {

using WideNameDisplay = commlog::Fixture;

TEST_F(WideNameDisplay, HighByteOfTheFirstUnitChoosesTheForm) {
  struct Case {
    const char* what;
    std::vector<uint8_t> name;  // count, then the code units (little-endian)
    const char* shown;
  };
  const Case cases[] = {
      {"one-byte characters", {3, 0, 'a', 0, 'b', 0, 'c', 0}, "abc"},
      {"two-byte units", {2, 0, 'A', 'B', 'C', 'D'}, "ABCD"},
      {"only the first unit decides", {2, 0, 'x', 0, 'y', 'z'}, "xy"},
      {"a zero byte shown as a blank", {2, 0, 'p', 'q', 'r', 0}, "pqr "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    oa_DisplayFileDelete(c.name.data(), uint32_t(c.name.size()));
    const uint16_t count = uint16_t(c.name[0] | c.name[1] << 8);
    EXPECT_EQ(log(), "\r\nFile Name [" + std::to_string(count) + "] -- " + c.shown);
  }
}

}  // namespace
