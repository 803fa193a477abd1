// zq-msgc: the message table compiler.
//
//   zq-msgc OUTPUT.cpp LANG.txt...
//
// Reads one text file per language (named <language id>.txt, for example
// 1031.txt) and writes a C++ source holding every table as UTF-16 literals.
// 1033.txt (English) is the reference and must be among the inputs. Before
// writing anything it checks every language against English and fails, with
// one line per fault, when:
// - a file cannot be read, a line is malformed, an escape is unknown, the text
//   is not valid UTF-8, or an id appears twice;
// - a language lacks an id of English or has an id English does not have;
// - the inserts of a text (%1!s!, %2!d!, %1, %s, %d ...) differ from English:
//   numbered inserts must match as a set (their order may change in a
//   translation), printf-style ones in order;
// - the blanks and line feeds at the start or end of a text differ from
//   English (texts are joined or parsed by code, and editors tend to strip
//   trailing blanks);
// - a text that is the same in every language differs from English.
//
// File format (UTF-8, an optional byte order mark, LF or CRLF line ends):
//   # comment line
//   <id><TAB><text>
// Escapes in the text: \n line feed, \t tab, \\ backslash. Any other
// backslash sequence is an error. Blank lines are ignored.
//
// Adding a language: add <language id>.txt beside 1033.txt with every id of
// 1033.txt (the build picks new files up). Adding an id: add it to 1033.txt
// and to every other language file; when its text must be the same in every
// language, add it to same_in_all_languages() below.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned kEnglish = 1033;

// Ids whose text is the same in every language: the service name, the error
// log's file extension, registry paths, value names and defaults, and the
// operator and link words of the streaming trigger descriptions (logic
// mnemonics of the trigger syntax).
bool same_in_all_languages(unsigned id) {
  return id == 100 || id == 329 || (id >= 333 && id <= 340) || id == 345 || id == 346 || id == 357 ||
         (id >= 359 && id <= 365) || (id >= 368 && id <= 375);
}

// The help-file name carries the help-file language code as insert 1 in
// every language except English.
bool help_file_insert_rule(unsigned id) { return id == 393; }

struct Entry {
  unsigned id;
  std::u32string text;
  int line;
};

struct Language {
  unsigned lang = 0;
  std::string path;
  std::vector<Entry> entries;
  std::map<unsigned, size_t> by_id;
};

std::vector<std::string> g_errors;

void error(const std::string& where, const std::string& what) { g_errors.push_back(where + ": " + what); }

std::string where(const std::string& path, int line) { return path + ":" + std::to_string(line); }

bool decode_utf8(const std::string& in, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += n;
  }
  return true;
}

std::string encode_utf8(const std::u32string& in) {
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A text as written in the files (escapes back in), for messages.
std::string shown(const std::u32string& text) {
  std::string s;
  for (char32_t c : text) {
    if (c == U'\n')
      s += "\\n";
    else if (c == U'\t')
      s += "\\t";
    else if (c == U'\\')
      s += "\\\\";
    else
      s += encode_utf8(std::u32string(1, c));
  }
  return "\"" + s + "\"";
}

bool language_from_path(const std::string& path, unsigned& lang) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() < 5 || name.substr(name.size() - 4) != ".txt") return false;
  std::string stem = name.substr(0, name.size() - 4);
  if (stem.empty() || stem.size() > 5 || stem.find_first_not_of("0123456789") != std::string::npos) return false;
  lang = static_cast<unsigned>(std::stoul(stem));
  return lang > 0 && lang <= 0xFFFF;
}

bool read_language(const std::string& path, Language& out) {
  out.path = path;
  if (!language_from_path(path, out.lang)) {
    error(path, "the file name must be the decimal language id followed by .txt (for example 1031.txt)");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error(path, "cannot be read");
    return false;
  }
  std::string raw;
  int line_no = 0;
  bool ok = true;
  while (std::getline(in, raw)) {
    ++line_no;
    if (line_no == 1 && raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.empty() || raw[0] == '#') continue;
    const std::string at = where(path, line_no);
    size_t tab = raw.find('\t');
    std::string id_text = raw.substr(0, tab);
    if (tab == std::string::npos || id_text.empty() || id_text.size() > 5 ||
        id_text.find_first_not_of("0123456789") != std::string::npos) {
      error(at, "expected <id><TAB><text>");
      ok = false;
      continue;
    }
    unsigned id = static_cast<unsigned>(std::stoul(id_text));
    if (id == 0 || id > 0xFFFF) {
      error(at, "id " + id_text + " is outside 1 to 65535");
      ok = false;
      continue;
    }
    std::u32string chars;
    if (!decode_utf8(raw.substr(tab + 1), chars)) {
      error(at, "id " + id_text + ": the text is not valid UTF-8");
      ok = false;
      continue;
    }
    std::u32string text;
    bool line_ok = true;
    for (size_t i = 0; i < chars.size(); ++i) {
      char32_t c = chars[i];
      if (c == U'\\') {
        char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
        if (next == U'n')
          text += U'\n';
        else if (next == U't')
          text += U'\t';
        else if (next == U'\\')
          text += U'\\';
        else {
          error(at,
                "id " + id_text + ": unknown escape (only \\n, \\t and \\\\ are allowed; write a backslash as \\\\)");
          line_ok = false;
          break;
        }
        ++i;
      } else if (c < 0x20 || c == 0x7F) {
        error(at, "id " + id_text + ": control character in the text (write a tab as \\t)");
        line_ok = false;
        break;
      } else {
        text += c;
      }
    }
    if (!line_ok) {
      ok = false;
      continue;
    }
    if (out.by_id.count(id)) {
      error(at,
            "id " + id_text + " appears twice (first on line " + std::to_string(out.entries[out.by_id[id]].line) + ")");
      ok = false;
      continue;
    }
    out.by_id[id] = out.entries.size();
    out.entries.push_back({id, std::move(text), line_no});
  }
  return ok;
}

// The inserts of a text: numbered FormatMessage inserts as a sorted list,
// printf-style conversions in order.
struct Inserts {
  std::vector<std::string> numbered;
  std::vector<std::string> printf_style;
  bool operator==(const Inserts&) const = default;
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s.empty() ? "none" : s;
}

std::string describe(const Inserts& ins) {
  if (ins.numbered.empty() && ins.printf_style.empty()) return "none";
  std::string s;
  if (!ins.numbered.empty()) s += join(ins.numbered);
  if (!ins.printf_style.empty()) s += (s.empty() ? "" : "; ") + std::string("in order ") + join(ins.printf_style);
  return s;
}

Inserts inserts_of(const std::u32string& t) {
  Inserts r;
  auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != U'%') continue;
    size_t j = i + 1;
    if (j >= t.size()) {
      r.printf_style.push_back("%");
      break;
    }
    char32_t c = t[j];
    if (c >= U'1' && c <= U'9') {  // %1 .. %99, optionally !conv!
      size_t k = j + 1;
      if (k < t.size() && digit(t[k])) ++k;
      std::string number = encode_utf8(t.substr(j, k - j));
      std::string conv = "s";
      if (k < t.size() && t[k] == U'!') {
        size_t end = t.find(U'!', k + 1);
        if (end != std::u32string::npos) {
          conv = encode_utf8(t.substr(k + 1, end - k - 1));
          k = end + 1;
        }
      }
      r.numbered.push_back("%" + number + "!" + conv + "!");
      i = k - 1;
      continue;
    }
    // FormatMessage escapes and a literal percent sign are not inserts.
    if (c == U'%' || c == U'n' || c == U't' || c == U'r' || c == U'b' || c == U'0' || c == U' ' || c == U'.' ||
        c == U'!') {
      i = j;
      continue;
    }
    // printf-style: flags, width, precision, length, conversion.
    size_t k = j;
    while (k < t.size() && (t[k] == U'-' || t[k] == U'+' || t[k] == U'#' || t[k] == U'0')) ++k;
    while (k < t.size() && (digit(t[k]) || t[k] == U'*')) ++k;
    if (k < t.size() && t[k] == U'.') {
      ++k;
      while (k < t.size() && (digit(t[k]) || t[k] == U'*')) ++k;
    }
    if (t.compare(k, 3, U"I64") == 0)
      k += 3;
    else if (t.compare(k, 2, U"ll") == 0 || t.compare(k, 2, U"hh") == 0)
      k += 2;
    else if (k < t.size() && (t[k] == U'l' || t[k] == U'h' || t[k] == U'L' || t[k] == U'w'))
      ++k;
    if (k < t.size()) ++k;  // conversion letter (or whatever stands there)
    r.printf_style.push_back(encode_utf8(t.substr(i, k - i)));
    i = k - 1;
  }
  std::sort(r.numbered.begin(), r.numbered.end());
  return r;
}

bool is_edge_blank(char32_t c) { return c == U' ' || c == U'\n' || c == U'\t'; }

std::u32string leading_blanks(const std::u32string& t) {
  size_t n = 0;
  while (n < t.size() && is_edge_blank(t[n])) ++n;
  return t.substr(0, n);
}

std::u32string trailing_blanks(const std::u32string& t) {
  size_t n = t.size();
  while (n > 0 && is_edge_blank(t[n - 1])) --n;
  return t.substr(n);
}

void check_against_english(const Language& en, const Language& lang) {
  for (const Entry& e : en.entries) {
    if (!lang.by_id.count(e.id)) error(lang.path, "id " + std::to_string(e.id) + " of English is missing");
  }
  for (const Entry& e : lang.entries) {
    const std::string at = where(lang.path, e.line) + ": id " + std::to_string(e.id);
    auto ref = en.by_id.find(e.id);
    if (ref == en.by_id.end()) {
      error(where(lang.path, e.line), "id " + std::to_string(e.id) + " is not in English (1033.txt)");
      continue;
    }
    const Entry& english = en.entries[ref->second];
    if (same_in_all_languages(e.id)) {
      if (e.text != english.text)
        error(at, "must be the same in every language: " + shown(english.text) + ", found " + shown(e.text));
      continue;
    }
    Inserts want = inserts_of(english.text);
    if (help_file_insert_rule(e.id) && lang.lang != kEnglish) want.numbered = {"%1!s!"};
    Inserts got = inserts_of(e.text);
    if (got != want) error(at, "inserts differ from English: expected " + describe(want) + ", found " + describe(got));
    if (leading_blanks(e.text) != leading_blanks(english.text) ||
        trailing_blanks(e.text) != trailing_blanks(english.text))
      error(at, "blanks or line feeds at the start or end differ from English " + shown(english.text));
  }
}

// A UTF-16 literal body: ASCII as is, everything else as universal character
// names or octal escapes (never \x, which would swallow following digits).
std::string literal(const std::u32string& text) {
  std::string s = "u\"";
  char buf[16];
  for (char32_t c : text) {
    if (c == U'"' || c == U'\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c == U'\n') {
      s += "\\n";
    } else if (c == U'\t') {
      s += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else if (c < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(c));
      s += buf;
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      s += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
      s += buf;
    }
  }
  return s + "\"";
}

std::string generate(const Language& en, const std::vector<Language>& langs) {
  std::ostringstream o;
  o << "// Generated by zq-msgc from the message table files. Do not edit.\n"
       "#include \"server/messages/table_data.h\"\n\n"
       "namespace zq::messages {\nnamespace {\n\n";
  for (const Language& l : langs) {
    std::vector<const Entry*> sorted;
    for (const Entry& e : l.entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->id < b->id; });
    o << "const zq::StringEntry k" << l.lang << "[] = {\n";
    for (const Entry* e : sorted) o << "    {" << e->id << ", " << literal(e->text) << "},\n";
    o << "};\n\n";
  }
  o << "}  // namespace\n\n";
  o << "const LanguageTable kTables[] = {\n";
  for (const Language& l : langs)
    o << "    {" << l.lang << ", k" << l.lang << ", sizeof k" << l.lang << " / sizeof k" << l.lang << "[0]},\n";
  o << "};\nconst size_t kTableCount = " << langs.size() << ";\n\n";
  std::vector<unsigned> ids;
  for (const Entry& e : en.entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  o << "const UINT kIds[] = {";
  for (size_t i = 0; i < ids.size(); ++i) o << (i % 12 ? " " : "\n    ") << ids[i] << ",";
  o << "\n};\nconst size_t kIdCount = " << ids.size() << ";\n\n";
  o << "const LANGID kLanguages[] = {";
  for (const Language& l : langs) o << l.lang << ", ";
  o << "};\n\n}  // namespace zq::messages\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zq-msgc OUTPUT.cpp LANG.txt...\n");
    return 2;
  }
  const std::string output = argv[1];
  std::vector<Language> langs;
  for (int i = 2; i < argc; ++i) {
    Language l;
    read_language(argv[i], l);
    for (const Language& other : langs) {
      if (other.lang == l.lang && l.lang) error(l.path, "language given twice (also " + other.path + ")");
    }
    langs.push_back(std::move(l));
  }
  std::sort(langs.begin(), langs.end(), [](const Language& a, const Language& b) { return a.lang < b.lang; });
  auto en = std::find_if(langs.begin(), langs.end(), [](const Language& l) { return l.lang == kEnglish; });
  if (en == langs.end()) {
    error(output, "1033.txt (English, the reference table) is not among the inputs");
  } else if (g_errors.empty()) {
    for (const Language& l : langs) check_against_english(*en, l);
  }
  if (!g_errors.empty()) {
    for (const std::string& e : g_errors) std::fprintf(stderr, "zq-msgc: %s\n", e.c_str());
    std::fprintf(stderr, "zq-msgc: message table not generated (%zu error%s)\n", g_errors.size(),
                 g_errors.size() == 1 ? "" : "s");
    return 1;
  }
  const std::string text = generate(*en, langs);
  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "zq-msgc: cannot write %s\n", temp.c_str());
      std::remove(temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "zq-msgc: cannot write %s\n", output.c_str());
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}
