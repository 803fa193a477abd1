// zq-export: trend data into a CSV file for a spreadsheet.
//
//   zq-export capture FILE.TBS OUT.csv [--from T] [--to T] [--comment TEXT]
//       Every capture of a stream file (or the part of it in the window),
//       through the history server's clip into CSV text.
//   zq-export ring CONTROL-SYSTEM RATE-MS OUT.csv [--from T] [--to T] [--folder F]
//       A time window of a control system's live ring file, read through
//       the history server's ReadDataSets and written as the same CSV lines.
//
// Times T: milliseconds since 1970 (UTC), or local time "YYYY-MM-DD hh:mm:ss"
// with optional ".mmm". Without --from / --to the whole capture or ring.
// Texts come in the user's language ($ZQ_LCID). A long ring export shows a
// progress line on standard error. Exit code 0 on success, 1 when the server
// refused (its error text is printed), 2 for a bad command line.
//
// The history server is created in this process: the module libZoltraHistory.so
// beside this program is registered and created through CoCreateInstance.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/tbs_clip_link.h"
#include "history/hda_csv.h"
#include "history/hda_time.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/IZqTrendHDAServer2.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/system/dynload.h"
#include "platform/text/locale.h"
#include "platform/text/resources.h"
#include "platform/text/utf.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace {

using zq::ComPtr;
namespace csv = zq::history::csv;

int usage() {
  std::fprintf(stderr,
               "usage: zq-export capture FILE.TBS OUT.csv [--from T] [--to T] [--comment TEXT]\n"
               "       zq-export ring CONTROL-SYSTEM RATE-MS OUT.csv [--from T] [--to T] [--folder F]\n"
               "T: milliseconds since 1970, or local \"YYYY-MM-DD hh:mm:ss[.mmm]\"\n");
  return 2;
}

int fail(const char* what, HRESULT hr) {
  std::string text;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) == S_OK && info) {
    BSTR d = nullptr;
    if (info->GetDescription(&d) == S_OK && d) text = CBstr(d).ToUtf8();
    SysFreeString(d);
  }
  std::fprintf(stderr, "zq-export: %s failed: 0x%08X %s\n", what, unsigned(hr), text.c_str());
  return 1;
}

// Milliseconds since 1970 from either form; false when neither fits.
bool parse_time(const std::string& s, double* ms) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (!s.empty() && end && *end == 0 && std::isfinite(v) && s.find_first_not_of("0123456789.") == std::string::npos) {
    *ms = v;
    return true;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  const int n = std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second, &milli);
  if (n < 6 || !zq::history::ms_from_local_time(year, month, day, hour, minute, second, ms)) return false;
  *ms += milli;
  return true;
}

CBstr marked(const std::string& s) { return AppendNameMarker(CBstr(zq::utf8_to_utf16(s).c_str())); }

bool ends_with(const std::string& s, const char* ext) {
  const size_t n = std::strlen(ext);
  return s.size() >= n && s.compare(s.size() - n, n, ext) == 0;
}

// ---------------------------------------------------------------------------
int export_capture(IZqTrendHDAServer* server, const std::string& file, const std::string& out, double from, double to,
                   const std::string& comment) {
  // The server writes CSV text into a name ending ".CSV"; another name is
  // reached by a rename afterwards.
  const std::string target = ends_with(out, ".CSV") ? out : out + ".CSV";
  BSTR link = SysAllocStringByteLen(nullptr, zq::tbs::ClipLinkView::kSize);
  std::memset(link, 0, zq::tbs::ClipLinkView::kSize);
  std::fprintf(stderr, "exporting %s ...\n", file.c_str());
  const double a = std::max(0.0, from), b = std::min(to, double(INT32_MAX) * 1000.0);
  HRESULT hr = server->ClipTBDSFile(marked(file), CBstr(zq::utf8_to_utf16(target).c_str()),
                                    CBstr(zq::utf8_to_utf16(comment).c_str()), -1, LONG(a / 1000),
                                    INT(std::fmod(a, 1000)), LONG(b / 1000), INT(std::fmod(b, 1000)), &link, 0);
  SysFreeString(link);
  if (hr != S_OK) return fail("clip", hr);
  if (target != out &&
      !MoveFileExW(zq::utf8_to_utf16(target).c_str(), zq::utf8_to_utf16(out).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    std::fprintf(stderr, "zq-export: cannot rename %s to %s\n", target.c_str(), out.c_str());
    return 1;
  }
  return 0;
}

class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {
    file_ = CreateFileW(zq::utf8_to_utf16(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~Output() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  bool ok() const { return file_ != INVALID_HANDLE_VALUE && !failed_; }
  void write(std::string& text, bool all = false) {
    if (text.size() < (1 << 20) && !all) return;
    DWORD done = 0;
    if (!text.empty() && (!WriteFile(file_, text.data(), DWORD(text.size()), &done, nullptr) || done != text.size()))
      failed_ = true;
    text.clear();
  }
  void discard() {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    DeleteFileW(zq::utf8_to_utf16(path_).c_str());
  }

 private:
  std::string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool failed_ = false;
};

// The time of one record read at the handle's place (0 when none).
double one_time(IZqTrendHDAServer* s, LONG h) {
  BSTR b = nullptr;
  int n = 1, items = 0;
  DATE d = 0;
  ULONG ms = 0;
  LONG more = 0;
  double t = 0;
  if (s->ReadDataSets(h, &b, &n, &items, &d, &ms, &more) == S_OK && n > 0 &&
      SysStringByteLen(b) >= zq::tbs::TrendRecordView::size_for(0))
    t = zq::tbs::TrendRecordView(reinterpret_cast<const uint8_t*>(b), 0).time();
  SysFreeString(b);
  return t;
}

int export_ring(IZqTrendHDAServer* server, const std::string& cs, int rate, const std::string& folder,
                const std::string& out, double from, double to) {
  LONG h = 0;
  HRESULT hr = server->OpenTrendDataFile(CBstr(zq::utf8_to_utf16(cs).c_str()), marked(""),
                                         CBstr(zq::utf8_to_utf16(folder).c_str()), rate, 1, &h, 1);
  if (hr != S_OK) return fail("open", hr);
  // Names, one per piece (a separator no name holds).
  ComPtr<IZqTrendHDAServer2> s2;
  if (server->QueryInterface(IID_IZqTrendHDAServer2, s2.put_void()) == S_OK) s2->SetNameSeparator(CBstr(u"\x01"));
  BSTR list = nullptr;
  int count = 0;
  if ((hr = server->GetItemNameList(h, &list, &count)) != S_OK) return fail("item names", hr);
  std::vector<std::u16string> names;
  const std::u16string all(CBstr(list).View());
  for (std::u16string_view v = all; !v.empty();) {
    const size_t at = v.find(u'\x01');
    names.emplace_back(v.substr(0, at));
    v = at == std::u16string_view::npos ? std::u16string_view() : v.substr(at + 1);
  }
  SysFreeString(list);

  // The window: what the ring holds now, cut to the times asked for.
  server->BeginningOfFile(h, 0);
  const double oldest = one_time(server, h);
  server->EndOfFile(h, 0);
  const double newest = one_time(server, h);
  if (oldest == 0 || newest == 0) {
    std::fprintf(stderr, "zq-export: the ring holds no records\n");
    return 1;
  }
  const double a = std::max(from, oldest), b = std::min(to, newest);
  uint32_t ma = 0, mb = 0;
  DATE da = 0, db = 0;
  zq::history::local_date_from_ms(a, &da, &ma);
  zq::history::local_date_from_ms(b, &db, &mb);
  if (a > b || (hr = server->SetFilePosition(h, da, ma, db, mb)) != S_OK)
    return fail("window", a > b ? ZQ_E_DATANOTFOUND : hr);

  Output file(out);
  if (!file.ok()) {
    std::fprintf(stderr, "zq-export: cannot create %s\n", out.c_str());
    return 1;
  }
  std::string text;
  csv::DataLines lines;
  std::vector<int32_t> cols;
  const double expected = std::max(1.0, (b - a) / rate + 1);
  int64_t written = 0;
  DWORD last_progress = GetTickCount();
  bool progress_shown = false;
  for (;;) {
    BSTR sets = nullptr;
    int n = 1000, items = 0;
    DATE d = 0;
    ULONG ms = 0;
    LONG more = 0;
    hr = server->ReadDataSets(h, &sets, &n, &items, &d, &ms, &more);
    if (hr != S_OK || n <= 0) {
      SysFreeString(sets);
      break;
    }
    const size_t size = zq::tbs::TrendRecordView::size_for(uint32_t(items));
    if (SysStringByteLen(sets) < size * size_t(n)) {
      SysFreeString(sets);
      hr = HRESULT(ERROR_INVALID_DATA);
      break;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(sets);
    if (written == 0) {
      const double first = zq::tbs::TrendRecordView(p, uint32_t(items)).time();
      std::u16string cs16 = zq::utf8_to_utf16(cs);
      text += csv::format_line(csv::message_text(csv::kIdsController), csv::double_quotes(cs16));
      text += csv::format_line(csv::message_text(csv::kIdsTrendName),
                               csv::double_quotes(cs16 + u"%" + zq::utf8_to_utf16(std::to_string(rate))));
      text += csv::format_line(csv::message_text(csv::kIdsTags), int64_t(items));
      text += csv::format_line(csv::message_text(csv::kIdsPeriod), int64_t(rate));
      text += csv::format_line(csv::message_text(csv::kIdsStartTime), zq::utf8_to_utf16(csv::time_text(first)));
      text += csv::format_line(csv::message_text(csv::kIdsStopTime), zq::utf8_to_utf16(csv::time_text(b)));
      names.resize(size_t(items));
      text += csv::header_line(names);
      for (int i = 0; i < items; ++i) cols.push_back(i);
    }
    for (int r = 0; r < n; ++r, p += size) {
      const zq::tbs::TrendRecordView record(p, uint32_t(items));
      lines.append(text, record.time(), record, cols);
    }
    written += n;
    SysFreeString(sets);
    file.write(text);
    if (GetTickCount() - last_progress >= 1000) {
      last_progress = GetTickCount();
      progress_shown = true;
      std::fprintf(stderr, "\r%lld records (%.0f %%)", static_cast<long long>(written),
                   std::min(100.0, 100.0 * double(written) / expected));
    }
    if (!more) break;
  }
  if (progress_shown) std::fprintf(stderr, "\n");
  server->CloseTrendDataFile(h);
  if (hr != S_OK && written == 0) {
    file.discard();
    return fail("read", hr);
  }
  file.write(text, true);
  if (!file.ok()) {
    file.discard();
    std::fprintf(stderr, "zq-export: cannot write %s\n", out.c_str());
    return 1;
  }
  std::fprintf(stderr, "%lld records written to %s\n", static_cast<long long>(written), out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  std::vector<std::string> pos;
  double from = 0, to = 1e300;
  std::string folder, comment;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--from" || arg == "--to") {
      if (!value(&v) || !parse_time(v, arg == "--from" ? &from : &to)) return usage();
    } else if (arg == "--folder") {
      if (!value(&folder)) return usage();
    } else if (arg == "--comment") {
      if (!value(&comment)) return usage();
    } else if (arg.rfind("--", 0) == 0) {
      return usage();
    } else {
      pos.push_back(arg);
    }
  }
  if (from > to) return usage();

  zq::set_resource_instance(zq_messages_module());
  SetThreadLanguage(GetUserDefaultLCID());
  // The history server of this installation: the module beside the program.
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = len > 0 ? std::string(self, size_t(len)) : std::string("./zq-export");
  dir = dir.substr(0, dir.rfind('/'));
  HMODULE module = LoadLibraryA((dir + "/libZoltraHistory.so").c_str());
  if (!module) {
    std::fprintf(stderr, "zq-export: cannot load %s/libZoltraHistory.so\n", dir.c_str());
    return 1;
  }
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  if (!reg || reg() != S_OK) {
    std::fprintf(stderr, "zq-export: cannot register the history server\n");
    return 1;
  }
  int rc = 0;
  {
    ComPtr<IZqTrendHDAServer> server;
    HRESULT hr = CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, 0x17, IID_IZqTrendHDAServer, server.put_void());
    if (hr != S_OK) return fail("creating the history server", hr);
    if (mode == "capture" && pos.size() == 2) {
      rc = export_capture(server.get(), pos[0], pos[1], from, to, comment);
    } else if (mode == "ring" && pos.size() == 3) {
      char* end = nullptr;
      const long rate = std::strtol(pos[1].c_str(), &end, 10);
      if (!end || *end || rate <= 0 || rate > INT_MAX) return usage();
      rc = export_ring(server.get(), pos[0], int(rate), folder, pos[2], from, to);
    } else {
      rc = usage();
    }
    server->Shutdown();
  }
  return rc;
}
