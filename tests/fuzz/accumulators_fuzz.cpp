// The accumulators of replies answered in parts and the builders that resume
// from what they merged: a merged reply fed arbitrary packets.
//
// Input: the accumulator (u8: 0 instance list, 1 tag mapping list, 2 read
// regions, 3 regions without one more word, 4 attribute list), the send
// buffer's capacity (u16), then packets, each a u16 length and its bytes.
// Each packet is merged in a heap buffer of exactly its size, then the
// matching builder resumes into a send buffer of exactly the capacity.
// Kind 5 instead hands the attribute reply parsers the rest of the input as
// reply data (the capacity's low byte naming the attribute), with the
// shipped attribute tables of class 0xF5 and a structure of exactly the
// table's size.
//
// Promises: nothing is read past a packet, the merged reply or the reply
// data, nothing is written past the send buffer or the structure; after a
// successful merge the merged reply holds its whole header and status block
// and the status word holds the packet's general status; a built request
// fits the capacity; the parsers answer only their own results.
//
// Seeds: written into an empty seed folder before the first input.
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/ioi.h"
#include "comm/messages/attrlist.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/resume.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void quiet(const char*) {}

void write_seed(const fs::path& folder, const std::string& name, uint8_t kind, const std::vector<Bytes>& packets) {
  Bytes seed = {kind, 0x00, 0x02};
  for (const Bytes& p : packets) {
    seed.push_back(uint8_t(p.size()));
    seed.push_back(uint8_t(p.size() >> 8));
    seed.insert(seed.end(), p.begin(), p.end());
  }
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
}

void write_seeds(const fs::path& folder) {
  write_seed(folder, "instances", 0,
             {{0xCB, 0, 6, 0, 1, 0, 0, 0, 5, 0, 0, 0}, {0xCB, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0}});
  write_seed(folder, "tags", 1, {{0xD8, 0, 6, 0, 1, 'a', 'b', 0}, {0xD8, 0, 6, 1, 1, 0, 1, 'c', 'd'}});
  write_seed(folder, "regions", 2,
             {{0xCC, 0, 6, 0, 4, 3, 2, 1, 0, 0, 0, 0x78, 1, 0, 0, 0}, {0xCC, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0x7F}});
  write_seed(folder, "regions_skip", 3, {{0xCC, 0, 6, 0, 4, 3, 2, 1, 9}, {0xCC, 0, 0x1E, 1, 0, 0, 1, 2, 3, 4, 5}});
  // Kind 5, attribute 3, then a list reply of attributes 1, 2 (status 8) and 3.
  const Bytes parsers = {5, 3, 0, 3, 0, 1, 0, 0, 0, 1, 2, 3, 4, 2, 0, 8, 1, 5, 0, 3, 0, 0, 0, 5, 6, 7, 8};
  std::ofstream(folder / "parsers", std::ios::binary)
      .write(reinterpret_cast<const char*>(parsers.data()), parsers.size());
  write_seed(folder, "attributes", 4, {{0x83, 0, 6, 0, 1, 0, 1, 0, 0, 0, 7, 0}, {0x83, 0, 0x0A, 0, 1, 0, 2, 0, 8, 0}});
}

struct Message {
  uint16_t status = 0;
  uint8_t* accumulated = nullptr;
  uint32_t requestLength = 0, replyLength = 0, accumulatedLength = 0, accumulatedOwned = 0;
  ~Message() {
    if (accumulated && accumulatedOwned) as_free(accumulated, accumulatedLength);
  }
};

QxIOI* class_path(uint16_t classId) {
  QxIOI* p = as_CreateIOI(nullptr);
  as_SetIOIValue(p, classId, IOI_CLASS);
  as_SetIOIValue(p, 1, IOI_INSTANCE);
  return p;
}

void use_shipped_files() {
  static bool done = false;
  if (done) return;
  done = true;
  std::error_code ec;
  const fs::path shipped = fs::read_symlink("/proc/self/exe", ec).parent_path() / "comm";
  as_SetADFTemplatePath(nullptr, shipped.c_str());
}

// The three reply parsers over the same data, each in a fresh structure.
void parse_replies(uint16_t attribute, std::span<const uint8_t> data) {
  constexpr uint16_t kClass = 0xF5;
  use_shipped_files();
  for (uint16_t table = 0; table < 2; ++table) {
    const uint32_t size = oa_TableSize(kClass, table);
    std::unique_ptr<uint8_t[]> reply(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
    std::copy(data.begin(), data.end(), reply.get());
    const uint32_t length = uint32_t(data.size());
    std::unique_ptr<uint8_t[]> structure(new uint8_t[size ? size : 1]);
    const CmStatus list = cm_ParseAttributesListReply(kClass, table, structure.get(), size, reply.get(), length);
    ZQFUZZ_CHECK(list == CM_SUCCESS || list == CM_NO_ATTRIBUTE_DATA);
    const CmStatus single =
        cm_ParseAttributeSingleReply(kClass, table, attribute, structure.get(), size, reply.get(), length);
    ZQFUZZ_CHECK(single == CM_SUCCESS || single == kCmValueNotParsed);
    ZQFUZZ_CHECK(cm_ParseAttributesAllReply(kClass, table, structure.get(), size, reply.get(), length) <=
                 kMaxListedAttributes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t kind = in.u8() % 6;
  const uint16_t capacity = in.u16();
  SetLogService(0, quiet);
  if (kind == 5) {
    parse_replies(uint8_t(capacity), in.rest());
    as_ClearLogService();
    return 0;
  }
  Message m;
  QxIOI* path = class_path(0x6B);
  uint16_t list[9] = {8, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int packets = 0; in.left() && packets < 64; ++packets) {
    const uint16_t n = in.u16();
    const auto bytes = in.bytes(n);
    std::unique_ptr<uint8_t[]> packet(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), packet.get());
    std::unique_ptr<uint8_t[]> request(new uint8_t[capacity ? capacity : 1]);
    m.replyLength = uint32_t(bytes.size());
    m.requestLength = capacity;
    const CmMsgContext ctx = {&m.status,        request.get(),  packet.get(),         &m.accumulated,
                              &m.requestLength, &m.replyLength, &m.accumulatedLength, &m.accumulatedOwned};
    CmStatus merged = 0;
    switch (kind) {
      case 0: merged = cm_AccumulateInstancesListReply(&ctx); break;
      case 1: merged = cm_AccumulateTagMappingListReply(&ctx); break;
      case 2:
      case 3: {
        uint32_t address = 0;
        merged = cm_AccumulateReadRegionsReply(&ctx, kind == 3, &address);
        break;
      }
      default: merged = cm_AccumulateAttributesListReply(&ctx); break;
    }
    if (merged == CM_SUCCESS) {
      zc::ReplyHeader view;
      ZQFUZZ_CHECK(zc::read_reply(m.accumulated, m.accumulatedLength, &view));
      ZQFUZZ_CHECK(m.status == bytes[2]);
    }
    if (merged != CM_SUCCESS) continue;
    m.requestLength = capacity;
    CmStatus built = 0;
    switch (kind) {
      case 0: built = cm_GetInstancesList(path, &ctx); break;
      case 1: built = cm_GetTagMappingList(3, 7, &ctx); break;
      case 2: built = cm_ReadRegionsInternal(0x68, 2, 3, 10, 5, &ctx); break;
      case 3:
        built = cm_ReadNeutralTextByIDInternal(0x68, 2, 3, 1, 2, 3, &ctx);
        if (built == CM_SUCCESS) ZQFUZZ_CHECK(m.requestLength <= capacity);
        m.requestLength = capacity;
        built = cm_ReadRegionByIDInternal(0x68, 2, 3, 1, 2, &ctx);
        break;
      default:
        built = cm_GetAttributesList(path, list, &ctx);
        ZQFUZZ_CHECK(list[0] == 8);
        break;
    }
    if (built == CM_SUCCESS) ZQFUZZ_CHECK(m.requestLength <= capacity);
  }
  as_FreeIOI(path);
  as_ClearLogService();
  return 0;
}
