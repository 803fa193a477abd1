// The multiple data point services' reader of Multiple Service replies (the
// device's 16-bit form and the library's 32-bit form of a merged reply) and
// the writers of both forms.
//
// Input: the reply bytes (in a heap block of exactly their length).
//
// Promises: nothing is read past the reply; a reply that parses has its
// embedded replies inside it, in order, each starting with a reply service
// and a zero byte; written again in either form it parses to the same head
// and the same embedded replies.
//
// Seeds: written into an empty seed folder before the first input.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "comm/packetserver/psmulti_reply.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void write_seed(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void write_seeds(const fs::path& folder) {
  const Bytes one{0xCC, 0x00, 0x00, 0x00, 0x11, 0x22};
  const Bytes partial{0xCC, 0x00, 0x06, 0x00, 0x33};
  const Bytes failed{0xCC, 0x00, 0x05, 0x01, 0x12, 0x00};
  const std::vector<std::span<const uint8_t>> replies{one, partial, failed};
  const Bytes head{0x8A, 0x00, 0x1E, 0x00};
  Bytes narrow;
  zc::narrow_multiple_reply(head, replies, &narrow);
  write_seed(folder, "narrow", narrow);
  write_seed(folder, "wide", zc::wide_multiple_reply(head, replies));
  write_seed(folder, "empty", zc::wide_multiple_reply({0x8A, 0x00, 0x00, 0x00}, {}));
  write_seed(folder, "status_only", {0x8A, 0x00, 0x06, 0x00});
  write_seed(folder, "count_beyond", {0x8A, 0x00, 0x00, 0x00, 0x09, 0x00, 0x04, 0x00});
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
  if (size > 0xFFFFFFu) return 0;
  std::unique_ptr<uint8_t[]> reply(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(reply.get(), data, size);
  zc::MultipleReply m;
  if (!zc::parse_multiple_reply(reply.get(), uint32_t(size), &m)) return 0;
  const uint8_t* end = reply.get() + size;
  const uint8_t* previous = reply.get() + m.head.size();
  for (const auto& r : m.replies) {
    ZQFUZZ_CHECK(r.data() >= previous && r.data() + r.size() <= end);
    ZQFUZZ_CHECK(r.size() >= 4 && (r[0] & 0x80) && r[1] == 0);
    previous = r.data();
  }
  auto same = [&](const Bytes& again) {
    zc::MultipleReply back;
    ZQFUZZ_CHECK(zc::parse_multiple_reply(again.data(), uint32_t(again.size()), &back));
    ZQFUZZ_CHECK(back.head == m.head && back.replies.size() == m.replies.size());
    for (size_t i = 0; i < m.replies.size(); ++i) {
      ZQFUZZ_CHECK(back.replies[i].size() == m.replies[i].size() &&
                   std::equal(back.replies[i].begin(), back.replies[i].end(), m.replies[i].begin()));
    }
  };
  same(zc::wide_multiple_reply(m.head, m.replies));
  Bytes narrow;
  if (zc::narrow_multiple_reply(m.head, m.replies, &narrow)) same(narrow);
  return 0;
}
