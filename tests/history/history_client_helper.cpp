// A client of the history server in its own process, driven line by line on
// stdin by history_remote_test:
//   start-up  creates the trend server by ProgID through the local server,
//             adds the control system "Plant", gets a history server with
//             GetHDAServer and opens the live ring Plant%10; prints
//             "ready" or "fail <step> <hr>"
//   "read"    one ReadDataSets(count -1); prints
//             "<hr> <records> <items> <more> [<time>:<value0>:<value1>:<missing>]..."
//   "quit"    closes the ring, releases everything and ends (status 0)
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/text/utf.h"
#include "support/cbstr.h"
#include "support/functions.h"

namespace {

int fail(const char* step, HRESULT hr) {
  std::printf("fail %s %08X\n", step, static_cast<unsigned>(hr));
  std::fflush(stdout);
  return 1;
}

void read_once(IZqTrendHDAServer* hda, LONG handle) {
  BSTR data = nullptr;
  INT n = -1, items = 0;
  DATE start = 0;
  ULONG start_ms = 0;
  LONG more = 0;
  const HRESULT hr = hda->ReadDataSets(handle, &data, &n, &items, &start, &start_ms, &more);
  std::string line;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%08X %d %d %d", static_cast<unsigned>(hr), hr == S_OK ? n : 0, items, int(more));
  line += buf;
  if (hr == S_OK) {
    const size_t size = 12 + 6 * size_t(items);
    const size_t bytes = data ? SysStringByteLen(data) : 0;
    if (items < 2 || n < 0 || bytes != size * size_t(n)) {
      std::printf("%s badsize %zu\n", line.c_str(), bytes);
      std::fflush(stdout);
      SysFreeString(data);
      return;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    for (INT r = 0; r < n; ++r, p += size) {
      int32_t missing = 0, v0 = 0, v1 = 0;
      double t = 0;
      std::memcpy(&missing, p, 4);
      std::memcpy(&t, p + 4, 8);
      std::memcpy(&v0, p + 14, 4);
      std::memcpy(&v1, p + 20, 4);
      std::snprintf(buf, sizeof buf, " %.0f:%d:%d:%d", t, v0, v1, missing);
      line += buf;
    }
  }
  SysFreeString(data);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (HRESULT hr = CoInitialize(nullptr); FAILED(hr)) return fail("init", hr);
  int status = 0;
  {
    CLSID clsid{};
    const std::u16string progid = zq::utf8_to_utf16(PROGID_ZqDuvorAravor);
    if (HRESULT hr = CLSIDFromProgID(progid.c_str(), &clsid); hr != S_OK) return fail("progid", hr);
    zq::ComPtr<IZqDuvorAravor> server;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IZqDuvorAravor, server.put_void());
    if (hr != S_OK) return fail("create", hr);
    zq::ComPtr<IZqTrendControlSystem> cs;
    hr = server->AddControlSystem(AppendNameMarker(CBstr(u"Plant")).Str(), cs.put());
    if (hr != S_OK) return fail("addcs", hr);
    zq::ComPtr<IZqTrendHDAServer> hda;
    hr = server->GetHDAServer(AppendNameMarker(CBstr(u"")).Str(), hda.put());
    if (hr != S_OK || !hda) return fail("gethda", hr);
    LONG handle = 0;
    hr = hda->OpenTrendDataFile(CBstr(u"Plant").Str(), AppendNameMarker(CBstr(u"")).Str(), CBstr(u"").Str(), 10, 1,
                                &handle, 1);
    if (hr != S_OK) return fail("open", hr);
    std::printf("ready\n");
    std::fflush(stdout);

    std::string command;
    while (std::getline(std::cin, command)) {
      if (command == "read") {
        read_once(hda.get(), handle);
      } else if (command == "quit") {
        break;
      } else {
        std::printf("unknown\n");
        std::fflush(stdout);
      }
    }
    if (hda->CloseTrendDataFile(handle) != S_OK) status = 2;
  }
  CoUninitialize();
  return status;
}
