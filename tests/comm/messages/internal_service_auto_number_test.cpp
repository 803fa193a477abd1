// A packet's internal service: a service the table numbered automatically
// (added at run time, above the built-in numbers) counts as unknown.
#include <gtest/gtest.h>

#include "comm/core/servicetable.h"
#include "comm/messages/requests.h"
#include "tests/comm/core/commlog.h"

namespace {

class InternalServiceAutoNumber : public commlog::Fixture {
 protected:
  void TearDown() override {
    as_FreeServiceTable();
    commlog::Fixture::TearDown();
  }
};

TEST_F(InternalServiceAutoNumber, AutomaticNumbersAreNotGivenOut) {
  as_FreeServiceTable();
  ASSERT_EQ(as_BuildServiceTable(), 0);
  as_AddServiceAutoNumber(0x7D, "Run-Time Service", 0x6B);
  ASSERT_GT(as_LookupInternalService(1, 0x6B, 0x7D), kServiceAutoNumberBase);
  const uint8_t reply[] = {0xFD, 0x00, 0x00, 0x00};
  EXPECT_EQ(cm_GetInternalService(reply, 0x6B), 0);
  // A built-in service keeps its number.
  const uint8_t getAll[] = {0x81, 0x00, 0x00, 0x00};
  EXPECT_EQ(cm_GetInternalService(getAll, 0x6B), 1);
}

}  // namespace
