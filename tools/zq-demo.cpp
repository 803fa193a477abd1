// zq-demo: the trend side at work, seen from a client in its own process.
//
//   zq-demo [--seconds N]
//
// Through the trend server of the running host (ZoltraService; COM starts one
// when none runs) it sets up the control system "Plant" with the user group
// "Drives": 20 parameters of the simulated drive station 5 (access path
// "Dev:Net:0"), sampled every 100 ms, and the user group "Tags": 8 tags of
// the simulated tag-based controller (read through a trend object the
// tag-based trend group creates in it), and starts trending. Once a second it
// prints how many records the ring holds and how many records and samples
// arrived in that second, read live through the history server.
//
// Beside them the user group "Tables" trends ten data-table addresses (N7
// words, F8 floats, timer, counter and control members, a bit) of the
// simulated file-based controller at the same rate (access path
// "Telvaro API!Jw_ETH-1\filelogix\Backplane\0"); when that controller answers
// too slowly for that rate (a busy machine), at the rate its trend group can
// keep, with one line that says so. Every five seconds a line
// "tags: ..." shows the newest values of the tags and a line
// "data tables: ..." those of the addresses.
//
// A streaming object "Demo" captures a few seconds of all 20 parameters each
// time one of the ramps rises through a threshold (chosen from the live
// values, so that the first capture comes within seconds, and then once a
// minute): 10 records before the trigger, until the ramp has risen 500 more,
// then 10 records after. Where arming the stream took so long that the ramp
// went past the threshold first (a busy machine), a line says so and the
// trigger moves on to the next ramp, with a longer lead. Every capture
// written is shown from the container's list of captures.
//
// Ctrl-C, SIGTERM or the end of --seconds stops trending and writes the
// latest capture as CSV through the history server's clip, next to the data
// folder ("DemoCapture.CSV" in the folder that holds it), and prints its path.
// The N seconds count from the first records, and each of them gets its
// status line: however long a busy machine takes to set up, the demo shows N
// seconds of trending (N lines).
//
// ZQ_DEMO_ARM_DELAY_MS=N delays arming the stream by N ms after the trigger
// was picked, as a busy machine can (for the tests).
//
// Exit status: 0 when records arrived and everything worked, 1 when a step
// failed or no record arrived, 2 for a wrong command line.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "formats/tbc_format.h"
#include "formats/tbds_records.h"
#include "formats/tbs_clip_link.h"
#include "formats/tbt_format.h"
#include "formats/trend_record.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/files/paths.h"
#include "platform/text/utf.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "support/zqerrors.h"
#include "tools/error_text.h"

#ifndef TYPE_E_DUPLICATEID
#define TYPE_E_DUPLICATEID ZQ_HR(0x800288C6)
#endif

namespace {

namespace tbs = zq::tbs;

constexpr char16_t kControlSystem[] = u"Plant";
constexpr char16_t kUserGroup[] = u"Drives";
constexpr char16_t kStream[] = u"Demo";
constexpr char16_t kAccessPath[] = u"Dev:Net:0";
// The user group of controller tags beside the drives: the tag-based
// controller that tools/run-demo starts (simulator/plant_tags.conf), reached
// through the communication server's driver and the route to slot 0 behind
// the alias "taglogix" ($ZQ_TAG_ACCESS_PATH overrides it).
constexpr char16_t kTagGroup[] = u"Tags";
constexpr char kTagAccessPath[] = "Jw_ETH-1,12 08 74 61 67 6C 6F 67 69 78 01 00";
constexpr int kTagFamily = 1;  // module type of controller tags
struct DemoTag {
  const char* name;
  int data_type;  // 1 signed, 2 float
  int size;
};
constexpr DemoTag kTags[] = {{"Level", 1, 2},      {"Count", 1, 4},        {"Temperature", 2, 4},
                             {"Flow", 2, 4},       {"Profile[0]", 1, 4},   {"Profile[1]", 1, 4},
                             {"Profile[2]", 1, 4}, {"Line[0].Speed", 2, 4}};
constexpr char16_t kCsvName[] = u"DemoCapture.CSV";
constexpr int kDriveFamily = 3;         // module type of drive items
constexpr ULONG kAllBits = 0xFFFFFFFF;  // the item mask: every bit of the 32-bit value
constexpr int32_t kRateUs = 100000;     // 100 ms
constexpr int kRateMs = kRateUs / 1000;

// Four parameters of each kind the simulated drives give (parameter p is a
// ramp, sine, counter or noise by (p - 1) mod 4); the ramps' phases lie 12 s
// apart, so one of them always reaches a threshold soon.
constexpr int kParameters[] = {1, 2, 3, 4, 13, 14, 15, 16, 25, 26, 27, 28, 37, 38, 39, 40, 49, 50, 51, 52};
constexpr int kItems = sizeof kParameters / sizeof kParameters[0];
const char* const kKinds[] = {"Ramp", "Sine", "Counter", "Noise"};
bool is_ramp(int parameter) { return (parameter - 1) % 4 == 0; }

// The trigger: the ramp (0..10000 in 60 s, one step of about 17 per record)
// rises into [threshold, threshold + kBand]; the capture ends when it reaches
// threshold + kRise. Thresholds are multiples of kStep at least kLead ahead
// of the ramp's value (the band leaves 1.5 s for arming the stream), and the
// whole capture stays below the ramp's top. Where a busy machine takes longer
// to arm the stream than the ramp takes to pass the band, the trigger moves on
// with twice the lead, up to kMaxLead.
constexpr int32_t kBand = 250;
constexpr int32_t kRise = 500;
constexpr int32_t kStep = 100;
constexpr int32_t kLead = 150;      // 0.9 s
constexpr int32_t kMaxLead = 1600;  // 9.6 s
constexpr int32_t kRampTop = 9800;
constexpr int32_t kPreRecords = 10;
constexpr int32_t kPostRecords = 10;
constexpr int32_t kRearms = 1000;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string u8(std::u16string_view s) { return zq::utf16_to_utf8(s); }
std::string u8(const CBstr& s) { return zq::utf16_to_utf8(s.View()); }

using zq::tools::error_text;

bool check(HRESULT hr, const char* what) {
  if (hr == S_OK) return true;
  std::printf("zq-demo: %s failed: %s\n", what, error_text(hr).c_str());
  std::fflush(stdout);
  return false;
}

// Milliseconds since 1970 as local "hh:mm:ss" or "hh:mm:ss.mmm".
std::string clock_text(double ms, bool with_ms) {
  const double whole = std::floor(ms / 1000.0);
  const time_t t = static_cast<time_t>(whole);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  if (with_ms)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms - whole * 1000.0));
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec / 1000000);
}
double steady_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}
// Sleeps until the monotonic time `until` or a stop request.
void sleep_until(double until) {
  while (!g_stop) {
    const double left = until - steady_ms();
    if (left <= 0) return;
    timespec ts{0, static_cast<long>((left < 50 ? left : 50) * 1e6)};
    nanosleep(&ts, nullptr);
  }
}

// The name list "1,2,...," of the items in the order above.
CBstr item_list() {
  std::string list;
  for (int p : kParameters) list += std::to_string(p) + ",";
  return CBstr(list.c_str());
}

// ---------------------------------------------------------------------------
// Live reading of the ring through the history server.
struct Live {
  IZqTrendHDAServer* hda = nullptr;
  LONG handle = 0;
  // What the reads of the current second gave.
  int64_t records = 0;
  int64_t samples = 0;   // good values
  int64_t total = 0;     // records since the start
  double newest_ms = 0;  // time of the newest record read
  // The newest good value of every item (valid[i] once seen).
  int32_t value[kItems] = {};
  bool valid[kItems] = {};
  bool overrun_told = false;

  // Reads every record that arrived since the last read.
  bool read() {
    for (int round = 0; round < 1000; ++round) {
      BSTR data = nullptr;
      INT n = -1, items = 0;
      DATE start = 0;
      ULONG start_ms = 0;
      LONG more = 0;
      const HRESULT hr = hda->ReadDataSets(handle, &data, &n, &items, &start, &start_ms, &more);
      if (hr == ZQ_E_BUFFEROVERRUN) {
        // The reader fell behind the ring; the next read goes on after the gap.
        SysFreeString(data);
        if (!overrun_told) std::printf("(the live read fell behind the ring; records were skipped)\n");
        overrun_told = true;
        continue;
      }
      if (hr != S_OK) {
        SysFreeString(data);
        return check(hr, "reading the ring");
      }
      const size_t size = tbs::TrendRecordView::size_for(uint32_t(std::max(items, 0)));
      const size_t bytes = data ? SysStringByteLen(data) : 0;
      const auto* p = reinterpret_cast<const uint8_t*>(data);
      for (INT r = 0; items == kItems && n > 0 && r < n && size * size_t(r + 1) <= bytes; ++r) {
        const tbs::TrendRecordView rec(p + size * size_t(r), uint32_t(items));
        if (rec.missing() > 0 && r == n - 1 && !more) {
          // The newest record is still being written: it is read again next
          // time, whole.
          hda->MoveFilePosition(handle, -kRateMs);
          break;
        }
        ++records;
        ++total;
        newest_ms = rec.time();
        for (int i = 0; i < kItems; ++i) {
          const tbs::TrendTagValueView e = *rec.entry(uint32_t(i));
          if (e.status() != tbs::kTagGood) continue;
          value[i] =
              e.type() == tbs::kTagTypeFloat ? static_cast<int32_t>(e.as_float()) : static_cast<int32_t>(e.raw());
          valid[i] = true;
          ++samples;
        }
      }
      SysFreeString(data);
      if (!more) return true;
    }
    return true;
  }

  // Records in the ring and its capacity, from the live ring header.
  bool fill(int32_t* filled, int32_t* capacity) {
    CBstr header;
    if (hda->GetFileHeader(handle, &header) != S_OK || size_t(SysStringByteLen(header)) < zq::tbt::kHeaderSize)
      return false;
    const std::span<const uint8_t> h(reinterpret_cast<const uint8_t*>(header.Str()), SysStringByteLen(header));
    *filled = zq::bytes::get<int32_t>(h, zq::tbt::hdr::kFilled);
    *capacity = zq::bytes::get<int32_t>(h, zq::tbt::hdr::kRecords);
    return true;
  }
};

// ---------------------------------------------------------------------------
// Data-table addresses of the simulated file-based controller (zq-sim's
// device "filelogix", the stand-in's address alias of the same name): the
// user group "Tables" trends them at the same rate through a file-based trend
// group (typed reads over Execute PCCC).
constexpr char16_t kTablesGroup[] = u"Tables";
constexpr char16_t kTablesPath[] = u"Telvaro API!Jw_ETH-1\\filelogix\\Backplane\\0";
constexpr int kFileFamily = 2;  // module type of data-table items
struct TableItem {
  const char* name;
  int type;  // 1 signed, 2 float, 4 bit
};
constexpr TableItem kTableItems[] = {{"N7:0", 1},     {"N7:1", 1},     {"N7:5", 1},     {"F8:0", 2},     {"F8:1", 2},
                                     {"T4:0.ACC", 1}, {"T4:1.ACC", 1}, {"C5:0.ACC", 1}, {"R6:0.POS", 1}, {"B3:0/0", 4}};

// The user group of the addresses, active (placed in a file-based group).
// The group times one request to the controller when the first address is
// placed; when the requests it needs take longer than the requested rate
// (a busy machine), placing is refused with ZQ_E_UPDATERATETOOSMALL and the
// user group tells the rate it can do: the addresses are then trended at that
// rate (whole milliseconds), which *rate_us gets.
bool add_tables(IZqTrendControlSystem* cs, int32_t* rate_us) {
  *rate_us = kRateUs;
  zq::ComPtr<IZqTrendUserGroup> g;
  if (!check(cs->AddUserGroup(CBstr(kTablesGroup), 0, 1, kRateUs, g.put()), "adding the user group \"Tables\""))
    return false;
  for (const TableItem& t : kTableItems) {
    zq::ComPtr<IZqTrendItem> item;
    const HRESULT r = g->AddItem(CBstr(t.name), CBstr(t.name), CBstr(t.name), CBstr(kTablesPath), CBstr(u""), 1, t.type,
                                 4, kAllBits, -1, kFileFamily, item.put());
    if (!check(r, (std::string("adding data-table address ") + t.name).c_str())) return false;
  }
  const char* const what = "activating the user group \"Tables\" (placing the addresses in a trend group)";
  HRESULT hr = g->SetActive(1);
  if (hr != ZQ_E_UPDATERATETOOSMALL) return check(hr, what);
  // Refused for its rate: the user group is inactive again, its addresses
  // unplaced, and its actual rate is what the trend group found it needs.
  LONG actual = 0;
  if (g->GetActualUpdateRate(&actual) != S_OK || actual <= kRateUs || actual > INT32_MAX - 999) return check(hr, what);
  const LONG rate = (actual + 999) / 1000 * 1000;
  if (!check(g->SetRequestedUpdateRate(rate), "asking the user group \"Tables\" for a slower rate")) return false;
  if (!check(g->SetActive(1), what)) return false;
  *rate_us = int32_t(rate);
  std::printf(
      "data tables: the file-based controller answers too slowly for %d ms on this machine now; they are trended "
      "every %d ms.\n",
      kRateMs, int(rate / 1000));
  std::fflush(stdout);
  return true;
}

// ---------------------------------------------------------------------------
// The newest values of one user group, read live from the ring through a
// read of its own and shown every few seconds as one line: the label, then
// each item's name and value ("-" until a good value came).
constexpr double kValuesLineMs = 5000;
struct ShownItem {
  std::string name;
  bool real;  // shown with two decimals
};

struct GroupValues {
  std::u16string group;
  std::vector<ShownItem> items;
  std::string label;
  IZqTrendHDAServer* hda = nullptr;
  LONG handle = 0;
  bool open = false;
  std::vector<double> values;
  std::vector<bool> valid;
  double next_line = 0;
  int rate_ms = kRateMs;  // the user group's rate: its records are in the ring of that rate

  GroupValues(std::u16string group_name, std::vector<ShownItem> shown, std::string line_label)
      : group(std::move(group_name)),
        items(std::move(shown)),
        label(std::move(line_label)),
        values(items.size()),
        valid(items.size()) {}

  bool start(IZqTrendHDAServer* server) {
    hda = server;
    const std::string what = u8(group);
    if (!check(hda->OpenTrendDataFile(CBstr(kControlSystem), AppendNameMarker(CBstr(u"")), CBstr(u""), rate_ms, 1,
                                      &handle, 1),
               ("opening the live ring for the user group " + what).c_str()))
      return false;
    open = true;
    next_line = steady_ms() + kValuesLineMs;
    std::string list;
    for (const ShownItem& t : items) list += t.name + ",";
    return check(hda->SetReadItemsByName(handle, CBstr(list.c_str()), 0, CBstr(group.c_str())),
                 ("selecting the items of the user group " + what).c_str());
  }
  // Reads what arrived; every few seconds a line of the newest values.
  void show() {
    if (!open) return;
    const INT count = INT(items.size());
    for (int round = 0; round < 1000; ++round) {
      BSTR data = nullptr;
      INT n = -1, got = 0;
      DATE start = 0;
      ULONG start_ms = 0;
      LONG more = 0;
      const HRESULT hr = hda->ReadDataSets(handle, &data, &n, &got, &start, &start_ms, &more);
      if (hr != S_OK && hr != ZQ_E_BUFFEROVERRUN) {
        SysFreeString(data);
        return;
      }
      const size_t size = tbs::TrendRecordView::size_for(uint32_t(std::max(got, 0)));
      const size_t bytes = data ? SysStringByteLen(data) : 0;
      const auto* p = reinterpret_cast<const uint8_t*>(data);
      for (INT r = 0; hr == S_OK && got == count && r < n && size * size_t(r + 1) <= bytes; ++r) {
        const tbs::TrendRecordView rec(p + size * size_t(r), uint32_t(got));
        for (INT i = 0; i < count; ++i) {
          const tbs::TrendTagValueView e = *rec.entry(uint32_t(i));
          if (e.status() != tbs::kTagGood) continue;
          values[size_t(i)] = e.type() == tbs::kTagTypeFloat ? double(e.as_float()) : double(int32_t(e.raw()));
          valid[size_t(i)] = true;
        }
      }
      SysFreeString(data);
      if (hr == S_OK && !more) break;
    }
    if (steady_ms() < next_line) return;
    next_line += kValuesLineMs;
    std::string line = "          " + label + ":";
    for (size_t i = 0; i < items.size(); ++i) {
      char v[48];
      if (!valid[i])
        std::snprintf(v, sizeof v, " %s -", items[i].name.c_str());
      else if (items[i].real)
        std::snprintf(v, sizeof v, " %s %.2f", items[i].name.c_str(), values[i]);
      else
        std::snprintf(v, sizeof v, " %s %d", items[i].name.c_str(), int(values[i]));
      line += v;
    }
    std::printf("%s\n", line.c_str());
  }
  void stop() {
    if (open) hda->CloseTrendDataFile(handle);
    open = false;
  }
};

std::vector<ShownItem> shown_tags() {
  std::vector<ShownItem> out;
  for (const DemoTag& t : kTags) out.push_back({t.name, t.data_type == 2});
  return out;
}
std::vector<ShownItem> shown_tables() {
  std::vector<ShownItem> out;
  for (const TableItem& t : kTableItems) out.push_back({t.name, t.type == 2});
  return out;
}

// ---------------------------------------------------------------------------
// The streaming configuration records.
CBstr record_bstr(const std::vector<uint8_t>& bytes) { return CBstr::FromBytes(bytes.data(), bytes.size()); }

void set_condition(const tbs::TbdsConditionRef& c, int32_t op, int32_t constant, int32_t link,
                   const std::u16string& item) {
  c.set_constant_flag(1);
  c.set_op(op);
  c.set_constant_type(tbs::TbdsConditionRef::kConstInt32);
  c.set_constant_raw(static_cast<uint32_t>(constant));
  static constexpr std::u16string_view kGroup = kUserGroup;  // its length known when compiled
  c.set_user_group(kGroup);
  c.set_item(item);
  c.set_link(link);
}

constexpr int32_t kOpLessOrEqual = 5;
constexpr int32_t kOpGreaterOrEqual = 6;

// Start: threshold <= ramp <= threshold + kBand (the rise through the
// threshold, never the ramp's fall back to 0).
CBstr start_event(const std::u16string& item, int32_t threshold) {
  std::vector<uint8_t> b(tbs::TbdsEventView::kSize, 0);
  tbs::TbdsEventRef e(b.data());
  e.set_type(tbs::TbdsEventRef::kTagTrigger);
  e.set_count(2);
  set_condition(*e.condition(0), kOpGreaterOrEqual, threshold, tbs::TbdsConditionRef::kLinkAnd, item);
  set_condition(*e.condition(1), kOpLessOrEqual, threshold + kBand, tbs::TbdsConditionRef::kLinkNone, item);
  return record_bstr(b);
}

// End: the ramp has risen kRise above the threshold.
CBstr end_event(const std::u16string& item, int32_t threshold) {
  std::vector<uint8_t> b(tbs::TbdsEventView::kSize, 0);
  tbs::TbdsEventRef e(b.data());
  e.set_type(tbs::TbdsEventRef::kTagTrigger);
  e.set_count(1);
  set_condition(*e.condition(0), kOpGreaterOrEqual, threshold + kRise, tbs::TbdsConditionRef::kLinkNone, item);
  return record_bstr(b);
}

CBstr action(int32_t records) {
  std::vector<uint8_t> b(tbs::TbdsActionView::kSize, 0);
  tbs::TbdsActionRef a(b.data());
  a.set_unit(1);  // records
  a.set_value(records);
  return record_bstr(b);
}

// Raw copies of every record, written in blocks, into one container per run
// (the unnamed form), rearmed after every capture.
CBstr operation() {
  std::vector<uint8_t> b(tbs::TbdsOperationView::kSize, 0);
  tbs::TbdsOperationRef o(b.data());
  o.set_size_unit(tbs::TbdsOperationRef::kUnitRecords);
  o.set_capture_size(0);
  o.set_outputs(tbs::kOutputRaw);
  o.set_interval_unit(1);
  o.set_interval(1);
  o.set_rearm_count(kRearms);
  return record_bstr(b);
}

// The ramp to trigger on and its threshold: the one that reaches its next
// threshold, at least `lead` ahead of its value, first.
bool pick_trigger(const Live& live, int32_t lead, int* parameter, int32_t* threshold) {
  int32_t best_wait = INT32_MAX;
  for (int i = 0; i < kItems; ++i) {
    if (!is_ramp(kParameters[i]) || !live.valid[i]) continue;
    const int32_t v = live.value[i];
    const int32_t t = (v + lead + kStep - 1) / kStep * kStep;
    if (t + kRise + 200 > kRampTop || t - v >= best_wait) continue;
    best_wait = t - v;
    *parameter = kParameters[i];
    *threshold = t;
  }
  return best_wait != INT32_MAX;
}

// ---------------------------------------------------------------------------
struct Capture {
  std::u16string path;
  double start = 0, end = 0;
  uint32_t records = 0;
};

// The finished captures of the stream's container (records written), in
// order; S_OK with none before the first capture made the container.
HRESULT captures(IZqTrendHDAServer* hda, IZqTrendTBDataStreaming* stream, std::vector<Capture>* out) {
  out->clear();
  CBstr container;
  HRESULT hr = stream->GetTBDSContainerFile(&container);
  if (hr != S_OK || container.Length() == 0) return hr;
  CBstr info;
  INT n = 0;
  if ((hr = hda->GetTBDSContainerInfo(container, &info, &n)) != S_OK) return hr;
  const size_t bytes = SysStringByteLen(info);
  const auto* p = reinterpret_cast<const uint8_t*>(info.Str());
  for (INT k = 0; k < n; ++k) {
    auto e = zq::bytes::view_at<tbs::TbcEntryView>(p, bytes, size_t(k) * tbs::kTbcEntrySize);
    if (!e) break;
    if (e->filled() == 0) break;  // still being written
    out->push_back({e->path(), e->start_time(), e->end_time(), e->filled()});
  }
  return S_OK;
}

std::u16string file_name_of(const std::u16string& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? path : path.substr(at + 1);
}

// The CSV's path: beside the data folder, in the folder that holds it (the
// data folder itself when it is a drive's root).
std::u16string csv_path(std::u16string folder) {
  while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  const size_t at = folder.find_last_of(u"\\/");
  const std::u16string parent = at == std::u16string::npos ? folder : folder.substr(0, at);
  return parent + u"\\" + kCsvName;
}

// Writes the capture as CSV through the history server's clip.
bool write_csv(IZqTrendHDAServer* hda, const Capture& c, const std::u16string& csv, const std::string& comment) {
  CBstr link;
  link.Attach(SysAllocStringByteLen(nullptr, tbs::ClipLinkView::kSize));
  std::memset(link.Str(), 0, tbs::ClipLinkView::kSize);
  const LONG start_s = LONG(std::floor(c.start / 1000.0)), end_s = LONG(std::floor(c.end / 1000.0));
  const INT start_ms = INT(c.start - double(start_s) * 1000.0), end_ms = INT(c.end - double(end_s) * 1000.0);
  return check(hda->ClipTBDSFile(AppendNameMarker(CBstr(c.path.c_str())), CBstr(csv.c_str()), CBstr(comment.c_str()),
                                 -1, start_s, start_ms, end_s, end_ms, &link, 0),
               "writing the CSV clip");
}

// ---------------------------------------------------------------------------
struct Demo {
  zq::ComPtr<IZqDuvorAravor> server;
  zq::ComPtr<IZqTrendControlSystem> cs;
  zq::ComPtr<IZqTrendUserGroup> group;
  zq::ComPtr<IZqTrendUserGroup> tags;
  zq::ComPtr<IZqTrendTBDataStreaming> stream;
  zq::ComPtr<IZqTrendHDAServer> hda;
  Live live;
  GroupValues tag_values{kTagGroup, shown_tags(), "tags"};
  GroupValues tables{kTablesGroup, shown_tables(), "data tables"};
  bool trending = false;
  bool open = false;
  CBstr folder;

  // The trend server, the control system (one left by an earlier run is
  // replaced), the user group with its items, active, trending.
  bool set_up() {
    CLSID clsid{};
    const std::u16string progid = zq::utf8_to_utf16(PROGID_ZqDuvorAravor);
    if (!check(CLSIDFromProgID(progid.c_str(), &clsid), "finding the trend server class")) return false;
    if (!check(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IZqDuvorAravor, server.put_void()),
               "reaching the trend server"))
      return false;
    const CBstr name = AppendNameMarker(CBstr(kControlSystem));
    HRESULT hr = server->AddControlSystem(name, cs.put());
    if (hr == TYPE_E_DUPLICATEID) {
      std::printf("Replacing the control system \"Plant\" of an earlier run.\n");
      zq::ComPtr<IZqTrendControlSystem> old;
      if (server->GetControlSystemByName(name, old.put()) == S_OK) old->StopControlSystemTrend();
      old = {};
      server->RemoveControlSystem(CBstr(kControlSystem));
      hr = server->AddControlSystem(name, cs.put());
    }
    if (!check(hr, "adding the control system \"Plant\"")) return false;
    if (!check(cs->GetFolderName(&folder), "asking for the data folder")) return false;

    if (!check(cs->AddUserGroup(CBstr(kUserGroup), 0, 1, kRateUs, group.put()), "adding the user group")) return false;
    for (int p : kParameters) {
      const std::string n = std::to_string(p);
      const std::string alias = kKinds[(p - 1) % 4] + n;
      zq::ComPtr<IZqTrendItem> item;
      const HRESULT r = group->AddItem(CBstr(n.c_str()), CBstr(n.c_str()), CBstr(alias.c_str()), CBstr(kAccessPath),
                                       CBstr(u""), 1, 1, 4, kAllBits, -1, kDriveFamily, item.put());
      if (!check(r, ("adding parameter " + n).c_str())) return false;
    }
    if (!check(group->SetActive(1), "activating the user group (placing the drive items in a trend group)"))
      return false;
    int32_t tables_rate_us = kRateUs;
    if (!add_tables(cs.get(), &tables_rate_us)) return false;
    tables.rate_ms = tables_rate_us / 1000;

    // The controller tags, in a user group of their own at the same rate.
    const char* tag_path_env = std::getenv("ZQ_TAG_ACCESS_PATH");
    const CBstr tag_path(zq::utf8_to_utf16(tag_path_env && *tag_path_env ? tag_path_env : kTagAccessPath).c_str());
    if (!check(cs->AddUserGroup(CBstr(kTagGroup), 0, 1, kRateUs, tags.put()), "adding the user group of tags"))
      return false;
    for (const DemoTag& t : kTags) {
      const CBstr n(zq::utf8_to_utf16(t.name).c_str());
      zq::ComPtr<IZqTrendItem> item;
      const HRESULT r =
          tags->AddItem(n, n, n, tag_path, CBstr(u""), 1, t.data_type, t.size, kAllBits, -1, kTagFamily, item.put());
      if (!check(r, (std::string("adding the tag ") + t.name).c_str())) return false;
    }
    if (!check(tags->SetActive(1), "activating the tags (placing them in a tag-based trend group)")) return false;
    // A fresh ring for this run (a ring left by an earlier one would be reused).
    if (!check(cs->DeleteTBTFiles(), "deleting the old ring files")) return false;
    if (!check(cs->StartControlSystemTrend(), "starting trending")) return false;
    trending = true;

    if (!check(server->GetHDAServer(AppendNameMarker(CBstr(u"")), hda.put()), "getting a history server")) return false;
    live.hda = hda.get();
    if (!check(hda->OpenTrendDataFile(CBstr(kControlSystem), AppendNameMarker(CBstr(u"")), CBstr(u""), kRateMs, 1,
                                      &live.handle, 1),
               "opening the live ring"))
      return false;
    open = true;
    if (!tag_values.start(hda.get()) || !tables.start(hda.get())) return false;
    return check(hda->SetReadItemsByName(live.handle, item_list(), 0, CBstr(u"")), "selecting the items");
  }

  // The streaming object: added stopped, given every item, then armed.
  bool add_stream(int parameter, int32_t threshold) {
    const std::u16string item = zq::utf8_to_utf16(std::to_string(parameter));
    if (!check(cs->AddTBDataStreaming(CBstr(kStream), 1, start_event(item, threshold), end_event(item, threshold),
                                      operation(), action(kPreRecords), action(kPostRecords), stream.put()),
               "adding the streaming object"))
      return false;
    for (int p : kParameters) {
      const CBstr n(std::to_string(p).c_str());
      if (!check(stream->InsertItem(CBstr(kUserGroup), n), "adding an item to the streaming object")) return false;
    }
    return check(stream->SetTBDSState(2), "arming the streaming object");
  }

  // The armed stream's trigger moved to another ramp and threshold; false
  // where a capture began meanwhile (the events then stay) or a call failed.
  bool move_trigger(int parameter, int32_t threshold, bool* ok) {
    const std::u16string item = zq::utf8_to_utf16(std::to_string(parameter));
    // The end first: the start event in place can no longer begin a capture.
    HRESULT hr = stream->SetTBDSEndEvent(end_event(item, threshold));
    if (hr == S_OK) hr = stream->SetTBDSStartEvent(start_event(item, threshold));
    if (hr == ZQ_E_TBDSSTARTED) return false;
    if (!check(hr, "moving the stream's trigger")) return *ok = false;
    return true;
  }

  bool tear_down() {
    tag_values.stop();
    tables.stop();
    if (open) hda->CloseTrendDataFile(live.handle);
    open = false;
    if (!trending) return true;
    trending = false;
    if (!check(cs->StopControlSystemTrend(), "stopping trending")) return false;
    std::printf("Trending stopped.\n");
    return true;
  }

  // After trending stopped: the server forgets the control system and the
  // history server (the files stay).
  void release() {
    if (hda && server) server->RemoveHDAServer(hda.get());
    if (cs && server) server->RemoveControlSystem(CBstr(kControlSystem));
    stream = {};
    group = {};
    cs = {};
    hda = {};
    server = {};
  }
};

void usage() {
  std::printf(
      "usage: zq-demo [--seconds N]\n"
      "  Sets up trending of 20 simulated drive parameters through the running trend server,\n"
      "  shows records arriving once a second and every capture of a streaming object;\n"
      "  Ctrl-C (or N seconds from the first records) stops it and writes the latest capture as CSV.\n");
}

int run(double seconds) {
  Demo d;
  std::printf(
      "Trend demo: the control system \"Plant\" trends 20 parameters of the simulated drive station 5\n"
      "  (access path \"Dev:Net:0\") every %d ms: ramps 1 13 25 37 49, sines 2 14 26 38 50,\n"
      "  counters 3 15 27 39 51, noise 4 16 28 40 52; beside them the user group \"Tags\" trends\n"
      "  8 tags of the simulated tag-based controller (Level, Count, Temperature, Flow, Profile[0..2],\n"
      "  Line[0].Speed) through a trend object in that controller, and the user group \"Tables\" ten\n"
      "  data-table addresses of the simulated file-based controller, at the same rate; every five\n"
      "  seconds a line \"tags: ...\" and a line \"data tables: ...\" show their newest values.\n",
      kRateMs);
  std::fflush(stdout);
  bool ok = d.set_up();
  const std::string data_folder = u8(d.folder);
  if (ok) {
    std::printf("Trending started; data folder %s (%s).\n", data_folder.c_str(), zq::map_path(d.folder.View()).c_str());
    std::fflush(stdout);
  }

  // The first records, to pick the trigger from the ramps' values (30 s
  // from the start of trending).
  const double began = steady_ms();
  int parameter = 0;
  int32_t threshold = 0;
  while (ok && !g_stop) {
    if (!(ok = d.live.read())) break;
    if (pick_trigger(d.live, kLead, &parameter, &threshold)) break;
    if (steady_ms() - began > 30000) {
      std::printf("zq-demo: no values of the drive parameters arrived in 30 s.\n");
      ok = false;
      break;
    }
    sleep_until(steady_ms() + 100);
  }
  if (const char* delay = std::getenv("ZQ_DEMO_ARM_DELAY_MS"))
    sleep_until(steady_ms() + std::strtod(delay, nullptr));
  int32_t lead = kLead;
  auto index_of = [](int p) {
    int index = 0;
    for (int i = 0; i < kItems; ++i)
      if (kParameters[i] == p) index = i;
    return index;
  };
  int ramp_index = index_of(parameter);
  auto print_columns = [&] {
    std::printf("%-8s  %15s  %9s  %9s  %10s  %s\n", "time", "ring records", "records/s", "samples/s",
                ("ramp " + std::to_string(parameter)).c_str(), "stream");
  };

  if (ok && parameter && !g_stop && (ok = d.add_stream(parameter, threshold))) {
    std::printf(
        "Stream \"Demo\": a capture starts when ramp %d rises through %d and ends %d records after it\n"
        "  reaches %d; it keeps %d records from before the trigger and rearms, so one follows every minute.\n",
        parameter, int(threshold), int(kPostRecords), int(threshold + kRise), int(kPreRecords));
    std::printf(
        "Once a second: records in the ring (of its capacity), records and good samples that arrived\n"
        "  in that second (read live through the history server). Ctrl-C ends the demo.\n");
    print_columns();
    std::fflush(stdout);
  }

  // Once a second: a status line, and a line for each capture written. The
  // seconds of --seconds count from here, each with its line (a line a busy
  // machine shows late still stands for its second).
  size_t shown = 0;
  double tick = steady_ms();
  const double deadline = seconds > 0 ? tick + seconds * 1000.0 : 0;
  d.live.records = d.live.samples = 0;
  while (ok && d.stream && !g_stop) {
    tick += 1000;
    if (deadline && tick > deadline) tick = deadline;
    sleep_until(tick);
    if (g_stop) break;
    if (!(ok = d.live.read())) break;
    d.tag_values.show();
    d.tables.show();
    int32_t filled = 0, capacity = 0;
    d.live.fill(&filled, &capacity);
    INT state = 0;
    d.stream->GetTBDSState(&state);
    char ring[32];
    std::snprintf(ring, sizeof ring, "%d/%d", int(filled), int(capacity));
    // The time of the newest record of this second (now when none came).
    const double at = d.live.records > 0 ? d.live.newest_ms : now_ms();
    std::printf("%-8s  %15s  %9lld  %9lld  %10d  %s\n", clock_text(at, false).c_str(), ring,
                static_cast<long long>(d.live.records), static_cast<long long>(d.live.samples),
                int(d.live.value[ramp_index]),
                state == 3   ? "capturing"
                : state == 2 ? "armed"
                             : "stopped");
    d.live.records = d.live.samples = 0;
    std::vector<Capture> list;
    captures(d.hda.get(), d.stream.get(), &list);
    for (; shown < list.size(); ++shown) {
      const Capture& c = list[shown];
      std::printf("          capture %zu: %s to %s, %u records, %s\n", shown + 1, clock_text(c.start, true).c_str(),
                  clock_text(c.end, true).c_str(), static_cast<unsigned>(c.records), u8(file_name_of(c.path)).c_str());
    }
    // No capture yet and the ramp past the start event's band: arming took
    // longer than the lead, so the trigger moves on with a longer one.
    int next = 0;
    int32_t at_value = 0;
    const int32_t passed = threshold + kBand;
    if (shown == 0 && state == 2 && d.live.value[ramp_index] > passed && lead < kMaxLead &&
        pick_trigger(d.live, lead = std::min(2 * lead, kMaxLead), &next, &at_value) &&
        d.move_trigger(next, at_value, &ok)) {
      std::printf(
          "Stream \"Demo\": ramp %d went past %d while the stream was being armed; a capture now starts when\n"
          "  ramp %d rises through %d and ends %d records after it reaches %d.\n",
          parameter, int(passed), next, int(at_value), int(kPostRecords), int(at_value + kRise));
      parameter = next;
      threshold = at_value;
      ramp_index = index_of(parameter);
      print_columns();
    }
    std::fflush(stdout);
    if (deadline && tick >= deadline) break;
  }

  // The end: trending stops (a capture that runs is closed with what it
  // has), then the latest capture becomes CSV.
  std::printf("Stopping.\n");
  std::fflush(stdout);
  ok = d.tear_down() && ok;
  const bool arrived = d.live.total > 0;
  if (d.hda) {
    std::vector<Capture> list;
    if (d.stream && !check(captures(d.hda.get(), d.stream.get(), &list), "listing the captures")) {
      ok = false;
    } else if (list.empty()) {
      std::printf("No capture was written yet, so there is no CSV.\n");
    } else {
      const Capture& c = list.back();
      const std::u16string csv = csv_path(std::u16string(d.folder.View()));
      const std::string comment =
          "Demo capture: ramp " + std::to_string(parameter) + " rising through " + std::to_string(threshold);
      if (!write_csv(d.hda.get(), c, csv, comment))
        ok = false;
      else
        std::printf("CSV of capture %zu (%u records): %s\n", list.size(), static_cast<unsigned>(c.records),
                    zq::map_path(csv).c_str());
    }
  }
  d.release();
  if (!arrived && ok) std::printf("zq-demo: no records arrived.\n");
  std::fflush(stdout);
  return ok && arrived ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--seconds") == 0 && k + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++k], &end);
      if (*end != 0 || !(seconds > 0)) {
        usage();
        return 2;
      }
    } else {
      usage();
      return std::strcmp(argv[k], "--help") == 0 || std::strcmp(argv[k], "-h") == 0 ? 0 : 2;
    }
  }
  // Handlers even where the signals came ignored (a background job of a
  // script): the script forwards its stop request.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (!check(CoInitialize(nullptr), "starting COM")) return 1;
  const int rc = run(seconds);
  CoUninitialize();
  return rc;
}
