// The PCCC channels through the stand-in communication server to a simulated
// station: frame bytes, transaction numbers and wait ids, the connection
// opened in PCCC, time-outs on the test clock, busy wait ids, refused sends
// and replies that do not fit; the plain channel (no fragment word, the
// library's default parameter block, counters of its own) beside the
// fragmenting one.
#include "comm/messaging/pccchannel.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "formats/bytes.h"
#include "platform/sync/clock.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/channel_send.h"
#include "tests/comm/messaging/device_fixture.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace kbl = zq::kbl;

// Get Attributes All of the identity object (class 1, instance 1).
const Bytes kIdentityRequest{0x01, 0x02, 0x20, 0x01, 0x24, 0x01};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A send through the channel with a reply buffer of exactly the room given,
// so that a write past the room shows.
struct Send : msgtest::ChannelSend {
  void run(Channel* channel, const Bytes& request, uint32_t timeout_ms, uint32_t capacity = kMaxReplySize) {
    msgtest::ChannelSend::run(channel, request, timeout_ms, capacity, true);
  }
  uint32_t status() const { return handle->record()->VaroStatus; }
};

struct LastMessage {
  uint8_t command = 0;
  Bytes data;
  uint32_t wait_id = 0;
};

class PcccChannel : public msgtest::DeviceTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
    put_text(kbl::kStationsKey, "1", "plc\\Backplane\\0");
    saved_defaults_ = *as_GetDefaultCLAParams();
    // The wait-id allocators live as long as the process: each test's
    // first send takes wait id 1, whatever ran before it.
    for (bool fragmented : {true, false}) {
      PcccCounters& counters = ASAPCCCChannel::counters(fragmented);
      std::lock_guard lock(counters.waitLock);
      counters.waitCounter = 0;
      counters.waitMask = 2;
    }
  }
  void TearDown() override {
    plain_.reset();
    channel_.reset();
    *as_GetDefaultCLAParams() = saved_defaults_;
    DeviceTest::TearDown();
  }
  static void put_text(const std::string& sub, const char* name, const std::string& value) {
    HKEY k = nullptr;
    const std::string key = std::string(kbl::kConfigKey) + "\\" + sub;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(k);
  }

  // A fragment channel on the serial link (route text, "" for none).
  HRESULT make_channel(int open, const char* route = "") {
    if (!started_) started_ = std::make_unique<msgtest::Started>(0);
    as_SetCLADefaults(&params_);
    as_SetCommTypeDF1(&params_);
    as_SetProtocol(&params_, "PCCC");
    if (*route) as_SetDF1Path(&params_, route);
    Channel* c = nullptr;
    const HRESULT hr = QxCreateASAPCCCChannelFrag(&params_, open, &c);
    channel_.reset(static_cast<ASAPCCCChannel*>(c));
    return hr;
  }
  // The plain channel, on the library's default parameter block: the serial
  // link without a route unless the test set the block otherwise.
  HRESULT make_plain(int open) {
    if (!started_) started_ = std::make_unique<msgtest::Started>(0);
    Channel* c = nullptr;
    const HRESULT hr = QxCreateASAPCCCChannel(open, &c);
    plain_.reset(static_cast<ASAPCCCChannel*>(c));
    return hr;
  }
  template <class Fn>
  Fn stand_in(const char* name) {
    HMODULE m = LoadLibraryA("kbl32");  // stays loaded by standin_'s reference
    auto fn = reinterpret_cast<Fn>(GetProcAddress(m, name));
    FreeLibrary(m);
    return fn;
  }
  LastMessage last() {
    LastMessage l;
    uint8_t data[600] = {};
    uint32_t length = 0, station = 0;
    EXPECT_EQ(stand_in<PFN_kblctl_pccc_last>("kblctl_pccc_last")(&l.command, data, sizeof data, &length, &l.wait_id,
                                                                 &station),
              1);
    l.data.assign(data, data + std::min<uint32_t>(length, sizeof data));
    return l;
  }
  Bytes frame_of(const Bytes& request) { return frame_of(channel_.get(), request); }
  // A plain channel marked open with a connection id, for the layout of its
  // connected frames.
  struct MarkedOpen : ASAPCCCChannel {
    void mark_open(uint32_t id) {
      m_connectionId = id;
      m_open = 1;
    }
  };
  static Bytes frame_of(ASAPCCCChannel* channel, const Bytes& request) {
    Bytes frame(1024);
    uint32_t length = uint32_t(frame.size());
    channel->FormatPacket(frame.data(), &length, request.data(), uint32_t(request.size()));
    frame.resize(length);
    return frame;
  }
  // A forward open as the fragment channel sends it (47 bytes: the pad
  // byte behind the message router path).
  static Bytes forward_open() {
    Bytes fo{0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x07, 0xF9};
    fo.resize(40, 0);
    fo.insert(fo.end(), {0xA3, 0x02, 0x20, 0x02, 0x24, 0x01, 0x00});
    return fo;
  }
  // Runs a send on another thread while the test clock moves on.
  void run_on_test_clock(Send* s, const Bytes& request, uint32_t timeout_ms) {
    auto done = std::async(std::launch::async, [&] { s->run(channel_.get(), request, timeout_ms); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) zq::clock_advance(500);
    done.get();
  }

  CLAParams params_{};
  std::unique_ptr<ASAPCCCChannel> channel_;
  std::unique_ptr<ASAPCCCChannel> plain_;
  CLAParams saved_defaults_{};
};

// Frame bytes of each form; the transaction number moves by one per frame.
TEST_F(PcccChannel, FrameBytesOfEachForm) {
  ASSERT_EQ(make_channel(0, "01 00 02 03"), S_OK);
  const Bytes routed = frame_of(kIdentityRequest);
  const uint16_t tns = uint16_t(routed[2] | routed[3] << 8);
  EXPECT_EQ(routed, cat(cat({0x0B, 0x00, routed[2], routed[3], 0x00, 0x00, 0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x08,
                             0x76, 0x06, 0x00},
                            kIdentityRequest),
                        {0x02, 0x00, 0x01, 0x00, 0x02, 0x03}));
  // A forward open takes the route ahead of the message router path, and
  // its connection path size grows by the route's words.
  const Bytes fo = frame_of(forward_open());
  ASSERT_EQ(fo.size(), 6u + 47u + 4u);
  EXPECT_EQ(uint16_t(fo[2] | fo[3] << 8), uint16_t(tns + 1));
  EXPECT_EQ(fo[47], 4);
  EXPECT_EQ(Bytes(fo.begin() + 48, fo.end()), (Bytes{0x01, 0x00, 0x02, 0x03, 0x20, 0x02, 0x24, 0x01, 0x00}));

  ASSERT_EQ(make_channel(0), S_OK);
  const Bytes local = frame_of(kIdentityRequest);
  EXPECT_EQ(local, cat({0x0B, 0x00, uint8_t(tns + 2), uint8_t((tns + 2) >> 8), 0x00, 0x00}, kIdentityRequest));
  // A frame that does not fit its room reports its full length and writes
  // nothing past the room.
  Bytes small(8, 0xEE);
  small.resize(12, 0x5A);
  uint32_t room = 8;
  channel_->FormatPacket(small.data(), &room, kIdentityRequest.data(), uint32_t(kIdentityRequest.size()));
  EXPECT_EQ(room, 12u);
  EXPECT_EQ(Bytes(small.begin() + 8, small.end()), Bytes(4, 0x5A));
}

TEST(PcccCounters, TransactionNumbersSkipZeroAfterTheFirstRoundAndStayUniqueAcrossThreads) {
  PcccCounters c;
  EXPECT_EQ(c.NextTns(), 2);
  EXPECT_EQ(c.NextTns(), 3);
  c.tns = 65535;
  EXPECT_EQ(c.NextTns(), 0);
  EXPECT_EQ(c.NextTns(), 2);

  PcccCounters shared;
  std::vector<uint16_t> seen[4];
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&shared, &s] {
      for (int i = 0; i < 5000; ++i) s.push_back(shared.NextTns());
    });
  for (auto& t : threads) t.join();
  std::set<uint16_t> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 20000u);
}

// Through the stand-in: the station answers; wait ids run 1, 2, 3 and each
// is cleared again after its reply.
TEST_F(PcccChannel, UnconnectedRequestsThroughTheStandIn) {
  ASSERT_EQ(make_channel(0), S_OK);
  auto tst = stand_in<PFN_KBL_TST_WID>("KBL_TST_WID");
  for (uint32_t i = 1; i <= 3; ++i) {
    Send s;
    s.run(channel_.get(), kIdentityRequest, 10000);
    EXPECT_EQ(s.waited, S_OK);
    EXPECT_EQ(s.status(), 0u);
    const Bytes r = s.reply();
    ASSERT_GT(r.size(), 6u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0x81, 0, 0, 0}));
    EXPECT_EQ(r[4] | r[5] << 8, 9999);  // the vendor of the station's identity
    const LastMessage l = last();
    EXPECT_EQ(l.command, 0x0B);
    EXPECT_EQ(l.data, cat({0x00, 0x00}, kIdentityRequest));
    EXPECT_EQ(l.wait_id, i);
    EXPECT_EQ(tst(i), 0);
  }
}

// Opened in PCCC, connected frames carry the connection id and the
// transaction number twice; closed again with a forward close.
TEST_F(PcccChannel, ConnectionOpenedAndClosedInPccc) {
  ASSERT_EQ(make_channel(1), S_OK);
  ASSERT_TRUE(channel_->GetValidId());
  // The forward open went as 47 bytes behind the fragment word.
  const LastMessage open = last();
  EXPECT_EQ(open.command, 0x0B);
  ASSERT_EQ(open.data.size(), 2u + 47u);
  EXPECT_EQ(Bytes(open.data.begin(), open.data.begin() + 2), (Bytes{0x00, 0x00}));
  EXPECT_EQ(open.data[2], 0x54);
  EXPECT_EQ(Bytes(open.data.begin() + 2 + 41, open.data.end()), (Bytes{0x02, 0x20, 0x02, 0x24, 0x01, 0x00}));
  uint32_t id = 0;
  ASSERT_EQ(channel_->GetConnectionId(&id), S_OK);
  Send s;
  s.run(channel_.get(), kIdentityRequest, 10000);
  EXPECT_EQ(s.waited, S_OK);
  EXPECT_EQ(s.status(), 0u);
  const Bytes r = s.reply();
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0x81, 0, 0, 0}));
  const LastMessage l = last();
  EXPECT_EQ(l.command, 0x0A);
  ASSERT_GE(l.data.size(), 6u);
  EXPECT_EQ(l.data[0] | l.data[1] << 8, 0);
  EXPECT_EQ(uint32_t(l.data[2] | l.data[3] << 8), id);
  EXPECT_EQ(Bytes(l.data.begin() + 6, l.data.end()), kIdentityRequest);
  EXPECT_EQ(channel_->Close(), S_OK);
  EXPECT_FALSE(channel_->GetValidId());
  EXPECT_EQ(channel_->Close(), kQxENotOpen);
  EXPECT_EQ(channel_->VirtualClose(), kQxENotOpen);
}

// An open or close whose reply is empty (the wait for it failed) is a time-out.
TEST_F(PcccChannel, EmptyOpenOrCloseReplyIsATimeOut) {
  ASSERT_EQ(make_channel(0), S_OK);
  auto inject = stand_in<PFN_kblctl_inject_result>("kblctl_inject_result");
  inject("KBL_WAIT", 1, kbl::kTimeOut);
  EXPECT_EQ(channel_->Open(5000, 500, 100000, 1), kQxECommTimeOut);
  EXPECT_FALSE(channel_->GetValidId());
  ASSERT_EQ(channel_->Open(5000, 500, 100000, 1), S_OK);
  inject("KBL_WAIT", 1, kbl::kTimeOut);
  EXPECT_EQ(channel_->Close(), kQxECommTimeOut);
  EXPECT_FALSE(channel_->GetValidId());
}

// A station that does not answer: the application time-out becomes 18 with
// an empty reply, on the test clock.
TEST_F(PcccChannel, ApplicationTimeOutGives18) {
  ASSERT_EQ(make_channel(0), S_OK);
  zq::clock_set_manual();
  device_->device().drop_replies(1);
  Send s;
  run_on_test_clock(&s, kIdentityRequest, 4000);
  EXPECT_EQ(s.waited, S_OK);
  EXPECT_EQ(s.status(), 18u);
  EXPECT_TRUE(s.reply().empty());
  EXPECT_EQ(stand_in<PFN_KBL_TST_WID>("KBL_TST_WID")(last().wait_id), 0);
}

// Every wait id busy: the send fails (its message completes with the busy
// code through the chain) and no busy id is used again.
TEST_F(PcccChannel, BusyWaitIdsAreNeverReused) {
  ASSERT_EQ(make_channel(0), S_OK);
  auto msg = stand_in<PFN_KBL_PCCC_MSG>("KBL_PCCC_MSG");
  auto calls = stand_in<PFN_kblctl_call_count>("kblctl_call_count");
  device_->device().drop_replies(100);
  const uint32_t station[kbl::kStationRecordWords] = {2, 0, 0xF8, 1, 0, 1};
  std::vector<Bytes> replies(kbl::kMaxWaitId + 1, Bytes(64));
  std::vector<uint32_t> lengths(kbl::kMaxWaitId + 1, 64), io(kbl::kMaxWaitId + 1);
  const Bytes data = cat({0, 0}, kIdentityRequest);
  for (uint32_t id = 1; id <= kbl::kMaxWaitId; ++id)
    ASSERT_EQ(
        msg(station, 0x0B, data.data(), uint32_t(data.size()), replies[id].data(), &lengths[id], &io[id], 600000, id),
        0);
  const uint32_t before = calls("KBL_PCCC_MSG");
  Send s;
  s.run(channel_.get(), kIdentityRequest, 10000);
  EXPECT_EQ(s.waited, S_OK);
  EXPECT_TRUE(s.released);
  EXPECT_EQ(s.status(), uint32_t(kbl::kWaitIdBusy));
  EXPECT_TRUE(s.reply().empty());
  EXPECT_EQ(calls("KBL_PCCC_MSG"), before);
  auto clr = stand_in<PFN_KBL_CLR_WID>("KBL_CLR_WID");
  for (uint32_t id = 1; id <= kbl::kMaxWaitId; ++id) clr(id);
}

// A send the server refuses completes its message through the chain with
// the server's code, and no wait id is cleared for it.
TEST_F(PcccChannel, RefusedSendCompletesThroughTheChain) {
  ASSERT_EQ(make_channel(0), S_OK);
  auto calls = stand_in<PFN_kblctl_call_count>("kblctl_call_count");
  stand_in<PFN_kblctl_inject_result>("kblctl_inject_result")("KBL_PCCC_MSG", 1, kbl::kSendFailed);
  const uint32_t clears = calls("KBL_CLR_WID");
  Send s;
  s.run(channel_.get(), kIdentityRequest, 10000);
  EXPECT_EQ(s.sent, S_OK);
  EXPECT_EQ(s.waited, S_OK);
  EXPECT_TRUE(s.released);
  EXPECT_EQ(s.status(), uint32_t(kbl::kSendFailed));
  EXPECT_TRUE(s.reply().empty());
  EXPECT_EQ(calls("KBL_CLR_WID"), clears);
}

// A reply larger than the sender's room is refused with the server's
// "does not fit" code, never copied past the room (the sanitizer watches the
// sender's buffer of exactly that room).
TEST_F(PcccChannel, ReplyLongerThanTheRoomIsRefused) {
  ASSERT_EQ(make_channel(0), S_OK);
  Send s;
  s.run(channel_.get(), kIdentityRequest, 10000, 8);
  EXPECT_EQ(s.waited, S_OK);
  EXPECT_EQ(s.status(), uint32_t(kbl::kReplyTooLarge));
  EXPECT_TRUE(s.reply().empty());
}

// The plain channel lays out the same frames without the fragment word, and
// takes the DH+ route on every network but the serial link.
TEST_F(PcccChannel, PlainFramesHaveNoFragmentWord) {
  ASSERT_EQ(make_plain(0), S_OK);
  const Bytes local = frame_of(plain_.get(), kIdentityRequest);
  const uint16_t tns = uint16_t(local[2] | local[3] << 8);
  EXPECT_EQ(local, cat({0x0B, 0x00, local[2], local[3]}, kIdentityRequest));

  as_SetCommTypeONET(nullptr);
  as_SetDHPPath(nullptr, "01 00 02 03");
  as_SetONETPath(nullptr, "01 05");
  const Bytes routed = frame_of(plain_.get(), kIdentityRequest);
  EXPECT_EQ(uint16_t(routed[2] | routed[3] << 8), uint16_t(tns + 1));
  EXPECT_EQ(routed,
            cat(cat({0x0B, 0x00, routed[2], routed[3], 0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x08, 0x76, 0x06, 0x00},
                    kIdentityRequest),
                {0x02, 0x00, 0x01, 0x00, 0x02, 0x03}));
  // A forward open of the plain channel (46 bytes, no pad byte) takes the
  // route ahead of its message router path; the path size byte is at 45.
  Bytes fo = forward_open();
  fo.pop_back();
  const Bytes spliced = frame_of(plain_.get(), fo);
  ASSERT_EQ(spliced.size(), 4u + 46u + 4u);
  EXPECT_EQ(spliced[45], 4);
  EXPECT_EQ(Bytes(spliced.begin() + 46, spliced.end()), (Bytes{0x01, 0x00, 0x02, 0x03, 0x20, 0x02, 0x24, 0x01}));
  // A forward close: the path size byte at 20, the route behind the reserved
  // byte.
  Bytes fc{0x4E, 0x02, 0x20, 0x06, 0x24, 0x01, 0x07, 0xF9, 0x22, 0x11, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12, 0x02, 0x00};
  fc.insert(fc.end(), {0x20, 0x02, 0x24, 0x01});
  const Bytes close = frame_of(plain_.get(), fc);
  ASSERT_EQ(close.size(), 4u + 22u + 4u);
  EXPECT_EQ(close[20], 4);
  EXPECT_EQ(Bytes(close.begin() + 22, close.end()), (Bytes{0x01, 0x00, 0x02, 0x03, 0x20, 0x02, 0x24, 0x01}));

  // Connected: 0x0A, status, TNS, the connection id and the TNS again.
  MarkedOpen opened;
  opened.mark_open(0x5678);
  const Bytes connected = frame_of(&opened, kIdentityRequest);
  ASSERT_EQ(connected.size(), 8u + kIdentityRequest.size());
  EXPECT_EQ(Bytes(connected.begin(), connected.begin() + 8),
            (Bytes{0x0A, 0x00, connected[2], connected[3], 0x78, 0x56, connected[2], connected[3]}));
  EXPECT_EQ(uint16_t(connected[2] | connected[3] << 8), uint16_t(tns + 4));
  EXPECT_EQ(Bytes(connected.begin() + 8, connected.end()), kIdentityRequest);
  EXPECT_EQ(opened.VirtualClose(), S_OK);
}

// The plain channel's own 46-byte forward open asks for no packet interval
// and no time-out multiplier; the simulated device refuses such a connection
// (general status 1, extended 0x0111), which the plain channel's Open reports
// as a failure and its factory does not count against the channel.
TEST_F(PcccChannel, PlainForwardOpenAndItsRefusal) {
  as_SetForwardOpenTimeOut(nullptr, "300");
  ASSERT_EQ(make_plain(1), S_OK);
  EXPECT_FALSE(plain_->GetValidId());
  const LastMessage open = last();
  EXPECT_EQ(open.command, 0x0B);
  Bytes fo{0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x00, 0x2C,  // time-out ticks: the low byte of 300
           0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x02, 0x80, 0x22, 0x11, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12};
  fo.resize(fo.size() + 4 + 4, 0);  // multiplier, reserved, O->T interval
  fo.insert(fo.end(), {0xF0, 0x46, 0, 0, 0, 0, 0xF0, 0x46, 0xA3, 0x02, 0x20, 0x02, 0x24, 0x01});
  EXPECT_EQ(open.data, fo);
  EXPECT_EQ(plain_->Open(5000, 500, 100000, 1), E_FAIL);
  uint32_t id = 0;
  EXPECT_EQ(plain_->GetConnectionId(&id), kQxENoConnection);
  // Nothing to close: no forward close goes out.
  const uint32_t sends = standin_.calls("KBL_PCCC_MSG");
  EXPECT_EQ(plain_->Close(), kQxENotOpen);
  EXPECT_EQ(standin_.calls("KBL_PCCC_MSG"), sends);
}

// Unconnected requests of the plain channel go without the fragment word and
// draw on the plain class's own wait ids and transaction numbers, whatever
// the fragmenting class sends meanwhile.
TEST_F(PcccChannel, PlainChannelKeepsCountersOfItsOwn) {
  ASSERT_EQ(make_plain(0), S_OK);
  ASSERT_EQ(make_channel(0), S_OK);  // the server already connected: accepted by this class
  auto send = [](ASAPCCCChannel* c) {
    Send s;
    s.run(c, kIdentityRequest, 10000);
    EXPECT_EQ(s.waited, S_OK);
    EXPECT_EQ(s.status(), 0u);
    const Bytes r = s.reply();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0x81, 0, 0, 0}));
  };
  send(plain_.get());
  const LastMessage first = last();
  EXPECT_EQ(first.command, 0x0B);
  EXPECT_EQ(first.data, kIdentityRequest);
  const uint16_t tns =
      uint16_t(frame_of(plain_.get(), kIdentityRequest)[2] | frame_of(plain_.get(), kIdentityRequest)[3] << 8);
  send(channel_.get());
  send(channel_.get());
  frame_of(kIdentityRequest);
  send(plain_.get());
  EXPECT_EQ(last().wait_id, first.wait_id % 31 + 1);
  const Bytes next = frame_of(plain_.get(), kIdentityRequest);
  EXPECT_EQ(uint16_t(next[2] | next[3] << 8), uint16_t(tns + 3));
}

// What decides the factories' results: the plain factory refuses a server
// that says it is connected already and keeps a channel whose open failed;
// the fragmenting factory does the opposite. A refused forward open is a
// failure of the plain channel's Open and a time-out of the fragmenting one.
TEST_F(PcccChannel, FactoryResultsOfBothClasses) {
  ASSERT_EQ(make_plain(0), S_OK);
  plain_.reset();
  standin_.inject("KBL_C_CONNECT", kbl::kAlreadyConnected);
  Channel* out = reinterpret_cast<Channel*>(1);
  EXPECT_EQ(QxCreateASAPCCCChannel(0, &out), kQxEConnectFailed);
  EXPECT_EQ(out, nullptr);
  standin_.inject("KBL_C_CONNECT", kbl::kAlreadyConnected);
  EXPECT_EQ(make_channel(0), S_OK);
  channel_.reset();

  auto io = stand_in<PFN_kblctl_inject_io_status>("kblctl_inject_io_status");
  auto inject = stand_in<PFN_kblctl_inject_result>("kblctl_inject_result");
  inject("KBL_C_CONNECT", 1, 0);
  io(1, 0x10);  // the forward open answered with a PCCC error status
  ASSERT_EQ(make_plain(1), S_OK);
  EXPECT_FALSE(plain_->GetValidId());
  inject("KBL_C_CONNECT", 1, 0);
  io(1, 0x10);
  EXPECT_EQ(make_channel(1), kQxEConnectFailed);
  EXPECT_EQ(channel_, nullptr);

  io(1, 0x10);
  EXPECT_EQ(plain_->Open(5000, 500, 100000, 1), E_FAIL);
  ASSERT_EQ(make_channel(0), S_OK);
  io(1, 0x10);
  EXPECT_EQ(channel_->Open(5000, 500, 100000, 1), kQxECommTimeOut);
  EXPECT_FALSE(channel_->GetValidId());
}

}  // namespace
