// The packet servers through the stand-in communication server to a
// simulated device: set-up and start, generic calls, instances, the forward
// open with its size fallback, the server-status table, replies that never
// come (test clock) and completions that come after the sender gave up.
#include "comm/packetserver/packetserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/channel.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "platform/sync/clock.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

namespace kbl = zq::kbl;
// Route "plc": extended port segment, length 3, the alias, a pad byte; then
// the backplane (port 1) to slot 0, the controller with the trend object.
constexpr const char* kRoute = "12 03 70 6C 63 00";
constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";

struct ServerDeleter {
  void operator()(QxASAPacketServer* s) const { delete s; }
};
using ServerPtr = std::unique_ptr<QxASAAcPacketServer, ServerDeleter>;

struct HandleReleaser {
  void operator()(QxMsgHandle* h) const {
    if (h) h->Release();
  }
};
using HandlePtr = std::unique_ptr<QxMsgHandle, HandleReleaser>;

HandlePtr sync_handle() {
  QxMsgHandle* h = nullptr;
  EXPECT_EQ(QxCreateSyncMsgHandle(&h), S_OK);
  return HandlePtr(h);
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class PacketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    device_ = std::make_unique<zq::sim::EnipServer>(zq::sim::EnipDeviceConfig{});
    ASSERT_TRUE(device_->start(0));
    HKEY k = nullptr;
    const std::string key = std::string(kbl::kConfigKey) + "\\Aliases";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(device_->port());
    RegSetValueExA(k, "plc", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()), DWORD(endpoint.size() + 1));
    RegCloseKey(k);
    ASSERT_TRUE(standin_.loaded());
    started_ = std::make_unique<msgtest::Started>();
  }
  void TearDown() override {
    server_.reset();
    zq::clock_use_real();
    EXPECT_TRUE(eventually([] { return zc::request_context_count() == 0; }));
    EXPECT_TRUE(eventually([] { return zc::notify_entry_count() == 0; }));
  }
  template <class Fn>
  Fn control(const char* name) {
    HMODULE m = LoadLibraryA("kbl32");
    auto fn = reinterpret_cast<Fn>(GetProcAddress(m, name));
    FreeLibrary(m);
    return fn;
  }
  // A controller packet server set to Ethernet with the route to the device.
  QxASAAcPacketServer* ethernet_server(const char* route = kRoute) {
    QxASAAcPacketServer* s = nullptr;
    EXPECT_EQ(QxCreateASAAcPacketServer(&s), S_OK);
    server_.reset(s);
    EXPECT_EQ(s->SetCommParams("ENET", route, kbl::kDefaultDriver), S_OK);
    as_SetProtocol(s->GetCLA(), "ASA");
    return s;
  }
  QxASAAcPacketServer* started_server(const char* route = kRoute) {
    QxASAAcPacketServer* s = ethernet_server(route);
    EXPECT_EQ(s->StartCommunicating(nullptr), S_OK);
    return s;
  }

  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::unique_ptr<msgtest::Started> started_;
  ServerPtr server_;
};

TEST_F(PacketServer, ControllerServerOnEthernetStartsAndReadsIdentity) {
  QxASAAcPacketServer* s = ethernet_server();
  uint8_t info[kDeviceInfoSize];
  ASSERT_EQ(s->StartCommunicating(info), S_OK);
  EXPECT_TRUE(s->IsCommunicating());
  EXPECT_EQ(s->StartCommunicating(info), kPsAlreadyCommunicating);
  EXPECT_TRUE(log_.has("Ping() (not CheckPath()) - Online Device Info not changed!"));

  HandlePtr h = sync_handle();
  ASSERT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);
  uint8_t data[256];
  uint32_t size = sizeof data;
  ASSERT_EQ(h->GetMsgDataRaw(data, &size, nullptr), S_OK);
  EXPECT_EQ(data[0] | data[1] << 8, 9999);
  EXPECT_EQ(h->ref_count(), 1u);

  EXPECT_EQ(s->StopCommunicating(), S_OK);
  EXPECT_EQ(s->StopCommunicating(), kPsNotCommunicating);
  EXPECT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), kPsNotCommunicating);
}

// A second class of 0 ends the path, whatever the third class says.
TEST_F(PacketServer, GenericCallPathStopsAtTheFirstZeroClass) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1, 0, 0, 2, 1), S_OK);
  const QxMSGHANDLE* r = h->record();
  ASSERT_EQ(r->SendSize, 6u);
  const uint8_t expected[] = {0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
  EXPECT_EQ(std::memcmp(r->SendBuf, expected, sizeof expected), 0);
  EXPECT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 0, 1), E_INVALIDARG);
}

// One handle for many requests: the send buffer the road made is reused
// while it holds the request, and a buffer another send put in its place is
// never taken for larger than that send made it.
TEST_F(PacketServer, HandleKeepsItsSendBufferForTheNextRequests) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  const QxMSGHANDLE* r = h->record();
  ASSERT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);
  const uint8_t* made = r->SendBuf;
  const uint8_t path[] = {0x10, 0x02, 0x20, 0x01, 0x24, 0x01};
  const auto sent_data = [&](const std::vector<uint8_t>& data) {
    return r->SendSize == sizeof path + data.size() && std::memcmp(r->SendBuf, path, sizeof path) == 0 &&
           std::memcmp(r->SendBuf + sizeof path, data.data(), data.size()) == 0;
  };
  const std::vector<uint8_t> longer(300, 0x5A);
  EXPECT_NE(s->GenericServiceCall_Ex(h.get(), 0x10, uint16_t(longer.size()), longer.data(), 1, 1), kPsTooLarge);
  EXPECT_EQ(r->SendBuf, made);
  EXPECT_TRUE(sent_data(longer));
  ASSERT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);
  EXPECT_EQ(r->SendBuf, made);

  // A raw packet just longer than the last request gets a buffer of its own
  // length; the next long request must not be built into it.
  std::vector<uint8_t> packet(path, path + sizeof path);
  packet.resize(sizeof path + 314, 0x33);
  s->GenericPacketSend(h.get(), packet.data(), uint32_t(packet.size()), 0);
  const std::vector<uint8_t> longest(400, 0xA5);
  EXPECT_NE(s->GenericServiceCall_Ex(h.get(), 0x10, uint16_t(longest.size()), longest.data(), 1, 1), kPsTooLarge);
  EXPECT_TRUE(sent_data(longest));
}

TEST_F(PacketServer, CipErrorComesBackAsCodeAndAsRawReply) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  // Service 0x4B is not served by the identity object.
  EXPECT_EQ(s->GenericServiceCall_Ex(h.get(), 0x4B, 0, nullptr, 1, 1), kPsCipError);
  EXPECT_EQ(h->GetGeneralStatus(), 8);

  const uint8_t request[] = {0x4B, 0x02, 0x20, 0x01, 0x24, 0x01};
  uint8_t reply[64];
  uint32_t length = sizeof reply;
  ASSERT_EQ(s->IssueGenericPacketRequest(request, sizeof request, reply, &length), S_OK);
  ASSERT_GE(length, 4u);
  EXPECT_EQ(reply[0], 0xCB);
  EXPECT_EQ(reply[2], 8);
  EXPECT_EQ(s->IssueGenericPacketRequest(request, 3, reply, &length), E_INVALIDARG);
}

TEST_F(PacketServer, TrendInstanceCreatedAndDeleted) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  QxASACreateDeleteInstance* cdi = nullptr;
  ASSERT_EQ(QxCreateCDI(&cdi), S_OK);
  std::unique_ptr<QxASACreateDeleteInstance> descriptor(cdi);
  cdi->SetAllocationSize(1000);
  cdi->SetTypeRaw(1);
  QxASAInternalObjectID* p = nullptr;
  ASSERT_EQ(QxCreateIOI(&p), S_OK);
  std::unique_ptr<QxASAInternalObjectID> path(p);
  p->SetClass(0xB2);
  p->SetInstance(0);
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->CreateInstance(h.get(), p, cdi), S_OK) << "general status " << h->GetGeneralStatus();
  uint8_t data[64];
  uint32_t size = sizeof data;
  ASSERT_EQ(h->GetMsgDataRaw(data, &size, nullptr), S_OK);
  ASSERT_GE(size, 4u);
  const uint32_t instance = uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
  EXPECT_NE(instance, 0u);

  QxASAInternalObjectID* q = nullptr;
  ASSERT_EQ(QxCreateIOI(&q), S_OK);
  std::unique_ptr<QxASAInternalObjectID> target(q);
  q->SetClass(0xB2);
  q->SetInstance(instance);
  // The delete takes none of the create's items.
  EXPECT_EQ(s->DeleteInstance(h.get(), q, cdi), kPsInvalidParameter);
  QxASACreateDeleteInstance bare;
  cdi = &bare;
  ASSERT_EQ(s->DeleteInstance(h.get(), q, cdi), S_OK);
  // Gone: a second delete is refused by the device.
  QxASAInternalObjectID* again = nullptr;
  ASSERT_EQ(QxCreateIOI(&again), S_OK);
  std::unique_ptr<QxASAInternalObjectID> again_owner(again);
  again->SetClass(0xB2);
  again->SetInstance(instance);
  EXPECT_EQ(s->DeleteInstance(h.get(), again, cdi), kPsCipError);
}

TEST_F(PacketServer, RefusedOpenRetriesAtSixtyAndCloseRestoresTheSize) {
  QxASAAcPacketServer* s = started_server();
  ASSERT_EQ(s->GetConnectionSize(), 500u);
  control<PFN_kblctl_refuse_open_above>("kblctl_refuse_open_above")(100);
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->ForwardOpen(h.get()), S_OK);
  EXPECT_EQ(s->GetConnectionSize(), 60u);
  EXPECT_EQ(s->saved_connection_size(), 500u);
  EXPECT_TRUE(log_.has("INFO: Changing Local PacketServer Connection Size to 60 from 500"));
  ASSERT_TRUE(s->channel()->GetValidId());
  // Requests now go over the connection.
  EXPECT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);

  EXPECT_EQ(s->ForwardClose(h.get()), S_OK);
  EXPECT_EQ(s->GetConnectionSize(), 500u);
  EXPECT_EQ(s->saved_connection_size(), 0u);
  EXPECT_TRUE(log_.has("INFO: Resetting Local PacketServer Connection Size back to 500"));
}

TEST_F(PacketServer, OpenFailureOtherThanRefusalIsNotRetried) {
  QxASAAcPacketServer* s = started_server();
  const uint32_t before = standin_.calls("KBL_ASA_OPEN");
  control<PFN_kblctl_inject_result>("kblctl_inject_result")("KBL_ASA_OPEN", 1, 156);
  HandlePtr h = sync_handle();
  EXPECT_NE(s->ForwardOpen(h.get()), S_OK);
  EXPECT_EQ(standin_.calls("KBL_ASA_OPEN"), before + 1);
  EXPECT_EQ(s->GetConnectionSize(), 500u);
  EXPECT_FALSE(log_.has("Changing Local PacketServer Connection Size"));
}

// Every status of the server-status table, delivered as the completion
// status of one message.
TEST_F(PacketServer, ServerStatusesMapToTheirCodes) {
  QxASAAcPacketServer* s = started_server();
  auto inject = control<PFN_kblctl_inject_io_status>("kblctl_inject_io_status");
  const struct {
    int32_t status;
    HRESULT code;
  } table[] = {
      {18, kPsTimedOut},     {138, kPsNoStation},       {1025, kPsNotReachable},
      {63, kPsCancelled},    {1816, kPsRoutingFailure}, {1540, kPsStatus1540},
      {1541, kPsStatus1541}, {181, kPsSendFailed},      {999, kPsCommServerError},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.status);
    if (row.status == 1025) continue;  // travels as CIP status 1 on this road; mapped below
    HandlePtr h = sync_handle();
    inject(1, row.status);
    EXPECT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), row.code);
    EXPECT_EQ(s->GetTelvaroStatus(), uint32_t(row.status));
    EXPECT_EQ(h->ref_count(), 1u);
  }
  // The status the channel never delivers as a server status, straight
  // through the mapping.
  HandlePtr h = sync_handle();
  const uint8_t request[] = {0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
  const uint8_t reply[] = {0x81, 0x00, 0x00, 0x00};
  ASSERT_EQ(h->InitHandleForTesting(request, sizeof request, reply, sizeof reply), S_OK);
  h->record()->VaroStatus = 1025;
  EXPECT_EQ(s->MessageStatus(h.get()), kPsNotReachable);
  EXPECT_TRUE(log_.has("TELVARO RECEIVED A TIMEOUT on "));
  EXPECT_TRUE(log_.has("TELVARO ERROR 999 RETURNED on "));
  EXPECT_EQ(zc::request_context_count(), 0u);
}

// The wait lasts three message time-outs on the platform clock, then the
// request ends with the time-out code and its log block.
TEST_F(PacketServer, ReplyThatNeverComesEndsAfterThreeTimeOuts) {
  QxASAAcPacketServer* s = started_server();
  s->SetTimeOut(uint32_t{1000});
  control<PFN_kblctl_set_completion>("kblctl_set_completion")(KBLCTL_MESSAGE, 1, KBLCTL_HOLD, 0);
  zq::clock_set_manual();
  // The stand-in's own threads wait on the platform clock too.
  const size_t others = zq::clock_timed_waiters();
  HandlePtr h = sync_handle();
  std::atomic<bool> done{false};
  HRESULT result = S_OK;
  std::thread caller([&] {
    result = s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1);
    done = true;
  });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(others + 1));
  zq::clock_advance(2999);
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(others + 1));  // still waiting
  EXPECT_FALSE(done.load());
  zq::clock_advance(1);
  caller.join();
  EXPECT_EQ(result, kPsTimedOut);
  EXPECT_TRUE(log_.has("APPLICATION TIMED OUT WAITING FOR A REPLY on "));
  EXPECT_TRUE(log_.has("HRESULT from QxWaitIfSync() is 0x8004250d  QxE_COMM_TIMEOUT"));
  EXPECT_EQ(h->ref_count(), 1u);
  zq::clock_use_real();
  control<PFN_kblctl_release_held>("kblctl_release_held")();
}

// A completion held past the sender's time-out is delivered after the
// sender returned and released its handle: it must find the request's
// context alive, never the sender's frame.
TEST_F(PacketServer, LateCompletionAfterTheSenderGaveUp) {
  QxASAAcPacketServer* s = started_server();
  s->SetTimeOut(uint32_t{500});
  control<PFN_kblctl_set_completion>("kblctl_set_completion")(KBLCTL_MESSAGE, 1, KBLCTL_HOLD, 0);
  zq::clock_set_manual();
  const size_t others = zq::clock_timed_waiters();
  HRESULT result = S_OK;
  std::thread caller([&] {
    HandlePtr h = sync_handle();
    result = s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1);
  });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(others + 1));
  zq::clock_advance(1500);
  caller.join();
  EXPECT_EQ(result, kPsTimedOut);
  zq::clock_use_real();
  control<PFN_kblctl_release_held>("kblctl_release_held")();
  // The server goes on working afterwards.
  HandlePtr h = sync_handle();
  EXPECT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);
}

TEST_F(PacketServer, UnsupportedChannelsLeaveTheServerStopped) {
  const struct {
    const char* network;
    const char* protocol;
  } rows[] = {{"ENET", "PCCC"}, {"CNET", "PCCC"}, {"ENET", "PCCCNOFRAG"}, {"DHP", "PCCCNOFRAG"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.network) + "/" + row.protocol);
    QxASAAcPacketServer* s = ethernet_server();
    ASSERT_EQ(s->SetCommParams(row.network, kRoute, kbl::kDefaultDriver), S_OK);
    as_SetProtocol(s->GetCLA(), row.protocol);
    EXPECT_EQ(s->StartCommunicating(nullptr), kPsNotSupported);
    EXPECT_FALSE(s->IsCommunicating());
  }
  QxASAAcPacketServer* s = ethernet_server();
  EXPECT_EQ(s->SetCommParams("NAVLIN", kRoute, kbl::kDefaultDriver), kPsNotSupported);
  EXPECT_EQ(s->SetCommParams("XNET", kRoute, kbl::kDefaultDriver), E_FAIL);
  // An empty network is taken from the driver name.
  EXPECT_EQ(s->SetCommParams("", kRoute, "TCP-1"), S_OK);
  EXPECT_TRUE(as_isCommTypeENET(s->GetCLA()));
}

TEST_F(PacketServer, CommParamsFillBuffersOfTheStatedSizes) {
  QxASAAcPacketServer* s = ethernet_server();
  const std::string long_driver(kCLADriverNameSize - 1, 'D');
  as_SetENETDriverName(s->GetCLA(), long_driver.c_str());
  std::vector<char> network(kCommNetworkTextSize + 1, '#');
  std::vector<char> path(kCommPathTextSize + 1, '#');
  std::vector<char> driver(kCommDriverTextSize + 1, '#');
  uint16_t station = 0, port = 0;
  ASSERT_EQ(s->GetCommParams(&station, &port, network.data(), path.data(), driver.data()), S_OK);
  EXPECT_STREQ(network.data(), "ENET");
  EXPECT_STREQ(path.data(), "12 03 70 6C 63 00");
  EXPECT_EQ(std::string(driver.data()), std::string(kDefaultServerName) + "!" + long_driver);
  // Nothing past the stated sizes is touched.
  EXPECT_EQ(network.back(), '#');
  EXPECT_EQ(path.back(), '#');
  EXPECT_EQ(driver.back(), '#');
  EXPECT_EQ(s->GetCommParams(nullptr, &port, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(PacketServer, CloneCopiesTheBlockOnceAndNoChannel) {
  QxASAAcPacketServer* s = started_server();
  QxASAAcPacketServer* c = nullptr;
  ASSERT_EQ(QxCloneASAAcPacketServer(&c, s), S_OK);
  ServerPtr clone(c);
  EXPECT_FALSE(c->IsCommunicating());
  EXPECT_EQ(std::memcmp(c->GetCLA(), s->GetCLA(), sizeof(CLAParams)), 0);
  s->SetConnectionSize("200");
  EXPECT_EQ(c->GetConnectionSize(), 500u);
  int changed = 0;
  c->ChangeMessageTimeOutValue(c->GetTimeOut(), changed);
  EXPECT_EQ(changed, 0);
  c->ChangeMessageTimeOutValue(1234, changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(c->GetTimeOut(), 1234u);
  EXPECT_EQ(s->GetTimeOut(), 32000u);
  c->SetChangeLogSize(65537);
  EXPECT_EQ(c->GetChangeLogSize(), 1u);
}

TEST_F(PacketServer, PingDataHeldByAServerCannotBeDestroyed) {
  ZoltraCommPingData* ping = nullptr;
  ASSERT_EQ(ZoltraCommCreatePingData(&ping), S_OK);
  QxASAAcPacketServer* s = nullptr;
  ASSERT_EQ(QxCreateASAAcPacketServer(&s, ping), S_OK);
  EXPECT_EQ(ping->inUse.load(), 1u);
  EXPECT_EQ(ZoltraCommDestroyPingData(ping), kPsPingDataInUse);
  delete s;
  EXPECT_EQ(ping->inUse.load(), 0u);
  EXPECT_EQ(ZoltraCommDestroyPingData(ping), S_OK);
  EXPECT_EQ(ZoltraCommDestroyPingData(nullptr), S_OK);
}

TEST(PacketServerFactories, RefusedBeforeTheLibraryStarts) {
  QxASAAcPacketServer* s = reinterpret_cast<QxASAAcPacketServer*>(1);
  EXPECT_EQ(QxCreateASAAcPacketServer(&s), kPsNotStarted);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(QxCreateASAAcPacketServerNoCLA(&s), kPsNotStarted);
  ZoltraCommPingData* ping = nullptr;
  EXPECT_EQ(ZoltraCommCreatePingData(&ping), kPsNotStarted);
}

TEST(PacketServerText, ElapsedTimeAndProtocolOfDriverNames) {
  EXPECT_EQ(zc::format_elapsed_time(10, 900, 12, 100), "1.200 seconds");
  EXPECT_EQ(zc::format_elapsed_time(10, 0, 71, 500), "1:01.500");
  const struct {
    const char* driver;
    const char* protocol;
  } rows[] = {{"TCP-1", "ENET"},   {"jw_nqc-3", "CNET"}, {"Jw_NQ-1", "DHP"}, {"OZT_NQ-2", "DHP"},
              {"Jw_DF1-1", "DF1"}, {"Jw_XEM-1", "ONET"}, {nullptr, "ONET"}};
  for (const auto& r : rows) EXPECT_STREQ(QxReturnProtocol(r.driver), r.protocol);
}

}  // namespace
