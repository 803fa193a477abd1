// Simulated drives: stations reached by a device name and a network (the
// "A:B" of a drive access path), each with numbered parameters whose values
// are generated signals of the platform clock's time, plus the faults that
// tests switch on (silence, invalid entries, unknown stations, late answers)
// and a record of what the drive-tools stand-in was asked.
//
// One plant per process (drive_plant()); libzqsim is a shared library, so the
// stand-in module and the test program see the same one.
//
// The default plant (what a process starts with, and reset_default()):
//   station 5   device "Dev",  network "Net", found by the first look-up,
//               selectors 1 -> 11, 2 -> 12, 3 -> 13 ("Dev:Net:0" is 5, "Dev:Net:3" is 13)
//   11, 12, 13  device "Dev",  network "Net", reached through station 5's selectors only
//   station 7   device "Dev2", network "Net", found by the second look-up only
// Every station has parameters 1..1000 with default_signal().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/signals.h"

namespace zq::sim {

// How the station resolver finds a station by its device and network.
enum class DriveLookup : uint8_t {
  first,        // the first look-up finds it
  second_only,  // the first look-up misses, the second finds it
  none,         // not found by device and network (reached through a selector)
};

struct DriveStationConfig {
  int32_t number = 0;              // >= 1, unique in the plant
  std::string device;              // non-empty, without ':'
  std::string network;             // without ':'
  int32_t parameter_count = 1000;  // parameters 1..count exist
  DriveLookup lookup = DriveLookup::first;
};

// One entry of a sampled callback.
struct DriveSample {
  int32_t status = -1;  // 0 = value, -1 = no value
  int32_t value = 0;
};

// What the stand-in was asked (in call order).
struct DriveCall {
  std::string server;    // "resolver" or "data"
  int slot = 0;          // vtable slot of the call
  int32_t station = -1;  // the station concerned (-1 when none)
  int32_t result = 0;    // HRESULT returned
};

inline constexpr uint32_t kSilenceForever = 0xFFFFFFFFu;
inline constexpr uint32_t kEveryCallback = 0xFFFFFFFFu;

// The signal a station's parameter has unless set_signal changed it:
//   (parameter - 1) mod 4 = 0  ramp    0..10000,     period 60 s, phase 1000 ms x parameter
//                         = 1  sine    -1000..1000,  period 20 s, phase 250 ms x parameter
//                         = 2  counter 0..65535,     one step of 1 per 100 ms
//                         = 3  noise   -500..500,    a new value per 100 ms, seed 1000003 x station + parameter
ZQSIM_API Signal default_signal(int32_t station, int32_t parameter);

class ZQSIM_API DrivePlant {
 public:
  DrivePlant();
  DrivePlant(const DrivePlant&) = delete;
  DrivePlant& operator=(const DrivePlant&) = delete;

  // --- Layout -------------------------------------------------------------
  void reset();          // no stations, no faults, no calls recorded
  void reset_default();  // the default plant, no faults, no calls recorded
  // False when the number is < 1 or taken, the device is empty or a text holds ':'.
  bool add_station(const DriveStationConfig& config);
  // Selector 1..15 of station `station` names station `target` (both must exist).
  bool add_selector(int32_t station, int32_t selector, int32_t target);
  // False when the station or parameter does not exist or the signal is invalid.
  bool set_signal(int32_t station, int32_t parameter, const Signal& signal);
  bool station_exists(int32_t station) const;
  std::vector<int32_t> stations() const;

  // The value a parameter has at a time (Unix ms); status -1 for a missing
  // station or parameter. Faults are not applied.
  DriveSample value(int32_t station, int32_t parameter, int64_t unix_ms) const;

  // --- What the stand-in asks ---------------------------------------------
  // Station number by device and network (without case); 0 when not found.
  int32_t lookup(std::string_view device, std::string_view network, bool second_try) const;
  // "selector,station,selector,station..." by selector, leaving out unknown
  // targets; false for an unknown station.
  bool selector_pairs(int32_t station, std::string* text) const;
  // Exists and is not marked unknown.
  bool station_known(int32_t station) const;
  // One callback's entries: false when the station gives no callback now
  // (silenced at tick_ms, unknown or gone); otherwise out[i] for parameters[i]
  // at unix_ms, with the invalid-entry faults applied.
  bool sample(int32_t station, const int32_t* parameters, size_t count, int64_t unix_ms, uint64_t tick_ms,
              DriveSample* out) const;
  // The delay before the station's next callback (ms, 0 = none); counts it off.
  uint32_t take_delay(int32_t station);
  void record_call(const DriveCall& call);
  void record_callback(int32_t station);

  // --- Test controls ------------------------------------------------------
  // The station gives no callbacks for duration_ms of the platform clock from
  // now (kSilenceForever: until silence(station, 0)).
  void silence(int32_t station, uint32_t duration_ms);
  // Entries of this parameter of the station carry status -1 (no value).
  void set_invalid(int32_t station, int32_t parameter, bool invalid = true);
  // The resolver does not find the station, a data server refuses to prepare
  // it, and prepared lists of it get no callbacks.
  void set_unknown(int32_t station, bool unknown = true);
  // The next `count` callbacks of the station each come delay_ms late (on the
  // platform clock); delay_ms 0 clears it.
  void delay_callbacks(int32_t station, uint32_t delay_ms, uint32_t count = kEveryCallback);
  void clear_faults();

  // --- Observations -------------------------------------------------------
  std::vector<DriveCall> calls() const;
  void clear_calls();
  // Callbacks delivered for the station since the last reset.
  uint64_t callbacks(int32_t station) const;
  // Waits (real time, at most real_timeout_ms) until the station has had n callbacks.
  bool wait_for_callbacks(int32_t station, uint64_t n, uint32_t real_timeout_ms = 10000) const;

 private:
  struct Station {
    DriveStationConfig config;
    std::map<int32_t, int32_t> selectors;
    std::map<int32_t, Signal> signals;  // overrides of default_signal
    std::set<int32_t> invalid;
    bool unknown = false;
    uint64_t silent_until_tick = 0;
    bool silent_forever = false;
    uint32_t delay_ms = 0;
    uint32_t delay_count = 0;
    uint64_t callbacks = 0;
  };
  DriveSample value_locked(const Station& s, int32_t parameter, int64_t unix_ms) const;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::map<int32_t, Station> stations_;
  std::vector<DriveCall> calls_;
};

ZQSIM_API DrivePlant& drive_plant();

}  // namespace zq::sim
