// Motion direct-command data and UDT templates: the direct-command parsers
// and data displays over send and reply data, and the template parser,
// handle and listing, each over a buffer of exactly the input's size.
//
// Input: u16 command id, u16 command type, then the data.
#include <algorithm>
#include <cstring>
#include <memory>

#include "comm/core/aslog.h"
#include "comm/messages/motion.h"
#include "comm/messages/udt.h"
#include "tests/fuzz/fuzz.h"

namespace {
void quiet(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetLogService(0, quiet);
  zqfuzz::Input in(data, size);
  const uint16_t id = in.u16();
  const uint16_t type = in.u16();
  const auto rest = in.rest();
  const uint16_t n = uint16_t(std::min<size_t>(rest.size(), 0xFFFF));
  // A heap buffer of exactly the data's size, so a read past it is seen.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(buf.get(), rest.data(), n);

  uint64_t values[kDcMaxParams];
  uint16_t count = 0;
  uint64_t header = 0;
  DcTrailer trailer{};
  if (oa_ParseDirectCommandData(values, kDcMaxParams, &count, &header, buf.get(), n, id, type) == 0) {
    ZQFUZZ_CHECK(count <= kDcMaxParams);
  }
  if (oa_ParseDirectCommandReplyData(values, kDcMaxParams, &count, &trailer, buf.get(), n, id, type) == 0) {
    ZQFUZZ_CHECK(count <= kDcMaxParams);
  }
  oa_DisplayDirectCommandData(buf.get(), n, type);
  oa_DisplayDirectCommandReplyData(buf.get(), n, type);

  const char* name = nullptr;
  uint16_t members = 0;
  if (oa_ParseTemplateName(buf.get(), n, &name, &members) == 0) {
    ZQFUZZ_CHECK(name != nullptr);
    for (uint32_t i = 0; i < members && i < 64; ++i) {
      const char* member = nullptr;
      oa_ParseTemplateMember(buf.get(), n, nullptr, nullptr, nullptr, nullptr, nullptr, &member, uint16_t(i), members);
    }
  }
  uint16_t handle = 0;
  oa_CalculateTemplateHandle(buf.get(), n, &handle);
  oa_DisplayTemplate(buf.get(), n, uint16_t(id & 0xFF));
  oa_IsStringTemplate(buf.get(), n);
  as_ClearLogService();
  return 0;
}
