// Child process of the repair tests: a streaming object of control system
// "Plant" (data folder C:\Data) capturing item G\A from the 100 ms ring that
// this process writes (record n at 1704067200000 + 100 n ms, value n), until
// the test kills it.
//   zqh_stream_capture_helper <mode> <records> [run]
//   mode  block   raw copy in blocks (of 4 records)
//         folded  blocks of the average over 3 ring records; the end trigger
//                 at ring record 300, then 100000 records to go
//         ring    raw copy into a ring of 500 records; the end trigger at ring
//                 record 1000, then 100000 records to go
// Writes <records> ring records, 50 at a time with a streaming cycle after
// each, and two more cycles; prints "ready" and waits on its input with the
// capture still open. With "run" it keeps writing and cycling after "ready",
// and prints "running" once another 200 records are written.
// Prints "fail <step> <result>" and ends with status 1 when a step fails; 2
// for bad arguments.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/tbt_format.h"
#include "interfaces/classes.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"
#include "platform/system/dynload.h"
#include "tests/streaming/stream_standins.h"

namespace {

using namespace sttest;

constexpr char16_t kFolder[] = u"C:\\Data";
constexpr char16_t kCs[] = u"Plant";
constexpr int32_t kRateUs = 100000;
constexpr int32_t kRingRecords = 2000;
constexpr double kStart = 1704067200000.0;

double Time(int64_t n) { return kStart + double(n) * (kRateUs / 1000); }

int Fail(const char* step, long result) {
  std::printf("fail %s %ld\n", step, result);
  std::fflush(stdout);
  return 1;
}

std::string ExeFolder() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.find_last_of('/'));
}

}  // namespace

int main(int argc, char** argv) {
  // A test that ends early (a failed check, a sanitizer's halt) leaves no
  // writer behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const int64_t records = std::atoll(argv[2]);
  const bool run = argc > 3 && std::strcmp(argv[3], "run") == 0;
  if ((mode != "block" && mode != "folded" && mode != "ring") || records <= 0) return 2;

  HMODULE module = LoadLibraryA((ExeFolder() + "/libZoltraStream.so").c_str());
  if (!module) return Fail("load", 0);
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  if (!reg || reg() != S_OK) return Fail("register", 0);

  // The neighbours: the trend server's and control system's stand-ins.
  TestServer* server = nullptr;
  zq::create_instance<TestServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server));
  TestControlSystem* cs = nullptr;
  zq::create_instance<TestControlSystem>(nullptr, IID_IZqTrendControlSystem, reinterpret_cast<void**>(&cs));
  if (!server || !cs) return Fail("stand-ins", 0);
  server->systems[kCs] = ComPtr<TestControlSystem>(cs, false);
  cs->Add(u"G", kRateUs, u"A", 0);
  IClassFactory* f = nullptr;
  zq::create_instance<SingletonFactory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                        static_cast<IUnknown*>(static_cast<IZqDuvorAravor*>(server)));
  DWORD cookie = 0;
  if (!f || CoRegisterClassObject(CLSID_ZqDuvorAravor, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK)
    return Fail("server class", 0);

  // The ring, mapped under its mapping name as the control system maps it.
  CreateFolderPath(kFolder);
  HANDLE file = CreateFileW(u"C:\\Data\\Plant%100.TBT", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const uint64_t size = zq::tbt::file_size(12, kRingRecords);
  HANDLE mapping = file == INVALID_HANDLE_VALUE ? nullptr
                                                : CreateFileMappingW(file, nullptr, PAGE_READWRITE, DWORD(size >> 32),
                                                                     DWORD(size), u"Plant%100");
  void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (!view) return Fail("ring", 0);
  zq::tbt::InitParams p;
  p.name = kCs;
  p.keep_minutes = 10;
  p.records = kRingRecords;
  p.slots = 12;
  p.used_slots = 1;
  p.rate_us = kRateUs;
  zq::tbt::Ring ring;
  if (zq::tbt::Ring::initialize(view, size, p, &ring) != zq::tbt::Fault::none) return Fail("ring init", 0);

  ComPtr<IZqTrendTBDataStreaming> s;
  HRESULT hr = CoCreateInstance(CLSID_ZqTrendTBDataStreaming, nullptr, 0x17, IID_IZqTrendTBDataStreaming,
                                reinterpret_cast<void**>(s.put()));
  if (hr != S_OK) return Fail("create", hr);
  if ((hr = s->SetTBDSName(CBstr(u"S1"))) != S_OK) return Fail("name", hr);
  if ((hr = s->SetIZqTrendControlSystem(CBstr(kZqAccessCode), CBstr(kCs))) != S_OK) return Fail("control", hr);
  if ((hr = s->SetFolderName(CBstr(kFolder))) != S_OK) return Fail("folder", hr);
  if ((hr = s->InsertItem(CBstr(u"G"), CBstr(u"A"))) != S_OK) return Fail("item", hr);
  std::vector<uint8_t> end = TimeEvent(Time(100000000)), op = Operation(1, 0, 1, 1), post;
  if (mode == "folded") {
    end = TimeEvent(Time(300));
    op = Operation(0x02, 0, 3, 1);
    post = Action(100000);
  } else if (mode == "ring") {
    end = TimeEvent(Time(1000));
    op = Operation(1, 500, 1, 1);
    post = Action(100000);
  }
  if ((hr = s->SetTBDSStartEvent(RecordBstr(TimeEvent(Time(0))))) != S_OK) return Fail("start event", hr);
  if ((hr = s->SetTBDSEndEvent(RecordBstr(end))) != S_OK) return Fail("end event", hr);
  if ((hr = s->SetTBDSOperation(RecordBstr(op))) != S_OK) return Fail("operation", hr);
  if (!post.empty() && (hr = s->SetTBDSEndEventAction(RecordBstr(post))) != S_OK) return Fail("end action", hr);
  if ((hr = s->SetTBDSState(2)) != S_OK) return Fail("state", hr);

  LONG stream_cookie = 0;
  int64_t n = 0;
  auto write = [&](int64_t count) -> HRESULT {
    for (int64_t end_n = n + count; n < end_n; ++n) {
      zq::tbt::SpinGuard guard(ring);
      const int32_t at = ring.next_write_index();
      ring.begin_record(at, Time(n));
      ring.store_entry(at, 0, zq::tbt::Entry::of_float(2, 0, float(n)));
      ring.commit_records(1);
    }
    return s->DoTBDS(1, &stream_cookie);
  };
  while (n < records)
    if ((hr = write(std::min<int64_t>(50, records - n))) != S_OK) return Fail("cycle", hr);
  for (int i = 0; i < 2; ++i)
    if ((hr = s->DoTBDS(1, &stream_cookie)) != S_OK) return Fail("cycle", hr);
  INT state = 0;
  s->GetTBDSState(&state);
  if (state != 3) return Fail("capturing", state);
  std::printf("ready\n");
  std::fflush(stdout);
  if (run) {
    for (int cycles = 1;; ++cycles) {
      if ((hr = write(50)) != S_OK) return Fail("cycle", hr);
      if (cycles == 4) {
        std::printf("running\n");
        std::fflush(stdout);
      }
    }
  }
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
