// Cross-process calls against a helper local server started on demand
// through the registry store's LocalServer32.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/comobj.h"
#include "platform/com/comreg.h"
#include "platform/remote/remote.h"
#include "platform/remote/remote_wire.h"
#include "platform/system/registry.h"
#include "remote_test_itf.h"
#include "tests/testlib/zqtest.h"

extern char** environ;

namespace {

using zq::ComPtr;

const zq::ClassRegistration kReg{CLSID_RemoteThing, "RemoteThing Class", "Zoltra.RemoteThing.1", "Zoltra.RemoteThing",
                                 nullptr};

// The helper's path in the system's form ("Z:\" + the Linux path with "\").
std::string system_form(const std::string& linux_path) {
  std::string s = "Z:" + linux_path;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The servers a test before started in this process run on (they end with
// it) and would answer this test's calls in place of the server it starts:
// every such child is stopped first.
void stop_left_servers() {
  const pid_t me = ::getpid();
  // The kernel keeps the first 15 characters of a program's name.
  const std::string server =
      std::filesystem::path(zqtest::helper_path("remote_server_helper")).filename().string().substr(0, 15);
  std::vector<pid_t> left;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    // "pid (name) state ppid ...".
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == me && line.compare(open + 1, close - open - 1, server) == 0) {
      left.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

class RemoteCall : public ::testing::Test {
 protected:
  void SetUp() override {
    stop_left_servers();
    CoInitialize(nullptr);
    // Quoted program path in the system's form, with an argument of its own.
    std::string command = "\"" + system_form(zqtest::helper_path("remote_server_helper")) + "\" --tag";
    ASSERT_EQ(zq::register_local_class(kReg, command.c_str()), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  ComPtr<IRemoteThing> create() {
    ComPtr<IRemoteThing> t;
    EXPECT_EQ(CoCreateInstance(CLSID_RemoteThing, nullptr, CLSCTX_LOCAL_SERVER, IRemoteThing::iid, t.put_void()), S_OK);
    return t;
  }
  static void counts(IRemoteThing* t, LONG& objects, LONG& drops, LONG& pid) {
    ASSERT_EQ(t->Counts(&objects, &drops, &pid), S_OK);
  }
  // Until the server reports n objects (false when a call fails).
  static bool wait_objects(IRemoteThing* t, LONG n) {
    HRESULT hr = S_OK;
    LONG objects = -1, drops = 0, pid = 0;
    const bool ended = zqtest::eventually([&] {
      hr = t->Counts(&objects, &drops, &pid);
      return FAILED(hr) || objects == n;
    });
    return ended && SUCCEEDED(hr);
  }
};

BSTR bytes_bstr(const char* p, UINT n) { return SysAllocStringByteLen(p, n); }

TEST_F(RemoteCall, EveryRemotableKindCrossesTheBoundary) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);

  LONG sum = 0;
  EXPECT_EQ(t->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);

  // Binary BSTR: embedded zeros and an odd byte length survive.
  const char raw[] = {'a', 0, 'b', 0, 0, 'c', 0};
  BSTR in = bytes_bstr(raw, 7);
  LONG bytes = 0;
  BSTR copy = nullptr;
  EXPECT_EQ(t->Echo(in, &bytes, &copy), S_OK);
  EXPECT_EQ(bytes, 7);
  ASSERT_EQ(SysStringByteLen(copy), 7u);
  EXPECT_EQ(std::memcmp(copy, raw, 7), 0);
  SysFreeString(copy);
  SysFreeString(in);
  // A null BSTR stays null.
  EXPECT_EQ(t->Echo(nullptr, &bytes, &copy), S_OK);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(copy, nullptr);

  BSTR text = nullptr;
  EXPECT_EQ(t->Kinds(-3, 250, VARIANT_TRUE, 0.1, 1.5f, 45000.25, -7, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"-3 250 -1 0.10000000000000001 1.5 45000.25 -7");
  SysFreeString(text);

  USHORT low = 0;
  ULONG utotal = 0;
  EXPECT_EQ(t->Unsigned(65534, 4000000000u, &low, &utotal), S_OK);
  EXPECT_EQ(low, 65535);
  EXPECT_EQ(utotal, 4000065534u);

  // In-out parameters come back changed; the old BSTR is replaced.
  DOUBLE value = 2.5;
  BSTR io = SysAllocString(u"x");
  EXPECT_EQ(t->Scale(4, &value, &io), S_OK);
  EXPECT_EQ(value, 10.0);
  EXPECT_EQ(std::u16string(io), u"[x]");
  SysFreeString(io);

  // VARIANTs of several types, an array among them.
  VARIANT v, out;
  VariantInit(&v);
  VariantInit(&out);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"äöü");
  EXPECT_EQ(t->EchoVariant(v, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(out.bstrVal), u"äöü");
  VariantClear(&v);
  VariantClear(&out);
  v.vt = VT_R8;
  v.dblVal = -1.25;
  EXPECT_EQ(t->EchoVariant(v, &out), S_OK);
  EXPECT_EQ(out.vt, VT_R8);
  EXPECT_EQ(out.dblVal, -1.25);
  VariantClear(&out);
  SAFEARRAYBOUND b[2] = {{2, 0}, {3, 1}};
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = SafeArrayCreate(VT_VARIANT, 2, b);
  LONG idx[2] = {1, 3};
  VARIANT e;
  VariantInit(&e);
  e.vt = VT_BSTR;
  e.bstrVal = SysAllocString(u"cell");
  SafeArrayPutElement(v.parray, idx, &e);
  VariantClear(&e);
  EXPECT_EQ(t->EchoVariant(v, &out), S_OK);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(SafeArrayGetDim(out.parray), 2u);
  LONG ub = 0;
  SafeArrayGetUBound(out.parray, 2, &ub);
  EXPECT_EQ(ub, 3);
  VariantInit(&e);
  ASSERT_EQ(SafeArrayGetElement(out.parray, idx, &e), S_OK);
  EXPECT_EQ(e.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(e.bstrVal), u"cell");
  VariantClear(&e);
  VariantClear(&v);
  VariantClear(&out);

  SAFEARRAY* range = nullptr;
  EXPECT_EQ(t->Range(5, &range), S_OK);
  ASSERT_NE(range, nullptr);
  LONG lb = 0;
  SafeArrayGetLBound(range, 1, &lb);
  SafeArrayGetUBound(range, 1, &ub);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 5);
  LONG k = 5, sq = 0;
  SafeArrayGetElement(range, &k, &sq);
  EXPECT_EQ(sq, 16);
  DOUBLE total = 0;
  SAFEARRAY* dbl = SafeArrayCreateVector(VT_R8, 0, 3);
  for (LONG i = 0; i < 3; ++i) {
    double d = i + 0.5;
    SafeArrayPutElement(dbl, &i, &d);
  }
  EXPECT_EQ(t->SumArray(dbl, &total), S_OK);
  EXPECT_EQ(total, 4.5);
  SafeArrayDestroy(dbl);
  SafeArrayDestroy(range);

  // Only the user may enter the socket folder.
  struct stat st {};
  ASSERT_EQ(stat(std::getenv("ZQ_IPC_PREFIX"), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(RemoteCall, ReturnedInterfacesAreProxiesWithIdentity) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  LONG objects = 0, drops = 0, pid = 0;
  counts(t.get(), objects, drops, pid);
  EXPECT_EQ(objects, 1);
  EXPECT_NE(pid, getpid());

  ComPtr<IRemoteChild> child;
  BSTR name = SysAllocString(u"Line1");
  ASSERT_EQ(t->Child(name, child.put()), S_OK);
  SysFreeString(name);
  ASSERT_TRUE(child);
  BSTR got = nullptr;
  EXPECT_EQ(child->get_Name(&got), S_OK);
  EXPECT_EQ(std::u16string(got), u"Line1");
  SysFreeString(got);
  LONG sum = 0;
  EXPECT_EQ(child->Add(10, &sum), S_OK);
  EXPECT_EQ(sum, 15);
  counts(t.get(), objects, drops, pid);
  EXPECT_EQ(objects, 2);

  // The derived interface's proxy has the base's members too.
  ComPtr<IRemoteChildEx> ex;
  ASSERT_EQ(child->QueryInterface(IRemoteChildEx::iid, ex.put_void()), S_OK);
  EXPECT_EQ(ex->Twice(21, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(ex->Add(1, &sum), S_OK);
  EXPECT_EQ(sum, 6);
  ex.reset();

  // The proxy passed back reaches the server's own object.
  EXPECT_EQ(t->ChildName(child.get(), &got), S_OK);
  EXPECT_EQ(std::u16string(got), u"Line1");
  SysFreeString(got);

  // Identity: IUnknown is one pointer whichever interface it is asked from.
  ComPtr<IUnknown> u1, u2;
  ASSERT_EQ(t->QueryInterface(IID_IUnknown, u1.put_void()), S_OK);
  ComPtr<IDispatch> d;
  ASSERT_EQ(t->QueryInterface(IID_IDispatch, d.put_void()), S_OK);
  ASSERT_EQ(d->QueryInterface(IID_IUnknown, u2.put_void()), S_OK);
  EXPECT_EQ(u1.get(), u2.get());
  ComPtr<IRemoteChild> not_there;
  EXPECT_EQ(t->QueryInterface(IRemoteChild::iid, not_there.put_void()), E_NOINTERFACE);

  // AddRef/Release count locally; the remote reference goes with the last.
  child->AddRef();
  child->Release();
  child.reset();
  counts(t.get(), objects, drops, pid);
  EXPECT_EQ(objects, 1);

  // IDispatch by name, through the forwarded GetIDsOfNames and Invoke.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"add")};
  DISPID id = 0;
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 1033, &id), S_OK);
  EXPECT_EQ(id, 1);
  VARIANT args[2], result;
  VariantInit(&result);
  args[1].vt = VT_I4;
  args[1].lVal = 5;
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(u"6");  // converted by the server's Invoke
  DISPPARAMS dp{args, nullptr, 2, 0};
  EXPECT_EQ(d->Invoke(id, IID_NULL, 1033, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 11);
  VariantClear(&args[0]);
  // A by-reference argument receives the out value.
  LPOLESTR sname[] = {const_cast<LPOLESTR>(u"Scale")};
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, sname, 1, 1033, &id), S_OK);
  DOUBLE dv = 3;
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"t");
  VARIANT a3[3];
  a3[2].vt = VT_R8;
  a3[2].dblVal = 2;
  a3[1].vt = VT_BYREF | VT_R8;
  a3[1].pdblVal = &dv;
  a3[0].vt = VT_BYREF | VT_VARIANT;
  a3[0].pvarVal = &text;
  DISPPARAMS dp3{a3, nullptr, 3, 0};
  EXPECT_EQ(d->Invoke(id, IID_NULL, 1033, DISPATCH_METHOD, &dp3, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(dv, 6.0);
  EXPECT_EQ(text.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(text.bstrVal), u"[t]");
  VariantClear(&text);

  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(t->QueryInterface(IID_ISupportErrorInfo, sei.put_void()), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IRemoteThing::iid), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IRemoteChild::iid), S_FALSE);
}

TEST_F(RemoteCall, ErrorObjectTravelsWithTheReply) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Fail(7), E_INVALIDARG);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  BSTR desc = nullptr, src = nullptr;
  info->GetDescription(&desc);
  info->GetSource(&src);
  EXPECT_EQ(std::u16string(desc), u"Wert ungültig: 7");
  EXPECT_EQ(std::u16string(src), u"RemoteThing");
  SysFreeString(desc);
  SysFreeString(src);
  GUID g{};
  info->GetGUID(&g);
  EXPECT_EQ(g, IRemoteThing::iid);
  // A later successful call leaves no stale error object for the next failure.
  LONG sum = 0;
  EXPECT_EQ(t->Add(1, 1, &sum), S_OK);

  // Through Invoke: DISP_E_EXCEPTION with the texts.
  ComPtr<IDispatch> d;
  ASSERT_EQ(t->QueryInterface(IID_IDispatch, d.put_void()), S_OK);
  VARIANT arg;
  arg.vt = VT_I4;
  arg.lVal = 9;
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  EXCEPINFO ex{};
  EXPECT_EQ(d->Invoke(7, IID_NULL, 1033, DISPATCH_METHOD, &dp, nullptr, &ex, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, E_INVALIDARG);
  EXPECT_EQ(std::u16string(ex.bstrDescription), u"Wert ungültig: 9");
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrHelpFile);
}

class LocalChild final : public zq::Object<LocalChild, IRemoteChild> {
 public:
  HRESULT get_Name(BSTR* v) override {
    *v = SysAllocString(u"local");
    return S_OK;
  }
  HRESULT Add(LONG a, LONG* s) override {
    *s = a;
    return S_OK;
  }
};

TEST_F(RemoteCall, UnremotableCallsAreRefusedClearly) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  BYTE buf[4] = {};
  EXPECT_EQ(t->Fill(buf, 4), E_NOTIMPL);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  EXPECT_EQ(buf[0], 0);

  // An object of this process cannot be handed to the server (no calls back).
  ComPtr<IRemoteChild> local;
  ASSERT_EQ(zq::create_instance<LocalChild>(nullptr, IRemoteChild::iid, local.put_void()), S_OK);
  BSTR name = nullptr;
  EXPECT_EQ(t->ChildName(local.get(), &name), E_NOTIMPL);
  EXPECT_EQ(name, nullptr);
  LONG sum = 0;
  EXPECT_EQ(t->Add(1, 2, &sum), S_OK);  // the connection is unharmed
}

// Starts a program; its standard output into a pipe (out_fd), its standard
// error into a file (err_file).
pid_t spawn(const std::string& path, std::vector<std::string> args, int* out_fd = nullptr,
            const std::string& err_file = {}) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int p[2] = {-1, -1};
  if (out_fd) {
    EXPECT_EQ(pipe(p), 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
  }
  if (!err_file.empty()) posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  if (out_fd) {
    close(p[1]);
    *out_fd = p[0];
  }
  return pid;
}

// The child's exit status (waits at most a minute; -1 while it still runs).
int wait_exit(pid_t pid) { return zqtest::wait_exit(pid, 60000); }

TEST_F(RemoteCall, CallsRunOnTheApartmentThreadInOrder) {
  // This server waits in MsgWaitForMultipleObjects and PeekMessage.
  std::string command = zqtest::helper_path("remote_server_helper") + " --msgwait";
  ASSERT_EQ(zq::register_local_class(kReg, command.c_str()), S_OK);
  ComPtr<IRemoteThing> t = create();  // starts the server (it ends with this process)
  ASSERT_TRUE(t);
  std::string client = zqtest::helper_path("remote_client_helper");
  pid_t a = spawn(client, {"record", "1", "300"});
  pid_t b = spawn(client, {"record", "2", "300"});
  // This process's own calls go on meanwhile.
  for (LONG seq = 0; seq < 300; ++seq) ASSERT_EQ(t->Record(3, seq), S_OK) << seq;
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
}

TEST_F(RemoteCall, CallsAreServedAsTheApartmentMovesBetweenItsWaits) {
  // This server waits for one message in GetMessage, for the next in
  // MsgWaitForMultipleObjects, and so on; each Add posts it one.
  std::string command = zqtest::helper_path("remote_server_helper") + " --switch";
  ASSERT_EQ(zq::register_local_class(kReg, command.c_str()), S_OK);
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  LONG objects = 0, drops = 0, pid = 0;
  counts(t.get(), objects, drops, pid);
  // A call nobody reads would wait for the call timeout: the server goes
  // first, and the call fails.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    if (!zqtest::eventually([&] { return finished.load(); }, 60000)) ::kill(pid, SIGKILL);
  });
  for (LONG i = 0; i < 40; ++i) {
    LONG sum = 0;
    const HRESULT hr = t->Add(i, 1, &sum);
    EXPECT_EQ(hr, S_OK) << i;
    EXPECT_EQ(sum, i + 1);
    if (hr != S_OK) break;
  }
  finished = true;
  watchdog.join();
}

TEST_F(RemoteCall, ADeadClientReleasesItsReferences) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  int out = -1;
  pid_t holder = spawn(zqtest::helper_path("remote_client_helper"), {"hold"}, &out);
  char line[16] = {};
  ASSERT_GT(read(out, line, sizeof line - 1), 0);
  EXPECT_STREQ(line, "held\n");
  close(out);
  wait_exit(holder);  // it ended without releasing its two objects
  EXPECT_TRUE(wait_objects(t.get(), 1));

  // The count dropping to zero is announced: release ours, then look.
  LONG objects = 0, drops = 0, pid = 0;
  counts(t.get(), objects, drops, pid);
  EXPECT_EQ(drops, 0);
  t.reset();
  ComPtr<IRemoteThing> again = create();
  ASSERT_TRUE(again);
  counts(again.get(), objects, drops, pid);
  EXPECT_EQ(objects, 1);
  EXPECT_EQ(drops, 1);
}

TEST_F(RemoteCall, ThreadsOfOneClientShareItsConnection) {
  // The waiting callers take turns reading the connection and hand each
  // other's replies on: every thread gets its own reply, small ones and
  // ones larger than the receive buffer, in parts, among the others'.
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  IRemoteThing* shared = t.get();
  const size_t sizes[] = {0, 1, 100, 70000, 300000, 2};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      CoInitialize(nullptr);
      for (int round = 0; round < 20; ++round) {
        for (size_t size : sizes) {
          std::string text(size, static_cast<char>('a' + (k * 7 + round) % 26));
          BSTR in = bytes_bstr(text.data(), static_cast<UINT>(text.size()));
          LONG bytes = -1;
          BSTR copy = nullptr;
          HRESULT hr = shared->Echo(in, &bytes, &copy);
          if (hr != S_OK || bytes != static_cast<LONG>(size) || SysStringByteLen(copy) != size ||
              std::memcmp(copy, text.data(), size) != 0)
            ++wrong;
          SysFreeString(in);
          SysFreeString(copy);
        }
      }
      CoUninitialize();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  LONG sum = 0;
  EXPECT_EQ(t->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
}

TEST_F(RemoteCall, ServerKilledDuringACallGivesDisconnected) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  LONG objects = 0, drops = 0, pid = 0;
  counts(t.get(), objects, drops, pid);
  std::thread killer([pid] {
    // The call is under way once the server sleeps in it.
    EXPECT_TRUE(zqtest::eventually([&] { return zqtest::asleep_in(pid) == zqtest::Asleep::sleep; }));
    kill(pid, SIGKILL);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t->Wait(120000), RPC_E_DISCONNECTED);
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  LONG sum = 0;
  EXPECT_EQ(t->Add(1, 2, &sum), RPC_E_DISCONNECTED);
  t.reset();  // releasing a proxy of a dead server is quiet

  // A new creation starts a new server over the stale socket.
  ComPtr<IRemoteThing> fresh = create();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
}

TEST_F(RemoteCall, ServerThatShutsDownIsStartedAgain) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Shutdown(), S_OK);
  // The server's loop ends; its connection closes and calls fail promptly.
  LONG sum = 0;
  HRESULT hr = S_OK;
  EXPECT_TRUE(zqtest::eventually([&] {
    hr = t->Add(1, 1, &sum);
    return hr != S_OK;
  }));
  EXPECT_EQ(hr, RPC_E_DISCONNECTED);
  ComPtr<IRemoteThing> fresh = create();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Add(2, 2, &sum), S_OK);
}

TEST_F(RemoteCall, StartFailuresAreReported) {
  // A program that exits before serving.
  static constexpr CLSID kQuitter = zq::guid("{3F6D2A10-8C4B-4D7E-A1F2-5B6C7D8E9F10}");
  zq::ClassRegistration quitter{kQuitter, "Quitter", nullptr, nullptr, nullptr};
  ASSERT_EQ(zq::register_local_class(quitter, "/bin/false"), S_OK);
  ComPtr<IUnknown> u;
  EXPECT_EQ(CoCreateInstance(kQuitter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, u.put_void()),
            CO_E_SERVER_EXEC_FAILURE);
  // The helper without its -Embedding switch would exit too; a class with no
  // registration at all is not registered.
  static constexpr CLSID kNone = zq::guid("{3F6D2A10-8C4B-4D7E-A1F2-5B6C7D8E9F11}");
  EXPECT_EQ(CoCreateInstance(kNone, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, u.put_void()), REGDB_E_CLASSNOTREG);
}

const std::string& thing_socket() {
  static const std::string path =
      std::string(std::getenv("ZQ_IPC_PREFIX")) + "com-{3F6D2A10-8C4B-4D7E-A1F2-5B6C7D8E9F01}.sock";
  return path;
}

// Raw requests on a connection of our own, beside a well-behaved client.
class RawClient {
 public:
  RawClient() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, thing_socket().c_str());
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Only a bound against a hang: a loaded machine can take many seconds
    // to serve a request of the largest size.
    timeval tv{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(fd); }
  void send_frame(const std::vector<uint8_t>& body, uint32_t claimed) {
    std::vector<uint8_t> f(4);
    std::memcpy(f.data(), &claimed, 4);
    f.insert(f.end(), body.begin(), body.end());
    ASSERT_EQ(send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }
  void send_frame(const std::vector<uint8_t>& body) { send_frame(body, static_cast<uint32_t>(body.size())); }
  // Sends all of it; false when the server closed the connection meanwhile.
  bool send_bytes(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }
  // The status of the next reply; 1 when the server closed the connection.
  // What the reply holds after its status is kept in `rest`.
  int32_t reply_status() {
    uint8_t hdr[4 + 5 + 4];
    size_t got = 0;
    rest.clear();
    while (got < sizeof hdr) {
      ssize_t n = recv(fd, hdr + got, sizeof hdr - got, 0);
      if (n <= 0) return 1;
      got += static_cast<size_t>(n);
    }
    uint32_t len = 0;
    std::memcpy(&len, hdr, 4);
    rest.resize(len - 9);
    got = 0;
    while (got < rest.size()) {
      ssize_t n = recv(fd, rest.data() + got, rest.size() - got, 0);
      if (n <= 0) return 1;
      got += static_cast<size_t>(n);
    }
    int32_t st = 0;
    std::memcpy(&st, hdr + 9, 4);
    return st;
  }
  // True once the server has closed the connection (not merely kept quiet).
  bool closed_now() {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  // Waits (at most the receive time-out) for the server to close it.
  bool wait_closed() {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  int fd = -1;
  std::vector<uint8_t> rest;
};

std::vector<uint8_t> header(uint8_t type, uint32_t id) {
  std::vector<uint8_t> b{type};
  b.resize(5);
  std::memcpy(b.data() + 1, &id, 4);
  return b;
}
template <class T>
void put(std::vector<uint8_t>& b, T v) {
  size_t at = b.size();
  b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}
void put_guid(std::vector<uint8_t>& b, const GUID& g) {
  put(b, g.Data1);
  put(b, g.Data2);
  put(b, g.Data3);
  b.insert(b.end(), g.Data4, g.Data4 + 8);
}

TEST_F(RemoteCall, MalformedAndTruncatedRequestsAreRefused) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  ComPtr<IRemoteChild> child;
  BSTR name = SysAllocString(u"mine");
  ASSERT_EQ(t->Child(name, child.put()), S_OK);
  SysFreeString(name);

  {
    RawClient raw;
    // A call on an object id this connection never received (ids 1 and 2 are
    // the other client's): refused, nothing of the other client is touched.
    for (uint64_t id : {1ull, 2ull, 77ull}) {
      auto b = header(3, 10);
      put(b, id);
      put_guid(b, IRemoteThing::iid);
      put<int32_t>(b, 1);  // Add
      put<uint8_t>(b, 0);
      put<uint8_t>(b, 3);
      put<int32_t>(b, 1);
      put<int32_t>(b, 2);
      raw.send_frame(b);
      EXPECT_EQ(raw.reply_status(), CO_E_OBJNOTCONNECTED);
    }
    // A release of someone else's object does nothing.
    auto rel = header(5, 0);
    put<uint64_t>(rel, 2);
    put<uint32_t>(rel, 100);
    raw.send_frame(rel);
    // Creation, then a call whose arguments are cut short.
    auto cr = header(1, 11);
    put_guid(cr, CLSID_RemoteThing);
    put_guid(cr, IRemoteThing::iid);
    raw.send_frame(cr);
    EXPECT_EQ(raw.reply_status(), S_OK);
    auto b = header(3, 12);
    put<uint64_t>(b, 1);  // this connection's first object
    put_guid(b, IRemoteThing::iid);
    put<int32_t>(b, 2);  // Echo(BSTR ...)
    put<uint8_t>(b, 0);
    put<uint8_t>(b, 3);
    put<uint8_t>(b, 1);
    put<uint32_t>(b, 1000000);  // a BSTR claiming more bytes than sent
    put<uint16_t>(b, 0x41);
    raw.send_frame(b);
    EXPECT_EQ(raw.reply_status(), RPC_E_INVALID_DATAPACKET);
    // An array claiming 2^32 elements.
    auto arr = header(3, 13);
    put<uint64_t>(arr, 1);
    put_guid(arr, IRemoteThing::iid);
    put<int32_t>(arr, 16);  // SumArray(SAFEARRAY)
    put<uint8_t>(arr, 0);
    put<uint8_t>(arr, 2);
    put<uint8_t>(arr, 1);
    put<uint16_t>(arr, VT_R8);
    put<uint8_t>(arr, 1);
    put<uint32_t>(arr, 0xFFFFFFFFu);
    put<int32_t>(arr, 0);
    raw.send_frame(arr);
    EXPECT_EQ(raw.reply_status(), RPC_E_INVALID_DATAPACKET);
    // Arrays nested a thousand deep inside a VARIANT.
    auto deep = header(3, 15);
    put<uint64_t>(deep, 1);
    put_guid(deep, IRemoteThing::iid);
    put<int32_t>(deep, 5);  // EchoVariant(VARIANT, out VARIANT)
    put<uint8_t>(deep, 0);
    put<uint8_t>(deep, 2);
    for (int level = 0; level < 1000; ++level) {
      put<uint16_t>(deep, VT_ARRAY | VT_VARIANT);
      put<uint8_t>(deep, 1);
      put<uint16_t>(deep, VT_VARIANT);
      put<uint8_t>(deep, 1);
      put<uint32_t>(deep, 1);
      put<int32_t>(deep, 0);
    }
    put<uint16_t>(deep, VT_EMPTY);
    raw.send_frame(deep);
    EXPECT_EQ(raw.reply_status(), RPC_E_INVALID_DATAPACKET);
    // Unknown message type.
    raw.send_frame(header(99, 14));
    EXPECT_EQ(raw.reply_status(), RPC_E_INVALID_DATAPACKET);
    // A header cut short ends this connection only.
    raw.send_frame({3, 1});
    EXPECT_EQ(raw.reply_status(), 1);
  }
  {
    RawClient raw;  // a frame longer than any request is refused
    raw.send_frame({1, 2, 3}, 0xFFFFFFF0u);
    EXPECT_EQ(raw.reply_status(), 1);
  }
  {
    RawClient raw;  // a request cut off by the client closing
    raw.send_frame({3, 0, 0}, 200);
  }
  // The well-behaved client's objects are intact, and the raw client's object
  // went when its connection closed.
  BSTR got = nullptr;
  EXPECT_EQ(child->get_Name(&got), S_OK);
  EXPECT_EQ(std::u16string(got), u"mine");
  SysFreeString(got);
  EXPECT_TRUE(wait_objects(t.get(), 2));
}

}  // namespace

namespace {

// The bound of a wait that includes the server building and queueing
// replies of megabytes: under the sanitizers on a loaded machine that alone
// has taken more than the usual ten seconds.
constexpr int kBigReplyMs = 60000;

// A call of Length(text) on object 1 of the connection, of exactly body_size
// bytes; Length's out value is the text's byte count.
constexpr size_t kLengthCallOverhead = 40;  // the request's bytes besides the text
std::vector<uint8_t> length_call(uint32_t call_id, size_t body_size) {
  auto b = header(3, call_id);
  put<uint64_t>(b, 1);
  put_guid(b, IRemoteThing::iid);
  put<int32_t>(b, 14);  // Length(BSTR, out LONG)
  put<uint8_t>(b, 0);
  put<uint8_t>(b, 2);
  put<uint8_t>(b, 1);
  put<uint32_t>(b, static_cast<uint32_t>(body_size - kLengthCallOverhead));
  EXPECT_EQ(b.size(), kLengthCallOverhead);
  b.resize(body_size, 'x');
  return b;
}

// Makes object 1 of a raw connection (a RemoteThing).
void create_on(RawClient& raw) {
  auto cr = header(1, 1);
  put_guid(cr, CLSID_RemoteThing);
  put_guid(cr, IRemoteThing::iid);
  raw.send_frame(cr);
  ASSERT_EQ(raw.reply_status(), S_OK);
}

}  // namespace

TEST_F(RemoteCall, RequestSizesAndTheirSumAreBounded) {
  using zq::remote::wire::kMaxBufferedRequests;
  using zq::remote::wire::kMaxRequestFrame;
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);

  // The largest request goes through; a client never sends a larger one,
  // and its connection (with everything it holds) stays.
  for (size_t extra : {0, 1}) {
    const std::string text(kMaxRequestFrame - kLengthCallOverhead + extra, 'x');
    BSTR b = SysAllocStringByteLen(text.data(), static_cast<UINT>(text.size()));
    LONG bytes = 0;
    EXPECT_EQ(t->Length(b, &bytes), extra ? RPC_E_CLIENT_CANTMARSHAL_DATA : S_OK);
    if (!extra) {
      EXPECT_EQ(size_t(bytes), text.size());
    }
    SysFreeString(b);
  }
  LONG sum = 0;
  EXPECT_EQ(t->Add(1, 2, &sum), S_OK);
  {
    RawClient raw;  // a frame announced larger than any request ends its connection at once
    const uint32_t len = kMaxRequestFrame + 1;
    ASSERT_TRUE(raw.send_bytes(reinterpret_cast<const uint8_t*>(&len), 4));
    EXPECT_TRUE(raw.wait_closed());
  }

  // Connections that hold requests being received: an older one (a) and
  // eight newer ones, each holding half of a request of the largest size.
  const size_t half = kMaxRequestFrame / 2;
  static_assert(kMaxBufferedRequests == 4 * size_t{kMaxRequestFrame});
  RawClient a;
  create_on(a);
  std::vector<std::unique_ptr<RawClient>> newer;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t k = 0; k < 8; ++k) {
    newer.push_back(std::make_unique<RawClient>());
    create_on(*newer.back());
    frames.push_back(length_call(10 + k, kMaxRequestFrame));
    const uint32_t len = kMaxRequestFrame;
    newer.back()->send_bytes(reinterpret_cast<const uint8_t*>(&len), 4);
    newer.back()->send_bytes(frames.back().data(), half);  // the last ones are closed while they send
  }
  // Seven halves fit; the eighth goes. The older connection's whole request
  // then takes the room of the two newest others.
  const std::vector<uint8_t> whole = length_call(2, kMaxRequestFrame);
  const uint32_t len = kMaxRequestFrame;
  ASSERT_TRUE(a.send_bytes(reinterpret_cast<const uint8_t*>(&len), 4));
  ASSERT_TRUE(a.send_bytes(whole.data(), whole.size()));
  ASSERT_EQ(a.reply_status(), S_OK);
  int32_t bytes = 0;
  ASSERT_EQ(a.rest.size(), 5u);  // no error object, then Length's value
  std::memcpy(&bytes, a.rest.data() + 1, 4);
  EXPECT_EQ(size_t(bytes), kMaxRequestFrame - kLengthCallOverhead);
  for (size_t k = 5; k < 8; ++k) EXPECT_TRUE(zqtest::eventually([&] { return newer[k]->closed_now(); })) << k;
  for (size_t k = 0; k < 5; ++k) EXPECT_FALSE(newer[k]->closed_now()) << k;
  // The oldest of them finishes its request and is served.
  ASSERT_TRUE(newer[0]->send_bytes(frames[0].data() + half, frames[0].size() - half));
  EXPECT_EQ(newer[0]->reply_status(), S_OK);
  EXPECT_EQ(t->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
}

TEST_F(RemoteCall, LinesAboutMalformedRequestsAreLimitedPerInterval) {
  using zq::remote::kRequestLogBurst;
  using zq::remote::kRequestLogIntervalMs;
  // A server of our own: its standard error in a file, its platform clock
  // moved only by AdvanceClock.
  const std::string err = zqtest::temp_dir() + "/server.err";
  const pid_t server =
      spawn(zqtest::helper_path("remote_server_helper"), {"-Embedding", "--manual-clock"}, nullptr, err);
  ASSERT_TRUE(zqtest::eventually([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, thing_socket().c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }));
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  LONG objects = 0, drops = 0, pid = 0;
  counts(t.get(), objects, drops, pid);
  ASSERT_EQ(pid, server);

  // Lines of the file: those about malformed requests, and the summaries.
  auto lines = [&](const char* what) {
    std::ifstream in(err);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
  };
  const int sent = 100;
  RawClient raw;
  for (int i = 0; i < sent; ++i) {
    raw.send_frame(header(99, uint32_t(i)));
    ASSERT_EQ(raw.reply_status(), RPC_E_INVALID_DATAPACKET);
  }
  EXPECT_EQ(lines("malformed request"), int(kRequestLogBurst));
  EXPECT_EQ(lines("left out"), 0);
  // The next interval begins with a line for the ones left out.
  ASSERT_EQ(t->AdvanceClock(LONG(kRequestLogIntervalMs)), S_OK);
  raw.send_frame(header(99, 1000));
  ASSERT_EQ(raw.reply_status(), RPC_E_INVALID_DATAPACKET);
  EXPECT_EQ(lines("malformed request"), int(kRequestLogBurst) + 1);
  const std::string summary = std::to_string(sent - int(kRequestLogBurst)) + " more lines about malformed";
  EXPECT_EQ(lines(summary.c_str()), 1);

  EXPECT_EQ(t->Shutdown(), S_OK);
  t.reset();
  EXPECT_EQ(wait_exit(server), 0);
}

namespace {

// A server of our own, started apart from the class registration (so that
// its standard error goes to err_file); true once its socket answers.
pid_t serve_alone(const std::string& err_file) {
  const pid_t server = spawn(zqtest::helper_path("remote_server_helper"), {"-Embedding"}, nullptr, err_file);
  EXPECT_TRUE(zqtest::eventually([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, thing_socket().c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }));
  return server;
}

// Lines of a file that contain `what`.
int lines_with(const std::string& file, const std::string& what) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
  return n;
}

struct Counters {
  LONG unread = 0, peak = 0, rounds = 0, accept_failures = 0;
};
Counters counters_of(IRemoteThing* t) {
  Counters c;
  EXPECT_EQ(t->Counters(&c.unread, &c.peak, &c.rounds, &c.accept_failures), S_OK);
  return c;
}
LONG objects_of(IRemoteThing* t) {
  LONG objects = 0, drops = 0, pid = 0;
  EXPECT_EQ(t->Counts(&objects, &drops, &pid), S_OK);
  return objects;
}

// Range(count) on object 1 of the connection: a reply of about 4 * count bytes.
std::vector<uint8_t> range_call(uint32_t call_id, int32_t count) {
  auto b = header(3, call_id);
  put<uint64_t>(b, 1);
  put_guid(b, IRemoteThing::iid);
  put<int32_t>(b, 6);  // Range(LONG, retval SAFEARRAY)
  put<uint8_t>(b, 0);
  put<uint8_t>(b, 2);
  put<int32_t>(b, count);
  return b;
}

// Child(name) on object 1: the server then holds one more object.
std::vector<uint8_t> child_call(uint32_t call_id) {
  auto b = header(3, call_id);
  put<uint64_t>(b, 1);
  put_guid(b, IRemoteThing::iid);
  put<int32_t>(b, 8);  // Child(BSTR, retval IRemoteChild)
  put<uint8_t>(b, 0);
  put<uint8_t>(b, 2);
  put<uint8_t>(b, 1);
  put<uint32_t>(b, 2);
  put<uint16_t>(b, 'c');
  return b;
}

// Frames one after the other, to be sent at once.
std::vector<uint8_t> framed(const std::vector<std::vector<uint8_t>>& bodies) {
  std::vector<uint8_t> all;
  for (const auto& b : bodies) {
    put<uint32_t>(all, static_cast<uint32_t>(b.size()));
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// True once the server has closed the connection, whether or not replies are
// left unread in it (nothing is read).
bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

}  // namespace

TEST_F(RemoteCall, AClientIsNotReadWhileItsRepliesWaitUnread) {
  const std::string err = zqtest::temp_dir() + "/server.err";
  const pid_t server = serve_alone(err);
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  const LONG low = 256 << 10, high = 64 << 20;
  struct Case {
    const char* bound;
    LONG client_hold, total_hold;
  };
  for (const Case& c : {Case{"its own", low, high}, Case{"all clients'", high, low}}) {
    SCOPED_TRACE(c.bound);
    ASSERT_EQ(t->SetReplyBounds(c.client_hold, high, c.total_hold, 2 * high), S_OK);
    RawClient raw;
    create_on(raw);
    const LONG objects = objects_of(t.get());

    // A reply of 8 MB, far more than the sockets take: past the bound.
    raw.send_frame(range_call(2, 2 << 20));
    ASSERT_TRUE(zqtest::eventually([&] { return counters_of(t.get()).unread > low; }, kBigReplyMs));
    // One more call: the I/O thread has looked at its connections since.
    objects_of(t.get());
    // The client's next request stays in its socket: this call, made after
    // it, runs, and the request does not (were it read with this call, it
    // would have run by the time the next call runs).
    raw.send_frame(child_call(3));
    EXPECT_EQ(objects_of(t.get()), objects);
    EXPECT_EQ(objects_of(t.get()), objects);
    // Once the client has taken its replies, its request runs.
    ASSERT_EQ(raw.reply_status(), S_OK);
    EXPECT_EQ(raw.rest.size(), 1u + 12 + 4 * size_t{2 << 20});  // no error object, the array's head, its values
    EXPECT_EQ(raw.reply_status(), S_OK);
    EXPECT_EQ(objects_of(t.get()), objects + 1);
    EXPECT_TRUE(zqtest::eventually([&] { return counters_of(t.get()).unread == 0; }));
  }
  EXPECT_LE(counters_of(t.get()).peak, high);
  EXPECT_EQ(lines_with(err, "closing it"), 0);

  EXPECT_EQ(t->Shutdown(), S_OK);
  t.reset();
  EXPECT_EQ(wait_exit(server), 0);
}

TEST_F(RemoteCall, AnApartmentWaitingForMessagesReadsItsClientsItself) {
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);
  LONG sum = 0;
  ASSERT_EQ(t->Add(1, 2, &sum), S_OK);
  // A client that comes and goes wakes both threads (its accept, its
  // close); once awake, each is quiet again.
  { RawClient passing; }
  ASSERT_EQ(t->Add(1, 2, &sum), S_OK);
  const LONG before = counters_of(t.get()).rounds;
  // The server's main thread waits in GetMessage between the calls: the
  // requests wake it, not its I/O thread as well.
  for (LONG i = 0; i < 50; ++i) ASSERT_EQ(t->Add(i, 1, &sum), S_OK);
  EXPECT_LT(counters_of(t.get()).rounds - before, 10);
}

TEST_F(RemoteCall, ClientsThatNeverReadAreClosedPastTheSecondBound) {
  const std::string err = zqtest::temp_dir() + "/server.err";
  const pid_t server = serve_alone(err);
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);

  // One client: many requests sent at once (and so read at once), whose
  // replies, 256 KiB each, it never reads.
  {
    const LONG hold = 256 << 10, close_at = 1 << 20;
    ASSERT_EQ(t->SetReplyBounds(hold, close_at, 64 << 20, 128 << 20), S_OK);
    RawClient raw;
    create_on(raw);
    std::vector<std::vector<uint8_t>> calls;
    for (uint32_t k = 0; k < 40; ++k) calls.push_back(range_call(10 + k, 64 << 10));
    const std::vector<uint8_t> all = framed(calls);
    ASSERT_TRUE(raw.send_bytes(all.data(), all.size()));
    EXPECT_TRUE(zqtest::eventually([&] { return hung_up(raw.fd); }, kBigReplyMs));
    // The other client is served; the unread replies
    // never passed the bound, and went with the connection.
    LONG sum = 0;
    EXPECT_EQ(t->Add(2, 3, &sum), S_OK);
    EXPECT_TRUE(zqtest::eventually([&] { return counters_of(t.get()).unread == 0; }));
    EXPECT_LE(counters_of(t.get()).peak, close_at);
    EXPECT_EQ(lines_with(err, "its client leaves more than 1048576 bytes of replies unread; closing it"), 1);
  }

  // Two clients that never read: together past the bound of all clients,
  // each under its own. The one holding the most goes, the other is served.
  {
    RawClient first, second;
    create_on(first);
    create_on(second);
    ASSERT_EQ(t->SetReplyBounds(64 << 20, 64 << 20, 64 << 20, 128 << 20), S_OK);
    first.send_frame(range_call(2, 4 << 20));  // 16 MB
    LONG unread = 0;
    ASSERT_TRUE(zqtest::eventually(
        [&] {
          unread = counters_of(t.get()).unread;
          return unread > (8 << 20);
        },
        kBigReplyMs));
    const LONG total_close = unread + (6 << 20);
    ASSERT_EQ(t->SetReplyBounds(64 << 20, 64 << 20, 64 << 20, total_close), S_OK);
    second.send_frame(range_call(2, 3 << 20));  // 12 MB: past the bound with the first one's
    EXPECT_TRUE(zqtest::eventually([&] { return hung_up(first.fd); }, kBigReplyMs));
    EXPECT_FALSE(hung_up(second.fd));
    ASSERT_EQ(second.reply_status(), S_OK);
    EXPECT_EQ(second.rest.size(), 1u + 12 + 4 * size_t{3 << 20});
    EXPECT_LE(counters_of(t.get()).peak, total_close);
    EXPECT_EQ(lines_with(err, "clients leave more than " + std::to_string(total_close) + " bytes of replies unread"),
              1);
  }
  LONG sum = 0;
  EXPECT_EQ(t->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);

  EXPECT_EQ(t->Shutdown(), S_OK);
  t.reset();
  EXPECT_EQ(wait_exit(server), 0);
}

TEST_F(RemoteCall, OutOfDescriptorsTheServerWaitsAndAcceptsAgain) {
  const std::string err = zqtest::temp_dir() + "/server.err";
  const pid_t server = serve_alone(err);
  ComPtr<IRemoteThing> t = create();
  ASSERT_TRUE(t);

  // The server has no descriptor left: a new client waits in its socket's queue.
  ASSERT_EQ(t->Descriptors(1), S_OK);
  RawClient late;
  ASSERT_TRUE(zqtest::eventually([&] { return counters_of(t.get()).accept_failures > 0; }));
  // Meanwhile its I/O thread wakes for the calls it serves, and does not spin
  // on the client it cannot take (a wake-up for it now and then).
  const int calls = 200;
  const LONG before = counters_of(t.get()).rounds;
  LONG sum = 0;
  for (int k = 0; k < calls; ++k) ASSERT_EQ(t->Add(k, 1, &sum), S_OK);
  const LONG rounds = counters_of(t.get()).rounds - before;
  EXPECT_LT(rounds, 4 * calls + 40);
  // Descriptors free again: the waiting client is taken and served.
  ASSERT_EQ(t->Descriptors(0), S_OK);
  create_on(late);
  EXPECT_EQ(lines_with(err, "cannot accept a new client"), 1);
  EXPECT_EQ(lines_with(err, "accepting new clients again"), 1);

  EXPECT_EQ(t->Shutdown(), S_OK);
  t.reset();
  EXPECT_EQ(wait_exit(server), 0);
}
