/*
 * Reads ADF template text files and keeps the loaded attribute blocks in a registry keyed by class
 * and revision. One shared parser state `g` carries the open file, a one-line pushback, the stack
 * of open literals, the fields of the last split line and the warning and error counts.
 * ap_ReadLine yields compacted lines with literal sections resolved, ap_SplitFields cuts one into
 * typed fields, and ap_Message counts and logs problems. ap_ReadADFTemplate runs a counting Pass,
 * sizes and allocates one block, then reopens the file for a loading Pass into it.
 * ap_LoadClassRevision does that under the log and library locks and registers the result, and
 * ap_GetCAIA loads on first use.
 */
#include "comm/messages/adf.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/classrev.h"
#include "comm/core/packetlog.h"
#include "comm/messages/adf_internal.h"
#include "comm/messages/attrtable.h"
#include "platform/files/files.h"

namespace zc::adf_detail {

// The only parser state, read and written by every function here without a lock of its own;
// ap_LoadClassRevision holds the locks around a whole load.
Parser g;
std::string g_asa_name;  // the ".ASANAME" value of the current load

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A number field: decimal, or hexadecimal after "0x"; 0 with a warning when
// it does not start with a digit or holds a bad digit.
uint64_t parse_number(const std::string& t, const char* not_digit, bool wide) {
  // The first character must be a digit, so "0x1F" is taken (hex, 31) while "x1F" or an empty
  // field gives 0 and the caller's warning.
  if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0]))) {
    ap_Message(not_digit, kAdfWarning);
    return 0;
  }
  const bool hex = t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const size_t start = hex ? 2 : 0;
  // "0x" with nothing after it has no digits to read.
  if (start >= t.size()) {
    ap_Message("Bad Digit in Hex Value, 0 assumed", kAdfWarning);
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = start; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    unsigned d;
    if (std::isdigit(c)) {
      d = c - '0';
    } else if (hex && std::isxdigit(c)) {
      d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    } else {
      ap_Message("Bad Digit in Hex Value, 0 assumed", kAdfWarning);
      return 0;
    }
    // Unsigned arithmetic, so more digits than 64 bits hold wrap without a message.
    v = v * (hex ? 16 : 10) + d;
  }
  // Narrow fields keep the low 16 bits: 70000 becomes 4464.
  return wide ? v : (v & 0xFFFF);
}

// Asks for the template folder and appends a backslash when it lacks a separator, so a file name
// can be joined to it directly; an empty folder stays empty.
std::string template_folder() {
  char folder[kCLADirSize] = "";
  as_GetADFTemplatePath(nullptr, folder);
  std::string f = folder;
  if (!f.empty() && f.back() != '\\' && f.back() != '/') f += '\\';
  return f;
}

}  // namespace zc::adf_detail

using namespace zc::adf_detail;

namespace {

// Code 0 is absent from the table, so ap_GetKeywordCode's 0 means an unknown word.
struct KeywordRow {
  uint16_t code;
  const char* text;
};
// The four literal openers (16 to 19) and closers (20 to 23) are in the order of kLiteralNames,
// because ap_ReadLine indexes that array by a code minus the first opener or closer code.
constexpr KeywordRow kKeywords[] = {
    {1, ".COMMENT"},        {2, "END"},
    {3, ".ENDCA"},          {4, ".ENDIA"},
    {5, "ENDSTRUCT"},       {6, "="},
    {7, ".NAME"},           {8, "NEXT"},
    {9, ".PREFIX"},         {10, ".SKIP"},
    {11, ".NUMBER"},        {12, "TYPEDEF"},
    {13, ".TDNAME"},        {14, ".TDPREFIX"},
    {15, ".ENDTYPEDEF"},    {16, ".ADFLITERAL"},
    {17, ".CIALITERAL"},    {18, ".DEFLITERAL"},
    {19, ".STRLITERAL"},    {20, ".ENDLITERALADF"},
    {21, ".ENDLITERALCIA"}, {22, ".ENDLITERALDEF"},
    {23, ".ENDLITERALSTR"}, {24, ".BASEPREFIX"},
    {25, ".CLASS1"},        {26, ".CLASS2"},
    {27, ".CLASS3"},        {28, ".CLASS4"},
    {29, ".CLASS5"},        {30, ".CLASS6"},
    {31, ".CLASS7"},        {32, ".CLASS8"},
    {33, ".CLASS9"},        {34, ".ASANAME"},
};

struct TypeWord {
  const char* word;
  uint16_t code;
  const char* display;
};
// Several words share a code and a display name; BITS1 has its own code but displays as BITS8.
// Codes are ORed in a type expression, e.g. "SIGN|BITS16" gives 0x200 | 0x2 = 0x202, and
// "_typedef_" adds nothing.
constexpr TypeWord kTypeWords[] = {
    {"BITS1", 0x7, "BITS8"},
    {"BITS8", 0x1, "BITS8"},
    {"BITS16", 0x2, "BITS16"},
    {"BITS32", 0x3, "BITS32"},
    {"BITS64", 0x4, "BITS64"},
    {"BITSI64", 0xE, "BITSI64"},
    {"DEC", 0x10, "DECIMAL"},
    {"DECIMAL", 0x10, "DECIMAL"},
    {"BIN", 0x20, "BINARY"},
    {"BINARY", 0x20, "BINARY"},
    {"OCT", 0x30, "OCTAL"},
    {"OCTAL", 0x30, "OCTAL"},
    {"HEX", 0x40, "HEX"},
    {"ASC", 0x50, "ASCII"},
    {"ASCII", 0x50, "ASCII"},
    {"FLT", 0x60, "FLOAT"},
    {"FLOAT", 0x60, "FLOAT"},
    {"ARR", 0x100, "ARRAY"},
    {"ARRAY", 0x100, "ARRAY"},
    {"STR", 0x151, "STRING"},
    {"STRING", 0x151, "STRING"},
    {"SIGN", 0x200, "SIGNED"},
    {"SIGNED", 0x200, "SIGNED"},
    {"STRUC", 0x400, "STRUCTURE"},
    {"STRUCTURE", 0x400, "STRUCTURE"},
    {"PTR", 0x843, "POINTER"},
    {"ACADDR", 0x843, "POINTER"},
    {"POINTER", 0x843, "POINTER"},
    {"FORMAL", 0x2041, "ASFORMAL"},
    {"ASFORMAL", 0x2041, "ASFORMAL"},
    {"REAL", 0x63, "ASREAL"},
    {"ASREAL", 0x63, "ASREAL"},
    {"LREAL", 0x64, "ASLREAL"},
    {"ASLREAL", 0x64, "ASLREAL"},
    {"DOUBLE", 0x64, "ASDOUBLE"},
    {"ASDOUBLE", 0x64, "ASDOUBLE"},
    {"DATETIME", 0x70, "ASDATETIME"},
    {"ASDATETIME", 0x70, "ASDATETIME"},
    {"EPATH", 0x1F1, "ASEPATH"},
    {"ASEPATH", 0x1F1, "ASEPATH"},
    {"_typedef_", 0, "_typedef_"},
};

const char* const kLiteralNames[4] = {"ADF", "CIA", "DEF", "STR"};

ap_LoadHook g_load_hook = nullptr;
// Set by a successful ap_ReadADFTemplate and read by ap_LoadClassRevision straight after it, under
// the same locks.
uint16_t g_loaded_class_only = 0;  // class-only file read by the last load (0: none)
ap_CIA* g_loaded_class_table = nullptr;
void (*g_between_passes)() = nullptr;

// Each literal left open gets one warning, in opening order, and the stack is emptied.
void close_literals() {
  for (uint16_t kind : g.literals) {
    ap_Message(zc::format("%s Literal Still In Progress", kLiteralNames[kind]).c_str(), kAdfWarning);
  }
  g.literals.clear();
}

// Splits on '|' and ORs the code of each piece. The "<=" bound makes an empty expression, or a
// trailing bar, still pass one empty piece, which the type and ops lookups map to 0: "HEX|" gives
// 0x40 | 0 = 0x40.
template <class F>
uint64_t or_words(const std::string& expression, F code) {
  uint64_t v = 0;
  size_t at = 0;
  while (at <= expression.size()) {
    size_t bar = expression.find('|', at);
    if (bar == std::string::npos) bar = expression.size();
    v |= code(expression.substr(at, bar - at));
    at = bar + 1;
  }
  return v;
}

// The field kind comes from the field's position; field 6 is a mask of ops words, any other mask
// field is a full 64-bit number.
uint64_t field_value(uint8_t kind, uint16_t number, const std::string& t) {
  switch (kind) {
    case kFieldWord:
    case kFieldWord2: return ap_GetKeywordCode(t.c_str());
    case kFieldNumber: return parse_number(t, "Expecting Value, 0 assumed", false);
    case kFieldType:
      // A type field must be words, so "16" is refused with 0 rather than read as a number.
      if (!t.empty() && std::isdigit(static_cast<unsigned char>(t[0]))) {
        ap_Message("Expecting Ascii, 0 assumed", kAdfWarning);
        return 0;
      }
      return ap_ParseTypeExpression(t.c_str());
    case kFieldMask:
      if (number == 6) {
        if (!t.empty() && std::isdigit(static_cast<unsigned char>(t[0]))) {
          ap_Message("Expecting Ascii, 0 assumed", kAdfWarning);
          return 0;
        }
        return ap_ParseOpsMask(t.c_str());
      }
      return parse_number(t, "Expecting Digit, 0 assumed", true);
    default: return 0;
  }
}

}  // namespace

namespace zc {

uint16_t adf_field_count() { return g.field_count; }

// Fields are numbered from 1; 0 or a number past the last split gives an empty field.
const AdfField& adf_field(uint16_t number) {
  static const AdfField kNone{};
  if (number == 0 || number > g.field_count) return kNone;
  return g.fields[number];
}

AdfCounts adf_counts() { return AdfCounts{g.warnings, g.errors, g.line_no, g.fatal}; }

void adf_reset_parser() {
  // Closing first may warn about literals still open; the counters reset below, so those warnings
  // are logged but not counted for the next load.
  ap_CloseInputFile();
  g.literals.clear();
  g.first_pass = true;
  g.line_no = 0;
  g.has_pushed = false;
  g.pushed.clear();
  g.warnings = g.errors = 0;
  g.fatal = false;
  g.rows_begun = false;
  g.field_count = 0;
  for (auto& f : g.fields) f = AdfField{};
  g_asa_name.clear();
  g_loaded_class_only = 0;
  g_loaded_class_table = nullptr;
}

// Returns the input word itself when it is not a type word, and "" for null.
const char* adf_type_display_word(const char* word) {
  if (!word) return "";
  for (const auto& t : kTypeWords)
    if (std::strcmp(t.word, word) == 0) return t.display;
  return word;
}

uint16_t adf_current_revision(uint16_t classId, bool classObject) {
  return as_GetCIPClassRevision(classId, classObject ? 1 : 0);
}

void set_adf_between_passes_hook_for_test(void (*hook)()) { g_between_passes = hook; }

void set_adf_rows_begun_for_test(bool begun) { g.rows_begun = begun; }

}  // namespace zc

extern "C" {

// Builds "CIP" plus the class digits and "rNNv01": class object 4 at revision 2 gives
// "CIP004r02v01", non-object class 3 gives "CIPCL3r02v01". An out-of-range class or revision only
// hits a checkpoint, and the name is still built.
uint16_t ap_MakeADFFileName(char* name, size_t nameSize, const char* extension, uint16_t classId, uint16_t revision,
                            uint16_t classObject) {
  if (!name || nameSize == 0) return 65535;
  std::string n = "CIP";
  if (classObject) {
    n += zc::format(classId >= 1000 ? "%04d" : "%03d", classId);
  } else if (classId >= 1 && classId <= 9) {
    n += zc::format("CL%d", classId);
  } else {
    as_DebugCheckpoint("ap_MakeADFFileName");
  }
  // Revision 0 means the class's current revision from the revision table.
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  if (revision >= 1 && revision <= 99) {
    n += zc::format("r%02dv%02d", revision, 1);
  } else {
    as_DebugCheckpoint("ap_MakeADFFileName");
  }
  std::snprintf(name, nameSize, "%s", n.c_str());
  const char* ext = extension && *extension ? extension : ".ADF";
  const std::string folder = template_folder();
  // Fails with 65535 when the file is not found in the template folder, even though the name was
  // written.
  if (as_AccessFile(folder.c_str(), name, ext) != 0) return 65535;
  if (g.first_pass) LogTextNewLine(zc::format("%s%s", name, ext).c_str());
  return 0;
}

// Only one input file can be open; a second open is fatal until ap_CloseInputFile runs.
uint16_t ap_OpenInputFile(const char* folder, const char* name, const char* extension, uint16_t firstPass) {
  if (!name || !*name) {
    ap_Message("Input File Name Cannot be NULL", kAdfFatal);
    return 65535;
  }
  const char* dir = folder ? folder : "";
  const char* ext = extension ? extension : "";
  if (g.in) {
    ap_Message(zc::format("File %s%s%s is Already Opened", dir, name, ext).c_str(), kAdfFatal);
    return 65535;
  }
  if (firstPass) LogText(zc::format("PreProcessing File %s%s", name, ext).c_str());
  const std::string path = std::string(dir) + name + ext;
  g.in = zq_fopen(path.c_str(), "r");
  if (!g.in) {
    // A missing ".txt" file fails without a fatal message, so the caller can treat it as optional.
    if (std::strcmp(ext, ".txt") != 0)
      ap_Message(zc::format("Cannot Open File %s%s%s", dir, name, ext).c_str(), kAdfFatal);
    return 65535;
  }
  // A pushed-back line from a previous file must not appear in this one.
  g.has_pushed = false;
  return 0;
}

void ap_CloseInputFile() {
  if (g.in) {
    std::fclose(g.in);
    g.in = nullptr;
  }
  g.has_pushed = false;
  close_literals();
}

// Holds one line; a second push before a read replaces the first.
void ap_PushBackLine(const char* line) {
  g.pushed = line ? line : "";
  g.has_pushed = true;
}

// Returns the buffer holding the next compacted line, or holding "" at end of file or when no file
// is open. A pushed-back line comes first and is not counted again.
const char* ap_ReadLine(char* buffer, size_t bufferSize) {
  if (!buffer || bufferSize == 0) return "";
  buffer[0] = 0;
  if (g.has_pushed) {
    g.has_pushed = false;
    std::snprintf(buffer, bufferSize, "%s", g.pushed.c_str());
    return buffer;
  }
  char raw[kAdfLineChars + 1];
  char compact[kAdfLineChars + 1];
  while (g.in && std::fgets(raw, sizeof raw, g.in)) {
    // Counts physical lines, blank and skipped ones included, so messages name the file line; a
    // line longer than the raw buffer arrives from fgets in pieces, each counted.
    ++g.line_no;
    size_t len = std::strlen(raw);
    while (len && (raw[len - 1] == '\n' || raw[len - 1] == '\r')) raw[--len] = 0;
    // Lines that compact to nothing are skipped.
    if (ap_CompactLine(raw, compact, sizeof compact) == 0) continue;
    // Dot keywords are looked at even inside a literal; ".COMMENT" is treated like content and so
    // is skipped inside one.
    if (compact[0] == '.' && !starts_with(compact, ".COMMENT")) {
      const char* blank = std::strchr(compact, ' ');
      const std::string word(compact, blank ? size_t(blank - compact) : std::strlen(compact));
      const uint16_t code = ap_GetKeywordCode(word.c_str());
      // Literal openers are consumed, never returned; literals nest up to kAdfMaxNestedLiterals,
      // each kind at most once.
      if (code >= kKwAdfLiteral && code <= kKwStrLiteral) {
        const uint16_t kind = code - kKwAdfLiteral;
        bool open = false;
        for (uint16_t k : g.literals) open |= k == kind;
        if (g.literals.size() >= kAdfMaxNestedLiterals) {
          ap_Message("Too Many Nested Literals; Keyword Ignored!", kAdfWarning);
        } else if (open) {
          ap_Message(zc::format("%s Literal Already In Progress", kLiteralNames[kind]).c_str(), kAdfWarning);
        } else {
          g.literals.push_back(kind);
        }
        continue;
      }
      // Closers must match the innermost literal: after ADF then CIA, ".ENDLITERALADF" warns and
      // leaves both open.
      if (starts_with(word.c_str(), ".ENDLITERAL")) {
        if (code < kKwEndLiteralAdf || code > kKwEndLiteralStr) {
          ap_Message("Unknown Literal Keyword", kAdfFatal);
          continue;
        }
        const uint16_t kind = code - kKwEndLiteralAdf;
        bool open = false;
        for (uint16_t k : g.literals) open |= k == kind;
        if (!open) {
          ap_Message(zc::format("%s Literal NOT In Progress", kLiteralNames[kind]).c_str(), kAdfWarning);
        } else if (g.literals.back() != kind) {
          ap_Message("Wrong END Literal; Keyword Ignored!", kAdfWarning);
        } else {
          g.literals.pop_back();
        }
        continue;
      }
      // Other dot keywords are returned, known or not, even inside a literal.
      if (code == kKwNone) ap_Message("Unknown Keyword", kAdfWarning);
    } else if (!g.literals.empty()) {
      continue;
    }
    std::snprintf(buffer, bufferSize, "%s", compact);
    return buffer;
  }
  return buffer;
}

// Collapses each run of whitespace to one blank and drops leading and trailing whitespace: "  A \t
// B  " becomes "A B". The result is cut to outSize - 1; the length returned is 0 for a blank line.
uint16_t ap_CompactLine(const char* line, char* out, size_t outSize) {
  if (!out || outSize == 0) return 0;
  out[0] = 0;
  if (!line) return 0;
  std::string s;
  bool blank = false;
  for (const char* p = line; *p; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      blank = true;
      continue;
    }
    if (blank && !s.empty()) s += ' ';
    blank = false;
    s += *p;
  }
  if (s.size() >= outSize) s.resize(outSize - 1);
  std::memcpy(out, s.c_str(), s.size() + 1);
  return static_cast<uint16_t>(s.size());
}

// Clears the previous split first, so an empty line leaves no stale fields behind.
uint16_t ap_SplitFields(const char* compacted) {
  g.field_count = 0;
  for (auto& f : g.fields) f = zc::AdfField{};
  if (!compacted || !*compacted) return 0;
  std::vector<std::string> parts;
  // A comment or skip line becomes one field and the rest of the line is ignored.
  if (starts_with(compacted, ".COMMENT") || starts_with(compacted, ".SKIP")) {
    parts.push_back(starts_with(compacted, ".COMMENT") ? ".COMMENT" : ".SKIP");
  } else {
    const char* p = compacted;
    while (*p) {
      while (*p == ' ') ++p;
      if (!*p) break;
      // Fields past the maximum are dropped after a checkpoint.
      if (parts.size() == kAdfMaxFields) {
        as_DebugCheckpoint("ap_SplitFields");
        break;
      }
      std::string f;
      bool quoted = false;
      // Quotes keep blanks inside a field and stay in its text; an unmatched quote runs to the end
      // of the line.
      for (; *p && (quoted || *p != ' '); ++p) {
        if (*p == '"') quoted = !quoted;
        f += *p;
      }
      if (quoted) ap_Message("Missing Ending Quote", kAdfWarning);
      parts.push_back(f);
    }
  }
  const uint16_t count = static_cast<uint16_t>(parts.size());
  g.field_count = count;
  // Row-shape checks: before rows begin, a two-field line warns; once they have begun, only one-
  // or three-field lines are keyword lines and other short lines warn.
  if (count < 4) {
    if (!g.rows_begun && count == 2) ap_Message("Expecting Keyword (NIP)", kAdfWarning);
    if (g.rows_begun && count != 1 && count != 3) ap_Message("Expecting Keyword (IP)", kAdfWarning);
  }
  static constexpr uint8_t kRowKinds[kAdfMaxFields + 1] = {
      0, kFieldWord, kFieldType, kFieldNumber, kFieldWord, kFieldNumber, kFieldMask, kFieldMask, kFieldText};
  for (uint16_t i = 1; i <= count; ++i) {
    zc::AdfField& f = g.fields[i];
    // Rows of four or more fields are typed by position (word, type, number, word, number, ops
    // mask, mask, text); shorter lines are all words.
    f.kind = count >= 4 ? kRowKinds[i] : uint8_t{kFieldWord};
    const std::string& t = parts[i - 1];
    // An overlong field keeps an empty text, but its value is still computed from the full text.
    if (t.size() > kAdfFieldTextMax) {
      as_DebugCheckpoint("ap_SplitFields");
    } else {
      f.text = t;
    }
    f.value = field_value(f.kind, i, t);
  }
  return count;
}

// Exact, case-sensitive linear search; 0 for null or unknown.
uint16_t ap_GetKeywordCode(const char* text) {
  if (!text) return 0;
  for (const auto& k : kKeywords)
    if (std::strcmp(k.text, text) == 0) return k.code;
  return 0;
}

uint16_t ap_GetTypeCode(const char* word) {
  if (!word) return 0;
  for (const auto& t : kTypeWords)
    if (std::strcmp(t.word, word) == 0) return t.code;
  return 0;
}

// The ORed codes are cut to 16 bits.
uint16_t ap_ParseTypeExpression(const char* expression) {
  if (!expression) return 0;
  return static_cast<uint16_t>(
      or_words(expression, [](const std::string& w) -> uint64_t { return ap_GetTypeCode(w.c_str()); }));
}

uint32_t ap_ParseOpsMask(const char* expression) {
  if (!expression) return 0;
  return static_cast<uint32_t>(
      or_words(expression, [](const std::string& w) -> uint64_t { return ap_GetOpsTableFlag(w.c_str()); }));
}

// Severities other than fatal and warning are labelled "unknown" and not counted.
void ap_Message(const char* text, uint16_t severity) {
  const char* label = severity == kAdfFatal ? "FATAL" : severity == kAdfWarning ? "WARNING" : "unknown";
  if (severity == kAdfWarning) ++g.warnings;
  if (severity == kAdfFatal) {
    ++g.errors;
    g.fatal = true;
  }
  // Only the first pass logs; in the loading pass warnings are counted silently and a fatal only
  // hits a checkpoint, so each problem is logged once.
  if (g.first_pass) {
    LogTextNewLine(zc::format("%s - at line %d; %s", label, static_cast<int>(g.line_no), text ? text : "").c_str());
  } else if (severity == kAdfFatal) {
    as_DebugCheckpoint("ap_Message");
  }
}

// ---------------------------------------------------------------------------
// Loading and the registry.

uint16_t ap_ReadADFTemplate(uint16_t classId, uint16_t revision, uint16_t classObject, uint8_t** block,
                            uint32_t* blockSize, char* name) {
  // Outputs are cleared first so a failure never leaves a stale block with the caller.
  if (block) *block = nullptr;
  if (blockSize) *blockSize = 0;
  zc::adf_reset_parser();
  char file[64];
  if (ap_MakeADFFileName(file, sizeof file, ".ADF", classId, revision, classObject) != 0) return 65535;
  const std::string folder = template_folder();
  if (ap_OpenInputFile(folder.c_str(), file, ".ADF", 1) != 0) return 65535;
  LogTextNewLine(" for Memory Usage");
  // The counting pass writes nothing and only measures rows, records and name bytes for the
  // allocation.
  Pass counting(nullptr, nullptr);
  counting.run();
  ap_CloseInputFile();
  if (g.fatal) return 65535;
  LogTextNewLine(zc::format("%d Lines Processed", static_cast<int>(g.line_no)).c_str());
  LogTextNewLine("Allocating Memory");
  const Counts cap = counting.counts();
  // One CIA entry per row plus one terminator per table: 3 IA rows and 2 CA rows make 7 entries,
  // followed by the records, the names and a spare.
  const uint64_t size = sizeof(ap_CAIA) + sizeof(ap_CIA) * (uint64_t(cap.ia_rows) + 1 + cap.ca_rows + 1) +
                        sizeof(ap_ADF) * uint64_t(cap.records) + cap.name_bytes + kAdfBlockSpare;
  // as_alloc and the block size take 32 bits, so a larger size is refused as a fatal.
  if (size > UINT32_MAX) {
    ap_Message("Memory Allocation Failure", kAdfFatal);
    return 65535;
  }
  if (g_between_passes) g_between_passes();
  // The name found by the counting pass is kept here for naming the block below.
  const std::string asa = g_asa_name;
  // The loading pass runs silent and counts lines from the start again.
  g.first_pass = false;
  g.line_no = 0;
  g.rows_begun = false;
  if (ap_OpenInputFile(folder.c_str(), file, ".ADF", 0) != 0) return 65535;
  g.field_count = 0;
  auto* mem = static_cast<uint8_t*>(as_alloc(static_cast<uint32_t>(size)));
  if (!mem) {
    ap_CloseInputFile();
    LogTextNewLine("Memory Allocation Failure");
    return 65535;
  }
  LogTextNewLine("Loading Attributes Into Memory");
  Pass loading(&cap, mem);
  loading.run();
  ap_CloseInputFile();
  // A fatal in the loading pass frees the block, so no partly filled block is returned.
  if (g.fatal) {
    as_free(mem, static_cast<uint32_t>(size));
    return 65535;
  }
  g_loaded_class_only = loading.class_only_read();
  g_loaded_class_table = g_loaded_class_only ? loading.class_table() : nullptr;
  if (name) {
    // The ".ASANAME" value wins; otherwise e.g. class object 5 is named "CIP Class Object 005".
    std::string n = !asa.empty()  ? asa
                    : classObject ? zc::format("CIP Class Object %03d", classId)
                                  : zc::format("CIP Class Only Attributes #%d", classId);
    if (n.size() >= kRegisteredClassNameSize) n.resize(kRegisteredClassNameSize - 1);
    std::memcpy(name, n.c_str(), n.size() + 1);
  }
  if (block) *block = mem;
  if (blockSize) *blockSize = static_cast<uint32_t>(size);
  return 0;
}

// Returns 5 when this name, class and revision are present, 6 when the name belongs to another
// class, and 4 when the table is full. Otherwise it adds an entry without a block and returns 0,
// even when the same name and class exist at another revision.
uint16_t ap_RegisterClassRevision(const char* name, uint16_t classId, uint16_t revision) {
  zc::ASLibLock lock;
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  ap_Registry* reg = as_GetRegisteredClassTable();
  const char* n = name ? name : "";
  for (uint16_t i = 0; i < reg->count && i < kRegisteredClassRows; ++i) {
    const ap_RegistryEntry& e = reg->rows[i];
    if (std::strncmp(e.name, n, kRegisteredClassNameSize) != 0) continue;
    if (e.classId == classId && e.revision == revision) return 5;
    if (e.classId != classId) return 6;
  }
  if (reg->count >= kRegisteredClassRows) {
    LogTextNewLine("FATAL: Internal Registry Table Too Small!");
    return 4;
  }
  ap_RegistryEntry& e = reg->rows[reg->count++];
  e = ap_RegistryEntry{};
  std::snprintf(e.name, sizeof e.name, "%s", n);
  e.classId = classId;
  e.revision = revision;
  return 0;
}

uint16_t ap_SetClassRevisionBlock(uint16_t classId, uint16_t revision, uint8_t* block, uint32_t blockSize,
                                  const char* name) {
  zc::ASLibLock lock;
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  // A refused registration leaves the block with the caller, which frees
  // it: an entry that exists already never has its block replaced.
  const uint16_t rc = ap_RegisterClassRevision(name, classId, revision);
  if (rc != 0) return rc;
  ap_RegistryEntry* e = as_GetRegisteredClassRow(classId, revision);
  if (!e) return 65535;
  e->block = block;
  e->blockSize = blockSize;
  // Verbose bit 0x10 shows the registered class revision.
  if (as_GetVerbose(nullptr) & 0x10) {
    uint16_t index = 0;
    if (as_isClassRegistered(classId, revision, &index)) ap_DisplayClassRevision(index);
  }
  return 0;
}

uint16_t ap_LoadClassRevision(uint16_t classId, uint16_t revision) {
  uint16_t rc = 0;
  {
    // A load writes several log lines: LogFileCS first, then ASLibCS.
    CommLogFileCriticalSection log_lock;
    zc::ASLibLock lock;
    if (revision == 0) revision = zc::adf_current_revision(classId, true);
    // Returns 1 when the revision is already registered, and the load hook is not called.
    if (as_isClassRegistered(classId, revision, nullptr)) return 1;
    uint8_t* block = nullptr;
    uint32_t size = 0;
    char name[kRegisteredClassNameSize] = "";
    rc = ap_ReadADFTemplate(classId, revision, 1, &block, &size, name);
    if (rc != 0) return rc;
    const uint16_t classOnly = g_loaded_class_only;
    ap_CIA* classTable = g_loaded_class_table;
    rc = ap_SetClassRevisionBlock(classId, revision, block, size, name);
    if (rc != 0) {
      as_free(block, size);
      return rc;
    }
    // A class-only table gets its own registry entry at kClassOnlyBase plus its number, holding a
    // small header whose CA table points into the main block just registered; on refusal only that
    // header is freed.
    if (classOnly) {
      auto* caia = static_cast<ap_CAIA*>(as_alloc(sizeof(ap_CAIA)));
      if (caia) {
        caia->ca = classTable;
        caia->ia = nullptr;
        const uint16_t r = zc::adf_current_revision(classOnly, false);
        const std::string n = zc::format("CIP Class Only Attributes #%d", classOnly);
        if (ap_SetClassRevisionBlock(static_cast<uint16_t>(kClassOnlyBase + classOnly), r,
                                     reinterpret_cast<uint8_t*>(caia), sizeof(ap_CAIA), n.c_str()) != 0) {
          as_free(caia, sizeof(ap_CAIA));
        }
      }
    }
  }
  // Called after both locks are released, and only when this call loaded the class.
  if (ap_LoadHook hook = g_load_hook) hook(classId);
  return rc;
}

ap_CAIA* ap_GetCAIA(uint16_t classId, uint16_t revision) {
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  ap_RegistryEntry* e = as_GetRegisteredClassRow(classId, revision);
  if (!e) {
    const uint16_t rc = ap_LoadClassRevision(classId, revision);
    // Code 1 means the revision was registered in the meantime, so the lookup is repeated; higher
    // codes mean the load failed.
    if (rc > 1) return nullptr;
    e = as_GetRegisteredClassRow(classId, revision);
  }
  return e && e->block ? reinterpret_cast<ap_CAIA*>(e->block) : nullptr;
}

uint16_t ap_GetClassOnlyTable(ap_CIA** table, uint16_t classOnly, uint16_t revision, uint16_t selector) {
  if (table) *table = nullptr;
  zc::ASLibLock lock;
  // Selector 0 looks up the class-only entry at kClassOnlyBase plus the number and returns its CA
  // table; any other selector uses the number as the class id and returns its IA table.
  const uint16_t c = selector == 0 ? static_cast<uint16_t>(kClassOnlyBase + classOnly) : classOnly;
  if (revision == 0) revision = zc::adf_current_revision(c, selector != 0);
  ap_RegistryEntry* e = as_GetRegisteredClassRow(c, revision);
  // Returns 0 with table left null when nothing is registered, and 1 when found.
  if (!e || !e->block) return 0;
  const auto* caia = reinterpret_cast<const ap_CAIA*>(e->block);
  if (table) *table = selector == 0 ? caia->ca : caia->ia;
  return 1;
}

uint32_t ap_GetTableSize(uint16_t classId, uint16_t revision, uint16_t table) {
  zc::ASLibLock lock;
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  const ap_RegistryEntry* e = as_GetRegisteredClassRow(classId, revision);
  if (!e) return 0;
  // Table 0 is the CA size, any other value the IA size; 0 when the revision is not registered.
  return table == 0 ? e->caTableSize : e->iaTableSize;
}

uint16_t ap_SetTableSize(uint16_t classId, uint16_t revision, uint16_t table, uint32_t size) {
  zc::ASLibLock lock;
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  ap_RegistryEntry* e = as_GetRegisteredClassRow(classId, revision);
  // Returns 0 without storing when the revision is not registered.
  if (!e) return 0;
  (table == 0 ? e->caTableSize : e->iaTableSize) = size;
  return 1;
}

// The hook is called by ap_LoadClassRevision after each load it performs; null turns it off.
void ap_SetLoadHook(ap_LoadHook hook) { g_load_hook = hook; }
ap_LoadHook ap_GetLoadHook() { return g_load_hook; }

}  // extern "C"
