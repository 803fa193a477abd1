// The file-based family's addresses, request packing, requests and reply
// parsing, on bytes and against the simulated controller's tables.
#include <gtest/gtest.h>

#include <cstring>

#include "acquisition/mz9/mz9_pccc.h"
#include "formats/bytes.h"
#include "tests/acquisition/mz9/mz9_fixture.h"

namespace {

namespace mz9 = zq::mz9;
using Bytes = std::vector<uint8_t>;

TEST(Mz9Tables, FileTypesAndMembersAreFoundWithoutCase) {
  EXPECT_EQ(MZ9FileTypeIndex(u"n"), 7);
  EXPECT_EQ(MZ9FileTypeIndex(u"BT"), 10);
  EXPECT_EQ(MZ9FileTypeIndex(u"X"), kMZ9UnknownFileType);
  EXPECT_EQ(g_structMZ9FileTypeLen[12].nElementSize, 164);
  const MZ9ElementInfo* acc = MZ9FindMember(4, u"acc");
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->nOffset, 6);
  const MZ9ElementInfo* data = MZ9FindMember(11, u"DATA[51]");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->nOffset, 8 + 2 * 51);
  const MZ9ElementInfo* pd = MZ9FindMember(12, u"DATA[13]");
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->nOffset, 108 + 4 * 13);
  EXPECT_EQ(MZ9FindMember(7, u"ACC"), nullptr);
  // Every member lies inside its element.
  for (const MZ9FileTypeLen& t : g_structMZ9FileTypeLen)
    for (int i = 0; i < t.nMembers; ++i) EXPECT_LT(t.pMembers[i].nOffset, t.nElementSize) << t.pMembers[i].nOffset;
  EXPECT_EQ(std::u16string(pwchMZ9DataFileType[32]), u"BT");
  EXPECT_EQ(std::u16string(pwchMZ9DataFileType[2]), u"");
}

TEST(Mz9Address, NamesCutIntoTheirParts) {
  struct Case {
    const char16_t* name;
    bool usable;
    const char16_t* file;
    int element;
    const char16_t* member;
    int sub;
    int bit;
  };
  const Case cases[] = {
      {u"N7:0", true, u"N7", 0, u"", -1, -1},
      {u"N7:12/3", true, u"N7", 12, u"", -1, 3},
      {u"T4:1.ACC", true, u"T4", 1, u"ACC", -1, -1},
      {u"t4:1.acc/5", true, u"t4", 1, u"acc", -1, 5},
      {u"MG9:0.DATA[3]", true, u"MG9", 0, u"DATA", 3, -1},
      {u"MG9:0.DATA[3]/4", true, u"MG9", 0, u"DATA", 3, 4},
      {u"T4:1.ACC.DN", true, u"T4", 1, u"ACC", -1, mz9::kNoBit},  // a bit part that is no number
      {u"N7:0/31", true, u"N7", 0, u"", -1, 31},
      {u"N7:0/32", false, u"N7", 0, u"", -1, 32},
      {u"N7:0/4000000000", false, u"N7", 0, u"", -1, 2147483647},
      {u"X7:0", false, u"X7", 0, u"", -1, -1},  // unknown type letters
      {u"N:0", false, u"N", 0, u"", -1, -1},    // no file number
      {u"N7x:0", false, u"N7x", 0, u"", -1, -1},
  };
  for (const Case& c : cases) {
    mz9::Address a;
    ASSERT_TRUE(mz9::ParseAddress(c.name, &a)) << c.element;
    EXPECT_EQ(a.file, c.file);
    EXPECT_EQ(a.element, c.element);
    EXPECT_EQ(a.member, c.member);
    EXPECT_EQ(a.sub, c.sub);
    EXPECT_EQ(a.bit, c.bit);
    mz9::Address u;
    EXPECT_EQ(mz9::ParseUsableAddress(c.name, &u), c.usable) << a.element << " " << a.bit;
  }
  // Without a data file or an element number there is no address.
  for (const char16_t* bad : {u"", u"N7", u"N7:", u":3", u"N7:x", u"N7.ACC"}) {
    mz9::Address a;
    EXPECT_FALSE(mz9::ParseAddress(bad, &a));
  }
  mz9::Address a;
  EXPECT_FALSE(mz9::ParseUsableAddress(u"N7:0/\u00e9", &a)) << "not ASCII";
}

// Parsed addresses and their names, in the order given.
struct Items {
  std::vector<mz9::Address> addresses;
  std::vector<std::u16string> names;
  explicit Items(std::initializer_list<const char16_t*> list) {
    for (const char16_t* n : list) {
      mz9::Address a;
      EXPECT_TRUE(mz9::ParseUsableAddress(n, &a));
      addresses.push_back(a);
      names.emplace_back(n);
    }
  }
};

TEST(Mz9Pack, ItemsJoinOneReadWhileTheyFit) {
  struct Expect {
    size_t first, last;
    const char* address;
    uint16_t count;
    bool member, sub, bit;
  };
  struct Case {
    Items items;
    std::vector<Expect> reads;
  };
  Case cases[] = {
      {Items{u"N7:0", u"N7:5"}, {{0, 1, "N7:0", 6, false, false, false}}},
      // 23 timers of 10 bytes fill 230 bytes; the 24th starts a second read.
      {Items{u"T4:0.ACC", u"T4:22.ACC", u"T4:23.ACC"},
       {{0, 1, "T4:0", 23, false, false, false}, {2, 2, "T4:23.ACC", 1, true, false, false}}},
      // A bit and another element: whole words from the first.
      {Items{u"N7:0/3", u"N7:1"}, {{0, 1, "N7:0", 2, false, false, false}}},
      // Two bits of one word: the word.
      {Items{u"N7:0/3", u"N7:0/5"}, {{0, 1, "N7:0", 1, false, false, false}}},
      // Two members of one element: the element.
      {Items{u"T4:1.ACC", u"T4:1.PRE"}, {{0, 1, "T4:1", 1, false, false, false}}},
      // Sub-elements of one array member: a run of its words.
      {Items{u"MG9:0.DATA[3]/4", u"MG9:0.DATA[5]"}, {{0, 1, "MG9:0.DATA[3]", 3, true, true, false}}},
      {Items{u"N7:0/3"}, {{0, 0, "N7:0/3", 1, false, false, true}}},
      // Another data file always starts a read.
      {Items{u"N7:0", u"N9:0"}, {{0, 0, "N7:0", 1, false, false, false}, {1, 1, "N9:0", 1, false, false, false}}},
  };
  for (Case& c : cases) {
    std::vector<mz9::TypedRead> reads;
    ASSERT_TRUE(mz9::PackDriver(c.items.addresses, c.items.names, &reads));
    ASSERT_EQ(reads.size(), c.reads.size()) << c.reads.front().address;
    for (size_t k = 0; k < reads.size(); ++k) {
      const Expect& e = c.reads[k];
      EXPECT_EQ(reads[k].first, e.first);
      EXPECT_EQ(reads[k].last, e.last);
      EXPECT_EQ(reads[k].address, e.address);
      EXPECT_EQ(reads[k].count, e.count) << e.address;
      EXPECT_EQ(reads[k].member_addressing, e.member) << e.address;
      EXPECT_EQ(reads[k].sub_addressing, e.sub) << e.address;
      EXPECT_EQ(reads[k].bit_addressing, e.bit) << e.address;
    }
  }
  // A read never asks for more than 230 bytes of data: 115 words.
  Items words{u"N7:0", u"N7:114", u"N7:115"};
  std::vector<mz9::TypedRead> reads;
  ASSERT_TRUE(mz9::PackDriver(words.addresses, words.names, &reads));
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].count, 115);
}

TEST(Mz9Requests, TypedReadAndDirectoryBytes) {
  Items items{u"N7:0", u"N7:5"};
  std::vector<mz9::TypedRead> reads;
  ASSERT_TRUE(mz9::PackDriver(items.addresses, items.names, &reads));
  const Bytes typed = mz9::BuildTypedRead(reads[0], 0x1234);
  const Bytes want = {0x07, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x34, 0x12, 0x68, 0x00,
                      0x00, 0x06, 0x00, 0x00, '$',  'N',  '7',  ':',  '0',  0x00, 0x06, 0x00};
  EXPECT_EQ(typed, want);
  const Bytes summary = {0x07, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x02, 0x00, 0x29, 0x01, 0x00};
  EXPECT_EQ(mz9::BuildDirectoryRead(0, 2), summary);
  const Bytes file9 = {0x07, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x03, 0x00, 0x29, 0x03, 0x00, 0x09};
  EXPECT_EQ(mz9::BuildDirectoryRead(10, 3), file9);
}

// A reply: the requester id, command, STS, TNS, data.
Bytes Reply(uint8_t command, uint8_t sts, uint16_t tns, const Bytes& data) {
  Bytes r(std::begin(mz9::kRequesterId), std::end(mz9::kRequesterId));
  r.push_back(command);
  r.push_back(sts);
  r.push_back(uint8_t(tns));
  r.push_back(uint8_t(tns >> 8));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(Mz9Replies, ChecksOfLengthCommandTnsAndStatus) {
  struct Case {
    Bytes reply;
    HRESULT want;
  };
  const Case cases[] = {
      {{}, mz9::kBadPacketSize},
      {Bytes{0x07, 1, 0, 1, 0, 0, 0, 0x4F, 0, 5}, mz9::kBadPacketSize},  // shorter than L + 6
      {Bytes{0xFF, 1, 2}, mz9::kBadPacketSize},                          // a length past the end
      {Reply(0x4E, 0, 5, {0, 0}), mz9::kBadPacket},                      // another command
      {Reply(0x4F, 0, 6, {0, 0}), mz9::kBadPacket},                      // a foreign TNS
      {Reply(0x4F, 0xF0, 5, {0x07, 0x00}), ZQ_HR(0x00F00007)},           // PCCC status and its word
      {Reply(0x4F, 0x10, 5, {0x00, 0x00}), ZQ_HR(0x00100000)},
      {Reply(0x4F, 0, 5, {0x42, 0x00}), S_OK},
  };
  for (const Case& c : cases) {
    size_t at = 0;
    EXPECT_EQ(mz9::CheckPCCCReply(c.reply, 5, &at), c.want) << c.reply.size();
    if (c.want == S_OK) {
      EXPECT_EQ(at, 11u);
    }
  }
}

TEST(Mz9Replies, ValuesComeFromTheirOffsetsWithinTheReply) {
  // N7:0/3 with N7:1 and N7:2: three words; the bit keeps bit 3 of word 0.
  Items items{u"N7:0/3", u"N7:1", u"N7:2"};
  std::vector<mz9::TypedRead> reads;
  ASSERT_TRUE(mz9::PackDriver(items.addresses, items.names, &reads));
  ASSERT_EQ(reads.size(), 1u);
  // Array of three integer words: 0x97 0x09 (type 9 in one more byte, size
  // 7), the element's 0x42 (type 4, size 2), the words.
  const Bytes three = {0x97, 0x09, 0x42, 0x0F, 0x00, 0xFB, 0xFF, 0x10, 0x00};
  uint32_t values[3] = {7, 7, 7};
  uint8_t missing[3] = {};
  ASSERT_EQ(mz9::ParseTypedRead(Reply(0x4F, 0, 9, three), 9, reads[0], items.addresses, values, missing), S_OK);
  EXPECT_EQ(values[0], 8u);
  EXPECT_EQ(int32_t(values[1]), -5) << "integer words are signed";
  EXPECT_EQ(values[2], 16u);
  EXPECT_EQ(missing[0] + missing[1] + missing[2], 0);

  // A reply that stops short: the items past its end have no value (never 0).
  const Bytes short_reply = {0x97, 0x09, 0x42, 0x0F, 0x00, 0xFB};
  uint32_t v2[3] = {7, 7, 7};
  uint8_t m2[3] = {};
  ASSERT_EQ(mz9::ParseTypedRead(Reply(0x4F, 0, 9, short_reply), 9, reads[0], items.addresses, v2, m2), S_OK);
  EXPECT_EQ(m2[0], 0);
  EXPECT_EQ(m2[1], 1);
  EXPECT_EQ(m2[2], 1);
  EXPECT_EQ(v2[1], 7u);

  // A failed reply: every item missing, its code.
  uint32_t v3[3] = {};
  uint8_t m3[3] = {};
  EXPECT_EQ(mz9::ParseTypedRead(Reply(0x4F, 0, 8, three), 9, reads[0], items.addresses, v3, m3), mz9::kBadPacket);
  EXPECT_EQ(m3[0] + m3[1] + m3[2], 3);
  // Type parameters that do not fit.
  for (const Bytes& bad : {Bytes{}, Bytes{0x9C}, Bytes{0x9B, 0x06}, Bytes{0x40}}) {
    uint8_t m4[3] = {};
    EXPECT_EQ(mz9::ParseTypedRead(Reply(0x4F, 0, 9, bad), 9, reads[0], items.addresses, v3, m4), mz9::kBadPacketSize)
        << bad.size();
    EXPECT_EQ(m4[0] + m4[1] + m4[2], 3);
  }
}

TEST(Mz9Replies, MembersOfWholeElementsAndUnknownMembers) {
  // T4:1.DN, T4:1.ACC and T4:1.XYZ read as the whole element T4:1.
  Items items{u"T4:1.ACC", u"T4:1.DN", u"T4:1.PRE"};
  items.addresses[2].member = u"XYZ";
  std::vector<mz9::TypedRead> reads;
  ASSERT_TRUE(mz9::PackDriver(items.addresses, items.names, &reads));
  ASSERT_EQ(reads.size(), 1u);
  // Array of one timer (type 9, size 12, both in one more byte each), the
  // element's parameter (type 5, size 10 in one more byte), the element.
  const Bytes timer = {0x99, 0x09, 0x0C, 0x59, 0x0A, 0x00, 0xE0, 0x88, 0x13, 0, 0, 0xE8, 0x03, 0, 0};
  uint32_t values[3] = {};
  uint8_t missing[3] = {};
  ASSERT_EQ(mz9::ParseTypedRead(Reply(0x4F, 0, 1, timer), 1, reads[0], items.addresses, values, missing), S_OK);
  EXPECT_EQ(values[0], 1000u);
  EXPECT_EQ(values[1], 0x2000u);
  EXPECT_EQ(missing[2], 1) << "unknown member";
}

TEST(Mz9Replies, DirectoryEntries) {
  std::u16string text;
  const Bytes n7 = {0x28, 0x00, 0x14, 0x00, 0x42};
  const Bytes f8 = {0x28, 0x00, 0x0A, 0x00, 0x94, 0x08};  // type 8 in one more byte
  const Bytes none = {0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes o0 = {0x08, 0x00, 0x04, 0x00, 0x12};
  EXPECT_TRUE(mz9::AppendDirectoryEntry(1, o0, &text));
  EXPECT_TRUE(mz9::AppendDirectoryEntry(8, n7, &text));
  EXPECT_TRUE(mz9::AppendDirectoryEntry(9, f8, &text));
  EXPECT_TRUE(mz9::AppendDirectoryEntry(12, none, &text));
  EXPECT_EQ(text, std::u16string(u"O0,") + char16_t(4) + u"N7," + char16_t(20) + u"F8," + char16_t(10));
  EXPECT_FALSE(mz9::AppendDirectoryEntry(9, Bytes{0x28, 0x00, 0x0A}, &text));
  EXPECT_FALSE(mz9::AppendDirectoryEntry(9, Bytes{0x28, 0x00, 0x0A, 0x00, 0x94}, &text));
  int requests = 0;
  EXPECT_TRUE(mz9::ParseDirectorySummary(Bytes{0, 0, 10, 0}, &requests));
  EXPECT_EQ(requests, 11);
  EXPECT_FALSE(mz9::ParseDirectorySummary(Bytes{0, 0, 10}, &requests));
}

// Every kind of address read through the simulated controller's PCCC object
// equals its tables at the time of the read.
TEST(Mz9Replies, ReadsEqualTheSimulatedTables) {
  zq::clock_set_manual();
  zq::clock_advance(12345);
  zq::sim::PcccObject plc(mz9test::PlantTables());
  Items items{u"N7:0",     u"N7:1",     u"N7:3",     u"N7:3/2",   u"N9:4",     u"F8:0",   u"F8:7",
              u"T4:2.ACC", u"T4:2.PRE", u"T4:3.ACC", u"C5:1.ACC", u"R6:2.POS", u"B3:0/1", u"T4:5.DN"};
  // Each data file is its own driver, in address order.
  std::vector<std::vector<size_t>> drivers = {{0, 1, 2, 3}, {4}, {5, 6}, {7, 8, 9}, {10}, {11}, {12}, {13}};
  uint16_t tns = 100;
  for (const auto& d : drivers) {
    Items sub{};
    for (size_t k : d) {
      sub.addresses.push_back(items.addresses[k]);
      sub.names.push_back(items.names[k]);
    }
    std::vector<mz9::TypedRead> reads;
    ASSERT_TRUE(mz9::PackDriver(sub.addresses, sub.names, &reads));
    for (const mz9::TypedRead& r : reads) {
      Bytes reply;
      ASSERT_EQ(mz9test::Serve(plc, mz9::BuildTypedRead(r, tns), &reply), S_OK);
      std::vector<uint32_t> values(sub.addresses.size());
      std::vector<uint8_t> missing(sub.addresses.size(), 1);
      ASSERT_EQ(mz9::ParseTypedRead(reply, tns, r, sub.addresses, std::span(values).subspan(r.first),
                                    std::span(missing).subspan(r.first)),
                S_OK)
          << r.address;
      ++tns;
      for (size_t k = r.first; k <= r.last; ++k) {
        ASSERT_EQ(missing[k], 0) << std::string(sub.names[k].begin(), sub.names[k].end());
        const std::string name(sub.names[k].begin(), sub.names[k].end());
        const mz9::Address& a = sub.addresses[k];
        // The simulator's own read of the single address.
        auto want = plc.read(a.has_bit() ? name.substr(0, name.find('/')) : name, 1, zq::clock_unix_ms());
        ASSERT_TRUE(want) << name;
        uint32_t v = 0;
        if (want->size() == 4) {
          std::memcpy(&v, want->data(), 4);
        } else if (a.member.empty() || want->size() == 2) {
          v = uint32_t(int32_t(int16_t(uint16_t((*want)[0] | (*want)[1] << 8))));
        }
        if (a.has_bit()) {
          const bool set = (v >> a.bit) & 1;
          EXPECT_EQ(values[k] != 0, set) << name;
        } else {
          EXPECT_EQ(values[k], v) << name;
        }
      }
    }
  }
  zq::clock_use_real();
}

}  // namespace
