// Shared pieces of the history server tests: the module loaded and
// registered, a ring writer working through the ring module, hand-built
// stream files, and a stand-in trend server whose control system records
// what is logged through ErrorLogging.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "formats/tbs_clip_link.h"
#include "formats/tbs_format.h"
#include "formats/tbt_format.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/IZqTrendHDAServer2.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/resources.h"
#include "platform/text/utf.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace hdafix {

namespace tbt = zq::tbt;
namespace tbs = zq::tbs;
using zq::ComPtr;

// The folder every test works in; paths pass through zq::map_path before the file system sees
// them, and HdaTest::SetUp removes and recreates it, so each test starts with an empty folder.
inline const std::u16string kFolder = u"C:\\ZqTrendData";

// Appends the name marker; FakeTrendServer answers ZQ_E_ACCESSDENIED to any control-system name
// that fails CheckNameMarker, so tests pass names through this to be let in.
inline CBstr marker(const char16_t* name = u"") { return AppendNameMarker(CBstr(name)); }

// ---------------------------------------------------------------------------
// Stand-ins: every method answers E_NOTIMPL unless a derived class says more.

ZQT_STUBS(StubDuvorAravor, IZqDuvorAravor);
ZQT_STUBS(StubControlSystem, IZqTrendControlSystem);

// One ErrorLogging call as a FakeControlSystem received it, tagged with that control system's
// name, so a test can check both what was logged and through which control system.
struct LogRecord {
  std::u16string control_system;
  USHORT severity;
  HRESULT code;
  int message_id;
  std::u16string path;
  std::u16string text;
};
// Guards g_log for every push and copy; logged() returns a copy taken under the lock, so a test
// can inspect it while other threads go on logging.
inline std::mutex g_log_mutex;
inline std::vector<LogRecord> g_log;
inline std::vector<LogRecord> logged() {
  std::lock_guard<std::mutex> l(g_log_mutex);
  return g_log;
}

// Each ErrorLogging call appends one LogRecord to g_log and answers S_OK; the two trailing LONG
// arguments are dropped, and name_ is the name GetControlSystemByName passed in.
class FakeControlSystem final : public zq::Object<FakeControlSystem, StubControlSystem> {
 public:
  explicit FakeControlSystem(std::u16string name = u"") : name_(std::move(name)) {}
  HRESULT ErrorLogging(USHORT severity, LONG code, INT id, BSTR path, BSTR text, LONG, LONG) override {
    std::lock_guard<std::mutex> l(g_log_mutex);
    g_log.push_back(
        {name_, severity, code, id, std::u16string(CBstr(path).View()), std::u16string(CBstr(text).View())});
    return S_OK;
  }
  std::u16string name_;
};

class FakeTrendServer final : public zq::Object<FakeTrendServer, StubDuvorAravor> {
 public:
  // A null out gives E_POINTER; otherwise *out is cleared before the marker check, so a refusal
  // leaves it null. Every accepted call makes a new FakeControlSystem, and the AddRef is the
  // reference handed to the caller.
  HRESULT GetControlSystemByName(BSTR name, IZqTrendControlSystem** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    CBstr n(name);
    if (CheckNameMarker(n) != S_OK) return ZQ_E_ACCESSDENIED;
    auto* cs = new FakeControlSystem(std::u16string(n.View()));
    cs->AddRef();
    *out = cs;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// The module, registered, and servers made through CoCreateInstance.
class HdaTest : public ::testing::Test {
 protected:
  // Order matters: the message resources are set before the module loads, and the fake trend
  // server is registered under CLSID_ZqDuvorAravor before the server is created, so any
  // CoCreateInstance of that class during the test reaches the fake. The log and folder are reset
  // before create(), so the new server sees neither a previous test's files nor its log lines.
  void SetUp() override {
    zq::set_resource_instance(zq_messages_module());
    std::string why;
    module_ = zqtest::load_and_register("ZoltraHistory", &why);
    ASSERT_NE(module_, nullptr) << why;
    ComPtr<IClassFactory> f;
    ASSERT_EQ(zq::get_class_factory<FakeTrendServer>(IID_IClassFactory, f.put_void()), S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_ZqDuvorAravor, f.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    // The log lines and files of a test before, in the same process.
    {
      std::lock_guard<std::mutex> l(g_log_mutex);
      g_log.clear();
    }
    // The error_code keeps remove_all from throwing when the folder does not exist yet.
    std::error_code ec;
    std::filesystem::remove_all(zq::map_path(kFolder), ec);
    std::filesystem::create_directories(zq::map_path(kFolder));
    server_ = create();
  }
  void TearDown() override {
    // The server is released before the class object is revoked, while the fake trend server class
    // is still registered.
    server_.reset();
    CoRevokeClassObject(cookie_);
  }
  ComPtr<IZqTrendHDAServer> create() {
    ComPtr<IZqTrendHDAServer> s;
    EXPECT_EQ(CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, 0x17, IID_IZqTrendHDAServer, s.put_void()), S_OK);
    return s;
  }
  // Opens a ring by control-system name and rate, with the marker in the second argument; h starts
  // at 0, so a caller whose open fails gets 0 unless the server wrote something else.
  LONG open_ring(const char16_t* cs, int rate_ms, DWORD mode = 1, HRESULT expect = S_OK) {
    LONG h = 0;
    EXPECT_EQ(server_->OpenTrendDataFile(CBstr(cs), marker(), CBstr(u""), rate_ms, 1, &h, mode), expect);
    return h;
  }
  // A stream file travels as "path,marker" in the second argument, with an empty control-system
  // name, rate 0 and 2 as the fifth argument where open_ring passes 1.
  LONG open_stream(const std::u16string& path, DWORD mode = 1, HRESULT expect = S_OK) {
    LONG h = 0;
    CBstr arg(path.c_str());
    arg += u",";
    arg += kZqNameMarker;
    EXPECT_EQ(server_->OpenTrendDataFile(CBstr(u""), arg, CBstr(u""), 0, 2, &h, mode), expect);
    return h;
  }

  void* module_ = nullptr;
  DWORD cookie_ = 0;
  ComPtr<IZqTrendHDAServer> server_;
};

// One data set returned by ReadDataSets.
struct DataSet {
  int32_t missing;
  double time;
  struct Value {
    uint8_t type, status;
    uint32_t raw;
  };
  std::vector<Value> values;
};
// Splits a ReadDataSets buffer into records of size_for(items) bytes each. A buffer shorter than
// records times that size fails the expectation and yields no sets, so the loop never reads past
// its end: 3 records of 40 bytes need 120 bytes.
inline std::vector<DataSet> parse_sets(BSTR b, int records, int items) {
  std::vector<DataSet> out;
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  const size_t size = tbs::TrendRecordView::size_for(uint32_t(items));
  EXPECT_EQ(SysStringByteLen(b), size * size_t(records));
  if (SysStringByteLen(b) < size * size_t(records)) return out;
  for (int r = 0; r < records; ++r, p += size) {
    const tbs::TrendRecordView set(p, uint32_t(items));
    DataSet d{set.missing(), set.time(), {}};
    for (int i = 0; i < items; ++i) {
      const tbs::TrendTagValueView e = *set.entry(uint32_t(i));
      d.values.push_back(DataSet::Value{e.type(), e.status(), e.raw()});
    }
    out.push_back(d);
  }
  return out;
}

struct ReadOut {
  HRESULT hr;
  std::vector<DataSet> sets;
  int items;
  LONG more;
  DATE start;
  ULONG start_ms;
};
// n carries the requested count in and the returned count out. Sets are parsed only on S_OK, while
// items, more and the start fields are copied whatever hr is, and the buffer is freed in every
// case.
inline ReadOut read_sets(IZqTrendHDAServer* s, LONG h, int count) {
  BSTR b = nullptr;
  int n = count, items = 0;
  DATE start = 0;
  ULONG ms = 0;
  LONG more = 0;
  ReadOut r{};
  r.hr = s->ReadDataSets(h, &b, &n, &items, &start, &ms, &more);
  if (r.hr == S_OK) r.sets = parse_sets(b, n, items);
  r.items = items;
  r.more = more;
  r.start = start;
  r.start_ms = ms;
  SysFreeString(b);
  return r;
}

// ---------------------------------------------------------------------------
// A ring written through the ring module, mapped under its name as the
// control system maps it.
class RingWriter {
 public:
  // The file and the mapping share one name: control system "Plant" at 100 ms gives Plant%100.TBT
  // in kFolder and a mapping named "Plant%100"; named false maps it anonymously. The 64-bit size
  // is split into high and low halves, the rate is stored in microseconds (100 ms becomes 100000),
  // and used_slots is the count of names, at most slots.
  RingWriter(const std::u16string& cs, int rate_ms, int32_t records, int32_t slots,
             const std::vector<std::u16string>& names, bool named = true) {
    const int32_t rate_us = rate_ms * 1000;
    path_ = kFolder + u"\\" + cs + u"%" + zq::utf8_to_utf16(std::to_string(rate_ms)) + u".TBT";
    const std::u16string name = cs + u"%" + zq::utf8_to_utf16(std::to_string(rate_ms));
    file_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file_, INVALID_HANDLE_VALUE);
    size_ = tbt::file_size(slots, records);
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(size_ >> 32), DWORD(size_),
                                  named ? name.c_str() : nullptr);
    EXPECT_NE(mapping_, nullptr);
    view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    EXPECT_NE(view_, nullptr);
    tbt::InitParams p;
    p.name = cs;
    p.keep_minutes = 1;
    p.persistence_mark = 0.5f;
    p.records = records;
    p.slots = slots;
    p.used_slots = int32_t(names.size());
    p.rate_us = rate_us;
    EXPECT_EQ(tbt::Ring::initialize(view_, size_, p, &ring_), tbt::Fault::none);
    // Each used slot gets its name and the alias "A_" followed by that name.
    for (size_t i = 0; i < names.size(); ++i) {
      ring_.set_name_slot(int32_t(i), names[i]);
      ring_.set_alias_slot(int32_t(i), u"A_" + names[i]);
    }
  }
  ~RingWriter() { close(); }
  // Each handle is reset after it is freed, so an explicit close followed by the destructor frees
  // nothing twice.
  void close() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    view_ = nullptr;
    mapping_ = nullptr;
    file_ = INVALID_HANDLE_VALUE;
  }
  // One record: entry i = {type 1, status, value + i}.
  void write(double time_ms, int32_t value, uint8_t status = tbt::kStatusGood) {
    // Under the ring's spin lock: the record is begun at the next write index, every used slot is
    // stored, the first time is set only while the ring is still empty, and then one record is
    // committed. write(t, 7) with two used slots stores 7 and 8.
    tbt::SpinGuard g(ring_);
    const int32_t idx = ring_.next_write_index();
    ring_.begin_record(idx, time_ms);
    for (int32_t i = 0; i < ring_.used_slots(); ++i)
      ring_.store_entry(idx, i, tbt::Entry::of_int(1, status, value + i));
    if (ring_.filled() == 0) ring_.set_first_time_ms(time_ms);
    ring_.commit_records(1);
  }
  // Stores exactly the entries given, so slots beyond them keep whatever they held; unlike write,
  // it never sets the first time.
  void write_entry(double time_ms, const std::vector<tbt::Entry>& entries) {
    tbt::SpinGuard g(ring_);
    const int32_t idx = ring_.next_write_index();
    ring_.begin_record(idx, time_ms);
    for (size_t i = 0; i < entries.size(); ++i) ring_.store_entry(idx, int32_t(i), entries[i]);
    ring_.commit_records(1);
  }
  // The record `ahead` places after the next one to write, begun as a trend
  // group begins it (its time, the countdown of the used slots) with only
  // its first `stored` entries: not counted, as the counters move when a
  // record is complete.
  void begin(double time_ms, int32_t value, int32_t stored, int32_t ahead = 0) {
    tbt::SpinGuard g(ring_);
    // The place wraps at the ring's size: 20 records, next write index 19 and ahead 2 give index
    // 1.
    const int32_t idx = (ring_.next_write_index() + ahead) % ring_.records();
    ring_.begin_record(idx, time_ms);
    for (int32_t i = 0; i < stored; ++i) ring_.store_entry(idx, i, tbt::Entry::of_int(1, tbt::kStatusGood, value + i));
  }
  // Completes the record begun at the next place to write (entries from
  // `from` on) and counts it.
  void finish(int32_t value, int32_t from) {
    // Pairs with begin(..., ahead 0): it fills the remaining slots of the same index and only then
    // commits, so the counters move once the record is whole.
    tbt::SpinGuard g(ring_);
    const int32_t idx = ring_.next_write_index();
    for (int32_t i = from; i < ring_.used_slots(); ++i)
      ring_.store_entry(idx, i, tbt::Entry::of_int(1, tbt::kStatusGood, value + i));
    ring_.commit_records(1);
  }
  // Counters stored as they are, even outside the geometry (a writer gone
  // wrong), under the ring's lock.
  void store_counters(int32_t filled, int32_t oldest) {
    tbt::SpinGuard g(ring_);
    // The counters are written as raw header bytes, bypassing the Ring setters and their geometry.
    const std::span<uint8_t> header(ring_.data(), tbt::kHeaderSize);
    zq::bytes::store(header, tbt::hdr::kFilled, filled);
    zq::bytes::store(header, tbt::hdr::kOldest, oldest);
  }
  // The time of one record, as a writer gone wrong (or a hostile file) left it.
  void store_time(int32_t index, double time_ms) {
    tbt::SpinGuard g(ring_);
    ring_.set_record_time(index, time_ms);
  }
  const tbt::Ring& ring() const { return ring_; }
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  uint64_t size_ = 0;
  tbt::Ring ring_;
};

// ---------------------------------------------------------------------------
// Hand-built stream files. Record of age a: time first + a x spacing,
// entry i = {type 1 (type 2 for item 1), status 0, a x 10 + i}.
struct CaptureShape {
  // With ring_size 0 or less the capture is written in block mode and records go in order from
  // slot 0; capacity and filled are set independently, so a test can build a header that claims
  // more records than the capacity.
  uint32_t items = 3;
  uint32_t rate_us = 100000;
  int32_t ring_size = 0;  // > 0: ring mode
  uint32_t capacity = 10;
  uint32_t filled = 10;
  int32_t oldest = 0;
  double first = 1.7e12;
  int32_t interval = 1;  // sample interval in records
  uint32_t outputs = 1;  // operation output word
};
// Record spacing in ms: the rate times the interval, unless the low six bits of outputs equal 1,
// which leaves the interval out. 100000 us with interval 5 gives 500 ms, or 100 ms when those bits
// are 1.
inline double spacing(const CaptureShape& s) {
  return (s.rate_us / 1000.0) * ((s.outputs & 0x3F) == 1 ? 1 : s.interval);
}
// Appends one capture at the end of file and returns the offset it starts at, which the header
// also records as its own offset. Space is reserved for max(capacity, filled) records. Item i is
// named "Tag" plus a letter from 'A' and sits at column i times the output count. In ring mode,
// age a goes to slot (oldest + a) % capacity: capacity 10, oldest 7, age 4 gives slot 1. Item 1
// holds the float a + 0.5 and every other item the integer a x 10 + i.
inline uint64_t append_capture(std::vector<uint8_t>& file, const CaptureShape& s) {
  std::vector<uint8_t> op(tbs::TbdsOperationRef::kSize, 0);
  tbs::TbdsOperationRef o(op.data());
  o.set_outputs(s.outputs);
  o.set_capture_size(s.ring_size);
  o.set_interval_unit(1);
  o.set_interval(s.interval);
  const uint32_t outputs = tbs::tbds_output_count(s.outputs);
  const uint64_t columns = tbs::tbs_columns_for(s.items, outputs);
  const uint64_t ro = tbs::tbs_record_offset(columns);
  const uint64_t rs = tbs::tbs_record_size(columns, outputs);
  const uint64_t at = file.size();
  file.resize(at + ro + rs * std::max(s.capacity, s.filled), 0);
  tbs::TbsHeaderInit init;
  init.control_system = u"Plant";
  init.stream_name = u"Stream";
  init.columns = uint32_t(columns);
  init.items = s.items;
  init.rate_us = s.rate_us;
  init.operation = op.data();
  init.block_mode = s.ring_size <= 0;
  tbs::init_tbs_header(file.data() + at, init);
  tbs::TbsHeaderRef h(file.data() + at);
  h.set_capacity(s.capacity);
  h.set_filled(s.filled);
  h.set_oldest(s.oldest);
  h.set_own_offset(int64_t(at));
  const double sp = spacing(s);
  h.set_first_record_time(s.first);
  h.set_capture_start(s.first);
  // With no records the capture ends where it starts, rather than one spacing before it.
  h.set_capture_end(s.first + sp * (s.filled ? s.filled - 1 : 0));
  for (uint32_t i = 0; i < s.items; ++i) {
    std::u16string n = u"Tag" + std::u16string(1, char16_t(u'A' + i));
    tbs::tbs_set_item_name(file.data() + at, ro, i * outputs, n);
    tbs::tbs_set_item_alias(file.data() + at, ro, i * outputs, u"Alias" + n);
  }
  for (uint32_t age = 0; age < s.filled; ++age) {
    const uint32_t k = s.ring_size > 0 ? (uint32_t(s.oldest) + age) % s.capacity : age;
    tbs::TrendRecordRef r(file.data() + at + ro + k * rs, uint32_t(tbs::tbs_record_entries(rs)));
    r.set_missing(0);
    r.set_time(s.first + sp * age);
    for (uint32_t e = 0; e < r.entries(); ++e) r.entry(e)->set_empty();
    for (uint32_t i = 0; i < s.items; ++i)
      r.entry(i * outputs)
          ->set(i == 1 ? tbs::kTagTypeFloat : tbs::kTagTypeInt32, tbs::kTagGood,
                i == 1 ? std::bit_cast<uint32_t>(float(age) + 0.5f) : age * 10 + i);
  }
  return at;
}
// Links the captures at the given offsets in the order listed: each header gets the capture count
// and its neighbours' offsets, with kNoCapture before the first and after the last.
inline void chain(std::vector<uint8_t>& file, const std::vector<uint64_t>& headers) {
  for (size_t i = 0; i < headers.size(); ++i) {
    tbs::TbsHeaderRef h(file.data() + headers[i]);
    h.set_captures(uint16_t(headers.size()));
    h.set_prev_header(i == 0 ? tbs::kNoCapture : int64_t(headers[i - 1]));
    h.set_next_header(i + 1 == headers.size() ? tbs::kNoCapture : int64_t(headers[i + 1]));
  }
}
// Replaces any earlier file of that name and returns the unmapped path, as the server is given it.
inline std::u16string write_stream_file(const std::u16string& name, const std::vector<uint8_t>& bytes) {
  const std::u16string path = kFolder + u"\\" + name;
  std::ofstream f(zq::map_path(path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

// Record times no arithmetic can place: far beyond any real time, and not
// numbers at all.
inline constexpr double kFarPast = -3.8e300, kFarFuture = 1e273;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
// Times compared bit for bit (a NaN equals itself).
inline bool same_time(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Local DATE of a UTC millisecond time (through $TZ, as the server does).
inline DATE local_date(double ms, ULONG* msec) {
  // Whole seconds go through localtime_r, so $TZ decides the local date, and the milliseconds come
  // separately from the integer part: 1700000001250 gives 250 in *msec.
  time_t t = time_t(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  SYSTEMTIME st{};
  st.wYear = WORD(tm.tm_year + 1900);
  st.wMonth = WORD(tm.tm_mon + 1);
  st.wDay = WORD(tm.tm_mday);
  st.wHour = WORD(tm.tm_hour);
  st.wMinute = WORD(tm.tm_min);
  st.wSecond = WORD(tm.tm_sec);
  double d = 0;
  SystemTimeToVariantTime(&st, &d);
  *msec = ULONG(int64_t(ms) % 1000);
  return d;
}

}  // namespace hdafix
