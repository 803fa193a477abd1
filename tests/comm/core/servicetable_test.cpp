// The CIP service table: its invariants, look-ups by class and code, the
// lazy build, growth, the listings and the fatal messages of bad rows.
#include "comm/core/servicetable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/logcontext.h"
#include "tests/comm/core/commlog.h"

namespace {

// The service table lives as long as the process: each test starts without
// one (it is built on first use) and frees what it built or added.
class ServiceTable : public commlog::Fixture {
 protected:
  void SetUp() override {
    as_FreeServiceTable();
    commlog::Fixture::SetUp();
  }
  void TearDown() override {
    commlog::Fixture::TearDown();
    as_FreeServiceTable();
  }
};
using ::testing::HasSubstr;

// Copies every row and its name, in table order, by index until the accessor returns false.
std::vector<std::pair<QxServiceEntry, std::string>> all_rows() {
  std::vector<std::pair<QxServiceEntry, std::string>> rows;
  QxServiceEntry r;
  const char* name = nullptr;
  for (uint16_t i = 0; zc::service_table_row(i, &r, &name); ++i) rows.push_back({r, name});
  return rows;
}

TEST_F(ServiceTable, BuiltTableKeepsItsInvariants) {
  // Returns 0 on success; the built rows need a capacity of 400, as the table grows in steps of
  // 200.
  EXPECT_EQ(as_BuildServiceTable(), 0);
  const auto counts = zc::service_table_counts();
  EXPECT_EQ(counts.rows, kBuiltInServiceRows);
  EXPECT_EQ(counts.names, kBuiltInServiceNames);
  EXPECT_EQ(counts.numbers, kBuiltInServiceNumbers);
  EXPECT_EQ(as_GetServiceTableCapacity(), 400u);

  std::set<std::pair<uint16_t, uint16_t>> pairs;
  std::set<std::string> names;
  for (const auto& [row, name] : all_rows()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(pairs.insert({row.externalCode, row.classId}).second);  // one row per code and class
    EXPECT_EQ(as_GetServiceCode(row.internalNumber), row.externalCode);
    names.insert(name);
    // Codes below the first class-specific code, 0x4B, belong to the common class with numbers 0
    // to 25. Each class-specific code owns 32 numbers from 26 + 32 * (code - 0x4B): 0x54 gives 26
    // + 32 * 9 = 314.
    if (row.externalCode < kFirstClassSpecificCode) {
      EXPECT_EQ(row.classId, kCommonServiceClass);
      EXPECT_LT(row.internalNumber, 26);
    } else {
      const uint16_t block = 26 + 32 * (row.externalCode - kFirstClassSpecificCode);
      EXPECT_GE(row.internalNumber, block);
      EXPECT_LT(row.internalNumber, block + 32);
    }
  }
  EXPECT_EQ(names.size(), kBuiltInServiceNames);

  // Building again adds nothing.
  EXPECT_EQ(as_BuildServiceTable(), 0);
  EXPECT_EQ(zc::service_table_counts().rows, kBuiltInServiceRows);
  // Neither build raises a checkpoint.
  EXPECT_EQ(checkpoints(), 0);
}

struct NameCase {
  uint16_t classId, code;
  const char* name;
};

TEST_F(ServiceTable, NamesAndNumbersByClassAndCode) {
  // Common codes such as 0x0E resolve for any class. A class-specific code needs its class, so
  // 0x4C is "Forward Open" for class 6 and unknown for class 1. Code 0x36 has no row, so it has no
  // name.
  const NameCase names[] = {
      {0x06, 0x4C, "Forward Open"},
      {0x6A, 0x4C, "Read"},
      {0x00, 0x4C, "Issue Password"},
      {0x01, 0x4C, "<Unknown Service>"},
      {0x1234, 0x0E, "Get Attributes Single"},
      {0x06, 0x54, "NEW Forward Open"},
      {0x331, 0x61, "Alarm Sandox Write"},
      {0x6C, 0x4E, "Modify (aka Create)"},
      {0x31A, 0x57, "Move / Rename"},
      {0x8E, 0x5A, "Single Scan"},
      {0x00, 0x6B, "Place holder Service Code 6b"},
      {0x00, 0x6C, "Place holder Service Code 6C"},
      {0x00, 0x7F, "Place holder Service Code 7F"},
      {0x349, 0x5F, "Large Data Write"},
      {0x00, 0x00, "<Unknown Service>"},
      {0x00, 0x35, "Request Clock Description"},
      {0x00, 0x36, "<Unknown Service>"},
  };
  for (const auto& c : names) EXPECT_STREQ(as_GetServiceName(c.classId, c.code), c.name) << c.classId << " " << c.code;

  // With a first argument of 0, the common code 0x0E gives 14 but 0x4C for class 0x6A gives 0;
  // with 1 it gives 59. Class 1 has no row for 0x4C, so the result is 0.
  EXPECT_EQ(as_LookupInternalService(0, 0x1234, 0x0E), 14);
  EXPECT_EQ(as_LookupInternalService(0, 0x6A, 0x4C), 0);
  EXPECT_EQ(as_LookupInternalService(1, 0x6A, 0x4C), 59);
  EXPECT_EQ(as_LookupInternalService(1, 0x01, 0x4C), 0);
  EXPECT_EQ(as_GetServiceCode(59), 0x4C);
  // Numbers without a row, such as 507 in the block of code 0x5A, and numbers past the blocks,
  // such as 2000, give code 0 and a null name. 1690 is 26 + 32 * 52, the first number of code
  // 0x7F.
  EXPECT_EQ(as_GetServiceCode(507), 0);
  EXPECT_EQ(as_GetServiceCode(2000), 0);
  EXPECT_EQ(as_GetServiceCode(1690), 0x7F);
  EXPECT_STREQ(as_GetInternalServiceName(508), "Alarm Disable");
  EXPECT_EQ(as_GetInternalServiceName(507), nullptr);

  struct NumberCase {
    uint8_t serviceByte;
    uint16_t classId, code, number;
  };
  // The 0x80 bit of the service byte is dropped, so 0xD2 gives code 0x52 and the same 0xFA as
  // 0x52. Class 6 with 0x54 gives 26 + 32 * 9 = 0x13A, and class 0x6B has no row for 0x4C, so 0.
  const NumberCase numbers[] = {
      {0x54, 6, 0x54, 0x13A}, {0x4E, 6, 0x4E, 0x7A}, {0x52, 6, 0x52, 0xFA},
      {0xD2, 6, 0x52, 0xFA},  {0x0E, 99, 0x0E, 14},  {0x4C, 0x6B, 0x4C, 0},
  };
  for (const auto& c : numbers) {
    uint16_t code = 0;
    EXPECT_EQ(as_GetInternalServiceNumber(c.classId, &c.serviceByte, &code), c.number);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(ServiceTable, TableIsBuiltOnFirstUseAndAgainAfterItIsFreed) {
  // After the fixture's free the capacity is 0, and the name lookup then builds the table.
  EXPECT_EQ(as_GetServiceTableCapacity(), 0u);
  EXPECT_STREQ(as_GetServiceName(0x06, 0x4C), "Forward Open");
  EXPECT_EQ(zc::service_table_counts().rows, kBuiltInServiceRows);
  as_FreeServiceTable();
  EXPECT_EQ(as_GetServiceTableCapacity(), 0u);
  // Freeing returns every allocated byte, so the allocation counter is back at 0.
  EXPECT_EQ(zc::alloc_counters().amount, 0u);
  EXPECT_EQ(as_GetServiceCode(59), 0x4C);
  EXPECT_EQ(zc::service_table_counts().rows, kBuiltInServiceRows);
  as_FreeServiceTable();
  EXPECT_EQ(zc::alloc_counters().amount, 0u);
}

TEST_F(ServiceTable, GrowsBy200AndKeepsTheRows) {
  // Arguments are code, name, class and internal number. The first row on an empty table allocates
  // 200 entries; the 201st grows it to 400, and the stored rows keep their order and fields.
  as_AddService(0x4B, "First", 10, 1);
  EXPECT_EQ(as_GetServiceTableCapacity(), 200u);
  for (uint16_t i = 1; i < 200; ++i) as_AddService(0x4B, "Many", static_cast<uint16_t>(10 + i), 2);
  const auto before = all_rows();
  as_AddService(0x4C, "Next", 10, 3);
  EXPECT_EQ(as_GetServiceTableCapacity(), 400u);
  const auto after = all_rows();
  ASSERT_EQ(after.size(), 201u);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].first.internalNumber, before[i].first.internalNumber);
    EXPECT_EQ(after[i].first.classId, before[i].first.classId);
    EXPECT_EQ(after[i].second, before[i].second);
  }
  const auto counts = zc::service_table_counts();
  EXPECT_EQ(counts.names, 3);  // a name is stored once
  EXPECT_EQ(counts.numbers, 3);

  // Rows numbered automatically take the numbers after the built-in ones.
  as_AddServiceAutoNumber(0x4D, "Auto", 10);
  as_AddServiceAutoNumber(0x4D, "Auto", 11);
  EXPECT_EQ(as_LookupInternalService(1, 11, 0x4D), 1692);
  as_FreeServiceTable();
  as_AddServiceAutoNumber(0x4D, "Auto", 10);
  EXPECT_EQ(as_LookupInternalService(1, 10, 0x4D), 1691);
}

TEST_F(ServiceTable, SelfTestOfManyEntriesDumpsEveryRow) {
  // The self-test logs the table state before and after it grows to 400 entries. It then dumps its
  // 220 rows with internal and external numbers, code, class, name index and name.
  as_TestTooManyEntries();
  EXPECT_EQ(commlog::count("\r\nNumber Allocated Entries are 0 and Allocation Size is 200"), 1);
  EXPECT_EQ(commlog::count("\r\nNumber Allocated Entries are 400 and Allocation Size is 200"), 1);
  EXPECT_EQ(commlog::count("\r\nEntry Internal/External Class NameIndex Service Name"), 1);
  EXPECT_EQ(commlog::count("\r\n    0       1     4b      10       0    Testing Too Many Entries -- Number 1"), 1);
  EXPECT_EQ(commlog::count("\r\n  219     220     60     229     219    Testing Too Many Entries -- Number 220"), 1);
  EXPECT_EQ(zc::service_table_counts().rows, 220);
}

TEST_F(ServiceTable, RawDumpOfAnEmptyAndABuiltTable) {
  // The dump does not build an empty table; it logs only the no-services text.
  as_DumpServiceTable();
  EXPECT_EQ(log(), "\r\n\r\nNo CIP Services defined! ");
  as_BuildServiceTable();
  clear_log();
  as_DumpServiceTable();
  // The first row of a built table is the unknown-service row with class 65535.
  EXPECT_EQ(commlog::count("\r\n    0       0     00    65535       0    <Unknown Service>"), 1);
  EXPECT_EQ(commlog::count("\r\n  293     668     5f     841     212    Large Data Write"), 1);
}

// Splits at each "\r\n" and returns the text after each one, so anything before the first "\r\n"
// is dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return lines;
}

TEST_F(ServiceTable, ListingShowsEachNumberOnceInTwoSections) {
  as_BuildServiceTable();
  as_DisplayServiceTable(nullptr, 0, 1);
  const std::string full = log();
  const auto lines = lines_of(full);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ASA Common Services");
  // Only named rows are listed. Number 508, shared by two rows, appears once, as Alarm Disable.
  EXPECT_EQ(full.find("<Unknown Service>"), std::string::npos);
  EXPECT_NE(full.find("Alarm Disable"), std::string::npos);
  EXPECT_EQ(full.find("Single Scan"), std::string::npos);  // it shares number 508
  auto second = std::find(lines.begin(), lines.end(), "ASA Varirodove Controller Services");
  ASSERT_NE(second, lines.end());
  // A blank line separates the sections. The first section's lines stay under 80 characters and
  // list no code 4b.
  EXPECT_EQ(*(second - 1), "");
  for (auto it = lines.begin() + 1; it != second - 1; ++it) {
    EXPECT_LT(it->size(), 80u) << *it;
    EXPECT_EQ(it->find("  4b"), std::string::npos);
  }
  EXPECT_EQ(lines[1].substr(0, 24), "01 Get Attributes All  0");
  EXPECT_EQ(*(second + 1), "4b Get Instances List                      PCCC Service");
  EXPECT_EQ(*(second + 2), "   Memory Write                            Debug");

  // The console form carries the same text.
  ::testing::internal::CaptureStdout();
  as_DisplayAsaScns(nullptr, 0);
  std::string console = ::testing::internal::GetCapturedStdout();
  std::string expected = full;
  // Removing each "\r" from the log text must give exactly the console text.
  for (size_t at = 0; (at = expected.find("\r\n", at)) != std::string::npos;) expected.erase(at, 1);
  EXPECT_EQ(console, expected);

  // Leaving out every class-specific code: the first section alone, its last
  // line still written.
  std::vector<uint16_t> skip;
  // Skipping all codes 0x4B to 0x7F removes the second section, while the first section's last
  // line, code 0x35, is still written.
  for (uint16_t code = 0x4B; code <= 0x7F; ++code) skip.push_back(code);
  clear_log();
  as_DisplayServiceTable(skip.data(), static_cast<uint16_t>(skip.size()), 1);
  EXPECT_EQ(log().find("Varirodove"), std::string::npos);
  EXPECT_NE(log().find("35 Request Clock Description"), std::string::npos);
}

TEST_F(ServiceTable, InternalNumbersListedGroupedByCode) {
  as_BuildServiceTable();
  uint16_t few[10];
  uint16_t count = 10;
  // A buffer of 10 is too small, so the result is -1 and count is set to the number needed.
  EXPECT_EQ(as_ListInternalServices(few, &count), -1);
  EXPECT_EQ(count, kBuiltInServiceNumbers);

  std::vector<uint16_t> list(400);
  count = static_cast<uint16_t>(list.size());
  ASSERT_EQ(as_ListInternalServices(list.data(), &count), 0);
  ASSERT_EQ(count, kBuiltInServiceNumbers);
  list.resize(count);
  std::set<uint16_t> distinct(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), list.size());
  // The numbers of one code stand together, the groups in rising order.
  std::vector<uint16_t> codes;
  // Runs of equal codes are collapsed, so sorted, distinct codes prove each code's numbers are
  // contiguous and the codes rise.
  for (uint16_t n : list) {
    uint16_t code = as_GetServiceCode(n);
    if (codes.empty() || codes.back() != code) codes.push_back(code);
  }
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(std::set<uint16_t>(codes.begin(), codes.end()).size(), codes.size());
}

TEST_F(ServiceTable, PcccFramedRequestsUseTheLoggingContext) {
  // 0x4B: an unconnected CIP request with the reply bit of the frame set.
  const std::vector<uint8_t> packet = {0x4B, 0, 0, 0, 0x4C, 0x02, 0x20, 0x6A, 0x24, 0x01};
  // Byte 4 holds service 0x4C, and the path segment 20 6A selects class 0x6A, giving "Read",
  // number 59 and a logging context with that class.
  EXPECT_STREQ(as_GetPCCCServiceName(packet.data(), static_cast<uint16_t>(packet.size())), "Read");
  uint16_t code = 0;
  EXPECT_EQ(as_GetPCCCInternalService(packet.data(), static_cast<uint16_t>(packet.size()), &code), 59);
  EXPECT_EQ(code, 0x4C);
  QxLogContext ctx = as_GetLogContext();
  EXPECT_EQ(ctx.classId, 0x6A);

  const std::vector<uint8_t> diagnostic = {0x0F, 0, 0, 0, 0x68};
  code = 9;
  // A plain PCCC command 0x0F gives number 0, sets code to 0 and has the unknown name.
  EXPECT_EQ(as_GetPCCCInternalService(diagnostic.data(), 5, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(as_GetPCCCServiceName(diagnostic.data(), 5), "<Unknown Service>");
  // A frame without its service byte.
  EXPECT_EQ(as_GetPCCCInternalService(packet.data(), 4, &code), 0);
}

// The full texts of the three fatal messages.
const char* kDuplicateExternal =
    "Duplicate CIP Service (External) Entry\r\n\r\n"
    "External Service 4b hex  [75 decimal]\r\n"
    "with CIP Class Number 64 hex  [100 decimal]\r\n"
    "already assigned to Internal Service c8 hex  [200 decimal]\r\n"
    "with Service Name -- \"Testing Duplicate External Entry\"\r\n\r\n"
    "Cannot set Internal Service c9 hex  [201 decimal]\r\n"
    "to External Service 4b hex  [75 decimal]\r\n"
    "and CIP Class Number 64 hex  [100 decimal]\r\n"
    "with Service Name -- \"Testing Duplicate External Entry\"\r\n\r\n"
    "Cannot assign same External Service and CIP Class Number\r\n"
    "to more than one Internal Service Number.\r\n"
    "All External Services must be assigned a unique CIP Class Number!        \n";

// Message for giving internal number 200, already used by code 0x4B in class 100, to code 0x4C in
// the same class.
const char* kDuplicateInternal =
    "Duplicate CIP Service (Internal) Entry\r\n\r\n"
    "Internal Service c8 hex  [200 decimal]\r\n"
    "already assigned to External Service 4b hex  [75 decimal]\r\n"
    "and CIP Class Number 64 hex  [100 decimal]\r\n"
    "with Service Name -- \"Testing Duplicate Internal Entry\"\r\n\r\n"
    "Cannot assign Internal Service c8 hex  [200 decimal]\r\n"
    "to External Service 4c hex  [76 decimal]\r\n"
    "and CIP Class Number 64 hex  [100 decimal]\r\n"
    "with Service Name -- \"Testing Duplicate Internal Entry\"\r\n\r\n"
    "Internal Service Numbers must be unique and can be assigned\r\n"
    "to only one External Service Number and CIP Class Number pair!        \n";

// Message for a row whose external number 0x4C differs from the define 0x4B it is listed under.
const char* kBadExternal =
    "Bad CIP Service (External) Entry\r\n\r\n"
    "External Service Number 4c hex  [76 decimal] does not match\r\n"
    "External Service Define 4b hex  [75 decimal] for\r\n"
    "CIP Class Number 64 hex  [100 decimal] and\r\n"
    "Service Name -- \"Testing Bad External Entry\"\r\n\n";

TEST(ServiceTableDeathTest, BadRowsEndTheProcessWithTheirMessage) {
  // The threadsafe style runs each death statement in a fresh process, so the table built in one
  // statement does not carry over to the next.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each self-test writes its full message and ends the process with exit code 1; the message is
  // matched as a substring of stderr.
  EXPECT_EXIT(as_TestDuplicateExternalEntry(), ::testing::ExitedWithCode(1), HasSubstr(kDuplicateExternal));
  EXPECT_EXIT(as_TestDuplicateInternalEntry(), ::testing::ExitedWithCode(1), HasSubstr(kDuplicateInternal));
  EXPECT_EXIT(as_TestBadExternalEntry(), ::testing::ExitedWithCode(1), HasSubstr(kBadExternal));
  // A duplicate of a built-in row.
  EXPECT_EXIT(
      {
        as_BuildServiceTable();
        as_AddService(0x4C, "Again", 0x06, 1200);
      },
      ::testing::ExitedWithCode(1), HasSubstr("Duplicate CIP Service (External) Entry"));
}

}  // namespace
