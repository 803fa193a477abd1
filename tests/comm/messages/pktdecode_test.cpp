// Packet-log decoding: the data read display (run suppression, wrapping),
// the instance list columns, rung information, the multiple-service dump and
// the decoding of request/reply pairs, each over heap buffers of exactly the
// length given so that a read past it is caught by the sanitizers.
#include "comm/messages/pktdecode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comm/messages/testdata.h"
#include "tests/comm/core/commlog.h"

namespace {

using PacketDecode = commlog::Fixture;

// A copy of the first n bytes in a heap block of exactly that size.
struct Exact {
  // Owns a heap block of exactly n bytes; for a size of 0 nothing is allocated and data() returns
  // null, so the decoders also meet an empty, null buffer.
  std::unique_ptr<uint8_t[]> p;
  uint32_t n;
  // The copy is skipped for size 0, so memcpy is never called with a null destination; a shorter
  // size than the source gives a prefix, as the prefix loops below need.
  Exact(const uint8_t* data, uint32_t size) : p(size ? new uint8_t[size] : nullptr), n(size) {
    if (size) std::memcpy(p.get(), data, size);
  }
  explicit Exact(const std::vector<uint8_t>& v) : Exact(v.data(), uint32_t(v.size())) {}
  const uint8_t* data() const { return p.get(); }
};

// Splits on "\r\n". Because the loop runs while at <= size, text ending in "\r\n" adds a trailing
// empty line: "a\r\n" gives {"a", ""}. Text opening with "\r\n" gives an empty first element,
// which is why the tests look at lines[1] and lines[2].
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t next = text.find("\r\n", at);
    if (next == std::string::npos) next = text.size();
    out.push_back(text.substr(at, next - at));
    at = next + 2;
  }
  return out;
}

TEST_F(PacketDecode, DataRunsAreSuppressedOnlyAboveTwentyFiveBytesOrElements) {
  // Each case decodes one buffer and looks either for the exact suppression sentence or for the
  // absence of the word "suppressed".
  struct Case {
    const char* what;
    uint16_t type;
    std::vector<uint8_t> data;
    const char* expected;  // in the log, or nullptr: values shown one by one
  };
  // Twenty-six little-endian words of 0x1234, i.e. 52 bytes of 0x34, 0x12.
  std::vector<uint8_t> words(52);
  for (size_t i = 0; i < 52; i += 2) words[i] = 0x34, words[i + 1] = 0x12;
  // Four 8-byte elements, each with only its first byte set to 1: 32 bytes, but only 4 elements
  // and bytes that are not all equal; the case expects no suppression.
  std::vector<uint8_t> ones(8 * 4, 0);
  for (size_t i = 0; i < ones.size(); i += 8) ones[i] = 1;
  const Case cases[] = {
      {"26 zero bytes of 16-bit data", 0xC3, std::vector<uint8_t>(26, 0),
       "  Display suppressed for 13 data values of all 0."},
      {"25 zero bytes", 0xC2, std::vector<uint8_t>(25, 0), nullptr},
      {"26 equal words", 0xC3, words, "  Display suppressed for 26 data values of all 0x1234."},
      {"26 equal bytes", 0xC2, std::vector<uint8_t>(26, 7), "  Display suppressed for 26 data values of all 0x07."},
      {"8-byte elements all 1", 0xC5, ones, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    Exact e(c.data);
    // Every case uses the same first argument and address 0; only the data type and bytes change.
    cm_DisplayData(0x6A, 0, c.type, e.data(), e.n);
    if (c.expected) {
      EXPECT_NE(log().find(c.expected), std::string::npos) << log();
    } else {
      EXPECT_EQ(log().find("suppressed"), std::string::npos) << log();
    }
  }
}

TEST_F(PacketDecode, ValueLinesWrapAtEightyTwoAndStartWithTheirAddress) {
  // 200 bytes read as 32-bit integers (type 0xC4) make 50 values, enough to need several lines.
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  Exact e(data);
  cm_DisplayData(0x72, 0x1000, 0xC4, e.data(), e.n);
  const auto lines = lines_of(log());
  EXPECT_NE(log().find("Physical User Memory Read of 32 bit INTEGER words."), std::string::npos);
  int valueLines = 0;
  uint32_t expectedAddress = 0x1000;
  for (const std::string& l : lines) {
    // A value line is recognised by an 8-digit hex address followed by ':' at index 8; heading and
    // other lines are skipped.
    if (l.size() < 10 || l[8] != ':') continue;
    ++valueLines;
    // The line plus its "\r\n" must fit in 82 characters.
    EXPECT_LE(l.size() + 2, 82u) << l;
    // Each line's address must equal the running address: after line one with k values it must
    // read 0x1000 + 4k, proving lines neither skip nor repeat values.
    EXPECT_EQ(std::stoul(l.substr(0, 8), nullptr, 16), expectedAddress) << l;
    // Each value advances the address by 4.
    std::istringstream values(l.substr(9));
    std::string v;
    while (values >> v) expectedAddress += 4;
  }
  EXPECT_GT(valueLines, 2);
  // All 50 values were seen: 0x1000 + 4 * 50.
  EXPECT_EQ(expectedAddress, 0x1000u + 4 * 50);
}

TEST_F(PacketDecode, StructuresShowAsBytesAndUnknownTypesCheckpoint) {
  const uint8_t data[] = {1, 2, 3};
  // Type 0x8123 is decoded as bytes, shown as 8-bit integers, without a checkpoint.
  cm_DisplayData(0x6A, 0, 0x8123, data, 3);
  EXPECT_NE(log().find("Data Table Read of 8 bit INTEGER words."), std::string::npos) << log();
  EXPECT_EQ(checkpoints(), 0);
  // Type 0x00A0 is not decoded and must record at least one checkpoint.
  cm_DisplayData(0x6A, 0, 0x00A0, data, 2);
  EXPECT_GT(checkpoints(), 0);
  cm_DisplayData(0xAC, 0, 0xC3, data, 3);
  EXPECT_EQ(checkpoints(), 1);
}

TEST_F(PacketDecode, InstanceListColumns) {
  struct Case {
    uint32_t count, value;
    const char* heading;
    size_t first, later;
  };
  // Heading width stays fixed: "[99]:" is padded with two spaces to match "[100]:". The first line
  // holds fewer cells than later lines (18 and 26 for "42"); wider values ("300") fit fewer per
  // line (14 and 19).
  const Case cases[] = {
      {100, 42, "Instances List[100]:", 18, 26},
      {99, 42, "Instances List[99]:  ", 19, 26},
      {60, 300, "Instances List[60]: ", 14, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    clear_log();
    std::vector<uint32_t> v(c.count, c.value);
    cm_DisplayInstanceList(v.data(), c.count);
    const auto lines = lines_of(log());
    ASSERT_GE(lines.size(), 3u);
    const std::string& head = lines[1];
    ASSERT_EQ(head.substr(0, std::strlen(c.heading)), c.heading);
    const std::string cell = std::to_string(c.value);
    // Counts occurrences of the value text in a line; since every cell holds the same value, that
    // is the number of cells.
    auto cells = [&](const std::string& l) {
      size_t n = 0;
      for (size_t at = l.find(cell); at != std::string::npos; at = l.find(cell, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(cells(head), c.first);
    EXPECT_EQ(cells(lines[2]), c.later);
  }
}

TEST_F(PacketDecode, RungInformationParsesOnlyWhatIsThere) {
  std::vector<uint8_t> reply = {0x03, 0x00, 0x78, 0x56, 0x34, 0x12, 0x05, 0x00,  // SOR 3, UID, offset 5
                                0x02, 0x00, 0x00, 0x00,                          // two levels
                                0x07, 0x00, 0x68, 0x00, 0x02, 0x00, 0x6D, 0x00};
  // Every prefix from 0 bytes to the whole reply is parsed in turn.
  for (uint32_t n = 0; n <= reply.size(); ++n) {
    Exact e(reply.data(), n);
    // Levels are preset to 9, so the zero expectations below prove the parser clears slots it has
    // no bytes for.
    uint16_t sor = 0, offset = 0, levels[6] = {9, 9, 9, 9, 9, 9};
    uint32_t uid = 0;
    const uint16_t r = cm_ParseRungInfoReply(e.data(), uint16_t(n), &sor, &uid, &offset, levels);
    // Under the 8-byte fixed part (SOR, UID, offset) the parser returns 65535.
    if (n < 8) {
      EXPECT_EQ(r, 65535);
      continue;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(uid, 0x12345678u);
    // A level pair is filled only once all its 4 bytes are inside n: the first pair needs 16
    // bytes, the second 20. Within a pair the second word lands in the even slot: bytes 7, 0x68
    // give levels[0] = 0x68, levels[1] = 7.
    EXPECT_EQ(levels[0], n >= 16 ? 0x68 : 0);
    EXPECT_EQ(levels[1], n >= 16 ? 7 : 0);
    EXPECT_EQ(levels[2], n >= 20 ? 0x6D : 0);
    EXPECT_EQ(levels[4], 0);
  }
  clear_log();
  Exact e(reply);
  cm_DisplayRungInfoReply(e.data(), uint16_t(e.n));
  EXPECT_NE(log().find("SOR Number 3   Rung UID 12345678h   Rung Offset 5"), std::string::npos) << log();
  EXPECT_NE(log().find("IOI Level"), std::string::npos);
  // The level value is shown in hex and decimal: 0x0068 / 104.
  EXPECT_NE(log().find("0x0068 /  104"), std::string::npos) << log();
}

// A multiple-service reply with two single replies and its request.
struct Multi {
  // The request and its reply each list two services; the tests below change reply bytes 2 and 4
  // (the two offsets) and 7 (a reserved byte of the first single reply at offset 6).
  std::vector<uint8_t> request = {0x0A, 0x02, 0x20, 0x02, 0x24, 0x01, 0x02, 0x00, 0x06, 0x00, 0x0C, 0x00, 0x01,
                                  0x02, 0x20, 0x01, 0x24, 0x01, 0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07};
  std::vector<uint8_t> reply = {0x02, 0x00, 0x06, 0x00, 0x0C, 0x00, 0x81, 0x00, 0x00, 0x00,
                                0x01, 0x00, 0x8E, 0x00, 0x00, 0x00, 0x02, 0x5A, 0x71};
};

// Counts possibly overlapping occurrences of needle, stepping one character past each hit.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(PacketDecode, MultipleServiceWalksEachPair) {
  Multi m;
  Exact q(m.request), r(m.reply);
  cm_DisplayMultipleService32(r.data(), r.n, q.data(), uint16_t(q.n));
  EXPECT_EQ(count_of(log(), "Get Attributes All"), 1) << log();
  EXPECT_EQ(count_of(log(), "Get Attributes Single"), 1) << log();
  EXPECT_EQ(checkpoints(), 0);
}

TEST_F(PacketDecode, MultipleServiceOffsetsThatDoNotRiseEndTheDump) {
  Multi m;
  // With reply[4] set to 0x06 the offsets are 6 and 6; no single reply may be decoded.
  m.reply[4] = 0x06;  // second offset equal to the first
  Exact q(m.request), r(m.reply);
  cm_DisplayMultipleService32(r.data(), r.n, q.data(), uint16_t(q.n));
  EXPECT_EQ(count_of(log(), "Get Attributes All"), 0) << log();
  // Now 0x0C then 0x06: falling offsets must stop the dump the same way.
  m.reply[2] = 0x0C, m.reply[4] = 0x06;  // falling
  Exact r2(m.reply);
  cm_DisplayMultipleService32(r2.data(), r2.n, q.data(), uint16_t(q.n));
  EXPECT_EQ(count_of(log(), "Get Attributes All"), 0) << log();
}

TEST_F(PacketDecode, MultipleServiceCountsAreBoundedByTheLength) {
  // Short form claiming 500 services, long form claiming 0x10000000.
  std::vector<uint8_t> shortForm = {0xF4, 0x01, 0x04, 0x00};
  // Both buffers are only 4 and 10 bytes long, so the claimed counts (500, 0x10000000) can't be
  // walked; the header must still be shown.
  std::vector<uint8_t> longForm = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x0A, 0x00, 0x00, 0x00};
  for (const auto& v : {shortForm, longForm}) {
    clear_log();
    Exact r(v);
    cm_DisplayMultipleService32(r.data(), r.n, nullptr, 0);
    EXPECT_NE(log().find("Number of Services"), std::string::npos);
  }
  // The long form through the short entry, with its wider header lines.
  EXPECT_NE(log().find("Total Reply Length     0x0000000a - 10"), std::string::npos) << log();
  EXPECT_NE(log().find("First Offset           0x0000000a - 10"), std::string::npos) << log();
}

TEST_F(PacketDecode, MultipleServiceNeedsAMultipleServiceRequest) {
  Multi m;
  // A request that is not a multiple-service request produces a warning naming its service code in
  // hex.
  m.request[0] = 0x4C;
  Exact q(m.request), r(m.reply);
  cm_DisplayMultipleService32(r.data(), r.n, q.data(), uint16_t(q.n));
  EXPECT_NE(log().find("WARNING: Send Service Code is 4c in cm_DisplayMultipleService32()"), std::string::npos);
}

TEST_F(PacketDecode, BadSingleReplyIsNamed) {
  Multi m;
  // A nonzero reserved byte marks the first single reply bad; the message names its number (1) and
  // offset (6).
  m.reply[7] = 0x01;  // reserved byte of the first single reply
  Exact q(m.request), r(m.reply);
  cm_DisplayMultipleService32(r.data(), r.n, q.data(), uint16_t(q.n));
  EXPECT_NE(log().find("Bad Reply Data at Reply Number 1 at Reply Offset 6"), std::string::npos) << log();
}

// Each single reply goes through the reply post-processing: the Get
// Attributes All of the identity object shows its vendor; the values of a
// Set Attribute List request are shown as well.
TEST_F(PacketDecode, SingleRepliesArePostProcessed) {
  Multi m;
  Exact q(m.request), r(m.reply);
  cm_DisplayMultipleService32(r.data(), r.n, q.data(), uint16_t(q.n));
  EXPECT_NE(log().find("\r\nVendor                      1"), std::string::npos) << log();
  EXPECT_EQ(checkpoints(), 0);
}

// An Unconnected Send whose embedded request is a Get Attributes All of the
// identity object; without a byte after its header it stays undecoded.
TEST_F(PacketDecode, UnconnectedSendIsFollowedOnlyWithAnEmbeddedRequest) {
  const std::vector<uint8_t> full = {0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, 0x06, 0x00,
                                     0x01, 0x02, 0x20, 0x01, 0x24, 0x01, 0x01, 0x00, 0x01, 0x00};
  const std::vector<uint8_t> reply = {0x81, 0x00, 0x00, 0x00, 0x01, 0x00};
  // Request prefixes of 10 to 20 bytes: 10 bytes stop right after the send header, 16 or more hold
  // the whole embedded request; lengths 11 to 15 only have to decode without a read past the end.
  for (uint32_t n = 10; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    clear_log();
    Exact q(full.data(), n), r(reply);
    cm_LogRequestReply(q.data(), q.n, r.data(), r.n);
    const auto lines = lines_of(log());
    ASSERT_GE(lines.size(), 3u);
    if (n == 10) {
      EXPECT_EQ(lines[2].find("Get Attributes All"), std::string::npos) << log();
    } else if (n >= 16) {
      EXPECT_EQ(lines[2].substr(0, 18), "Get Attributes All") << log();
    }
  }
}

TEST_F(PacketDecode, UserMemoryAddressFromTheRequestTail) {
  const std::vector<uint8_t> req = {0x4C, 0x02, 0x20, 0x72, 0x24, 0x01, 0x00, 0x10, 0x00, 0x00, 0x08, 0x00};
  // The struct starts at {1, 1}, so the zero checks below show that the call overwrites the
  // address rather than leaving it.
  CmUserMemoryAddress a{1, 1};
  cm_GetUserMemoryReadAddress(req.data(), uint16_t(req.size()), &a);
  EXPECT_EQ(a.address, 0x1000u);
  EXPECT_EQ(a.words, 8);
  // Cut to 9 bytes, the tail holding the address is missing and the address becomes 0.
  cm_GetUserMemoryReadAddress(req.data(), 9, &a);
  EXPECT_EQ(a.address, 0u);
  auto write = req;
  // With another service code in byte 0 no address is taken.
  write[0] = 0x53;
  cm_GetUserMemoryReadAddress(write.data(), uint16_t(write.size()), &a);
  EXPECT_EQ(a.address, 0u);
}

// Every prefix of every sample request and reply decodes inside its length.
TEST_F(PacketDecode, EveryPrefixOfEverySampleDecodesInsideIt) {
  for (uint16_t i = 0; i < oa_GetSampleExchangeCount(); ++i) {
    const OaSamplePair* p = oa_GetSampleExchange(i);
    SCOPED_TRACE(p->name);
    // First the full request with each prefix of the reply, through both decoders; then each
    // prefix of the request with the full reply.
    for (uint32_t n = 0; n <= p->replyLength; ++n) {
      Exact q(p->request, p->requestLength), r(p->reply, n);
      cm_LogRequestReply(q.data(), q.n, r.data(), r.n);
      // The reply data alone through the multiple-service dump as well.
      cm_DisplayMultipleService32(r.data(), r.n, q.data(), uint16_t(q.n));
    }
    for (uint32_t n = 0; n <= p->requestLength; ++n) {
      Exact q(p->request, n), r(p->reply, p->replyLength);
      cm_LogRequestReply(q.data(), q.n, r.data(), r.n);
    }
  }
  // Only reads inside each length matter here, caught by the sanitizers; the text produced by all
  // these decodes is discarded unchecked.
  clear_log();
}

}  // namespace
