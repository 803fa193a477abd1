// The device identity a packet server keeps from the identity read of its
// start: the product name clipped to 32 bytes, and nothing kept from a reply
// whose vendor id is 0. Against a simulated controller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/messages/devinfo.h"
#include "formats/bytes.h"
#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

class IdentityCache : public SimulatedDevice {};

TEST_F(IdentityCache, KeepsTheClippedIdentityOfANonzeroVendor) {
  const std::string longName(40, 'N');
  struct Case {
    const char* what;
    uint16_t vendor;
    std::string name;
    uint16_t keptVendor;
    std::string keptName;
  };
  const Case cases[] = {
      {"name of 40 bytes", 9999, longName, 9999, longName.substr(0, kDeviceInfoNameMax)},
      {"vendor 0", 0, "Vendorless", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zq::sim::EnipDeviceConfig config;
    config.slots[0].vendor = c.vendor;
    config.slots[0].product_name = c.name;
    ASSERT_NO_FATAL_FAILURE(use_device(config));
    QxASAAcPacketServer* s = started_server();
    ASSERT_TRUE(s->IsCommunicating());
    uint8_t record[kDeviceInfoSize];
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(s->GetZoltraCommDeviceInfo(record), S_OK);
    const std::span<const uint8_t> r(record);
    EXPECT_EQ(zq::bytes::get<uint16_t>(r, kDeviceInfoVendorAt), c.keptVendor);
    ASSERT_EQ(record[kDeviceInfoNameLengthAt], c.keptName.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + kDeviceInfoNameAt), c.keptName.size()), c.keptName);
    server_.reset();
  }
}

}  // namespace
