// Parsers of attribute replies over the shipped definition files: one value
// of an attribute, a Get Attributes All reply, a Get Attribute List reply
// (into outputs and into an instance structure), the additional error
// information of a failed list request, the structured attributes and the
// file manager replies.
//
// Input: parser, class index, attribute, output capacity, then the reply,
// which the parser gets in a heap buffer of exactly its size.
//
// Promises: nothing is read past the reply or written past an output; a
// parser never claims more bytes than the reply holds; a value that parses
// packs again and that packing parses back to the same structure.
//
// Seeds: written into an empty seed folder before the first input, from the
// library's own packers.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/messages/attrcodec.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/instance.h"
#include "comm/messages/structattr.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kClasses[] = {1, 2, 6, 0x43, 0x6A, 0x6B, 0xB2, 0xF5};
constexpr int kParsers = 8;

void quiet(const char*) {}

void use_shipped_files() {
  static bool done = false;
  if (done) return;
  done = true;
  std::error_code ec;
  const fs::path shipped = fs::read_symlink("/proc/self/exe", ec).parent_path() / "comm";
  as_SetADFTemplatePath(nullptr, shipped.c_str());
}

void write_seed(const fs::path& folder, const std::string& name, uint8_t parser, uint8_t classIndex, uint8_t attribute,
                const std::vector<uint8_t>& reply) {
  std::vector<uint8_t> seed = {parser, classIndex, attribute, 0xFF, 0x0F};
  seed.insert(seed.end(), reply.begin(), reply.end());
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
}

void write_seeds(const fs::path& folder) {
  SetLogService(0, quiet);
  use_shipped_files();
  for (uint8_t ci = 0; ci < std::size(kClasses); ++ci) {
    const uint16_t c = kClasses[ci];
    const uint32_t size = oa_TableSize(c, 1);
    std::vector<uint8_t> image(size), wire(65535);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 5 + 1);
    uint16_t failures = 0;
    const uint16_t n = oa_PackGetAllData(c, 1, image.data(), size, wire.data(), wire.size(), &failures);
    wire.resize(n);
    write_seed(folder, "getall_" + std::to_string(c), 1, ci, 0, wire);
    const uint16_t a = oa_GetAttributeID(c, 1, 0);
    std::vector<uint8_t> one(65535);
    const uint16_t m = oa_PackAttribute(c, 1, a, image.data(), size, one.data(), one.size());
    one.resize(m);
    write_seed(folder, "single_" + std::to_string(c), 0, ci, uint8_t(a), one);
  }
  const std::vector<uint8_t> list = {3, 0, 1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 3,   0,   8,   1,
                                     2, 1, 6, 0, 0, 0, 5,    0,    'c',  'e',  'l', 'l', '1', 0};
  write_seed(folder, "getlist_tcp", 2, 7, 0, list);
  write_seed(folder, "attrlist_tcp", 3, 7, 0, list);
  std::vector<uint8_t> error = {0x83, 0, 10, 0};
  error.insert(error.end(), list.begin(), list.end());
  write_seed(folder, "errorinfo_tcp", 4, 7, 0, error);
  const std::vector<uint8_t> clock = {1,   2,   3,   4,   5,   6, 7, 8, 1, 0, 10, 'I', 'E', 'E', 'E', ' ',
                                      '8', '0', '2', '.', '3', 2, 0, 9, 9, 1, 0,  2,   0,   7,   7};
  write_seed(folder, "timesync_104", 5, 3, 104, clock);
  std::vector<uint8_t> info;
  for (int i = 0; i < 36; ++i) info.push_back(uint8_t(i));
  const std::vector<uint8_t> words = {2, 0, 1, 0, 2, 0};
  info.insert(info.end(), words.begin(), words.end());
  write_seed(folder, "fileinfo", 6, 0, 0, info);
  write_seed(folder, "safety", 7, 0, 0, {1, 2, 3, 4, 5});
  as_ClearLogService();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t parser = in.u8() % kParsers;
  const uint16_t classId = kClasses[in.u8() % std::size(kClasses)];
  const uint8_t attribute = in.u8();
  const uint16_t capacity = in.u16();
  const auto rest = in.rest();
  SetLogService(0, quiet);
  use_shipped_files();

  // The reply in a buffer of exactly its size.
  const uint32_t length = static_cast<uint32_t>(rest.size());
  std::unique_ptr<uint8_t[]> reply(new uint8_t[length]);
  std::copy(rest.begin(), rest.end(), reply.get());
  const uint32_t instanceSize = oa_TableSize(classId, 1);
  std::unique_ptr<uint8_t[]> instance(new uint8_t[instanceSize]());
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]());

  switch (parser) {
    case 0: {
      uint16_t read = 0;
      const uint16_t n =
          oa_Parse_AnySingle(classId, 1, attribute, reply.get(), length, instance.get(), instanceSize, &read);
      ZQFUZZ_CHECK(read <= length);
      if (n == 0) break;
      // Packs again, and that packing parses back to the same structure.
      std::vector<uint8_t> wire(65535);
      const uint16_t packed =
          oa_PackAttribute(classId, 1, attribute, instance.get(), instanceSize, wire.data(), wire.size());
      ZQFUZZ_CHECK(packed > 0 && packed <= read);
      std::unique_ptr<uint8_t[]> again(new uint8_t[instanceSize]());
      uint16_t read2 = 0;
      ZQFUZZ_CHECK(oa_Parse_AnySingle(classId, 1, attribute, wire.data(), packed, again.get(), instanceSize, &read2) ==
                   n);
      ZQFUZZ_CHECK(read2 == packed);
      ZQFUZZ_CHECK(std::equal(instance.get(), instance.get() + instanceSize, again.get()));
      break;
    }
    case 1: {
      uint16_t failures = 0;
      const uint16_t n = oa_ParseGetAllReply(classId, 1, reply.get(), length, instance.get(), instanceSize, &failures);
      ZQFUZZ_CHECK(n <= instanceSize || (classId == 1 && n <= length));
      break;
    }
    case 2: {
      const uint32_t listWords = capacity % 64 + 1;
      std::unique_ptr<uint16_t[]> list(new uint16_t[listWords]());
      std::unique_ptr<uint8_t[]> status(new uint8_t[capacity]());
      const uint16_t n = oa_ParseGetListReply(classId, 1, reply.get(), length, out.get(), capacity, status.get(),
                                              capacity, list.get(), listWords);
      ZQFUZZ_CHECK(n <= capacity);
      ZQFUZZ_CHECK(list[0] < listWords);
      break;
    }
    case 3: {
      uint16_t failures = 0;
      const uint16_t n =
          oa_ParseAttributeListReply(classId, 1, nullptr, reply.get(), length, instance.get(), instanceSize, &failures);
      ZQFUZZ_CHECK(n <= length);
      break;
    }
    case 4: {
      uint16_t a = 0, extended = 0;
      uint8_t status = 0;
      const uint16_t rc =
          oa_ParseAdditionalErrorInfo(classId, 1, reply.get(), length, 10, &a, &status, &extended, attribute % 4);
      ZQFUZZ_CHECK(rc == 0 || rc == kErrorInfoOtherStatus || rc == kErrorInfoInconsistent);
      break;
    }
    case 5: {
      const uint16_t cls = classId == kTcpIpClass ? kTcpIpClass : kTimeSyncClass;
      const uint16_t which = cls == kTcpIpClass ? 4 + attribute % 3 : 102 + attribute % 4;
      const uint16_t structSize = zc::structured_attribute_size(cls, which);
      // Mostly the whole structure; with the top bit of the capacity a shorter one.
      const uint32_t given = (capacity & 0x8000) ? capacity % (structSize + 1u) : structSize;
      std::unique_ptr<uint8_t[]> s(new uint8_t[given]());
      const zc::TransferResult r =
          zc::transfer_value(cls, 1, which, {reply.get(), length}, {s.get(), given}, kTransferParse);
      ZQFUZZ_CHECK(!r.ok || r.source_used <= length);
      zc::transfer_value(cls, 1, which, {reply.get(), length}, {out.get(), capacity}, kTransferCopy);
      if (cls == kTimeSyncClass) oa_DisplayTimeSyncAttribute(which, reply.get(), length);
      break;
    }
    case 6: {
      uint32_t v[8] = {};
      uint16_t w16 = 0, w34 = 0, count = capacity % 32;
      std::unique_ptr<uint16_t[]> words(new uint16_t[count + 1]());
      const uint16_t rc = oa_ParseFileManagerInfoData(reply.get(), length, &v[0], &v[1], &v[2], &v[3], &w16, &v[4],
                                                      &v[5], &v[6], &v[7], &w34, &count, words.get());
      ZQFUZZ_CHECK(rc <= 9);
      break;
    }
    case 7: {
      uint8_t f1 = 0, f2 = 0;
      uint16_t dataLength = capacity;
      oa_ParseFileManagerSafetyInfoData(reply.get(), length, &f1, &f2, &dataLength, out.get());
      break;
    }
  }
  as_ClearLogService();
  return 0;
}
