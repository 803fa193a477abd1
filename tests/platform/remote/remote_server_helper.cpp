// A small local server for the cross-process call tests: serves RemoteThing
// on its main thread's message loop until a client calls Shutdown.
// Started by COM with "-Embedding" (exit code 5 without it). Ends with its
// parent (the test) so that a failed test leaves no server behind.
// "--manual-clock": the platform clock stands still until a client calls
// AdvanceClock.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/com/comobj.h"
#include "platform/remote/msgloop.h"
#include "platform/remote/remote.h"
#include "platform/sync/clock.h"
#include "platform/sync/threads.h"
#include "platform/text/utf.h"
#include "remote_test_itf.h"

namespace {

// Set in main before the loop starts. Record compares the calling thread against it, and Add posts
// to it.
DWORD g_main_tid = 0;
// --switch: every Add posts the main thread a message, so that its loop
// moves on to its other kind of wait.
bool g_switch = false;
// Incremented by the objects-released callback that main installs, and read back by Counts.
std::atomic<int> g_zero_drops{0};
// Stays true while a Record call runs, so a second Record entering before the first returns is
// caught by exchange.
std::atomic<bool> g_busy{false};
// Holds the last seq Record saw for each client. A client not yet in the map must send 0 first.
std::map<LONG, LONG> g_last_seq;
std::vector<int> g_spent;  // descriptors taken by Descriptors(1)
// Descriptors(1) saves the descriptor limit here, and Descriptors(0) puts it back.
rlimit g_limit{};

class RemoteChild final : public zq::Object<RemoteChild, IRemoteChildEx> {
 public:
  HRESULT Twice(LONG a, LONG* result) override {
    *result = 2 * a;
    return S_OK;
  }
  std::u16string name;
  HRESULT get_Name(BSTR* value) override {
    *value = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    return S_OK;
  }
  // The name's UTF-16 length is added. For example, the name "Line1,#Z" has length 8, so Add(1)
  // gives 9.
  HRESULT Add(LONG a, LONG* sum) override {
    *sum = a + static_cast<LONG>(name.size());
    return S_OK;
  }
};

class RemoteThing final : public zq::Object<RemoteThing, IRemoteThing, zq::SupportErrorInfoImpl<IRemoteThing>> {
 public:
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    if (g_switch) PostThreadMessageW(g_main_tid, WM_USER, 0, 0);
    return S_OK;
  }
  // The result is the byte length: "ab" gives 4. The copy is made byte for byte, and a null text
  // gives a null copy.
  HRESULT Echo(BSTR text, LONG* bytes, BSTR* copy) override {
    *bytes = static_cast<LONG>(SysStringByteLen(text));
    *copy = text ? SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text)) : nullptr;
    return S_OK;
  }
  HRESULT Kinds(SHORT s, BYTE b, VARIANT_BOOL f, DOUBLE d, FLOAT x, DATE when, INT i, BSTR* text) override {
    char buf[256];
    // %.17g and %.9g print enough digits to reproduce the double and float values exactly. The
    // float is widened for the variadic call.
    std::snprintf(buf, sizeof buf, "%d %u %d %.17g %.9g %.17g %d", s, b, f, d, static_cast<double>(x), when, i);
    *text = SysAllocString(zq::utf8_to_utf16(buf).c_str());
    return S_OK;
  }
  HRESULT Scale(DOUBLE factor, DOUBLE* value, BSTR* text) override {
    *value *= factor;
    std::u16string t = u"[" + std::u16string(*text ? *text : u"") + u"]";
    SysFreeString(*text);
    *text = SysAllocString(t.c_str());
    return S_OK;
  }
  HRESULT EchoVariant(VARIANT in, VARIANT* out) override { return VariantCopy(out, &in); }
  HRESULT Range(LONG count, SAFEARRAY** values) override {
    // A negative count is rejected. Otherwise the result is a 1-based vector of k² for k =
    // 0..count-1; Range(3) gives [0, 1, 4].
    if (count < 0) return E_INVALIDARG;
    *values = SafeArrayCreateVector(VT_I4, 1, static_cast<ULONG>(count));
    for (LONG k = 0; k < count; ++k) {
      // The square is taken in unsigned 32 bits, so 46341² and above wrap around instead of
      // overflowing a signed value.
      LONG idx = k + 1, v = static_cast<LONG>(static_cast<uint32_t>(k) * static_cast<uint32_t>(k));  // wraps past 46340
      SafeArrayPutElement(*values, &idx, &v);
    }
    return S_OK;
  }
  HRESULT Fail(LONG code) override {
    std::u16string text = u"Wert ungültig: " + zq::utf8_to_utf16(std::to_string(code));
    // The call always fails with E_INVALIDARG. Its error object carries the code in its text,
    // which zq-call prints as "Wert ungültig: 7".
    return zq::report_error(E_INVALIDARG, IRemoteThing::iid, u"RemoteThing", text.c_str());
  }
  HRESULT Child(BSTR name, IRemoteChild** child) override {
    RemoteChild* c = nullptr;
    HRESULT hr = zq::create_instance<RemoteChild>(nullptr, IRemoteChild::iid, reinterpret_cast<void**>(&c));
    // On failure the HRESULT is passed through and *child is not written.
    if (FAILED(hr)) return hr;
    // A null name becomes an empty one. The name is set after creation, so Add and get_Name read
    // it.
    c->name = name ? name : u"";
    *child = c;
    return S_OK;
  }
  HRESULT Fill(BYTE* buffer, LONG size) override {
    // A null buffer writes nothing. Otherwise size bytes are set to 7.
    if (buffer) std::memset(buffer, 7, static_cast<size_t>(size));
    return S_OK;
  }
  HRESULT ChildName(IRemoteChild* child, BSTR* name) override {
    if (!child) return E_POINTER;
    return child->get_Name(name);
  }
  // Checks three rules: the call runs on the main thread, no two calls overlap, and each client's
  // seq rises by exactly one.
  HRESULT Record(LONG client, LONG seq) override {
    // Calls run on the main thread, one at a time, in each client's order.
    if (GetCurrentThreadId() != g_main_tid)
      return zq::report_error(E_FAIL, IRemoteThing::iid, u"RemoteThing", u"wrong thread");
    // exchange returns the previous flag, so true means another Record has not yet returned.
    if (g_busy.exchange(true)) return zq::report_error(E_FAIL, IRemoteThing::iid, u"RemoteThing", u"calls overlap");
    HRESULT hr = S_OK;
    auto it = g_last_seq.find(client);
    // A missing client counts as -1. For example, after seq 4 only 5 is accepted, and a new client
    // must start at 0.
    if ((it == g_last_seq.end() ? -1 : it->second) + 1 != seq)
      hr = zq::report_error(E_FAIL, IRemoteThing::iid, u"RemoteThing", u"out of order");
    // The seq is stored even when it is out of order, so later calls are judged against the latest
    // one.
    g_last_seq[client] = seq;
    ::usleep(200);
    g_busy = false;
    return hr;
  }
  HRESULT Wait(LONG ms) override {
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    return S_OK;
  }
  HRESULT Counts(LONG* objects, LONG* zero_drops, LONG* pid) override {
    *objects = static_cast<LONG>(zq::remote::object_count());
    *zero_drops = g_zero_drops.load();
    *pid = static_cast<LONG>(getpid());
    return S_OK;
  }
  HRESULT Length(BSTR text, LONG* bytes) override {
    *bytes = static_cast<LONG>(SysStringByteLen(text));
    return S_OK;
  }
  HRESULT Unsigned(USHORT a, ULONG b, USHORT* low, ULONG* total) override {
    *low = static_cast<USHORT>(a + 1);
    *total = a + b;
    return S_OK;
  }
  HRESULT Shutdown() override {
    // Posts WM_QUIT to the calling thread, which ends whichever loop main runs. The server's exit
    // code becomes 0.
    PostQuitMessage(0);
    return S_OK;
  }
  // A method whose result is the code it is given (a positive one is a Win32
  // code), with an error object whose text names it.
  HRESULT Result(LONG code, LONG* echo) override {
    *echo = code;
    std::u16string text = u"Ergebnis " + zq::utf8_to_utf16(std::to_string(code));
    // The code is reported as the call's result. For example, 0 comes back as success, and 112
    // comes back as result 0x70 with the text "Ergebnis 112".
    return zq::report_error(code, IRemoteThing::iid, u"RemoteThing", text.c_str());
  }
  // A false return from clock_advance becomes E_UNEXPECTED.
  HRESULT AdvanceClock(LONG ms) override { return zq::clock_advance(static_cast<uint64_t>(ms)) ? S_OK : E_UNEXPECTED; }
  HRESULT Counters(LONG* unread, LONG* unread_peak, LONG* io_rounds, LONG* accept_failures) override {
    const zq::remote::ServerCounters c = zq::remote::server_counters();
    *unread = static_cast<LONG>(c.unread_reply_bytes);
    *unread_peak = static_cast<LONG>(c.unread_reply_peak);
    *io_rounds = static_cast<LONG>(c.io_rounds);
    *accept_failures = static_cast<LONG>(c.accept_failures);
    return S_OK;
  }
  HRESULT SetReplyBounds(LONG client_hold, LONG client_close, LONG total_hold, LONG total_close) override {
    // Each LONG is converted to size_t unchanged in meaning only when it is non-negative.
    zq::remote::set_reply_bounds({static_cast<size_t>(client_hold), static_cast<size_t>(client_close),
                                  static_cast<size_t>(total_hold), static_cast<size_t>(total_close)});
    return S_OK;
  }
  // 1: no descriptor is left to open (the limit is lowered to the highest one
  // open and the free numbers below it are taken); 0: all is as before.
  HRESULT Descriptors(LONG exhaust) override {
    // Any non-zero exhaust takes the exhausting branch; 0 closes the held descriptors and restores
    // the saved limit.
    if (!exhaust) {
      for (int fd : g_spent) ::close(fd);
      g_spent.clear();
      return ::setrlimit(RLIMIT_NOFILE, &g_limit) == 0 ? S_OK : E_FAIL;
    }
    // The limit is saved first so that Descriptors(0) can restore it.
    if (::getrlimit(RLIMIT_NOFILE, &g_limit) != 0) return E_FAIL;
    int highest = 0;
    // Finds the highest descriptor number open, which includes the one the iterator itself holds.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit low = g_limit;
    // The limit is the highest open number plus one. For example, with 0..9 open the limit is 10,
    // so existing descriptors stay valid while no new number above them can be opened.
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return E_FAIL;
    // Opens /dev/null until an open fails, taking every free number below the limit. Each
    // descriptor is kept in g_spent so that Descriptors(0) can close it.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) g_spent.push_back(fd);
    // Success only if the loop stopped because the limit was reached, not because of some other
    // error.
    return errno == EMFILE ? S_OK : E_FAIL;
  }
  HRESULT SumArray(SAFEARRAY* values, DOUBLE* sum) override {
    *sum = 0;
    // A null array sums to 0.
    if (!values) return S_OK;
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(values, &vt);
    // With ub at -1, the loop runs zero times if the bound queries fail.
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(values, 1, &lb);
    SafeArrayGetUBound(values, 1, &ub);
    for (LONG k = lb; k <= ub; ++k) {
      if (vt == VT_R8) {
        double d = 0;
        SafeArrayGetElement(values, &k, &d);
        *sum += d;
      } else if (vt == VT_VARIANT) {
        VARIANT v, d;
        VariantInit(&v);
        VariantInit(&d);
        SafeArrayGetElement(values, &k, &v);
        // A variant element that cannot convert to a double is skipped, not reported.
        if (SUCCEEDED(VariantChangeType(&d, &v, 0, VT_R8))) *sum += d.dblVal;
        VariantClear(&v);
      } else {
        // Any element type other than double or VARIANT rejects the whole array.
        return E_INVALIDARG;
      }
    }
    return S_OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  bool embedding = false, msgwait = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-Embedding") == 0) embedding = true;
    if (std::strcmp(argv[i], "--msgwait") == 0) msgwait = true;
    if (std::strcmp(argv[i], "--switch") == 0) g_switch = true;
    if (std::strcmp(argv[i], "--manual-clock") == 0) zq::clock_set_manual();
  }
  if (!embedding) return 5;
  CoInitialize(nullptr);
  g_main_tid = GetCurrentThreadId();
  // Counts every call of the released callback; Counts reports the total as zero_drops.
  zq::remote::set_objects_released_callback([](void*) { g_zero_drops++; }, nullptr);
  IUnknown* factory = nullptr;
  zq::get_class_factory<RemoteThing>(IID_IUnknown, reinterpret_cast<void**>(&factory));
  DWORD cookie = 0;
  // REGCLS_MULTIPLEUSE lets every client's creation request be served by this one registered
  // factory and process.
  HRESULT hr = CoRegisterClassObject(CLSID_RemoteThing, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) {
    std::fprintf(stderr, "server helper: CoRegisterClassObject failed: 0x%08X\n", static_cast<unsigned>(hr));
    // Exit code 2 marks a failed registration, apart from the 5 for a missing -Embedding.
    return 2;
  }
  MSG msg{};
  if (g_switch) {
    // One message by GetMessage, the next by MsgWaitForMultipleObjects and
    // PeekMessage, and so on.
    for (bool quit = false; !quit;) {
      // A result of 0 (quit) or -1 (error) ends the loop.
      quit = GetMessageW(&msg, nullptr, 0, 0) <= 0;
      if (quit) break;
      // Blocks until more input arrives; with --switch, each Add posts a message that wakes it.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
      while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) quit = msg.message == WM_QUIT;
    }
  } else if (msgwait) {
    // A loop that waits in MsgWaitForMultipleObjects and drains with PeekMessage.
    for (bool quit = false; !quit;) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
      while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) quit = msg.message == WM_QUIT;
    }
  } else {
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Revoked before the factory's reference is released, so no new creation request can reach a
  // released factory.
  CoRevokeClassObject(cookie);
  factory->Release();
  CoUninitialize();
  // In the GetMessage paths, msg holds the WM_QUIT that ended the loop, and Shutdown posts it with
  // 0.
  return static_cast<int>(msg.wParam);
}
