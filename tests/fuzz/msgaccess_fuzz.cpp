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
// read reports no more records than fit its buffer; an embedded reply lies
// inside the reply; a list, file or failure list that succeeds fits the
// room it was given.
//
// Seeds: written into an empty seed folder before the first input.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messages/motion.h"
#include "comm/messages/pktdecode.h"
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
  seed("multiple_create", {0x8A, 0, 0x1E, 0, 2, 0,    6, 0,    18, 0, 0x88, 0, 0, 0,    7, 0,    0,
                           0,    1, 0,    0, 0, 0x84, 0, 0x0A, 0,  1, 0,    5, 0, 0x0E, 1, 0x22, 0});
  seed("tag_mapping", {0xD8, 0, 0, 0, 2, 0x20, 0x6A, 0x24, 5, 2, 0x20, 0x6A, 0x24, 7});
  seed("terminals", {0xD0, 0, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6});
  // The self-check's replies, with 32-bit offsets and attribute errors.
  Bytes wide(256);
  uint32_t wideSize = uint32_t(wide.size());
  if (qxmsg::GenerateMultipleServiceReplyTestData(wide.data(), &wideSize, 4, 3, 1, 1) == S_OK) {
    wide.resize(wideSize);
    seed("multiple_wide_errors", wide);
  }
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

  // Multiple Service Packet replies: every index the count names, and
  // one past it; what is copied stays inside the caller's room.
  for (uint32_t index = 0; index < std::min<uint32_t>(services + 1, 8); ++index) {
    const uint8_t* at = nullptr;
    uint32_t length = 0;
    if (qxmsg::GetEmbeddedReply(h, index, &at, &length) == S_OK) {
      const QxMSGHANDLE* r = h->record();
      ZQFUZZ_CHECK(at >= r->ReplyBuf && at + length <= r->ReplyBuf + r->ReplySize);
    }
    qxmsg::GetSetAttributesListErrorCodes(h, &status, &extended, &attribute, index);
    uint8_t point[8];
    uint32_t room = sizeof point;
    qxmsg::GetSingleDataPoint(h, index, point, &room, index);
  }
  uint16_t selfCheck[4];
  qxmsg::GetMultipleServiceTestDataPacketStatus(selfCheck, data, uint32_t(size), 0);
  uint8_t failed[4];
  uint32_t failedRoom = sizeof failed;
  if (qxmsg::GetDataPointFailureList(h, failed, &failedRoom) == S_OK) ZQFUZZ_CHECK(failedRoom <= sizeof failed);
  uint32_t instances[3], firsts[3], seconds[3];
  uint32_t created = 3;
  qxmsg::GetCreateMultiInstanceData(h, instances, firsts, seconds, &created);
  ZQFUZZ_CHECK(created <= 3);
  uint32_t first32 = 0, instance32 = 0, second32 = 0;
  qxmsg::GetCreateInstanceData(h, &first32, &instance32, &second32);

  // Lists and file data into small buffers.
  uint32_t list[4];
  uint32_t listRoom = 4;
  if (qxmsg::GetInstancesListData(h, list, &listRoom) == S_OK) ZQFUZZ_CHECK(listRoom <= 4);
  listRoom = 4;
  if (qxmsg::GetTagMappingListData(h, list, &listRoom) == S_OK) ZQFUZZ_CHECK(listRoom <= 4);
  uint16_t bifRoom = 4;
  if (qxmsg::GetBifListData(h, list, &bifRoom) == S_OK) ZQFUZZ_CHECK(bifRoom <= 4);
  std::vector<uint32_t> ids;
  std::vector<uint16_t> kinds;
  qxmsg::GetRegisteredTerminalsData(h, &ids, &kinds);
  uint8_t file[12];
  uint32_t fileRoom = sizeof file;
  qxmsg::GetACDFileData(h, file, &fileRoom);
  fileRoom = sizeof file;
  if (qxmsg::GetFileData(h, file, &fileRoom) == S_OK) ZQFUZZ_CHECK(fileRoom <= sizeof file);
  fileRoom = sizeof file;
  uint16_t leading = 0;
  if (qxmsg::GetFileManagerDirectory(h, file, &fileRoom, &leading) == S_OK) ZQFUZZ_CHECK(fileRoom <= sizeof file);
  uint8_t read[12];
  uint32_t readRoom = sizeof read;
  uint16_t dataType = 0;
  uint32_t extra = 0;
  if (qxmsg::GetReadData(h, read, &readRoom, &dataType, &extra) == S_OK) ZQFUZZ_CHECK(readRoom <= sizeof read);
  uint32_t formalSize = 0;
  qxmsg::GetMsgFormalTypeSize(h, &formalSize, &dataType);
  uint16_t sor = 0, rungOffset = 0, levels[2 * kRungMaxLevels];
  uint32_t rungUid = 0;
  qxmsg::GetRungInfoData(h, &sor, &rungUid, &rungOffset, levels);
  uint32_t fm[8] = {};
  uint16_t fm16[2] = {}, words[4] = {}, wordCount = 4;
  qxmsg::GetFileManagerInfoData(h, &fm[0], &fm[1], &fm[2], &fm[3], &fm16[0], &fm[4], &fm[5], &fm[6], &fm[7], &fm16[1],
                                &wordCount, words);
  uint8_t flag1 = 0, flag2 = 0, safety[8];
  uint16_t safetyRoom = sizeof safety;
  qxmsg::GetFileManagerSafetyInfoData(h, &flag1, &flag2, &safetyRoom, safety);
  uint8_t errorStatus = 0;
  qxmsg::GetAdditionalErrorInfo(h, 0, &attribute, &errorStatus, &extended, 0x0A);
  uint16_t pollStatus = 0, pollCode = 0;
  uint32_t pollInfo = 0;
  qxmsg::GetIOMapReconfigurePollData(h, &pollStatus, &pollCode, &pollInfo);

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
