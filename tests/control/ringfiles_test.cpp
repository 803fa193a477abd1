// Ring file management: sizing, names, creation, checks of existing files,
// setting aside (never over an earlier set-aside file, every one reported),
// reuse, the persistence mark, disk full, deletion and a delete that fails.
#include "control/ringfiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include "formats/tbt_format.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"

using namespace zq::control;
namespace tbt = zq::tbt;
namespace fs = std::filesystem;

namespace {

// Rates are given in microseconds, and the file and mapping names carry them in milliseconds, so
// this rate names its ring Line1%1000.
constexpr int32_t kRate = 1000000;
const std::u16string kFolder = u"C:\\ZqTrendData";
const std::u16string kName = u"Line1";

// Turns the Windows-style path that the code under test uses into the host path that
// std::filesystem and the fstreams in these tests need, so both sides reach the same file.
std::string linux_path(const std::u16string& p) { return zq::map_path(p); }
// For the defaults this is the mapped form of C:\ZqTrendData\Line1%1000.TBT. old_path with n 1 is
// Line1%1000.OLD and with n 2 is Line1%1000~2.OLD.
std::string tbt_path(int32_t rate = kRate) { return linux_path(ring_file_path(kFolder, kName, rate)); }
std::string old_path(int32_t rate = kRate, int n = 1) { return linux_path(set_aside_path(kFolder, kName, rate, n)); }

// Reads the whole file as bytes. A file that cannot be opened reads as an empty vector, because
// the stream iterator starts at its end.
std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
// Creates the folder first, so a file can be placed before create_all has made it. The trunc flag
// replaces whatever an earlier round left at that path.
void write_file(const std::string& p, const std::vector<uint8_t>& b) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A ring image as an earlier run left it, holding `filled` records ending
// `age_ms` before now.
std::vector<uint8_t> ring_image(int32_t slots, int32_t records, int32_t rate = kRate, int32_t keep = 30,
                                int32_t filled = 10, double age_ms = 1000.0) {
  // The buffer is sized by tbt::file_size for the given geometry, so geometry checks see a file of
  // exactly that size unless a case changes it. With keep 30, the 0.5 puts the age limit at 0.5 ×
  // 30 min = 900000 ms, which the persistence cases rely on.
  std::vector<uint8_t> b(tbt::file_size(slots, records));
  tbt::Ring r;
  EXPECT_EQ(tbt::Ring::initialize(b.data(), b.size(), tbt::InitParams{kName, keep, 0.5f, records, slots, 3, rate}, &r),
            tbt::Fault::none);
  // Records are 1000 ms apart and the newest is age_ms old. With filled 10 and age 1000, the first
  // is at now−10000 and the last at now−1000. An empty image keeps a first time of 0.
  const double newest = double(zq::clock_unix_ms()) - age_ms;
  if (filled > 0) r.set_first_time_ms(newest - 1000.0 * (filled - 1));
  for (int32_t n = 0; n < filled; ++n) {
    const int32_t idx = r.next_write_index();
    r.begin_record(idx, newest - 1000.0 * (filled - 1 - n));
    // Record n stores the integer n in slot 0, so a reused ring can be checked by reading a
    // record's value back, for example 119 in record 119.
    r.store_entry(idx, 0, tbt::Entry::of_int(1, tbt::kStatusGood, n));
    r.commit_records(1);
  }
  // Slot 0's texts mark the image as an earlier run's. Reuse is expected to clear them, and the
  // consistency hook recognises the old file by the name OldItem.
  r.set_name_slot(0, u"OldItem");
  r.set_alias_slot(0, u"OldAlias");
  return b;
}

class RingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A manual clock keeps "now" the same between building an image and create_all judging its
    // age, so the 899000 and 900000 ms cases fall on the intended side of the limit.
    zq::clock_set_manual();
    // Each test starts with an empty folder, so no ring from an earlier test is reused or set
    // aside.
    fs::remove_all(linux_path(kFolder));
    RingFileConfig c;
    c.folder = kFolder;
    c.name = kName;
    ASSERT_EQ(files.configure(c), S_OK);
    // Only the disk-full hook is set here. It collects every code it is given, and
    // DiskFullGives112AndLeavesNoFile checks that list.
    files.set_hooks(RingHooks{nullptr, [this](DWORD e) { disk_full_logged.push_back(e); }, nullptr});
  }
  // Takes the n lowest free indexes of the rate. For example, checkout(5) puts 0 to 4 out, which
  // by slots_for_highest(4) makes a 15-slot ring.
  void checkout(int n, int32_t rate = kRate) {
    for (int k = 0; k < n; ++k) {
      int32_t i = -1;
      ASSERT_EQ(table.check_out(rate, &i), S_OK);
    }
  }
  // Attaches a writable Ring to the mapped view of a rate. EXPECT rather than ASSERT lets a
  // failing lookup still return a default Ring to the caller.
  tbt::Ring ring(int32_t rate = kRate) {
    uint8_t* v = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(files.view_of(rate, &v, &size), S_OK);
    tbt::Ring r;
    EXPECT_EQ(tbt::Ring::attach(v, size, &r), tbt::Fault::none);
    return r;
  }

  // Declared before files so the table exists before RingFiles is constructed with a reference to
  // it.
  UpdateRateTable table;
  RingFiles files{table};
  std::vector<DWORD> disk_full_logged;
};

}  // namespace

// Worked through the first case: 30 min at one record per second gives 1800 records. Each record
// is 12 + 6 × 15 = 102 bytes, and 120 slots give 732. The file is 9588 + 1024 × 15 + 1800 × 102 =
// 208548 bytes. At 1000 µs there are 1800000 records, and at 250000 µs there are 7200.
TEST(RingSizing, Rules) {
  struct Case {
    int32_t slots, rate, keep;
    int32_t want_records;
    uint64_t want_record_size, want_size;
  } cases[] = {
      {15, 1000000, 30, 1800, 102, 208548},
      {120, 1000000, 30, 1800, 732, 9588 + 1024 * 120 + 1800ull * 732},
      {13, 1000000, 1, 100, 90, 9588 + 1024 * 13 + 100 * 90},  // 60 is floored to 100
      {15, 1000, 30, 1800000, 102, 9588 + 1024 * 15 + 1800000ull * 102},
      {15, 250000, 30, 7200, 102, 9588 + 1024 * 15 + 7200 * 102},
  };
  for (const auto& c : cases) {
    RingSizing s;
    ASSERT_EQ(ring_sizing(c.slots, c.rate, c.keep, &s), S_OK);
    EXPECT_EQ(s.records, c.want_records);
    EXPECT_EQ(s.record_size, c.want_record_size);
    EXPECT_EQ(s.file_size, c.want_size);
  }
  RingSizing s;
  // At one record per millisecond, 100000 min would be 6e9 records, beyond what one file may hold.
  // The rates 500 and 1500 are refused as arguments, not by size.
  EXPECT_EQ(ring_sizing(15, 1000, 100000, &s), ZQ_E_FILESIZELIMIT);
  EXPECT_EQ(ring_sizing(15, 1000, 0x7FFFFFFF, &s), ZQ_E_FILESIZELIMIT);
  EXPECT_EQ(ring_sizing(15, 500, 30, &s), E_INVALIDARG);
  EXPECT_EQ(ring_sizing(15, 1500, 30, &s), E_INVALIDARG);
  EXPECT_EQ(ring_sizing(15, 1000000, 0, &s), E_INVALIDARG);

  // Keep minutes as they enter: refused with the start's codes when no ring,
  // even of one index at the slowest rate, could hold them.
  EXPECT_EQ(keep_minutes_acceptable(0), E_INVALIDARG);
  // These limits hold as each keep value enters: 1 and 100000000 are accepted, while the largest
  // int is refused with the size-limit code that the start would give.
  EXPECT_EQ(keep_minutes_acceptable(1), S_OK);
  EXPECT_EQ(keep_minutes_acceptable(100000000), S_OK);
  EXPECT_EQ(keep_minutes_acceptable(2147483647), ZQ_E_FILESIZELIMIT);
  // The largest accepted value must still size a ring of the fewest slots, ten by
  // slots_for_highest(-1), at the slowest rate.
  ASSERT_EQ(ring_sizing(slots_for_highest(-1), kSlowestRateUs, 100000000, &s), S_OK);
}

TEST(RingNames, FormatsAndRefusals) {
  EXPECT_EQ(ring_file_path(u"C:\\ZqTrendData", u"Line1", 500000), u"C:\\ZqTrendData\\Line1%500.TBT");
  EXPECT_EQ(set_aside_path(u"C:\\ZqTrendData", u"Line1", 500000), u"C:\\ZqTrendData\\Line1%500.OLD");
  // The default n of 1 adds no suffix. Later set-asides add ~n before .OLD.
  EXPECT_EQ(set_aside_path(u"C:\\ZqTrendData", u"Line1", 500000, 2), u"C:\\ZqTrendData\\Line1%500~2.OLD");
  EXPECT_EQ(ring_mapping_name(u"Line1", 1000000), u"Line1%1000");
  EXPECT_EQ(ring_mapping_name(u"%s%d", 1000000), u"%s%d%1000");  // a name is never read as a format
  UpdateRateTable t;
  RingFiles f(t);
  RingFileConfig c;
  // A name of ".." is refused at configure time, and so is a keep of zero minutes.
  c.name = u"..";
  EXPECT_EQ(f.configure(c), E_INVALIDARG);
  c.name = u"Line1";
  c.keep_minutes = 0;
  EXPECT_EQ(f.configure(c), E_INVALIDARG);
}

TEST_F(RingFilesTest, CreatesMapsAndClosesOneFilePerRate) {
  checkout(5);
  checkout(2, 250000);
  ASSERT_EQ(files.create_all(), S_OK);

  // Five indexes at 1 s give 15 slots, 1800 records and 208548 bytes. The used count is the five
  // checked out, and a new ring has nothing filled and an oldest index of -1.
  tbt::Ring r = ring();
  EXPECT_EQ(r.slots(), 15);
  EXPECT_EQ(r.records(), 1800);
  EXPECT_EQ(r.used_slots(), 5);
  EXPECT_EQ(r.size(), 208548u);
  EXPECT_EQ(r.filled(), 0);
  EXPECT_EQ(r.oldest(), -1);
  EXPECT_EQ(r.name(), kName);
  EXPECT_EQ(fs::file_size(tbt_path()), 208548u);
  EXPECT_EQ(ring(250000).records(), 7200);
  EXPECT_TRUE(fs::exists(tbt_path(250000)));

  // Readers find the mapping by its name while the file is open.
  HANDLE m = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Line1%1000");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(zq::mapping_size(m), 208548u);
  CloseHandle(m);

  // Starting again while trending: the used count follows the table.
  ASSERT_EQ(table.check_in(kRate, 2), S_OK);
  ASSERT_EQ(files.create_all(), S_OK);
  EXPECT_EQ(ring().used_slots(), 4);

  // Closing unmaps every rate. Afterwards view_of fails and the named mapping can no longer be
  // opened.
  files.close_all();
  uint8_t* v = nullptr;
  EXPECT_EQ(files.view_of(kRate, &v, nullptr), E_FAIL);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Line1%1000"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(RingFilesTest, MappedRingTooSmallForNewIndexes) {
  checkout(5);
  ASSERT_EQ(files.create_all(), S_OK);
  int32_t i = 40;  // highest index 40 needs 51 slots; the ring has 15
  ASSERT_EQ(table.check_out(kRate, &i), S_OK);
  // The ring is already mapped with 15 slots, and the table now needs more. create_all reports the
  // shortfall with a code instead of succeeding.
  EXPECT_EQ(files.create_all(), ZQ_E_TRENDBUFFERTOOSMALL);
}

// Each case leaves a bad TBT beside an earlier .OLD. create_all must move the bad file to the next
// free name (~2), leave the .OLD byte for byte, report the new path once, and map a fresh
// 208548-byte ring.
TEST_F(RingFilesTest, UnusableFilesAreSetAsideNeverOverwritten) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
  } cases[] = {
      {"foreign file", [] { return std::vector<uint8_t>(20000, 'x'); }},
      {"shorter than a header", [] { return std::vector<uint8_t>(100, 1); }},
      {"empty", [] { return std::vector<uint8_t>(); }},
      {"another rate", [] { return ring_image(15, 1800, 2000000); }},
      {"another keep-minutes value", [] { return ring_image(15, 1800, kRate, 60); }},
      {"fewer slots than needed", [] { return ring_image(12, 1800); }},
      {"fewer records than needed", [] { return ring_image(15, 1700); }},
      {"longer than its header geometry",
       [] {
         auto b = ring_image(15, 1800);
         // Ten bytes more than file_size(15, 1800), so the real size and the header geometry
         // disagree.
         b.resize(b.size() + 10, 0);
         return b;
       }},
      {"header geometry beyond its real size",
       [] {
         auto b = ring_image(15, 1800);
         // Cutting 102 bytes removes one 15-slot record, so the header claims more records than
         // the file holds.
         b.erase(b.end() - 102, b.end());
         return b;
       }},
      {"ring counters outside the geometry",
       [] {
         auto b = ring_image(15, 1800);
         // An oldest index of 5000 lies beyond the 1800 records of the geometry.
         zq::bytes::store<int32_t>(b, tbt::hdr::kOldest, 5000);
         return b;
       }},
      // In range, but counting records that were never written (ten were).
      {"records filled beyond those written",
       [] {
         auto b = ring_image(15, 1800);
         // Fifty is within the 1800 records, but only ten carry times, so only a check against the
         // written records catches it.
         zq::bytes::store<int32_t>(b, tbt::hdr::kFilled, 50);
         return b;
       }},
      {"oldest index beyond those written",
       [] {
         auto b = ring_image(15, 1800);
         zq::bytes::store<int32_t>(b, tbt::hdr::kOldest, 20);
         return b;
       }},
      {"record times that do not rise",
       [] {
         auto b = ring_image(15, 1800);
         tbt::Ring r;
         EXPECT_EQ(tbt::Ring::attach(b.data(), b.size(), &r), tbt::Fault::none);
         double t = 0;
         // Record 5 takes record 2's time, so the times stop rising between records 4 and 5.
         r.record_time(2, &t);
         r.set_record_time(5, t);
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table and RingFiles per case, so hooks, mappings and checked-out indexes don't carry
    // over between cases.
    UpdateRateTable t;
    RingFiles f(t);
    RingFileConfig cfg;
    cfg.name = kName;
    ASSERT_EQ(f.configure(cfg), S_OK);
    std::vector<std::u16string> reported;
    RingHooks hooks;
    hooks.set_aside = [&](int32_t rate, const std::u16string& path, std::string_view reason) {
      EXPECT_EQ(rate, kRate);
      EXPECT_FALSE(reason.empty());
      reported.push_back(path);
    };
    f.set_hooks(hooks);
    // Five indexes need the 15 slots the image has by default, so only what the case changes makes
    // the file unusable.
    for (int k = 0; k < 5; ++k) {
      int32_t i = -1;
      t.check_out(kRate, &i);
    }
    write_file(old_path(), {1, 2, 3});  // an earlier set-aside file stays as it is
    const std::vector<uint8_t> original = c.make();
    write_file(tbt_path(), original);

    ASSERT_EQ(f.create_all(), S_OK);
    EXPECT_EQ(read_file(old_path()), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(read_file(old_path(kRate, 2)), original);
    EXPECT_EQ(reported, (std::vector<std::u16string>{set_aside_path(kFolder, kName, kRate, 2)}));
    EXPECT_EQ(fs::file_size(tbt_path()), 208548u);
    uint8_t* v = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(f.view_of(kRate, &v, &size), S_OK);
    tbt::RingView r;
    ASSERT_EQ(tbt::RingView::attach(v, size, &r), tbt::Fault::none);
    EXPECT_EQ(r.filled(), 0);
    EXPECT_EQ(r.slots(), 15);
    // Unmapping before the removals lets the files go, so the next case starts with no ring and no
    // .OLD.
    f.close_all();
    fs::remove(old_path());
    fs::remove(old_path(kRate, 2));
    fs::remove(tbt_path());
  }
}

TEST_F(RingFilesTest, EverySetAsideTakesTheNextFreeName) {
  checkout(5);
  std::vector<std::u16string> reported;
  RingHooks hooks;
  hooks.set_aside = [&](int32_t, const std::u16string& path, std::string_view) { reported.push_back(path); };
  files.set_hooks(hooks);
  // A name taken by something that is no file is passed over as well.
  fs::create_directories(old_path(kRate, 2));
  for (int32_t round = 0; round < 3; ++round) {
    // A foreign rate makes every round's file unusable. Each round overwrites the fresh ring that
    // the previous round's close_all left behind.
    write_file(tbt_path(), ring_image(15, 1800, 2000000 + 1000 * round));  // another rate each time
    ASSERT_EQ(files.create_all(), S_OK);
    files.close_all();
  }
  EXPECT_EQ(reported, (std::vector<std::u16string>{set_aside_path(kFolder, kName, kRate, 1),
                                                   set_aside_path(kFolder, kName, kRate, 3),
                                                   set_aside_path(kFolder, kName, kRate, 4)}));
  for (int n : {1, 3, 4}) {
    tbt::RingView r;
    const std::vector<uint8_t> b = read_file(old_path(kRate, n));
    ASSERT_EQ(tbt::RingView::attach(b.data(), b.size(), &r), tbt::Fault::none) << n;
    // Round 0 went to .OLD at 2000000 µs. With ~2 taken, round 1 went to ~3 at 2001000 and round 2
    // to ~4 at 2002000, hence n − 2.
    EXPECT_EQ(r.rate_us(), 2000000 + 1000 * (n == 1 ? 0 : n - 2)) << n;
  }
}

TEST_F(RingFilesTest, InconsistentWithTheGroupsIsSetAside) {
  checkout(5);
  const auto original = ring_image(15, 1800);
  write_file(tbt_path(), original);
  int calls = 0;
  // The first hook is given each existing file's rate and view before reuse. Returning E_FAIL for
  // the old image, recognised by OldItem, has it set aside to .OLD and replaced by an empty ring.
  files.set_hooks(RingHooks{[&](int32_t rate, uint8_t* view, uint64_t size) {
                              ++calls;
                              EXPECT_EQ(rate, kRate);
                              tbt::RingView r;
                              EXPECT_EQ(tbt::RingView::attach(view, size, &r), tbt::Fault::none);
                              return r.name_slot(0) == u"OldItem" ? E_FAIL : S_OK;
                            },
                            nullptr, nullptr, nullptr});
  ASSERT_EQ(files.create_all(), S_OK);
  EXPECT_EQ(calls, 1);  // the new file is not checked
  EXPECT_EQ(read_file(old_path()), original);
  EXPECT_EQ(ring().filled(), 0);
}

TEST_F(RingFilesTest, SetAsideThatCannotBeRenamed) {
  checkout(5);
  // The foreign rate forces a set-aside. The open handle below lacks delete sharing, so the rename
  // fails.
  const auto original = ring_image(15, 1800, 2000000);
  write_file(tbt_path(), original);
  // A reader that holds the file without delete sharing.
  HANDLE reader =
      CreateFileW(ring_file_path(kFolder, kName, kRate).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The rename's failure is the result. The file stays unchanged, no .OLD appears and no view is
  // mapped.
  EXPECT_EQ(files.create_all(), ZQ_E_RENAMETRENDFILE);
  CloseHandle(reader);
  EXPECT_EQ(read_file(tbt_path()), original);
  EXPECT_FALSE(fs::exists(old_path()));
  uint8_t* v = nullptr;
  EXPECT_EQ(files.view_of(kRate, &v, nullptr), E_FAIL);
}

// A run that ended while one trend group had begun the next record in the
// oldest slot of its full ring (the others of its rate not yet there): the
// ring is taken up again with every complete record, not set aside.
TEST_F(RingFilesTest, FullRingWithARecordBegunInItsOldestSlotIsReused) {
  checkout(5);
  // A full image of 1800 records whose newest is 5000 ms old. The record begun below in the next
  // write index, the oldest slot, is never committed.
  std::vector<uint8_t> b = ring_image(15, 1800, kRate, 30, 1800, 5000.0);
  {
    tbt::Ring r;
    ASSERT_EQ(tbt::Ring::attach(b.data(), b.size(), &r), tbt::Fault::none);
    double newest = 0;
    ASSERT_TRUE(r.record_time(r.newest_index(), &newest));
    r.begin_record(r.next_write_index(), newest + 1000.0);
  }
  write_file(tbt_path(), b);
  ASSERT_EQ(files.create_all(), S_OK);
  EXPECT_FALSE(fs::exists(old_path()));
  tbt::Ring r = ring();
  // Filled stays 1800, while the readable counters give 1799, leaving out the slot whose record
  // was begun but not finished.
  EXPECT_EQ(r.filled(), 1800);
  EXPECT_EQ(r.readable_counters().filled, 1799);
}

TEST_F(RingFilesTest, ValidLargerFileIsReusedWithItsOwnGeometry) {
  checkout(5);
  // A ring of 40 slots and 2500 records is larger than the 15 slots and 1800 records needed. It is
  // valid and 5 s old, so it is reused with its own geometry and size.
  write_file(tbt_path(), ring_image(40, 2500, kRate, 30, 120, 5000.0));
  ASSERT_EQ(files.create_all(), S_OK);
  tbt::Ring r = ring();
  EXPECT_EQ(r.slots(), 40);
  EXPECT_EQ(r.records(), 2500);
  EXPECT_EQ(r.size(), tbt::file_size(40, 2500));
  EXPECT_EQ(fs::file_size(tbt_path()), tbt::file_size(40, 2500));
  // Young enough: the records stay, the slot texts are cleared, the used count is the table's.
  EXPECT_EQ(r.filled(), 120);
  EXPECT_EQ(r.newest_index(), 119);
  EXPECT_EQ(r.name_slot(0), u"");
  EXPECT_EQ(r.alias_slot(0), u"");
  // The used count comes from the table's five, not from the header.
  EXPECT_EQ(r.used_slots(), 5);
  tbt::Entry e;
  ASSERT_TRUE(r.entry(119, 0, &e));
  EXPECT_EQ(e.as_int(), 119);
  EXPECT_FALSE(fs::exists(old_path()));
}

TEST_F(RingFilesTest, AHeadersMarkThatNoSetterTakesIsNotAdopted) {
  checkout(5);
  RingFileConfig cfg = files.config();
  // The configured limit becomes 0.25 × 30 min = 450000 ms, so the minute-old images below stay
  // young.
  cfg.persistence_mark = 0.25f;
  ASSERT_EQ(files.configure(cfg), S_OK);
  for (float bad : {-1.5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    auto image = ring_image(15, 1800, kRate, 30, 10, 60000.0);
    // A negative, infinite or NaN limit in the header must be ignored, leaving the configured 0.25
    // in both the config and the mapped ring.
    zq::bytes::store<float>(image, tbt::hdr::kPersistenceMark, bad);
    write_file(tbt_path(), image);
    ASSERT_EQ(files.create_all(), S_OK);
    EXPECT_EQ(files.config().persistence_mark, 0.25f);
    EXPECT_EQ(ring().persistence_mark(), 0.25f);
    EXPECT_EQ(ring().filled(), 10);  // a minute old: the records stay
    files.close_all();
    // Configures again so each round starts from the same settings. The return value is not
    // checked here.
    files.configure(cfg);
  }
}

TEST_F(RingFilesTest, RingOlderThanThePersistenceMarkStartsAfresh) {
  struct Case {
    const char* what;
    int32_t keep;
    int32_t slots, records, filled;
    double age_ms;
    bool kept;
  } cases[] = {
      {"younger than the mark", 30, 15, 1800, 50, 899000.0, true},
      {"at the mark", 30, 15, 1800, 50, 900000.0, false},
      {"older, larger ring keeps its geometry", 30, 40, 2500, 50, 2e6, false},
      {"keep 1 minute: floored record count kept", 1, 15, 100, 20, 31000.0, false},
      {"no record yet", 30, 15, 1800, 0, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRateTable t;
    RingFiles f(t);
    RingFileConfig cfg;
    cfg.name = kName;
    cfg.keep_minutes = c.keep;
    ASSERT_EQ(f.configure(cfg), S_OK);
    for (int k = 0; k < 5; ++k) {
      int32_t i = -1;
      t.check_out(kRate, &i);
    }
    write_file(tbt_path(), ring_image(c.slots, c.records, kRate, c.keep, c.filled, c.age_ms));
    ASSERT_EQ(f.create_all(), S_OK);
    uint8_t* v = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(f.view_of(kRate, &v, &size), S_OK);
    tbt::RingView r;
    ASSERT_EQ(tbt::RingView::attach(v, size, &r), tbt::Fault::none) << "geometry kept valid";
    EXPECT_EQ(r.slots(), c.slots);
    EXPECT_EQ(r.records(), c.records);
    // A kept ring keeps its records, with oldest 0 and a first time. A fresh one keeps only the
    // geometry, with filled 0, oldest -1 and a first time of 0.
    EXPECT_EQ(r.filled(), c.kept ? c.filled : 0);
    EXPECT_EQ(r.oldest(), c.kept ? 0 : -1);
    EXPECT_EQ(r.first_time_ms() == 0.0, !c.kept);
    f.close_all();
    fs::remove(tbt_path());
  }
}

TEST_F(RingFilesTest, DiskFullGives112AndLeavesNoFile) {
  checkout(5);
  // ZQ_FAKE_FREE_MB gives the free space in MB that the code under test sees. Zero makes even the
  // 208548-byte ring fail with ERROR_DISK_FULL, 112, passed through as the HRESULT.
  setenv("ZQ_FAKE_FREE_MB", "0", 1);
  EXPECT_EQ(files.create_all(), HRESULT(ERROR_DISK_FULL));
  unsetenv("ZQ_FAKE_FREE_MB");
  EXPECT_FALSE(fs::exists(tbt_path()));
  // The disk-full hook is called once with the same code, and no partial file is left behind.
  ASSERT_EQ(disk_full_logged.size(), 1u);
  EXPECT_EQ(disk_full_logged[0], DWORD(ERROR_DISK_FULL));
  // Another rate opened before the failure is closed too.
  UpdateRateTable t;
  RingFiles f(t);
  RingFileConfig cfg;
  cfg.name = kName;
  ASSERT_EQ(f.configure(cfg), S_OK);
  int32_t i = -1;
  t.check_out(kRate, &i);
  i = -1;
  t.check_out(1000, &i);  // 1800000 records: about 31 MB
  // Five MB holds the 1 s ring but not the 1000 µs one. Afterwards the 1 s file is on disk but no
  // longer mapped, and the larger file was never created.
  setenv("ZQ_FAKE_FREE_MB", "5", 1);
  EXPECT_EQ(f.create_all(), HRESULT(ERROR_DISK_FULL));
  unsetenv("ZQ_FAKE_FREE_MB");
  uint8_t* v = nullptr;
  EXPECT_EQ(f.view_of(kRate, &v, nullptr), E_FAIL);
  EXPECT_TRUE(fs::exists(tbt_path()));
  EXPECT_FALSE(fs::exists(tbt_path(1000)));
}

TEST_F(RingFilesTest, SizeLimitAndDeletion) {
  checkout(5);
  RingFileConfig cfg = files.config();
  // A million minutes at one record per second is 6e7 records, over the size limit, so nothing is
  // written.
  cfg.keep_minutes = 1000000;
  ASSERT_EQ(files.configure(cfg), S_OK);
  EXPECT_EQ(files.create_all(), ZQ_E_FILESIZELIMIT);
  EXPECT_FALSE(fs::exists(tbt_path()));
  cfg.keep_minutes = 30;
  ASSERT_EQ(files.configure(cfg), S_OK);

  ASSERT_EQ(files.create_all(), S_OK);
  // With rings mapped the delete is refused with ZQ_E_TRENDINGRUNNING and the file stays.
  EXPECT_EQ(files.delete_all(true), ZQ_E_TRENDINGRUNNING);
  EXPECT_TRUE(fs::exists(tbt_path()));
  files.close_all();
  // Rate 7000 has no table entry, so delete_all leaves its file: only the rates in the table are
  // deleted.
  write_file(linux_path(ring_file_path(kFolder, kName, 7000)), {1});  // no entry of that rate: kept
  EXPECT_EQ(files.delete_all(false), S_OK);
  EXPECT_FALSE(fs::exists(tbt_path()));
  EXPECT_TRUE(fs::exists(linux_path(ring_file_path(kFolder, kName, 7000))));
  EXPECT_EQ(files.delete_all(false), S_OK);  // nothing left to delete
}

// A ring that someone holds open cannot be deleted: the delete says so, and
// the ring the client asked to go is never reused by a later start.
TEST_F(RingFilesTest, AFailedDeleteIsReportedAndTheRingIsNeverReused) {
  checkout(5);
  checkout(5, 250000);
  // Ten young records would otherwise be reused, so an empty ring later shows that the failed
  // delete was carried out before reuse.
  write_file(tbt_path(), ring_image(15, 1800));  // ten young records: a start would keep them
  HANDLE reader =
      CreateFileW(ring_file_path(kFolder, kName, kRate).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  write_file(tbt_path(250000), {1});

  // The held file's sharing violation is returned as the result. The file at 250000 µs is still
  // deleted.
  EXPECT_EQ(files.delete_all(false), HRESULT(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(fs::exists(tbt_path()));
  EXPECT_FALSE(fs::exists(tbt_path(250000)));  // the other rate is deleted all the same
  // Still held: the start fails with the delete's code and maps nothing.
  EXPECT_EQ(files.create_all(), HRESULT(ERROR_SHARING_VIOLATION));
  uint8_t* v = nullptr;
  EXPECT_EQ(files.view_of(250000, &v, nullptr), E_FAIL);
  EXPECT_TRUE(fs::exists(tbt_path()));

  // Released: the start deletes it first and trends into a fresh ring.
  CloseHandle(reader);
  ASSERT_EQ(files.create_all(), S_OK);
  // Filled 0 and an empty slot 0 show a new ring, not the ten records and OldItem that a reuse
  // would have kept.
  EXPECT_EQ(ring().filled(), 0);
  EXPECT_EQ(ring().name_slot(0), u"");
  files.close_all();
  // Once gone, the file is reused again as any other.
  write_file(tbt_path(), ring_image(15, 1800));
  ASSERT_EQ(files.create_all(), S_OK);
  // With the pending delete done, a new image is reused like any other and keeps its ten records.
  EXPECT_EQ(ring().filled(), 10);
}
