// A small EtherNet/IP client over a raw loopback socket, for the simulated
// device's tests and benchmark: frames are built and read with the byte
// layer, and every read is bounded by a real-time limit so a missing reply
// fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace enipc {

namespace enip = zq::enip;
namespace cip = zq::cip;
using Bytes = std::vector<uint8_t>;
using Context = std::array<uint8_t, 8>;

struct Frame {
  uint16_t command = 0;
  uint32_t session = 0;
  uint32_t status = 0;
  Context context{};
  uint32_t options = 0;
  Bytes data;
};

// Builds the 24-byte header (2+2+4+4+8+4 bytes) followed by the body, with the options field
// always zero. By default the length field is data.size(), but `length` can override it, so a
// header can claim 10 bytes while carrying only 4.
inline Bytes encode_frame(uint16_t command, uint32_t session, std::span<const uint8_t> data,
                          const Context& context = {}, uint32_t status = 0,
                          std::optional<uint16_t> length = std::nullopt) {
  Bytes out;
  zq::bytes::Writer w(&out);
  w.write<uint16_t>(command);
  w.write<uint16_t>(length ? *length : static_cast<uint16_t>(data.size()));
  w.write<uint32_t>(session);
  w.write<uint32_t>(status);
  w.write_bytes(context.data(), context.size());
  w.write<uint32_t>(0);
  w.write_bytes(data.data(), data.size());
  return out;
}

// Reads one frame from the front of `b` (nothing when it is not all there).
inline std::optional<Frame> decode_frame(std::span<const uint8_t> b, size_t* used = nullptr) {
  // Each read walks the buffer in header order; when `b` is shorter than the header plus the
  // claimed body, the reader's ok() turns false and no frame is returned.
  zq::bytes::Reader r(b);
  Frame f;
  f.command = r.read<uint16_t>();
  const uint16_t length = r.read<uint16_t>();
  f.session = r.read<uint32_t>();
  f.status = r.read<uint32_t>();
  r.read_bytes(f.context.data(), f.context.size());
  f.options = r.read<uint32_t>();
  // Asking for the whole body here means a partly received frame decodes to nothing, and receive()
  // then waits for more bytes.
  auto data = r.take(length);
  if (!r.ok()) return std::nullopt;
  f.data.assign(data.begin(), data.end());
  // `used` is 24 plus the body length, so the caller can drop exactly this frame and keep any
  // bytes of the next one.
  if (used) *used = r.position();
  return f;
}

// Message router request: service, path (words), data.
inline Bytes cip_request(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data = {}) {
  // Sized once and filled (g++ 12 at -O3 warns falsely on inserts here).
  Bytes out(2 + path.size() + data.size());
  // The second byte counts the path in 16-bit words, so the path must have an even length.
  // path_of(2, 1) gives 4 bytes, so 2 is stored here, followed by those 4 bytes and then the data.
  out[0] = service;
  out[1] = static_cast<uint8_t>(path.size() / 2);
  std::copy(path.begin(), path.end(), out.begin() + 2);
  std::copy(data.begin(), data.end(), out.begin() + 2 + static_cast<std::ptrdiff_t>(path.size()));
  return out;
}
inline Bytes path_of(uint8_t cls, uint8_t instance, std::optional<uint8_t> attribute = std::nullopt) {
  // Class and instance segments with 8-bit values, plus an attribute segment when one is given: 4
  // or 6 bytes, always even.
  Bytes p{0x20, cls, 0x24, instance};
  if (attribute) p.insert(p.end(), {0x30, *attribute});
  return p;
}

// A symbolic path: the tag's name, an element index, a member's name.
inline Bytes tag_path(const std::string& name, std::optional<uint32_t> index = std::nullopt,
                      const std::string& member = {}) {
  Bytes p;
  // Each name becomes the segment byte, its length, and its characters. A pad byte follows an odd
  // length, so "abc" takes 6 bytes and the path stays word aligned.
  auto symbol = [&p](const std::string& s) {
    p.push_back(cip::kSegSymbolic);
    p.push_back(static_cast<uint8_t>(s.size()));
    p.insert(p.end(), s.begin(), s.end());
    if (s.size() % 2) p.push_back(0);
  };
  symbol(name);
  // Chooses the smallest element segment that holds the index. Index 300 (0x12C) becomes
  // kSegElement16, 0, 0x2C, 0x01, with a zero pad byte and the low byte first. Indexes above
  // 0xFFFF take six bytes.
  if (index) {
    if (*index <= 0xFF) {
      p.insert(p.end(), {cip::kSegElement8, static_cast<uint8_t>(*index)});
    } else if (*index <= 0xFFFF) {
      p.insert(p.end(), {cip::kSegElement16, 0, static_cast<uint8_t>(*index), static_cast<uint8_t>(*index >> 8)});
    } else {
      p.insert(p.end(), {cip::kSegElement32, 0});
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(*index >> (8 * i)));
    }
  }
  // The member segment comes after the index, so name, index and member are encoded in that order.
  if (!member.empty()) symbol(member);
  return p;
}
inline Bytes read_tag_request(std::span<const uint8_t> path, uint16_t count = 1) {
  Bytes d;
  // The request data is only the 16-bit element count.
  zq::bytes::Writer(&d).write<uint16_t>(count);
  return cip_request(cip::kReadTag, path, d);
}
inline Bytes read_fragment_request(std::span<const uint8_t> path, uint16_t count, uint32_t offset) {
  Bytes d;
  zq::bytes::Writer w(&d);
  w.write<uint16_t>(count);
  w.write<uint32_t>(offset);
  return cip_request(cip::kReadTagFragmented, path, d);
}
// Write Tag (or Write Tag Fragmented with an offset): type is the code, and
// for a structure the handle after it.
inline Bytes write_tag_request(std::span<const uint8_t> path, uint16_t type, std::optional<uint16_t> handle,
                               uint16_t count, std::span<const uint8_t> values,
                               std::optional<uint32_t> offset = std::nullopt) {
  // The data is the type, then the handle when given, the count, the offset when given, and the
  // raw values. Giving an offset is also what selects the fragmented service.
  Bytes d;
  zq::bytes::Writer w(&d);
  w.write<uint16_t>(type);
  if (handle) w.write<uint16_t>(*handle);
  w.write<uint16_t>(count);
  if (offset) w.write<uint32_t>(*offset);
  w.write_bytes(values.data(), values.size());
  return cip_request(offset ? cip::kWriteTagFragmented : cip::kWriteTag, path, d);
}
// A multiple service packet to the message router carrying `requests`.
inline Bytes multiple_request(const std::vector<Bytes>& requests) {
  Bytes d;
  zq::bytes::Writer w(&d);
  w.write<uint16_t>(static_cast<uint16_t>(requests.size()));
  // Offsets are measured from the start of the count field. The first one lies just past the count
  // and the offset table. With two requests of 6 and 8 bytes, the offsets are 6 and 12.
  size_t offset = 2 + 2 * requests.size();
  for (const auto& r : requests) {
    w.write<uint16_t>(static_cast<uint16_t>(offset));
    offset += r.size();
  }
  for (const auto& r : requests) w.write_bytes(r.data(), r.size());
  return cip_request(cip::kMultipleServicePacket, Bytes{0x20, 0x02, 0x24, 0x01}, d);
}

// One decoded reply: the service byte, the general status, any extended status words, and whatever
// bytes follow them.
struct CipAnswer {
  uint8_t service = 0;
  uint8_t status = 0;
  std::vector<uint16_t> extended;
  Bytes data;
};
inline std::optional<CipAnswer> decode_cip(std::span<const uint8_t> b) {
  zq::bytes::Reader r(b);
  CipAnswer a;
  a.service = r.read<uint8_t>();
  // The byte between service and status is skipped unread.
  r.skip(1);
  a.status = r.read<uint8_t>();
  const uint8_t n = r.read<uint8_t>();
  // `n` extended words are read. If the buffer ends first, ok() fails and the whole answer is
  // rejected.
  for (uint8_t i = 0; i < n; ++i) a.extended.push_back(r.read<uint16_t>());
  if (!r.ok()) return std::nullopt;
  // Everything after the status words is the reply data, which may be empty.
  auto rest = r.rest();
  a.data.assign(rest.begin(), rest.end());
  return a;
}

// The embedded replies of a multiple service packet's reply data.
inline std::optional<std::vector<CipAnswer>> decode_multiple(std::span<const uint8_t> data) {
  const uint16_t count = zq::bytes::get<uint16_t>(data, 0);
  // The offset table must fit before any offset in it is read.
  if (data.size() < 2 + 2 * size_t{count}) return std::nullopt;
  std::vector<CipAnswer> out;
  for (size_t i = 0; i < count; ++i) {
    const size_t start = zq::bytes::get<uint16_t>(data, 2 + 2 * i);
    // Each reply runs from its own offset to the next reply's offset, and the last runs to the
    // end. For count 2, offsets 6 and 10 in 14 bytes give [6,10) and [10,14).
    const size_t end = i + 1 < count ? zq::bytes::get<uint16_t>(data, 2 + 2 * (i + 1)) : data.size();
    if (start > end || end > data.size()) return std::nullopt;
    // A single malformed embedded reply rejects the whole packet.
    auto a = decode_cip(data.subspan(start, end - start));
    if (!a) return std::nullopt;
    out.push_back(*a);
  }
  return out;
}

// SendRRData / SendUnitData data with two items.
inline Bytes message_items(uint16_t address_type, std::span<const uint8_t> address, uint16_t data_type,
                           std::span<const uint8_t> data) {
  Bytes out;
  zq::bytes::Writer w(&out);
  // Two zero fields (4 and 2 bytes) come before the item count. The count is fixed at 2: one
  // address item and one data item, each written as type, 16-bit length, then bytes.
  w.write<uint32_t>(0);
  w.write<uint16_t>(0);
  w.write<uint16_t>(2);
  w.write<uint16_t>(address_type);
  w.write<uint16_t>(static_cast<uint16_t>(address.size()));
  w.write_bytes(address.data(), address.size());
  w.write<uint16_t>(data_type);
  w.write<uint16_t>(static_cast<uint16_t>(data.size()));
  w.write_bytes(data.data(), data.size());
  return out;
}
// The data item of a SendRRData / SendUnitData reply, and its address item.
inline std::optional<std::pair<Bytes, Bytes>> reply_items(std::span<const uint8_t> b) {
  zq::bytes::Reader r(b);
  // Skips the same 6 leading bytes that message_items writes, and accepts only an item count of
  // exactly 2.
  r.skip(6);
  if (r.read<uint16_t>() != 2) return std::nullopt;
  // Item type codes are skipped, not checked. The pair comes back as (address, data).
  r.skip(2);
  auto address = r.take(r.read<uint16_t>());
  r.skip(2);
  auto data = r.take(r.read<uint16_t>());
  if (!r.ok()) return std::nullopt;
  return std::make_pair(Bytes(address.begin(), address.end()), Bytes(data.begin(), data.end()));
}

// Shared by forward_open_request and forward_close_request, so the close carries the same serial,
// vendor, originator serial and path as the open.
struct OpenParams {
  bool large = false;
  uint32_t size = 500;
  uint32_t rpi_us = 100000;
  uint8_t multiplier = 0;
  uint32_t t_o_id = 0x55AA0001;
  uint16_t serial = 0x1234;
  uint16_t vendor = 0x0BAD;
  uint32_t originator_serial = 0xC0DE0001;
  uint8_t transport = 0xA3;
  Bytes path{0x20, 0x02, 0x24, 0x01};
};
inline Bytes forward_open_request(const OpenParams& p) {
  Bytes d;
  zq::bytes::Writer w(&d);
  w.write<uint8_t>(0x0A);
  w.write<uint8_t>(0x0E);
  w.write<uint32_t>(0);
  w.write<uint32_t>(p.t_o_id);
  w.write<uint16_t>(p.serial);
  w.write<uint16_t>(p.vendor);
  w.write<uint32_t>(p.originator_serial);
  w.write<uint8_t>(p.multiplier);
  w.write_zeros(3);
  // Both directions get the same rpi and size. In the small form only the low 9 bits of size
  // survive: 500 (0x1F4) fits, but 600 would become 88. The large form writes a 32-bit field
  // instead.
  for (int dir = 0; dir < 2; ++dir) {
    w.write<uint32_t>(p.rpi_us);
    if (p.large)
      w.write<uint32_t>(0x42000000u | p.size);
    else
      w.write<uint16_t>(static_cast<uint16_t>(0x4200 | (p.size & 0x1FF)));
  }
  w.write<uint8_t>(p.transport);
  // The connection path is counted in words, so `path` must have an even length.
  w.write<uint8_t>(static_cast<uint8_t>(p.path.size() / 2));
  w.write_bytes(p.path.data(), p.path.size());
  // The large flag selects both the service and the field width used above.
  return cip_request(p.large ? cip::kLargeForwardOpen : cip::kForwardOpen, Bytes{0x20, 0x06, 0x24, 0x01}, d);
}
inline Bytes forward_close_request(const OpenParams& p) {
  Bytes d;
  zq::bytes::Writer w(&d);
  w.write<uint8_t>(0x0A);
  w.write<uint8_t>(0x0E);
  w.write<uint16_t>(p.serial);
  w.write<uint16_t>(p.vendor);
  w.write<uint32_t>(p.originator_serial);
  // The close writes the path's word count, then a zero byte, then the path itself.
  w.write<uint8_t>(static_cast<uint8_t>(p.path.size() / 2));
  w.write<uint8_t>(0);
  w.write_bytes(p.path.data(), p.path.size());
  return cip_request(cip::kForwardClose, Bytes{0x20, 0x06, 0x24, 0x01}, d);
}
// Unconnected send of `message` through port `port`, link `link`.
inline Bytes unconnected_send_request(std::span<const uint8_t> message, uint8_t port, uint8_t link) {
  Bytes d;
  zq::bytes::Writer w(&d);
  w.write<uint8_t>(0x0A);
  w.write<uint8_t>(0x0E);
  // The embedded message's length counts only its real bytes. An odd-sized message gets one pad
  // byte after it, which is not counted.
  w.write<uint16_t>(static_cast<uint16_t>(message.size()));
  w.write_bytes(message.data(), message.size());
  if (message.size() % 2) w.write<uint8_t>(0);
  // The route is a one-word size, a zero byte, then the port and link.
  w.write<uint8_t>(1);
  w.write<uint8_t>(0);
  w.write<uint8_t>(port);
  w.write<uint8_t>(link);
  return cip_request(cip::kUnconnectedSend, Bytes{0x20, 0x06, 0x24, 0x01}, d);
}

// Owns one loopback TCP socket. `in_` holds bytes that arrived past the last returned frame.
// `session_` is set by register_session() and is stamped on every later request. The expected
// order is: construct, check connected(), register, then send unconnected or connected messages.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the connection fails, fd_ becomes -1 and connected() reports false.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    const int one = 1;
    // TCP_NODELAY makes small request frames go out at once instead of being held back to be
    // combined.
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send_bytes(std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      // The loop continues after partial sends. MSG_NOSIGNAL makes a closed peer show up as a
      // failed send rather than a SIGPIPE.
      const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next frame, or nothing when the peer closed or nothing came within real_ms.
  std::optional<Frame> receive(int real_ms = 10000) {
    for (;;) {
      size_t used = 0;
      // Frames already in the buffer are returned first, without waiting, so two frames that
      // arrived together come back one per call.
      if (auto f = decode_frame(in_, &used)) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
        return f;
      }
      // Each wait gets the full real_ms again, so a reply arriving in small pieces can take longer
      // than real_ms overall.
      if (!wait_readable(real_ms)) return std::nullopt;
      uint8_t buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.insert(in_.end(), buf, buf + n);
    }
  }
  // True when the peer closed the connection (within real_ms).
  bool closed_by_peer(int real_ms = 10000) {
    // Incoming data is read and thrown away; each read restarts the wait. End of stream or a read
    // error means closed, and a full real_ms of silence means still open.
    while (wait_readable(real_ms)) {
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  std::optional<Frame> request(uint16_t command, std::span<const uint8_t> data, const Context& context = {}) {
    // Before registration, session_ is 0 and goes out as such. The reply wait uses receive()'s
    // default limit.
    if (!send_bytes(encode_frame(command, session_, data, context))) return std::nullopt;
    return receive();
  }
  uint32_t register_session(const Context& context = {}) {
    const uint8_t body[4] = {1, 0, 0, 0};
    auto f = request(enip::kRegisterSession, body, context);
    // The session is kept only when the reply status is zero. Otherwise 0 is returned and session_
    // is left unchanged.
    if (f && f->status == 0) session_ = f->session;
    return f && f->status == 0 ? f->session : 0;
  }
  uint32_t session() const { return session_; }

  // A message router request sent unconnected; its reply.
  std::optional<CipAnswer> unconnected(std::span<const uint8_t> request) {
    // The request is sent with a null address item with no bytes and an unconnected data item.
    auto f =
        request_raw(enip::kSendRRData, message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, request));
    if (!f || f->status != 0) return std::nullopt;
    auto items = reply_items(f->data);
    if (!items) return std::nullopt;
    return decode_cip(items->second);
  }
  // A message router request on connection `id` with sequence count `seq`:
  // the reply's connection id, sequence count and answer.
  struct Connected {
    uint32_t id = 0;
    uint16_t sequence = 0;
    CipAnswer answer;
  };
  std::optional<Connected> connected(uint32_t id, uint16_t seq, std::span<const uint8_t> request,
                                     uint32_t* status = nullptr) {
    // The address item carries the 4-byte connection id. The data item is the 2-byte sequence
    // count followed by the request.
    Bytes address(4), data(2);
    zq::bytes::store<uint32_t>(address, 0, id);
    zq::bytes::store<uint16_t>(data, 0, seq);
    data.insert(data.end(), request.begin(), request.end());
    auto f = request_raw(enip::kSendUnitData,
                         message_items(enip::kItemConnectedAddress, address, enip::kItemConnectedData, data));
    // When no frame came back at all, `status` is set to 0xFFFFFFFF.
    if (status) *status = f ? f->status : 0xFFFFFFFF;
    if (!f || f->status != 0) return std::nullopt;
    auto items = reply_items(f->data);
    // The reply must carry a 4-byte connection id and at least the 2-byte sequence count before
    // any answer.
    if (!items || items->first.size() != 4 || items->second.size() < 2) return std::nullopt;
    Connected c;
    c.id = zq::bytes::get<uint32_t>(items->first, 0);
    c.sequence = zq::bytes::get<uint16_t>(items->second, 0);
    auto a = decode_cip(std::span<const uint8_t>(items->second).subspan(2));
    if (!a) return std::nullopt;
    c.answer = *a;
    return c;
  }
  std::optional<Frame> request_raw(uint16_t command, std::span<const uint8_t> data) { return request(command, data); }

 private:
  // A poll result above zero means data or a hangup is ready. A timeout or a poll error returns
  // false.
  bool wait_readable(int real_ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, real_ms) > 0;
  }

  int fd_ = -1;
  uint32_t session_ = 0;
  // Bytes received past the last decoded frame, held for the next receive().
  Bytes in_;
};

}  // namespace enipc
