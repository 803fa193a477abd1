// Trend object services of the controller packet server against the
// simulated controller's trend object: the whole road (create, period,
// drivers of both types, start, buffered records equal to the controller's
// signals, trigger, stop, remove, delete), the request bytes, the argument
// checks and the size limits of the add requests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"
#include "simulator/cip_trend.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/device_alias.h"
#include "tests/testlib/packetserver_handles.h"

namespace {

namespace kbl = zq::kbl;
namespace cip = zq::cip;
// The route to slot 0 of the device behind the alias "plc", the controller
// with the tags and the trend object.
constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";

using HandlePtr = MsgHandlePtr;
using PathPtr = std::unique_ptr<QxASAInternalObjectID>;

using zqtest::sync_handle;

PathPtr object_path(uint16_t cls, uint32_t instance) {
  QxASAInternalObjectID* p = nullptr;
  EXPECT_EQ(QxCreateIOI(&p), S_OK);
  p->SetClass(cls);
  p->SetInstance(instance);
  return PathPtr(p);
}

PathPtr tag_path(const char* text) {
  QxASAInternalObjectID* p = nullptr;
  EXPECT_EQ(QxParseIOITagString(&p, text), S_OK) << text;
  return PathPtr(p);
}

std::vector<uint8_t> reply_data(QxMsgHandle* h) {
  std::vector<uint8_t> data(4096);
  uint32_t size = uint32_t(data.size());
  EXPECT_EQ(h->GetMsgDataRaw(data.data(), &size, nullptr), S_OK);
  data.resize(size);
  return data;
}

// The request data behind the service and path of the last request.
std::vector<uint8_t> sent_data(QxMsgHandle* h) {
  const QxMSGHANDLE* r = h->record();
  const uint32_t path_bytes = 2u * r->SendBuf[1];
  return std::vector<uint8_t>(r->SendBuf + 2 + path_bytes, r->SendBuf + r->SendSize);
}

class TrendServices : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    device_ = std::make_unique<zq::sim::EnipServer>(zq::sim::EnipDeviceConfig{});
    ASSERT_TRUE(device_->start(0));
    ASSERT_TRUE(zqtest::set_device_alias("plc", device_->port()));
    ASSERT_TRUE(standin_.loaded());
    started_ = std::make_unique<msgtest::Started>();
    QxASAAcPacketServer* s = nullptr;
    ASSERT_EQ(QxCreateASAAcPacketServer(&s), S_OK);
    server_.reset(s);
    ASSERT_EQ(s->SetCommParams("ENET", kControllerRoute, kbl::kDefaultDriver), S_OK);
    as_SetProtocol(s->GetCLA(), "ASA");
    ASSERT_EQ(s->StartCommunicating(nullptr), S_OK);
  }
  void TearDown() override {
    server_.reset();
    zq::clock_use_real();
  }

  // A trend instance with the given sample period (us); its number.
  uint32_t make_trend(uint32_t period_us) {
    QxASACreateDeleteInstance cdi;
    cdi.SetAllocationSize(4096);
    cdi.SetTypeRaw(1);
    PathPtr cls = object_path(0xB2, 0);
    HandlePtr h = sync_handle();
    EXPECT_EQ(server_->CreateInstance(h.get(), cls.get(), &cdi), S_OK);
    const std::vector<uint8_t> data = reply_data(h.get());
    EXPECT_GE(data.size(), 4u);
    const uint32_t instance = data.size() >= 2 ? uint32_t(data[0] | data[1] << 8) : 0;
    PathPtr attr = object_path(0xB2, instance);
    attr->SetAttribute(1);
    const uint8_t period[4] = {uint8_t(period_us), uint8_t(period_us >> 8), uint8_t(period_us >> 16),
                               uint8_t(period_us >> 24)};
    EXPECT_EQ(server_->GenericServiceCall(h.get(), cip::kSetAttributeSingle, attr.get(), period, 4), S_OK);
    return instance;
  }
  // The buffered records of the instance (Read, continued while the
  // controller says more are there).
  std::vector<uint8_t> read_records(uint32_t instance) {
    std::vector<uint8_t> all;
    PathPtr path = object_path(0xB2, instance);
    HandlePtr h = sync_handle();
    for (;;) {
      const HRESULT hr = server_->GenericServiceCall(h.get(), cip::kReadTrend, path.get(), nullptr, 0);
      if (hr != S_OK && !(hr == kPsCipError && h->GetGeneralStatus() == cip::kReplyDataTooLarge)) {
        ADD_FAILURE() << std::hex << hr;
        break;
      }
      const std::vector<uint8_t> part = reply_data(h.get());
      all.insert(all.end(), part.begin(), part.end());
      if (hr == S_OK) break;
    }
    return all;
  }

  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::unique_ptr<msgtest::Started> started_;
  std::unique_ptr<QxASAAcPacketServer> server_;
};

TEST_F(TrendServices, DriversOfBothTypesBufferTheControllersSignals) {
  const uint32_t instance = make_trend(10000);
  ASSERT_NE(instance, 0u);
  HandlePtr h = sync_handle();

  // Type 1: Count whole, Level masked to its low byte.
  PathPtr count = tag_path("Count"), level = tag_path("Level");
  const QxTrendDataID1 one[] = {{count.get(), 0xFFFFFFFFu}, {level.get(), 0xFFu}};
  ASSERT_EQ(server_->AddTrendDriverType1(h.get(), instance, 1, 2, one), S_OK) << h->GetGeneralStatus();
  const std::vector<uint8_t> type1_request = sent_data(h.get());
  // u16 type 1, compare flag, count, then per entry the path with a one-byte
  // size and the mask.
  const std::vector<uint8_t> want1 = {1,    0,    1, 2,    4, 0x91, 5,   'C', 'o', 'u', 'n', 't',  0, 0xFF, 0xFF,
                                      0xFF, 0xFF, 4, 0x91, 5, 'L',  'e', 'v', 'e', 'l', 0,   0xFF, 0, 0,    0};
  EXPECT_EQ(type1_request, want1);
  std::vector<uint8_t> id = reply_data(h.get());
  ASSERT_GE(id.size(), 2u);
  const uint16_t driver1 = uint16_t(id[0] | id[1] << 8);

  // Type 2: four bytes of Profile[3] on, i.e. elements 3 and 4.
  PathPtr profile = tag_path("Profile[3]");
  const QxTrendDataID2 two[] = {{profile.get(), 8}};
  ASSERT_EQ(server_->AddTrendDriverType2(h.get(), instance, 1, 0, 1, two), S_OK) << h->GetGeneralStatus();
  const std::vector<uint8_t> type2_request = sent_data(h.get());
  EXPECT_EQ(type2_request.size(), 5u + 2u + 13u);
  // u16 type 2, the compare flag, then the time stamp flag, then the count.
  EXPECT_EQ(std::vector<uint8_t>(type2_request.begin(), type2_request.begin() + 5),
            (std::vector<uint8_t>{2, 0, 1, 0, 1}));
  EXPECT_EQ(type2_request[5] | type2_request[6] << 8, 8) << "data length before the path";
  id = reply_data(h.get());
  const uint16_t driver2 = uint16_t(id[0] | id[1] << 8);
  EXPECT_NE(driver1, driver2);

  // The controller answers a driver's configuration as it was added.
  ASSERT_EQ(server_->ReadTrendDriver(h.get(), instance, driver1), S_OK);
  EXPECT_EQ(reply_data(h.get()), type1_request);

  const int64_t start_ms = zq::clock_unix_ms();
  ASSERT_EQ(server_->StartTrend(h.get(), instance), S_OK);
  // Drivers change only while stopped.
  EXPECT_EQ(server_->RemoveTrendDriver(h.get(), instance, driver2), kPsCipError);
  EXPECT_EQ(h->GetGeneralStatus(), cip::kObjectStateConflict);
  zq::clock_advance(45);  // samples at 0, 10, 20, 30, 40 ms
  ASSERT_EQ(server_->TriggerTrend(h.get(), instance), S_OK);
  ASSERT_EQ(server_->ReadTrendTrigger(h.get(), instance), S_OK);
  const std::vector<uint8_t> trigger = reply_data(h.get());
  ASSERT_GE(trigger.size(), 2u);
  EXPECT_EQ(trigger[1], 1) << "triggered";

  const std::vector<uint8_t> records = read_records(instance);
  std::shared_ptr<zq::sim::TagDatabase> tags = device_->device().tags(0);
  ASSERT_TRUE(tags);
  zq::bytes::Reader in(records);
  int seen[2] = {0, 0};
  while (in.remaining() > 0) {
    const uint16_t word = in.read<uint16_t>();
    const uint32_t tick = in.read<uint32_t>();
    ASSERT_TRUE(in.ok());
    const int64_t t = start_ms + int64_t(tick) * 128 / 1000;
    const int k = word == driver1 ? 0 : 1;
    ASSERT_TRUE(word == driver1 || word == driver2) << word;
    // The sample times are the controller's grid (the tick keeps 0.128 ms).
    EXPECT_NEAR(double(t), double(start_ms + 10 * seen[k]), 1.0);
    const int64_t at = start_ms + 10 * seen[k];
    ++seen[k];
    if (k == 0) {
      const auto c = tags->image("Count", at), l = tags->image("Level", at);
      ASSERT_TRUE(c && l);
      EXPECT_EQ(in.read<uint32_t>(), zq::bytes::get<uint32_t>(*c, 0));
      EXPECT_EQ(in.read<uint32_t>(), uint32_t(zq::bytes::get<uint16_t>(*l, 0) & 0xFF));
    } else {
      const auto p = tags->image("Profile", at);
      ASSERT_TRUE(p);
      EXPECT_EQ(in.read<uint32_t>(), zq::bytes::get<uint32_t>(*p, 12));
      EXPECT_EQ(in.read<uint32_t>(), zq::bytes::get<uint32_t>(*p, 16));
    }
    ASSERT_TRUE(in.ok());
  }
  EXPECT_EQ(seen[0], 5);
  EXPECT_EQ(seen[1], 5);

  ASSERT_EQ(server_->StopTrend(h.get(), instance), S_OK);
  EXPECT_EQ(server_->ClearTrend(h.get(), instance), S_OK);
  EXPECT_EQ(server_->RemoveTrendDriver(h.get(), instance, driver2), S_OK);
  EXPECT_EQ(sent_data(h.get()), (std::vector<uint8_t>{uint8_t(driver2), uint8_t(driver2 >> 8)}));
  EXPECT_EQ(server_->ReadTrendDriver(h.get(), instance, driver2), kPsCipError) << "removed";
  PathPtr target = object_path(0xB2, instance);
  QxASACreateDeleteInstance bare;
  EXPECT_EQ(server_->DeleteInstance(h.get(), target.get(), &bare), S_OK);
  EXPECT_EQ(device_->device().trend(0)->instance_count(), 0u);
}

// Checks come before anything is sent; a stopped server answers first.
TEST_F(TrendServices, ArgumentsAreCheckedBeforeSending) {
  HandlePtr h = sync_handle();
  PathPtr count = tag_path("Count");
  const QxTrendDataID1 one[] = {{count.get(), 1}};
  const QxTrendDataID2 two[] = {{count.get(), 4}};
  QxASAAcPacketServer* s = server_.get();
  struct Case {
    const char* what;
    std::function<HRESULT(QxMsgHandle*, uint32_t)> call;
  };
  const Case calls[] = {
      {"start", [&](QxMsgHandle* x, uint32_t i) { return s->StartTrend(x, i); }},
      {"stop", [&](QxMsgHandle* x, uint32_t i) { return s->StopTrend(x, i); }},
      {"clear", [&](QxMsgHandle* x, uint32_t i) { return s->ClearTrend(x, i); }},
      {"trigger", [&](QxMsgHandle* x, uint32_t i) { return s->TriggerTrend(x, i); }},
      {"read trigger", [&](QxMsgHandle* x, uint32_t i) { return s->ReadTrendTrigger(x, i); }},
      {"add type 1", [&](QxMsgHandle* x, uint32_t i) { return s->AddTrendDriverType1(x, i, 1, 1, one); }},
      {"add type 2", [&](QxMsgHandle* x, uint32_t i) { return s->AddTrendDriverType2(x, i, 1, 0, 1, two); }},
      {"remove", [&](QxMsgHandle* x, uint32_t i) { return s->RemoveTrendDriver(x, i, 1); }},
      {"read driver", [&](QxMsgHandle* x, uint32_t i) { return s->ReadTrendDriver(x, i, 1); }},
  };
  for (const Case& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(h.get(), 0), E_INVALIDARG);
    EXPECT_EQ(c.call(nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(h->record()->SendSize, 0u) << "nothing was built";
  }
  EXPECT_EQ(s->AddTrendDriverType1(h.get(), 1, 1, 1, nullptr), E_INVALIDARG);
  ASSERT_EQ(s->StopCommunicating(), S_OK);
  for (const Case& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(h.get(), 0), kPsNotCommunicating);
  }
}

TEST_F(TrendServices, EmptyType1DriverSendsItsHeaderOnly) {
  const uint32_t instance = make_trend(10000);
  HandlePtr h = sync_handle();
  // The controller refuses a driver without entries; the request is the
  // four header bytes.
  EXPECT_EQ(server_->AddTrendDriverType1(h.get(), instance, 1, 0, nullptr), kPsCipError);
  EXPECT_EQ(sent_data(h.get()), (std::vector<uint8_t>{1, 0, 1, 0}));
}

// A request that would outgrow its room fails before anything is sent; one
// just inside it is built whole.
TEST_F(TrendServices, AddRequestsStayWithinTheirRoom) {
  // "Tag_NNN...": a symbol of 40 characters takes 1 + 2 + 40 = 43 bytes of
  // path, 47 with a type-1 mask and 45 with a type-2 length.
  std::vector<PathPtr> paths;
  std::vector<QxTrendDataID1> ones;
  std::vector<QxTrendDataID2> twos;
  for (int i = 0; i < 40; ++i) {
    std::string name = "T" + std::to_string(i);
    name.resize(40, 'x');
    paths.push_back(tag_path(name.c_str()));
    ones.push_back({paths.back().get(), 0xFFFFFFFFu});
    twos.push_back({paths.back().get(), 4});
  }
  struct Case {
    const char* what;
    int type;
    uint8_t count;
    HRESULT want;
    size_t size;
  };
  const Case cases[] = {
      {"type 1, 21 entries: 4 + 21 x 47 = 991", 1, 21, S_OK, 991},
      {"type 1, 22 entries reach 1038", 1, 22, kPsRequestTooLarge, 0},
      {"type 2, 22 entries: 5 + 22 x 45 = 995", 2, 22, S_OK, 995},
      {"type 2, 23 entries reach 1040", 2, 23, kPsRequestTooLarge, 0},
  };
  HandlePtr h = sync_handle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data;
    const HRESULT hr = c.type == 1 ? QxASAAcPacketServer::BuildTrendDriverType1(1, c.count, ones.data(), &data)
                                   : QxASAAcPacketServer::BuildTrendDriverType2(1, 0, c.count, twos.data(), &data);
    EXPECT_EQ(hr, c.want);
    if (hr == S_OK) {
      EXPECT_EQ(data.size(), c.size);
    }
    if (c.want != S_OK) {
      const HRESULT sent = c.type == 1 ? server_->AddTrendDriverType1(h.get(), 1, 1, c.count, ones.data())
                                       : server_->AddTrendDriverType2(h.get(), 1, 1, 0, c.count, twos.data());
      EXPECT_EQ(sent, kPsRequestTooLarge);
      EXPECT_EQ(h->record()->SendSize, 0u) << "nothing was sent";
    }
  }
}

}  // namespace
