// Clients of the host program with the real trend modules: what a client
// killed with kill -9 held is released (history servers the trend server
// keeps for it included), and what other clients hold after one client's
// Shutdown answers as a host that has ended does.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/tbt_format.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "platform/com/comobj.h"
#include "platform/files/paths.h"
#include "platform/remote/remote.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/server/host_fixture.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::ComPtr;

constexpr char16_t kRing[] = u"C:\\ZqTrendData\\Plant%100.TBT";

// The host's file descriptors open on `path` and its mappings of it.
struct Holds {
  int fds = 0;
  int maps = 0;
  bool operator==(const Holds&) const = default;
};
Holds HoldsOn(pid_t pid, const std::string& path) {
  Holds h;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, size_t(n)) == path) ++h.fds;
    }
    ::closedir(d);
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++h.maps;
  return h;
}

class HostClients : public hostfix::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The trend modules, registered as the demo registers them.
    const std::string bin = zqtest::bin_dir();
    ASSERT_EQ(zqtest::run_program(bin + "/zq-regsvr", {bin + "/libZoltraControl.so", bin + "/libZoltraHistory.so"}), 0);
    // A ring file of the control system "Plant" at 100 ms, as trending leaves it.
    const std::filesystem::path file = zq::map_path(kRing);
    std::filesystem::create_directories(file.parent_path());
    constexpr int32_t kRecords = 100, kSlots = 12;
    std::vector<uint8_t> image(zq::tbt::file_size(kSlots, kRecords));
    zq::tbt::InitParams p;
    p.name = u"Plant";
    p.keep_minutes = 1;
    p.records = kRecords;
    p.slots = kSlots;
    p.used_slots = 2;
    p.rate_us = 100000;
    zq::tbt::Ring ring;
    ASSERT_EQ(zq::tbt::Ring::initialize(image.data(), image.size(), p, &ring), zq::tbt::Fault::none);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    ring_path_ = std::filesystem::canonical(file).string();
  }

  // A history server of this process with the ring open.
  ComPtr<IZqTrendHDAServer> OpenRing(IZqDuvorAravor* server, LONG* handle) {
    ComPtr<IZqTrendHDAServer> hda;
    EXPECT_EQ(server->GetHDAServer(AppendNameMarker(CBstr(u"")).Str(), hda.put()), S_OK);
    if (!hda) return hda;
    EXPECT_EQ(hda->OpenTrendDataFile(CBstr(u"Plant"), AppendNameMarker(CBstr(u"")), CBstr(u""), 100, 1, handle, 1),
              S_OK);
    return hda;
  }

  std::string ring_path_;
};

TEST_F(HostClients, AKilledClientsHistoryServerAndItsRingAreReleased) {
  StartHost("-RegServer");
  // This process stays a client throughout, with the ring open too.
  ComPtr<IZqDuvorAravor> server = Connect();
  ASSERT_TRUE(server);
  LONG mine = 0;
  ComPtr<IZqTrendHDAServer> hda = OpenRing(server.get(), &mine);
  ASSERT_TRUE(hda);
  const Holds before = HoldsOn(pid_, ring_path_);
  ASSERT_GT(before.fds, 0);

  // Another client: zq-call, its commands on standard input, asks for a
  // history server, opens the ring and is killed.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string tool = zqtest::bin_dir() + "/zq-call";
  char* argv[] = {tool.data(), nullptr};
  pid_t client = 0;
  ASSERT_EQ(::posix_spawn(&client, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  const std::string commands =
      "new ts ZoltraService.ZqDuvorAravor\n"
      "ts.GetHDAServer(\"{marker}\", ?) -> h\n"
      "h.OpenTrendDataFile(\"Plant\", \"{marker}\", \"\", 100, 1, ?, 1)\n";
  ASSERT_EQ(::write(in[1], commands.data(), commands.size()), ssize_t(commands.size()));
  std::string printed;
  char buf[256];
  while (printed.find("  out 6 = ") == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << printed;
    printed.append(buf, size_t(n));
  }
  const Holds with_client = HoldsOn(pid_, ring_path_);
  EXPECT_EQ(with_client.fds, before.fds + 1);
  EXPECT_GT(with_client.maps, before.maps);

  ASSERT_EQ(::kill(client, SIGKILL), 0);
  EXPECT_EQ(zqtest::wait_exit(client, 10000), 128 + SIGKILL);
  ::close(in[1]);
  ::close(out[0]);
  // What the dead client had open goes; this client's own stays and works.
  EXPECT_TRUE(zqtest::eventually([&] { return HoldsOn(pid_, ring_path_) == before; }))
      << HoldsOn(pid_, ring_path_).fds << " descriptors, " << HoldsOn(pid_, ring_path_).maps << " mappings";
  CBstr header;
  EXPECT_EQ(hda->GetFileHeader(mine, &header), S_OK);
  EXPECT_EQ(server->RemoveHDAServer(hda.get()), S_OK);
  hda.reset();
  EXPECT_TRUE(zqtest::eventually([&] { return HoldsOn(pid_, ring_path_) == Holds{}; }));
}

TEST_F(HostClients, AfterAnotherClientsShutdownCallsGiveDisconnected) {
  for (const char* registration : {"-RegServer", "-Service"}) {
    SCOPED_TRACE(registration);
    StartHost(registration);
    const bool service = std::string(registration) == "-Service";
    ComPtr<IZqDuvorAravor> server = Connect();
    ASSERT_TRUE(server);
    ComPtr<IZqTrendControlSystem> cs;
    ASSERT_EQ(server->AddControlSystem(AppendNameMarker(CBstr(u"Plant")).Str(), cs.put()), S_OK);
    LONG handle = 0;
    ComPtr<IZqTrendHDAServer> hda = OpenRing(server.get(), &handle);
    ASSERT_TRUE(hda);
    CBstr header;
    ASSERT_EQ(hda->GetFileHeader(handle, &header), S_OK);

    // Another client ends the trend side.
    ASSERT_EQ(
        zqtest::run_program(zqtest::bin_dir() + "/zq-call", {"new ts ZoltraService.ZqDuvorAravor", "ts.Shutdown()"}),
        0);
    // This client's trending objects answer as objects of an ended host.
    CBstr again;
    EXPECT_EQ(hda->GetFileHeader(handle, &again), RPC_E_DISCONNECTED);
    CBstr name;
    EXPECT_EQ(cs->GetControlSystemName(&name), RPC_E_DISCONNECTED);
    if (service) {
      EXPECT_EQ(WaitExit(pid_, 20000), 0);  // a service ends at once
      continue;
    }
    // A local server keeps serving the trend server object (its tables are
    // gone) until its last client lets go.
    EXPECT_EQ(NameList(server.get()), u"");
    EXPECT_EQ(WaitExit(pid_, 0), -1);
    hda.reset();
    cs.reset();
    server.reset();
    EXPECT_EQ(WaitExit(pid_, 20000), 0);
  }
}

}  // namespace
