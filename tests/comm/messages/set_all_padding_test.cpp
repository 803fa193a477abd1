// Set Attributes All of class 0x66 is padded to an even length with one zero
// byte, and only when the settable values add up to an odd length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/instance.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

class SetAllPadding : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_own();
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
};

TEST_F(SetAllPadding, OddSettableLengthsGetOneZeroByte) {
  const struct {
    const char* ops[4];  // of the attributes A (4 bytes), B (2), C (1), D (4)
    uint32_t length;
    bool padded;
  } cases[] = {
      {{"SV", "NS", "SV", "NS"}, 6, true},   // 5 bytes of values
      {{"SV", "SV", "NS", "NS"}, 6, false},  // 6
      {{"NS", "NS", "SV", "NS"}, 2, true},   // 1
      {{"SV", "SV", "SV", "SV"}, 12, true},  // 11
      {{"SV", "NS", "NS", "SV"}, 8, false},  // 8
  };
  std::vector<uint8_t> image(11);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0x11 * (i + 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ops[0]) + " " + c.ops[1] + " " + c.ops[2] + " " + c.ops[3]);
    as_ResetRegisteredClasses();
    adftest::write("CIP102r03v01.ADF", ".NAME = \"Pad\"\n.PREFIX = \"P\"\n.BASEPREFIX = \"OA\"\n\"A\" BITS32 1 END 1 " +
                                           std::string(c.ops[0]) + " 0x1\n\"B\" BITS16 1 END 2 " + c.ops[1] +
                                           " 0x2\n\"C\" BITS8 1 END 3 " + c.ops[2] + " 0x4\n\"D\" BITS32 1 END 4 " +
                                           c.ops[3] + " 0x8\n.ENDIA\n.ENDCA\n");
    std::vector<uint8_t> wire(32, 0xEE);
    uint16_t failures = 0;
    ASSERT_EQ(oa_PackSetAllData(0x66, 1, image.data(), image.size(), wire.data(), wire.size(), &failures), c.length);
    EXPECT_EQ(wire[c.length], 0xEE) << "nothing written behind the length";
    // The image holds no zero byte: a zero at the end is the pad.
    EXPECT_EQ(wire[c.length - 1] == 0, c.padded);
  }
}

}  // namespace
