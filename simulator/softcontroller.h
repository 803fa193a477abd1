// The simulated soft controller: a controller's message router reached
// through the communication library's soft-controller transport (its server
// side), over the named pipe or the shared-memory block.
//
// Each request message is a 4-byte prefix, the PCCC header (command, status,
// transaction number) and the CIP part, the fragment word already taken out
// by the transport:
//   - command 0x0B: the CIP request follows; the reply is 0x4B with the
//     router's CIP reply;
//   - command 0x0A: the connection id and the sequence count, then the CIP
//     request; the reply 0x4A repeats both before the CIP reply; a
//     connection id no forward open of this soft controller gave answers
//     PCCC status 0x10;
//   - any other command, or a CIP part shorter than a service and its path
//     size, answers PCCC status 0x10 (illegal command or format).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "simulator/enip_server.h"

namespace zq::sim {

inline constexpr uint8_t kSoftStatusIllegal = 0x10;

// The identity of the simulated soft controller.
IdentityInfo soft_controller_identity();

class SoftController {
 public:
  SoftController();
  ~SoftController();
  SoftController(const SoftController&) = delete;
  SoftController& operator=(const SoftController&) = delete;

  // The reply message to a request message.
  std::vector<uint8_t> answer(std::span<const uint8_t> message);
  EnipDevice& device() { return device_; }

 private:
  EnipDevice device_;
  uint64_t client_ = 0;
  std::mutex mutex_;
  std::set<uint16_t> connections_;  // low 16 bits of the O->T ids given out
};

enum class SoftForm { pipe, shared };

// Serves the transport of a form with the library's server side until
// `stop` is set (the shared form looks every 100 ms; the pipe form ends when
// the pipe is closed). Prints "ready" to `out` once it serves and, with
// `trace`, a line "rx <hex>" for each request. 0, or 1 when the transport
// cannot be served (another soft controller serves it already).
int serve_soft_controller(SoftForm form, SoftController& controller, const std::atomic<bool>& stop, FILE* out,
                          bool trace);

}  // namespace zq::sim
