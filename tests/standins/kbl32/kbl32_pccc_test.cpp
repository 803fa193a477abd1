// The stand-in's PCCC entries seen by a plain client: CIP carried in PCCC
// frames to a station of an in-process simulated device, wait ids, waits and
// the station's silence on the test clock.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/outside/kbl32.h"
#include "platform/sync/clock.h"
#include "platform/system/dynload.h"
#include "platform/system/registry.h"
#include "simulator/enip_server.h"
#include "standins/kbl32/kbl32_control.h"

namespace {

using namespace zq::kbl;
using Bytes = std::vector<uint8_t>;

// Get Attributes All of the identity object.
const Bytes kIdentity{0x01, 0x02, 0x20, 0x01, 0x24, 0x01};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void set_text(const std::string& key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
}

class Kbl32Pccc : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    server_ = std::make_unique<zq::sim::EnipServer>();
    ASSERT_TRUE(server_->start(0));
    set_text(std::string(kConfigKey) + "\\Aliases", "plc", "127.0.0.1:" + std::to_string(server_->port()));
    set_text(std::string(kConfigKey) + "\\" + kStationsKey, "1", "plc\\Backplane\\0");
    set_text(std::string(kConfigKey) + "\\" + kStationsKey, "3", "plc");
    module_ = LoadLibraryA("kbl32");
    ASSERT_NE(module_, nullptr) << zq::last_load_error();
    fn<PFN_kblctl_reset>("kblctl_reset")();
    ASSERT_EQ(fn<PFN_KBL_INIT_OZT_EX>("KBL_INIT_OZT_EX")(15, 1, 0), kSuccess);
  }
  void TearDown() override {
    if (module_) {
      while (fn<PFN_KBL_UNINIT>("KBL_UNINIT")(0) == kSuccess) {
      }
      FreeLibrary(module_);
    }
    server_.reset();
    zq::clock_use_real();
  }
  template <class F>
  F fn(const char* name) {
    auto f = reinterpret_cast<F>(GetProcAddress(module_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  struct Message {
    Bytes reply = Bytes(300, 0xEE);
    uint32_t length = 300;
    uint32_t io = 0xDEAD;
  };
  int32_t send(uint32_t station, uint8_t command, const Bytes& data, uint32_t wait_id, Message* m,
               uint32_t timeout_ms = 5000) {
    const uint32_t record[kStationRecordWords] = {2, 0, 0xF8, 1, 0, station};
    m->length = std::min<uint32_t>(m->length, static_cast<uint32_t>(m->reply.size()));
    return fn<PFN_KBL_PCCC_MSG>("KBL_PCCC_MSG")(record, command, data.data(), static_cast<uint32_t>(data.size()),
                                                m->reply.data(), &m->length, &m->io, timeout_ms, wait_id);
  }
  int32_t wait(uint32_t wait_id, uint32_t timeout_ms, uint32_t* done = nullptr) {
    const uint32_t mask[2] = {1u << wait_id, 0};
    uint32_t done_mask[2] = {0, 0}, busy[2] = {0, 0};
    const int32_t rc = fn<PFN_KBL_WAIT>("KBL_WAIT")(mask, done_mask, busy, timeout_ms);
    if (done) *done = done_mask[0];
    return rc;
  }
  Bytes reply_of(const Message& m) { return Bytes(m.reply.begin(), m.reply.begin() + m.length); }
  // One message sent, waited for and its wait id cleared again.
  Message exchange(uint32_t station, uint8_t command, const Bytes& data, uint32_t wait_id) {
    Message m;
    EXPECT_EQ(send(station, command, data, wait_id, &m), kSuccess);
    EXPECT_EQ(wait(wait_id, 10000), kSuccess);
    EXPECT_EQ(fn<PFN_KBL_CLR_WID>("KBL_CLR_WID")(wait_id), kSuccess);
    return m;
  }
  // A forward open (with the fragment word) through a station's tunnel: the
  // connection id it gave (the low word of the O->T id), 0 when refused.
  uint16_t open_connection(uint32_t station, uint16_t serial, uint32_t wait_id) {
    const Message m = exchange(station, 0x0B, cat({0x00, 0x00}, forward_open(serial)), wait_id);
    const Bytes r = reply_of(m);
    if (m.io != 0 || r.size() < 2 + 8 || r[2] != 0xD4 || r[4] != 0) return 0;
    return uint16_t(r[6] | r[7] << 8);
  }
  static Bytes forward_open(uint16_t serial) {
    Bytes fo{0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x07, 0xF9, 0, 0, 0, 0, 0x35, 0x12, 0x00, 0x80};
    fo.insert(fo.end(), {uint8_t(serial), uint8_t(serial >> 8), 0x01, 0x00, 0x44, 0x33, 0x22, 0x11, 0x01, 0, 0, 0});
    const Bytes rpi{0xA0, 0x86, 0x01, 0x00};  // 100 ms
    fo.insert(fo.end(), rpi.begin(), rpi.end());
    fo.insert(fo.end(), {0xF4, 0x43});
    fo.insert(fo.end(), rpi.begin(), rpi.end());
    fo.insert(fo.end(), {0xF4, 0x43, 0xA3, 0x02, 0x20, 0x02, 0x24, 0x01});
    return fo;
  }
  static Bytes forward_close(uint16_t serial) {
    return {
        0x4E, 0x02, 0x20, 0x06, 0x24, 0x01, 0x07, 0xF9, uint8_t(serial), uint8_t(serial >> 8), 0x01, 0x00, 0x44, 0x33,
        0x22, 0x11, 0x02, 0x00, 0x20, 0x02, 0x24, 0x01};
  }

  std::unique_ptr<zq::sim::EnipServer> server_;
  HMODULE module_ = nullptr;
};

// The tunnel answers each frame form with the same prefix, then the CIP reply
// of the identity object; through a backplane hop and straight to the front
// (connected frames on a connection opened through the same tunnel).
TEST_F(Kbl32Pccc, CipInPcccFramesReachTheStationsRouter) {
  struct Case {
    const char* name;
    uint32_t station;
    uint8_t command;
    bool fragment_word;
  };
  const Case cases[] = {
      {"unconnected with fragment word", 1, 0x0B, true},
      {"unconnected without fragment word", 3, 0x0B, false},
      {"connected with fragment word", 1, 0x0A, true},
      {"connected without fragment word", 3, 0x0A, false},
  };
  const uint16_t connection[] = {0, open_connection(1, 0x0101, 9), 0, open_connection(3, 0x0303, 9)};
  ASSERT_NE(connection[1], 0);
  ASSERT_NE(connection[3], 0);
  uint32_t id = 1;
  Bytes prefix;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefix.clear();
    if (c.fragment_word) prefix = {0x00, 0x00};
    if (c.command == 0x0A) {
      const uint16_t cid = connection[c.station];
      prefix.insert(prefix.end(), {uint8_t(cid), uint8_t(cid >> 8), 0x07, 0x00});
    }
    Message m;
    ASSERT_EQ(send(c.station, c.command, cat(prefix, kIdentity), id, &m), kSuccess);
    uint32_t done = 0;
    ASSERT_EQ(wait(id, 10000, &done), kSuccess);
    EXPECT_EQ(done, 1u << id);
    EXPECT_EQ(m.io, 0u);
    const Bytes r = reply_of(m);
    ASSERT_GT(r.size(), prefix.size() + 4);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + prefix.size()), prefix);
    EXPECT_EQ(Bytes(r.begin() + prefix.size(), r.begin() + prefix.size() + 4), (Bytes{0x81, 0, 0, 0}));
    EXPECT_EQ(fn<PFN_KBL_CLR_WID>("KBL_CLR_WID")(id), kSuccess);
    ++id;
  }
  // The last message as the stand-in took it.
  uint8_t command = 0;
  uint8_t data[64] = {};
  uint32_t length = 0, wait_id = 0, station = 0;
  ASSERT_EQ(fn<PFN_kblctl_pccc_last>("kblctl_pccc_last")(&command, data, sizeof data, &length, &wait_id, &station), 1);
  EXPECT_EQ(command, 0x0A);
  EXPECT_EQ(Bytes(data, data + length), cat(prefix, kIdentity));
  EXPECT_EQ(wait_id, 4u);
  EXPECT_EQ(station, 3u);
}

// A connected frame answers STS 0x10 (illegal command), reaching no object,
// unless its connection id names a connection a forward open through the
// same station's tunnel gave and no forward close has closed.
TEST_F(Kbl32Pccc, ConnectedFrameOnAnUnknownConnectionAnswersIllegalCommand) {
  auto connected = [&](uint32_t station, uint16_t cid) {
    return exchange(station, 0x0A, cat({0x00, 0x00, uint8_t(cid), uint8_t(cid >> 8), 0x01, 0x00}, kIdentity), 2);
  };
  const uint16_t cid = open_connection(3, 0x0303, 1);
  ASSERT_NE(cid, 0);
  struct Case {
    const char* name;
    uint32_t station;
    uint16_t connection;
    uint32_t io;
  };
  for (const Case& c : {Case{"opened here", 3, cid, 0u}, Case{"never opened", 3, uint16_t(cid + 0x1234), 0x10u},
                        Case{"opened through another station", 1, cid, 0x10u}}) {
    SCOPED_TRACE(c.name);
    const Message m = connected(c.station, c.connection);
    EXPECT_EQ(m.io, c.io);
    if (c.io) {
      EXPECT_EQ(m.length, 0u);
    }
  }
  // Closed by a forward close through the tunnel: unknown again.
  const Message closed = exchange(3, 0x0B, cat({0x00, 0x00}, forward_close(0x0303)), 1);
  ASSERT_EQ(closed.io, 0u);
  ASSERT_GE(closed.length, 2u + 3u);
  EXPECT_EQ(closed.reply[2], 0xCE);
  EXPECT_EQ(closed.reply[4], 0);
  EXPECT_EQ(connected(3, cid).io, 0x10u);
}

// A wait id stays busy from the send until it is cleared: a second send
// under it is refused and sends nothing; cleared, it is free again.
TEST_F(Kbl32Pccc, BusyWaitIdIsRefusedUntilCleared) {
  auto tst = fn<PFN_KBL_TST_WID>("KBL_TST_WID");
  auto clr = fn<PFN_KBL_CLR_WID>("KBL_CLR_WID");
  EXPECT_EQ(tst(5), kSuccess);
  Message first, second;
  ASSERT_EQ(send(1, 0x0B, cat({0, 0}, kIdentity), 5, &first), kSuccess);
  EXPECT_EQ(tst(5), kWaitIdBusy);
  EXPECT_EQ(send(1, 0x0B, cat({0, 0}, kIdentity), 5, &second), kWaitIdBusy);
  ASSERT_EQ(wait(5, 10000), kSuccess);
  EXPECT_EQ(tst(5), kWaitIdBusy);  // done, but not cleared
  EXPECT_EQ(second.io, 0xDEADu);   // the refused message's buffers were never touched
  EXPECT_EQ(clr(5), kSuccess);
  EXPECT_EQ(tst(5), kSuccess);
  for (uint32_t bad : {0u, kMaxWaitId + 1}) {
    EXPECT_EQ(tst(bad), kInvalidArgument);
    EXPECT_EQ(clr(bad), kInvalidArgument);
    EXPECT_EQ(send(1, 0x0B, kIdentity, bad, &second), kInvalidArgument);
  }
  const uint32_t empty[2] = {0, 0};
  EXPECT_EQ(fn<PFN_KBL_WAIT>("KBL_WAIT")(empty, nullptr, nullptr, 0), kInvalidArgument);
}

// Station errors: an unknown station is refused and leaves the id free; a
// reply larger than the room completes with kReplyTooLarge and writes nothing.
TEST_F(Kbl32Pccc, UnknownStationAndOversizedReply) {
  Message m;
  EXPECT_EQ(send(9, 0x0B, kIdentity, 2, &m), kNoStation);
  EXPECT_EQ(fn<PFN_KBL_TST_WID>("KBL_TST_WID")(2), kSuccess);

  Message small;
  small.length = 6;
  ASSERT_EQ(send(1, 0x0B, cat({0, 0}, kIdentity), 2, &small), kSuccess);
  ASSERT_EQ(wait(2, 10000), kSuccess);
  EXPECT_EQ(small.io, static_cast<uint32_t>(kReplyTooLarge));
  EXPECT_EQ(small.length, 0u);
  EXPECT_EQ(small.reply[0], 0xEE);
}

// A station that does not answer: the message completes with the PCCC
// application time-out once its time-out passes on the test clock; a wait
// whose message never completes ends with kTimeOut at its own time-out.
TEST_F(Kbl32Pccc, SilentStationTimesOutOnTheTestClock) {
  zq::clock_set_manual();
  server_->device().drop_replies(1);
  Message m;
  ASSERT_EQ(send(1, 0x0B, cat({0, 0}, kIdentity), 7, &m, 2000), kSuccess);
  auto waited = std::async(std::launch::async, [&] { return wait(7, 60000); });
  // The stand-in's timer and the wait both follow the test clock.
  while (waited.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) zq::clock_advance(500);
  EXPECT_EQ(waited.get(), kSuccess);
  EXPECT_EQ(m.io, static_cast<uint32_t>(kPcccAppTimeOut));
  EXPECT_EQ(fn<PFN_KBL_CLR_WID>("KBL_CLR_WID")(7), kSuccess);

  fn<PFN_kblctl_set_completion>("kblctl_set_completion")(KBLCTL_MESSAGE, 1, KBLCTL_DROP, 0);
  ASSERT_EQ(send(1, 0x0B, cat({0, 0}, kIdentity), 8, &m, 2000), kSuccess);
  auto never = std::async(std::launch::async, [&] { return wait(8, 3000); });
  while (never.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) zq::clock_advance(500);
  EXPECT_EQ(never.get(), kTimeOut);
  EXPECT_EQ(fn<PFN_KBL_CLR_WID>("KBL_CLR_WID")(8), kSuccess);
}

TEST_F(Kbl32Pccc, ConnectAnswersAlreadyConnectedUntilTheLastUninit) {
  auto connect = fn<PFN_KBL_C_CONNECT>("KBL_C_CONNECT");
  EXPECT_EQ(connect(0, "", 0), kSuccess);
  EXPECT_EQ(connect(0, "", 0), kAlreadyConnected);
  ASSERT_EQ(fn<PFN_KBL_UNINIT>("KBL_UNINIT")(0), kSuccess);
  EXPECT_EQ(connect(0, "", 0), kNotInitialised);
  ASSERT_EQ(fn<PFN_KBL_INIT_OZT_EX>("KBL_INIT_OZT_EX")(15, 1, 0), kSuccess);
  EXPECT_EQ(connect(0, "", 0), kSuccess);
}

}  // namespace

namespace {

TEST_F(Kbl32Pccc, SendReplyTakesTheReplyOnlyWhileConnected) {
  auto reply = fn<PFN_KBL_SEND_REPLY>("KBL_SEND_REPLY");
  const uint32_t record[kStationRecordWords] = {2, 0, 0xF8, 1, 0, 3};
  const uint8_t data[5] = {0x4F, 0, 1, 2, 3};
  EXPECT_EQ(reply(record, 0x0F, data, sizeof(data)), 0u) << "not connected";
  ASSERT_EQ(fn<PFN_KBL_C_CONNECT>("KBL_C_CONNECT")(0, "", 0), kSuccess);
  EXPECT_EQ(reply(record, 0x0F, data, sizeof(data)), sizeof(data));
  EXPECT_EQ(reply(nullptr, 0x0F, data, sizeof(data)), 0u) << "no station";
  ASSERT_EQ(fn<PFN_KBL_UNINIT>("KBL_UNINIT")(0), kSuccess);
  EXPECT_EQ(reply(record, 0x0F, data, sizeof(data)), 0u) << "not initialised";
}

}  // namespace
