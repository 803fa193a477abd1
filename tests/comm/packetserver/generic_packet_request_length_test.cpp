// A generic packet request needs at least four bytes (service, path size and
// a segment); a shorter one is refused before anything is sent, against a
// simulated controller.
#include <gtest/gtest.h>

#include <vector>

#include "standins/kbl32/kbl32_control.h"
#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

class GenericPacketRequestLength : public SimulatedDevice {
 protected:
  // Messages the communication server was given so far.
  static uint32_t sent() {
    HMODULE m = LoadLibraryA("kbl32");  // stays loaded by the fixture's reference
    auto count = reinterpret_cast<PFN_kblctl_call_count>(GetProcAddress(m, "kblctl_call_count"));
    FreeLibrary(m);
    return count ? count("KBL_ASA_MSG_CB") : 0;
  }
};

TEST_F(GenericPacketRequestLength, ShortRequestsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
  QxASAAcPacketServer* s = started_server();
  const std::vector<uint8_t> getAll = {0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
  const uint32_t before = sent();
  for (uint32_t length : {0u, 1u, 3u}) {
    uint8_t reply[64] = {};
    uint32_t replyLength = sizeof reply;
    EXPECT_EQ(s->IssueGenericPacketRequest(getAll.data(), length, reply, &replyLength), E_INVALIDARG) << length;
    EXPECT_EQ(reply[0], 0) << "nothing came back for " << length << " bytes";
  }
  EXPECT_EQ(sent(), before) << "a short request was sent";
  uint8_t reply[256] = {};
  uint32_t replyLength = sizeof reply;
  ASSERT_EQ(s->IssueGenericPacketRequest(getAll.data(), static_cast<uint32_t>(getAll.size()), reply, &replyLength),
            S_OK);
  EXPECT_EQ(reply[0], 0x81);
  EXPECT_GT(sent(), before);
}

}  // namespace
