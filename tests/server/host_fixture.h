// The host program (ZoltraService) started by a test as COM or a service
// supervisor would start it, and clients of it in the test's own process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/ipc/ipc.h"
#include "tests/testlib/zqtest.h"

extern char** environ;

namespace hostfix {

inline std::string Program() { return zqtest::bin_dir() + "/ZoltraService"; }

inline std::string SocketPath() {
  char text[CHARS_IN_GUID];
  zq::guid_to_text(CLSID_ZqDuvorAravor, text);
  return zq::ipc_prefix() + "com-" + text + ".sock";
}

inline bool Accepting(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, 10000);
    }
    CoUninitialize();
  }

  // -1 while the host runs after `ms` of real time; its exit status once it
  // ended (and it is reaped).
  int WaitExit(pid_t pid, int ms) {
    const int rc = zqtest::wait_exit(pid, ms);
    if (rc != -1) pid_ = 0;
    return rc;
  }

  // Registers the program (as a service or not) and starts it, as the service
  // supervisor or COM would; returns once it serves the class.
  // sigint_ignored: started as a background job of a script is (SIGINT ignored).
  void StartHost(const char* registration, bool sigint_ignored = false) {
    ASSERT_EQ(zqtest::run_program(Program(), {registration}), 0);
    std::string program = Program();
    std::string embedding = "-Embedding";
    char* argv[] = {program.data(), embedding.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (!sigint_ignored) {
      // Started as from a terminal: SIGINT has its default action.
      sigset_t def;
      sigemptyset(&def);
      sigaddset(&def, SIGINT);
      posix_spawnattr_setsigdefault(&attr, &def);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    if (sigint_ignored) ::sigaction(SIGINT, &ignore, &old);
    const int spawned = ::posix_spawn(&pid_, argv[0], nullptr, &attr, argv, environ);
    if (sigint_ignored) ::sigaction(SIGINT, &old, nullptr);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);
    const std::string path = SocketPath();
    int ended = -1;
    ASSERT_TRUE(zqtest::eventually(
        [&] {
          if (Accepting(path)) return true;
          ended = WaitExit(pid_, 0);
          return ended != -1;
        },
        30000))
        << "the host never served the class";
    ASSERT_EQ(ended, -1) << "the host ended early";
  }

  zq::ComPtr<IZqDuvorAravor> Connect() {
    zq::ComPtr<IZqDuvorAravor> server;
    EXPECT_EQ(
        CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, CLSCTX_LOCAL_SERVER, IID_IZqDuvorAravor, server.put_void()),
        S_OK);
    return server;
  }

  static std::u16string NameList(IZqDuvorAravor* server) {
    BSTR list = nullptr;
    EXPECT_EQ(server->GetControlSystemNameList(&list), S_OK);
    std::u16string out = list ? std::u16string(list, SysStringLen(list)) : u"(null)";
    SysFreeString(list);
    return out;
  }

  pid_t pid_ = 0;
};

}  // namespace hostfix
