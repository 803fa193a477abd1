// Metadata, fragmentation, connection, change-log and autoscan displays:
// the exact lines of their edge cases, the reassembly limit of a connection
// registration, the clamping of log entry texts, and every prefix of their
// samples inside exact-size buffers.
#include "comm/messages/metadisp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/messages/chglog.h"
#include "tests/comm/core/commlog.h"

namespace {

using Displays = commlog::Fixture;

// Copies the first n bytes of v into a heap array of exactly n bytes, so the display under test
// gets a buffer that ends where its stated length ends. When n is zero it gets a null pointer with
// length zero. n must not exceed v.size().
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t>& v, size_t n) {
  std::unique_ptr<uint8_t[]> p(n ? new uint8_t[n] : nullptr);
  if (n) std::memcpy(p.get(), v.data(), n);
  return p;
}

// Appends the low byte first (little-endian). For example, 0x4E2D becomes 2D then 4E. add32
// likewise appends its low half first.
void add16(std::vector<uint8_t>& v, uint16_t w) { v.push_back(uint8_t(w)), v.push_back(uint8_t(w >> 8)); }
void add32(std::vector<uint8_t>& v, uint32_t w) { add16(v, uint16_t(w)), add16(v, uint16_t(w >> 16)); }

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The expected text puts the second buffer (firstEmpty) under "Command" and the first buffer
// (single) under "Reply".
TEST_F(Displays, FragmentationHeaders) {
  // Version 1, flags 1 (first packet), object-specific value 0, and a 32-bit offset of 0x40, shown
  // as 64. There are no data bytes.
  const std::vector<uint8_t> firstEmpty = {1, 1, 0, 0, 0x40, 0, 0, 0};
  // Flags 3 (single packet), object-specific value 5, a total size of 6, and then exactly six data
  // bytes. The total transferred is therefore also 6.
  const std::vector<uint8_t> single = {1, 3, 5, 0, 6, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F'};
  // Flags 0, offset 0x10 and two data bytes. The expected total transferred is 16 + 2 = 18.
  const std::vector<uint8_t> middle = {1, 0, 0, 0, 0x10, 0, 0, 0, 1, 2};
  oa_DisplayFragmentation(single.data(), uint32_t(single.size()), firstEmpty.data(), uint32_t(firstEmpty.size()), 637);
  EXPECT_EQ(log(),
            "\r\nFragmentation Header - Command"
            "\r\nFlags  [ Version 1 ]   First Packet"
            "\r\nObject Specific Data   0"
            "\r\nOffset                 64"
            "\r\nFragmentation Header - Reply"
            "\r\nFlags  [ Version 1 ]   Single Packet"
            "\r\nObject Specific Data   5"
            "\r\nTotal Size             6"
            "\r\nPacket Data Size       6"
            "\r\nTotal Data Transferred 6");
  clear_log();
  // A null command with size zero leaves only the reply to show.
  oa_DisplayFragmentation(middle.data(), uint32_t(middle.size()), nullptr, 0, 637);
  EXPECT_TRUE(has(log(), "Total Data Transferred 18")) << log();
  // A reply of a service without reply header shows nothing; its request does.
  ASSERT_EQ(oa_AddNoReplyHeaderService(668), 0);
  ASSERT_EQ(oa_AddNoReplyHeaderService(668), 0);
  clear_log();
  oa_DisplayFragmentation(single.data(), uint32_t(single.size()), single.data(), uint32_t(single.size()), 668);
  EXPECT_TRUE(has(log(), "Command"));
  EXPECT_FALSE(has(log(), "Reply"));
  // Service 0 is refused with 65535 instead of 0.
  EXPECT_EQ(oa_AddNoReplyHeaderService(0), 65535);
}

// The table of services without reply header only grows: it is filled in a
// child process, so the other tests of this program keep their room.
TEST_F(Displays, NoHeaderTableKeepsOneSlotFree) {
  // The death-test style is saved here and restored after EXPECT_EXIT, so the other tests keep
  // their own setting.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process. It adds services 9000 upwards until an add fails, then
  // requires two things: at most kNoHeaderSlots - 1 services were added, and the first one is
  // still found.
  EXPECT_EXIT(
      {
        int added = 0;
        for (uint16_t s = 9000; s < 9100 && oa_AddNoReplyHeaderService(s) == 0; ++s) ++added;
        const bool kept = oa_IsNoReplyHeaderService(9000);
        std::fprintf(stderr, "added %d, 9000 %s\n", added, kept ? "kept" : "missing");
        std::exit(added <= int(kNoHeaderSlots) - 1 && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(Displays, RegistrationIsReassembledAndOverlongPacketsAreDropped) {
  // Clears any partly reassembled transaction, so only the packets below count toward one.
  oa_ResetRegisterConnection();
  // Names "ab", "PC", "" as one transaction, sent in two packets.
  std::vector<uint8_t> names;
  // Each name is a 16-bit character count followed by 16-bit characters. 0x4E2D is outside ASCII
  // and is shown as '?'. The whole block is 14 bytes.
  add16(names, 2), add16(names, 'a'), add16(names, 0x4E2D), add16(names, 2), add16(names, 'P'), add16(names, 'C');
  add16(names, 0);
  // Builds one packet: the 32-bit total transaction size (14), the 32-bit offset of this slice,
  // and then the slice's bytes.
  auto packet = [&](uint32_t offset, size_t from, size_t to) {
    std::vector<uint8_t> v;
    add32(v, uint32_t(names.size())), add32(v, offset);
    v.insert(v.end(), names.begin() + from, names.begin() + to);
    return v;
  };
  // p1 carries bytes 0 to 5 (the first name, complete). p2 carries bytes 6 to 13 at offset 6.
  const auto p1 = packet(0, 0, 6), p2 = packet(6, 6, names.size());
  oa_DisplayRegisterConnection(p1.data(), uint32_t(p1.size()));
  // Nothing is shown until all 14 bytes of the transaction have arrived.
  EXPECT_FALSE(has(log(), "UserName"));
  oa_DisplayRegisterConnection(p2.data(), uint32_t(p2.size()));
  EXPECT_TRUE(has(log(), "UserName[2]         a?")) << log();
  EXPECT_TRUE(has(log(), "ComputerName[2]     PC"));
  EXPECT_TRUE(has(log(), "SecurityServer[0]   "));
  // A packet whose offset and size pass the 2048-byte buffer is dropped.
  clear_log();
  std::vector<uint8_t> far;
  // A total of 4000 at offset 2040 with 16 data bytes would end at 2056, past the 2048-byte
  // buffer. The header fields are still logged, but no names are.
  add32(far, 4000), add32(far, 2040);
  far.resize(far.size() + 16, 0x41);
  oa_DisplayRegisterConnection(far.data(), uint32_t(far.size()));
  EXPECT_TRUE(has(log(), "Transaction Offset  2040"));
  EXPECT_FALSE(has(log(), "UserName"));
  std::vector<uint8_t> huge;
  // An offset of 0xFFFFFFF0 plus 32 bytes wraps to 16 in 32-bit arithmetic. No text is checked
  // here; the call only has to return.
  add32(huge, 0xFFFFFFFF), add32(huge, 0xFFFFFFF0);
  huge.resize(huge.size() + 32, 0);
  oa_DisplayRegisterConnection(huge.data(), uint32_t(huge.size()));
  // A later packet of another size is not counted.
  clear_log();
  // p1 starts a new 14-byte transaction. The next packet states a total of 99, because its low
  // size byte is changed from 14 to 99.
  oa_DisplayRegisterConnection(p1.data(), uint32_t(p1.size()));
  auto other = packet(6, 6, names.size());
  other[0] = 99;
  oa_DisplayRegisterConnection(other.data(), uint32_t(other.size()));
  EXPECT_TRUE(has(log(), "INFO: Bad Total Transaction Size in oa_DisplayRegisterConnection() !"));
}

TEST_F(Displays, LogEntryTextsAreClampedToTheirField) {
  struct Case {
    uint32_t length;
    size_t shown;
  };
  // Stated lengths 84 through 127 show 84 characters, while 128 shows none.
  for (const Case& c : {Case{5, 5}, Case{84, 84}, Case{100, 84}, Case{127, 84}, Case{128, 0}}) {
    SCOPED_TRACE(c.length);
    clear_log();
    std::vector<uint8_t> req;
    // The request layout is a 32-bit length, a text field of 'x' bytes, a 32-bit zero, and 'y'
    // padding up to kLogEntryRequestSize. Any 'y' shown would mean the text was read past its
    // field.
    add32(req, c.length);
    req.resize(req.size() + kLogEntryTextField, 'x');
    add32(req, 0);
    req.resize(kLogEntryRequestSize, 'y');
    auto p = exact(req, req.size());
    oa_DisplayControllerLogEntry(p.get(), uint32_t(req.size()));
    const std::string label = "Entry Description[" + std::to_string(c.length) + "]";
    // The label is padded to 28 columns, then one space, then the text. For example, "Entry
    // Description[5]" is 20 characters, so 8 spaces are added.
    const std::string expected = label + std::string(28 - label.size(), ' ') + " " + std::string(c.shown, 'x');
    // The trailing "\r\n" requires the line to end right after the expected x's.
    EXPECT_TRUE(has(log(), expected + "\r\n")) << log();
  }
  clear_log();
  // One byte short of the fixed request size produces only this message.
  std::vector<uint8_t> shortReq(kLogEntryRequestSize - 1, 0);
  oa_DisplayControllerLogEntry(shortReq.data(), uint32_t(shortReq.size()));
  EXPECT_EQ(log(), "\r\nNot enough data supplied!");
}

TEST_F(Displays, LogForceNames) {
  std::vector<uint8_t> req;
  // The name is a 16-bit count of 3 followed by three 16-bit characters, 8 bytes in all.
  add16(req, 3), add16(req, 'T'), add16(req, 'a'), add16(req, 'g');
  auto p = exact(req, req.size());
  oa_DisplayControllerLogForce(p.get(), uint32_t(req.size()));
  EXPECT_TRUE(has(log(), "Tag Name[3]                  Tag"));
  clear_log();
  // Five bytes cannot hold the three characters that the count promises.
  oa_DisplayControllerLogForce(p.get(), 5);
  EXPECT_TRUE(has(log(), "Not enough data supplied!"));
}

TEST_F(Displays, ForwardCloseCoversItsPath) {
  // Laid out as: priority/tick 0x0A, timeout 0x0E, serial 0x0101, vendor 1, originator serial
  // 0x00C0FFEE, and then the 8 path bytes.
  std::vector<uint8_t> req = {0x0A, 0x0E, 0x01, 0x01, 0x01, 0x00, 0xEE, 0xFF, 0xC0,
                              0x00, 0x03, 0x00, 0x01, 0x00, 0x20, 0x02, 0x24, 0x01};
  auto p = exact(req, req.size());
  EXPECT_EQ(oa_DisplayForwardClose_Send(p.get(), uint32_t(req.size())), 18u);
  // Both labels are padded so that their values start after 37 columns: 12 + 25 and 18 + 19.
  EXPECT_TRUE(has(log(), "\r\nIOI EPath[8]" + std::string(18 + 7, ' ') + "03 00 01 00 20 02 24 01 ")) << log();
  EXPECT_TRUE(has(log(), "\r\nPriority/Tick Time" + std::string(12 + 7, ' ') + "0a"));
  EXPECT_FALSE(has(log(), "Not all data used"));
  clear_log();
  // With 17 bytes the 8-byte path no longer fits. Display stops after the originator serial and
  // reports 10 bytes used.
  EXPECT_EQ(oa_DisplayForwardClose_Send(p.get(), 17), 10u);
  EXPECT_TRUE(has(log(), "-- Not all data used in oa_DisplayForwardClose_Send()"));
  EXPECT_TRUE(has(log(), "Originator Serial Number       00c0ffee"));
  // Every prefix, from empty to full, goes through four displays in exact-size buffers. No text is
  // checked; the calls only have to return.
  for (size_t n = 0; n <= req.size(); ++n) {
    auto q = exact(req, n);
    oa_DisplayForwardClose_Send(q.get(), uint32_t(n));
    oa_DisplayNewForwardOpen_Send(q.get(), uint32_t(n));
    oa_DisplayNewForwardOpen_Reply(q.get(), uint32_t(n));
    oa_DisplayForwardClose_Reply(q.get(), uint32_t(n));
  }
}

TEST_F(Displays, RegisteredTerminalsShowTheirAddress) {
  // A 16-bit count of 1, the 32-bit address 0x0A0B0C0D stored low byte first, and then a 16-bit
  // value of 7.
  const std::vector<uint8_t> reply = {1, 0, 0x0D, 0x0C, 0x0B, 0x0A, 7, 0};
  oa_DisplayRegisteredTerminals(reply.data(), uint32_t(reply.size()));
  // The dotted form prints the most significant byte first.
  EXPECT_TRUE(has(log(), "0x0a0b0c0d  10.11.12.13")) << log();
  // The label "    Value[0]" is 12 characters, padded with 31 spaces, so the value starts after
  // column 43.
  EXPECT_TRUE(has(log(), "\r\n    Value[0]" + std::string(42 - 12 + 1, ' ') + "7"));
}

TEST_F(Displays, TagMappings) {
  // Source data table 5, destination 300 (16-bit instance), then a path of class 0x6B.
  const std::vector<uint8_t> change = {2, 0x20, 0x6A, 0x24, 0x05, 3, 0x20, 0x6A, 0x25, 0x00, 0x2C, 0x01};
  oa_DisplayTagMappingChange(change.data(), uint32_t(change.size()));
  EXPECT_EQ(log(),
            "\r\n     Source Data Table Instance     5"
            "\r\nDestination Data Table Instance   300");
  clear_log();
  // A source path naming class 0x6B instead of 0x6A is reported rather than shown as an instance.
  const std::vector<uint8_t> wrong = {2, 0x20, 0x6B, 0x24, 0x05};
  oa_DisplayTagMappingChange(wrong.data(), uint32_t(wrong.size()));
  EXPECT_TRUE(has(log(), "Source Data Table Instance Expecting Data Table!")) << log();
  clear_log();
  // A size byte of 0x82 words far exceeds the 2 bytes that follow, so nothing at all is logged.
  const std::vector<uint8_t> invalid = {0x82, 0x20, 0x6A};
  oa_DisplayTagMappingChange(invalid.data(), uint32_t(invalid.size()));
  EXPECT_EQ(log(), "");
  std::vector<uint8_t> list = change;
  list.insert(list.end(), change.begin(), change.end());
  // The list holds two full changes and then only the 5-byte source path of a third.
  list.insert(list.end(), change.begin(), change.begin() + 5);
  for (size_t n = 0; n <= list.size(); ++n) {
    auto p = exact(list, n);
    oa_DisplayTagMappingList(0, p.get(), uint32_t(n));
    oa_DisplayTagMappingModify(p.get(), uint32_t(n));
  }
  clear_log();
  oa_DisplayTagMappingList(0, list.data(), uint32_t(list.size()));
  // Mappings are shown two per line, each numbered, with the source instance and then the
  // destination instance.
  EXPECT_TRUE(has(log(), "     1           5             300            2           5             300")) << log();
  // The third, cut-off change still shows its source instance.
  EXPECT_TRUE(has(log(), "     3           5")) << log();
}

TEST_F(Displays, MetadataQueryAndAddValues) {
  std::vector<uint8_t> q = {1, 1, 0, 0, 0, 0, 0, 0};
  // The value object path is class 0x6B and instance 7, shown as 107/7, followed by four zero
  // words.
  add16(q, 0x6B), add16(q, 7), add16(q, 0), add16(q, 0), add16(q, 0), add16(q, 0);
  // The qualifier is a 16-bit length of 4 followed by its four bytes.
  add16(q, 4), q.push_back('d'), q.push_back('e'), q.push_back('s'), q.push_back('c');
  add16(q, 1033), add16(q, 2);
  for (size_t n = 0; n <= q.size(); ++n) {
    auto p = exact(q, n);
    oa_DisplayMetadataQueryValue(p.get(), uint32_t(n));
  }
  clear_log();
  oa_DisplayMetadataQueryValue(q.data(), uint32_t(q.size()));
  EXPECT_TRUE(has(log(), "Target Value Object IOI                    107/7  ")) << log();
  EXPECT_TRUE(has(log(), "Qualifier                                  desc"));
  EXPECT_TRUE(has(log(), "Metadata Instance                          2"));
  clear_log();
  // A count of 3 followed by only two status bytes, 00h and 14h.
  const std::vector<uint8_t> add = {3, 0, 0, 0x14};
  oa_DisplayMetadataAddValues(add.data(), uint32_t(add.size()));
  EXPECT_TRUE(has(log(), "Metadata Values Count                      3"));
  // Three values stated, two status bytes present: two status lines.
  EXPECT_TRUE(
      has(log(), "    Status                                 00h\r\n    Status                                 14h"))
      << log();
  // No third status line follows the last byte present.
  EXPECT_FALSE(has(log(), "14h\r\n    Status"));
}

TEST_F(Displays, ChangeLogEntriesAndOperationNames) {
  std::vector<uint8_t> reply;
  for (int e = 0; e < 2; ++e) {
    // Each entry is 16 bytes: an operation word (here 0x1C02), five 16-bit words, and a 32-bit
    // value that differs per entry.
    add16(reply, uint16_t((3 << 11) | (1 << 10) | 2));  // create, local, chain (0x68, 0x6B)
    add16(reply, 1), add16(reply, 2), add16(reply, 3), add16(reply, 4), add16(reply, 5), add32(reply, 0xABCD0000 + e);
  }
  // The trailer after the entries is the ending index 17 and the generation 4.
  add16(reply, 17), add16(reply, 4);
  oa_DisplayChangeLogReply(reply.data(), uint32_t(reply.size()), 37);
  int entries = 0;
  // Counts occurrences of "create": exactly one per entry is expected.
  for (size_t at = log().find("create"); at != std::string::npos; at = log().find("create", at + 1)) ++entries;
  EXPECT_EQ(entries, 2) << log();
  EXPECT_TRUE(has(log(), "Operation Code"));
  EXPECT_TRUE(has(log(), "abcd0001"));
  EXPECT_TRUE(has(log(), "Ending Index = 17    Generation = 4"));
  // An operation with no known name is shown as "service(" followed by its number.
  EXPECT_STREQ(oa_GetOperationName(40, 0), "service(40)");
  // The same operation 25 gets different names for different second arguments.
  EXPECT_STREQ(oa_GetOperationName(25, 0x31A), "save program File Manager");
  EXPECT_STREQ(oa_GetOperationName(25, 0x68), "log marker");
  // Every prefix of the reply goes through both displays in exact-size buffers. No text is
  // checked.
  for (size_t n = 0; n <= reply.size(); ++n) {
    auto p = exact(reply, n);
    oa_DisplayChangeLogReply(p.get(), uint32_t(n), 163);
    oa_DisplayChangeLogRead(p.get(), uint32_t(n));
  }
}

TEST_F(Displays, AutoscanLists) {
  struct Case {
    std::vector<uint8_t> data;
    uint16_t used;
    const char* warning;
  };
  // Each case gives the bytes, the count the display returns, and the warning expected, if any.
  // Six of the seven bytes gives "not enough". {9, 9, 0, 0} returns 3 and gives "too much". Two
  // bytes returns 0 with no warning.
  const Case cases[] = {
      {{1, 1, 2, 0x10, 0x11, 0x01, 0x00}, 7, nullptr},
      {{1, 1, 2, 0x10, 0x11, 0x01}, 6, "WARNING: Not enough ZNX Autoscan data!"},
      {{9, 9, 0, 0}, 3, "WARNING: Too much ZNX Autoscan data!"},
      {{1, 1}, 0, nullptr},
  };
  for (const Case& c : cases) {
    clear_log();
    auto p = exact(c.data, c.data.size());
    EXPECT_EQ(oa_DisplayAutoscanData(p.get(), uint32_t(c.data.size())), c.used);
    if (c.warning)
      EXPECT_TRUE(has(log(), c.warning)) << log();
    else
      EXPECT_FALSE(has(log(), "WARNING")) << log();
  }
  clear_log();
  const std::vector<uint8_t> odd = {9, 9, 1, 0xAB, 0xCD};
  oa_DisplayAutoscanData(odd.data(), uint32_t(odd.size()));
  // The bytes AB CD are shown with "?" placeholders in place of their values.
  EXPECT_TRUE(has(log(), " 3  (???.?k)"));
  EXPECT_TRUE(has(log(), " 2  (?\?\?)"));
  EXPECT_TRUE(has(log(), "ab "));
}

}  // namespace
