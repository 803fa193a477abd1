// CIP status texts, the status block dump, hex dumps and the displays of
// command packets, request paths and loaded class revisions.
#include "comm/core/statustext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/core/ioipath.h"
#include "comm/core/servicetable.h"
#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two lowercase hex digits of the value's low byte, the form the dumps use for each byte:
// hex2(0x1A) is "1a" and hex2(0x1FF) is "ff".
std::string hex2(unsigned v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}

class StatusTexts : public commlog::Fixture {
 protected:
  // Log service 1 lets the TRE-style dumps reach commlog::capture, and 0 turns them off. HexDumps
  // shows that a TRE dump made with the service off is counted but not written.
  void tre(bool on) { SetLogService(on ? 1 : 0, commlog::capture); }
};

struct TextCase {
  uint16_t classId, service, status;
  const char* text;
};

// Status 0x0A is read per class and service. Class 0x349 gets its own text for both the request
// code 0x4F and the reply code 0xCF, while service 0x03, or class 0x6B, falls back to the common
// text. Status 0x1FF is read as 0xFF.
TEST_F(StatusTexts, GeneralTexts) {
  const TextCase cases[] = {
      {0x349, 0x4F, 0x0A, "Metadata Value Error"},
      {0x349, 0xCF, 0x0A, "Metadata Value Error"},  // the reply's code
      {0x349, 0x03, 0x0A, "Attribute List Error"},
      {0x6B, 0x4F, 0x0A, "Attribute List Error"},
      {0, 0, 0x1A, "*General Error Undefined*"},
      {0, 0, 0x28, "*General Error Undefined*"},
      {0, 0, 0x1B, "Bridge Response Too Large"},
      {0, 0, 0x11, "Reply Won't Fit"},
      {0, 0, 0x1FF, "General Error"},  // low 8 bits
  };
  for (const auto& c : cases) {
    char text[kStatusTextSize];
    // The call returns the buffer it was given, so its result can be used directly.
    EXPECT_EQ(as_GetGeneralStatusText(c.classId, c.service, c.status, text, sizeof text), text);
    EXPECT_STREQ(text, c.text) << c.status;
  }
}

// The service selects the table for the extended code. 0x0001 reads "Out of Instances" under
// service 2 and "Too Many Files Open" under 0, and a code found in neither table gives the
// undefined text under both.
TEST_F(StatusTexts, ExtendedTexts) {
  const TextCase cases[] = {
      {0, 2, 0x0001, "Out of Instances"},           {0, 2, 0x0100, "Connection in Use"},
      {0, 2, 0x7777, "*Extended Error Undefined*"}, {0, 0, 0x7777, "*Extended Error Undefined*"},
      {0, 0, 0x0001, "Too Many Files Open"},        {0, 0, 0x0113, "Too Manny Connections"},
      {0, 0, 0x2114, "Run Mode Inhibitted"},        {0, 0, 0x680A, "This alarm has already been suppress"},
  };
  for (const auto& c : cases) {
    char text[kStatusTextSize];
    as_GetExtendedStatusText(c.service, c.status, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.status;
  }
}

// A text is written whole or not at all, and the buffer size has to include its terminator.
TEST_F(StatusTexts, TextsOnlyWhereTheyFit) {
  char text[64] = "untouched";
  as_GetGeneralStatusText(0, 0, 0x01, text, 10);  // "Connection Failure": neither it nor the too-small text fits
  EXPECT_STREQ(text, "");
  std::strcpy(text, "untouched");
  as_GetGeneralStatusText(0, 0, 0x01, text, 0);
  EXPECT_STREQ(text, "untouched");
  // "Connection Failure" has 18 characters, so 19 is the smallest size that holds it with its
  // terminator.
  as_GetGeneralStatusText(0, 0, 0x01, text, 19);
  EXPECT_STREQ(text, "Connection Failure");
  // The 0x2802 text does not fit in 41, so the 40-character notice is written instead; with its
  // terminator it fills the 41 bytes exactly.
  as_GetExtendedStatusText(0, 0x2802, text, 41);
  EXPECT_STREQ(text, "!Internal Error String Buffer Too Small!");
  // A null buffer gives back null.
  EXPECT_EQ(as_GetGeneralStatusText(0, 0, 1, nullptr, 10), nullptr);
}

// A dump's expected count: the status byte's dump and text, then the
// extended words' dump and every text counted.
uint16_t dump_count(size_t general, size_t extended_bytes, size_t texts) {
  // The status byte costs 5, the general text its length, and the extended bytes 3 each plus 2
  // when there are any; then come the later texts with their line breaks. For "word offset" that
  // is 5 + 19 ("Destination Unknown") + 3*2 + 2 + 24 (a line break plus "Zero Based Word Offset")
  // = 56.
  return static_cast<uint16_t>(5 + general + (extended_bytes ? 3 * extended_bytes + 2 : 0) + texts);
}

struct DumpCase {
  const char* name;
  Bytes block;
  // number is the caller's number. It shows in the text only when the block's words don't supply
  // one: "number from the word" gives 7 over the caller's 5.
  uint16_t number, classId, service;
  std::string text;  // what the log receives
  int counted;       // the count returned, -1: not checked
};

TEST_F(StatusTexts, StatusBlocksAsText) {
  // "success" writes nothing and counts 0, and "one byte" has no word count and gives only the
  // general text. For "further words", dump_count gives 5 + 26 + 20 + 57 = 108, and each of the
  // two later words adds its own 8, for 124 in all.
  const DumpCase cases[] = {
      {"word offset",
       {0x05, 0x01, 0x03, 0x00},
       0xFFFF,
       0,
       0,
       "Destination Unknown\r\nZero Based Word Offset",
       dump_count(19, 2, 24)},
      {"attribute value",
       {0x09, 0x02, 0x07, 0x00, 0x34, 0x12},
       0xFFFF,
       0,
       0,
       "Attribute Value Invalid\r\nError at Attribute Number 7 Value 1234",
       dump_count(23, 4, 40)},
      {"state value",
       {0x0C, 0x01, 0x99, 0x00},
       0xFFFF,
       0,
       0,
       "Object Mode Conflict\r\nState Value",
       dump_count(20, 2, 13)},
      {"no words", {0x0C, 0x00}, 0xFFFF, 0, 0, "Object Mode Conflict", dump_count(20, 0, 0)},
      {"success", {0x00, 0x00}, 0xFFFF, 0, 0, "", 0},
      {"number", {0x0E, 0x00}, 5, 0, 0, "Attribute Not Settable at Number 5 ", dump_count(22, 0, 0)},
      {"number from the word", {0x0E, 0x01, 0x07, 0x00}, 5, 0, 0, "Attribute Not Settable at Number 7 ", -1},
      {"metadata",
       {0x0A, 0x00, 0x03, 0x00, 0x00, 0x00, 0x16},
       0xFFFF,
       0x349,
       0xCF,
       "Metadata Value Error - 16 Object Does Not Exist at Metadata Value Structure[2] ",
       -1},
      {"list value",
       {0x1D, 0x02, 0x03, 0x00, 0x09, 0x00},
       0xFFFF,
       0x6B,
       0x03,
       "Attribute List Value Invalid\r\nError at Attribute Number 3 Attribute Value Invalid",
       -1},
      {"list value, caller's number",
       {0x1D, 0x01, 0x04, 0x00},
       2,
       0,
       0,
       "Attribute List Value Invalid *Extended Error Undefined*\r\nError at Attribute Number 2 ",
       -1},
      {"locked by",
       {0x10, 0x03, 0x19, 0x20, 0x6B, 0x00, 0x05, 0x00},
       0xFFFF,
       0,
       0,
       "Device State Conflict\r\nSemaphore (or Higher Level) Locked Exclusively by Symbol Instance 5 ",
       -1},
      {"size at number", {0x0F, 0x01, 0x1C, 0x20}, 4, 0, 0, "Permission Denied\r\nInvalid Size at Number 4 ", -1},
      {"further words",
       {0x1F, 0x03, 0x00, 0x01, 0x03, 0x02, 0x01, 0x03},
       0xFFFF,
       0,
       0,
       "Connection Related Failure\r\nConnection in Use\r\nConnection Timeout\r\nNo Buffer Memory",
       dump_count(26, 6, 19 + 20 + 18) + 2 * (3 * 2 + 2)},  // each further word dumped as well
      // The count says five words, the reply holds one: only what is there.
      {"count beyond the reply",
       {0x01, 0x05, 0x00, 0x01},
       0xFFFF,
       0,
       0,
       "Connection Failure\r\nConnection in Use",
       dump_count(18, 2, 19)},
      {"odd reply",
       {0x1F, 0x03, 0x00, 0x01, 0x03},
       0xFFFF,
       0,
       0,
       "Connection Related Failure\r\nConnection in Use\r\n*Extra Byte*",
       -1},
      {"one byte", {0x08}, 0xFFFF, 0, 0, "Unimplemented Service", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log builds up across calls, so each case starts from an empty log.
    clear_log();
    // An exact heap copy: a read past the reply is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.block.size()]);
    std::memcpy(exact.get(), c.block.data(), c.block.size());
    // The length passed is the block's own size. That length bounds the dump when the word count
    // claims more, as in "count beyond the reply".
    uint16_t n =
        as_Dump_STSEXT_Errors(exact.get(), static_cast<uint16_t>(c.block.size()), c.number, c.classId, c.service);
    EXPECT_EQ(log(), c.text);
    if (c.counted >= 0) {
      EXPECT_EQ(n, c.counted);
    }
  }
  // None of the blocks above reaches the error path that raises the checkpoint count.
  EXPECT_EQ(checkpoints(), 0);

  // Status 4 with two extended words is a combination the dump reports as an error: the message is
  // logged once and the checkpoint count goes to 1.
  const Bytes offset_pair = {0x04, 0x02, 0x01, 0x00, 0x02, 0x00};
  as_Dump_STSEXT_Errors(offset_pair.data(), 6, 0xFFFF, 0, 0);
  EXPECT_EQ(commlog::count("\r\nERROR: as_Dump_STSEXT_Errors() - GEN STS = 4 or 5 and EXT SIZE >= 2!"), 1);
  EXPECT_EQ(checkpoints(), 1);
}

TEST_F(StatusTexts, StatusBlockInTreStyle) {
  tre(true);
  const Bytes block = {0x05, 0x01, 0x03, 0x00};
  // The abm_ form returns 5 + 20 + 8 + 23 = 56 here. The plain dump of this block counts the same
  // total, split as 19 and 24 instead.
  EXPECT_EQ(abm_as_Dump_STSEXT_Errors(block.data(), 4, 0xFFFF, 0, 0), dump_count(20, 2, 23));
  EXPECT_EQ(log(), "\r\nE: 05 Destination Unknown\r\nE: 03 00 Zero Based Word Offset");
  clear_log();
  const Bytes attribute = {0x09, 0x02, 0x07, 0x00, 0x34, 0x12};
  // The plain entry point also writes the "E: " lines while the log service is on, and puts the
  // attribute text on the same line as its bytes.
  as_Dump_STSEXT_Errors(attribute.data(), 6, 0xFFFF, 0, 0);
  EXPECT_EQ(log(), "\r\nE: 09 Attribute Value Invalid\r\nE: 07 00 34 12 - at Attribute Number 7 Value 1234");
}

TEST_F(StatusTexts, HexDumps) {
  Bytes bytes(30);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // The count is 3 per byte plus 2 per line of 25 bytes: 30 bytes make two lines, so 90 + 4 = 94.
  EXPECT_EQ(as_TREHexDump('E', bytes.data(), 30), 94);
  EXPECT_EQ(log(), "");  // TRE packets off: counted, not written
  // The plain form counts only 3 per byte.
  EXPECT_EQ(as_TREDumpPlain(bytes.data(), 30), 90);

  // as_HexDumpBytes writes lines of 25 "xx " groups, each after a line break, and counts only the
  // 90 byte characters.
  EXPECT_EQ(as_HexDumpBytes(bytes.data(), 30), 90);
  std::string expected = "\r\n";
  for (unsigned i = 0; i < 25; ++i) expected += hex2(i) + " ";
  EXPECT_EQ(log().substr(0, expected.size()), expected);
  EXPECT_EQ(log().substr(expected.size()), "\r\n19 1a 1b 1c 1d ");
  clear_log();
  const uint16_t words[13] = {0x1234, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xBEEF};
  // Words go 12 to a line as "xxxx ", counted 5 each. So 13 words give 65, and the second line
  // holds only beef.
  EXPECT_EQ(as_HexDumpWords(words, 13), 65);
  EXPECT_EQ(commlog::count("\r\n"), 2);
  EXPECT_EQ(log().substr(0, 7), "\r\n1234 ");
  EXPECT_EQ(log().substr(log().size() - 7), "\r\nbeef ");

  tre(true);
  clear_log();
  // A reply dump starts with "R:" and indents its second line under that prefix, so byte 25 (0x19)
  // follows three spaces.
  as_TREDumpReply(bytes.data(), 26);
  expected = "\r\nR:";
  for (unsigned i = 0; i < 25; ++i) expected += " " + hex2(i);
  expected += "\r\n   19";
  EXPECT_EQ(log(), expected);
}

// The 3000 bytes make 120 lines. The count is 9000 for the bytes plus 2 per line, and the log must
// hold every byte.
TEST_F(StatusTexts, LongDumpsAreSplitNeverCut) {
  tre(true);
  Bytes bytes(3000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const uint16_t n = as_TREHexDump('T', bytes.data(), static_cast<uint16_t>(bytes.size()));
  EXPECT_EQ(n, 3 * 3000 + 2 * 120);
  std::string expected;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Every 25th byte starts a new line, with "T:" on the first line and two spaces on the rest.
    if (i % 25 == 0) expected += i ? "\r\n  " : "\r\nT:";
    expected += " " + hex2(bytes[i]);
  }
  EXPECT_EQ(log(), expected);
}

TEST_F(StatusTexts, PcccCommandTypes) {
  struct TypeCase {
    uint8_t command;
    const char* text;
  };
  const TypeCase cases[] = {{0x01, "UNprotected Read"}, {0x00, "PRotected Write"}, {0x0F, "MZ-9"},
                            {0x0B, "Un-Connected"},     {0x06, "Diagnostic"},      {0xFF, "ZIP"},
                            {0x03, "Unknown"}};
  // A command byte outside the table reads "Unknown".
  for (const auto& c : cases) EXPECT_STREQ(as_GetPCCCCommandTypeText(c.command), c.text);
}

struct PacketCase {
  const char* name;
  Bytes packet;
  std::string line;
};

TEST_F(StatusTexts, CommandPacketsAreDescribedAndDumped) {
  tre(true);
  const PacketCase cases[] = {
      {"unconnected read",
       {0x0B, 0x00, 0x01, 0x00, 0x4C, 0x02, 0x20, 0x6A, 0x24, 0x01},
       "\r\nASA Un-Connected Command: 0b 4c Read DataTable"},
      {"connected tag",
       {0x0A, 0, 0, 0, 0, 0, 0, 0, 0x4C, 0x04, 0x91, 0x03, 'T', 'a', 'g', 0x00, 0x28, 0x02},
       "\r\nASA Connected Command: 0a 4c Issue Password TAG:Tag"},  // no class: the class-0 row
      {"path of two classes",
       {0x0B, 0, 0, 0, 0x52, 0x04, 0x20, 0x06, 0x24, 0x01, 0x20, 0x70, 0x24, 0x02},
       "\r\nASA Un-Connected Command: 0b 52 <Unknown Service> ConnectionManager->UserTask"},
      {"typed read", {0x0F, 0x00, 0x12, 0x34, 0x68}, "\r\nPCCC MZ-9 Command: 0f 68 TYped Read"},
      {"unprotected read", {0x01, 0x00, 0x12, 0x34, 0x00}, "\r\nPCCC UNprotected Read Command: 01 00 "},
      {"zip", {0xFF, 0x00, 0x12, 0x34, 0x09}, "\r\nPCCC ZIP Command: ff 09 "},
      {"unknown", {0x03, 0x00, 0x12, 0x34, 0x07}, "\r\nUnknown Command: 03 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    // The packet is a mutable copy because the display may write into it, as the internal-number
    // part below shows.
    Bytes packet = c.packet;
    const uint16_t n = as_DisplayCommandPacket(packet.data(), static_cast<uint16_t>(packet.size()));
    // The count is 3 per byte plus 2, so the 10-byte read counts 32.
    EXPECT_EQ(n, 3 * packet.size() + 2);
    EXPECT_EQ(log().substr(0, c.line.size()), c.line);
    // The description line is followed by the packet's TRE dump.
    EXPECT_EQ(log().substr(c.line.size(), 4), "\r\nT:");
  }

  // Internal numbers in place of codes: the code is written back.
  EXPECT_EQ(as_SetInternalServiceDisplay(), 1);
  Bytes packet = {0x0B, 0x00, 0x01, 0x00, 59, 0x02, 0x20, 0x6A, 0x24, 0x01};
  clear_log();
  as_DisplayCommandPacket(packet.data(), static_cast<uint16_t>(packet.size()));
  // With internal display on, the number 59 in the service byte is replaced by the code 0x4C in
  // the caller's packet.
  EXPECT_EQ(packet[4], 0x4C);
  EXPECT_EQ(log().substr(0, 49), "\r\nASA Un-Connected Command: 0b 4c Issue Password ");
  EXPECT_EQ(as_ClearInternalServiceDisplay(), 0);
  EXPECT_EQ(as_isInternalServiceDisplay(), 0);
}

TEST_F(StatusTexts, PathTextsStayInTheirArea) {
  QxIOI* head = nullptr;
  for (int i = 0; i < 20; ++i) {
    // The first call, made with no head, returns the new head; later calls add to it, so 20 class
    // segments end up chained.
    QxIOI* l = as_SetIOIValue(head, 0x6B, IOI_CLASS);
    if (!head) head = l;
  }
  char text[kPathTextSize + 8];
  // The 'x' fill shows whether the formatter writes past the size it is given.
  std::memset(text, 'x', sizeof text);
  text[0] = 0;
  as_FormatIOIPath(head, text, kPathTextSize);
  // With 20 segments the path text is cut to kPathTextSize - 1 characters and terminated, and the
  // byte at kPathTextSize stays 'x'.
  EXPECT_EQ(std::strlen(text), kPathTextSize - 1);
  EXPECT_EQ(std::string(text).substr(0, 14), "Symbol->Symbol");
  EXPECT_EQ(text[kPathTextSize], 'x');
  // The formatter adds to the text already in the buffer, so "Start" is kept, and a class with no
  // name shows its number.
  std::strcpy(text, "Start");
  as_FreeIOI(head);
  head = as_CreateIOIWithValue(999, IOI_CLASS);
  as_FormatIOIPath(head, text, sizeof text);
  EXPECT_STREQ(text, "Start->Class(999)");
  as_FreeIOI(head);
}

TEST_F(StatusTexts, PcccRepliesDumpTheirStatus) {
  const Bytes pcl_error = {0x4F, 0x10, 0x12, 0x34};
  EXPECT_EQ(as_DumpPCCCStatus(pcl_error.data(), 4), 15);
  EXPECT_EQ(log(), " PCL Error");
  clear_log();
  const Bytes cip_error = {0x4B, 0x00, 0x12, 0x34, 0xCC, 0x00, 0x05, 0x01, 0x03, 0x00};
  // The status block from the word-offset case starts at byte 6, so the text and the count of 56
  // match that case.
  EXPECT_EQ(as_DumpPCCCStatus(cip_error.data(), 10), dump_count(19, 2, 24));
  EXPECT_EQ(log(), "Destination Unknown\r\nZero Based Word Offset");
  clear_log();
  EXPECT_EQ(as_DumpPCCCStatus(cip_error.data(), 6), 0);  // nothing after the header
  const Bytes typed = {0x4F, 0x00, 0x12, 0x34, 0x01};
  // This reply writes nothing and counts 0.
  EXPECT_EQ(as_DumpPCCCStatus(typed.data(), 5), 0);
  EXPECT_EQ(log(), "");
}

TEST_F(StatusTexts, ClassTableLinesAreForcedIntoTheLog) {
  ap_Registry* t = as_GetRegisteredClassTable();
  // A row is appended by filling the next free slot and raising count.
  ap_RegistryEntry& e = t->rows[t->count++];
  std::strcpy(e.name, "CIP Class Object 107");
  e.classId = 107;
  e.revision = 4;
  // The log service is off, but the display still writes its lines to the log.
  as_DisableLogService();
  as_DisplayClassTable();
  EXPECT_EQ(log().substr(0, 47), "\r\nCIP Class Object 107                     107 ");
  EXPECT_EQ(log().substr(log().size() - 5), "    0");
  EXPECT_EQ(isTextLogging(), 0);  // still off afterwards
  // The registry is reset so the added row does not carry into later tests.
  as_ResetRegisteredClasses();
}

}  // namespace
