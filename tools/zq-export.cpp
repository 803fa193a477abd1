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
// progress line on standard error. The output is written beside OUT.csv and
// replaces an earlier file of that name only when it is whole. Exit code 0
// on success, 1 when the server refused (its error text is printed), 2 for a
// bad command line (an output that is the stream file read among them).
//
// The history server is created in this process: the module libZoltraHistory.so
// beside this program is registered and created through CoCreateInstance.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/tbs_clip_link.h"
#include "history/hda_csv.h"
#include "history/hda_replace.h"
#include "history/hda_time.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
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
  const std::u16string out16 = zq::utf8_to_utf16(out);
  if (zq::history::FilePlace(out16).same_as(zq::history::FilePlace(zq::utf8_to_utf16(file)))) {
    std::fprintf(stderr, "zq-export: the output %s is the stream file it reads\n", out.c_str());
    return 2;
  }
  // The server writes CSV text into a name ending ".CSV", beside it first
  // and renamed over it when whole. Another name is reached through a name
  // of its own beside the output, renamed over the output afterwards, so an
  // earlier output stays until the new one is whole.
  const std::u16string target = ends_with(out, ".CSV") ? out16 : zq::history::unique_beside(out16) + u".CSV";
  BSTR link = SysAllocStringByteLen(nullptr, zq::tbs::ClipLinkView::kSize);
  std::memset(link, 0, zq::tbs::ClipLinkView::kSize);
  std::fprintf(stderr, "exporting %s ...\n", file.c_str());
  const double a = std::max(0.0, from), b = std::min(to, double(INT32_MAX) * 1000.0);
  HRESULT hr =
      server->ClipTBDSFile(marked(file), CBstr(target.c_str()), CBstr(zq::utf8_to_utf16(comment).c_str()), -1,
                           LONG(a / 1000), INT(std::fmod(a, 1000)), LONG(b / 1000), INT(std::fmod(b, 1000)), &link, 0);
  SysFreeString(link);
  if (hr != S_OK) return fail("clip", hr);
  if (target != out16) {
    if (DWORD e = zq::tbs::replace_with(target, out16)) {
      std::fprintf(stderr, "zq-export: cannot replace %s: error %u\n", out.c_str(), unsigned(e));
      return 1;
    }
  }
  return 0;
}

// A window of a live ring through the history server (csv::export_ring),
// with a progress line on standard error.
int export_ring(IZqTrendHDAServer* server, const std::string& cs, int rate, const std::string& folder,
                const std::string& out, double from, double to) {
  bool progress_shown = false;
  const csv::RingExport r =
      csv::export_ring(server, cs, rate, folder, out, from, to, [&progress_shown](int64_t written, double expected) {
        progress_shown = true;
        std::fprintf(stderr, "\r%lld records (%.0f %%)", static_cast<long long>(written),
                     std::min(100.0, 100.0 * double(written) / expected));
      });
  if (progress_shown) std::fprintf(stderr, "\n");
  const std::string step = r.step;
  if (step == "empty") {
    std::fprintf(stderr, "zq-export: the ring holds no records\n");
    return 1;
  }
  if (step == "create") {
    std::fprintf(stderr, "zq-export: cannot create %s\n", out.c_str());
    return 1;
  }
  if (step == "write") {
    std::fprintf(stderr, "zq-export: cannot write %s\n", out.c_str());
    return 1;
  }
  if (!step.empty()) return fail(r.step, r.hr);
  std::fprintf(stderr, "%lld records written to %s\n", static_cast<long long>(r.records), out.c_str());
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
