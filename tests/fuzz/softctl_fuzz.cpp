// What the soft-controller transport reads from the other process: the
// shared block's lengths and mark (client and server side), the fragment
// word taken out of a request and put into a reply, the transaction-number
// match of a reply, and the simulated soft controller's answer to a request
// message.
//
// Input: a selector byte, a capacity (u16), then the bytes (the block's
// first bytes, the rest of the 4096 zero; or the message).
//
// Promises: a length handed on never exceeds the buffer or the capacity,
// and a refused one hands on nothing; a block marked as a client's probe is
// never taken for a soft controller; the fragment word changes a message by
// exactly two bytes or not at all, never past the capacity, and putting it
// back after taking it out restores the reply form; the soft controller
// answers every message with at least a PCCC header carrying the request's
// transaction number.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messaging/softctl.h"
#include "simulator/softcontroller.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
namespace sb = zq::softctl::block;
namespace sm = zq::softctl::msg;

void quiet(const char*) {}

void block(std::span<const uint8_t> in, size_t capacity) {
  Bytes b(sb::kSize, 0);
  std::memcpy(b.data(), in.data(), std::min(in.size(), b.size()));
  const auto reply = zc::soft_read_reply(b, capacity);
  ZQFUZZ_CHECK(reply.length <= capacity && reply.length <= sb::kBufferSize);
  ZQFUZZ_CHECK(reply.code == 0 || reply.length == 0);
  const auto request = zc::soft_read_request(b, capacity);
  ZQFUZZ_CHECK(request.code == 0 || request.length == 0);
  ZQFUZZ_CHECK(request.code != 0 || (request.length < capacity && request.length <= sb::kBufferSize));
  if (zc::soft_block_served(b)) ZQFUZZ_CHECK(zc::soft_read_reply(b, sb::kBufferSize).code == 0);
  if (zq::bytes::get<uint16_t>(b, sb::kOffServed) == sb::kProbeMark) ZQFUZZ_CHECK(!zc::soft_block_served(b));
}

void message(std::span<const uint8_t> in, size_t capacity) {
  Bytes m(in.begin(), in.end());
  const size_t stripped = zc::soft_strip_fragment_word(m.data(), m.size());
  ZQFUZZ_CHECK(stripped == m.size() || stripped + sm::kFragmentWord == m.size());
  Bytes room(in.begin(), in.end());
  room.resize(std::max(room.size(), capacity));
  const size_t inserted = zc::soft_insert_fragment_word(room.data(), in.size(), capacity);
  ZQFUZZ_CHECK(inserted == 0 || inserted == in.size() || inserted == in.size() + sm::kFragmentWord);
  ZQFUZZ_CHECK(inserted <= std::max(capacity, in.size()));
  if (inserted == in.size() + sm::kFragmentWord) {
    // Taken out again as a request would be (command without the reply bit).
    Bytes back(room.begin(), room.begin() + inserted);
    back[sm::kOffCommand] &= uint8_t(~sm::kReplyBit);
    back.resize(zc::soft_strip_fragment_word(back.data(), back.size()));
    back[sm::kOffCommand] |= sm::kReplyBit;
    ZQFUZZ_CHECK(back == Bytes(in.begin(), in.end()));
  }
  ZQFUZZ_CHECK(zc::soft_reply_matches(in, in));
}

void answer(std::span<const uint8_t> in) {
  static zq::sim::SoftController controller;
  const Bytes reply = controller.answer(in);
  ZQFUZZ_CHECK(reply.size() >= sm::kHeaderEnd);
  if (in.size() >= sm::kHeaderEnd) ZQFUZZ_CHECK(zc::soft_reply_matches(in, reply));
}

void write_seed(const fs::path& folder, const std::string& name, uint8_t selector, uint16_t capacity,
                const Bytes& bytes) {
  Bytes seed{selector, uint8_t(capacity), uint8_t(capacity >> 8)};
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
}

void write_seeds(const fs::path& folder) {
  const Bytes served{0x0C, 0x00, 0x43, 0x53, 0x0C, 0x00, 0, 0, 0, 0, 0, 0, 0x4B, 0, 2, 0, 0, 0, 0x81, 0, 0, 0};
  write_seed(folder, "block_served", 0, 526, served);
  const Bytes unconnected{0, 0, 0, 0, 0x0B, 0, 2, 0, 0, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
  write_seed(folder, "request_unconnected", 1, 1024, unconnected);
  const Bytes reply{0, 0, 0, 0, 0x4A, 0, 3, 0, 0x34, 0x12, 3, 0, 0x81, 0, 0, 0};
  write_seed(folder, "reply_connected", 1, 1024, reply);
  Bytes stripped = unconnected;
  stripped.erase(stripped.begin() + 8, stripped.begin() + 10);
  write_seed(folder, "answer_identity", 2, 0, stripped);
  const Bytes forwardOpen{0,    0,    0,    0,    0x0B, 0,    4,    0,    0x54, 0x02, 0x20, 0x06, 0x24, 0x01,
                          0x07, 0xF9, 0x34, 0x12, 0,    0x80, 0x35, 0x12, 0,    0x80, 0x34, 0x12, 1,    0,
                          1,    0,    0,    0,    0,    0,    0,    0,    0x20, 0xA1, 7,    0,    0xF4, 0x43,
                          0x20, 0xA1, 7,    0,    0xF4, 0x43, 0xA3, 2,    0x20, 0x02, 0x24, 0x01, 0};
  write_seed(folder, "answer_forward_open", 2, 0, forwardOpen);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  SetLogService(0, quiet);
  for (int a = 1; a < *argc; ++a) {
    const std::string arg = (*argv)[a];
    if (arg.empty() || arg[0] == '-') continue;
    std::error_code ec;
    if (!fs::is_directory(arg, ec) && fs::exists(arg, ec)) break;
    if (fs::exists(arg, ec) && !fs::is_empty(arg, ec)) break;
    fs::create_directories(arg, ec);
    write_seeds(arg);
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t selector = in.u8();
  const size_t capacity = in.u16();
  const std::span<const uint8_t> bytes = in.bytes(8192);
  switch (selector % 3) {
    case 0: block(bytes, capacity); break;
    case 1: message(bytes, capacity); break;
    default: answer(bytes); break;
  }
  return 0;
}
