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
#include "comm/messages/attrtable.h"
#include "platform/files/files.h"

namespace {

// Limits that keep a load of a hostile file bounded: the records of one
// typedef after expansion, and the rows and records of one class revision.
constexpr size_t kMaxTypedefRecords = 1024;
constexpr uint32_t kMaxLoadRecords = 262144;

struct KeywordRow {
  uint16_t code;
  const char* text;
};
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

struct Parser {
  FILE* in = nullptr;
  bool first_pass = true;
  uint32_t line_no = 0;
  std::string pushed;
  bool has_pushed = false;
  std::vector<uint16_t> literals;  // open literal kinds, innermost last
  uint32_t warnings = 0, errors = 0;
  bool fatal = false;
  bool rows_begun = false;
  uint16_t field_count = 0;
  zc::AdfField fields[kAdfMaxFields + 1];
};
Parser g;
ap_LoadHook g_load_hook = nullptr;
std::string g_asa_name;            // the ".ASANAME" value of the current load
uint16_t g_loaded_class_only = 0;  // class-only file read by the last load (0: none)
ap_CIA* g_loaded_class_table = nullptr;
void (*g_between_passes)() = nullptr;

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

std::string strip_quotes(const std::string& t) {
  std::string out;
  for (char c : t)
    if (c != '"') out += c;
  return out;
}

void close_literals() {
  for (uint16_t kind : g.literals) {
    ap_Message(zc::format("%s Literal Still In Progress", kLiteralNames[kind]).c_str(), kAdfWarning);
  }
  g.literals.clear();
}

// A number field: decimal, or hexadecimal after "0x"; 0 with a warning when
// it does not start with a digit or holds a bad digit.
uint64_t parse_number(const std::string& t, const char* not_digit, bool wide) {
  if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0]))) {
    ap_Message(not_digit, kAdfWarning);
    return 0;
  }
  const bool hex = t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const size_t start = hex ? 2 : 0;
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
    v = v * (hex ? 16 : 10) + d;
  }
  return wide ? v : (v & 0xFFFF);
}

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

uint64_t field_value(uint8_t kind, uint16_t number, const std::string& t) {
  switch (kind) {
    case kFieldWord:
    case kFieldWord2: return ap_GetKeywordCode(t.c_str());
    case kFieldNumber: return parse_number(t, "Expecting Value, 0 assumed", false);
    case kFieldType:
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

std::string template_folder() {
  char folder[kCLADirSize] = "";
  as_GetADFTemplatePath(nullptr, folder);
  std::string f = folder;
  if (!f.empty() && f.back() != '\\' && f.back() != '/') f += '\\';
  return f;
}

// ---------------------------------------------------------------------------
// The two passes.

struct Rec {
  std::string name;
  uint16_t format = 0;
  uint16_t count = 0;
};

struct Typedef {
  std::string name;
  std::vector<Rec> records;
};

struct Counts {
  uint32_t ia_rows = 0, ca_rows = 0, records = 0, name_bytes = 0;
};

enum class Mode { kHeader, kTypedef, kInstance, kClass, kDone };

class Pass {
 public:
  Pass(const Counts* capacity, uint8_t* block) : cap_(capacity), block_(block) {
    if (block_) {
      caia_ = reinterpret_cast<ap_CAIA*>(block_);
      ia_ = reinterpret_cast<ap_CIA*>(block_ + sizeof(ap_CAIA));
      ca_ = ia_ + (cap_->ia_rows + 1);
      recs_ = reinterpret_cast<ap_ADF*>(ca_ + (cap_->ca_rows + 1));
      names_ = reinterpret_cast<char*>(recs_ + cap_->records);
    }
  }

  void run();
  const Counts& counts() const { return counts_; }
  uint16_t class_only_read() const { return class_only_read_; }
  ap_CIA* class_table() const { return ca_; }

 private:
  bool loading() const { return block_ != nullptr; }
  bool table_line(uint16_t n, uint16_t kw, const std::string& line);
  bool header_line(uint16_t n, uint16_t kw, const std::string& line);
  bool begin_tables();
  bool row(bool in_typedef);
  bool members(bool in_typedef);
  bool record_of_fields(bool in_typedef, Rec* out, const Typedef** expand);
  bool emit_row(const Rec& first, uint16_t gap, uint32_t ops, uint64_t notify);
  bool emit_record(const Rec& r);
  bool emit_expansion(const Typedef* t);
  bool over(const char* what);
  const char* store_name(const std::string& name);
  bool class_only(uint16_t n);
  void set_caia();

  const Counts* cap_;
  uint8_t* block_;
  Counts counts_;
  Mode mode_ = Mode::kHeader;
  uint16_t attribute_ = 1;
  std::string name_, prefix_, base_prefix_, td_name_, td_prefix_;
  bool have_name_ = false, have_prefix_ = false, have_base_ = false;
  std::vector<Typedef> typedefs_;
  Typedef current_td_;
  uint16_t last_kw_ = 0;
  bool shared_ca_used_ = false;
  ap_CIA* shared_ca_ = nullptr;
  uint16_t class_only_read_ = 0;
  bool caia_done_ = false;
  bool stop_ = false;
  // Loading pass.
  ap_CAIA* caia_ = nullptr;
  ap_CIA* ia_ = nullptr;
  ap_CIA* ca_ = nullptr;
  ap_ADF* recs_ = nullptr;
  char* names_ = nullptr;
  ap_ADF* tail_ = nullptr;
};

bool Pass::over(const char* what) {
  // The loading pass met more than the counting pass counted (the file
  // changed between the passes): nothing is written past the block.
  const std::string text = zc::format("Loading Pass Exceeds Counted %s", what);
  LogTextNewLine(zc::format("FATAL - at line %d; %s", static_cast<int>(g.line_no), text.c_str()).c_str());
  ap_Message(text.c_str(), kAdfFatal);
  stop_ = true;
  return false;
}

const char* Pass::store_name(const std::string& name) {
  if (name.empty()) return nullptr;
  const uint32_t need = static_cast<uint32_t>(name.size() + 1);
  if (!loading()) {
    counts_.name_bytes += need;
    return nullptr;
  }
  if (counts_.name_bytes + need > cap_->name_bytes) {
    over("Name Bytes");
    return nullptr;
  }
  char* at = names_ + counts_.name_bytes;
  std::memcpy(at, name.c_str(), need);
  counts_.name_bytes += need;
  return at;
}

bool Pass::emit_row(const Rec& first, uint16_t gap, uint32_t ops, uint64_t notify) {
  const bool ca = mode_ == Mode::kClass;
  uint32_t& used = ca ? counts_.ca_rows : counts_.ia_rows;
  if (counts_.records + counts_.ia_rows + counts_.ca_rows >= kMaxLoadRecords) {
    ap_Message("Too Many Attribute Records", kAdfFatal);
    stop_ = true;
    return false;
  }
  if (!loading()) {
    ++used;
    store_name(first.name);
    return true;
  }
  if (used >= (ca ? cap_->ca_rows : cap_->ia_rows)) return over("Rows");
  ap_CIA& r = (ca ? ca_ : ia_)[used++];
  r.attribute = attribute_;
  r.getAllPosition = gap;
  r.operations = ops;
  r.notify = notify;
  r.record.format = first.format;
  r.record.count = first.count;
  r.record.next = nullptr;
  r.record.name = store_name(first.name);
  tail_ = &r.record;
  return !stop_;
}

bool Pass::emit_record(const Rec& rec) {
  if (counts_.records + counts_.ia_rows + counts_.ca_rows >= kMaxLoadRecords) {
    ap_Message("Too Many Attribute Records", kAdfFatal);
    stop_ = true;
    return false;
  }
  if (!loading()) {
    ++counts_.records;
    store_name(rec.name);
    return true;
  }
  if (counts_.records >= cap_->records) return over("Records");
  ap_ADF& r = recs_[counts_.records++];
  r.format = rec.format;
  r.count = rec.count;
  r.next = nullptr;
  r.name = store_name(rec.name);
  if (tail_) tail_->next = &r;
  tail_ = &r;
  return !stop_;
}

bool Pass::emit_expansion(const Typedef* t) {
  if (!t) return true;
  for (const Rec& r : t->records)
    if (!emit_record(r)) return false;
  return true;
}

// The record of the current line's fields 1 to 3; a type that names a
// typedef makes a STRUCTURE record followed by the typedef's records.
bool Pass::record_of_fields(bool, Rec* out, const Typedef** expand) {
  *expand = nullptr;
  out->name = strip_quotes(zc::adf_field(1).text);
  out->format = static_cast<uint16_t>(zc::adf_field(2).value);
  out->count = static_cast<uint16_t>(zc::adf_field(3).value);
  if (out->format == 0) {
    const std::string& type = zc::adf_field(2).text;
    for (const Typedef& t : typedefs_) {
      if (t.name == type) {
        *expand = &t;
        break;
      }
    }
    if (!*expand) ap_Message("Undefined Typedef Address", kAdfWarning);
    out->format = 0x400;
  }
  return true;
}

bool Pass::members(bool in_typedef) {
  size_t levels = 0;
  char line[kAdfLineChars + 1];
  for (;;) {
    const std::string l = ap_ReadLine(line, sizeof line);
    if (l.empty()) {
      ap_Message("Premature End of File", kAdfFatal);
      stop_ = true;
      return false;
    }
    const uint16_t n = ap_SplitFields(l.c_str());
    if (n < 4) {
      ap_Message("Unknown ADF Keyword", kAdfWarning);
      ap_PushBackLine(l.c_str());
      return true;
    }
    if (++levels == kAdfMaxMemberLevels + 1) {
      // Members are read in a loop, so a long member list costs no stack.
      if (g.first_pass) LogTextNewLine("WARNING: Exceeded called limit in ap_ProcessNEXT()!");
      as_DebugCheckpoint("ap_ProcessNEXT");
    }
    const uint16_t kw = static_cast<uint16_t>(zc::adf_field(4).value);
    Rec r;
    const Typedef* t = nullptr;
    const bool skip = in_typedef && zc::adf_field(2).value == 0x400;
    if (!skip) {
      record_of_fields(in_typedef, &r, &t);
      if (in_typedef) {
        if (current_td_.records.size() + 1 + (t ? t->records.size() : 0) > kMaxTypedefRecords) {
          ap_Message("Typedef Too Large", kAdfFatal);
          stop_ = true;
          return false;
        }
        current_td_.records.push_back(r);
        if (t) current_td_.records.insert(current_td_.records.end(), t->records.begin(), t->records.end());
      } else if (!emit_record(r) || !emit_expansion(t)) {
        return false;
      }
    }
    if (kw == kKwNext) continue;
    if (kw != kKwEndStruct) ap_Message("Unknown ADF Keyword", kAdfWarning);
    return true;
  }
}

bool Pass::row(bool in_typedef) {
  Rec r;
  const Typedef* t = nullptr;
  record_of_fields(in_typedef, &r, &t);
  const uint16_t kw = static_cast<uint16_t>(zc::adf_field(4).value);
  if (in_typedef) {
    if (zc::adf_field(2).value != 0x400) {
      if (current_td_.records.size() + 1 + (t ? t->records.size() : 0) > kMaxTypedefRecords) {
        ap_Message("Typedef Too Large", kAdfFatal);
        stop_ = true;
        return false;
      }
      current_td_.records.push_back(r);
      if (t) current_td_.records.insert(current_td_.records.end(), t->records.begin(), t->records.end());
    }
  } else {
    if (!emit_row(r, static_cast<uint16_t>(zc::adf_field(5).value), static_cast<uint32_t>(zc::adf_field(6).value),
                  zc::adf_field(7).value) ||
        !emit_expansion(t)) {
      return false;
    }
    ++attribute_;
  }
  if (kw == kKwNext) return members(in_typedef);
  if (kw != kKwEnd) ap_Message("Unknown ADF Keyword", kAdfWarning);
  return true;
}

bool Pass::begin_tables() {
  if (!have_name_ && have_prefix_) {
    ap_Message("Missing Class Name", kAdfFatal);
    stop_ = true;
    return false;
  }
  if (!have_prefix_) ap_Message("Missing #define Prefix", kAdfWarning);
  if (!have_base_) {
    ap_Message("Missing Baseline Prefix, OA assumed", kAdfWarning);
    base_prefix_ = "OA";
    have_base_ = true;
  }
  mode_ = Mode::kInstance;
  g.rows_begun = true;
  return true;
}

void Pass::set_caia() {
  if (caia_done_) {
    ap_Message("CAIA Structure Already Allocated", kAdfWarning);
    return;
  }
  caia_done_ = true;
  if (loading()) {
    caia_->ia = ia_;
    caia_->ca = shared_ca_used_ ? shared_ca_ : ca_;
  }
}

bool Pass::class_only(uint16_t n) {
  // A class-only file is read in place of the rest of the class file, once:
  // one that names a class-only file again (itself, say) would be read
  // without end.
  if (class_only_read_ != 0) {
    ap_Message("'CLASS' Keyword In A Class Only File", kAdfFatal);
    stop_ = true;
    return false;
  }
  const uint16_t revision = zc::adf_current_revision(n, false);
  ap_CIA* shared = nullptr;
  if (ap_GetClassOnlyTable(&shared, n, revision, 0) && shared) {
    shared_ca_used_ = true;
    shared_ca_ = shared;
    set_caia();
    mode_ = Mode::kDone;
    return false;  // nothing more is read
  }
  ap_CloseInputFile();
  char name[64];
  if (ap_MakeADFFileName(name, sizeof name, ".ADF", n, revision, 0) != 0 ||
      ap_OpenInputFile(template_folder().c_str(), name, ".ADF", 0) != 0) {
    ap_Message("Missing 'Class Only' Input File", kAdfFatal);
    stop_ = true;
    return false;
  }
  char line[kAdfLineChars + 1];
  for (;;) {
    const std::string l = ap_ReadLine(line, sizeof line);
    if (l.empty()) {
      ap_Message("Premature End Of File", kAdfFatal);
      stop_ = true;
      return false;
    }
    if (ap_SplitFields(l.c_str()) >= 1 && zc::adf_field(1).value == kKwEndIA) break;
  }
  class_only_read_ = n;
  mode_ = Mode::kClass;
  attribute_ = 1;
  return true;
}

bool Pass::header_line(uint16_t n, uint16_t kw, const std::string& line) {
  if (n >= 4) {
    if (!td_name_.empty() || !td_prefix_.empty()) {
      if (td_name_.empty()) ap_Message("Missing Typedef Name", kAdfFatal);
      if (td_prefix_.empty()) ap_Message("Missing Typedef Prefix", kAdfFatal);
      if (g.fatal) {
        stop_ = true;
        return false;
      }
      mode_ = Mode::kTypedef;
      current_td_ = Typedef{td_name_, {}};
      return row(true);
    }
    if (!have_name_ && !have_prefix_) {
      ap_Message("Unknown Keyword!", kAdfWarning);
      return true;
    }
    if (!begin_tables()) return false;
    return table_line(n, kw, line);
  }
  if ((kw == kKwEndIA || kw == kKwEndCA || (kw >= kKwClass1 && kw <= kKwClass9)) && (have_name_ || have_prefix_)) {
    // A class without instance attributes.
    if (!begin_tables()) return false;
    return table_line(n, kw, line);
  }
  switch (kw) {
    case kKwName:
    case kKwPrefix:
    case kKwBasePrefix:
    case kKwAsaName:
    case kKwNumber:
    case kKwTdName:
    case kKwTdPrefix: break;
    default: ap_Message("Unknown First Field Keyword", kAdfWarning); return true;
  }
  if (n < 3) {
    ap_Message("Expecting More Fields", kAdfWarning);
    return true;
  }
  if (zc::adf_field(2).value != kKwEquals) {
    ap_Message("Expecting '=' for Second Keyword", kAdfWarning);
    return true;
  }
  const std::string& value = zc::adf_field(3).text;
  switch (kw) {
    case kKwName:
      name_ = value;
      have_name_ = true;
      break;
    case kKwPrefix:
      prefix_ = value;
      have_prefix_ = true;
      break;
    case kKwBasePrefix:
      base_prefix_ = value;
      have_base_ = true;
      break;
    case kKwAsaName: {
      std::string v = strip_quotes(value);
      if (v.size() >= kRegisteredClassNameSize) v.resize(kRegisteredClassNameSize - 1);
      if (g.first_pass) g_asa_name = v;
      break;
    }
    case kKwNumber: attribute_ = static_cast<uint16_t>(parse_number(value, "Expecting Value, 0 assumed", false)); break;
    case kKwTdName: td_name_ = strip_quotes(value); break;
    case kKwTdPrefix: td_prefix_ = strip_quotes(value); break;
  }
  return true;
}

bool Pass::table_line(uint16_t n, uint16_t kw, const std::string&) {
  if (n >= 4) return row(false);
  if (kw >= kKwClass1 && kw <= kKwClass9) {
    if (mode_ == Mode::kInstance) {
      ap_Message("'CLASS' keyword before '.ENDIA'", kAdfWarning);
      return true;
    }
    return class_only(static_cast<uint16_t>(kw - kKwClass1 + 1));
  }
  switch (kw) {
    case kKwEndIA:
      if (mode_ == Mode::kInstance) {
        mode_ = Mode::kClass;
        attribute_ = 1;
      } else {
        ap_Message("Unknown Keyword!", kAdfWarning);
      }
      return true;
    case kKwEndCA:
      if (mode_ == Mode::kInstance) mode_ = Mode::kClass;
      set_caia();
      return true;
    case kKwNumber:
      if (n >= 3 && zc::adf_field(2).value == kKwEquals) {
        attribute_ = static_cast<uint16_t>(parse_number(zc::adf_field(3).text, "Expecting Value, 0 assumed", false));
      } else {
        ap_Message("Expecting '=' for Second Keyword", kAdfWarning);
      }
      return true;
    case kKwNone: ap_Message("Unknown CIA Keyword One", kAdfWarning); return true;
    default: ap_Message("Unknown Keyword!", kAdfWarning); return true;
  }
}

void Pass::run() {
  char line[kAdfLineChars + 1];
  while (!stop_ && mode_ != Mode::kDone) {
    const std::string l = ap_ReadLine(line, sizeof line);
    if (l.empty()) break;
    if (starts_with(l.c_str(), ".COMMENT")) continue;
    const uint16_t n = ap_SplitFields(l.c_str());
    const uint16_t kw = n >= 4 ? 0 : static_cast<uint16_t>(zc::adf_field(1).value);
    if (starts_with(l.c_str(), ".SKIP")) {
      if (g.rows_begun) ++attribute_;
      last_kw_ = kKwSkip;
      continue;
    }
    bool go_on = true;
    switch (mode_) {
      case Mode::kHeader: go_on = header_line(n, kw, l); break;
      case Mode::kTypedef:
        if (n >= 4) {
          go_on = row(true);
        } else if (kw == kKwEndTypedef) {
          if (typedefs_.size() < kAdfMaxTypedefs) typedefs_.push_back(current_td_);
          current_td_ = Typedef{};
          td_name_.clear();
          td_prefix_.clear();
          mode_ = Mode::kHeader;
        } else if (kw >= kKwClass1 && kw <= kKwClass9) {
          ap_Message("'CLASS' keyword not Valid in Typedef", kAdfWarning);
        } else {
          ap_Message("Unknown Keyword!", kAdfWarning);
        }
        break;
      case Mode::kInstance:
      case Mode::kClass: go_on = table_line(n, kw, l); break;
      case Mode::kDone: break;
    }
    last_kw_ = kw;
    if (!go_on) break;
  }
  if (!stop_ && !shared_ca_used_ && last_kw_ != kKwEndCA) {
    ap_Message("CLASS Attributes Must End File", kAdfWarning);
  }
  if (!stop_ && loading() && !caia_done_) {
    caia_->ia = ia_;
    caia_->ca = ca_;
  }
}

}  // namespace

namespace zc {

uint16_t adf_field_count() { return g.field_count; }

const AdfField& adf_field(uint16_t number) {
  static const AdfField kNone{};
  if (number == 0 || number > g.field_count) return kNone;
  return g.fields[number];
}

AdfCounts adf_counts() { return AdfCounts{g.warnings, g.errors, g.line_no, g.fatal}; }

void adf_reset_parser() {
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
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  if (revision >= 1 && revision <= 99) {
    n += zc::format("r%02dv%02d", revision, 1);
  } else {
    as_DebugCheckpoint("ap_MakeADFFileName");
  }
  std::snprintf(name, nameSize, "%s", n.c_str());
  const char* ext = extension && *extension ? extension : ".ADF";
  const std::string folder = template_folder();
  if (as_AccessFile(folder.c_str(), name, ext) != 0) return 65535;
  if (g.first_pass) LogTextNewLine(zc::format("%s%s", name, ext).c_str());
  return 0;
}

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
    if (std::strcmp(ext, ".txt") != 0)
      ap_Message(zc::format("Cannot Open File %s%s%s", dir, name, ext).c_str(), kAdfFatal);
    return 65535;
  }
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

void ap_PushBackLine(const char* line) {
  g.pushed = line ? line : "";
  g.has_pushed = true;
}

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
    ++g.line_no;
    size_t len = std::strlen(raw);
    while (len && (raw[len - 1] == '\n' || raw[len - 1] == '\r')) raw[--len] = 0;
    if (ap_CompactLine(raw, compact, sizeof compact) == 0) continue;
    if (compact[0] == '.' && !starts_with(compact, ".COMMENT")) {
      const char* blank = std::strchr(compact, ' ');
      const std::string word(compact, blank ? size_t(blank - compact) : std::strlen(compact));
      const uint16_t code = ap_GetKeywordCode(word.c_str());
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
      if (code == kKwNone) ap_Message("Unknown Keyword", kAdfWarning);
    } else if (!g.literals.empty()) {
      continue;
    }
    std::snprintf(buffer, bufferSize, "%s", compact);
    return buffer;
  }
  return buffer;
}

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

uint16_t ap_SplitFields(const char* compacted) {
  g.field_count = 0;
  for (auto& f : g.fields) f = zc::AdfField{};
  if (!compacted || !*compacted) return 0;
  std::vector<std::string> parts;
  if (starts_with(compacted, ".COMMENT") || starts_with(compacted, ".SKIP")) {
    parts.push_back(starts_with(compacted, ".COMMENT") ? ".COMMENT" : ".SKIP");
  } else {
    const char* p = compacted;
    while (*p) {
      while (*p == ' ') ++p;
      if (!*p) break;
      if (parts.size() == kAdfMaxFields) {
        as_DebugCheckpoint("ap_SplitFields");
        break;
      }
      std::string f;
      bool quoted = false;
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
  if (count < 4) {
    if (!g.rows_begun && count == 2) ap_Message("Expecting Keyword (NIP)", kAdfWarning);
    if (g.rows_begun && count != 1 && count != 3) ap_Message("Expecting Keyword (IP)", kAdfWarning);
  }
  static constexpr uint8_t kRowKinds[kAdfMaxFields + 1] = {
      0, kFieldWord, kFieldType, kFieldNumber, kFieldWord, kFieldNumber, kFieldMask, kFieldMask, kFieldText};
  for (uint16_t i = 1; i <= count; ++i) {
    zc::AdfField& f = g.fields[i];
    f.kind = count >= 4 ? kRowKinds[i] : uint8_t{kFieldWord};
    const std::string& t = parts[i - 1];
    if (t.size() > kAdfFieldTextMax) {
      as_DebugCheckpoint("ap_SplitFields");
    } else {
      f.text = t;
    }
    f.value = field_value(f.kind, i, t);
  }
  return count;
}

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

void ap_Message(const char* text, uint16_t severity) {
  const char* label = severity == kAdfFatal ? "FATAL" : severity == kAdfWarning ? "WARNING" : "unknown";
  if (severity == kAdfWarning) ++g.warnings;
  if (severity == kAdfFatal) {
    ++g.errors;
    g.fatal = true;
  }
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
  if (block) *block = nullptr;
  if (blockSize) *blockSize = 0;
  zc::adf_reset_parser();
  char file[64];
  if (ap_MakeADFFileName(file, sizeof file, ".ADF", classId, revision, classObject) != 0) return 65535;
  const std::string folder = template_folder();
  if (ap_OpenInputFile(folder.c_str(), file, ".ADF", 1) != 0) return 65535;
  LogTextNewLine(" for Memory Usage");
  Pass counting(nullptr, nullptr);
  counting.run();
  ap_CloseInputFile();
  if (g.fatal) return 65535;
  LogTextNewLine(zc::format("%d Lines Processed", static_cast<int>(g.line_no)).c_str());
  LogTextNewLine("Allocating Memory");
  const Counts cap = counting.counts();
  const uint64_t size = sizeof(ap_CAIA) + sizeof(ap_CIA) * (uint64_t(cap.ia_rows) + 1 + cap.ca_rows + 1) +
                        sizeof(ap_ADF) * uint64_t(cap.records) + cap.name_bytes + kAdfBlockSpare;
  if (size > UINT32_MAX) {
    ap_Message("Memory Allocation Failure", kAdfFatal);
    return 65535;
  }
  if (g_between_passes) g_between_passes();
  const std::string asa = g_asa_name;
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
  if (g.fatal) {
    as_free(mem, static_cast<uint32_t>(size));
    return 65535;
  }
  g_loaded_class_only = loading.class_only_read();
  g_loaded_class_table = g_loaded_class_only ? loading.class_table() : nullptr;
  if (name) {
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
  if (ap_LoadHook hook = g_load_hook) hook(classId);
  return rc;
}

ap_CAIA* ap_GetCAIA(uint16_t classId, uint16_t revision) {
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  ap_RegistryEntry* e = as_GetRegisteredClassRow(classId, revision);
  if (!e) {
    const uint16_t rc = ap_LoadClassRevision(classId, revision);
    if (rc > 1) return nullptr;
    e = as_GetRegisteredClassRow(classId, revision);
  }
  return e && e->block ? reinterpret_cast<ap_CAIA*>(e->block) : nullptr;
}

uint16_t ap_GetClassOnlyTable(ap_CIA** table, uint16_t classOnly, uint16_t revision, uint16_t selector) {
  if (table) *table = nullptr;
  zc::ASLibLock lock;
  const uint16_t c = selector == 0 ? static_cast<uint16_t>(kClassOnlyBase + classOnly) : classOnly;
  if (revision == 0) revision = zc::adf_current_revision(c, selector != 0);
  ap_RegistryEntry* e = as_GetRegisteredClassRow(c, revision);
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
  return table == 0 ? e->caTableSize : e->iaTableSize;
}

uint16_t ap_SetTableSize(uint16_t classId, uint16_t revision, uint16_t table, uint32_t size) {
  zc::ASLibLock lock;
  if (revision == 0) revision = zc::adf_current_revision(classId, true);
  ap_RegistryEntry* e = as_GetRegisteredClassRow(classId, revision);
  if (!e) return 0;
  (table == 0 ? e->caTableSize : e->iaTableSize) = size;
  return 1;
}

void ap_SetLoadHook(ap_LoadHook hook) { g_load_hook = hook; }
ap_LoadHook ap_GetLoadHook() { return g_load_hook; }

}  // extern "C"
