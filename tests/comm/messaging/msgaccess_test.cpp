// Reply data accessors over replies placed in a handle, and the direct
// command reply parser: each reads only inside the reply and writes only
// what its caller has room for.
#include "comm/messaging/msgaccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/messages/motion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

using HandlePtr = MsgHandlePtr;

// A handle holding a request to class 0xB2 instance 1 and the given reply.
HandlePtr with_reply(const std::vector<uint8_t>& reply) {
  // The request is service 0x03 with a two-word path: logical class segment 0x20 0xB2, then
  // logical instance segment 0x24 0x01. The Create-reply test below relies on this request not
  // being a template resize. EXPECT is used because ASSERT cannot return from a function that
  // returns a value.
  QxMsgHandle* h = nullptr;
  EXPECT_EQ(QxCreateSyncMsgHandle(&h), S_OK);
  const uint8_t request[] = {0x03, 0x02, 0x20, 0xB2, 0x24, 0x01};
  EXPECT_EQ(h->InitHandleForTesting(request, sizeof request, reply.data(), uint32_t(reply.size())), S_OK);
  return HandlePtr(h);
}

// The first execute command whose reply has parameters (withParameters),
// or none.
const DcCommand* execute_command(bool withParameters) {
  // Walks the whole direct command table and skips empty rows, rows of another type and the
  // execute header row. The first row whose having reply parameters matches withParameters wins.
  // So withParameters false finds an execute command with no reply table or a count of zero.
  for (uint16_t k = 0; k < kDcCommandCount; ++k) {
    const DcCommand* c = oa_GetDirectCommandRow(k);
    if (!c || c->type != kDcExecute || c->id == kDcExecuteHeader) continue;
    if (withParameters == (c->reply && c->reply->count > 0)) return c;
  }
  return nullptr;
}
const DcCommand* command_with_reply_parameters() { return execute_command(true); }

// A command without a reply table counts as zero parameters, so packed_reply and the parser checks
// serve both kinds of command.
uint16_t reply_count(const DcCommand* c) { return c->reply ? c->reply->count : 0; }

std::vector<uint8_t> packed_reply(const DcCommand* c) {
  // The values are 1, 2, 3, ..., so parameter i carries the number i, which the parser test
  // checks. The vector holds one entry more than the count and so is never empty, even for a
  // command with no reply parameters.
  std::vector<uint64_t> values(reply_count(c) + 1);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i + 1;
  DcTrailer trailer{};
  // Trailer value 1 is set to 0x55. The parser returns the trailer behind its count in header[0],
  // so 0x55 shows up in header[2].
  trailer.values[1] = 0x55;
  std::vector<uint8_t> data(512);
  // size goes in as the room of data and comes back as the packed length, to which data is then
  // cut.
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
    // The 64 extra bytes of 0xAB make the reply longer than the command's data. The parser must
    // stop at the command's own parameters.
    data.insert(data.end(), 64, 0xAB);
    const uint32_t kSentinel = 0xDEADBEEF;
    const uint16_t n = reply_count(c);
    // values[0] receives the parameter count and values[1..n] the parameters. Four more slots keep
    // the sentinel and catch any write past the command's count.
    std::vector<uint32_t> values(1 + n + 4, kSentinel);
    // header[0] receives the trailer count and header[1..] the trailer values.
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
    // position ends where the packed data ended, not at the end of data, so the 64 extra bytes are
    // never read as parameters.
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
  // Each case breaks one input of an otherwise valid parse: a null reply, null values, zero
  // length, a length of 6 that cuts the trailer, or the execute command's id read as a poll
  // command. Only the cut trailer gives E_FAIL.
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
  // The reply header is service 0xCC, a reserved byte, general status 0 and no extended status;
  // the packed command data follows it.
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
  // With status 0 but no data behind the header there is nothing to parse, which gives E_FAIL
  // rather than a CIP status error.
  EXPECT_EQ(qxmsg::GetDirectCommandExecuteData(empty.get(), &id, header, values), E_FAIL);
}

TEST(ReplyAccessors, EmbeddedSizesAreCheckedAgainstTheReply) {
  // These outputs are shared by all cases and never reset. The no-list-error case follows one that
  // set 0x14 and 7, and expects zeros, so it shows the accessor writes zeros when the list holds
  // no error.
  uint8_t status = 0;
  uint16_t extended = 0, attribute = 0;
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    HRESULT expected;
    uint8_t status;
    uint16_t attribute;
  };
  // Layout: service, reserved byte, general status (0x0A for an attribute list error), extended
  // status word count, the attribute count word, then per attribute its id word, status byte,
  // extended word count byte and extended words. The third case announces 3 extended words but
  // only one follows.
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
  // extended is checked in a call of its own, since the loop compares only status and attribute.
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
    // The header has general status 0 and one extended status word, so the records start at byte
    // 6.
    std::vector<uint8_t> reply = {c.service, 0, 0, 1, 0, 0};  // one extended word
    reply.insert(reply.end(), c.recordBytes, 0x11);
    // The last four bytes are read as first and second. The record count comes from the bytes
    // between byte 6 and those words, e.g. 32 / 16 = 2 for 0xCB and 32 / 32 = 1 for 0xCF.
    reply.insert(reply.end(), {0x34, 0x12, 0x78, 0x56});
    HandlePtr h = with_reply(reply);
    uint8_t records[64] = {};
    // count goes in as the room in records (4) and comes back as the number found.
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
      // first, second and size are null here, and the call still reaches the room check.
      EXPECT_EQ(qxmsg::GetChangeLogData(h.get(), records, &room, nullptr, nullptr, nullptr), kQxEBufferTooSmall);
    }
  }
}

TEST(ReplyAccessors, MultipleServiceCountsInsideTheReply) {
  uint32_t count = 9;
  int wide = 9;
  const uint8_t narrow[] = {0x8A, 0, 0x1E, 0, 3, 0};
  // Narrow form: the count word 3 follows the header, and general status 0x1E does not stop the
  // count from being read.
  EXPECT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, narrow, sizeof narrow), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(wide, 0);
  // Wide form: a count word of 0xFFFF announces a 32-bit count behind it, here 0x00010010, and
  // wide reports 1.
  const uint8_t wideForm[] = {0x8A, 0, 0, 0, 0xFF, 0xFF, 0x10, 0, 1, 0};
  EXPECT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, wideForm, sizeof wideForm), S_OK);
  EXPECT_EQ(count, 0x10010u);
  EXPECT_EQ(wide, 1);
  // Cut to 8 bytes, the 32-bit count is no longer whole.
  EXPECT_EQ(qxmsg::GetNumberOfMultipleServices(&count, &wide, wideForm, 8), kQxEBufferTooSmall);
  const uint8_t longStatus[] = {0x8A, 0, 0, 4, 3, 0};
  // Four extended status words would take 8 bytes past a 6-byte reply.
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
  // The result is the word behind the 4-byte header. The cut reply one byte short of that word
  // gives kQxENoReply, like a handle with no reply at all.
  HandlePtr search = with_reply({0xD0, 0, 0, 0, 0x07, 0x00});
  EXPECT_EQ(qxmsg::GetSearchResults(search.get(), &result), S_OK);
  EXPECT_EQ(result, 7);
  HandlePtr cut = with_reply({0xD0, 0, 0, 0, 0x07});
  EXPECT_EQ(qxmsg::GetSearchResults(cut.get(), &result), kQxENoReply);
}

// A Multiple Service Packet reply of the given embedded replies, with
// 16-bit offsets; general status 0x1E when any embedded reply failed.
std::vector<uint8_t> multiple_reply(const std::vector<std::vector<uint8_t>>& replies) {
  std::vector<uint8_t> out = {0x8A, 0, 0, 0};
  // General status 0x1E marks that an embedded reply failed; r.at(2) throws for an embedded reply
  // shorter than three bytes.
  for (const auto& r : replies)
    if (r.at(2) != 0) out[2] = 0x1E;
  // Offsets count from the count word at byte 4, past that word and one 2-byte offset per reply.
  // For kPacket's replies of 10, 16 and 8 bytes, the table is 8 bytes and the offsets are 8, 18
  // and 34.
  const size_t table = 2 + 2 * replies.size();
  // Only the low byte of the number of replies is written; the high byte is always 0.
  out.push_back(uint8_t(replies.size()));
  out.push_back(0);
  size_t offset = table;
  for (const auto& r : replies) {
    out.push_back(uint8_t(offset));
    out.push_back(uint8_t(offset >> 8));
    offset += r.size();
  }
  for (const auto& r : replies) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Set_Attribute_List: attribute 1 set; attributes 1 and 5, 5 refused with
// one extended word; a data reply of four bytes.
const std::vector<std::vector<uint8_t>> kPacket = {
    {0x84, 0, 0, 0, 1, 0, 1, 0, 0, 0},
    {0x84, 0, 0x0A, 0, 2, 0, 1, 0, 0, 0, 5, 0, 0x0E, 1, 0x22, 0},
    {0xCB, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4},
};

TEST(MultipleServiceAccessors, EmbeddedRepliesFoundAndDecoded) {
  HandlePtr h = with_reply(multiple_reply(kPacket));
  const uint8_t* at = nullptr;
  uint32_t length = 0;
  // Embedded reply 1 spans from its offset to the next one, while the last reply runs to the end
  // of the whole reply.
  ASSERT_EQ(qxmsg::GetEmbeddedReply(h.get(), 1, &at, &length), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(at, at + length), kPacket[1]) << "up to the next reply";
  ASSERT_EQ(qxmsg::GetEmbeddedReply(h.get(), 2, &at, &length), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(at, at + length), kPacket[2]) << "the last to the end";
  EXPECT_EQ(qxmsg::GetEmbeddedReply(h.get(), 3, &at, &length), kQxEIndexOutOfRange);

  uint8_t failed[4] = {};
  uint32_t size = sizeof failed;
  // The failure list holds the index of each embedded reply with a nonzero general status; only
  // reply 1 (0x0A) failed.
  ASSERT_EQ(qxmsg::GetDataPointFailureList(h.get(), failed, &size), S_OK);
  ASSERT_EQ(size, 1u);
  EXPECT_EQ(failed[0], 1);
  size = 0;
  // With no room the call is refused, but size still reports the one entry needed.
  EXPECT_EQ(qxmsg::GetDataPointFailureList(h.get(), failed, &size), kQxEBufferTooSmall);
  EXPECT_EQ(size, 1u);

  struct Case {
    uint32_t index;
    HRESULT result;
    uint8_t status;
    uint16_t extended, attribute;
  };
  for (const Case& c : {Case{0, S_OK, 0, 0, 0}, Case{1, S_OK, 0x0E, 0x22, 5}, Case{2, kQxENoReply, 0, 0, 0},
                        Case{3, kQxEIndexOutOfRange, 0, 0, 0}}) {
    SCOPED_TRACE(c.index);
    // The outputs start at 0xFF and 0xFFFF, so the expected zeros show the accessor writes them on
    // success without error and also on kQxENoReply and kQxEIndexOutOfRange. Reply 2 is a 0xCB
    // reply.
    uint8_t status = 0xFF;
    uint16_t extended = 0xFFFF, attribute = 0xFFFF;
    EXPECT_EQ(qxmsg::GetSetAttributesListErrorCodes(h.get(), &status, &extended, &attribute, c.index), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(extended, c.extended);
    EXPECT_EQ(attribute, c.attribute);
  }

  uint8_t data[8] = {};
  size = sizeof data;
  // With the last argument 1, the copy starts one byte into reply 2's data A1 A2 A3 A4, giving A2
  // A3 A4 and size 3.
  ASSERT_EQ(qxmsg::GetSingleDataPoint(h.get(), 2, data, &size, 1), S_OK);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[0], 0xA2);
  size = 2;
  std::memset(data, 0, sizeof data);
  // With 0 the data is four bytes. Room 2 gives kQxEBufferTooSmall and the needed 4, yet the first
  // two bytes are still copied.
  EXPECT_EQ(qxmsg::GetSingleDataPoint(h.get(), 2, data, &size, 0), kQxEBufferTooSmall);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(data[1], 0xA2);
  EXPECT_EQ(data[2], 0) << "nothing past the room";
  size = sizeof data;
  EXPECT_EQ(qxmsg::GetSingleDataPoint(h.get(), 1, data, &size, 0), kQxECipStatus);
}

TEST(MultipleServiceAccessors, CountsAndOffsetsBeyondTheReplyAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    bool secondReadable;
  };
  std::vector<uint8_t> counted = multiple_reply(kPacket);
  counted[4] = 9;  // more replies than offsets
  std::vector<uint8_t> pointing = multiple_reply(kPacket);
  pointing[8] = 0xF0;  // the second offset past the end
  std::vector<uint8_t> cut = multiple_reply(kPacket);
  // The seven bytes keep the header, the count word and only the low byte of the first offset.
  cut.resize(7);  // inside the offset table
  // In the count case, replies 0 to 2 keep offsets inside the reply, so reply 1 stays readable
  // while the failure list refuses the packet. A bad second offset or a cut table leaves reply 1
  // unreadable.
  for (const Case& c : {Case{"count", counted, true}, Case{"offset", pointing, false}, Case{"cut", cut, false}}) {
    SCOPED_TRACE(c.what);
    HandlePtr h = with_reply(c.reply);
    uint8_t failed[16];
    uint32_t size = sizeof failed;
    EXPECT_EQ(qxmsg::GetDataPointFailureList(h.get(), failed, &size), kQxEIndexOutOfRange);
    uint8_t status = 0;
    uint16_t extended = 0, attribute = 0;
    EXPECT_EQ(qxmsg::GetSetAttributesListErrorCodes(h.get(), &status, &extended, &attribute, 1) == S_OK,
              c.secondReadable);
  }
}

TEST(MultipleServiceAccessors, CreateRepliesIntoThreeLists) {
  // A 12-byte Create reply carries instance 7, then 0x11 and 0x22 as 32-bit words; the 8-byte one
  // carries only instance 9.
  const std::vector<uint8_t> twelve = {0x88, 0, 0, 0, 7, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0};
  const std::vector<uint8_t> four = {0x88, 0, 0, 0, 9, 0, 0, 0};
  const std::vector<uint8_t> other = {0x84, 0, 0, 0, 0, 0};
  HandlePtr h = with_reply(multiple_reply({twelve, four, other}));
  // seconds[1] starts at 0x55, so the check below shows that a reply without the second value sets
  // it to 0.
  uint32_t instances[3] = {}, firsts[3] = {}, seconds[3] = {0, 0x55, 0};
  // count goes in as the number of embedded replies to read and comes out as the number decoded.
  uint32_t count = 2;
  ASSERT_EQ(qxmsg::GetCreateMultiInstanceData(h.get(), instances, firsts, seconds, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(instances[0], 7u);
  EXPECT_EQ(firsts[0], 0x11u);
  EXPECT_EQ(seconds[0], 0x22u);
  EXPECT_EQ(instances[1], 9u);
  EXPECT_EQ(seconds[1], 0u);
  count = 3;
  // Asking for three reaches the 0x84 reply, which is no Create reply.
  EXPECT_EQ(qxmsg::GetCreateMultiInstanceData(h.get(), instances, firsts, seconds, &count), kQxENoReply);
  EXPECT_EQ(count, 2u) << "the ones decoded before";
}

TEST(ReplyAccessors, CreateReplyOfACreateOrATemplateResize) {
  uint32_t first = 0, instance = 0, second = 0;
  // The instance is the 32-bit word 0xFFFF1234 at byte 4, of which 0x1234 is kept; first is the
  // word after it.
  HandlePtr h = with_reply({0x88, 0, 0, 0, 0x34, 0x12, 0xFF, 0xFF, 0x11, 0, 0, 0});
  ASSERT_EQ(qxmsg::GetCreateInstanceData(h.get(), &first, &instance, &second), S_OK);
  EXPECT_EQ(instance, 0x1234u) << "the low 16 bits";
  EXPECT_EQ(first, 0x11u);

  QxMsgHandle* raw = nullptr;
  ASSERT_EQ(QxCreateSyncMsgHandle(&raw), S_OK);
  HandlePtr resize(raw);
  // Service 0x4E to class 0x6C instance 3: its 0xCE reply is read like a Create reply, while the
  // same reply behind with_reply's 0x03 request is refused below.
  const uint8_t request[] = {0x4E, 0x02, 0x20, 0x6C, 0x24, 0x03};
  const uint8_t reply[] = {0xCE, 0, 0, 0, 3, 0, 0, 0};
  ASSERT_EQ(resize->InitHandleForTesting(request, sizeof request, reply, sizeof reply), S_OK);
  ASSERT_EQ(qxmsg::GetCreateInstanceData(resize.get(), &first, &instance, &second), S_OK);
  EXPECT_EQ(instance, 3u);
  // The same reply to another request is no Create reply.
  HandlePtr plain = with_reply({0xCE, 0, 0, 0, 3, 0, 0, 0});
  EXPECT_EQ(qxmsg::GetCreateInstanceData(plain.get(), &first, &instance, &second), kQxENoReply);
  HandlePtr failed = with_reply({0x88, 0, 0x0C, 0});
  EXPECT_EQ(qxmsg::GetCreateInstanceData(failed.get(), &first, &instance, &second), kQxECipStatus);
}

TEST(ReplyAccessors, ListsCopyWhatFitsAndTellTheCountNeeded) {
  // A 4-byte header with status 0, whose service is filled in below, then three 32-bit values 1, 2
  // and 3.
  const std::vector<uint8_t> three = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  auto with = [&](uint8_t service) {
    std::vector<uint8_t> r = three;
    r[0] = service;
    return with_reply(r);
  };
  uint32_t list[4] = {};
  uint32_t count = 4;
  HandlePtr instances = with(0xCB);
  ASSERT_EQ(qxmsg::GetInstancesListData(instances.get(), list, &count), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(list[2], 3u);
  count = 2;
  EXPECT_EQ(qxmsg::GetInstancesListData(instances.get(), list, &count), kQxEBufferTooSmall);
  EXPECT_EQ(count, 3u);
  count = 0;
  // A room of zero with a list is an invalid argument. A null list with GetUDTMCPAListData asks
  // for the count alone and succeeds from the same 0xCB reply.
  EXPECT_EQ(qxmsg::GetInstancesListData(instances.get(), list, &count), E_INVALIDARG);
  EXPECT_EQ(qxmsg::GetUDTMCPAListData(instances.get(), nullptr, &count), S_OK);
  EXPECT_EQ(count, 3u) << "the count alone";
  uint16_t small = 4;
  HandlePtr bif = with(0xFF);
  // The BIF list takes a 16-bit count and accepts the 0xFF reply, which the instances list
  // refuses.
  ASSERT_EQ(qxmsg::GetBifListData(bif.get(), list, &small), S_OK);
  EXPECT_EQ(small, 3);
  count = 4;
  EXPECT_EQ(qxmsg::GetInstancesListData(bif.get(), list, &count), kQxENoReply) << "another service";
}

TEST(ReplyAccessors, TagMappingPairsOfTagPaths) {
  // Paths of class 0x6A: instance 5 and 7, one pair.
  const std::vector<uint8_t> five = {0x02, 0x20, 0x6A, 0x24, 0x05};
  const std::vector<uint8_t> seven = {0x02, 0x20, 0x6A, 0x24, 0x07};
  // Each path is a size byte of two words, class segment 0x20 0x6A, then instance segment 0x24
  // with the instance number that goes into the list.
  auto reply = [](std::initializer_list<std::vector<uint8_t>> paths) {
    std::vector<uint8_t> r = {0xD8, 0, 0, 0};
    for (const auto& p : paths) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  uint32_t list[2] = {};
  uint32_t count = 2;
  HandlePtr pair = with_reply(reply({five, seven}));
  ASSERT_EQ(qxmsg::GetTagMappingListData(pair.get(), list, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list[0], 5u);
  EXPECT_EQ(list[1], 7u);
  count = 1;
  EXPECT_EQ(qxmsg::GetTagMappingListData(pair.get(), list, &count), kQxEBufferTooSmall);
  EXPECT_EQ(count, 2u);
  std::vector<uint8_t> overrun = reply({five, seven});
  // Byte 9 is the second path's size byte, behind the header and the first 5-byte path. Five words
  // need ten bytes, but only four follow.
  overrun[9] = 0x05;  // the second path claims ten bytes
  for (const auto& r : {reply({five}), overrun}) {
    HandlePtr h = with_reply(r);
    count = 2;
    EXPECT_EQ(qxmsg::GetTagMappingListData(h.get(), list, &count), ZQ_HR(0x80042515));
  }
}

TEST(ReplyAccessors, FileDataAndDirectory) {
  // General status 0x1E with no extended words, then the word 0x0010 and bytes 1 to 8: ten data
  // bytes in all for the ACD accessor.
  const std::vector<uint8_t> reply = {0x4F, 0, 0x1E, 0, 0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  HandlePtr h = with_reply(reply);
  uint8_t data[16] = {};
  // ACD data: up to three bytes more than the room fill it exactly.
  uint32_t size = 7;
  // Ten bytes against a room of 7 is within three more, so 0x10 0 1 2 3 4 5 are copied. Room 6
  // falls four short and gets the needed 10.
  ASSERT_EQ(qxmsg::GetACDFileData(h.get(), data, &size), S_OK);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(data[6], 5);
  EXPECT_EQ(data[7], 0) << "nothing past the room";
  size = 6;
  EXPECT_EQ(qxmsg::GetACDFileData(h.get(), data, &size), kQxEBufferTooSmall);
  EXPECT_EQ(size, 10u);
  // File data: the leading word is skipped.
  size = 8;
  // Without the leading word eight bytes remain, which fill a room of 8 and overflow a room of 7.
  ASSERT_EQ(qxmsg::GetFileData(h.get(), data, &size), S_OK);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(data[0], 1);
  size = 7;
  EXPECT_EQ(qxmsg::GetFileData(h.get(), data, &size), kQxEBufferTooSmall);
  // Status 0x05 is refused, whereas 0x1E above was accepted.
  HandlePtr failed = with_reply({0x4F, 0, 0x05, 0, 0, 0});
  size = sizeof data;
  EXPECT_EQ(qxmsg::GetFileData(failed.get(), data, &size), kQxECipStatus);

  HandlePtr directory = with_reply({0xDC, 0, 0, 0, 0x02, 0x00, 'a', 'b', 'c'});
  uint16_t first = 0;
  size = 0;
  // The word behind the header goes to first and the bytes after it are the directory text; a null
  // buffer asks for its size alone.
  EXPECT_EQ(qxmsg::GetFileManagerDirectory(directory.get(), nullptr, &size, &first), S_OK);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(first, 2);
  size = sizeof data;
  ASSERT_EQ(qxmsg::GetFileManagerDirectory(directory.get(), data, &size, &first), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "abc");
}

TEST(ReplyAccessors, RecordsThatEndEarlyKeepWhatWasRead) {
  // Two terminals announced, one there.
  HandlePtr terminals = with_reply({0xD0, 0, 0, 0, 2, 0, 0x78, 0x56, 0x34, 0x12, 9, 0, 1});
  std::vector<uint32_t> ids{99};
  std::vector<uint16_t> kinds{99};
  // The vectors are appended to, so the 99 entries stay in front of what was read.
  EXPECT_EQ(qxmsg::GetRegisteredTerminalsData(terminals.get(), &ids, &kinds), kQxEBufferTooSmall);
  EXPECT_EQ(ids, (std::vector<uint32_t>{99, 0x12345678}));
  EXPECT_EQ(kinds, (std::vector<uint16_t>{99, 9}));

  // An I/O map poll reply with the status and the error code only.
  HandlePtr poll = with_reply({0xD1, 0, 0, 0, 0x01, 0x00, 0x02, 0x00});
  uint16_t status = 0, code = 0;
  uint32_t info = 0xFFFF;
  // Status and code are written before the missing info word ends the read with kQxENoReply, so
  // info keeps 0xFFFF.
  EXPECT_EQ(qxmsg::GetIOMapReconfigurePollData(poll.get(), &status, &code, &info), kQxENoReply);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(info, 0xFFFFu);
}

TEST(ReplyAccessors, ReadDataOfATagStartsWithItsDataType) {
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    uint16_t dataType;
    uint32_t size;
  };
  // Only the tag object read 0x4C splits off the first data word 0x00C4 as the type, leaving 4
  // bytes. For service 0x4F or a symbolic path (segment 0x91), the type is 0 and all 6 bytes are
  // data.
  const Case cases[] = {
      {"tag object", {0x4C, 0x02, 0x20, 0x6A, 0x24, 0x01, 0x01, 0x00}, 0x00C4, 4},
      {"tag object, service 0x4F", {0x4F, 0x02, 0x20, 0x6A, 0x24, 0x01}, 0, 6},
      {"symbolic path", {0x4C, 0x03, 0x91, 0x03, 'a', 'b', 'c', 0x00, 0x01, 0x00}, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QxMsgHandle* raw = nullptr;
    ASSERT_EQ(QxCreateSyncMsgHandle(&raw), S_OK);
    HandlePtr h(raw);
    // The reply service is the request's service with the 0x80 reply bit set.
    const uint8_t reply[] = {uint8_t(c.request[0] | 0x80), 0, 0, 0, 0xC4, 0x00, 1, 2, 3, 4};
    ASSERT_EQ(h->InitHandleForTesting(c.request.data(), uint32_t(c.request.size()), reply, sizeof reply), S_OK);
    uint8_t data[8] = {};
    uint32_t size = sizeof data;
    uint16_t type = 0xFFFF;
    uint32_t extra = 0xFFFF;
    ASSERT_EQ(qxmsg::GetReadData(h.get(), data, &size, &type, &extra), S_OK);
    EXPECT_EQ(type, c.dataType);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(data[size - 1], 4);
    EXPECT_EQ(extra, 0u);
    size = 3;
    // Room 3 is short in every case, and size reports what the case needs.
    EXPECT_EQ(qxmsg::GetReadData(h.get(), data, &size, &type, &extra), kQxEBufferTooSmall);
    EXPECT_EQ(size, c.size);
  }
  // A request whose path runs past it.
  QxMsgHandle* raw = nullptr;
  ASSERT_EQ(QxCreateSyncMsgHandle(&raw), S_OK);
  HandlePtr h(raw);
  // The path size of 5 words asks for 10 bytes, where only 2 follow the size byte.
  const uint8_t request[] = {0x4C, 0x05, 0x20, 0x6A};
  const uint8_t reply[] = {0xCC, 0, 0, 0, 1, 2};
  ASSERT_EQ(h->InitHandleForTesting(request, sizeof request, reply, sizeof reply), S_OK);
  uint8_t data[8];
  uint32_t size = sizeof data;
  // Type and extra may be null; the overrunning path alone gives kQxENoReply.
  EXPECT_EQ(qxmsg::GetReadData(h.get(), data, &size, nullptr, nullptr), kQxENoReply);
}

TEST(MultipleServiceAccessors, SelfCheckRepliesReadBackInEveryForm) {
  ASSERT_EQ(qxmsg::GetNumberOfMultipleServiceTests(), 4u);
  // Sets are numbered 0 to 3, so set 4 fails.
  EXPECT_EQ(qxmsg::GetMultipleServiceTestOptions(4, nullptr, nullptr, nullptr, nullptr), E_FAIL);
  constexpr uint32_t kCount = 3;
  for (uint32_t set = 0; set < 4; ++set) {
    SCOPED_TRACE(set);
    int wide = 0, errors = 0;
    HRESULT expected = 0;
    uint32_t entry = 0;
    // Each set gives the offset width, whether embedded replies carry errors, GetSingleDataPoint's
    // expected result and each embedded reply's length.
    ASSERT_EQ(qxmsg::GetMultipleServiceTestOptions(set, &wide, &errors, &expected, &entry), S_OK);
    uint32_t size = 8;
    std::vector<uint8_t> reply(size);
    // An 8-byte buffer is too small, and size comes back as the length needed, which sizes the
    // second call.
    ASSERT_EQ(qxmsg::GenerateMultipleServiceReplyTestData(reply.data(), &size, 4, kCount, errors, wide),
              kQxEBufferTooSmall);
    reply.resize(size);
    ASSERT_EQ(qxmsg::GenerateMultipleServiceReplyTestData(reply.data(), &size, 4, kCount, errors, wide), S_OK);
    ASSERT_EQ(size, reply.size());
    HandlePtr h = with_reply(reply);
    for (uint32_t i = 0; i < kCount; ++i) {
      SCOPED_TRACE(i);
      uint16_t statuses[4] = {};
      ASSERT_EQ(qxmsg::GetMultipleServiceTestDataPacketStatus(statuses, reply.data(), size, i), S_OK);
      const uint16_t word = uint16_t(i + 1);
      // With errors, reply i reports general status 0x0A and i + 1 in the next word; the last two
      // words are i + 1 in every set.
      EXPECT_EQ(statuses[0], errors ? 0x0A : 0);
      EXPECT_EQ(statuses[1], errors ? word : 0);
      EXPECT_EQ(statuses[2], word);
      EXPECT_EQ(statuses[3], word);
      // The handle's readers find the same reply in either form.
      const uint8_t* at = nullptr;
      uint32_t length = 0;
      ASSERT_EQ(qxmsg::GetEmbeddedReply(h.get(), i, &at, &length), S_OK);
      EXPECT_EQ(length, entry);
      uint8_t data[16];
      uint32_t room = sizeof data;
      EXPECT_EQ(qxmsg::GetSingleDataPoint(h.get(), i, data, &room, 0), expected);
      uint8_t status = 0;
      uint16_t extended = 0, attribute = 0;
      ASSERT_EQ(qxmsg::GetSetAttributesListErrorCodes(h.get(), &status, &extended, &attribute, i), S_OK);
      EXPECT_EQ(status, errors ? word : 0);
      EXPECT_EQ(extended, errors ? word : 0);
      EXPECT_EQ(attribute, errors ? 1 : 0);
    }
    uint16_t statuses[4];
    EXPECT_EQ(qxmsg::GetMultipleServiceTestDataPacketStatus(statuses, reply.data(), size, kCount), kQxEIndexOutOfRange);
    // The first embedded reply starts behind the header and the table. Narrow is 2 + 2 * 3 = 8
    // bytes, so byte 12; wide is 6 + 4 * 3 = 18 bytes, so byte 22.
    reply[4 + (wide ? 6 + 4 * kCount : 2 + 2 * kCount)] = 0x83;  // the first is no Set_Attribute_List reply
    EXPECT_EQ(qxmsg::GetMultipleServiceTestDataPacketStatus(statuses, reply.data(), size, 0), kQxENoReply);
  }
  uint32_t size = 64;
  uint8_t buffer[64];
  // A third argument of 3 where the loop passes 4 is refused with E_FAIL.
  EXPECT_EQ(qxmsg::GenerateMultipleServiceReplyTestData(buffer, &size, 3, 1, 0, 0), E_FAIL);
}

TEST(MultipleServiceAccessors, EmbeddedAttributeListIntoTheRecord) {
  msgtest::Started library;  // the attribute tables
  // Trend instance attributes 1 (u32, offset 0) and 5 (u8, offset 12).
  const std::vector<uint8_t> list = {0x83, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0x88, 0x13, 0, 0, 5, 0, 0, 0, 1};
  // Each Get_Attribute_List entry is an id word, a status word and the value; here attribute 1
  // failed with 0x0E under general status 0x0A.
  const std::vector<uint8_t> failed = {0x83, 0, 0x0A, 0, 1, 0, 1, 0, 0x0E, 0};
  // Entry 0 has count 2, attribute 1 with value 0x00001388 (5000), then attribute 5 with value 1.
  HandlePtr h = with_reply(multiple_reply({list, {0x84, 0, 0, 0, 0, 0}, failed}));
  QxASAInternalObjectID* raw = nullptr;
  ASSERT_EQ(QxCreateIOI(&raw), S_OK);
  std::unique_ptr<QxASAInternalObjectID> path(raw);
  path->SetClass(0xB2);
  path->SetInstance(1);
  std::vector<uint8_t> record(29, 0);
  ASSERT_EQ(qxmsg::GetSingleAttributePoint(h.get(), 0, path.get(), nullptr, record.data(), uint32_t(record.size())),
            S_OK);
  EXPECT_EQ(record[0] | record[1] << 8, 5000);
  EXPECT_EQ(record[12], 1);
  // Entry 1 is a 0x84 reply, not a Get_Attribute_List reply, so there is no attribute list to
  // read.
  EXPECT_EQ(qxmsg::GetSingleAttributePoint(h.get(), 1, path.get(), nullptr, record.data(), uint32_t(record.size())),
            kQxEIndexOutOfRange)
      << "no attribute list reply";
  EXPECT_EQ(qxmsg::GetSingleAttributePoint(h.get(), 2, path.get(), nullptr, record.data(), uint32_t(record.size())),
            kQxECipStatus);
}

}  // namespace
