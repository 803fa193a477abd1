// The CIP channel's reply post-processing of what the communication server
// delivered: its I/O status and the data and extended-status lengths it
// reports, over the bytes it wrote into the message's reply room.
//
// Input: i32 I/O status, u8 service, u16 room, u32 data length, u32
// extended-status length in bytes, then the bytes the server wrote (cut or
// padded with zeros to the room, in a heap block of exactly the room).
//
// Promises: nothing is read past the room nor written past the reply (room +
// 4 bytes, a heap block of exactly that); a reply is either empty or its
// header, extended status and data in that length, with the data as the
// server wrote them; a nonzero completion status comes with no reply.
//
// Seeds: written into an empty seed folder before the first input.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messaging/cipchannel.h"
#include "formats/bytes.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void quiet(const char*) {}

void write_seed(const fs::path& folder, const std::string& name, int32_t io, uint16_t room, uint32_t data,
                uint32_t words, const Bytes& written) {
  Bytes seed;
  zq::bytes::Writer w(&seed);
  w.write<int32_t>(io);
  w.write<uint8_t>(0x01);
  w.write<uint16_t>(room);
  w.write<uint32_t>(data);
  w.write<uint32_t>(words);
  w.write_bytes(written.data(), written.size());
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
}

void write_seeds(const fs::path& folder) {
  const Bytes identity{0x0F, 0x27, 0x0C, 0x00, 0x01, 0x00, 0x0B, 0x02, 0x60, 0x00, 0x78, 0x56, 0x34, 0x12};
  write_seed(folder, "identity", 0, 506, uint32_t(identity.size()), 0, identity);
  write_seed(folder, "path_error", 0x405, 506, 0, 2, {0x00, 0x00});
  write_seed(folder, "unconnected_timeout", 0x401, 506, 0, 2, {0x04, 0x02});
  write_seed(folder, "link_address", 0x401, 506, 0, 4, {0x12, 0x03, 0x01, 0x00});
  write_seed(folder, "lengths_beyond_room", 0, 8, 8, 2, Bytes(8, 0xAA));
  write_seed(folder, "odd_extended", 0x41F, 16, 2, 3, Bytes(16, 0x55));
  write_seed(folder, "server_failure", 0x718, 506, 0, 0, {});
  write_seed(folder, "no_room", 0, 0, 0, 0, {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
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
  const int32_t io = in.i32();
  const uint8_t service = in.u8();
  const uint16_t room = in.u16();
  const uint32_t dataLength = in.u32();
  const uint32_t statusLength = in.u32();
  const auto rest = in.rest();
  std::unique_ptr<uint8_t[]> received(room ? new uint8_t[room]() : nullptr);
  if (room && !rest.empty()) std::memcpy(received.get(), rest.data(), std::min<size_t>(rest.size(), room));
  const uint32_t capacity = uint32_t(room) + 4;
  std::unique_ptr<uint8_t[]> reply(new uint8_t[capacity]);
  uint32_t replyLength = capacity;
  SetLogService(0, quiet);
  const uint32_t status =
      zc::cip_reply_from_server(io, service, received.get(), room, dataLength, statusLength, reply.get(), &replyLength);
  as_ClearLogService();
  ZQFUZZ_CHECK(replyLength <= capacity);
  if (status != 0) ZQFUZZ_CHECK(replyLength == 0);
  if (replyLength != 0) {
    ZQFUZZ_CHECK(reply[0] == (service | 0x80));
    const uint32_t words = 2u * reply[3];
    ZQFUZZ_CHECK(words == statusLength && 4 + words + dataLength == replyLength);
    if (replyLength > 4) ZQFUZZ_CHECK(std::memcmp(reply.get() + 4, received.get(), replyLength - 4) == 0);
  }
  return 0;
}
