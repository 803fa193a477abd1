// How long a controller-object request waits for its reply: the controller's
// transaction services (0x57, 0x59 on class 0x8E) get the server's
// transaction time-out, every other request the message time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/comm/packetserver/simdevice_testlib.h"
#include "tests/testlib/zqtest.h"

namespace {

using namespace pstest;

class TransactionTimeOut : public SimulatedDevice {};

// The reply is held; the clock moves on in steps of the time-out the
// request should wait on, and the request must have given up within a few
// of them. The other time-out is a thousand times longer, so a request that
// waits on it is still waiting then.
TEST_F(TransactionTimeOut, ControllerTransactionsWaitOnTheTransactionTimeOut) {
  use_device(zq::sim::EnipDeviceConfig{});
  QxASAAcPacketServer* s = started_server();
  struct Case {
    const char* name;
    uint16_t classId;
    uint8_t service;
    bool transaction;
  };
  const Case cases[] = {
      {"controller, service 0x57", 0x8E, 0x57, true},
      {"controller, service 0x59", 0x8E, 0x59, true},
      {"controller, service 0x58", 0x8E, 0x58, false},
      {"identity, service 0x57", 0x01, 0x57, false},
  };
  constexpr uint32_t kShort = 200;
  constexpr uint32_t kLong = 200000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s->SetTimeOut(c.transaction ? kLong : kShort);
    ASSERT_EQ(s->SetTransactionTimeOut(std::to_string(c.transaction ? kShort : kLong).c_str()), S_OK);
    standin_.control<PFN_kblctl_set_completion>("kblctl_set_completion")(KBLCTL_MESSAGE, 1, KBLCTL_HOLD, 0);
    zq::clock_set_manual();
    const uint32_t sent = standin_.calls("KBL_ASA_MSG_CB");
    std::atomic<bool> done{false};
    HRESULT result = S_OK;
    std::thread caller([&] {
      HandlePtr h = sync_handle();
      result = s->GenericServiceCall_Ex(h.get(), c.service, 0, nullptr, c.classId, 1);
      done = true;
    });
    // The message is at the server before time moves. The caller's wait may
    // begin a moment later: move on by a whole wait at a time.
    ASSERT_TRUE(zqtest::eventually([&] { return standin_.calls("KBL_ASA_MSG_CB") == sent + 1; }));
    for (int step = 0; step < 4 && !done; ++step) {
      zq::clock_advance(3 * kShort);
      zqtest::eventually([&] { return done.load(); }, 500);
    }
    const bool gave_up = done;
    if (!gave_up) zq::clock_advance(3 * kLong);  // let the caller end
    caller.join();
    EXPECT_TRUE(gave_up);
    EXPECT_EQ(result, kPsTimedOut);
    zq::clock_use_real();
    standin_.control<PFN_kblctl_release_held>("kblctl_release_held")();
  }
}

}  // namespace
