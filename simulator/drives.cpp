/*
 * Implements the simulated drive plant as one map of stations guarded by a mutex. Each station
 * holds its config, selector map, signal overrides and fault switches, and the plant also keeps a
 * log of calls. Layout and test-control methods change that state, while the query methods
 * (lookup, selector_pairs, sample, take_delay) read it under the same lock. Values come from each
 * parameter's signal at the given Unix time. record_callback bumps a station's count and wakes
 * wait_for_callbacks through the condition variable; drive_plant() hands out the single
 * process-wide plant.
 */
#include "simulator/drives.h"

#include <algorithm>
#include <chrono>

#include "platform/sync/clock.h"

namespace zq::sim {
namespace {

// Case-insensitive for ASCII only: just A–Z are folded to lower case, so any other byte must match
// exactly. A length mismatch is rejected before the loop, so "DEV" equals "dev" but "Dev " does
// not equal "Dev".
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Signal default_signal(int32_t station, int32_t parameter) {
  Signal s;
  // Widening to 64 bits keeps parameter - 1 from overflowing, and & 3 yields 0..3 even for
  // negative parameters. Parameter 6 gives 5 & 3 = 1, a sine with phase 1500 ms; parameter 0 gives
  // -1 & 3 = 3, noise.
  switch ((static_cast<int64_t>(parameter) - 1) & 3) {
    case 0: s = Signal{SignalKind::ramp, 0, 10000, 60000, 1000LL * parameter}; break;
    case 1: s = Signal{SignalKind::sine, -1000, 1000, 20000, 250LL * parameter}; break;
    case 2: s = Signal{SignalKind::counter, 0, 65535, 100, 0, 1}; break;
    default:
      s = Signal{SignalKind::noise,
                 -500,
                 500,
                 100,
                 0,
                 1,
                 1000003ull * static_cast<uint64_t>(station) + static_cast<uint64_t>(parameter)};
      break;
  }
  return s;
}

DrivePlant::DrivePlant() { reset_default(); }

void DrivePlant::reset() {
  std::lock_guard<std::mutex> lock(m_);
  stations_.clear();
  calls_.clear();
  // Waiters wake and re-check their predicate; with every station gone, it stays false until their
  // timeout.
  cv_.notify_all();
}

void DrivePlant::reset_default() {
  // reset takes the lock itself, so no lock is held here. Stations are added before the selectors
  // because add_selector needs both ends to exist.
  reset();
  add_station({5, "Dev", "Net", 1000, DriveLookup::first});
  for (int32_t n : {11, 12, 13}) add_station({n, "Dev", "Net", 1000, DriveLookup::none});
  add_station({7, "Dev2", "Net", 1000, DriveLookup::second_only});
  add_selector(5, 1, 11);
  add_selector(5, 2, 12);
  add_selector(5, 3, 13);
}

bool DrivePlant::add_station(const DriveStationConfig& config) {
  // A parameter_count of 0 is accepted (a station with no parameters), and so is an empty network.
  if (config.number < 1 || config.device.empty() || config.parameter_count < 0 ||
      config.device.find(':') != std::string::npos || config.network.find(':') != std::string::npos)
    return false;
  std::lock_guard<std::mutex> lock(m_);
  // A taken number is refused rather than overwritten, so the station's selectors, overrides and
  // faults survive.
  if (stations_.count(config.number)) return false;
  stations_[config.number].config = config;
  return true;
}

bool DrivePlant::add_selector(int32_t station, int32_t selector, int32_t target) {
  if (selector < 1 || selector > 15) return false;
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it == stations_.end() || !stations_.count(target)) return false;
  // Setting an existing selector again replaces its target.
  it->second.selectors[selector] = target;
  return true;
}

bool DrivePlant::set_signal(int32_t station, int32_t parameter, const Signal& signal) {
  if (!signal_valid(signal)) return false;
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it == stations_.end() || parameter < 1 || parameter > it->second.config.parameter_count) return false;
  it->second.signals[parameter] = signal;
  return true;
}

bool DrivePlant::station_exists(int32_t station) const {
  std::lock_guard<std::mutex> lock(m_);
  return stations_.count(station) != 0;
}

std::vector<int32_t> DrivePlant::stations() const {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<int32_t> out;
  for (auto& [n, s] : stations_) out.push_back(n);
  return out;
}

DriveSample DrivePlant::value_locked(const Station& s, int32_t parameter, int64_t unix_ms) const {
  // A parameter outside 1..count gets the default sample, status -1; an override from set_signal
  // replaces default_signal.
  if (parameter < 1 || parameter > s.config.parameter_count) return {};
  auto it = s.signals.find(parameter);
  const Signal sig = it != s.signals.end() ? it->second : default_signal(s.config.number, parameter);
  return {0, signal_value(sig, unix_ms)};
}

DriveSample DrivePlant::value(int32_t station, int32_t parameter, int64_t unix_ms) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it == stations_.end()) return {};
  return value_locked(it->second, parameter, unix_ms);
}

int32_t DrivePlant::lookup(std::string_view device, std::string_view network, bool second_try) const {
  std::lock_guard<std::mutex> lock(m_);
  for (auto& [n, s] : stations_) {
    // The map iterates in ascending station number, so when several stations match, the lowest
    // number wins.
    if (s.unknown || s.config.lookup == DriveLookup::none) continue;
    if (s.config.lookup == DriveLookup::second_only && !second_try) continue;
    if (same_text(s.config.device, device) && same_text(s.config.network, network)) return n;
  }
  return 0;
}

bool DrivePlant::selector_pairs(int32_t station, std::string* text) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it == stations_.end() || it->second.unknown) return false;
  std::string out;
  // Pairs come out in ascending selector order; the default station 5 yields "1,11,2,12,3,13".
  for (auto& [sel, target] : it->second.selectors) {
    auto t = stations_.find(target);
    if (t == stations_.end() || t->second.unknown) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(sel) + "," + std::to_string(target);
  }
  // A null text only tests whether the station is known.
  if (text) *text = std::move(out);
  return true;
}

bool DrivePlant::station_known(int32_t station) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  return it != stations_.end() && !it->second.unknown;
}

bool DrivePlant::sample(int32_t station, const int32_t* parameters, size_t count, int64_t unix_ms, uint64_t tick_ms,
                        DriveSample* out) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it == stations_.end()) return false;
  const Station& s = it->second;
  // silent_until_tick uses the same clock as silence(). After silence(5, 200) at tick 1000, a
  // sample at tick 1199 gives no callback and one at 1200 does.
  if (s.unknown || s.silent_forever || tick_ms < s.silent_until_tick) return false;
  for (size_t i = 0; i < count; ++i) {
    // out must have room for count entries; an invalid parameter gets status -1 without evaluating
    // its signal.
    out[i] = s.invalid.count(parameters[i]) ? DriveSample{} : value_locked(s, parameters[i], unix_ms);
  }
  return true;
}

uint32_t DrivePlant::take_delay(int32_t station) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  // A zero delay or a used-up count reports no delay and changes nothing.
  if (it == stations_.end() || it->second.delay_ms == 0 || it->second.delay_count == 0) return 0;
  Station& s = it->second;
  // kEveryCallback never counts down, so that delay applies to every callback. With a count of 2,
  // the delay is returned twice and 0 after that.
  if (s.delay_count != kEveryCallback) --s.delay_count;
  return s.delay_ms;
}

void DrivePlant::record_call(const DriveCall& call) {
  std::lock_guard<std::mutex> lock(m_);
  calls_.push_back(call);
}

void DrivePlant::record_callback(int32_t station) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it != stations_.end()) ++it->second.callbacks;
  cv_.notify_all();
}

void DrivePlant::silence(int32_t station, uint32_t duration_ms) {
  // The clock is read before taking the lock. Duration 0 sets the end to now, which ends any
  // silence at once.
  const uint64_t now = zq::clock_tick_ms();
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it == stations_.end()) return;
  it->second.silent_forever = duration_ms == kSilenceForever;
  it->second.silent_until_tick = duration_ms == kSilenceForever ? 0 : now + duration_ms;
}

void DrivePlant::set_invalid(int32_t station, int32_t parameter, bool invalid) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it == stations_.end()) return;
  if (invalid)
    it->second.invalid.insert(parameter);
  else
    it->second.invalid.erase(parameter);
}

void DrivePlant::set_unknown(int32_t station, bool unknown) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it != stations_.end()) it->second.unknown = unknown;
}

void DrivePlant::delay_callbacks(int32_t station, uint32_t delay_ms, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  if (it == stations_.end()) return;
  it->second.delay_ms = delay_ms;
  // A zero delay also zeroes the count, so take_delay stops reporting it.
  it->second.delay_count = delay_ms ? count : 0;
}

void DrivePlant::clear_faults() {
  std::lock_guard<std::mutex> lock(m_);
  // Signal overrides, selectors, callback counts and the call log are kept.
  for (auto& [n, s] : stations_) {
    s.invalid.clear();
    s.unknown = false;
    s.silent_until_tick = 0;
    s.silent_forever = false;
    s.delay_ms = 0;
    s.delay_count = 0;
  }
}

std::vector<DriveCall> DrivePlant::calls() const {
  std::lock_guard<std::mutex> lock(m_);
  return calls_;
}

void DrivePlant::clear_calls() {
  std::lock_guard<std::mutex> lock(m_);
  calls_.clear();
}

uint64_t DrivePlant::callbacks(int32_t station) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = stations_.find(station);
  return it == stations_.end() ? 0 : it->second.callbacks;
}

bool DrivePlant::wait_for_callbacks(int32_t station, uint64_t n, uint32_t real_timeout_ms) const {
  std::unique_lock<std::mutex> lock(m_);
  // The predicate is re-checked after every notify and spurious wake-up, and a missing station
  // never satisfies it. The result is false when the timeout passes with fewer than n callbacks.
  return cv_.wait_for(lock, std::chrono::milliseconds(real_timeout_ms), [&] {
    auto it = stations_.find(station);
    return it != stations_.end() && it->second.callbacks >= n;
  });
}

DrivePlant& drive_plant() {
  static DrivePlant* plant = new DrivePlant;  // never destroyed: callback threads may outlive static destruction
  return *plant;
}

}  // namespace zq::sim
