// The elapsed-time text switches to minutes at a full minute, borrowing a
// second when the milliseconds run backwards.
#include <gtest/gtest.h>

#include "comm/packetserver/packetserver.h"

namespace {

TEST(ElapsedTimeText, MinutesFromAFullMinuteOn) {
  const struct {
    int64_t startSeconds;
    uint16_t startMs;
    int64_t endSeconds;
    uint16_t endMs;
    const char* text;
  } cases[] = {
      {0, 0, 59, 999, "59.999 seconds"}, {0, 0, 60, 0, "1:00.000"},    {10, 500, 70, 499, "59.999 seconds"},
      {10, 500, 70, 500, "1:00.000"},    {0, 0, 3600, 1, "60:00.001"}, {5, 0, 5, 0, "0.000 seconds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zc::format_elapsed_time(c.startSeconds, c.startMs, c.endSeconds, c.endMs), c.text)
        << c.startSeconds << "." << c.startMs << " to " << c.endSeconds << "." << c.endMs;
  }
}

}  // namespace
