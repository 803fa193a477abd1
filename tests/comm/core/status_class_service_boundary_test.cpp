// General status 0x0A takes its class's own text from the first
// class-specific service code (0x4B) on, in requests and in replies; below it
// the common text stays.
#include <gtest/gtest.h>

#include <string>

#include "comm/core/statustext.h"
#include "tests/comm/core/commlog.h"

namespace {

class StatusClassServices : public commlog::Fixture {};

TEST_F(StatusClassServices, ClassTextFromTheFirstClassSpecificCodeOn) {
  const struct {
    uint16_t service;
    const char* text;
  } cases[] = {
      {0x4A, "Attribute List Error"}, {0xCA, "Attribute List Error"}, {0x4B, "Metadata Value Error"},
      {0xCB, "Metadata Value Error"}, {0x7F, "Metadata Value Error"},
  };
  for (const auto& c : cases) {
    char text[80] = "";
    as_GetGeneralStatusText(0x349, c.service, 0x0A, text, sizeof text);
    EXPECT_EQ(std::string(text), c.text) << "service 0x" << std::hex << c.service;
  }
}

}  // namespace
