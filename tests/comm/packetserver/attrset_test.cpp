// The attribute set services and the apply on many objects, against the
// trend object of a simulated controller: values packed from an instance
// image, long lists sent in several requests and merged, the fallbacks of a
// device that lacks a service (a filter in front of the trend object refuses
// it), and the Multiple Service Packet of the apply shrunk to what fits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "comm/packetserver/descriptors.h"
#include "formats/bytes.h"
#include "simulator/cip_trend.h"
#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

constexpr uint16_t kTrendClass = 0xB2;
// The library's trend instance image: the period (u32) at 0, the type at
// 10, the trigger mode at 12, the allocation size (u32) at 16.
constexpr size_t kImageSize = 29;
constexpr size_t kPeriodAt = 0;
constexpr size_t kTriggerModeAt = 12;
constexpr uint8_t kNotSettable = 0x0E;

// Stands in front of an object and answers "service not supported" to the
// services it refuses; counts the requests of each service it saw.
class ServiceFilter : public zq::sim::CipObject {
 public:
  ServiceFilter(std::shared_ptr<zq::sim::CipObject> inner, std::set<uint8_t> refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& request, const zq::sim::CipContext& context) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++seen_[request.service];
    }
    if (refused_.count(request.service)) return zq::sim::CipReply::status(0x08);
    return inner_->serve(request, context);
  }
  int seen(uint8_t service) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_[service];
  }

 private:
  std::shared_ptr<zq::sim::CipObject> inner_;
  std::set<uint8_t> refused_;
  std::mutex mutex_;
  std::map<uint8_t, int> seen_;
};

// The u16 count at a reply's offset (a list's attributes, a Multiple
// Service Packet's replies).
uint16_t packed_count(const std::vector<uint8_t>& packet, size_t at) {
  return uint16_t(packet.at(at) | packet.at(at + 1) << 8);
}

// One entry of a Set_Attribute_List reply.
struct SetEntry {
  uint16_t id;
  uint8_t status;
};

class AttributeSet : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
    // Every trend request passes the filter, which refuses nothing yet.
    trendClass_ = device_->device().slot(0)->object(kTrendClass);
    ASSERT_TRUE(trendClass_);
    refuse({});
    started_server();
    ASSERT_TRUE(server_ && server_->IsCommunicating());
    trend_ = make_trend();
  }
  // The trend class behind a filter refusing these services.
  void refuse(std::set<uint8_t> services) {
    filter_ = std::make_shared<ServiceFilter>(trendClass_, std::move(services));
    device_->device().slot(0)->add(kTrendClass, filter_);
  }
  // A trend instance with allocation size 1000.
  PathOwner make_trend() {
    QxASACreateDeleteInstance* cdi = nullptr;
    EXPECT_EQ(QxCreateCDI(&cdi), S_OK);
    std::unique_ptr<QxASACreateDeleteInstance> descriptor(cdi);
    cdi->SetAllocationSize(1000);
    cdi->SetTypeRaw(1);
    PathOwner cls = object_path(kTrendClass, 0);
    HandlePtr h = sync_handle();
    EXPECT_EQ(server_->CreateInstance(h.get(), cls.get(), cdi), S_OK);
    uint8_t data[64];
    uint32_t size = sizeof data;
    EXPECT_EQ(h->GetMsgDataRaw(data, &size, nullptr), S_OK);
    return object_path(kTrendClass, data[0] | data[1] << 8);
  }
  // The device's value of a u32 (or smaller) attribute, read singly.
  uint32_t read_attribute(uint16_t attribute) {
    HandlePtr h = sync_handle();
    EXPECT_EQ(server_->GetAttributeSingle(h.get(), trend_.get(), attribute), S_OK);
    uint8_t data[16] = {};
    uint32_t size = sizeof data;
    EXPECT_EQ(h->GetMsgDataRaw(data, &size, nullptr), S_OK);
    uint32_t v = 0;
    std::memcpy(&v, data, std::min<size_t>(size, 4));
    return v;
  }
  static std::vector<uint8_t> image(uint32_t period, uint8_t triggerMode) {
    std::vector<uint8_t> out(kImageSize, 0);
    zq::bytes::store<uint32_t>(out, kPeriodAt, period);
    out[kTriggerModeAt] = triggerMode;
    return out;
  }
  // The handle's reply: its service, general status and (for a list reply)
  // its entries, each checked to end inside the reply.
  static std::vector<uint8_t> reply_of(QxMsgHandle* h) {
    std::vector<uint8_t> reply(4096);
    uint32_t size = uint32_t(reply.size());
    EXPECT_EQ(h->GetReplyRaw(reply.data(), &size), S_OK);
    reply.resize(size);
    return reply;
  }
  static std::vector<SetEntry> set_entries(const std::vector<uint8_t>& reply) {
    EXPECT_EQ(reply.at(0), 0x84);
    zq::bytes::Reader in(std::span<const uint8_t>(reply).subspan(4 + size_t(reply.at(3)) * 2));
    std::vector<SetEntry> out(in.read<uint16_t>());
    for (SetEntry& e : out) {
      e.id = in.read<uint16_t>();
      e.status = in.read<uint8_t>();
      in.take(size_t(in.read<uint8_t>()) * 2);
    }
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.remaining(), 0u);
    return out;
  }

  std::shared_ptr<zq::sim::CipObject> trendClass_;
  std::shared_ptr<ServiceFilter> filter_;
  PathOwner trend_;
};

TEST_F(AttributeSet, SingleAttributeSetFromTheImage) {
  const std::vector<uint8_t> values = image(5000, 1);
  HandlePtr h = sync_handle();
  ASSERT_EQ(server_->SetAttributeSingle(h.get(), trend_.get(), zq::sim::kTrendPeriod, values.data()), S_OK);
  EXPECT_EQ(reply_of(h.get()), (std::vector<uint8_t>{0x90, 0, 0, 0}));
  EXPECT_EQ(read_attribute(zq::sim::kTrendPeriod), 5000u);
  EXPECT_EQ(read_attribute(zq::sim::kTrendTriggerMode), 0u) << "only the one attribute";
  // The allocation size is set at create only: the device's refusal is the reply.
  HandlePtr refused = sync_handle();
  EXPECT_EQ(server_->SetAttributeSingle(refused.get(), trend_.get(), zq::sim::kTrendAllocationSize, values.data()),
            kPsCipError);
  EXPECT_EQ(reply_of(refused.get()), (std::vector<uint8_t>{0x90, 0, kNotSettable, 0}));
}

// The list reply and the values set, by the list service and, for a device
// without it, attribute by attribute.
TEST_F(AttributeSet, ListSetsEachAttributeAndKeepsEachStatus) {
  struct Case {
    const char* what;
    std::set<uint8_t> refused;
    uint16_t setCount;  // list requests answered, or attributes set singly
    int listRequests, singleRequests;
  };
  const Case cases[] = {
      {"list service", {}, 1, 1, 0},
      {"singles for a device without the list service", {0x04}, 2, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    refuse(c.refused);
    trend_ = make_trend();
    const std::vector<uint8_t> values = image(7000, 1);
    uint16_t list[] = {3, zq::sim::kTrendPeriod, zq::sim::kTrendAllocationSize, zq::sim::kTrendTriggerMode};
    HandlePtr h = sync_handle();
    uint16_t setCount = 0;
    EXPECT_EQ(server_->SetAttributesList(h.get(), trend_.get(), list, values.data(), &setCount), kPsCipError);
    const std::vector<uint8_t> reply = reply_of(h.get());
    EXPECT_EQ(reply.at(2), 0x0A) << "one attribute failed";
    const std::vector<SetEntry> entries = set_entries(reply);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, zq::sim::kTrendPeriod);
    EXPECT_EQ(entries[0].status, 0);
    EXPECT_EQ(entries[1].id, zq::sim::kTrendAllocationSize);
    EXPECT_EQ(entries[1].status, kNotSettable);
    EXPECT_EQ(entries[2].id, zq::sim::kTrendTriggerMode);
    EXPECT_EQ(entries[2].status, 0);
    EXPECT_EQ(setCount, c.setCount);
    EXPECT_EQ(filter_->seen(0x04), c.listRequests);
    EXPECT_EQ(filter_->seen(0x10), c.singleRequests);
    EXPECT_EQ(read_attribute(zq::sim::kTrendPeriod), 7000u);
    EXPECT_EQ(read_attribute(zq::sim::kTrendTriggerMode), 1u);
    EXPECT_EQ(read_attribute(zq::sim::kTrendAllocationSize), 1000u);
  }
}

TEST_F(AttributeSet, LongListSentInSeveralRequestsAndMerged) {
  // The most a call takes: far more than one request carries.
  constexpr uint16_t kCount = QxASAPacketServer::kMaxSetAttributes - 1;
  std::vector<uint16_t> list{kCount};
  for (uint16_t i = 0; i < kCount; ++i) list.push_back(i % 2 ? zq::sim::kTrendTriggerMode : zq::sim::kTrendPeriod);
  const std::vector<uint8_t> values = image(3000, 1);
  HandlePtr h = sync_handle();
  uint16_t setCount = 0;
  ASSERT_EQ(server_->SetAttributesList(h.get(), trend_.get(), list.data(), values.data(), &setCount), S_OK);
  const std::vector<SetEntry> entries = set_entries(reply_of(h.get()));
  ASSERT_EQ(entries.size(), kCount);
  for (uint16_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(entries[i].id, list[i + 1u]) << i;
    ASSERT_EQ(entries[i].status, 0) << i;
  }
  EXPECT_GT(setCount, 1);
  EXPECT_EQ(filter_->seen(0x04), setCount);
  EXPECT_EQ(read_attribute(zq::sim::kTrendPeriod), 3000u);

  // One more is refused before any request.
  list[0] = QxASAPacketServer::kMaxSetAttributes;
  list.push_back(zq::sim::kTrendPeriod);
  const int before = filter_->seen(0x04);
  EXPECT_EQ(server_->SetAttributesList(h.get(), trend_.get(), list.data(), values.data(), nullptr), kPsTooLarge);
  EXPECT_EQ(filter_->seen(0x04), before);
}

TEST_F(AttributeSet, ListOnTheRoadEndsAtTheFirstFailedRequest) {
  // The device refuses the second attribute: the rest of a list longer
  // than one request is not sent once a request failed.
  constexpr uint16_t kCount = 600;
  std::vector<uint16_t> list{kCount};
  for (uint16_t i = 0; i < kCount; ++i) list.push_back(zq::sim::kTrendPeriod);
  list[2] = zq::sim::kTrendAllocationSize;
  const std::vector<uint8_t> values = image(4000, 0);
  HandlePtr h = sync_handle();
  uint16_t setCount = 0;
  EXPECT_EQ(server_->SetAttributesList(h.get(), trend_.get(), list.data(), values.data(), &setCount), kPsCipError);
  EXPECT_EQ(setCount, 1);
  EXPECT_EQ(filter_->seen(0x04), 1);
  const std::vector<uint8_t> reply = reply_of(h.get());
  EXPECT_EQ(reply.at(2), 0x0A);
  const std::vector<SetEntry> entries = set_entries(reply);
  ASSERT_GT(entries.size(), 2u);
  EXPECT_LT(entries.size(), kCount);
  EXPECT_EQ(entries[1].status, kNotSettable);
}

TEST_F(AttributeSet, SingleAnsweredByAOneAttributeListWhenTheDeviceLacksIt) {
  refuse({0x10});
  const std::vector<uint8_t> values = image(9000, 0);
  struct Case {
    uint16_t attribute;
    HRESULT result;
    std::vector<uint8_t> reply;
  };
  const Case cases[] = {
      {zq::sim::kTrendPeriod, S_OK, {0x90, 0, 0, 0}},
      {zq::sim::kTrendAllocationSize, kPsCipError, {0x90, 0, kNotSettable, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    HandlePtr h = sync_handle();
    EXPECT_EQ(server_->SetAttributeSingle(h.get(), trend_.get(), c.attribute, values.data()), c.result);
    EXPECT_EQ(reply_of(h.get()), c.reply);
  }
  EXPECT_EQ(filter_->seen(0x04), 2);
  EXPECT_EQ(read_attribute(zq::sim::kTrendPeriod), 9000u);

  // Neither service: the single reply carries the refusal.
  refuse({0x10, 0x04});
  HandlePtr h = sync_handle();
  EXPECT_EQ(server_->SetAttributeSingle(h.get(), trend_.get(), zq::sim::kTrendPeriod, values.data()), kPsCipError);
  EXPECT_EQ(reply_of(h.get()), (std::vector<uint8_t>{0x90, 0, 0x08, 0}));
}

TEST_F(AttributeSet, AllSetAsTheSettableListWhenTheDeviceLacksIt) {
  // The simulated trend object has no Set_Attributes_All: the attributes
  // the tables call settable (1, 3, 5, 8) go as a list, and the two set
  // only at create are refused in it.
  const std::vector<uint8_t> values = image(6000, 1);
  HandlePtr h = sync_handle();
  EXPECT_EQ(server_->SetAttributesAll(h.get(), trend_.get(), values.data()), kPsCipError);
  EXPECT_EQ(filter_->seen(0x02), 1);
  const std::vector<uint8_t> reply = reply_of(h.get());
  EXPECT_EQ(reply.at(2), 0x0A);
  const std::vector<SetEntry> entries = set_entries(reply);
  ASSERT_EQ(entries.size(), 4u);
  const SetEntry expected[] = {{1, 0}, {3, kNotSettable}, {5, 0}, {8, kNotSettable}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].id, expected[i].id);
    EXPECT_EQ(entries[i].status, expected[i].status);
  }
  EXPECT_EQ(h->record()->attribReplyType, 0u) << "the kind the outer service set is kept";
  EXPECT_EQ(read_attribute(zq::sim::kTrendPeriod), 6000u);
  EXPECT_EQ(read_attribute(zq::sim::kTrendTriggerMode), 1u);
}

TEST_F(AttributeSet, AllReadAsTheTablesListWhenTheDeviceLacksIt) {
  // The caller's path still names the instance after the fallback has
  // looked up its class: the list goes to the same object, twice.
  refuse({0x01});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HandlePtr h = sync_handle();
    ASSERT_EQ(server_->GetAttributesAll(h.get(), trend_.get()), S_OK);
    const std::vector<uint8_t> reply = reply_of(h.get());
    ASSERT_EQ(reply.at(0), 0x83);
    EXPECT_EQ(reply.at(2), 0);
    EXPECT_EQ(packed_count(reply, 4), 10);
    EXPECT_EQ(h->record()->attribReplyType, 1u);
  }
  EXPECT_EQ(filter_->seen(0x01), 2);
  EXPECT_EQ(filter_->seen(0x03), 2);
}

TEST_F(AttributeSet, SetServicesRefuseBadArguments) {
  const std::vector<uint8_t> values = image(5000, 0);
  HandlePtr h = sync_handle();
  uint16_t list[] = {1, zq::sim::kTrendPeriod};
  uint16_t empty[] = {0};
  EXPECT_EQ(server_->SetAttributesList(h.get(), trend_.get(), empty, values.data(), nullptr), kPsInvalidParameter);
  EXPECT_EQ(server_->SetAttributesList(h.get(), trend_.get(), list, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(server_->SetAttributeSingle(h.get(), nullptr, 1, values.data()), E_INVALIDARG);
  EXPECT_EQ(server_->SetAttributesAll(nullptr, trend_.get(), values.data()), E_INVALIDARG);
  EXPECT_EQ(filter_->seen(0x04) + filter_->seen(0x02) + filter_->seen(0x10), 0);
  ASSERT_EQ(server_->StopCommunicating(), S_OK);
  EXPECT_EQ(server_->SetAttributesList(h.get(), trend_.get(), list, values.data(), nullptr), kPsNotCommunicating);
  EXPECT_EQ(server_->SetAttributeSingle(h.get(), trend_.get(), 1, values.data()), kPsNotCommunicating);
  EXPECT_EQ(server_->SetAttributesAll(h.get(), trend_.get(), values.data()), kPsNotCommunicating);
}

TEST_F(AttributeSet, ApplyOnManyObjectsShrinksToWhatFits) {
  struct Case {
    uint32_t count;
    bool allFit;
  };
  // The trend object has no Apply_Attributes: every embedded request fails
  // and the packet answers "embedded service error", which still applies.
  for (const Case& c : {Case{3, true}, Case{200, false}}) {
    SCOPED_TRACE(c.count);
    std::vector<PathOwner> owners;
    std::vector<QxASAInternalObjectID*> paths;
    for (uint32_t i = 0; i < c.count; ++i) {
      owners.push_back(object_path(kTrendClass, 1 + i % 8));
      paths.push_back(owners.back().get());
    }
    HandlePtr h = sync_handle();
    uint32_t applied = 99;
    EXPECT_EQ(server_->ApplyAttributesMultipleObjects(h.get(), paths.data(), c.count, &applied), kPsCipError);
    EXPECT_EQ(h->GetGeneralStatus(), 0x1E);
    if (c.allFit) {
      EXPECT_EQ(applied, c.count);
    } else {
      EXPECT_GT(applied, 0u);
      EXPECT_LT(applied, c.count);
    }
    // The reply answers exactly the requests sent.
    const std::vector<uint8_t> reply = reply_of(h.get());
    EXPECT_EQ(reply.at(0), 0x8A);
    EXPECT_EQ(packed_count(reply, 4), applied);
  }
  QxASAInternalObjectID* none[] = {trend_.get(), nullptr};
  HandlePtr h = sync_handle();
  uint32_t applied = 99;
  EXPECT_EQ(server_->ApplyAttributesMultipleObjects(h.get(), none, 2, &applied), kPsInvalidParameter);
  EXPECT_EQ(applied, 0u);
  EXPECT_EQ(server_->ApplyAttributesMultipleObjects(h.get(), none, 0, &applied), E_INVALIDARG);
}

}  // namespace
