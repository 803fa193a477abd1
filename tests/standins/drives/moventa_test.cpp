// The drive tools' stand-in (libZqDrives.so), called the way the drive trend
// group calls it: by vtable slot, in the group's order, under the platform's
// replaceable clock.
#include "interfaces/outside/moventa.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/sync/clock.h"
#include "standins/drives/controls.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::ComPtr;
using zq::sim::DriveCall;

// Calls vtable slot n of an interface pointer, as the group does.
template <class... A>
HRESULT slot(IUnknown* itf, int n, A... args) {
  using Fn = HRESULT (*)(IUnknown*, A...);
  // An interface pointer points at its vtable pointer, and entry n is called with the interface
  // itself as first argument. Argument types come from the call site, so callers pass exactly
  // typed values such as LONG(0).
  void** vtable = *reinterpret_cast<void***>(itf);
  return reinterpret_cast<Fn>(vtable[n])(itf, args...);
}

// Owns one BSTR and frees it once; copying is deleted for that reason.
struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(const char16_t* text) : b(SysAllocString(text)) {}
  // The BSTR's length is the byte count, so the list blob travels as raw bytes rather than text.
  explicit Bstr(const std::vector<uint8_t>& bytes)
      : b(SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.data()), static_cast<UINT>(bytes.size()))) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

struct ListEntry {
  uint32_t station, period, flags;
  std::vector<uint32_t> items;
};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Little-endian layout: a u32 entry count, then per entry the station, period, flags, item count
// and items. One entry of three items is 4 + 16 + 12 = 32 bytes.
std::vector<uint8_t> list_bytes(const std::vector<ListEntry>& entries) {
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const ListEntry& e : entries) {
    put_u32(out, e.station);
    put_u32(out, e.period);
    put_u32(out, e.flags);
    put_u32(out, static_cast<uint32_t>(e.items.size()));
    for (uint32_t v : e.items) put_u32(out, v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// What the callbacks delivered.
struct Delivery {
  IUnknown* sink;
  LONG station, period, sequence;
  void* cookie;
  std::vector<BYTE> entries;
  // value_at finds entry k among count() entries of fixed size kSize, and the accessors below read
  // its fields.
  zq::drives::ValueEntryView at(size_t k) const { return *zq::drives::value_at(entries.data(), count(), k); }
  int32_t status(size_t k) const { return at(k).status(); }
  int32_t value(size_t k) const { return at(k).value(); }
  int32_t parameter(size_t k) const { return at(k).parameter(); }
  int64_t time(size_t k) const { return at(k).time_ms(); }
  size_t count() const { return entries.size() / zq::drives::ValueEntryView::kSize; }
};

// Shared by the test and the callback thread. got, hold, inside and action are used under m, and
// cv wakes both sides.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Delivery> got;
  bool hold = false;    // callbacks wait inside until released
  bool inside = false;  // a callback is running
  std::atomic<int> finished{0};
  std::atomic<pid_t> thread{0};  // kernel id of the thread that called back last
  // Taken out under the lock but run outside it, so it may call into the data server, such as a
  // stop, without holding m.
  std::function<void()> action;  // run inside the next callback

  std::vector<Delivery> of(LONG station) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<Delivery> out;
    for (auto& d : got)
      if (d.station == station) out.push_back(d);
    return out;
  }
  // True once a callback has entered; false after ten seconds without one.
  bool wait_inside() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
  }
};
// The callback is a plain function, so it reaches the recorder through this pointer, set in SetUp
// and cleared in TearDown.
Recorder* g_rec = nullptr;

// Copies the entries at once, with value_list_size giving the byte length of count entries. It
// then marks itself inside and blocks while hold is set. finished rises only after any action ran
// and inside was cleared, so a count read by a stopper shows whether the callback fully returned.
void on_data(IUnknown* sink, LONG station, LONG period, LONG sequence, void* cookie, LONG count, const BYTE* entries) {
  std::function<void()> action;
  {
    std::unique_lock<std::mutex> lock(g_rec->m);
    g_rec->thread = zqtest::thread_id();
    g_rec->got.push_back({sink, station, period, sequence, cookie,
                          std::vector<BYTE>(entries, entries + zq::drives::value_list_size(size_t(count)))});
    g_rec->inside = true;
    g_rec->cv.notify_all();
    g_rec->cv.wait(lock, [] { return !g_rec->hold; });
    action = std::move(g_rec->action);
    g_rec->action = nullptr;
  }
  if (action) action();
  {
    std::lock_guard<std::mutex> lock(g_rec->m);
    g_rec->inside = false;
  }
  g_rec->finished.fetch_add(1);
}

// Handed over as the cookie; each delivery is checked to bring back this same address.
struct Cookie {
  void* group;
  void* driver;
};

class Moventa : public ::testing::Test {
 protected:
  // The manual clock is set before the library loads, so its timed waits run on test time. The
  // plant is shared state and is reset for each test.
  void SetUp() override {
    zq::clock_set_manual();
    std::string why;
    module_ = zqtest::load_and_register("ZqDrives", &why);
    ASSERT_NE(module_, nullptr) << why;
    plant().reset_default();
    g_rec = &rec_;
  }
  // The data server goes first so that any callback thread ends while g_rec still points at rec_.
  // The module is closed only after every object from it is released.
  void TearDown() override {
    data_.reset();  // stops a thread still running
    sink_.reset();
    g_rec = nullptr;
    if (module_) dlclose(module_);
  }

  static zq::sim::DrivePlant& plant() { return zq::drives::controls(); }

  static ComPtr<IUnknown> create(REFCLSID clsid, DWORD context) {
    ComPtr<IUnknown> unk;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, context, IID_IUnknown, unk.put_void()), S_OK);
    return unk;
  }

  // What PreStartGroupTrend does: create the sink and the data server,
  // register the callback and prepare the list (slot 16, 19 or 9).
  void prepare(const std::vector<ListEntry>& list, int prepare_slot = 16) {
    sink_ = create(CLSID_MoventaTrendSink, CLSCTX_LOCAL_SERVER);
    data_ = create(CLSID_MoventaTrendDataServer, CLSCTX_ALL);
    ASSERT_TRUE(sink_ && data_);
    // Slot 7 registers the sink, cookie and callback plus a trailing LONG that must be 0. The blob
    // then goes to the chosen prepare slot.
    ASSERT_EQ(slot(data_.get(), 7, sink_.get(), static_cast<void*>(&cookie_), &on_data, LONG(0)), S_OK);
    Bstr blob(list_bytes(list));
    ASSERT_EQ(slot(data_.get(), prepare_slot, blob.b), S_OK);
  }
  // Manual clock: once the callback thread waits for its next due time, moves
  // the clock and waits for the callback of `station` that this gives.
  void tick(uint64_t ms, int32_t station, uint64_t callbacks) {
    // Waiting for one timed waiter first makes the advance land after the callback thread has
    // begun its wait, so no due time slips by. The callbacks argument is the station's running
    // total, not a count per start.
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
    zq::clock_advance(ms);
    ASSERT_TRUE(plant().wait_for_callbacks(station, callbacks)) << "station " << station << " #" << callbacks;
  }
  // The clock in auto-advance mode with a short grace.
  static void auto_clock() {
    zq::clock_set_auto_advance();
    zq::clock_set_auto_grace_ms(5);
  }

  void* module_ = nullptr;
  Recorder rec_;
  Cookie cookie_{this, &rec_};
  ComPtr<IUnknown> sink_, data_;
};

// ---------------------------------------------------------------------------
TEST_F(Moventa, GroupSequenceDeliversTheSignalsInListOrder) {
  // OpenHXMSCommunication: the resolver, slot 16, then slot 17 for a selector.
  ComPtr<IUnknown> resolver = create(CLSID_MoventaStationResolver, CLSCTX_ALL);
  ASSERT_TRUE(resolver);
  Bstr dev(u"Dev"), net(u"Net"), dev2(u"Dev2");
  LONG station = -1, extra = -1;
  // Slot 16 takes device, net and a LONG of 1, and writes the station number; Dev/Net gives 5.
  ASSERT_EQ(slot(resolver.get(), 16, dev.b, net.b, LONG(1), &station), S_OK);
  EXPECT_EQ(station, 5);
  BSTR pairs = nullptr;
  // Slot 17 returns the selector pairs as a new BSTR that the caller frees.
  ASSERT_EQ(slot(resolver.get(), 17, LONG(5), &pairs), S_OK);
  EXPECT_EQ(std::u16string(pairs), u"1,11,2,12,3,13");
  SysFreeString(pairs);
  // The second try (slot 11) finds what the first misses.
  ASSERT_EQ(slot(resolver.get(), 16, dev2.b, net.b, LONG(1), &station), S_OK);
  EXPECT_EQ(station, 0);
  // Slot 11 takes a LONG first (3 here), then device, net and 0, and writes the station and an
  // extra value.
  ASSERT_EQ(slot(resolver.get(), 11, LONG(3), dev2.b, net.b, LONG(0), &station, &extra), S_OK);
  EXPECT_EQ(station, 7);
  EXPECT_EQ(extra, 0);

  // PreStartGroupTrend: the sink with context 4 is served in process.
  prepare({{13, 1000, 10, {1, 2, 3, 4, 7, 1001}}});
  ComPtr<IMoventaTrendDataServer> typed;
  ASSERT_EQ(data_.as(typed), S_OK);
  // QueryInterface for the typed interface gives back the same pointer the slots are called on.
  EXPECT_EQ(static_cast<IUnknown*>(typed.get()), data_.get());  // the IUnknown carries the slots
  ComPtr<IMoventaTrendSink> sink_itf;
  EXPECT_EQ(sink_.as(sink_itf), S_OK);

  // Read before the start, so due times are start + 1000 * k on the manual clock.
  const int64_t start = zq::clock_unix_ms();
  ASSERT_EQ(slot(data_.get(), 12), S_OK);  // StartGroupTrend
  for (uint64_t k = 1; k <= 3; ++k) tick(1000, 13, k);

  // StopGroupTrend: stop, unregister, release.
  ASSERT_EQ(slot(data_.get(), 8), S_OK);
  ASSERT_EQ(slot(data_.get(), 13), S_OK);
  data_.reset();

  auto got = rec_.of(13);
  ASSERT_EQ(got.size(), 3u);
  const uint32_t items[] = {1, 2, 3, 4, 7, 1001};
  for (size_t k = 0; k < got.size(); ++k) {
    const Delivery& d = got[k];
    // Each delivery carries its due time, so callback k + 1 is stamped start + 1000 * (k + 1).
    const int64_t t = start + 1000 * int64_t(k + 1);
    EXPECT_EQ(d.sink, sink_.get());
    EXPECT_EQ(d.cookie, &cookie_);
    EXPECT_EQ(d.period, 1000);
    EXPECT_EQ(d.sequence, LONG(k + 1));
    ASSERT_EQ(d.count(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(d.parameter(i), int32_t(items[i]));
      EXPECT_EQ(d.time(i), t);
      // Expected values come from the plant at the same stamped time.
      auto expected = plant().value(13, int32_t(items[i]), t);
      EXPECT_EQ(d.status(i), expected.status);
      EXPECT_EQ(d.value(i), expected.value) << "item " << items[i] << " callback " << k + 1;
    }
    EXPECT_EQ(d.value(2), int32_t((t / 100) % 65536));  // parameter 3: the 100 ms counter
    EXPECT_EQ(d.status(5), zq::drives::kNoValue);       // no parameter 1001
  }
  // Values move with time.
  EXPECT_NE(got[0].value(0), got[1].value(0));

  // The plant logs every slot call by server; the QueryInterface calls above are not in the log.
  std::vector<std::pair<std::string, int>> slots;
  for (const DriveCall& c : plant().calls()) slots.emplace_back(c.server, c.slot);
  const std::vector<std::pair<std::string, int>> expected = {{"resolver", 16}, {"resolver", 17}, {"resolver", 16},
                                                             {"resolver", 11}, {"data", 7},      {"data", 16},
                                                             {"data", 12},     {"data", 8},      {"data", 13}};
  EXPECT_EQ(slots, expected);
}

TEST_F(Moventa, StopAndUnregisterReturnOnlyAfterTheRunningCallback) {
  // Both the stop (8) and the unregister (13) must wait for a callback in progress.
  for (int stop_slot : {8, 13}) {
    SCOPED_TRACE(stop_slot);
    prepare({{13, 1000, 10, {1}}});
    // Held before the start, so the first callback blocks inside on_data.
    rec_.hold = true;
    ASSERT_EQ(slot(data_.get(), 12), S_OK);
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
    zq::clock_advance(1000);
    ASSERT_TRUE(rec_.wait_inside());

    std::atomic<bool> returned{false};
    std::atomic<int> finished_at_return{-1};
    std::atomic<pid_t> stopper_tid{0};
    // A stop that waits for the callback returns with exactly one more finished callback.
    const int finished_before = rec_.finished.load();
    std::thread stopper([&] {
      stopper_tid = zqtest::thread_id();
      EXPECT_EQ(slot(data_.get(), stop_slot), S_OK);
      finished_at_return = rec_.finished.load();
      returned = true;
    });
    // The call is under way and waits (for the callback thread to end), so
    // the callback is released only once the stop is waiting for it.
    EXPECT_TRUE(
        zqtest::eventually([&] { return returned || zqtest::asleep_in(stopper_tid) == zqtest::Asleep::futex; }));
    // While the callback is held, the stop cannot have returned.
    EXPECT_FALSE(returned.load());
    rec_.release();
    stopper.join();
    EXPECT_EQ(finished_at_return.load(), finished_before + 1);

    // The callback thread is gone: nothing follows, however far the clock moves.
    EXPECT_TRUE(zqtest::eventually([&] { return !zqtest::thread_alive(rec_.thread); }));
    // A 5000 ms jump would give five more callbacks if the thread were still alive.
    const size_t count = rec_.of(13).size();
    zq::clock_advance(5000);
    EXPECT_EQ(rec_.of(13).size(), count);
    // Unregister and release, then reset the plant so the next round starts with fresh counts.
    ASSERT_EQ(slot(data_.get(), 13), S_OK);
    data_.reset();
    plant().reset_default();
  }
}

TEST_F(Moventa, StopFromInsideTheCallbackEndsTheCallbacks) {
  prepare({{13, 1000, 10, {1}}});
  std::atomic<HRESULT> stop_result{E_FAIL};
  // Runs inside the first callback, on the callback thread itself, so this stop must not wait for
  // its own thread.
  rec_.action = [&] { stop_result = slot(data_.get(), 8); };
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  tick(1000, 13, 1);
  EXPECT_EQ(stop_result.load(), S_OK);
  // The callback thread ends once its callback returns: nothing can follow.
  EXPECT_TRUE(zqtest::eventually([&] { return !zqtest::thread_alive(rec_.thread); }));
  zq::clock_advance(5000);
  EXPECT_EQ(rec_.of(13).size(), 1u);
  // Started again, it calls back again with a new sequence.
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  // The plant's count keeps running, so this is station 13's callback 2 even though the sequence
  // restarts at 1.
  tick(1000, 13, 2);
  EXPECT_EQ(rec_.of(13).back().sequence, 1);
  ASSERT_EQ(slot(data_.get(), 13), S_OK);
}

TEST_F(Moventa, CallsOutOfOrderAndBadArgumentsAreRefused) {
  sink_ = create(CLSID_MoventaTrendSink, CLSCTX_LOCAL_SERVER);
  data_ = create(CLSID_MoventaTrendDataServer, CLSCTX_ALL);
  ComPtr<IUnknown> resolver = create(CLSID_MoventaStationResolver, CLSCTX_ALL);
  Bstr list(list_bytes({{5, 100, 10, {1}}}));
  void* cookie = &cookie_;

  // The order is: register (7), then prepare, then start (12).
  EXPECT_EQ(slot(data_.get(), 12), E_UNEXPECTED);  // start before registering
  // Registration refuses a null sink, an object that is not a sink, a null callback and a nonzero
  // last argument.
  EXPECT_EQ(slot(data_.get(), 7, static_cast<IUnknown*>(nullptr), cookie, &on_data, LONG(0)), E_INVALIDARG);
  EXPECT_EQ(slot(data_.get(), 7, resolver.get(), cookie, &on_data, LONG(0)), E_INVALIDARG);  // not a sink
  EXPECT_EQ(slot(data_.get(), 7, sink_.get(), cookie, MoventaDataCallback(nullptr), LONG(0)), E_INVALIDARG);
  EXPECT_EQ(slot(data_.get(), 7, sink_.get(), cookie, &on_data, LONG(1)), E_INVALIDARG);
  ASSERT_EQ(slot(data_.get(), 7, sink_.get(), cookie, &on_data, LONG(0)), S_OK);
  // A second registration is refused.
  EXPECT_EQ(slot(data_.get(), 7, sink_.get(), cookie, &on_data, LONG(0)), E_UNEXPECTED);
  EXPECT_EQ(slot(data_.get(), 12), E_UNEXPECTED);  // start before preparing
  // Slots 9, 16 and 19 each prepare the same list.
  for (int prepare_slot : {9, 16, 19}) EXPECT_EQ(slot(data_.get(), prepare_slot, list.b), S_OK) << prepare_slot;
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  // A second start is accepted.
  EXPECT_EQ(slot(data_.get(), 12), S_OK);                  // already started
  EXPECT_EQ(slot(data_.get(), 16, list.b), E_UNEXPECTED);  // prepare while started
  // Unused slots answer E_NOTIMPL on both servers.
  for (int reserved : {10, 11, 14, 15, 17, 18}) EXPECT_EQ(slot(data_.get(), reserved), E_NOTIMPL) << reserved;
  for (int reserved : {7, 8, 9, 10, 12, 13, 14, 15}) EXPECT_EQ(slot(resolver.get(), reserved), E_NOTIMPL) << reserved;
  // Unregister ends the running trend. Repeating it, and a stop afterwards, still succeed, while a
  // new start is refused.
  ASSERT_EQ(slot(data_.get(), 13), S_OK);
  EXPECT_EQ(slot(data_.get(), 13), S_OK);  // not registered any more
  EXPECT_EQ(slot(data_.get(), 8), S_OK);
  EXPECT_EQ(slot(data_.get(), 12), E_UNEXPECTED);  // unregistered

  Bstr dev(u"Dev"), net(u"Net");
  LONG station = -1, extra = -1;
  // The resolver refuses a LONG of 2 in slot 16, a first argument of 1 in slot 11, and unknown
  // station 99 in slot 17, which leaves the out pointer null.
  EXPECT_EQ(slot(resolver.get(), 16, dev.b, net.b, LONG(2), &station), E_INVALIDARG);
  EXPECT_EQ(slot(resolver.get(), 11, LONG(1), dev.b, net.b, LONG(0), &station, &extra), E_INVALIDARG);
  BSTR pairs = nullptr;
  EXPECT_EQ(slot(resolver.get(), 17, LONG(99), &pairs), E_INVALIDARG);
  EXPECT_EQ(pairs, nullptr);

  // The prepare calls carry their slot in the record, for the group's start modes.
  std::vector<int> prepared;
  // Keeps only successful prepares, to see each prepare slot logged under its own number.
  for (const DriveCall& c : plant().calls())
    if (c.server == "data" && (c.slot == 9 || c.slot == 16 || c.slot == 19) && c.result == S_OK)
      prepared.push_back(c.slot);
  EXPECT_EQ(prepared, (std::vector<int>{9, 16, 19}));
}

TEST_F(Moventa, ItemListBlobsAreCheckedAgainstTheirLength) {
  sink_ = create(CLSID_MoventaTrendSink, CLSCTX_LOCAL_SERVER);
  data_ = create(CLSID_MoventaTrendDataServer, CLSCTX_ALL);
  auto good = list_bytes({{5, 100, 10, {1, 2, 3}}});
  auto two = list_bytes({{5, 100, 10, {1, 2, 3}}, {13, 100, 10, {4, 5, 6}}});
  // 32 = 4 for the count + 16 of header + 3 * 4 of items; two such entries give 4 + 28 + 28 = 60.
  EXPECT_EQ(good.size(), 32u);  // u32 count + one 28-byte entry
  EXPECT_EQ(two.size(), 60u);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    HRESULT expected;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  // Offsets in good: count 0, station 4, period 8, flags 12, item count 16. In two, the second
  // station sits at 4 + 28 = 32.
  auto with_u32 = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  auto longer = good;
  longer.insert(longer.end(), {1, 2, 3, 4, 5});
  // Worked cases: cutting 14 bytes leaves 18, ending inside the item count. 0x40000001 items of 4
  // bytes wrap a 32-bit size to 4. 0x80000005 has 5 in its low bits but is negative as an int32.
  // Trailing bytes and flags are ignored.
  const Case cases[] = {
      {"empty", {}, E_INVALIDARG},
      {"3 bytes", {1, 0, 0}, E_INVALIDARG},
      {"no entries", with_u32(good, 0, 0), E_INVALIDARG},
      {"more entries than bytes", with_u32(good, 0, 2), E_INVALIDARG},
      {"huge entry count", with_u32(good, 0, 0xFFFFFFFFu), E_INVALIDARG},
      {"entry header cut", cut(good, 14), E_INVALIDARG},
      {"last value cut", cut(good, 1), E_INVALIDARG},
      {"item count 0", with_u32(good, 16, 0), E_INVALIDARG},
      {"huge item count", with_u32(good, 16, 0x40000001u), E_INVALIDARG},
      {"period 0", with_u32(good, 8, 0), E_INVALIDARG},
      {"period beyond a day", with_u32(good, 8, kMoventaMaxPeriodMs + 1), E_INVALIDARG},
      {"station 0", with_u32(good, 4, 0), MOVENTA_E_UNKNOWNSTATION},
      {"station 99", with_u32(good, 4, 99), MOVENTA_E_UNKNOWNSTATION},
      {"station beyond int32", with_u32(good, 4, 0x80000005u), MOVENTA_E_UNKNOWNSTATION},
      {"second station unknown", with_u32(two, 32, 98), MOVENTA_E_UNKNOWNSTATION},
      {"longer than needed", longer, S_OK},
      {"two entries", two, S_OK},
      {"flags not read", with_u32(good, 12, 0xFFFFFFFFu), S_OK},
  };
  for (const Case& c : cases) {
    Bstr blob(c.bytes);
    EXPECT_EQ(slot(data_.get(), 9, blob.b), c.expected) << c.what;
  }
  // A null BSTR is refused outright.
  EXPECT_EQ(slot(data_.get(), 9, BSTR(nullptr)), E_INVALIDARG);
}

TEST_F(Moventa, EachListEntryRunsAtItsOwnPeriod) {
  // Auto-advance moves the clock by itself, so both periods run without ticks.
  auto_clock();
  prepare({{13, 1000, 10, {2, 3}}, {5, 300, 10, {1}}});
  const int64_t start = zq::clock_unix_ms();
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  ASSERT_TRUE(plant().wait_for_callbacks(13, 3));
  ASSERT_TRUE(plant().wait_for_callbacks(5, 10));
  ASSERT_EQ(slot(data_.get(), 8), S_OK);
  auto slow = rec_.of(13);
  auto fast = rec_.of(5);
  ASSERT_GE(slow.size(), 3u);
  ASSERT_GE(fast.size(), 10u);
  // Each entry keeps its own grid: the slow one at 1000, 2000 and 3000 after start, the fast one
  // at every 300.
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(slow[k].time(0), start + 1000 * int64_t(k + 1));
    EXPECT_EQ(slow[k].count(), 2u);
    EXPECT_EQ(slow[k].period, 1000);
  }
  for (size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(fast[k].time(0), start + 300 * int64_t(k + 1));
    EXPECT_EQ(fast[k].value(0), plant().value(5, 1, fast[k].time(0)).value);
  }
}

// ---------------------------------------------------------------------------
// Test controls. Station 5 rides along in the lists as a witness: it comes
// after the station under test, so its n-th callback means the station under
// test had its turn at the same time.

TEST_F(Moventa, SilencedStationGivesNoCallbacksForTheTime) {
  prepare({{13, 1000, 10, {1, 2}}, {5, 1000, 10, {1}}});
  // Silenced for 3500 ms from now, so due times 1000, 2000 and 3000 pass with no callback for 13,
  // and 4000 is its first.
  plant().silence(13, 3500);
  const int64_t start = zq::clock_unix_ms();
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  for (uint64_t k = 1; k <= 3; ++k) tick(1000, 5, k);
  EXPECT_TRUE(rec_.of(13).empty());
  tick(1000, 13, 1);  // 4000 ms: the silence is over
  tick(1000, 13, 2);
  auto got = rec_.of(13);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].time(0), start + 4000);
  EXPECT_EQ(got[0].status(0), 0);

  // Forever lasts until silence(13, 0). The witness already had callbacks 4 and 5 alongside 13, so
  // 6 to 8 pass with none for 13.
  plant().silence(13, zq::sim::kSilenceForever);
  for (uint64_t k = 6; k <= 8; ++k) tick(1000, 5, k);
  EXPECT_EQ(rec_.of(13).size(), 2u);
  plant().silence(13, 0);
  tick(1000, 13, 3);
}

TEST_F(Moventa, InvalidEntriesCarryNoValue) {
  prepare({{13, 1000, 10, {1, 2, 3}}});
  // set_invalid marks single parameters; their entries keep the parameter number and get status
  // -1.
  plant().set_invalid(13, 2);
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  tick(1000, 13, 1);
  plant().set_invalid(13, 1);
  plant().set_invalid(13, 3);
  tick(1000, 13, 2);  // every entry invalid: the callback still comes
  plant().clear_faults();
  tick(1000, 13, 3);
  auto got = rec_.of(13);
  ASSERT_EQ(got.size(), 3u);
  // Rows per callback: parameter 2 invalid, then all three, then none after clear_faults.
  const int32_t expected[3][3] = {{0, -1, 0}, {-1, -1, -1}, {0, 0, 0}};
  for (size_t k = 0; k < 3; ++k)
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[k].status(i), expected[k][i]) << k << "," << i;
      EXPECT_EQ(got[k].parameter(i), int32_t(i + 1));
    }
}

TEST_F(Moventa, UnknownStationIsNotFoundNotPreparedAndSilent) {
  ComPtr<IUnknown> resolver = create(CLSID_MoventaStationResolver, CLSCTX_ALL);
  Bstr dev(u"Dev"), net(u"Net");
  LONG station = -1, extra = -1;
  // With station 5 unknown, both resolver slots still succeed but write station 0.
  plant().set_unknown(5);
  ASSERT_EQ(slot(resolver.get(), 16, dev.b, net.b, LONG(1), &station), S_OK);
  EXPECT_EQ(station, 0);
  ASSERT_EQ(slot(resolver.get(), 11, LONG(3), dev.b, net.b, LONG(0), &station, &extra), S_OK);
  EXPECT_EQ(station, 0);
  plant().set_unknown(5, false);

  sink_ = create(CLSID_MoventaTrendSink, CLSCTX_LOCAL_SERVER);
  data_ = create(CLSID_MoventaTrendDataServer, CLSCTX_ALL);
  plant().set_unknown(13);
  Bstr list(list_bytes({{13, 1000, 10, {1}}, {5, 1000, 10, {1}}}));
  // One unknown station refuses the whole list, even though station 5 is known.
  EXPECT_EQ(slot(data_.get(), 16, list.b), MOVENTA_E_UNKNOWNSTATION);
  BSTR pairs = nullptr;
  ASSERT_EQ(slot(resolver.get(), 17, LONG(5), &pairs), S_OK);
  EXPECT_EQ(std::u16string(pairs), u"1,11,2,12");
  SysFreeString(pairs);
  plant().set_unknown(13, false);

  // Prepared and running, then unknown: no callbacks until it is known again.
  ASSERT_EQ(slot(data_.get(), 7, sink_.get(), static_cast<void*>(&cookie_), &on_data, LONG(0)), S_OK);
  ASSERT_EQ(slot(data_.get(), 16, list.b), S_OK);
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  tick(1000, 13, 1);
  // While unknown, station 13 skips its turns and witness 5 goes on; once known again, 13 gives
  // its second callback.
  plant().set_unknown(13);
  for (uint64_t k = 2; k <= 4; ++k) tick(1000, 5, k);
  EXPECT_EQ(rec_.of(13).size(), 1u);
  plant().set_unknown(13, false);
  tick(1000, 13, 2);
}

TEST_F(Moventa, DelayedCallbacksComeLateAndKeepTheGrid) {
  auto_clock();
  prepare({{13, 1000, 10, {1}}});
  // Delays station 13's callbacks by 1500 ms; in this run only the first comes late.
  plant().delay_callbacks(13, 1500, 1);
  const int64_t start = zq::clock_unix_ms();
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  ASSERT_TRUE(plant().wait_for_callbacks(13, 3));
  ASSERT_EQ(slot(data_.get(), 8), S_OK);
  auto got = rec_.of(13);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].time(0), start + 2500);  // due at 1000, 1500 ms late
  EXPECT_EQ(got[1].time(0), start + 3000);  // the 2000 call was skipped, the grid kept
  EXPECT_EQ(got[2].time(0), start + 4000);
  // The skipped turn takes no sequence number, so the second callback is numbered 2.
  EXPECT_EQ(got[1].sequence, 2);
}

TEST_F(Moventa, AStopInterruptsADelay) {
  prepare({{13, 1000, 10, {1}}});
  // Holds the first callback so the delay can be set while it runs.
  rec_.hold = true;
  ASSERT_EQ(slot(data_.get(), 12), S_OK);
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  zq::clock_advance(1000);
  ASSERT_TRUE(rec_.wait_inside());
  // While the first callback runs, the next one falls due and is delayed:
  // once released, the thread goes straight into the delay, its only timed
  // wait from here on.
  plant().delay_callbacks(13, 60000);
  zq::clock_advance(1000);
  rec_.release();
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  // The thread waits out the delay on the manual clock; a stop ends it.
  ASSERT_EQ(slot(data_.get(), 8), S_OK);
  EXPECT_EQ(rec_.of(13).size(), 1u);
}

}  // namespace
