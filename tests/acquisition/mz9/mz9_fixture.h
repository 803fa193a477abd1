// The file-based group's tests: the simulator's file-based controller
// (simulator/plant_files.conf) answering Execute PCCC in process, and a
// group whose PCCC exchanges go to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/mz9/mz9group.h"
#include "platform/sync/clock.h"
#include "simulator/pccc_tables.h"
#include "simulator/plant_config.h"
#include "tests/acquisition/base/basegroup_fixture.h"
#include "tests/testlib/zqtest.h"

namespace mz9test {

namespace mz9 = zq::mz9;

// The data tables of the plant's file-based controller.
inline zq::sim::DataTableDef PlantTables() {
  std::string error;
  auto plant = zq::sim::load_plant_config(zqtest::source_dir() + "/simulator/plant_files.conf", &error);
  EXPECT_TRUE(plant) << error;
  if (!plant || plant->devices.empty() || plant->devices[0].config.tables.empty()) return {};
  return plant->devices[0].config.tables.begin()->second;
}

// One Execute PCCC exchange with the simulated controller: the reply's data,
// or the CIP error of a refused request.
inline HRESULT Serve(zq::sim::PcccObject& plc, std::span<const uint8_t> request, std::vector<uint8_t>* reply) {
  zq::sim::CipRequest r;
  r.service = mz9::kExecutePcccService;
  r.class_id = mz9::kPcccClass;
  r.instance = mz9::kPcccInstance;
  r.data = request;
  const zq::sim::CipReply answer = plc.serve(r, zq::sim::CipContext{});
  if (answer.general_status != 0) return ZQ_HR(0x80042501);
  *reply = answer.data;
  return S_OK;
}

// The group with its connection replaced (unless `real_connection`): every
// exchange goes to the simulated controller in process, through `fault`
// first (which may answer instead), and the poll thread's waits may drive
// the test clock themselves.
class Mz9Group : public CZqTrendMZ9GroupMFC {
 public:
  Mz9Group() : plc_(std::make_shared<zq::sim::PcccObject>(PlantTables())) {}
  ~Mz9Group() override { StopTrend(); }

  // Called with the request number (from 0) and the request; a value other
  // than S_FALSE is the exchange's result without the controller.
  std::function<HRESULT(uint64_t, std::span<const uint8_t>)> fault;
  // Called before the controller answers (e.g. to move the clock by a read's
  // length).
  std::function<void()> before_reply;
  std::function<void()> on_open;  // every connection opened
  // When set, the poll thread's wait moves the test clock by the wait plus
  // what this returns, until the clock reaches `run_until_ms` (then it
  // waits for the stop).
  std::function<int()> wait_jitter;
  int64_t run_until_ms = 0;
  std::atomic<uint64_t> requests{0};
  std::vector<double> cycle_starts;  // poll thread; read after the stop
  zq::sim::PcccObject& plc() { return *plc_; }
  bool real_connection = false;  // the base's packet server, to a device on the network
  std::atomic<bool> opened{false};
  std::atomic<bool> go{false};      // the test has set the start flag
  std::atomic<bool> parked{false};  // the run's time is over: the poll thread waits for the stop

  using CZqTrendMZ9GroupMFC::ParseTrendData;
  // The base's connection road: packet server, settings, start.
  HRESULT Open() { return OpenCommunication(); }
  int DataBudget() const { return m_group_data_budget; }

 protected:
  HRESULT OpenCommunication() override { return real_connection ? CZqTrendMZ9GroupMFC::OpenCommunication() : S_OK; }
  HRESULT ForwardOpen() override {
    if (on_open) on_open();
    const HRESULT hr = real_connection ? CZqTrendMZ9GroupMFC::ForwardOpen() : S_OK;
    opened = hr == S_OK;
    return hr;
  }
  HRESULT ForwardClose() override {
    opened = false;
    return real_connection ? CZqTrendMZ9GroupMFC::ForwardClose() : S_OK;
  }
  HRESULT ExecutePCCC(std::span<const uint8_t> request, std::vector<uint8_t>* reply) override {
    const uint64_t n = requests.fetch_add(1);
    if (fault) {
      const HRESULT hr = fault(n, request);
      if (hr != S_FALSE) return hr;
    }
    if (before_reply) before_reply();
    if (real_connection) return CZqTrendMZ9GroupMFC::ExecutePCCC(request, reply);
    std::lock_guard<std::mutex> lock(mutex_);
    return Serve(*plc_, request, reply);
  }
  void PollWait(DWORD ms) override {
    if (!wait_jitter) return CZqTrendMZ9GroupMFC::PollWait(ms);
    // Until the test has started the trend the clock stands.
    while (!go.load()) std::this_thread::yield();
    if (zq::clock_unix_ms() >= run_until_ms) {
      parked = true;
      return CZqTrendMZ9GroupMFC::PollWait(INFINITE);
    }
    // The consumer keeps up within a period: what the cycle pushed or asked
    // for is stored before the clock moves on.
    while (QueuedSamples() != 0 || CommLostMarkPending()) std::this_thread::yield();
    zq::clock_advance(uint64_t(ms) + uint64_t(wait_jitter()));
  }
  HRESULT ReadTrend() override {
    cycle_starts.push_back(double(zq::clock_unix_ms()));
    return CZqTrendMZ9GroupMFC::ReadTrend();
  }

 private:
  std::shared_ptr<zq::sim::PcccObject> plc_;
  std::mutex mutex_;
};

}  // namespace mz9test
