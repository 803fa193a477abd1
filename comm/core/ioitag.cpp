// Tag texts of request paths: formatting a chain as Program:Main.Recipe[3]
// and parsing such a text, with its audit, into a chain.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/ioipath.h"

namespace {

constexpr const char* kStep = "STEP; SHOW CALLS";
constexpr size_t kMemberSize = 128;  // a member and the delimiter that ends it
constexpr int kMaxMembers = 30;
constexpr uint32_t kParseFormatSize = 256;

// The tag text under construction, bounded by the work area: a piece that
// would bring it to the area's size is not appended, nor anything after it.
class TagText {
 public:
  void add(std::string_view piece) {
    if (overflow_) return;
    if (text_.size() + piece.size() >= kIoiFormatWorkArea) {
      overflow_ = true;
      return;
    }
    text_.append(piece);
  }

  void symbol(const QxIOI* l) {
    if (opened_ > closed_) {
      add("]");
      ++closed_;
    }
    if (symbols_ > 0 || closed_ > 0) add(".");
    add(symbol_text(l));
    ++symbols_;
  }

  void element(const QxIOI* l) {
    if (opened_ == closed_) {
      add("[");
      ++opened_;
    } else {
      add(",");
    }
    add(zc::format("%d", static_cast<int32_t>(l->element)));
  }

  void finish() {
    if (opened_ > closed_) add("]");
  }

  // Copies the text out as the formatters do; the length copied (or the whole
  // length without a buffer).
  uint16_t copy_out(char* out, uint32_t outSize, const char* name) const {
    uint16_t result = static_cast<uint16_t>(text_.size());
    if (out && outSize) {
      size_t n = text_.size();
      if (n >= outSize) {
        n = outSize - 1;
        LogTextNewLine(zc::format("ERROR: %s() output buffer too small!", name).c_str());
      }
      std::memcpy(out, text_.data(), n);
      out[n] = 0;
      result = static_cast<uint16_t>(n);
    }
    if (overflow_) LogTextNewLine(zc::format("ERROR: %s() local buffer too small!", name).c_str());
    return result;
  }

 private:
  static std::string_view symbol_text(const QxIOI* l) {
    if (!l->symbol || !l->symbolBufferSize) return {};
    size_t n = static_cast<size_t>(l->symbolLength) * (l->symbolWidth ? l->symbolWidth : 1);
    if (n > l->symbolBufferSize) n = l->symbolBufferSize;
    const char* s = reinterpret_cast<const char*>(l->symbol);
    return std::string_view(s, strnlen(s, n));
  }

  std::string text_;
  bool overflow_ = false;
  int symbols_ = 0, opened_ = 0, closed_ = 0;
};

// The text shown for a kind the tag text has no form for.
const char* unsupported_text(uint16_t index) {
  switch (index) {
    case IOI_INDEX_CLASS: return "Class not Supported!";
    case IOI_INDEX_INSTANCE: return "Instance not Supported!";
    case IOI_INDEX_CONNPOINT: return "Connpoint not Supported!";
    case IOI_INDEX_ATTRIBUTE: return "Attribute not Supported!";
    case IOI_INDEX_EKEY: return "Ekey not Supported!";
    case IOI_INDEX_PORT: return "Port not Supported!";
    case IOI_INDEX_CONNID: return "ConnID not Supported!";
    case IOI_INDEX_DATA: return "Data not Supported!";
    default: return "";
  }
}

struct Member {
  std::string text;
  bool subscript;
};

bool is_symbol_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Splits a tag text into members and checks it; the audit code.
uint16_t audit(const char* text, std::vector<Member>* members) {
  const size_t n = std::strlen(text);
  int commas = 0, periods = 0, left = 0, right = 0, started = 0;
  bool inside = false;
  std::string member;
  auto end_member = [&](bool subscript) {
    if (!member.empty() && members) members->push_back({member, subscript});
    member.clear();
  };
  for (size_t i = 0; i <= n; ++i) {  // the terminator counts as a character
    const char c = text[i];
    const bool has_next = i + 1 < n;
    const char next = i < n ? text[i + 1] : 0;
    if (inside && !(is_digit(c) || c == ',' || c == '[' || c == ']')) return TAG_EXPECT_DIGIT;
    switch (c) {
      case ',':
        ++commas;
        if (commas >= 3) return periods ? TAG_ARRAY_DIMENSIONS : TAG_TOO_MANY_COMMAS;
        if (commas == 2 && periods) return TAG_ARRAY_DIMENSIONS;
        if (!inside) return TAG_EXPECT_DIGIT;
        if (left - right != 1) return TAG_TOO_MANY_RIGHT_BRACKETS;
        if (!has_next) return TAG_MISSING_FIELD;
        if (!is_digit(next)) return TAG_EXPECT_DIGIT;
        end_member(true);
        break;
      case '.':
        if (left > right) return TAG_MISSING_LEFT_BRACKET;
        if (!has_next) return TAG_MISSING_FIELD;
        if (!is_symbol_start(next)) return TAG_EXPECT_ALPHA;
        ++periods;
        end_member(false);
        break;
      case '[':
        ++left;
        if (left - right != 1) return TAG_TOO_MANY_LEFT_BRACKETS;
        if (!is_digit(next)) return TAG_EXPECT_DIGIT;
        inside = true;
        end_member(false);
        break;
      case ']':
        ++right;
        if (left != right) return TAG_MISSING_LEFT_BRACKET;
        inside = false;
        end_member(true);
        if (has_next && next != '.') return TAG_EXPECT_PERIOD;
        break;
      case 0:
        if (left != right) return TAG_MISSING_LEFT_BRACKET;
        end_member(false);
        return TAG_ACCEPTED;
      default:
        if (member.empty() && ++started > kMaxMembers) return TAG_TOO_MANY_MEMBERS;
        if (member.size() >= kMemberSize - 1) return TAG_MEMBER_TOO_LARGE;
        member.push_back(c);
        break;
    }
  }
  return TAG_ACCEPTED;
}

// A subscript's value as the runtime's 32-bit atol gives it.
uint32_t subscript_value(const std::string& text) {
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  return static_cast<uint32_t>(v);
}

}  // namespace

extern "C" {

uint16_t as_hIOI_Format(char* out, uint32_t outSize, QxIOI* head) {
  if (head && head->sequential) return as_hIOI_Format_SequentialMB(out, outSize, head);
  return as_hIOI_Format_StructuralMB(out, outSize, head);
}

uint16_t as_hIOI_Format_SequentialMB(char* out, uint32_t outSize, QxIOI* head) {
  TagText t;
  for (uint16_t n = 1; head; ++n) {
    uint16_t index = 0;
    QxIOI* l = as_GethIOIseqIndex(head, n, &index);
    if (!l) break;
    if (index == IOI_INDEX_SYMBOL) {
      t.symbol(l);
    } else if (index == IOI_INDEX_ELEMENT) {
      t.element(l);
    } else {
      t.add(unsupported_text(index));
    }
  }
  t.finish();
  return t.copy_out(out, outSize, "as_hIOI_Format_SequentialMB");
}

uint16_t as_hIOI_Format_StructuralMB(char* out, uint32_t outSize, QxIOI* head) {
  TagText t;
  for (QxIOI* l = head; l; l = l->next) {
    if (l->kinds & IOI_EKEY) t.add("<EKey>");
    if (l->kinds & IOI_CLASS) t.add("<Class>");
    if (l->kinds & IOI_INSTANCE) t.add("<Instance>");
    if (l->kinds & IOI_SYMBOL) t.symbol(l);
    if (l->kinds & IOI_ELEMENT) t.element(l);
    if (l->kinds & IOI_CONNPOINT) t.add("<CP>");
    if (l->kinds & IOI_ATTRIBUTE) t.add("<Attr>");
    if (l->kinds & IOI_PORT) t.add("<Port>");
    if (l->kinds & IOI_CONNID) t.add("<CID>");
    if (l->kinds & IOI_DATA) t.add("<CID>");
  }
  t.finish();
  return t.copy_out(out, outSize, "as_hIOI_Format_StructuralMB");
}

uint16_t as_AuditTagString(const char* text) {
  if (!text) return TAG_MISSING_FIELD;
  return audit(text, nullptr);
}

const char* as_GetTagAuditText(uint16_t code) {
  switch (code) {
    case TAG_ACCEPTED: return "Tag/Symbol accepted";
    case TAG_ARRAY_DIMENSIONS: return "Array Dimensions not Allowed";
    case TAG_EXPECT_ALPHA: return "Expecting alpha character";
    case TAG_EXPECT_DIGIT: return "Expecting digit character";
    case TAG_EXPECT_PERIOD: return "Expecting Period";
    case TAG_MISSING_FIELD: return "Missing Field";
    case TAG_MISSING_LEFT_BRACKET: return "Missing Left-Brackets";
    case TAG_TOO_MANY_RIGHT_BRACKETS: return "Too Many Right-Brackets";
    case TAG_TOO_MANY_LEFT_BRACKETS: return "Too Many Left-Brackets";
    case TAG_TOO_MANY_COMMAS: return "Too Many Commas";
    case TAG_MEMBER_TOO_LARGE: return "Member Too Large";
    case TAG_TOO_MANY_MEMBERS: return "Too Many Members";
    default: return "";
  }
}

void as_ShowTagAuditResult(uint16_t code) { as_ConsolePrintf("\n%s", as_GetTagAuditText(code)); }

QxIOI* as_ParseIOITagString(const char* text) {
  if (!text) return nullptr;
  std::vector<Member> members;
  uint16_t code = audit(text, &members);
  if (code != TAG_ACCEPTED) {
    as_ShowTagAuditResult(code);
    return nullptr;
  }
  QxIOI* head = as_CreateIOI(nullptr);
  if (!head) return nullptr;
  bool have_symbol = false;
  for (const Member& m : members) {
    if (m.subscript) {
      if (!have_symbol) continue;  // a subscript with no symbol before it
      if (!is_digit(m.text[0])) {
        as_DebugCheckpoint(kStep);
        continue;
      }
      as_SetIOIValueLong(head, subscript_value(m.text), IOI_ELEMENT);
    } else if (is_symbol_start(m.text[0])) {
      as_SetIOISymbol(head, m.text.c_str());
      have_symbol = true;
    }
  }
  char formatted[kParseFormatSize] = "";
  as_hIOI_Format(formatted, sizeof formatted, head);
  if (std::strcmp(formatted, text) != 0) {
    LogTextNewLine((std::string("FAILURE - Tag Audit: ") + text + "/" + formatted).c_str());
  }
  return head;
}

}  // extern "C"
