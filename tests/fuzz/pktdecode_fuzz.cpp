// Packet-log decoding: a request and a reply, each in a buffer of exactly its
// size, through the pair decoder, the multiple-service dump, the data read
// display, rung information, the change-log, autoscan, metadata and
// connection displays. Nothing may be read past either buffer, and the
// decoder may keep no path levels.
//
// Input: u8 selector, u16 request length, the request, then the reply.
//
// Seeds: written into an empty seed folder before the first input: the
// library's sample exchange.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/servicetable.h"
#include "comm/messages/chglog.h"
#include "comm/messages/metadisp.h"
#include "comm/messages/pktdecode.h"
#include "comm/messages/testdata.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

void quiet(const char*) {}

std::unique_ptr<uint8_t[]> exact(std::span<const uint8_t> s) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[s.size() ? s.size() : 1]);
  if (!s.empty()) std::memcpy(p.get(), s.data(), s.size());
  return p;
}

void write_seeds(const fs::path& folder) {
  for (uint16_t i = 0; i < oa_GetSampleExchangeCount(); ++i) {
    const OaSamplePair* p = oa_GetSampleExchange(i);
    std::vector<uint8_t> seed = {uint8_t(i), uint8_t(p->requestLength), uint8_t(p->requestLength >> 8)};
    seed.insert(seed.end(), p->request, p->request + p->requestLength);
    seed.insert(seed.end(), p->reply, p->reply + p->replyLength);
    std::ofstream(folder / ("pair_" + std::to_string(i)), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  SetLogService(0, quiet);
  as_BuildServiceTable();
  as_SetWaitDelay(nullptr, "0");  // an Identity reset would wait on the real clock
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetLogService(0, quiet);
  zqfuzz::Input in(data, size);
  const uint8_t selector = in.u8();
  const uint16_t requestLength = in.u16();
  auto request = in.bytes(requestLength);
  auto reply = in.rest();
  if (reply.size() > 0xFFFF) reply = reply.first(0xFFFF);
  auto q = exact(request);
  auto r = exact(reply);
  const uint32_t ql = uint32_t(request.size()), rl = uint32_t(reply.size());

  const uint32_t before = zc::alloc_counters().amount;
  cm_LogRequestReply(q.get(), ql, r.get(), rl);
  cm_DisplayMultipleService32(r.get(), rl, q.get(), uint16_t(ql));
  cm_DisplayMultipleService32(r.get(), rl, nullptr, 0);
  ZQFUZZ_CHECK(zc::alloc_counters().amount == before);

  static const uint16_t kTypes[] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xCA, 0xCB, 0xD1, 0xD3, 0xF80, 0x8000, 0xA0};
  cm_DisplayData(selector & 1 ? 0x72 : 0x6A, selector & 2 ? 0x100 : 0, kTypes[selector % std::size(kTypes)], r.get(),
                 rl);
  cm_DisplayRungInfoReply(r.get(), uint16_t(rl));
  static const uint16_t kChangeLog[] = {59, 76, 37, 75, 79, 163};
  oa_DisplayChangeLogReply(r.get(), rl, kChangeLog[selector % std::size(kChangeLog)]);
  oa_DisplayChangeLogRead(r.get(), rl);
  oa_DisplayAutoscanData(r.get(), rl);
  oa_DisplayFragmentation(r.get(), rl, q.get(), ql, 637);
  oa_DisplayMetadataAddValues(r.get(), rl);
  oa_DisplayMetadataQueryValue(q.get(), ql);
  oa_DisplayRegisterConnection(q.get(), ql);
  oa_DisplayControllerLogEntry(q.get(), ql);
  oa_DisplayControllerLogForce(q.get(), ql);
  oa_DisplayTagMappingChange(q.get(), ql);
  oa_DisplayTagMappingModify(q.get(), ql);
  oa_DisplayTagMappingList(selector, r.get(), rl);
  ZQFUZZ_CHECK(oa_DisplayNewForwardOpen_Send(q.get(), ql) <= ql);
  ZQFUZZ_CHECK(oa_DisplayNewForwardOpen_Reply(r.get(), rl) <= rl);
  ZQFUZZ_CHECK(oa_DisplayForwardClose_Send(q.get(), ql) <= ql);
  ZQFUZZ_CHECK(oa_DisplayForwardClose_Reply(r.get(), rl) <= rl);
  oa_DisplayRegisteredTerminals(r.get(), rl);
  std::vector<uint32_t> list(rl / 4);
  if (!list.empty()) std::memcpy(list.data(), r.get(), list.size() * 4);
  cm_DisplayInstanceList(list.data(), uint32_t(list.size()));
  ZQFUZZ_CHECK(zc::alloc_counters().amount == before);
  return 0;
}
