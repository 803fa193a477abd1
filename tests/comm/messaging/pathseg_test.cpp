// Port segments, binary paths and path text: the wire form of each segment
// shape both ways, the parser of path text and its refusals, the room
// protocol of the text writers, and joining two paths (concatenation and the
// merge that cuts a round trip out). Decoders get heap blocks of exactly the
// bytes they may read, so a read past them is seen.
#include "comm/messaging/pathseg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zc::kPathBufferTooSmall;
using zc::kPathSegmentShort;
using zc::kPathTextInvalid;

// Copies the bytes into a heap block of exactly their size, so a decoder that reads one byte too
// far trips the address sanitizer. An empty list still gets a one-byte block, which is left
// unwritten.
std::unique_ptr<uint8_t[]> exact(const Bytes& b) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// Returns a heap segment that the caller owns. An owning list deletes the segments added to it;
// otherwise a unique_ptr takes them. The link length is stored in one byte.
QxPathSegment* segment(uint16_t port, const std::string& link) {
  auto* s = new QxPathSegment{};
  s->port = port;
  s->linkLength = static_cast<uint8_t>(link.size());
  std::memcpy(s->link, link.data(), link.size());
  return s;
}

// A binary path: the u16 count, then the bytes.
Bytes binary(const Bytes& segments) {
  // The count is little-endian. For example, four segment bytes give the prefix {0x04, 0x00}.
  Bytes b = {static_cast<uint8_t>(segments.size()), static_cast<uint8_t>(segments.size() >> 8)};
  b.insert(b.end(), segments.begin(), segments.end());
  return b;
}

// The text of a list, asked for its room first.
std::string text_of(const PathSegList& list) {
  // A first call with room for one character only finds out the size needed. If it already returns
  // S_OK, the text is empty and the probe holds just its terminator.
  char probe[1];
  uint32_t size = 1;
  HRESULT hr = QxConvertFromSegListToPath(&list, probe, &size);
  if (hr == S_OK) return std::string(probe);
  EXPECT_EQ(hr, kPathBufferTooSmall);
  // Filling with 0x7f lets a missing terminator show. The result is cut at the first NUL.
  std::string out(size, '\x7f');
  EXPECT_EQ(QxConvertFromSegListToPath(&list, out.data(), &size), S_OK);
  return std::string(out.c_str());
}

class PathSeg : public commlog::Fixture {};

struct SegmentCase {
  const char* what;
  uint16_t port;
  std::string link;
  Bytes wire;
};

TEST_F(PathSeg, SegmentsHaveTheirWireFormBothWays) {
  const std::string seven = "1.2.3.4";
  // Ports 1 to 14 sit in the low nibble of the first byte. 0x0F there means the port follows as a
  // little-endian word. For example, 18 gives 0x0F 0x12 0x00 and then the link byte. The 0x10 bit
  // marks a sized address with its length byte, padded to an even total. For example, the 7-byte
  // address gives 2 + 7 + 1 pad = 10 bytes.
  const SegmentCase cases[] = {
      {"port 1, one link byte", 1, std::string(1, '\0'), {0x01, 0x00}},
      {"port 14 stays in the first byte", 14, std::string(1, '\x07'), {0x0E, 0x07}},
      {"port 18 follows as a word", 18, std::string(1, '\x05'), {0x0F, 0x12, 0x00, 0x05}},
      {"an address of eight bytes", 2, "10.0.0.1", {0x12, 0x08, '1', '0', '.', '0', '.', '0', '.', '1'}},
      {"an odd address is padded", 2, seven, {0x12, 0x07, '1', '.', '2', '.', '3', '.', '4', 0x00}},
      {"a wide port with a long address", 300, "ab", {0x1F, 0x02, 0x2C, 0x01, 'a', 'b'}},
      {"an empty segment uses the size form", 3, "", {0x13, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<QxPathSegment> s(segment(c.port, c.link));
    uint8_t out[300];
    uint32_t size = sizeof out;
    ASSERT_EQ(QxHexPathSegment(s.get(), out, &size), S_OK);
    EXPECT_EQ(Bytes(out, out + size), c.wire);

    // One byte short of room: the size needed and nothing written.
    std::memset(out, 0xAA, sizeof out);
    size = static_cast<uint32_t>(c.wire.size() - 1);
    // Two-byte forms are skipped here, because a room of one byte is refused as an invalid
    // argument rather than as too small.
    if (size >= 2) {
      EXPECT_EQ(QxHexPathSegment(s.get(), out, &size), kPathBufferTooSmall);
      EXPECT_EQ(size, c.wire.size());
      EXPECT_EQ(out[0], 0xAA);
    }

    auto block = exact(c.wire);
    QxPathSegment back{};
    size = static_cast<uint32_t>(c.wire.size());
    // On return, size holds the bytes consumed, counting the pad byte.
    ASSERT_EQ(QxPathSegmentFromHex(&back, block.get(), &size), S_OK);
    EXPECT_EQ(size, c.wire.size());
    EXPECT_EQ(uint16_t(back.port), c.port);
    EXPECT_EQ(back.linkLength, c.link.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.link), back.linkLength), c.link);
  }
}

TEST_F(PathSeg, SegmentReaderRefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    Bytes bytes;
    HRESULT result;
    uint32_t size;  // on return
  };
  // For short input, size comes back as the bytes the segment would need. For example, 0x12 0x08
  // needs 2 + 8 = 10, and a port word needs 1 + 2 + 1 = 4.
  const Case cases[] = {
      {"not a port segment", {0x20, 0x01}, S_FALSE, 2},
      {"one byte only", {0x01}, kPathSegmentShort, 2},
      {"the address runs past the bytes", {0x12, 0x08, '1', '0'}, kPathSegmentShort, 10},
      {"the port word runs past the bytes", {0x0F, 0x12}, kPathSegmentShort, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = exact(c.bytes);
    QxPathSegment out{};
    uint32_t size = static_cast<uint32_t>(c.bytes.size());
    EXPECT_EQ(QxPathSegmentFromHex(&out, block.get(), &size), c.result);
    EXPECT_EQ(size, c.size);
  }
  uint8_t room[1] = {};
  uint32_t size = 1;
  std::unique_ptr<QxPathSegment> s(segment(1, std::string(1, '\0')));
  EXPECT_EQ(QxHexPathSegment(s.get(), room, &size), E_INVALIDARG);
}

TEST_F(PathSeg, PathTextParsesIntoABinaryPath) {
  struct Case {
    const char* text;
    HRESULT result;
    Bytes bytes;
  };
  // Each byte is two hex digits in either case, with a single blank between groups. One trailing
  // blank is accepted. A leading blank, a doubled blank, a lone digit or any other separator is
  // refused.
  const Case cases[] = {
      {"01 00 02 05", S_OK, {0x01, 0x00, 0x02, 0x05}},
      {"01 00 ", S_OK, {0x01, 0x00}},  // one trailing blank
      {"ff 0A", S_OK, {0xFF, 0x0A}},
      {"12", S_OK, {0x12}},
      {"0100", kPathTextInvalid, {}},
      {"01 0", kPathTextInvalid, {}},  // the last group has one digit
      {"01 00 1", kPathTextInvalid, {}},
      {"01 00  ", kPathTextInvalid, {}},
      {"0", kPathTextInvalid, {}},
      {"", kPathTextInvalid, {}},
      {"0g 00", kPathTextInvalid, {}},
      {" 01", kPathTextInvalid, {}},
      {"01,00", kPathTextInvalid, {}},
      {"-1 00", kPathTextInvalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The pointer is preset to a non-null value, so that a failed parse is seen to reset it to
    // nullptr.
    BYTE* path = reinterpret_cast<BYTE*>(1);
    ASSERT_EQ(QxConvertToHexPath(c.text, &path), c.result);
    if (c.result != S_OK) {
      EXPECT_EQ(path, nullptr);
      continue;
    }
    ASSERT_NE(path, nullptr);
    // The path returned is binary: a little-endian u16 count, then that many bytes.
    const uint16_t count = static_cast<uint16_t>(path[0] | path[1] << 8);
    EXPECT_EQ(Bytes(path + 2, path + 2 + count), c.bytes);
    QxFreeHexPath(path);
  }
  BYTE* path = nullptr;
  EXPECT_EQ(QxConvertToHexPath(nullptr, &path), E_INVALIDARG);
}

TEST_F(PathSeg, PathTextNeedsThreeCharactersPerByte) {
  const Bytes path = binary({0x01, 0x00, 0x02, 0x05});
  char text[16];
  std::memset(text, 0x7f, sizeof text);
  // Each byte takes three characters: two digits and a blank, and the last blank's place holds the
  // terminator. Four bytes need 12, so 11 is refused and size is set to 12 with nothing written.
  uint32_t size = 11;
  EXPECT_EQ(QxConvertToAsciiPath(path.data(), text, &size), kPathBufferTooSmall);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(text[0], 0x7f);
  size = 12;  // exactly 3n: the last blank's place holds the terminator
  ASSERT_EQ(QxConvertToAsciiPathEx(path.data(), text, &size), S_OK);
  EXPECT_EQ(size, 12u);
  EXPECT_STREQ(text, "01 00 02 05");

  const Bytes empty = binary({});
  // An empty path still needs one character for its terminator.
  size = 0;
  EXPECT_EQ(QxConvertToAsciiPath(empty.data(), text, &size), kPathBufferTooSmall);
  EXPECT_EQ(size, 1u);
  size = 5;
  ASSERT_EQ(QxConvertToAsciiPath(empty.data(), text, &size), S_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_STREQ(text, "");
}

TEST_F(PathSeg, BinaryPathsParseIntoSegmentsAndBack) {
  BYTE* path = nullptr;
  // This text holds three segments: port 1 with link 0; port 2 with a 7-byte address and its pad;
  // and port 18 as a word with link 5.
  ASSERT_EQ(QxConvertToHexPath("01 00 12 07 31 2e 32 2e 33 2e 34 00 0f 12 00 05", &path), S_OK);
  PathSegListWithDelete list;
  ASSERT_EQ(QxParsePathForSegments(path, &list), S_OK);
  QxFreeHexPath(path);
  ASSERT_EQ(list.GetCount(), 3u);
  EXPECT_EQ(uint16_t(list.GetHead()->port), 1);
  EXPECT_EQ(uint16_t(list.GetTail()->port), 18);
  EXPECT_EQ(text_of(list), "01 00 12 07 31 2e 32 2e 33 2e 34 00 0f 12 00 05");

  // A segment of another kind, or one cut by the count, ends the parse; the
  // segments read before it stay.
  struct Case {
    const char* what;
    Bytes bytes;
    HRESULT result;
    uint32_t kept;
  };
  // A logical segment stops the parse with S_FALSE. A segment cut short by the count gives
  // kPathSegmentShort. In both cases the single port segment read before it is kept.
  const Case cases[] = {
      {"a logical segment after a port", {0x01, 0x00, 0x20, 0x02}, S_FALSE, 1},
      {"the count cuts a segment", {0x01, 0x00, 0x12, 0x08, '1', '0'}, kPathSegmentShort, 1},
      {"an empty path", {}, S_OK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = binary(c.bytes);
    auto block = exact(b);
    PathSegListWithDelete parsed;
    EXPECT_EQ(QxParsePathForSegments(block.get(), &parsed), c.result);
    EXPECT_EQ(parsed.GetCount(), c.kept);
  }
}

TEST_F(PathSeg, PathsConcatenateAndMergeAtTheSeam) {
  PathSegListWithDelete a, b, empty, alsoEmpty;
  a.AddTail(segment(1, std::string(1, '\0')));
  a.AddTail(segment(2, "10.0.0.1"));
  b.AddTail(segment(3, std::string(1, '\x05')));
  b.AddTail(segment(1, std::string(1, '\x02')));

  char text[64];
  uint32_t size = sizeof text;
  // At this seam, a's tail (port 2 with an address) and b's head (port 3, link 5) become one
  // segment: port 2 with link 5. The result is 6 bytes, so 6 × 3 = 18 characters with the
  // terminator.
  ASSERT_EQ(QxMergePaths(&a, &b, text, &size), S_OK);
  EXPECT_STREQ(text, "01 00 02 05 01 02");
  EXPECT_EQ(size, 18u);

  size = sizeof text;
  ASSERT_EQ(QxConcatenatePaths(&a, &b, text, &size), S_OK);
  // Concatenation keeps every segment: 4 + 4 bytes from a's segments, the second an 8-byte
  // address, then b's 2 + 2.
  EXPECT_STREQ(text, "01 00 12 08 31 30 2e 30 2e 30 2e 31 03 05 01 02");
  // The lists keep their segments (the merge works on a copy of the seam).
  EXPECT_EQ(uint16_t(a.GetTail()->port), 2);
  EXPECT_EQ(uint16_t(b.GetHead()->port), 3);

  size = sizeof text;
  ASSERT_EQ(QxMergePaths(&empty, &b, text, &size), S_OK);
  EXPECT_STREQ(text, "03 05 01 02");
  size = sizeof text;
  ASSERT_EQ(QxMergePaths(&a, &empty, text, &size), S_OK);
  EXPECT_STREQ(text, "01 00 12 08 31 30 2e 30 2e 30 2e 31");
  size = sizeof text;
  // Two empty lists merge to the empty text, which needs one character.
  ASSERT_EQ(QxMergePaths(&empty, &alsoEmpty, text, &size), S_OK);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(size, 1u);

  // An empty list has no seam: refused, never thrown.
  size = sizeof text;
  // QxCreateNewPath needs a segment on each side of the seam.
  EXPECT_EQ(QxCreateNewPath(&empty, &b, text, &size), E_INVALIDARG);
  EXPECT_EQ(QxCreateNewPath(&a, &empty, text, &size), E_INVALIDARG);

  // Too little room: the size needed, nothing copied.
  std::memset(text, 0x7f, sizeof text);
  // One character short of the 18 needed.
  size = 17;
  EXPECT_EQ(QxMergePaths(&a, &b, text, &size), kPathBufferTooSmall);
  EXPECT_EQ(size, 18u);
  EXPECT_EQ(text[0], 0x7f);

  size = 0;
  // A zero size and a null list are both argument errors, not size reports.
  EXPECT_EQ(QxConcatenatePaths(&a, &b, text, &size), E_INVALIDARG);
  size = sizeof text;
  EXPECT_EQ(QxConcatenatePaths(nullptr, &b, text, &size), E_INVALIDARG);
}

TEST_F(PathSeg, APathLongerThanTheWorkBufferIsRefused) {
  PathSegListWithDelete list;
  // Each segment is 2 + 250 = 252 bytes, 1260 in all. As text that is 3780 characters, which would
  // fit the caller's 4096, so the refusal comes from the writer's own work buffer. The size is
  // left as given.
  for (int i = 0; i < 5; ++i) list.AddTail(segment(2, std::string(250, 'x')));
  char text[4096];
  uint32_t size = sizeof text;
  EXPECT_EQ(QxConvertFromSegListToPath(&list, text, &size), E_INVALIDARG);
  EXPECT_EQ(size, sizeof text);
}

TEST_F(PathSeg, OwningListDeletesItsSegments) {
  // Under the leak checker: the owning list frees what the parser allocated,
  // and a plain list hands its segments back without freeing them.
  BYTE* path = nullptr;
  ASSERT_EQ(QxConvertToHexPath("01 00 01 02", &path), S_OK);
  PathSegList plain;
  ASSERT_EQ(QxParsePathForSegments(path, &plain), S_OK);
  QxFreeHexPath(path);
  ASSERT_EQ(plain.GetCount(), 2u);
  // The plain list hands the segments back, and the unique_ptrs free them. Once the list is empty,
  // RemoveHead gives nullptr.
  std::unique_ptr<QxPathSegment> first(plain.RemoveHead());
  std::unique_ptr<QxPathSegment> last(plain.RemoveTail());
  EXPECT_EQ(first->link[0], 0);
  EXPECT_EQ(last->link[0], 2);
  EXPECT_EQ(plain.RemoveHead(), nullptr);
}

}  // namespace
