// The bytes of the soft-controller transport: the messages it carries (on
// the named pipe "softAC" and in the shared block "AsaSimMapFile") and the
// shared block itself. Both sides of the transport read and write them
// through this statement; integers are little-endian.
//
// Message (one per write on the pipe, at most 1024 bytes; in a buffer of the
// shared block, at most 2044 bytes):
//    0  4  prefix, 0 (ignored by the receiver)
//    4  1  command: 0x0A connected, 0x0B unconnected; a reply has bit 0x40
//          (0x4A, 0x4B)
//    5  1  status (0 in a request; a reply's non-zero status is its error)
//    6  2  transaction number; a reply carries the one of its request
//    8  2  fragment word, 0 (commands 0x0A, 0x0B, 0x4A, 0x4B of
//          fragment-word frames)
//   10     connected (0x0A, 0x4A): u16 connection id (the low word of the
//          connection's id), u16 sequence count, then the CIP request or
//          reply; unconnected (0x0B, 0x4B): the CIP request (or its
//          Unconnected Send wrapper) or the CIP reply
// With fragment-word frames the serving side takes the fragment word out of
// a request of at least 10 bytes before it hands the request on, and puts
// two zero bytes back behind byte 7 of its reply: what the soft controller
// itself sees starts its connected words or CIP part at byte 8.
//
// Shared block (4096 bytes):
//      0     2  RxLength: u16 length of the reply in RxBuffer (written by the
//               server)
//      2     2  served mark: kServedMark while a soft controller built on
//               this library serves the block, kProbeMark while a client
//               that created the block probes it; 0 otherwise
//      4     2  TxLength: u16 length of the request in TxBuffer (written by
//               the client)
//      6     2  not used
//      8  2044  RxBuffer: the reply, server to client
//   2052  2044  TxBuffer: the request, client to server
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/bytes.h"

namespace zq::softctl {

// ---------------------------------------------------------------------------
// Messages.
namespace msg {
constexpr size_t kPrefix = 4;
constexpr size_t kOffCommand = 4;       // u8
constexpr size_t kOffStatus = 5;        // u8
constexpr size_t kOffTns = 6;           // u16
constexpr size_t kHeaderEnd = 8;        // prefix and PCCC header
constexpr size_t kOffFragmentWord = 8;  // u16, in fragment-word frames
constexpr size_t kFragmentWord = 2;
// Where the connected words or the CIP part start, with and without the
// fragment word.
constexpr size_t kBodyWithFragment = kOffFragmentWord + kFragmentWord;
constexpr size_t kBody = kHeaderEnd;
// The connected words behind the header: connection id, sequence count.
constexpr size_t kConnectedWords = 4;
constexpr size_t kOffConnectionId = 0;  // u16, from the body's start
constexpr size_t kOffSequence = 2;      // u16, from the body's start

constexpr uint8_t kCommandConnected = 0x0A;
constexpr uint8_t kCommandUnconnected = 0x0B;
constexpr uint8_t kReplyBit = 0x40;

// The largest message of each form.
constexpr size_t kPipeMax = 1024;
constexpr size_t kSharedMax = 2044;

// Whether a command carries the fragment word in fragment-word frames (a
// request's, or with `reply` a reply's).
constexpr bool carries_fragment_word(uint8_t command, bool reply) {
  const uint8_t bit = reply ? kReplyBit : 0;
  return command == (kCommandConnected | bit) || command == (kCommandUnconnected | bit);
}

inline uint8_t command(std::span<const uint8_t> m) { return bytes::get<uint8_t>(m, kOffCommand); }
inline uint8_t status(std::span<const uint8_t> m) { return bytes::get<uint8_t>(m, kOffStatus); }
inline uint16_t tns(std::span<const uint8_t> m) { return bytes::get<uint16_t>(m, kOffTns); }
}  // namespace msg

// ---------------------------------------------------------------------------
// The shared block.
namespace block {
constexpr size_t kSize = 4096;
constexpr size_t kOffRxLength = 0;  // u16, written by the server
constexpr size_t kOffServed = 2;    // u16 served mark
constexpr size_t kOffTxLength = 4;  // u16, written by the client
constexpr size_t kOffUnused = 6;    // u16
constexpr size_t kOffRxBuffer = 8;
constexpr size_t kBufferSize = 2044;
constexpr size_t kOffTxBuffer = kOffRxBuffer + kBufferSize;
constexpr uint16_t kServedMark = 0x5343;
constexpr uint16_t kProbeMark = 0x5043;
static_assert(kOffTxBuffer == 2052 && kOffTxBuffer + kBufferSize == kSize);
static_assert(kBufferSize == msg::kSharedMax);
}  // namespace block

// A view of the block (Byte const for reading).
template <class Byte>
class BlockT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = block::kSize;
  explicit BlockT(Byte* p) : B(p, kSize) {}

  uint16_t rx_length() const { return this->template get<uint16_t>(block::kOffRxLength); }
  uint16_t tx_length() const { return this->template get<uint16_t>(block::kOffTxLength); }
  uint16_t served() const { return this->template get<uint16_t>(block::kOffServed); }
  std::span<Byte> rx_buffer() const { return {this->at(block::kOffRxBuffer, block::kBufferSize), block::kBufferSize}; }
  std::span<Byte> tx_buffer() const { return {this->at(block::kOffTxBuffer, block::kBufferSize), block::kBufferSize}; }

  void set_rx_length(uint16_t n) const { this->put(block::kOffRxLength, n); }
  void set_tx_length(uint16_t n) const { this->put(block::kOffTxLength, n); }
  void set_served(uint16_t mark) const { this->put(block::kOffServed, mark); }
};
using BlockView = BlockT<const uint8_t>;
using BlockRef = BlockT<uint8_t>;

}  // namespace zq::softctl
