// A driver name fills its slot only with room for its terminator: a name of
// exactly the slot size leaves an empty text there and makes the list too
// small through the longest name. Against the stand-in server.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

TEST(DriverNameSlot, NameFitsOnlyWithItsTerminator) {
  msgtest::StandIn standin;
  ASSERT_TRUE(standin.loaded());
  msgtest::put_driver("Jw_ETH-1", 16, 22);
  msgtest::put_driver("Jw_NQC-1", 64, 225);
  msgtest::Started lib;
  const std::string names[] = {"Jw_ETH-1", "Jw_NQC-1"};
  struct Case {
    uint16_t slotSize;
    HRESULT result;
    bool copied;
  };
  for (const Case& c : {Case{8, kQxEBufferTooSmall, false}, Case{9, S_OK, true}}) {
    SCOPED_TRACE(c.slotSize);
    // Slots of exactly the size given, on the heap: a write past one is seen.
    auto first = std::make_unique<char[]>(c.slotSize);
    auto second = std::make_unique<char[]>(c.slotSize);
    std::memset(first.get(), 'x', c.slotSize);
    std::memset(second.get(), 'x', c.slotSize);
    char* slots[] = {first.get(), second.get()};
    uint16_t count = 2, longest = 0;
    EXPECT_EQ(QxGetListofDriverNames(slots, &count, &longest, c.slotSize, 0), c.result);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(longest, 9);
    for (int i = 0; i < 2; ++i) {
      EXPECT_STREQ(slots[i], c.copied ? names[i].c_str() : "") << i;
    }
  }
}

}  // namespace
