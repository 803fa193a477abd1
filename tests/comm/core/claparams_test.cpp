// The parameter block: letter words, registry items and the registry command
// line with their priorities, setter cut rules, paths, the debug overrides,
// the topology target data (+h) and its registry value.
#include "comm/core/claparams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "comm/core/asregistry.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "platform/system/registry.h"
#include "tests/comm/core/commlog.h"
#include "tests/testlib/zqtest.h"

namespace {

// Everything the library writes through the log service while capture is installed collects here;
// tests search it for warning texts, so it has to be cleared before the step whose warning is
// checked.
std::string g_log;
void capture(const char* text) { g_log += text; }

using commlog::kBase;
using commlog::put_item;

std::string get_item(const std::string& name) {
  char buf[1100] = "";
  uint32_t size = sizeof buf;
  if (as_ReadRegKeyString(name.c_str(), buf, &size) != 0) return "<none>";
  return buf;
}

// The default block, what the first load read, the selected hive and keys
// and the registry items live as long as the process: each test starts from
// the load-time state with no items written, and leaves that state behind.
class Params : public ::testing::Test {
 protected:
  // The process state is wiped before the block is reset, and the log is cleared just before
  // capture is installed, so a test sees only the output of its own steps.
  void SetUp() override {
    forget_process_state();
    as_SetCLADefaults(&block);
    g_log.clear();
    SetLogService(0, capture);
  }
  // Capture is removed before the wipe, so the wipe's output cannot reach g_log; the wipe then
  // leaves the load-time state for the next test.
  void TearDown() override {
    SetLogService(0, nullptr);
    forget_process_state();
  }
  // Deletes both trees the tests write (the library's machine-wide base and the current-user tree
  // of the hive test), then resets the selected hive and keys and the record of what the first
  // load read.
  static void forget_process_state() {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kemberlin Software");
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Top");
    zc::reset_registry_location_for_test();
    zc::forget_loaded_parameters_for_test();
  }
  // Index 0 of the argument list is the program, so "prog" is put first; words is taken by value,
  // so the insert leaves the caller's list alone, and its data stays valid for the whole call.
  void load(std::vector<const char*> words) {
    words.insert(words.begin(), "prog");
    as_InitCLAParams(&block, static_cast<int>(words.size()), words.data());
  }
  CLAParams block;
};

// One row of the letter-word table: the argument word, a getter for the field it sets, the value
// expected after loading it alone, and a warning that must appear in the log.
struct WordCase {
  const char* word;
  uint32_t (*get)(CLAParams*);
  uint32_t expected;
  const char* warning;  // expected in the log, or nullptr
};

// These adapters give every getter the same uint32_t(CLAParams*) shape so one table can hold them;
// proto reads the field directly.
uint32_t conn(CLAParams* p) { return as_GetConnectionSize(p); }
uint32_t mto(CLAParams* p) { return as_GetMsgTimeOut(p); }
uint32_t mult(CLAParams* p) { return as_GetTimeOutMultiplier(p); }
uint32_t rung(CLAParams* p) { return as_GetReadExecRungThreshold(p); }
uint32_t type(CLAParams* p) { return as_GetCommType(p); }
uint32_t proto(CLAParams* p) { return p->protocol; }
uint32_t station(CLAParams* p) { return as_GetKBLStation(p); }
uint32_t port(CLAParams* p) { return as_GetPushWheel(p); }
uint32_t verbose(CLAParams* p) { return as_GetVerbose(p); }
uint32_t maxsize(CLAParams* p) { return as_GetLogFileMaximumSize(p); }
uint32_t clr(CLAParams* p) { return as_GetNumberCLRtoRead(p); }

TEST_F(Params, LetterWordsTable) {
  // Worked values: "-z0x1F4" and "-z500" both give 500; "-m1431655765" is 0x55555555 and is kept,
  // the larger "-m4294967295" warns yet yields the same value, "-mabc" keeps the default 32000,
  // "-h17" gives 15 and "-c70000" is held to 65535.
  const WordCase cases[] = {
      {"-z0x1F4", conn, 500, nullptr},
      {"-z500", conn, 500, nullptr},
      {"-z0x", conn, 0, nullptr},
      {"-x0x10", mult, 0, nullptr},  // decimal only: reading stops at the x
      {"-x3", mult, 3, nullptr},
      {"+r250", rung, 250, nullptr},
      {"-m4294967295", mto, 0x55555555u, "Warning: Bad TimeOut value!  Setting to default!"},
      {"-m1431655765", mto, 0x55555555u, nullptr},
      {"-m99999999999", mto, 0x55555555u, "Number Too Large for 32 Bit UNSIGNED Word"},
      {"-mabc", mto, 32000, "Expecting UNSIGNED DECIMAL."},
      {"-dENET", type, 3, nullptr},
      {"-dnqc", type, 1, nullptr},
      {"-dBOGUS", type, 0, "Warning: Bad Comm Type Value!  Defaulting to DF1..."},
      {"+pPCCCNOFRAG", proto, 3, nullptr},
      {"+pXYZ", proto, 2, "Warning: Bad protocol value!  Defaulting to ASA..."},
      {"-h17", station, 15, nullptr},
      {"-h", station, 1, nullptr},  // empty: unchanged
      {"-p9", port, 9, nullptr},
      {"-p", port, 0, nullptr},
      {"-v2001", verbose, 0x2001, nullptr},
      {"+w0", maxsize, 0, nullptr},
      {"-c70000", clr, 65535, "Number Too Large for 16 Bit UNSIGNED Word"},
      {"-c-5", clr, 5, nullptr},
  };
  // SetUp runs once for the whole table, so each case resets the block and the log itself;
  // otherwise one word's value or warning would leak into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    as_SetCLADefaults(&block);
    g_log.clear();
    load({c.word});
    EXPECT_EQ(c.get(&block), c.expected);
    // Rows without a warning do not check that the log is empty; only rows that name a text are
    // searched.
    if (c.warning) {
      EXPECT_NE(g_log.find(c.warning), std::string::npos) << g_log;
    }
    // Each word counts as given by its sign and letter, even one whose value was rejected or
    // empty.
    EXPECT_TRUE(zc::cla_letter_given(c.word[0], c.word[1]));
  }
}

TEST_F(Params, TextFieldsAreCutAtTheirSize) {
  std::string name64(64, 'n');
  // A 64-character name keeps 63; the warning text is matched exactly as the library prints it.
  as_SetCLAFileName(&block, name64.c_str());
  char buf[1100] = "";
  as_GetCLAFileName(&block, buf);
  EXPECT_EQ(std::string(buf), std::string(63, 'n'));
  EXPECT_NE(g_log.find("File Name Truncated to 8 Characters!"), std::string::npos);
  // Setting an empty name afterwards still leaves the name reported as set.
  as_SetCLAFileName(&block, "");
  EXPECT_EQ(as_isCLAFileNameSet(&block), 1);

  // 511 characters fit the driver field whole; 512 leaves the field empty instead of cutting it.
  std::string drv511(511, 'd'), drv512(512, 'd');
  as_SetCNETDriverName(&block, drv511.c_str());
  EXPECT_EQ(std::strlen(block.cnetDriverName), 511u);
  as_SetCNETDriverName(&block, drv512.c_str());
  EXPECT_EQ(block.cnetDriverName[0], 0);

  // A cut never splits a UTF-8 character.
  std::string setup = std::string(254, 's') + "\xc3\xa9";
  // The text is 256 bytes, its last two forming one UTF-8 character; only the 254 's' remain, so
  // the cut falls before that character rather than between its two bytes.
  as_SetVOLCommSetup(&block, setup.c_str());
  EXPECT_EQ(std::string(block.commSetup), std::string(254, 's'));
  EXPECT_NE(g_log.find("VOLCommSetup Value String Truncated!"), std::string::npos);

  std::string dir(1500, 'p');
  // A 1500-character path keeps 1023 characters.
  as_SetLogFilePath(&block, dir.c_str());
  EXPECT_EQ(std::strlen(block.logFilePath), 1023u);
}

TEST_F(Params, PathTexts) {
  // Pairs separated by blanks become bytes, 4 here; passing nullptr for the byte buffer still
  // returns the count.
  as_SetCNETPath(&block, "02 01 01 03");
  uint8_t bytes[510];
  ASSERT_EQ(as_GetCNETHexPath(&block, bytes), 4);
  EXPECT_EQ(std::memcmp(bytes, "\x02\x01\x01\x03", 4), 0);
  // Single-digit groups are refused: the count becomes 0, the text is emptied and the refusal is
  // logged; "0" and a non-hex pair "zz" are refused the same way.
  as_SetCNETPath(&block, "2 1");
  EXPECT_EQ(as_GetCNETHexPath(&block, nullptr), 0);
  EXPECT_EQ(block.cnetPath.text[0], 0);
  EXPECT_NE(g_log.find("Invalid Path String!"), std::string::npos);
  as_SetCNETPath(&block, "0");
  EXPECT_EQ(as_GetCNETHexPath(&block, nullptr), 0);
  as_SetCNETPath(&block, "zz 01");
  EXPECT_EQ(as_GetCNETHexPath(&block, nullptr), 0);
  // An over-long text is cut at the last blank, never inside a word.
  std::string many;
  // 341 repeats of "01 " plus a final "01" give 1025 characters and 342 pairs; cutting at the last
  // blank that fits keeps 341 pairs with 340 blanks, 682 + 340 = 1022 characters.
  for (int i = 0; i < 341; ++i) many += "01 ";
  many += "01";
  g_log.clear();
  as_SetENETPath(&block, many.c_str());  // 1025 characters: cut at a blank, 341 bytes
  EXPECT_NE(g_log.find("Path too long! Truncated!"), std::string::npos);
  EXPECT_EQ(as_GetENETHexPath(&block, nullptr), 341);
  EXPECT_EQ(std::strlen(block.enetPath.text), 1022u);
}

TEST_F(Params, RegistryItemsCommandLineAndArgumentsInPriority) {
  // Each source has its own priority: an item is overridden by the same word in the CommandLine
  // item, and both by an argument word; other items stand as read.
  put_item("MessageTimeOut", "1234");
  put_item("ConnectionSize", "0x100");
  put_item("CommType", "ENET");
  put_item("Protocol", "bogus");
  put_item("RequestedPacketInterval", "555");
  put_item("LogFilePath 2.0", "DEFAULTLOGFILE");
  put_item("ADFTemplatePath", "C:\\Adf");
  put_item("Verbose", std::string(20, '1'));  // longer than its item
  // Leading blanks and a tab separate words; the quoted +l word keeps its inner blank and loses
  // its quotes, and "#Rev" stays a word of its own.
  put_item("CommandLine", "  -y123\t+l\"C:\\My Logs\\\" #Rev");
  load({"-m777"});
  EXPECT_EQ(as_GetMsgTimeOut(&block), 777u);  // the argument word wins
  // The ConnectionSize item "0x100" is read as hex, 256; the bogus Protocol item falls back to 2
  // with a warning whose capitalisation differs from the letter-word warning.
  EXPECT_EQ(as_GetConnectionSize(&block), 256u);
  EXPECT_EQ(as_GetCommType(&block), 3u);
  EXPECT_EQ(block.protocol, 2u);
  EXPECT_NE(g_log.find("Warning: Bad Protocol Value!"), std::string::npos);
  EXPECT_EQ(as_GetRequestedPacketInterval(&block), 123u);  // command line over the item
  EXPECT_STREQ(block.logFilePath, "C:\\My Logs\\");
  // The ADFTemplatePath item gains a trailing backslash; the quoted log path already ends in one.
  EXPECT_STREQ(block.adfTemplatePath, "C:\\Adf\\");
  EXPECT_EQ(as_GetVerbose(&block), 0x2000);
  // The Verbose item is 20 characters, 21 with its terminator, more than its 16-byte item holds,
  // so it is refused with a warning and the value stays 0x2000.
  EXPECT_NE(g_log.find("WARNING: Verbose[16] buffer too small for string of 21 characters!"), std::string::npos);
  EXPECT_TRUE(as_isCLAInitialized());
  int count = 0;
  char** words = nullptr;
  // The CommandLine item comes back split like argv: the item name as word 0, then its three
  // words.
  EXPECT_EQ(as_GetCLARegKeyValues(&count, &words), 1);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(words[0], "CommandLine");
  EXPECT_STREQ(words[1], "-y123");
  EXPECT_STREQ(words[2], "+lC:\\My Logs\\");
  EXPECT_STREQ(words[3], "#Rev");
  // The display ran (argument words were given).
  EXPECT_NE(g_log.find("Comm Type           = ENET"), std::string::npos);
  // The display joins the words, each followed by one blank.
  EXPECT_NE(g_log.find("Command Line        = -y123 +lC:\\My Logs\\ #Rev "), std::string::npos);
  EXPECT_NE(g_log.find("Raw Registry Key:CommandLine   -y123"), std::string::npos);
}

TEST_F(Params, NonTextRegistryValueIsNotTrusted) {
  HKEY k = nullptr;
  // The value is written as the key's default value (null name) under kBase plus the item name, as
  // put_item does, but as REG_DWORD; a non-text value is refused and the default 32000 stays.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kBase) + "MessageTimeOut").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  DWORD v = 5;
  RegSetValueExA(k, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
  load({});
  EXPECT_EQ(as_GetMsgTimeOut(&block), 32000u);
  EXPECT_NE(g_log.find("is not a text value!"), std::string::npos);
}

TEST_F(Params, RegistryKeysAndHiveFromArgumentWords) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Top\\Second\\MessageTimeOut", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &k, nullptr),
            0);
  // The size 5 includes the terminator of "4321".
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("4321"), 5);
  RegCloseKey(k);
  // A hive name word selects the hive, +s the second-level key and +k the top-level key, so the
  // item is read from Software\Top\Second\MessageTimeOut under the current user.
  load({"HKEY_CURRENT_USER", "+sSecond", "+kSoftware\\Top"});
  EXPECT_EQ(as_GetMsgTimeOut(&block), 4321u);
  char key[200];
  // Both key getters return the key with a trailing backslash.
  as_GetTopLevelRegistryKey(key);
  EXPECT_STREQ(key, "Software\\Top\\");
  as_Get2ndLevelRegistryKey(key);
  EXPECT_STREQ(key, "Second\\");
  // 127 characters are accepted with 0; 128 return 65535 and leave the 127-character key in place.
  EXPECT_EQ(as_SetTopLevelRegistryKey(std::string(127, 'k').c_str()), 0);
  EXPECT_EQ(as_SetTopLevelRegistryKey(std::string(128, 'k').c_str()), 65535);
  as_GetTopLevelRegistryKey(key);
  EXPECT_EQ(std::string(key), std::string(127, 'k') + "\\");
}

TEST_F(Params, HiveSelectionRules) {
  char name[40];
  // The first selection sticks, so the later HKEY_USERS call changes nothing; only nullptr goes
  // back to HKEY_LOCAL_MACHINE.
  as_SetRegKeyHive(HKEY_CURRENT_USER);
  as_SetRegKeyHive(HKEY_USERS);  // a hive is selected already
  as_GetRegKeyHive(name, nullptr);
  EXPECT_STREQ(name, "HKEY_CURRENT_USER");
  as_SetRegKeyHive(nullptr);
  as_GetRegKeyHive(name, nullptr);
  EXPECT_STREQ(name, "HKEY_LOCAL_MACHINE");
  // A handle matching no supported hive gives a fixed text instead of a name.
  as_GetHiveName(name, reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000009u)));
  EXPECT_STREQ(name, "Un-Supported Hive Value");
}

TEST_F(Params, DebugOverridesUnderADebugger) {
  // ZQ_DEBUGGER is set only around the load, so no other test sees it.
  setenv("ZQ_DEBUGGER", "1", 1);
  load({"+v700000"});
  unsetenv("ZQ_DEBUGGER");
  EXPECT_EQ(as_GetRequestedPacketInterval(&block), 150000000u);
  EXPECT_EQ(as_GetMsgTimeOut(&block), 600000u);
  EXPECT_EQ(as_GetSecondMessageTimeOut(&block), 600000u);
  EXPECT_EQ(as_GetTransactionMessageTimeOut(&block), 600000u);
  // Every other timeout takes 600000, but the clear-memory timeout keeps the +v value because that
  // word was given.
  EXPECT_EQ(as_GetClearMemoryMessageTimeOut(&block), 700000u);  // +v was given
  EXPECT_NE(g_log.find("Debugging Application IS Present"), std::string::npos);
}

TEST_F(Params, DefaultBlockHoldsTheLoadTimeDefaults) {
  // A nullptr block means the default block: getters on nullptr read it, and setters on nullptr
  // write it, so "0x1F4" lands there as 500.
  CLAParams* d = as_GetDefaultCLAParams();
  EXPECT_EQ(as_GetMsgTimeOut(nullptr), 32000u);
  EXPECT_EQ(as_GetRequestedPacketInterval(nullptr), 8000000u);
  EXPECT_EQ(as_GetLogFileMaximumSize(nullptr), 262144000u);
  EXPECT_EQ(as_GetDHPHexPath(nullptr, nullptr), 4);
  char text[1100] = "";
  as_GetVOLCommSetup(nullptr, text);
  EXPECT_STREQ(text, "Velmora9000");
  as_GetProtocolString(nullptr, text);
  EXPECT_STREQ(text, "ASA");
  as_SetConnectionSize(nullptr, "0x1F4");
  EXPECT_EQ(d->connectionSize, 500u);
  // With zero words the load runs without printing the display, so no "Comm Type" line reaches the
  // log.
  as_InitCLAParams(nullptr, 0, nullptr);  // no words: no display
  EXPECT_STREQ(d->cnetDriverName, "Jw_VYSK-1");
  EXPECT_EQ(g_log.find("Comm Type"), std::string::npos);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// Builds hex-pair text of count bytes: b0 0b, the u16 count-4 low byte first, then 0x41 fillers;
// for count 510, n = 506 = 0x01FA, giving " fa 01".
std::string target_text(size_t count) {
  // u16 at bytes 2-3 = count - 4.
  std::string t = "b0 0b";
  size_t n = count - 4;
  char buf[32];
  std::snprintf(buf, sizeof buf, " %02x %02x", static_cast<unsigned>(n & 0xFF), static_cast<unsigned>((n >> 8) & 0xFF));
  t += buf;
  for (size_t i = 4; i < count; ++i) t += " 41";
  return t;
}

TEST_F(Params, TargetDataFromFileOrHexPairs) {
  std::string dir = zqtest::temp_dir();
  // The u16 at bytes 2-3 is 1, one byte after the four-byte header, 5 bytes in all, and the stored
  // length is 5.
  write_file(dir + "/t5.txt", "00 00 01 00 aa\n");
  as_SetNAVLINData(&block, (dir + "/t5.txt").c_str());
  uint8_t data[512];
  uint16_t size = sizeof data;
  ASSERT_EQ(as_GetNAVLINData(&block, data, &size), 5);
  EXPECT_EQ(data[4], 0xaa);
  EXPECT_NE(g_log.find("Reading Navlin Target file"), std::string::npos);

  // The size word reports the length; nothing is copied into a small buffer.
  size = 3;
  EXPECT_EQ(as_GetNAVLINData(&block, data, &size), 0);
  EXPECT_EQ(size, 5);

  // A file of 510 bytes fits; 511 does not and nothing is stored.
  write_file(dir + "/t510.txt", target_text(510));
  as_SetNAVLINData(&block, (dir + "/t510.txt").c_str());
  size = sizeof data;
  EXPECT_EQ(as_GetNAVLINData(&block, data, &size), 510);
  write_file(dir + "/t511.txt", target_text(511));
  as_SetNAVLINData(&block, "0102030405");
  g_log.clear();
  as_SetNAVLINData(&block, (dir + "/t511.txt").c_str());
  size = sizeof data;
  EXPECT_EQ(as_GetNAVLINData(&block, data, &size), 5);
  EXPECT_NE(g_log.find("does not fit its 510-byte field"), std::string::npos);
  write_file(dir + "/t600.txt", target_text(600));
  as_SetNAVLINData(&block, (dir + "/t600.txt").c_str());
  size = sizeof data;
  EXPECT_EQ(as_GetNAVLINData(&block, data, &size), 5);

  // A count that does not match falls back to hex pairs, which fail.
  write_file(dir + "/bad.txt", "00 00 05 00 aa\n");
  as_SetNAVLINData(&block, (dir + "/bad.txt").c_str());
  size = sizeof data;
  EXPECT_EQ(as_GetNAVLINData(&block, data, &size), 0);
  EXPECT_NE(g_log.find("ERROR: Number of bytes read does not match size embedded in file!"), std::string::npos);
  EXPECT_NE(g_log.find("not found!"), std::string::npos);

  // Hex pairs are read in either case: "0a0B" gives 2 bytes, and an odd digit count like "0a0"
  // gives 0.
  as_SetNAVLINData(&block, "0a0B");
  size = sizeof data;
  EXPECT_EQ(as_GetNAVLINData(&block, data, &size), 2);
  as_SetNAVLINData(&block, "0a0");
  size = sizeof data;
  EXPECT_EQ(as_GetNAVLINData(&block, data, &size), 0);
  // 1022 digits would be 511 bytes, more than the field holds, so nothing is stored and the length
  // is 0.
  as_SetNAVLINData(&block, std::string(1022, '1').c_str());
  EXPECT_NE(g_log.find("NAVLIN HEX Data Buffer Too Small!"), std::string::npos);
  EXPECT_EQ(block.navlinLength, 0);
}

TEST_F(Params, TargetDataRegistryTextIsSizedFromItsCount) {
  put_item("NavlinData", "");
  std::vector<uint8_t> bytes(342, 0x5a);
  // Two hex characters per byte: 342 bytes would be 1026 characters and are refused; 341 bytes,
  // 1023 characters, are refused too, since they could not be read back; 340 bytes, 1020
  // characters, are written.
  as_WriteNAVLINDataRegKey(nullptr, bytes.data(), 342);
  EXPECT_NE(g_log.find("Can't Set Registry key! String Too Long!"), std::string::npos);
  EXPECT_EQ(get_item("NavlinData"), "");
  as_WriteNAVLINDataRegKey(nullptr, bytes.data(), 341);  // 1023 characters: could not be read back
  EXPECT_EQ(get_item("NavlinData"), "");
  // 340 bytes are written and read back through the item into the block.
  as_WriteNAVLINDataRegKey(nullptr, bytes.data(), 340);
  EXPECT_NE(g_log.find("Successful"), std::string::npos);
  char text[1024];
  uint16_t err = 0;
  // The item is read back into a 1024-byte text and fed to the setter, taking the 340 bytes
  // through the item into the block.
  ASSERT_EQ(as_ReadRegistryItem(kNavlinItem, text, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(std::strlen(text), 1020u);
  as_SetNAVLINData(&block, text);
  EXPECT_EQ(block.navlinLength, 340);
  EXPECT_EQ(block.navlinData[339], 0x5a);
}

}  // namespace
