// The reply data accessors over a reply placed in a message handle, and the
// direct-command reply parser over raw reply data.
//
// Input: u8 reply service, then the rest of the reply (reserved byte,
// general status, extended size, words, data) as the handle holds it; the
// same bytes after the service byte go to the direct-command parser.
//
// Promises: nothing is read past the reply (a heap block of exactly its
// size) nor written past the caller's buffers; the direct-command parser
// writes no more values than the command's reply parameters; a change-log
// read reports no more records than fit its buffer.
//
// Seeds: written into an empty seed folder before the first input.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messages/motion.h"
#include "comm/messaging/msgaccess.h"
#include "comm/messaging/msghandle.h"
#include "tests/fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void quiet(const char*) {}

void write_seeds(const fs::path& folder) {
  auto seed = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  seed("set_list_error", {0x84, 0, 0x0A, 0, 2, 0, 1, 0, 0, 0, 7, 0, 0x14, 1, 0x22, 0});
  seed("change_log", {0xCB, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x34, 0x12, 0x78, 0x56});
  seed("multiple_wide", {0x8A, 0, 0, 0, 0xFF, 0xFF, 0x10, 0, 1, 0});
  seed("direct_command", {0xCC, 0, 0, 0, 0x02, 0xF0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
  seed("search", {0xD0, 0, 0, 0, 7, 0});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SetLogService(0, quiet);
  QxMsgHandle* h = nullptr;
  if (QxCreateSyncMsgHandle(&h) != S_OK) return 0;
  const uint8_t request[] = {0x03, 0x02, 0x20, 0xB2, 0x24, 0x01};
  h->InitHandleForTesting(request, sizeof request, data, uint32_t(size));

  uint8_t status = 0;
  uint16_t extended = 0, attribute = 0, first = 0, second = 0, id = 0, search = 0;
  qxmsg::GetSetAttributesListErrorCodes(h, &status, &extended, &attribute);
  uint8_t records[64];
  uint32_t count = 2, recordSize = 0;
  if (qxmsg::GetChangeLogData(h, records, &count, &first, &second, &recordSize) == S_OK) {
    ZQFUZZ_CHECK(count * recordSize <= sizeof records);
  }
  uint8_t record[16];
  uint32_t recordRoom = sizeof record;
  qxmsg::GetChangeLogSearchData(h, record, &recordRoom, &first, &second);
  qxmsg::GetSearchResults(h, &search);
  uint32_t services = 0;
  int wide = 0;
  qxmsg::GetNumberOfMultipleServices(&services, &wide, data, uint32_t(size));

  constexpr uint32_t kSentinel = 0xDEADBEEF;
  uint32_t header[1 + kDcTrailerCount];
  uint32_t values[1 + kDcMaxParams + 1];
  for (uint32_t& v : values) v = kSentinel;
  if (qxmsg::GetDirectCommandExecuteData(h, &id, header, values) == S_OK) {
    uint16_t n = 0;
    ZQFUZZ_CHECK(oa_GetDirectCommandReplyParamCount(id, kDcExecute, &n, nullptr) == kDcOk);
    ZQFUZZ_CHECK(values[0] == n);
    for (size_t i = 1u + n; i < sizeof values / sizeof values[0]; ++i) ZQFUZZ_CHECK(values[i] == kSentinel);
  }
  h->Release();
  as_ClearLogService();
  return 0;
}
