// The plant for trending seen by a plain client through the communication
// server's stand-in (libkbl32.so) with raw CIP: the tag-based controller's
// trend object (class 0xB2) and the file-based controller's data tables
// (Execute PCCC), on the test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "formats/pccc_wire.h"
#include "interfaces/outside/kbl32.h"
#include "platform/sync/clock.h"
#include "platform/system/dynload.h"
#include "platform/system/registry.h"
#include "simulator/cip_trend.h"
#include "simulator/enip_server.h"
#include "standins/kbl32/kbl32_control.h"
#include "tests/testlib/device_alias.h"

namespace {

using namespace zq::kbl;
using Bytes = std::vector<uint8_t>;
namespace cip = zq::cip;
namespace pccc = zq::pccc;

// The tag-based controller answers at backplane slot 0, the same slot named in the path string
// that SetUp turns into tag_slot_, and the test reaches its trend objects through that slot.
constexpr uint8_t kTagSlot = 0;
// The file-based controller sits at slot 2. SetUp gives this slot an identity and the default data
// table, and file_slot_ is built from the matching "Backplane\\2" path.
constexpr uint8_t kFileSlot = 2;

// Builds a CIP logical path of 8-bit segments: class (0x20), instance (0x24) and an optional
// attribute (0x30). Each value is written into a single byte, so callers keep class and instance
// below 256. For example, class_path(cls, 3) yields {2, 0x20, cls, 0x24, 3}, and adding attribute
// 7 yields {3, 0x20, cls, 0x24, 3, 0x30, 7}.
Bytes class_path(uint16_t cls, uint32_t instance, std::optional<uint8_t> attribute = std::nullopt) {
  Bytes p{0x20, static_cast<uint8_t>(cls), 0x24, static_cast<uint8_t>(instance)};
  if (attribute) p.insert(p.end(), {0x30, *attribute});
  // The size is taken before it is inserted, so it counts the segment words only and not the size
  // byte itself. Four segment bytes give 2.
  p.insert(p.begin(), static_cast<uint8_t>(p.size() / 2));
  return p;
}

// A symbolic path as a trend driver entry carries it: u8 size in words, segments.
Bytes symbol_path(const std::string& tag, std::optional<uint8_t> element = std::nullopt,
                  const std::string& member = {}) {
  // The result is a word count followed by segments. "Count" gives {4, sym, 5,
  // 'C','o','u','n','t', 0}, and adding element 5 appends {elem, 5} and raises the count to 5.
  Bytes p;
  auto symbol = [&p](const std::string& s) {
    p.push_back(cip::kSegSymbolic);
    p.push_back(static_cast<uint8_t>(s.size()));
    p.insert(p.end(), s.begin(), s.end());
    // An odd-length name gets one pad byte, so every segment stays word-aligned and p.size() / 2
    // below is exact.
    if (s.size() % 2) p.push_back(0);
  };
  symbol(tag);
  // The element segment carries an 8-bit index, so a single path can only start at elements 0 to
  // 255.
  if (element) p.insert(p.end(), {cip::kSegElement8, *element});
  // A member such as "Current" of "Drive1" goes in as a second symbolic segment after the tag and
  // any element.
  if (!member.empty()) symbol(member);
  // The word count goes in front last, so it covers the tag, the element and the member segments
  // together.
  p.insert(p.begin(), static_cast<uint8_t>(p.size() / 2));
  return p;
}

// Appends v to b through the bytes Writer. The hand-written lists in the tests, such as {1, 0,
// ...} for a count of 1, rely on the same low-byte-first order.
template <class T>
void put(Bytes* b, T v) {
  zq::bytes::Writer(b).write<T>(v);
}

// Carries the completion of one asynchronous request from the library's callback thread to the
// test thread. It lives on the stack of send, which blocks in wait until the callback has run.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int32_t io = -1;
  // Returns false if no callback arrives within 10 s. The predicate also covers a callback that
  // ran before wait took the lock.
  bool wait() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= 1; });
  }
};
// Completion callback passed to KBL_ASA_MSG_CB. context is the Waiter given with the request. The
// callback records io and the call count under the mutex before waking the waiter.
void on_message(void* context, int32_t io) {
  auto* w = static_cast<Waiter*>(context);
  std::lock_guard<std::mutex> lock(w->mu);
  w->io = io;
  ++w->calls;
  w->cv.notify_all();
}

// The result of send. io stays -1 when the request could not be issued or no callback arrived in
// time.
struct Answer {
  int32_t io = -1;  // 0, or 0x400 + general status
  Bytes data;       // the data after any extended-status words
};

// Fixture that runs a simulated ENIP device on the manual clock, loads the kbl32 module and keeps
// one DTSA per slot. Every request in the tests goes through KBL_ASA_MSG_CB to that device.
class PlantTrend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock is switched on before the server exists, so every generated value and trend
    // sample follows clock_advance and not wall time.
    zq::clock_set_manual();
    zq::sim::EnipDeviceConfig config;
    config.slots[kFileSlot] = zq::sim::IdentityInfo{};
    config.tables[kFileSlot] = zq::sim::default_data_table();
    server_ = std::make_unique<zq::sim::EnipServer>(config);
    // The port the server actually listens on is read back through port() and bound to the alias
    // "plc" that the path strings below name.
    ASSERT_TRUE(server_->start(0));
    ASSERT_TRUE(zqtest::set_device_alias("plc", server_->port()));
    module_ = LoadLibraryA("kbl32");
    ASSERT_NE(module_, nullptr) << zq::last_load_error();
    // Resets the module's control state so that nothing from an earlier test carries over before
    // KBL_INIT_OZT_EX runs.
    fn<PFN_kblctl_reset>("kblctl_reset")();
    ASSERT_EQ(fn<PFN_KBL_INIT_OZT_EX>("KBL_INIT_OZT_EX")(1, 1, 0), kSuccess);
    // DTSAs can only be built after init succeeds, and both are built once here for every test in
    // the fixture.
    tag_slot_ = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
    file_slot_ = dtsa_for("Jw_ETH-1\\plc\\Backplane\\2");
  }
  void TearDown() override {
    if (module_) {
      // Calls KBL_UNINIT until it stops reporting success, then unloads the module. The server is
      // stopped after the module and the real clock is restored last.
      while (fn<PFN_KBL_UNINIT>("KBL_UNINIT")(0) == kSuccess) {
      }
      FreeLibrary(module_);
    }
    server_.reset();
    zq::clock_use_real();
  }

  template <class F>
  F fn(const char* name) {
    // A missing export is recorded as a non-fatal failure that names the symbol, and the null
    // pointer is returned.
    auto f = reinterpret_cast<F>(GetProcAddress(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // Creates a target from a path string, copies its DTSA into an owned buffer of kDtsaSize bytes
  // and destroys the target. From then on the buffer alone addresses the slot.
  std::unique_ptr<uint8_t[]> dtsa_for(const std::string& path) {
    int32_t error = -1;
    void* t = fn<PFN_KBL_CreateTargetFromPathString>("KBL_CreateTargetFromPathString")(path.c_str(), &error, 1);
    EXPECT_NE(t, nullptr) << error;
    auto d = std::make_unique<uint8_t[]>(kDtsaSize);
    EXPECT_EQ(fn<PFN_KBL_GET_DTSA_FROM_TARGET>("KBL_GET_DTSA_FROM_TARGET")(t, d.get()), kSuccess);
    fn<PFN_KBL_DestroyTarget>("KBL_DestroyTarget")(t);
    return d;
  }

  // One raw CIP request through the stand-in.
  Answer send(void* address, uint8_t service, const Bytes& path, const Bytes& data = {}) {
    // One 600-byte buffer serves as both the reply buffer and the status buffer. length and
    // status_length go in as capacities and come back as the sizes the library filled.
    Bytes buffer(600, 0xEE);
    uint32_t length = 600, status_length = 600;
    Waiter w;
    Answer a;
    const int32_t rc = fn<PFN_KBL_ASA_MSG_CB>("KBL_ASA_MSG_CB")(
        address, service, path.data(), data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
        buffer.data(), &length, buffer.data(), &status_length, 5000, on_message, &w);
    EXPECT_EQ(rc, kSuccess);
    // If the call fails or wait times out, the Answer comes back with io -1 and no data.
    if (rc != kSuccess || !w.wait()) return a;
    a.io = w.io;
    // Data is kept for success and for any general-status reply in the 0x400 range. For example,
    // io 0x406 still returns its partial trend packet, which read_all depends on. Other io values
    // leave data empty.
    if (w.io == 0 || (w.io & 0xF00) == 0x400) {
      // On an error, the extended-status words in front of the data are skipped. On success
      // nothing is skipped.
      const uint32_t skip = w.io == 0 ? 0 : status_length;
      a.data.assign(buffer.begin() + skip, buffer.begin() + skip + length);
    }
    return a;
  }
  Answer trend(uint8_t service, uint32_t instance, const Bytes& data = {}) {
    // Instance 0 addresses the trend class itself, which is how create issues its Create request.
    return send(tag_slot_.get(), service, class_path(cip::kClassTrend, instance), data);
  }

  // Creates a trend object with a buffer of `buffer` bytes and a period of
  // `period_us` as the tag-based group does: allocation size and type 1 at
  // create, then period and trigger mode in one list.
  uint32_t create(uint32_t buffer, uint32_t period_us) {
    Bytes d;
    put<uint16_t>(&d, 2);
    put<uint16_t>(&d, zq::sim::kTrendAllocationSize);
    put<uint32_t>(&d, buffer);
    put<uint16_t>(&d, zq::sim::kTrendType);
    put<uint8_t>(&d, 1);
    Answer a = trend(cip::kCreate, 0, d);
    EXPECT_EQ(a.io, 0);
    EXPECT_EQ(a.data.size(), 4u);
    if (a.data.size() != 4) return 0;
    const uint32_t instance = zq::bytes::get<uint32_t>(std::span<const uint8_t>(a.data), 0);
    Bytes s;
    put<uint16_t>(&s, 2);
    put<uint16_t>(&s, zq::sim::kTrendPeriod);
    put<uint32_t>(&s, period_us);
    put<uint16_t>(&s, zq::sim::kTrendTriggerMode);
    put<uint8_t>(&s, 0);
    Answer set = trend(cip::kSetAttributeList, instance, s);
    EXPECT_EQ(set.io, 0);
    // The reply holds the u16 count 2, then for each attribute a u16 id and a u16 status of 0.
    EXPECT_EQ(set.data, (Bytes{2, 0, zq::sim::kTrendPeriod, 0, 0, 0, zq::sim::kTrendTriggerMode, 0, 0, 0}));
    return instance;
  }

  // Adds a driver; its id.
  uint16_t add_type1(uint32_t instance, const std::vector<std::pair<Bytes, uint32_t>>& entries) {
    Bytes d;
    put<uint16_t>(&d, cip::kTrendDriverType1);
    put<uint8_t>(&d, 1);
    put<uint8_t>(&d, static_cast<uint8_t>(entries.size()));
    for (const auto& [path, mask] : entries) {
      d.insert(d.end(), path.begin(), path.end());
      put<uint32_t>(&d, mask);
    }
    Answer a = trend(cip::kAddTrendDriver, instance, d);
    EXPECT_EQ(a.io, 0);
    return a.data.size() >= 2 ? zq::bytes::get<uint16_t>(std::span<const uint8_t>(a.data), 0) : 0;
  }
  // Unlike type 1, the header carries an extra zero byte before the count, and each entry puts its
  // u16 byte length before the path instead of a mask after it.
  uint16_t add_type2(uint32_t instance, const std::vector<std::pair<Bytes, uint16_t>>& entries) {
    Bytes d;
    put<uint16_t>(&d, cip::kTrendDriverType2);
    put<uint8_t>(&d, 1);
    put<uint8_t>(&d, 0);
    put<uint8_t>(&d, static_cast<uint8_t>(entries.size()));
    for (const auto& [path, length] : entries) {
      put<uint16_t>(&d, length);
      d.insert(d.end(), path.begin(), path.end());
    }
    Answer a = trend(cip::kAddTrendDriver, instance, d);
    EXPECT_EQ(a.io, 0);
    return a.data.size() >= 2 ? zq::bytes::get<uint16_t>(std::span<const uint8_t>(a.data), 0) : 0;
  }

  // Reads until status 0; every packet's bytes in order, and the number of reads.
  Bytes read_all(uint32_t instance, int* reads) {
    Bytes all;
    *reads = 0;
    for (;;) {
      Answer a = trend(cip::kReadTrend, instance);
      ++*reads;
      all.insert(all.end(), a.data.begin(), a.data.end());
      if (a.io != 0x400 + cip::kReplyDataTooLarge) {
        EXPECT_EQ(a.io, 0);
        return all;
      }
      // After 1000 reads the loop gives up, so a server that answers status 6 forever cannot hang
      // the test.
      if (*reads > 1000) return all;
    }
  }

  // Execute PCCC data: a 7-byte requester-id block whose first byte is its own length, then the
  // command byte, a status of 0, the u16 TNS, the function code and the body. The reply echoes the
  // same 7-byte block, so the PCCC reply header ends at offset 11.
  Bytes pccc_command(uint8_t fnc, const Bytes& body, uint16_t tns = 0x1234) {
    Bytes d{7, 1, 0, 1, 0, 0, 0, pccc::kCmdTyped, 0};
    put<uint16_t>(&d, tns);
    d.push_back(fnc);
    d.insert(d.end(), body.begin(), body.end());
    return d;
  }
  // Layout: a zero word, the element count, a zero byte, '$' plus the address text and a
  // terminating zero, then the count again.
  static Bytes typed_read_body(const std::string& address, uint16_t count) {
    Bytes b;
    put<uint16_t>(&b, 0);
    put<uint16_t>(&b, count);
    b.push_back(0);
    b.push_back('$');
    b.insert(b.end(), address.begin(), address.end());
    b.push_back(0);
    put<uint16_t>(&b, count);
    return b;
  }
  // Execute PCCC on the file-based slot: the PCCC reply after the requester id.
  Answer execute_pccc(const Bytes& request) {
    // Execute PCCC goes to instance 1 of the PCCC class on the file slot. The answer's data starts
    // with the echoed requester-id block.
    return send(file_slot_.get(), cip::kExecutePccc, class_path(cip::kClassPccc, 1), request);
  }

  std::unique_ptr<zq::sim::EnipServer> server_;
  HMODULE module_ = nullptr;
  // The DTSA buffers are filled in SetUp and passed to every send, so they must outlive every
  // request.
  std::unique_ptr<uint8_t[]> tag_slot_, file_slot_;
};

// One trend record. word is the driver id, or the id's complement when samples were lost just
// before this record. tick is the 32-bit sample tick, and values holds the driver's value bytes.
struct Record {
  uint16_t word;
  uint32_t tick;
  Bytes values;
};

// Splits records of known driver sizes (driver id -> value bytes).
std::vector<Record> split(const Bytes& all, const std::map<uint16_t, size_t>& sizes) {
  std::vector<Record> out;
  std::span<const uint8_t> s(all);
  size_t at = 0;
  while (at + cip::kTrendRecordHeader <= all.size()) {
    Record r;
    r.word = zq::bytes::get<uint16_t>(s, at);
    r.tick = zq::bytes::get<uint32_t>(s, at + 2);
    const uint16_t id = (r.word & cip::kTrendLostBit) ? static_cast<uint16_t>(~r.word) : r.word;
    auto it = sizes.find(id);
    if (it == sizes.end() || at + cip::kTrendRecordHeader + it->second > all.size()) break;
    r.values.assign(all.begin() + static_cast<std::ptrdiff_t>(at + cip::kTrendRecordHeader),
                    all.begin() + static_cast<std::ptrdiff_t>(at + cip::kTrendRecordHeader + it->second));
    at += cip::kTrendRecordHeader + it->second;
    out.push_back(std::move(r));
  }
  EXPECT_EQ(at, all.size()) << "records do not fill the packets";
  return out;
}

// ---------------------------------------------------------------------------
// The acceptance road: a 10 ms trend object with a type-1 and a type-2
// driver, read until status 0 (several reads, status 6 between them); every
// record's tick is 10 ms on from the last (across the 32-bit wrap) and its
// values are the generators' at that time.
TEST_F(PlantTrend, RecordsTenMillisecondsApartEqualTheGenerators) {
  // One tick is 128 µs, since the expected ticks below are k * 10000 / 128. A 10 ms period adds
  // 78.125 ticks, so the counter passes 0xFFFFFFFF between sample 13 and sample 14.
  constexpr uint32_t kTickStart = 0xFFFFFC00;  // wraps after 1024 ticks (131 ms)
  server_->device().trend(kTagSlot)->set_tick_start(kTickStart);
  // 8192-byte buffer, 10000 µs (10 ms) period.
  const uint32_t instance = create(8192, 10000);
  ASSERT_NE(instance, 0u);
  // Driver 1 gives 12 value bytes per record: Count as 4 bytes, Level through a 16-bit mask in 4
  // bytes, and Drive1.Current sign-extended to 4 bytes.
  const uint16_t d1 = add_type1(instance, {{symbol_path("Count"), 0xFFFFFFFF},
                                           {symbol_path("Level"), 0x0000FFFF},
                                           {symbol_path("Drive1", std::nullopt, "Current"), 0xFFFFFFFF}});
  // Driver 2 gives 16 bytes: 12 bytes of Profile starting at element 5, and the 4 bytes of Temp.
  const uint16_t d2 = add_type2(instance, {{symbol_path("Profile", 5), 12}, {symbol_path("Temp"), 4}});
  ASSERT_NE(d1, 0);
  ASSERT_NE(d2, 0);
  ASSERT_NE(d1, d2);
  // The manual clock does not move until clock_advance, so sample k is taken at exactly start_ms +
  // 10 * k.
  const int64_t start_ms = zq::clock_unix_ms();
  ASSERT_EQ(trend(cip::kStartTrend, instance).io, 0);
  // After 295 ms, samples fall at 0, 10, ... 290 ms, which is 30 sample times.
  zq::clock_advance(295);
  int reads = 0;
  const auto records = split(read_all(instance, &reads), {{d1, 12}, {d2, 16}});
  EXPECT_GT(reads, 1);             // more than one reply's worth: status 6 in between
  ASSERT_EQ(records.size(), 60u);  // 30 sample times (0 to 290 ms) x 2 drivers
  auto tags = server_->device().tags(kTagSlot);
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const int64_t k = static_cast<int64_t>(i / 2);
    const int64_t t = start_ms + 10 * k;
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(r.word, i % 2 == 0 ? d1 : d2);
    // The tick is computed from k rather than summed, so rounding does not drift. For k = 2 it is
    // kTickStart + 156 (20000 / 128 = 156.25, truncated), and the uint32_t cast reproduces the
    // wrap.
    EXPECT_EQ(r.tick, static_cast<uint32_t>(kTickStart + static_cast<uint64_t>(k) * 10000 / 128));
    if (i % 2 == 0) {
      // image(name, t) gives a tag's generated bytes at time t, the same instant the sample was
      // taken.
      auto count = *tags->image("Count", t);
      auto level = *tags->image("Level", t);
      auto drive = *tags->image("Drive1", t);
      std::span<const uint8_t> v(r.values);
      EXPECT_EQ(zq::bytes::get<uint32_t>(v, 0), zq::bytes::get<uint32_t>(std::span<const uint8_t>(count), 0));
      // The 0x0000FFFF mask keeps only Level's 16 bits, so the 4-byte value equals the tag's u16
      // zero-extended.
      EXPECT_EQ(zq::bytes::get<uint32_t>(v, 4), zq::bytes::get<uint16_t>(std::span<const uint8_t>(level), 0));
      // Current is the INT at offset 4 of the Drive structure, sign-extended to 4 bytes.
      EXPECT_EQ(static_cast<int32_t>(zq::bytes::get<uint32_t>(v, 8)),
                zq::bytes::get<int16_t>(std::span<const uint8_t>(drive), 4));
    } else {
      auto profile = *tags->image("Profile", t);
      auto temp = *tags->image("Temp", t);
      // Bytes 20 to 31 of Profile are what the path starting at element 5 selects, which assumes
      // 4-byte elements.
      EXPECT_EQ(Bytes(r.values.begin(), r.values.begin() + 12), Bytes(profile.begin() + 20, profile.begin() + 32));
      EXPECT_EQ(Bytes(r.values.begin() + 12, r.values.end()), temp);
    }
  }
  // The wrap happened inside the run.
  EXPECT_LT(records.back().tick, records.front().tick);
  // Nothing more until the next period; stopped, nothing at all.
  EXPECT_TRUE(split(read_all(instance, &reads), {{d1, 12}, {d2, 16}}).empty());
  ASSERT_EQ(trend(cip::kStopTrend, instance).io, 0);
  zq::clock_advance(100);
  // After Stop, another 100 ms yields no records.
  EXPECT_TRUE(split(read_all(instance, &reads), {{d1, 12}, {d2, 16}}).empty());
  ASSERT_EQ(trend(cip::kDelete, instance).io, 0);
  // Once the object is deleted, the instance no longer exists for any service.
  EXPECT_EQ(trend(cip::kReadTrend, instance).io, 0x400 + cip::kObjectDoesNotExist);
}

// Not reading for longer than the buffer holds: the records that fit stay,
// the next record stored carries the complement of the driver id (bit 15),
// the status attribute shows the loss until Clear, and later records are
// plain again.
TEST_F(PlantTrend, OverflowMarksTheNextRecord) {
  const uint32_t instance = create(zq::sim::kTrendMinBuffer, 10000);  // 64 bytes hold four 14-byte records
  const uint16_t id = add_type1(instance, {{symbol_path("Count"), 0xFFFFFFFF}, {symbol_path("Small"), 0xFF}});
  ASSERT_EQ(trend(cip::kStartTrend, instance).io, 0);
  zq::clock_advance(200);  // 21 samples of 14 bytes into 64
  int reads = 0;
  // Of 21 samples only the first four fit, and they are kept rather than overwritten by later
  // ones.
  auto first = split(read_all(instance, &reads), {{id, 8}});
  ASSERT_EQ(first.size(), 4u);
  for (const auto& r : first) EXPECT_EQ(r.word, id);
  Answer status =
      send(tag_slot_.get(), cip::kGetAttributeSingle, class_path(cip::kClassTrend, instance, zq::sim::kTrendStatus));
  EXPECT_EQ(status.data, (Bytes{0x03, 0x00}));  // running, samples lost
  // Two more periods give two records. The first one stored after the loss carries ~id.
  zq::clock_advance(20);
  auto next = split(read_all(instance, &reads), {{id, 8}});
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].word, static_cast<uint16_t>(~id));
  EXPECT_TRUE(next[0].word & cip::kTrendLostBit);
  EXPECT_EQ(next[1].word, id);
  EXPECT_GE(next[1].tick - next[0].tick, 78u);  // 10 ms = 78.125 ticks
  EXPECT_LE(next[1].tick - next[0].tick, 79u);
  // Clear removes the samples-lost flag, leaving only the running flag in the status.
  ASSERT_EQ(trend(cip::kClearTrend, instance).io, 0);
  status =
      send(tag_slot_.get(), cip::kGetAttributeSingle, class_path(cip::kClassTrend, instance, zq::sim::kTrendStatus));
  EXPECT_EQ(status.data, (Bytes{0x01, 0x00}));
}

// Requests the trend object refuses, each with the status a client sees.
TEST_F(PlantTrend, RefusedRequests) {
  // idle has no driver and is never started. running has one driver and is started, which makes
  // state conflicts possible.
  const uint32_t idle = create(4096, 10000);
  const uint32_t running = create(4096, 10000);
  add_type1(running, {{symbol_path("Count"), 0xFFFFFFFF}});
  ASSERT_EQ(trend(cip::kStartTrend, running).io, 0);
  // Builds a one-entry type-1 driver: type 1, u8 1, one entry, the path and a full mask.
  auto type1 = [](const Bytes& path) {
    Bytes d{1, 0, 1, 1};
    d.insert(d.end(), path.begin(), path.end());
    put<uint32_t>(&d, 0xFFFFFFFF);
    return d;
  };
  // A one-attribute Set list that sets the period to 500 µs, below the 1 ms minimum.
  Bytes bad_period{1, 0, zq::sim::kTrendPeriod, 0};
  put<uint32_t>(&bad_period, 500);
  // A Create list that tries to set the driver count, which can only be read.
  Bytes create_get_only{1, 0, zq::sim::kTrendDriverCount, 0, 1};
  Bytes cut_entry = type1(symbol_path("Count"));
  // Dropping the last two mask bytes leaves the entry short of its u32 mask.
  cut_entry.resize(cut_entry.size() - 2);
  struct Case {
    const char* name;
    uint8_t service;
    uint32_t instance;
    Bytes data;
    int32_t io;
  };
  const Case cases[] = {
      {"start without drivers", cip::kStartTrend, idle, {}, 0x400 + cip::kObjectStateConflict},
      {"start twice", cip::kStartTrend, running, {}, 0x400 + cip::kObjectStateConflict},
      {"add while running", cip::kAddTrendDriver, running, type1(symbol_path("Count")),
       0x400 + cip::kObjectStateConflict},
      {"unknown tag", cip::kAddTrendDriver, idle, type1(symbol_path("NoSuchTag")),
       0x400 + cip::kPathDestinationUnknown},
      {"structure in a type-1 entry", cip::kAddTrendDriver, idle, type1(symbol_path("Drive1")),
       0x400 + cip::kInvalidParameter},
      {"driver type 3", cip::kAddTrendDriver, idle, {3, 0, 1, 0}, 0x400 + cip::kInvalidParameter},
      {"entry cut short", cip::kAddTrendDriver, idle, cut_entry, 0x400 + cip::kNotEnoughData},
      {"remove an unknown driver", cip::kRemoveTrendDriver, idle, {9, 0}, 0x400 + cip::kInvalidParameter},
      {"period below 1 ms", cip::kSetAttributeList, idle, bad_period, 0x400 + cip::kAttributeListError},
      {"get an unknown attribute", cip::kGetAttributeList, idle, {1, 0, 11, 0}, 0x400 + cip::kAttributeListError},
      {"create setting a get-only attribute", cip::kCreate, 0, create_get_only, 0x400 + cip::kAttributeNotSettable},
      {"unknown instance", cip::kStartTrend, 77, {}, 0x400 + cip::kObjectDoesNotExist},
      {"read with data", cip::kReadTrend, idle, {1}, 0x400 + cip::kTooMuchData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trend(c.service, c.instance, c.data).io, c.io);
  }
  // None of the refused requests, including the refused Create, added an instance beyond the two
  // made above.
  EXPECT_EQ(server_->device().trend(kTagSlot)->instance_count(), 2u);
}

// A transport too small for the oldest record answers 0x11 and keeps the
// record for a read that has room (it is never lost, and a client that
// loops on status 6 does not loop forever).
TEST_F(PlantTrend, RecordLongerThanTheTransportStays) {
  const uint32_t instance = create(4096, 10000);
  // With 100 value bytes, the record is longer than the 64-byte reply limit used below.
  const uint16_t id = add_type2(instance, {{symbol_path("Profile"), 100}});
  ASSERT_EQ(trend(cip::kStartTrend, instance).io, 0);
  // A raw request of service, path size 2 and the class and instance segments, handed straight to
  // the slot's handler so that the context can carry a reply limit.
  const Bytes read = {cip::kReadTrend, 2, 0x20, cip::kClassTrend, 0x24, static_cast<uint8_t>(instance)};
  zq::sim::CipContext small;
  small.reply_limit = 64;
  const Bytes reply = server_->device().slot(kTagSlot)->handle(read, small);
  ASSERT_GE(reply.size(), 4u);
  // Byte 2 holds the general status. A 4-byte reply carries no record data alongside the refusal.
  EXPECT_EQ(reply[2], cip::kReplyTooLargeForTransport);
  EXPECT_EQ(reply.size(), 4u);
  int reads = 0;
  // A normal read afterwards still gets the record. Without any clock advance, only the sample
  // taken at start exists.
  const auto records = split(read_all(instance, &reads), {{id, 100}});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].word, id);
}

// The attributes as the tag-based group reads them back after setting the
// period: one Get_Attribute_List of {1, 3, 4, 5, 6, 7, 8, 10} whose values it
// takes at fixed reply offsets, and Get_Attributes_All in the 29-byte
// instance structure (start time at offset 20).
TEST_F(PlantTrend, AttributesSitWhereTheGroupReadsThem) {
  const uint32_t instance = create(8192, 10000);
  add_type1(instance, {{symbol_path("Count"), 0xFFFFFFFF}});
  const int64_t start_ms = zq::clock_unix_ms();
  ASSERT_EQ(trend(cip::kStartTrend, instance).io, 0);
  struct Case {
    uint16_t id;
    size_t at;  // the value's offset in the reply
    size_t size;
    uint64_t value;
  };
  // Reply offsets follow from a u16 count, then for each attribute a u16 id, a u16 status and the
  // value. Period: 2 + 2 + 2 = 6, with 4 bytes ending at 10. Type: value at 14, 1 byte. Driver
  // count: at 19. The offsets keep going in this way to reserved 10 at 48, whose one byte ends the
  // 49-byte reply.
  const Case cases[] = {
      {zq::sim::kTrendPeriod, 6, 4, 10000},
      {zq::sim::kTrendType, 14, 1, 1},
      {zq::sim::kTrendDriverCount, 19, 1, 1},
      {zq::sim::kTrendTriggerMode, 24, 1, 0},
      {zq::sim::kTrendStatus, 29, 2, 1},
      {zq::sim::kTrendReserved7, 35, 1, 0},
      {zq::sim::kTrendAllocationSize, 40, 4, 8192},
      {zq::sim::kTrendReserved10, 48, 1, 0},
  };
  Bytes list;
  put<uint16_t>(&list, static_cast<uint16_t>(std::size(cases)));
  for (const Case& c : cases) put<uint16_t>(&list, c.id);
  const Answer a = trend(cip::kGetAttributeList, instance, list);
  ASSERT_EQ(a.io, 0);
  ASSERT_EQ(a.data.size(), 49u);
  std::span<const uint8_t> d(a.data);
  EXPECT_EQ(zq::bytes::get<uint16_t>(d, 0), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE("attribute " + std::to_string(c.id));
    // The id and status in the two words just before each value confirm that every entry is where
    // the offset arithmetic puts it.
    EXPECT_EQ(zq::bytes::get<uint16_t>(d, c.at - 4), c.id);
    EXPECT_EQ(zq::bytes::get<uint16_t>(d, c.at - 2), cip::kSuccess);
    uint64_t v = 0;
    // Assembles the value low byte first, whatever its size (1, 2 or 4 bytes).
    for (size_t i = 0; i < c.size; ++i) v |= uint64_t{a.data[c.at + i]} << (8 * i);
    EXPECT_EQ(v, c.value);
  }
  const Answer all = trend(cip::kGetAttributeAll, instance);
  ASSERT_EQ(all.io, 0);
  ASSERT_EQ(all.data.size(), 29u);
  std::span<const uint8_t> s(all.data);
  EXPECT_EQ(zq::bytes::get<uint32_t>(s, 0), 10000u);
  EXPECT_EQ(Bytes(all.data.begin() + 4, all.data.begin() + 10), Bytes(6, 0));
  EXPECT_EQ(all.data[12], 0);  // trigger mode
  EXPECT_EQ(zq::bytes::get<uint32_t>(s, 16), 8192u);
  // Start time is a u64 at offset 20 in microseconds. On the manual clock it is exactly start_ms *
  // 1000.
  EXPECT_EQ(zq::bytes::get<uint64_t>(s, 20), static_cast<uint64_t>(start_ms) * 1000);
}

// The attribute table stated once: the simulator's rows equal the trend
// object's attribute definition file (numbers, sizes, access, order).
TEST(TrendAttributes, MatchTheDefinitionFile) {
  // The definition file is read from the source tree, so the test depends on ZQ_SOURCE_DIR being
  // defined at build time.
  std::ifstream in(std::string(ZQ_SOURCE_DIR) + "/comm/adf/CIP178r03v01.ADF");
  ASSERT_TRUE(in) << "no definition file of class 0xB2";
  struct Row {
    uint16_t id;
    uint8_t size;
    zq::sim::TrendAccess access;
    uint16_t position;
    std::string name;
  };
  std::vector<Row> instance_rows, class_rows;
  // Quoted lines are instance attributes until .ENDIA, then class attributes until .ENDCA.
  // Numbering restarts at 1 for the class section.
  std::vector<Row>* rows = &instance_rows;
  uint16_t number = 1;
  bool started = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(".ENDIA", 0) == 0) {
      rows = &class_rows;
      number = 1;
      continue;
    }
    if (line.rfind(".ENDCA", 0) == 0) break;
    if (line.rfind(".SKIP", 0) == 0) {
      // A .SKIP only uses up a number once some row has been read. started is not reset at .ENDIA,
      // so a .SKIP at the head of the class section still advances the number.
      if (started) ++number;
      continue;
    }
    if (line.empty() || line[0] != '"') continue;
    started = true;
    const size_t close = line.find('"', 1);
    Row r;
    r.name = line.substr(1, close - 1);
    std::istringstream fields(line.substr(close + 1));
    std::string type, count, end, position, flags;
    // After the quoted name come the type, count, end, position and flags. end is read only to
    // move past it.
    fields >> type >> count >> end >> position >> flags;
    const size_t bits = type.find("BITS");
    ASSERT_NE(bits, std::string::npos) << line;
    // Size is the bit width after "BITS" divided by 8, times the count. For example, BITS16 with
    // count 2 gives 4 bytes.
    r.size = static_cast<uint8_t>(std::stoi(type.substr(bits + 4)) / 8 * std::stoi(count));
    r.id = number++;
    r.position = static_cast<uint16_t>(std::stoi(position));
    // NS is tested before SO. A line with neither flag counts as settable.
    r.access = flags.find("NS") != std::string::npos   ? zq::sim::TrendAccess::get
               : flags.find("SO") != std::string::npos ? zq::sim::TrendAccess::set_once
                                                       : zq::sim::TrendAccess::set;
    rows->push_back(r);
  }
  // The class rows are compared without access and Get_Attributes_All position.
  auto compare = [](const std::vector<Row>& file, std::span<const zq::sim::TrendAttribute> table, bool access) {
    ASSERT_EQ(file.size(), table.size());
    for (size_t i = 0; i < file.size(); ++i) {
      SCOPED_TRACE(file[i].name);
      EXPECT_EQ(table[i].id, file[i].id);
      EXPECT_EQ(table[i].size, file[i].size);
      EXPECT_EQ(std::string(table[i].name), file[i].name);
      if (access) {
        EXPECT_EQ(table[i].access, file[i].access);
        EXPECT_EQ(table[i].get_all_position, file[i].position);
      }
    }
  };
  compare(instance_rows, zq::sim::trend_instance_attributes(), true);
  compare(class_rows, zq::sim::trend_class_attributes(), false);
}

// ---------------------------------------------------------------------------
// Data tables. Typed reads of N7:0-5 and T4:1.ACC equal the tables at the
// test clock's time; a whole timer element carries ACC at byte 6.
TEST_F(PlantTrend, TypedReadsEqualTheTables) {
  // Moving the clock away from its start means the values checked are the ones generated at a
  // later time, not at zero.
  zq::clock_advance(12345);
  const int64_t now = zq::clock_unix_ms();
  auto tables = server_->device().pccc(kFileSlot);
  ASSERT_NE(tables, nullptr);
  struct Case {
    const char* address;
    uint16_t count;
    Bytes parameters;  // the data type parameters before the data
  };
  const Case cases[] = {
      {"N7:0", 6, {0x99, 0x09, 13, 0x42}},        // array of 13 bytes: INT elements
      {"T4:1.ACC", 1, {0x93, 0x09, 0x42}},        // one INT
      {"F8:2", 2, {0x99, 0x09, 10, 0x94, 0x08}},  // two floats
      {"T4:1", 1, {0x99, 0x09, 12, 0x59, 0x0A}},  // one timer element of 10 bytes
      {"N7:0/3", 1, {0x93, 0x09, 0x42}},          // a bit as 0 or 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Answer a = execute_pccc(pccc_command(pccc::kFncTypedRead, typed_read_body(c.address, c.count), 0x4242));
    ASSERT_EQ(a.io, 0);
    ASSERT_GE(a.data.size(), 11u);
    // The reply echoes the requester-id block, then has the command with the reply bit at 7,
    // status 0 at 8 and the TNS at 9.
    EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 7), (Bytes{7, 1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(a.data[7], pccc::kCmdTyped | pccc::kReplyBit);
    EXPECT_EQ(a.data[8], 0);
    EXPECT_EQ(zq::bytes::get<uint16_t>(std::span<const uint8_t>(a.data), 9), 0x4242);
    const Bytes body(a.data.begin() + 11, a.data.end());
    ASSERT_GE(body.size(), c.parameters.size());
    EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.parameters.size())), c.parameters);
    // The manual clock has not moved since now was taken, so the tables must match the reply byte
    // for byte.
    EXPECT_EQ(Bytes(body.begin() + static_cast<std::ptrdiff_t>(c.parameters.size()), body.end()),
              *tables->read(c.address, c.count, now));
  }
  // The values move with the clock: N7:0 is a sine of 60 s, T4:1.ACC a 5 s ramp.
  auto acc = *tables->read("T4:1.ACC", 1, now);
  auto later = *tables->read("T4:1.ACC", 1, now + 1000);
  EXPECT_NE(acc, later);
  auto element = *tables->read("T4:1", 1, now);
  // In the whole timer element, bytes 6 and 7 equal the ACC sub-element read on its own.
  EXPECT_EQ(Bytes(element.begin() + 6, element.begin() + 8), acc);
}

// A typed write holds over the signal; a bit write sets one bit; the
// three-field read sees a timer as control, PRE, ACC.
TEST_F(PlantTrend, WritesAndThreeFieldReads) {
  // Typed write to N7:4 for 2 elements: a zero word, count 2, the address block, data type
  // parameters, then the values 0x1234 and 0xABCD low byte first.
  Bytes write = pccc_command(pccc::kFncTypedWrite, {});
  Bytes body;
  put<uint16_t>(&body, 0);
  put<uint16_t>(&body, 2);
  for (char ch : std::string("\0$N7:4\0", 7)) body.push_back(static_cast<uint8_t>(ch));
  body.insert(body.end(), {0x99, 0x09, 5, 0x42, 0x34, 0x12, 0xCD, 0xAB});
  write.insert(write.end(), body.begin(), body.end());
  Answer w = execute_pccc(write);
  ASSERT_EQ(w.io, 0);
  // A successful write replies with the 11-byte header only.
  ASSERT_EQ(w.data.size(), 11u);
  EXPECT_EQ(w.data[8], 0);
  auto tables = server_->device().pccc(kFileSlot);
  // Five seconds later the written values are still there, so a write overrides the generated
  // signal for those elements.
  zq::clock_advance(5000);
  EXPECT_EQ(*tables->read("N7:4", 2, zq::clock_unix_ms()), (Bytes{0x34, 0x12, 0xCD, 0xAB}));

  // T4:1 through FNC 0xA2: 6 bytes from sub-element 0 are control, PRE, ACC.
  const int64_t now = zq::clock_unix_ms();
  // Body fields: byte count 6, file 4, timer file type, element 1, sub-element 0.
  Answer r = execute_pccc(pccc_command(pccc::kFncLogicalRead3, {6, 4, pccc::kFileTimer, 1, 0}));
  ASSERT_EQ(r.io, 0);
  const Bytes data(r.data.begin() + 11, r.data.end());
  ASSERT_EQ(data.size(), 6u);
  EXPECT_EQ(Bytes(data.begin() + 2, data.begin() + 4), *tables->read("T4:1.PRE", 1, now));
  EXPECT_EQ(Bytes(data.begin() + 4, data.end()), *tables->read("T4:1.ACC", 1, now));
  // N7:4-5 through 0xA2 as written.
  r = execute_pccc(pccc_command(pccc::kFncLogicalRead3, {4, 7, pccc::kFileInteger, 4, 0}));
  ASSERT_EQ(r.io, 0);
  EXPECT_EQ(Bytes(r.data.begin() + 11, r.data.end()), (Bytes{0x34, 0x12, 0xCD, 0xAB}));
}

// Failures: PCCC status and extended status, or a CIP status for a request
// that is cut short.
TEST_F(PlantTrend, PcccFailures) {
  struct Case {
    const char* name;
    Bytes request;
    int32_t io;
    uint8_t sts;
    uint8_t ext;
  };
  // Byte 7 of the request, just after the requester-id block, is the command. Overwriting it
  // leaves the rest of a valid typed read intact.
  Bytes unknown_cmd = pccc_command(pccc::kFncTypedRead, typed_read_body("N7:0", 1));
  unknown_cmd[7] = 0x06;
  // N7 has 20 elements (0 to 19, per the directory test), so starting at N7:19 with count 2 runs
  // past the end.
  const Case cases[] = {
      {"past the file's end", pccc_command(pccc::kFncTypedRead, typed_read_body("N7:19", 2)), 0, pccc::kStsExtended,
       pccc::kExtFileWrongSize},
      {"element past the file", pccc_command(pccc::kFncTypedRead, typed_read_body("N7:20", 1)), 0, pccc::kStsExtended,
       pccc::kExtFileWrongSize},
      {"unknown file", pccc_command(pccc::kFncTypedRead, typed_read_body("N20:0", 1)), 0, pccc::kStsExtended,
       pccc::kExtAddressMissing},
      {"letters of another file", pccc_command(pccc::kFncTypedRead, typed_read_body("F7:0", 1)), 0, pccc::kStsExtended,
       pccc::kExtAddressMissing},
      {"unknown member", pccc_command(pccc::kFncTypedRead, typed_read_body("T4:1.XYZ", 1)), 0, pccc::kStsExtended,
       pccc::kExtAddressMissing},
      {"malformed address", pccc_command(pccc::kFncTypedRead, typed_read_body("N7-0", 1)), 0, pccc::kStsExtended,
       pccc::kExtFieldIllegal},
      {"reply too large", pccc_command(pccc::kFncTypedRead, typed_read_body("T4:0", 30)), 0, pccc::kStsExtended,
       pccc::kExtFileWrongSize},
      {"zero elements", pccc_command(pccc::kFncTypedRead, typed_read_body("N7:0", 0)), 0, pccc::kStsExtended,
       pccc::kExtFileWrongSize},
      {"three fields of the wrong type", pccc_command(pccc::kFncLogicalRead3, {2, 7, pccc::kFileFloat, 0, 0}), 0,
       pccc::kStsExtended, pccc::kExtAddressMissing},
      {"three fields past the end", pccc_command(pccc::kFncLogicalRead3, {4, 7, pccc::kFileInteger, 19, 0}), 0,
       pccc::kStsExtended, pccc::kExtFileWrongSize},
      {"unknown function", pccc_command(0x55, {}), 0, pccc::kStsIllegalCommand, 0},
      {"unknown command", unknown_cmd, 0, pccc::kStsIllegalCommand, 0},
      {"address without its end", pccc_command(pccc::kFncTypedRead, {0, 0, 1, 0, 0, '$', 'N', '7'}),
       0x400 + cip::kNotEnoughData, 0, 0},
      {"requester id longer than the data", Bytes{40, 1, 0}, 0x400 + cip::kNotEnoughData, 0, 0},
      {"three fields cut short", pccc_command(pccc::kFncLogicalRead3, {2, 0xFF, 7}), 0x400 + cip::kNotEnoughData, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = execute_pccc(c.request);
    EXPECT_EQ(a.io, c.io);
    // A CIP-level failure carries no PCCC reply to check.
    if (c.io != 0) continue;
    ASSERT_GE(a.data.size(), 11u);
    EXPECT_EQ(a.data[8], c.sts);
    // Extended status adds exactly one byte after the header, at offset 11.
    if (c.sts == pccc::kStsExtended) {
      ASSERT_EQ(a.data.size(), 12u);
      EXPECT_EQ(a.data[11], c.ext);
    } else {
      EXPECT_EQ(a.data.size(), 11u);
    }
  }
}

// The directory read lists every file as the file-based group builds its
// text: request 0 gives the count, request i the type of file i - 1.
TEST_F(PlantTrend, DirectoryListsTheFiles) {
  // Maps the file-type numbers found in directory replies to the letters the expected text uses.
  const std::map<uint32_t, std::string> letters{{1, "B"},  {4, "N"},   {5, "T"},   {6, "C"},   {7, "R"},   {8, "F"},
                                                {16, "D"}, {21, "PD"}, {22, "MG"}, {29, "SC"}, {31, "CT"}, {32, "BT"}};
  Answer summary = execute_pccc(pccc_command(pccc::kFncDirectory, {pccc::kDirSummary, 0}));
  ASSERT_EQ(summary.io, 0);
  ASSERT_EQ(summary.data.size(), 15u);
  // Bytes 13 and 14 of the summary hold the file count. One more request, number 0, is the summary
  // itself, so 17 requests mean 16 files.
  const uint16_t requests = zq::bytes::get<uint16_t>(std::span<const uint8_t>(summary.data), 13) + 1;
  ASSERT_EQ(requests, 17);
  std::string text;
  std::vector<uint16_t> elements;
  for (uint16_t i = 1; i < requests; ++i) {
    // Request i asks for file i - 1 by its index in the third body byte.
    Answer a = execute_pccc(pccc_command(pccc::kFncDirectory, {pccc::kDirFile, 0, static_cast<uint8_t>(i - 1)}));
    ASSERT_EQ(a.io, 0);
    ASSERT_GE(a.data.size(), 16u);
    std::span<const uint8_t> d(a.data);
    elements.push_back(zq::bytes::get<uint16_t>(d, 13));
    uint8_t b = a.data[15];
    size_t at = 16;
    // The type is in the high nibble of byte 15. A nibble of 8 or more means the full type is in
    // the next byte.
    uint32_t type = b >> 4;
    if (type >= 8) type = a.data[at++];
    if (i <= 3) {
      text += std::string(i == 1 ? "O" : i == 2 ? "I" : "S") + std::to_string(i - 1) + ",";
    } else if (letters.count(type)) {
      text += letters.at(type) + std::to_string(i - 1) + ",";
    }
  }
  EXPECT_EQ(text, "O0,I1,S2,B3,T4,C5,R6,N7,F8,N9,D10,BT11,MG12,PD13,SC14,CT15,");
  // Each file's element count comes from bytes 13 and 14 of its reply. N7 has 20 elements and T4
  // has 10.
  EXPECT_EQ(elements[7], 20);  // N7
  EXPECT_EQ(elements[4], 10);  // T4
}

}  // namespace
