// The ring file format module: geometry, ring order, validation, index
// checks, slot texts and the spin lock.
#include "formats/tbt_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sync/clock.h"

using namespace zq::tbt;
using zq::bytes::load;
using zq::bytes::store;

namespace {

// A ring image in memory, initialised as the control system does.
struct Image {
  std::vector<uint8_t> bytes;
  Ring ring;
  Image(int32_t slots, int32_t records, int32_t used = 0, int32_t rate = 1000000) {
    bytes.assign(file_size(slots, records), 0);
    const InitParams p{u"Line1", 30, 0.5f, records, slots, used, rate};
    EXPECT_EQ(Ring::initialize(bytes.data(), bytes.size(), p, &ring), Fault::none);
  }
};

}  // namespace

TEST(TbtFormat, Geometry) {
  struct Case {
    int32_t s, r;
    uint64_t rec, rec0, size;
  } cases[] = {
      {12, 100, 84, 21876, 30276},
      {15, 1800, 102, 24948, 208548},
      {1, 1, 18, 10612, 10630},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_size(c.s), c.rec);
    EXPECT_EQ(record0_offset(c.s), c.rec0);
    EXPECT_EQ(file_size(c.s, c.r), c.size);
  }
  // The alias texts of the last two slots lie over the first record.
  EXPECT_EQ(alias_slot_offset(12, 9) + kSlotTextBytes, record0_offset(12));
  EXPECT_EQ(alias_slot_offset(12, 10), record0_offset(12));
  EXPECT_EQ(name_slot_offset(11) + kSlotTextBytes + kAliasAreaGap, alias_slot_offset(12, 0));
  EXPECT_TRUE(index_usable(12, 9));
  EXPECT_FALSE(index_usable(12, 10));
  EXPECT_FALSE(index_usable(12, 11));
  EXPECT_FALSE(index_usable(12, -1));
}

TEST(TbtFormat, RingOrderArithmetic) {
  // Full ring, oldest 37: newest 36; the next record replaces 37 and moves the oldest to 38.
  Counters full{100, 37};
  EXPECT_EQ(newest_index(full, 100), 36);
  EXPECT_EQ(next_write_index(full, 100), 37);
  EXPECT_EQ(after_write(full, 100, 1).oldest, 38);
  EXPECT_EQ(after_write(full, 100, 1).filled, 100);
  EXPECT_EQ(index_at_age(full, 100, 0), 37);
  EXPECT_EQ(index_at_age(full, 100, 99), 36);
  EXPECT_EQ(index_at_age(full, 100, 100), -1);

  // Empty ring.
  Counters empty{0, -1};
  EXPECT_EQ(newest_index(empty, 100), -1);
  EXPECT_EQ(next_write_index(empty, 100), 0);
  EXPECT_EQ(index_at_age(empty, 100, 0), -1);
  Counters first = after_write(empty, 100, 1);
  EXPECT_EQ(first.filled, 1);
  EXPECT_EQ(first.oldest, 0);

  // Filling up and wrapping; a jump of more than R records.
  Counters c = after_write(empty, 100, 99);
  EXPECT_EQ(c.filled, 99);
  EXPECT_EQ(c.oldest, 0);
  c = after_write(c, 100, 3);
  EXPECT_EQ(c.filled, 100);
  EXPECT_EQ(c.oldest, 2);
  c = after_write(c, 100, 250);
  EXPECT_EQ(c.oldest, 52);
  EXPECT_EQ(grid_index(352, 100), newest_index(c, 100) + 1);
}

TEST(TbtFormat, RecordsWrapOnTheGridAndCopyOutInOrder) {
  Image im(12, 100, 3);
  const Ring& r = im.ring;
  const double t0 = 1.7e12;
  for (int64_t n = 0; n < 250; ++n) {
    const int32_t idx = r.next_write_index();
    ASSERT_EQ(idx, grid_index(n, 100));
    ASSERT_TRUE(r.begin_record(idx, t0 + 1000.0 * n));
    int32_t cd = -1;
    r.countdown(idx, &cd);
    EXPECT_EQ(cd, 3);
    for (int32_t s = 0; s < 3; ++s)
      ASSERT_TRUE(r.store_entry(idx, s, Entry::of_float(kTypeFloat, kStatusGood, float(n))));
    r.countdown(idx, &cd);
    EXPECT_EQ(cd, 0);
    r.commit_records(1);
  }
  EXPECT_EQ(r.filled(), 100);
  EXPECT_EQ(r.oldest(), 50);
  EXPECT_EQ(r.newest_index(), 49);

  std::vector<uint8_t> out(100 * r.record_size());
  ASSERT_EQ(r.copy_in_order(0, 100, out), 100);
  for (int k = 0; k < 100; ++k) {
    double t = 0;
    ASSERT_TRUE(load(std::span<const uint8_t>(out), k * r.record_size() + rec::kTime, &t));
    EXPECT_EQ(t, t0 + 1000.0 * (150 + k));
  }
  Entry e;
  ASSERT_TRUE(r.entry(r.newest_index(), 2, &e));
  EXPECT_EQ(e.as_float(), 249.0f);
  // A short destination takes whole records only.
  std::vector<uint8_t> small(2 * r.record_size() + 5);
  EXPECT_EQ(r.copy_in_order(98, 10, small), 2);
}

TEST(TbtFormat, RecordViewsStoreEntriesAtTheirPlaceOnly) {
  // S = 12, R = 100: an entry is 6 bytes at 12 + 6 x slot of its record;
  // storing one changes exactly those bytes of the image.
  struct Case {
    int32_t index, slot;
    bool stored;
  } cases[] = {{0, 0, true},   {0, 11, true},  {99, 5, true},   {37, 11, true},
               {0, 12, false}, {0, -1, false}, {100, 0, false}, {-1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "record " << c.index << " slot " << c.slot);
    Image im(12, 100);
    std::fill(im.bytes.begin() + ptrdiff_t(im.ring.record0_offset()), im.bytes.end(), 0xA5);
    const std::vector<uint8_t> before = im.bytes;
    const RecordRef r = im.ring.record_mut(c.index);
    EXPECT_EQ(r.valid(), c.index >= 0 && c.index < 100);
    EXPECT_EQ(r.set_entry(c.slot, 3, kStatusMissing, 0x11223344u), c.stored);
    const size_t at = size_t(im.ring.record0_offset() + uint64_t(c.index) * im.ring.record_size() + rec::kEntries +
                             6 * uint64_t(c.slot));
    for (size_t i = 0; i < im.bytes.size(); ++i) {
      const bool inside = c.stored && i >= at && i < at + kEntrySize;
      if (!inside) {
        ASSERT_EQ(im.bytes[i], before[i]) << "byte " << i;
      }
    }
    if (!c.stored) continue;
    EXPECT_EQ(im.bytes[at + ent::kType], 3);
    EXPECT_EQ(im.bytes[at + ent::kStatus], kStatusMissing);
    uint32_t raw = 0;
    ASSERT_TRUE(load(std::span<const uint8_t>(im.bytes), at + ent::kValue, &raw));
    EXPECT_EQ(raw, 0x11223344u);
    // Read back through the read-only view of the same record.
    Entry e;
    ASSERT_TRUE(im.ring.record(c.index).entry(c.slot, &e));
    EXPECT_EQ(e.type, 3);
    EXPECT_EQ(e.status, kStatusMissing);
    EXPECT_EQ(e.raw, 0x11223344u);
    EXPECT_EQ(im.ring.record(c.index).entry_raw(c.slot), 0x11223344u);
  }
}

TEST(TbtFormat, RunOfEntriesWritesWhatSingleStoresWrite) {
  // S = 12: a run stored at once leaves the same image as the entries stored
  // one by one, slots outside the record (negative, S, far beyond) included.
  const std::vector<std::vector<int32_t>> runs = {
      {0, 1, 2, 3}, {11, 0, 5}, {3, 12, 4}, {-1, 2, 99, 11}, {INT32_MIN, INT32_MAX, 7}, {6, 6, 6}, {}};
  for (const auto& slots : runs) {
    SCOPED_TRACE(testing::Message() << "run of " << slots.size());
    std::vector<uint8_t> values(4 * slots.size());
    for (size_t i = 0; i < values.size(); ++i) values[i] = uint8_t(0x30 + i);
    Image one(12, 100), run(12, 100);
    for (Image* im : {&one, &run})
      std::fill(im->bytes.begin() + ptrdiff_t(im->ring.record0_offset()), im->bytes.end(), 0xA5);
    const RecordRef r1 = one.ring.record_mut(99), r2 = run.ring.record_mut(99);
    for (size_t k = 0; k < slots.size(); ++k) {
      uint32_t v = 0;
      std::memcpy(&v, values.data() + 4 * k, 4);
      r1.set_entry(slots[k], 9, kStatusGood, v);
    }
    r2.set_entries(
        slots.size(), [&](size_t k) { return slots[k]; }, 9, kStatusGood, values.data());
    EXPECT_EQ(one.bytes, run.bytes);
  }
  // An invalid record takes nothing.
  const uint8_t v[4] = {1, 2, 3, 4};
  RecordRef().set_entries(
      1, [](size_t) { return 0; }, 9, kStatusGood, v);
}

TEST(TbtFormat, RunOfFollowingSlotsWritesWhatSingleStoresWrite) {
  // S = 12, the last record (its last slot ends the file): a run of slots
  // first .. first + count - 1 leaves the image of single stores, the entries
  // on either side untouched; a run reaching past the record writes nothing.
  struct Case {
    size_t first, count;
    bool fits;
  };
  for (const Case c :
       {Case{0, 1, true}, Case{0, 12, true}, Case{3, 4, true}, Case{11, 1, true}, Case{5, 7, true}, Case{5, 8, false},
        Case{12, 1, false}, Case{0, 13, false}, Case{4, 0, false}, Case{1, SIZE_MAX, false}}) {
    SCOPED_TRACE(testing::Message() << "slots " << c.first << " + " << c.count);
    const size_t n = c.fits ? c.count : 3;
    std::vector<uint8_t> values(4 * n);
    for (size_t i = 0; i < values.size(); ++i) values[i] = uint8_t(0x30 + i);
    Image one(12, 100), run(12, 100);
    for (Image* im : {&one, &run})
      std::fill(im->bytes.begin() + ptrdiff_t(im->ring.record0_offset()), im->bytes.end(), 0xA5);
    const RecordRef r1 = one.ring.record_mut(99), r2 = run.ring.record_mut(99);
    if (c.fits) {
      for (size_t k = 0; k < c.count; ++k) {
        uint32_t v = 0;
        std::memcpy(&v, values.data() + 4 * k, 4);
        r1.set_entry(int32_t(c.first + k), 9, kStatusGood, v);
      }
    }
    EXPECT_EQ(r2.set_entry_run(c.first, c.count, 9, kStatusGood, values.data()), c.fits);
    EXPECT_EQ(one.bytes, run.bytes);
  }
}

TEST(TbtFormat, IndexesAreRangeChecked) {
  Image im(12, 100);
  const Ring& r = im.ring;
  Entry e;
  EXPECT_FALSE(r.entry(100, 0, &e));
  EXPECT_FALSE(r.entry(-1, 0, &e));
  EXPECT_FALSE(r.entry(0, 12, &e));
  EXPECT_FALSE(r.set_entry(0, -1, e));
  EXPECT_FALSE(r.begin_record(100, 1.0));
  EXPECT_TRUE(r.record_bytes(100).empty());
  EXPECT_FALSE(r.set_counters(Counters{101, 0}));
  EXPECT_FALSE(r.set_counters(Counters{5, 100}));

  // The last two slots never take texts: record 0 stays untouched.
  ASSERT_TRUE(r.set_countdown(0, 7));
  EXPECT_FALSE(r.set_alias_slot(10, u"alias"));
  EXPECT_FALSE(r.set_alias_slot(11, u"alias"));
  EXPECT_FALSE(r.set_name_slot(10, u"name"));
  int32_t cd = 0;
  r.countdown(0, &cd);
  EXPECT_EQ(cd, 7);
  // A text must leave room for its terminator.
  EXPECT_FALSE(r.set_name_slot(0, std::u16string(256, u'x')));
  EXPECT_TRUE(r.set_name_slot(0, std::u16string(255, u'x')));
  EXPECT_EQ(r.name_slot(0).size(), 255u);
}

TEST(TbtFormat, SlotTexts) {
  Image im(12, 100);
  const Ring& r = im.ring;
  ASSERT_TRUE(r.set_name_slot(0, u"Tank.Level"));
  ASSERT_TRUE(r.set_alias_slot(0, u"Level"));
  ASSERT_TRUE(r.set_name_slot(1, u" blank"));
  ASSERT_TRUE(r.set_name_slot(9, u"Last"));
  ASSERT_TRUE(r.set_alias_slot(9, u"LastAlias"));
  EXPECT_EQ(r.name_slot(0), u"Tank.Level");
  EXPECT_EQ(r.alias_slot(0), u"Level");
  EXPECT_TRUE(r.slot_in_use(0));
  EXPECT_FALSE(r.slot_in_use(1));  // starts with a blank
  EXPECT_FALSE(r.slot_in_use(2));  // all zeros
  EXPECT_EQ(r.alias_slot(9), u"LastAlias");

  // Clearing the texts never touches the record area.
  ASSERT_TRUE(r.begin_record(0, 123.0));
  const std::vector<uint8_t> records(im.bytes.begin() + r.record0_offset(), im.bytes.end());
  r.clear_slot_texts();
  EXPECT_EQ(r.name_slot(0), u"");
  EXPECT_EQ(r.alias_slot(9), u"");
  EXPECT_TRUE(std::equal(records.begin(), records.end(), im.bytes.begin() + r.record0_offset()));
  ASSERT_TRUE(r.set_name_slot(3, u"x"));
  ASSERT_TRUE(r.clear_slot(3));
  EXPECT_EQ(r.name_slot(3), u"");
}

TEST(TbtFormat, InitializeWritesTheHeader) {
  Image im(15, 1800, 5, 1000000);
  const Ring& r = im.ring;
  EXPECT_EQ(r.magic(), kMagic);
  EXPECT_EQ(r.version(), 1u);
  EXPECT_EQ(r.name(), u"Line1");
  EXPECT_EQ(r.records(), 1800);
  EXPECT_EQ(r.slots(), 15);
  EXPECT_EQ(r.used_slots(), 5);
  EXPECT_EQ(r.rate_us(), 1000000);
  EXPECT_EQ(r.filled(), 0);
  EXPECT_EQ(r.oldest(), -1);
  EXPECT_EQ(r.first_time_ms(), 0.0);
  EXPECT_EQ(r.keep_minutes(), 30);
  EXPECT_EQ(r.persistence_mark(), 0.5f);
  EXPECT_EQ(r.period_ms(), 1000.0f);
  EXPECT_EQ(r.corrected_period_ms(), 1000.0f);
  EXPECT_EQ(r.file_size_field(), 208548u);
  int32_t rec0 = 0;
  load(std::span<const uint8_t>(im.bytes), hdr::kRecord0, &rec0);
  EXPECT_EQ(rec0, 24948);

  // A long name keeps 80 units; parameters that do not describe the view are refused.
  std::vector<uint8_t> b(file_size(12, 100));
  Ring r2;
  const std::u16string longname(100, u'n');
  EXPECT_EQ(Ring::initialize(b.data(), b.size(), InitParams{longname, 30, 0.5f, 100, 12, 0, 1000}, &r2), Fault::none);
  EXPECT_EQ(r2.name().size(), 80u);
  EXPECT_EQ(Ring::initialize(b.data(), b.size() - 1, InitParams{u"x", 30, 0.5f, 100, 12, 0, 1000}, &r2),
            Fault::size_mismatch);
  EXPECT_EQ(Ring::initialize(b.data(), b.size(), InitParams{u"x", 30, 0.5f, 100, 12, 0, 999}, &r2), Fault::bad_rate);
  EXPECT_EQ(Ring::initialize(b.data(), b.size(), InitParams{u"x", 30, 0.5f, 100, 12, 13, 1000}, &r2),
            Fault::bad_counts);
}

TEST(TbtFormat, ValidationAgainstTheRealSize) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int size_delta;
    Fault want;
  } cases[] = {
      {"valid", [](auto&) {}, 0, Fault::none},
      {"one byte longer than its geometry", [](auto&) {}, 1, Fault::size_mismatch},
      {"one byte shorter", [](auto&) {}, -1, Fault::size_mismatch},
      {"magic", [](auto& b) { store<uint32_t>(b, hdr::kMagic, 0x12345678); }, 0, Fault::bad_magic},
      {"version", [](auto& b) { store<uint32_t>(b, hdr::kVersion, 2); }, 0, Fault::bad_version},
      {"size field", [](auto& b) { store<uint32_t>(b, hdr::kFileSize, 30000); }, 0, Fault::size_mismatch},
      {"more records than the file holds", [](auto& b) { store<int32_t>(b, hdr::kRecords, 101); }, 0,
       Fault::size_mismatch},
      {"no slots", [](auto& b) { store<int32_t>(b, hdr::kSlots, 0); }, 0, Fault::bad_geometry},
      {"huge slots", [](auto& b) { store<int32_t>(b, hdr::kSlots, 0x7FFFFFFF); }, 0, Fault::bad_geometry},
      {"negative records", [](auto& b) { store<int32_t>(b, hdr::kRecords, -100); }, 0, Fault::bad_geometry},
      {"record offset", [](auto& b) { store<int32_t>(b, hdr::kRecord0, 9588); }, 0, Fault::bad_offset},
      {"rate below 1000 us", [](auto& b) { store<int32_t>(b, hdr::kRateUs, 999); }, 0, Fault::bad_rate},
      {"filled beyond R", [](auto& b) { store<int32_t>(b, hdr::kFilled, 101); }, 0, Fault::bad_counts},
      {"oldest beyond R",
       [](auto& b) {
         store<int32_t>(b, hdr::kFilled, 5);
         store<int32_t>(b, hdr::kOldest, 100);
       },
       0, Fault::bad_counts},
      {"filled without oldest", [](auto& b) { store<int32_t>(b, hdr::kFilled, 5); }, 0, Fault::bad_counts},
      {"used beyond S", [](auto& b) { store<int32_t>(b, hdr::kUsedSlots, 13); }, 0, Fault::bad_counts},
  };
  for (const auto& c : cases) {
    Image im(12, 100);
    c.spoil(im.bytes);
    im.bytes.resize(im.bytes.size() + c.size_delta);
    EXPECT_EQ(validate_header(im.bytes, im.bytes.size()), c.want) << c.what;
    RingView v;
    EXPECT_EQ(RingView::attach(im.bytes.data(), im.bytes.size(), &v), c.want) << c.what;
    EXPECT_EQ(v.attached(), c.want == Fault::none) << c.what;
  }
  std::vector<uint8_t> tiny(100);
  EXPECT_EQ(validate_header(tiny, tiny.size()), Fault::too_small);
  // A reader given a header alone checks it against the file's size.
  Image im(12, 100);
  EXPECT_EQ(validate_header(std::span<const uint8_t>(im.bytes.data(), kHeaderSize), 30276), Fault::none);
  EXPECT_EQ(validate_header(std::span<const uint8_t>(im.bytes.data(), kHeaderSize), 40000), Fault::size_mismatch);
}

TEST(TbtFormat, CountersSpoiledAfterAttachReadAsEmpty) {
  Image im(12, 100);
  store<int32_t>(im.bytes, hdr::kFilled, 500);
  store<int32_t>(im.bytes, hdr::kOldest, 7);
  EXPECT_EQ(im.ring.newest_index(), -1);
  std::vector<uint8_t> out(1000 * im.ring.record_size());
  EXPECT_EQ(im.ring.copy_in_order(0, 1000, out), 0);
}

// Writers begin a record before the counters count it; a writer ahead of
// the others that has gone round the ring begins records in the slots the
// counters call the oldest. Readers take the counted records from the
// first that is not such a record (incomplete, stamped after the newest).
TEST(TbtFormat, ReadersLeaveOutTheOldestSlotsWritersHaveBegun) {
  constexpr int32_t kRecords = 10;
  const double t0 = 1.7e12, p = 100.0;
  const struct Case {
    const char* what;
    int written;         // whole records written and counted
    int begun;           // records begun after them
    int32_t stored;      // entries stored into each begun record (of 3)
    double newest_time;  // 0: as written
    Counters expect;
  } cases[] = {
      {"not full: the begun record lies past the newest", 6, 1, 1, 0, {6, 0}},
      {"not full, a writer gone round into the oldest slot", 8, 3, 2, 0, {7, 1}},
      {"full, nothing begun", 13, 0, 0, 0, {10, 3}},
      {"full, the oldest slot begun", 13, 1, 1, 0, {9, 4}},
      {"full, the oldest slot begun with no entry yet", 13, 1, 0, 0, {9, 4}},
      {"full, a writer three records ahead", 13, 3, 2, 0, {7, 6}},
      {"full, the begun slots wrap past the end", 19, 2, 1, 0, {8, 1}},
      {"full, whole records stamped after the newest stay", 13, 0, 0, t0 - 1e6, {10, 3}},
      {"full, a newest time no comparison places", 13, 1, 1, std::nan(""), {10, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im(12, kRecords, 3);
    const Ring& r = im.ring;
    int64_t n = 0;
    for (; n < c.written; ++n) {
      ASSERT_TRUE(r.begin_record(grid_index(n, kRecords), t0 + p * double(n)));
      for (int32_t s = 0; s < 3; ++s) r.store_entry(grid_index(n, kRecords), s, Entry::of_int(1, kStatusGood, 1));
      r.commit_records(1);
    }
    for (int k = 0; k < c.begun; ++k, ++n) {
      ASSERT_TRUE(r.begin_record(grid_index(n, kRecords), t0 + p * double(n)));
      for (int32_t s = 0; s < c.stored; ++s) r.store_entry(grid_index(n, kRecords), s, Entry::of_int(1, 0, 1));
    }
    if (c.newest_time != 0) r.set_record_time(r.newest_index(), c.newest_time);
    const Counters got = r.readable_counters();
    EXPECT_EQ(got.filled, c.expect.filled);
    EXPECT_EQ(got.oldest, c.expect.oldest);
    // The newest record and the next place to write stay where they were.
    EXPECT_EQ(newest_index(got, kRecords), r.newest_index());
    EXPECT_EQ(next_write_index(got, kRecords), r.next_write_index());
  }
}

TEST(TbtFormat, SpinLockOnTheMisalignedHeaderWord) {
  // The 1 ms sleeps between tries pass at once, so the waits here never run
  // out: a holder that a busy machine keeps off the processor for a few tens
  // of milliseconds would outlast a whole bounded wait on this clock, and a
  // waiter that gave up would count without the word.
  zq::clock_set_auto_advance();
  constexpr uint32_t kNeverRunsOut = UINT32_MAX;
  Image im(12, 100);
  const Ring& r = im.ring;
  ASSERT_NE(reinterpret_cast<uintptr_t>(r.data() + hdr::kSpinLock) % 4, 0u);
  EXPECT_TRUE(r.try_lock());
  EXPECT_FALSE(r.try_lock());
  r.unlock();

  int64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      SpinGuard g(r, kNeverRunsOut);
      ASSERT_TRUE(g.held());
      const int64_t v = counter;
      if (i % 100 == 0) std::this_thread::yield();
      counter = v + 1;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 4000);
  uint32_t word = 9;
  load(std::span<const uint8_t>(im.bytes), hdr::kSpinLock, &word);
  EXPECT_EQ(word, 0u);
}
