// Inside libkbl32.so: the process-wide state, the test controls and the
// helpers the entry points share.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "interfaces/outside/kbl32.h"
#include "standins/kbl32/kbl32_wire.h"

#define KBL_EXPORT __attribute__((visibility("default")))

namespace zq::kbl::detail {

struct Driver {
  std::string name;
  std::string server;
  uint16_t network_type = 0;
  uint16_t driver_id = 0;
  uint16_t dst_driver_id = 0;
  uint16_t mtu = 0;
  uint32_t handle = 0;
  bool hidden = false;
};

// Configuration read at the first initialisation.
struct Config {
  std::vector<Driver> drivers;
  uint16_t family = kFamilyTagBased;
};

// True between the first KBL_INIT* and the last KBL_UNINIT.
bool initialised();
// A copy of the configuration (empty before the first initialisation).
Config config();
// The driver a name ("driver" or "server!driver") or a handle names.
std::optional<Driver> find_driver(const char* name);
std::optional<Driver> find_driver_by_handle(uint32_t handle);

// ---------------------------------------------------------------------------
// Test controls, consulted by every entry point.
// Counts the call of `entry`; an injected result for this call, if any.
std::optional<int32_t> enter(const char* entry);
struct CompletionPlan {
  uint32_t mode = 0;  // KblCompletionMode
  uint32_t delay_ms = 0;
  std::optional<int32_t> io_status;  // messages: the injected I/O status
};
// Takes the number of the next completion of a kind and its plan.
CompletionPlan next_completion(uint32_t kind);
uint32_t refuse_open_above();
// A trace line (KBL_TRACE's output, without counting a call of the entry);
// level 1 for failures.
inline constexpr int32_t kTraceFailure = 1;
void trace(int32_t level, const std::string& text);
void version(uint32_t out[4]);
std::optional<std::string> browse_result();

// ---------------------------------------------------------------------------
// Paths and routes.
// Route (parse_route) and reply readers: kbl32_wire.h.
// "127.0.0.1:port" for an address: an alias of the configuration, or a
// dotted IPv4 address with an optional port. Kept per address until this
// process commits a change to the registry store.
std::optional<std::pair<std::string, uint16_t>> resolve_address(const std::string& address);
// Drops what `resolve_address` keeps for an address, so that the next call
// reads the alias table again.
void forget_resolved_address(const std::string& address);
// Fills a target block from a path text; kSuccess or the code.
int32_t fill_target_from_path(const std::string& path, std::span<uint8_t> target);
// A target's route (bounded by its own fields); null when it is not a target.
bool target_valid(std::span<const uint8_t> target);

// The topology path object's class (registered while initialised).
void register_topology_class();
void revoke_topology_class();

// ---------------------------------------------------------------------------
// The CIP road (kbl32_asa.cpp).
void asa_start();
void asa_stop();  // closes every link, delivers what is queued, joins every thread
uint32_t asa_release_held();
// Replies dropped because their sender context matched no waiting request
// (since the last asa_reset_controls).
uint32_t asa_unmatched_replies();
void asa_reset_controls();
uint32_t asa_pending();
uint32_t asa_drop_connection(uint32_t id);
uint32_t asa_connection_count();
// Runs fn on the stand-in's delivery thread (browse completions).
void asa_post(void (*fn)(void*), void* arg);
// Sends one unconnected CIP request to an address (through the backplane
// hops, when any, in an unconnected send) and calls done(io, reply) once on
// the delivery thread, under the completion controls of messages
// (KBLCTL_MESSAGE): io kSuccess with the device's CIP reply, else a server
// code (kTimeOut after timeout_ms on the platform clock, kNotReachable, an
// injected I/O status ...) without one. Returns kSuccess when the request
// went out, else the code (done is never called then).
using RawDone = std::function<void(int32_t io, std::optional<CipReply> reply)>;
int32_t asa_send_unconnected(const std::string& address, const std::vector<uint8_t>& backplane,
                             const std::vector<uint8_t>& request, uint32_t timeout_ms, RawDone done);

// ---------------------------------------------------------------------------
// The PCCC road (kbl32_pccc.cpp): started and stopped with the CIP road (the
// stop forgets every wait id and the C_CONNECT state).
void pccc_start();
void pccc_stop();
void pccc_reset_controls();

// ---------------------------------------------------------------------------
// Targets (kbl32_targets.cpp): forgets the item record the last
// KBL_CreateTarget read.
void targets_reset_controls();

}  // namespace zq::kbl::detail
