// The tab-separated line parser and the line reader of a mapped UTF-16 text.
//
// Input: u8 column, u8 field room (characters), then the text as UTF-16
// (an odd last byte is dropped); the text is also split into lines, each
// of which goes to the field parser.
//
// Promises: nothing is written past the field or line buffer (a sentinel
// after the room stays); a field that is given is terminated within the
// room and no longer than the field limit; the line reader always moves on
// and ends; a refused line writes no field.
//
// Seeds: written into an empty seed folder before the first input.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/packetserver/packetserver.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kSentinel = 0xFEFE;

void quiet(const char*) {}

void write_seeds(const fs::path& folder) {
  auto seed = [&](const std::string& name, uint8_t column, uint8_t room, const std::u16string& text) {
    std::ofstream out(folder / name, std::ios::binary);
    out.put(char(column)).put(char(room));
    for (char16_t c : text) out.put(char(c & 0xFF)).put(char(c >> 8));
  };
  seed("quoted", 1, 16, u"a\t\"b\tc\"\t\"\"\td\r\ne\tf");
  seed("doubled", 0, 8, u"\"a \"\"b\"\" c\"\tx");
  seed("eleven", 3, 4, u"0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10");
  seed("open_quote", 0, 200, u"\"never closed\ttail\r");
  seed("lines", 9, 1, u"x\r\r\n\ny\rz");
}

void check_field(const char16_t* line, uint32_t column, uint32_t room) {
  std::vector<char16_t> field(room + 1, kSentinel);
  uint32_t capacity = room;
  const HRESULT hr = ZoltraCommParseTSVLine(field.data(), &capacity, column, line);
  ZQFUZZ_CHECK(field[room] == kSentinel);
  if (hr == S_OK) {
    ZQFUZZ_CHECK(capacity >= 1 && capacity <= room && capacity <= kTsvMaxField + 1);
    ZQFUZZ_CHECK(field[capacity - 1] == 0);
  } else if (hr == kLfTooSmall) {
    ZQFUZZ_CHECK(capacity > room || room == 0);
  } else {
    ZQFUZZ_CHECK(hr == E_INVALIDARG);
    ZQFUZZ_CHECK(room == 0 || field[0] == kSentinel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  SetLogService(0, quiet);
  const uint32_t column = data[0] % 12;
  const uint32_t room = data[1];
  std::u16string text((size - 2) / 2, u'\0');
  std::memcpy(text.data(), data + 2, text.size() * 2);

  // The whole input as one line (stops at its first zero character).
  check_field(text.c_str(), column, room);

  // Line by line through the reader.
  const uint32_t bytes = uint32_t(text.size() * 2);
  uint32_t position = 0;
  std::vector<char16_t> line(room + 1, kSentinel);
  for (size_t steps = 0; position < text.size(); ++steps) {
    ZQFUZZ_CHECK(steps <= text.size());
    const uint32_t before = position;
    uint32_t capacity = room;
    const HRESULT hr = ZoltraCommReadMapViewFile(text.data(), bytes, &position, line.data(), &capacity);
    ZQFUZZ_CHECK(line[room] == kSentinel);
    if (room == 0) {
      ZQFUZZ_CHECK(hr == kLfTooSmall);
      break;
    }
    ZQFUZZ_CHECK(position > before && position <= text.size());
    if (hr == S_OK) check_field(line.data(), column, room);
  }
  as_ClearLogService();
  return 0;
}
