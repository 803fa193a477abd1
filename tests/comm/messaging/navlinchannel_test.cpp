// The topology channel through the stand-in communication server to a
// simulated device: the factory over stored target data, the driver shared
// by channels of one target, stale target data fetched again, test mode 2,
// the packet server's topology row with a connection of 500 bytes; and the
// cancellable road: cancel, slots, failed sends, connected messages, the
// ping record going away and the library's stop.
#include "comm/messaging/navlinchannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/cancelmsg.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/targetdata.h"
#include "comm/packetserver/packetserver.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "simulator/cip_topology.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/channel_send.h"
#include "tests/comm/messaging/device_fixture.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace kbl = zq::kbl;

// Get Attributes All of the identity object (class 1, instance 1).
const Bytes kIdentityRequest{0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
const char* const kPath = "Jw_ETH-1\\plc";
constexpr uint16_t kSimulatedVendor = 9999;
// The requested packet interval of the connections these tests open, in
// microseconds. The simulated device drops a connection after 4 intervals
// without a message on the real clock: 8 s, so that a loaded machine's pauses
// between the open, the messages and the close never expire it.
constexpr uint32_t kRpiUs = 2000000;

uint16_t vendor_of(const msgtest::ChannelSend& s) {
  uint8_t data[256];
  uint32_t size = sizeof data;
  if (s.handle->GetMsgDataRaw(data, &size, nullptr) != S_OK || size < 2) return 0;
  return uint16_t(data[0] | data[1] << 8);
}

struct PingDeleter {
  void operator()(ZoltraCommPingData* p) const {
    if (p->cancelEvent != INVALID_HANDLE_VALUE) CloseHandle(p->cancelEvent);
    p->inUse = 0;
    EXPECT_EQ(ZoltraCommDestroyPingData(p), S_OK);
  }
};
using PingPtr = std::unique_ptr<ZoltraCommPingData, PingDeleter>;

class Navlin : public msgtest::DeviceTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
  }
  void TearDown() override {
    channels_.clear();
    DeviceTest::TearDown();
  }

  void start(uint32_t test_mode = 0) { started_ = std::make_unique<msgtest::Started>(test_mode); }
  // A parameter block holding the target data of the path (length: stored
  // bytes, 0 = as the server gave them).
  void topology_params(CLAParams* p, uint16_t length = 0) {
    as_SetCLADefaults(p);
    as_SetProtocol(p, "ASA");
    uint8_t target[kTargetDataMax];
    uint32_t size = 0;
    ASSERT_EQ(ZoltraCommGetTargetData(kPath, target, sizeof target), S_OK);
    ASSERT_EQ(ZoltraCommGetTargetSize(kPath, &size), S_OK);
    as_PutNAVLINData(p, target, length ? length : uint16_t(size));
    as_SetCommTypeNAVLIN(p);
  }
  ASANavlinChannel* channel(int open = 0, ZoltraCommPingData* ping = nullptr) {
    Channel* c = nullptr;
    EXPECT_EQ(QxCreateASANavlinChannel(&params_, open, &c), S_OK);
    if (!c) return nullptr;
    channels_.emplace_back(c);
    auto* n = static_cast<ASANavlinChannel*>(c);
    n->SetPingData(ping);
    return n;
  }
  PingPtr ping(bool cancellable = true) {
    ZoltraCommPingData* p = nullptr;
    EXPECT_EQ(ZoltraCommCreatePingData(&p), S_OK);
    if (cancellable) p->cancelEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    p->inUse = 1;  // as a packet server holding it
    return PingPtr(p);
  }
  template <class Fn>
  Fn control(const char* name) {
    return standin_.control<Fn>(name);
  }
  void hold_completions(uint32_t n) {
    for (uint32_t i = 1; i <= n; ++i)
      control<PFN_kblctl_set_completion>("kblctl_set_completion")(KBLCTL_MESSAGE, i, KBLCTL_HOLD, 0);
  }
  uint32_t calls(const char* entry) { return standin_.calls(entry); }
  // Releases n held completions (a reply is held once it came back from the
  // device, which may be after the send returned).
  bool release_held(uint32_t n) {
    uint32_t released = 0;
    auto release = control<PFN_kblctl_release_held>("kblctl_release_held");
    return zqtest::eventually([&] {
             released += release();
             return released >= n;
           }) &&
           released == n;
  }

  msgtest::LogCapture log_;
  CLAParams params_{};
  std::vector<std::unique_ptr<Channel>> channels_;
};

// Unconnected through the target's block, then a connection on the same
// driver; a second channel on the target shares the opened driver.
TEST_F(Navlin, MessagesReachTheDeviceThroughTheTarget) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  const uint8_t* block = nullptr;
  for (uint32_t optimization : {0u, 1u}) {
    zc::set_thread_optimization(optimization);
    ASANavlinChannel* c = channel();
    ASSERT_TRUE(c && c->station_address());
    // Every channel on the target shares the one opened driver's block.
    if (block) {
      EXPECT_EQ(c->station_address(), block);
    }
    block = c->station_address();
    msgtest::ChannelSend unconnected;
    unconnected.run(c, kIdentityRequest, 10000);
    EXPECT_EQ(unconnected.waited, S_OK);
    EXPECT_EQ(vendor_of(unconnected), kSimulatedVendor) << optimization;

    ASSERT_EQ(c->Open(5000, 500, kRpiUs, 0), S_OK);
    msgtest::ChannelSend connected;
    connected.run(c, kIdentityRequest, 10000);
    EXPECT_EQ(connected.waited, S_OK);
    EXPECT_EQ(vendor_of(connected), kSimulatedVendor) << optimization;
    EXPECT_EQ(c->Close(), S_OK);
  }
  EXPECT_EQ(calls("KBL_OpenDtsa"), 1u);
  // The library's stop closes the topology driver.
  channels_.clear();
  started_.reset();
  EXPECT_EQ(calls("KBL_CloseDtsa"), 1u);
}

TEST_F(Navlin, FactoryRefusals) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  CLAParams cnet{};
  as_SetCLADefaults(&cnet);
  as_SetCommTypeCNET(&cnet);
  CLAParams shorter{}, longer{};
  ASSERT_NO_FATAL_FAILURE(topology_params(&shorter, kbl::kTargetBlockSize - 4));
  ASSERT_NO_FATAL_FAILURE(topology_params(&longer, kbl::kTargetBlockSize + 4));
  struct Case {
    CLAParams* params;
    int flag;
    HRESULT expected;
  } cases[] = {
      {&params_, 2, E_INVALIDARG}, {nullptr, 0, E_INVALIDARG}, {&cnet, 0, E_INVALIDARG},
      {&shorter, 0, E_FAIL},       {&longer, 0, E_FAIL},
  };
  for (const Case& k : cases) {
    Channel* c = reinterpret_cast<Channel*>(1);
    EXPECT_EQ(QxCreateASANavlinChannel(k.params, k.flag, &c), k.expected);
    EXPECT_EQ(c, nullptr);
  }
  EXPECT_EQ(QxCreateASANavlinChannel(&params_, 0, nullptr), E_INVALIDARG);
  EXPECT_TRUE(log_.has("ERROR: from Telvaro KBL_GetTargetSize() - retval=235"));
  EXPECT_EQ(calls("KBL_OpenDtsa"), 0u);
}

// The driver open fails once: the target data are fetched again by their
// path, stored, and the open is tried once more.
TEST_F(Navlin, StaleTargetDataAreFetchedAgain) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  standin_.inject("KBL_OpenDtsa", kbl::kBadDriverName);
  const uint32_t builds = calls("KBL_CreateTargetFromPathString");
  ASANavlinChannel* c = channel();
  ASSERT_TRUE(c && c->station_address());
  EXPECT_EQ(calls("KBL_OpenDtsa"), 2u);
  EXPECT_EQ(calls("KBL_CreateTargetFromPathString"), builds + 1);  // the cache was cleared
  msgtest::ChannelSend s;
  s.run(c, kIdentityRequest, 10000);
  EXPECT_EQ(vendor_of(s), kSimulatedVendor);
}

TEST_F(Navlin, TestModeTwoCompletesAtOnceWithoutTheServer) {
  start(kTestModeSimulation);
  as_SetCLADefaults(&params_);
  as_SetProtocol(&params_, "ASA");
  as_SetCommTypeNAVLIN(&params_);
  ASANavlinChannel* c = channel();
  ASSERT_TRUE(c);
  msgtest::ChannelSend s;
  s.run(c, kIdentityRequest, 10000);
  EXPECT_EQ(s.reply(), (Bytes{0x81, 0, 0, 0}));
  EXPECT_EQ(calls("KBL_ASA_MSG_CB"), 0u);
}

// The trend groups' road: target data and size into the packet server,
// topology communication started, a connection of 500 bytes.
TEST_F(Navlin, PacketServerStartsTopologyCommunication) {
  start();
  uint8_t target[kTargetDataMax];
  uint32_t size = 0;
  ASSERT_EQ(ZoltraCommGetTargetData(kPath, target, sizeof target), S_OK);
  ASSERT_EQ(ZoltraCommGetTargetSize(kPath, &size), S_OK);
  QxASAPacketServer* raw = nullptr;
  ASSERT_EQ(QxCreateASAPacketServer(&raw, nullptr), S_OK);
  std::unique_ptr<QxASAPacketServer> s(raw);
  ASSERT_EQ(s->SetNAVLINCommunications(target, size, nullptr), S_OK);
  as_SetProtocol(s->GetCLA(), "ASA");
  ASSERT_EQ(s->SetConnectionSize("500"), S_OK);
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  control<PFN_kblctl_refuse_open_above>("kblctl_refuse_open_above")(500);
  QxMsgHandle* h = nullptr;
  ASSERT_EQ(QxCreateSyncMsgHandle(&h), S_OK);
  EXPECT_EQ(s->ForwardOpen(h), S_OK);
  EXPECT_EQ(s->GetConnectionSize(), 500u);
  EXPECT_EQ(control<PFN_kblctl_connection_count>("kblctl_connection_count")(), 1u);
  EXPECT_EQ(s->ForwardClose(h), S_OK);
  h->Release();
  EXPECT_EQ(s->StopCommunicating(), S_OK);
}

// A packet server holding a ping record with a cancel event sends its
// unconnected requests on the cancellable road and counts them there.
TEST_F(Navlin, PacketServerHandsItsPingRecordToTheChannel) {
  start();
  uint8_t target[kTargetDataMax];
  uint32_t size = 0;
  ASSERT_EQ(ZoltraCommGetTargetData(kPath, target, sizeof target), S_OK);
  ASSERT_EQ(ZoltraCommGetTargetSize(kPath, &size), S_OK);
  PingPtr p = ping();
  p->inUse = 0;  // the packet server takes it
  QxASAPacketServer* raw = nullptr;
  ASSERT_EQ(QxCreateASAPacketServer(&raw, p.get()), S_OK);
  std::unique_ptr<QxASAPacketServer> s(raw);
  ASSERT_EQ(s->SetNAVLINCommunications(target, size, nullptr), S_OK);
  as_SetProtocol(s->GetCLA(), "ASA");
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);  // reads the device's identity
  QxMsgHandle* h = nullptr;
  ASSERT_EQ(QxCreateSyncMsgHandle(&h), S_OK);
  EXPECT_EQ(s->GenericServiceCall_Ex(h, 0x01, 0, nullptr, 1, 1), S_OK);
  h->Release();
  EXPECT_GE(p->packetsSent, 2u);
  EXPECT_EQ(p->packetsReceived, p->packetsSent);
  EXPECT_TRUE(zqtest::eventually([] { return zc::navlin_slots_in_use() == 0; }));
  s.reset();
  EXPECT_EQ(p->inUse.load(), 0u);
}

// ---------------------------------------------------------------------------
// The cancellable road.

// The owner cancels while the server holds the reply: the caller completes
// with 63 at once; the server's late reply lands in the slot, never in the
// caller's buffer, and frees the slot.
TEST_F(Navlin, CanceledMessageCompletesWith63AndNeverWritesAfterwards) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  PingPtr p = ping();
  ASANavlinChannel* c = channel(0, p.get());
  ASSERT_TRUE(c);
  hold_completions(1);
  const uint32_t before = calls("KBL_ASA_MSG_CB");
  msgtest::ChannelSend s;
  std::thread sender([&] { s.run(c, kIdentityRequest, 100000); });
  ASSERT_TRUE(zqtest::eventually(
      [&] { return calls("KBL_ASA_MSG_CB") == before + 1 && zc::messaging_thread_count() > threads_; }));
  EXPECT_EQ(zc::navlin_slots_in_use(), 1);
  SetEvent(p->cancelEvent);
  sender.join();
  EXPECT_EQ(s.status, zc::kStatusCanceled);
  EXPECT_EQ(s.handle->record()->ReplySize, 0u);
  EXPECT_EQ(zc::navlin_slots_in_use(), 1);  // the server may still write into it
  QxMSGHANDLE* r = s.handle->record();
  std::fill(r->ReplyBuf, r->ReplyBuf + kMaxReplySize, 0xCC);
  EXPECT_TRUE(release_held(1u));
  ASSERT_TRUE(zqtest::eventually([] { return zc::navlin_slots_in_use() == 0; }));
  EXPECT_EQ(Bytes(r->ReplyBuf, r->ReplyBuf + kMaxReplySize), Bytes(kMaxReplySize, 0xCC));
  EXPECT_EQ(r->ReplySize, 0u);
  EXPECT_EQ(p->packetsSent, 1u);
  EXPECT_EQ(p->packetsCanceled, 1u);
  EXPECT_EQ(p->packetsReceived, 0u);
}

TEST_F(Navlin, CancellableMessageRepliesAndFreesItsSlot) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  PingPtr p = ping();
  ASANavlinChannel* c = channel(0, p.get());
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    msgtest::ChannelSend s;
    s.run(c, kIdentityRequest, 10000);
    EXPECT_EQ(s.waited, S_OK);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(vendor_of(s), kSimulatedVendor);
  }
  EXPECT_TRUE(zqtest::eventually([] { return zc::navlin_slots_in_use() == 0; }));
  EXPECT_EQ(p->packetsSent, 2u);
  EXPECT_EQ(p->packetsReceived, 2u);
}

// Unconnected send of the identity request along hops of (port, link text),
// each an extended port segment.
Bytes routed_identity(const std::vector<std::string>& hops) {
  Bytes route;
  for (const std::string& link : hops) {
    route.push_back(0x12);
    route.push_back(uint8_t(link.size()));
    route.insert(route.end(), link.begin(), link.end());
    if (route.size() % 2) route.push_back(0);
  }
  Bytes r{0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, uint8_t(kIdentityRequest.size()), 0x00};
  r.insert(r.end(), kIdentityRequest.begin(), kIdentityRequest.end());
  r.push_back(uint8_t(route.size() / 2));
  r.push_back(0);
  r.insert(r.end(), route.begin(), route.end());
  return r;
}

// CIP connection failures on the cancellable road: the reply keeps its
// extended status; a hop to the node's own address becomes 0x0718, other
// extended statuses leave 0x401; both count as received.
TEST_F(Navlin, ConnectionFailuresOnTheCancellableRoad) {
  // The device's front module and a controller beside it on one network.
  zq::sim::TopologyConfig plant;
  auto node = [](const char* name, uint16_t product, const char* address) {
    zq::sim::TopologyNode n;
    n.name = name;
    n.identity.product_code = product;
    n.ports.push_back(
        zq::sim::TopologyPort{2, zq::sim::kPortTypeEthernet, "lan", Bytes(address, address + std::strlen(address))});
    return n;
  };
  plant.nodes = {node("front", 1, "10.0.0.1"), node("plc", 2, "10.0.0.2")};
  ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}, [&](zq::sim::EnipServer& device) {
    network_ = zq::sim::attach_topology(device.device().front(), plant);
  }));

  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  PingPtr p = ping();
  ASANavlinChannel* c = channel(0, p.get());
  ASSERT_TRUE(c);
  struct Case {
    std::vector<std::string> hops;
    uint16_t extended;
    uint32_t status;
  } cases[] = {
      {{"10.0.0.9"}, 0x0312, 0x401},
      {{"10.0.0.2", "10.0.0.2"}, 0x0318, 0x718},
  };
  for (const Case& want : cases) {
    msgtest::ChannelSend s;
    s.run(c, routed_identity(want.hops), 10000);
    EXPECT_EQ(s.status, want.status) << want.extended;
    const Bytes reply = s.reply();
    ASSERT_GE(reply.size(), 6u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6),
              (Bytes{0xD2, 0, 1, 1, uint8_t(want.extended), uint8_t(want.extended >> 8)}));
  }
  EXPECT_TRUE(zqtest::eventually([] { return zc::navlin_slots_in_use() == 0; }));
  EXPECT_EQ(p->packetsReceived, 2u);
}

// Ten messages held at the server take the ten slots; the eleventh is
// refused; released, all ten complete.
TEST_F(Navlin, EleventhOutstandingMessageFindsNoSlot) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  PingPtr p = ping();
  ASANavlinChannel* c = channel(0, p.get());
  ASSERT_TRUE(c);
  hold_completions(zc::kNavlinSlots);
  const uint32_t before = calls("KBL_ASA_MSG_CB");
  std::vector<std::unique_ptr<msgtest::ChannelSend>> sends;
  std::vector<std::thread> senders;
  for (int i = 0; i < zc::kNavlinSlots; ++i) sends.push_back(std::make_unique<msgtest::ChannelSend>());
  for (auto& s : sends) senders.emplace_back([&c, &s] { s->run(c, kIdentityRequest, 100000); });
  ASSERT_TRUE(zqtest::eventually([&] { return calls("KBL_ASA_MSG_CB") == before + zc::kNavlinSlots; }));
  msgtest::ChannelSend eleventh;
  eleventh.run(c, kIdentityRequest, 10000);
  EXPECT_EQ(eleventh.sent, E_OUTOFMEMORY);
  EXPECT_TRUE(release_held(uint32_t(zc::kNavlinSlots)));
  for (auto& t : senders) t.join();
  for (auto& s : sends) EXPECT_EQ(vendor_of(*s), kSimulatedVendor);
  EXPECT_TRUE(zqtest::eventually([] { return zc::navlin_slots_in_use() == 0; }));
}

// A send the server refuses completes with its code and keeps the 4-byte
// error reply (general status 8), except for "no station".
TEST_F(Navlin, RefusedSendKeepsTheErrorReply) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  PingPtr p = ping();
  ASANavlinChannel* c = channel(0, p.get());
  ASSERT_TRUE(c);
  struct Case {
    int32_t code;
    Bytes reply;
  } cases[] = {{kbl::kRoutingFailure, {0x81, 0, 8, 0}}, {kbl::kNoStation, {}}};
  for (const Case& k : cases) {
    standin_.inject("KBL_ASA_MSG_CB", k.code);
    msgtest::ChannelSend s;
    s.run(c, kIdentityRequest, 10000);
    EXPECT_EQ(s.status, uint32_t(k.code));
    EXPECT_EQ(s.reply(), k.reply) << k.code;
    EXPECT_EQ(zc::navlin_slots_in_use(), 0);
  }
  EXPECT_EQ(p->packetsSent, 0u);
}

// Connected messages of a channel with a cancel event take the ordinary road.
TEST_F(Navlin, ConnectedMessagesNeverTakeASlot) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  PingPtr p = ping();
  ASANavlinChannel* c = channel(0, p.get());
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Open(5000, 500, kRpiUs, 0), S_OK);
  hold_completions(1);
  const uint32_t before = calls("KBL_ASA_MSG_CB");
  msgtest::ChannelSend s;
  std::thread sender([&] { s.run(c, kIdentityRequest, 100000); });
  ASSERT_TRUE(zqtest::eventually([&] { return calls("KBL_ASA_MSG_CB") == before + 1; }));
  EXPECT_EQ(zc::navlin_slots_in_use(), 0);
  EXPECT_TRUE(release_held(1u));
  sender.join();
  EXPECT_EQ(vendor_of(s), kSimulatedVendor);
  EXPECT_EQ(p->packetsSent, 0u);
  EXPECT_EQ(c->Close(), S_OK);
}

TEST_F(Navlin, CancelPressedRefusesEverySendAtOnce) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  for (bool cancellable : {true, false}) {
    PingPtr p = ping(cancellable);
    p->cancelPressed = 1;
    ASANavlinChannel* c = channel(0, p.get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->SendReceive(nullptr, 0, nullptr, nullptr, nullptr), kQxECancelPressed);
    msgtest::ChannelSend s;
    s.run(c, kIdentityRequest, 10000);
    EXPECT_EQ(s.sent, kQxECancelPressed);
    channels_.clear();
  }
  EXPECT_EQ(calls("KBL_ASA_MSG_CB"), 0u);
}

// The record is destroyed while its canceled message still waits at the
// server: the late completion frees the slot without touching the record.
TEST_F(Navlin, PingRecordDestroyedBeforeTheLateCompletion) {
  start();
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  PingPtr p = ping();
  ASANavlinChannel* c = channel(0, p.get());
  ASSERT_TRUE(c);
  hold_completions(1);
  const uint32_t before = calls("KBL_ASA_MSG_CB");
  msgtest::ChannelSend s;
  std::thread sender([&] { s.run(c, kIdentityRequest, 100000); });
  ASSERT_TRUE(zqtest::eventually(
      [&] { return calls("KBL_ASA_MSG_CB") == before + 1 && zc::messaging_thread_count() > threads_; }));
  SetEvent(p->cancelEvent);
  sender.join();
  EXPECT_EQ(s.status, zc::kStatusCanceled);
  channels_.clear();
  p->inUse = 0;  // the packet server let go
  p.reset();
  EXPECT_EQ(zc::navlin_slots_in_use(), 1);
  EXPECT_TRUE(release_held(1u));
  EXPECT_TRUE(zqtest::eventually([] { return zc::navlin_slots_in_use() == 0; }));
}

// The library's stop reports the slots still in use and releases them; the
// waiting caller wakes with 63.
TEST_F(Navlin, StopReportsAndReleasesSlotsInUse) {
  start();
  EXPECT_TRUE(zc::navlin_static_lock_exists());
  ASSERT_NO_FATAL_FAILURE(topology_params(&params_));
  PingPtr p = ping();
  ASANavlinChannel* c = channel(0, p.get());
  ASSERT_TRUE(c);
  control<PFN_kblctl_set_completion>("kblctl_set_completion")(KBLCTL_MESSAGE, 1, KBLCTL_DROP, 0);
  const uint32_t before = calls("KBL_ASA_MSG_CB");
  msgtest::ChannelSend s;
  std::thread sender([&] { s.run(c, kIdentityRequest, 100000); });
  ASSERT_TRUE(zqtest::eventually(
      [&] { return calls("KBL_ASA_MSG_CB") == before + 1 && zc::messaging_thread_count() > threads_; }));
  channels_.clear();
  started_.reset();
  sender.join();
  EXPECT_EQ(s.status, zc::kStatusCanceled);
  EXPECT_EQ(s.handle->record()->ReplySize, 0u);
  EXPECT_EQ(zc::navlin_slots_in_use(), 0);
  EXPECT_TRUE(log_.has("NavlinChannel Static Data[0] = 0x"));
  EXPECT_FALSE(zc::navlin_static_lock_exists());
}

}  // namespace
