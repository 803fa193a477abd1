// Request paths on the wire and as tag text: the segment forms, decoding
// within the bytes available, round trips of random chains, the tag audit,
// the formatters, request paths inside packets and the class checks.
#include "comm/core/ioipath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/claparams.h"
#include "comm/core/logcontext.h"
#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// New chains are structural (verbose bit 0x2000 clear) unless a test says
// otherwise; the default parameters make them sequential.
class IoiPaths : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    as_SetVerbose(nullptr, "0");
  }
};

// The buffer is one byte longer than the length the encoder announces and filled with 0xCC, so a
// write past the returned length would overwrite the guard.
Bytes encode(QxIOI* head, uint16_t flags) {
  Bytes out(as_EncodeIOILength(head, flags) + 1, 0xCC);
  uint16_t n = as_EncodeIOI(out.data(), head, flags);
  // The announced length and the written length must agree.
  EXPECT_EQ(n + 1u, out.size());
  EXPECT_EQ(out[n], 0xCC);  // nothing written beyond the length returned
  out.resize(n);
  return out;
}

// Decodes from a heap copy of exactly the bytes given, so a read past them is
// caught by the address sanitizer.
uint16_t decode(QxIOI* head, const Bytes& in, uint16_t flags) {
  // An empty input still gets a one-byte block, so the pointer is never null, while the length
  // passed stays 0.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size() ? in.size() : 1]);
  if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
  return as_DecodeIOI(head, exact.get(), static_cast<uint32_t>(in.size()), flags);
}

struct EncodeCase {
  const char* name;
  std::function<QxIOI*()> build;
  uint16_t flags;
  Bytes expected;
};

TEST_F(IoiPaths, SegmentsEncodeInTheirWireForms) {
  // Port 2 with six link bytes is 0x12 0x06: the port plus 0x10 when a link size byte follows;
  // port 18 does not fit and is written as 0x0F then 0x12 0x00; with an odd link of 3 a pad byte
  // rounds 8 bytes up to 4 words.
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t five = 5;
  // The first data byte counts 16-bit words, so 0x02 means four bytes follow it after 0x80: 6
  // bytes, 3 words.
  const uint8_t data[] = {0x02, 0x11, 0x22, 0x33, 0x44};
  // Byte one is the path size in 16-bit words of the bytes after it: class 0x6B (0x20 0x6B) and
  // instance 0x1234 (0x25, a pad, 0x34 0x12) are 6 bytes, so 0x03; with flags 0 the size is a
  // little-endian word, 0x03 0x00.
  const EncodeCase cases[] = {
      {"class and instance, byte size",
       [] {
         QxIOI* h = as_CreateIOIWithValue(0x6B, IOI_CLASS);
         as_SetIOIValue(h, 0x1234, IOI_INSTANCE);
         return h;
       },
       kIoiByteSizeForm,
       {0x03, 0x20, 0x6B, 0x25, 0x00, 0x34, 0x12}},
      {"class and instance, word size",
       [] {
         QxIOI* h = as_CreateIOIWithValue(0x6B, IOI_CLASS);
         as_SetIOIValue(h, 0x1234, IOI_INSTANCE);
         return h;
       },
       0,
       {0x03, 0x00, 0x20, 0x6B, 0x25, 0x00, 0x34, 0x12}},
      {"message router",
       [] {
         // Values up to 0xFF take the one-byte forms: 0x20 0x02 and 0x24 0x01, 4 bytes, 2 words.
         QxIOI* h = as_CreateIOIWithValue(2, IOI_CLASS);
         as_SetIOIValue(h, 1, IOI_INSTANCE);
         return h;
       },
       kIoiByteSizeForm,
       {0x02, 0x20, 0x02, 0x24, 0x01}},
      {"element 70000",
       [] { return as_CreateIOIWithValueLong(70000, IOI_ELEMENT); },
       kIoiByteSizeForm,
       {0x03, 0x2A, 0x00, 0x70, 0x11, 0x01, 0x00}},
      {"element 300",
       [] { return as_CreateIOIWithValue(300, IOI_ELEMENT); },
       kIoiByteSizeForm,
       {0x02, 0x29, 0x00, 0x2C, 0x01}},
      {"connection point and attribute",
       [] {
         // 0x1FF needs the 16-bit form, 0x2D, a pad, then 0xFF 0x01; attribute 7 is the one-byte
         // 0x30 0x07.
         QxIOI* h = as_CreateIOIWithValue(0x1FF, IOI_CONNPOINT);
         as_SetIOIValue(h, 7, IOI_ATTRIBUTE);
         return h;
       },
       kIoiByteSizeForm,
       {0x03, 0x2D, 0x00, 0xFF, 0x01, 0x30, 0x07}},
      {"symbol Tag1",
       [] { return as_CreateIOIWithSymbol("Tag1"); },
       kIoiByteSizeForm,
       {0x03, 0x91, 0x04, 'T', 'a', 'g', '1'}},
      {"symbol Tag",
       [] { return as_CreateIOIWithSymbol("Tag"); },
       kIoiByteSizeForm,
       {0x03, 0x91, 0x03, 'T', 'a', 'g', 0x00}},
      {"port 1 link 0", [] { return as_CreateIOIWithPort(1, nullptr, 0); }, kIoiByteSizeForm, {0x01, 0x01, 0x00}},
      {"port 2 six-byte link",
       [&] { return as_CreateIOIWithPort(2, six, 6); },
       kIoiByteSizeForm,
       {0x04, 0x12, 0x06, 1, 2, 3, 4, 5, 6}},
      {"port 18 link 5",
       [&] { return as_CreateIOIWithPort(18, &five, 1); },
       kIoiByteSizeForm,
       {0x02, 0x0F, 0x12, 0x00, 0x05}},
      {"port 18 odd link",
       [&] { return as_CreateIOIWithPort(18, six, 3); },
       kIoiByteSizeForm,
       {0x04, 0x1F, 0x03, 0x12, 0x00, 1, 2, 3, 0x00}},
      {"electronic key",
       [] { return as_CreateIOIWithElectronicKey(1, 14, 0x36, 20, 11); },
       kIoiByteSizeForm,
       {0x05, 0x34, 0x04, 0x01, 0x00, 0x0E, 0x00, 0x36, 0x00, 0x14, 0x0B}},
      {"connection id",
       [] { return as_CreateIOIWithConnectionID(0x101, 2, 0x304, 0x506); },
       kIoiByteSizeForm,
       {0x04, 0x40, 0x00, 0x01, 0x02, 0x04, 0x03, 0x06, 0x05}},
      {"data",
       [&] { return as_CreateIOIWithData(data); },
       kIoiByteSizeForm,
       {0x03, 0x80, 0x02, 0x11, 0x22, 0x33, 0x44}},
      {"structural order within a level",
       [] {
         // Set as attribute, instance, key and class, but written as key, class, instance,
         // attribute: 16 bytes, 8 words.
         QxIOI* h = as_CreateIOIWithValue(5, IOI_ATTRIBUTE);
         as_SetIOIValue(h, 1, IOI_INSTANCE);
         // The key takes ten bytes after 0x34 0x04: vendor, type and code as little-endian words,
         // then one byte each for 4 and 5.
         as_SetIOIElectronicKey(h, 1, 2, 3, 4, 5);
         as_SetIOIValue(h, 0x6B, IOI_CLASS);
         return h;
       },
       kIoiByteSizeForm,
       {0x08, 0x34, 0x04, 1, 0, 2, 0, 3, 0, 4, 5, 0x20, 0x6B, 0x24, 0x01, 0x30, 0x05}},
  };
  // Connection id 0x101 appears as the single byte 0x01 followed by 2: the first two fields take a
  // byte each, the last two a little-endian word each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Symbols are 0x91, a length byte and the characters, with a 0x00 pad when the length is odd:
    // "Tag" is 1 + 1 + 3 + 1 = 6 bytes, 3 words.
    QxIOI* head = c.build();
    // Element 300 = 0x012C takes 0x29, a pad, 0x2C 0x01; 70000 = 0x11170 takes 0x2A, a pad, 0x70
    // 0x11 0x01 0x00.
    EXPECT_EQ(encode(head, c.flags), c.expected);
    as_FreeIOI(head);
  }
  // No row made the encoder log a checkpoint.
  EXPECT_EQ(checkpoints(), 0);
}

TEST_F(IoiPaths, SequentialChainsEncodeInInsertionOrder) {
  as_SetVerbose(nullptr, "2000");
  // Created while 2000 is set, the chain stays sequential after verbose returns to 0.
  QxIOI* head = as_CreateIOIWithSymbol("A");
  as_SetVerbose(nullptr, "0");
  as_SetIOIValue(head, 1, IOI_ELEMENT);
  as_SetIOISymbol(head, "B");
  as_SetIOIValue(head, 2, IOI_ELEMENT);
  // Each symbol is 0x91, length 1, the letter and a pad, each element 0x28 and its byte: 12 bytes,
  // 6 words, in the order they were set.
  const Bytes sequential = {0x06, 0x91, 0x01, 'A', 0x00, 0x28, 0x01, 0x91, 0x01, 'B', 0x00, 0x28, 0x02};
  EXPECT_EQ(encode(head, kIoiByteSizeForm), sequential);
  // The same chain level by level puts the element before the symbol.
  Bytes structural(16);
  // Structural encoding also writes 13 bytes, but level one comes out element first, so byte 1 is
  // 0x28 rather than 0x91.
  ASSERT_EQ(as_EncodeIOIStructural(structural.data(), head, kIoiByteSizeForm), 13);
  EXPECT_EQ(structural[1], 0x28);
  as_FreeIOI(head);
}

// Taking a segment out of a sequential chain leaves the rest encodable, and
// a segment added afterwards follows them (no gap, no repeated number).
TEST_F(IoiPaths, SequentialChainsEncodeWhatIsLeftAfterATake) {
  as_SetVerbose(nullptr, "2000");
  QxIOI* head = as_CreateIOIWithValue(0x6A, IOI_CLASS);
  as_SetVerbose(nullptr, "0");
  as_SetIOIValue(head, 5, IOI_INSTANCE);
  EXPECT_EQ(as_TakeIOIValue(head, IOI_CLASS), 0x6A);
  // The instance now stands alone: size 1 word, 0x24 0x05.
  EXPECT_EQ(encode(head, kIoiByteSizeForm), (Bytes{0x01, 0x24, 0x05}));
  as_SetIOIValue(head, 3, IOI_ATTRIBUTE);
  EXPECT_EQ(encode(head, kIoiByteSizeForm), (Bytes{0x02, 0x24, 0x05, 0x30, 0x03}));
  as_SetIOIValue(head, 0x6B, IOI_CLASS);
  // Sequential order follows the numbers, so the new class comes last rather than ahead of the
  // instance.
  EXPECT_EQ(encode(head, kIoiByteSizeForm), (Bytes{0x03, 0x24, 0x05, 0x30, 0x03, 0x20, 0x6B}));
  as_FreeIOI(head);
}

TEST_F(IoiPaths, DecodesTheClassInstancePath) {
  QxIOI* head = as_CreateIOI(nullptr);
  // 7 bytes consumed: the size byte plus 3 words.
  EXPECT_EQ(decode(head, {0x03, 0x20, 0x6B, 0x25, 0x00, 0x34, 0x12}, kIoiByteSizeForm), 7);
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(head->classId, 0x6B);
  EXPECT_EQ(head->instance, 0x1234);
  EXPECT_EQ(as_HasIOISegment(head, IOI_CLASS), 1);
  EXPECT_EQ(as_HasIOISegment(head, IOI_INSTANCE), 2);
  EXPECT_EQ(head->seqCount, 2);
  as_FreeIOI(head);

  head = as_CreateIOI(nullptr);
  // In the word form the size takes two bytes, so 8 are consumed.
  EXPECT_EQ(decode(head, {0x03, 0x00, 0x20, 0x6B, 0x25, 0x00, 0x34, 0x12}, 0), 8);
  EXPECT_EQ(head->instance, 0x1234);
  as_FreeIOI(head);
}

struct DecodeCase {
  const char* name;
  Bytes in;
  uint16_t result;  // bytes consumed, 0 refused
  uint16_t kind;    // the kind the head holds after it
  uint32_t value;   // its value (class, instance, element, port)
};

TEST_F(IoiPaths, DecodingRecognisesTypesAndRefusesWhatDoesNotFit) {
  // A refused path returns 0 but keeps what it decoded before the point of refusal, as the rows
  // "size beyond the bytes" and "instance cut short" show by still holding class 0x6B.
  std::vector<DecodeCase> cases = {
      {"0xE0 is no segment", {0x01, 0xE0, 0x00}, 0, 0, 0},
      {"0x38 reads as a class", {0x01, 0x38, 0x09}, 3, IOI_CLASS, 9},
      {"32-bit class keeps 16 bits", {0x03, 0x22, 0x00, 0x34, 0x12, 0x01, 0x00}, 7, IOI_CLASS, 0x1234},
      {"format 3 consumes one byte", {0x01, 0x23, 0x00}, 2, IOI_CLASS, 0},
      {"32-bit element", {0x03, 0x2A, 0x00, 0x70, 0x11, 0x01, 0x00}, 7, IOI_ELEMENT, 70000},
      {"escaped port", {0x02, 0x0F, 0x12, 0x00, 0x05}, 5, IOI_PORT, 18},
      {"port type 0x05", {0x01, 0x05, 0x03}, 3, IOI_PORT, 5},
      {"symbol type 0x62", {0x02, 0x62, 0x01, 0x41, 0x00}, 5, IOI_SYMBOL, 0},
      {"data type 0x94", {0x02, 0x94, 0x01, 0x11, 0x22}, 5, IOI_DATA, 0},
      {"size beyond the bytes", {0x04, 0x20, 0x6B, 0x24, 0x01}, 0, IOI_CLASS, 0x6B},
      {"segment beyond the size", {0x01, 0x21, 0x00, 0x01, 0x00}, 0, 0, 0},
      {"instance cut short", {0x02, 0x20, 0x6B, 0x25}, 0, IOI_CLASS, 0x6B},
      // The encoder cannot write an empty link back: decoding it would change
      // the path on every round trip.
      {"extended link of no bytes", {0x02, 0x12, 0x00, 0x20, 0x01}, 0, 0, 0},
      {"link of 61 bytes",
       [] {
         // Size 32 matches the 64 bytes after it, so only the 61-byte link makes this row refused.
         Bytes b = {32, 0x12, 61};
         b.resize(65, 0);
         return b;
       }(),
       0, 0, 0},
  };
  // A symbol of 127 double-byte characters (254 bytes) does not fit a level;
  // 126 (252 bytes) does.
  Bytes wide = {128, 0x92, 127};
  // Size 128 covers 256 bytes: 0x92, the count 127 and 254 bytes of characters.
  wide.resize(1 + 256, 'w');
  cases.push_back({"254-byte symbol", wide, 0, 0, 0});
  Bytes wide_ok = {127, 0x92, 126};
  wide_ok.resize(1 + 254, 'w');
  // 0x92, 126 and 252 bytes are 254 bytes, 127 words; consumed is 1 + 254 = 255.
  cases.push_back({"252-byte symbol", wide_ok, 255, IOI_SYMBOL, 0});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QxIOI* head = as_CreateIOI(nullptr);
    EXPECT_EQ(decode(head, c.in, kIoiByteSizeForm), c.result);
    if (c.kind) {
      EXPECT_TRUE(head->kinds & c.kind);
      // Symbol and data rows carry no number, so the value is compared only for port, class and
      // element.
      uint32_t value = c.kind == IOI_PORT ? head->port : c.kind == IOI_CLASS ? head->classId : head->element;
      if (c.kind & (IOI_PORT | IOI_CLASS | IOI_ELEMENT)) {
        EXPECT_EQ(value, c.value);
      }
    } else {
      EXPECT_EQ(head->kinds, 0);
    }
    // The counts agree with what was kept.
    uint16_t kept = 0;
    for (QxIOI* l = head; l; l = l->next) {
      // Every numbered slot on every level is counted; after a refusal the total must still match
      // what stayed in the chain.
      for (uint8_t n : l->seqNumbers) kept += n != 0;
    }
    EXPECT_EQ(head->seqCount, kept);
    as_FreeIOI(head);
  }
}

struct SymbolWidthCase {
  const char* name;
  Bytes segment;  // a symbol segment, padded, starting at an odd position
  bool accepted;
};

// Class 1 with a symbol, then class 2 with the symbol B. The encoder writes
// only single- and double-byte symbols; had the decoder kept a symbol of
// another width, the encoder would leave it out, B would move into the first
// level on the next round trip and be written with class 1: a path to another
// object. Such symbols are refused.
TEST_F(IoiPaths, SymbolsDecodeOnlyInTheWidthsTheEncoderWrites) {
  const SymbolWidthCase cases[] = {
      {"width 1", {0x91, 0x01, 'A', 0x00}, true},
      {"width 2", {0x92, 0x01, 'A', 'a'}, true},
      {"width 1 in type 0x61", {0x61, 0x01, 'A', 0x00}, true},
      {"extended form, width 1", {0x60, 0x21, 'A', 0x00}, true},
      {"extended form, width 2", {0x60, 0x41, 'A', 'a'}, true},
      {"width 3 in type 0x93", {0x93, 0x01, 'A', 'a', 'a', 0x00}, false},
      {"width 15 in type 0x6F", {0x6F, 0x00}, false},
      {"extended form, width 0", {0x60, 0x01}, false},
      {"extended form, width 6", {0x60, 0xC0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A size placeholder, then class 1; the segment under test follows, then class 2 with symbol
    // B.
    Bytes wire = {0x00, 0x20, 0x01};
    wire.insert(wire.end(), c.segment.begin(), c.segment.end());
    wire.insert(wire.end(), {0x20, 0x02, 0x91, 0x01, 'B', 0x00});
    // Every segment here has an even length, so (size - 1) / 2 is the exact word count.
    wire[0] = static_cast<uint8_t>((wire.size() - 1) / 2);
    // Cleared per row so the width error is counted for this row alone.
    clear_log();
    QxIOI* head = as_CreateIOI(nullptr);
    const uint16_t used = decode(head, wire, kIoiByteSizeForm);
    if (c.accepted) {
      ASSERT_EQ(used, wire.size());
      const Bytes first = encode(head, kIoiByteSizeForm);
      QxIOI* back = as_CreateIOI(nullptr);
      // A second decode of the first encoding must give back the same bytes when encoded again.
      ASSERT_EQ(decode(back, first, kIoiByteSizeForm), first.size());
      EXPECT_EQ(encode(back, kIoiByteSizeForm), first);
      // B stays with class 2.
      ASSERT_NE(back->next, nullptr);
      EXPECT_EQ(back->next->classId, 2);
      char text[kIoiSymbolBufferSize] = {};
      EXPECT_EQ(as_ReadIOISymbol(back->next, text), 1);
      EXPECT_STREQ(text, "B");
      as_FreeIOI(back);
    } else {
      EXPECT_EQ(used, 0);
      // The class before the symbol is kept, nothing after it.
      EXPECT_EQ(head->kinds, IOI_CLASS);
      EXPECT_EQ(head->next, nullptr);
      EXPECT_EQ(head->seqCount, 1);
      EXPECT_EQ(commlog::count("IOI ERROR: Symbol of character width"), 1);
    }
    as_FreeIOI(head);
  }
  EXPECT_EQ(zc::alloc_counters().amount, 0u);
}

TEST_F(IoiPaths, MoreThan255SegmentsAreRefused) {
  Bytes in = {0x00, 0x01};  // word size 256
  for (int i = 0; i < 256; ++i) {
    // 0x24 and one byte form an 8-bit instance of 2 bytes, so 256 of them fill 512 bytes, 256
    // words.
    in.push_back(0x24);
    in.push_back(static_cast<uint8_t>(i));
  }
  QxIOI* head = as_CreateIOI(nullptr);
  EXPECT_EQ(decode(head, in, 0), 0);
  // Decoding stops at the 255th segment: the path is refused, but those 255 stay counted.
  EXPECT_EQ(head->seqCount, 255);
  as_FreeIOI(head);

  // 0xFF 0x00 is 255 words, and the bytes are cut to 255 segments, so the whole 2 + 510 bytes are
  // taken.
  in[0] = 0xFF;
  in[1] = 0x00;
  in.resize(2 + 2 * 255);
  head = as_CreateIOI(nullptr);
  EXPECT_EQ(decode(head, in, 0), in.size());
  as_FreeIOI(head);
}

TEST_F(IoiPaths, EveryPrefixDecodesWithinItsBytes) {
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  // One chain holding every kind, so each segment form is cut somewhere among the prefixes.
  QxIOI* head = as_CreateIOIWithElectronicKey(1, 2, 3, 4, 5);
  as_SetIOIValue(head, 0x6B, IOI_CLASS);
  as_SetIOIValueLong(head, 70000, IOI_ELEMENT);
  // A five-byte link gives the odd-length port form with its pad byte.
  as_SetIOIPort(head, 20, six, 5);
  as_SetIOISymbol(head, "Recipe");
  as_SetIOIConnectionID(head, 1, 2, 3, 4);
  const uint8_t data[] = {0x01, 0xAA, 0xBB};
  as_SetIOIData(head, data);
  for (uint16_t flags : {kIoiByteSizeForm, uint16_t(0)}) {
    const Bytes full = encode(head, flags);
    for (size_t n = 0; n <= full.size(); ++n) {
      QxIOI* h = as_CreateIOI(nullptr);
      // Every proper prefix, the empty one included, must be refused with 0; only the full
      // encoding is consumed.
      EXPECT_EQ(decode(h, Bytes(full.begin(), full.begin() + n), flags), n == full.size() ? full.size() : 0u)
          << "prefix of " << n;
      as_FreeIOI(h);
    }
  }
  as_FreeIOI(head);
}

// A random chain of every kind, built through the setters.
QxIOI* random_chain(std::mt19937& rng, bool sequential) {
  // Verbose is set just for the create call: the flag is fixed on the head and later levels take
  // it from there.
  as_SetVerbose(nullptr, sequential ? "2000" : "0");
  QxIOI* head = as_CreateIOI(nullptr);
  as_SetVerbose(nullptr, "0");
  auto pick = [&](uint32_t hi) { return std::uniform_int_distribution<uint32_t>(0, hi)(rng); };
  // Values at both ends of each width: 0xFF and 0x100, 0xFFFF and 0x10000 straddle the form
  // boundaries.
  const uint32_t values[] = {0, 1, 0xFF, 0x100, 0xFFFF, 0x10000, 0xFFFFFFFF};
  int segments = 1 + static_cast<int>(pick(9));
  for (int s = 0; s < segments; ++s) {
    // Half the time one of these values, otherwise any 32-bit value; 16-bit kinds keep only the
    // low half after the cast.
    uint32_t v = pick(1) ? values[pick(6)] : pick(0xFFFFFFFF);
    switch (pick(9)) {
      case 0: as_SetIOIValue(head, static_cast<uint16_t>(v), IOI_CLASS); break;
      case 1: as_SetIOIValue(head, static_cast<uint16_t>(v), IOI_INSTANCE); break;
      case 2: as_SetIOIValueLong(head, v, IOI_ELEMENT); break;
      case 3: as_SetIOIValue(head, static_cast<uint16_t>(v), IOI_CONNPOINT); break;
      case 4: as_SetIOIValue(head, static_cast<uint16_t>(v), IOI_ATTRIBUTE); break;
      case 5:
        as_SetIOIElectronicKey(head, static_cast<uint16_t>(v), static_cast<uint16_t>(pick(0xFFFF)),
                               static_cast<uint16_t>(pick(0xFFFF)), static_cast<uint8_t>(pick(255)),
                               static_cast<uint8_t>(pick(255)));
        break;
      case 6: {
        // 1 to 41 letters from A to Z.
        std::string text(1 + pick(40), 'a');
        for (char& ch : text) ch = static_cast<char>('A' + pick(25));
        as_SetIOISymbol(head, text.c_str());
        break;
      }
      case 7: {
        uint8_t link[kIoiLinkSize];
        for (uint8_t& b : link) b = static_cast<uint8_t>(pick(255));
        // Link sizes from 1 to kIoiLinkSize, all lengths the setter accepts.
        as_SetIOIPort(head, static_cast<uint8_t>(pick(255)), link, static_cast<uint8_t>(1 + pick(kIoiLinkSize - 1)));
        break;
      }
      case 8:
        as_SetIOIConnectionID(head, static_cast<uint16_t>(pick(255)), static_cast<uint16_t>(pick(255)),
                              static_cast<uint16_t>(pick(0xFFFF)), static_cast<uint16_t>(pick(0xFFFF)));
        break;
      default: {
        uint8_t data[1 + 2 * 30];
        // Word counts 0 to 30; the array's 61 bytes hold the largest, 1 + 2*30.
        data[0] = static_cast<uint8_t>(pick(30));
        for (size_t i = 1; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(pick(255));
        as_SetIOIData(head, data);
        break;
      }
    }
  }
  return head;
}

TEST_F(IoiPaths, RandomChainsSurviveEncodeDecodeEncode) {
  // A fixed seed, so every run builds the same 400 chains.
  std::mt19937 rng(19);
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    // Bit 0 of the round picks the mode and bit 1 the size form, so each of the four pairs comes
    // up 100 times.
    const bool sequential = round & 1;
    const uint16_t flags = (round & 2) ? kIoiByteSizeForm : 0;
    QxIOI* head = random_chain(rng, sequential);
    const Bytes first = encode(head, flags);
    if (first.empty()) {  // too long for a size byte
      ++refused;
      as_FreeIOI(head);
      continue;
    }
    QxIOI* back = as_CreateIOI(nullptr);
    // The empty head takes the source's mode, so the decoder places segments as the source chain
    // did.
    back->sequential = head->sequential;
    ASSERT_EQ(decode(back, first, flags), first.size()) << "round " << round;
    EXPECT_EQ(encode(back, flags), first) << "round " << round;
    // The same level count shows the decoded segments were placed into levels as in the source.
    EXPECT_EQ(as_NumberofIOIs(back, nullptr), as_NumberofIOIs(head, nullptr));
    as_FreeIOI(head);
    as_FreeIOI(back);
  }
  EXPECT_EQ(checkpoints(), refused);  // each refusal is a checkpoint, nothing else is
  // Most chains must fit, so the round trip is exercised in earnest.
  EXPECT_LT(refused, 100);
  EXPECT_EQ(zc::alloc_counters().amount, 0u);
}

TEST_F(IoiPaths, PathsTooLongForTheSizeByteAreRefused) {
  QxIOI* head = nullptr;
  // Each 200-character symbol encodes as 0x91, a length byte and 200 bytes, 202 in all; three make
  // 606 bytes, 303 words, above the 255 a size byte holds.
  std::string text(200, 'x');
  for (int i = 0; i < 3; ++i) {
    QxIOI* l = as_SetIOISymbol(head, text.c_str());
    if (!head) head = l;
  }
  uint8_t out[1024];
  std::memset(out, 0xCC, sizeof out);
  EXPECT_EQ(as_EncodeIOI(out, head, kIoiByteSizeForm), 0);
  EXPECT_EQ(out[0], 0xCC);  // nothing written
  // The word form takes it: 2 size bytes + 606.
  EXPECT_EQ(as_EncodeIOI(out, head, 0), 2 + 3 * 202);
  as_FreeIOI(head);
}

struct AuditCase {
  const char* text;
  uint16_t code;
};

TEST_F(IoiPaths, TagAuditCodes) {
  // 127 characters is the longest member accepted and one more gives TAG_MEMBER_TOO_LARGE; 30
  // members are accepted and a 31st gives TAG_TOO_MANY_MEMBERS.
  const std::string large(127, 'm');
  std::string many;
  for (int i = 0; i < 30; ++i) many += (i ? "." : "") + std::string("m");
  const std::string large_tag = large + ".B";
  const std::string too_large = large + "m";
  const std::string too_many = many + ".x";
  const AuditCase cases[] = {
      {"Recipe[3].Temp", TAG_ACCEPTED},
      {"Program:Main.Tag", TAG_ACCEPTED},
      {"A[1,2,3].B", TAG_ACCEPTED},
      {"_x[0]", TAG_ACCEPTED},
      {"A.B[1,2,3]", TAG_ARRAY_DIMENSIONS},
      {"A.B[1,2]", TAG_ACCEPTED},
      {"A[1,2,3,4]", TAG_TOO_MANY_COMMAS},
      {"A[1", TAG_EXPECT_DIGIT},
      {"A]", TAG_MISSING_LEFT_BRACKET},
      {"A..B", TAG_EXPECT_ALPHA},
      {"A.1", TAG_EXPECT_ALPHA},
      {"A.", TAG_MISSING_FIELD},
      {"A[x]", TAG_EXPECT_DIGIT},
      {"A[1]B", TAG_EXPECT_PERIOD},
      {"A[1][2]", TAG_EXPECT_PERIOD},
      {"A[1,]", TAG_EXPECT_DIGIT},
      {"A,1", TAG_EXPECT_DIGIT},
      {"A[", TAG_EXPECT_DIGIT},
      {"A[1[2]]", TAG_TOO_MANY_LEFT_BRACKETS},
      {large_tag.c_str(), TAG_ACCEPTED},
      {too_large.c_str(), TAG_MEMBER_TOO_LARGE},
      {many.c_str(), TAG_ACCEPTED},
      {too_many.c_str(), TAG_TOO_MANY_MEMBERS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_AuditTagString(c.text), c.code) << c.text;
    QxIOI* head = as_ParseIOITagString(c.text);
    // A chain comes back exactly when the audit accepts the text.
    EXPECT_EQ(head != nullptr, c.code == TAG_ACCEPTED) << c.text;
    as_FreeIOI(head);
  }
  EXPECT_STREQ(as_GetTagAuditText(TAG_TOO_MANY_COMMAS), "Too Many Commas");
}

TEST_F(IoiPaths, TagTextsParseIntoChainsAndFormatBack) {
  QxIOI* head = as_ParseIOITagString("Recipe[3].Temp");
  ASSERT_NE(head, nullptr);
  uint16_t index = 0;
  // Sequence 1 is the symbol Recipe and 2 its element in the same level; 3, the symbol Temp, lies
  // in another level.
  QxIOI* l = as_GethIOIseqIndex(head, 1, &index);
  EXPECT_EQ(index, IOI_INDEX_SYMBOL);
  EXPECT_EQ(as_GethIOIseqIndex(head, 2, &index), l);
  EXPECT_EQ(index, IOI_INDEX_ELEMENT);
  EXPECT_EQ(l->element, 3u);
  EXPECT_NE(as_GethIOIseqIndex(head, 3, &index), l);
  EXPECT_EQ(index, IOI_INDEX_SYMBOL);
  char text[64];
  // 14 is the count of characters written, the terminator not counted.
  EXPECT_EQ(as_hIOI_Format(text, sizeof text, head), 14);
  EXPECT_STREQ(text, "Recipe[3].Temp");
  as_FreeIOI(head);

  // Level by level the element of the second symbol lands in the first level,
  // so the text does not come back: the parse says so and keeps the chain.
  head = as_ParseIOITagString("A.B[1]");
  ASSERT_NE(head, nullptr);
  // The log line gives the input and the text the chain formats back to, separated by a slash.
  EXPECT_EQ(commlog::count("\r\nFAILURE - Tag Audit: A.B[1]/A[1].B"), 1);
  as_FreeIOI(head);
  as_SetVerbose(nullptr, "2000");
  head = as_ParseIOITagString("A.B[1]");
  as_SetVerbose(nullptr, "0");
  // Still one: the sequential parse kept the order and logged nothing more.
  EXPECT_EQ(commlog::count("FAILURE"), 1);
  EXPECT_EQ(as_hIOI_Format(text, sizeof text, head), 6);
  EXPECT_STREQ(text, "A.B[1]");
  as_FreeIOI(head);

  head = as_ParseIOITagString("A[1,2]");
  // With no buffer the call only measures: 6 characters for A[1,2].
  EXPECT_EQ(as_hIOI_Format(nullptr, 0, head), 6);
  as_FreeIOI(head);
}

TEST_F(IoiPaths, FormattersCutToTheBufferAndTheWorkArea) {
  QxIOI* head = as_ParseIOITagString("Recipe[3].Temp");
  char small[4] = "xxx";
  // Three characters and the terminator fill the four bytes, and an error line is logged.
  EXPECT_EQ(as_hIOI_Format(small, sizeof small, head), 3);
  EXPECT_STREQ(small, "Rec");
  EXPECT_EQ(commlog::count("\r\nERROR: as_hIOI_Format_StructuralMB() output buffer too small!"), 1);
  // Without a buffer the full length, 14, is returned.
  EXPECT_EQ(as_hIOI_Format(nullptr, 0, head), 14);
  as_FreeIOI(head);

  // Five symbols of 250 characters: the fifth would reach 1024 characters.
  head = nullptr;
  const std::string part(250, 'p');
  for (int i = 0; i < 5; ++i) {
    QxIOI* l = as_SetIOISymbol(head, part.c_str());
    if (!head) head = l;
  }
  std::string out(2048, '\0');
  // The caller's 2048 bytes are enough; the limit reached is the formatter's own work area.
  uint16_t n = as_hIOI_Format(out.data(), static_cast<uint32_t>(out.size()), head);
  EXPECT_EQ(n, 4 * 250 + 4);  // the period before the fifth still fits
  EXPECT_EQ(commlog::count("\r\nERROR: as_hIOI_Format_StructuralMB() local buffer too small!"), 1);
  as_FreeIOI(head);

  // Kinds without a tag form.
  head = as_CreateIOIWithValue(0x6B, IOI_CLASS);
  as_SetIOIValue(head, 1, IOI_INSTANCE);
  as_SetIOISymbol(head, "T");
  char text[128];
  as_hIOI_Format(text, sizeof text, head);
  // Structural formatting writes class and instance as bracketed names and the symbol as its text.
  EXPECT_STREQ(text, "<Class><Instance>T");
  // Setting the flag on the head switches the same chain to the sequential formatter, which writes
  // a not-supported text for each such kind instead.
  head->sequential = kIoiSequentialFlag;
  as_hIOI_Format(text, sizeof text, head);
  EXPECT_STREQ(text, "Class not Supported!Instance not Supported!T");
  as_FreeIOI(head);
}

// A request for class 0x6B instance 7, attribute 3.
const Bytes kInner = {0x0E, 0x03, 0x20, 0x6B, 0x24, 0x07, 0x30, 0x03};

Bytes unconnected_send(const Bytes& inner) {
  // 0x52 with a two-word path to class 6 instance 1, two further bytes, then the embedded
  // request's length as a little-endian word and the request.
  Bytes b = {0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E, static_cast<uint8_t>(inner.size()), 0x00};
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

TEST_F(IoiPaths, TargetsOfRequestsFollowUnconnectedSend) {
  uint16_t c = 1, i = 1, a = 1;
  Bytes inner = kInner;
  // A bare request returns 0 with its own target.
  EXPECT_EQ(as_GetTargetFromASA(inner.data(), static_cast<uint16_t>(inner.size()), &c, &i, &a), 0);
  EXPECT_EQ(c, 0x6B);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(a, 3);
  Bytes outer = unconnected_send(kInner);
  // Wrapped once, the call returns 1 and reports the embedded target, not the wrapper's class 6
  // instance 1.
  EXPECT_EQ(as_GetClassInstanceFromASA(outer.data(), static_cast<uint16_t>(outer.size()), &c, &i), 1);
  EXPECT_EQ(c, 0x6B);
  EXPECT_EQ(i, 7);
  Bytes twice = unconnected_send(outer);
  // Wrapped twice, both wrappers are followed down to attribute 3.
  EXPECT_EQ(as_GetTargetFromASA(twice.data(), static_cast<uint16_t>(twice.size()), &c, &i, &a), 1);
  EXPECT_EQ(a, 3);
  // With only 2 bytes there is no path, and the class output is reset to 0 rather than left at
  // 0x6B.
  EXPECT_EQ(as_GetTargetFromASA(inner.data(), 2, &c, &i, &a), 0);
  EXPECT_EQ(c, 0);
}

// The target of a request is read from the path without keeping anything:
// a path of one level takes no block at all, a longer one (symbols, more
// levels) gives back every block it took.
TEST_F(IoiPaths, TargetsAreReadWithoutKeepingBlocks) {
  struct Case {
    const char* what;
    Bytes request;
    uint16_t cls, instance, attribute;
    bool oneLevel;
  };
  const Case cases[] = {
      {"one level", kInner, 0x6B, 7, 3, true},
      {"two levels", {0x0E, 0x05, 0x20, 0x6B, 0x24, 0x07, 0x20, 0x68, 0x24, 0x02, 0x30, 0x05}, 0x68, 2, 5, false},
      {"symbol and member", {0x4C, 0x05, 0x91, 0x04, 'T', 'e', 'm', 'p', 0x91, 0x01, 'A', 0x00}, 0, 0, 0, false},
      {"path cut short", {0x0E, 0x06, 0x20, 0x6B, 0x24, 0x07}, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zc::AllocCounters start = zc::alloc_counters();
    uint16_t cls = 1, instance = 1, attribute = 1;
    // The call returns 0 in every row; the outputs start at 1 so a reset to 0 is visible.
    EXPECT_EQ(as_GetTargetFromASA(c.request.data(), uint16_t(c.request.size()), &cls, &instance, &attribute), 0);
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(instance, c.instance);
    EXPECT_EQ(attribute, c.attribute);
    const zc::AllocCounters end = zc::alloc_counters();
    // Whatever blocks were taken are given back.
    EXPECT_EQ(end.amount, start.amount);
    if (c.oneLevel) {
      EXPECT_EQ(end.allocations, start.allocations);
    }
  }
}

TEST_F(IoiPaths, RequestPathsAreCheckedAgainstTheRequestLength) {
  // The path size says 3 words, the request holds 2: nothing is decoded and
  // nothing is read past the request.
  const Bytes cut = {0x0E, 0x03, 0x20, 0x6B, 0x24, 0x07};
  std::unique_ptr<uint8_t[]> exact(new uint8_t[cut.size()]);
  std::memcpy(exact.get(), cut.data(), cut.size());
  EXPECT_EQ(as_ParseIOIFromASA(exact.get(), static_cast<uint16_t>(cut.size())), nullptr);
  // One checkpoint for the refusal.
  EXPECT_EQ(checkpoints(), 1);

  const Bytes reply = {0x8E, 0x00, 0x00, 0x00};
  // The same service code with 0x80 added, the reply form, yields no path.
  EXPECT_EQ(as_ParseIOIFromASA(reply.data(), 4), nullptr);
  const Bytes no_path = {0x0E, 0x00};
  // A path size of 0 words yields no path.
  EXPECT_EQ(as_ParseIOIFromASA(no_path.data(), 2), nullptr);
  EXPECT_EQ(as_ParseIOIFromASA(nullptr, 9), nullptr);
  // A null buffer is logged with the pointer and the length.
  EXPECT_EQ(commlog::count("\r\nERROR: as_ParseIOIFromASA() - ibuf = 0x00000000  length = 9\r\n"), 1);

  // A zero after the size byte: a 16-bit size.
  const Bytes wide = {0x0E, 0x02, 0x00, 0x20, 0x6B, 0x24, 0x07};
  // 0x02 0x00 is a two-word path: class 0x6B and instance 7.
  QxIOI* head = as_ParseIOIFromASA(wide.data(), static_cast<uint16_t>(wide.size()));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->classId, 0x6B);
  EXPECT_EQ(head->instance, 7);
  as_FreeIOI(head);
}

TEST_F(IoiPaths, PcccFramedRequestsSetTheLoggingContext) {
  Bytes connected = {0x0A, 0, 0, 0, 0, 0, 0, 0};
  connected.insert(connected.end(), kInner.begin(), kInner.end());
  Bytes unconnected = {0x4B, 0, 0, 0};
  unconnected.insert(unconnected.end(), kInner.begin(), kInner.end());
  // The first byte picks the header size: 8 after 0x0A, 4 after 0x4B.
  EXPECT_EQ(as_GetPCCCHeaderSize(connected.data()), 8);
  EXPECT_EQ(as_GetPCCCHeaderSize(unconnected.data()), 4);
  // 10 = 8 header bytes + the service byte + the path size byte, where the path begins.
  EXPECT_EQ(as_GetPCCCDataOffset(connected.data()), 10);
  for (const Bytes* p : {&connected, &unconnected}) {
    as_ClearLogContext();
    // The target goes into a shared log context that is read back below; clearing first keeps the
    // previous packet's values out.
    as_RecordPacketTarget(p->data(), static_cast<uint16_t>(p->size()));
    QxLogContext ctx = as_GetLogContext();
    EXPECT_EQ(ctx.classSet, 1);
    EXPECT_EQ(ctx.classId, 0x6B);
    EXPECT_EQ(ctx.instance, 7);
    EXPECT_EQ(ctx.attributeSet, 1);
    EXPECT_EQ(ctx.attribute, 3);
    // The path holds no element, so the 32-bit element stays unset.
    EXPECT_EQ(ctx.element32Set, 0);
  }
  const Bytes diagnostic = {0x06, 0, 0, 0, 0x03};
  EXPECT_EQ(as_ParseIOIFromPCCC(diagnostic.data(), 5), nullptr);
  // A 0x06 packet yields no path without a checkpoint, while the unknown 0x01 below yields none
  // with one.
  EXPECT_EQ(checkpoints(), 0);
  const Bytes unknown = {0x01, 0, 0, 0};
  EXPECT_EQ(as_ParseIOIFromPCCC(unknown.data(), 4), nullptr);
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(as_ParseIOIFromPCCC(connected.data(), 8), nullptr);  // header only
}

struct ClassCheckCase {
  const char* name;
  int levels;  // levels holding class 0x6B (1 or 2)
  uint16_t wanted;
  const char* caller;
  uint16_t expectNext;
  int result;        // -1 none, 0 the level, 1 the next level
  const char* line;  // expected in the log, or ""
};

TEST_F(IoiPaths, TargetClassChecks) {
  // The numbers in the log lines are decimal: 108 is the wanted 0x6C and 107 the held 0x6B; a
  // mismatch still returns the level.
  const ClassCheckCase cases[] = {
      {"match, tail", 1, 0x6B, "Build", 0, 0, ""},
      {"mismatch named", 1, 0x6C, "Build", 0, 0, "\r\nIOI ERROR: This Class should be 108 for Build()!"},
      {"mismatch unnamed", 1, 0x6C, nullptr, 0, 0,
       "\r\nIOI ERROR: Target Class (108) does not match current Class (107)!\r\n           Class not set in Target "
       "IOI!"},
      {"next expected", 2, 0x6B, "Build", 1, 1, ""},
      {"next not expected", 2, 0x6B, "Build", 0, -1, "\r\nIOI ERROR: NOT Expecting Next Level for Build()!"},
      {"next missing", 1, 0x6B, "Build", 1, -1, "\r\nIOI ERROR: Expecting Next Level for Build()!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    QxIOI* head = as_CreateIOIWithValue(0x6B, IOI_CLASS);
    if (c.levels == 2) as_SetIOIValue(head, 0x6B, IOI_CLASS);
    QxIOI* r = as_CheckIOITargetClass(head, c.wanted, c.caller, c.expectNext);
    // result maps to the level expected: -1 null, 0 the head, 1 its next level.
    EXPECT_EQ(r, c.result < 0 ? nullptr : c.result ? head->next : head);
    if (*c.line) {
      EXPECT_EQ(commlog::count(c.line), 1) << log();
    } else {
      // A match logs nothing at all.
      EXPECT_EQ(log(), "");
    }
    as_FreeIOI(head);
  }

  // A level without a class gets it.
  QxIOI* head = as_CreateIOIWithValue(1, IOI_INSTANCE);
  as_SetIOISymbol(head, "T");
  // Instance and symbol share the one level, so the class is added there as a third segment.
  EXPECT_EQ(as_SetTailTargetClass(head, 0x6B), head);
  EXPECT_EQ(head->classId, 0x6B);
  EXPECT_EQ(head->seqCount, 3);
  as_FreeIOI(head);

  head = as_CreateIOIWithValue(1, IOI_INSTANCE);
  as_SetIOIValue(head, 2, IOI_INSTANCE);
  // Each of the two levels without a class gets one: 0x6B the head, 0x6C the next.
  EXPECT_EQ(as_SetTargetClass2(head, 0x6B, 0x6C, "Build", 0), head);
  EXPECT_EQ(head->classId, 0x6B);
  EXPECT_EQ(head->next->classId, 0x6C);
  // With the last argument 1 the same two-level chain gives null.
  EXPECT_EQ(as_SetTargetClass2(head, 0x6B, 0x6C, "Build", 1), nullptr);
  as_FreeIOI(head);
}

}  // namespace
