// Test stand-ins for the streaming object's neighbours (trend server,
// control system, user groups, items), a ring writer, record builders and
// read-back helpers for stream files and containers (with the format
// readers, and through the history server).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/tbc_format.h"
#include "formats/tbds_records.h"
#include "formats/tbs_clip_link.h"
#include "formats/tbs_format.h"
#include "formats/tbt_format.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/system/dynload.h"
#include "platform/text/resources.h"
#include "platform/text/utf.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/streaming/stream_standins.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace sttest {

// ---------------------------------------------------------------------------
// A ring written by the test: the file in the data folder, mapped under the
// ring's mapping name as the control system maps it.
class RingWriter {
  // The fixture runs on the auto-advancing clock, where a bounded wait for the
  // ring's word can pass while a busy machine keeps the product's reader off
  // the processor: the test's writes wait for as long as it takes, never
  // writing without the word.
  static constexpr uint32_t kWordWait = UINT32_MAX;

 public:
  RingWriter(const std::u16string& folder, const std::u16string& cs, int32_t rate_us, int32_t slots, int32_t records,
             int32_t used)
      : rate_us_(rate_us) {
    CreateFolderPath(folder.c_str());
    CBstr path;
    path.Format(u"%s\\%s%%%d.TBT", folder.c_str(), cs.c_str(), rate_us / 1000);
    CBstr name;
    name.Format(u"%s%%%d", cs.c_str(), rate_us / 1000);
    file_ = CreateFileW(path.Str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file_, INVALID_HANDLE_VALUE);
    const uint64_t size = zq::tbt::file_size(slots, records);
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), name.Str());
    EXPECT_NE(mapping_, nullptr);
    view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    EXPECT_NE(view_, nullptr);
    zq::tbt::InitParams p;
    p.name = cs;
    p.keep_minutes = 10;
    p.records = records;
    p.slots = slots;
    p.used_slots = used;
    p.rate_us = rate_us;
    EXPECT_EQ(zq::tbt::Ring::initialize(view_, size, p, &ring_), zq::tbt::Fault::none);
  }
  ~RingWriter() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  uint8_t* view() const { return static_cast<uint8_t*>(view_); }
  const zq::tbt::Ring& ring() const { return ring_; }
  // Record n of the grid at start + n x period; values by slot.
  void Write(int64_t n, const std::vector<zq::tbt::Entry>& values) {
    zq::tbt::SpinGuard guard(ring_, kWordWait);
    ASSERT_TRUE(guard.held());
    const int32_t idx = ring_.next_write_index();
    ring_.begin_record(idx, Time(n));
    for (size_t i = 0; i < values.size(); ++i) ring_.store_entry(idx, int32_t(i), values[i]);
    ring_.commit_records(1);
  }
  // Begins a record and leaves it incomplete (one value stored).
  void WriteHalf(int64_t n, const zq::tbt::Entry& first) {
    zq::tbt::SpinGuard guard(ring_, kWordWait);
    ASSERT_TRUE(guard.held());
    const int32_t idx = ring_.next_write_index();
    ring_.begin_record(idx, Time(n));
    ring_.store_entry(idx, 0, first);
    ring_.commit_records(1);
  }
  // Stores a value of record n, one of the newest records.
  void Finish(int64_t n, int32_t slot, const zq::tbt::Entry& e) {
    zq::tbt::SpinGuard guard(ring_, kWordWait);
    ASSERT_TRUE(guard.held());
    const int32_t records = ring_.records();
    for (int32_t back = 0; back < std::min(ring_.filled(), 16); ++back) {
      const int32_t idx = (ring_.newest_index() - back + records) % records;
      double t = 0;
      if (ring_.record_time(idx, &t) && t == Time(n)) {
        ring_.store_entry(idx, slot, e);
        return;
      }
    }
    ADD_FAILURE() << "record " << n << " is not among the newest";
  }
  double Time(int64_t n) const { return kStart + double(n) * (rate_us_ / 1000); }
  static constexpr double kStart = 1704067200000.0;

 private:
  int32_t rate_us_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  zq::tbt::Ring ring_;
};

inline zq::tbt::Entry F(float v, uint8_t status = 0) { return zq::tbt::Entry::of_float(2, status, v); }
inline zq::tbt::Entry I(int32_t v, uint8_t status = 0) { return zq::tbt::Entry::of_int(1, status, v); }

// ---------------------------------------------------------------------------
// Read-back.
// The file's bytes up to its end as the reading finds it (a writer may
// still be adding), or its first `max` bytes.
inline std::vector<uint8_t> ReadFileBytes(std::u16string_view system_path, size_t max = SIZE_MAX) {
  const std::string path = zq::resolve_path(system_path);
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> out;
  // The first piece holds the file as it is now, and one byte more to find
  // its end in one read; later pieces take what a writer added since.
  std::error_code ec;
  const uintmax_t now = std::filesystem::file_size(path, ec);
  size_t piece = ec ? 4096 : size_t(now) + 1;
  while (f && out.size() < max) {
    const size_t at = out.size();
    out.resize(at + std::min(piece, max - at));
    piece = 1 << 20;
    f.read(reinterpret_cast<char*>(out.data() + at), std::streamsize(out.size() - at));
    out.resize(at + size_t(f.gcount()));
  }
  return out;
}

struct Capture {
  std::u16string path;
  uint32_t deleted = 0;
  uint32_t entry_filled = 0;
  double entry_start = 0, entry_end = 0, entry_size_mb = 0;
  std::vector<uint8_t> bytes;
  zq::tbs::TbsFileLayout layout;
  zq::tbs::TbsHeaderView header() const { return zq::tbs::TbsHeaderView(bytes.data()); }
  // Records in time order.
  std::vector<std::vector<uint8_t>> Records() const {
    std::vector<std::vector<uint8_t>> out;
    const auto& c = layout.captures.at(0);
    for (uint32_t k = 0; k < c.filled; ++k) {
      const uint64_t idx = c.ring_mode ? (uint64_t(c.oldest) + k) % c.capacity : k;
      const int64_t off = zq::tbs::tbs_record_file_offset(c, idx);
      out.emplace_back(bytes.begin() + off, bytes.begin() + off + int64_t(c.record_size));
    }
    return out;
  }
};
inline zq::tbs::TrendRecordView RecView(const std::vector<uint8_t>& r) {
  return zq::tbs::TrendRecordView(r.data(), uint32_t(zq::tbs::tbs_record_entries(r.size())));
}
inline double RecTime(const std::vector<uint8_t>& r) { return RecView(r).time(); }
inline int32_t RecMissing(const std::vector<uint8_t>& r) { return RecView(r).missing(); }
inline zq::tbs::TrendTagValueView RecEntry(const std::vector<uint8_t>& r, uint32_t i) { return *RecView(r).entry(i); }

// Every capture the container lists, each read back and checked.
inline std::vector<Capture> ReadContainer(std::u16string_view container) {
  std::vector<Capture> out;
  std::vector<uint8_t> tbc = ReadFileBytes(container);
  zq::tbs::TbcView view;
  EXPECT_EQ(zq::tbs::TbcView::open(tbc, &view), 0u);
  for (uint64_t k = 0; k < view.entry_count(); ++k) {
    const uint8_t* p = nullptr;
    EXPECT_EQ(view.entry(k, &p), 0u);
    zq::tbs::TbcEntryView e(p);
    Capture c;
    c.path = e.path();
    c.deleted = e.deleted();
    c.entry_filled = e.filled();
    c.entry_start = e.start_time();
    c.entry_end = e.end_time();
    c.entry_size_mb = e.size_mb();
    if (!c.deleted) {
      c.bytes = ReadFileBytes(c.path);
      zq::tbs::MemorySource src(c.bytes);
      EXPECT_EQ(zq::tbs::scan_tbs_file(src, &c.layout), 0u) << zq::utf16_to_utf8(c.path);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------
// What a container and its stream files claim, against the bytes the files
// hold, walked here record by record (apart from the writer and the repair).

// The sound records of a capture in order from its oldest: complete, their
// times numbers that rise (a record never written reads as time 0). `max`:
// at most that many (the header's count); the walk stops at the first record
// that is not sound.
struct WalkedRecords {
  std::vector<double> times;
};
inline WalkedRecords WalkRecords(const std::vector<uint8_t>& file, uint64_t record_offset, uint64_t record_size,
                                 uint64_t ring, uint64_t oldest, uint64_t max) {
  WalkedRecords w;
  double prev = 0.0;
  for (uint64_t k = 0; k < max; ++k) {
    const uint64_t slot = ring ? (oldest + k) % ring : k;
    const uint64_t at = record_offset + slot * record_size;
    if (at + record_size > file.size()) break;
    const zq::tbs::TrendRecordView r(file.data() + at, 0);
    if (r.missing() != 0 || !std::isfinite(r.time()) || !(r.time() > prev)) break;
    prev = r.time();
    w.times.push_back(r.time());
  }
  return w;
}

// Empty when every claim holds, else the first broken one. An entry that no
// capture's end updated (size 0) claims no record; an entry that one did
// repeats its header. A header counts records that are in the file, sound,
// names the time of its first one as the start and the end at its last one
// (or within the ring records folded into it), an end trigger only at one of
// them (or, in a ring, at one overwritten since, older than them all),
// and pre- and post-samples within them. `mid_update`: a header whose word is
// still held (its writer was killed while updating it) may hold a block's
// records in its capacity before its count, and name an end and an
// end-trigger time that have not yet moved on to the records it counts.
inline std::string ClaimsBroken(const std::u16string& container, bool mid_update = false) {
  namespace tbs = zq::tbs;
  if (container.empty()) return "";
  const std::vector<uint8_t> tbc = ReadFileBytes(container);
  tbs::TbcView view;
  if (const DWORD e = tbs::TbcView::open(tbc, &view)) return e == ERROR_HANDLE_EOF ? "" : "container: foreign head";
  for (uint64_t k = 0; k < view.entry_count(); ++k) {
    const uint8_t* p = nullptr;
    view.entry(k, &p);
    const tbs::TbcEntryView e(p);
    const std::string at = "entry " + std::to_string(k) + ": ";
    if (e.deleted()) continue;
    const std::vector<uint8_t> file = ReadFileBytes(e.path());
    if (file.size() < tbs::kTbsHeaderSize) return at + "stream file shorter than a header";
    const tbs::TbsHeaderView h(file.data());
    const uint64_t ro = h.record_offset(), rs = h.record_size(), n = h.filled();
    if (h.magic() != tbs::kTbsMagic || ro != tbs::tbs_record_offset(h.columns()) || rs == 0 || ro > file.size())
      return at + "header geometry";
    const bool ring = h.ring_mode();
    const uint64_t capacity = h.capacity();
    const uint64_t oldest = n > 0 ? uint64_t(h.oldest()) : 0;
    const bool held =
        mid_update && zq::bytes::get<uint32_t>(std::span<const uint8_t>(file), tbs::TbsHeaderView::kSpinWord) != 0;
    // Mid-update, a block's records may be in the capacity before the count.
    if (!ring && ((held ? capacity < n : capacity != n) || ro + capacity * rs > file.size()))
      return at + "header counts records the file lacks";
    if (ring && (n > capacity || ro + capacity * rs > file.size() || (n > 0 && oldest >= capacity)))
      return at + "ring counters past the file";
    const WalkedRecords w = WalkRecords(file, ro, rs, ring ? capacity : 0, oldest, n);
    if (w.times.size() != n)
      return at + "record " + std::to_string(w.times.size()) + " of " + std::to_string(n) + " is not sound";
    const tbs::TbdsOperationView op = h.operation();
    const int64_t period = h.rate_us() / 1000;
    const int64_t per_record = std::max<int64_t>(1, op.interval_unit() == tbs::TbdsOperationView::kIntervalMilliseconds
                                                        ? op.interval() / period
                                                        : op.interval());
    const double span = double(per_record - 1) * double(period);
    // The lowest time an end may name: before the records when the header was mid-update.
    const auto lowest = [&](double t) { return held ? w.times.front() : t; };
    if (n > 0 && h.capture_start() != w.times.front()) return at + "start is not the first record's time";
    if (n > 0 && !(h.capture_end() >= lowest(w.times.back()) && h.capture_end() <= w.times.back() + span))
      return at + "end " + std::to_string(h.capture_end() - w.times.back()) + " ms past the last record";
    if (n == 0 && h.capture_end() != 0.0) return at + "end time without records";
    const int32_t end_index = h.end_trigger_index();
    int64_t position = -1;
    // A ring may have overwritten the end trigger's record since.
    const bool overwritten = end_index >= 0 && ring && n > 0 && h.end_trigger_time() < w.times.front();
    if (end_index >= 0 && !overwritten) {
      position = ring ? int64_t((uint64_t(end_index) + capacity - oldest) % capacity) : end_index;
      if (uint64_t(position) >= n) return at + "end trigger at a record the header does not count";
      const double t = w.times[size_t(position)];
      if (!(h.end_trigger_time() >= lowest(t) && h.end_trigger_time() <= t + span)) return at + "end-trigger time";
    } else if (end_index < 0 && h.end_trigger_time() != h.capture_end()) {
      return at + "end-trigger time before the trigger is not the end";
    }
    if (uint64_t(h.pre_samples()) > n || uint64_t(h.post_samples()) > n) return at + "pre- or post-samples";
    if (e.size_mb() == 0.0) {
      if (e.filled() != 0) return at + "records in an entry its capture's end did not update";
      continue;
    }
    if (e.filled() != n || e.start_time() != h.capture_start() || e.end_time() != h.capture_end() ||
        e.size_mb() != double(n * rs + ro) / 1048576.0 || e.columns() != h.columns() || e.rate_us() != h.rate_us())
      return at + "entry differs from its header";
    if (!ring && file.size() != ro + n * rs) return at + "tail behind the records of an ended capture";
    if (position >= 0 && h.post_samples() != int64_t(n) - 1 - position) return at + "post-samples";
    if (overwritten && uint64_t(h.post_samples()) != n) return at + "post-samples";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Read-back through the history server.
// One stream file as the history server reads it: its header, its item
// names and aliases, and every record from the first.
struct HistoryFile {
  std::vector<uint8_t> header;
  std::u16string names, aliases;
  struct Set {
    int32_t missing = 0;
    double time = 0;
    std::vector<zq::tbt::Entry> values;  // the named columns, in column order
  };
  std::vector<Set> sets;
  zq::tbs::TbsHeaderView view() const { return zq::tbs::TbsHeaderView(header.data()); }
};

// The history server, loaded in process.
class History {
 public:
  History() {
    std::string why;
    HMODULE m = zqtest::load_and_register("ZoltraHistory", &why);
    EXPECT_NE(m, nullptr) << why;
    if (!m) return;
    EXPECT_EQ(CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, 0x17, IID_IZqTrendHDAServer, hda_.put_void()), S_OK);
  }
  // The container's entries as the history server lists them.
  std::vector<std::vector<uint8_t>> Entries(const std::u16string& container) {
    std::vector<std::vector<uint8_t>> out;
    CBstr info;
    int n = 0;
    EXPECT_EQ(hda_->GetTBDSContainerInfo(CBstr(container.c_str()), &info, &n), S_OK);
    const std::vector<uint8_t> bytes = BstrBytes(info);
    EXPECT_EQ(bytes.size(), size_t(n) * zq::tbs::kTbcEntrySize);
    for (size_t at = 0; at + zq::tbs::kTbcEntrySize <= bytes.size(); at += zq::tbs::kTbcEntrySize)
      out.emplace_back(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + zq::tbs::kTbcEntrySize));
    return out;
  }
  HistoryFile Read(const std::u16string& path) {
    HistoryFile f;
    CBstr arg(path.c_str());
    arg += u",";
    arg += kZqNameMarker;
    LONG h = 0;
    EXPECT_EQ(hda_->OpenTrendDataFile(CBstr(u""), arg, CBstr(u""), 0, 2, &h, 1), S_OK);
    if (!h) return f;
    CBstr header, names, aliases;
    int n = 0;
    EXPECT_EQ(hda_->GetFileHeader(h, &header), S_OK);
    f.header = BstrBytes(header);
    EXPECT_EQ(f.header.size(), zq::tbs::kTbsHeaderSize);
    f.header.resize(zq::tbs::kTbsHeaderSize);
    EXPECT_EQ(hda_->GetItemNameList(h, &names, &n), S_OK);
    EXPECT_EQ(hda_->GetItemAliasList(h, &aliases, &n), S_OK);
    f.names = names.View();
    f.aliases = aliases.View();
    EXPECT_EQ(hda_->BeginningOfFile(h, 0), S_OK);
    for (LONG more = 1; more;) {
      CBstr sets;
      int count = 500, items = 0;
      DATE start = 0;
      ULONG ms = 0;
      if (hda_->ReadDataSets(h, &sets, &count, &items, &start, &ms, &more) != S_OK) break;
      const std::vector<uint8_t> b = BstrBytes(sets);
      const size_t size = zq::tbs::TrendRecordView::size_for(uint32_t(items));
      EXPECT_EQ(b.size(), size * size_t(count));
      for (size_t at = 0; at + size <= b.size(); at += size) {
        const zq::tbs::TrendRecordView r(b.data() + at, uint32_t(items));
        HistoryFile::Set s{r.missing(), r.time(), {}};
        for (int i = 0; i < items; ++i) {
          const zq::tbs::TrendTagValueView e = *r.entry(uint32_t(i));
          s.values.push_back(zq::tbt::Entry{e.type(), e.status(), e.raw()});
        }
        f.sets.push_back(std::move(s));
      }
    }
    EXPECT_EQ(hda_->CloseTrendDataFile(h), S_OK);
    return f;
  }

  // Clips the window [a, b] (ms) of a stream file into a new stream file.
  HRESULT Clip(const std::u16string& from, const std::u16string& to, double a, double b) {
    CBstr arg(from.c_str());
    arg += u",";
    arg += kZqNameMarker;
    BSTR link = SysAllocStringByteLen(nullptr, zq::tbs::ClipLinkView::kSize);
    std::memset(link, 0, zq::tbs::ClipLinkView::kSize);
    const HRESULT hr = hda_->ClipTBDSFile(arg, CBstr(to.c_str()), CBstr(u""), -1, LONG(a / 1000),
                                          INT(std::fmod(a, 1000)), LONG(b / 1000), INT(std::fmod(b, 1000)), &link, 0);
    SysFreeString(link);
    return hr;
  }

 private:
  ComPtr<IZqTrendHDAServer> hda_;
};

// ---------------------------------------------------------------------------
// The fixture: the module registered, the stand-ins in the class table, one
// control system "Plant" with the data folder C:\Data.
class StreamTest : public ::testing::Test {
 protected:
  static constexpr char16_t kFolder[] = u"C:\\Data";
  static constexpr char16_t kCs[] = u"Plant";

  void SetUp() override {
    zq::clock_set_auto_advance();
    zq::set_resource_instance(zq_messages_module());
    std::string why;
    module_ = zqtest::load_and_register("ZoltraStream", &why);
    ASSERT_NE(module_, nullptr) << why;
    TestServer* server = nullptr;
    ASSERT_EQ(zq::create_instance<TestServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server)), S_OK);
    server_ = ComPtr<TestServer>(server, false);
    TestControlSystem* cs = nullptr;
    ASSERT_EQ(zq::create_instance<TestControlSystem>(nullptr, IID_IZqTrendControlSystem, reinterpret_cast<void**>(&cs)),
              S_OK);
    cs_ = ComPtr<TestControlSystem>(cs, false);
    server_->systems[kCs] = cs_;
    IClassFactory* f = nullptr;
    ASSERT_EQ(zq::create_instance<SingletonFactory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                                    static_cast<IUnknown*>(static_cast<IZqDuvorAravor*>(server))),
              S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_ZqDuvorAravor, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
    f->Release();
    // A fresh data folder for each test (tests may share a process).
    std::error_code ec;
    std::filesystem::remove_all(zq::resolve_path(std::u16string_view(kFolder)), ec);
    CreateFolderPath(kFolder);
  }
  void TearDown() override {
    for (auto& s : streams_) s->Shutdown();
    streams_.clear();
    if (server_) server_->systems.clear();
    if (cookie_) CoRevokeClassObject(cookie_);
    cs_ = nullptr;
    server_ = nullptr;
  }

  // A new streaming object bound to the control system, folder C:\Data.
  IZqTrendTBDataStreaming* NewStream(std::u16string_view name = u"S1") {
    ComPtr<IZqTrendTBDataStreaming> s;
    EXPECT_EQ(CoCreateInstance(CLSID_ZqTrendTBDataStreaming, nullptr, 0x17, IID_IZqTrendTBDataStreaming,
                               reinterpret_cast<void**>(s.put())),
              S_OK);
    if (!s) return nullptr;
    EXPECT_EQ(s->SetTBDSName(CBstr(std::u16string(name).c_str())), S_OK);
    EXPECT_EQ(s->SetIZqTrendControlSystem(CBstr(kZqAccessCode), CBstr(kCs)), S_OK);
    EXPECT_EQ(s->SetFolderName(CBstr(kFolder)), S_OK);
    streams_.push_back(s);
    return s.get();
  }
  // Configures events, actions and operation, then arms the object.
  void Configure(IZqTrendTBDataStreaming* s, const std::vector<uint8_t>& start, const std::vector<uint8_t>& end,
                 const std::vector<uint8_t>& op, const std::vector<uint8_t>* pre = nullptr,
                 const std::vector<uint8_t>* post = nullptr) {
    ASSERT_EQ(s->SetTBDSStartEvent(RecordBstr(start)), S_OK);
    HRESULT hr = s->SetTBDSEndEvent(RecordBstr(end));
    ASSERT_TRUE(hr == S_OK || hr == ZQ_E_INVALIDEVENTTIME);
    ASSERT_EQ(s->SetTBDSOperation(RecordBstr(op)), S_OK);
    if (pre) {
      ASSERT_EQ(s->SetTBDSStartEventAction(RecordBstr(*pre)), S_OK);
    }
    if (post) {
      ASSERT_EQ(s->SetTBDSEndEventAction(RecordBstr(*post)), S_OK);
    }
    ASSERT_EQ(s->SetTBDSState(2), S_OK);
  }
  HRESULT Cycle(IZqTrendTBDataStreaming* s, LONG* cookie, LONG started = 1) { return s->DoTBDS(started, cookie); }
  std::u16string Container(IZqTrendTBDataStreaming* s) {
    CBstr c;
    EXPECT_EQ(s->GetTBDSContainerFile(&c), S_OK);
    return std::u16string(c.View());
  }
  int State(IZqTrendTBDataStreaming* s) {
    INT st = 0;
    s->GetTBDSState(&st);
    return st;
  }

  HMODULE module_ = nullptr;
  DWORD cookie_ = 0;
  ComPtr<TestServer> server_;
  ComPtr<TestControlSystem> cs_;
  std::vector<ComPtr<IZqTrendTBDataStreaming>> streams_;
};

}  // namespace sttest
