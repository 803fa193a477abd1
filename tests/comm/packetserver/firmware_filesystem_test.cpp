// Which file manager system a controller uses when its file manager object
// is at revision 3: the controller's firmware decides, from the identity's
// major and minor revision, the hardware sub-minor revision and the product
// name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/core/classrev.h"
#include "formats/bytes.h"
#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

// Identity attribute id that HardwareIdentity answers with a major byte and a minor byte;
// kSubMinorRevision is the id it answers with the u32 sub-minor revision.
constexpr uint16_t kHardwareRevision = 101;
constexpr uint16_t kSubMinorRevision = 102;

// The identity object of the controller with its hardware revisions:
// Get_Attribute_List of attributes 101 (major, minor byte) and 102 (the
// sub-minor revision, u32); every other request goes to the identity.
class HardwareIdentity : public zq::sim::CipObject {
 public:
  // Wraps the slot's own identity object; every request that is not intercepted is served by that
  // object unchanged.
  HardwareIdentity(std::shared_ptr<zq::sim::CipObject> inner, uint32_t subMinor)
      : inner_(std::move(inner)), subMinor_(subMinor) {}
  // Only Get_Attribute_List on instance 1 is intercepted. The reply repeats the request's count,
  // then gives each id in request order, followed by a u16 status and the value. For ids 101 and
  // 102 the status is 0 and the value follows; for any other id the status is 0x14 and no value
  // follows. For example, with ids 101 and 102 and subMinor 50, the reply is count 2, then 101, 0,
  // 2, 7, then 102, 0, 50.
  zq::sim::CipReply serve(const zq::sim::CipRequest& req, const zq::sim::CipContext& ctx) override {
    constexpr uint8_t kGetAttributeList = 0x03;
    if (req.service != kGetAttributeList || req.instance != 1u) return inner_->serve(req, ctx);
    zq::bytes::Reader in(req.data);
    const uint16_t count = in.read<uint16_t>();
    zq::sim::CipReply reply;
    zq::bytes::Writer out(&reply.data);
    out.write<uint16_t>(count);
    // The loop also stops once the reader is no longer ok, so a request shorter than its count
    // gets fewer entries than the count echoed in front of them.
    for (uint16_t i = 0; i < count && in.ok(); ++i) {
      const uint16_t id = in.read<uint16_t>();
      out.write<uint16_t>(id);
      if (id == kHardwareRevision) {
        out.write<uint16_t>(0);
        // Attribute 101 always answers major 2 and minor 7, whatever major and minor the slot's
        // config gives.
        out.write<uint8_t>(2);
        out.write<uint8_t>(7);
      } else if (id == kSubMinorRevision) {
        out.write<uint16_t>(0);
        out.write<uint32_t>(subMinor_);
      } else {
        out.write<uint16_t>(0x14);  // attribute not supported
      }
    }
    return reply;
  }

 private:
  // The original identity object of slot 0, kept so that it still answers everything else.
  std::shared_ptr<zq::sim::CipObject> inner_;
  // The sub-minor revision reported for attribute 102, fixed per test case.
  uint32_t subMinor_;
};

// The special class revisions of the file manager and change log are process-wide, and these tests
// change them through the device config. SetUp saves them and TearDown restores them. Both also
// reset the revision-table verification so that the next server start verifies again.
class FirmwareFileSystem : public SimulatedDevice {
 protected:
  void SetUp() override {
    SimulatedDevice::SetUp();
    savedFileManager_ = as_GetSpecialClassRevision(kFileManagerClass);
    savedChangeLog_ = as_GetSpecialClassRevision(kChangeLogClass);
    QxASAPacketServer::ResetRevisionTableVerified();
  }
  void TearDown() override {
    // The device is torn down first; the saved revisions are written back after it, so later tests
    // see the values from before this test.
    SimulatedDevice::TearDown();
    as_SetAutoClassRevision(kFileManagerClass, savedFileManager_);
    as_SetAutoClassRevision(kChangeLogClass, savedChangeLog_);
    QxASAPacketServer::ResetRevisionTableVerified();
  }
  uint16_t savedFileManager_ = 0;
  uint16_t savedChangeLog_ = 0;
};

TEST_F(FirmwareFileSystem, RevisionThreeIsDecidedByTheFirmware) {
  struct Case {
    const char* what;
    uint8_t major, minor;
    uint32_t subMinor;
    const char* name;
    uint32_t newSystem;
    const char* text;
  };
  // In these cases, R17 gives the new system. R16 gives it from sub-minor 50 on (49 does not), or
  // for 16.01 with sub-minor 1 only when the product name holds INT_16_46; 16.02 with that name
  // does not. R15 does not, even at sub-minor 50.
  const Case cases[] = {
      {"R17", 17, 0, 0, "ZQ Controller", 1, "and firmware is R17.01.01 or later"},
      {"R16 sub-minor 50", 16, 3, 50, "ZQ Controller", 1, "and firmware is R16.xx.50 or later"},
      {"R16 sub-minor 49", 16, 3, 49, "ZQ Controller", 0, "but firmware revision is R16.03.49"},
      {"R16.01.01 build", 16, 1, 1, "ZQ INT_16_46 Controller", 1, "and firmware is R16.01.01 build INT_16_46"},
      {"R16.02.01 build", 16, 2, 1, "ZQ INT_16_46 Controller", 0, "but firmware revision is R16.02.01"},
      {"R16.01.01 other build", 16, 1, 1, "ZQ Controller", 0, "but firmware revision is R16.01.01"},
      {"R15 sub-minor 50", 15, 9, 50, "ZQ Controller", 0, "but firmware revision is R15.09.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for every case; without it, only the first server started would decide from its
    // device's revisions.
    QxASAPacketServer::ResetRevisionTableVerified();
    zq::sim::EnipDeviceConfig config;
    // The change log keeps its saved revision, so only the file manager's revision differs from
    // the process defaults.
    config.class_revisions[kChangeLogClass] = savedChangeLog_;
    config.class_revisions[kFileManagerClass] = 3;
    config.slots[0].major = c.major;
    config.slots[0].minor = c.minor;
    config.slots[0].product_name = c.name;
    ASSERT_NO_FATAL_FAILURE(use_device(config));
    zq::sim::MessageRouter& router = *device_->device().slot(0);
    // Replaces instance 1 in slot 0 with the wrapper, which delegates to the object that was there
    // before.
    router.add(1, std::make_shared<HardwareIdentity>(router.object(1), c.subMinor));
    // Cleared so that the log checks below see only this server start.
    log_.text().clear();
    QxASAAcPacketServer* s = started_server();
    ASSERT_TRUE(s->IsCommunicating());
    EXPECT_EQ(as_GetSpecialClassRevision(kFileManagerClass), 3);
    EXPECT_EQ(s->file_manager_new_system(), c.newSystem);
    // The log text is checked only when the server logged a file manager system line. That line
    // must then repeat revision 3 and the firmware wording of the case.
    if (log_.has("file manager system")) {
      EXPECT_TRUE(log_.has(std::string("Software CIP Object Revision is 3 ") + c.text)) << log_.text();
    }
    // Dropping the server makes the next case's started_server start a fresh one against the new
    // device.
    server_.reset();
  }
}

// Without the hardware revision the firmware is not known: the old system.
TEST_F(FirmwareFileSystem, UnknownHardwareRevisionMeansTheOldSystem) {
  zq::sim::EnipDeviceConfig config;
  config.class_revisions[kChangeLogClass] = savedChangeLog_;
  config.class_revisions[kFileManagerClass] = 3;
  config.slots[0].major = 17;
  // Major 17 gives the new system in the first test when the revisions are served, so the 0 here
  // comes from the hardware revision alone.
  ASSERT_NO_FATAL_FAILURE(use_device(config));
  QxASAAcPacketServer* s = started_server();
  ASSERT_TRUE(s->IsCommunicating());
  EXPECT_EQ(s->file_manager_new_system(), 0u);
}

}  // namespace
