/*
 * Tests the handle table: each insert of an object gives a new 32-bit value, and the object's
 * last-close hook runs once, when its final handle goes. It also tests UTF-8 and UTF-16
 * conversion, where invalid input becomes replacement characters, and the per-process test
 * environment variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"
#include "tests/support/zqtest.h"

namespace {

// Counts last-close calls through the pointer, so the test sees exactly when the hook fires.
struct Probe : zq::KernelObject {
  int* closed;
  explicit Probe(int* c) : closed(c) {}
  const char* kind() const override { return "probe"; }
  void on_last_handle_closed() override { ++*closed; }
};

TEST(Handles, InsertGetCloseAndStaleHandles) {
  int closed = 0;
  auto obj = std::make_shared<Probe>(&closed);
  HANDLE a = zq::handle_insert(obj);
  HANDLE b = zq::handle_insert(obj);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_NE(a, b);
  // Handle values must fit in 32 bits.
  EXPECT_LE(reinterpret_cast<uintptr_t>(a), 0xFFFFFFFFu);
  EXPECT_EQ(zq::handle_get_as<Probe>(a), obj);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(closed, 0);  // b still names it
  // A closed handle no longer resolves, even though the object is still held elsewhere.
  EXPECT_EQ(zq::handle_get(a), nullptr);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  // Default I/O of a kind without it fails with the invalid-handle code.
  DWORD done = 7;
  char buf[4];
  // Probe adds no read, so the base read fails and resets done from 7 to 0.
  EXPECT_FALSE(obj->read(buf, 4, &done));
  EXPECT_EQ(done, 0u);
}

TEST(Utf, RoundTripsAndReplacesInvalidInput) {
  const std::string text =
      "Temp \xC2\xB0"
      "C \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x98\x80";  // °, 温度, an emoji
  std::u16string wide = zq::utf8_to_utf16(text);
  // The emoji takes two units, which brings the total to 13.
  EXPECT_EQ(wide.size(), 13u);  // the emoji is a surrogate pair
  EXPECT_EQ(wide[11], 0xD83D);
  EXPECT_EQ(wide[12], 0xDE00);
  EXPECT_EQ(zq::utf16_to_utf8(wide), text);

  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xC3", u"\uFFFD"},  // cut sequence at the end
      {"a\x80"
       "b",
       u"a\uFFFDb"},                                         // stray continuation byte
      {"\xC0\xAF", u"\uFFFD"},                               // overlong "/" never becomes a separator
      {"\xED\xA0\x80", u"\uFFFD"},                           // encoded surrogate
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // embedded zero kept
  };
  for (const auto& c : cases) EXPECT_EQ(zq::utf8_to_utf16(c.in), c.out) << c.in;
  // A lone high surrogate cannot be encoded, so it is replaced rather than copied.
  EXPECT_EQ(zq::utf16_to_utf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_EQ(zq::u16len(nullptr), 0u);
}

TEST(TestEnvironment, EachProcessHasItsOwnFolder) {
  const char* reg = std::getenv("ZQ_REGISTRY");
  ASSERT_NE(reg, nullptr);
  // Each process gets its own registry file under its own temporary folder.
  EXPECT_EQ(std::string(reg), zqtest::temp_dir() + "/registry.db");
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
}

}  // namespace
