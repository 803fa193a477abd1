// A ring or stream file whose spin word a killed process left set: the
// history server waits a bounded time for it and answers the busy code
// instead of hanging its client; the control system's start on the ring
// (the ring's writer) clears the stale word, and the open works again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/ratetable.h"
#include "control/ringfiles.h"
#include "platform/sync/clock.h"
#include "tests/history/hda_fixture.h"

using namespace hdafix;

namespace {

constexpr HRESULT kBusy = HRESULT(tbt::kSpinBusyError);
constexpr double kT0 = 1.7e12;

class HdaBusy : public HdaTest {
 protected:
  void SetUp() override {
    zq::clock_set_auto_advance();  // each 1 ms sleep of a wait passes at once
    HdaTest::SetUp();
  }
  // Runs a call and checks it answered busy once the wait for the word ran
  // out, on the platform clock.
  static void expect_busy_after_the_wait(const std::function<HRESULT()>& call) {
    const uint64_t t0 = zq::clock_tick_ms();
    EXPECT_EQ(call(), kBusy);
    const uint64_t took = zq::clock_tick_ms() - t0;
    EXPECT_GE(took, tbt::kSpinWaitMs);
    EXPECT_LE(took, tbt::kSpinWaitMs + 10);
  }
};

// The open of a live ring file and of a ring-mode stream file, each with its
// word left set by a writer killed inside its guard.
TEST_F(HdaBusy, OpenOfAFileWhoseWordWasLeftSetAnswersBusy) {
  RingWriter w(u"Plant", 100, 10, 5, {u"S0", u"S1"});
  for (int k = 0; k < 3; ++k) w.write(kT0 + 100.0 * k, k);
  ASSERT_TRUE(w.ring().try_lock());
  CaptureShape shape;
  shape.ring_size = 10;
  std::vector<uint8_t> bytes;
  append_capture(bytes, shape);
  zq::bytes::store(std::span<uint8_t>(bytes), tbt::hdr::kSpinLock, uint32_t{1});
  const std::u16string stream = write_stream_file(u"Plant%Stream%100%240101000000%0.TBS", bytes);

  const struct {
    const char* what;
    std::function<HRESULT(LONG*)> open;
  } files[] = {
      {"ring file",
       [&](LONG* h) { return server_->OpenTrendDataFile(CBstr(u"Plant"), marker(), CBstr(u""), 100, 1, h, 1); }},
      {"ring-mode stream file",
       [&](LONG* h) {
         CBstr arg(stream.c_str());
         arg += u",";
         arg += kZqNameMarker;
         return server_->OpenTrendDataFile(CBstr(u""), arg, CBstr(u""), 0, 2, h, 0);
       }},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    LONG h = -1;
    expect_busy_after_the_wait([&] { return f.open(&h); });
    EXPECT_EQ(h, 0);
  }
  // The word is still the killed writer's: a reader never frees it.
  EXPECT_FALSE(w.ring().try_lock());
}

// A handle opened while the ring was well: once the word stays set, every
// positioning and read call answers busy and the handle stays usable.
TEST_F(HdaBusy, CallsOnAnOpenHandleAnswerBusyWhileTheWordStaysSet) {
  RingWriter w(u"Plant", 100, 10, 5, {u"S0", u"S1"});
  for (int k = 0; k < 3; ++k) w.write(kT0 + 100.0 * k, k);
  const LONG h = open_ring(u"Plant", 100);
  ASSERT_NE(h, 0);
  ASSERT_TRUE(w.ring().try_lock());

  ULONG ms1 = 0, ms2 = 0;
  const DATE d1 = local_date(kT0 - 1000, &ms1), d2 = local_date(kT0 + 1000, &ms2);
  const struct {
    const char* what;
    std::function<HRESULT()> call;
  } calls[] = {
      {"BeginningOfFile", [&] { return server_->BeginningOfFile(h, 100); }},
      {"EndOfFile", [&] { return server_->EndOfFile(h, -100); }},
      {"MoveFilePosition", [&] { return server_->MoveFilePosition(h, -100); }},
      {"SetFilePosition", [&] { return server_->SetFilePosition(h, d1, ms1, d2, ms2); }},
      {"ReadDataSets", [&] { return read_sets(server_.get(), h, -1).hr; }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    expect_busy_after_the_wait(c.call);
  }
  w.ring().unlock();
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  const ReadOut r = read_sets(server_.get(), h, -1);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.sets.size(), 3u);
}

// A host killed inside its guard leaves its ring's word set. The next start
// of the control system is the ring's only writer (one host serves the
// trend server at a time) and has just mapped the file for the first time:
// it clears the word, keeps the records, and readers get in again.
TEST_F(HdaBusy, TheControlSystemsStartClearsAWordLeftSet) {
  constexpr int32_t kRateUs = 1000000;
  zq::control::RingFileConfig config;
  config.folder = kFolder;
  config.name = u"Plant";
  auto start = [&](zq::control::UpdateRateTable& table, zq::control::RingFiles& files, tbt::Ring* ring) {
    ASSERT_EQ(files.configure(config), S_OK);
    for (int k = 0; k < 2; ++k) {
      int32_t index = -1;
      ASSERT_EQ(table.check_out(kRateUs, &index), S_OK);
    }
    ASSERT_EQ(files.create_all(), S_OK);
    uint8_t* view = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(files.view_of(kRateUs, &view, &size), S_OK);
    ASSERT_EQ(tbt::Ring::attach(view, size, ring), tbt::Fault::none);
  };
  {
    zq::control::UpdateRateTable table;
    zq::control::RingFiles files(table);
    tbt::Ring ring;
    start(table, files, &ring);
    const double now = double(zq::clock_unix_ms());
    ring.set_first_time_ms(now - 2000.0);
    for (int k = 0; k < 3; ++k) {
      const int32_t idx = ring.next_write_index();
      ring.begin_record(idx, now - 2000.0 + 1000.0 * k);
      ring.set_countdown(idx, 0);
      ring.commit_records(1);
    }
    ASSERT_TRUE(ring.try_lock());  // killed here: the file keeps the word set
  }
  LONG h = -1;
  expect_busy_after_the_wait(
      [&] { return server_->OpenTrendDataFile(CBstr(u"Plant"), marker(), CBstr(u""), 1000, 1, &h, 1); });

  zq::control::UpdateRateTable table;
  zq::control::RingFiles files(table);
  tbt::Ring ring;
  start(table, files, &ring);
  EXPECT_EQ(ring.filled(), 3);  // reused, not made afresh
  ASSERT_TRUE(ring.try_lock());
  ring.unlock();
  h = open_ring(u"Plant", 1000);
  ASSERT_NE(h, 0);
  ASSERT_EQ(server_->BeginningOfFile(h, 0), S_OK);
  const ReadOut r = read_sets(server_.get(), h, -1);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.sets.size(), 3u);
}

}  // namespace
