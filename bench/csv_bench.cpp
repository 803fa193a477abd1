// History server exports: the CSV export of a live ring of records x 50
// items as zq-export runs it (csv::export_ring: the server's ReadDataSets,
// the CSV lines, the file), with integer and with float items, beside a
// plain loop doing the same work (the same records read from the ring file,
// the same line, time and value texts, written to a file); the CSV export of
// a capture (the server's clip, zq-export's other mode); clip bytes per
// second into a new stream file; error-log append and acknowledge operations
// per second while a writer and a reader contend for the log.
//
// The record count is small for the smoke run; ZQ_BENCH_FULL=1 gives 128 K
// records in the ring and 1 M in the stream file.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/elg.h"
#include "formats/bytes.h"
#include "formats/tbs_format.h"
#include "formats/tbt_format.h"
#include "history/hda_csv.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "platform/text/resources.h"
#include "platform/text/text.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

namespace tbs = zq::tbs;
namespace tbt = zq::tbt;
namespace csv = zq::history::csv;
constexpr double kT0 = 1.7e12;
constexpr uint32_t kItems = 50;
const std::u16string kFolder = u"C:\\ZqTrendData";

uint32_t record_count() { return std::getenv("ZQ_BENCH_FULL") ? (1u << 20) : (1u << 13); }

zq::ComPtr<IZqTrendHDAServer> make_server() {
  static bool registered = [] {
    zq::set_resource_instance(zq_messages_module());
    std::filesystem::create_directories(zq::map_path(kFolder));
    return zqtest::load_and_register("ZoltraHistory") != nullptr;
  }();
  zq::ComPtr<IZqTrendHDAServer> s;
  if (registered) CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, 0x17, IID_IZqTrendHDAServer, s.put_void());
  return s;
}

// Value of item i in record k: even items integers, odd items floats.
uint32_t value(uint32_t k, uint32_t i, uint8_t* type) {
  *type = (i & 1) ? tbs::kTagTypeFloat : tbs::kTagTypeInt32;
  if (i & 1) {
    const float f = float(k) * 0.25f + float(i);
    uint32_t raw;
    std::memcpy(&raw, &f, 4);
    return raw;
  }
  return k * 7 + i;
}

// A block stream file of `records` records of 50 items (built once per size).
const std::u16string& stream_file(uint32_t records) {
  static std::u16string path;
  static uint32_t built = 0;
  if (built == records) return path;
  path = kFolder + u"\\bench50.TBS";
  std::vector<uint8_t> op(tbs::TbdsOperationRef::kSize, 0);
  tbs::TbdsOperationRef(op.data()).set_outputs(1);
  const uint64_t columns = tbs::tbs_columns_for(kItems, 1);
  const uint64_t ro = tbs::tbs_record_offset(columns), rs = tbs::tbs_record_size(columns, 1);
  std::vector<uint8_t> head(ro, 0);
  tbs::TbsHeaderInit init;
  init.control_system = u"Plant";
  init.stream_name = u"Stream";
  init.columns = uint32_t(columns);
  init.items = kItems;
  init.rate_us = 10000;
  init.operation = op.data();
  init.block_mode = true;
  tbs::init_tbs_header(head.data(), init);
  tbs::TbsHeaderRef hd(head.data());
  hd.set_capacity(records);
  hd.set_filled(records);
  hd.set_first_record_time(kT0);
  hd.set_capture_start(kT0);
  hd.set_capture_end(kT0 + 10.0 * (records - 1));
  hd.set_end_trigger_time(kT0 + 10.0 * (records - 1));
  for (uint32_t i = 0; i < kItems; ++i)
    tbs::tbs_set_item_name(head.data(), ro, i, u"Tag" + zq::utf8_to_utf16(std::to_string(i)));
  std::ofstream f(zq::map_path(path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
  constexpr uint32_t kBlock = 4096;
  std::vector<uint8_t> recs(rs * kBlock, 0);
  for (uint32_t base = 0; base < records; base += kBlock) {
    const uint32_t n = std::min(kBlock, records - base);
    for (uint32_t j = 0; j < n; ++j) {
      tbs::TrendRecordRef r(recs.data() + j * rs, uint32_t(columns));
      r.set_time(kT0 + 10.0 * (base + j));
      for (uint32_t i = 0; i < columns; ++i) {
        uint8_t type = 0;
        const uint32_t v = value(base + j, i, &type);
        if (i < kItems)
          r.entry(i)->set(type, 0, v);
        else
          r.entry(i)->set_empty();
      }
    }
    f.write(reinterpret_cast<const char*>(recs.data()), std::streamsize(n * rs));
  }
  built = records;
  return path;
}

CBstr marked(const std::u16string& s) {
  CBstr b(s.c_str());
  b += u",";
  b += kZqNameMarker;
  return b;
}

uint64_t size_of(const std::u16string& path) {
  std::error_code ec;
  return std::filesystem::file_size(zq::map_path(path), ec);
}

void clip_into(benchmark::State& state, const char16_t* out_name) {
  auto s = make_server();
  const std::u16string& src = stream_file(record_count());
  const std::u16string out = kFolder + out_name;
  uint64_t bytes = 0;
  for (auto _ : state) {
    BSTR link = SysAllocStringByteLen(nullptr, 548);
    std::memset(link, 0, 548);
    if (s->ClipTBDSFile(marked(src), CBstr(out.c_str()), CBstr(u""), -1, 0, 0, 2000000000, 0, &link, 0) != S_OK)
      state.SkipWithError("clip failed");
    SysFreeString(link);
    bytes += size_of(out);
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetLabel(std::to_string(record_count()) + " records x 50 items");
  DeleteFileW(out.c_str());
}

void BM_CsvExportCapture(benchmark::State& state) { clip_into(state, u"\\bench.CSV"); }
BENCHMARK(BM_CsvExportCapture)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The live ring "CsvBench%10": records x 50 items, all integers (kind 0) or
// all floats (kind 1) of a plant's range, the ring full. The writer keeps its
// named mapping, as the control system does.
constexpr int32_t kRingSlots = int32_t(kItems) + tbt::kUnusableTailSlots;
constexpr int kRingRateMs = 10;

int32_t ring_records() { return std::getenv("ZQ_BENCH_FULL") ? (1 << 17) : (1 << 13); }

tbt::Entry ring_entry(int kind, int32_t k, int32_t i) {
  if (kind == 0) return tbt::Entry::of_int(1, tbt::kStatusGood, k * 7 + i);
  return tbt::Entry::of_float(tbt::kTypeFloat, tbt::kStatusGood, float(k % 10000) * 0.37f + float(i) * 1.25f - 500.0f);
}

class BenchRing {
 public:
  explicit BenchRing(int kind) {
    const int32_t records = ring_records();
    std::filesystem::create_directories(zq::map_path(kFolder));
    file_ = CreateFileW(path().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, 0, nullptr);
    const uint64_t size = tbt::file_size(kRingSlots, records);
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), u"CsvBench%10");
    view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    tbt::InitParams p;
    p.name = u"CsvBench";
    p.keep_minutes = 1;
    p.records = records;
    p.slots = kRingSlots;
    p.used_slots = int32_t(kItems);
    p.rate_us = kRingRateMs * 1000;
    ok_ = view_ && tbt::Ring::initialize(view_, size, p, &ring_) == tbt::Fault::none;
    if (!ok_) return;
    for (uint32_t i = 0; i < kItems; ++i)
      ring_.set_name_slot(int32_t(i), u"Tag" + zq::utf8_to_utf16(std::to_string(i)));
    ring_.set_first_time_ms(kT0);
    for (int32_t k = 0; k < records; ++k) {
      const int32_t idx = ring_.next_write_index();
      ring_.begin_record(idx, kT0 + kRingRateMs * double(k));
      for (int32_t i = 0; i < int32_t(kItems); ++i) ring_.store_entry(idx, i, ring_entry(kind, k, i));
      ring_.commit_records(1);
    }
  }
  ~BenchRing() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  bool ok() const { return ok_; }
  static std::u16string path() { return kFolder + u"\\CsvBench%10.TBT"; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  tbt::Ring ring_;
  bool ok_ = false;
};

const char* kind_label(int kind) { return kind == 0 ? "integers" : "floats"; }

// zq-export ring CsvBench 10 OUT.csv: the whole ring.
void BM_CsvExport(benchmark::State& state) {
  const int kind = int(state.range(0));
  auto s = make_server();
  BenchRing ring(kind);
  if (!s || !ring.ok()) {
    state.SkipWithError("no server or ring");
    return;
  }
  const std::u16string out = kFolder + u"\\ring.csv";
  const std::string out8 = zq::utf16_to_utf8(out);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const csv::RingExport r = csv::export_ring(s.get(), "CsvBench", kRingRateMs, "", out8, 0, 1e300, {});
    if (*r.step || r.records != ring_records()) {
      state.SkipWithError("export failed");
      break;
    }
    bytes += size_of(out);
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetLabel(std::to_string(ring_records()) + " records x 50 " + kind_label(kind));
  DeleteFileW(out.c_str());
}
BENCHMARK(BM_CsvExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The baseline: the same records read from the ring file (pread, 1000 at a
// time, oldest first), the same lines with a date and time text made from
// the local time of each new second, integers by std::to_chars, floats by
// std::to_chars with six decimals padded to eight characters, written to a
// file 1 MB at a time.
class PlainCsv {
 public:
  void put(const char* s, size_t n) {
    std::memcpy(buf_.data() + used_, s, n);
    used_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  char* room() { return buf_.data() + used_; }
  void grew(char* end) { used_ = size_t(end - buf_.data()); }
  bool flush(int fd, bool all) {
    if (used_ < (1u << 20) && !all) return true;
    const bool ok = ::write(fd, buf_.data(), used_) == ssize_t(used_);
    written_ += used_;
    used_ = 0;
    return ok;
  }
  uint64_t written() const { return written_; }

 private:
  std::vector<char> buf_ = std::vector<char>((1u << 20) + (1u << 16));
  size_t used_ = 0;
  uint64_t written_ = 0;
};

char* two(char* p, int v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
  return p + 2;
}

void BM_CsvExportBaseline(benchmark::State& state) {
  const int kind = int(state.range(0));
  BenchRing ring(kind);
  if (!ring.ok()) {
    state.SkipWithError("no ring");
    return;
  }
  const std::string in = zq::map_path(BenchRing::path());
  const std::string out = zq::map_path(kFolder + u"\\plain.csv");
  const int32_t records = ring_records();
  const uint64_t rs = tbt::record_size(kRingSlots);
  std::vector<uint8_t> chunk(rs * 1000);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const int src = ::open(in.c_str(), O_RDONLY);
    const int dst = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    PlainCsv text;
    text.put("Controller Name:,\"CsvBench\"\nTrend Name:,\"CsvBench%10\"\nTrend Tags:,\"50\"\n");
    text.put("Sample Period:,\"10\" ms\nStart Time:,\nStop Time:,\nHeader:,Date,Time");
    for (uint32_t i = 0; i < kItems; ++i) text.put(",\"Tag" + std::to_string(i) + "\"");
    text.put("\n");
    int64_t second = -1;
    char stamp[32];
    size_t stamp_len = 0;
    bool ok = src >= 0 && dst >= 0;
    for (int32_t base = 0; ok && base < records; base += 1000) {
      const int32_t n = std::min(1000, records - base);
      const off_t at = off_t(tbt::record0_offset(kRingSlots) + uint64_t(base) * rs);
      ok = ::pread(src, chunk.data(), size_t(n) * rs, at) == ssize_t(size_t(n) * rs);
      for (int32_t r = 0; ok && r < n; ++r) {
        const std::span<const uint8_t> rec(chunk.data() + size_t(r) * rs, rs);
        const double ms = zq::bytes::get<double>(rec, tbt::rec::kTime);
        const int64_t sec = int64_t(ms / 1000);
        if (sec != second) {
          second = sec;
          const time_t t = time_t(sec);
          tm lt;
          localtime_r(&t, &lt);
          char* p = two(stamp, lt.tm_mon + 1);
          *p++ = '/';
          p = two(p, lt.tm_mday);
          *p++ = '/';
          p = std::to_chars(p, stamp + sizeof stamp, lt.tm_year + 1900).ptr;
          *p++ = ',';
          p = two(p, lt.tm_hour);
          *p++ = ':';
          p = two(p, lt.tm_min);
          *p++ = ':';
          p = two(p, lt.tm_sec);
          stamp_len = size_t(p - stamp);
        }
        text.put("Data,", 5);
        text.put(stamp, stamp_len);
        const int milli = int(ms - double(sec) * 1000);
        char* p = text.room();
        *p++ = ';';
        *p++ = char('0' + milli / 100);
        p = two(p, milli % 100);
        for (uint32_t i = 0; i < kItems; ++i) {
          const size_t off = tbt::rec::kEntries + size_t(i) * tbt::kEntrySize;
          const uint8_t type = zq::bytes::get<uint8_t>(rec, off + tbt::ent::kType);
          const uint32_t raw = zq::bytes::get<uint32_t>(rec, off + tbt::ent::kValue);
          *p++ = ',';
          *p++ = '"';
          if (type == tbt::kTypeFloat) {
            char v[64];
            const char* e =
                std::to_chars(v, v + sizeof v, double(std::bit_cast<float>(raw)), std::chars_format::fixed, 6).ptr;
            const size_t len = size_t(e - v);
            for (size_t pad = len; pad < 8; ++pad) *p++ = ' ';
            std::memcpy(p, v, len);
            p += len;
          } else {
            p = std::to_chars(p, p + 16, std::bit_cast<int32_t>(raw)).ptr;
          }
          *p++ = '"';
        }
        *p++ = '\n';
        text.grew(p);
        ok = text.flush(dst, false);
      }
    }
    ok = ok && text.flush(dst, true);
    if (src >= 0) ::close(src);
    if (dst >= 0) ::close(dst);
    if (!ok) {
      state.SkipWithError("plain export failed");
      break;
    }
    bytes += text.written();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetLabel(std::to_string(records) + " records x 50 " + kind_label(kind));
  std::remove(out.c_str());
}
BENCHMARK(BM_CsvExportBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ClipIntoStreamFile(benchmark::State& state) { clip_into(state, u"\\benchclip.TBS"); }
BENCHMARK(BM_ClipIntoStreamFile)->Unit(benchmark::kMillisecond);

// Error log: a writer appends while the history server reads pages and
// acknowledges them; operations of both per second.
void BM_ErrorLogAppendAndAcknowledge(benchmark::State& state) {
  auto s = make_server();
  zq::elg::Writer writer;
  writer.set_folder(kFolder);
  writer.set_name(u"Bench");
  writer.append(1, E_FAIL, 324, u"", u"first", -1, 0);
  LONG h = 0;
  if (s->OpenRunTimeErrorFile(marked(u"Bench"), CBstr(u""), &h) != S_OK) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t ops = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> appended{0};
    std::thread w([&] {
      for (int k = 0; k < 500; ++k) {
        writer.append(1, E_FAIL, 324, u"path", u"text", -1, 0);
        ++appended;
      }
      stop = true;
    });
    int64_t acked = 0;
    for (;;) {
      const bool done = stop.load();
      BSTR b = nullptr;
      int n = 0;
      LONG more = 0;
      if (s->GetRunTimeErrors(h, -1, 0, &b, &n, &more) != S_OK) break;
      for (int i = 0; i < n; ++i) {
        BSTR one = SysAllocStringByteLen(reinterpret_cast<const char*>(b) + size_t(i) * zq::elg::kRecordSize,
                                         zq::elg::kRecordSize);
        if (s->AckRunTimeError(h, one) == S_OK) ++acked;
        SysFreeString(one);
      }
      SysFreeString(b);
      if (n == 0 && done) break;
    }
    w.join();
    ops += appended + acked;
  }
  state.SetItemsProcessed(ops);
  s->CloseRunTimeErrorFile(h, 1);
}
BENCHMARK(BM_ErrorLogAppendAndAcknowledge)->Unit(benchmark::kMillisecond);

}  // namespace
