// zq-scale: the trend server at scale, measured from a client in its own
// process (the client of tools/run-scale).
//
//   zq-scale CONTROLLERS TAGS SECONDS --pid PID
//
// Through the running trend server (process PID) it sets up the control
// system "Scale" with one user group per simulated tag-based controller
// ("C001", "C002", ...), each with TAGS items of 4 bytes sampled every
// 100 ms: the controller's tags D0, R1, D2, R3, ... (D: DINT, R: REAL) that
// tools/run-scale generates. Controller i is reached through the stand-in's
// address alias "scale" + i in three digits, slot 0.
//
// It starts trending and waits until a record holds a good value of every
// item (every group trends). From then on it measures SECONDS: the trend
// server's processor time (from /proc/PID/stat), and afterwards the records
// of the window read back through the history server. It prints the records
// present against the records expected (one per 100 ms), the samples that
// are not good (records absent count all their items), the processor time
// per 1,000 tags in % of one core, the server's threads, and a "goal" line
// for each scale goal of the run's tag count:
//   10,000 tags: at most 2% of one core per 1,000 tags, and every record complete;
//   20,000 tags: no missing sample.
// Then it stops trending and removes the control system.
//
// Exit status: 0 when every goal of the run holds, 1 when one does not or a
// step failed, 2 for a wrong command line.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/trend_record.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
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

constexpr char16_t kControlSystem[] = u"Scale";
constexpr int32_t kRateUs = 100000;
constexpr int kRateMs = kRateUs / 1000;
constexpr int kTagFamily = 1;              // module type of controller tags
constexpr ULONG kAllBits = 0xFFFFFFFF;     // every bit of the 32-bit value
constexpr double kFirstRecordMs = 120000;  // the longest wait for every group to trend
constexpr double kSettleMs = 60000;        // the longest wait for the window's last records after its end

struct Goal {
  int64_t tags;
  double cpu_per_thousand;  // % of one core per 1,000 tags; < 0: not a goal
  bool complete;            // every record complete (else: no missing sample)
};
constexpr Goal kGoals[] = {{10000, 2.0, true}, {20000, -1.0, false}};

using zq::tools::error_text;

bool check(HRESULT hr, const std::string& what) {
  if (hr == S_OK) return true;
  std::printf("zq-scale: %s failed: %s\n", what.c_str(), error_text(hr).c_str());
  std::fflush(stdout);
  return false;
}

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

void sleep_until_ms(double until) {
  for (;;) {
    const double left = until - now_ms();
    if (left <= 0) return;
    const double step = std::min(left, 500.0);
    timespec ts{time_t(step / 1000), long(std::fmod(step, 1000.0) * 1e6)};
    nanosleep(&ts, nullptr);
  }
}

// The process's processor time in seconds (user and system, all threads).
bool cpu_seconds(int pid, double* out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The fields after the command name (which may hold spaces) in parentheses.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (k == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  *out = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  return true;
}

int thread_count(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// The tag name of item k of a controller: D (DINT) at even k, R (REAL) at odd.
std::string tag_name(int k) { return (k % 2 == 0 ? "D" : "R") + std::to_string(k); }

// The access path of controller i: the stand-in's driver, then the route to
// slot 0 behind the alias "scaleNNN" (8 characters: no pad byte).
std::string access_path(int controller) {
  char alias[16];
  std::snprintf(alias, sizeof alias, "scale%03d", controller);
  std::string path = "Jw_ETH-1,12 08";
  for (const char* c = alias; *c; ++c) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(*c));
    path += hex;
  }
  return path + " 01 00";
}

std::u16string group_name(int controller) {
  char name[16];
  std::snprintf(name, sizeof name, "C%03d", controller);
  return zq::utf8_to_utf16(name);
}

// What the records of a time window held.
struct WindowCount {
  int64_t records = 0;        // records in the window
  int64_t incomplete = 0;     // of them, records with a value missing or not good
  int64_t not_good = 0;       // values not good in the records present
  int64_t by_status[4] = {};  // of them: missing, no communication, past persistence, other
  int64_t items = 0;
  std::vector<double> incomplete_at;  // the first incomplete records' times
};

// Reads the ring from its oldest record on (or the newest records of the
// last back_ms); counts the records whose time lies in [from, to), and
// whether any record before `to` was complete (*complete_seen). false when a
// read failed.
bool count_window(IZqTrendHDAServer* hda, double from, double to, WindowCount* out, bool* complete_seen = nullptr,
                  LONG back_ms = 0) {
  LONG h = 0;
  if (!check(hda->OpenTrendDataFile(CBstr(kControlSystem), AppendNameMarker(CBstr(u"")), CBstr(u""), kRateMs, 1, &h, 1),
             "opening the ring"))
    return false;
  bool ok = back_ms > 0 ? check(hda->EndOfFile(h, -back_ms), "going to the ring's newest records")
                        : check(hda->BeginningOfFile(h, 0), "going to the ring's oldest record");
  *out = WindowCount{};
  if (complete_seen) *complete_seen = false;
  for (int round = 0; ok && round < 1000000; ++round) {
    BSTR data = nullptr;
    INT n = 50, items = 0;
    DATE start = 0;
    ULONG start_ms = 0;
    LONG more = 0;
    const HRESULT hr = hda->ReadDataSets(h, &data, &n, &items, &start, &start_ms, &more);
    if (hr == ZQ_E_BUFFEROVERRUN) {  // the writers passed the reader: read on after the gap
      SysFreeString(data);
      continue;
    }
    if (hr != S_OK) {
      SysFreeString(data);
      ok = check(hr, "reading the ring");
      break;
    }
    out->items = items;
    const size_t size = tbs::TrendRecordView::size_for(uint32_t(std::max(items, 0)));
    const size_t bytes = data ? SysStringByteLen(data) : 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    bool past = false;
    for (INT r = 0; r < n && size * size_t(r + 1) <= bytes; ++r) {
      const tbs::TrendRecordView rec(p + size * size_t(r), uint32_t(items));
      const double t = rec.time();
      if (t >= to) {
        past = true;
        break;
      }
      int64_t bad = 0;
      int64_t by_status[4] = {};
      for (int i = 0; i < items; ++i) {
        const uint8_t status = rec.entry(uint32_t(i))->status();
        if (status == tbs::kTagGood) continue;
        ++bad;
        ++by_status[status == tbs::kTagMissing   ? 0
                    : status == tbs::kTagNoComm  ? 1
                    : status == tbs::kTagNoValue ? 2
                                                 : 3];
      }
      const bool complete = bad == 0 && rec.missing() == 0;
      if (complete_seen && complete) *complete_seen = true;
      if (t < from) continue;
      ++out->records;
      out->not_good += bad;
      for (int k = 0; k < 4; ++k) out->by_status[k] += by_status[k];
      if (!complete) {
        ++out->incomplete;
        if (out->incomplete_at.size() < 5) out->incomplete_at.push_back(t - from);
      }
    }
    SysFreeString(data);
    if (past || !more || n <= 0) break;
  }
  hda->CloseTrendDataFile(h);
  return ok;
}

int usage() {
  std::printf(
      "usage: zq-scale CONTROLLERS TAGS SECONDS --pid PID\n"
      "  Trends TAGS tags of each of CONTROLLERS simulated controllers at 100 ms through the\n"
      "  trend server PID for SECONDS and prints what it cost and what arrived (tools/run-scale).\n");
  return 2;
}

int run(int controllers, int tags, int seconds, int pid) {
  const int64_t total_tags = int64_t(controllers) * tags;
  CLSID clsid{};
  zq::ComPtr<IZqDuvorAravor> server;
  if (!check(CLSIDFromProgID(zq::utf8_to_utf16(PROGID_ZqDuvorAravor).c_str(), &clsid), "finding the trend server"))
    return 1;
  if (!check(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IZqDuvorAravor, server.put_void()),
             "reaching the trend server"))
    return 1;
  zq::ComPtr<IZqTrendControlSystem> cs;
  const CBstr name = AppendNameMarker(CBstr(kControlSystem));
  HRESULT hr = server->AddControlSystem(name, cs.put());
  if (hr == TYPE_E_DUPLICATEID) {
    zq::ComPtr<IZqTrendControlSystem> old;
    if (server->GetControlSystemByName(name, old.put()) == S_OK) old->StopControlSystemTrend();
    old = {};
    server->RemoveControlSystem(CBstr(kControlSystem));
    hr = server->AddControlSystem(name, cs.put());
  }
  if (!check(hr, "adding the control system \"Scale\"")) return 1;
  // The ring keeps the start, the window and the read after it.
  if (!check(cs->SetTBTKeepMinutes(INT(seconds / 60 + 4)), "setting the ring's keep minutes")) return 1;

  const double configuring = now_ms();
  std::vector<zq::ComPtr<IZqTrendUserGroup>> groups(static_cast<size_t>(controllers));
  for (int c = 1; c <= controllers; ++c) {
    zq::ComPtr<IZqTrendUserGroup>& g = groups[size_t(c - 1)];
    const std::u16string group = group_name(c);
    if (!check(cs->AddUserGroup(CBstr(group.c_str()), 0, 1, kRateUs, g.put()), "adding a user group")) return 1;
    const CBstr path(zq::utf8_to_utf16(access_path(c)).c_str());
    for (int k = 0; k < tags; ++k) {
      const std::string tag = tag_name(k);
      const CBstr item(zq::utf8_to_utf16(zq::utf16_to_utf8(group) + "." + tag).c_str());
      const CBstr converted(zq::utf8_to_utf16(tag).c_str());
      zq::ComPtr<IZqTrendItem> added;
      if (!check(g->AddItem(item, converted, item, path, CBstr(u""), 1, k % 2 == 0 ? 1 : 2, 4, kAllBits, -1, kTagFamily,
                            added.put()),
                 "adding the tag " + tag + " of controller " + std::to_string(c)))
        return 1;
    }
    if (!check(g->SetActive(1), "activating the user group of controller " + std::to_string(c))) return 1;
  }
  if (!check(cs->DeleteTBTFiles(), "deleting old ring files")) return 1;
  if (!check(cs->StartControlSystemTrend(), "starting trending")) return 1;
  const double started = now_ms();
  std::printf("scale: %d controllers x %d tags = %lld tags at %d ms, configured in %.1f s; trending\n", controllers,
              tags, static_cast<long long>(total_tags), kRateMs, (started - configuring) / 1000.0);
  std::fflush(stdout);

  // The ring is read in this process (the history server's module, as
  // zq-export reads it): the reads cost the trend server nothing.
  zq::ComPtr<IZqTrendHDAServer> hda;
  if (!check(CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, CLSCTX_INPROC_SERVER, IID_IZqTrendHDAServer,
                              hda.put_void()),
             "creating a history server"))
    return 1;
  bool ok = true;
  // Every group trends once a record holds a good value of every item.
  for (;;) {
    sleep_until_ms(now_ms() + 1000);
    WindowCount w;
    bool complete = false;
    if (!(ok = count_window(hda.get(), 0, now_ms(), &w, &complete, 3000))) break;
    if (complete) break;
    if (now_ms() - started > kFirstRecordMs) {
      std::printf("scale: no record held a good value of every item within %.0f s\n", kFirstRecordMs / 1000);
      break;
    }
  }
  const double from = now_ms();
  const double to = from + double(seconds) * 1000.0;
  double cpu_from = 0, cpu_to = 0;
  if (ok && !cpu_seconds(pid, &cpu_from)) {
    std::printf("zq-scale: no process %d\n", pid);
    ok = false;
  }
  if (ok) {
    std::printf("scale: every group trends after %.1f s; measuring %d s\n", (from - started) / 1000.0, seconds);
    std::fflush(stdout);
    sleep_until_ms(to);
    ok = cpu_seconds(pid, &cpu_to);
  }
  const int threads = thread_count(pid);
  WindowCount w;
  // The groups store what they read a poll period or more after it was
  // sampled (later on a busy machine): the window is read once its last
  // two seconds are complete.
  double lag = -1;
  while (ok) {
    sleep_until_ms(now_ms() + 500);
    WindowCount last;
    if (!(ok = count_window(hda.get(), to - 2000, to, &last, nullptr, LONG(now_ms() - to) + 3000))) break;
    if (last.records >= 2000 / kRateMs && last.incomplete == 0) {
      lag = now_ms() - to;
      break;
    }
    if (now_ms() - to > kSettleMs) break;
  }
  if (ok) ok = count_window(hda.get(), from, to, &w);
  hda->Shutdown();
  hda = {};
  check(cs->StopControlSystemTrend(), "stopping trending");
  groups.clear();
  cs = {};
  server->RemoveControlSystem(CBstr(kControlSystem));
  server = {};
  if (!ok) return 1;

  const int64_t expected = int64_t(seconds) * (1000 / kRateMs);
  const int64_t absent = std::max<int64_t>(0, expected - w.records);
  const int64_t missing = w.not_good + absent * total_tags;
  const double core = (cpu_to - cpu_from) / double(seconds);  // cores
  const double per_thousand = 100.0 * core / (double(total_tags) / 1000.0);
  std::printf("records     %lld present of %lld expected, %lld incomplete (%lld items a record)\n",
              static_cast<long long>(w.records), static_cast<long long>(expected), static_cast<long long>(w.incomplete),
              static_cast<long long>(w.items));
  std::printf(
      "samples     %lld not good (%lld missing, %lld without communication, %lld past persistence, %lld other; "
      "%lld of absent records)\n",
      static_cast<long long>(missing), static_cast<long long>(w.by_status[0]), static_cast<long long>(w.by_status[1]),
      static_cast<long long>(w.by_status[2]), static_cast<long long>(w.by_status[3]),
      static_cast<long long>(absent * total_tags));
  if (!w.incomplete_at.empty()) {
    std::printf("            the first incomplete records at");
    for (double t : w.incomplete_at) std::printf(" %.1f s", t / 1000.0);
    std::printf(" of the window\n");
  }
  std::printf("cpu         %.3f of one core, %.2f%% of one core per 1,000 tags\n", core, per_thousand);
  std::printf("threads     %d\n", threads);
  if (lag >= 0)
    std::printf("lag         the window's last records were complete %.1f s after its end\n", lag / 1000.0);
  else
    std::printf("lag         the window's last records were not complete %.0f s after its end\n", kSettleMs / 1000);
  const bool every_complete = w.records == expected && w.incomplete == 0 && missing == 0;
  int failed = 0;
  int goals = 0;
  auto goal = [&failed](const std::string& text, const std::string& value, bool holds) {
    std::printf("goal  %-58s %14s  %s\n", text.c_str(), value.c_str(), holds ? "holds" : "does not hold");
    failed += holds ? 0 : 1;
  };
  char value[64];
  for (const Goal& g : kGoals) {
    if (g.tags != total_tags) continue;
    ++goals;
    const std::string at = "at " + std::to_string(g.tags / 1000) + ",000 tags: ";
    if (g.cpu_per_thousand >= 0) {
      std::snprintf(value, sizeof value, "%.2f (<= %g)", per_thousand, g.cpu_per_thousand);
      goal(at + "% of one core per 1,000 tags", value, per_thousand <= g.cpu_per_thousand);
    }
    if (g.complete) {
      std::snprintf(value, sizeof value, "%lld/%lld", static_cast<long long>(w.records - w.incomplete),
                    static_cast<long long>(expected));
      goal(at + "every record complete", value, every_complete);
    } else {
      std::snprintf(value, sizeof value, "%lld (<= 0)", static_cast<long long>(missing));
      goal(at + "no missing sample", value, missing == 0);
    }
  }
  if (goals == 0)
    std::printf("(no scale goal at %lld tags: the goals are at 10,000 and 20,000)\n",
                static_cast<long long>(total_tags));
  std::fflush(stdout);
  return failed ? 1 : 0;
}

bool whole(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < low || v > high) return false;
  *out = int(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args;
  int pid = 0;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--pid") == 0 && k + 1 < argc) {
      if (!whole(argv[++k], 1, 1 << 30, &pid)) return usage();
    } else {
      args.push_back(argv[k]);
    }
  }
  int controllers = 0, tags = 0, seconds = 0;
  if (args.size() != 3 || pid == 0 || !whole(args[0], 1, 999, &controllers) || !whole(args[1], 1, 100000, &tags) ||
      !whole(args[2], 1, 86400, &seconds))
    return usage();
  if (!check(CoInitialize(nullptr), "starting COM")) return 1;
  const int rc = run(controllers, tags, seconds, pid);
  CoUninitialize();
  return rc;
}
