/*
 * Answers soft-controller transport requests with a simulated device's message router.
 * SoftController::answer checks the PCCC header and command. For a connected request it checks the
 * connection id against the ids taken from its own successful forward open replies. It then passes
 * the CIP part to the front router under one client opened for the object's lifetime and wraps the
 * CIP reply in a reply header. serve_soft_controller initialises one transport form, loops
 * receive, answer, send until stop is set, then shuts that form down. The mutex guards only the
 * connection id set.
 */
#include "simulator/softcontroller.h"

#include <cstring>
#include <string>

#include "comm/core/claparams.h"
#include "comm/messaging/softctl.h"
#include "formats/bytes.h"
#include "formats/softctl_layout.h"

namespace zq::sim {

namespace {

namespace sm = zq::softctl::msg;

constexpr uint8_t kForwardOpen = 0x54;
constexpr uint8_t kCipReplyBit = 0x80;
constexpr size_t kCipMinimum = 2;  // service, path size
// The CIP reply the soft controller's transport carries.
constexpr size_t kReplyLimit = 510;
// Capacity of the receive buffer; each receive is told this length and writes the request's length
// back.
constexpr uint32_t kRequestBuffer = 4096;
// Timeout of each shared-form receive, which bounds how long a set stop goes unnoticed.
constexpr uint32_t kPollMs = 100;

// The reply header to a request: command with the reply bit, the given status and the request's
// two transaction-number bytes, so the client can match reply to request; every other header byte
// stays zero. The caller must ensure the message holds a full header.
std::vector<uint8_t> header_of(std::span<const uint8_t> message, uint8_t status) {
  std::vector<uint8_t> out(sm::kHeaderEnd, 0);
  out[sm::kOffCommand] = static_cast<uint8_t>(message[sm::kOffCommand] | sm::kReplyBit);
  out[sm::kOffStatus] = status;
  out[sm::kOffTns] = message[sm::kOffTns];
  out[sm::kOffTns + 1] = message[sm::kOffTns + 1];
  return out;
}

// Two lowercase hex digits per byte, high nibble first, for the trace line; no bytes gives an
// empty string.
std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace

IdentityInfo soft_controller_identity() {
  IdentityInfo id;
  id.product_code = 0x5C;
  id.serial = 0x50F7C0DE;
  id.product_name = "ZQ Soft Controller";
  return id;
}

// The device is configured with the soft controller identity only, every other setting left at its
// default; one client is opened here and closed in the destructor, and every request runs under
// it.
SoftController::SoftController()
    : device_([] {
        EnipDeviceConfig config;
        config.identity = soft_controller_identity();
        return config;
      }()) {
  client_ = device_.open_client();
}

SoftController::~SoftController() { device_.close_client(client_); }

std::vector<uint8_t> SoftController::answer(std::span<const uint8_t> message) {
  if (message.size() < sm::kHeaderEnd) {
    // Too short for a PCCC header: answered with what header there is.
    std::vector<uint8_t> out(sm::kHeaderEnd, 0);
    std::memcpy(out.data(), message.data(), message.size());
    out[sm::kOffCommand] |= sm::kReplyBit;
    out[sm::kOffStatus] = kSoftStatusIllegal;
    return out;
  }
  // The fragment word is already taken out: the body follows the header.
  const uint8_t command = sm::command(message);
  const bool connected = command == sm::kCommandConnected;
  size_t cipAt = sm::kBody;
  // A connected request carries the connection id and the sequence count ahead of the CIP request.
  if (connected) cipAt += sm::kConnectedWords;
  // The CIP part must hold at least a service byte and a path size byte.
  if ((!connected && command != sm::kCommandUnconnected) || message.size() < cipAt + kCipMinimum)
    return header_of(message, kSoftStatusIllegal);
  if (connected) {
    // The id must be one recorded from an earlier forward open reply; any other id is answered as
    // illegal without reaching the router.
    const uint16_t id = zq::bytes::get<uint16_t>(message, sm::kBody + sm::kOffConnectionId);
    std::lock_guard g(mutex_);
    if (!connections_.count(id)) return header_of(message, kSoftStatusIllegal);
  }
  const std::span<const uint8_t> cip = message.subspan(cipAt);
  CipContext context;
  context.client = client_;
  context.reply_limit = kReplyLimit;
  // reply_limit bounds the CIP reply the router builds to what the transport carries.
  std::vector<uint8_t> reply = device_.front()->handle(cip, context);
  // Connections this front end gave out (the O->T id's low word names them).
  if (reply.size() >= 8 && reply[2] == 0) {
    std::lock_guard g(mutex_);
    // Only a forward open reply with general status 0 adds an id; the size check guarantees the id
    // bytes at offsets 4 and 5 exist. A repeated id is kept once, and nothing in this file removes
    // one.
    if (reply[0] == (kForwardOpen | kCipReplyBit)) {
      connections_.insert(zq::bytes::get<uint16_t>(reply, 4));
    }
  }
  // The PCCC status is 0 whenever the router answered, even when the CIP reply carries an error; a
  // connected reply repeats the id and sequence bytes unchanged.
  std::vector<uint8_t> out = header_of(message, 0);
  if (connected) out.insert(out.end(), message.begin() + sm::kBody, message.begin() + cipAt);
  out.insert(out.end(), reply.begin(), reply.end());
  return out;
}

int serve_soft_controller(SoftForm form, SoftController& controller, const std::atomic<bool>& stop, FILE* out,
                          bool trace) {
  as_SetProtocol(nullptr, "PCCC");
  as_SetPushWheel(nullptr, form == SoftForm::pipe ? "9" : "0");
  std::vector<uint8_t> buffer(kRequestBuffer);
  if (form == SoftForm::pipe) {
    // On a failed initialisation the form's exit call still runs before returning 1.
    if (IntrfPipeInit() != 0) {
      IntrfPipeExit();
      return 1;
    }
  } else {
    if (IntrfSimInit() != 0 || IntrfSimServe() != 0) {
      IntrfSimExit();
      return 1;
    }
  }
  // Printed only after the transport serves, so a waiting process knows requests will be answered.
  std::fprintf(out, "ready\n");
  std::fflush(out);
  while (!stop.load()) {
    // Reset each time, since the previous receive replaced it with that request's length.
    uint32_t length = static_cast<uint32_t>(buffer.size());
    int32_t rc = form == SoftForm::pipe ? ReceiveClientCommandPipe(buffer.data(), &length)
                                        : ReceiveCommand(buffer.data(), &length, kPollMs);
    // A shared-form timeout only loops back to check stop again.
    if (form == SoftForm::shared && rc == static_cast<int32_t>(WAIT_TIMEOUT)) continue;
    // In the pipe form, any result other than success, timeout or an over-long request ends
    // serving.
    if (form == SoftForm::pipe && rc != 0 && rc != static_cast<int32_t>(kSoftTimeOut) &&
        rc != static_cast<int32_t>(kSoftRequestTooLong))
      break;
    // Any remaining non-zero result skips the request and sends no reply.
    if (rc != 0) continue;
    const std::span<const uint8_t> request(buffer.data(), length);
    if (trace) {
      std::fprintf(out, "rx %s\n", hex(request).c_str());
      std::fflush(out);
    }
    const std::vector<uint8_t> reply = controller.answer(request);
    if (form == SoftForm::pipe) {
      SendClientReplyPipe(reply.data(), static_cast<uint32_t>(reply.size()));
    } else {
      SendClientReply(reply.data(), static_cast<uint32_t>(reply.size()));
    }
  }
  if (form == SoftForm::pipe) {
    IntrfPipeExit();
  } else {
    IntrfSimExit();
  }
  return 0;
}

}  // namespace zq::sim
