// Request paths for callers outside the library: wire bytes of each segment
// kind both ways, the take semantics of the getters, the size-query
// convention of the encoders, the refusals that keep a path unchanged, the
// factories and the tag and port-segment EPATH functions. Decoders get heap
// blocks of exactly the bytes they may read, so a read past them is seen.
#include "comm/messaging/objectid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/claparams.h"
#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zc::kIoiBadArgument;
using zc::kIoiBufferTooSmall;
using zc::kIoiNoLevel;
using zc::kIoiSegmentAbsent;

// Lets Path own any object from QxCreateIOI, the decoders, the tag parser or a direct new, and
// release it with delete.
struct Deleter {
  void operator()(QxASAInternalObjectID* p) const { delete p; }
};
using Path = std::unique_ptr<QxASAInternalObjectID, Deleter>;

// A heap block of exactly the bytes.
std::unique_ptr<uint8_t[]> exact(const Bytes& b) {
  // Allocates at least one byte so an empty input still gives a real pointer, while the decoder is
  // told a size of 0 and may read none of it; the copy is skipped because an empty vector's data()
  // may be null.
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// SetUp and TearDown both select the sequential chain mode, so each test starts in it and the next
// test still starts in it after the round-trip test switches to the structural mode.
class ObjectId : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    as_SetVerbose(nullptr, "2000");  // sequential chains, the default
  }
  void TearDown() override {
    as_SetVerbose(nullptr, "2000");
    commlog::Fixture::TearDown();
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  static Path make() {
    QxASAInternalObjectID* raw = nullptr;
    EXPECT_EQ(QxCreateIOI(&raw), S_OK);
    return Path(raw);
  }

  // The wire form in a buffer of exactly the announced length.
  static Bytes encode(const QxASAInternalObjectID& p, uint16_t mode) {
    // First asks for the size with a null buffer and no room, which must fail with the needed
    // length; for class 0x6A and instance 5 in mode 1 that is 5.
    uint16_t length = 0;
    EXPECT_EQ(p.EncodeIOI(nullptr, mode, &length), kIoiBufferTooSmall);
    Bytes out(length);
    uint16_t room = length;
    // Second call with exactly the announced room must succeed and leave the room equal to the
    // length written, so the helper checks both halves of the size-query convention.
    EXPECT_EQ(p.EncodeIOI(out.data(), mode, &room), S_OK);
    EXPECT_EQ(room, length);
    return out;
  }

  static HRESULT decode(const Bytes& b, uint16_t mode, Path* out) {
    auto block = exact(b);
    // Starts from a non-null value that is never dereferenced, so the check below proves a failing
    // decoder writes nullptr rather than leaving the pointer alone.
    QxASAInternalObjectID* raw = reinterpret_cast<QxASAInternalObjectID*>(0x1);
    HRESULT hr = QxDecodeIOI(&raw, block.get(), uint32_t(b.size()), mode);
    if (hr != S_OK) {
      EXPECT_EQ(raw, nullptr);
    }
    // Takes ownership in every case; after a failure raw is null, so out is left empty.
    out->reset(raw);
    return hr;
  }
};

using Build = std::function<void(QxASAInternalObjectID&)>;

// build applies setters to a new path; the expected bytes are chosen by the chain mode current
// when the case runs.
struct WireCase {
  const char* name;
  Build build;
  Bytes sequential;  // mode 1 (one size byte), chain in set order
  Bytes structural;  // mode 1, chain level by level (empty: the same bytes)
};

// A function-local static, built once and shared by reference across both chain-mode passes.
const std::vector<WireCase>& wire_cases() {
  static const std::vector<WireCase> cases = {
      {"class and instance",
       [](QxASAInternalObjectID& p) {
         // Two two-byte segments give a leading 0x02 because the size counts 16-bit words: 4 bytes
         // / 2.
         p.SetClass(0x6A);
         p.SetInstance(5);
       },
       {0x02, 0x20, 0x6A, 0x24, 0x05},
       {}},
      {"16-bit instance",
       [](QxASAInternalObjectID& p) {
         // A value above 8 bits takes the 16-bit form: type byte, a zero byte, then 0x34 0x12 low
         // byte first; 6 bytes make a size of 3.
         p.SetClass(0x6A);
         p.SetInstance(0x1234);
       },
       {0x03, 0x20, 0x6A, 0x25, 0x00, 0x34, 0x12},
       {}},
      {"port 1, link address 0", [](QxASAInternalObjectID& p) { p.SetPort(1, {0}); }, {0x01, 0x01, 0x00}, {}},
      {"a second class opens a second level",
       [](QxASAInternalObjectID& p) {
         // The second SetClass starts a second level; each level already reads class then
         // instance, so both chain modes give the same bytes.
         p.SetClass(0x6B);
         p.SetInstance(1);
         p.SetClass(0x6A);
         p.SetInstance(2);
       },
       {0x04, 0x20, 0x6B, 0x24, 0x01, 0x20, 0x6A, 0x24, 0x02},
       {}},
      {"instance set before class",
       [](QxASAInternalObjectID& p) {
         // Sequential mode keeps the order the setters ran in, while structural mode writes the
         // class ahead of the instance within the level.
         p.SetInstance(5);
         p.SetClass(0x6A);
       },
       {0x02, 0x24, 0x05, 0x20, 0x6A},
       {0x02, 0x20, 0x6A, 0x24, 0x05}},
      {"elements of 8, 16 and 32 bits",
       [](QxASAInternalObjectID& p) {
         // Although passed as uint16_t, 5 fits one byte and is written in the 8-bit form, so the
         // element's form follows its value.
         p.SetElement(uint16_t(5));
         p.SetElement(uint16_t(0x1234));
         p.SetElement(uint32_t(0x12345678));
       },
       {0x06, 0x28, 0x05, 0x29, 0x00, 0x34, 0x12, 0x2A, 0x00, 0x78, 0x56, 0x34, 0x12},
       {}},
      {"attribute of 16 bits",
       [](QxASAInternalObjectID& p) { p.SetAttribute(0x0102); },
       {0x02, 0x31, 0x00, 0x02, 0x01},
       {}},
      {"symbol of odd length is padded",
       [](QxASAInternalObjectID& p) { p.SetSymbol("abc"); },
       {0x03, 0x91, 0x03, 'a', 'b', 'c', 0x00},
       {}},
      {"symbol of even length", [](QxASAInternalObjectID& p) { p.SetSymbol("ab"); }, {0x02, 0x91, 0x02, 'a', 'b'}, {}},
      {"data segment",
       [](QxASAInternalObjectID& p) {
         // The array's own bytes, count byte included, follow the type byte: 4 bytes, a size of 2.
         const uint8_t data[] = {0x01, 0xAA, 0xBB};
         p.SetData(data);
       },
       {0x02, 0x80, 0x01, 0xAA, 0xBB},
       {}},
      {"electronic key",
       [](QxASAInternalObjectID& p) { p.SetElectronicKey(0x0001, 0x000E, 0x0036, 20, 11); },
       {0x05, 0x34, 0x04, 0x01, 0x00, 0x0E, 0x00, 0x36, 0x00, 20, 11},
       {}},
      {"port 20 escapes its number",
       [](QxASAInternalObjectID& p) { p.SetPort(20, {3}); },
       {0x02, 0x0F, 0x14, 0x00, 0x03},
       {}},
      {"longer link address with its size and a pad",
       [](QxASAInternalObjectID& p) {
         // With a five-byte link the type byte differs from the one-byte-link form and is followed
         // by the length 5; the pad brings the segment to 8 bytes, a size of 4.
         p.SetPort(2, {'1', '.', '2', '.', '3'});
       },
       {0x04, 0x12, 0x05, '1', '.', '2', '.', '3', 0x00},
       {}},
      {"port, then class and instance",
       [](QxASAInternalObjectID& p) {
         // Structural mode writes the level's class and instance before the port, while sequential
         // mode keeps the port first as it was set.
         p.SetPort(1, {0});
         p.SetClass(2);
         p.SetInstance(1);
       },
       {0x03, 0x01, 0x00, 0x20, 0x02, 0x24, 0x01},
       {0x03, 0x20, 0x02, 0x24, 0x01, 0x01, 0x00}},
  };
  return cases;
}

// Each example in both chain modes and both size forms: the encoder writes
// the bytes, and the decoder reads them into a path that writes them again.
TEST_F(ObjectId, SegmentsEncodeAndDecodeTheirWireBytes) {
  // The verbose string "2000" selects sequential chains and "0" structural ones; TearDown restores
  // "2000" after this loop leaves "0" in place.
  for (bool sequential : {true, false}) {
    as_SetVerbose(nullptr, sequential ? "2000" : "0");
    for (const WireCase& c : wire_cases()) {
      SCOPED_TRACE(std::string(c.name) + (sequential ? " (sequential)" : " (structural)"));
      Path p = make();
      c.build(*p);
      // An empty structural field means the structural form is the same as the sequential one.
      const Bytes& one = sequential || c.structural.empty() ? c.sequential : c.structural;
      EXPECT_EQ(encode(*p, 1), one);
      // The 16-bit size form: the same segments after a little-endian size.
      Bytes two = {one[0], 0x00};
      // For example 0x02 0x20 0x6A … becomes 0x02 0x00 0x20 0x6A …; indexing one[0] relies on
      // every case having at least its size byte.
      two.insert(two.end(), one.begin() + 1, one.end());
      EXPECT_EQ(encode(*p, 0), two);

      // Decodes each size form and re-encodes it in the same mode, so a decode that lost a level
      // or reordered segments shows up as a byte mismatch.
      for (uint16_t mode : {uint16_t(1), uint16_t(0)}) {
        Path back;
        ASSERT_EQ(decode(mode ? one : two, mode, &back), S_OK);
        EXPECT_EQ(encode(*back, mode), mode ? one : two);
      }
    }
  }
}

// The decoded values read back through the getters.
TEST_F(ObjectId, DecodedPathGivesItsValues) {
  Path p;
  // The 16-bit instance from the wire comes back as the full 0x1234 through the 32-bit getter.
  ASSERT_EQ(decode({0x03, 0x20, 0x6A, 0x25, 0x00, 0x34, 0x12}, 1, &p), S_OK);
  uint16_t classId = 0;
  uint32_t instance = 0;
  EXPECT_EQ(p->GetClass(&classId), S_OK);
  EXPECT_EQ(classId, 0x6A);
  EXPECT_EQ(p->GetInstance(&instance), S_OK);
  EXPECT_EQ(instance, 0x1234u);

  // Mode 0 reads the size 0x04 0x00 as 4 words; the link comes back without its trailing pad byte.
  ASSERT_EQ(decode({0x04, 0x00, 0x12, 0x05, '1', '.', '2', '.', '3', 0x00}, 0, &p), S_OK);
  uint8_t port = 0;
  std::vector<uint8_t> link;
  EXPECT_EQ(p->GetPort(port, link), S_OK);
  EXPECT_EQ(port, 2);
  EXPECT_EQ(link, (Bytes{'1', '.', '2', '.', '3'}));
}

// Every successful get takes its segment, and classes come out level by level: 0x6B from the first
// level, then 0x6A from the second.
TEST_F(ObjectId, GettersTakeSegmentsLevelByLevel) {
  Path p = make();
  p->SetClass(0x6B);
  p->SetInstance(1);
  p->SetClass(0x6A);
  p->SetInstance(2);

  uint16_t classId = 0;
  EXPECT_EQ(p->GetClass(&classId), S_OK);
  EXPECT_EQ(classId, 0x6B);
  EXPECT_EQ(p->GetClass(&classId), S_OK);
  EXPECT_EQ(classId, 0x6A);
  // Preset to a value no level holds, so the check below shows an absent segment leaves the output
  // untouched.
  classId = 77;
  EXPECT_EQ(p->GetClass(&classId), kIoiSegmentAbsent);
  EXPECT_EQ(classId, 77);  // an absent segment changes nothing

  // Instances are taken separately from classes: taking both classes did not remove either
  // instance.
  uint32_t instance = 0;
  EXPECT_EQ(p->GetInstance(&instance), S_OK);
  EXPECT_EQ(instance, 1u);
  EXPECT_EQ(p->GetInstance(&instance), S_OK);
  EXPECT_EQ(instance, 2u);
  EXPECT_EQ(p->GetInstance(&instance), kIoiSegmentAbsent);

  // The 16-bit element keeps the low half of the stored 32 bits.
  p->SetElement(uint32_t(0x00120034));
  uint16_t low = 0;
  EXPECT_EQ(p->GetElement(&low), S_OK);
  EXPECT_EQ(low, 0x0034);
  uint32_t element = 0;
  // The 16-bit get already took the element, so a get of any width now finds none.
  EXPECT_EQ(p->GetElement(&element), kIoiSegmentAbsent);

  p->SetElectronicKey(1, 2, 3, 4, 5);
  uint16_t vendor = 0, code = 0;
  uint8_t minor = 0;
  // Null outputs are accepted for fields the caller skips, and the key is still taken, as the
  // all-null call below reports absence.
  EXPECT_EQ(p->GetElectronicKey(&vendor, nullptr, &code, nullptr, &minor), S_OK);
  EXPECT_EQ(vendor, 1);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(minor, 5);
  EXPECT_EQ(p->GetElectronicKey(nullptr, nullptr, nullptr, nullptr, nullptr), kIoiSegmentAbsent);

  // Both outputs are preset, but only the port is checked for being left alone.
  uint8_t port = 9;
  std::vector<uint8_t> link = {7};
  EXPECT_EQ(p->GetPort(port, link), kIoiSegmentAbsent);
  EXPECT_EQ(port, 9);

  // Null outputs are refused before anything is taken.
  p->SetAttribute(3);
  // The refusal comes before the take, which is why the next call still finds the attribute.
  EXPECT_EQ(p->GetAttribute(nullptr), kIoiBadArgument);
  uint16_t attribute = 0;
  EXPECT_EQ(p->GetAttribute(&attribute), S_OK);
  EXPECT_EQ(attribute, 3);
}

TEST_F(ObjectId, EncoderReportsTheLengthItNeeds) {
  Path p = make();
  p->SetClass(0x6A);
  p->SetInstance(5);

  uint16_t length = 0;
  // A null buffer with too little room reports the needed 5 bytes.
  EXPECT_EQ(p->EncodeIOI(nullptr, 1, &length), kIoiBufferTooSmall);
  EXPECT_EQ(length, 5);
  length = 5;
  // With room for 5 announced, a null buffer succeeds without writing anything, so callers can
  // confirm a size this way.
  EXPECT_EQ(p->EncodeIOI(nullptr, 1, &length), S_OK);
  EXPECT_EQ(length, 5);

  // One byte short: nothing is written.
  Bytes out(8, 0xEE);
  length = 4;
  // With room for only 4, the needed 5 is reported and the buffer keeps every 0xEE.
  EXPECT_EQ(p->EncodeIOI(out.data(), 1, &length), kIoiBufferTooSmall);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(out, Bytes(8, 0xEE));

  // Without a length to read the room from or report into, the call is refused.
  EXPECT_EQ(p->EncodeIOI(out.data(), 1, nullptr), kIoiBadArgument);

  // An empty path is its size alone.
  EXPECT_EQ(p->ResetIOI(), S_OK);
  EXPECT_EQ(encode(*p, 1), Bytes{0x00});
  EXPECT_EQ(encode(*p, 0), (Bytes{0x00, 0x00}));
}

// A path longer than a one-byte size can state is refused in that form and
// written in the other.
TEST_F(ObjectId, PathBeyondItsSizeFieldIsRefused) {
  Path p = make();
  // Each 200-byte symbol encodes as type, length and 200 bytes, 202 in all; three make 606 bytes,
  // 303 words, more than a one-byte size can state.
  const std::string text(200, 's');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p->SetSymbol(text.c_str()), S_OK);
  // Preset to the largest room so the refusal cannot be read as a too-small buffer.
  uint16_t length = 0xFFFF;
  EXPECT_EQ(p->EncodeIOI(nullptr, 1, &length), kIoiBadArgument);
  const Bytes two = encode(*p, 0);
  // Mode 0 writes the two-byte size plus all 606 segment bytes.
  ASSERT_EQ(two.size(), 2u + 3 * 202);
  Path back;
  ASSERT_EQ(decode(two, 0, &back), kIoiBadArgument);  // more than 255 words in a 16-bit size
}

// Refused segments leave the path as it was.
TEST_F(ObjectId, RefusedSettersLeaveThePathUnchanged) {
  // Links of 60 bytes are accepted and 61 refused; symbols of 253 bytes are accepted and 254
  // refused.
  const Bytes link60(60, 0x31);
  const Bytes link61(61, 0x31);
  const std::string symbol253(253, 'x');
  const std::string symbol254(254, 'x');
  // The first byte is a count of 16-bit words: 0x02 covers 4 bytes, so the segment needs 5; a
  // count of 4 is refused.
  const uint8_t data[] = {0x02, 1, 2, 3, 4};
  struct Case {
    const char* name;
    std::function<HRESULT(QxASAInternalObjectID&)> call;
    HRESULT expected;
  } cases[] = {
      {"instance 65536", [](auto& p) { return p.SetInstance(65536); }, kIoiBadArgument},
      {"instance 65535", [](auto& p) { return p.SetInstance(65535); }, S_OK},
      {"empty link", [](auto& p) { return p.SetPort(1, {}); }, E_INVALIDARG},
      {"link of 61 bytes", [&](auto& p) { return p.SetPort(1, link61); }, kIoiBadArgument},
      {"link of 60 bytes", [&](auto& p) { return p.SetPort(1, link60); }, S_OK},
      {"symbol of 254 bytes", [&](auto& p) { return p.SetSymbol(symbol254.c_str()); }, kIoiBadArgument},
      {"symbol of 253 bytes", [&](auto& p) { return p.SetSymbol(symbol253.c_str()); }, S_OK},
      {"null symbol", [](auto& p) { return p.SetSymbol(nullptr); }, kIoiBadArgument},
      {"null data", [](auto& p) { return p.SetData(nullptr); }, kIoiBadArgument},
      {"data shorter than its count", [&](auto& p) { return p.SetData(data, 4); }, kIoiBadArgument},
      {"data of its count", [&](auto& p) { return p.SetData(data, 5); }, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path p = make();
    // A class is set first so the bytes compared are a real path, not only a size.
    p->SetClass(0x6A);
    const Bytes before = encode(*p, 1);
    EXPECT_EQ(c.call(*p), c.expected);
    // A successful setter must change the encoding, and a refused one must leave it byte for byte.
    if (c.expected == S_OK) {
      EXPECT_NE(encode(*p, 1), before);
    } else {
      EXPECT_EQ(encode(*p, 1), before);
    }
  }
}

// A buffer too short reports the length and keeps the segment for a retry;
// nothing is written past the room given.
TEST_F(ObjectId, ShortBuffersKeepSymbolAndData) {
  Path p = make();
  p->SetSymbol("Recipe");
  const uint8_t data[] = {0x01, 0xAA, 0xBB};
  p->SetData(data);

  char text[16];
  std::memset(text, '#', sizeof text);
  uint16_t length = 5;
  // Room for 5 reports the 6 bytes of "Recipe" without counting a terminator, and writes nothing.
  EXPECT_EQ(p->GetSymbol(text, &length), kIoiBufferTooSmall);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(text[0], '#');
  length = 6;  // exactly the bytes: no room for a terminator, none written
  EXPECT_EQ(p->GetSymbol(text, &length), S_OK);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(std::string(text, 6), "Recipe");
  EXPECT_EQ(text[6], '#');
  // The successful get took the symbol, so it is now absent.
  EXPECT_EQ(p->GetSymbol(text, &length), kIoiSegmentAbsent);

  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  length = 2;
  // The data getter hands back the segment's bytes with their count byte, 3 in all; room for 2 is
  // refused.
  EXPECT_EQ(p->GetData(out, &length), kIoiBufferTooSmall);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(out[0], 0xEE);
  length = sizeof out;
  EXPECT_EQ(p->GetData(out, &length), S_OK);
  EXPECT_EQ(length, 3);
  // Only the 3 returned bytes are written; the fourth keeps its 0xEE.
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0xAA, 0xBB, 0xEE}));
  EXPECT_EQ(p->GetData(out, &length), kIoiSegmentAbsent);

  // A null length or a null buffer is refused.
  EXPECT_EQ(p->GetSymbol(text, nullptr), kIoiBadArgument);
  EXPECT_EQ(p->GetData(nullptr, &length), kIoiBadArgument);
}

TEST_F(ObjectId, TagTextParsesAndFormats) {
  QxASAInternalObjectID* raw = nullptr;
  // The dot splits the text into two symbols, and the bracket becomes an element of value 3.
  ASSERT_EQ(QxParseIOITagString(&raw, "Program:Main.Recipe[3]"), S_OK);
  Path p(raw);
  const std::string expected = "Program:Main.Recipe[3]";

  char text[32];
  std::memset(text, '#', sizeof text);
  // Unlike GetSymbol, formatting counts a terminator, so 22 bytes of room report 23.
  uint16_t length = uint16_t(expected.size());  // no room for the terminator
  EXPECT_EQ(p->FormatTagString(text, &length), kIoiBufferTooSmall);
  EXPECT_EQ(length, expected.size() + 1);
  EXPECT_EQ(text[0], '#');
  // Reuses the 23 reported by the failed call; on success the length excludes the terminator and
  // the byte after it stays '#'.
  EXPECT_EQ(p->FormatTagString(text, &length), S_OK);
  EXPECT_EQ(length, expected.size());
  EXPECT_STREQ(text, expected.c_str());
  EXPECT_EQ(text[expected.size() + 1], '#');
  EXPECT_EQ(p->FormatTagString(text, nullptr), kIoiBadArgument);

  // The tag text's path on the wire: two symbols and an element.
  EXPECT_EQ(encode(*p, 1), (Bytes{0x0C, 0x91, 0x0C, 'P',  'r', 'o', 'g', 'r', 'a', 'm', ':',  'M', 'a',
                                  'i',  'n',  0x91, 0x06, 'R', 'e', 'c', 'i', 'p', 'e', 0x28, 0x03}));

  raw = reinterpret_cast<QxASAInternalObjectID*>(0x1);
  // An empty name between two dots is refused, and the output pointer is set to nullptr.
  EXPECT_EQ(QxParseIOITagString(&raw, "Main..Recipe"), kIoiBadArgument);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(QxParseIOITagString(&raw, nullptr), kIoiBadArgument);
  EXPECT_EQ(QxParseIOITagString(nullptr, "Main"), kIoiBadArgument);
}

TEST_F(ObjectId, DecoderRefusesBadPaths) {
  // A whole port segment whose link address is one byte longer than a level holds.
  Bytes link61 = {0x20, 0x12, 0x3D};
  link61.insert(link61.end(), 61, 0x31);
  link61.push_back(0x00);
  struct Case {
    const char* name;
    Bytes bytes;
    uint16_t mode;
  } cases[] = {
      {"size of 0 words", {0x00, 0x20, 0x6A}, 1},
      {"one-byte size followed by 0", {0x01, 0x00, 0x00}, 1},
      {"16-bit size above 255 words", {0x01, 0x01, 0x20, 0x6A}, 0},
      {"16-bit size of 0 words", {0x00, 0x00}, 0},
      {"one byte only", {0x01}, 1},
      {"no bytes", {}, 1},
      {"size beyond the bytes", {0x02, 0x20, 0x6A}, 1},
      {"segment beyond the size", {0x01, 0x25, 0x00, 0x34, 0x12}, 1},
      {"unknown segment type", {0x01, 0xE0, 0x00}, 1},
      {"link size beyond the bytes", {0x02, 0x12, 0x08, 'a', 'b'}, 1},
      {"link of more than 60 bytes", link61, 1},
      {"symbol beyond the bytes", {0x03, 0x91, 0x09, 'a', 'b'}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path p;
    EXPECT_EQ(decode(c.bytes, c.mode, &p), kIoiBadArgument);
  }
  const uint8_t ok[] = {0x02, 0x20, 0x6A, 0x24, 0x05};
  // A null output pointer or null bytes are refused; with null bytes a non-null output is cleared.
  EXPECT_EQ(QxDecodeIOI(nullptr, ok, sizeof ok, 1), kIoiBadArgument);
  QxASAInternalObjectID* raw = reinterpret_cast<QxASAInternalObjectID*>(0x1);
  EXPECT_EQ(QxDecodeIOI(&raw, nullptr, 5, 1), kIoiBadArgument);
  EXPECT_EQ(raw, nullptr);
}

TEST_F(ObjectId, CopyIsIndependentOfItsSource) {
  Path p = make();
  p->SetClass(0x6A);
  p->SetSymbol("Tag");
  const Bytes bytes = encode(*p, 1);
  // The copy constructor takes a pointer to the source.
  Path copy(new QxASAInternalObjectID(p.get()));
  EXPECT_EQ(encode(*copy, 1), bytes);
  char text[8];
  uint16_t length = sizeof text;
  // The symbol is taken from the copy only, so it encodes as the class alone, and that encoding
  // runs after the source has been destroyed.
  EXPECT_EQ(copy->GetSymbol(text, &length), S_OK);
  p.reset();  // the copy owns its own levels and buffers
  EXPECT_EQ(encode(*copy, 1), (Bytes{0x01, 0x20, 0x6A}));
}

// An object without a level answers every member so, until ResetIOI gives it
// one; a factory whose level cannot be made gives no object.
TEST_F(ObjectId, ObjectWithoutLevel) {
  // Makes the next allocation fail, so QxCreateIOI cannot make its level; it reports kIoiNoLevel
  // and gives no object.
  zc::fail_next_allocations_for_test(1);
  QxASAInternalObjectID* raw = reinterpret_cast<QxASAInternalObjectID*>(0x1);
  EXPECT_EQ(QxCreateIOI(&raw), kIoiNoLevel);
  EXPECT_EQ(raw, nullptr);

  // Constructed from nullptr, the object has no level; every call listed below, setters, getters,
  // the size query and formatting, must report kIoiNoLevel.
  QxASAInternalObjectID empty(nullptr);
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint8_t u8 = 0;
  char text[8];
  std::vector<uint8_t> link;
  const std::function<HRESULT()> calls[] = {
      [&] { return empty.SetClass(1); },
      [&] { return empty.SetInstance(1); },
      [&] { return empty.SetElement(uint32_t(1)); },
      [&] { return empty.SetSymbol("a"); },
      [&] { return empty.SetAttribute(1); },
      [&] { return empty.SetElectronicKey(1, 2, 3, 4, 5); },
      [&] { return empty.SetPort(1, {0}); },
      [&] { return empty.EncodeIOI(nullptr, 1, &u16); },
      [&] { return empty.GetClass(&u16); },
      [&] { return empty.GetInstance(&u32); },
      [&] { return empty.GetElement(&u16); },
      [&] { return empty.GetAttribute(&u16); },
      [&] { return empty.GetSymbol(text, &u16); },
      [&] { return empty.GetElectronicKey(nullptr, nullptr, nullptr, nullptr, nullptr); },
      [&] { return empty.GetPort(u8, link); },
      [&] { return empty.FormatTagString(text, &u16); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), kIoiNoLevel);

  // ResetIOI makes a level, after which setters and the encoder work as usual.
  EXPECT_EQ(empty.ResetIOI(), S_OK);
  EXPECT_EQ(empty.SetClass(1), S_OK);
  EXPECT_EQ(encode(empty, 1), (Bytes{0x01, 0x20, 0x01}));
}

TEST_F(ObjectId, TagEpath) {
  uint8_t out[8];
  uint16_t length = sizeof out;
  // Writes a one-byte-size path of class 0x6A and the tag as an instance, choosing the 8-bit or
  // 16-bit instance form by value.
  EXPECT_EQ(QxEncodeTagEPATH(out, &length, 5), S_OK);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{0x02, 0x20, 0x6A, 0x24, 0x05}));
  length = sizeof out;
  EXPECT_EQ(QxEncodeTagEPATH(out, &length, 0x1234), S_OK);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{0x03, 0x20, 0x6A, 0x25, 0x00, 0x34, 0x12}));

  length = 4;
  // Room for 4 reports the 5 bytes needed.
  EXPECT_EQ(QxEncodeTagEPATH(out, &length, 5), kIoiBufferTooSmall);
  EXPECT_EQ(length, 5);
  length = sizeof out;
  // A zero tag and null arguments give E_INVALIDARG, whereas 65536, the first value past the
  // 16-bit instance form, gives kIoiBadArgument as SetInstance does.
  EXPECT_EQ(QxEncodeTagEPATH(out, &length, 0), E_INVALIDARG);
  EXPECT_EQ(QxEncodeTagEPATH(nullptr, &length, 5), E_INVALIDARG);
  EXPECT_EQ(QxEncodeTagEPATH(out, nullptr, 5), E_INVALIDARG);
  EXPECT_EQ(QxEncodeTagEPATH(out, &length, 65536), kIoiBadArgument);

  // tag is the value expected in the output after the call; a preset of 99 shows the output is
  // always written.
  struct Case {
    const char* name;
    Bytes bytes;
    HRESULT expected;
    uint32_t tag;
  } cases[] = {
      {"tag 7", {0x02, 0x20, 0x6A, 0x24, 0x07}, S_OK, 7},
      {"tag 0x1234", {0x03, 0x20, 0x6A, 0x25, 0x00, 0x34, 0x12}, S_OK, 0x1234},
      {"another class", {0x02, 0x20, 0x6B, 0x24, 0x07}, kIoiBadArgument, 0},
      {"no class", {0x01, 0x24, 0x07}, kIoiBadArgument, 0},
      {"no instance", {0x01, 0x20, 0x6A}, kIoiSegmentAbsent, 0},
      {"a second class", {0x03, 0x20, 0x6A, 0x24, 0x07, 0x20, 0x6B}, kIoiBadArgument, 7},
      {"cut short", {0x02, 0x20, 0x6A, 0x24}, kIoiBadArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = exact(c.bytes);
    uint32_t tag = 99;
    EXPECT_EQ(QxDecodeTagEPATH(&tag, block.get(), uint32_t(c.bytes.size())), c.expected);
    EXPECT_EQ(tag, c.tag);
  }
  const uint8_t ok[] = {0x02, 0x20, 0x6A, 0x24, 0x07};
  EXPECT_EQ(QxDecodeTagEPATH(nullptr, ok, sizeof ok), E_INVALIDARG);
  uint32_t tag = 0;
  EXPECT_EQ(QxDecodeTagEPATH(&tag, nullptr, 5), E_INVALIDARG);
}

TEST_F(ObjectId, PortSegmentEpath) {
  uint8_t out[80];
  uint16_t length = sizeof out;
  // This encoder writes the 16-bit size form: 0x01 0x00, then port 1 with link 0.
  EXPECT_EQ(QxEncodeIOIEPathFromPortSegment(out, &length, 1, {0}), S_OK);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{0x01, 0x00, 0x01, 0x00}));
  length = 0;
  // A null buffer with no room reports the 4 bytes needed.
  EXPECT_EQ(QxEncodeIOIEPathFromPortSegment(nullptr, &length, 1, {0}), kIoiBufferTooSmall);
  EXPECT_EQ(length, 4);
  length = sizeof out;
  // An empty link gives E_INVALIDARG and a 61-byte link kIoiBadArgument, the same limits as
  // SetPort.
  EXPECT_EQ(QxEncodeIOIEPathFromPortSegment(out, &length, 1, {}), E_INVALIDARG);
  EXPECT_EQ(QxEncodeIOIEPathFromPortSegment(out, &length, 1, Bytes(61, 1)), kIoiBadArgument);
  EXPECT_EQ(QxEncodeIOIEPathFromPortSegment(out, nullptr, 1, {0}), E_INVALIDARG);

  struct Case {
    const char* name;
    Bytes bytes;
    HRESULT expected;
    uint8_t port;
    Bytes link;
  } cases[] = {
      {"16-bit size", {0x01, 0x00, 0x01, 0x00}, S_OK, 1, {0}},
      {"one-byte size", {0x01, 0x01, 0x00}, S_OK, 1, {0}},
      {"escaped port and long link",
       {0x06, 0x00, 0x1F, 0x07, 0x14, 0x00, '1', '.', '2', '.', '3', '.', '4', 0x00},
       S_OK,
       20,
       {'1', '.', '2', '.', '3', '.', '4'}},
      {"no port segment", {0x02, 0x20, 0x6A, 0x24, 0x05}, kIoiSegmentAbsent, 0, {}},
      {"neither form", {0x00, 0x01}, kIoiBadArgument, 0, {}},
      {"cut short", {0x02, 0x00, 0x12, 0x05, '1'}, kIoiBadArgument, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = exact(c.bytes);
    uint8_t port = 99;
    // Preset outputs show the decoder clears them first: every case expects port 0 and an empty
    // link unless one was decoded.
    std::vector<uint8_t> link = {9, 9};
    EXPECT_EQ(QxDecodeIOIPortSegmentFromEPath(port, link, block.get(), uint32_t(c.bytes.size())), c.expected);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(link, c.link);
  }
  uint8_t port = 99;
  std::vector<uint8_t> link = {9};
  // Even a refused call on null bytes clears the port and link outputs.
  EXPECT_EQ(QxDecodeIOIPortSegmentFromEPath(port, link, nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(link.empty());
}

}  // namespace
