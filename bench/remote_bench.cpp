// A cross-process call round trip (a BSTR in, a LONG out) beside a raw round
// trip of the same request and reply bytes between two processes over a Unix
// stream socket, in the same run.
//
// The server is this program itself, forked before the first measurement: the
// child registers the class for CLSCTX_LOCAL_SERVER and runs its message
// loop; it ends with the parent.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/comobj.h"
#include "platform/com/dispatch.h"
#include "platform/remote/msgloop.h"

namespace {

inline constexpr CLSID CLSID_BenchRemote = zq::guid("{B0B0B0B0-0000-4000-8000-0000000E0E01}");
#define ZQ_ITF_IBenchRemote(X) X(method, Length, 1, (in, BSTR, text), (out, LONG, bytes))
ZQ_DISP_INTERFACE(IBenchRemote, "{B0B0B0B0-0000-4000-8000-0000000E0E02}", ZQ_ITF_IBenchRemote)

class BenchRemote final : public zq::Object<BenchRemote, IBenchRemote> {
 public:
  HRESULT Length(BSTR text, LONG* bytes) override {
    *bytes = static_cast<LONG>(SysStringByteLen(text));
    return S_OK;
  }
};

[[noreturn]] void serve() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  CoInitialize(nullptr);
  IUnknown* f = nullptr;
  zq::get_class_factory<BenchRemote>(IID_IUnknown, reinterpret_cast<void**>(&f));
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_BenchRemote, f, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) _exit(2);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  _exit(0);
}

zq::ComPtr<IBenchRemote> connect_server() {
  static bool forked = false;
  if (!forked) {
    forked = true;
    if (::fork() == 0) serve();
  }
  zq::ComPtr<IBenchRemote> p;
  for (int i = 0; i < 5000 && !p; ++i) {
    if (FAILED(CoCreateInstance(CLSID_BenchRemote, nullptr, CLSCTX_LOCAL_SERVER, IBenchRemote::iid, p.put_void())))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return p;
}

void BM_RemoteCall(benchmark::State& state) {
  CoInitialize(nullptr);
  auto p = connect_server();
  if (!p) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<char> bytes(static_cast<size_t>(state.range(0)), 'x');
  BSTR text = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
  LONG n = 0;
  for (auto _ : state) {
    if (p->Length(text, &n) != S_OK || n != state.range(0)) {
      state.SkipWithError("wrong result");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
  SysFreeString(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RemoteCall)->Arg(16)->Arg(4096)->UseRealTime();

// The baseline: the same request and reply bytes over the same kind of
// socket (a Unix stream socket) to an echo process forked for the run, which
// reads each request whole and answers with the reply's bytes.
bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
  // Request: frame header, type, id, object, IID, dispid, member, count, BSTR; reply: header, type, id, hr, info, LONG.
  const size_t request = 4 + 5 + 8 + 16 + 4 + 1 + 1 + 5 + static_cast<size_t>(state.range(0));
  const size_t reply = 4 + 5 + 4 + 1 + 4;
  std::vector<char> req(request, 'x'), rep(reply), in(request), out(reply, 0);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t echo = ::fork();
  if (echo < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    state.SkipWithError("fork");
    return;
  }
  if (echo == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(sv[0]);
    while (read_all(sv[1], in.data(), request))
      if (::write(sv[1], out.data(), reply) != static_cast<ssize_t>(reply)) break;
    _exit(0);
  }
  ::close(sv[1]);
  for (auto _ : state) {
    if (::write(sv[0], req.data(), request) != static_cast<ssize_t>(request) || !read_all(sv[0], rep.data(), reply)) {
      state.SkipWithError("socket");
      break;
    }
  }
  ::close(sv[0]);  // the echo process sees the end and exits
  int status = 0;
  while (::waitpid(echo, &status, 0) < 0 && errno == EINTR) {
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawSocketRoundTrip)->Arg(16)->Arg(4096)->UseRealTime();

}  // namespace
