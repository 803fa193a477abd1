// Local files around controller file transfers: mapped files over the path
// mapping, lines and tab-separated fields of a UTF-16 text, file names, the
// rename message, text conversions and platform errors in the packet log.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/packetserver/packetserver.h"
#include "platform/files/files.h"
#include "platform/system/lasterror.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/zqtest.h"

namespace {

// Turns a terminated char16_t buffer into a u16string, so comparisons stop at the terminator and
// ignore whatever lies after it in the buffer.
std::u16string line_of(const char16_t* text) { return text; }

// A file under C:\ in the system's form, written through the Linux path.
std::u16string make_file(const std::string& name, const std::string& bytes) {
  // Drive C of the platform layer lives under the test's temp directory. The name is widened byte
  // by byte, so only ASCII names give a matching wide name.
  const std::string dir = zqtest::temp_dir() + "/drives/c";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the file is mapped.
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  std::u16string wide = u"C:\\";
  for (char c : name) wide.push_back(char16_t(c));
  return wide;
}

TEST(LocalFiles, MapsAnExistingFileThroughThePathMapping) {
  const std::u16string name = make_file("data.bin", std::string("\x01\x02\x03\x04\x05", 5));
  HANDLE file = nullptr, mapping = nullptr;
  void* view = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(ZoltraCommOpenMapViewFile(name.c_str(), &file, &mapping, &view, &size), S_OK);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(view, "\x01\x02\x03\x04\x05", 5), 0);
  // Held without sharing while mapped.
  EXPECT_FALSE(DeleteFileW(name.c_str()));
  ZoltraCommCloseMapViewFile(file, mapping, view);
  EXPECT_TRUE(DeleteFileW(name.c_str())) << "every handle closed";
}

TEST(LocalFiles, CreatedFileTakesTheWantedSizeAndKeepsItsBytes) {
  std::filesystem::create_directories(zqtest::temp_dir() + "/drives/c");
  const std::u16string name = u"C:\\made.bin";
  HANDLE file = nullptr, mapping = nullptr;
  void* view = nullptr;
  // On input this is the wanted size of the new file; mapping those 3000 bytes is what the memset
  // relies on.
  uint32_t size = 3000;
  ASSERT_EQ(ZoltraCommCreateMapViewFileWrite(name.c_str(), &file, &mapping, &view, &size), S_OK);
  std::memset(view, 0x5A, size);
  ZoltraCommCloseMapViewFile(file, mapping, view);

  uint32_t read = 0;
  // Reopening after the close reports the size from the file itself, and the last byte shows that
  // the written data was kept.
  ASSERT_EQ(ZoltraCommOpenMapViewFileWrite(name.c_str(), &file, &mapping, &view, &read), S_OK);
  EXPECT_EQ(read, 3000u);
  EXPECT_EQ(static_cast<uint8_t*>(view)[2999], 0x5A);
  ZoltraCommCloseMapViewFile(file, mapping, view);
}

TEST(LocalFiles, RefusedFilesLeaveNoHandleAndLogTheError) {
  msgtest::LogCapture log;
  const std::u16string empty = make_file("empty.bin", "");
  HANDLE file = nullptr, mapping = nullptr;
  void* view = nullptr;
  uint32_t size = 0;
  // An empty file is refused with kLfEmpty and a null view. The delete that follows succeeds only
  // if the file handle was closed on that path.
  EXPECT_EQ(ZoltraCommOpenMapViewFile(empty.c_str(), &file, &mapping, &view, &size), kLfEmpty);
  EXPECT_EQ(view, nullptr);
  EXPECT_TRUE(DeleteFileW(empty.c_str())) << "the empty file was closed";

  EXPECT_EQ(ZoltraCommOpenMapViewFile(u"C:\\missing.bin", &file, &mapping, &view, &size), kLfOpenFailed);
  // The failing platform call is logged with its error code as eight hex digits and then in
  // decimal.
  EXPECT_TRUE(log.has("ERROR: CreateFileW() - 0x00000002 (2) - ")) << log.text();

  // A null name and a null size pointer are both refused before anything is opened.
  EXPECT_EQ(ZoltraCommOpenMapViewFile(nullptr, &file, &mapping, &view, &size), E_INVALIDARG);
  EXPECT_EQ(ZoltraCommOpenMapViewFile(empty.c_str(), &file, &mapping, &view, nullptr), E_INVALIDARG);
}

TEST(LocalFiles, LinesOfAMappedText) {
  // a b CR LF c d, a lone CR, a lone LF (an ordinary character), the end.
  const char16_t text[] = u"ab\r\ncd\r\rx\ny";
  // The byte count leaves out the terminator: 12 units of 2 bytes, less 2, gives 22.
  const uint32_t bytes = (sizeof text / 2 - 1) * 2;
  const struct {
    const char16_t* line;
    uint32_t length;
  } expected[] = {{u"ab", 3}, {u"cd", 3}, {u"", 1}, {u"x\ny", 4}, {u"", 1}, {u"", 1}};
  uint32_t position = 0;
  for (const auto& e : expected) {
    // Filled with text beforehand so that each call must rewrite the buffer.
    char16_t line[16] = u"garbage";
    uint32_t capacity = 16;
    ASSERT_EQ(ZoltraCommReadMapViewFile(text, bytes, &position, line, &capacity), S_OK);
    EXPECT_EQ(line_of(line), line_of(e.line));
    EXPECT_EQ(capacity, e.length);
  }
}

TEST(LocalFiles, LongLineIsConsumedAndReportsItsLength) {
  const char16_t text[] = u"abcdef\r\nz";
  const uint32_t bytes = (sizeof text / 2 - 1) * 2;
  uint32_t position = 0;
  char16_t line[4] = {};
  uint32_t capacity = 4;
  EXPECT_EQ(ZoltraCommReadMapViewFile(text, bytes, &position, line, &capacity), kLfTooSmall);
  EXPECT_EQ(line_of(line), u"abc");
  // 7 is the six characters plus a terminator. Position 8 is the unit after CR LF, so the line is
  // consumed even though only "abc" fitted.
  EXPECT_EQ(capacity, 7u);
  EXPECT_EQ(position, 8u);
  capacity = 4;
  EXPECT_EQ(ZoltraCommReadMapViewFile(text, bytes, &position, line, &capacity), S_OK);
  EXPECT_EQ(line_of(line), u"z");
  capacity = 0;
  // A capacity of 0 is refused with kLfTooSmall. The following call shows that a null text is
  // refused with E_INVALIDARG.
  EXPECT_EQ(ZoltraCommReadMapViewFile(text, bytes, &position, line, &capacity), kLfTooSmall);
  EXPECT_EQ(ZoltraCommReadMapViewFile(nullptr, bytes, &position, line, &capacity), E_INVALIDARG);
}

TEST(LocalFiles, FieldsOfATabSeparatedLine) {
  const std::u16string longest(kTsvMaxField, u'x');
  const std::u16string tenFields = u"0\t1\t2\t3\t4\t5\t6\t7\t8\t9";
  const struct {
    std::u16string line;
    uint32_t column;
    HRESULT result;
    std::u16string field;
  } cases[] = {
      {u"a\t\"b\tc\"\t\"\"\td", 0, S_OK, u"a"},
      {u"a\t\"b\tc\"\t\"\"\td", 1, S_OK, u"b\tc"},
      {u"a\t\"b\tc\"\t\"\"\td", 2, S_OK, u""},
      {u"a\t\"b\tc\"\t\"\"\td", 3, S_OK, u"d"},
      {u"a\t\"b\tc\"\t\"\"\td", 4, S_OK, u""},
      {u"say \"hi\"\tx", 0, S_OK, u"say \"hi\""},        // quotes inside an unquoted field stay
      {u"\"a \"\"b\"\" c\"\tx", 0, S_OK, u"a \"b\" c"},  // a doubled quote is one
      {u"\"open\ttail", 0, S_OK, u"open\ttail"},         // no closing quote: to the end
      {u"", 0, S_OK, u""},
      {tenFields, 9, S_OK, u"9"},
      {tenFields + u"\t10", 0, E_INVALIDARG, u""},  // an eleventh field
      {longest + u"\ty", 0, S_OK, longest},
      {longest + u"x\ty", 1, E_INVALIDARG, u""},  // a field of 1,024 characters
      {u"\"" + longest + u"x\"", 0, E_INVALIDARG, u""},
      {u"a", 10, E_INVALIDARG, u""},
  };
  for (const auto& c : cases) {
    // The trace narrows the first 40 units one by one.
    SCOPED_TRACE(std::string(c.line.begin(), c.line.begin() + std::min<size_t>(c.line.size(), 40)) + " column " +
                 std::to_string(c.column));
    // Two units more than kTsvMaxField hold the longest field, its terminator and one spare unit.
    std::vector<char16_t> field(kTsvMaxField + 2, u'?');
    uint32_t capacity = uint32_t(field.size());
    EXPECT_EQ(ZoltraCommParseTSVLine(field.data(), &capacity, c.column, c.line.c_str()), c.result);
    if (c.result != S_OK) continue;
    EXPECT_EQ(line_of(field.data()), c.field);
    // On success the capacity becomes the field length plus the terminator.
    EXPECT_EQ(capacity, c.field.size() + 1);
  }
}

TEST(LocalFiles, ShortFieldBufferGetsTheNeededLengthAndNoOverrun) {
  char16_t field[4] = {u'?', u'?', u'?', u'?'};
  uint32_t capacity = 3;
  EXPECT_EQ(ZoltraCommParseTSVLine(field, &capacity, 0, u"abc\td"), kLfTooSmall);
  // "abc" needs 4 units with its terminator. The call reports 4, leaves an empty string in the
  // buffer and does not touch the fourth unit, which lies beyond the given capacity of 3.
  EXPECT_EQ(capacity, 4u);
  EXPECT_EQ(field[0], 0);
  EXPECT_EQ(field[3], u'?');
  capacity = 0;
  EXPECT_EQ(ZoltraCommParseTSVLine(field, &capacity, 0, u"abc"), kLfTooSmall);
}

TEST(LocalFiles, FullFileNames) {
  const struct {
    std::string folder, name;
    int capacity;
    HRESULT result;
    std::u16string full;
  } cases[] = {
      {"C:\\Logs", "a.txt", 64, S_OK, u"C:\\Logs\\a.txt"},
      {"C:\\Logs\\", "a.txt", 64, S_OK, u"C:\\Logs\\a.txt"},  // no second backslash
      {"", "a.txt", 64, S_OK, u"a.txt"},
      {"C:\\L\xC3\xA9", "b", 64, S_OK, u"C:\\L\u00E9\\b"},  // UTF-8 folder
      {"C:\\Logs", "", 64, E_INVALIDARG, u""},
      {"C:\\Logs", "a.txt", 5, E_INVALIDARG, u""},  // does not fit
  };
  for (const auto& c : cases) {
    char16_t out[64];
    // The capacity comes from the case, not from the 64 units of out.
    EXPECT_EQ(ZoltraCommGetFullFileName(out, c.capacity, c.folder, c.name), c.result) << c.folder;
    if (c.result == S_OK) {
      EXPECT_EQ(line_of(out), c.full);
    }
  }
  EXPECT_EQ(ZoltraCommGetFullFileName(nullptr, 10, "C:\\", "a"), E_INVALIDARG);
}

TEST(LocalFiles, RenameDirectoryMessages) {
  const struct {
    const char16_t *oldName, *newName, *third;
    int width;
    uint32_t outBytes;
    std::u16string text;
  } cases[] = {
      {u"OLD", u"NEW", u"", 10, 200, u" -- Renamed Directory OLD  -->  NEW"},
      {u"A_LONG_NAME", u"NEW", u"", 10, 200, u" -- Renamed Directory A_LONG_NAME to NEW"},
      {u"OLD", u"NEW", u"AB", 12, 200, u" -- Renamed Directory OLD  ---->  NEW"},
      {u"OLD", u"NEW", u"ABCD", 4, 200, u" -- Renamed Directory OLD to NEW"},  // the third text leaves no room
      {u"OLD", u"NEW", u"", 10, 40, u"Buffer Too Small"},
      {u"OLD", u"NEW", u"", 10, 10, u"Buffer Too Small"},
  };
  for (const auto& c : cases) {
    char16_t out[128];
    std::fill(std::begin(out), std::end(out), u'?');
    ZoltraCommFormatRenameDirectoryMessage(c.oldName, c.newName, c.third, c.width, out, c.outBytes);
    // The expected text is clipped to outBytes/2 − 1 units. For 200 bytes that leaves every
    // message whole.
    EXPECT_EQ(line_of(out), c.text.substr(0, c.outBytes / 2 - 1)) << c.outBytes;
    EXPECT_EQ(out[c.outBytes / 2], u'?') << "nothing past the buffer";
  }
}

TEST(LocalFiles, SystemErrorsInThePacketLog) {
  msgtest::LogCapture log;
  SetLastError(0);
  // With a last error of 0, nothing is logged and 0 is returned.
  EXPECT_EQ(ZoltraCommDumpWindowsSystemError(nullptr, 0), 0u);
  EXPECT_EQ(log.text(), "");
  SetLastError(5);
  // With a null prefix, the code is taken from the last error and logged under "Windows System
  // Error".
  EXPECT_EQ(ZoltraCommDumpWindowsSystemError(nullptr, 0), 5u);
  EXPECT_TRUE(log.has("Windows System Error - 0x00000005 (5) - ")) << log.text();
  // A given nonzero code is used in place of the last error. 112 is logged as 0x00000070 and then
  // as (112).
  EXPECT_EQ(ZoltraCommDumpWindowsSystemError("ERROR: here", 112), 112u);
  EXPECT_TRUE(log.has("ERROR: here - 0x00000070 (112) - ")) << log.text();
}

TEST(LocalFiles, TextConversionsStayInsideTheirBuffers) {
  char16_t wide[8];
  // The six UTF-8 bytes give four UTF-16 units; the returned count leaves out the terminator.
  EXPECT_EQ(ZoltraCommMultiByteToWideChar("d\xC3\xA9j\xC3\xA0", wide, 8), 4);
  EXPECT_EQ(line_of(wide), u"d\u00E9j\u00E0");
  char narrow[8];
  std::memset(narrow, '?', sizeof narrow);
  // Room 7 takes the six bytes and the terminator; narrow[7] keeps its '?', so nothing is written
  // past the room.
  EXPECT_EQ(ZoltraCommWideCharToMultiByte(wide, narrow, 7), 6);
  EXPECT_STREQ(narrow, "d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(narrow[7], '?');
  // An empty source returns 0 and still writes a terminator; a null source also returns 0.
  EXPECT_EQ(ZoltraCommMultiByteToWideChar("", wide, 8), 0);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(ZoltraCommMultiByteToWideChar(nullptr, wide, 8), 0);
  // Too long for the room: nothing converted, still terminated.
  EXPECT_EQ(ZoltraCommMultiByteToWideChar("abcdefghij", wide, 8), 0);
  EXPECT_EQ(wide[0], 0);
}

}  // namespace
