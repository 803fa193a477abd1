// A device that answers one request with an encapsulation error and closes
// the TCP connection as the next request arrives, seen by a controller
// packet server through the CIP channel and the stand-in communication
// server: the request lost with the link is not reachable (not a reply that
// does not fit), and a forward open lost the same way is opened again at the
// size asked, not taken as a refusal.
#include <gtest/gtest.h>

#include "comm/messaging/cipchannel.h"
#include "comm/packetserver/packetserver.h"
#include "simulator/enip_server.h"
#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using pstest::HandlePtr;
using pstest::sync_handle;

class LostLink : public pstest::SimulatedDevice {
 protected:
  void SetUp() override {
    pstest::SimulatedDevice::SetUp();
    use_device(zq::sim::EnipDeviceConfig{});
  }
  // Get Attributes All of the identity object, unconnected or on the connection.
  HRESULT identity(QxASAAcPacketServer* s, QxMsgHandle* h) {
    return s->GenericServiceCall_Ex(h, 0x01, 0, nullptr, 1, 1);
  }
  uint32_t opens() { return standin_.calls("KBL_ASA_OPEN"); }
};

TEST_F(LostLink, RequestLostWithTheLinkIsNotReachable) {
  QxASAAcPacketServer* s = started_server();
  HandlePtr h = sync_handle();
  device_->device().fail_then_close(1);
  EXPECT_EQ(identity(s, h.get()), kPsRoutingFailure);  // the encapsulation error
  EXPECT_EQ(identity(s, h.get()), kPsNotReachable);    // sent before the close was seen
  EXPECT_EQ(h->GetTelvaroStatus(), 1025u);
  EXPECT_FALSE(log_.has("do not fit")) << log_.text();
  // A new link serves the next one.
  EXPECT_EQ(identity(s, h.get()), S_OK);
}

TEST_F(LostLink, OpenLostWithTheLinkIsOpenedAgainAtTheSizeAsked) {
  QxASAAcPacketServer* s = started_server();
  ASSERT_EQ(s->GetConnectionSize(), 500u);
  HandlePtr h = sync_handle();
  device_->device().fail_then_close(1);
  EXPECT_EQ(identity(s, h.get()), kPsRoutingFailure);
  const uint32_t before = opens();
  ASSERT_EQ(s->ForwardOpen(h.get()), S_OK);
  EXPECT_EQ(opens(), before + 2);  // lost, then opened on a new link
  EXPECT_EQ(s->GetConnectionSize(), 500u);
  EXPECT_FALSE(log_.has("Changing Local PacketServer Connection Size")) << log_.text();
  EXPECT_TRUE(log_.has("INFO: KBL_ASA_OPEN() lost with the link to the device - opening again"));
  ASSERT_TRUE(s->channel()->GetValidId());
  EXPECT_EQ(device_->device().connection_count(), 1u);
  EXPECT_EQ(identity(s, h.get()), S_OK);
  EXPECT_EQ(s->ForwardClose(h.get()), S_OK);
}

// A device that refuses the size (extended status 0x0109) is not asked
// again by the channel: the packet server's fallback to a small size stays.
TEST_F(LostLink, RefusedOpenIsNotSentAgainByTheChannel) {
  QxASAAcPacketServer* s = started_server();
  device_->device().set_max_connection_size(100);
  HandlePtr h = sync_handle();
  const uint32_t before = opens();
  ASSERT_EQ(s->ForwardOpen(h.get()), S_OK);
  EXPECT_EQ(opens(), before + 2);  // refused at 500, opened at 60
  EXPECT_EQ(s->GetConnectionSize(), 60u);
  EXPECT_FALSE(log_.has("opening again"));
  EXPECT_EQ(s->ForwardClose(h.get()), S_OK);
}

}  // namespace
