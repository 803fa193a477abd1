#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/oleauto.h"

namespace {

std::u16string text_of(BSTR b) { return std::u16string(b, SysStringLen(b)); }

TEST(Bstr, AllocStringKeepsLengthAndTerminator) {
  BSTR b = SysAllocString(u"Trend");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  EXPECT_EQ(text_of(b), u"Trend");
  EXPECT_EQ(b[5], u'\0');
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  SysFreeString(b);

  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], u'\0');
  SysFreeString(empty);
}

TEST(Bstr, NullHandling) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);

  BSTR zeros = SysAllocStringLen(nullptr, 4);  // zero-filled text of 4 characters
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringLen(zeros), 4u);
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(zeros[i], 0);
  SysFreeString(zeros);

  BSTR zb = SysAllocStringByteLen(nullptr, 3);
  ASSERT_NE(zb, nullptr);
  EXPECT_EQ(SysStringByteLen(zb), 3u);
  EXPECT_EQ(std::memcmp(zb, "\0\0\0\0\0", 5), 0);
  SysFreeString(zb);

  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
  EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
}

TEST(Bstr, OddByteCountsAndEmbeddedZerosAreKept) {
  const char bytes[] = {'a', '\0', 'b', '\x7f', '\xff'};
  BSTR b = SysAllocStringByteLen(bytes, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 5u);
  EXPECT_EQ(SysStringLen(b), 2u);  // whole characters only
  EXPECT_EQ(std::memcmp(b, bytes, 5), 0);
  // Zero after the last byte, and the text is terminated at a character boundary.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(b)[5], 0);
  EXPECT_EQ(b[3], u'\0');
  SysFreeString(b);

  const char16_t with_zero[] = {u'x', u'\0', u'y'};
  BSTR w = SysAllocStringLen(with_zero, 3);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(SysStringLen(w), 3u);
  EXPECT_EQ(text_of(w), std::u16string(with_zero, 3));
  SysFreeString(w);
}

TEST(Bstr, LengthsBeyondThePrefixGiveNull) {
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);  // 4 GiB bytes: no 32-bit prefix
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  BSTR b = SysAllocString(u"keep");
  EXPECT_FALSE(SysReAllocStringLen(&b, nullptr, 0x80000000u));
  EXPECT_EQ(text_of(b), u"keep");  // untouched on failure
  SysFreeString(b);
}

TEST(Bstr, ReAllocFromInsideItself) {
  BSTR b = SysAllocString(u"Hello, world");
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 7, 5));
  EXPECT_EQ(text_of(b), u"world");
  ASSERT_TRUE(SysReAllocString(&b, b + 1));
  EXPECT_EQ(text_of(b), u"orld");
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 4));  // the whole of itself
  EXPECT_EQ(text_of(b), u"orld");

  // No source: the old text is kept as far as it reaches, zeros after it.
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 6));
  EXPECT_EQ(text_of(b), std::u16string(u"orld\0\0", 6));
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 2));
  EXPECT_EQ(text_of(b), u"or");

  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  ASSERT_TRUE(SysReAllocString(&b, u"new"));  // from null
  EXPECT_EQ(text_of(b), u"new");
  SysFreeString(b);
}

// The unfilled allocation still states its length and ends in zeros after
// the text (the padding of an odd count too), so a caller that fills the
// text hands out a BSTR like any other; a count beyond the prefix is refused.
TEST(Bstr, UnfilledAllocationKeepsLengthAndTerminator) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{6}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(bytes);
    BSTR b = zq::bstr_alloc_unfilled(bytes);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = bytes; i < (bytes + 1) / 2 * 2 + 2; ++i) EXPECT_EQ(p[i], 0) << i;
    SysFreeString(b);
  }
  EXPECT_EQ(zq::bstr_alloc_unfilled(size_t{UINT32_MAX} + 1), nullptr);
}

}  // namespace
