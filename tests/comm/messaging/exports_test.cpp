// The library's plain exports: every name resolves in libZoltraComm.so, and
// the exports that add something to the operation they forward to.
#include "comm/messaging/exports.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/core/classrev.h"
#include "comm/core/packetlog.h"
#include "comm/core/valueconv.h"
#include "comm/messages/ctime.h"
#include "platform/system/registry.h"

namespace {

// Every plain export by name. QxParseChangeLogRecord comes in three
// overloaded forms and is checked by address below.
const char* const kExports[] = {
    "CopyIOI",
    "CreateAttrList",
    "DisplayCLAParams",
    "GetCLARegKeyValues",
    "GetDescriptionAttribute",
    "GetHresultFromStatus",
    "InitCLAParams",
    "PutDescriptionAttribute",
    "QxAddSpecialArraySizeEntry",
    "QxAddSpecialFormatEntry",
    "QxCalculateCRC",
    "QxCalculateTemplateHandle",
    "QxDisplayDirectCommand",
    "QxDisplayDirectCommandData",
    "QxDisplayDirectCommandReply",
    "QxDisplayDirectCommandReplyData",
    "QxDisplayDirectCommandReplyTable",
    "QxDisplayDirectCommandTable",
    "QxGetConnectionWatchDogRegKeyString",
    "QxGetConnectionWatchDogRegKeyValue",
    "QxGetDataTypeRegKeyString",
    "QxGetDataTypeRegKeyValue",
    "QxGetDirectCommandParamCount",
    "QxGetDirectCommandParamFormat",
    "QxGetDirectCommandParamInfo",
    "QxGetDirectCommandParamList",
    "QxGetDirectCommandParamType",
    "QxGetDirectCommandReplyParamCount",
    "QxGetDirectCommandReplyParamList",
    "QxGetFloatFieldWidth",
    "QxGetFloatFormat_e",
    "QxGetFloatFormat_f",
    "QxPackDirectCommandData",
    "QxPackDirectCommandParameters",
    "QxPackTemplateMember",
    "QxPackTemplateName",
    "QxParseDirectCommandReplyData",
    "QxParseDirectCommandReplyParameters",
    "QxParseTemplateMember",
    "QxParseTemplateName",
    "QxSetFloatFieldWidth",
    "QxSetFloatFormat_e",
    "QxSetFloatFormat_f",
    "QxStringtoValue",
    "QxValuetoString",
    "SetDebugConfig",
    "SetDebugService",
    "SetLogService",
    "SetSRWarningCount",
    "abm_AiProcessReply32",
    "abm_ClassNames",
    "abm_GetClassName",
    "abm_GetLastInputString",
    "abm_GetNextAcObjClass",
    "abm_GetVelmoraControllerTypeString",
    "abm_LogText",
    "abm_LogTextNewLine",
    "abm_PackLargeUDT_Data",
    "abm_PackUDT_Data",
    "abm_ap_GetOperationsTableMask",
    "abm_ap_GetOpsTableName",
    "abm_as_CloseFile",
    "abm_as_CloseLogWindow",
    "abm_as_DataFormat",
    "abm_as_DisplayAsaScns",
    "abm_as_DisplayCLAHelpText",
    "abm_as_DisplayCLAParams",
    "abm_as_Dump_STSEXT_Errors",
    "abm_as_EnterLogFileCS",
    "abm_as_GetCLAFileName",
    "abm_as_GetError",
    "abm_as_GetMsgTimeOut",
    "abm_as_GetProtocolString",
    "abm_as_GetVOLCommSetup",
    "abm_as_Get_any",
    "abm_as_Get_input",
    "abm_as_GethIOIseqIndex",
    "abm_as_InitCLAParams",
    "abm_as_InitInquire",
    "abm_as_InquireText",
    "abm_as_IsSequentialIOI",
    "abm_as_LeaveLogFileCS",
    "abm_as_OpenFile",
    "abm_as_OpenLogWindow",
    "abm_as_ReadClassFromFLT",
    "abm_as_ReadElementFromFLT",
    "abm_as_ReadInstanceFromFLT",
    "abm_as_ReadNext",
    "abm_as_ReadSymbolFromFLT",
    "abm_as_Set2ndLevelRegistryKey",
    "abm_as_SetCLAFileName",
    "abm_as_SetError",
    "abm_as_SetMsgTimeOut",
    "abm_as_SetNAVLINData",
    "abm_as_SetProtocol",
    "abm_as_SetTopLevelRegistryKey",
    "abm_as_SetVOLCommSetup",
    "abm_as_data_size",
    "abm_as_gets",
    "abm_as_hIOI_Format",
    "abm_as_isClassRegistered",
    "abm_byte_decode",
    "abm_byte_encode",
    "abm_cm_DisplayData",
    "abm_cm_OptionalMask",
    "abm_cm_ReadAnyCDIItem",
    "abm_cm_RequiredMask",
    "abm_fgets",
    "abm_isFileLogging",
    "abm_isLoggingInitialized",
    "abm_isOaDeviceProductName",
    "abm_isTREPackets",
    "abm_isTextLogging",
    "abm_isWindowLogging",
    "abm_long_decode",
    "abm_long_encode",
    "abm_oa_GetASCIIFromDateTime",
    "abm_oa_GetASCIIFromLTIME",
    "abm_oa_GetAllList",
    "abm_oa_GetAllListSkipUnused",
    "abm_oa_GetDateTimeFromASCII",
    "abm_oa_GetDateTimeFromLTIME",
    "abm_oa_GetDirectCommandTestData",
    "abm_oa_GetLTIMEFromDateTime",
    "abm_oa_GetUDTHeaderSize",
    "abm_oa_IAData",
    "abm_oa_IAType",
    "abm_oa_IsReadByIdPhysicalAddress",
    "abm_oa_ItemSize",
    "abm_oa_ItemType",
    "abm_oa_MessageRouter",
    "abm_oa_NumberofAttributes",
    "abm_oa_Obj133VerifyData",
    "abm_oa_Obj141VerifyData",
    "abm_oa_Obj164VerifyData",
    "abm_oa_Obj240VerifyData",
    "abm_oa_Pack_CreateList",
    "abm_oa_Parse_AnySingle",
    "abm_oa_TableSize",
    "abm_oa_isACgsv",
    "abm_oa_isACssv",
    "abm_oa_isChangeLoggedObject",
    "abm_word_decode",
    "abm_word_encode",
};

// dlopen with a null path gives a handle for the running program and the libraries loaded with it,
// so each dlsym below searches everything the test links. dladdr then names the object file that
// actually holds the address. That makes the check fail when a name is defined only in the test
// binary, or first in some other library, even though dlsym found it.
TEST(PlainExports, EveryNameResolvesInTheLibrary) {
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  for (const char* name : kExports) {
    // A null result means the name is not visible in the global scope at all. Without this check,
    // dladdr would be handed a null address.
    void* address = dlsym(self, name);
    ASSERT_NE(address, nullptr) << name << " is not exported";
    Dl_info info{};
    // dladdr returns 0 when the address lies in no loaded object. On that path info.dli_fname
    // would not be filled in.
    ASSERT_NE(dladdr(address, &info), 0) << name;
    // A substring match accepts the library wherever it was loaded from, whatever its directory
    // prefix.
    EXPECT_NE(std::string(info.dli_fname).find("libZoltraComm.so"), std::string::npos)
        << name << " resolves in " << info.dli_fname;
  }
  using Five =
      HRESULT (*)(const void*, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*);
  using Seven = HRESULT (*)(const void*, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                            uint32_t*, uint32_t*, uint32_t*);
  using WithGuid = HRESULT (*)(const void*, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                               uint32_t*, uint32_t*, uint32_t*, uint16_t*, uint16_t*, _metadata_guid_data*);
  // Each static_cast to a function-pointer type selects the one overload whose parameter list
  // matches exactly. The three addresses are therefore distinct functions, each checked for the
  // object that holds it.
  const void* forms[] = {reinterpret_cast<const void*>(static_cast<Five>(&QxParseChangeLogRecord)),
                         reinterpret_cast<const void*>(static_cast<Seven>(&QxParseChangeLogRecord)),
                         reinterpret_cast<const void*>(static_cast<WithGuid>(&QxParseChangeLogRecord))};
  for (const void* f : forms) {
    Dl_info info{};
    ASSERT_NE(dladdr(f, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libZoltraComm.so"), std::string::npos) << info.dli_fname;
  }
  // Releases the reference that dlopen took on the program handle.
  dlclose(self);
}

// Three records of each size, the u16 words numbered so that a field read
// from the wrong offset shows.
std::vector<uint8_t> records(uint32_t size) {
  // Byte i holds i + 1, truncated to 8 bits. For three 32-byte records that is 1 through 96, so no
  // two u16 words in the block are equal.
  std::vector<uint8_t> out(3 * size);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
  return out;
}
// Both readers are little-endian. For example, u16_at(b, 0) is 1 | 2 << 8 = 0x0201, and u32_at(b,
// 0) is 0x04030201.
uint32_t u16_at(const std::vector<uint8_t>& b, size_t off) { return b[off] | b[off + 1] << 8; }
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) { return u16_at(b, off) | u16_at(b, off + 2) << 16; }

TEST(PlainExports, ChangeLogRecordsOfEachSize) {
  for (uint32_t size : {kChangeLogRecord12, kChangeLogRecord16, kChangeLogRecord32}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> b = records(size);
    // Records are numbered from 1, so record 3 begins after two whole records. For a 16-byte
    // record that is byte 32.
    const size_t r = 2 * size;  // record number 3
    // For 12- and 16-byte records this is the record's last four bytes. For a 32-byte record it is
    // the u32 at record offset 12, the same bytes read below as x0 and x1. For size 16, bytes 44
    // to 47 hold 45 to 48, giving 0x302F2E2D.
    const uint32_t tail = u32_at(b, r + size - (size == 32 ? 20 : 4));
    uint32_t f[7] = {};
    // The five-output form reads words at offsets 0 and 2, then 4 and 6 in a 12-byte record but 6
    // and 10 in the longer ones, then the tail. The words at 4 and 8 of a longer record are left
    // out.
    ASSERT_EQ(QxParseChangeLogRecord(b.data(), size, 3, 3, &f[0], &f[1], &f[2], &f[3], &f[4]), S_OK);
    const bool shortRecord = size == 12;
    EXPECT_EQ(f[0], u16_at(b, r));
    EXPECT_EQ(f[1], u16_at(b, r + 2));
    EXPECT_EQ(f[2], u16_at(b, r + (shortRecord ? 4 : 6)));
    EXPECT_EQ(f[3], u16_at(b, r + (shortRecord ? 6 : 10)));
    EXPECT_EQ(f[4], tail);

    // x0, x1 and the guid start at values the call must overwrite. An output left unwritten
    // therefore fails, even where zero is expected.
    uint16_t x0 = 9, x1 = 9;
    _metadata_guid_data guid;
    std::memset(&guid, 0xEE, sizeof guid);
    ASSERT_EQ(
        QxParseChangeLogRecord(b.data(), size, 3, 3, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &x0, &x1, &guid),
        S_OK);
    // The seven-output form adds the words at offsets 4 and 8, which a 12-byte record lacks. For
    // that size, outputs 3 and 5 are expected as zero.
    const uint32_t expected[7] = {u16_at(b, r),
                                  u16_at(b, r + 2),
                                  shortRecord ? 0 : u16_at(b, r + 4),
                                  u16_at(b, r + (shortRecord ? 4 : 6)),
                                  shortRecord ? 0 : u16_at(b, r + 8),
                                  u16_at(b, r + (shortRecord ? 6 : 10)),
                                  tail};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(f[i], expected[i]) << "output " << i + 1;
    // Only a 32-byte record carries x0, x1 and the guid. For the other sizes the call must clear
    // them rather than leave 9 and 0xEE.
    EXPECT_EQ(x0, size == 32 ? u16_at(b, r + 12) : 0u);
    EXPECT_EQ(x1, size == 32 ? u16_at(b, r + 14) : 0u);
    uint8_t wantGuid[16] = {};
    if (size == 32) std::memcpy(wantGuid, b.data() + r + 16, 16);
    EXPECT_EQ(std::memcmp(guid.bytes, wantGuid, 16), 0);
  }
  // Null outputs are skipped.
  const std::vector<uint8_t> b = records(16);
  // Every output pointer is null, and the call still succeeds without writing anything.
  EXPECT_EQ(QxParseChangeLogRecord(b.data(), 16, 3, 1, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
}

TEST(PlainExports, ChangeLogRecordArgumentsRefused) {
  const std::vector<uint8_t> b = records(16);
  uint32_t o = 7;
  const struct {
    const void* block;
    uint32_t size, count, number;
  } cases[] = {
      {nullptr, 16, 3, 1},   // no block
      {b.data(), 16, 0, 1},  // no records
      {b.data(), 16, 3, 0},  // numbers count from 1
      {b.data(), 16, 3, 4},  // past the last record
      {b.data(), 20, 3, 1},  // a size no change log has
  };
  // Each refused argument set gives the same result. o is shared by all five outputs and was set
  // to 7 beforehand, so any write at all would show.
  for (const auto& c : cases) {
    EXPECT_EQ(QxParseChangeLogRecord(c.block, c.size, c.count, c.number, &o, &o, &o, &o, &o), ZQ_HR(0x80042518))
        << c.size << " " << c.count << " " << c.number;
    EXPECT_EQ(o, 7u) << "nothing written on a refusal";
  }
}

TEST(PlainExports, ValueConversionResults) {
  uint16_t value = 0;
  const uint16_t format = 0x12;  // 16-bit unsigned decimal
  EXPECT_EQ(QxStringtoValue(&value, "1234", format, sizeof value), S_OK);
  EXPECT_EQ(value, 1234);
  // Parsing stops at the non-digit and fails, instead of returning the 12 read so far.
  EXPECT_EQ(QxStringtoValue(&value, "12a", format, sizeof value), ZQ_HR(0x8004251A)) << "expecting a digit";
  EXPECT_EQ(QxStringtoValue(&value, "1", 0x81, sizeof value), ZQ_HR(0x8004251B)) << "not a radix";
  // After both failures the value still holds 1234 from the first call, so a failed conversion
  // writes nothing.
  EXPECT_EQ(value, 1234);

  char text[32];
  EXPECT_EQ(QxValuetoString(text, &value, format, sizeof text, sizeof value), S_OK);
  EXPECT_STRNE(text, "");
  // A value that formats to nothing: no room for any text.
  EXPECT_EQ(QxValuetoString(text, &value, format, 1, sizeof value), E_FAIL);
  EXPECT_STREQ(text, "");
}

TEST(PlainExports, ClassNamesAndTheNextControllerClass) {
  // With a second argument of 0, an unknown class such as 0x3FF gives null. With 1, it gives the
  // same text that as_FormatUnknownClassName produces.
  EXPECT_NE(abm_GetClassName(1, 0), nullptr) << "the identity has a name";
  EXPECT_EQ(abm_GetClassName(0x3FF, 0), nullptr);
  ASSERT_NE(abm_GetClassName(0x3FF, 1), nullptr);
  EXPECT_STREQ(abm_GetClassName(0x3FF, 1), as_FormatUnknownClassName(0x3FF));
  // From 1279 the next class is 1280. From 1300, past it, the answer is still 1280.
  EXPECT_EQ(abm_GetNextAcObjClass(1279), 1280);
  EXPECT_EQ(abm_GetNextAcObjClass(1300), 1280);
  // From 0 the result is the lowest class for which as_isAcObjClass holds. The loop checks that no
  // class from 1 up to it qualifies.
  const uint16_t next = abm_GetNextAcObjClass(0);
  ASSERT_LT(next, 1280);
  EXPECT_TRUE(as_isAcObjClass(next));
  for (uint16_t c = 1; c < next; ++c) EXPECT_FALSE(as_isAcObjClass(c)) << c;
}

TEST(PlainExports, ControllerTimesCrossByAddress) {
  // 1.5 s after the first year's start, as an 8-byte value in memory.
  const uint64_t ltime = 1500000;
  char text[64] = "";
  // The text shows 1500000 as one and a half seconds, so the value counts microseconds. The call
  // returns 0 on success, and a null time pointer gives 65535.
  EXPECT_EQ(abm_oa_GetASCIIFromLTIME(text, &ltime, 5, 1972), 0);
  EXPECT_STREQ(text, "Jan 01 1972 00:00:01.500");
  EXPECT_EQ(abm_oa_GetASCIIFromLTIME(text, nullptr, 5, 1972), 65535);

  uint8_t record[kDateTimeSize] = {};
  // The pointer-taking export must fill the record byte for byte as oa_GetDateTimeFromLTIME does
  // from the value. Converting back with the same base year 1970 must return the original count.
  abm_oa_GetDateTimeFromLTIME(record, &ltime, 1970);
  uint8_t expected[kDateTimeSize] = {};
  oa_GetDateTimeFromLTIME(expected, ltime, 1970);
  EXPECT_EQ(std::memcmp(record, expected, sizeof record), 0);
  uint64_t back = 0;
  abm_oa_GetLTIMEFromDateTime(&back, record, 1970);
  EXPECT_EQ(back, ltime);
}

TEST(PlainExports, CloseFileAlwaysGivesZero) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The call closes the file and nulls the caller's pointer. A second call on the null pointer
  // still returns 0 rather than an error.
  EXPECT_EQ(abm_as_CloseFile(&f), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(abm_as_CloseFile(&f), 0);
}

TEST(PlainExports, RegistryItemKeyTexts) {
  char key[512];
  uint16_t size = sizeof key;
  // On success, size comes back as the text length without its terminator.
  ASSERT_EQ(QxGetDataTypeRegKeyString(key, &size), S_OK);
  EXPECT_EQ(size, std::strlen(key));
  EXPECT_NE(std::string(key).find("UnicodeDisplayStyle"), std::string::npos) << key;
  uint16_t shortSize = 5;
  // Five bytes are too small for the watchdog key. The call fails with this result and raises
  // shortSize above 5.
  EXPECT_EQ(QxGetConnectionWatchDogRegKeyString(key, &shortSize), ZQ_HR(0x80042000));
  EXPECT_GT(shortSize, 5);
  uint16_t value = 77;
  // Nothing stored under the item in a fresh registry.
  EXPECT_EQ(QxGetConnectionWatchDogRegKeyValue(&value), E_FAIL);
  // A failed read still writes 0 over the 77 passed in.
  EXPECT_EQ(value, 0);

  // The item's text, read as a decimal number.
  size = sizeof key;
  ASSERT_EQ(QxGetDataTypeRegKeyString(key, &size), S_OK);
  HKEY k = nullptr;
  // The key is created at the path the library reports under HKEY_LOCAL_MACHINE, giving the value
  // something to read.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0) << key;
  const char text[] = "12";
  // The text is stored as the key's default value. Its size is sizeof text, 3 bytes including the
  // terminator.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
  RegCloseKey(k);
  EXPECT_EQ(QxGetDataTypeRegKeyValue(&value), S_OK);
  EXPECT_EQ(value, 12);
}

}  // namespace
