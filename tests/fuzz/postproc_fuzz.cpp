// Reply post-processing: a reply alone and a request with its reply, each
// in a heap buffer of exactly its size, through every decoder; the display
// hooks read every byte they are pointed at and check it lies inside.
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

volatile uint32_t g_sink = 0;

void touch(const uint8_t* p, uint32_t n, const uint8_t* whole, uint32_t wholeLength) {
  if (!p) return;
  ZQFUZZ_CHECK(p >= whole && p + n <= whole + wholeLength);
  for (uint32_t i = 0; i < n; ++i) g_sink = g_sink + p[i];
}

void hook(const zc::ReplyView& v) {
  touch(v.data, v.dataLength, v.reply, v.replyLength);
  touch(v.requestData, v.requestDataLength, v.request, v.requestLength);
}

void data_hook(uint16_t, uint32_t, uint16_t, const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) g_sink = g_sink + data[i];
}

std::unique_ptr<uint8_t[]> exact(std::span<const uint8_t> b) {
  if (b.empty()) return nullptr;
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.size()]);
  std::memcpy(p.get(), b.data(), b.size());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  as_SetWaitDelay(nullptr, "0");  // an Identity reset would wait on the real clock
  for (uint16_t k = 0; k < static_cast<uint16_t>(zc::ReplyDisplayKind::kCount); ++k) {
    zc::set_reply_display(static_cast<zc::ReplyDisplayKind>(k), hook);
  }
  zc::set_data_display(data_hook);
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
