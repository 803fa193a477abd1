// Controller model texts: the catalogue for controllers, hex for the rest.
#include "comm/core/ctrltype.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ControllerType, CatalogueOrHexOfTypeAndCode) {
  const struct {
    uint16_t type, code;
    const char* text;
  } cases[] = {
      {14, 0x0001, "SIM-1"},     {14, 0x0011, "L61"},      {14, 0x0038, "P-L30"},
      {14, 0x0063, "000e_0063"}, {7, 0x0001, "0007_0001"}, {0xFFFF, 0xFFFF, "ffff_ffff"},
  };
  for (const auto& c : cases) EXPECT_STREQ(GetVelmoraControllerTypeString(c.type, c.code), c.text) << c.code;
}

}  // namespace
