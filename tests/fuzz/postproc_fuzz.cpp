// Reply post-processing: a reply alone and a request with its reply, each
// in a heap buffer of exactly its size, through every decoder and the
// displays it calls; nothing may be read past either buffer.
//
// Input: u16 class, u16 instance, u16 attribute, u32 context, u16 reply
// length, then the reply's bytes and the request's bytes.
#include <algorithm>
#include <cstring>
#include <memory>

#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/messages/postproc.h"
#include "tests/fuzz/fuzz.h"

namespace {

void quiet(const char*) {}

std::unique_ptr<uint8_t[]> exact(std::span<const uint8_t> b) {
  if (b.empty()) return nullptr;
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.size()]);
  std::memcpy(p.get(), b.data(), b.size());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  as_SetWaitDelay(nullptr, "0");  // an Identity reset would wait on the real clock
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetLogService(1, quiet);
  zqfuzz::Input in(data, size);
  const uint16_t classId = in.u16();
  const uint16_t instance = in.u16();
  const uint16_t attribute = in.u16();
  const uint32_t context = in.u32();
  const uint16_t replyLength = in.u16();
  const auto replyBytes = in.bytes(replyLength);
  const auto requestBytes = in.rest();
  auto reply = exact(replyBytes);
  auto request = exact(requestBytes);
  const uint32_t rn = static_cast<uint32_t>(replyBytes.size());
  const uint32_t qn = static_cast<uint32_t>(requestBytes.size());
  AiProcessReply32(classId, instance, attribute, context, reply.get(), rn);
  AiProcessRequestReply32(classId, instance, attribute, context, reply.get(), rn, request.get(), qn);
  as_ClearLogService();
  return 0;
}
