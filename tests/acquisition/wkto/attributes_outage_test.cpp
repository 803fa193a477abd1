// The tag-based group against a simulated controller: the trend object's
// attributes copied into the ring header, each into its own byte, and a
// connection that stays lost across many polls, during which the group keeps
// writing no-communication records up to the present.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "formats/bytes.h"
#include "tests/acquisition/wkto/wkto_fixture.h"

namespace {

using namespace wktest;
constexpr LONG kRate10 = 10000;

// The trend object of the controller, with attributes 7 and 10 answering
// the given values in Get_Attribute_List replies (the simulated one answers
// both as 0, which would hide which header byte each goes to).
class MarkedTrend : public zq::sim::CipObject {
 public:
  MarkedTrend(std::shared_ptr<zq::sim::CipObject> inner, uint8_t seven, uint8_t ten)
      : inner_(std::move(inner)), seven_(seven), ten_(ten) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& req, const zq::sim::CipContext& ctx) override {
    zq::sim::CipReply reply = inner_->serve(req, ctx);
    constexpr uint8_t kGetAttributeList = 0x03;
    if (req.service != kGetAttributeList || reply.general_status != 0) return reply;
    // u16 count, then per attribute u16 id, u16 status and the value.
    auto size_of = [](uint16_t id) -> size_t {
      switch (id) {
        case 1:
        case 8: return 4;
        case 2: return 6;
        case 6: return 2;
        case 9: return 8;
        default: return 1;
      }
    };
    std::vector<uint8_t>& d = reply.data;
    const uint16_t count = zq::bytes::get<uint16_t>(std::span<const uint8_t>(d), 0);
    size_t at = 2;
    for (uint16_t i = 0; i < count && at + 4 <= d.size(); ++i) {
      const uint16_t id = uint16_t(d[at] | d[at + 1] << 8);
      const uint16_t status = uint16_t(d[at + 2] | d[at + 3] << 8);
      at += 4;
      if (status != 0) continue;
      if (at < d.size() && id == 7) d[at] = seven_;
      if (at < d.size() && id == 10) d[at] = ten_;
      at += size_of(id);
    }
    return reply;
  }

 private:
  std::shared_ptr<zq::sim::CipObject> inner_;
  uint8_t seven_, ten_;
};

class WkGroupFixture : public bgtest::GroupFixture<WkGroup> {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    control_ = std::make_unique<msgtest::StandIn>();
    plant_ = std::make_unique<Plant>();
    ASSERT_TRUE(plant_->loaded());
    Group(u"WkTOGroup00001");
  }
  void TearDown() override {
    if (control_) control_->control<PFN_kblctl_refuse_open_above>("kblctl_refuse_open_above")(0);
    if (group) group->Shutdown();
    GroupFixture::TearDown();
    plant_.reset();
    control_.reset();
  }
  TestItem* Tag(const char16_t* name) {
    TestItem* it = NewItem();
    EXPECT_EQ(Insert(it, Attributes(name, 1, 4, 0xFFFFFFFF, kAccessPath), kRate10), S_OK);
    return it;
  }
  // ms of the test clock, 10 ms at a time, each step once the poll thread
  // waits for its next cycle; then every packet read is stored.
  void Run(int ms) {
    for (int i = 0; i < (ms + 9) / 10; ++i) {
      ASSERT_TRUE(Idle()) << "the poll thread does not come back to its wait";
      zq::clock_advance(10);
    }
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(zqtest::eventually([&] { return group->QueuedSamples() == 0; }));
  }
  bool Idle() {
    return PollThreadsIdle(1, [](bool unexpired) { return CZqTrendWkTOGroupMFC::PollThreadsWaiting(unexpired); });
  }
  void RefuseConnections(bool refuse) {
    control_->control<PFN_kblctl_refuse_open_above>("kblctl_refuse_open_above")(refuse ? 1 : 0);
  }

  std::unique_ptr<msgtest::StandIn> control_;
  std::unique_ptr<Plant> plant_;
  std::unique_ptr<MemRing> mem;
};

TEST_F(WkGroupFixture, TrendObjectAttributesGoToTheirOwnHeaderBytes) {
  zq::sim::MessageRouter& router = *plant_->server().device().slot(0);
  router.add(0xB2, std::make_shared<MarkedTrend>(router.object(0xB2), 0x77, 0xAA));
  Tag(u"Count");
  Tag(u"Temp");
  mem = std::make_unique<MemRing>(6, 100, 2, kRate10);
  ASSERT_EQ(group->PreStartTrend(mem->view()), S_OK);
  ASSERT_NE(group->TrendInstance(), 0u);
  // +260..+264: attributes 3, 4, 5, 10, 7, one byte each; +246 attribute 1
  // (the sample period in microseconds).
  const std::span<const uint8_t> header(mem->bytes);
  EXPECT_EQ(header[263], 0xAA) << "attribute 10";
  EXPECT_EQ(header[264], 0x77) << "attribute 7";
  EXPECT_EQ(zq::bytes::get<uint32_t>(header, 246), 10000u) << "attribute 1";
  EXPECT_EQ(group->StopTrend(), S_OK);
}

TEST_F(WkGroupFixture, LongOutageKeepsWritingNoCommunicationRecords) {
  TestItem* item = Tag(u"Count");
  int n = 0;
  group->GetItemCount(&n);
  mem = std::make_unique<MemRing>(n + 4, 4000, n, kRate10);
  ASSERT_EQ(group->PreStartTrend(mem->view()), S_OK);
  ASSERT_EQ(group->SetStartTrend(1), S_OK);
  Run(10);
  const int poll = group->PollPeriodMs();
  Run(poll + 5);
  ASSERT_GT(mem->filled(), 0);
  // The connection is lost and every new one is refused.
  RefuseConnections(true);
  ASSERT_TRUE(plant_->DropClients());
  Run(2 * poll);
  ASSERT_TRUE(zqtest::eventually([&] { return group->Reconnecting(); }));
  const int32_t atLoss = mem->filled();
  const double lossTime = mem->time(atLoss - 1);
  // Each failed attempt is more than an update period of retrying: the
  // records reach on to the present while the outage lasts.
  constexpr int kPolls = 6;
  Run(kPolls * poll);
  ASSERT_TRUE(group->Reconnecting()) << "still refused";
  const int32_t during = mem->filled();
  ASSERT_GT(during, atLoss);
  const double reached = mem->time(during - 1);
  EXPECT_GE(reached - lossTime, double((kPolls - 2) * poll)) << "records up to the last failed attempt";
  for (int32_t k = atLoss; k < during; ++k) {
    ASSERT_EQ(mem->entry(k, item->tbt_index).status, tbt::kStatusNoCommunication) << k;
  }
  // Connections are taken again: the group comes back with good records.
  RefuseConnections(false);
  Run(3 * poll);
  ASSERT_FALSE(group->Reconnecting());
  Run(2 * poll);
  EXPECT_EQ(mem->entry(mem->filled() - 1, item->tbt_index).status, tbt::kStatusGood);
}

}  // namespace
