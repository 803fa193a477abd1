// Reply merging of data reads: a sequence of reply packets merged as the
// packets of one data read (of a class the input picks) or of one
// read-multiple exchange, each packet in a heap buffer of exactly its size;
// after the read-multiple merge, the next packet of three points is built
// from the merged reply, so a resume position taken from it is exercised.
//
// Input: u8 mode, u16 class, then packets, each a u16 length and its bytes.
#include <cstring>
#include <memory>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/aslog.h"
#include "comm/messages/dataaccess.h"
#include "tests/fuzz/fuzz.h"

namespace {
void quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetLogService(0, quiet);
  zqfuzz::Input in(data, size);
  const bool multiple = in.u8() & 1;
  const uint16_t cls = in.u16();

  QxIOI* path = as_CreateIOI(nullptr);
  as_SetIOIValue(path, cls, IOI_CLASS);
  as_SetIOIValue(path, 1, IOI_INSTANCE);
  RWDItemStore* store = cm_AllocateRWD();
  cm_SetLength16(store, 64);

  std::vector<uint8_t> request(512);
  uint16_t status = 0;
  uint8_t* merged = nullptr;
  uint32_t requestLength = uint32_t(request.size()), replyLength = 0, mergedLength = 0, owned = 0;
  CmMsgContext ctx{&status, request.data(), nullptr, &merged, &requestLength, &replyLength, &mergedLength, &owned};
  if (!multiple) cm_ReadData16(path, store, &ctx);
  for (int packets = 0; packets < 16 && in.left() > 0; ++packets) {
    const uint16_t n = in.u16();
    const auto bytes = in.bytes(n);
    std::unique_ptr<uint8_t[]> reply(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::memcpy(reply.get(), bytes.data(), bytes.size());
    ctx.reply = reply.get();
    replyLength = uint32_t(bytes.size());
    if (multiple) {
      uint32_t answered = 0;
      uint16_t last = 0;
      cm_AccumulateReadMultipleDataPointsReply(&ctx, &answered, &last);
    } else {
      cm_AccumulateReadDataReply(&ctx);
    }
    ctx.reply = nullptr;
    ZQFUZZ_CHECK(!merged || mergedLength <= 16u * 65536u + 65536u);
    if (multiple) {
      const QxDataPoint points[3] = {{path, store, nullptr, kPointReadData},
                                     {path, store, nullptr, kPointReadData},
                                     {path, store, nullptr, kPointReadData}};
      requestLength = uint32_t(request.size());
      if (cm_ReadMultipleDataPoints16(points, 3, &ctx) == CM_SUCCESS) ZQFUZZ_CHECK(requestLength <= request.size());
    } else {
      requestLength = uint32_t(request.size());
      if (cm_ReadData16(path, store, &ctx) == CM_SUCCESS) ZQFUZZ_CHECK(requestLength <= request.size());
    }
  }
  if (merged && owned) as_free(merged, mergedLength ? mergedLength : 1);
  cm_FreeRWD(store);
  as_FreeIOI(path);
  return 0;
}
