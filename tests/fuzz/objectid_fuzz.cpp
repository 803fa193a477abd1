// Readers of request paths for callers outside the library: a path decoded
// into a request-path object (either size form, either chain mode), the tag
// EPATH and the port-segment EPATH.
//
// Input: flags (bit 0 the one-byte size form, bit 1 sequential chains), the
// room of the output buffers, then the bytes, which each decoder gets in a
// heap block of exactly their size.
//
// Promises: nothing is read past the bytes or written past the room given; a
// decoded path encodes into bytes that decode to a path encoding the same
// bytes; getters empty the path and hand out no more than the room; a tag
// number or port segment read encodes and reads back the same; the counted
// allocator holds what it held before the input.
//
// Seeds: written into an empty seed folder before the first input, from the
// library's own encoders.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/messaging/objectid.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

struct Deleter {
  void operator()(QxASAInternalObjectID* p) const { delete p; }
};
using Path = std::unique_ptr<QxASAInternalObjectID, Deleter>;

void quiet(const char*) {}

std::unique_ptr<uint8_t[]> exact_copy(std::span<const uint8_t> b) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// The path's bytes in a block of exactly the announced length; empty when
// its size field cannot state it.
Bytes encode(const QxASAInternalObjectID& p, uint16_t mode) {
  uint16_t length = 0;
  const HRESULT query = p.EncodeIOI(nullptr, mode, &length);
  if (query == zc::kIoiBadArgument) return {};
  ZQFUZZ_CHECK(query == zc::kIoiBufferTooSmall && length > 0);
  std::unique_ptr<uint8_t[]> out(new uint8_t[length]);
  uint16_t room = length;
  ZQFUZZ_CHECK(p.EncodeIOI(out.get(), mode, &room) == S_OK && room == length);
  return Bytes(out.get(), out.get() + length);
}

Path decode(std::span<const uint8_t> b, uint16_t mode, HRESULT* hr) {
  auto block = exact_copy(b);
  QxASAInternalObjectID* raw = nullptr;
  *hr = QxDecodeIOI(&raw, block.get(), uint32_t(b.size()), mode);
  ZQFUZZ_CHECK((*hr == S_OK) == (raw != nullptr));
  return Path(raw);
}

// Takes every segment out within the room given; the path is empty after.
void drain(QxASAInternalObjectID& p, uint16_t room) {
  std::unique_ptr<char[]> text(new char[room ? room : 1]);
  for (;;) {
    uint16_t length = room;
    const HRESULT hr = p.GetSymbol(text.get(), &length);
    if (hr == zc::kIoiSegmentAbsent) break;
    if (hr == zc::kIoiBufferTooSmall) {
      ZQFUZZ_CHECK(length > room);
      std::unique_ptr<char[]> bigger(new char[length]);
      uint16_t again = length;
      ZQFUZZ_CHECK(p.GetSymbol(bigger.get(), &again) == S_OK && again == length);
      continue;
    }
    ZQFUZZ_CHECK(hr == S_OK && length <= room);
  }
  std::unique_ptr<uint8_t[]> data(new uint8_t[room ? room : 1]);
  for (;;) {
    uint16_t length = room;
    const HRESULT hr = p.GetData(data.get(), &length);
    if (hr == zc::kIoiSegmentAbsent) break;
    if (hr == zc::kIoiBufferTooSmall) {
      ZQFUZZ_CHECK(length > room);
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[length]);
      uint16_t again = length;
      ZQFUZZ_CHECK(p.GetData(bigger.get(), &again) == S_OK && again == length);
      continue;
    }
    ZQFUZZ_CHECK(hr == S_OK && length <= room);
  }
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  while (p.GetClass(&u16) == S_OK) {
  }
  while (p.GetInstance(&u32) == S_OK) {
  }
  while (p.GetElement(&u32) == S_OK) {
  }
  while (p.GetAttribute(&u16) == S_OK) {
  }
  while (p.GetElectronicKey(nullptr, nullptr, nullptr, nullptr, nullptr) == S_OK) {
  }
  uint8_t port = 0;
  std::vector<uint8_t> link;
  while (p.GetPort(port, link) == S_OK) ZQFUZZ_CHECK(!link.empty() && link.size() <= kIoiLinkSize);
}

void paths(std::span<const uint8_t> in, uint16_t mode, uint16_t room) {
  HRESULT hr = S_OK;
  Path p = decode(in, mode, &hr);
  if (!p) return;
  const Bytes first = encode(*p, mode);
  if (!first.empty()) {
    Path back = decode(first, mode, &hr);
    // The front checks may refuse a re-encoded path (no segments, port 0 first).
    if (back) ZQFUZZ_CHECK(encode(*back, mode) == first);
  }
  std::unique_ptr<char[]> text(new char[room ? room : 1]);
  uint16_t length = room;
  hr = p->FormatTagString(text.get(), &length);
  if (hr == S_OK) {
    ZQFUZZ_CHECK(length < room && text[length] == '\0');
  } else {
    ZQFUZZ_CHECK(hr == zc::kIoiBufferTooSmall && length > room);
  }
  Path copy(new QxASAInternalObjectID(p.get()));
  drain(*p, room);
  // The copy kept its own segments.
  ZQFUZZ_CHECK(encode(*copy, mode) == first);
}

void tag(std::span<const uint8_t> in) {
  auto block = exact_copy(in);
  uint32_t number = 0;
  const HRESULT hr = QxDecodeTagEPATH(&number, block.get(), uint32_t(in.size()));
  if (hr != S_OK || number == 0) return;
  uint8_t out[8];
  uint16_t length = sizeof out;
  ZQFUZZ_CHECK(QxEncodeTagEPATH(out, &length, number) == S_OK);
  uint32_t again = 0;
  ZQFUZZ_CHECK(QxDecodeTagEPATH(&again, out, length) == S_OK && again == number);
}

void port_segment(std::span<const uint8_t> in) {
  auto block = exact_copy(in);
  uint8_t port = 0;
  std::vector<uint8_t> link;
  if (QxDecodeIOIPortSegmentFromEPath(port, link, block.get(), uint32_t(in.size())) != S_OK) return;
  ZQFUZZ_CHECK(!link.empty() && link.size() <= kIoiLinkSize);
  uint16_t length = 0;
  ZQFUZZ_CHECK(QxEncodeIOIEPathFromPortSegment(nullptr, &length, port, link) == zc::kIoiBufferTooSmall);
  std::unique_ptr<uint8_t[]> out(new uint8_t[length]);
  ZQFUZZ_CHECK(QxEncodeIOIEPathFromPortSegment(out.get(), &length, port, link) == S_OK);
  uint8_t port2 = 0;
  std::vector<uint8_t> link2;
  ZQFUZZ_CHECK(QxDecodeIOIPortSegmentFromEPath(port2, link2, out.get(), length) == S_OK);
  ZQFUZZ_CHECK(port2 == port && link2 == link);
}

void write_seed(const fs::path& folder, const std::string& name, uint8_t flags, const QxASAInternalObjectID& p) {
  const Bytes wire = encode(p, flags & 1);
  Bytes seed = {flags, 0x40, 0x00};
  seed.insert(seed.end(), wire.begin(), wire.end());
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
}

void write_seeds(const fs::path& folder) {
  SetLogService(0, quiet);
  for (uint8_t flags : {uint8_t(1), uint8_t(2)}) {
    const std::string form = (flags & 1) ? "_byte" : "_word";
    auto fresh = [] {
      QxASAInternalObjectID* raw = nullptr;
      QxCreateIOI(&raw);
      return Path(raw);
    };
    Path p = fresh();
    p->SetClass(0x6A);
    p->SetInstance(0x1234);
    write_seed(folder, "tag" + form, flags, *p);
    p = fresh();
    p->SetPort(1, {0});
    p->SetClass(0x6B);
    p->SetInstance(1);
    p->SetClass(0x6A);
    p->SetInstance(2);
    p->SetAttribute(0x0102);
    write_seed(folder, "levels" + form, flags, *p);
    p = fresh();
    p->SetPort(20, {'1', '0', '.', '1', '.', '2', '.', '3'});
    p->SetElectronicKey(1, 14, 0x36, 20, 11);
    write_seed(folder, "port_key" + form, flags, *p);
    QxASAInternalObjectID* raw = nullptr;
    QxParseIOITagString(&raw, "Program:Main.Recipe[3,70000]");
    p.reset(raw);
    const uint8_t data[] = {0x02, 1, 2, 3, 4};
    if (p) p->SetData(data);
    if (p) write_seed(folder, "tag_text" + form, flags, *p);
  }
  as_ClearLogService();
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
  as_SetVerbose(nullptr, (flags & 2) ? "2000" : "0");

  const uint32_t before = zc::alloc_counters().amount;
  paths(rest, flags & 1, room);
  tag(rest);
  port_segment(rest);
  ZQFUZZ_CHECK(zc::alloc_counters().amount == before);
  as_ClearLogService();
  return 0;
}
