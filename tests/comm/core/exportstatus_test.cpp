// The two tables that turn status words into result codes at the plain
// exports.
#include "comm/core/exportstatus.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  uint16_t status;
  uint32_t hr;
};

TEST(ExportStatus, GeneralStatusWords) {
  const Case cases[] = {
      {0, 0},
      {0xFFFF, 0x80042517},
      {0xFFFE, 0x80042518},
      {0xFFFD, 0x8004252B},
      {0xFFFC, 0x8004252C},
      // Words outside the table fail plainly.
      {0xFFFB, 0x80004005},
      {1, 0x80004005},
      {0xEFFF, 0x80004005},
  };
  for (const Case& c : cases) EXPECT_EQ(GetHresultFromStatus(c.status), static_cast<HRESULT>(c.hr)) << c.status;
}

TEST(ExportStatus, ConversionStatusWords) {
  const Case cases[] = {
      {0, 0},
      {0xFFFF, 0x80042519},
      {0xEFFF, 0x80042519},
      {0xFFFE, 0x8004251A},
      {0xFFFD, 0x8004251B},
      {0xFFFC, 0x8004251C},
      {0xEFFE, 0x8004251C},
      {0xFFFB, 0x8004251D},
      {0xEFFD, 0x8004251D},
      {0xFFFA, 0x8004251E},
      {0xFFF9, 0x80042524},
      {0xFFF8, 0x80042525},
      {0xEFFC, 0x8004253A},
      {0xEFFB, 0x8004253B},
      {0xEFFA, 0x8004253C},
      {0xEFF9, 0x8004253D},
      {0xEFF8, 0x8004253E},
      {0xEFF7, 0x8004253F},
      {0xEFF6, 0x80042540},
      {0xEFF5, 0x80042541},
      {0xEFF4, 0x80042542},
      // The unknown-size status and words around the table fail plainly.
      {0x0BAD, 0x80004005},
      {0xFFF7, 0x80004005},
      {0xEFF3, 0x80004005},
      {1, 0x80004005},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zc::conversion_status_hresult(c.status), static_cast<HRESULT>(c.hr)) << std::hex << c.status;
  }
}

}  // namespace
