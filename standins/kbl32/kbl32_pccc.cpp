// The PCCC road of libkbl32.so: messages to stations under wait ids, the
// waits for them and the wait-id table.
//
// A station's message goes out as an Execute PCCC request (class 0x67) whose
// PCCC command is the caller's command byte and data behind a header of the
// stand-in's own (its own transaction number). Each busy wait id has a slot
// holding the caller's reply buffers; the reply is written into them under
// the road's lock, and only while the slot still belongs to the message (a
// cleared or reused id bumps the slot's generation), so nothing is written
// after KBL_CLR_WID returns.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "formats/pccc_wire.h"
#include "platform/sync/sync.h"
#include "platform/system/registry.h"
#include "standins/kbl32/kbl32_control.h"
#include "standins/kbl32/kbl32_internal.h"

namespace cip = zq::cip;
namespace pccc = zq::pccc;

namespace zq::kbl::detail {
namespace {

using Bytes = std::vector<uint8_t>;

// Written as the requester id of every Execute PCCC request this road sends.
constexpr uint16_t kRequesterVendor = 0x0BAD;
constexpr uint32_t kRequesterSerial = 0x4B424C02;
// The request path, four bytes, sent with its length in 16-bit words.
constexpr uint8_t kPcccObjectPath[] = {0x20, static_cast<uint8_t>(cip::kClassPccc), 0x24, 0x01};
// Used when a message is sent with a timeout of 0.
constexpr uint32_t kDefaultTimeoutMs = 30000;
constexpr size_t kMaskWords = 2;

// A wait id's state. busy lasts from KBL_PCCC_MSG until KBL_CLR_WID or a stop; done marks a reply
// recorded; generation grows on every claim, clear and stop; the pointers and room describe the
// caller's reply buffers at send time.
struct Slot {
  bool busy = false;
  bool done = false;
  uint64_t generation = 0;
  uint8_t* reply = nullptr;
  uint32_t* reply_length = nullptr;
  uint32_t* io_status = nullptr;
  uint32_t room = 0;
  HANDLE event = nullptr;  // manual reset: set while the message is done
};

// The most recent message as sent, kept for kblctl_pccc_last until pccc_reset_controls.
struct Last {
  bool valid = false;
  uint8_t command = 0;
  Bytes data;
  uint32_t wait_id = 0;
  uint32_t station = 0;
};

// Slots are indexed directly by wait id, so index 0 is never used; tns grows by one per message
// and wraps at 16 bits.
struct Pccc {
  std::mutex mu;  // everything below; the slots' buffers are written under it
  Slot slots[kMaxWaitId + 1];
  bool connected = false;
  uint16_t tns = 0;
  Last last;
};
Pccc& road() {
  static Pccc p;  // destroyed at unload, after the unload hook stopped every thread
  return p;
}

bool id_valid(uint32_t id) { return id >= 1 && id <= kMaxWaitId; }

// Where a station lies: "address" or "address\Backplane\slot".
std::optional<std::pair<std::string, Bytes>> station_place(uint32_t station) {
  // The station number in decimal names a string value; "A\Backplane\3" gives address "A" with
  // hops {kRouteBackplane, 3}. A slot must be one to three digits no greater than 255, so
  // "A\Backplane\" or "A\Backplane\300" give nullopt, as does an empty address.
  HKEY key = nullptr;
  const std::string sub = std::string(kConfigKey) + "\\" + kStationsKey;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char buf[kMaxPathText + 1] = {};
  DWORD size = sizeof(buf) - 1, type = 0;
  const std::string name = std::to_string(station);
  const LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  // strnlen bounds the text even when the stored value holds no terminator.
  std::string text(buf, strnlen(buf, std::min<size_t>(size, sizeof(buf) - 1)));
  Bytes hops;
  const std::string marker = "\\Backplane\\";
  if (const size_t at = text.find(marker); at != std::string::npos) {
    const std::string slot = text.substr(at + marker.size());
    if (slot.empty() || slot.size() > 3 || slot.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    const int n = std::stoi(slot);
    if (n > 0xFF) return std::nullopt;
    hops = {kRouteBackplane, static_cast<uint8_t>(n)};
    text.resize(at);
  }
  if (text.empty()) return std::nullopt;
  return std::make_pair(text, hops);
}

// The message of a slot is done: its buffers get the reply (when the slot is
// still the message's) and its event is set.
void slot_done(uint32_t id, uint64_t generation, int32_t io, const Bytes* data) {
  // A completion for a slot that was cleared, reused or stopped meanwhile fails the generation
  // check and writes nothing. A reply larger than the room taken at send time becomes
  // kReplyTooLarge with length 0; the event is set only after both outputs are written.
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  Slot& s = p.slots[id];
  if (!s.busy || s.generation != generation || s.done) return;
  uint32_t length = 0;
  // On any failure status the reply buffer is not touched and the length is 0.
  if (data && io == kSuccess) {
    if (data->size() > s.room) {
      io = kReplyTooLarge;
    } else {
      if (!data->empty()) std::memcpy(s.reply, data->data(), data->size());
      length = static_cast<uint32_t>(data->size());
    }
  }
  *s.reply_length = length;
  *s.io_status = static_cast<uint32_t>(io);
  s.done = true;
  SetEvent(s.event);
}

// The I/O status and data of a message from the Execute PCCC road's result.
int32_t pccc_result(int32_t io, const std::optional<CipReply>& reply, Bytes* data) {
  // Other failures pass through; a missing reply or unparsable PCCC reply becomes kRoutingFailure,
  // a CIP general status becomes kIoCipStatus plus that status, matching error_text's range, an
  // extended PCCC status becomes kIoPcccExtended plus it, and another nonzero PCCC status is
  // returned as it is.
  if (io == kTimeOut) return kPcccAppTimeOut;  // the station's application did not answer
  if (io != kSuccess) return io;
  if (!reply) return kRoutingFailure;
  if (reply->general != 0) return kIoCipStatus + reply->general;
  auto p = parse_pccc_reply(reply->data);
  if (!p) return kRoutingFailure;
  if (p->status == pccc::kStsExtended) return kIoPcccExtended + p->extended;
  if (p->status != pccc::kStsOk) return p->status;
  *data = std::move(p->data);
  return kSuccess;
}

}  // namespace

// Creates each slot's manual-reset event once; a slot that already has one keeps it.
void pccc_start() {
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  for (Slot& s : p.slots)
    if (!s.event) s.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// Bumping every generation makes outstanding completions write nothing; with the events gone,
// KBL_PCCC_MSG and KBL_WAIT return kNotInitialised until the next start.
void pccc_stop() {
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  for (Slot& s : p.slots) {
    s.busy = false;
    s.done = false;
    ++s.generation;
    if (s.event) CloseHandle(s.event);
    s.event = nullptr;
  }
  p.connected = false;
}

void pccc_reset_controls() {
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  p.last = Last{};
}

}  // namespace zq::kbl::detail

using namespace zq::kbl;
using namespace zq::kbl::detail;

extern "C" {

// The connected flag is set once; a second connect returns kAlreadyConnected until pccc_stop
// clears it.
KBL_EXPORT int32_t KBL_C_CONNECT(uint32_t, const char*, uint32_t) {
  if (auto r = enter("KBL_C_CONNECT")) return *r;
  if (!initialised()) return kNotInitialised;
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.connected) return kAlreadyConnected;
  p.connected = true;
  return kSuccess;
}

// Nothing is sent: while connected the data length is returned as if all of it went out, otherwise
// 0.
KBL_EXPORT uint32_t KBL_SEND_REPLY(const uint32_t* station, uint8_t, const uint8_t*, uint32_t data_length) {
  if (auto r = enter("KBL_SEND_REPLY")) return static_cast<uint32_t>(*r);
  if (!initialised() || !station) return 0;
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.connected ? data_length : 0;
}

KBL_EXPORT int32_t KBL_TST_WID(uint32_t wait_id) {
  if (auto r = enter("KBL_TST_WID")) return *r;
  if (!id_valid(wait_id)) return kInvalidArgument;
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.slots[wait_id].busy ? kWaitIdBusy : kSuccess;
}

// Frees the id whatever its state; the generation bump means a reply arriving after this returns
// is dropped and never reaches the detached caller buffers.
KBL_EXPORT int32_t KBL_CLR_WID(uint32_t wait_id) {
  if (auto r = enter("KBL_CLR_WID")) return *r;
  if (!id_valid(wait_id)) return kInvalidArgument;
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  Slot& s = p.slots[wait_id];
  s.busy = false;
  s.done = false;
  ++s.generation;
  s.reply = nullptr;
  s.reply_length = nullptr;
  s.io_status = nullptr;
  if (s.event) ResetEvent(s.event);
  return kSuccess;
}

// Arguments are checked before initialisation, then the size and the station. Claiming the slot,
// taking a transaction number and recording the message all happen under one lock, the request is
// sent outside it, and the reply later arrives through the callback.
KBL_EXPORT int32_t KBL_PCCC_MSG(const uint32_t* station, uint8_t command, const uint8_t* data, uint32_t data_length,
                                uint8_t* reply, uint32_t* reply_length, uint32_t* io_status, uint32_t timeout_ms,
                                uint32_t wait_id) {
  if (auto r = enter("KBL_PCCC_MSG")) return *r;
  if (!station || (data_length && !data) || !reply || !reply_length || !io_status || !id_valid(wait_id)) {
    return kInvalidArgument;
  }
  if (!initialised()) return kNotInitialised;
  // 64 bytes below the transport maximum are kept back for the Execute PCCC header and path.
  if (data_length > zq::enip::kMaxData - 64) return kRequestTooLarge;
  const uint32_t number = station[kStationWordNumber];
  auto place = station_place(number);
  if (!place) return kNoStation;

  Pccc& p = road();
  uint64_t generation = 0;
  uint16_t tns = 0;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    Slot& s = p.slots[wait_id];
    if (s.busy) return kWaitIdBusy;
    if (!s.event) return kNotInitialised;
    s.busy = true;
    s.done = false;
    // The callback carries this generation, so only this message's reply can fill the slot.
    generation = ++s.generation;
    s.reply = reply;
    s.reply_length = reply_length;
    s.io_status = io_status;
    // The room is read from *reply_length now; the same word later receives the reply length.
    s.room = *reply_length;
    ResetEvent(s.event);
    tns = ++p.tns;
    p.last.valid = true;
    p.last.command = command;
    p.last.data.assign(data, data + data_length);
    p.last.wait_id = wait_id;
    p.last.station = number;
  }
  // Execute PCCC: requester id, then the PCCC command.
  Bytes request;
  zq::bytes::Writer w(&request);
  w.write<uint8_t>(cip::kExecutePccc);
  w.write<uint8_t>(sizeof(kPcccObjectPath) / 2);
  w.write_bytes(kPcccObjectPath, sizeof(kPcccObjectPath));
  w.write<uint8_t>(pccc::kRequesterIdMin);
  w.write<uint16_t>(kRequesterVendor);
  w.write<uint32_t>(kRequesterSerial);
  w.write<uint8_t>(command);
  w.write<uint8_t>(pccc::kStsOk);
  w.write<uint16_t>(tns);
  if (data_length) w.write_bytes(data, data_length);

  // A timeout of 0 means kDefaultTimeoutMs (30 seconds), not an immediate timeout.
  const uint32_t t = timeout_ms ? timeout_ms : kDefaultTimeoutMs;
  const int32_t rc = asa_send_unconnected(place->first, place->second, request, t,
                                          [wait_id, generation](int32_t io, std::optional<CipReply> cip_reply) {
                                            Bytes out;
                                            const int32_t status = pccc_result(io, cip_reply, &out);
                                            slot_done(wait_id, generation, status, &out);
                                          });
  if (rc != kSuccess) {
    // Nothing went out: the wait id is free again.
    std::lock_guard<std::mutex> lock(p.mu);
    Slot& s = p.slots[wait_id];
    // The slot is freed only if it still belongs to this message; if it was cleared meanwhile it
    // is left alone.
    if (s.generation == generation) {
      s.busy = false;
      ++s.generation;
    }
    return rc;
  }
  return kSuccess;
}

// The two mask words form one 64-bit set in which bit n stands for wait id n, so mask[0] = 0x6
// asks for ids 1 and 2. Because the events are manual reset, a done id keeps waking the wait until
// it is cleared or reused.
KBL_EXPORT int32_t KBL_WAIT(const uint32_t* mask, uint32_t* done, uint32_t* busy, uint32_t timeout_ms) {
  if (auto r = enter("KBL_WAIT")) return *r;
  if (!mask) return kInvalidArgument;
  const uint64_t bits = static_cast<uint64_t>(mask[0]) | (static_cast<uint64_t>(mask[1]) << 32);
  // (2 << kMaxWaitId) - 2 sets bits 1 to kMaxWaitId (for a maximum of 3: 16 - 2 = 14), so bit 0,
  // higher bits or an empty mask are rejected.
  if (bits == 0 || (bits & ~((2ull << kMaxWaitId) - 2)) != 0) return kInvalidArgument;
  if (!initialised()) return kNotInitialised;
  Pccc& p = road();
  std::vector<HANDLE> events;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    for (uint32_t id = 1; id <= kMaxWaitId; ++id)
      if ((bits >> id) & 1) {
        if (!p.slots[id].event) return kNotInitialised;
        events.push_back(p.slots[id].event);
      }
  }
  const DWORD w = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, timeout_ms);
  if (w == WAIT_TIMEOUT) return kTimeOut;
  // Any result beyond the signalled range, such as an event closed by pccc_stop, is reported as
  // kCancelled.
  if (w >= WAIT_OBJECT_0 + events.size()) return kCancelled;  // the road stopped meanwhile
  uint64_t done_bits = 0, busy_bits = 0;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    for (uint32_t id = 1; id <= kMaxWaitId; ++id) {
      if (!((bits >> id) & 1)) continue;
      // Both sets are taken from the slots after waking, not just from the event that woke the
      // wait; ids cleared meanwhile appear in neither.
      if (p.slots[id].busy && p.slots[id].done) done_bits |= 1ull << id;
      if (p.slots[id].busy && !p.slots[id].done) busy_bits |= 1ull << id;
    }
  }
  if (done) {
    done[0] = static_cast<uint32_t>(done_bits);
    done[1] = static_cast<uint32_t>(done_bits >> 32);
  }
  if (busy) {
    busy[0] = static_cast<uint32_t>(busy_bits);
    busy[1] = static_cast<uint32_t>(busy_bits >> 32);
  }
  return kSuccess;
}

// Returns 0 until a message has been recorded; the data copy is cut to room while length reports
// the full size, so a caller can see that it was cut.
KBL_EXPORT int32_t kblctl_pccc_last(uint8_t* command, uint8_t* data, uint32_t room, uint32_t* length, uint32_t* wait_id,
                                    uint32_t* station) {
  Pccc& p = road();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.last.valid) return 0;
  if (command) *command = p.last.command;
  if (data) std::memcpy(data, p.last.data.data(), std::min<size_t>(room, p.last.data.size()));
  if (length) *length = static_cast<uint32_t>(p.last.data.size());
  if (wait_id) *wait_id = p.last.wait_id;
  if (station) *station = p.last.station;
  return 1;
}

}  // extern "C"
