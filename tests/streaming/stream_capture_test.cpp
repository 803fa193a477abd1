// Captures end to end: a ring written by the test (ramps and sines), the
// streaming object driven through DoTBDS, the stream files and the container
// read back with the format readers.
#include <cmath>

#include "interfaces/IZqTrendHDAServer.h"

#include "tests/streaming/stream_fixture.h"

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

// "A > 50 AND B < 10", 20 pre-trigger and 5 post-trigger records, ending on
// time, taken three times (the first capture and two rearms) into one
// container.
TEST_F(StreamCapture, TagTriggerWithPreAndPostTriggerRearmed) {
  TwoItems();
  RingWriter w(kFolder, kCs, 100000, 12, 5000, 2);
  IZqTrendTBDataStreaming* s = NewStream();
  const auto pre = Action(20), post = Action(5);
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
    want.push_back({t, t - 20, end + 5, end});
    from = end + 6;
  }
  ASSERT_LT(want.back().last, 1000);

  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 3u);
  for (size_t c = 0; c < caps.size(); ++c) {
    SCOPED_TRACE(c);
    const Expected& e = want[c];
    const Capture& cap = caps[c];
    EXPECT_EQ(cap.deleted, 0u);
    const auto h = cap.header();
    const uint32_t count = uint32_t(e.last - e.first + 1);
    EXPECT_EQ(h.filled(), count);
    EXPECT_EQ(cap.entry_filled, count);
    EXPECT_EQ(h.first_record_time(), w.Time(e.first));
    EXPECT_EQ(h.capture_start(), w.Time(e.first));
    EXPECT_EQ(cap.entry_start, w.Time(e.first));
    EXPECT_EQ(h.capture_end(), w.Time(e.last));
    EXPECT_EQ(h.start_trigger_index(), 20);
    EXPECT_EQ(h.end_trigger_index(), int32_t(e.end - e.first));
    EXPECT_EQ(h.end_trigger_time(), w.Time(e.end));
    EXPECT_EQ(h.pre_samples(), 20);
    EXPECT_EQ(h.post_samples(), 5);
    EXPECT_EQ(h.items(), 2u);
    EXPECT_EQ(h.capacity(), 1000u);
    EXPECT_EQ(zq::tbs::tbs_item_name(cap.bytes.data(), cap.bytes.size(), 0), u"A");
    EXPECT_EQ(zq::tbs::tbs_item_alias(cap.bytes.data(), cap.bytes.size(), 0), u"AliasA");
    EXPECT_EQ(zq::tbs::tbs_item_name(cap.bytes.data(), cap.bytes.size(), 1), u"B");
    const auto recs = cap.Records();
    ASSERT_EQ(recs.size(), count);
    for (uint32_t k = 0; k < count; ++k) {
      const int64_t n = e.first + k;
      ASSERT_EQ(RecTime(recs[k]), w.Time(n));
      ASSERT_EQ(RecMissing(recs[k]), 0);
      ASSERT_EQ(RecEntry(recs[k], 0).as_float(), Ramp(n));
      ASSERT_EQ(RecEntry(recs[k], 1).type(), 1);
      ASSERT_EQ(int32_t(RecEntry(recs[k], 1).raw()), Sine(n));
      ASSERT_EQ(RecEntry(recs[k], 2).status(), 3);
    }
  }
  // The history server reads the first capture back.
  {
    HMODULE hist = LoadLibraryA((zqtest::bin_dir() + "/libZoltraHistory.so").c_str());
    ASSERT_NE(hist, nullptr) << zq::last_load_error();
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(hist, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    ComPtr<IZqTrendHDAServer> hda;
    ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, 0x17, IID_IZqTrendHDAServer, hda.put_void()), S_OK);
    CBstr arg(caps[0].path.c_str());
    arg += u",";
    arg += kZqNameMarker;
    LONG h = 0;
    ASSERT_EQ(hda->OpenTrendDataFile(CBstr(u""), arg, CBstr(u""), 0, 2, &h, 1), S_OK);
    CBstr names;
    int n = 0;
    ASSERT_EQ(hda->GetItemNameList(h, &names, &n), S_OK);
    EXPECT_EQ(std::u16string(names.View()).rfind(u"A,B,", 0), 0u) << names.ToUtf8();
    EXPECT_EQ(hda->CloseTrendDataFile(h), S_OK);
  }
  // The captures ran out: the container is closed and nothing more happens.
  WriteRange(w, 1000, 1200);
  ASSERT_EQ(Cycle(s, &cookie), S_OK);
  EXPECT_EQ(ReadContainer(Container(s)).size(), 3u);
  EXPECT_EQ(State(s), 2);
}

// Average, minimum and maximum over 3 records; a pre-trigger count that
// would overflow takes what the ring holds; the half-built last record is
// finished.
TEST_F(StreamCapture, FoldedOutputsOverThreeRecords) {
  TwoItems();
  RingWriter w(kFolder, kCs, 100000, 12, 5000, 2);
  // B here: a signed series whose means truncate.
  auto b = [](int64_t n) { return int32_t((n * 7) % 23) - 11; };
  for (int64_t n = 0; n < 200; ++n) w.Write(n, {F(Ramp(n) + 0.25f), I(b(n))});
  IZqTrendTBDataStreaming* s = NewStream();
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"A")), S_OK);
  ASSERT_EQ(s->InsertItem(CBstr(u"G"), CBstr(u"B")), S_OK);
  const auto pre = Action(INT32_MAX);
  Configure(s, TimeEvent(w.Time(40)), TimeEvent(w.Time(70)), Operation(0x0E, 100, 3, 1), &pre);
  LONG cookie = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Cycle(s, &cookie), S_OK);

  const auto caps = ReadContainer(Container(s));
  ASSERT_EQ(caps.size(), 1u);
  const auto h = caps[0].header();
  EXPECT_EQ(h.columns(), 16u);  // 2 items x 3 outputs + 10
  EXPECT_EQ(h.record_size(), 6u * 3 * 14 + 24);
  EXPECT_EQ(zq::tbs::tbs_item_name(caps[0].bytes.data(), caps[0].bytes.size(), 3), u"B");
  // Records 0..70 folded by threes from the oldest ring record; 69 and 70
  // make the last, finished, record.
  const auto recs = caps[0].Records();
  ASSERT_EQ(recs.size(), 24u);
  EXPECT_EQ(h.start_trigger_index(), 14);  // ceil(40 / 3)
  for (size_t k = 0; k < recs.size(); ++k) {
    SCOPED_TRACE(k);
    const int64_t first = int64_t(k) * 3, last = std::min<int64_t>(first + 2, 70);
    double fsum = 0;
    int64_t isum = 0;
    float fmin = 1e9f, fmax = -1e9f;
    int32_t imin = INT32_MAX, imax = INT32_MIN;
    for (int64_t n = first; n <= last; ++n) {
      const float a = Ramp(n) + 0.25f;
      fsum += a;
      fmin = std::min(fmin, a);
      fmax = std::max(fmax, a);
      isum += b(n);
      imin = std::min(imin, b(n));
      imax = std::max(imax, b(n));
    }
    const int64_t cnt = last - first + 1;
    EXPECT_EQ(RecTime(recs[k]), w.Time(first));
    EXPECT_EQ(RecMissing(recs[k]), 0);
    EXPECT_FLOAT_EQ(RecEntry(recs[k], 0).as_float(), float(fsum / double(cnt)));
    EXPECT_EQ(RecEntry(recs[k], 1).as_float(), fmin);
    EXPECT_EQ(RecEntry(recs[k], 2).as_float(), fmax);
    EXPECT_EQ(int32_t(RecEntry(recs[k], 3).raw()), int32_t(isum / cnt));
    EXPECT_EQ(int32_t(RecEntry(recs[k], 4).raw()), imin);
    EXPECT_EQ(int32_t(RecEntry(recs[k], 5).raw()), imax);
    // Entries no item fills.
    EXPECT_EQ(RecEntry(recs[k], 6).status(), 3);
    EXPECT_EQ(RecEntry(recs[k], 6 * 3 * 14 / 6 + 1).status(), 3);  // the record's last entry, reset too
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
  w.WriteHalf(3, F(70));         // incomplete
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
