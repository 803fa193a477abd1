// Stream files: block and wrapped ring captures read back by time windows,
// folded captures, chained captures, live ring-mode files, and local times
// across a daylight-saving change.
#include <cstdlib>

#include "tests/history/hda_fixture.h"

using namespace hdafix;

namespace {

class HdaStream : public HdaTest {
 protected:
  // Window [first + a, first + b] (ms) of the handle; the times read.
  std::vector<double> window(LONG h, double first, double a, double b, int count = 1000) {
    ULONG ms1 = 0, ms2 = 0;
    const DATE d1 = local_date(first + a, &ms1), d2 = local_date(first + b, &ms2);
    EXPECT_EQ(server_->SetFilePosition(h, d1, ms1, d2, ms2), S_OK);
    std::vector<double> times;
    for (;;) {
      ReadOut r = read_sets(server_.get(), h, count);
      if (r.hr != S_OK) break;
      for (auto& s : r.sets) times.push_back(s.time);
      if (!r.more) break;
    }
    return times;
  }
  static std::vector<double> grid(double first, double step, int from, int to) {
    std::vector<double> v;
    for (int k = from; k <= to; ++k) v.push_back(first + step * k);
    return v;
  }
};

TEST_F(HdaStream, BlockAndWrappedRingCapturesByTimeWindow) {
  CaptureShape block;
  std::vector<uint8_t> f1;
  append_capture(f1, block);
  CaptureShape ring = block;
  ring.ring_size = 10;
  ring.oldest = 4;  // wrapped: the oldest record lies at index 4
  std::vector<uint8_t> f2;
  append_capture(f2, ring);
  const double t0 = block.first;
  for (const auto& [name, bytes] : {std::pair{u"block.TBS", f1}, std::pair{u"ring.TBS", f2}}) {
    const LONG h = open_stream(write_stream_file(name, bytes));
    ASSERT_NE(h, 0);
    struct Case {
      double a, b;
      int from, to;
    } cases[] = {
        {250, 720, 3, 7},   // inside: the first record at or after the start, the last at or before the end
        {300, 700, 3, 7},   // on records
        {-5000, 50, 0, 0},  // an end inside the first period means the first record
        {0, 100000, 0, 9},  // everything
        {900, 900, 9, 9},   // the last record alone
    };
    for (const Case& c : cases) {
      EXPECT_EQ(window(h, t0, c.a, c.b), grid(t0, 100, c.from, c.to)) << CBstr(name).ToUtf8() << " " << c.a;
      EXPECT_EQ(window(h, t0, c.a, c.b, 2), grid(t0, 100, c.from, c.to)) << "in pieces";
    }
    ULONG ms = 0;
    const DATE late = local_date(t0 + 5000, &ms);
    EXPECT_EQ(server_->SetFilePosition(h, late, 0, late, 0), HRESULT(ERROR_NO_MATCH));
    // Count -1 reads a second (10 records of 100 ms).
    ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
    ReadOut r = read_sets(server_.get(), h, -1);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.sets.size(), 10u);
    EXPECT_EQ(r.items, 3);
    EXPECT_EQ(r.sets[3].values[0].raw, 30u);
    EXPECT_EQ(r.sets[3].values[1].type, tbs::kTagTypeFloat);
    // Nothing left to read: E_FAIL.
    EXPECT_EQ(read_sets(server_.get(), h, 1).hr, E_FAIL);
    ASSERT_EQ(server_->EndOfFile(h, -200), S_OK);
    r = read_sets(server_.get(), h, 5);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.sets.size(), 2u);
    EXPECT_EQ(r.sets[0].time, t0 + 800);
    EXPECT_EQ(server_->SetCaptureNo(h, 2), E_INVALIDARG);
  }
}

TEST_F(HdaStream, FoldedCapturesArePositionedWithThePeriodTimesTheInterval) {
  CaptureShape s;
  s.outputs = tbs::kOutputAverage;
  s.interval = 5;  // one stream record per 5 ring records of 100 ms
  std::vector<uint8_t> f;
  append_capture(f, s);
  const LONG h = open_stream(write_stream_file(u"folded.TBS", f));
  EXPECT_EQ(window(h, s.first, 1000, 2000), grid(s.first, 500, 2, 4));
  ASSERT_EQ(server_->BeginningOfFile(h, 1500), S_OK);  // 3 stream records
  ReadOut r = read_sets(server_.get(), h, 1);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.sets[0].time, s.first + 1500);
}

TEST_F(HdaStream, ChainedCapturesAndTheirOwnItems) {
  CaptureShape a;
  CaptureShape b;
  b.items = 2;
  b.first = a.first + 60000;
  b.filled = b.capacity = 4;
  std::vector<uint8_t> f;
  const uint64_t h1 = append_capture(f, a);
  const uint64_t h2 = append_capture(f, b);
  chain(f, {h1, h2});
  const LONG h = open_stream(write_stream_file(u"chained.TBS", f));
  int n = 0;
  BSTR list = nullptr;
  ASSERT_EQ(server_->SetCaptureNo(h, 2), S_OK);
  ASSERT_EQ(server_->GetItemNameList(h, &list, &n), S_OK);
  EXPECT_EQ(CBstr(list), CBstr(u"TagA,TagB,"));
  EXPECT_EQ(n, 12);
  SysFreeString(list);
  EXPECT_EQ(window(h, b.first, 0, 1000), grid(b.first, 100, 0, 3));
  EXPECT_EQ(server_->SetCaptureNo(h, 3), E_INVALIDARG);
  EXPECT_EQ(server_->SetCaptureNo(h, 0), E_INVALIDARG);
  ASSERT_EQ(server_->SetCaptureNo(h, 1), S_OK);
  EXPECT_EQ(window(h, a.first, 0, 250), grid(a.first, 100, 0, 2));
}

TEST_F(HdaStream, RingModeFileOpenedForWritingIsReadLive) {
  CaptureShape s;
  s.ring_size = 10;
  s.oldest = 7;
  std::vector<uint8_t> f;
  append_capture(f, s);
  const std::u16string path = write_stream_file(u"Plant%Stream%100%240101000000%0.TBS", f);
  const LONG h = open_stream(path, 0);  // read and write: live
  ASSERT_NE(h, 0);
  // Opened at the newest record (the capture's end time).
  ReadOut r = read_sets(server_.get(), h, -1);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 1u);
  EXPECT_EQ(r.sets[0].time, s.first + 900);
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  r = read_sets(server_.get(), h, -1);
  EXPECT_EQ(r.sets.size(), 10u);
  EXPECT_EQ(r.sets.front().time, s.first);
  // The mapping of the stream file was not made under its name.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Plant%Stream%100%240101000000%0"), nullptr);
}

// A stream file whose first or last record holds a time no arithmetic can
// place: a window refuses a non-finite one; far ones clamp onto the grid,
// which the record times then make exact (or the window lies outside).
TEST_F(HdaStream, WindowPlacedByRecordTimesBeyondArithmetic) {
  CaptureShape s;
  const std::vector<double> inside = grid(s.first, 100, 3, 7);
  const struct Case {
    uint32_t age;  // 0 the first record, 9 the last
    double time;
    HRESULT hr;
  } cases[] = {
      {0, kFarPast, S_OK},
      {0, kFarFuture, HRESULT(ERROR_NO_MATCH)},
      {0, kNaN, HRESULT(ERROR_INVALID_DATA)},
      {0, kInf, HRESULT(ERROR_INVALID_DATA)},
      {0, -kInf, HRESULT(ERROR_INVALID_DATA)},
      {9, kFarPast, HRESULT(ERROR_NO_MATCH)},
      {9, kFarFuture, S_OK},
      {9, kNaN, HRESULT(ERROR_INVALID_DATA)},
      {9, kInf, HRESULT(ERROR_INVALID_DATA)},
      {9, -kInf, HRESULT(ERROR_INVALID_DATA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("record " + std::to_string(c.age) + " at " + std::to_string(c.time));
    std::vector<uint8_t> f;
    append_capture(f, s);
    const tbs::TbsHeaderView h(f.data());
    tbs::TrendRecordRef(f.data() + h.record_offset() + c.age * h.record_size(), 0).set_time(c.time);
    const LONG handle = open_stream(write_stream_file(u"times.TBS", f));
    ULONG ms1 = 0, ms2 = 0;
    const DATE d1 = local_date(s.first + 250, &ms1), d2 = local_date(s.first + 720, &ms2);
    EXPECT_EQ(server_->SetFilePosition(handle, d1, ms1, d2, ms2), c.hr);
    if (c.hr == S_OK) {
      ReadOut r = read_sets(server_.get(), handle, 100);
      ASSERT_EQ(r.hr, S_OK);
      std::vector<double> times;
      for (const DataSet& d : r.sets) times.push_back(d.time);
      EXPECT_EQ(times, inside);
    }
    EXPECT_EQ(server_->CloseTrendDataFile(handle), S_OK);
  }
}

TEST_F(HdaStream, LocalTimesAcrossADaylightSavingChange) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2024-03-31 00:59:58 UTC .. 01:00:02 UTC, one record a second: local
  // 01:59:58 CET, 01:59:59 CET, then 03:00:00 CEST.
  CaptureShape s;
  s.rate_us = 1000000;
  s.capacity = s.filled = 5;
  s.first = 1711846798000.0;
  std::vector<uint8_t> f;
  append_capture(f, s);
  const LONG h = open_stream(write_stream_file(u"dst.TBS", f));
  auto local = [](int y, int mo, int d, int hh, int mm, int ss) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(hh);
    st.wMinute = WORD(mm);
    st.wSecond = WORD(ss);
    double v = 0;
    SystemTimeToVariantTime(&st, &v);
    return v;
  };
  // From local 03:00:00 (summer time) to 03:00:01.
  ASSERT_EQ(server_->SetFilePosition(h, local(2024, 3, 31, 3, 0, 0), 0, local(2024, 3, 31, 3, 0, 1), 0), S_OK);
  ReadOut r = read_sets(server_.get(), h, 10);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.sets.size(), 2u);
  EXPECT_EQ(r.sets[0].time, s.first + 2000);
  EXPECT_DOUBLE_EQ(r.start, local(2024, 3, 31, 3, 0, 0));
  // The record before the change shows in winter time.
  ASSERT_EQ(server_->BeginningOfFile(h, 1000), S_OK);
  r = read_sets(server_.get(), h, 1);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_DOUBLE_EQ(r.start, local(2024, 3, 31, 1, 59, 59));
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
