// The reply readers of the controller service set: counted UTF-16 names into
// a caller's buffer of the capacity the input names, file records, the find
// reply (handle, record, name), the reply bytes behind a status block and
// the one-attribute value of a Get Attribute List reply.
//
// Input: u8 selector, u16 capacity (characters), then the reply bytes.
//
// Seeds: written into an empty seed folder before the first input: a find
// reply, a counted name, a directory reply and attribute replies.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comm/messaging/msghandle.h"
#include "comm/packetserver/psctlutil.h"
#include "formats/bytes.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

void write_seed(const fs::path& folder, const std::string& name, uint8_t selector, uint16_t capacity,
                const std::vector<uint8_t>& data) {
  std::vector<uint8_t> seed = {selector, static_cast<uint8_t>(capacity), static_cast<uint8_t>(capacity >> 8)};
  seed.insert(seed.end(), data.begin(), data.end());
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
}

void write_seeds(const fs::path& folder) {
  std::vector<uint8_t> find;
  zq::bytes::Writer w(&find);
  w.write<uint32_t>(7);
  w.write<uint32_t>(0x80);
  w.write_zeros(24);
  w.write<uint64_t>(3920);
  w.write_zeros(12);
  w.write<uint16_t>(10);
  w.write_units(u"TREND.DATA");
  write_seed(folder, "find_first", 0, 12, find);
  write_seed(folder, "find_next", 1, 11, std::vector<uint8_t>(find.begin() + 4, find.end()));
  std::vector<uint8_t> name;
  zq::bytes::Writer(&name).write<uint16_t>(4);
  zq::bytes::Writer(&name).write_units(u"\\LOG");
  write_seed(folder, "name", 2, 6, name);
  // Replies with a status block: a directory piece (status 6) and attribute replies.
  write_seed(folder, "directory", 3, 0, {0xDC, 0, 6, 0, 5, 0, '<', 'D', 'i', 'r', '>'});
  write_seed(folder, "attribute", 3, 0, {0x83, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0x34, 0x12, 0, 0});
  write_seed(folder, "attribute_short", 3, 0, {0x83, 0, 0x0A, 0, 1, 0, 2, 0, 5, 0});
  write_seed(folder, "extended", 3, 0, {0xCC, 0, 0xFF, 1, 0x05, 0x21});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t selector = in.u8();
  const uint16_t capacity = in.u16();
  const auto rest = in.rest();
  // Exactly the input's bytes and exactly the capacity named, so that a read
  // past either is a finding.
  const std::vector<uint8_t> bytes(rest.begin(), rest.end());
  std::unique_ptr<char16_t[]> name(capacity ? new char16_t[capacity]() : nullptr);

  zq::bytes::Reader r(bytes);
  uint16_t cap = capacity;
  QxFileInfo info;
  HRESULT hr = S_OK;
  switch (selector % 4) {
    case 0:  // Find First: handle, record, name
      r.read<uint32_t>();
      if (!r.ok() || !zc::read_file_record(&r, &info)) break;
      hr = zc::read_counted(&r, &cap, name.get());
      break;
    case 1:  // Find Next: record, name
      if (!zc::read_file_record(&r, &info)) break;
      hr = zc::read_counted(&r, &cap, name.get());
      break;
    case 2:  // Change Directory: the name alone
      hr = zc::read_counted(&r, &cap, name.get());
      break;
    default: {  // a whole reply in a handle
      QxMsgHandle* h = nullptr;
      if (QxCreateSyncMsgHandle(&h) != S_OK) return 0;
      if (h->InitHandleForTesting(nullptr, 0, bytes.empty() ? nullptr : bytes.data(),
                                  static_cast<uint32_t>(bytes.size())) == S_OK) {
        const std::span<const uint8_t> after = zc::reply_bytes(h);
        if (!after.empty()) {
          ZQFUZZ_CHECK(after.data() >= h->record()->ReplyBuf &&
                       after.data() + after.size() == h->record()->ReplyBuf + h->record()->ReplySize);
        }
        uint32_t value = 0;
        const HRESULT got = zc::read_listed_u32(h, &value);
        if (got == S_OK) ZQFUZZ_CHECK(after.size() >= 10);
      }
      h->Release();
      return 0;
    }
  }
  if (selector % 4 != 3 && hr == S_OK && r.ok()) {
    // A name taken: it fitted the buffer, with room for the terminator the caller supplies.
    ZQFUZZ_CHECK(cap >= 1 && cap - 1u + 2u <= capacity);
  }
  return 0;
}
