// The simulated device of the channel and topology tests: an EtherNet/IP
// device that the stand-in communication server reaches by the alias "plc",
// with the stand-in loaded and the library started by the test (started_).
// The library's threads are counted before the test; at its end every thread
// the test started has gone and no completion entry is left. A fixture adds
// its own members and end (reset what it made, then DeviceTest::TearDown).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/messaging/completion.h"
#include "platform/sync/clock.h"
#include "simulator/enip_server.h"
#include "simulator/plant_config.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/device_alias.h"
#include "tests/testlib/zqtest.h"

namespace msgtest {

template <class Base = ::testing::Test>
class DeviceTest : public Base {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    ASSERT_TRUE(standin_.loaded());
    threads_ = zc::messaging_thread_count();
  }
  void TearDown() override {
    zq::clock_use_real();
    EXPECT_TRUE(zqtest::eventually([&] { return zc::messaging_thread_count() == threads_; }));
    EXPECT_EQ(zc::notify_entry_count(), 0u);
  }

  // A device of the configuration behind the alias "plc", in place of the one
  // before; before_start adds to it what must be there before it listens.
  void use_device(const zq::sim::EnipDeviceConfig& config,
                  const std::function<void(zq::sim::EnipServer&)>& before_start = {}) {
    device_.reset();
    device_ = std::make_unique<zq::sim::EnipServer>(config);
    if (before_start) before_start(*device_);
    ASSERT_TRUE(device_->start(0));
    ASSERT_TRUE(zqtest::set_device_alias("plc", device_->port()));
  }
  // The first device of simulator/plant_network.conf with the network of
  // simulated nodes behind it (network_).
  void use_plant() {
    std::string error;
    auto plant = zq::sim::load_plant_config(zqtest::source_dir() + "/simulator/plant_network.conf", &error);
    ASSERT_TRUE(plant) << error;
    ASSERT_NO_FATAL_FAILURE(use_device(plant->devices[0].config, [&](zq::sim::EnipServer& device) {
      network_ = zq::sim::install_plant_network(device, plant->devices[0]);
    }));
    ASSERT_TRUE(network_);
  }

  StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::shared_ptr<zq::sim::Topology> network_;
  std::unique_ptr<Started> started_;
  uint32_t threads_ = 0;
};

}  // namespace msgtest
