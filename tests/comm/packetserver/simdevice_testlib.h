// A controller packet server started against a simulated EtherNet/IP device
// behind the alias "plc", through the stand-in communication server: the
// fixture of the attribute set and revision check tests, on the channel and
// topology tests' simulated device.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/core/claparams.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/packetserver.h"
#include "platform/sync/clock.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/device_fixture.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/device_alias.h"
#include "tests/testlib/packetserver_handles.h"

namespace pstest {

// Route "plc" to the controller in slot 0 of the simulated rack.
inline constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";

using zqtest::ServerPtr;
using HandlePtr = MsgHandlePtr;
using PathOwner = std::unique_ptr<QxASAInternalObjectID>;

using zqtest::sync_handle;

inline PathOwner object_path(uint16_t classId, uint32_t instance) {
  QxASAInternalObjectID* p = nullptr;
  EXPECT_EQ(QxCreateIOI(&p), S_OK);
  p->SetClass(classId);
  p->SetInstance(instance);
  return PathOwner(p);
}

class SimulatedDevice : public msgtest::DeviceTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    started_ = std::make_unique<msgtest::Started>();
  }
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(zqtest::eventually([] { return zc::request_context_count() == 0; }));
    DeviceTest::TearDown();
  }
  // A controller packet server on the route to the controller, not started.
  QxASAAcPacketServer* new_server() {
    QxASAAcPacketServer* s = nullptr;
    EXPECT_EQ(QxCreateASAAcPacketServer(&s), S_OK);
    server_.reset(s);
    EXPECT_EQ(s->SetCommParams("ENET", kControllerRoute, zq::kbl::kDefaultDriver), S_OK);
    as_SetProtocol(s->GetCLA(), "ASA");
    return s;
  }
  QxASAAcPacketServer* started_server() {
    QxASAAcPacketServer* s = new_server();
    EXPECT_EQ(s->StartCommunicating(nullptr), S_OK);
    return s;
  }

  msgtest::LogCapture log_;
  ServerPtr server_;
};

}  // namespace pstest
