// The PCCC command table and the look-ups by packet.
#include "comm/core/pccctable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "tests/comm/core/commlog.h"

namespace {

using PcccTable = commlog::Fixture;

// One expected row: command byte, function code and the three texts looked up for them.
struct LookupCase {
  uint8_t command, function;
  const char* mnemonic;
  const char* description;
  const char* syntax;
};

TEST_F(PcccTable, LookupByCommandAndFunctionCode) {
  // Commands without a function code are listed under 0xFF, so (0x01, 0xFF) finds UNR while (0x01,
  // 0x00) does not. Any unlisted pair yields "Unknown" for all three texts.
  const LookupCase cases[] = {
      {0x0F, 0x68, "TYR", "TYped Read", "station address elements => symbol"},
      {0x00, 0xFF, "PRW", "PRotected Write", "station location operand"},
      {0x01, 0xFF, "UNR", "UNprotected Read", "station location size => symbol"},
      {0x0F, 0x29, "RSS", "Read Section Size", "station address => size elements [privilege] type"},
      {0x0F, 0x36, "SEA", "SEarch for Address", "station address address control string => address"},
      {0x0F, 0x6D, "PBT", "Perform Block Transfer", "station R/W R G S timeout size address"},
      {0x10, 0x08, "OPC", "Offline Physical Configure", "station command host series memory mask => symbol"},
      {0x0A, 0xFF, "CON", "CONnected service", "station symbol => symbol"},
      {0x0B, 0xFF, "UNC", "UNConnected service", "station symbol => symbol"},
      {0x0F, 0xFF, "ZAP", "ZAP command", "station command"},
      {0xFF, 0xFF, "ZIP", "ZIP command", "station command"},
      {0x0F, 0xA2, "PLR3", "Protected typed Logical Read w/ 2 address fields",
       "station size file type element subelement => symbol"},
      {0x0F, 0x99, "Unknown", "Unknown", "Unknown"},
      {0x01, 0x00, "Unknown", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    const char* m = nullptr;
    const char* d = nullptr;
    const char* s = nullptr;
    as_LookupPCCCCommand(c.command, c.function, &m, &d, &s);
    EXPECT_STREQ(m, c.mnemonic);
    // Descriptions end in tabs for alignment, so they are compared with those removed.
    EXPECT_EQ(zc::without_trailing_tabs(d), c.description);
    EXPECT_STREQ(s, c.syntax);
  }
  // Null output pointers are accepted and nothing is written.
  as_LookupPCCCCommand(0x0F, 0x68, nullptr, nullptr, nullptr);  // no outputs asked for
}

TEST_F(PcccTable, EveryRowIsOneCommandWithAlignedDescription) {
  std::set<std::pair<int, int>> pairs;
  uint16_t rows = 0;
  // Rows are read by index until the accessor returns null. Each command and function pair must
  // occur once, each description must end with a tab and each syntax must name a station. The
  // count must equal kPcccCommandRows.
  for (const PCCCCommand* c; (c = zc::pccc_command_row(rows)) != nullptr; ++rows) {
    SCOPED_TRACE(c->mnemonic);
    EXPECT_TRUE(pairs.insert({c->command, c->functionCode}).second);
    const std::string d = c->description;
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '\t');
    EXPECT_NE(std::string(c->syntax).find("station"), std::string::npos);
  }
  EXPECT_EQ(rows, kPcccCommandRows);
}

TEST_F(PcccTable, PacketsGiveTheirFunctionCode) {
  // Byte 0 is the command and byte 4 the function code. For command 0x01 the 0x77 in byte 4 is
  // ignored, while 0x0F with 0x01 selects WRR.
  const uint8_t unprotected_read[] = {0x01, 0, 0x12, 0x34, 0x77};
  const uint8_t word_range_read[] = {0x0F, 0, 0x12, 0x34, 0x01};
  const uint8_t unknown[] = {0x03, 0, 0, 0, 0x01};
  const char* text = nullptr;
  as_GetPCCCMnemonic(unprotected_read, &text);
  EXPECT_STREQ(text, "UNR");
  as_GetPCCCMnemonic(word_range_read, &text);
  EXPECT_STREQ(text, "WRR");
  as_GetPCCCSyntax(word_range_read, &text);
  EXPECT_STREQ(text, "station address elements => symbol");
  as_GetPCCCDescription(word_range_read, &text);
  EXPECT_EQ(zc::without_trailing_tabs(text), "Word Range Read");
  // Lookups of known commands log nothing and raise no checkpoint.
  EXPECT_EQ(checkpoints(), 0);

  // An unknown command logs one error line and raises one checkpoint when a text is asked for.
  as_GetPCCCMnemonic(unknown, &text);
  EXPECT_STREQ(text, "Unknown");
  EXPECT_EQ(commlog::count("\r\n*ERROR* - Unknown PCCC Command Code!"), 1);
  EXPECT_EQ(checkpoints(), 1);
  as_GetPCCCMnemonic(unknown, nullptr);  // nothing asked: nothing logged
  EXPECT_EQ(commlog::count("Unknown PCCC"), 1);
  // The reply bit is not removed: a reply is not a command.
  const uint8_t reply[] = {0x41, 0, 0, 0, 0};
  // Command 0x41 carries the 0x40 bit and is looked up as it is, so it has no function code and
  // logs the unknown-command error again.
  EXPECT_EQ(as_GetPCCCFunctionCode(reply), kPcccNoFunctionCode);
  EXPECT_EQ(commlog::count("Unknown PCCC"), 2);
}

}  // namespace
