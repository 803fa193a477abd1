// Security texts are never written into the log: the executable's attribute
// 0x16 shows "<suppressed>" whatever it holds, its other texts show as they are.
#include <gtest/gtest.h>

#include <string>

#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/logvalue.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

class SecurityTextDisplay : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_own();
    adftest::write("CIP109r08v01.ADF",
                   ".NAME = \"Executable\"\n.PREFIX = \"EX\"\n.BASEPREFIX = \"OA\"\n"
                   ".NUMBER = 22\n\"\" BITS8|DEC 1 NEXT 22 NS 0x40\n\"Secret\" STRING 32 ENDSTRUCT\n"
                   "\"\" BITS8|DEC 1 NEXT 23 NS 0x80\n\"Plain\" STRING 32 ENDSTRUCT\n"
                   ".ENDIA\n.ENDCA\n");
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
};

TEST_F(SecurityTextDisplay, SecurityAttributeIsSuppressed) {
  oa_IAType(0x6D, 1, 22);  // loads the definition file
  const struct {
    uint16_t attribute;
    const char* shown;
    const char* hidden;
  } cases[] = {
      {22, "<suppressed>", "KEY"},
      {23, "KEY", "<suppressed>"},
  };
  for (const auto& c : cases) {
    commlog::text().clear();
    const uint8_t text[] = {3, 'K', 'E', 'Y'};
    EXPECT_EQ(oa_Format_Attribute(0x6D, 1, c.attribute, text, sizeof text), sizeof text) << c.attribute;
    const std::string& log = commlog::text();
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    EXPECT_EQ(log.find(c.hidden), std::string::npos) << log;
  }
  // An empty security text is suppressed too, not shown as empty.
  commlog::text().clear();
  const uint8_t empty[] = {0};
  oa_Format_Attribute(0x6D, 1, 22, empty, sizeof empty);
  EXPECT_NE(commlog::text().find("<suppressed>"), std::string::npos) << commlog::text();
}

}  // namespace
