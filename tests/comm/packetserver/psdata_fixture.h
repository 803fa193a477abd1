// A controller packet server started on a simulated controller behind the
// stand-in communication server, with the controller services installed in
// slot 0 and a recorder in front of any class the test asks for: the data
// services' tests read what was sent and what the device holds afterwards.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "comm/messaging/completion.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/descriptors.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "platform/sync/clock.h"
#include "simulator/cip_controller.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/device_alias.h"
#include "tests/testlib/packetserver_handles.h"

namespace psdata {

namespace kbl = zq::kbl;
// Route "plc" and on over the backplane to slot 0.
inline constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";

using zqtest::ServerPtr;

using HandlePtr = MsgHandlePtr;
using PathPtr = std::unique_ptr<QxASAInternalObjectID>;
using DataPtr = std::unique_ptr<QxASAReadWriteData>;

using zqtest::sync_handle;

inline PathPtr class_path(uint16_t cls, uint32_t instance) {
  QxASAInternalObjectID* p = nullptr;
  EXPECT_EQ(QxCreateIOI(&p), S_OK);
  p->SetClass(cls);
  p->SetInstance(instance);
  return PathPtr(p);
}

inline DataPtr descriptor() {
  QxASAReadWriteData* d = nullptr;
  EXPECT_EQ(QxCreateRWD(&d), S_OK);
  return DataPtr(d);
}

// One request a recorder saw, and the general status it was answered with.
struct Seen {
  uint8_t service = 0;
  std::vector<uint8_t> data;
  uint8_t status = 0;
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    return zq::bytes::load(std::span<const uint8_t>(data), at, &v) ? v : 0xFFFFFFFF;
  }
  uint16_t u16(size_t at) const {
    uint16_t v = 0;
    return zq::bytes::load(std::span<const uint8_t>(data), at, &v) ? v : 0xFFFF;
  }
};

// Forwards every request to the object it stands in front of (or answers
// "service not supported" without one) and keeps what it saw.
class Recorder : public zq::sim::CipObject {
 public:
  explicit Recorder(std::shared_ptr<zq::sim::CipObject> inner) : inner_(std::move(inner)) {}
  zq::sim::CipReply serve(const zq::sim::CipRequest& request, const zq::sim::CipContext& context) override {
    zq::sim::CipReply reply = inner_ ? inner_->serve(request, context) : zq::sim::CipReply::status(8);
    std::lock_guard lock(mutex_);
    seen_.push_back(
        {request.service, std::vector<uint8_t>(request.data.begin(), request.data.end()), reply.general_status});
    return reply;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::shared_ptr<zq::sim::CipObject> inner_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class DataServices : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    ASSERT_TRUE(standin_.loaded());
    ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
    started_ = std::make_unique<msgtest::Started>();
  }
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(zqtest::eventually([] { return zc::request_context_count() == 0; }));
    EXPECT_TRUE(zqtest::eventually([] { return zc::notify_entry_count() == 0; }));
  }
  void use_device(const zq::sim::EnipDeviceConfig& config) {
    device_ = std::make_unique<zq::sim::EnipServer>(config);
    ASSERT_TRUE(device_->start(0));
    services_ =
        std::make_unique<zq::sim::ControllerServices>(zq::sim::default_controller_services(), std::function<void()>{});
    services_->install(*device_->device().slot(0));
    ASSERT_TRUE(zqtest::set_device_alias("plc", device_->port()));
  }
  // A recorder in front of the slot's object of the class.
  std::shared_ptr<Recorder> record(uint16_t cls) {
    zq::sim::MessageRouter& router = *device_->device().slot(0);
    auto r = std::make_shared<Recorder>(router.object(cls));
    router.add(cls, r);
    return r;
  }
  QxASAAcPacketServer* started_server(const char* connectionSize = nullptr) {
    QxASAAcPacketServer* s = nullptr;
    EXPECT_EQ(QxCreateASAAcPacketServer(&s), S_OK);
    server_.reset(s);
    EXPECT_EQ(s->SetCommParams("ENET", kControllerRoute, kbl::kDefaultDriver), S_OK);
    as_SetProtocol(s->GetCLA(), "ASA");
    if (connectionSize) {
      EXPECT_EQ(s->SetConnectionSize(connectionSize), S_OK);
    }
    EXPECT_EQ(s->StartCommunicating(nullptr), S_OK);
    return s;
  }

  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::unique_ptr<zq::sim::ControllerServices> services_;
  std::unique_ptr<msgtest::Started> started_;
  ServerPtr server_;
};

}  // namespace psdata
