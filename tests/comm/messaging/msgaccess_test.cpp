// Reply data accessors over replies placed in a handle, and the direct
// command reply parser: each reads only inside the reply and writes only
// what its caller has room for.
#include "comm/messaging/msgaccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "comm/messages/motion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"

namespace {

struct HandleReleaser {
  void operator()(QxMsgHandle* h) const {
    if (h) h->Release();
  }
};
using HandlePtr = std::unique_ptr<QxMsgHandle, HandleReleaser>;

// A handle holding a request to class 0xB2 instance 1 and the given reply.
HandlePtr with_reply(const std::vector<uint8_t>& reply) {
  QxMsgHandle* h = nullptr;
  EXPECT_EQ(QxCreateSyncMsgHandle(&h), S_OK);
  const uint8_t request[] = {0x03, 0x02, 0x20, 0xB2, 0x24, 0x01};
  EXPECT_EQ(h->InitHandleForTesting(request, sizeof request, reply.data(), uint32_t(reply.size())), S_OK);
  return HandlePtr(h);
}

// The first execute command whose reply has parameters (withParameters),
// or none.
const DcCommand* execute_command(bool withParameters) {
  for (uint16_t k = 0; k < kDcCommandCount; ++k) {
    const DcCommand* c = oa_GetDirectCommandRow(k);
    if (!c || c->type != kDcExecute || c->id == kDcExecuteHeader) continue;
    if (withParameters == (c->reply && c->reply->count > 0)) return c;
  }
  return nullptr;
}
const DcCommand* command_with_reply_parameters() { return execute_command(true); }

uint16_t reply_count(const DcCommand* c) { return c->reply ? c->reply->count : 0; }

std::vector<uint8_t> packed_reply(const DcCommand* c) {
  std::vector<uint64_t> values(reply_count(c) + 1);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i + 1;
  DcTrailer trailer{};
  trailer.values[1] = 0x55;
  std::vector<uint8_t> data(512);
  uint16_t size = uint16_t(data.size());
  EXPECT_EQ(
      oa_PackDirectCommandReplyData(data.data(), &size, &trailer, values.data(), reply_count(c), c->id, kDcExecute),
      kDcOk);
  data.resize(size);
  return data;
}

TEST(DirectCommandReplyParser, FillsOnlyTheCommandsParameters) {
  // A command with reply parameters and one without; each reply carries
  // more bytes than the command's parameters take, which are not parsed
  // into values beyond the command's count.
  for (bool withParameters : {true, false}) {
    const DcCommand* c = execute_command(withParameters);
    ASSERT_NE(c, nullptr);
    SCOPED_TRACE(c->name);
    std::vector<uint8_t> data = packed_reply(c);
    data.insert(data.end(), 64, 0xAB);
    const uint32_t kSentinel = 0xDEADBEEF;
    const uint16_t n = reply_count(c);
    std::vector<uint32_t> values(1 + n + 4, kSentinel);
    uint32_t header[1 + kDcTrailerCount] = {};
    uint16_t position = 0;
    ASSERT_EQ(QxParseDirectCommandReplyParameters(header, values.data(), data.data(), uint16_t(data.size()), &position,
                                                  kDcExecute),
              S_OK);
    EXPECT_EQ(values[0], n);
    for (uint16_t i = 1; i <= n; ++i) EXPECT_EQ(values[i], i) << i;
    for (size_t i = 1u + n; i < values.size(); ++i) EXPECT_EQ(values[i], kSentinel) << i;
    EXPECT_EQ(header[0], kDcTrailerCount);
    if (!withParameters) {
      EXPECT_EQ(header[2], 0x55u);
    }
    EXPECT_EQ(position, data.size() - 64);
  }
}

TEST(DirectCommandReplyParser, RefusedInputs) {
  const DcCommand* c = command_with_reply_parameters();
  ASSERT_NE(c, nullptr);
  const std::vector<uint8_t> data = packed_reply(c);
  uint32_t values[1 + kDcMaxParams] = {};
  struct Case {
    const uint8_t* reply;
    uint32_t* values;
    uint16_t length;
    uint16_t type;
    HRESULT expected;
  };
  const Case cases[] = {
      {nullptr, values, 4, kDcExecute, ZQ_HR(0x80042518)},
      {data.data(), nullptr, uint16_t(data.size()), kDcExecute, ZQ_HR(0x80042518)},
      {data.data(), values, 0, kDcExecute, ZQ_HR(0x80042518)},
      // Cut inside the trailer.
      {data.data(), values, 6, kDcExecute, E_FAIL},
      // The id under the other command type.
      {data.data(), values, uint16_t(data.size()), kDcPoll, ZQ_HR(0x80042518)},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(QxParseDirectCommandReplyParameters(nullptr, k.values, k.reply, k.length, nullptr, k.type), k.expected)
        << k.length;
  }
}

TEST(ReplyAccessors, DirectCommandExecuteDataThroughTheHandle) {
  const DcCommand* c = command_with_reply_parameters();
  ASSERT_NE(c, nullptr);
  std::vector<uint8_t> reply = {0xCC, 0, 0, 0};
  const std::vector<uint8_t> data = packed_reply(c);
  reply.insert(reply.end(), data.begin(), data.end());
  HandlePtr h = with_reply(reply);
  uint16_t id = 0;
  uint32_t header[1 + kDcTrailerCount] = {};
  uint32_t values[1 + kDcMaxParams] = {};
  ASSERT_EQ(qxmsg::GetDirectCommandExecuteData(h.get(), &id, header, values), S_OK);
  EXPECT_EQ(id, c->id);
  EXPECT_EQ(values[0], reply_count(c));
  // The poll accessor expects another reply service.
  EXPECT_EQ(qxmsg::GetDirectCommandPollData(h.get(), &id, header, values), kQxENoReply);
  // A failed reply: status error; an empty one: E_FAIL.
  HandlePtr failed = with_reply({0xCC, 0, 0x0C, 0});
  EXPECT_EQ(qxmsg::GetDirectCommandExecuteData(failed.get(), &id, header, values), kQxECipStatus);
  HandlePtr empty = with_reply({0xCC, 0, 0, 0});
  EXPECT_EQ(qxmsg::GetDirectCommandExecuteData(empty.get(), &id, header, values), E_FAIL);
}

TEST(ReplyAccessors, EmbeddedSizesAreCheckedAgainstTheReply) {
  uint8_t status = 0;
  uint16_t extended = 0, attribute = 0;
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    HRESULT expected;
    uint8_t status;
    uint16_t attribute;
  };
  const Case cases[] = {
      {"extended words past the reply", {0x84, 0, 0x0A, 9, 0, 0}, kQxENoReply, 0, 0},
      {"count past the entries", {0x84, 0, 0x0A, 0, 5, 0, 1, 0, 0, 0}, kQxEBufferTooSmall, 0, 0},
      {"entry's extended words past the reply",
       {0x84, 0, 0x0A, 0, 1, 0, 7, 0, 0x14, 3, 1, 0},
       kQxEBufferTooSmall,
       0,
       0},
      {"second attribute failed", {0x84, 0, 0x0A, 0, 2, 0, 1, 0, 0, 0, 7, 0, 0x14, 1, 0x22, 0}, S_OK, 0x14, 7},
      {"no list error", {0x84, 0, 0, 0}, S_OK, 0, 0},
      {"another service", {0x83, 0, 0x0A, 0}, kQxENoReply, 0, 0},
      {"reserved byte set", {0x84, 1, 0x0A, 0}, kQxENoReply, 0, 0},
  };
  for (const Case& c : cases) {
    HandlePtr h = with_reply(c.reply);
    EXPECT_EQ(qxmsg::GetSetAttributesListErrorCodes(h.get(), &status, &extended, &attribute), c.expected) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(attribute, c.attribute) << c.what;
  }
  HandlePtr second = with_reply(cases[3].reply);
  ASSERT_EQ(qxmsg::GetSetAttributesListErrorCodes(second.get(), &status, &extended, &attribute), S_OK);
  EXPECT_EQ(extended, 0x22);
}

TEST(ReplyAccessors, ChangeLogRecordsMustBeWhole) {
  struct Case {
    uint8_t service;
    size_t recordBytes;
    HRESULT expected;
    uint32_t count;
  };
  const Case cases[] = {
      {0xCB, 32, S_OK, 2},    // 16-byte records
      {0xCB, 30, E_FAIL, 0},  // not whole records
      {0xCC, 24, S_OK, 2},    // 12-byte records
      {0xCF, 32, S_OK, 1},    // 32-byte records
      {0xCA, 32, kQxENoReply, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> reply = {c.service, 0, 0, 1, 0, 0};  // one extended word
    reply.insert(reply.end(), c.recordBytes, 0x11);
    reply.insert(reply.end(), {0x34, 0x12, 0x78, 0x56});
    HandlePtr h = with_reply(reply);
    uint8_t records[64] = {};
    uint32_t count = 4;
    uint16_t first = 0, second = 0;
    uint32_t size = 0;
    EXPECT_EQ(qxmsg::GetChangeLogData(h.get(), records, &count, &first, &second, &size), c.expected) << c.recordBytes;
    if (c.expected == S_OK) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(first, 0x1234);
      EXPECT_EQ(second, 0x5678);
      // A caller with room for fewer records is told.
      uint32_t room = c.count - 1;
      EXPECT_EQ(qxmsg::GetChangeLogData(h.get(), records, &room, nullptr, nullptr, nullptr), kQxEBufferTooSmall);
    }
  }
}

TEST(ReplyAccessors, MultipleServiceCountsInsideTheReply) {
  uint32_t count = 9;
  int wide = 9;
  const uint8_t narrow[] = {0x8A, 0, 0x1E, 0, 3, 0};
  EXPECT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, narrow, sizeof narrow), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(wide, 0);
  const uint8_t wideForm[] = {0x8A, 0, 0, 0, 0xFF, 0xFF, 0x10, 0, 1, 0};
  EXPECT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, wideForm, sizeof wideForm), S_OK);
  EXPECT_EQ(count, 0x10010u);
  EXPECT_EQ(wide, 1);
  EXPECT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, wideForm, 8), kQxEBufferTooSmall);
  const uint8_t longStatus[] = {0x8A, 0, 0, 4, 3, 0};
  EXPECT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, longStatus, sizeof longStatus), kQxEBufferTooSmall);
  const uint8_t other[] = {0x83, 0, 0, 0, 3, 0};
  EXPECT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, other, sizeof other), kQxENoReply);
}

TEST(ReplyAccessors, HandleWithoutReplyAnswersNoReply) {
  QxMsgHandle* raw = nullptr;
  ASSERT_EQ(QxCreateSyncMsgHandle(&raw), S_OK);
  HandlePtr h(raw);
  uint16_t result = 0;
  EXPECT_EQ(qxmsg::GetSearchResults(h.get(), &result), kQxENoReply);
  HandlePtr search = with_reply({0xD0, 0, 0, 0, 0x07, 0x00});
  EXPECT_EQ(qxmsg::GetSearchResults(search.get(), &result), S_OK);
  EXPECT_EQ(result, 7);
  HandlePtr cut = with_reply({0xD0, 0, 0, 0, 0x07});
  EXPECT_EQ(qxmsg::GetSearchResults(cut.get(), &result), kQxENoReply);
}

}  // namespace
