// The two passes of an attribute definition file's load: the first counts
// rows, records and name bytes, the second fills one block of that size.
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

namespace {

// Limits that keep a load of a hostile file bounded: the records of one
// typedef after expansion, and the rows and records of one class revision.
constexpr size_t kMaxTypedefRecords = 1024;
constexpr uint32_t kMaxLoadRecords = 262144;

std::string strip_quotes(const std::string& t) {
  std::string out;
  for (char c : t)
    if (c != '"') out += c;
  return out;
}

}  // namespace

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

}  // namespace zc::adf_detail
