// File manager codecs and displays: every parser and display over a buffer
// of exactly the input's size, packers into buffers of the sizes the input
// names, and round trips of what parses completely.
//
// Input: u8 selector, u16 room, then the data.
//
// Seeds: written into an empty seed folder before the first input, from the
// library's sample find replies and its packers.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messages/filemgr.h"
#include "comm/messages/testdata.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

// An empty log sink, handed to SetLogService at the start of each input.
void quiet(const char*) {}

void write_seed(const fs::path& folder, const std::string& name, uint8_t selector, const uint8_t* data, size_t n) {
  // The seed starts with a selector byte and then the two room bytes 0x00 0x01, which Input::u16
  // copies in host order (256 on a little-endian host).
  std::vector<uint8_t> seed = {selector, 0x00, 0x01};
  seed.insert(seed.end(), data, data + n);
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
}

// Each seed is written only when its builder or packer returns 0. The directory listing is the
// exception: it is written with whatever length oa_BuildDirectoryListing returns.
void write_seeds(const fs::path& folder) {
  uint8_t buf[kFindTestBuffer];
  uint32_t n = sizeof buf;
  // The second argument is the only difference between the find_first seed (1) and the find_next
  // seed (0).
  if (oa_BuildFindTestReply(buf, 1, &n) == 0) write_seed(folder, "find_first", 0, buf, n);
  n = sizeof buf;
  if (oa_BuildFindTestReply(buf, 0, &n) == 0) write_seed(folder, "find_next", 1, buf, n);
  const OaCreateRequest c{0xC0000000u, 1, 0, 2, 0x80, 0};
  if (oa_PackCreateRequest(buf, sizeof buf, "file.txt", &c, &n) == 0) write_seed(folder, "create", 2, buf, n);
  if (oa_PackSeekRequest(buf, sizeof buf, 7, 1000, 1, &n) == 0) write_seed(folder, "seek", 3, buf, n);
  if (oa_PackSaveProgramRequest(buf, sizeof buf, 0xFFF8, "Tue Mar 01 14:16:19.000 2005", "Prog", &n) == 0)
    write_seed(folder, "save", 4, buf, n);
  char listing[256];
  n = oa_BuildDirectoryListing("\\Logix\\Proj", listing, sizeof listing, 1);
  write_seed(folder, "listing", 5, reinterpret_cast<const uint8_t*>(listing), n);
}

}  // namespace

// Runs once before the first input. The first folder argument is filled by write_seeds only when
// it is missing or empty.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetLogService(0, quiet);
  zqfuzz::Input in(data, size);
  const uint8_t selector = in.u8();
  const uint16_t room = in.u16();
  const auto rest = in.rest();
  // The data is capped at 0xFFFF bytes and copied to a heap block of exactly that size, so a read
  // past the data falls outside the allocation.
  const uint32_t n = uint32_t(std::min<size_t>(rest.size(), 0xFFFF));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(buf.get(), rest.data(), n);
  // With no data, every parser and display gets a null pointer and a length of 0.
  const uint8_t* b = n ? buf.get() : nullptr;

  // Parsers: a complete parse packs back to the same bytes.
  uint32_t attributes = 0, crc = 0;
  uint64_t t[5] = {};
  // A find-data record that parses (result 0) must pack back to the same first kFindDataSize
  // bytes.
  if (oa_ParseFindData(b, n, &attributes, &t[0], &t[1], &t[2], &t[3], &t[4], &crc) == 0) {
    const OaFindData fd{attributes, t[0], t[1], t[2], t[3], t[4], crc};
    uint8_t again[kFindDataSize];
    uint32_t written = 0;
    ZQFUZZ_CHECK(oa_PackFindData(again, sizeof again, &fd, &written) == 0);
    ZQFUZZ_CHECK(std::memcmp(again, b, kFindDataSize) == 0);
  }
  // The buffer holds room bytes plus one extra char16_t, and the parser is given room as its
  // capacity. For example, room 10 gives 6 units.
  std::unique_ptr<char16_t[]> name(new char16_t[room / 2 + 1]);
  uint32_t capacity = room;
  const uint16_t chars = oa_ParseWideName(b, n, name.get(), &capacity);
  // chars counts the terminator. For example, chars 5 is 4 units plus a terminator, 10 bytes in
  // all, which must fit within room.
  if (chars > 1) ZQFUZZ_CHECK(name[chars - 1] == 0 && (chars - 1u) * 2u + 2u <= room);
  OaCreateRequest cr{};
  (void)oa_ParseCreateRequest(b, n, name.get(), room, &cr);
  uint32_t handle = 0, method = 0;
  uint64_t distance = 0;
  (void)oa_ParseSeekRequest(b, n, &handle, &distance, &method);
  uint16_t option = 0;
  (void)oa_ParseSaveProgramRequest(b, n, &option, &distance, name.get(), room);
  std::unique_ptr<char[]> names(new char[room ? room : 1]);
  (void)oa_ParseDirectoryListing(b, n, names.get(), room);

  // Packers into a buffer of the room named.
  std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
  const std::string text(rest.begin(), rest.end());
  // The packers get the text only up to its first NUL, so the C string they read is the same text
  // that cut holds.
  const std::string cut = text.substr(0, text.find('\0'));
  uint32_t written = 0;
  // With room 0, each packer and builder gets a null buffer with size 0.
  const uint16_t packed = oa_PackWideName(cut.c_str(), room ? out.get() : nullptr, room);
  ZQFUZZ_CHECK(packed <= room);
  (void)oa_PackCreateRequest(room ? out.get() : nullptr, room, cut.c_str(), &cr, &written);
  ZQFUZZ_CHECK(written <= room);
  std::unique_ptr<char[]> listing(new char[room ? room : 1]);
  const uint32_t used = oa_BuildDirectoryListing(cut.c_str(), room ? listing.get() : nullptr, room, selector & 1);
  // For a nonzero room, the length returned must be strictly less than room.
  ZQFUZZ_CHECK(room == 0 || used < room);

  // Displays.
  const uint8_t status = selector & 0x80 ? 0 : 0x0C;
  // The same bytes serve as both request and reply for the displays that take two buffers.
  oa_DisplayFindFirst(b, n, b, n);
  oa_DisplayFindNext(b, n, b, n);
  oa_DisplayFileDetails(b, n, b, n);
  oa_DisplayFileCreate(b, n, b, n);
  oa_DisplayFileSeek(b, n, b, n);
  oa_DisplayFileClose(b, n, status);
  oa_DisplayFindClose(b, n, status);
  oa_DisplayUnMount(b, n, status);
  oa_DisplayFileDelete(b, n);
  oa_DisplayCreateDirectory(b, n);
  oa_DisplayMoveRename(b, n);
  oa_DisplayMount(b, n);
  oa_DisplayDirectory(b, n, room);
  oa_DisplayChangeDirectory(b, n, b, n);
  oa_DisplaySaveProgram(b, n);
  oa_DisplayFileManagerInfo(b, n);
  oa_DisplaySafetyInfo(b, n);
  return 0;
}
