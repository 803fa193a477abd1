// The test environment: each test process has its own folder and time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/testlib/zqtest.h"

namespace {

TEST(TestEnvironment, EachProcessHasItsOwnFolder) {
  const char* reg = std::getenv("ZQ_REGISTRY");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(std::string(reg), zqtest::temp_dir() + "/registry.db");
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
}

}  // namespace
