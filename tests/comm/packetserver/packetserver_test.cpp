// The packet servers through the stand-in communication server to a
// simulated device: set-up and start, generic calls, instances, the forward
// open with its size fallback, the server-status table, replies that never
// come (test clock) and completions that come after the sender gave up.
#include "comm/packetserver/packetserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/core/classrev.h"
#include "comm/messages/attrlist.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/channel.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/messaging/targetdata.h"
#include "formats/bytes.h"
#include "platform/files/files.h"
#include "platform/sync/clock.h"
#include "simulator/cip_controller.h"
#include "simulator/cip_metadata.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/packetserver_handles.h"
#include "tests/testlib/zqtest.h"

namespace {

namespace kbl = zq::kbl;
// Route "plc": extended port segment, length 3, the alias, a pad byte; then
// the backplane (port 1) to slot 0, the controller with the trend object.
constexpr const char* kRoute = "12 03 70 6C 63 00";
constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";

using zqtest::ServerPtr;

using HandlePtr = MsgHandlePtr;

using zqtest::sync_handle;

class PacketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
    ASSERT_TRUE(standin_.loaded());
    started_ = std::make_unique<msgtest::Started>();
  }
  // A simulated device of the given configuration behind the alias "plc".
  void use_device(const zq::sim::EnipDeviceConfig& config) {
    device_.reset();
    device_ = std::make_unique<zq::sim::EnipServer>(config);
    ASSERT_TRUE(device_->start(0));
    HKEY k = nullptr;
    const std::string key = std::string(kbl::kConfigKey) + "\\Aliases";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(device_->port());
    RegSetValueExA(k, "plc", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()), DWORD(endpoint.size() + 1));
    RegCloseKey(k);
  }
  void TearDown() override {
    server_.reset();
    zq::clock_use_real();
    EXPECT_TRUE(zqtest::eventually([] { return zc::request_context_count() == 0; }));
    EXPECT_TRUE(zqtest::eventually([] { return zc::notify_entry_count() == 0; }));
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
  EXPECT_EQ(s->DisplayDriverNetworkType(), kPsNotCommunicating);
  uint8_t info[kDeviceInfoSize];
  ASSERT_EQ(s->StartCommunicating(info), S_OK);
  // The driver's network type; the answer is the topology parameters' (none on Ethernet).
  EXPECT_EQ(s->DisplayDriverNetworkType(), kPsNotSupported);
  EXPECT_TRUE(log_.has(std::string("String:       ") + kDefaultServerName + "!" + kbl::kDefaultDriver)) << log_.text();
  EXPECT_TRUE(log_.has("NetworkType:  "));
  EXPECT_TRUE(s->IsCommunicating());
  EXPECT_EQ(s->StartCommunicating(info), kPsAlreadyCommunicating);
  // The path check read the identity (not the ping road) and cached it.
  EXPECT_FALSE(log_.has("Ping() (not CheckPath()) - Online Device Info not changed!"));
  EXPECT_EQ(info[0] | info[1] << 8, 9999);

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

// A generic call builds its path in its own frame: one call after another,
// of any shape, sends exactly its own path, also after a call whose path was
// refused.
TEST_F(PacketServer, GenericCallsOfEveryShapeSendTheirOwnPath) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  const QxMSGHANDLE* r = h->record();
  struct Case {
    uint16_t class1;
    uint32_t instance1;
    uint16_t class2;
    uint32_t instance2;
    uint16_t class3;
    uint32_t instance3;
    std::vector<uint8_t> request;  // empty: refused
  };
  const Case cases[] = {
      {1, 1, 0, 0, 0, 0, {0x01, 0x02, 0x20, 0x01, 0x24, 0x01}},
      {0x6B,
       0x1234,
       0x68,
       2,
       0x6C,
       3,
       {0x01, 0x07, 0x20, 0x6B, 0x25, 0x00, 0x34, 0x12, 0x20, 0x68, 0x24, 0x02, 0x20, 0x6C, 0x24, 0x03}},
      {0x6B, 7, 0x68, 2, 0, 9, {0x01, 0x04, 0x20, 0x6B, 0x24, 0x07, 0x20, 0x68, 0x24, 0x02}},
      {1, 0x10000, 0, 0, 0, 0, {}},
      {0x6B, 7, 0x68, 2, 0x6C, 3, {0x01, 0x06, 0x20, 0x6B, 0x24, 0x07, 0x20, 0x68, 0x24, 0x02, 0x20, 0x6C, 0x24, 0x03}},
      {1, 1, 0, 0, 0, 0, {0x01, 0x02, 0x20, 0x01, 0x24, 0x01}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const HRESULT hr = s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, c.class1, c.instance1, c.class2, c.instance2,
                                                c.class3, c.instance3);
    if (c.request.empty()) {
      EXPECT_EQ(hr, zc::kIoiBadArgument);
      continue;
    }
    ASSERT_EQ(r->SendSize, c.request.size());
    EXPECT_EQ(std::vector<uint8_t>(r->SendBuf, r->SendBuf + r->SendSize), c.request);
  }
  // The identity is read as before.
  ASSERT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);
  uint8_t data[256];
  uint32_t size = sizeof data;
  ASSERT_EQ(h->GetMsgDataRaw(data, &size, nullptr), S_OK);
  EXPECT_EQ(data[0] | data[1] << 8, 9999);
}

// Threads calling at once each send their own path and each handle gets
// its own reply (the handles' buffers and the road's records are never
// shared).
TEST_F(PacketServer, ConcurrentGenericCallsKeepTheirPathsApart) {
  QxASAAcPacketServer* s = started_server();
  constexpr int kThreads = 4;
  constexpr int kCalls = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HandlePtr h = sync_handle();
      const QxMSGHANDLE* r = h->record();
      for (int k = 0; k < kCalls; ++k) {
        // Odd threads read the identity; even ones ask another class along
        // a path of two levels (whatever the device answers).
        const bool identity = t % 2 == 1;
        const uint8_t instance = static_cast<uint8_t>(1 + t);
        const HRESULT hr = identity ? s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1)
                                    : s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 0x6B, instance, 0x68, k);
        const std::vector<uint8_t> expected =
            identity ? std::vector<uint8_t>{0x01, 0x02, 0x20, 0x01, 0x24, 0x01}
                     : std::vector<uint8_t>{0x01, 0x04, 0x20, 0x6B, 0x24, instance, 0x20, 0x68, 0x24, uint8_t(k)};
        if (std::vector<uint8_t>(r->SendBuf, r->SendBuf + r->SendSize) != expected) ++wrong;
        if (identity) {
          uint8_t data[256];
          uint32_t size = sizeof data;
          if (hr != S_OK || h->GetMsgDataRaw(data, &size, nullptr) != S_OK || (data[0] | data[1] << 8) != 9999) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The reply buffer the road made is reused by the next requests, and a
// reply another road put in its place (shorter) is never taken for the
// room the road's buffer had.
TEST_F(PacketServer, HandleKeepsItsReplyBufferForTheNextRequests) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  const QxMSGHANDLE* r = h->record();
  const auto identity_read = [&] {
    uint8_t data[256];
    uint32_t size = sizeof data;
    return s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1) == S_OK &&
           h->GetMsgDataRaw(data, &size, nullptr) == S_OK && (data[0] | data[1] << 8) == 9999;
  };
  ASSERT_TRUE(identity_read());
  const uint8_t* made = r->ReplyBuf;
  const uint32_t length = r->ReplySize;
  ASSERT_TRUE(identity_read());
  EXPECT_EQ(r->ReplyBuf, made);
  EXPECT_EQ(r->ReplySize, length);

  const uint8_t request[] = {0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
  const uint8_t reply[] = {0x81, 0x00, 0x00, 0x00};
  ASSERT_EQ(h->InitHandleForTesting(request, sizeof request, reply, sizeof reply), S_OK);
  ASSERT_EQ(r->ReplySize, sizeof reply);
  EXPECT_TRUE(identity_read());
  EXPECT_EQ(r->ReplySize, length);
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

using PathOwner = std::unique_ptr<QxASAInternalObjectID>;

PathOwner class_path(uint16_t cls, uint32_t instance) {
  QxASAInternalObjectID* p = nullptr;
  EXPECT_EQ(QxCreateIOI(&p), S_OK);
  p->SetClass(cls);
  p->SetInstance(instance);
  return PathOwner(p);
}

// The number of services of a Multiple Service Packet request or reply.
uint16_t packed_services(const uint8_t* packet, size_t at) { return uint16_t(packet[at] | packet[at + 1] << 8); }

TEST_F(PacketServer, MultipleServicesPackWhatFitsAndTellHowMany) {
  QxASAAcPacketServer* s = started_server();
  PathOwner identity = class_path(1, 1);
  HandlePtr h = sync_handle();
  std::vector<QxServiceRequest> three(3, QxServiceRequest{identity->ioi(), 0x01, nullptr, 0});
  int count = 3;
  ASSERT_EQ(s->MultipleGenericServiceCalls(h.get(), three.data(), &count), S_OK);
  EXPECT_EQ(count, 3);
  QxMSGHANDLE* r = h->record();
  EXPECT_EQ(r->SendBuf[0], 0x0A);
  EXPECT_EQ(r->ReplyBuf[0], 0x8A);
  EXPECT_EQ(packed_services(r->ReplyBuf, 4), 3);

  // Forty requests of 100 data bytes each do not fit one packet: the first
  // ones are sent and the count says how many.
  const std::vector<uint8_t> filler(100, 0x55);
  std::vector<QxServiceRequest> many(40, QxServiceRequest{identity->ioi(), 0x01, filler.data(), 100});
  count = 40;
  const HRESULT hr = s->MultipleGenericServiceCalls(h.get(), many.data(), &count);
  EXPECT_TRUE(hr == S_OK || hr == kPsCipError) << std::hex << hr;
  EXPECT_GT(count, 0);
  EXPECT_LT(count, 40);
  EXPECT_EQ(packed_services(r->SendBuf, 6), count) << "the packet holds as many as the count says";
  EXPECT_LE(r->SendSize, s->GetConnectionSize());

  struct Case {
    const char* what;
    int count;
    bool nullPath;
    HRESULT want;
  };
  const Case cases[] = {
      {"no requests", 0, false, E_INVALIDARG},
      {"negative count", -1, false, E_INVALIDARG},
      {"a request without path", 2, true, kPsNoPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<QxServiceRequest> q(2, QxServiceRequest{identity->ioi(), 0x01, nullptr, 0});
    if (c.nullPath) q[1].path = nullptr;
    int n = c.count;
    EXPECT_EQ(s->MultipleGenericServiceCalls(h.get(), q.data(), &n), c.want);
    if (c.count > 0) {
      EXPECT_EQ(n, 0);
    }
  }
}

TEST_F(PacketServer, SeveralTrendInstancesCreatedInOnePacket) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  QxASACreateDeleteInstance a, b;
  for (QxASACreateDeleteInstance* d : {&a, &b}) {
    d->SetAllocationSize(1000);
    d->SetTypeRaw(1);
  }
  PathOwner pa = class_path(0xB2, 0), pb = class_path(0xB2, 0);
  QxInstanceEntry entries[2] = {{pa.get(), &a, {}, 0xFFFF}, {pb.get(), &b, {}, 0xFFFF}};
  HandlePtr h = sync_handle();
  int count = 2;
  ASSERT_EQ(s->CreateMultiInstance(h.get(), entries, &count), S_OK) << "general status " << h->GetGeneralStatus();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(entries[0].buildStatus, 0u);
  EXPECT_EQ(entries[1].buildStatus, 0u);
  QxMSGHANDLE* r = h->record();
  EXPECT_EQ(r->ReplyBuf[0], 0x8A);
  EXPECT_EQ(packed_services(r->ReplyBuf, 4), 2);

  QxInstanceEntry withoutPath[1] = {{nullptr, &a, {}, 0}};
  count = 1;
  EXPECT_EQ(s->CreateMultiInstance(h.get(), withoutPath, &count), kPsNoPath);
  EXPECT_EQ(count, 0);
  QxInstanceEntry withoutDescriptor[1] = {{pa.get(), nullptr, {}, 0}};
  count = 1;
  EXPECT_EQ(s->CreateMultiInstance(h.get(), withoutDescriptor, &count), kPsNoInstanceData);
  count = 0;
  EXPECT_EQ(s->CreateMultiInstance(h.get(), entries, &count), E_INVALIDARG);
}

TEST_F(PacketServer, TemplateInstanceResizeRequest) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  QxASACreateDeleteInstance sized, unsized;
  sized.SetAllocationSize(0x12345);
  HandlePtr h = sync_handle();
  PathOwner wrongClass = class_path(0x6B, 3), noInstance = class_path(0x6C, 0), tmpl = class_path(0x6C, 3);
  EXPECT_EQ(s->ModifyTemplateInstance(h.get(), wrongClass.get(), &sized), kPsInvalidParameter);
  EXPECT_EQ(s->ModifyTemplateInstance(h.get(), noInstance.get(), &sized), kPsInvalidParameter);
  EXPECT_EQ(s->ModifyTemplateInstance(h.get(), tmpl.get(), &unsized), kPsInvalidParameter);

  const HRESULT hr = s->ModifyTemplateInstance(h.get(), tmpl.get(), &sized);
  EXPECT_TRUE(hr == S_OK || hr == kPsCipError) << std::hex << hr;
  QxMSGHANDLE* r = h->record();
  const std::vector<uint8_t> want = {0x4E, 0x02, 0x20, 0x6C, 0x24, 0x03, 1, 0, 4, 0, 0x45, 0x23, 0x01, 0x00};
  ASSERT_EQ(r->SendSize, want.size());
  EXPECT_EQ(std::vector<uint8_t>(r->SendBuf, r->SendBuf + r->SendSize), want);
}

// The instance numbers of a merged instance-list reply.
std::vector<uint32_t> listed_instances(QxMsgHandle* h) {
  QxMSGHANDLE* r = h->record();
  std::vector<uint32_t> out;
  if (!r->ReplyBuf || r->ReplySize < 4) return out;
  const uint32_t at = 4 + 2u * r->ReplyBuf[3];
  for (uint32_t k = at; k + 4 <= r->ReplySize; k += 4) {
    out.push_back(uint32_t(r->ReplyBuf[k] | r->ReplyBuf[k + 1] << 8 | r->ReplyBuf[k + 2] << 16 |
                           uint32_t(r->ReplyBuf[k + 3]) << 24));
  }
  return out;
}

TEST_F(PacketServer, InstanceListMergedOverPartialReplies) {
  zq::sim::ControllerServicesConfig config;
  std::vector<uint32_t> want;
  for (uint32_t i = 1; i <= 400; ++i) {
    config.bif.push_back({i * 3, i, 0});
    want.push_back(i * 3);
  }
  zq::sim::ControllerServices services(config, nullptr);
  services.install(*device_->device().slot(0));
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  HandlePtr h = sync_handle();
  // A leftover reply of an earlier request must not be merged in.
  ASSERT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);
  PathOwner bif = class_path(0x7F, 0);
  ASSERT_EQ(s->GetInstancesList(h.get(), bif.get()), S_OK);
  EXPECT_GT(h->record()->numFragments, 1) << "400 instances take several replies";
  EXPECT_EQ(h->record()->status, 0);
  EXPECT_EQ(listed_instances(h.get()), want);

  // From an instance on: only the instances from there.
  PathOwner from = class_path(0x7F, 1198);
  ASSERT_EQ(s->GetInstancesList(h.get(), from.get()), S_OK);
  EXPECT_EQ(listed_instances(h.get()), (std::vector<uint32_t>{1200}));

  EXPECT_EQ(s->GetInstancesList(h.get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(s->GetInstancesList(nullptr, bif.get()), E_INVALIDARG);
}

TEST_F(PacketServer, DriverInitInfoNeedsRoomForTheWholeName) {
  QxASAAcPacketServer* s = ethernet_server();
  uint32_t id = 77, size = 64;
  char name[64] = {};
  EXPECT_EQ(s->GetDriverInitInfo(&id, name, &size), kPsNotCommunicating);
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  const std::string want = std::string(kDefaultServerName) + "!" + kbl::kDefaultDriver;
  size = uint32_t(want.size());  // one byte short: no room for the terminator
  EXPECT_EQ(s->GetDriverInitInfo(&id, name, &size), kPsBufferTooSmall);
  EXPECT_EQ(size, want.size() + 1);
  EXPECT_EQ(id, 77u);
  ASSERT_EQ(s->GetDriverInitInfo(&id, name, &size), S_OK);
  EXPECT_EQ(std::string(name), want);
  EXPECT_EQ(size, want.size() + 1);
  EXPECT_EQ(id, s->channel()->GetDriverID());
  EXPECT_EQ(s->GetDriverInitInfo(nullptr, name, &size), E_INVALIDARG);
}

TEST_F(PacketServer, TopologyTargetStoredAndReadBack) {
  QxASAAcPacketServer* s = ethernet_server();
  uint32_t size = 64;
  uint8_t out[64] = {};
  EXPECT_EQ(s->GetNAVLINCommParams(out, &size), kPsNotSupported) << "not a topology route";

  const uint8_t target[] = {0x01, 0x00, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
  ASSERT_EQ(s->SetNAVLINCommunications(target, sizeof target, nullptr), S_OK);
  EXPECT_TRUE(as_isCommTypeNAVLIN(s->GetCLA()));
  size = sizeof target - 1;
  EXPECT_EQ(s->GetNAVLINCommParams(out, &size), kPsBufferTooSmall);
  EXPECT_EQ(size, sizeof target);
  ASSERT_EQ(s->GetNAVLINCommParams(out, &size), S_OK);
  EXPECT_EQ(0, std::memcmp(out, target, sizeof target));
  EXPECT_EQ(s->GetNAVLINCommParams(out, nullptr), E_INVALIDARG);

  // A target longer than the block holds is not stored: E_FAIL, the route
  // is still a topology route.
  const std::vector<uint8_t> huge(kCLANavlinBytes + 1, 0x11);
  EXPECT_EQ(s->SetNAVLINCommunications(huge.data(), uint32_t(huge.size()), nullptr), E_FAIL);
  EXPECT_TRUE(as_isCommTypeNAVLIN(s->GetCLA()));
  EXPECT_EQ(s->SetCommunicationsPath(kRoute), kPsNotSupported);
}

// A topology path text with its server is resolved into target data: the
// route starts over the topology channel and answers its parameters from
// the stored target.
TEST_F(PacketServer, TopologyPathTextStartsAndAnswersFromItsTarget) {
  QxASAAcPacketServer* s = ethernet_server();
  ASSERT_EQ(s->SetNAVLINCommunications(nullptr, 0, "Telvaro API!Jw_ETH-1\\plc\\Backplane\\0"), S_OK);
  EXPECT_TRUE(as_isCommTypeNAVLIN(s->GetCLA()));
  uint8_t info[kDeviceInfoSize] = {};
  ASSERT_EQ(s->StartCommunicating(info), S_OK) << log_.text();
  EXPECT_EQ(info[0] | info[1] << 8, 9999);

  uint16_t station = 0, port = 0;
  char network[kCommNetworkTextSize] = {}, path[kCommPathTextSize] = {}, driver[kCommDriverTextSize] = {};
  ASSERT_EQ(s->GetCommParams(&station, &port, network, path, driver), S_OK);
  EXPECT_STREQ(network, "ONET");
  EXPECT_STREQ(path, "12 03 70 6c 63 00 01 00");
  const std::string want = std::string(kDefaultServerName) + "!Jw_ETH-1";
  EXPECT_EQ(std::string(driver), want);

  uint32_t id = 77, size = uint32_t(want.size());
  char name[64] = {};
  EXPECT_EQ(s->GetDriverInitInfo(&id, name, &size), kPsBufferTooSmall);
  EXPECT_EQ(size, want.size() + 1);
  ASSERT_EQ(s->GetDriverInitInfo(&id, name, &size), S_OK);
  EXPECT_EQ(std::string(name), want);
  EXPECT_EQ(id, s->channel()->GetDriverID());

  EXPECT_EQ(s->DisplayDriverNetworkType(), S_OK);
  EXPECT_TRUE(log_.has("Navlin Local NetworkType:  ")) << log_.text();
  EXPECT_TRUE(log_.has("Navlin Dest NetworkType:   "));

  HandlePtr h = sync_handle();
  EXPECT_EQ(s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1), S_OK);
  EXPECT_EQ(s->StopCommunicating(), S_OK);
}

TEST_F(PacketServer, TopologyPathTextsThatDoNotResolve) {
  const std::string tooLong = "Telvaro API!Jw_ETH-1\\" + std::string(kTargetPathTextMax, 'p');
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"unknown driver", "Telvaro API!Jw_NONE-9\\plc"},
      {"unknown server", "Other!Jw_ETH-1\\plc"},
      {"too long", tooLong},
  };
  for (const auto& c : cases) {
    QxASAAcPacketServer* s = ethernet_server();
    EXPECT_NE(s->SetNAVLINCommunications(nullptr, 0, c.path.c_str()), S_OK) << c.what;
    EXPECT_TRUE(as_isCommTypeNAVLIN(s->GetCLA())) << c.what;
    uint32_t size = 0;
    EXPECT_EQ(s->GetNAVLINCommParams(nullptr, &size), S_OK) << c.what << ": nothing stored";
    EXPECT_EQ(size, 0u) << c.what;
  }
}

// With made-up drivers the names come from the target's own names text (the
// server defaulting) and the CIP path stays empty: no server call.
TEST_F(PacketServer, TopologyParametersWithMadeUpDrivers) {
  uint8_t target[kTargetDataMax] = {};
  uint32_t size = 0;
  const char* path = "Telvaro API!Jw_ETH-1\\plc";
  ASSERT_EQ(ZoltraCommGetTargetData(path, target, sizeof target), S_OK);
  ASSERT_EQ(ZoltraCommGetTargetSize(path, &size), S_OK);
  struct ModeBack {
    ~ModeBack() { zc::set_test_mode(kTestModeNone); }
  } back;
  zc::set_test_mode(kTestModeMadeUpDrivers);
  const struct {
    const char* names;
    const char* driver;
  } cases[] = {
      {"Other!Jw_X-2", "Other!Jw_X-2"},
      {"Jw_ETH-1", "Telvaro API!Jw_ETH-1"},
      {"!Jw_ETH-1", "Telvaro API!Jw_ETH-1"},
  };
  for (const auto& c : cases) {
    std::memset(target + kbl::kTgtOffNames, 0, kbl::kTgtNamesSize);
    std::memcpy(target + kbl::kTgtOffNames, c.names, std::strlen(c.names));
    QxASAAcPacketServer* s = ethernet_server();
    ASSERT_EQ(s->SetNAVLINCommunications(target, size, nullptr), S_OK);
    uint16_t station = 0, port = 0;
    char network[kCommNetworkTextSize] = {}, route[kCommPathTextSize] = "x", driver[kCommDriverTextSize] = {};
    ASSERT_EQ(s->GetCommParams(&station, &port, network, route, driver), S_OK) << c.names;
    EXPECT_STREQ(network, "ONET") << c.names;
    EXPECT_STREQ(route, "") << c.names;
    EXPECT_STREQ(driver, c.driver) << c.names;
  }
}

// A stored target whose length word disagrees with its size gives no
// parameters: "ERROR" and the log lines, never bytes read past the target.
TEST_F(PacketServer, TopologyTargetOfTheWrongSizeGivesNoParameters) {
  QxASAAcPacketServer* s = ethernet_server();
  const uint8_t target[] = {0x01, 0x00, 0x40, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
  ASSERT_EQ(s->SetNAVLINCommunications(target, sizeof target, nullptr), S_OK);
  uint16_t station = 0, port = 0;
  char network[kCommNetworkTextSize] = {}, path[kCommPathTextSize] = {}, driver[kCommDriverTextSize] = {};
  EXPECT_NE(s->GetCommParams(&station, &port, network, path, driver), S_OK);
  EXPECT_STREQ(network, "ERROR");
  EXPECT_TRUE(log_.has("ERROR: Bad Navlin Target Data Size!")) << log_.text();
}

TEST_F(PacketServer, DebugLogSwitchesReportTheirState) {
  QxASAAcPacketServer* s = ethernet_server();
  HRESULT r = 1;
  ASSERT_NE(zc::process_diagnostics(), nullptr);
  const bool was = zc::process_diagnostics()->IsEnabled() != 0;
  s->DisableDebugLog();
  EXPECT_EQ(s->DisableDebugLog(&r), kDiagAlreadyDisabled);
  EXPECT_EQ(r, kDiagAlreadyDisabled);
  EXPECT_EQ(s->EnableDebugLog(&r), S_OK);
  EXPECT_EQ(r, S_OK);
  EXPECT_EQ(s->EnableDebugLog(nullptr), kDiagAlreadyEnabled);
  if (!was) s->DisableDebugLog();

  const int console = s->IsDebugLogToConsoleWindowEnabled();
  s->DisableDebugLogToConsoleWindow();
  EXPECT_EQ(s->EnableDebugLogToConsoleWindow(), 0);
  EXPECT_NE(s->IsDebugLogToConsoleWindowEnabled(), 0);
  EXPECT_NE(s->DisableDebugLogToConsoleWindow(), 0);
  EXPECT_EQ(s->IsDebugLogToConsoleWindowEnabled(), 0);
  if (console) s->EnableDebugLogToConsoleWindow();
}

TEST_F(PacketServer, ConnectionTimeOutInSecondsAndItsDisplay) {
  QxASAAcPacketServer* s = ethernet_server();
  struct Case {
    const char* rpi;
    uint32_t multiplier;
    uint32_t seconds;
    const char* line;
  };
  const Case cases[] = {
      {"100000", 0, 0, "Timeout Value: 400000 microseconds (4 times 100000 microseconds)"},
      {"250000", 0, 1, "Timeout Value: 1 second (4 times 250000 microseconds)"},
      {"100000", 2, 1, "Timeout Value: 1.6 seconds (16 times 100000 microseconds)"},
      {"8000000", 0, 32, "Timeout Value: 32 seconds (4 times 8000000 microseconds)"},
      {"1000000", 4, 64, "Timeout Value: 1 minute 4 seconds (64 times 1000000 microseconds)"},
      {"1000000", 6, 256, "Timeout Value: 4 minutes 16 seconds (256 times 1000000 microseconds)"},
      {"0", 3, 32, "Timeout Value: 0 microseconds (32 times 0 microseconds)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(s->SetConnectionTimeOut(c.rpi, c.multiplier, 0), S_OK);
    EXPECT_EQ(s->GetConnectionTimeOutInSeconds(), c.seconds);
    log_.text().clear();
    ASSERT_EQ(s->DisplayConnectionTimeOut(0), S_OK);
    EXPECT_TRUE(log_.has(c.line)) << log_.text();
  }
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
  // The stand-in's own waiters come and go, so the count above may have been
  // reached a moment before the caller's wait began; its deadline then lies
  // up to one more time-out on. It never ends before three time-outs. A
  // caller not done after a short grace is moved on by a whole wait, until
  // it has given up (either way its wait ends with the time-out).
  EXPECT_TRUE(zqtest::eventually([&] {
    if (zqtest::eventually([&] { return done.load(); }, 200)) return true;
    zq::clock_advance(3000);
    return false;
  }));
  if (!done) zq::clock_use_real();  // let the caller's wait end on its own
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
  const uint32_t sent = standin_.calls("KBL_ASA_MSG_CB");
  std::atomic<bool> done{false};
  HRESULT result = S_OK;
  std::thread caller([&] {
    HandlePtr h = sync_handle();
    result = s->GenericServiceCall_Ex(h.get(), 0x01, 0, nullptr, 1, 1);
    done = true;
  });
  // The message is at the server before time moves, so its completion is the
  // late one. The stand-in's delivery thread waits on the platform clock too,
  // and its waits come and go: the count may be reached before the caller's
  // wait of three time-outs began, and a move made then does not end that
  // wait. Move the clock on by the whole wait until the caller has given up.
  EXPECT_TRUE(zqtest::eventually([&] { return standin_.calls("KBL_ASA_MSG_CB") == sent + 1; }));
  EXPECT_TRUE(zq::clock_wait_for_timed_waiters(others + 1));
  EXPECT_TRUE(zqtest::eventually([&] {
    if (!done) zq::clock_advance(1500);
    return zqtest::eventually([&] { return done.load(); }, 200);
  }));
  if (!done) zq::clock_use_real();  // let the caller's wait end on its own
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

// The browse takes the stand-in's preset selection: the driver and the route
// of the chosen device become ONET communication; nothing chosen changes
// nothing.
TEST_F(PacketServer, BrowseSetsOnetCommunicationToTheChosenDevice) {
  QxASAAcPacketServer* s = ethernet_server();
  auto set_browse = control<PFN_kblctl_set_browse_result>("kblctl_set_browse_result");
  set_browse(nullptr);
  EXPECT_EQ(s->SetCommunicationsViaOrvisk("Pick a controller"), kPsNothingSelected);
  std::vector<char> network(kCommNetworkTextSize + 1), path(kCommPathTextSize + 1), driver(kCommDriverTextSize + 1);
  uint16_t station = 0, port = 0;
  ASSERT_EQ(s->GetCommParams(&station, &port, network.data(), path.data(), driver.data()), S_OK);
  EXPECT_STREQ(network.data(), "ENET");

  set_browse((std::string(kbl::kDefaultDriver) + "\\plc\\Backplane\\0").c_str());
  ASSERT_EQ(s->SetCommunicationsViaOrvisk(nullptr), S_OK) << log_.text();
  ASSERT_EQ(s->GetCommParams(&station, &port, network.data(), path.data(), driver.data()), S_OK);
  EXPECT_STREQ(network.data(), "ONET");
  EXPECT_NE(std::string(driver.data()).find(kbl::kDefaultDriver), std::string::npos) << driver.data();
  EXPECT_GT(std::strlen(path.data()), 0u);
  EXPECT_EQ(standin_.calls("KBL_UNINIT"), standin_.calls("KBL_INIT_OZT_EX") - 0u)
      << "every browse gives its start back";
  set_browse(nullptr);
}

// ---------------------------------------------------------------------------
// The path check, the cached identity and the revision checks at start.

std::string name_of(const uint8_t* record) {
  return std::string(reinterpret_cast<const char*>(record + kDeviceInfoNameAt), record[kDeviceInfoNameLengthAt]);
}

TEST_F(PacketServer, StartCachesTheControllerIdentityAndStopClearsIt) {
  zq::sim::EnipDeviceConfig config;
  zq::sim::IdentityInfo controller;
  controller.product_code = 67;  // a safety controller
  controller.product_name = std::string(40, 'N');
  config.slots = {{0, controller}};
  ASSERT_NO_FATAL_FAILURE(use_device(config));
  QxASAAcPacketServer* s = ethernet_server(kControllerRoute);
  uint8_t record[kDeviceInfoSize];
  EXPECT_EQ(s->GetZoltraCommDeviceInfo(record), kPsNotCommunicating);
  EXPECT_EQ(s->IsDeviceSafetyController(), kPsNotCommunicating);
  uint8_t started[kDeviceInfoSize] = {};
  ASSERT_EQ(s->StartCommunicating(started), S_OK);

  std::memset(record, 0xEE, sizeof record);
  ASSERT_EQ(s->GetZoltraCommDeviceInfo(record), S_OK);
  EXPECT_EQ(record[0] | record[1] << 8, 9999);
  EXPECT_EQ(record[kDeviceInfoTypeAt], 14);
  EXPECT_EQ(record[kDeviceInfoProductCodeAt], 67);
  EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(record), kDeviceInfoSerialAt), 0x00C0FFEEu);
  // A 40-byte name is reported with length 32; the hardware fields of the
  // caller's record are not touched.
  EXPECT_EQ(name_of(record), std::string(32, 'N'));
  EXPECT_EQ(record[kDeviceInfoHardwareMajorAt], 0xEE);
  EXPECT_EQ(name_of(started), std::string(32, 'N'));
  EXPECT_EQ(s->IsDeviceSafetyController(), S_OK);

  uint16_t extended = 1, packet = 0;
  EXPECT_EQ(s->GetCheckPathCIPStatus(extended, packet), 0);
  EXPECT_EQ(extended, 0);
  EXPECT_NE(packet, kNoPacketId);

  EXPECT_EQ(s->StopCommunicating(), S_OK);
  for (uint8_t b : std::span<const uint8_t>(s->device_info(), kDeviceInfoSize)) ASSERT_EQ(b, 0);
}

TEST_F(PacketServer, PathCheckFailuresKeepTheirStatus) {
  // Slot 7 of the rack is empty: the device cannot be reached on this path.
  QxASAAcPacketServer* s = ethernet_server("12 03 70 6C 63 00 01 07");
  const HRESULT hr = s->StartCommunicating(nullptr);
  EXPECT_FALSE(s->IsCommunicating());
  uint16_t extended = 0, packet = 0;
  const uint16_t general = s->GetCheckPathCIPStatus(extended, packet);
  // A connection failure whose extended status names the routing gives
  // its own code; every other failure is "not reachable".
  if (general == 1 && extended == 0x0318) {
    EXPECT_EQ(hr, kPsRoutingFailure);
  } else {
    EXPECT_EQ(hr, kPsNotReachable) << general << " " << extended;
  }
  EXPECT_NE(general, 0);
  for (uint8_t b : std::span<const uint8_t>(s->device_info(), kDeviceInfoSize)) ASSERT_EQ(b, 0);
}

TEST_F(PacketServer, HardwareRevisionMissingIsRememberedUntilStop) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  uint8_t major = 0, minor = 0;
  uint32_t subMinor = 0;
  // The simulated identity has no attributes 101 and 102.
  EXPECT_EQ(s->GetDeviceHardwareRevision(&major, &minor, &subMinor), kPsNoHardwareInfo);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(subMinor, 1u);
  EXPECT_TRUE(log_.has("Hardware Device Information not available!"));
  device_.reset();  // a second call asks nothing of the device
  EXPECT_EQ(s->GetDeviceHardwareRevision(&major, &minor, &subMinor), kPsNoHardwareInfo);
}

TEST_F(PacketServer, StartSetsTheFormatFlagsFromTheClassRevisions) {
  struct Case {
    uint16_t changeLog, fileManager;
    uint32_t newFormat, newSystem;
    const char* fileManagerLine;
  };
  const Case cases[] = {
      {5, 5, 1, 1, "Using new file manager system for V16 and later. Software CIP Object Revision is 5"},
      {2, 2, 0, 0, "Using old file manager system for V15 and prior. Software CIP Object Revision is 2"},
      {3, 4, 1, 1, "Using new file manager system for V16 and later. Software CIP Object Revision is 4"},
      // Revision 3 lets the firmware decide; without the hardware revision
      // the old system is used.
      {3, 3, 1, 0, "Using old file manager system for V15 and prior. Software CIP Object Revision is 3"},
      // A device newer than the library is taken at the library's limit.
      {9, 9, 1, 1, "Using new file manager system for V16 and later. Software CIP Object Revision is 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileManagerLine);
    zq::sim::EnipDeviceConfig config;
    config.class_revisions[kChangeLogClass] = c.changeLog;
    config.class_revisions[kFileManagerClass] = c.fileManager;
    ASSERT_NO_FATAL_FAILURE(use_device(config));
    log_.text().clear();
    QxASAAcPacketServer* s = started_server(kControllerRoute);
    EXPECT_EQ(s->change_log_new_format(), c.newFormat);
    EXPECT_EQ(s->file_manager_new_system(), c.newSystem);
    EXPECT_TRUE(log_.has(c.fileManagerLine)) << log_.text();
    server_.reset();
  }
  as_SetAutoClassRevision(kChangeLogClass, as_GetSoftwareCIPRevision(kChangeLogClass, 1));
  as_SetAutoClassRevision(kFileManagerClass, as_GetSoftwareCIPRevision(kFileManagerClass, 1));
}

TEST_F(PacketServer, RevisionChecksSkippedWhenDisabledOrNotAController) {
  // Old objects on the device; a server keeps the flags its construction
  // took from the table (new ones) when no check runs.
  zq::sim::EnipDeviceConfig config;
  config.class_revisions[kChangeLogClass] = 2;
  config.class_revisions[kFileManagerClass] = 2;
  ASSERT_NO_FATAL_FAILURE(use_device(config));
  // The front module is no controller.
  QxASAAcPacketServer* s = started_server(kRoute);
  EXPECT_EQ(s->change_log_new_format(), 1u);
  EXPECT_EQ(s->file_manager_new_system(), 1u);
  s = ethernet_server(kControllerRoute);
  s->DisableCIPObjectRevisionChecks();
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  EXPECT_EQ(s->change_log_new_format(), 1u);
  EXPECT_EQ(s->file_manager_new_system(), 1u);
  // A route kept by pings: the identity is read for the caller, the check
  // does not run.
  s = ethernet_server(kControllerRoute);
  as_SetUsePing(s->GetCLA(), "1");
  uint8_t identity[kDeviceInfoSize] = {};
  ASSERT_EQ(s->StartCommunicating(identity), S_OK);
  EXPECT_EQ(zq::bytes::get<uint16_t>(std::span<const uint8_t>(identity), kDeviceInfoTypeAt), kDeviceTypeController);
  EXPECT_EQ(s->change_log_new_format(), 1u);
  EXPECT_EQ(s->file_manager_new_system(), 1u);
  // A safety partner is a controller that is not checked.
  zq::sim::IdentityInfo partner;
  partner.product_code = 146;
  config.slots = {{0, partner}};
  config.front_slot = -1;
  ASSERT_NO_FATAL_FAILURE(use_device(config));
  s = started_server(kControllerRoute);
  EXPECT_EQ(s->device_info()[kDeviceInfoProductCodeAt], 146);
  EXPECT_EQ(s->change_log_new_format(), 1u);
  EXPECT_EQ(s->file_manager_new_system(), 1u);
  // The same device as a safety controller is checked.
  partner.product_code = 67;
  config.slots = {{0, partner}};
  ASSERT_NO_FATAL_FAILURE(use_device(config));
  s = started_server(kControllerRoute);
  EXPECT_EQ(s->change_log_new_format(), 0u);
  EXPECT_EQ(s->file_manager_new_system(), 0u);
  as_SetAutoClassRevision(kChangeLogClass, as_GetSoftwareCIPRevision(kChangeLogClass, 1));
  as_SetAutoClassRevision(kFileManagerClass, as_GetSoftwareCIPRevision(kFileManagerClass, 1));
}

// Settings of the server's own parameter block, and the wait delay of the
// library's default block, which servers made afterwards copy.
TEST_F(PacketServer, WaitDelayAndClearMemoryTimeOut) {
  const uint32_t defaultDelay = QxGetDefaultCommWaitDelay();
  const uint32_t defaultClear = as_GetClearMemoryMessageTimeOut(nullptr);
  QxASAAcPacketServer* s = ethernet_server();
  EXPECT_EQ(s->GetWaitDelay(), defaultDelay);
  EXPECT_EQ(s->SetWaitDelay("250"), S_OK);
  EXPECT_EQ(s->GetWaitDelay(), 250u);
  EXPECT_EQ(s->SetWaitDelay(nullptr), S_OK);
  EXPECT_EQ(s->GetWaitDelay(), 250u) << "no text leaves the value";
  EXPECT_EQ(s->SetClearMemoryTimeOut("45000"), S_OK);
  EXPECT_EQ(s->GetClearMemoryTimeOut(), 45000u);
  EXPECT_EQ(s->SetClearMemoryTimeOut(nullptr), S_OK);
  EXPECT_EQ(s->GetClearMemoryTimeOut(), 45000u);
  EXPECT_EQ(QxGetDefaultCommWaitDelay(), defaultDelay) << "the default block is not the server's";
  EXPECT_EQ(as_GetClearMemoryMessageTimeOut(nullptr), defaultClear);

  const std::string before = std::to_string(defaultDelay);
  EXPECT_EQ(QxSetDefaultCommWaitDelay("120"), S_OK);
  EXPECT_EQ(QxGetDefaultCommWaitDelay(), 120u);
  EXPECT_EQ(QxSetDefaultCommWaitDelay(nullptr), S_OK);
  EXPECT_EQ(QxGetDefaultCommWaitDelay(), 120u);
  EXPECT_EQ(s->GetWaitDelay(), 250u);
  s = ethernet_server();
  EXPECT_EQ(s->GetWaitDelay(), 120u);
  QxSetDefaultCommWaitDelay(before.c_str());
}

// A setting given no text keeps its value (a null time-out must not become 0).
TEST_F(PacketServer, SettingsGivenNoTextKeepTheirValues) {
  QxASAAcPacketServer* s = ethernet_server();
  struct Case {
    const char* name;
    HRESULT (QxASAPacketServer::*set)(const char*);
    uint32_t (QxASAPacketServer::*get)();
  };
  const Case cases[] = {
      {"connection size", &QxASAPacketServer::SetConnectionSize, &QxASAPacketServer::GetConnectionSize},
      {"message time-out", &QxASAPacketServer::SetTimeOut, &QxASAPacketServer::GetTimeOut},
      {"transaction time-out", &QxASAPacketServer::SetTransactionTimeOut, &QxASAPacketServer::GetTransactionTimeOut},
      {"clear-memory time-out", &QxASAPacketServer::SetClearMemoryTimeOut, &QxASAPacketServer::GetClearMemoryTimeOut},
      {"wait delay", &QxASAPacketServer::SetWaitDelay, &QxASAPacketServer::GetWaitDelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((s->*c.set)("432"), S_OK);
    EXPECT_EQ((s->*c.get)(), 432u);
    EXPECT_EQ((s->*c.set)(nullptr), S_OK);
    EXPECT_EQ((s->*c.get)(), 432u);
  }
}

TEST_F(PacketServer, ConnectionIdOnlyWhileCommunicating) {
  QxASAAcPacketServer* s = ethernet_server();
  uint8_t cid[4] = {1, 2, 3, 4};
  EXPECT_EQ(s->SetCID(uint32_t{0x1234}), kPsNotCommunicating);
  EXPECT_EQ(s->SetCID(cid), E_NOTIMPL);
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  EXPECT_EQ(s->SetCID(uint32_t{0x1234}), S_OK);
  EXPECT_EQ(s->SetCID(cid), E_NOTIMPL);
  ASSERT_EQ(s->StopCommunicating(), S_OK);
  EXPECT_EQ(s->SetCID(uint32_t{0x1234}), kPsNotCommunicating);
}

// The library's diagnostics object: handed out, made again, and the verbose
// switch of a parameter block, which needs it.
TEST_F(PacketServer, DiagnosticsMadeAgainAndTheVerboseSwitch) {
  QxASAAcPacketServer* s = ethernet_server();
  ASSERT_NE(GetDiagnostics(), nullptr);
  EXPECT_EQ(GetDiagnostics(), zc::process_diagnostics());
  const uint16_t verbose = as_GetVerbose(s->GetCLA());
  const struct {
    const char* flags;
    bool on;
  } cases[] = {{"0", false}, {"40", true}, {"3F", false}, {"FFFF", true}, {"BF", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    as_SetVerbose(s->GetCLA(), c.flags);
    EXPECT_EQ(ZoltraCommVerbose(s->GetCLA()) != 0, c.on);
  }
  EXPECT_EQ(ZoltraCommVerbose(nullptr) != 0, (as_GetVerbose(nullptr) & kVerbosePacketServer) != 0)
      << "the default block";

  uint16_t tre = 0;
  LogServiceCallback capture = nullptr;
  as_GetLogService(&tre, &capture);
  as_SetVerbose(s->GetCLA(), "40");
  zc::destroy_process_diagnostics();
  EXPECT_EQ(GetDiagnostics(), nullptr);
  EXPECT_EQ(ZoltraCommVerbose(s->GetCLA()), 0) << "no diagnostics, no dumps";
  QxASADiagnostics* made = ReCreateDiagnostics(s->GetCLA());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(GetDiagnostics(), made);
  EXPECT_NE(ZoltraCommVerbose(s->GetCLA()), 0);
  // Made again while one exists: the new one is the library's.
  QxASADiagnostics* again = ReCreateDiagnostics(nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetDiagnostics(), again);
  SetLogService(tre, capture);
  // The new object logs the requests of a started server.
  log_.text().clear();
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  EXPECT_TRUE(log_.has("Message transmitted: ")) << log_.text();
  as_SetVerbose(s->GetCLA(), std::to_string(verbose).c_str());
}

// ---------------------------------------------------------------------------
// Attribute services.

struct ListEntry {
  uint16_t id;
  uint8_t status;
  uint32_t value;  // the controller's u32 attributes
};

// The merged list reply of the handle: service, general status and the
// entries (each a u16 id, a status byte, no extended words and, on success,
// valueSize bytes of data).
std::vector<ListEntry> list_entries(QxMsgHandle* h, size_t valueSize, uint8_t* general) {
  uint8_t reply[16384];
  uint32_t size = sizeof reply;
  EXPECT_EQ(h->GetReplyRaw(reply, &size), S_OK);
  EXPECT_EQ(reply[0], 0x83);
  *general = reply[2];
  zq::bytes::Reader in(std::span<const uint8_t>(reply, size).subspan(4 + size_t(reply[3]) * 2));
  std::vector<ListEntry> out(in.read<uint16_t>());
  for (ListEntry& e : out) {
    e.id = in.read<uint16_t>();
    e.status = in.read<uint8_t>();
    in.take(size_t(in.read<uint8_t>()) * 2);
    e.value = 0;
    if (e.status == 0) in.read_bytes(&e.value, valueSize);
  }
  EXPECT_TRUE(in.ok());
  EXPECT_EQ(in.remaining(), 0u);
  return out;
}

QxASAInternalObjectID* object_path(uint16_t classId, uint32_t instance) {
  QxASAInternalObjectID* p = nullptr;
  EXPECT_EQ(QxCreateIOI(&p), S_OK);
  p->SetClass(classId);
  p->SetInstance(instance);
  return p;
}

// A trend instance of the controller with allocation size 1000; its path.
std::unique_ptr<QxASAInternalObjectID> make_trend(QxASAAcPacketServer* s) {
  QxASACreateDeleteInstance* cdi = nullptr;
  EXPECT_EQ(QxCreateCDI(&cdi), S_OK);
  std::unique_ptr<QxASACreateDeleteInstance> descriptor(cdi);
  cdi->SetAllocationSize(1000);
  cdi->SetTypeRaw(1);
  std::unique_ptr<QxASAInternalObjectID> cls(object_path(0xB2, 0));
  HandlePtr h = sync_handle();
  EXPECT_EQ(s->CreateInstance(h.get(), cls.get(), cdi), S_OK);
  uint8_t data[64];
  uint32_t size = sizeof data;
  EXPECT_EQ(h->GetMsgDataRaw(data, &size, nullptr), S_OK);
  return std::unique_ptr<QxASAInternalObjectID>(object_path(0xB2, data[0] | data[1] << 8));
}

TEST_F(PacketServer, LongAttributeListIsSplitAndMerged) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  std::unique_ptr<QxASAInternalObjectID> path = make_trend(s);
  // Far more ids than one request carries: the sample period (1) and the
  // allocation size (8), both four bytes, by turns.
  constexpr uint16_t kCount = 700;
  std::vector<uint16_t> list{kCount};
  for (uint16_t i = 0; i < kCount; ++i) list.push_back(i % 2 ? 8 : 1);
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->GetAttributesList(h.get(), path.get(), list.data()), S_OK) << h->GetGeneralStatus();
  uint8_t general = 0xFF;
  const std::vector<ListEntry> entries = list_entries(h.get(), 4, &general);
  EXPECT_EQ(general, 0);
  ASSERT_EQ(entries.size(), kCount);
  for (uint16_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(entries[i].id, list[i + 1u]) << i;
    ASSERT_EQ(entries[i].status, 0) << i;
    if (entries[i].id == 8) {
      ASSERT_EQ(entries[i].value, 1000u) << i;
    }
  }
  EXPECT_EQ(h->record()->attribReplyType, 1u);

  uint16_t empty[1] = {0};
  EXPECT_EQ(s->GetAttributesList(h.get(), path.get(), empty), kPsInvalidParameter);
}

TEST_F(PacketServer, ListAnsweredBySinglesWhenTheDeviceLacksTheListService) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  std::unique_ptr<QxASAInternalObjectID> path(object_path(1, 1));
  // The simulated identity answers only single attributes; 99 it lacks.
  uint16_t list[] = {3, 1, 99, 3};
  HandlePtr h = sync_handle();
  EXPECT_EQ(s->GetAttributesList(h.get(), path.get(), list), kPsCipError);
  uint8_t reply[256];
  uint32_t size = sizeof reply;
  ASSERT_EQ(h->GetReplyRaw(reply, &size), S_OK);
  ASSERT_EQ(reply[0], 0x83);
  EXPECT_EQ(reply[2], 0x0A);  // one attribute failed
  zq::bytes::Reader in(std::span<const uint8_t>(reply, size).subspan(4));
  EXPECT_EQ(in.read<uint16_t>(), 3);
  EXPECT_EQ(in.read<uint16_t>(), 1);
  EXPECT_EQ(in.read<uint16_t>(), 0);  // status, no extended words
  EXPECT_EQ(in.read<uint16_t>(), 9999);
  EXPECT_EQ(in.read<uint16_t>(), 99);
  EXPECT_NE(in.read<uint8_t>(), 0);
  in.take(size_t(in.read<uint8_t>()) * 2);
  EXPECT_EQ(in.read<uint16_t>(), 3);
  EXPECT_EQ(in.read<uint16_t>(), 0);
  EXPECT_EQ(in.read<uint16_t>(), 1);  // product code
  EXPECT_TRUE(in.ok());
  EXPECT_EQ(in.remaining(), 0u);
}

TEST_F(PacketServer, AttributeServicesRefuseBadArguments) {
  QxASAAcPacketServer* s = ethernet_server(kControllerRoute);
  std::unique_ptr<QxASAInternalObjectID> path(object_path(1, 1));
  HandlePtr h = sync_handle();
  uint16_t list[] = {1, 1};
  EXPECT_EQ(s->GetAttributesList(h.get(), path.get(), list), kPsNotCommunicating);
  EXPECT_EQ(s->GetAttributesAll(h.get(), path.get()), kPsNotCommunicating);
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  EXPECT_EQ(s->GetAttributesList(nullptr, path.get(), list), E_INVALIDARG);
  EXPECT_EQ(s->GetAttributesList(h.get(), path.get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(s->GetAttributeSingle(h.get(), nullptr, 1), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Fragmented transfers, against the metadata object of the controller.

class FragmentedTransfer : public PacketServer {
 protected:
  void SetUp() override {
    PacketServer::SetUp();
    metadata_ = std::make_shared<zq::sim::MetadataObject>();
    device_->device().slot(0)->add(zq::sim::kMetadataClass, metadata_);
  }
  // An add request of one string value of the given length.
  static std::vector<uint8_t> add_request(size_t textLength) {
    std::vector<uint8_t> out;
    zq::bytes::Writer w(&out);
    const uint8_t target[12] = {0x20, 0x6B, 0x25, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0};
    w.write_bytes(target, sizeof target);
    w.write<uint16_t>(1);  // qualifier "Q"
    w.write<uint8_t>('Q');
    w.write<uint16_t>(1);  // one value
    w.write<uint16_t>(9);  // locale
    w.write<uint16_t>(1);  // metadata instance
    w.write_bytes(target, sizeof target);
    w.write<uint16_t>(1);  // a string
    w.write<uint16_t>(static_cast<uint16_t>(textLength));
    for (size_t i = 0; i < textLength; ++i) w.write<uint8_t>(static_cast<uint8_t>('a' + i % 26));
    return out;
  }
  std::shared_ptr<zq::sim::MetadataObject> metadata_;
};

TEST_F(FragmentedTransfer, LargeObjectWrittenAndReadBack) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  std::unique_ptr<QxASAInternalObjectID> path(object_path(zq::sim::kMetadataClass, 0));
  HandlePtr h = sync_handle();
  // Fragments of the default size go over a connection.
  ASSERT_EQ(s->ForwardOpen(h.get()), S_OK);
  const std::vector<uint8_t> add = add_request(3000);
  std::vector<uint8_t> reply;
  uint32_t progress = 0;
  ASSERT_EQ(
      s->TransferFragmentedWrite(h.get(), zq::sim::kMetadataAddValues, path.get(), add, reply, 7, &progress, nullptr),
      S_OK);
  EXPECT_EQ(progress, add.size());
  // The add reply: one value, added.
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0] | reply[1] << 8, 1);
  EXPECT_EQ(reply[2], 0);
  EXPECT_EQ(metadata_->value_count(), 1u);

  // Query full: no filter, every field back.
  const std::vector<uint8_t> query = {0x00, 0x00, 0x3F, 0x00};
  std::vector<uint8_t> data;
  ASSERT_EQ(
      s->TransferFragmentedRead(h.get(), zq::sim::kMetadataQueryFull, path.get(), query, data, 0, &progress, nullptr),
      S_OK);
  EXPECT_EQ(progress, data.size());
  const std::string text(add.end() - 3000, add.end());
  EXPECT_NE(std::string(data.begin(), data.end()).find(text), std::string::npos);

  // A read capped below the object's size stops with kPsTooLarge.
  s->SetFragmentedReadLimit(1000);
  EXPECT_EQ(
      s->TransferFragmentedRead(h.get(), zq::sim::kMetadataQueryFull, path.get(), query, data, 0, nullptr, nullptr),
      kPsTooLarge);
  EXPECT_LE(data.size(), 1000u);
}

TEST_F(FragmentedTransfer, AbortBeforeAFragmentEndsTheTransfer) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  std::unique_ptr<QxASAInternalObjectID> path(object_path(zq::sim::kMetadataClass, 0));
  HandlePtr h = sync_handle();
  // Fragments of the default size go over a connection.
  ASSERT_EQ(s->ForwardOpen(h.get()), S_OK);
  std::vector<uint8_t> reply;
  const int abort = 1;
  EXPECT_EQ(s->TransferFragmentedWrite(h.get(), zq::sim::kMetadataAddValues, path.get(), add_request(2000), reply, 0,
                                       nullptr, &abort),
            kPsCancelled);
  EXPECT_EQ(metadata_->value_count(), 0u);
  std::vector<uint8_t> data;
  EXPECT_EQ(s->TransferFragmentedRead(h.get(), zq::sim::kMetadataQueryFull, path.get(), {0, 0, 0x3F, 0}, data, 0,
                                      nullptr, &abort),
            kPsCancelled);
  EXPECT_TRUE(data.empty());
}

TEST_F(FragmentedTransfer, RefusedArgumentsAndPacketSizes) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  std::unique_ptr<QxASAInternalObjectID> path(object_path(zq::sim::kMetadataClass, 0));
  std::vector<uint8_t> reply{1, 2};
  HandlePtr h = sync_handle();
  EXPECT_EQ(s->TransferFragmentedWrite(h.get(), 0x4F, path.get(), std::vector<uint8_t>{}, reply, 0, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(s->TransferFragmentedWrite(h.get(), 0x4F, path.get(), nullptr, 4, reply, 0, nullptr, nullptr),
            E_INVALIDARG);
  // An asynchronous handle would be read before its reply arrived.
  QxMsgHandle* async = nullptr;
  HANDLE event = nullptr;
  ASSERT_EQ(QxCreateAsyncMsgHandle(&async, &event), S_OK);
  HandlePtr asyncHandle(async);
  EXPECT_EQ(s->TransferFragmentedRead(async, 0x53, path.get(), {0, 0, 0x3F, 0}, reply, 0, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(s->TransferFragmentedWrite(async, 0x4F, path.get(), add_request(10), reply, 0, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(metadata_->value_count(), 0u);

  EXPECT_EQ(s->GetFragmentationWritePacketSize(), kDefaultFragmentWriteSize);
  EXPECT_EQ(s->SetFragmentationWritePacketSize(100), kDefaultFragmentWriteSize);
  EXPECT_EQ(s->SetFragmentationWritePacketSize(0), 100u);
  EXPECT_EQ(s->GetFragmentationWritePacketSize(), kDefaultFragmentWriteSize);
  EXPECT_EQ(s->SetQueryWithMUIDsCommandPacketSize(0), kDefaultMuidQuerySize);
}

// Local files of a transfer live in C:\\xfer (the path mapping's drive
// folder).
std::string xfer_file(const std::string& name) {
  const std::string dir = zqtest::temp_dir() + "/drives/c/xfer";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(FragmentedTransfer, LocalFileWrittenAndReadBackByteForByte) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  std::unique_ptr<QxASAInternalObjectID> path(object_path(zq::sim::kMetadataClass, 0));
  HandlePtr h = sync_handle();
  ASSERT_EQ(s->ForwardOpen(h.get()), S_OK);
  // A value of every byte value, zeros included, over many fragments.
  constexpr size_t kValue = 60000;
  std::vector<uint8_t> add = add_request(kValue);
  for (size_t i = 0; i < kValue; ++i) add[add.size() - kValue + i] = static_cast<uint8_t>(i * 7 + i / 256);
  {
    std::ofstream out(xfer_file("out.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(add.data()), std::streamsize(add.size()));
  }
  std::vector<uint8_t> reply{9};
  uint32_t progress = 0;
  ASSERT_EQ(s->WriteFileFragmented(h.get(), zq::sim::kMetadataAddValues, path.get(), "C:\\xfer", "out.bin", reply, 7,
                                   &progress, nullptr),
            S_OK);
  EXPECT_EQ(progress, add.size());
  ASSERT_EQ(reply.size(), 3u) << "the add reply of the last fragment";
  EXPECT_EQ(metadata_->value_count(), 1u);

  // The value alone (request mask 0, return mask: the value) into a file.
  ASSERT_EQ(s->ReadFileFragmented(h.get(), zq::sim::kMetadataQueryFull, path.get(), {0, 0, 0x20, 0}, "C:\\xfer\\",
                                  "back.bin", 0, &progress, nullptr),
            S_OK);
  const std::vector<uint8_t> back = file_bytes(xfer_file("back.bin"));
  EXPECT_EQ(progress, back.size());
  // The value's encoding: its 12-byte target, type, length, then the bytes
  // as written.
  ASSERT_EQ(back.size(), kValue + 16);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), add.end() - std::ptrdiff_t(back.size())));
}

TEST_F(FragmentedTransfer, LocalFileFailuresSendNothingAndWriteNothing) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  std::unique_ptr<QxASAInternalObjectID> path(object_path(zq::sim::kMetadataClass, 0));
  HandlePtr h = sync_handle();
  std::vector<uint8_t> reply{9};
  EXPECT_EQ(s->WriteFileFragmented(h.get(), zq::sim::kMetadataAddValues, path.get(), "C:\\xfer", "none.bin", reply, 0,
                                   nullptr, nullptr),
            kLfOpenFailed);
  EXPECT_TRUE(reply.empty());
  std::ofstream(xfer_file("empty.bin"), std::ios::binary).close();
  EXPECT_EQ(s->WriteFileFragmented(h.get(), zq::sim::kMetadataAddValues, path.get(), "C:\\xfer", "empty.bin", reply, 0,
                                   nullptr, nullptr),
            kLfEmpty);
  EXPECT_EQ(s->WriteFileFragmented(nullptr, zq::sim::kMetadataAddValues, path.get(), "C:\\xfer", "empty.bin", reply, 0,
                                   nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(s->WriteFileFragmented(h.get(), zq::sim::kMetadataAddValues, nullptr, "C:\\xfer", "empty.bin", reply, 0,
                                   nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(s->WriteFileFragmented(h.get(), zq::sim::kMetadataAddValues, path.get(), "C:\\xfer", "", reply, 0, nullptr,
                                   nullptr),
            E_INVALIDARG);
  EXPECT_EQ(metadata_->value_count(), 0u);

  // A write the device refuses (a malformed add request) still closes the
  // local file.
  {
    std::ofstream out(xfer_file("bad.bin"), std::ios::binary);
    out << "not an add request";
  }
  EXPECT_NE(s->WriteFileFragmented(h.get(), zq::sim::kMetadataAddValues, path.get(), "C:\\xfer", "bad.bin", reply, 0,
                                   nullptr, nullptr),
            S_OK);
  EXPECT_TRUE(DeleteFileA("C:\\xfer\\bad.bin")) << "no handle left on the file";

  // A read the device refuses (a full query on instance 1) leaves no file.
  std::unique_ptr<QxASAInternalObjectID> one(object_path(zq::sim::kMetadataClass, 1));
  EXPECT_NE(s->ReadFileFragmented(h.get(), zq::sim::kMetadataQueryFull, one.get(), {0, 0, 0x20, 0}, "C:\\xfer",
                                  "refused.bin", 0, nullptr, nullptr),
            S_OK);
  EXPECT_FALSE(std::filesystem::exists(xfer_file("refused.bin")));
}

TEST_F(PacketServer, ControllerLogTreeFromTheDeviceIdentity) {
  QxASAAcPacketServer* s = ethernet_server();
  char16_t tree[kLogTreeRows][kLogTreeRow];
  char16_t path[64];
  uint32_t capacity = 64;
  EXPECT_EQ(s->GenerateControllerLogDirectoryTree(path, &capacity, tree), kPsNotCommunicating);
  capacity = 0;
  EXPECT_EQ(s->GenerateControllerLogDirectoryTree(path, &capacity, tree), E_INVALIDARG);
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  capacity = 64;
  ASSERT_EQ(s->GenerateControllerLogDirectoryTree(path, &capacity, tree), S_OK);
  // The module behind the route: serial 0x0E0E0001, revision 1.1.
  const std::u16string expected = u"\\Velmora\\0E0E0001\\Logs\\V01_01";
  EXPECT_EQ(std::u16string(path), expected);
  EXPECT_EQ(capacity, expected.size() + 1);
  const char16_t* rows[] = {u"\\", u"Velmora", u"0E0E0001", u"Logs", u"V01_01"};
  for (uint32_t r = 0; r < kLogTreeRows; ++r) EXPECT_EQ(std::u16string(tree[r]), rows[r]) << r;
  // Too short: the rows that fit, the length needed.
  capacity = 10;
  EXPECT_EQ(s->GenerateControllerLogDirectoryTree(path, &capacity, tree), kLfTooSmall);
  EXPECT_EQ(std::u16string(path), u"\\Velmora");
  EXPECT_EQ(capacity, expected.size() + 1);
  // Without a path only the rows.
  EXPECT_EQ(s->GenerateControllerLogDirectoryTree(nullptr, nullptr, tree), S_OK);
}

TEST_F(PacketServer, SafetyPartnerInTheNextSlot) {
  zq::sim::EnipDeviceConfig config;
  zq::sim::IdentityInfo controller, partner;
  controller.product_code = 67;
  partner.product_code = 69;
  partner.serial = 0x0B0B;
  config.slots = {{0, controller}, {1, partner}};
  config.front_slot = -1;
  ASSERT_NO_FATAL_FAILURE(use_device(config));
  QxASAAcPacketServer* s = ethernet_server(kControllerRoute);
  uint8_t record[kDeviceInfoSize] = {};
  EXPECT_EQ(s->GetSafetyPartnerDeviceInfo(record), kPsNotCommunicating);
  ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  char commPath[kCommPathTextSize] = {}, driver[kCommDriverTextSize] = {}, cipPath[kCommPathTextSize] = {};
  ASSERT_EQ(s->GetSafetyPartnerCommPath(commPath, driver, cipPath), S_OK);
  EXPECT_STREQ(cipPath, "12 03 70 6C 63 00 01 01");
  EXPECT_EQ(std::string(commPath).substr(std::string(commPath).find('\\')), "\\18, 3, 112, 108, 99, 0, 1, 1");
  // The partner's identity; its hardware revision is not there, which is
  // the result, the identity stays filled.
  EXPECT_EQ(s->GetSafetyPartnerDeviceInfo(record), kPsNoHardwareInfo);
  EXPECT_EQ(record[kDeviceInfoProductCodeAt], 69);
  EXPECT_EQ(zq::bytes::get<uint32_t>(std::span<const uint8_t>(record), kDeviceInfoSerialAt), 0x0B0Bu);
  EXPECT_EQ(record[kDeviceInfoHardwareMajorAt], 1);
  EXPECT_TRUE(log_.has("--- Ping Module -- failed - error 0x8004250b"));
  // This server's own identity is unchanged.
  EXPECT_EQ(s->device_info()[kDeviceInfoProductCodeAt], 67);
}

// Over a topology route the partner's route is the controller's route text
// with the next slot; a route that does not end in the controller's slot
// has no partner.
TEST_F(PacketServer, SafetyPartnerOverATopologyRoute) {
  zq::sim::EnipDeviceConfig config;
  zq::sim::IdentityInfo controller, partner;
  controller.product_code = 67;
  partner.product_code = 69;
  config.slots = {{0, controller}, {1, partner}};
  config.front_slot = -1;
  ASSERT_NO_FATAL_FAILURE(use_device(config));
  const struct {
    const char* path;
    HRESULT result;
    const char* partnerComm;
    const char* partnerCip;
  } cases[] = {
      {"Telvaro API!Jw_ETH-1\\plc\\Backplane\\0", S_OK, "Jw_ETH-1\\plc\\Backplane\\1", "12 03 70 6C 63 00 01 01"},
      {"Telvaro API!Jw_ETH-1\\plc\\Backplane\\00", S_OK, "Jw_ETH-1\\plc\\Backplane\\1", "12 03 70 6C 63 00 01 01"},
      {"Telvaro API!Jw_ETH-1\\plc", E_UNEXPECTED, "", ""},
  };
  for (const auto& c : cases) {
    QxASAAcPacketServer* s = ethernet_server();
    ASSERT_EQ(s->SetNAVLINCommunications(nullptr, 0, c.path), S_OK) << c.path;
    ASSERT_EQ(s->StartCommunicating(nullptr), S_OK) << c.path;
    char commPath[kCommPathTextSize] = {}, driver[kCommDriverTextSize] = {}, cipPath[kCommPathTextSize] = {};
    EXPECT_EQ(s->GetSafetyPartnerCommPath(commPath, driver, cipPath), c.result) << c.path;
    EXPECT_STREQ(commPath, c.partnerComm) << c.path;
    EXPECT_STREQ(cipPath, c.partnerCip) << c.path;
    if (c.result != S_OK) continue;
    EXPECT_EQ(std::string(driver), std::string(kDefaultServerName) + "!Jw_ETH-1");
    uint8_t record[kDeviceInfoSize] = {};
    EXPECT_EQ(s->GetSafetyPartnerDeviceInfo(record), kPsNoHardwareInfo) << c.path;
    EXPECT_EQ(record[kDeviceInfoProductCodeAt], 69) << c.path;
  }
}

TEST_F(PacketServer, AttributesAllFallsBackToTheTablesList) {
  QxASAAcPacketServer* s = started_server(kControllerRoute);
  // The simulated connection manager does not answer Get_Attributes_All:
  // the attributes the tables list for the instance are asked as a list
  // (which it lacks too, so they are asked one by one and each is
  // refused), and the handle ends with that list reply.
  std::unique_ptr<QxASAInternalObjectID> path(object_path(6, 1));
  uint16_t expected[64] = {};
  cm_CreateAttrList(6, 1, expected, 64, 0);
  ASSERT_GT(expected[0], 0);
  HandlePtr h = sync_handle();
  EXPECT_EQ(s->GetAttributesAll(h.get(), path.get()), kPsCipError);
  uint8_t reply[1024];
  uint32_t size = sizeof reply;
  ASSERT_EQ(h->GetReplyRaw(reply, &size), S_OK);
  EXPECT_EQ(reply[0], 0x83);
  EXPECT_EQ(reply[2], 0x0A);
  EXPECT_EQ(reply[4] | reply[5] << 8, expected[0]) << "one entry per attribute of the instance";
  EXPECT_EQ(h->record()->attribReplyType, 1u);
  EXPECT_TRUE(log_.has("calling GetAttributesList()"));
}
