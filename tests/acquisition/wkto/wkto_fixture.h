// The tag-based group's tests: the group on the base test stand-ins for the
// control system, trend server and items (tests/acquisition), talking
// through the communication library and the stand-in communication server
// to a simulated tag-based controller, on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acquisition/wkto/wktogroup.h"
#include "comm/packetserver/packetserver.h"
#include "platform/sync/clock.h"
#include "simulator/cip_tags.h"
#include "simulator/cip_trend.h"
#include "simulator/enip_server.h"
#include "tests/acquisition/base/basegroup_fixture.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/device_alias.h"
#include "tests/testlib/zqtest.h"

namespace wktest {

using bgtest::Attributes;
using bgtest::MemRing;
using bgtest::TestItem;
namespace tbt = zq::tbt;

// "driver,route": the stand-in's driver and the route to slot 0 behind the
// alias "plc".
inline constexpr char16_t kAccessPath[] = u"Jw_ETH-1,12 03 70 6C 63 00 01 00";
// The simulated controller's trend object counts its allocation in 32-bit
// words, as the group's sizing expects.
inline constexpr uint32_t kAllocationUnit = 4;

class WkGroup : public CZqTrendWkTOGroupMFC {
 public:
  using CZqTrendWkTOGroupMFC::AddTrendDrivers;
  using CZqTrendWkTOGroupMFC::CreateTrendObject;
  // A process that ends without a word to the controller: its trend object
  // stays there, and the next run knows nothing of it.
  void ForgetTrendObject() {
    m_instance = 0;
    m_left_instance = 0;
  }
};

// Simulated controller with the alias "plc" and the library started.
class Plant {
 public:
  explicit Plant(const zq::sim::EnipDeviceConfig& config = {}) {
    device_ = std::make_unique<zq::sim::EnipServer>(config);
    EXPECT_TRUE(device_->start(0));
    EXPECT_TRUE(zqtest::set_device_alias("plc", device_->port()));
    trend()->set_allocation_unit(kAllocationUnit);
    started_ = std::make_unique<msgtest::Started>();
  }
  ~Plant() {
    started_.reset();
    device_->stop();
  }
  zq::sim::EnipServer& server() { return *device_; }
  std::shared_ptr<zq::sim::TagDatabase> tags() { return device_->device().tags(0); }
  std::shared_ptr<zq::sim::TrendClass> trend() { return device_->device().trend(0); }
  bool loaded() const { return standin_.loaded(); }
  // Completions the stand-in holds (requests on their way).
  uint32_t pending() { return standin_.control<PFN_kblctl_pending_completions>("kblctl_pending_completions")(); }
  // The controller closes every client's TCP connection. Its own thread
  // does it, and the stand-in sees the connections go on its reader thread
  // and reports them failed on its dispatcher: true once all three are done,
  // so that every request sent from now on fails. Until then a read that is
  // due may still reach the controller and succeed.
  bool DropClients() {
    device_->close_clients();
    return zqtest::eventually(
        [&] { return device_->client_count() == 0 && open_connections() == 0 && pending() == 0; });
  }

 private:
  uint32_t open_connections() { return standin_.control<PFN_kblctl_connection_count>("kblctl_connection_count")(); }

  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::unique_ptr<msgtest::Started> started_;
};

// Every poll thread of `groups` started groups waits for its next cycle,
// inside its timed wait. A poll thread names its deadline before it enters
// the wait, and a wait entered after the clock moved ends a step later than
// its deadline: so the clock may move on only once the groups' threads (a
// poll and a consumer thread each) are in their timed waits, else the last
// group started would start its trend object a step after the others. The
// clock's count of timed waits takes in other threads too (the controller's
// and the control system's), so this narrows the gap without closing it.
// `waiting(unexpired_only)` counts the named deadlines. When every thread
// still waits and only such late waits stay expired (for seconds: a woken
// thread takes its wait's place long before), the clock moves on as well.
template <class Waiting>
bool PollThreadsIdle(int groups, Waiting waiting) {
  const auto in_waits = [&] { return zq::clock_timed_waiters() >= size_t(2 * groups); };
  if (zqtest::eventually([&] { return waiting(true) == groups && in_waits(); }, 3000)) return true;
  return zqtest::eventually([&] { return waiting(false) == groups && in_waits(); });
}

// A tag's value as the group stores it at controller time t_ms: `width`
// bytes (4 or 2, a 2-byte value sign-extended) `offset` bytes into the tag's
// image.
inline uint32_t TagValue(zq::sim::TagDatabase& tags, const char* tag, int64_t t_ms, size_t offset = 0,
                         size_t width = 4) {
  zq::sim::PathSegment symbol;
  symbol.kind = zq::sim::PathSegment::Kind::symbol;
  symbol.symbol = tag;
  auto where = tags.locate({symbol});
  if (!where || where->image_size < offset + width) return 0xDEADBEEF;
  // Only the value's bytes: a whole large tag rendered per value would make
  // a check of many records slow.
  where->offset = offset;
  uint8_t p[4] = {};
  tags.render(*where, width, t_ms, p);
  if (width == 2) return uint32_t(int32_t(int16_t(uint16_t(p[0] | p[1] << 8))));
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace wktest
