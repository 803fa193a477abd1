// The history server reading a file from disk as a client drives it,
// through its interface (module ZoltraHistory): a ring file or a stream file
// opened, positioned, selected and read; a stream file's captures listed and
// clipped; a container listed.
//
// Input: the file's kind, the open mode, a script (a u16 length and that
// many bytes of calls with their arguments), then the file. The spin-lock
// word of the file's first header is cleared: a set word makes every reader
// wait for the writer it stands for (a fault of its own, mended in the ring
// module's waits), and would only stall this run.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "formats/bytes.h"
#include "formats/tbc_format.h"
#include "formats/tbs_clip_link.h"
#include "formats/tbs_format.h"
#include "formats/trend_record.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/oleauto.h"
#include "platform/files/paths.h"
#include "platform/text/resources.h"
#include "platform/text/utf.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/fuzz/fuzz.h"
#include "tests/testlib/com_helpers.h"

namespace {

namespace tbs = zq::tbs;
namespace tbt = zq::tbt;
using zq::ComPtr;

const std::u16string kFolder = u"C:\\ZqTrendData";
const std::u16string kName = u"Fz";

enum Kind : uint8_t { kRing, kStream, kContainer, kKinds };

ComPtr<IZqTrendHDAServer> g_server;

CBstr marked(const std::u16string& s) {
  CBstr b(s.c_str());
  b += u",";
  b += kZqNameMarker;
  return b;
}

// A BSTR out-parameter, freed at the end of the scope.
struct Out {
  BSTR b = nullptr;
  ~Out() { SysFreeString(b); }
  BSTR* operator&() {
    SysFreeString(b);
    b = nullptr;
    return &b;
  }
  uint32_t bytes() const { return b ? SysStringByteLen(b) : 0; }
};

void check_sets(HRESULT hr, const Out& sets, int n, int items) {
  if (hr != S_OK) return;
  ZQFUZZ_CHECK(n >= 0 && items >= 0);
  ZQFUZZ_CHECK(sets.bytes() == tbs::TrendRecordView::size_for(uint32_t(items)) * uint64_t(n));
}

// One call of the script on an open handle `h` of the file at `path`.
void call(zqfuzz::Input& s, LONG h, const std::u16string& path) {
  IZqTrendHDAServer* srv = g_server.get();
  switch (s.u8() % 16) {
    case 0: {
      const double a = s.f64(), b = s.f64();
      srv->SetFilePosition(h, a, s.u16(), b, s.u16());
      break;
    }
    case 1: srv->BeginningOfFile(h, s.i32()); break;
    case 2: srv->EndOfFile(h, s.i32()); break;
    case 3: srv->MoveFilePosition(h, s.i32()); break;
    case 4: {
      Out sets;
      int n = int8_t(s.u8()), items = 0;
      DATE start = 0;
      ULONG ms = 0;
      LONG more = 0;
      const int asked = n;
      const HRESULT hr = srv->ReadDataSets(h, &sets, &n, &items, &start, &ms, &more);
      check_sets(hr, sets, n, items);
      if (hr == S_OK && asked > 0) ZQFUZZ_CHECK(n <= asked);
      break;
    }
    case 5: {
      VARIANT v;
      VariantInit(&v);
      int n = int8_t(s.u8()), items = 0;
      DATE start = 0;
      ULONG ms = 0;
      LONG more = 0;
      srv->ReadDataSetsCurvex(h, &v, &n, &items, &start, &ms, &more);
      VariantClear(&v);
      break;
    }
    case 6: {
      VARIANT v;
      VariantInit(&v);
      int n = int8_t(s.u8()), items = 0;
      LONG more = 0;
      srv->ReadHistoricalDataSetsCurvex(h, &v, &n, &items, &more);
      VariantClear(&v);
      break;
    }
    case 7:
    case 8: {
      // The file's own names (or aliases), a part of them, selected back.
      const bool alias = s.u8() & 1;
      Out list;
      INT n = 0;
      const HRESULT hr = alias ? srv->GetItemAliasList(h, &list, &n) : srv->GetItemNameList(h, &list, &n);
      if (hr != S_OK || !list.b) break;
      std::u16string names(list.b, SysStringLen(list.b));
      names.resize(std::min<size_t>(names.size(), s.u8() * 8u));
      const CBstr scopes(u"0,1");
      alias ? srv->SetReadItemsByAlias(h, CBstr(names.c_str()), s.u8() & 1, scopes)
            : srv->SetReadItemsByName(h, CBstr(names.c_str()), s.u8() & 1, scopes);
      break;
    }
    case 9: {
      Out header, types, folder;
      FLOAT mb = 0;
      srv->GetFileHeader(h, &header);
      srv->GetItemTypeList(h, &types);
      srv->GetFolderName(h, &folder);
      srv->GetTrendFileSize(h, &mb);
      break;
    }
    case 10: srv->SetCaptureNo(h, int8_t(s.u8())); break;
    case 11: srv->NoEndLimit(h); break;
    case 12: {
      Out data;
      INT n = 0;
      if (srv->ReadUserData(h, &data, &n) == S_OK) ZQFUZZ_CHECK(n >= 0 && uint32_t(n) == data.bytes());
      break;
    }
    case 13: srv->UseProductWay(h, s.u8() & 1); break;
    case 14: {
      // A clip of the file into a new stream file, its link state from the script.
      const std::u16string out_path = kFolder + u"\\Clip.TBS";
      BSTR link = SysAllocStringByteLen(nullptr, tbs::ClipLinkView::kSize);
      const std::span<const uint8_t> state = s.bytes(tbs::ClipLinkView::kSize);
      std::memset(link, 0, tbs::ClipLinkView::kSize);
      std::memcpy(link, state.data(), state.size());
      const LONG a = s.i32(), b = s.i32();
      srv->ClipTBDSFile(marked(path), CBstr(out_path.c_str()), CBstr(u"clip"), -1, a, s.u16() % 1000, b, s.u16() % 1000,
                        &link, s.u8() & 1);
      SysFreeString(link);
      break;
    }
    default: {
      Out info;
      INT n = 0;
      if (srv->GetTBDSCaptureInfo(CBstr(path.c_str()), &info, &n) == S_OK) ZQFUZZ_CHECK(n >= 0);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zq::set_resource_instance(zq_messages_module());
  std::string why;
  if (!zqtest::load_and_register("ZoltraHistory", &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  ZQFUZZ_CHECK(CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, CLSCTX_INPROC_SERVER, IID_IZqTrendHDAServer,
                                g_server.put_void()) == S_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const Kind kind = Kind(in.u8() % kKinds);
  const uint8_t mode = in.u8() & 3;
  const std::span<const uint8_t> script_bytes = in.bytes(in.u16());
  std::vector<uint8_t> image(in.rest().begin(), in.rest().end());
  zq::bytes::store(std::span<uint8_t>(image), tbt::hdr::kSpinLock, uint32_t{0});

  if (kind == kRing) {
    // The ring of the rate its header states (when that is a whole number of milliseconds).
    const int32_t rate_us = zq::bytes::get<int32_t>(std::span<const uint8_t>(image), tbt::hdr::kRateUs);
    const int rate_ms = rate_us >= 1000 ? rate_us / 1000 : 1000;
    const std::u16string path = kFolder + u"\\" + kName + u"%" + zq::utf8_to_utf16(std::to_string(rate_ms)) + u".TBT";
    zqfuzz::write_file(path, image);
    LONG h = 0;
    if (g_server->OpenTrendDataFile(CBstr(kName.c_str()), AppendNameMarker(CBstr(u"")), CBstr(u""), rate_ms,
                                    tbs::kTrendFileRing, &h, mode) == S_OK) {
      zqfuzz::Input script(script_bytes.data(), script_bytes.size());
      while (script.left() > 0) call(script, h, path);
      ZQFUZZ_CHECK(g_server->CloseTrendDataFile(h) == S_OK);
    }
  } else if (kind == kStream) {
    const std::u16string path = kFolder + u"\\Fz.TBS";
    zqfuzz::write_file(path, image);
    LONG h = 0;
    if (g_server->OpenTrendDataFile(CBstr(u""), marked(path), CBstr(u""), 0, tbs::kTrendFileStream, &h, mode) == S_OK) {
      zqfuzz::Input script(script_bytes.data(), script_bytes.size());
      while (script.left() > 0) call(script, h, path);
      ZQFUZZ_CHECK(g_server->CloseTrendDataFile(h) == S_OK);
    } else {
      // Calls on the file itself, without a handle.
      zqfuzz::Input script(script_bytes.data(), script_bytes.size());
      while (script.left() > 0) call(script, 0, path);
    }
  } else {
    const std::u16string path = kFolder + u"\\Fz.TBC";
    zqfuzz::write_file(path, image);
    Out info, names;
    INT n = 0;
    if (g_server->GetTBDSContainerInfo(CBstr(path.c_str()), &info, &n) == S_OK)
      ZQFUZZ_CHECK(n >= 0 && info.bytes() == uint64_t(n) * tbs::kTbcEntrySize);
    g_server->GetTBDSFileNameListFromContainer(CBstr(path.c_str()), &names, &n);
  }
  std::error_code ec;
  std::filesystem::remove_all(zq::map_path(kFolder), ec);
  return 0;
}
