/*
 * Checks building stream and capture file paths from their parts and splitting the names back. A
 * stream name joins the control system, stream, rate in milliseconds, a 12-digit stamp and a
 * millisecond remainder with '%', and ends in .TBS. An unnamed capture name has the first four
 * fields and ends in .TBC; a named one is the folder, the given name and .TBC. Parsing refuses
 * wrong field counts, non-decimal or oversized numbers, wrong stamp lengths and other extensions.
 * Building refuses parts that could not be split back or could leave the folder.
 */
#include "formats/tbs_names.h"

#include <gtest/gtest.h>

using namespace zq::tbs;

namespace {

TEST(TbsNames, BuildAndSplitBack) {
  std::u16string p;
  // The rate is given in microseconds: 100000 appears as 100 in the name.
  ASSERT_EQ(build_tbs_path(u"C:\\ZqTrendData", u"Plant", u"Stream", 100000, u"240131235959", 7, &p), 0u);
  EXPECT_EQ(p, u"C:\\ZqTrendData\\Plant%Stream%100%240131235959%7.TBS");
  // The mapping name is the file name without its folder or extension.
  EXPECT_EQ(tbs_mapping_name(p), u"Plant%Stream%100%240131235959%7");
  TrendFileNameParts parts;
  ASSERT_EQ(parse_tbs_name(p, &parts), 0u);
  EXPECT_EQ(parts.control_system, u"Plant");
  EXPECT_EQ(parts.stream, u"Stream");
  EXPECT_EQ(parts.rate_ms, 100u);
  EXPECT_EQ(parts.stamp, u"240131235959");
  EXPECT_EQ(parts.ms_remainder, 7u);

  // 1500 µs becomes 1, so the millisecond value is cut, not rounded.
  ASSERT_EQ(build_tbc_path_unnamed(u"C:\\D", u"Plant", u"Stream", 1500, u"240101000000", &p), 0u);
  EXPECT_EQ(p, u"C:\\D\\Plant%Stream%1%240101000000.TBC");
  ASSERT_EQ(parse_tbc_unnamed_name(p, &parts), 0u);
  EXPECT_EQ(parts.rate_ms, 1u);

  // A named capture keeps spaces and '%' because its name is never split back into fields.
  ASSERT_EQ(build_tbc_path_named(u"C:\\D", u"Line 3 %night", &p), 0u);
  EXPECT_EQ(p, u"C:\\D\\Line 3 %night.TBC");

  // Lower-case extensions and Linux separators split too.
  ASSERT_EQ(parse_tbs_name(u"/data/A%B%5%991231000000%999.tbs", &parts), 0u);
  EXPECT_EQ(parts.ms_remainder, 999u);
}

TEST(TbsNames, MalformedNamesAreRefused) {
  const char16_t* bad_tbs[] = {
      u"C:\\D\\Plant%Stream%100%240131235959.TBS",            // one separator short
      u"C:\\D\\PlantStream100240131235959.TBS",               // none at all
      u"C:\\D\\Plant%Stream%100%240131235959%7%8.TBS",        // one too many
      u"C:\\D\\Plant%Stream%1x0%240131235959%7.TBS",          // rate not decimal
      u"C:\\D\\Plant%Stream%100%24013123595%7.TBS",           // stamp of 11 digits
      u"C:\\D\\Plant%Stream%100%240131235959%1000.TBS",       // milliseconds out of range
      u"C:\\D\\Plant%Stream%100%240131235959%.TBS",           // milliseconds missing
      u"C:\\D\\%Stream%100%240131235959%7.TBS",               // control system empty
      u"C:\\D\\Plant%Stream%100%240131235959%7.TBC",          // other extension
      u"C:\\D\\Plant%Stream%99999999999%240131235959%7.TBS",  // rate too large
  };
  TrendFileNameParts parts;
  for (auto* n : bad_tbs) EXPECT_EQ(parse_tbs_name(n, &parts), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(parse_tbc_unnamed_name(u"C:\\D\\Plant%Stream%240101000000.TBC", &parts),
            static_cast<DWORD>(ERROR_INVALID_NAME));

  // Parts that would not split back, or would leave the folder.
  std::u16string p = u"unchanged";
  // '%' would add a field, separators and ".." could reach outside the folder, and an empty part
  // fails like the empty control system above.
  const char16_t* bad_parts[] = {u"Pl%ant", u"a\\b", u"a/b", u"..", u"x..y", u""};
  for (auto* n : bad_parts) {
    EXPECT_EQ(build_tbs_path(u"C:\\D", n, u"S", 1000, u"240101000000", 0, &p), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(build_tbs_path(u"C:\\D", u"P", n, 1000, u"240101000000", 0, &p), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(build_tbc_path_unnamed(u"C:\\D", n, u"S", 1000, u"240101000000", &p),
              static_cast<DWORD>(ERROR_INVALID_NAME));
  }
  // A 10-digit stamp is refused when building, just as an 11-digit one is when parsing.
  EXPECT_EQ(build_tbs_path(u"C:\\D", u"P", u"S", 1000, u"2401010000", 0, &p), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(build_tbc_path_named(u"C:\\D", u"..\\up", &p), static_cast<DWORD>(ERROR_INVALID_NAME));
  // None of the refusals wrote to the output path.
  EXPECT_EQ(p, u"unchanged");
}

}  // namespace
