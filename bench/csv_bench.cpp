// History server exports: CSV export of a stream file of records x 50 items
// beside a bare formatting loop over the same values; clip bytes per second
// into a new stream file; error-log append and acknowledge operations per
// second while a writer and a reader contend for the log.
//
// The record count is small for the smoke run; ZQ_BENCH_FULL=1 gives the
// 1 M record file.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/elg.h"
#include "formats/tbs_format.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/files/files.h"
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

void BM_CsvExport(benchmark::State& state) { clip_into(state, u"\\bench.CSV"); }
BENCHMARK(BM_CsvExport)->Unit(benchmark::kMillisecond);

// The baseline: the same values formatted by a bare loop ("%d", "%8f") into
// a buffer, without the file, the time texts or the lines around them.
void BM_CsvBareFormattingBaseline(benchmark::State& state) {
  const uint32_t records = record_count();
  uint64_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    for (uint32_t k = 0; k < records; ++k) {
      out.clear();
      for (uint32_t i = 0; i < kItems; ++i) {
        uint8_t type = 0;
        const uint32_t raw = value(k, i, &type);
        char buf[64];
        int n = 0;
        if (type == tbs::kTagTypeFloat) {
          float f;
          std::memcpy(&f, &raw, 4);
          n = std::snprintf(buf, sizeof buf, ",\"%8f\"", double(f));
        } else {
          buf[0] = ',';
          buf[1] = '"';
          auto r = std::to_chars(buf + 2, buf + sizeof buf, int32_t(raw));
          *r.ptr = '"';
          n = int(r.ptr + 1 - buf);
        }
        out.append(buf, size_t(n));
      }
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_CsvBareFormattingBaseline)->Unit(benchmark::kMillisecond);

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
