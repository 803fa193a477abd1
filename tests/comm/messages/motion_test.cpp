// Motion direct commands: the table, sizes, packer, parsers, comparisons
// and displays.
#include "comm/messages/motion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/comm/core/commlog.h"

namespace {

using DirectCommands = commlog::Fixture;

// Low nibble 1 means 1 byte, low nibble 2 means 2 bytes, and every other format means 4 bytes.
uint16_t bytes_of(uint16_t format) { return (format & 0xF) == 1 ? 1 : (format & 0xF) == 2 ? 2 : 4; }

// A value that fills the parameter's bytes, different per index.
uint64_t value_for(uint16_t format, uint16_t i) {
  // The value differs by index. For example, format 0x13 at index 1 gives 0x1223344556677889,
  // masked to 4 bytes: 0x56677889.
  const uint64_t v = 0x1122334455667788ULL + 0x0101010101010101ULL * i;
  const uint16_t n = bytes_of(format);
  return n == 8 ? v : v & ((1ULL << (8 * n)) - 1);
}

TEST_F(DirectCommands, EveryCommandPacksParsesAndComparesClean) {
  const uint64_t header_value = 0xBEEF;
  // Stores a one-value header for both execute and poll. A null data pointer with a header id only
  // stores it, reporting kDcHeaderSize.
  for (uint16_t type : {kDcExecute, kDcPoll}) {
    uint16_t hs = 0;
    const uint16_t hid = type == kDcExecute ? kDcExecuteHeader : kDcPollHeader;
    ASSERT_EQ(oa_PackDirectCommandParameters(nullptr, &hs, &header_value, 1, nullptr, 0, hid, type), 0);
    EXPECT_EQ(hs, kDcHeaderSize);
  }
  std::set<std::pair<uint16_t, uint16_t>> seen;
  for (uint16_t k = 0; k < kDcCommandCount; ++k) {
    const DcCommand* c = oa_GetDirectCommandRow(k);
    ASSERT_NE(c, nullptr);
    seen.insert({c->id, c->type});
    // Rows of type kDcBoth are exercised as execute commands.
    const uint16_t type = c->type == kDcBoth ? kDcExecute : c->type;
    SCOPED_TRACE(c->name);
    const bool trailer = c->id == kDcExecuteTrailer || c->id == kDcPollTrailer;
    const bool header = c->id == kDcExecuteHeader || c->id == kDcPollHeader;
    if (!trailer) {
      const DcParamList* list = nullptr;
      ASSERT_EQ(oa_GetDirectCommandParamList(c->id, type, nullptr, &list), 0);
      std::vector<uint64_t> values;
      // Builds one value per listed parameter, sized to that parameter's format.
      for (uint16_t i = 0; list && i < list->count; ++i) values.push_back(value_for(list->params[i].format, i));
      uint16_t count = 0, expected = 0;
      ASSERT_EQ(oa_GetDirectCommandParamCount(c->id, type, &count, &expected), 0);
      EXPECT_EQ(count, values.size());
      std::unique_ptr<uint8_t[]> data(new uint8_t[expected]);
      uint16_t size = expected;
      // Header rows are packed field by field: index 0 writes the id, and indexes 1 to n write the
      // values in order.
      if (header) {
        // A header row's own data (the whole-command packer stores headers instead).
        uint16_t pos = 0;
        ASSERT_EQ(oa_PackDirectCommandData(data.get(), size, &pos, nullptr, c->id, type, 0), 0);
        for (uint16_t i = 1; i <= values.size(); ++i) {
          ASSERT_EQ(oa_PackDirectCommandData(data.get(), size, &pos, &values[i - 1], c->id, type, i), 0);
        }
      } else {
        ASSERT_EQ(oa_PackDirectCommandParameters(data.get(), &size, nullptr, 0, values.data(), uint16_t(values.size()),
                                                 c->id, type),
                  0);
      }
      EXPECT_LE(size, expected);
      if (!header) {
        // Whole commands are padded to a multiple of 4. For example, 4 + 1 = 5 is padded to 8.
        EXPECT_EQ(size % 4, 0);
      }
      // Slots are prefilled with ~0, so any value the parser fails to write shows up in the
      // comparison.
      std::vector<uint64_t> back(kDcMaxParams, ~0ULL);
      uint16_t n = 0;
      uint64_t hv = 0;
      ASSERT_EQ(oa_ParseDirectCommandData(back.data(), kDcMaxParams, &n, &hv, data.get(), size, c->id, type), 0);
      back.resize(n);
      EXPECT_EQ(back, values);
      if (!header) {
        EXPECT_EQ(hv, header_value) << "the stored header goes into every command";
        uint8_t stored[kDcHeaderSize];
        oa_GetDirectCommandHeader(type, stored);
        // The header bytes start right after the command id, at kDcIdSize.
        EXPECT_EQ(oa_CompareDirectCommandHeaders(data.get() + kDcIdSize, kDcHeaderSize, stored, kDcHeaderSize), 0);
      }
    }
    if (!header) {
      // Reply: id, trailer, reply parameters.
      DcTrailer t{{0x01020304, 0x0506, 0x07, 0x08, 0x090A0B0C, 0x0D, 0, 0, 0x0E}};
      const DcParamList* rl = nullptr;
      ASSERT_EQ(oa_GetDirectCommandReplyParamList(c->id, type, nullptr, &rl), 0);
      std::vector<uint64_t> rv;
      for (uint16_t i = 0; rl && i < rl->count; ++i) rv.push_back(value_for(rl->params[i].format, i));
      uint16_t rcount = 0, rsize = 0;
      ASSERT_EQ(oa_GetDirectCommandReplyParamCount(c->id, type, &rcount, &rsize), 0);
      // Every reply checked here packs to 18 bytes.
      EXPECT_EQ(rsize, 18);
      std::unique_ptr<uint8_t[]> data(new uint8_t[rsize]);
      uint16_t size = rsize;
      ASSERT_EQ(oa_PackDirectCommandReplyData(data.get(), &size, &t, rv.data(), uint16_t(rv.size()), c->id, type), 0);
      EXPECT_EQ(size, rsize);
      DcTrailer tb{};
      std::vector<uint64_t> back(kDcMaxParams);
      uint16_t n = 0;
      ASSERT_EQ(oa_ParseDirectCommandReplyData(back.data(), kDcMaxParams, &n, &tb, data.get(), size, c->id, type), 0);
      back.resize(n);
      EXPECT_EQ(back, rv);
      if (!trailer) {
        // Trailer rows are not compared against t.
        EXPECT_EQ(oa_CompareDirectCommandTrailers(&t, &tb), 0);
      }
    }
  }
  EXPECT_EQ(seen.size(), kDcCommandCount) << "each row is its own (id, type)";
  EXPECT_EQ(commlog::count("ERROR"), 0) << log();
}

TEST_F(DirectCommands, LookupsAndSizes) {
  struct Case {
    uint16_t id, type;
    bool reply;
    uint16_t result, count, size;
  } cases[] = {
      {0x000D, kDcExecute, false, 0, 16, 68},  // Jog Axis: 16 x 4 + id + header
      {0x002B, kDcExecute, false, 0, 2, 12},   // 4 + 1 = 5, to 8, + 4
      {0x0001, kDcPoll, false, 0, 0, 4},       // the poll row has no parameters
      {0x0001, kDcExecute, false, 0, 2, 12},   // the execute row has two
      {0x001D, kDcPoll, false, 0, 2, 12},      // one row per type
      {0xF000, kDcExecute, false, 0, 1, 6},    // a header has no header of its own
      {0x0099, kDcExecute, false, kDcNoCommand, 0, 0},
      {0xF002, kDcExecute, false, kDcBadHeaderId, 0, 0},
      {0xF000, kDcExecute, true, kDcBadHeaderId, 0, 0},
      {0x0003, 0x1234, false, kDcBadType, 0, 0},
      {0xF002, kDcExecute, true, 0, 9, 18},  // the trailer's own reply: 16 + id
      {0xF003, kDcExecute, true, kDcNoCommand, 0, 0},
      {0x0010, kDcPoll, true, 0, 0, 18},
      {0x0020, kDcBoth, false, 0, 11, 48},
  };
  for (const auto& c : cases) {
    uint16_t count = 0, size = 0;
    const uint16_t r = c.reply ? oa_GetDirectCommandReplyParamCount(c.id, c.type, &count, &size)
                               : oa_GetDirectCommandParamCount(c.id, c.type, &count, &size);
    EXPECT_EQ(r, c.result) << std::hex << c.id << " " << c.type;
    if (r == 0) {
      EXPECT_EQ(count, c.count) << std::hex << c.id;
      EXPECT_EQ(size, c.size) << std::hex << c.id;
    }
  }
  // Only the bad-type case logs a type error. Exactly two of the failing lookups log a bad id.
  EXPECT_EQ(commlog::count("ERROR: Bad Command Type!"), 1) << log();
  EXPECT_EQ(commlog::count("ERROR: Bad Command Id!"), 2) << log();
  const DcParamList* list = nullptr;
  const char* name = nullptr;
  ASSERT_EQ(oa_GetDirectCommandParamList(0x000D, kDcExecute, &name, &list), 0);
  EXPECT_STREQ(name, "Jog Axis");
  uint16_t format = 0;
  EXPECT_EQ(oa_GetDirectCommandParamType(list, 0, &name, &format), 0);
  EXPECT_EQ(format, 16);
  // For the 16-parameter Jog Axis, indexes 0 through 16 are accepted and 17 is beyond.
  EXPECT_EQ(oa_GetDirectCommandParamType(list, 16, &name, &format), 0);
  EXPECT_STREQ(name, "Master Lock Direction");
  EXPECT_EQ(format, 0x13);
  EXPECT_EQ(oa_GetDirectCommandParamType(list, 17, &name, &format), kDcIndexBeyond);
  // A null list is refused as a bad index rather than a beyond-range one.
  EXPECT_EQ(oa_GetDirectCommandParamType(nullptr, 1, &name, &format), kDcBadIndex);
}

TEST_F(DirectCommands, PackerRefusesBadPositions) {
  // Servo On (0x0005): id, header, Axis (4 bytes): total 8.
  struct Case {
    uint16_t position, dataSize, index;
    uint16_t result;
  } cases[] = {
      {4, 8, 1, 0},            // in place
      {2, 8, 1, kDcBadType},   // over the header
      {8, 12, 1, kDcBadType},  // at the end of the command
      {6, 12, 1, kDcBadType},  // runs past the command
      {4, 6, 1, kDcBadType},   // runs past the data
      {4, 8, 2, kDcBadIndex},  // no such parameter
      {4, 8, 0, kDcBadIndex},
  };
  for (const auto& c : cases) {
    std::unique_ptr<uint8_t[]> data(new uint8_t[c.dataSize]);
    std::memset(data.get(), 0xAA, c.dataSize);
    uint16_t pos = c.position;
    const uint64_t v = 0x11223344;
    checkpoints();
    EXPECT_EQ(oa_PackDirectCommandData(data.get(), c.dataSize, &pos, &v, 0x0005, kDcExecute, c.index), c.result)
        << c.position << " " << c.dataSize;
    // On any refusal, pos stays where it was and every byte keeps its 0xAA fill.
    if (c.result) {
      EXPECT_EQ(pos, c.position);
      for (uint16_t i = 0; i < c.dataSize; ++i) EXPECT_EQ(data[i], 0xAA) << "nothing written";
      if (c.result == kDcBadType) {
        EXPECT_EQ(checkpoints(), 1);
      }
    } else {
      // Writing the 4-byte axis at position 4 moves pos to 8.
      EXPECT_EQ(pos, 8);
    }
  }
  uint16_t pos = 0;
  uint8_t small[3];
  // Writing the id is refused for a 3-byte buffer, a null buffer, and the kDcBoth type.
  EXPECT_EQ(oa_PackDirectCommandData(small, 3, &pos, nullptr, 0x0005, kDcExecute, 0), kDcBadType);
  EXPECT_EQ(oa_PackDirectCommandData(nullptr, 8, &pos, nullptr, 0x0005, kDcExecute, 0), kDcBadType);
  EXPECT_EQ(oa_PackDirectCommandData(small, 3, &pos, nullptr, 0x0005, kDcBoth, 0), kDcBadType);
  // A whole command into a buffer too small for it.
  const uint64_t axis = 1;
  uint16_t size = 7;
  uint8_t seven[7];
  // Servo On needs 8 bytes (id, header and axis), so 7 is refused.
  EXPECT_NE(oa_PackDirectCommandParameters(seven, &size, nullptr, 0, &axis, 1, 0x0005, kDcExecute), 0);
}

TEST_F(DirectCommands, PlainPackerOfAWholeCommand) {
  // Execute command 0x0005 (one parameter, the axis) after a header of one
  // value.
  const uint32_t header[] = {1, 0xBEEF};
  const uint32_t values[] = {1, 3};
  uint8_t buffer[32];
  uint16_t length = sizeof buffer;
  ASSERT_EQ(QxPackDirectCommandParameters(buffer, &length, header, values, 0x0005, kDcExecute), S_OK);
  uint64_t back[kDcMaxParams] = {};
  uint16_t n = 0;
  uint64_t stored = 0;
  ASSERT_EQ(oa_ParseDirectCommandData(back, kDcMaxParams, &n, &stored, buffer, length, 0x0005, kDcExecute), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(back[0], 3u);
  EXPECT_EQ(stored, 0xBEEFu);

  const uint32_t twoHeaderValues[] = {2, 1, 2};
  const uint32_t oneTooMany[] = {2, 3, 4};
  const struct {
    const char* what;
    uint8_t* buffer;
    uint16_t room;
    const uint32_t *header, *values;
    uint16_t type;
    uint32_t hr;
  } cases[] = {
      {"no buffer", nullptr, 32, header, values, kDcExecute, 0x80042518},
      {"no values", buffer, 32, header, nullptr, kDcExecute, 0x80042518},
      {"neither execute nor poll", buffer, 32, header, values, kDcBoth, 0x80042518},
      {"header of the wrong count", buffer, 32, twoHeaderValues, values, kDcExecute, 0x80042518},
      {"more values than the command has", buffer, 32, header, oneTooMany, kDcExecute, 0x80042518},
      {"no room for the id and header", buffer, 3, header, values, kDcExecute, 0x80042517},
      {"no room for the parameter", buffer, 5, header, values, kDcExecute, 0x80042517},
  };
  for (const auto& c : cases) {
    uint16_t room = c.room;
    EXPECT_EQ(QxPackDirectCommandParameters(c.buffer, &room, c.header, c.values, 0x0005, c.type),
              static_cast<int32_t>(c.hr))
        << c.what;
    EXPECT_EQ(room, c.room) << c.what << ": the length is kept on a failure";
  }
}

TEST_F(DirectCommands, HeaderStoreAndComparisons) {
  const uint64_t two[] = {1, 2};
  uint16_t size = 0;
  // An execute header id paired with the poll type is refused.
  EXPECT_EQ(oa_PackDirectCommandParameters(nullptr, &size, two, 1, nullptr, 0, kDcExecuteHeader, kDcPoll), kDcBadType);
  EXPECT_EQ(commlog::count("ERROR: Bad Command ID or Type!"), 1) << log();
  EXPECT_EQ(oa_PackDirectCommandParameters(nullptr, &size, two, 2, nullptr, 0, kDcPollHeader, kDcPoll), kDcBadType);
  EXPECT_EQ(commlog::count("ERROR: Header Parameter Count mismatch!"), 1) << log();
  // The stored poll header reads back low byte first as 1, 0.
  ASSERT_EQ(oa_PackDirectCommandParameters(nullptr, &size, two, 1, nullptr, 0, kDcPollHeader, kDcPoll), 0);
  uint8_t h[kDcHeaderSize];
  oa_GetDirectCommandHeader(kDcPoll, h);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[1], 0);
  // The header checks store what fits their own list only.
  const uint32_t seven[] = {7, 8};
  EXPECT_EQ(oa_CheckDirectCommandExecuteHeader(seven, 1), 0);
  oa_GetDirectCommandHeader(kDcExecute, h);
  EXPECT_EQ(h[0], 7);
  EXPECT_EQ(oa_CheckDirectCommandPollHeader(seven, 2), kDcBadType);
  EXPECT_EQ(oa_CheckDirectCommandPollHeader(nullptr, 1), kDcBadType);
  oa_GetDirectCommandHeader(kDcPoll, h);
  EXPECT_EQ(h[0], 1);

  const uint8_t a[] = {1, 2}, b[] = {1, 3};
  EXPECT_EQ(oa_CompareDirectCommandHeaders(a, 2, a, 2), 0);
  // The differing byte is reported at offset 1.
  EXPECT_EQ(oa_CompareDirectCommandHeaders(a, 2, b, 2), kDcBadType);
  EXPECT_EQ(commlog::count("ERROR: Headers are different at byte offset 1"), 1) << log();
  DcTrailer t1{{1, 2, 3, 4, 5, 6, 0, 0, 0}}, t2 = t1;
  // Changing the third value is reported as Count 3, counting from 1.
  t2.values[2] = 9;
  EXPECT_EQ(oa_CompareDirectCommandTrailers(&t1, &t2), kDcBadType);
  EXPECT_EQ(commlog::count("ERROR: Trailers are different at Count 3"), 1) << log();
  uint8_t packed[15] = {};
  // 15 bytes is not the trailer's packed size.
  EXPECT_EQ(oa_UnpackDirectCommandTrailer(&t1, packed, 15), kDcBadType);
  EXPECT_EQ(commlog::count("ERROR: Trailer Structure Size mismatch!"), 1) << log();
}

TEST_F(DirectCommands, Displays) {
  oa_DisplayDirectCommand(0x002B, kDcExecute);
  const std::string expected =
      "\r\n"
      "\r\nCIP Run Motor Test         002bh"
      "\r\n  Command Instance         0012h    UNSIGNED DECIMAL 2"
      "\r\n  Axis                     0043h    HEX              4"
      "\r\n  Motor Test Type          0011h    UNSIGNED DECIMAL 1"
      "\r\nTotal Buffer Size                                    12 bytes";
  EXPECT_EQ(log(), expected);

  clear_log();
  const uint8_t unknown[] = {0x99, 0x00, 0, 0};
  oa_DisplayDirectCommandData(unknown, sizeof unknown, kDcExecute);
  // An id missing from the table shows only its hex value.
  EXPECT_EQ(log(), "\r\n\r\nUnknown Command Id 0099h");

  // Packed data of Servo On: id 5, header 0x0102, axis 0x0A0B0C0D.
  const uint8_t servo[] = {0x05, 0x00, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};
  // Tries each length from 0 to 12, with a buffer of at least 1 byte, through two displays and two
  // parsers.
  for (uint16_t n = 0; n <= sizeof servo + 4; ++n) {
    clear_log();
    std::unique_ptr<uint8_t[]> data(new uint8_t[n ? n : 1]);
    std::memcpy(data.get(), servo, std::min<size_t>(n, sizeof servo));
    oa_DisplayDirectCommandData(data.get(), n, kDcExecute);
    oa_DisplayDirectCommandReplyData(data.get(), n, kDcExecute);
    uint64_t v[kDcMaxParams];
    uint16_t count = 0;
    DcTrailer t;
    oa_ParseDirectCommandReplyData(v, kDcMaxParams, &count, &t, data.get(), n, 0x0005, kDcExecute);
    oa_ParseDirectCommandData(v, kDcMaxParams, &count, nullptr, data.get(), n, 0x0005, kDcExecute);
    // Below 2 bytes no id fits, and the warning appears exactly twice among the four calls.
    if (n < 2) {
      EXPECT_EQ(commlog::count("WARNING: Not Enough Parameter Data!"), 2) << n;
    }
  }
  clear_log();
  oa_DisplayDirectCommandData(servo, sizeof servo, kDcExecute);
  EXPECT_EQ(log(),
            "\r\n"
            "\r\nServo On                   0005h"
            "\r\nCommand Instance           258"
            "\r\nAxis                       0a0b0c0dh");
  clear_log();
  oa_DisplayDirectCommandTable(kDcPoll);
  // Rows of type poll or kDcBoth print one total each, and trailer rows are not listed.
  EXPECT_EQ(commlog::count("Total Buffer Size"), 39) << "poll and both rows, trailers left out";
  EXPECT_EQ(commlog::count("Trailer"), 0);
}

}  // namespace
