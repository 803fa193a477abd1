// Local time texts, pinned with TZ and the English (US) user locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/functions.h"

namespace {

std::u16string text_of(const CBstr& s) { return std::u16string(s.View()); }

TEST(TimeTexts, LocalTimeWithMilliseconds) {
  // TZ=UTC in tests, user locale English (US): short date M/d/yyyy.
  CBstr t;
  FormatTimeText(1700000000123.0, t);
  EXPECT_EQ(text_of(t), u"11/14/2023 22:13:20.123");
  FormatCsvTimeText(1700000000123.0, t);
  EXPECT_EQ(text_of(t), u"11/14/2023,22:13:20;123");
  FormatTimeText(5.0, t);
  EXPECT_EQ(text_of(t), u"1/1/1970 00:00:00.005");
  FormatFileTimeStamp(0, t);
  EXPECT_EQ(text_of(t), u"700101000000");
  FormatFileTimeStamp(1700000000, t);
  EXPECT_EQ(text_of(t), u"231114221320");
}

TEST(TimeTexts, FollowTimeZone) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  CBstr t;
  FormatTimeText(1700000000123.0, t);  // winter: UTC+1
  EXPECT_EQ(text_of(t), u"11/14/2023 23:13:20.123");
  FormatFileTimeStamp(1690000000, t);  // 2023-07-22 04:26:40 UTC, summer: UTC+2
  EXPECT_EQ(text_of(t), u"230722062640");
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
