// The host program's command line, registration scripts and service record,
// run as the program itself against the test's registry store.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "interfaces/classes.h"
#include "platform/system/registry.h"
#include "server/servicemodule.h"
#include "server/trendserver.h"
#include "tests/testlib/zqtest.h"

namespace {

// Path of the host program in the test binaries' folder; each run_program call below starts it as
// a separate process.
std::string Program() { return zqtest::bin_dir() + "/ZoltraService"; }

// Text form of a GUID, in a buffer of CHARS_IN_GUID characters, used both to build key paths and
// as expected values.
std::string Guid(REFGUID g) {
  char text[CHARS_IN_GUID];
  zq::guid_to_text(g, text);
  return text;
}

// A key counts as present only if it opens for reading; the handle is closed again at once.
bool KeyExists(HKEY root, const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// A string value, or "<missing>".
std::string Value(HKEY root, const std::string& key, const char* name) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<missing>";
  char buf[1024] = {};
  // The size is one less than the zeroed buffer, so a value stored without a terminator still ends
  // in a zero.
  DWORD size = sizeof(buf) - 1;
  LONG rc = RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  // A missing key and a missing value both give "<missing>". A null name reads the key's default
  // value.
  return rc == ERROR_SUCCESS ? std::string(buf) : "<missing>";
}

// The rows show that matching ignores case and accepts "-" or "/". An unknown switch is skipped,
// and a trailing extra word gives None. "-Embedding" is not one of these switches.
TEST(HostCommandLine, Switches) {
  struct Case {
    const char* line;
    HostSwitch want;
  } cases[] = {
      {"-RegServer", HostSwitch::RegServer},
      {"/regserver", HostSwitch::RegServer},
      {"-REGSERVER", HostSwitch::RegServer},
      {"/UnregServer", HostSwitch::UnregServer},
      {"-service", HostSwitch::Service},
      {"-RegServer more", HostSwitch::None},
      {"-Bogus -RegServer", HostSwitch::RegServer},  // an unknown switch is skipped
      {"x-UnregServer", HostSwitch::UnregServer},
      {"-Embedding", HostSwitch::None},
      {"RegServer", HostSwitch::None},
      {"", HostSwitch::None},
      {"-", HostSwitch::None},
      {"-SystemdUnit", HostSwitch::SystemdUnit},
  };
  for (const Case& c : cases) EXPECT_EQ(FindHostSwitch(c.line), c.want) << c.line;
}

// Each failing input must give a nonzero status. ERROR_FILE_NOT_FOUND gives 2, E_FAIL gives 5, and
// the unlisted 0x80040200 gives 1.
TEST(HostCommandLine, ExitStatusNeverHidesAFailure) {
  EXPECT_EQ(ExitStatusOf(S_OK), 0);
  EXPECT_EQ(ExitStatusOf(ERROR_FILE_NOT_FOUND), 2);
  EXPECT_EQ(ExitStatusOf(E_FAIL), 5);
  EXPECT_EQ(ExitStatusOf(static_cast<HRESULT>(0x80040200u)), 1);
}

TEST(HostRegistration, LocalServerServiceAndUnregistration) {
  const std::string appid = "AppID\\" + Guid(APPID_ZoltraService);
  const std::string clsid = "CLSID\\" + Guid(CLSID_ZqDuvorAravor);
  const std::string service = std::string(kServicesKey) + "\\ZoltraService";

  // As a plain local server the AppID has no LocalService value, and no service record is written.
  ASSERT_EQ(zqtest::run_program(Program(), {"/regserver"}), 0);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appid, nullptr), "ZoltraService");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "AppID\\ZoltraService.EXE", "AppID"), Guid(APPID_ZoltraService));
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appid, "LocalService"), "<missing>");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor.1", nullptr), "ZqDuvorAravor Class");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor.1\\CLSID", nullptr), Guid(CLSID_ZqDuvorAravor));
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor\\CLSID", nullptr), Guid(CLSID_ZqDuvorAravor));
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor\\CurVer", nullptr), "ZoltraService.ZqDuvorAravor.1");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid, nullptr), "ZqDuvorAravor Class");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid, "AppID"), Guid(APPID_ZoltraService));
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid + "\\ProgID", nullptr), "ZoltraService.ZqDuvorAravor.1");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid + "\\VersionIndependentProgID", nullptr), "ZoltraService.ZqDuvorAravor");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, clsid + "\\TypeLib", nullptr), Guid(LIBID_ZOLTRASERVICELib));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, clsid + "\\Programmable"));
  const std::string local_server = Value(HKEY_CLASSES_ROOT, clsid + "\\LocalServer32", nullptr);
  // The LocalServer32 command is a path beginning "Z:\" and naming the program.
  EXPECT_EQ(local_server.rfind("Z:\\", 0), 0u) << local_server;
  EXPECT_NE(local_server.find("\\ZoltraService"), std::string::npos) << local_server;
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, service));

  // A stale sub-key of the class is replaced whole on registration.
  HKEY h = nullptr;
  // This sub-key is not written by registration. It exists only so the next step can show that the
  // class key is rebuilt.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, (clsid + "\\InprocServer32").c_str(), &h), ERROR_SUCCESS);
  RegCloseKey(h);

  // As a service: the AppID names the service and the service record exists.
  ASSERT_EQ(zqtest::run_program(Program(), {"-Service"}), 0);
  // Registering as a service dropped the stale InprocServer32.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32"));
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appid, "LocalService"), "ZoltraService");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appid, "ServiceParameters"), "-Service");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, service, "DisplayName"), "ZoltraService");
  // The service's ImagePath is the same command as LocalServer32.
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, service, "ImagePath"), local_server);

  // Registering as a local server again takes the service back.
  ASSERT_EQ(zqtest::run_program(Program(), {"-RegServer"}), 0);
  // Re-registering as a local server removes both LocalService and the service record.
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, appid, "LocalService"), "<missing>");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, service));

  // Unregistration starts from the service form, so it must also remove the service record.
  ASSERT_EQ(zqtest::run_program(Program(), {"-Service"}), 0);
  ASSERT_EQ(zqtest::run_program(Program(), {"-UnregServer"}), 0);
  // The shared parent keys AppID and CLSID stay; only this program's own entries go.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "AppID"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, appid));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "AppID\\ZoltraService.EXE"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsid));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor.1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, service));
}

TEST(HostRegistration, UnregistrationKeepsAProgIdThatNamesAnotherClass) {
  ASSERT_EQ(zqtest::run_program(Program(), {"-RegServer"}), 0);
  HKEY h = nullptr;
  // The version-independent ProgID is pointed at another class before unregistration.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor\\CLSID", &h), ERROR_SUCCESS);
  const char other[] = "{00000000-0000-0000-0000-000000000001}";
  // sizeof(other) includes the terminating zero, as REG_SZ data expects.
  ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(other), sizeof(other)), ERROR_SUCCESS);
  RegCloseKey(h);
  ASSERT_EQ(zqtest::run_program(Program(), {"-UnregServer"}), 0);
  // That ProgID now names another class, so it is kept, while the versioned ProgID is still
  // removed.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "ZoltraService.ZqDuvorAravor.1"));
}

TEST(HostRegistration, RunWithoutRegistrationEndsWithTheRegistryError) {
  // No AppID key at all, then the key without the application's sub-key.
  EXPECT_EQ(zqtest::run_program(Program(), {}), ERROR_FILE_NOT_FOUND);
  HKEY h = nullptr;
  // Only the AppID parent key is created, so the application's own sub-key is still missing.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "AppID", &h), ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_EQ(zqtest::run_program(Program(), {"-Embedding"}), ERROR_FILE_NOT_FOUND);
}

// The stop-request thread writes the service status (Handler) while the
// main thread writes and reads it: every access goes through the status lock
// (ThreadSanitizer sees no race), and the last status written stands.
TEST(HostService, StatusWrittenFromTheStopThreadAndTheMainThread) {
  // TheModule returns one module shared by the whole test process. m_bService is set so that
  // Handler and SetServiceStatus act as they would for a service.
  CServiceModule& module = TheModule();
  module.Init();
  module.m_bService = TRUE;
  // Both loops wait on this flag, so their writes overlap in time instead of running one after the
  // other.
  std::atomic<bool> go{false};
  std::thread stop([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) module.Handler(SERVICE_CONTROL_STOP);
  });
  go = true;
  for (int i = 0; i < 2000; ++i) {
    module.SetServiceStatus(SERVICE_RUNNING);
    const DWORD state = module.ServiceStatus().dwCurrentState;
    // Either state is accepted because the stop thread may write between the set and the read.
    EXPECT_TRUE(state == SERVICE_RUNNING || state == SERVICE_STOP_PENDING) << state;
  }
  stop.join();
  // Once the other thread has joined, a single stop request must leave STOP_PENDING as the last
  // status.
  module.Handler(SERVICE_CONTROL_STOP);
  EXPECT_EQ(module.ServiceStatus().dwCurrentState, DWORD(SERVICE_STOP_PENDING));
  // The shared module's m_bService is set back to FALSE.
  module.m_bService = FALSE;
}

TEST(HostRegistration, SystemdUnitRunsTheProgramOnThisStore) {
  CServiceModule& module = TheModule();
  module.Init();
  // The unit text must start the program quoted and point ZQ_REGISTRY at this test's registry
  // store. It must also stop the program with SIGTERM.
  const std::string unit = module.SystemdUnit();
  EXPECT_NE(unit.find("ExecStart=\""), std::string::npos) << unit;
  EXPECT_NE(unit.find(std::string("ZQ_REGISTRY=") + zq::registry_store_path()), std::string::npos) << unit;
  EXPECT_NE(unit.find("KillSignal=SIGTERM"), std::string::npos) << unit;
}

}  // namespace
