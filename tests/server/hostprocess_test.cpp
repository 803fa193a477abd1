// The program serving clients in other processes: the trend server created
// through the registry store, calls and translated error objects across the
// process boundary, the end of a local server after Shutdown or DecRefCount
// once no reference is left, and the stop request (SIGTERM) of a service.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/remote/remote.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "support/zqerrors.h"
#include "tests/server/host_fixture.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::ComPtr;

// A signal set of a process's main thread from /proc/<pid>/status ("SigIgn",
// "SigBlk", "ShdPnd", "SigPnd"); all bits set when it cannot be read.
uint64_t SignalSet(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " for process " << pid;
  return ~uint64_t{0};
}
uint64_t SignalBit(int sig) { return uint64_t{1} << (sig - 1); }

class HostProcess : public hostfix::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    std::string why;
    ASSERT_NE(zqtest::load_and_register("zqp_stubs_plugin", &why), nullptr) << why;
  }
};

TEST_F(HostProcess, LocalServerCallsErrorsAndEndAfterDecRefCount) {
  StartHost("-RegServer");
  {
    ComPtr<IZqDuvorAravor> server = Connect();
    ASSERT_TRUE(server);
    ComPtr<IZqTrendControlSystem> cs;
    EXPECT_EQ(server->AddControlSystem(AppendNameMarker(CBstr(u"Line1")).Str(), cs.put()), S_OK);
    EXPECT_TRUE(cs);
    EXPECT_EQ(NameList(server.get()), u"Line1,");
    LONG service = 7;
    EXPECT_EQ(server->IsService(&service), S_OK);
    EXPECT_EQ(service, 0);

    // The failing call's translated error object comes along.
    EXPECT_EQ(server->IncrementItems(CBstr(u"guess").Str()), ZQ_E_INTERNALUSEONLY);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR text = nullptr;
    info->GetDescription(&text);
    EXPECT_EQ(std::u16string(text), u"This interface is for internal use only.");
    DWORD help = 0;
    info->GetHelpContext(&help);
    EXPECT_EQ(help, 304u);
    SysFreeString(text);
    info->Release();
  }
  // Every reference released: the host goes on with its state.
  {
    ComPtr<IZqDuvorAravor> server = Connect();
    ASSERT_TRUE(server);
    EXPECT_EQ(NameList(server.get()), u"Line1,");
    EXPECT_EQ(WaitExit(pid_, 0), -1);

    EXPECT_EQ(server->IncRefCount(), S_OK);
    INT refs = 0;
    EXPECT_EQ(server->DecRefCount(&refs), S_OK);
    EXPECT_EQ(refs, -1);
    // Shut down, but a client still holds the object: the host waits.
    EXPECT_EQ(NameList(server.get()), u"");
    EXPECT_EQ(WaitExit(pid_, 0), -1);
  }
  EXPECT_EQ(WaitExit(pid_, 20000), 0);
}

TEST_F(HostProcess, LocalServerEndsAfterShutdownOnceTheLastReferenceGoes) {
  StartHost("-RegServer");
  ComPtr<IZqDuvorAravor> server = Connect();
  ASSERT_TRUE(server);
  ComPtr<IZqDuvorAravor> second = Connect();
  ComPtr<IZqTrendControlSystem> cs;
  ASSERT_EQ(server->AddControlSystem(AppendNameMarker(CBstr(u"A")).Str(), cs.put()), S_OK);
  EXPECT_EQ(server->Shutdown(), S_OK);
  server.reset();
  cs.reset();
  EXPECT_EQ(NameList(second.get()), u"");  // the tables are gone
  EXPECT_EQ(WaitExit(pid_, 0), -1);
  second.reset();
  EXPECT_EQ(WaitExit(pid_, 20000), 0);
}

TEST_F(HostProcess, ServiceStopsOnSigtermWithClientsConnected) {
  StartHost("-Service");
  ComPtr<IZqDuvorAravor> server = Connect();
  ASSERT_TRUE(server);
  LONG service = 0;
  EXPECT_EQ(server->IsService(&service), S_OK);
  EXPECT_EQ(service, 1);
  // Releasing the client reference count does not end a service.
  EXPECT_EQ(server->IncRefCount(), S_OK);
  INT refs = 0;
  EXPECT_EQ(server->DecRefCount(&refs), S_OK);
  EXPECT_EQ(refs, 0);
  EXPECT_EQ(WaitExit(pid_, 0), -1);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid_, 20000), 0);
  EXPECT_EQ(server->IsService(&service), RPC_E_DISCONNECTED);
}

// Ctrl-C at a terminal stops the program; a program started with SIGINT
// ignored (a background job of a script) keeps running until SIGTERM.
TEST_F(HostProcess, SigintStopsUnlessItWasIgnoredAtStart) {
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGINT ignored at start" : "SIGINT default");
    StartHost("-Service", ignored);
    const uint64_t sigint = SignalBit(SIGINT);
    if (ignored) {
      // The host keeps SIGINT ignored and does not hold it blocked for a
      // sigwait (its main thread blocks every signal only for an instant,
      // while it starts a thread): the kernel drops the signal as it is sent.
      ASSERT_TRUE(SignalSet(pid_, "SigIgn") & sigint);
      ASSERT_TRUE(zqtest::eventually([&] { return !(SignalSet(pid_, "SigBlk") & sigint); }));
    }
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
    if (!ignored) {
      const int rc = WaitExit(pid_, 20000);
      if (rc == -1) {  // still running: end it before the next start
        ::kill(pid_, SIGKILL);
        WaitExit(pid_, 10000);
      }
      EXPECT_EQ(rc, 0);
      continue;
    }
    // Nothing of it is left pending (had it met that instant, it was
    // discarded once unblocked): nothing follows from it.
    ASSERT_TRUE(
        zqtest::eventually([&] { return !((SignalSet(pid_, "ShdPnd") | SignalSet(pid_, "SigPnd")) & sigint); }));
    ASSERT_EQ(WaitExit(pid_, 0), -1) << "the host stopped on an ignored SIGINT";
    ComPtr<IZqDuvorAravor> server = Connect();
    ASSERT_TRUE(server);
    LONG service = 0;
    EXPECT_EQ(server->IsService(&service), S_OK);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid_, 20000), 0);
  }
}

TEST_F(HostProcess, SecondInstanceEndsWithAFailure) {
  StartHost("-RegServer");
  EXPECT_NE(zqtest::run_program(hostfix::Program(), {}), 0);
  EXPECT_EQ(WaitExit(pid_, 0), -1);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(pid_, 20000), 0);
}

}  // namespace
