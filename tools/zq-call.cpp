// zq-call: calls methods of a running server's objects by name, as an
// automation script would (through IDispatch, in another process).
//
//   zq-call [--marker TEXT] [COMMAND...]
//
// With no command on the command line, commands are read from standard
// input, one per line (empty lines and lines starting with "#" skipped).
//
// Commands:
//   new NAME PROGID                  creates an object of the ProgID's class in
//                                    its local server (started when none runs)
//                                    and keeps it as NAME
//   NAME.Member(ARG, ...) [-> NEW]   calls a method (or reads a property with
//                                    arguments); an object it returns is kept
//                                    as NEW: its result, or else the first
//                                    object an out-parameter (?) received
//   NAME.Member [-> NEW]             reads a property
//   NAME.Member = ARG                writes a property
//   release NAME                     lets go of a kept object
//
// Arguments: "text" (\" and \\ escape; {marker} inside a text is replaced by
// "," and the internal name marker, as the support library's AppendNameMarker
// appends it to a name), whole numbers (4-byte integers), decimal numbers
// (doubles), true / false, a kept NAME (the object), ? for an out parameter
// and ?=ARG for an in-out parameter that starts with the value ARG (both
// passed by reference and printed after the call).
//
// Output, one line each: "NAME.Member = VALUE" for a result, "  out N = VALUE"
// for parameter N (counted from 1) passed as ? or ?=ARG. Arrays print as
// [a, b, ...], objects as <object>. On failure: "NAME.Member: error
// 0xXXXXXXXX: TEXT" with the server's error text, or else the system's text
// of the code (dispatch errors such as 0x80020005 "Type mismatch." name the
// argument they concern). A method whose result is not a failure but not 0
// either (a Win32 code such as 112) prints its values and then
// "NAME.Member: result 0xXXXXXXXX: TEXT". The exit code is 1 after a failed
// call or a non-zero result (the script ends there), 2 for a command that does
// not parse, 0 when every command succeeded.
//
// The marker is the support library's (support/functions.h); --marker TEXT
// or $ZQ_NAME_MARKER put another text in its place (tests of refusals).
//
//   zq-call 'new s ZoltraService.ZqDuvorAravor' 's.AddControlSystem("Line1{marker}", ?) -> cs'
//           'cs.GetControlSystemName(?)'
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/text/formatmsg.h"
#include "platform/text/utf.h"
#include "support/functions.h"

namespace {

std::string g_marker = zq::utf16_to_utf8(kZqNameMarker);
std::map<std::string, IDispatch*> g_objects;

std::string hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::u16string w(const std::string& s) { return zq::utf8_to_utf16(s); }
std::string n(const char16_t* s, size_t len) { return zq::utf16_to_utf8(std::u16string_view(s, len)); }

std::string show(const VARIANT& v);

std::string show_array(SAFEARRAY* psa) {
  if (!psa) return "[]";
  VARTYPE vt = VT_EMPTY;
  SafeArrayGetVartype(psa, &vt);
  std::string out = "[";
  UINT dims = SafeArrayGetDim(psa);
  LONG lb = 0, ub = -1;
  SafeArrayGetLBound(psa, 1, &lb);
  SafeArrayGetUBound(psa, 1, &ub);
  if (dims != 1) return "<array of " + std::to_string(dims) + " dimensions>";
  for (LONG i = lb; i <= ub; ++i) {
    VARIANT e;
    VariantInit(&e);
    if (vt == VT_VARIANT) {
      SafeArrayGetElement(psa, &i, &e);
    } else {
      e.vt = vt;
      SafeArrayGetElement(psa, &i, &e.llVal);
    }
    if (i > lb) out += ", ";
    out += show(e);
    VariantClear(&e);
  }
  return out + "]";
}

std::string show(const VARIANT& v) {
  if (v.vt & VT_ARRAY) return show_array(v.parray);
  switch (v.vt) {
    case VT_EMPTY: return "(empty)";
    case VT_NULL: return "(null)";
    case VT_UNKNOWN:
    case VT_DISPATCH: return v.punkVal ? "<object>" : "(nothing)";
    case VT_BSTR: return v.bstrVal ? "\"" + n(v.bstrVal, SysStringLen(v.bstrVal)) + "\"" : "\"\"";
    case VT_BOOL: return v.boolVal ? "true" : "false";
    default: break;
  }
  VARIANT s;
  VariantInit(&s);
  if (FAILED(VariantChangeType(&s, &v, 0, VT_BSTR))) return "<type " + std::to_string(v.vt) + ">";
  std::string out = n(s.bstrVal, SysStringLen(s.bstrVal));
  VariantClear(&s);
  return out;
}

struct Parser {
  const std::string& s;
  size_t i = 0;
  void blanks() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool eat(char c) {
    blanks();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool eat(const char* word) {
    blanks();
    size_t len = std::strlen(word);
    if (s.compare(i, len, word) == 0) {
      i += len;
      return true;
    }
    return false;
  }
  std::string ident() {
    blanks();
    size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    return s.substr(start, i - start);
  }
  bool done() {
    blanks();
    return i >= s.size();
  }
};

bool parse_value(Parser& p, VARIANT& v, std::string& err);

// One argument; byref set for "?" (v stays empty) and "?=VALUE" (v holds the
// value the in-out parameter starts with). Errors as text.
bool parse_arg(Parser& p, VARIANT& v, bool& byref, std::string& err) {
  VariantInit(&v);
  byref = false;
  p.blanks();
  if (p.i < p.s.size() && p.s[p.i] == '?') {
    ++p.i;
    byref = true;
    if (!p.eat('=')) return true;
    p.blanks();
    if (p.i < p.s.size() && p.s[p.i] == '?') {
      err = "a value expected after ?=";
      return false;
    }
  }
  return parse_value(p, v, err);
}

// A value: text, number, true / false or a kept object.
bool parse_value(Parser& p, VARIANT& v, std::string& err) {
  VariantInit(&v);
  p.blanks();
  if (p.i >= p.s.size()) {
    err = "argument missing";
    return false;
  }
  char c = p.s[p.i];
  if (c == '"') {
    ++p.i;
    std::string text;
    while (p.i < p.s.size() && p.s[p.i] != '"') {
      if (p.s[p.i] == '\\' && p.i + 1 < p.s.size()) ++p.i;
      text += p.s[p.i++];
    }
    if (p.i >= p.s.size()) {
      err = "text not closed";
      return false;
    }
    ++p.i;
    for (size_t at; (at = text.find("{marker}")) != std::string::npos;) text.replace(at, 8, "," + g_marker);
    std::u16string t = w(text);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
    return true;
  }
  if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
    size_t start = p.i;
    ++p.i;
    while (p.i < p.s.size() && (std::isalnum(static_cast<unsigned char>(p.s[p.i])) || p.s[p.i] == '.' ||
                                ((p.s[p.i] == '-' || p.s[p.i] == '+') && (p.s[p.i - 1] == 'e' || p.s[p.i - 1] == 'E'))))
      ++p.i;
    std::string num = p.s.substr(start, p.i - start);
    char* end = nullptr;
    long long ll = std::strtoll(num.c_str(), &end, 10);
    if (*end == 0 && ll >= INT32_MIN && ll <= INT32_MAX) {
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(ll);
      return true;
    }
    double d = std::strtod(num.c_str(), &end);
    if (*end != 0 || num.find_first_of("xXnN") != std::string::npos) {
      err = "not a number: " + num;
      return false;
    }
    v.vt = VT_R8;
    v.dblVal = d;
    return true;
  }
  std::string id = p.ident();
  if (id == "true" || id == "false") {
    v.vt = VT_BOOL;
    v.boolVal = id == "true" ? VARIANT_TRUE : VARIANT_FALSE;
    return true;
  }
  auto it = g_objects.find(id);
  if (id.empty() || it == g_objects.end()) {
    err = id.empty() ? "argument not understood" : "no object named " + id;
    return false;
  }
  v.vt = VT_DISPATCH;
  v.pdispVal = it->second;
  it->second->AddRef();
  return true;
}

// The text of a code: the exception's description, else the thread's error
// object (the server's translated text), else the system's text of the code;
// empty when there is none.
std::string text_of(HRESULT& hr, const EXCEPINFO* ex) {
  std::string text;
  if (ex && (ex->bstrDescription || ex->scode)) {
    if (ex->bstrDescription) text = n(ex->bstrDescription, SysStringLen(ex->bstrDescription));
    if (ex->scode) hr = ex->scode;
  } else {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      BSTR d = nullptr;
      info->GetDescription(&d);
      if (d) text = n(d, SysStringLen(d));
      SysFreeString(d);
      info->Release();
    }
  }
  if (text.empty())
    if (const char* system = zq::system_message_text(static_cast<DWORD>(hr))) text = system;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// "WHAT: KIND 0xXXXXXXXX: TEXT", with the argument a dispatch error concerns.
void print_code(const std::string& what, const char* kind, HRESULT hr, const EXCEPINFO* ex, int argument = 0) {
  const std::string text = text_of(hr, ex);
  std::string where;
  if (argument > 0) where = " (argument " + std::to_string(argument) + ")";
  std::printf("%s: %s %s%s%s%s\n", what.c_str(), kind, hex(hr).c_str(), text.empty() ? "" : ": ", text.c_str(),
              where.c_str());
}

void print_error(const std::string& what, HRESULT hr, const EXCEPINFO* ex, int argument = 0) {
  print_code(what, "error", hr, ex, argument);
}

// The object a value holds, as IDispatch (AddRef'd); null when it holds none.
IDispatch* object_of(const VARIANT& v) {
  if ((v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN) || !v.punkVal) return nullptr;
  IDispatch* d = nullptr;
  if (FAILED(v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)))) return nullptr;
  return d;
}

// 0 ok, 1 failed call, 2 syntax.
int run(const std::string& line) {
  Parser p{line};
  if (p.eat("new ")) {
    std::string name = p.ident();
    p.blanks();
    std::string progid = line.substr(p.i);
    while (!progid.empty() && std::isspace(static_cast<unsigned char>(progid.back()))) progid.pop_back();
    if (name.empty() || progid.empty()) return std::printf("syntax: new NAME PROGID\n"), 2;
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(w(progid).c_str(), &clsid);
    if (FAILED(hr)) return print_error("new " + progid, hr, nullptr), 1;
    IDispatch* d = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
    if (FAILED(hr)) return print_error("new " + progid, hr, nullptr), 1;
    if (auto it = g_objects.find(name); it != g_objects.end()) it->second->Release();
    g_objects[name] = d;
    return 0;
  }
  if (p.eat("release ")) {
    std::string name = p.ident();
    auto it = g_objects.find(name);
    if (it == g_objects.end()) return std::printf("no object named %s\n", name.c_str()), 2;
    it->second->Release();
    g_objects.erase(it);
    return 0;
  }
  std::string obj = p.ident();
  if (obj.empty() || !p.eat('.')) return std::printf("syntax: %s\n", line.c_str()), 2;
  std::string member = p.ident();
  auto it = g_objects.find(obj);
  if (it == g_objects.end()) return std::printf("no object named %s\n", obj.c_str()), 2;
  if (member.empty()) return std::printf("syntax: %s\n", line.c_str()), 2;
  const std::string what = obj + "." + member;

  std::vector<VARIANT> args;  // in call order
  std::vector<bool> byref;
  bool put = false;
  std::string keep;
  std::string err;
  auto free_args = [&] {
    for (auto& a : args) VariantClear(&a);
  };
  if (p.eat('(')) {
    if (!p.eat(')')) {
      for (;;) {
        VARIANT v;
        bool r = false;
        if (!parse_arg(p, v, r, err)) {
          free_args();
          return std::printf("%s: %s\n", what.c_str(), err.c_str()), 2;
        }
        args.push_back(v);
        byref.push_back(r);
        if (p.eat(')')) break;
        if (!p.eat(',')) {
          free_args();
          return std::printf("%s: \",\" or \")\" expected\n", what.c_str()), 2;
        }
      }
    }
  } else if (p.eat('=')) {
    VARIANT v;
    p.blanks();
    if (p.i < p.s.size() && p.s[p.i] == '?') return std::printf("%s: a value to write expected\n", what.c_str()), 2;
    if (!parse_value(p, v, err)) {
      VariantClear(&v);
      return std::printf("%s: %s\n", what.c_str(), err.c_str()), 2;
    }
    args.push_back(v);
    byref.push_back(false);
    put = true;
  }
  if (p.eat("->")) keep = p.ident();
  if (!p.done()) {
    free_args();
    return std::printf("%s: unexpected text after the call\n", what.c_str()), 2;
  }

  IDispatch* d = it->second;
  std::u16string wname = w(member);
  LPOLESTR names[] = {wname.data()};
  DISPID id = 0;
  SetErrorInfo(0, nullptr);
  HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, 1033, &id);
  if (FAILED(hr)) {
    free_args();
    return print_error(what, hr, nullptr), 1;
  }
  // By-reference slots (an in-out one holds its starting value) and the
  // reversed argument array.
  const size_t count = args.size();
  std::vector<VARIANT> slots(count), rg(count);
  for (size_t k = 0; k < count; ++k) {
    VariantInit(&slots[k]);
    VariantInit(&rg[count - 1 - k]);
    if (byref[k]) {
      slots[k] = args[k];  // the slot owns the value now
      VariantInit(&args[k]);
      rg[count - 1 - k].vt = VT_BYREF | VT_VARIANT;
      rg[count - 1 - k].pvarVal = &slots[k];
    } else {
      rg[count - 1 - k] = args[k];
    }
  }
  DISPID put_id = DISPID_PROPERTYPUT;
  DISPPARAMS dp{rg.data(), put ? &put_id : nullptr, static_cast<UINT>(count), put ? 1u : 0u};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO ex;
  std::memset(&ex, 0, sizeof ex);
  UINT arg_err = 0;
  WORD flags = put ? DISPATCH_PROPERTYPUT : (DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  SetErrorInfo(0, nullptr);
  hr = d->Invoke(id, IID_NULL, 1033, flags, &dp, put ? nullptr : &result, &ex, &arg_err);
  int rc = 0;
  if (FAILED(hr)) {
    // The argument a type or parameter error concerns, counted from 1 in call order.
    int argument = 0;
    if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && arg_err < count)
      argument = static_cast<int>(count - arg_err);
    print_error(what, hr, hr == DISP_E_EXCEPTION ? &ex : nullptr, argument);
    rc = 1;
  } else {
    if (!put && result.vt != VT_EMPTY) std::printf("%s = %s\n", what.c_str(), show(result).c_str());
    for (size_t k = 0; k < count; ++k)
      if (byref[k]) std::printf("  out %zu = %s\n", k + 1, show(slots[k]).c_str());
    if (!keep.empty()) {
      // The result, or else the first object an out-parameter received.
      IDispatch* kept = object_of(result);
      for (size_t k = 0; k < count && !kept; ++k)
        if (byref[k]) kept = object_of(slots[k]);
      if (kept) {
        if (auto old = g_objects.find(keep); old != g_objects.end()) old->second->Release();
        g_objects[keep] = kept;
      } else {
        std::printf("%s: no object returned to keep as %s\n", what.c_str(), keep.c_str());
        rc = 1;
      }
    }
    if (hr != S_OK) {
      // A result that is no failure and no success either (a Win32 code).
      print_code(what, "result", hr, nullptr);
      rc = 1;
    }
  }
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  VariantClear(&result);
  for (auto& s : slots) VariantClear(&s);
  free_args();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> commands;
  if (const char* m = std::getenv("ZQ_NAME_MARKER")) g_marker = m;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--marker") == 0 && k + 1 < argc) {
      g_marker = argv[++k];
    } else if (std::strcmp(argv[k], "--help") == 0 || std::strcmp(argv[k], "-h") == 0) {
      std::printf(
          "usage: zq-call [--marker TEXT] ['new NAME PROGID'] ['NAME.Member(ARG, ...) [-> NEW]'] ...\n"
          "       ARG: \"text\", number, true, false, a kept NAME, ? (out), ?=ARG (in-out)\n"
          "       (commands on standard input when none are given)\n");
      return 0;
    } else {
      commands.emplace_back(argv[k]);
    }
  }
  CoInitialize(nullptr);
  int rc = 0;
  auto one = [&](const std::string& line) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') return true;
    int r = run(line);
    std::fflush(stdout);
    if (r) rc = r;
    return r == 0;
  };
  if (!commands.empty()) {
    for (const auto& c : commands)
      if (!one(c)) break;
  } else {
    std::string line;
    while (std::getline(std::cin, line))
      if (!one(line)) break;
  }
  for (auto& [name, d] : g_objects) d->Release();
  g_objects.clear();
  CoUninitialize();
  return rc;
}
