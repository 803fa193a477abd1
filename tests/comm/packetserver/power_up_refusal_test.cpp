// The power-up wait ends at the first poll that the controller refuses with
// a status other than "not available", "no path" or "not in state", and
// polls on through those three: the refusal is the wait's result, and its
// general status reaches the caller's handle. Against a simulated controller
// whose identity refuses the polls.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

constexpr uint16_t kIdentityClass = 1;
constexpr uint8_t kGetAttributesAll = 0x01;

// The identity of the controller answering every request with a fixed
// status; counts the polls (Get_Attributes_All).
class RefusingIdentity : public zq::sim::CipObject {
 public:
  explicit RefusingIdentity(uint8_t general) : general_(general) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& request, const zq::sim::CipContext&) override {
    if (request.service == kGetAttributesAll) ++polls;
    return zq::sim::CipReply::status(general_);
  }
  std::atomic<int> polls{0};

 private:
  uint8_t general_;
};

class PowerUpRefusal : public SimulatedDevice {};

TEST_F(PowerUpRefusal, OnlyTheWaitingStatusesAreTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
  QxASAAcPacketServer* s = started_server();
  ASSERT_TRUE(s->IsCommunicating());
  struct Case {
    uint8_t general;
    int polls;
  };
  constexpr uint32_t kTries = 4;
  // Object state conflict ends the wait at once; "no path" waits on.
  for (const Case& c : {Case{0x0C, 1}, Case{0x05, int(kTries)}}) {
    SCOPED_TRACE(int(c.general));
    auto refusing = std::make_shared<RefusingIdentity>(c.general);
    device_->device().slot(0)->add(kIdentityClass, refusing);
    HandlePtr h = sync_handle();
    __timeb64 start{};
    _ftime64(&start);
    std::string elapsed;
    EXPECT_EQ(s->WaitOnControllerPowerUp(h.get(), &elapsed, "Test", start, 0, 2000, kTries), kPsCipError);
    EXPECT_EQ(refusing->polls.load(), c.polls);
    EXPECT_EQ(h->record()->status, c.general);
  }
}

}  // namespace
