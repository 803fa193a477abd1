// Captures end to end: a ring written by the test (ramps and sines), the
// streaming object driven through DoTBDS, the container and its stream files
// read back through the history server (and with the format readers where
// the history server does not show a value).
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "streaming/stream_engine.h"
#include "tests/streaming/stream_fixture.h"
#include "tests/testlib/com_helpers.h"

namespace {

using namespace sttest;

float Ramp(int64_t n) { return float(n % 100); }
int32_t Sine(int64_t n) { return int32_t(std::lround(20.0 * std::sin(double(n) * 2.0 * M_PI / 37.0))); }

class StreamCapture : public StreamTest {
 protected:
  // Items A (float ramp, slot 0) and B (int sine, slot 1) at 100 ms.
  void TwoItems() {
    cs_->Add(u"G", 100000, u"A", 0, 2, u"AliasA");
    cs_->Add(u"G", 100000, u"B", 1, 1);
  }
  void WriteRange(RingWriter& w, int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) w.Write(n, {F(Ramp(n)), I(Sine(n))});
  }
};

// The marks of capture records made under a plan: ranges set across word
// ends, and each run's end found a word at a time, against one mark at a
// time.
TEST(RecordMarks, RunsEndWhereTheMarkChangesAcrossWords) {
  std::mt19937 random(7);
  for (size_t n : {1u, 63u, 64u, 65u, 130u, 300u}) {
    zq::stream::RecordMarks marks;
    marks.assign(n);
    std::vector<bool> want(n, false);
    for (int round = 0; round < 6; ++round) {
      for (size_t from = 0; from < n; ++from) {
        for (size_t to = from + 1; to <= n; ++to) {
          size_t end = from + 1;
          while (end < to && want[end] == want[from]) ++end;
          ASSERT_EQ(marks.run_end(from, to), end) << n << " marks, round " << round << ", " << from << ".." << to;
        }
      }
      const size_t a = random() % n, b = a + 1 + random() % (n - a);
      marks.set(a, b);
      for (size_t i = a; i < b; ++i) want[i] = true;
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(marks.test(i), bool(want[i])) << i;
    }
  }
}

// "A > 50 AND B < 10", 20 pre-trigger and 5 post-trigger records, ending on
// time, taken three times (the first capture and two rearms) into one
// container. Again with 80 pre-trigger records, more than are checked and
// copied at a time: the rearms' end time is past, so each capture ends on
// the first record after its pre-trigger records (the first one takes what
// the ring holds).
TEST_F(StreamCapture, TagTriggerWithPreAndPostTriggerRearmed) {
  TwoItems();
  for (const int pre_records : {20, 80}) {
    SCOPED_TRACE(pre_records);
    RingWriter w(kFolder, kCs, 100000, 12, 5000, 2);
    IZqTrendTBDataStreaming* s = NewStream(u"P" + zq::utf8_to_utf16(std::to_string(pre_records)));
    const auto pre = Action(pre_records), post = Action(5);
    const double end_time = w.Time(300);
    Configure(s, TagEvent({{u"G", u"A", 4, 50.0f, u"", u"", 1}, {u"G", u"B", 3, 10.0f}}), TimeEvent(end_time),
              Operation(1, 1000, 1, 3), &pre, &post);
    ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 100000, w.view()), S_OK);

    WriteRange(w, 0, 30);
    LONG cookie = 0;
    ASSERT_EQ(Cycle(s, &cookie), S_OK);  // attaches; the scan starts at the newest record
    EXPECT_NE(cookie, 0);
    WriteRange(w, 30, 1000);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);

    // The expected captures.
    auto cond = [](int64_t n) { return Ramp(n) > 50 && Sine(n) < 10; };
    struct Expected {
      int64_t trigger, first, last, end;
    };
    std::vector<Expected> want;
    int64_t from = 29;
    for (int c = 0; c < 3; ++c) {
      int64_t t = from;
      while (!cond(t)) ++t;
      const int64_t end = std::max<int64_t>(t, 300);
      want.push_back({t, std::max<int64_t>(t - pre_records, 0), end + 5, end});
      from = end + 6;
    }
    ASSERT_LT(want.back().last, 1000);

    // Every capture read back through the history server: the container's
    // entries, then each stream file's header, names and records.
    History hist;
    const std::u16string container = Container(s);
    const auto entries = hist.Entries(container);
    const auto caps = ReadContainer(container);  // the format readers, for the entries no item fills
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_EQ(caps.size(), 3u);
    for (size_t c = 0; c < entries.size(); ++c) {
      SCOPED_TRACE(c);
      const Expected& e = want[c];
      const uint32_t count = uint32_t(e.last - e.first + 1);
      const zq::tbs::TbcEntryView entry(entries[c].data());
      EXPECT_EQ(entry.deleted(), 0u);
      EXPECT_EQ(entry.filled(), count);
      EXPECT_EQ(entry.start_time(), w.Time(e.first));
      EXPECT_EQ(entry.end_time(), w.Time(e.last));
      EXPECT_EQ(entry.path(), caps[c].path);
      const HistoryFile f = hist.Read(entry.path());
      const auto h = f.view();
      EXPECT_EQ(h.filled(), count);
      EXPECT_EQ(h.first_record_time(), w.Time(e.first));
      EXPECT_EQ(h.capture_start(), w.Time(e.first));
      EXPECT_EQ(h.capture_end(), w.Time(e.last));
      EXPECT_EQ(h.start_trigger_index(), int32_t(e.trigger - e.first));
      EXPECT_EQ(h.end_trigger_index(), int32_t(e.end - e.first));
      EXPECT_EQ(h.end_trigger_time(), w.Time(e.end));
      EXPECT_EQ(h.pre_samples(), int32_t(e.trigger - e.first));
      EXPECT_EQ(h.post_samples(), 5);
      EXPECT_EQ(h.items(), 2u);
      EXPECT_EQ(h.capacity(), 1000u);
      EXPECT_EQ(f.names, u"A,B,");
      EXPECT_EQ(f.aliases, u"AliasA,");
      ASSERT_EQ(f.sets.size(), count);
      for (uint32_t k = 0; k < count; ++k) {
        const int64_t n = e.first + k;
        const HistoryFile::Set& r = f.sets[k];
        ASSERT_EQ(r.time, w.Time(n)) << k;
        ASSERT_EQ(r.missing, 0);
        ASSERT_EQ(r.values.size(), 2u);
        ASSERT_EQ(r.values[0].type, 2);
        ASSERT_EQ(r.values[0].as_float(), Ramp(n));
        ASSERT_EQ(r.values[1].type, 1);
        ASSERT_EQ(r.values[1].as_int(), Sine(n));
      }
      // The header's trigger indexes point at the start- and end-trigger records.
      EXPECT_TRUE(Ramp(e.trigger) > 50 && Sine(e.trigger) < 10);
      EXPECT_EQ(f.sets[size_t(h.start_trigger_index())].time, w.Time(e.trigger));
      EXPECT_EQ(f.sets[size_t(h.end_trigger_index())].time, w.Time(e.end));
      for (const auto& rec : caps[c].Records()) ASSERT_EQ(RecEntry(rec, 2).status(), 3);
    }
    // The captures ran out: the container is closed and nothing more happens.
    WriteRange(w, 1000, 1200);
    ASSERT_EQ(Cycle(s, &cookie), S_OK);
    EXPECT_EQ(hist.Entries(Container(s)).size(), 3u);
    EXPECT_EQ(State(s), 2);
    s->Shutdown();
  }
}

// Average, minimum and maximum over 3 records, for every kind of value:
// floats, signed and unsigned integers whose sums over a record pass 32 bits
// (the averages are summed in 64 bits) and the rounded unsigned type 4. A
// pre-trigger count that would overflow takes what the ring holds; the
// half-built last record is finished. The averages are read back through
// the history server; the minimum and maximum columns carry no item name, so
// they are read from the file.
TEST_F(StreamCapture, FoldedOutputsOverThreeRecords) {
  struct Series {
    const char16_t* name;
    uint8_t type;
    uint32_t (*raw)(int64_t n);
  };
  const Series series[] = {
      {u"A", 2, [](int64_t n) { return std::bit_cast<uint32_t>(Ramp(n) + 0.25f); }},
      {u"B", 1, [](int64_t n) { return uint32_t(int32_t((n * 7) % 23) - 11); }},  // means that truncate
      {u"C", 1, [](int64_t n) { return uint32_t(INT32_MAX - int32_t(n % 5)); }},  // sums above 2^32
      {u"D", 1, [](int64_t n) { return uint32_t(INT32_MIN + int32_t(n % 4)); }},  // sums below -2^32
      {u"E", 3, [](int64_t n) { return UINT32_MAX - 7 * uint32_t(n % 3); }},      // unsigned, above 2^33
      {u"F", 4, [](int64_t n) { return UINT32_MAX - uint32_t(n % 3); }},          // rounded mean near 2^32
  };
  constexpr size_t kItems = std::size(series);
  for (size_t i = 0; i < kItems; ++i) cs_->Add(u"G", 100000, series[i].name, int32_t(i), series[i].type);
  RingWriter w(kFolder, kCs, 100000, 12, 5000, int32_t(kItems));
  for (int64_t n = 0; n < 200; ++n) {
    std::vector<zq::tbt::Entry> values;
    for (const Series& v : series) values.push_back({v.type, 0, v.raw(n)});
    w.Write(n, values);
  }
  IZqTrendTBDataStreaming* s = NewStream();
  for (const Series& v : series) ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(v.name)), S_OK);
  const auto pre = Action(INT32_MAX);
  Configure(s, TimeEvent(w.Time(40)), TimeEvent(w.Time(70)), Operation(0x0E, 100, 3, 1), &pre);
  LONG cookie = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);

  History hist;
  const auto entries = hist.Entries(Container(s));
  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(caps.size(), 1u);
  const HistoryFile f = hist.Read(caps[0].path);
  const auto h = f.view();
  constexpr uint32_t kColumns = kItems * 3 + 10;
  EXPECT_EQ(h.columns(), kColumns);
  EXPECT_EQ(h.record_size(), 6u * 3 * (kColumns - 2) + 24);
  EXPECT_EQ(f.names, u"A,B,C,D,E,F,");
  EXPECT_EQ(zq::tbs::tbs_item_name(caps[0].bytes.data(), caps[0].bytes.size(), 3), u"B");
  // Records 0..70 folded by threes from the oldest ring record; 69 and 70
  // make the last, finished, record.
  const auto recs = caps[0].Records();
  ASSERT_EQ(recs.size(), 24u);
  ASSERT_EQ(f.sets.size(), 24u);
  EXPECT_EQ(zq::tbs::TbcEntryView(entries[0].data()).filled(), 24u);
  EXPECT_EQ(h.start_trigger_index(), 14);  // ceil(40 / 3)
  EXPECT_EQ(h.first_record_time(), w.Time(0));
  for (size_t k = 0; k < recs.size(); ++k) {
    SCOPED_TRACE(k);
    const int64_t first = int64_t(k) * 3, last = std::min<int64_t>(first + 2, 70);
    const int64_t cnt = last - first + 1;
    EXPECT_EQ(RecTime(recs[k]), w.Time(first));
    EXPECT_EQ(RecMissing(recs[k]), 0);
    EXPECT_EQ(f.sets[k].time, w.Time(first));
    EXPECT_EQ(f.sets[k].missing, 0);
    ASSERT_EQ(f.sets[k].values.size(), kItems);
    for (size_t i = 0; i < kItems; ++i) {
      SCOPED_TRACE(zq::utf16_to_utf8(series[i].name));
      const Series& v = series[i];
      // The expected average, minimum and maximum, by the value's type.
      double fsum = 0;
      int64_t isum = 0;
      uint64_t usum = 0;
      uint32_t lo = v.raw(first), hi = lo;
      auto less = [&](uint32_t a, uint32_t b) {
        if (v.type == 2) return std::bit_cast<float>(a) < std::bit_cast<float>(b);
        if (v.type == 1) return int32_t(a) < int32_t(b);
        return a < b;
      };
      for (int64_t n = first; n <= last; ++n) {
        const uint32_t x = v.raw(n);
        fsum += double(std::bit_cast<float>(x));
        isum += int32_t(x);
        usum += x;
        if (less(x, lo)) lo = x;
        if (less(hi, x)) hi = x;
      }
      uint32_t mean = 0;
      if (v.type == 2)
        mean = std::bit_cast<uint32_t>(float(fsum / double(cnt)));
      else if (v.type == 1)
        mean = uint32_t(int32_t(isum / cnt));
      else if (v.type == 4)
        mean = uint32_t(std::trunc(double(usum) / double(cnt) + 0.5));
      else
        mean = uint32_t(usum / uint64_t(cnt));
      const zq::tbt::Entry avg = f.sets[k].values[i];
      EXPECT_EQ(avg.type, v.type);
      EXPECT_EQ(avg.status, 0);
      if (v.type == 2)
        EXPECT_FLOAT_EQ(avg.as_float(), std::bit_cast<float>(mean));
      else
        EXPECT_EQ(avg.raw, mean);
      EXPECT_EQ(RecEntry(recs[k], uint32_t(i * 3)).raw(), avg.raw);  // the file holds what was read
      EXPECT_EQ(RecEntry(recs[k], uint32_t(i * 3 + 1)).raw(), lo);
      EXPECT_EQ(RecEntry(recs[k], uint32_t(i * 3 + 2)).raw(), hi);
      EXPECT_EQ(RecEntry(recs[k], uint32_t(i * 3 + 2)).status(), 0);
    }
    // Entries no item fills, to the record's last one, are reset.
    const uint32_t entries_per_record = uint32_t((h.record_size() - 12) / 6);
    EXPECT_EQ(RecEntry(recs[k], kItems * 3).status(), 3);
    EXPECT_EQ(RecEntry(recs[k], entries_per_record - 1).status(), 3);
  }
}

// Two rates with rings of different geometry: each group copies with its
// own record size; a time start before the oldest record starts there.
TEST_F(StreamCapture, TimeCapturesInTwoRatesKeepTheirOwnGeometry) {
  cs_->Add(u"Fast", 100000, u"A", 0);
  cs_->Add(u"Slow", 1000000, u"C", 3, 1);
  RingWriter fast(kFolder, kCs, 100000, 12, 1000, 1);
  RingWriter slow(kFolder, kCs, 1000000, 20, 500, 4);
  for (int64_t n = 0; n < 100; ++n) fast.Write(n, {F(float(n))});
  for (int64_t n = 0; n < 20; ++n) slow.Write(n, {I(0), I(0), I(0), I(int32_t(1000 + n))});
  IZqTrendTBDataStreaming* s = NewStream();
  ASSERT_EQ(s->InsertItem(CBstr(u"Fast"), CBstr(u"A")), S_OK);
  ASSERT_EQ(s->InsertItem(CBstr(u"Slow"), CBstr(u"C")), S_OK);
  Configure(s, TimeEvent(fast.Time(0) - 5000), TimeEvent(fast.Time(50)), Operation(1, 500, 1, 1));
  ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 1000000, slow.view()), S_OK);
  ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 100000, fast.view()), S_OK);
  LONG cookie = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);

  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 2u);
  for (const Capture& c : caps) {
    const auto h = c.header();
    const auto recs = c.Records();
    if (h.rate_us() == 100000) {
      ASSERT_EQ(recs.size(), 51u);  // 0 .. 50, no post-trigger action
      for (size_t k = 0; k < recs.size(); ++k) ASSERT_EQ(RecEntry(recs[k], 0).as_float(), float(k));
    } else {
      ASSERT_EQ(h.rate_us(), 1000000u);
      // 0 .. 5: the first slow record at or past the end time.
      ASSERT_EQ(recs.size(), 6u);
      for (size_t k = 0; k < recs.size(); ++k) ASSERT_EQ(int32_t(RecEntry(recs[k], 0).raw()), int32_t(1000 + k));
    }
  }
}

// A raw copy with items placed in another order than their ring slots: each
// value (and its status) lands in its item's column, the columns no item
// takes stay empty, and the ring and the capture both wrap while the
// records are copied in runs.
TEST_F(StreamCapture, RawCopyPutsEachItemInItsOwnColumnAcrossWraps) {
  const int32_t slots_of_items[] = {3, 0, 4, 1, 2};  // in the order the items are placed
  for (int32_t slot = 0; slot < 5; ++slot)
    cs_->Add(u"G", 100000, u"I" + zq::utf8_to_utf16(std::to_string(slot)), slot, 1);
  RingWriter w(kFolder, kCs, 100000, 12, 40, 5);
  auto value = [](int64_t n, int32_t slot) { return I(int32_t(n * 10 + slot), uint8_t((n + slot) % 4 == 0)); };
  auto write = [&](int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) {
      std::vector<zq::tbt::Entry> v;
      for (int32_t slot = 0; slot < 5; ++slot) v.push_back(value(n, slot));
      w.Write(n, v);
    }
  };
  IZqTrendTBDataStreaming* s = NewStream();
  for (int32_t slot : slots_of_items)
    ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr((u"I" + zq::utf8_to_utf16(std::to_string(slot))).c_str())), S_OK);
  Configure(s, TimeEvent(w.Time(5)), TimeEvent(w.Time(170)), Operation(1, 15, 1, 1));
  ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 100000, w.view()), S_OK);
  LONG cookie = 0;
  for (int64_t n = 0; n < 200; n += 25) {
    write(n, n + 25);
    ASSERT_EQ(Cycle(s, &cookie), S_OK);
  }

  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  const auto recs = caps[0].Records();
  ASSERT_EQ(recs.size(), 15u);  // the capture's last 15 records, up to the end time
  for (size_t k = 0; k < recs.size(); ++k) {
    const int64_t n = 156 + int64_t(k);
    SCOPED_TRACE(n);
    EXPECT_EQ(RecTime(recs[k]), w.Time(n));
    EXPECT_EQ(RecMissing(recs[k]), 0);
    for (uint32_t column = 0; column < 5; ++column) {
      const zq::tbt::Entry want = value(n, slots_of_items[column]);
      EXPECT_EQ(RecEntry(recs[k], column).raw(), want.raw);
      EXPECT_EQ(RecEntry(recs[k], column).status(), want.status);
    }
    const uint32_t entries = uint32_t(zq::tbs::tbs_record_entries(recs[k].size()));
    for (uint32_t column = 5; column < entries; ++column) {
      EXPECT_EQ(RecEntry(recs[k], column).status(), zq::tbt::kStatusPastPersistence);
      EXPECT_EQ(RecEntry(recs[k], column).raw(), 0u);
    }
  }
}

// Raw captures of items in long runs of columns go as whole records: every
// record of the capture is its ring record (head, the selected entries,
// blanks after them) across the ring's wrap, the capture ring's wrap and
// blocks, and the capture ends on the end time's record.
TEST_F(StreamCapture, RawRunsOfWholeRecordsKeepEveryByte) {
  struct Case {
    const char* name;
    std::vector<int32_t> slots;  // of the items, in the order they are placed
    int32_t capture_size;        // records of a ring capture; 0 in blocks
    int64_t per_cycle;           // ring records written between cycles
  };
  const Case cases[] = {
      {"every item, ring capture", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 15, 25},
      {"every item, ring capture, cycles past the capture", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 15, 35},
      {"a slot left out, ring capture", {0, 1, 2, 3, 5, 6, 7, 8, 9}, 15, 25},
      {"every item, blocks", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 25},
  };
  for (int32_t slot = 0; slot < 10; ++slot)
    cs_->Add(u"G", 100000, u"I" + zq::utf8_to_utf16(std::to_string(slot)), slot, 1);
  auto value = [](int64_t n, int32_t slot) { return I(int32_t(n * 16 + slot), uint8_t((n + slot) % 5 == 0)); };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RingWriter w(kFolder, kCs, 100000, 12, 40, 10);
    IZqTrendTBDataStreaming* s = NewStream(u"W" + zq::utf8_to_utf16(std::to_string(round++)));
    for (int32_t slot : c.slots)
      ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr((u"I" + zq::utf8_to_utf16(std::to_string(slot))).c_str())), S_OK);
    Configure(s, TimeEvent(w.Time(5)), TimeEvent(w.Time(170)), Operation(1, c.capture_size, 1, 1));
    ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 100000, w.view()), S_OK);
    LONG cookie = 0;
    for (int64_t n = 0; n < 210; n += c.per_cycle) {
      for (int64_t k = n; k < n + c.per_cycle; ++k) {
        std::vector<zq::tbt::Entry> v;
        for (int32_t slot = 0; slot < 10; ++slot) v.push_back(value(k, slot));
        w.Write(k, v);
      }
      ASSERT_EQ(Cycle(s, &cookie), S_OK);
    }

    const auto caps = ReadContainer(Container(s));
    ASSERT_EQ(caps.size(), 1u);
    const auto recs = caps[0].Records();
    ASSERT_FALSE(recs.empty());
    if (c.capture_size > 0) {
      EXPECT_EQ(recs.size(), size_t(c.capture_size));
    }
    EXPECT_EQ(RecTime(recs.back()), w.Time(170));
    EXPECT_EQ(caps[0].header().capture_start(), RecTime(recs.front()));
    EXPECT_EQ(caps[0].header().capture_end(), w.Time(170));
    const int64_t first = 171 - int64_t(recs.size());
    for (size_t k = 0; k < recs.size(); ++k) {
      const int64_t n = first + int64_t(k);
      SCOPED_TRACE(n);
      ASSERT_EQ(RecTime(recs[k]), w.Time(n));
      EXPECT_EQ(RecMissing(recs[k]), 0);
      const uint32_t entries = uint32_t(zq::tbs::tbs_record_entries(recs[k].size()));
      for (uint32_t column = 0; column < entries; ++column) {
        const auto e = RecEntry(recs[k], column);
        if (column < c.slots.size()) {
          const zq::tbt::Entry want = value(n, c.slots[column]);
          EXPECT_EQ(e.type(), want.type);
          EXPECT_EQ(e.status(), want.status);
          EXPECT_EQ(e.raw(), want.raw);
        } else {
          EXPECT_EQ(e.type(), zq::tbs::kTagTypeInt32);
          EXPECT_EQ(e.status(), zq::tbt::kStatusPastPersistence);
          EXPECT_EQ(e.raw(), 0u);
        }
      }
    }
    s->Shutdown();
  }
}

// Folded captures: every record slot of the capture, after each cycle,
// holds exactly what folding its ring records one by one gives - the head,
// each item's outputs (finished: averages as means; being built: the first
// value in the average's place), every other entry empty - for output sets,
// items in another order than their slots with a slot left out, values of
// every type with statuses to skip and to fold, NaN, -0, infinities,
// subnormals and the largest floats, records folded across cycles, and the
// ring, the capture's ring and blocks wrapping.
TEST_F(StreamCapture, FoldedRecordsMatchTheOneByOneFold) {
  struct Case {
    const char* name;
    std::vector<int32_t> slots;  // of the items, in the order they are placed
    uint32_t outputs;
    int32_t interval;      // ring records per capture record
    int32_t capture_size;  // records of a ring capture; 0 in blocks
    int64_t per_cycle;     // ring records written between cycles
    int32_t ring_records = 40;
  };
  std::vector<int32_t> every(19), left_out, in_a_row, floats_in_a_row;
  for (int32_t i = 0; i < 19; ++i) every[size_t(i)] = i;
  for (int32_t i = 4; i < 12; ++i) in_a_row.push_back(i);         // floats, but slot 5 now and then signed
  for (int32_t i = 6; i < 14; ++i) floats_in_a_row.push_back(i);  // only floats: NaN, -0, infinities among them
  for (int32_t i : {18, 3, 0, 7, 1, 2, 9, 5, 6, 4, 10, 12, 11, 14, 13, 16, 15, 8}) left_out.push_back(i);  // no 17
  const Case cases[] = {
      {"all five outputs, ring capture", every, 0x3E, 3, 6, 7},
      {"average and maximum, out of order, a slot left out", left_out, 0x0A, 4, 5, 10},
      {"minimum and last, one ring record per cycle", every, 0x24, 5, 4, 1},
      {"first only, blocks", left_out, 0x10, 2, 0, 9},
      {"all five outputs, blocks", every, 0x3E, 3, 0, 4},
      {"minimum, maximum and first, ring capture", every, 0x1C, 5, 6, 11},
      {"average, minimum, first and last, out of order, blocks", left_out, 0x36, 3, 0, 8},
      {"all five outputs, eight slots in a row, records built across cycles", in_a_row, 0x3E, 5, 6, 3},
      {"all five outputs, eight float slots in a row, whole records per cycle", floats_in_a_row, 0x3E, 3, 6, 12},
      {"minimum, maximum and last, eight float slots in a row, blocks", floats_in_a_row, 0x2C, 2, 0, 10},
      {"all five outputs, eight float slots in a row, cycles of several rounds", floats_in_a_row, 0x3E, 3, 6, 170, 400},
      {"average and maximum, out of order, blocks, cycles of several rounds", left_out, 0x0A, 7, 0, 130, 400},
  };
  constexpr int32_t kSlots = 20;
  constexpr int64_t kEnd = 170;  // the end time's record
  // Slots 0..7 of every kind, 8.. floats; some values past the persistence
  // mark (not folded), some without communication (folded).
  auto value = [](int64_t n, int32_t slot) {
    const uint8_t status = (n * 3 + slot) % 17 == 0 ? 3 : (n + slot) % 13 == 0 ? 2 : 0;
    const float f = float((n * 7 + slot * 3) % 23) - 11.5f;
    switch (slot) {
      case 1: return I(int32_t(std::lround(1e9 * std::sin(double(n + slot)))), status);
      case 2: return zq::tbt::Entry{3, status, UINT32_MAX - uint32_t((n * 5) % 9)};
      case 3: return zq::tbt::Entry{4, status, UINT32_MAX - uint32_t(n % 3)};
      case 5: return n % 5 == 0 ? I(int32_t(n % 7) - 3, status) : F(f, status);  // the type changes
      case 6: return F((n + slot) % 19 == 0 ? std::nanf("") : f, status);
      case 7: return F(n % 10 == 0 ? -0.0f : f, status);
      case 9: {
        // Infinities (their sum is NaN), subnormals, the largest floats.
        constexpr float kInf = std::numeric_limits<float>::infinity();
        constexpr float kSpecial[] = {kInf, -kInf, 1e-45f, -1.1754942e-38f, 3.4e38f, 3.4e38f, -3.4e38f, 0.1f};
        return F(n % 3 == 0 ? kSpecial[(n / 3) % 8] : f, status);
      }
      default: return F(f, status);
    }
  };
  // The outputs of an item folded from ring records first..last, as entries.
  auto fold = [&](const Case& c, int32_t slot, int64_t first, int64_t last, bool finished) {
    auto less = [](uint8_t type, uint32_t a, uint32_t b) {
      if (type == 2) return std::bit_cast<float>(a) < std::bit_cast<float>(b);
      if (type == 1) return int32_t(a) < int32_t(b);
      return a < b;
    };
    bool any = false;
    zq::tbt::Entry lo, hi, head, tail;
    double fsum = 0;
    int64_t isum = 0;
    uint64_t usum = 0;
    uint32_t count = 0;
    for (int64_t n = first; n <= last; ++n) {
      const zq::tbt::Entry v = value(n, slot);
      if (v.status == 3) continue;
      if (!any) lo = hi = head = v, any = true;
      if (less(v.type, v.raw, lo.raw)) lo = v;
      if (less(v.type, hi.raw, v.raw)) hi = v;
      tail = v;
      if (v.type == 2)
        fsum += double(std::bit_cast<float>(v.raw));
      else if (v.type == 1)
        isum += int32_t(v.raw);
      else
        usum += v.raw;
      ++count;
    }
    std::vector<zq::tbt::Entry> out;
    for (uint32_t bit : {0x02u, 0x04u, 0x08u, 0x10u, 0x20u}) {
      if (!(c.outputs & bit)) continue;
      zq::tbt::Entry e = bit == 0x02 || bit == 0x10 ? head : bit == 0x04 ? lo : bit == 0x08 ? hi : tail;
      if (bit == 0x02 && any && finished) {
        if (head.type == 2)
          e.raw = std::bit_cast<uint32_t>(float(fsum / count));
        else if (head.type == 1)
          e.raw = uint32_t(int32_t(isum / int64_t(count)));
        else if (head.type == 4)
          e.raw = uint32_t(double(usum) / double(count) + 0.5);
        else
          e.raw = uint32_t(usum / count);
      }
      e.status = 0;
      out.push_back(any ? e : zq::tbt::Entry{1, 3, 0});
    }
    return out;
  };
  for (int32_t slot = 0; slot < kSlots; ++slot)
    cs_->Add(u"G", 100000, u"I" + zq::utf8_to_utf16(std::to_string(slot)), slot, 2);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t outputs = std::popcount(c.outputs);
    RingWriter w(kFolder, kCs, 100000, kSlots, c.ring_records, kSlots);
    IZqTrendTBDataStreaming* s = NewStream(u"F" + zq::utf8_to_utf16(std::to_string(round++)));
    for (int32_t slot : c.slots)
      ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr((u"I" + zq::utf8_to_utf16(std::to_string(slot))).c_str())), S_OK);
    Configure(s, TimeEvent(w.Time(5)), TimeEvent(w.Time(kEnd)), Operation(c.outputs, c.capture_size, c.interval, 1));
    ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 100000, w.view()), S_OK);
    LONG cookie = 0;
    // Every record of the capture's file as folding ring records first.. gives
    // (up to `written` for the record being built).
    auto check = [&](int64_t written, bool ended) {
      const auto caps = ReadContainer(Container(s));
      ASSERT_EQ(caps.size(), 1u);
      const auto& layout = caps[0].layout.captures.at(0);
      const uint64_t slots = layout.ring_mode ? layout.capacity : layout.filled;
      int complete = 0;
      for (uint64_t k = 0; k < slots; ++k) {
        const int64_t off = zq::tbs::tbs_record_file_offset(layout, k);
        const std::vector<uint8_t> rec(caps[0].bytes.begin() + off, caps[0].bytes.begin() + off + layout.record_size);
        if (RecTime(rec) == 0.0) continue;  // not written yet
        const int64_t first = std::llround((RecTime(rec) - w.Time(0)) / 100.0);
        const bool finished = RecMissing(rec) == 0;
        complete += finished;
        SCOPED_TRACE("record of ring record " + std::to_string(first) + (finished ? "" : ", being built"));
        if (!finished) {
          EXPECT_FALSE(ended);
          EXPECT_EQ(RecMissing(rec), int32_t(c.slots.size()));
        }
        const int64_t last = finished ? std::min<int64_t>(first + c.interval - 1, kEnd) : written;
        std::vector<zq::tbt::Entry> want(zq::tbs::tbs_record_entries(rec.size()), zq::tbt::Entry{1, 3, 0});
        for (size_t i = 0; i < c.slots.size(); ++i) {
          const auto e = fold(c, c.slots[i], first, last, finished);
          std::copy(e.begin(), e.end(), want.begin() + int64_t(i) * outputs);
        }
        for (uint32_t j = 0; j < want.size(); ++j) {
          const auto e = RecEntry(rec, j);
          ASSERT_EQ(std::tuple(e.type(), e.status(), e.raw()), std::tuple(want[j].type, want[j].status, want[j].raw))
              << "entry " << j;
        }
      }
      if (ended || layout.ring_mode) {
        EXPECT_GT(complete, 0);  // blocks reach the file when full
      }
    };
    for (int64_t n = 0; n < 200; n += c.per_cycle) {
      for (int64_t k = n; k < n + c.per_cycle; ++k) {
        std::vector<zq::tbt::Entry> v;
        for (int32_t slot = 0; slot < kSlots; ++slot) v.push_back(value(k, slot));
        w.Write(k, v);
      }
      ASSERT_EQ(Cycle(s, &cookie), S_OK);
      const int64_t written = n + c.per_cycle - 1;
      if (written >= 5 + 2 * c.interval && written < kEnd) {
        ASSERT_NO_FATAL_FAILURE(check(written, false));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(kEnd, true));
    s->Shutdown();
  }
}

// A condition chain is followed only as far as the event's count: a link
// into a block the parse did not take never decides.
TEST_F(StreamCapture, LinkedConditionsStopAtTheBoundOnes) {
  TwoItems();
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 2);
  IZqTrendTBDataStreaming* s = NewStream();
  // Count 1, link AND into a block that would never be true.
  auto ev = TagEvent({{u"G", u"A", 4, 50.0f, u"", u"", 1}, {u"G", u"B", 3, -1000.0f}}, 1);
  Configure(s, ev, TimeEvent(w.Time(90)), Operation(1, 100, 1, 1));
  WriteRange(w, 0, 10);
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  WriteRange(w, 10, 100);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);
  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].header().first_record_time(), w.Time(51));
}

// Status 3 in a complete record is a value not to use, never a reason to
// wait; an incomplete record is waited for.
// Once a ring is full, its writers begin the next record in the slot the
// header still calls the oldest before they count it (a group ahead of the
// others of its rate). Begins `count` such records of a full ring (their
// first slot stored), as trend groups leave them.
void BeginNextRecords(RingWriter& w, int64_t next, int count) {
  const zq::tbt::Ring& r = w.ring();
  zq::tbt::SpinGuard guard(r);
  for (int k = 0; k < count; ++k) {
    const int32_t idx = (r.next_write_index() + k) % r.records();
    r.begin_record(idx, w.Time(next + k));
    r.store_entry(idx, 0, I(int32_t(next + k)));
  }
}

// A time capture that starts before the oldest record of a full ring whose
// oldest slots hold records begun: it starts at the oldest whole record and
// takes every record from there, the begun ones once they are complete.
TEST_F(StreamCapture, CaptureBeforeTheRingStartsAtTheOldestWholeRecord) {
  cs_->Add(u"G", 100000, u"A", 0, 1);
  RingWriter w(kFolder, kCs, 100000, 12, 40, 2);
  for (int64_t n = 0; n < 50; ++n) w.Write(n, {I(int32_t(n)), I(0)});  // records 10 .. 49, the oldest in slot 10
  BeginNextRecords(w, 50, 2);                                          // records 50 and 51 in slots 10 and 11
  IZqTrendTBDataStreaming* s = NewStream();
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
  Configure(s, TimeEvent(w.Time(0)), TimeEvent(w.Time(60)), Operation(1, 100, 1, 1));
  ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 100000, w.view()), S_OK);
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  {
    zq::tbt::SpinGuard guard(w.ring());
    for (int64_t n = 50; n < 52; ++n) {
      w.ring().store_entry(w.ring().next_write_index(), 1, I(0));
      w.ring().commit_records(1);
    }
  }
  for (int64_t n = 52; n < 70; ++n) w.Write(n, {I(int32_t(n)), I(0)});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);

  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].header().capture_start(), w.Time(12));
  const auto recs = caps[0].Records();
  ASSERT_EQ(recs.size(), 49u);  // 12 .. 60
  for (size_t k = 0; k < recs.size(); ++k) {
    const int64_t n = 12 + int64_t(k);
    ASSERT_EQ(RecTime(recs[k]), w.Time(n)) << k;
    ASSERT_EQ(RecMissing(recs[k]), 0) << k;
    ASSERT_EQ(RecEntry(recs[k], 0).raw(), uint32_t(n)) << k;
  }
}

// A trigger comparing an item with one of another rate reads that item's
// value at the record's time in its own ring: a full ring whose oldest slot
// holds a record begun still gives the values of its whole records.
TEST_F(StreamCapture, ItemOfAnotherRateIsReadWhileItsOldestSlotIsBegun) {
  cs_->Add(u"Fast", 100000, u"A", 0, 1);
  cs_->Add(u"Slow", 1000000, u"C", 0, 1);
  RingWriter fast(kFolder, kCs, 100000, 12, 1000, 1);
  RingWriter slow(kFolder, kCs, 1000000, 12, 20, 2);
  for (int64_t n = 0; n < 25; ++n) slow.Write(n, {I(10), I(0)});  // records 5 .. 24, the oldest in slot 5
  BeginNextRecords(slow, 25, 1);
  IZqTrendTBDataStreaming* s = NewStream();
  Configure(s, TagEvent({{u"Fast", u"A", 4, 0, u"Slow", u"C"}}), TimeEvent(fast.Time(160)), Operation(1, 100, 1, 1));
  ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 100000, fast.view()), S_OK);
  ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 1000000, slow.view()), S_OK);
  for (int64_t n = 0; n < 100; ++n) fast.Write(n, {I(0)});
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);                                        // the scan starts at the newest record
  for (int64_t n = 100; n < 200; ++n) fast.Write(n, {I(n < 150 ? 0 : 50)});  // A > C from record 150 on
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);

  const auto caps = ReadContainer(Container(s));
  ASSERT_FALSE(caps.empty());
  bool fast_seen = false;
  for (const Capture& c : caps) {
    if (c.header().rate_us() != 100000) continue;
    fast_seen = true;
    EXPECT_EQ(c.header().capture_start(), fast.Time(150));
    EXPECT_EQ(c.Records().size(), 11u);  // 150 .. 160
  }
  EXPECT_TRUE(fast_seen);
}

// A running capture copies the complete ring records up to an incomplete one
// (a complete one after it waits too) and takes it, with every value, once
// it is complete: records copied whole and records folded alike.
TEST_F(StreamCapture, CopyingWaitsAtAnIncompleteRecord) {
  TwoItems();
  const struct {
    const char* name;
    uint32_t outputs;
  } cases[] = {{"copied whole", 0x01}, {"folded, last values", 0x20}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingWriter w(kFolder, kCs, 100000, 12, 1000, 2);
    IZqTrendTBDataStreaming* s = NewStream(u"H" + zq::utf8_to_utf16(std::to_string(round++)));
    ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
    ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"B")), S_OK);
    Configure(s, TimeEvent(w.Time(0)), TimeEvent(w.Time(500)), Operation(c.outputs, 100, 1, 1));
    ASSERT_EQ(s->SetTBTBufferInTBDS(CBstr(kZqAccessCode), 100000, w.view()), S_OK);
    WriteRange(w, 0, 5);
    w.WriteHalf(5, F(Ramp(5)));
    WriteRange(w, 6, 7);
    LONG cookie = 0;
    ASSERT_EQ(Cycle(s, &cookie), S_OK);
    EXPECT_EQ(ReadContainer(Container(s)).at(0).Records().size(), 5u);  // 0 .. 4
    w.Finish(5, 1, I(Sine(5)));
    ASSERT_EQ(Cycle(s, &cookie), S_OK);
    const auto recs = ReadContainer(Container(s)).at(0).Records();
    ASSERT_EQ(recs.size(), 7u);  // 0 .. 6
    for (int64_t n = 0; n < 7; ++n) {
      SCOPED_TRACE(n);
      const auto& r = recs[size_t(n)];
      EXPECT_EQ(RecTime(r), w.Time(n));
      EXPECT_EQ(RecMissing(r), 0);
      EXPECT_EQ(RecEntry(r, 0).as_float(), Ramp(n));
      EXPECT_EQ(int32_t(RecEntry(r, 1).raw()), Sine(n));
    }
    s->Shutdown();
  }
}

TEST_F(StreamCapture, TriggerSkipsUnusableValuesAndWaitsForIncompleteRecords) {
  TwoItems();
  RingWriter w(kFolder, kCs, 100000, 12, 1000, 2);
  IZqTrendTBDataStreaming* s = NewStream();
  Configure(s, TagEvent({{u"G", u"A", 4, 50.0f}}), TimeEvent(w.Time(500)), Operation(1, 100, 1, 1));
  w.Write(0, {F(0), I(0)});
  LONG cookie = 0;
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  w.Write(1, {F(60, 3), I(0)});  // above 50 but not to be used
  w.Write(2, {F(10), I(0)});
  w.WriteHalf(3, F(70));  // incomplete
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  EXPECT_TRUE(Container(s).empty());
  w.Finish(3, 1, I(0));
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  // While streaming, another cookie is refused.
  LONG other = cookie + 1;
  EXPECT_EQ(Cycle(s, &other), ZQ_E_TBDSSTARTED);
  ASSERT_FALSE(Container(s).empty());
  ASSERT_EQ(s->StopTBDS(), S_OK);
  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].header().first_record_time(), w.Time(3));
  EXPECT_EQ(caps[0].header().filled(), 1u);
  EXPECT_EQ(State(s), 1);
}

}  // namespace
