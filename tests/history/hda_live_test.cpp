// Live rings: following a writer, the overrun guard, statuses, positioning,
// item selection and the arrays for trend displays.
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <thread>

#include "platform/files/positioned.h"
#include "tests/history/hda_fixture.h"

using namespace hdafix;

namespace {

constexpr double kT0 = 1.7e12;

class HdaLive : public HdaTest {};

TEST_F(HdaLive, FollowsAWriterAcrossWrapAroundEveryRecordOnce) {
  constexpr int kRecords = 3000;
  RingWriter w(u"Plant", 10, 500, 5, {u"S0", u"S1", u"S2"});
  const LONG h = open_ring(u"Plant", 10);
  ASSERT_NE(h, 0);
  std::atomic<int> received{0};
  std::thread writer([&] {
    for (int k = 0; k < kRecords; ++k) {
      while (k - received.load() > 200) std::this_thread::yield();  // the writer never laps the reader
      w.write(kT0 + 10.0 * k, k * 10);
    }
  });
  std::vector<DataSet> all;
  while (int(all.size()) < kRecords) {
    ReadOut r = read_sets(server_.get(), h, -1);
    ASSERT_EQ(r.hr, S_OK);
    for (auto& s : r.sets) all.push_back(s);
    received = int(all.size());
    if (r.sets.empty()) std::this_thread::yield();
  }
  writer.join();
  ASSERT_EQ(all.size(), size_t(kRecords));
  for (int k = 0; k < kRecords; ++k) {
    ASSERT_EQ(all[size_t(k)].time, kT0 + 10.0 * k) << k;
    ASSERT_EQ(all[size_t(k)].values.size(), 3u);
    ASSERT_EQ(all[size_t(k)].values[2].raw, uint32_t(k * 10 + 2));
  }
  EXPECT_EQ(read_sets(server_.get(), h, -1).sets.size(), 0u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(HdaLive, OverrunIsReportedOnceAndLoggedThenReadingResumes) {
  RingWriter w(u"Plant", 10, 100, 5, {u"S0"});
  int k = 0;
  for (; k < 50; ++k) w.write(kT0 + 10.0 * k, k);
  const LONG h = open_ring(u"Plant", 10);
  ReadOut r = read_sets(server_.get(), h, -1);  // the newest record
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 1u);
  EXPECT_EQ(r.sets[0].time, kT0 + 490);

  for (; k < 350; ++k) w.write(kT0 + 10.0 * k, k);  // the client paused for 3 rings' worth
  r = read_sets(server_.get(), h, -1);
  EXPECT_EQ(r.hr, ZQ_E_BUFFEROVERRUN);
  EXPECT_TRUE(r.sets.empty());
  EXPECT_EQ(r.items, 0);
  auto log = logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].control_system, u"Plant");
  EXPECT_EQ(log[0].severity, 1);
  EXPECT_EQ(log[0].code, ZQ_E_BUFFEROVERRUN);
  EXPECT_EQ(log[0].message_id, 354);
  EXPECT_EQ(log[0].path, kFolder);
  EXPECT_EQ(log[0].text, u"Buffer overrun - Increase the trend capture size.");

  // Resumes at the first record beyond the writer's reach (the last 80 of 100).
  r = read_sets(server_.get(), h, -1);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 80u);
  EXPECT_EQ(r.sets.front().time, kT0 + 10.0 * 270);
  EXPECT_EQ(r.sets.back().time, kT0 + 10.0 * 349);
  for (; k < 360; ++k) w.write(kT0 + 10.0 * k, k);
  r = read_sets(server_.get(), h, -1);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 10u);
  EXPECT_EQ(r.sets.front().time, kT0 + 3500);
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(HdaLive, StatusesAndMissingCountsReachTheClientUnchanged) {
  RingWriter w(u"Plant", 100, 100, 6, {u"S0", u"S1", u"S2", u"S3"});
  const std::vector<tbt::Entry> entries = {
      tbt::Entry::of_int(1, tbt::kStatusGood, -5),
      tbt::Entry::of_float(2, tbt::kStatusMissing, 2.5f),
      tbt::Entry::of_int(1, tbt::kStatusNoCommunication, 77),
      tbt::Entry::of_int(3, tbt::kStatusPastPersistence, 0),
  };
  w.write_entry(kT0, entries);
  w.write_entry(kT0 + 100, {entries[0], entries[1]});  // two values still missing
  const LONG h = open_ring(u"Plant", 100);
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  ReadOut r = read_sets(server_.get(), h, -1);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 2u);
  ASSERT_EQ(r.items, 4);
  EXPECT_EQ(r.sets[0].missing, 0);
  EXPECT_EQ(r.sets[1].missing, 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(r.sets[0].values[i].type, entries[i].type);
    EXPECT_EQ(r.sets[0].values[i].status, entries[i].status);
    EXPECT_EQ(r.sets[0].values[i].raw, entries[i].raw);
  }
}

TEST_F(HdaLive, PositioningByTimeAndOffsets) {
  RingWriter w(u"Plant", 100, 200, 5, {u"S0"});
  for (int k = 0; k < 100; ++k) w.write(kT0 + 100.0 * k, k);
  const LONG h = open_ring(u"Plant", 100);
  ULONG ms1 = 0, ms2 = 0;
  const DATE d1 = local_date(kT0 + 1000, &ms1), d2 = local_date(kT0 + 2050, &ms2);
  ASSERT_EQ(server_->SetFilePosition(h, d1, ms1 + 1, d2, ms2), S_OK);  // starts 1 ms after record 10
  ReadOut r = read_sets(server_.get(), h, -1);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 10u);
  EXPECT_EQ(r.sets.front().time, kT0 + 1100);
  EXPECT_EQ(r.sets.back().time, kT0 + 2000);
  EXPECT_EQ(r.more, 0);
  ULONG start_ms = 0;
  DATE start = local_date(kT0 + 1100, &start_ms);
  EXPECT_DOUBLE_EQ(r.start, start);
  EXPECT_EQ(r.start_ms, start_ms);

  const DATE late = local_date(kT0 + 100000, &ms1);
  EXPECT_EQ(server_->SetFilePosition(h, late, 0, late, 0), HRESULT(ERROR_NO_MATCH));
  EXPECT_EQ(server_->SetFilePosition(h, d2, 0, d1, 0), E_INVALIDARG);

  struct Case {
    const char* what;
    HRESULT (IZqTrendHDAServer::*call)(LONG, LONG);
    LONG ms;
    size_t records;
    double first;
  } cases[] = {
      {"end, positive offsets count as 0", &IZqTrendHDAServer::EndOfFile, 5000, 1, kT0 + 9900},
      {"end, 3 periods back", &IZqTrendHDAServer::EndOfFile, -300, 4, kT0 + 9600},
      {"end, beyond the oldest", &IZqTrendHDAServer::EndOfFile, -1000000, 100, kT0},
      {"beginning", &IZqTrendHDAServer::BeginningOfFile, 0, 100, kT0},
      {"beginning + 2.5 periods", &IZqTrendHDAServer::BeginningOfFile, 250, 98, kT0 + 200},
  };
  for (const Case& c : cases) {
    ASSERT_EQ((server_.get()->*c.call)(h, c.ms), S_OK) << c.what;
    r = read_sets(server_.get(), h, -1);
    ASSERT_EQ(r.hr, S_OK) << c.what;
    ASSERT_EQ(r.sets.size(), c.records) << c.what;
    EXPECT_EQ(r.sets.front().time, c.first) << c.what;
  }
  ASSERT_EQ(server_->BeginningOfFile(h, 1000), S_OK);
  ASSERT_EQ(server_->MoveFilePosition(h, -500), S_OK);
  r = read_sets(server_.get(), h, 2);
  ASSERT_EQ(r.sets.size(), 2u);
  EXPECT_EQ(r.sets.front().time, kT0 + 500);
  EXPECT_EQ(r.more, 1);
  // A count larger than anything in the ring returns what is there.
  r = read_sets(server_.get(), h, INT_MAX);
  EXPECT_EQ(r.sets.size(), 93u);
}

TEST_F(HdaLive, AllNewRecordsAtASlowRateAndPlacePerHandle) {
  RingWriter w(u"Plant", 3000, 100, 5, {u"S0"});
  for (int k = 0; k < 5; ++k) w.write(kT0 + 3000.0 * k, k);
  const LONG a = open_ring(u"Plant", 3000);
  const LONG b = open_ring(u"Plant", 3000);
  ASSERT_EQ(server_->BeginningOfFile(a, 0), S_OK);
  ASSERT_EQ(server_->EndOfFile(b, 0), S_OK);
  EXPECT_EQ(read_sets(server_.get(), a, -1).sets.size(), 5u);
  EXPECT_EQ(read_sets(server_.get(), b, -1).sets.size(), 1u);
  EXPECT_EQ(read_sets(server_.get(), a, 0).sets.size(), 0u);
  w.write(kT0 + 15000, 5);
  EXPECT_EQ(read_sets(server_.get(), a, 0).sets.size(), 1u);
}

TEST_F(HdaLive, SelectionListsAndArrays) {
  RingWriter w(u"Plant", 100, 100, 6, {u"S0", u"S1", u"S2", u" hidden"});
  w.write_entry(kT0, {tbt::Entry::of_int(1, 0, 10), tbt::Entry::of_float(2, 1, 1.5f), tbt::Entry::of_int(4, 2, 30),
                      tbt::Entry::of_int(1, 0, 40)});
  w.write_entry(kT0 + 100, {tbt::Entry::of_int(1, 0, 11), tbt::Entry::of_float(2, 0, 2.5f),
                            tbt::Entry::of_int(4, 0, 31), tbt::Entry::of_int(1, 0, 41)});
  const LONG h = open_ring(u"Plant", 100);

  BSTR list = nullptr;
  int n = 0;
  ASSERT_EQ(server_->GetItemNameList(h, &list, &n), S_OK);
  EXPECT_EQ(CBstr(list), CBstr(u"S0,S1,S2,"));
  EXPECT_EQ(n, 6);
  SysFreeString(list);
  ASSERT_EQ(server_->GetItemAliasList(h, &list, &n), S_OK);
  EXPECT_EQ(CBstr(list), CBstr(u"A_S0,A_S1,A_S2,A_ hidden,"));
  SysFreeString(list);

  ASSERT_EQ(server_->SetReadItemsByName(h, CBstr(u"S2,S1,"), 0, nullptr), S_OK);
  BSTR types = nullptr;
  ASSERT_EQ(server_->GetItemTypeList(h, &types), S_OK);
  ASSERT_EQ(SysStringByteLen(types), 8u);
  int32_t t[2];
  std::memcpy(t, types, 8);
  EXPECT_EQ(t[0], 4);
  EXPECT_EQ(t[1], 2);
  SysFreeString(types);

  // By alias, the second item as its status.
  int32_t scopes[2] = {0, 1};
  BSTR scope = SysAllocStringByteLen(reinterpret_cast<const char*>(scopes), 8);
  ASSERT_EQ(server_->SetReadItemsByAlias(h, CBstr(u"A_S0,A_S1"), -1, scope), S_OK);
  SysFreeString(scope);
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  VARIANT v;
  VariantInit(&v);
  int entries = 0, items = 0;
  DATE start = 0;
  ULONG start_ms = 0;
  LONG more = 0;
  ASSERT_EQ(server_->ReadDataSetsCurvex(h, &v, &entries, &items, &start, &start_ms, &more), S_OK);
  ASSERT_EQ(entries, 1);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(SafeArrayGetDim(v.parray), 1u);
  LONG i = 0;
  VARIANT e;
  VariantInit(&e);
  SafeArrayGetElement(v.parray, &i, &e);
  EXPECT_EQ(e.vt, VT_I4);
  EXPECT_EQ(e.lVal, 10);
  i = 1;
  SafeArrayGetElement(v.parray, &i, &e);
  EXPECT_EQ(e.vt, VT_I4);
  EXPECT_EQ(e.lVal, 1);  // the status of S1
  VariantClear(&v);

  ASSERT_EQ(server_->SetReadItemsByName(h, CBstr(u"S1"), 0, nullptr), S_OK);
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  entries = -1;
  ASSERT_EQ(server_->ReadDataSetsCurvex(h, &v, &entries, &items, &start, &start_ms, &more), S_OK);
  ASSERT_EQ(entries, 2);
  EXPECT_EQ(SafeArrayGetDim(v.parray), 2u);
  EXPECT_EQ(start_ms, 100u);  // the period
  LONG idx[2] = {1, 0};
  SafeArrayGetElement(v.parray, idx, &e);
  EXPECT_EQ(e.vt, VT_R4);
  EXPECT_EQ(e.fltVal, 2.5f);
  VariantClear(&v);

  ASSERT_EQ(server_->SetReadItemsByName(h, CBstr(u"S0,S1"), 0, nullptr), S_OK);
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  entries = -1;
  ASSERT_EQ(server_->ReadHistoricalDataSetsCurvex(h, &v, &entries, &items, &more), S_OK);
  ASSERT_EQ(entries, 2);
  LONG ub = 0;
  SafeArrayGetUBound(v.parray, 1, &ub);
  EXPECT_EQ(ub, 3);  // 2 records x 2 items
  LONG at[2] = {3, 0};
  SafeArrayGetElement(v.parray, at, &e);
  EXPECT_EQ(CBstr(e.bstrVal), CBstr(u"S1"));
  VariantClear(&e);
  at[1] = 2;
  SafeArrayGetElement(v.parray, at, &e);
  EXPECT_EQ(e.vt, VT_I2);
  EXPECT_EQ(e.iVal, SHORT(int64_t(kT0 + 100) % 1000));
  at[1] = 3;
  SafeArrayGetElement(v.parray, at, &e);
  EXPECT_EQ(e.fltVal, 2.5f);
  VariantClear(&v);

  // A name that is not there clears the selection.
  EXPECT_EQ(server_->SetReadItemsByName(h, CBstr(u"S0,nope"), 0, nullptr), E_INVALIDARG);
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  ReadOut r = read_sets(server_.get(), h, 1);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.items, 0);
  EXPECT_EQ(server_->SetReadItemsByName(h, CBstr(u""), 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(server_->SetReadItemsByName(h, CBstr(u"S0"), 2, nullptr), E_INVALIDARG);
}

// A writer gone wrong after the open leaves counters beyond the capture's
// geometry in the shared header of a live ring file or ring-mode stream
// file. Every read and positioning call then sees an empty ring (no record,
// nothing read outside the capture); sane counters bring the records back.
TEST_F(HdaLive, CountersBeyondTheGeometryReadAsAnEmptyRing) {
  constexpr int32_t kRecords = 10;
  RingWriter w(u"Plant", 100, kRecords, 5, {u"S0", u"S1"});
  for (int k = 0; k < kRecords + 3; ++k) w.write(kT0 + 100.0 * k, k);  // wrapped: filled 10, oldest 3
  CaptureShape shape;
  shape.ring_size = kRecords;
  shape.capacity = shape.filled = kRecords;
  shape.oldest = 7;
  std::vector<uint8_t> bytes;
  append_capture(bytes, shape);
  const std::u16string stream = write_stream_file(u"Plant%Stream%100%240101000000%0.TBS", bytes);
  HANDLE file = CreateFileW(stream.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);

  struct Kind {
    const char* what;
    LONG handle;
    std::function<void(int32_t filled, int32_t oldest)> store;
    tbt::Counters sane;
    double oldest_time;
  } kinds[] = {
      {"ring file", open_ring(u"Plant", 100), [&](int32_t f, int32_t o) { w.store_counters(f, o); },
       tbt::Counters{kRecords, 3}, kT0 + 300},
      {"ring-mode stream file", open_stream(stream, 0),
       [&](int32_t f, int32_t o) {
         ASSERT_EQ(zq::write_at(file, tbs::TbsHeaderView::kFilled, &f, sizeof f), 0u);
         ASSERT_EQ(zq::write_at(file, tbs::TbsHeaderView::kOldest, &o, sizeof o), 0u);
       },
       tbt::Counters{kRecords, 7}, shape.first},
  };
  const struct {
    const char* what;
    int32_t filled, oldest;
  } cases[] = {
      {"filled beyond the records", kRecords + 5, 0},
      {"oldest at the record count", kRecords, kRecords},
      {"oldest far beyond", kRecords, INT32_MAX},
      {"oldest negative", kRecords, INT32_MIN},
      {"filled negative", -5, 0},
      {"both beyond", INT32_MAX, -1},
  };
  for (const Kind& k : kinds) {
    ASSERT_NE(k.handle, 0) << k.what;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.what) + ", " + c.what);
      k.store(c.filled, c.oldest);
      for (auto move :
           {&IZqTrendHDAServer::BeginningOfFile, &IZqTrendHDAServer::EndOfFile, &IZqTrendHDAServer::MoveFilePosition}) {
        ASSERT_EQ((server_.get()->*move)(k.handle, -300), S_OK);
        const ReadOut r = read_sets(server_.get(), k.handle, -1);
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_TRUE(r.sets.empty());
        EXPECT_EQ(r.more, 0);
      }
      ULONG ms1 = 0, ms2 = 0;
      const DATE d1 = local_date(k.oldest_time - 1e6, &ms1), d2 = local_date(k.oldest_time + 1e6, &ms2);
      EXPECT_EQ(server_->SetFilePosition(k.handle, d1, ms1, d2, ms2), HRESULT(ERROR_NO_MATCH));

      VARIANT v;
      VariantInit(&v);
      int entries = -1, items = 0;
      DATE start = 0;
      ULONG start_ms = 0;
      LONG more = 0;
      EXPECT_EQ(server_->ReadDataSetsCurvex(k.handle, &v, &entries, &items, &start, &start_ms, &more), S_OK);
      EXPECT_EQ(entries, 0);
      VariantClear(&v);
      entries = -1;
      EXPECT_EQ(server_->ReadHistoricalDataSetsCurvex(k.handle, &v, &entries, &items, &more), S_OK);
      EXPECT_EQ(entries, 0);
      VariantClear(&v);

      // Sane again: every record, oldest first.
      k.store(k.sane.filled, k.sane.oldest);
      ASSERT_EQ(server_->BeginningOfFile(k.handle, 0), S_OK);
      const ReadOut r = read_sets(server_.get(), k.handle, -1);
      ASSERT_EQ(r.hr, S_OK);
      ASSERT_EQ(r.sets.size(), size_t(kRecords));
      for (int32_t i = 0; i < kRecords; ++i) EXPECT_EQ(r.sets[size_t(i)].time, k.oldest_time + 100.0 * i);
    }
  }
  CloseHandle(file);
}

// The oldest record of a live ring holds a time no arithmetic can place
// (a writer gone wrong). The next read after the client's place must not
// wrap into a false overrun: a non-finite time is refused, a far one clamps
// (nothing to read yet, or an overrun where the oldest lies beyond the
// place). From the oldest, without arithmetic, every record reads.
TEST_F(HdaLive, LiveReadPlacedByAnOldestTimeBeyondArithmetic) {
  const struct Case {
    const char16_t* cs;
    double time;
    HRESULT hr;
  } cases[] = {
      {u"Past", kFarPast, S_OK},
      {u"Future", kFarFuture, ZQ_E_BUFFEROVERRUN},
      {u"NaN", kNaN, HRESULT(ERROR_INVALID_DATA)},
      {u"Inf", kInf, HRESULT(ERROR_INVALID_DATA)},
      {u"MinusInf", -kInf, HRESULT(ERROR_INVALID_DATA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CBstr(c.cs).ToUtf8());
    RingWriter w(c.cs, 100, 100, 5, {u"S0"});
    for (int k = 0; k < 10; ++k) w.write(kT0 + 100.0 * k, k);
    const LONG h = open_ring(c.cs, 100);
    ASSERT_EQ(read_sets(server_.get(), h, -1).sets.size(), 1u);  // the newest: the place is after it
    w.store_time(0, c.time);
    w.write(kT0 + 1000, 10);
    const size_t logged_before = logged().size();
    ReadOut r = read_sets(server_.get(), h, -1);
    EXPECT_EQ(r.hr, c.hr);
    EXPECT_TRUE(r.sets.empty());
    EXPECT_EQ(logged().size() - logged_before, c.hr == ZQ_E_BUFFEROVERRUN ? 1u : 0u);

    ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
    r = read_sets(server_.get(), h, -1);
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.sets.size(), 11u);
    EXPECT_TRUE(same_time(r.sets[0].time, c.time));
    EXPECT_EQ(r.sets[10].time, kT0 + 1000);
  }
}

// A record whose time cannot place the next read is refused while it is the
// last one there; once a sound record follows it, both are read.
TEST_F(HdaLive, NewestRecordWithoutAFiniteTimeWaitsForTheNext) {
  RingWriter w(u"Plant", 100, 100, 5, {u"S0"});
  for (int k = 0; k < 3; ++k) w.write(kT0 + 100.0 * k, k);
  const LONG h = open_ring(u"Plant", 100);
  ASSERT_EQ(read_sets(server_.get(), h, -1).sets.size(), 1u);
  w.write(kNaN, 3);
  EXPECT_EQ(read_sets(server_.get(), h, -1).hr, HRESULT(ERROR_INVALID_DATA));
  w.write(kT0 + 400, 4);
  const ReadOut r = read_sets(server_.get(), h, -1);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 2u);
  EXPECT_TRUE(std::isnan(r.sets[0].time));
  EXPECT_EQ(r.sets[1].time, kT0 + 400);
}

// Positioning a live ring whose oldest or newest record holds such a time:
// a call that needs the time refuses a non-finite one; far times clamp into
// the ring. Each call starts from the place the open gave (the newest).
TEST_F(HdaLive, PositioningByRecordTimesBeyondArithmetic) {
  constexpr HRESULT kOk = S_OK, kBad = HRESULT(ERROR_INVALID_DATA), kNone = HRESULT(ERROR_NO_MATCH);
  const struct Case {
    int32_t index;  // 0 the oldest, 9 the newest
    double time;
    HRESULT move, window, from_start, from_end;
  } cases[] = {
      {0, kFarPast, kOk, kOk, kOk, kOk},   {0, kFarFuture, kOk, kNone, kOk, kOk}, {0, kNaN, kBad, kBad, kBad, kOk},
      {0, kInf, kBad, kBad, kBad, kOk},    {0, -kInf, kBad, kBad, kBad, kOk},     {9, kFarPast, kOk, kNone, kOk, kOk},
      {9, kFarFuture, kOk, kOk, kOk, kOk}, {9, kNaN, kBad, kBad, kOk, kBad},      {9, kInf, kBad, kBad, kOk, kBad},
      {9, -kInf, kBad, kBad, kOk, kBad},
  };
  ULONG ms1 = 0, ms2 = 0;
  const DATE d1 = local_date(kT0 + 100, &ms1), d2 = local_date(kT0 + 500, &ms2);
  for (const Case& c : cases) {
    SCOPED_TRACE("record " + std::to_string(c.index) + " at " + std::to_string(c.time));
    RingWriter w(u"Plant", 100, 100, 5, {u"S0"});
    for (int k = 0; k < 10; ++k) w.write(kT0 + 100.0 * k, k);
    w.store_time(c.index, c.time);
    const struct {
      const char* what;
      std::function<HRESULT(LONG)> call;
      HRESULT expect;
    } calls[] = {
        {"move back", [&](LONG h) { return server_->MoveFilePosition(h, -500); }, c.move},
        {"window", [&](LONG h) { return server_->SetFilePosition(h, d1, ms1, d2, ms2); }, c.window},
        {"from the start", [&](LONG h) { return server_->BeginningOfFile(h, 300); }, c.from_start},
        {"from the end", [&](LONG h) { return server_->EndOfFile(h, -300); }, c.from_end},
    };
    for (const auto& call : calls) {
      const LONG h = open_ring(u"Plant", 100);
      EXPECT_EQ(call.call(h), call.expect) << call.what;
      EXPECT_EQ(server_->CloseTrendDataFile(h), S_OK);
    }
  }
}

// Product way 1: a name holding "Program:" loses its first 8 characters in
// the trend display's array; shorter names that only start like it stay.
TEST_F(HdaLive, ProductWayOneCutsProgramScopeFromTheNames) {
  const std::vector<std::u16string> names = {u"Program:Main.Level", u"Program:", u"Program", u"Prog:A", u"Level"};
  RingWriter w(u"Plant", 100, 100, 7, names);
  w.write(kT0, 1);
  struct Case {
    int way;
    std::vector<std::u16string> shown;
  } cases[] = {
      {1, {u"Main.Level", u"", u"Program", u"Prog:A", u"Level"}},
      {0, names},
  };
  for (const Case& c : cases) {
    const LONG h = open_ring(u"Plant", 100);
    ASSERT_EQ(server_->UseProductWay(h, c.way), S_OK);
    ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
    struct Array {
      VARIANT v;
      Array() { VariantInit(&v); }
      ~Array() { VariantClear(&v); }
    } array;
    VARIANT& v = array.v;
    int entries = -1, items = 0;
    LONG more = 0;
    ASSERT_EQ(server_->ReadHistoricalDataSetsCurvex(h, &v, &entries, &items, &more), S_OK);
    ASSERT_EQ(entries, 1);
    ASSERT_EQ(items, int(names.size()));
    for (LONG row = 0; row < LONG(names.size()); ++row) {
      VARIANT e;
      VariantInit(&e);
      LONG at[2] = {row, 0};
      ASSERT_EQ(SafeArrayGetElement(v.parray, at, &e), S_OK);
      ASSERT_EQ(e.vt, VT_BSTR);
      EXPECT_EQ(std::u16string(CBstr(e.bstrVal).View()), c.shown[size_t(row)]) << "way " << c.way << ", row " << row;
      VariantClear(&e);
    }
    EXPECT_EQ(server_->CloseTrendDataFile(h), S_OK);
  }
  EXPECT_EQ(server_->UseProductWay(12345, 1), E_INVALIDARG);
}

// Once a ring is full, its writers begin the next record in the slot the
// header still calls the oldest (a writer ahead of the others of its rate
// begins the slots after it too); the header counts a record only once it
// is complete. Every place and every read starts at the oldest record that
// is there whole, nothing fails for the records begun, and each of them is
// read once it is complete.
TEST_F(HdaLive, RecordsBegunInTheOldestSlotsAreReadOnlyOnceComplete) {
  constexpr int32_t kRecords = 20;
  const size_t logged_before = logged().size();
  const struct Case {
    const char* what;
    int begun;       // records of the next round begun
    int32_t stored;  // entries stored in each (of 3)
  } cases[] = {
      {"the oldest slot begun, one entry stored", 1, 1},
      {"the oldest slot begun, no entry yet", 1, 0},
      {"a writer three records ahead", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RingWriter w(u"Plant", 100, kRecords, 6, {u"S0", u"S1", u"S2"});
    const int written = kRecords + 5;  // oldest slot 5, newest record 24 in slot 4
    for (int k = 0; k < written; ++k) w.write(kT0 + 100.0 * k, k * 10);
    for (int b = 0; b < c.begun; ++b) w.begin(kT0 + 100.0 * (written + b), (written + b) * 10, c.stored, b);
    const double oldest = kT0 + 100.0 * (5 + c.begun), newest = kT0 + 100.0 * (written - 1);
    const size_t whole = size_t(kRecords - c.begun);
    // Whole records on the grid from `first` on, each with its own values.
    auto expect_whole = [](const ReadOut& r, size_t count, double first) {
      ASSERT_EQ(r.hr, S_OK);
      ASSERT_EQ(r.sets.size(), count);
      for (size_t i = 0; i < r.sets.size(); ++i) {
        const DataSet& s = r.sets[i];
        ASSERT_EQ(s.time, first + 100.0 * double(i)) << i;
        EXPECT_EQ(s.missing, 0) << i;
        const auto n = uint32_t(std::lround((s.time - kT0) / 100.0));
        ASSERT_EQ(s.values.size(), 3u);
        for (uint32_t v = 0; v < 3; ++v) EXPECT_EQ(s.values[v].raw, n * 10 + v) << i;
      }
    };

    const LONG h = open_ring(u"Plant", 100);
    ASSERT_NE(h, 0);
    expect_whole(read_sets(server_.get(), h, -1), 1, newest);  // the open's place: the newest
    ULONG ms1 = 0, ms2 = 0;
    const DATE d1 = local_date(kT0 - 1e6, &ms1), d2 = local_date(kT0 + 1e6, &ms2);
    const struct {
      const char* what;
      std::function<HRESULT()> place;
      size_t count;
      double first;
    } places[] = {
        {"end", [&] { return server_->EndOfFile(h, 0); }, 1, newest},
        {"beginning", [&] { return server_->BeginningOfFile(h, 0); }, whole, oldest},
        {"beginning + 2 periods", [&] { return server_->BeginningOfFile(h, 200); }, whole - 2, oldest + 200},
        {"end, beyond the oldest", [&] { return server_->EndOfFile(h, -1000000); }, whole, oldest},
        {"a window around the ring", [&] { return server_->SetFilePosition(h, d1, ms1, d2, ms2); }, whole, oldest},
        {"moved back beyond the oldest",
         [&] {
           server_->EndOfFile(h, 0);
           return server_->MoveFilePosition(h, -1000000);
         },
         whole, oldest},
    };
    for (const auto& p : places) {
      SCOPED_TRACE(p.what);
      ASSERT_EQ(p.place(), S_OK);
      expect_whole(read_sets(server_.get(), h, -1), p.count, p.first);
    }

    // The records begun are read as they complete, one after the other.
    ASSERT_EQ(server_->EndOfFile(h, 0), S_OK);
    expect_whole(read_sets(server_.get(), h, -1), 1, newest);
    for (int b = 0; b < c.begun; ++b) {
      EXPECT_EQ(read_sets(server_.get(), h, -1).sets.size(), 0u);
      w.finish((written + b) * 10, c.stored);
      expect_whole(read_sets(server_.get(), h, -1), 1, newest + 100.0 * (b + 1));
    }
    EXPECT_EQ(server_->CloseTrendDataFile(h), S_OK);
  }
  EXPECT_EQ(logged().size(), logged_before) << "no overrun";
}

// A ring-mode stream file read live while streaming folds the next record
// into the slot its header still calls the oldest.
TEST_F(HdaLive, StreamRecordBeingFoldedInTheOldestSlotIsNotRead) {
  CaptureShape shape;
  shape.ring_size = 20;
  shape.capacity = shape.filled = 20;
  shape.oldest = 7;
  shape.first = kT0;
  std::vector<uint8_t> bytes;
  const uint64_t at = append_capture(bytes, shape);
  {
    const tbs::TbsHeaderView hv(bytes.data() + at);
    const uint64_t rs = hv.record_size();
    tbs::TrendRecordRef r(bytes.data() + at + hv.record_offset() + rs * 7, uint32_t(tbs::tbs_record_entries(rs)));
    r.set_time(kT0 + 100.0 * 20);
    r.set_missing(2);
  }
  const std::u16string path = write_stream_file(u"Plant%Stream%100%240101000000%0.TBS", bytes);
  const LONG h = open_stream(path, 0);
  ASSERT_NE(h, 0);
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  ReadOut r = read_sets(server_.get(), h, -1);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 19u);
  for (size_t i = 0; i < r.sets.size(); ++i) {
    EXPECT_EQ(r.sets[i].time, kT0 + 100.0 * double(i + 1));
    EXPECT_EQ(r.sets[i].missing, 0);
  }
  ASSERT_EQ(server_->EndOfFile(h, 0), S_OK);
  r = read_sets(server_.get(), h, -1);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 1u);
  EXPECT_EQ(r.sets[0].time, kT0 + 1900.0);
}

// A live read hands out a BSTR whose every byte is the data sets' (the
// buffer is not zeroed first where the copy covers it): memory freed just
// before, full of other bytes, never shows through, for every selection.
TEST_F(HdaLive, EveryByteOfTheDataSetsIsTheRecordsOwn) {
  constexpr int kRecords = 20;
  RingWriter w(u"Plant", 10, 100, 5, {u"S0", u"S1", u"S2"});
  for (int k = 0; k < kRecords; ++k) w.write(kT0 + 10.0 * k, 100 * k);
  const LONG h = open_ring(u"Plant", 10);
  ASSERT_NE(h, 0);
  struct Case {
    const char16_t* names;  // null: every item
    std::vector<int32_t> columns;
  };
  for (const Case& c :
       {Case{nullptr, {0, 1, 2}}, Case{u"S1,S2,", {1, 2}}, Case{u"S2,S0,", {2, 0}}, Case{u"S1,", {1}}}) {
    SCOPED_TRACE(c.columns.size());
    if (c.names) {
      ASSERT_EQ(server_->SetReadItemsByName(h, CBstr(c.names), 0, nullptr), S_OK);
    }
    const auto items = uint32_t(c.columns.size());
    const size_t set = tbs::TrendRecordView::size_for(items);
    std::vector<uint8_t> expect(set * kRecords, 0);
    for (int k = 0; k < kRecords; ++k) {
      tbs::TrendRecordRef r(expect.data() + set * size_t(k), items);
      r.set_time(kT0 + 10.0 * k);
      for (uint32_t i = 0; i < items; ++i) {
        r.entry(i)->set(1, tbt::kStatusGood, uint32_t(100 * k + c.columns[i]));
      }
    }
    // A block of the same size freed just before the read.
    std::vector<char> other(expect.size(), char(0xA5));
    SysFreeString(SysAllocStringByteLen(other.data(), UINT(other.size())));
    ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
    BSTR b = nullptr;
    int n = kRecords, got_items = 0;
    DATE d = 0;
    ULONG ms = 0;
    LONG more = 0;
    ASSERT_EQ(server_->ReadDataSets(h, &b, &n, &got_items, &d, &ms, &more), S_OK);
    ASSERT_EQ(n, kRecords);
    ASSERT_EQ(SysStringByteLen(b), expect.size());
    const auto* p = reinterpret_cast<const uint8_t*>(b);
    EXPECT_EQ(std::vector<uint8_t>(p, p + expect.size()), expect);
    SysFreeString(b);
  }
}

// A live read of a ring filled past the overrun threshold holds the spin
// word in bounded stretches of its copy; the module's hook runs in each gap
// between two of them (for the life of the object).
class HoldGaps {
 public:
  HoldGaps(void* module, std::function<void()> gap) : gap_(std::move(gap)) {
    set_ = reinterpret_cast<void (*)(void (*)(void*), void*)>(
        GetProcAddress(static_cast<HMODULE>(module), "zq_history_set_hold_gap_hook"));
    EXPECT_NE(set_, nullptr);
    if (set_) set_(&HoldGaps::call, this);
  }
  ~HoldGaps() {
    if (set_) set_(nullptr, nullptr);
  }
  HoldGaps(const HoldGaps&) = delete;
  HoldGaps& operator=(const HoldGaps&) = delete;
  int gaps = 0;

 private:
  static void call(void* self) {
    auto* g = static_cast<HoldGaps*>(self);
    ++g->gaps;
    g->gap_();
  }
  void (*set_)(void (*)(void*), void*) = nullptr;
  std::function<void()> gap_;
};

// Rings of 2000 records of 102 slots (624 bytes a record): a read of the
// whole ring takes several stretches of the word.
constexpr int32_t kBigRing = 2000;
const std::vector<std::u16string> kThreeItems = {u"S0", u"S1", u"S2"};

// `count` data sets of records first, first + 1, ... (record k: time
// kT0 + 10 k, entry i = k x 10 + i), none torn.
void expect_records(const ReadOut& r, size_t count, int first) {
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), count);
  for (size_t i = 0; i < count; ++i) {
    const int k = first + int(i);
    ASSERT_EQ(r.sets[i].time, kT0 + 10.0 * k) << i;
    ASSERT_EQ(r.sets[i].values.size(), 3u);
    for (uint32_t v = 0; v < 3; ++v) ASSERT_EQ(r.sets[i].values[v].raw, uint32_t(k * 10) + v) << i;
  }
}

TEST_F(HdaLive, HeldReadLetsTheWriterInBetweenItsStretches) {
  ULONG ms1 = 0, ms2 = 0;
  const DATE before = local_date(kT0 - 1e6, &ms1), end = local_date(kT0 + 10.0 * 1500, &ms2);
  const struct Case {
    const char* what;
    std::function<HRESULT(LONG)> place;
    size_t count;
    int first;
    bool follow;  // the next read returns what was written meanwhile
  } cases[] = {
      {"the whole ring from the oldest", [&](LONG h) { return server_->BeginningOfFile(h, 0); }, kBigRing, 0, true},
      {"from a place inside the ring", [&](LONG h) { return server_->BeginningOfFile(h, 10 * 300); }, kBigRing - 300,
       300, true},
      {"up to an end time", [&](LONG h) { return server_->SetFilePosition(h, before, ms1, end, ms2); }, 1501, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RingWriter w(u"Plant", 10, kBigRing, 102, kThreeItems);
    int written = 0;
    for (; written < kBigRing; ++written) w.write(kT0 + 10.0 * written, written * 10);
    const LONG h = open_ring(u"Plant", 10);
    ASSERT_NE(h, 0);
    ASSERT_EQ(c.place(h), S_OK);
    int held_in_gap = 0;
    ReadOut r;
    {
      // A trend group stores a record in every gap: the word is free there.
      HoldGaps hook(module_, [&] {
        if (!tbt::SpinGuard(w.ring(), 0).held()) ++held_in_gap;
        w.write(kT0 + 10.0 * written, written * 10);
        ++written;
      });
      r = read_sets(server_.get(), h, -1);
      EXPECT_GT(hook.gaps, 0) << "the word was held for the whole copy";
    }
    EXPECT_EQ(held_in_gap, 0);
    expect_records(r, c.count, c.first);
    EXPECT_EQ(r.more, 0);
    if (c.follow) expect_records(read_sets(server_.get(), h, -1), size_t(written - kBigRing), kBigRing);
    EXPECT_EQ(server_->CloseTrendDataFile(h), S_OK);
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(HdaLive, WritersOvertakingAHeldReadMakeItAnOverrun) {
  const struct Case {
    const char* what;
    LONG place_ms;  // from the oldest
    bool every_gap;
  } cases[] = {
      {"overtaken once: the place is lost", 10, false},
      {"overtaken again and again", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> l(g_log_mutex);
      g_log.clear();
    }
    RingWriter w(u"Plant", 10, kBigRing, 102, kThreeItems);
    int written = 0;
    for (; written < kBigRing; ++written) w.write(kT0 + 10.0 * written, written * 10);
    const LONG h = open_ring(u"Plant", 10);
    ASSERT_NE(h, 0);
    ASSERT_EQ(server_->BeginningOfFile(h, c.place_ms), S_OK);
    ReadOut r;
    {
      // Half a ring in a gap: past the stretch the read copied.
      bool wrote = false;
      HoldGaps hook(module_, [&] {
        if (wrote && !c.every_gap) return;
        for (int k = 0; k < kBigRing / 2; ++k, ++written) w.write(kT0 + 10.0 * written, written * 10);
        wrote = true;
      });
      r = read_sets(server_.get(), h, -1);
    }
    EXPECT_EQ(r.hr, ZQ_E_BUFFEROVERRUN);
    EXPECT_TRUE(r.sets.empty());
    const auto log = logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, ZQ_E_BUFFEROVERRUN);
    // Resumes at the first record beyond the writer's reach (the last 1700).
    expect_records(read_sets(server_.get(), h, -1), 1700, written - 1700);
    EXPECT_EQ(server_->CloseTrendDataFile(h), S_OK);
  }
}

}  // namespace
