// Built-in test data: the direct command test values packed in each
// command's send list and read back, the header and trailer rows, the
// string conversion test's lines, and the sample exchange's shape.
#include "comm/messages/testdata.h"

#include <gtest/gtest.h>

#include <string>

#include "comm/messages/motion.h"
#include "tests/comm/core/commlog.h"

namespace {

using TestData = commlog::Fixture;

TEST_F(TestData, DirectCommandValuesRoundTrip) {
  uint8_t buf[512];
  uint16_t size = sizeof buf;
  ASSERT_EQ(oa_GetDirectCommandTestData(1, kDcExecute, buf, &size), 0);
  uint64_t values[kDcMaxParams] = {}, header = 0;
  uint16_t count = 0;
  ASSERT_EQ(oa_ParseDirectCommandData(values, kDcMaxParams, &count, &header, buf, size, 1, kDcExecute), kDcOk);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(uint32_t(values[0]), 0x0BADBEEFu);
  EXPECT_EQ(uint32_t(values[1]), 1234567890u);
  EXPECT_EQ(oa_CheckDirectCommandTestData(1, kDcExecute, values, count), 0);
  values[1] = 7;
  EXPECT_EQ(oa_CheckDirectCommandTestData(1, kDcExecute, values, count), 1);
  EXPECT_NE(log().find("ERROR: Data value mismatch!"), std::string::npos);
  clear_log();
  // Every command of the table, for both uses.
  EXPECT_EQ(oa_TestDirectCommands(kDcExecute), 0) << log();
  EXPECT_EQ(oa_TestDirectCommandsPoll(kDcPoll), 0) << log();
  EXPECT_EQ(log().find("mismatch"), std::string::npos) << log();
}

TEST_F(TestData, DirectCommandHeadersTrailersAndRoom) {
  uint8_t buf[512];
  uint16_t size = sizeof buf;
  EXPECT_EQ(oa_GetDirectCommandTestData(kDcExecuteHeader, kDcExecute, buf, &size), 0);
  EXPECT_EQ(checkpoints(), 0);
  EXPECT_EQ(oa_GetDirectCommandTestData(kDcExecuteTrailer, kDcExecute, buf, &size), 65535);
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(oa_GetDirectCommandTestData(0x7777, kDcExecute, buf, &size), 65535);
  size = 3;  // smaller than command 1's send list
  EXPECT_EQ(oa_GetDirectCommandTestData(1, kDcExecute, buf, &size), 65535);
  EXPECT_GT(checkpoints(), 0);
}

TEST_F(TestData, StringConversionLines) {
  oa_TestStringConversions();
  for (const char* line :
       {"\r\n-- wide Char and Multi-Byte String Tests --", "\r\nOriginal  Ascii 24 chars - Simple ASCII Test String",
        "\n24 wide characters - 48 bytes\n", "\r\nConverted Ascii 24 chars - Simple ASCII Test String",
        "\r\nOriginal Korean 24 chars", "\r\nConverted Ascii 24 chars - KOREAN ??? TEST ??? ABCD"})
    EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
}

TEST_F(TestData, SampleExchangeHoldsEveryPair) {
  ASSERT_EQ(oa_GetSampleExchangeCount(), 7);
  for (uint16_t i = 0; i < oa_GetSampleExchangeCount(); ++i) {
    const OaSamplePair* p = oa_GetSampleExchange(i);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p->requestLength, 0u);
    // A reply carries the request's service with the reply bit.
    EXPECT_EQ(p->reply[0], p->request[0] | 0x80) << p->name;
  }
  EXPECT_EQ(oa_GetSampleExchange(oa_GetSampleExchangeCount()), nullptr);
  // The identity reset is kept apart from the list.
  const OaSamplePair* reset = oa_GetSampleReset();
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->request[0], 0x05);
  EXPECT_EQ(reset->reply[0], 0x85);
}

}  // namespace
