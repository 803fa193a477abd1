// Readers of communication paths: path text parsed into a binary path, and
// binary paths read into port segments.
//
// Input: a flag byte (bit 0: the rest is a binary path's segment bytes,
// else path text), the room of the text buffer (u16), then the bytes, which
// each reader gets in a heap block of exactly their size.
//
// Promises: nothing is read past the bytes or written past the room given;
// parsed text writes back as the same bytes (lower-case, one blank each);
// segments read from a binary path write back to the bytes they were read
// from and read again the same; the text of a path of n bytes needs 3n
// characters and never more than the room it is given.
//
// Seeds: written into an empty seed folder before the first input.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messaging/pathseg.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void quiet(const char*) {}

void text_path(std::span<const uint8_t> in, uint16_t room) {
  std::unique_ptr<char[]> text(new char[in.size() + 1]);
  if (!in.empty()) std::memcpy(text.get(), in.data(), in.size());
  text[in.size()] = '\0';
  BYTE* path = nullptr;
  const HRESULT hr = QxConvertToHexPath(text.get(), &path);
  ZQFUZZ_CHECK((hr == S_OK) == (path != nullptr));
  if (!path) return;
  const uint32_t count = static_cast<uint32_t>(path[0] | path[1] << 8);
  std::unique_ptr<char[]> out(new char[room ? room : 1]);
  uint32_t size = room;
  const HRESULT back = QxConvertToAsciiPath(path, out.get(), &size);
  if (count == 0) {
    ZQFUZZ_CHECK(size == 1);
  } else if (room < 3 * count) {
    ZQFUZZ_CHECK(back == zc::kPathBufferTooSmall && size == 3 * count);
  } else {
    ZQFUZZ_CHECK(back == S_OK && size == 3 * count);
    // The same bytes, written in lower case with one blank between them.
    const std::string lower = [&] {
      std::string s(text.get());
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s.size() % 3 == 0) s.pop_back();  // the one trailing blank
      return s;
    }();
    ZQFUZZ_CHECK(lower == std::string(out.get()));
  }
  QxFreeHexPath(path);
}

void binary_path(std::span<const uint8_t> in, uint16_t room) {
  Bytes b = {static_cast<uint8_t>(in.size()), static_cast<uint8_t>(in.size() >> 8)};
  b.insert(b.end(), in.begin(), in.end());
  std::unique_ptr<uint8_t[]> block(new uint8_t[b.size()]);
  std::memcpy(block.get(), b.data(), b.size());
  PathSegListWithDelete list;
  const HRESULT hr = QxParsePathForSegments(block.get(), &list);
  // Every segment read writes back to the bytes it came from.
  size_t at = 0;
  for (const QxPathSegment* s : list.items()) {
    uint8_t out[300];
    uint32_t size = sizeof out;
    ZQFUZZ_CHECK(QxHexPathSegment(s, out, &size) == S_OK);
    ZQFUZZ_CHECK(at + size <= in.size());
    ZQFUZZ_CHECK(size % 2 == 0);
    QxPathSegment again{};
    uint32_t length = size;
    ZQFUZZ_CHECK(QxPathSegmentFromHex(&again, out, &length) == S_OK && length == size);
    ZQFUZZ_CHECK(again.port == s->port && again.linkLength == s->linkLength);
    ZQFUZZ_CHECK(std::memcmp(again.link, s->link, s->linkLength) == 0);
    at += size;
  }
  if (hr != S_OK) return;
  std::unique_ptr<char[]> text(new char[room ? room : 1]);
  uint32_t size = room;
  const HRESULT back = QxConvertFromSegListToPath(&list, text.get(), &size);
  if (room == 0) {
    ZQFUZZ_CHECK(back == E_INVALIDARG);
  } else if (back == S_OK) {
    ZQFUZZ_CHECK(size <= room && std::strlen(text.get()) + 1 == (size ? size : 1));
  } else {
    ZQFUZZ_CHECK(back == E_INVALIDARG || (back == zc::kPathBufferTooSmall && size > room));
  }
}

void write_seed(const fs::path& folder, const std::string& name, uint8_t flags, const Bytes& bytes) {
  Bytes seed = {flags, 0x40, 0x00};
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
}

void write_seeds(const fs::path& folder) {
  const std::string texts[] = {"01 00 02 05", "01 00 12 08 31 30 2e 30 2e 30 2e 31 ", "0f 12 00 05", "01 0"};
  int n = 0;
  for (const auto& t : texts) write_seed(folder, "text" + std::to_string(n++), 0, Bytes(t.begin(), t.end()));
  write_seed(folder, "binary_ports", 1,
             {0x01, 0x00, 0x12, 0x07, '1', '.', '2', '.', '3', '.', '4', 0x00, 0x0F, 0x12, 0x00, 0x05});
  write_seed(folder, "binary_logical", 1, {0x01, 0x00, 0x20, 0x02, 0x24, 0x01});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t flags = in.u8();
  const uint16_t room = in.u16();
  std::span<const uint8_t> rest = in.rest();
  if (rest.size() > 0xFFFF) rest = rest.first(0xFFFF);
  SetLogService(0, quiet);
  if (flags & 1)
    binary_path(rest, room);
  else
    text_path(rest, room);
  as_ClearLogService();
  return 0;
}
