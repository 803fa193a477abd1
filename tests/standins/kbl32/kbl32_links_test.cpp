// The stand-in's links to a device through a mangling proxy: a reply frame
// that is not a reply of the link ends that link (its requests complete as
// not reachable) and the next request goes over a new one; a link that ends
// leaves no socket behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "interfaces/outside/kbl32.h"
#include "platform/system/dynload.h"
#include "platform/system/registry.h"
#include "simulator/enip_server.h"
#include "standins/kbl32/kbl32_control.h"
#include "tests/standins/kbl32/kbl32_waiter.h"
#include "tests/testlib/device_alias.h"
#include "tests/testlib/mangling_proxy.h"
#include "tests/testlib/zqtest.h"

namespace {

using namespace zq::kbl;
using Bytes = std::vector<uint8_t>;
using Mode = zqtest::ManglingProxy::Mode;

using kbltest::kIdentityPath;
using kbltest::kRouterPath;

using kbltest::on_connection;
using kbltest::on_message;
using kbltest::Waiter;

// Entries of /proc/self/<folder> (whose links start with `prefix`, when given).
size_t count_entries(const char* folder, const char* prefix) {
  const std::string dir = std::string("/proc/self/") + folder;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!prefix) {
      ++n;
      continue;
    }
    char target[64] = {};
    const std::string path = dir + "/" + e->d_name;
    if (::readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::string(target).starts_with(prefix)) ++n;
  }
  ::closedir(d);
  return n;
}
size_t sockets() { return count_entries("fd", "socket:"); }
size_t threads() { return count_entries("task", nullptr); }

class Kbl32Links : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::sim::EnipDeviceConfig config;
    config.slots[0] = zq::sim::IdentityInfo{1234, 14, 77, 3, 4, 0x0060, 0x12345678, "Links Test Controller", 3};
    server_ = std::make_unique<zq::sim::EnipServer>(config);
    ASSERT_TRUE(server_->start(0));
    proxy_ = std::make_unique<zqtest::ManglingProxy>("127.0.0.1", server_->port());
    ASSERT_TRUE(proxy_->start());
    ASSERT_TRUE(zqtest::set_device_alias("plc", proxy_->port()));
    module_ = LoadLibraryA("kbl32");
    ASSERT_NE(module_, nullptr) << zq::last_load_error();
    fn<PFN_kblctl_reset>("kblctl_reset")();
    ASSERT_EQ(fn<PFN_KBL_INIT_OZT_EX>("KBL_INIT_OZT_EX")(1, 1, 0), kSuccess);
    front_ = dtsa_for("Jw_ETH-1\\plc");
    slot_ = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  }
  void TearDown() override {
    if (module_) {
      while (fn<PFN_KBL_UNINIT>("KBL_UNINIT")(0) == kSuccess) {
      }
      FreeLibrary(module_);
    }
    proxy_.reset();
    server_.reset();
  }

  template <class F>
  F fn(const char* name) {
    auto f = reinterpret_cast<F>(GetProcAddress(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  std::unique_ptr<uint8_t[]> dtsa_for(const std::string& path) {
    int32_t error = -1;
    void* t = fn<PFN_KBL_CreateTargetFromPathString>("KBL_CreateTargetFromPathString")(path.c_str(), &error, 1);
    EXPECT_NE(t, nullptr) << error;
    auto d = std::make_unique<uint8_t[]>(kDtsaSize);
    EXPECT_EQ(fn<PFN_KBL_GET_DTSA_FROM_TARGET>("KBL_GET_DTSA_FROM_TARGET")(t, d.get()), kSuccess);
    fn<PFN_KBL_DestroyTarget>("KBL_DestroyTarget")(t);
    return d;
  }
  // Reads the identity at an address; the completion's I/O status (-1: none came).
  int32_t read_identity(void* address) {
    Waiter w;
    Bytes reply(500, 0);
    uint32_t length = 500, status_length = 500;
    const int32_t r =
        fn<PFN_KBL_ASA_MSG_CB>("KBL_ASA_MSG_CB")(address, 0x01, kIdentityPath.data(), nullptr, 0, reply.data(), &length,
                                                 reply.data(), &status_length, 5000, on_message, &w);
    if (r != kSuccess) return r;
    return w.wait() ? w.last_io() : -1;
  }
  Bytes connected_address(uint32_t id) {
    Bytes a(kDtsaConnectionRecordSize, 0);
    zq::bytes::store<uint32_t>(std::span<uint8_t>(a), kDtsaOffKind, kDtsaKindConnection);
    zq::bytes::store<uint32_t>(std::span<uint8_t>(a), kDtsaOffDriver, 1);
    zq::bytes::store<uint32_t>(std::span<uint8_t>(a), kDtsaOffConnection, id);
    return a;
  }

  std::unique_ptr<zq::sim::EnipServer> server_;
  std::unique_ptr<zqtest::ManglingProxy> proxy_;
  HMODULE module_ = nullptr;
  std::unique_ptr<uint8_t[]> front_;
  std::unique_ptr<uint8_t[]> slot_;
};

// One bad reply frame: the request it answers fails at once (no time-out)
// and the next request succeeds over a new link. A device that closes the
// link after a reply: the request right after the close may still meet the
// old link (it fails, not waiting for a time-out), the one after it succeeds.
TEST_F(Kbl32Links, BadReplyEndsTheLinkAndTheNextRequestUsesANewOne) {
  struct Case {
    Mode mode;
    int32_t mangled;  // the completion of the request whose reply is mangled
    int tries;        // requests until one succeeds again
  };
  const Case cases[] = {{Mode::length_plus_50, kNotReachable, 1},
                        {Mode::random_frame, kNotReachable, 1},
                        {Mode::huge_length, kNotReachable, 1},
                        {Mode::wrong_session, kNotReachable, 1},
                        {Mode::close_after, kSuccess, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(zqtest::ManglingProxy::name(c.mode));
    ASSERT_EQ(read_identity(front_.get()), kSuccess);
    const uint32_t links = proxy_->accepted();
    proxy_->mangle(c.mode);
    EXPECT_EQ(read_identity(front_.get()), c.mangled);
    int tries = 1;
    for (int32_t io = read_identity(front_.get()); io != kSuccess && tries < 5; io = read_identity(front_.get())) {
      EXPECT_TRUE(io == kNotReachable || io == kSendFailed) << io;
      ++tries;
    }
    EXPECT_LE(tries, c.tries);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(read_identity(front_.get()), kSuccess);
    EXPECT_EQ(proxy_->accepted(), links + 1);
    EXPECT_TRUE(zqtest::eventually([&] { return proxy_->open_connections() == 1; }));
  }
}

// A bad reply on a connection ends the link under it: the connection is
// reported failed, and a new one opens on a new link.
TEST_F(Kbl32Links, BadConnectedReplyFailsTheConnection) {
  for (Mode mode : {Mode::length_plus_50, Mode::random_frame, Mode::huge_length, Mode::wrong_session}) {
    SCOPED_TRACE(zqtest::ManglingProxy::name(mode));
    Waiter ow;
    Bytes params(kOpenParamsSize, 0);
    std::span<uint8_t> p(params);
    p[kOpenOffMultiplier] = 1;
    for (size_t rec : {kOpenOffOtoT, kOpenOffTtoO}) {
      zq::bytes::store<uint16_t>(p, rec + kOpenRecOffSize, 500);
      zq::bytes::store<uint32_t>(p, rec + kOpenRecOffRpi, 100000);
    }
    uint32_t id = 0;
    ASSERT_EQ(fn<PFN_KBL_ASA_OPEN>("KBL_ASA_OPEN")(slot_.get(), kRouterPath.data(), &id, &ow, params.data(), 0,
                                                   on_connection, 5000),
              kSuccess);
    ASSERT_TRUE(ow.wait());
    ASSERT_EQ(ow.last_state(), kConnOpened);
    Bytes conn = connected_address(id);
    ASSERT_EQ(read_identity(conn.data()), kSuccess);
    proxy_->mangle(mode);
    EXPECT_EQ(read_identity(conn.data()), kNotReachable);
    ASSERT_TRUE(ow.wait(2));
    EXPECT_EQ(ow.last_state(), kConnFailed);
    EXPECT_EQ(fn<PFN_kblctl_connection_count>("kblctl_connection_count")(), 0u);
    EXPECT_EQ(read_identity(front_.get()), kSuccess);
  }
}

// Links the device closes, one after another: each closes its socket and
// ends its reader, so the process holds no more sockets than its live links.
TEST_F(Kbl32Links, EndedLinksLeaveNoSockets) {
  ASSERT_EQ(read_identity(front_.get()), kSuccess);  // the first link, and the threads that stay
  const size_t sockets_before = sockets();
  const size_t threads_before = threads();
  const uint32_t first = proxy_->accepted();
  int ok = 0;
  for (int i = 0; i < 1000 && proxy_->accepted() < first + 100; ++i) {
    proxy_->mangle(Mode::close_after);
    const int32_t io = read_identity(front_.get());
    ok += io == kSuccess;
    ASSERT_TRUE(io == kSuccess || io == kNotReachable || io == kSendFailed) << io;
  }
  ASSERT_EQ(proxy_->accepted(), first + 100);
  EXPECT_GE(ok, 100);
  // Every link carried one reply and was closed after it: none is live now
  // (before, one was: the stand-in's socket, the proxy's two, the device's one).
  EXPECT_TRUE(zqtest::eventually([&] { return sockets() <= sockets_before; }))
      << sockets() << " sockets, " << sockets_before << " before";
  EXPECT_TRUE(zqtest::eventually([&] { return threads() <= threads_before; }))
      << threads() << " threads, " << threads_before << " before";
  // The first request may still meet the last link before its end is seen.
  int32_t io = read_identity(front_.get());
  if (io != kSuccess) io = read_identity(front_.get());
  EXPECT_EQ(io, kSuccess);
}

}  // namespace
