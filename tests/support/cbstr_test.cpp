// CBstr: null versus empty, comparison and search rules, substrings, trims,
// edits, formatting, conversion and string loading.
#include "support/cbstr.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/text/locale.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"

namespace {

std::u16string text_of(const CBstr& s) { return std::u16string(s.View()); }

// A string with an embedded zero: "ab\0cd".
CBstr with_zero() {
  const char16_t t[] = u"ab\0cd";
  return CBstr::FromChars(t, 5);
}

TEST(CBstr, NullAndEmptyAreDifferentStates) {
  CBstr null1, null2, empty(u""), other(u"a");
  EXPECT_TRUE(null1.IsNull());
  EXPECT_FALSE(empty.IsNull());
  EXPECT_EQ(null1.Length(), 0);
  EXPECT_EQ(empty.Length(), 0);
  EXPECT_TRUE(!null1);
  EXPECT_TRUE(!empty);
  EXPECT_TRUE(null1 == null2);
  EXPECT_FALSE(null1 == empty);
  EXPECT_TRUE(null1 != empty);
  EXPECT_FALSE(empty == other);
  // Null sorts before anything, the empty text included.
  EXPECT_EQ(null1.Compare(empty), -1);
  EXPECT_EQ(empty.Compare(null1), 1);
  EXPECT_EQ(null1.Compare(null2), 0);
  EXPECT_EQ(CBstr(static_cast<const char16_t*>(nullptr)).IsNull(), true);
  EXPECT_EQ(CBstr(static_cast<const char*>(nullptr)).IsNull(), true);
}

TEST(CBstr, CopyKeepsLengthAndEmbeddedZeros) {
  CBstr a = with_zero();
  CBstr b(a);
  EXPECT_EQ(b.Length(), 5);
  EXPECT_EQ(text_of(b), text_of(a));
  CBstr c;
  c = a;
  EXPECT_EQ(c.Length(), 5);
  c = c;  // self-assignment keeps the text
  EXPECT_EQ(c.Length(), 5);
  BSTR raw = a.Copy();
  EXPECT_EQ(SysStringLen(raw), 5u);
  SysFreeString(raw);
  // Assigning the pointer the object holds changes nothing.
  CBstr d(u"xyz");
  d = static_cast<const char16_t*>(d.Str());
  EXPECT_EQ(text_of(d), u"xyz");
  // Assigning a pointer into the object's own text works.
  d = d.Str() + 1;
  EXPECT_EQ(text_of(d), u"yz");
  BSTR taken = d.Detach();
  EXPECT_TRUE(d.IsNull());
  SysFreeString(taken);
}

TEST(CBstr, ComparisonRules) {
  CBstr abc(u"abc"), null;
  struct Case {
    const char16_t* other;
    int ordinal;
  };
  const Case cases[] = {{u"abc", 0}, {u"abd", -1},    {u"abb", 1}, {u"ab", 1},  {u"abcd", -1},
                        {u"ABC", 1}, {u"\uFFFF", -1}, {u"", 1},    {nullptr, 1}};
  for (const Case& c : cases) EXPECT_EQ(abc.Compare(c.other), c.ordinal) << std::string(c.other ? "x" : "null");
  // Narrow texts: INT_MAX when either side is null.
  EXPECT_EQ(abc.Compare("abc"), 0);
  EXPECT_EQ(abc.Compare(static_cast<const char*>(nullptr)), INT_MAX);
  EXPECT_EQ(null.Compare("abc"), INT_MAX);
  EXPECT_EQ(abc.CompareNoCase(static_cast<const char*>(nullptr)), INT_MAX);
  EXPECT_EQ(null.CompareNoCase("abc"), INT_MAX);
  // Wide CompareNoCase: -1 / 1 / 0 for nulls.
  EXPECT_EQ(null.CompareNoCase(u"abc"), -1);
  EXPECT_EQ(abc.CompareNoCase(static_cast<const char16_t*>(nullptr)), 1);
  EXPECT_EQ(null.CompareNoCase(CBstr()), 0);
  EXPECT_EQ(abc.CompareNoCase(u"ABC"), 0);
  EXPECT_EQ(CBstr(u"\u00c4x").CompareNoCase("\xc3\xa4X"), 0);  // Latin-1 letters fold
  EXPECT_LT(abc.CompareNoCase(u"ABD"), 0);
  // An embedded zero ends the comparison.
  EXPECT_TRUE(with_zero() == u"ab");
  // A UTF-16 unit comparison: a surrogate (0xD83D) sorts below U+FFFD.
  EXPECT_EQ(CBstr(u"\U0001F600").Compare(u"\uFFFD"), -1);
}

TEST(CBstr, SearchRules) {
  CBstr s(u"abcabc"), null;
  EXPECT_EQ(s.Find(u'c'), 2);
  EXPECT_EQ(s.Find(u'c', 3), 5);
  EXPECT_EQ(s.Find(u'c', 6), -1);  // start at the length
  EXPECT_EQ(s.Find(u'c', 60), -1);
  EXPECT_EQ(s.Find('b', 2), 4);
  EXPECT_EQ(s.Find(u"bc", 2), 4);
  EXPECT_EQ(s.Find(u"bc", 6), -1);  // the empty tail
  EXPECT_EQ(s.Find(u"bc", 7), -1);
  EXPECT_EQ(s.Find("ca"), 2);
  EXPECT_EQ(s.Find(u"x"), -1);
  EXPECT_EQ(s.Find(u'a', -5), 0);  // a negative start counts as 0
  EXPECT_EQ(null.Find(u'a'), -1);
  EXPECT_EQ(null.Find(u"a"), -1);
  EXPECT_EQ(s.FindOneOf(u"xc"), 2);
  EXPECT_EQ(s.FindOneOf("yz"), -1);
  EXPECT_EQ(s.ReverseFind(u'a'), 3);
  EXPECT_EQ(s.ReverseFind('z'), -1);
  EXPECT_EQ(s.Count(u'b'), 2);
  EXPECT_EQ(s.Count('b'), 2);
  // Searches stop at an embedded zero.
  CBstr z = with_zero();
  EXPECT_EQ(z.Find(u'c'), -1);
  EXPECT_EQ(z.Find(u"cd"), -1);
  EXPECT_EQ(z.Count(u'd'), 0);
  EXPECT_EQ(text_of(s.SpanIncluding(u"ab")), u"ab");
  EXPECT_EQ(text_of(s.SpanExcluding("c")), u"ab");
  EXPECT_FALSE(s.SpanIncluding(u"x").IsNull());
  EXPECT_TRUE(null.SpanIncluding(u"a").IsNull());
}

TEST(CBstr, Substrings) {
  CBstr s(u"abcd"), null;
  struct Case {
    CBstr got;
    const char16_t* want;
  };
  const Case cases[] = {
      {s.Mid(2, 100), u"cd"},     {s.Mid(10, 1), u""}, {s.Mid(1, 2), u"bc"},
      {s.Mid(-1, 2), u"ab"},      {s.Mid(4), u""},     {s.Mid(1), u"bcd"},
      {s.Left(-3), u""},          {s.Left(2), u"ab"},  {s.Left(9), u"abcd"},
      {s.Right(10), u"abcd"},     {s.Right(1), u"d"},  {s.Right(0), u""},
      {s.Mid(2, INT_MAX), u"cd"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.IsNull());
    EXPECT_EQ(text_of(c.got), c.want);
  }
  EXPECT_TRUE(null.Mid(0, 1).IsNull());
  EXPECT_TRUE(null.Left(1).IsNull());
  EXPECT_TRUE(null.Right(1).IsNull());
}

TEST(CBstr, TrimsLeaveNullWhenEverythingGoes) {
  CBstr blanks(u"   ");
  blanks.TrimLeft(u" ");
  EXPECT_TRUE(blanks.IsNull());
  CBstr a(u"a  ");
  a.TrimRight();
  EXPECT_EQ(text_of(a), u"a");
  CBstr b(u"\t\r\n b \u3000");
  b.TrimLeft();
  b.TrimRight();
  EXPECT_EQ(text_of(b), u"b");
  CBstr c(u"xxaxx");
  c.TrimLeft('x');
  EXPECT_EQ(text_of(c), u"axx");
  c.TrimRight(u"x");
  EXPECT_EQ(text_of(c), u"a");
  CBstr empty(u"");
  empty.TrimRight();
  EXPECT_FALSE(empty.IsNull());  // nothing happens to an empty string
  CBstr d(u" d ");
  d.TrimLeft(static_cast<const char16_t*>(nullptr));  // a null set changes nothing
  EXPECT_EQ(text_of(d), u" d ");
}

TEST(CBstr, Edits) {
  CBstr s(u"abcd");
  EXPECT_EQ(s.Delete(1, 10), 1);
  EXPECT_EQ(text_of(s), u"a");
  CBstr t(u"abcd");
  EXPECT_EQ(t.Delete(5, 1), 4);
  EXPECT_EQ(t.Delete(-2, 1), 3);
  EXPECT_EQ(text_of(t), u"bcd");

  CBstr aaaa(u"aaaa");
  EXPECT_EQ(aaaa.Replace(u"aa", u"b"), 2);
  EXPECT_EQ(text_of(aaaa), u"bb");
  CBstr r(u"a.b.c");
  EXPECT_EQ(r.Replace(u'.', u'.'), 0);
  EXPECT_EQ(r.Replace('.', '/'), 2);
  EXPECT_EQ(text_of(r), u"a/b/c");
  EXPECT_EQ(r.Replace(u"/", static_cast<const char16_t*>(nullptr)), 2);  // null removes
  EXPECT_EQ(text_of(r), u"abc");
  EXPECT_EQ(r.Replace(u"b", u"xyz"), 1);
  EXPECT_EQ(text_of(r), u"axyzc");
  EXPECT_EQ(r.Replace(u"", u"q"), 0);
  CBstr null;
  EXPECT_EQ(null.Replace(u"a", u"b"), 0);
  EXPECT_TRUE(null.IsNull());
  // The part after an embedded zero is kept as it is.
  CBstr z = with_zero();
  EXPECT_EQ(z.Replace(u"b", u"BB"), 1);
  EXPECT_EQ(z.Length(), 6);
  EXPECT_EQ(z.View().substr(4), u"cd");

  CBstr ab(u"ab");
  EXPECT_EQ(ab.Insert(99, u"x"), 3);
  EXPECT_EQ(text_of(ab), u"abx");
  EXPECT_EQ(ab.Insert(-4, 'y'), 4);
  EXPECT_EQ(ab.InsertFromEnd(1, "-"), 5);
  EXPECT_EQ(text_of(ab), u"yab-x");
  EXPECT_EQ(ab.Insert(1, u""), 5);
  ab.Remove(u'a');
  EXPECT_EQ(text_of(ab), u"yb-x");
}

TEST(CBstr, ConcatenationNullRules) {
  CBstr null, empty(u"");
  EXPECT_EQ(text_of(u"abc" + null), u"abc");
  EXPECT_TRUE((null + null).IsNull());
  EXPECT_TRUE((null + u"").IsNull());
  CBstr e = u"" + null;
  EXPECT_FALSE(e.IsNull());
  EXPECT_EQ(e.Length(), 0);
  EXPECT_FALSE((static_cast<const char16_t*>(nullptr) + null).IsNull());
  EXPECT_EQ(text_of(CBstr(u"ab") + "c" + u'd' + 'e'), u"abcde");
  EXPECT_EQ(text_of("x" + CBstr(u"y")), u"xy");
  EXPECT_EQ(text_of(null + u'z'), u"z");
  CBstr s(u"ab");
  s += s;
  EXPECT_EQ(text_of(s), u"abab");
  CBstr n;
  EXPECT_EQ(n.Append(u"", 0), S_OK);
  EXPECT_FALSE(n.IsNull());                                             // appending always leaves a BSTR
  EXPECT_EQ(n.Append(static_cast<const char16_t*>(nullptr), 5), S_OK);  // counts as empty
  EXPECT_EQ(n.Length(), 0);
  // Embedded zeros travel through concatenation by length.
  EXPECT_EQ((with_zero() + u"!").Length(), 6);
}

TEST(CBstr, NarrowConversion) {
  // UTF-8 with a 2-byte, a 3-byte and a 4-byte sequence (a surrogate pair).
  CBstr s("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
  EXPECT_EQ(text_of(s), u"\u00e9\u65e5\U0001F600");
  EXPECT_EQ(s.Length(), 4);
  EXPECT_EQ(s.ToUtf8(), "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
  EXPECT_EQ(s.Find("\xf0\x9f\x98\x80"), 2);
  // A lone high byte as one character is no UTF-8 character.
  CBstr c('\xe9');
  EXPECT_EQ(text_of(c), u"\uFFFD");
  CBstr d;
  d = "abc";
  EXPECT_EQ(text_of(d), u"abc");
  d = static_cast<const char*>(nullptr);
  EXPECT_TRUE(d.IsNull());
  EXPECT_TRUE(CBstr(u"x") == "x");
}

TEST(CBstr, Format) {
  CBstr s;
  s.Format(u"%s=%d %S %hs %ls %c", u"n", 42, "nar", "h", u"l", u'z');
  EXPECT_EQ(text_of(s), u"n=42 nar h l z");
  s.Format("%s|%5.1f|%08lx|%I64d", "x", 2.5, 0xABCu, int64_t{-5000000000});
  EXPECT_EQ(text_of(s), u"x|  2.5|00000abc|-5000000000");
  s.Format(u"%s", static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(text_of(s), u"(null)");
  s.Format(u"%e", 1.5);
  EXPECT_EQ(text_of(s), u"1.500000e+000");
  // A missing argument is never read from memory.
  s.Format(u"%s-%d");
  EXPECT_EQ(text_of(s), u"(null)-0");
  // A CBstr argument is passed as its text.
  CBstr name(u"tag");
  s.Format(CBstr(u"[%s]"), name);
  EXPECT_EQ(text_of(s), u"[tag]");
  // A long result is not cut.
  s.Format(u"%s%s", std::u16string(3000, u'a').c_str(), u"b");
  EXPECT_EQ(s.Length(), 3001);
}

class CBstrResources : public ::testing::Test {
 protected:
  void SetUp() override { zq::set_resource_instance(zq_messages_module()); }
  void TearDown() override { SetThreadUILanguage(0); }
};

TEST_F(CBstrResources, LoadStringFollowsThreadLanguage) {
  CBstr s;
  SetThreadUILanguage(1033);
  EXPECT_TRUE(s.LoadString(304));
  EXPECT_EQ(text_of(s), u"This interface is for internal use only.");
  SetThreadUILanguage(1031);
  EXPECT_TRUE(s.LoadString(304));
  EXPECT_NE(text_of(s), u"This interface is for internal use only.");
  CBstr missing;
  EXPECT_FALSE(missing.LoadString(301));
  EXPECT_TRUE(missing.IsNull());
  CBstr kept(u"keep");
  zq::set_resource_instance(nullptr);
  EXPECT_FALSE(kept.LoadString(304));
  EXPECT_EQ(text_of(kept), u"keep");
}

TEST_F(CBstrResources, FormatResource) {
  SetThreadUILanguage(1033);
  CBstr s;
  s.FormatResource(320);
  EXPECT_EQ(text_of(s), u"Unknown Error Code:");
  CBstr a;
  a.FormatResourceA(zq_messages_module(), 320);
  EXPECT_EQ(text_of(a), u"Unknown Error Code:");
  CBstr none(u"same");
  none.FormatResourceW(nullptr, 320);
  EXPECT_EQ(text_of(none), u"same");
}

}  // namespace
