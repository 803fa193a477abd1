// Item lists of the drive group: serialised forms, reading them back, the
// value list and the difference of entries.
#include <gtest/gtest.h>

#include <vector>

#include "acquisition/hxms/hxms_itemlist.h"
#include "platform/com/oleauto.h"

namespace {

// Reads the entry's values by index up to its count; a null entry gives an empty vector, so cases
// that expect no entry compare against {}.
std::vector<int> Values(const CHXMSItemEntry* e) {
  std::vector<int> out;
  if (!e) return out;
  for (int i = 0; i < e->Count(); ++i) out.push_back(e->GetValue(i));
  return out;
}

// Builds an entry with period 1000 and flags 10 unless told otherwise, setting the values in the
// order given.
std::unique_ptr<CHXMSItemEntry> Entry(int station, std::vector<int> values, int period = 1000, int flags = 10) {
  auto e = std::make_unique<CHXMSItemEntry>(station, period, flags, int(values.size()));
  for (size_t i = 0; i < values.size(); ++i) e->SetValue(int(i), values[i]);
  return e;
}

TEST(HXMSItemList, SerialisedFormsAreLittleEndianWithTheirSizes) {
  auto e = Entry(13, {1, 2, 0x01020304}, 100, 10);
  CBstr blob = e->Serialize();
  ASSERT_EQ(SysStringByteLen(blob), 28u);
  const auto* p = reinterpret_cast<const uint8_t*>(blob.Str());
  const std::vector<uint8_t> bytes(p, p + 28);
  // The 28 bytes are four 4-byte header fields (station 13, period 100, flags 10, count 3) and
  // then three 4-byte values, each low byte first, so 0x01020304 ends as 4, 3, 2, 1.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{13, 0, 0, 0, 100, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0, 0,  //
                                         1,  0, 0, 0, 2,   0, 0, 0, 4,  3, 2, 1}));

  CHXMSItemList list(Entry(5, {7, 8, 9}));
  list.Add(Entry(11, {1, 2, 3}, 200, 0));
  CBstr both = list.Serialize();
  // Two entries of three values make 2 × 28 = 56 bytes; the list form holds 4 bytes more.
  ASSERT_EQ(SysStringByteLen(both), 60u);

  // Round trip.
  auto back = CHXMSItemList::FromBstr(both);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Count(), 2);
  EXPECT_EQ(back->Entry(0)->Station(), 5);
  EXPECT_EQ(back->Entry(0)->Period(), 1000);
  EXPECT_EQ(back->Entry(0)->Flags(), 10);
  EXPECT_EQ(Values(back->Entry(0)), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(back->Entry(1)->Station(), 11);
  EXPECT_EQ(back->Entry(1)->Period(), 200);
  EXPECT_EQ(back->Entry(1)->Flags(), 0);
  EXPECT_EQ(Values(back->Entry(1)), (std::vector<int>{1, 2, 3}));
  // An index past the list's count gives null, not an error.
  EXPECT_EQ(back->Entry(2), nullptr);
}

TEST(HXMSItemList, ShortImagesAreRefused) {
  // The image rules are tested with their statement (tests/formats/drive_lists_test.cpp).
  const std::vector<uint8_t> good = CHXMSItemList(Entry(5, {7, 8, 9})).Bytes();
  // Dropping only the last byte of a good image is enough to be refused.
  EXPECT_FALSE(CHXMSItemList::FromBytes(std::span<const uint8_t>(good.data(), good.size() - 1)));
  // Skips the list's first 4 bytes so the span starts where the entry starts, and still leaves it
  // one byte short.
  EXPECT_FALSE(CHXMSItemEntry::FromBytes(std::span<const uint8_t>(good.data() + 4, good.size() - 5)));
  EXPECT_FALSE(CHXMSItemList::FromBstr(nullptr));
}

TEST(HXMSItemList, EntryAndValueListAccessorsStayInside) {
  // With only a station and a count, the entry gets period 100 and flags 0, and its values start
  // at zero.
  CHXMSItemEntry e(42, 2);
  EXPECT_EQ(e.Station(), 42);
  EXPECT_EQ(e.Period(), 100);
  EXPECT_EQ(e.Flags(), 0);
  e.SetValue(0, 5);
  e.SetValue(2, 6);   // beyond the count: ignored
  e.SetValue(-1, 6);  // ignored
  EXPECT_EQ(Values(&e), (std::vector<int>{5, 0}));
  EXPECT_EQ(e.GetValue(2), -1);
  EXPECT_EQ(e.GetValue(-1), -1);
  // A negative count is held at zero.
  EXPECT_EQ(CHXMSItemEntry(1, 1, 1, -4).Count(), 0);

  CHXMSValueList v;
  v.Add(3);
  v.Add(4);
  v.SetAt(1, 9);
  // SetAt past the end does not grow the list, and out-of-range GetAt returns 0, where the entry's
  // GetValue returns -1.
  v.SetAt(2, 9);
  EXPECT_EQ(v.Count(), 2);
  EXPECT_EQ(v.GetAt(0), 3);
  EXPECT_EQ(v.GetAt(1), 9);
  EXPECT_EQ(v.GetAt(2), 0);
  EXPECT_EQ(v.GetAt(-1), 0);
}

TEST(HXMSItemList, DiffItemLists) {
  struct Case {
    const char* name;
    std::unique_ptr<CHXMSItemEntry> a, b;
    int result;
    bool has_a, has_b;
    std::vector<int> only_a, only_b;
  };
  // Different stations give result 0 and clear both outputs; in every other case the result is 1.
  // Value order does not count, so "equal" leaves both sides present but empty.
  Case cases[] = {
      {"same station", Entry(5, {1, 2, 3}), Entry(5, {2, 3, 4, 5}), 1, true, true, {1}, {4, 5}},
      {"equal", Entry(5, {1, 2}), Entry(5, {2, 1}), 1, true, true, {}, {}},
      {"other station", Entry(5, {1}), Entry(6, {1}), 0, false, false, {}, {}},
      {"no b", Entry(5, {1, 2}), nullptr, 1, true, false, {1, 2}, {}},
      {"no a", nullptr, Entry(7, {3}), 1, false, true, {}, {3}},
      {"neither", nullptr, nullptr, 1, false, false, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pre-filled with station 99 so each case shows whether the call replaced or cleared this
    // output.
    auto only_a = std::make_unique<CHXMSItemEntry>(99, 1);  // replaced or cleared
    auto only_b = std::make_unique<CHXMSItemEntry>(99, 1);
    EXPECT_EQ(DiffItemLists(c.a.get(), c.b.get(), &only_a, &only_b), c.result);
    ASSERT_EQ(bool(only_a), c.has_a);
    ASSERT_EQ(bool(only_b), c.has_b);
    EXPECT_EQ(Values(only_a.get()), c.only_a);
    EXPECT_EQ(Values(only_b.get()), c.only_b);
    if (c.a && c.b && only_a) {
      // Difference entries: the station, period 100, flags 0.
      EXPECT_EQ(only_a->Station(), c.a->Station());
      EXPECT_EQ(only_a->Period(), 100);
      EXPECT_EQ(only_a->Flags(), 0);
    }
    if (!c.b && only_a) {
      // A copy of the other side keeps its period and flags.
      EXPECT_EQ(only_a->Period(), 1000);
      EXPECT_EQ(only_a->Flags(), 10);
    }
  }
}

}  // namespace
