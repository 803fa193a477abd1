// File sizes as text: thousands separators from four digits on, also when the
// caller does not ask for them.
#include <gtest/gtest.h>

#include <string>

#include "comm/messages/filemgr.h"

namespace {

TEST(FileSizeText, SeparatorsFromFourDigitsOn) {
  const struct {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"}, {123456, "123,456"},
  };
  for (const auto& c : cases) {
    char text[32] = "";
    uint32_t capacity = sizeof text;
    ASSERT_EQ(oa_FormatUInt64(c.value, text, &capacity, 0), 0) << c.value;
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(capacity, std::string(c.text).size() + 1);
  }
}

}  // namespace
