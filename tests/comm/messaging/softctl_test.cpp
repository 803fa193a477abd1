// The soft-controller transport on its own: the fragment word on the server
// side, the lengths read from the shared block, the block of another client
// that is no soft controller, reference counting, and replies that do not
// fit, against the simulated soft controller (zq-sim softcontroller).
#include "comm/messaging/softctl.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/ipserverchannel.h"
#include "formats/bytes.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"
#include "tests/testlib/zqtest.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace sb = zq::softctl::block;

TEST(SoftTransport, FragmentWordIsTakenOutOfRequestsAndPutIntoReplies) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  const Case strip[] = {
      {"unconnected request", {0, 0, 0, 0, 0x0B, 0, 5, 0, 0, 0, 1, 2}, {0, 0, 0, 0, 0x0B, 0, 5, 0, 1, 2}},
      {"connected request", {0, 0, 0, 0, 0x0A, 0, 5, 0, 0, 0, 7, 0}, {0, 0, 0, 0, 0x0A, 0, 5, 0, 7, 0}},
      {"other command", {0, 0, 0, 0, 0x0F, 0, 5, 0, 0, 0, 1}, {0, 0, 0, 0, 0x0F, 0, 5, 0, 0, 0, 1}},
      {"shorter than 10 bytes", {0, 0, 0, 0, 0x0B, 0, 5, 0, 0}, {0, 0, 0, 0, 0x0B, 0, 5, 0, 0}},
  };
  for (const Case& k : strip) {
    Bytes b = k.in;
    b.resize(zc::soft_strip_fragment_word(b.data(), b.size()));
    EXPECT_EQ(b, k.out) << k.what;
  }
  const Case insert[] = {
      {"unconnected reply", {0, 0, 0, 0, 0x4B, 0, 5, 0, 0x81}, {0, 0, 0, 0, 0x4B, 0, 5, 0, 0, 0, 0x81}},
      {"connected reply", {0, 0, 0, 0, 0x4A, 0, 5, 0, 7, 0}, {0, 0, 0, 0, 0x4A, 0, 5, 0, 0, 0, 7, 0}},
      {"request command", {0, 0, 0, 0, 0x0B, 0, 5, 0, 0x81}, {0, 0, 0, 0, 0x0B, 0, 5, 0, 0x81}},
  };
  for (const Case& k : insert) {
    Bytes b = k.in;
    b.resize(16);
    b.resize(zc::soft_insert_fragment_word(b.data(), k.in.size(), b.size()));
    EXPECT_EQ(b, k.out) << k.what;
  }
  // No room for the word: refused, never written past the capacity.
  Bytes full{0, 0, 0, 0, 0x4B, 0, 5, 0, 0x81};
  EXPECT_EQ(zc::soft_insert_fragment_word(full.data(), full.size(), full.size() + 1), 0u);
}

// Lengths in the block come from the other process: a reply length beyond
// the buffer or the caller's capacity is an error, a request length at or
// beyond the receiver's buffer is refused.
TEST(SoftTransport, BlockLengthsAreChecked) {
  struct Case {
    uint16_t rx, tx;
    size_t capacity;
    uint32_t replyCode;
    size_t replyLength;
    uint32_t requestCode;
    bool served;
  };
  const Case cases[] = {
      {100, 100, 2048, 0, 100, 0, true},
      {sb::kBufferSize, sb::kBufferSize, 4096, 0, sb::kBufferSize, 0, true},
      {sb::kBufferSize + 1, 0, 4096, 13, 0, 0, false},
      {0, sb::kBufferSize + 1, 4096, 0, 0, kSoftRequestTooLong, false},
      {600, 600, 526, 234, 0, kSoftRequestTooLong, true},
      {0xFFFF, 0xFFFF, 0xFFFFFFFF, 13, 0, kSoftRequestTooLong, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.rx) + "/" + std::to_string(k.tx) + " in " + std::to_string(k.capacity));
    Bytes block(sb::kSize, 0);
    zq::bytes::store<uint16_t>(block, sb::kOffRxLength, k.rx);
    zq::bytes::store<uint16_t>(block, sb::kOffTxLength, k.tx);
    zq::bytes::store<uint16_t>(block, sb::kOffServed, sb::kServedMark);
    const auto reply = zc::soft_read_reply(block, k.capacity);
    EXPECT_EQ(reply.code, k.replyCode);
    EXPECT_EQ(reply.length, k.replyLength);
    EXPECT_EQ(zc::soft_read_request(block, k.capacity).code, k.requestCode);
    EXPECT_EQ(zc::soft_block_served(block), k.served);
  }
  Bytes probed(sb::kSize, 0);
  zq::bytes::store<uint16_t>(probed, sb::kOffServed, sb::kProbeMark);
  EXPECT_FALSE(zc::soft_block_served(probed));
  EXPECT_TRUE(zc::soft_block_served(Bytes(sb::kSize, 0))) << "a soft controller that writes no mark";
  EXPECT_FALSE(zc::soft_block_served(Bytes(sb::kSize - 1, 0)));
}

// A block that is in place but not served (another client made it and is
// probing, or its lengths are wrong) is no soft controller; one served is,
// with the mark of this library's soft controller or with none.
TEST(SoftTransport, BlockOfAnotherClientIsNoSoftController) {
  as_SetPushWheel(nullptr, "9");
  EXPECT_EQ(IntrfSimInit(), kSoftInvalidCommPort);
  EXPECT_EQ(zc::soft_shared_refs(), 0u);
  as_SetPushWheel(nullptr, "0");
  struct Case {
    const char* what;
    uint16_t mark;
    uint16_t rxLength;
    uint32_t expected;
  };
  for (const Case& k :
       {Case{"probed by another client", sb::kProbeMark, 0, 0}, Case{"bad length", sb::kServedMark, 0x9000, 0},
        Case{"served", sb::kServedMark, 0, kSoftAlreadyExists},
        Case{"served without a mark", 0, 0, kSoftAlreadyExists}}) {
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sb::kSize, kSoftMapName);
    ASSERT_NE(map, nullptr);
    auto* view = static_cast<uint8_t*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, sb::kSize));
    ASSERT_NE(view, nullptr);
    std::span<uint8_t> block(view, sb::kSize);
    zq::bytes::store<uint16_t>(block, sb::kOffServed, k.mark);
    zq::bytes::store<uint16_t>(block, sb::kOffRxLength, k.rxLength);
    EXPECT_EQ(IntrfSimInit(), k.expected) << k.what;
    IntrfSimExit();
    EXPECT_EQ(zq::bytes::get<uint16_t>(block, sb::kOffServed), k.mark) << "a client never clears the mark";
    UnmapViewOfFile(view);
    CloseHandle(map);
  }
}

// The simulated soft controller in a process of its own.
struct Sim : zqtest::Child {
  explicit Sim(const char* form) : zqtest::Child(zqtest::bin_dir() + "/zq-sim", {"softcontroller", form}) {}
  bool ready() { return line() == "ready"; }
};

// Get Attributes All of the identity in an unconnected frame.
const Bytes kFrame{0x0B, 0x00, 0x34, 0x12, 0x00, 0x00, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01};

struct Form {
  const char* name;
  const char* option;
  const char* flag;
  uint32_t (*init)();
  void (*exit)();
};

class SoftTransportForms : public ::testing::TestWithParam<Form> {};

// Every init is matched by an exit and the last exit closes the transport;
// a second soft controller cannot take the transport from the first; a reply
// larger than the caller's capacity is an error, not a success.
TEST_P(SoftTransportForms, CountsItsUsersAndRefusesRepliesThatDoNotFit) {
  const Form f = GetParam();
  as_SetPushWheel(nullptr, f.option);
  as_SetProtocol(nullptr, "PCCC");
  Sim sim(f.flag);
  ASSERT_TRUE(sim.ready());
  const uint16_t option = uint16_t(std::stoi(f.option));
  ASSERT_EQ(f.init(), kSoftAlreadyExists);
  ASSERT_EQ(f.init(), kSoftAlreadyExists);
  f.exit();
  uint8_t reply[kIpsReplyBuffer] = {};
  uint32_t length = sizeof reply;
  uint32_t io = 0xFFFF;
  ASSERT_EQ(IPS_PCCC_MSG(kFrame.data(), uint32_t(kFrame.size()), reply, &length, &io, 5000, option), 0u);
  EXPECT_EQ(io, 0u);
  ASSERT_GT(length, 6u);
  EXPECT_EQ(Bytes(reply, reply + 6), (Bytes{0, 0, 0x81, 0, 0, 0}));  // fragment word, then the CIP reply
  {
    Sim second(f.flag);
    EXPECT_FALSE(second.ready());
  }

  length = 6;
  EXPECT_EQ(IPS_PCCC_MSG(kFrame.data(), uint32_t(kFrame.size()), reply, &length, &io, 5000, option), 234u);
  EXPECT_EQ(length, 0u);
  f.exit();
  length = sizeof reply;
  EXPECT_EQ(IPS_PCCC_MSG(kFrame.data(), uint32_t(kFrame.size()), reply, &length, &io, 5000, option), 6u);
  EXPECT_EQ(zc::soft_shared_refs() + zc::soft_pipe_refs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, SoftTransportForms,
                         ::testing::Values(Form{"Pipe", "9", "--pipe", IntrfPipeInit, IntrfPipeExit},
                                           Form{"Shared", "0", "--shared", IntrfSimInit, IntrfSimExit}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
