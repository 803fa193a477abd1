// libkbl32.so seen by a plain client: loaded with LoadLibrary, every entry
// resolved with GetProcAddress, talking to an in-process simulated device on
// an ephemeral loopback port.
#include "interfaces/outside/kbl32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/bytes.h"
#include "platform/com/comobj.h"
#include "platform/com/moniker.h"
#include "platform/sync/clock.h"
#include "platform/system/dynload.h"
#include "platform/system/registry.h"
#include "platform/text/utf.h"
#include "simulator/enip_server.h"
#include "standins/kbl32/kbl32_control.h"
#include "tests/standins/kbl32/kbl32_waiter.h"
#include "tests/testlib/zqtest.h"

namespace {

using namespace zq::kbl;
using Bytes = std::vector<uint8_t>;

// Creates or opens the key under HKEY_LOCAL_MACHINE and stores a REG_SZ value. The stored size
// counts the terminating null, so "Other" is stored as 6 bytes. A failed ASSERT here returns only
// from this helper, and the calling test goes on.
void set_text(const std::string& key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
}
// Same as set_text, but stores a four-byte REG_DWORD.
void set_dword(const std::string& key, const char* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(k);
}

using kbltest::on_connection;
using kbltest::on_message;
using kbltest::Waiter;
// Adapts the browse callback, which gets only the user pointer, to on_message with 0 as its second
// argument. A Waiter then records a browse completion the same way it records a message
// completion.
void on_browse(void* data) { on_message(data, 0); }

using kbltest::kIdentityPath;
using kbltest::kRouterPath;

// Forward-open parameters with one size and RPI for both directions.
Bytes open_params(uint16_t size, uint32_t rpi_us = 100000, uint8_t multiplier = 1) {
  // Every byte not set below stays 0.
  Bytes p(kOpenParamsSize, 0);
  std::span<uint8_t> s(p);
  zq::bytes::store<uint32_t>(s, 0, 256);
  p[4] = 1;
  p[5] = 2;
  p[6] = 3;
  p[kOpenOffMultiplier] = multiplier;
  // The same record is written at both direction offsets, so both directions get the same size and
  // RPI. For example, open_params(500) asks for 500 bytes each way at 100000 µs with multiplier 1.
  for (size_t rec : {kOpenOffOtoT, kOpenOffTtoO}) {
    zq::bytes::store<uint16_t>(s, rec, 2);
    p[rec + 2] = 1;
    zq::bytes::store<uint16_t>(s, rec + kOpenRecOffSize, size);
    zq::bytes::store<uint32_t>(s, rec + kOpenRecOffRpi, rpi_us);
  }
  return p;
}

// Each test gets a fresh device server on a system-chosen port, an emptied configuration key with
// one alias "plc" pointing at that server, and the library loaded with its control settings reset.
class Kbl32 : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::sim::EnipDeviceConfig config;
    // Slot 0 holds identity_, which backplane-slot reads must return. The device's own identity is
    // copied into front_identity_ for front-module reads.
    config.slots[0] = identity_;
    front_identity_ = config.identity;
    server_ = std::make_unique<zq::sim::EnipServer>(config);
    // Port 0 lets the system choose a free port; server_->port() reports it for the alias below.
    ASSERT_TRUE(server_->start(0));
    // The drivers, stations and aliases a test before stored, in the same process.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kConfigKey);
    set_text(std::string(kConfigKey) + "\\Aliases", "plc", "127.0.0.1:" + std::to_string(server_->port()));
    module_ = LoadLibraryA("kbl32");
    ASSERT_NE(module_, nullptr) << zq::last_load_error();
    // Returns the control to its defaults. The tests show this restores hidden entries and sets
    // the unmatched-reply count back to 0.
    fn<PFN_kblctl_reset>("kblctl_reset")();
  }
  void TearDown() override {
    if (module_) {
      // Initialisation is reference counted, so this calls KBL_UNINIT until it stops answering
      // kSuccess. A test that initialised twice needs two calls before the library is down.
      while (fn<PFN_KBL_UNINIT>("KBL_UNINIT")(0) == kSuccess) {
      }
      FreeLibrary(module_);
    }
    // The server is destroyed only after the library is freed, so the library's links end before
    // the device does.
    server_.reset();
  }

  // Resolves the entry by name on every call. A missing entry is recorded as a non-fatal failure
  // naming it, and the null pointer is returned to the caller.
  template <class F>
  F fn(const char* name) {
    auto f = reinterpret_cast<F>(GetProcAddress(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // The fatal assertion ends only this helper; the calling test continues after a refused init.
  void init() { ASSERT_EQ(fn<PFN_KBL_INIT_OZT_EX>("KBL_INIT_OZT_EX")(1, 1, 0), kSuccess); }

  // A target and its station-address block for a path text.
  std::unique_ptr<uint8_t[]> dtsa_for(const std::string& path) {
    // error starts at -1 so a call that never sets it is visible in the failure message.
    int32_t error = -1;
    void* t = fn<PFN_KBL_CreateTargetFromPathString>("KBL_CreateTargetFromPathString")(path.c_str(), &error, 1);
    EXPECT_NE(t, nullptr) << error;
    // The block is copied into a kDtsaSize buffer the caller owns, so it stays valid after the
    // target is destroyed below.
    auto d = std::make_unique<uint8_t[]>(kDtsaSize);
    EXPECT_EQ(fn<PFN_KBL_GET_DTSA_FROM_TARGET>("KBL_GET_DTSA_FROM_TARGET")(t, d.get()), kSuccess);
    fn<PFN_KBL_DestroyTarget>("KBL_DestroyTarget")(t);
    return d;
  }

  // One buffer receives both extended status and data. length and status_length go in as the room
  // and come back as the byte counts written.
  struct Reply {
    Bytes buffer;
    uint32_t length = 0;
    uint32_t status_length = 0;
  };
  // Sends one request with room for `room` bytes (extended status and data in one buffer).
  int32_t send(void* address, uint8_t service, const Bytes& path, Waiter* w, Reply* r, uint32_t room = 500) {
    // The 0xEE fill shows which bytes the library wrote. With room 500 and a 20-byte reply,
    // buffer[20] must still read 0xEE.
    r->buffer.assign(room, 0xEE);
    r->length = room;
    r->status_length = room;
    // The status and data pointers both point at the start of the buffer. Tests read status_length
    // bytes of extended status followed by length bytes of data from offset 0. The request carries
    // no data, and the timeout is 5000.
    return fn<PFN_KBL_ASA_MSG_CB>("KBL_ASA_MSG_CB")(address, service, path.data(), nullptr, 0, r->buffer.data(),
                                                    &r->length, r->buffer.data(), &r->status_length, 5000, on_message,
                                                    w);
  }
  // Opens a connection; the connection id, or 0 when it did not open.
  uint32_t open(void* dtsa, uint16_t size, Waiter* w) {
    // The outcome of the open arrives asynchronously through on_connection. The id written by
    // KBL_ASA_OPEN is returned only once the waiter saw kConnOpened.
    Bytes params = open_params(size);
    uint32_t id = 0;
    EXPECT_EQ(
        fn<PFN_KBL_ASA_OPEN>("KBL_ASA_OPEN")(dtsa, kRouterPath.data(), &id, w, params.data(), 0, on_connection, 5000),
        kSuccess);
    EXPECT_TRUE(w->wait());
    return w->last_state() == kConnOpened ? id : 0;
  }
  Bytes connected_address(uint32_t id) {
    // The address record for a message sent over an open connection: kind kDtsaKindConnection,
    // driver 1 and the connection id, with every other byte 0.
    Bytes a(kDtsaConnectionRecordSize, 0);
    zq::bytes::store<uint32_t>(std::span<uint8_t>(a), kDtsaOffKind, kDtsaKindConnection);
    // 1 is the driver handle the route blocks carry for Jw_ETH-1 (see TargetFromPathText).
    zq::bytes::store<uint32_t>(std::span<uint8_t>(a), kDtsaOffDriver, 1);
    zq::bytes::store<uint32_t>(std::span<uint8_t>(a), kDtsaOffConnection, id);
    return a;
  }

  // Filled in SetUp from the config's default identity before the server starts; front-module
  // reads must return it encoded.
  zq::sim::IdentityInfo front_identity_;
  // Placed in slot 0. Its encoded form is the reply expected from every slot and connected
  // identity read.
  zq::sim::IdentityInfo identity_{1234, 14, 77, 3, 4, 0x0060, 0x12345678, "Kbl32 Test Controller", 3};
  std::unique_ptr<zq::sim::EnipServer> server_;
  HMODULE module_ = nullptr;
};

// ---------------------------------------------------------------------------
TEST_F(Kbl32, InitialisationCountsReferences) {
  auto init_ex = fn<PFN_KBL_INIT_OZT_EX>("KBL_INIT_OZT_EX");
  auto uninit = fn<PFN_KBL_UNINIT>("KBL_UNINIT");
  // Before any init, KBL_UNINIT answers kNotInitialised.
  EXPECT_EQ(uninit(0), kNotInitialised);
  EXPECT_EQ(init_ex(15, 1, 0), kSuccess);
  // KBL_INIT answers kAlreadyInitialised yet still adds a reference. After it, two KBL_UNINIT
  // calls are needed before calls fail with kNotInitialised.
  EXPECT_EQ(fn<PFN_KBL_INIT>("KBL_INIT")(1), kAlreadyInitialised);
  EXPECT_EQ(uninit(0), kSuccess);
  // Still initialised: a driver list is answered.
  uint32_t count = 0;
  // One reference is left, so a count-only driver list still answers.
  EXPECT_EQ(fn<PFN_KBL_DRIVER_LIST_EX>("KBL_DRIVER_LIST_EX")(nullptr, &count, 5000), kSuccess);
  EXPECT_EQ(uninit(0), kSuccess);
  // The second KBL_UNINIT released the last reference.
  EXPECT_EQ(fn<PFN_KBL_DRIVER_LIST_EX>("KBL_DRIVER_LIST_EX")(nullptr, &count, 5000), kNotInitialised);
  // TearDown's loop undoes this init.
  EXPECT_EQ(init_ex(1, 1, 0), kSuccess);  // starts afresh
}

TEST_F(Kbl32, VersionsDefaultAndControlled) {
  auto ver = fn<PFN_KBL_VERSION>("KBL_VERSION");
  auto ver_ex = fn<PFN_KBL_VERSION_EX>("KBL_VERSION_EX");
  struct Case {
    uint32_t v[4];
    const char* text;
  };
  const Case cases[] = {{{2, 10, 110, 1}, "Telvaro API 2.10.110.1"},
                        {{2, 10, 109, 0}, "Telvaro API 2.10.109.0"},
                        {{2, 10, 81, 3}, "Telvaro API 2.10.81.3"},
                        {{2, 0, 5, 0}, "Telvaro API 2.0.5.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Sets the numbers both version entries report. Each case checks the text form and the record
    // form.
    fn<PFN_kblctl_set_version>("kblctl_set_version")(c.v[0], c.v[1], c.v[2], c.v[3]);
    char text[128];
    ASSERT_EQ(ver(text, sizeof(text)), kSuccess);
    EXPECT_STREQ(text, c.text);
    Bytes info(kVersionInfoSize, 0);
    std::span<uint8_t> s(info);
    // The record states its own version and size. The library fills the four numbers only when the
    // stated size is large enough.
    zq::bytes::store<uint32_t>(s, kVerOffRecordVersion, 1);
    zq::bytes::store<uint32_t>(s, kVerOffRecordSize, kVersionInfoSize);
    ASSERT_EQ(ver_ex(info.data()), kSuccess);
    EXPECT_EQ(zq::bytes::get<uint32_t>(s, kVerOffMajor), c.v[0]);
    EXPECT_EQ(zq::bytes::get<uint32_t>(s, kVerOffMinor), c.v[1]);
    EXPECT_EQ(zq::bytes::get<uint32_t>(s, kVerOffBuild), c.v[2]);
    EXPECT_EQ(zq::bytes::get<uint32_t>(s, kVerOffRevision), c.v[3]);
  }
  // A record that says it is smaller is not filled.
  Bytes small(kVersionInfoSize, 0);
  // A stated size of 24 is below kVersionInfoSize, so the call answers kBufferTooSmall and the
  // major field keeps its 0.
  zq::bytes::store<uint32_t>(std::span<uint8_t>(small), kVerOffRecordSize, 24);
  EXPECT_EQ(ver_ex(small.data()), kBufferTooSmall);
  EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(small), kVerOffMajor), 0u);
  // A short text buffer gets a cut, terminated text.
  char tiny[5];
  // With 5 bytes, four characters fit and the fifth byte holds the terminator.
  ASSERT_EQ(ver(tiny, sizeof(tiny)), kSuccess);
  EXPECT_STREQ(tiny, "Telv");
}

TEST_F(Kbl32, ErrorTextForEveryCode) {
  auto err = fn<PFN_KBL_ERROR_S>("KBL_ERROR_S");
  char unknown[128];
  // An unknown code gets a text that contains the number itself. That text is kept so the known
  // codes can be compared against it.
  ASSERT_EQ(err(987654, unknown, sizeof(unknown)), kSuccess);
  EXPECT_NE(std::string(unknown).find("987654"), std::string::npos);
  for (int32_t code : {kSuccess, kTimeOut, kAlreadyInitialised, kAlreadyConnected, kCancelled, kNoStation, kDriverInUse,
                       kBadDriverName, kSendFailed, kInitRefused, kNotReachable, kRoutingFailure, kReplyTooLarge,
                       kRequestTooLarge, kPcccAppTimeOut, 0x401, 0x406, -1}) {
    SCOPED_TRACE(code);
    char text[256] = "";
    ASSERT_EQ(err(code, text, sizeof(text)), kSuccess);
    EXPECT_GT(std::strlen(text), 0u);
    // Known codes below 0x400 must differ from the unknown-code text. 0x401, 0x406 and -1 need
    // only a nonempty text.
    if (code != -1 && code < 0x400) {
      EXPECT_STRNE(text, unknown);
    }
  }
  char16_t wide[64] = {};
  // The UTF-16 form is given room for 64 char16_t units; only a nonempty first unit is checked.
  ASSERT_EQ(fn<PFN_KBL_ERROR_W>("KBL_ERROR_W")(kTimeOut, wide, 64), kSuccess);
  EXPECT_NE(wide[0], 0);
}

TEST_F(Kbl32, DriverListsInBothFormsAndLookUps) {
  const std::string drivers = std::string(kConfigKey) + "\\Drivers\\";
  // Jw_ETH-1 sets only a handle, so its other fields show the defaults (kDriverEthernet,
  // kDefaultMtu, kDefaultServer). Jw_ETH-2 sets every field, including server "Other" and Hidden
  // 1.
  set_dword(drivers + "Jw_ETH-1", "Handle", 7);
  set_text(drivers + "Jw_ETH-2", "Server", "Other");
  set_dword(drivers + "Jw_ETH-2", "DriverId", 28);
  set_dword(drivers + "Jw_ETH-2", "DstDriverId", 29);
  set_dword(drivers + "Jw_ETH-2", "Handle", 9);
  set_dword(drivers + "Jw_ETH-2", "Mtu", 500);
  set_dword(drivers + "Jw_ETH-2", "Hidden", 1);
  // The registry is written before init, and the list below counts both drivers.
  init();
  auto list = fn<PFN_KBL_DRIVER_LIST_EX>("KBL_DRIVER_LIST_EX");
  EXPECT_EQ(fn<PFN_KBL_MaxDrivers>("KBL_MaxDrivers")(), kMaxDrivers);
  uint32_t count = 0;
  // A null buffer asks only for the count.
  ASSERT_EQ(list(nullptr, &count, 5000), kSuccess);
  ASSERT_EQ(count, 2u);
  // Too little room: the count, nothing written.
  Bytes one(kDriverEntryBasicSize, 0xAB);
  count = 1;
  // count goes in as the room in entries and comes back as the number needed. The 0xAB fill shows
  // nothing was written while the room was too small.
  EXPECT_EQ(list(one.data(), &count, 5000), kBufferTooSmall);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one, Bytes(kDriverEntryBasicSize, 0xAB));

  // Without a type set, the library writes basic entries of kDriverEntryBasicSize each, holding
  // the ID and name.
  Bytes basic(2 * kDriverEntryBasicSize, 0);
  count = 2;
  ASSERT_EQ(list(basic.data(), &count, 5000), kSuccess);
  std::span<const uint8_t> b(basic);
  EXPECT_EQ(zq::bytes::get<uint16_t>(b, kDrvOffDriverId), kDriverEthernet);
  EXPECT_STREQ(reinterpret_cast<const char*>(basic.data() + kDrvOffBasicName), "Jw_ETH-1");
  EXPECT_EQ(zq::bytes::get<uint16_t>(b, kDriverEntryBasicSize + kDrvOffDriverId), 28);
  EXPECT_STREQ(reinterpret_cast<const char*>(basic.data() + kDriverEntryBasicSize + kDrvOffBasicName), "Jw_ETH-2");
  EXPECT_EQ(fn<PFN_KBL_IsHiddenFromDriverListEntry>("KBL_IsHiddenFromDriverListEntry")(basic.data()), 0);

  Bytes ext(2 * kDriverEntryExtendedSize, 0);
  // The type is set in the first entry before the call; the library then writes extended entries
  // of kDriverEntryExtendedSize each.
  ASSERT_EQ(fn<PFN_KBL_SetDriverListEntryType>("KBL_SetDriverListEntryType")(ext.data(), kDriverEntryTypeExtended),
            kSuccess);
  count = 2;
  ASSERT_EQ(list(ext.data(), &count, 5000), kSuccess);
  std::span<const uint8_t> e(ext);
  const size_t second = kDriverEntryExtendedSize;
  EXPECT_EQ(zq::bytes::get<uint16_t>(e, kDrvOffNetworkType), kNetEthernet);
  EXPECT_EQ(zq::bytes::get<uint16_t>(e, kDrvOffDriverId), kDriverEthernet);
  EXPECT_EQ(zq::bytes::get<uint32_t>(e, kDrvOffHandle), 7u);
  EXPECT_EQ(zq::bytes::get<uint16_t>(e, kDrvOffMtu), kDefaultMtu);
  EXPECT_STREQ(reinterpret_cast<const char*>(ext.data() + kDrvOffServerName), kDefaultServer);
  EXPECT_STREQ(reinterpret_cast<const char*>(ext.data() + kDrvOffDriverName), "Jw_ETH-1");
  EXPECT_EQ(zq::bytes::get<uint16_t>(e, second + kDrvOffDstDriverId), 29);
  EXPECT_EQ(zq::bytes::get<uint16_t>(e, second + kDrvOffMtu), 500);
  EXPECT_STREQ(reinterpret_cast<const char*>(ext.data() + second + kDrvOffServerName), "Other");
  // The getters read the same fields.
  const uint8_t* e2 = ext.data() + second;
  // Only the first entry's type was set, yet the second reads Extended, so the library writes the
  // type into each entry.
  EXPECT_EQ(fn<PFN_KBL_GetDriverListEntryType>("KBL_GetDriverListEntryType")(e2), kDriverEntryTypeExtended);
  EXPECT_EQ(fn<PFN_KBL_GetDriverListEntryHandle>("KBL_GetDriverListEntryHandle")(e2), 9u);
  EXPECT_EQ(fn<PFN_KBL_GetDriverListEntryDstDriverID>("KBL_GetDriverListEntryDstDriverID")(e2), 29);
  EXPECT_STREQ(fn<PFN_KBL_GetDriverListEntryServerName>("KBL_GetDriverListEntryServerName")(e2), "Other");
  EXPECT_STREQ(fn<PFN_KBL_GetDriverListEntryDriverName>("KBL_GetDriverListEntryDriverName")(e2), "Jw_ETH-2");
  EXPECT_EQ(fn<PFN_KBL_IsHiddenFromDriverListEntry>("KBL_IsHiddenFromDriverListEntry")(e2), 1);
  EXPECT_EQ(fn<PFN_KBL_IsHiddenFromDriverListEntry>("KBL_IsHiddenFromDriverListEntry")(ext.data()), 0);

  struct Case {
    const char* name;
    int32_t handle;
    uint16_t type, id, dst;
  };
  // A bare name means the default server, and "server!driver" names another. Jw_ETH-2 alone fails
  // because it lives on "Other", and unknown or empty names give -1 and zeros.
  const Case cases[] = {
      {"Jw_ETH-1", 7, kNetEthernet, kDriverEthernet, kDriverEthernet},
      {"Telvaro API!Jw_ETH-1", 7, kNetEthernet, kDriverEthernet, kDriverEthernet},
      {"Other!Jw_ETH-2", 9, kNetEthernet, 28, 29},
      {"Jw_ETH-2", -1, 0, 0, 0},  // on another server
      {"Jw_NONE", -1, 0, 0, 0},
      {"", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fn<PFN_KBL_GetHandleByDriverName>("KBL_GetHandleByDriverName")(c.name), c.handle);
    EXPECT_EQ(fn<PFN_KBL_GetNetworkTypeByDriverName>("KBL_GetNetworkTypeByDriverName")(c.name), c.type);
    EXPECT_EQ(fn<PFN_KBL_GetDriverIDByDriverName>("KBL_GetDriverIDByDriverName")(c.name), c.id);
    EXPECT_EQ(fn<PFN_KBL_GetDstDriverIDByDriverName>("KBL_GetDstDriverIDByDriverName")(c.name), c.dst);
  }
  // Handle 7 with Jw_ETH-1 opens. The same handle with another server's driver is refused, and
  // closing handle 8, which no configured driver has, is refused.
  EXPECT_EQ(fn<PFN_KBL_DRIVER_OPEN>("KBL_DRIVER_OPEN")(7, "Jw_ETH-1", 5000), kSuccess);
  EXPECT_EQ(fn<PFN_KBL_DRIVER_OPEN>("KBL_DRIVER_OPEN")(7, "Other!Jw_ETH-2", 5000), kBadDriverName);
  EXPECT_EQ(fn<PFN_KBL_DRIVER_CLOSE>("KBL_DRIVER_CLOSE")(8, 5000), kBadDriverName);
}

TEST_F(Kbl32, DefaultDriverWithoutConfiguration) {
  init();
  // The registry tree was deleted in SetUp, yet kDefaultDriver still resolves, with handle 1.
  EXPECT_EQ(fn<PFN_KBL_GetHandleByDriverName>("KBL_GetHandleByDriverName")(kDefaultDriver), 1);
  EXPECT_EQ(fn<PFN_KBL_GetNetworkTypeByDriverName>("KBL_GetNetworkTypeByDriverName")(kDefaultDriver), 16);
  EXPECT_EQ(fn<PFN_KBL_GetDriverIDByDriverName>("KBL_GetDriverIDByDriverName")(kDefaultDriver), 22);
}

// ---------------------------------------------------------------------------
TEST_F(Kbl32, TargetFromPathText) {
  init();
  const std::string path = "Jw_ETH-1\\plc\\Backplane\\0";
  int32_t error = -1;
  void* t = fn<PFN_KBL_CreateTargetFromPathString>("KBL_CreateTargetFromPathString")(path.c_str(), &error, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(error, kSuccess);
  uint16_t size = 0;
  ASSERT_EQ(fn<PFN_KBL_GetTargetSize>("KBL_GetTargetSize")(t, &size), kSuccess);
  // The reported size leaves out a four-byte header. It equals kTargetBlockSize - 4, and the same
  // value is stored as a uint16 at offset 2 of the block.
  EXPECT_EQ(size, kTargetBlockSize - 4);
  EXPECT_EQ(zq::bytes::get<uint16_t>(std::span<const uint8_t>(static_cast<uint8_t*>(t), 4), 2), size);
  // A copy of size + 4 bytes answers like the original.
  Bytes copy(static_cast<uint8_t*>(t), static_cast<uint8_t*>(t) + size + 4);
  fn<PFN_KBL_DestroyTarget>("KBL_DestroyTarget")(t);
  char text[kTargetTextBufferSize];
  ASSERT_EQ(fn<PFN_KBL_GetTargetSrvrName>("KBL_GetTargetSrvrName")(copy.data(), text), kSuccess);
  EXPECT_STREQ(text, kDefaultServer);
  ASSERT_EQ(fn<PFN_KBL_GetTargetDrvrName>("KBL_GetTargetDrvrName")(copy.data(), text), kSuccess);
  EXPECT_STREQ(text, "Jw_ETH-1");
  ASSERT_EQ(fn<PFN_KBL_GetTargetTopPathString>("KBL_GetTargetTopPathString")(copy.data(), text), kSuccess);
  EXPECT_EQ(text, path);
  char* own = nullptr;
  ASSERT_EQ(fn<PFN_KBL_GetTargetTopPathStringPtr>("KBL_GetTargetTopPathStringPtr")(copy.data(), &own), kSuccess);
  // The pointer form returns an address inside the caller's block at kTgtOffTopPath, not a
  // separate copy.
  EXPECT_EQ(own, reinterpret_cast<char*>(copy.data() + kTgtOffTopPath));
  uint16_t family = 0, src = 0, dst = 0;
  ASSERT_EQ(fn<PFN_KBL_GetTargetPlcFamily>("KBL_GetTargetPlcFamily")(copy.data(), &family), kSuccess);
  EXPECT_NE(family & kFamilyTagBased, 0);
  ASSERT_EQ(fn<PFN_KBL_GetTargetSrcNetType>("KBL_GetTargetSrcNetType")(copy.data(), &src), kSuccess);
  ASSERT_EQ(fn<PFN_KBL_GetTargetDstNetType>("KBL_GetTargetDstNetType")(copy.data(), &dst), kSuccess);
  EXPECT_EQ(src, kNetEthernet);
  EXPECT_EQ(dst, kNetEthernet);
  // "!" of the names text within the first 256 bytes.
  const char* names = reinterpret_cast<const char*>(copy.data() + kTgtOffNames);
  EXPECT_STREQ(names, "Telvaro API!Jw_ETH-1");
  EXPECT_LT(kTgtOffNames + std::strlen("Telvaro API"), 256u);

  // Its station-address block: kind 110, the driver handle, 0, the route.
  int32_t derr = -1;
  // Built from the copy, so the target block alone is enough to derive the station address.
  void* d = fn<PFN_KBL_CreateDtsaFromTarget>("KBL_CreateDtsaFromTarget")(copy.data(), &derr);
  ASSERT_NE(d, nullptr);
  std::span<const uint8_t> ds(static_cast<uint8_t*>(d), kDtsaSize);
  EXPECT_EQ(zq::bytes::get<uint32_t>(ds, kDtsaOffKind), kDtsaKindRoute);
  EXPECT_EQ(zq::bytes::get<uint32_t>(ds, kDtsaOffDriver), 1u);
  EXPECT_EQ(zq::bytes::get<uint16_t>(ds, kDtsaOffControl), 0);
  // A front-port element of length 3 with the alias text and a zero byte, then the backplane port
  // and slot 0: 8 bytes in all.
  const Bytes route{kRouteFrontPort, 3, 'p', 'l', 'c', 0, kRouteBackplane, 0};
  EXPECT_EQ(zq::bytes::get<uint32_t>(ds, kDtsaOffPathLength), route.size());
  EXPECT_EQ(Bytes(ds.begin() + kDtsaOffPath, ds.begin() + kDtsaOffPath + route.size()), route);
  uint32_t length = 0, kind = 0;
  // The length and kind reported here must match the fields read directly from the block above.
  ASSERT_EQ(fn<PFN_Dtsa_GetPathLength>("Dtsa_GetPathLength")(d, &length, &kind), kSuccess);
  EXPECT_EQ(length, route.size());
  EXPECT_EQ(kind, kDtsaKindRoute);
  uint8_t* bytes = nullptr;
  ASSERT_EQ(fn<PFN_Dtsa_GetPathDataPtr>("Dtsa_GetPathDataPtr")(d, &bytes, &length), kSuccess);
  // The data pointer points into the block at kDtsaOffPath rather than at a copy.
  EXPECT_EQ(bytes, static_cast<uint8_t*>(d) + kDtsaOffPath);
  EXPECT_EQ(fn<PFN_KBL_OpenDtsa>("KBL_OpenDtsa")(d), kSuccess);
  EXPECT_EQ(fn<PFN_KBL_CloseDtsa>("KBL_CloseDtsa")(d), kSuccess);
  EXPECT_EQ(fn<PFN_KBL_GET_DTSA_SIZE_MAX>("KBL_GET_DTSA_SIZE_MAX")(), kDtsaSize);
  fn<PFN_KBL_DestroyDtsa>("KBL_DestroyDtsa")(d);
}

// A server of version 2.0 reads the item record of KBL_CreateTarget (82
// bytes; 5 for an empty target of type 32) and has no target without one;
// later versions take a null item.
TEST_F(Kbl32, OldServersReadTheTargetItemRecord) {
  init();
  auto create = fn<PFN_KBL_CreateTarget>("KBL_CreateTarget");
  auto last = fn<PFN_kblctl_target_item_last>("kblctl_target_item_last");
  Bytes seen(128, 0xEE);
  uint32_t length = 0;
  int32_t error = -1;
  // On the default version a null item record is accepted, and kblctl_target_item_last answers 0
  // because no item was read.
  void* t = create(&error, 7, "x", 0, 0, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(error, kSuccess);
  fn<PFN_KBL_DestroyTarget>("KBL_DestroyTarget")(t);
  EXPECT_EQ(last(seen.data(), 128, &length), 0) << "a 2.10 server reads no item";

  fn<PFN_kblctl_set_version>("kblctl_set_version")(2, 0, 7, 1);
  EXPECT_EQ(create(&error, 7, "x", 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(error, kInvalidArgument);
  Bytes record(82);
  // The record holds bytes 1 to 82, so any shift or short copy shows in the comparison below.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i + 1);
  const Bytes empty = {9, 8, 7, 6, 5};
  struct Case {
    uint32_t type;
    const Bytes* item;
  } cases[] = {{7, &record}, {32, &empty}};
  for (const Case& c : cases) {
    // Type 7 passes the 82-byte record and type 32 the 5-byte one. The recorded bytes must equal
    // each exactly, so the library read neither less nor more.
    t = create(&error, c.type, "x", 0, 0, 0, c.item->data());
    ASSERT_NE(t, nullptr) << c.type;
    fn<PFN_KBL_DestroyTarget>("KBL_DestroyTarget")(t);
    // Answers 1 when an item was read, copying it into seen and its byte count into length.
    ASSERT_EQ(last(seen.data(), 128, &length), 1);
    EXPECT_EQ(Bytes(seen.begin(), seen.begin() + length), *c.item) << c.type;
  }
}

TEST_F(Kbl32, PathTextsRefused) {
  init();
  const std::string kLongPrefix = "Jw_ETH-1\\plc\\Backplane\\";
  struct Case {
    std::string path;
    int32_t error;
  };
  // Driver errors give kBadDriverName, and every other refusal gives kPathInvalid. Those refusals
  // cover an unknown alias, an unknown port name, slot 256 past one byte, a missing slot, a driver
  // alone, port 0 and an empty text.
  const Case cases[] = {
      {kLongPrefix + std::string(250 - kLongPrefix.size(), '0'), kPathInvalid},  // 250 characters
      {"Jw_NONE\\plc", kBadDriverName},
      {"Other!Jw_ETH-1\\plc", kBadDriverName},
      {"Jw_ETH-1\\nosuchalias", kPathInvalid},
      {"Jw_ETH-1\\plc\\Rack\\0", kPathInvalid},
      {"Jw_ETH-1\\plc\\Backplane\\256", kPathInvalid},
      {"Jw_ETH-1\\plc\\Backplane", kPathInvalid},
      {"Jw_ETH-1", kPathInvalid},
      {"Jw_ETH-1\\127.0.0.1:0", kPathInvalid},
      {"", kPathInvalid},
  };
  // Confirms the first case really is 250 characters long.
  ASSERT_EQ(cases[0].path.size(), 250u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t error = -1;
    EXPECT_EQ(fn<PFN_KBL_CreateTargetFromPathString>("KBL_CreateTargetFromPathString")(c.path.c_str(), &error, 1),
              nullptr);
    EXPECT_EQ(error, c.error);
  }
  // A dotted address with a port is taken without an alias.
  int32_t error = -1;
  // A nonzero port is accepted, while the same address with ":0" is refused above.
  void* t =
      fn<PFN_KBL_CreateTargetFromPathString>("KBL_CreateTargetFromPathString")("Jw_ETH-1\\127.0.0.1:5", &error, 1);
  EXPECT_NE(t, nullptr);
  fn<PFN_KBL_DestroyTarget>("KBL_DestroyTarget")(t);
}

// ---------------------------------------------------------------------------
// The identity read unconnected (front module and backplane slot) and
// connected: I/O status 0, the data at the buffer, its length to the first
// output, 0 to the second.
TEST_F(Kbl32, IdentityReadUnconnectedAndConnected) {
  init();
  // The expected replies are the simulator's encodings of the slot and device identities.
  const Bytes slot_identity = zq::sim::encode_identity(identity_);
  const Bytes front_identity = zq::sim::encode_identity(front_identity_);
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  auto front = dtsa_for("Jw_ETH-1\\plc");
  Waiter ow;
  // The connection goes to slot 0, so connected reads reach the slot's identity.
  const uint32_t id = open(slot.get(), 500, &ow);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(fn<PFN_kblctl_connection_count>("kblctl_connection_count")(), 1u);
  Bytes conn = connected_address(id);
  struct Case {
    const char* name;
    void* address;
    const Bytes* expected;
  };
  const Case cases[] = {{"front unconnected", front.get(), &front_identity},
                        {"slot unconnected", slot.get(), &slot_identity},
                        {"connected", conn.data(), &slot_identity}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Waiter w;
    Reply r;
    ASSERT_EQ(send(c.address, 0x01, kIdentityPath, &w, &r), kSuccess);
    ASSERT_TRUE(w.wait());
    // By default a completion is delivered on a library thread, not on the caller's.
    EXPECT_NE(w.thread, std::this_thread::get_id());
    EXPECT_EQ(w.io, 0);
    EXPECT_EQ(r.length, c.expected->size());
    // No extended status was written, so the data begins at the start of the buffer.
    EXPECT_EQ(r.status_length, 0u);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + r.length), *c.expected);
    EXPECT_EQ(r.buffer[r.length], 0xEE);  // nothing written beyond the data
  }
  Waiter cw;
  ASSERT_EQ(fn<PFN_KBL_ASA_CLOSE>("KBL_ASA_CLOSE")(id, 5000), kSuccess);
  ASSERT_TRUE(cw.count() == 0);
  // The close is reported to ow, the waiter the open used, through on_connection.
  ASSERT_TRUE(ow.wait(2));
  EXPECT_EQ(ow.last_state(), kConnClosed);
  EXPECT_EQ(fn<PFN_kblctl_connection_count>("kblctl_connection_count")(), 0u);
  // Closing an id that is already closed answers kUnknownConnection.
  EXPECT_EQ(fn<PFN_KBL_ASA_CLOSE>("KBL_ASA_CLOSE")(id, 5000), kUnknownConnection);
}

// Many requests in flight at once on one link, from several threads (the
// device's replies come back to back, several in one read of the socket):
// each completion comes once, with its own request's reply, the same bytes
// the request gets when it is alone on the link.
TEST_F(Kbl32, RequestsInFlightTogetherEachGetTheirOwnReply) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  auto front = dtsa_for("Jw_ETH-1\\plc");
  Waiter ow;
  const uint32_t id = open(slot.get(), 500, &ow);
  ASSERT_NE(id, 0u);
  Bytes conn = connected_address(id);
  struct Request {
    void* address;
    uint8_t service;
    Bytes path;
  };
  std::vector<Request> requests;
  // Each of the three addresses gets nine requests: an identity read, reads of attributes 1 to 7
  // (the last path byte) and attribute 0x63. That makes 27 in all.
  for (void* address :
       {static_cast<void*>(front.get()), static_cast<void*>(slot.get()), static_cast<void*>(conn.data())}) {
    requests.push_back({address, 0x01, kIdentityPath});
    for (uint8_t attribute = 1; attribute <= 7; ++attribute)
      requests.push_back({address, 0x0E, Bytes{3, 0x20, 0x01, 0x24, 0x01, 0x30, attribute}});
    requests.push_back({address, 0x0E, Bytes{3, 0x20, 0x01, 0x24, 0x01, 0x30, 0x63}});  // no such attribute
  }
  // Each request alone first: the reply it should get.
  struct Answer {
    int32_t io;
    Bytes bytes;
  };
  std::vector<Answer> alone;
  // Sent one at a time, each waiting for its reply. The status and data bytes together are the
  // reference for the concurrent round.
  for (const Request& q : requests) {
    Waiter w;
    Reply r;
    ASSERT_EQ(send(q.address, q.service, q.path, &w, &r), kSuccess);
    ASSERT_TRUE(w.wait());
    alone.push_back({w.io, Bytes(r.buffer.begin(), r.buffer.begin() + r.status_length + r.length)});
  }
  // The first request is the front identity read and the last is attribute 0x63 on the connection,
  // so the mix holds both successes and failures.
  ASSERT_EQ(alone.front().io, 0);
  ASSERT_NE(alone.back().io, 0);  // the attribute the device does not have

  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  // 27 requests times 8 rounds gives 216 per thread, 864 in all.
  const size_t per_thread = requests.size() * kRounds;
  // All waiters and replies are allocated before any thread starts and are never resized. Every
  // pointer handed to the library stays valid until the checks below.
  std::vector<std::vector<Waiter>> waiters(kThreads);
  std::vector<std::vector<Reply>> replies(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    waiters[t] = std::vector<Waiter>(per_thread);
    replies[t] = std::vector<Reply>(per_thread);
  }
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (size_t i = 0; i < per_thread; ++i) {
        // The start is offset by t so the threads interleave different requests. Request i of
        // thread t must match alone[(i + t) % 27].
        const Request& q = requests[(i + t) % requests.size()];
        // Refusals are only counted inside the threads; the assertions run after the join.
        if (send(q.address, q.service, q.path, &waiters[t][i], &replies[t][i]) != kSuccess) ++refused;
      }
    });
  }
  // Joining ends only the sending; replies may still be arriving, so each waiter is waited on
  // below.
  for (auto& s : senders) s.join();
  ASSERT_EQ(refused.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < per_thread; ++i) {
      SCOPED_TRACE(testing::Message() << "thread " << t << " request " << i);
      Waiter& w = waiters[t][i];
      ASSERT_TRUE(w.wait());
      const Answer& expected = alone[(i + t) % requests.size()];
      const Reply& r = replies[t][i];
      EXPECT_EQ(w.io, expected.io);
      EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + r.status_length + r.length), expected.bytes);
    }
  }
  // None is delivered twice.
  auto pending = fn<PFN_kblctl_pending_completions>("kblctl_pending_completions");
  // Nothing is pending any more, so a second delivery would already have raised a count to 2.
  EXPECT_TRUE(zqtest::eventually([&] { return pending() == 0; }));
  for (int t = 0; t < kThreads; ++t)
    for (Waiter& w : waiters[t]) EXPECT_EQ(w.count(), 1);
  Waiter cw;
  ASSERT_EQ(fn<PFN_KBL_ASA_CLOSE>("KBL_ASA_CLOSE")(id, 5000), kSuccess);
  ASSERT_TRUE(ow.wait(2));
}

// CIP errors: 0x400 + general status, extended-status words first, data
// after them; a reply that does not fit: kReplyTooLarge, no bytes written
// and both lengths 0.
TEST_F(Kbl32, CipErrorsAndReplyRoom) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  auto empty_slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\9");
  struct Case {
    const char* name;
    void* address;
    uint8_t service;
    uint32_t room;
    int32_t io;
    uint32_t ext_bytes;
    uint32_t data_bytes;
  };
  // 0x408 is 0x400 plus general status 8 for the unsupported service, and 0x401 comes from routing
  // to empty slot 9. Room 8 is too little for the identity reply.
  const Case cases[] = {
      {"service not supported", slot.get(), 0x4B, 500, 0x408, 0, 0},
      // A routing failure carries the remaining path size after the extended status.
      {"route to an empty slot", empty_slot.get(), 0x01, 500, 0x401, 2, 1},
      {"reply larger than the room", slot.get(), 0x01, 8, kReplyTooLarge, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Waiter w;
    Reply r;
    ASSERT_EQ(send(c.address, c.service, kIdentityPath, &w, &r, c.room), kSuccess);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.io, c.io);
    if (c.io == kReplyTooLarge) {
      EXPECT_EQ(r.length, 0u);
      EXPECT_EQ(r.status_length, 0u);
      // The whole buffer is still 0xEE: no byte was written.
      EXPECT_EQ(r.buffer, Bytes(c.room, 0xEE));
      continue;
    }
    EXPECT_EQ(r.status_length, c.ext_bytes);
    EXPECT_EQ(r.length, c.data_bytes);
    // The byte just past extended status and data must be untouched.
    EXPECT_EQ(r.buffer[c.ext_bytes + c.data_bytes], 0xEE);
    if (c.ext_bytes) {
      // The first extended-status word is nonzero.
      EXPECT_NE(zq::bytes::get<uint16_t>(std::span<const uint8_t>(r.buffer), 0), 0);
    }
  }
}

// A forward open asking for more than the device takes is refused with
// extended status 0x0109: by the device itself (passed through), or by the
// stand-in's control without reaching the device.
TEST_F(Kbl32, OversizedOpenRefusedWith0109) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  struct Case {
    const char* name;
    bool control;
  };
  // Both cases open with size 500. In the first the device's maximum is 400; in the second the
  // device allows 4002 and the control refuses above 400.
  for (const Case& c : {Case{"device", false}, Case{"control", true}}) {
    SCOPED_TRACE(c.name);
    if (c.control) {
      // The device would accept 500 here, so the refusal can only come from the control setting.
      server_->device().set_max_connection_size(4002);
      fn<PFN_kblctl_refuse_open_above>("kblctl_refuse_open_above")(400);
    } else {
      server_->device().set_max_connection_size(400);
    }
    Waiter w;
    EXPECT_EQ(open(slot.get(), 500, &w), 0u);
    EXPECT_EQ(w.last_state(), kConnFailed);
    // A failed open carries its extended status in w.data; its first word must be 0x0109.
    ASSERT_GE(w.data.size(), 2u);
    EXPECT_EQ(zq::bytes::get<uint16_t>(std::span<const uint8_t>(w.data), 0), 0x0109);
    // In either case the device ends with no connection.
    EXPECT_EQ(server_->device().connection_count(), 0u);
  }
  // Within the size it opens.
  Waiter w;
  // These settings stay in force, and 300 is below both limits.
  EXPECT_NE(open(slot.get(), 300, &w), 0u);
}

// An injected application time-out completes with I/O status 18, writes no
// bytes and states both lengths 0.
TEST_F(Kbl32, InjectedTimeOutCompletesWith18) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  // Only the request right after this call is affected, as the second send below shows.
  fn<PFN_kblctl_inject_io_status>("kblctl_inject_io_status")(1, kTimeOut);
  Waiter w;
  Reply r;
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &w, &r), kSuccess);
  ASSERT_TRUE(w.wait());
  EXPECT_EQ(w.io, kTimeOut);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.status_length, 0u);
  // The whole 500-byte room is still 0xEE.
  EXPECT_EQ(r.buffer, Bytes(500, 0xEE));
  // The next one is served.
  Waiter w2;
  // r is reused; only the status is checked.
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &w2, &r), kSuccess);
  ASSERT_TRUE(w2.wait());
  EXPECT_EQ(w2.io, 0);
}

// A reply whose sender context is not its request's (the device answers with
// context 0) matches nothing: it is dropped and counted, with a trace line
// naming the device and the contexts, and the request ends with its own
// time-out. Replies that match are served as before.
TEST_F(Kbl32, ReplyWithAnotherContextDroppedCountedAndTraced) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  auto unmatched = fn<PFN_kblctl_unmatched_replies>("kblctl_unmatched_replies");
  // Sends one identity read and reports whether it completed with I/O status 0.
  auto served = [&] {
    Waiter w;
    Reply r;
    EXPECT_EQ(send(slot.get(), 0x01, kIdentityPath, &w, &r), kSuccess);
    EXPECT_TRUE(w.wait());
    return w.io == 0;
  };
  ASSERT_TRUE(served());  // the link is up
  server_->device().answer_with_context(0, 1);
  // With the manual clock, the request's 5000 time-out cannot pass before the trace and count are
  // checked.
  zq::clock_set_manual();
  // Tracing is enabled and stderr captured before the request, so the drop line is caught.
  setenv("ZQ_KBL32_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  Waiter w;
  Reply r;
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &w, &r), kSuccess);
  // Polls until the drop is counted, since the reply arrives on another thread.
  EXPECT_TRUE(zqtest::eventually([&] { return unmatched() == 1; }));
  const std::string trace = testing::internal::GetCapturedStderr();
  unsetenv("ZQ_KBL32_TRACE");
  // The dropped reply did not complete the request.
  EXPECT_EQ(w.count(), 0);
  const std::string line = "kbl32[1] reply from 127.0.0.1:" + std::to_string(server_->port()) +
                           " dropped: its sender context 0x0000000000000000 matches no waiting request (waiting: 0x";
  // rfind(line, 0) == 0 means the trace starts with the expected text. The list of waiting
  // contexts follows it and ends with ")".
  EXPECT_EQ(trace.rfind(line, 0), 0u) << trace;
  EXPECT_EQ(trace.find('\n'), trace.size() - 1) << trace;  // one line
  EXPECT_TRUE(trace.ends_with(")\n")) << trace;
  // The request waits for its own reply until its time-out.
  const bool ended = zqtest::eventually([&] {
    // Each poll advances the manual clock by 1000 until the request's own time-out fires.
    zq::clock_advance(1000);
    return w.count() == 1;
  });
  // The real clock is restored before the assertion that could end the test, so no later code runs
  // on the manual clock.
  zq::clock_use_real();
  ASSERT_TRUE(ended);
  EXPECT_EQ(w.io, kTimeOut);
  EXPECT_TRUE(served());
  // The matched request did not change the count, so only replies with a foreign context are
  // counted.
  EXPECT_EQ(unmatched(), 1u);
  fn<PFN_kblctl_reset>("kblctl_reset")();
  EXPECT_EQ(unmatched(), 0u);
}

// The device answers one request with an encapsulation error and closes the
// connection as the next arrives. That next request, already sent, is lost
// with the link: it fails as not reachable with no bytes written and both
// lengths 0 (never a CIP reply of general status 1 whose lengths would be
// the untouched room). An open lost the same way fails without extended
// status, where a refusal carries one. A new link serves what follows.
TEST_F(Kbl32, RequestsLostWithTheLinkStateNoLengths) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  // The next request gets an encapsulation error, and the device closes the link as the following
  // one arrives.
  server_->device().fail_then_close(1);
  Waiter failed;
  Reply fr;
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &failed, &fr), kSuccess);
  ASSERT_TRUE(failed.wait());
  // The encapsulation error maps to kRoutingFailure.
  EXPECT_EQ(failed.io, kRoutingFailure);
  Waiter lost;
  Reply lr;
  // Sent on the link the device is about to close.
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &lost, &lr), kSuccess);
  ASSERT_TRUE(lost.wait());
  EXPECT_EQ(lost.io, kNotReachable);
  EXPECT_EQ(lr.length, 0u);
  EXPECT_EQ(lr.status_length, 0u);
  EXPECT_EQ(lr.buffer, Bytes(500, 0xEE));

  // Second round: this time the request lost with the link is an open.
  server_->device().fail_then_close(1);
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &failed, &fr), kSuccess);
  ASSERT_TRUE(failed.wait(2));
  Waiter ow;
  EXPECT_EQ(open(slot.get(), 500, &ow), 0u);
  EXPECT_EQ(ow.last_state(), kConnFailed);
  // A lost open carries no extended status, unlike the 0x0109 refusal, which carries one.
  EXPECT_TRUE(ow.data.empty());

  Waiter again;
  // A new open brings up a new link, and the message after it is served.
  EXPECT_NE(open(slot.get(), 500, &again), 0u);
  Waiter w;
  Reply r;
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &w, &r), kSuccess);
  ASSERT_TRUE(w.wait());
  EXPECT_EQ(w.io, 0);
}

// A dropped completion never arrives; the caller's own wait ends and its
// buffer is freed: a late write would be a use after free.
TEST_F(Kbl32, DroppedCompletionNeverWrites) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  auto pending = fn<PFN_kblctl_pending_completions>("kblctl_pending_completions");
  // Message completions are set to be dropped; w2 below shows only this one was affected.
  fn<PFN_kblctl_set_completion>("kblctl_set_completion")(KBLCTL_MESSAGE, 1, KBLCTL_DROP, 0);
  // Allocated on the heap so they can be freed below while the library still holds their
  // addresses. A late write would then touch freed memory.
  auto w = std::make_unique<Waiter>();
  auto r = std::make_unique<Reply>();
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, w.get(), r.get()), kSuccess);
  // The reply came back and was dropped: nothing is pending any more.
  ASSERT_TRUE(zqtest::eventually([&] { return pending() == 0; }));
  // The short wait gives up without any completion.
  EXPECT_FALSE(w->wait(1, 50));  // the caller's own wait ends
  // No reply byte was written either.
  EXPECT_EQ(r->buffer, Bytes(500, 0xEE));
  r.reset();
  w.reset();
  // Later traffic goes through the same delivery thread.
  Waiter w2;
  Reply r2;
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &w2, &r2), kSuccess);
  ASSERT_TRUE(w2.wait());
  EXPECT_EQ(w2.io, 0);
}

// Held completions arrive late, after the caller's wait gave up; inline
// completions arrive inside the call, on the caller's thread.
TEST_F(Kbl32, LateAndInlineDelivery) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  auto set = fn<PFN_kblctl_set_completion>("kblctl_set_completion");
  set(KBLCTL_MESSAGE, 1, KBLCTL_HOLD, 0);
  Waiter w;
  Reply r;
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &w, &r), kSuccess);
  ASSERT_TRUE(
      zqtest::eventually([&] { return fn<PFN_kblctl_pending_completions>("kblctl_pending_completions")() == 1; }));
  // While the completion is held, nothing is delivered and no byte of the reply is written.
  EXPECT_FALSE(w.wait(1, 50));
  EXPECT_EQ(r.buffer, Bytes(500, 0xEE));
  // The reply is held once it came back (what is pending before it may be
  // the request still on its way): released, it arrives.
  ASSERT_TRUE(zqtest::eventually([&] { return fn<PFN_kblctl_release_held>("kblctl_release_held")() == 1u; }));
  ASSERT_TRUE(w.wait());
  EXPECT_EQ(w.io, 0);
  EXPECT_GT(r.length, 0u);

  set(KBLCTL_MESSAGE, 1, KBLCTL_INLINE, 0);
  Waiter wi;
  ASSERT_EQ(send(slot.get(), 0x01, kIdentityPath, &wi, &r), kSuccess);
  // The count is already 1 when the send returns, and the callback ran on this thread.
  EXPECT_EQ(wi.count(), 1);
  EXPECT_EQ(wi.thread, std::this_thread::get_id());
}

// A connection lost afterwards is reported to its callback as failed.
TEST_F(Kbl32, DroppedConnectionReported) {
  init();
  auto slot = dtsa_for("Jw_ETH-1\\plc\\Backplane\\0");
  // The connection is lost in two ways: dropped by the control, or by the server closing its
  // client links.
  for (const char* how : {"control", "device link"}) {
    SCOPED_TRACE(how);
    Waiter w;
    const uint32_t id = open(slot.get(), 500, &w);
    ASSERT_NE(id, 0u);
    if (std::string(how) == "control")
      EXPECT_EQ(fn<PFN_kblctl_drop_connection>("kblctl_drop_connection")(id), 1u);
    else
      server_->close_clients();
    ASSERT_TRUE(w.wait(2));
    EXPECT_EQ(w.last_state(), kConnFailed);
    // The failure report carries the id of the connection that was lost.
    EXPECT_EQ(w.connection, id);
    EXPECT_EQ(fn<PFN_kblctl_connection_count>("kblctl_connection_count")(), 0u);
    // A connected message on it is refused.
    Bytes conn = connected_address(id);
    Waiter mw;
    Reply r;
    // The send is refused at once with kUnknownConnection; no completion is queued.
    EXPECT_EQ(send(conn.data(), 0x01, kIdentityPath, &mw, &r), kUnknownConnection);
  }
}

// ---------------------------------------------------------------------------
TEST_F(Kbl32, HiddenEntriesInjectedResultsAndCounts) {
  auto hide = fn<PFN_kblctl_hide_entry>("kblctl_hide_entry");
  // No init is needed. A hidden entry vanishes from GetProcAddress while other entries stay
  // resolvable.
  hide("KBL_ASA_OPEN", 1);
  hide("KBL_VERSION_EX", 1);
  EXPECT_EQ(GetProcAddress(module_, "KBL_ASA_OPEN"), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "KBL_VERSION_EX"), nullptr);
  EXPECT_NE(GetProcAddress(module_, "KBL_ASA_MSG_CB"), nullptr);
  hide("KBL_ASA_OPEN", 0);
  EXPECT_NE(GetProcAddress(module_, "KBL_ASA_OPEN"), nullptr);
  // The reset brings back the entry that is still hidden.
  fn<PFN_kblctl_reset>("kblctl_reset")();
  EXPECT_NE(GetProcAddress(module_, "KBL_VERSION_EX"), nullptr);

  // The second call to KBL_INIT_OZT_EX answers kInitRefused in place of its own result.
  fn<PFN_kblctl_inject_result>("kblctl_inject_result")("KBL_INIT_OZT_EX", 2, kInitRefused);
  auto init_ex = fn<PFN_KBL_INIT_OZT_EX>("KBL_INIT_OZT_EX");
  EXPECT_EQ(init_ex(1, 1, 0), kSuccess);
  EXPECT_EQ(init_ex(1, 1, 0), kInitRefused);
  // The first init still stands after the refused call, so the third answers kAlreadyInitialised.
  EXPECT_EQ(init_ex(1, 1, 0), kAlreadyInitialised);
  // Every call counts, the injected one included. Looking an entry up is not a call, so
  // KBL_ASA_OPEN stays at 0.
  EXPECT_EQ(fn<PFN_kblctl_call_count>("kblctl_call_count")("KBL_INIT_OZT_EX"), 3u);
  EXPECT_EQ(fn<PFN_kblctl_call_count>("kblctl_call_count")("KBL_ASA_OPEN"), 0u);
}

TEST_F(Kbl32, BrowseCompletesFromPresetSelection) {
  init();
  auto browse = fn<PFN_KBL_WHOACTIVE_CB>("KBL_WHOACTIVE_CB");
  auto from = fn<PFN_KBL_GET_DTSA_FROM_WHOACTIVE>("KBL_GET_DTSA_FROM_WHOACTIVE");
  // The result block is filled with 0xCC so its fields can be checked after the call.
  Bytes request(228, 0), result(kWhoActiveResultSize, 0xCC), dtsa(kDtsaSize, 0);
  int32_t status = -1;
  {  // nothing selected
    Waiter w;
    // Without a preset selection, the browse still completes with kSuccess on another thread but
    // selects nothing. Asking for its address then answers kCancelled.
    ASSERT_EQ(browse(kDefaultServer, request.data(), result.data(), &status, on_browse, &w), kSuccess);
    ASSERT_TRUE(w.wait());
    EXPECT_NE(w.thread, std::this_thread::get_id());
    EXPECT_EQ(status, kSuccess);
    EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(result), kWaOffSelected), 0u);
    EXPECT_EQ(from(result.data(), dtsa.data()), kCancelled);
  }
  // The next browse completes as if this path had been selected.
  fn<PFN_kblctl_set_browse_result>("kblctl_set_browse_result")("Jw_ETH-1\\plc\\Backplane\\0");
  Waiter w;
  ASSERT_EQ(browse(kDefaultServer, request.data(), result.data(), &status, on_browse, &w), kSuccess);
  ASSERT_TRUE(w.wait());
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(result), kWaOffSelected), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(result.data() + kWaOffDriver), "Jw_ETH-1");
  ASSERT_EQ(from(result.data(), dtsa.data()), kSuccess);
  EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(dtsa), kDtsaOffKind), kDtsaKindRoute);
  // The path length 8 matches the route built for the same path text in TargetFromPathText.
  EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(dtsa), kDtsaOffPathLength), 8u);
}

// The old-version road: the topology path object turns a UTF-16 path text
// into a target through IMoniker::ParseDisplayName.
TEST_F(Kbl32, TopologyPathObjectFillsTarget) {
  init();
  // Taken before any path object is created and released at the end of the test.
  ASSERT_EQ(fn<PFN_KBL_TopologyAddRef>("KBL_TopologyAddRef")(), kSuccess);
  struct Case {
    std::u16string text;
    HRESULT parse;
  };
  const Case cases[] = {{u"Jw_ETH-1\\plc\\Backplane\\0", S_OK},
                        {u"Jw_ETH-1\\nosuchalias", MK_E_SYNTAX},
                        {u"Jw_ETH-1\\plc\\Backplane\\" + std::u16string(230, u'0'), MK_E_SYNTAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(zq::utf16_to_utf8(c.text));
    zq::ComPtr<ITopologyPathObject> object;
    ASSERT_EQ(CoCreateInstance(CLSID_TopologyPathObject, nullptr, kTopologyContext, ITopologyPathObject::iid,
                               object.put_void()),
              S_OK);
    zq::ComPtr<IMoniker> moniker;
    // The path object also answers as an IMoniker, which is the interface the parse goes through.
    ASSERT_EQ(object.as(moniker), S_OK);
    zq::ComPtr<IBindCtx> bind;
    ASSERT_EQ(CreateBindCtx(0, bind.put()), S_OK);
    // Copied because ParseDisplayName takes a non-const pointer.
    std::u16string text = c.text;
    ULONG eaten = 0;
    zq::ComPtr<IMoniker> out;
    EXPECT_EQ(moniker->ParseDisplayName(bind.get(), nullptr, text.data(), &eaten, out.put()), c.parse);
    Bytes target(kTargetBlockSize, 0);
    // The target is filled from the object's parsed state. After a failed parse it answers
    // kPathInvalid.
    const int32_t filled =
        fn<PFN_KBL_GetTargetFromPathObjectEx>("KBL_GetTargetFromPathObjectEx")(object.get(), target.data(), 1);
    if (c.parse != S_OK) {
      EXPECT_EQ(filled, kPathInvalid);
      continue;
    }
    // A successful parse consumes the whole text.
    EXPECT_EQ(eaten, text.size());
    ASSERT_EQ(filled, kSuccess);
    char name[kTargetTextBufferSize];
    ASSERT_EQ(fn<PFN_KBL_GetTargetDrvrName>("KBL_GetTargetDrvrName")(target.data(), name), kSuccess);
    EXPECT_STREQ(name, "Jw_ETH-1");
    int32_t error = -1;
    // This form returns a new target that the caller must destroy.
    void* t = fn<PFN_KBL_CreateTargetFromPathObject>("KBL_CreateTargetFromPathObject")(object.get(), &error, 1);
    ASSERT_NE(t, nullptr);
    fn<PFN_KBL_DestroyTarget>("KBL_DestroyTarget")(t);
  }
  fn<PFN_KBL_TopologyRelease>("KBL_TopologyRelease")();
}

}  // namespace
