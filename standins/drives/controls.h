// Test controls of the drive-tools stand-in: the process's simulated drive
// plant (simulator/drives.h), which the stand-in's servers answer from.
// Link the test with zqsim (the stand-in module links the same shared library,
// so both see one plant).
//
//   auto& drives = zq::drives::controls();
//   drives.silence(5, 6000);             // station 5 gives no callbacks for 6 s of the platform clock
//   drives.set_invalid(5, 2);            // entries of parameter 2 carry status -1
//   drives.set_unknown(5);               // resolver misses it, prepare refuses it, no callbacks
//   drives.delay_callbacks(5, 1500, 1);  // the next callback comes 1.5 s late
//   drives.clear_faults();
//   drives.value(5, 1, unix_ms);         // what parameter 1 of station 5 reads at that time
//   drives.calls();                      // {server, slot, station, result} of every call, in order
//   drives.wait_for_callbacks(5, 3);     // real-time wait until station 5 had 3 callbacks
//
// Silence is "no callbacks at all", as a drive that stops answering: the
// drive group's consumer sees no pushes and writes communication-lost records
// once the silence exceeds the update period + 3000 ms. The other form, every
// entry invalid (callbacks keep coming, nothing is pushed), is set_invalid on
// each listed parameter.
#pragma once

#include "simulator/drives.h"

namespace zq::drives {

inline zq::sim::DrivePlant& controls() { return zq::sim::drive_plant(); }

}  // namespace zq::drives
