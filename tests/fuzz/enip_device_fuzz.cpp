// The simulated EtherNet/IP device's frame processing without sockets: a
// stream of encapsulation frames (sessions, list commands, unconnected and
// connected messaging down to the CIP routers and connection managers) fed
// to a fresh device the way its server feeds a TCP connection, in pieces.
//
// Checks: a call never consumes more than it was given, every reply is one
// whole encapsulation frame (its length field matches its data), and the
// replies do not depend on how the stream was cut (the same stream handed
// over at once gives the same bytes). The platform clock stands still, so
// that tag values (signals of the controller's time) are the same in both.
//
// Input: a seed for the cut points, then the stream.
#include <cstring>
#include <memory>
#include <vector>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"
#include "simulator/cip_controller.h"
#include "simulator/enip_server.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace enip = zq::enip;
using Bytes = std::vector<uint8_t>;

void check_reply(const Bytes& frame) {
  ZQFUZZ_CHECK(frame.size() >= enip::kHeaderSize);
  ZQFUZZ_CHECK(frame.size() - enip::kHeaderSize <= enip::kMaxData);
  ZQFUZZ_CHECK(zq::bytes::get<uint16_t>(frame, enip::kOffLength) == frame.size() - enip::kHeaderSize);
}

// Slot 0's controller answers the controller service set too (files,
// regions, change log, tag mapping, instance lists, reset and power cycle).
std::unique_ptr<zq::sim::ControllerServices> controller_of(zq::sim::EnipDevice& device) {
  auto c = std::make_unique<zq::sim::ControllerServices>(zq::sim::default_controller_services(),
                                                         [&device] { device.drop_connections(); });
  c->files()->put_file("\\seed.txt", Bytes(300, 's'));
  c->install(*device.slot(0));
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool frozen = [] {
    zq::clock_set_manual();
    return true;
  }();
  (void)frozen;
  zqfuzz::Input in(data, size);
  uint32_t cuts = in.u32();
  const std::span<const uint8_t> stream = in.rest();

  // In pieces, as the server receives them: the bytes not yet consumed
  // stay in front of the next piece.
  Bytes pieced;
  bool closed = false;
  {
    zq::sim::EnipDevice device;
    const auto services = controller_of(device);
    const uint64_t client = device.open_client();
    Bytes pending;
    size_t at = 0;
    while (at < stream.size() && !closed) {
      const size_t piece = std::min<size_t>(stream.size() - at, 1 + (cuts & 0x3F));
      cuts = (cuts >> 6) | (cuts << 26);
      pending.insert(pending.end(), stream.begin() + at, stream.begin() + at + piece);
      at += piece;
      // A heap copy of exactly the bytes held, so a read past them is seen.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[pending.size()]);
      std::memcpy(exact.get(), pending.data(), pending.size());
      const auto r = device.process(client, std::span<const uint8_t>(exact.get(), pending.size()));
      ZQFUZZ_CHECK(r.consumed <= pending.size());
      for (const auto& out : r.replies) {
        check_reply(out.bytes);
        ZQFUZZ_CHECK(out.due_tick == 0);
        pieced.insert(pieced.end(), out.bytes.begin(), out.bytes.end());
      }
      pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(r.consumed));
      closed = r.close;
    }
    device.close_client(client);
    ZQFUZZ_CHECK(device.session_count() == 0 && device.connection_count() == 0);
  }

  // At once, on a fresh device.
  zq::sim::EnipDevice device;
  const auto services = controller_of(device);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[stream.empty() ? 1 : stream.size()]);
  if (!stream.empty()) std::memcpy(exact.get(), stream.data(), stream.size());
  const Bytes whole = device.process_all(exact.get(), stream.size());
  ZQFUZZ_CHECK(whole == pieced);
  ZQFUZZ_CHECK(device.session_count() == 0 && device.connection_count() == 0);
  return 0;
}
