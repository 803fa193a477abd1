// The get-attributes status word of a packet server after an attribute read
// that the device refuses: 0x400 plus the general status, except that the
// attribute list error (0x0A) is kept as 0x414. Against the simulated trend
// object.
#include <gtest/gtest.h>

#include <memory>

#include "comm/packetserver/descriptors.h"
#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

constexpr uint16_t kTrendClass = 0xB2;
constexpr uint16_t kMissingAttribute = 99;

class AttributeReadStatus : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
    started_server();
    ASSERT_TRUE(server_ && server_->IsCommunicating());
    QxASACreateDeleteInstance* cdi = nullptr;
    ASSERT_EQ(QxCreateCDI(&cdi), S_OK);
    std::unique_ptr<QxASACreateDeleteInstance> descriptor(cdi);
    cdi->SetAllocationSize(1000);
    cdi->SetTypeRaw(1);
    PathOwner cls = object_path(kTrendClass, 0);
    HandlePtr h = sync_handle();
    ASSERT_EQ(server_->CreateInstance(h.get(), cls.get(), cdi), S_OK);
    uint8_t data[64];
    uint32_t size = sizeof data;
    ASSERT_EQ(h->GetMsgDataRaw(data, &size, nullptr), S_OK);
    trend_ = object_path(kTrendClass, data[0] | data[1] << 8);
  }
  PathOwner trend_;
};

TEST_F(AttributeReadStatus, RefusedReadsSetTheStatusWord) {
  struct Case {
    const char* what;
    uint8_t general;  // the device's answer
    uint32_t word;    // the packet server's get-attributes status
  };
  const Case cases[] = {
      {"list with an attribute the object lacks", 0x0A, 0x414},
      {"single attribute the object lacks", 0x14, 0x414},
      {"all attributes of an instance that does not exist", 0x16, 0x416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->SetTelvaroGetAttributesStatus(0);
    HandlePtr h = sync_handle();
    HRESULT hr = S_OK;
    if (c.general == 0x0A) {
      uint16_t list[] = {2, 1, kMissingAttribute};
      hr = server_->GetAttributesList(h.get(), trend_.get(), list);
    } else if (c.general == 0x14) {
      hr = server_->GetAttributeSingle(h.get(), trend_.get(), kMissingAttribute);
    } else {
      PathOwner missing = object_path(kTrendClass, 0x7FFF);
      hr = server_->GetAttributesAll(h.get(), missing.get());
    }
    EXPECT_EQ(hr, kPsCipError);
    EXPECT_EQ(h->GetGeneralStatus(), c.general);
    EXPECT_EQ(server_->GetTelvaroGetAttributesStatus(), c.word);
  }
}

}  // namespace
