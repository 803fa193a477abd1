// Attribute definition files (ADF): one text file per CIP class revision
// describes its class and instance attributes. The processor finds a file,
// reads it line by line, cuts lines into fields and recognises keywords, type
// words and operation-flag words; the loader reads a file in two passes
// (count, then fill one block of the counted size) and records the block in
// the registry of loaded class revisions (comm/core/classrev.h).
//
// The parser's state is library-wide and serves one load at a time; loads
// run under ASLibCS.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// One field record of an attribute: the first record sits inline in its
// row; members, typedef records and the data of sized attributes follow in
// the chain. The name is kept without its double quotes (null: no name).
struct ap_ADF {
  const char* name;
  uint16_t format;  // QxDataFormat word
  uint16_t count;   // element count; 0 means 128
  ap_ADF* next;
};

// One attribute row of a table; a row numbered 0, 0x7FFE or 0x7FFF ends it.
struct ap_CIA {
  uint16_t attribute;
  uint16_t getAllPosition;  // 1-based; 0: not in Get Attributes All
  ap_ADF record;
  uint32_t operations;
  uint64_t notify;
};

// The start of a loaded class revision's block: the class-attribute table
// and the instance-attribute table (either may be null).
struct ap_CAIA {
  ap_CIA* ca;
  ap_CIA* ia;
};

// Limits of the file format.
constexpr size_t kAdfLineChars = 255;    // characters per read of a line
constexpr size_t kAdfMaxFields = 8;      // fields per line
constexpr size_t kAdfFieldTextMax = 41;  // characters of a stored field text
constexpr size_t kAdfMaxNestedLiterals = 20;
constexpr size_t kAdfMaxTypedefs = 20;
constexpr size_t kAdfMaxMemberLevels = 200;  // continuation lines of one attribute before the warning
constexpr size_t kAdfBlockSpare = 200;
constexpr uint16_t kClassOnlyBase = 4096;  // registry class of class-only table n: 4096 + n

// Keyword codes.
enum : uint16_t {
  kKwNone = 0,
  kKwComment = 1,
  kKwEnd = 2,
  kKwEndCA = 3,
  kKwEndIA = 4,
  kKwEndStruct = 5,
  kKwEquals = 6,
  kKwName = 7,
  kKwNext = 8,
  kKwPrefix = 9,
  kKwSkip = 10,
  kKwNumber = 11,
  kKwTypedef = 12,
  kKwTdName = 13,
  kKwTdPrefix = 14,
  kKwEndTypedef = 15,
  kKwAdfLiteral = 16,
  kKwCiaLiteral = 17,
  kKwDefLiteral = 18,
  kKwStrLiteral = 19,
  kKwEndLiteralAdf = 20,
  kKwEndLiteralCia = 21,
  kKwEndLiteralDef = 22,
  kKwEndLiteralStr = 23,
  kKwBasePrefix = 24,
  kKwClass1 = 25,
  kKwClass9 = 33,
  kKwAsaName = 34,
};

// Field kinds.
enum : uint8_t {
  kFieldText = 0,
  kFieldWord = 1,
  kFieldWord2 = 2,
  kFieldNumber = 3,
  kFieldType = 4,
  kFieldMask = 5,
};

// Message severities.
enum : uint16_t { kAdfFatal = 2, kAdfWarning = 3 };

// The lazy registration hook: called with the class after a load.
typedef uint32_t (*ap_LoadHook)(uint16_t classId);

extern "C" {
// File names and input.
uint16_t ap_MakeADFFileName(char* name, size_t nameSize, const char* extension, uint16_t classId, uint16_t revision,
                            uint16_t classObject);
uint16_t ap_OpenInputFile(const char* folder, const char* name, const char* extension, uint16_t firstPass);
void ap_CloseInputFile();
// The next non-empty compacted line outside literal blocks ("" at the end).
const char* ap_ReadLine(char* buffer, size_t bufferSize);
void ap_PushBackLine(const char* line);
uint16_t ap_CompactLine(const char* line, char* out, size_t outSize);
uint16_t ap_SplitFields(const char* compacted);
uint16_t ap_GetKeywordCode(const char* text);
uint16_t ap_GetTypeCode(const char* word);
uint16_t ap_ParseTypeExpression(const char* expression);
uint32_t ap_ParseOpsMask(const char* expression);
uint32_t ap_GetOpsTableFlag(const char* mnemonic);
void ap_Message(const char* text, uint16_t severity);

// Loading and the registry of loaded class revisions.
ap_CAIA* ap_GetCAIA(uint16_t classId, uint16_t revision);
uint16_t ap_LoadClassRevision(uint16_t classId, uint16_t revision);
uint16_t ap_ReadADFTemplate(uint16_t classId, uint16_t revision, uint16_t classObject, uint8_t** block,
                            uint32_t* blockSize, char* name);
uint16_t ap_RegisterClassRevision(const char* name, uint16_t classId, uint16_t revision);
uint16_t ap_SetClassRevisionBlock(uint16_t classId, uint16_t revision, uint8_t* block, uint32_t blockSize,
                                  const char* name);
uint16_t ap_GetClassOnlyTable(ap_CIA** table, uint16_t classOnly, uint16_t revision, uint16_t selector);
uint32_t ap_GetTableSize(uint16_t classId, uint16_t revision, uint16_t table);
uint16_t ap_SetTableSize(uint16_t classId, uint16_t revision, uint16_t table, uint32_t size);
void ap_DisplayClassRevision(uint16_t index);
void ap_DisplayAllClassRevisions();
void ap_SetLoadHook(ap_LoadHook hook);
ap_LoadHook ap_GetLoadHook();
}

namespace zc {

// The field store of the last ap_SplitFields (fields numbered from 1).
struct AdfField {
  uint8_t kind;
  uint64_t value;
  std::string text;  // empty when the field was longer than kAdfFieldTextMax
};
uint16_t adf_field_count();
const AdfField& adf_field(uint16_t number);

// Counters of the current load.
struct AdfCounts {
  uint32_t warnings, errors, lines;
  bool fatal;
};
AdfCounts adf_counts();
// Resets the parser (closes the input, clears counters, literals and fields).
void adf_reset_parser();

// The long type word that displays a type word ("DEC" gives "DECIMAL").
const char* adf_type_display_word(const char* word);

// The current revision of a class as loads use it (revision 0 replaced).
uint16_t adf_current_revision(uint16_t classId, bool classObject);

// Test hook: runs between the counting and the loading pass.
void set_adf_between_passes_hook_for_test(void (*hook)());
// Test hook: whether attribute rows have begun (decides keyword line shapes).
void set_adf_rows_begun_for_test(bool begun);

}  // namespace zc
