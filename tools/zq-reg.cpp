// zq-reg: look at and edit the registry store.
//
//   zq-reg list   KEY                       subkeys and values with their types
//   zq-reg get    KEY [VALUE]               the data of one value (default value when omitted)
//   zq-reg set    KEY VALUE DATA [TYPE]     TYPE: sz (default), expand_sz, dword, qword,
//                                           binary (hex bytes, e.g. "01 ff" or "01ff"),
//                                           multi_sz (items separated by "|", e.g. "a|b|c")
//   zq-reg delete KEY VALUE                 deletes one value
//   zq-reg delete -f KEY                    deletes the key with everything below it
//   zq-reg export KEY                       a readable dump of the key and everything below it
//
// KEY: HKLM\Software\..., HKEY_LOCAL_MACHINE\..., HKCU, HKCR, HKU, HKCC.
// VALUE: "" or "@" names the default value.
// Exit codes: 0 ok, 1 key or value not found, 2 usage or store error.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/registry.h"

namespace {

// Exit codes for every path: kNotFound comes only from failed() on ERROR_FILE_NOT_FOUND, and
// kFailed covers usage, unparsable data and store errors alike.
constexpr int kOk = 0;
constexpr int kNotFound = 1;
constexpr int kFailed = 2;

// Only prints; each caller picks the exit code, so "-h" exits with kOk and a bad command line with
// kFailed.
void usage() {
  std::fputs(
      "usage: zq-reg list KEY\n"
      "       zq-reg get KEY [VALUE]\n"
      "       zq-reg set KEY VALUE DATA [sz|expand_sz|dword|qword|binary|multi_sz]\n"
      "       zq-reg delete KEY VALUE\n"
      "       zq-reg delete -f KEY\n"
      "       zq-reg export KEY\n"
      "KEY is HKLM\\..., HKCU\\..., HKCR\\..., HKU\\..., HKCC\\... (or the long hive names).\n"
      "VALUE \"\" or \"@\" is the default value. binary DATA is hex (\"01 ff\"), multi_sz DATA\n"
      "separates items with \"|\". dword and qword take decimal or 0x hex.\n",
      stderr);
}

// ASCII case-insensitive equality. The length check comes first, so the loop never reads past the
// end of b.
bool iequals(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A parsed KEY argument. hive_name is always the long hive name, used in messages and export
// headers. sub is the path below the hive without trailing backslashes, and it is empty for the
// hive root.
struct KeyText {
  HKEY hive = nullptr;
  std::string hive_name;
  std::string sub;
};

// Splits at the first backslash and matches the head against the short or long hive name in any
// case. For example, "hkcu\Software\X\" gives HKEY_CURRENT_USER with sub "Software\X". A KEY with
// no backslash leaves sub empty and names the hive root.
bool parse_key(const std::string& text, KeyText& out) {
  size_t cut = text.find('\\');
  std::string head = text.substr(0, cut);
  out.sub = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  static const struct {
    const char* s;
    const char* l;
    HKEY h;
  } hives[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
               {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
               {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
               {"HKU", "HKEY_USERS", HKEY_USERS},
               {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};
  for (const auto& h : hives) {
    if (iequals(head, h.s) || iequals(head, h.l)) {
      out.hive = h.h;
      out.hive_name = h.l;
      while (!out.sub.empty() && out.sub.back() == '\\') out.sub.pop_back();
      return true;
    }
  }
  std::fprintf(stderr, "zq-reg: unknown hive in \"%s\" (use HKLM, HKCU, HKCR, HKU or HKCC)\n", text.c_str());
  return false;
}

// "@" and "" both end up as the empty name, which the registry calls use for the default value.
std::string value_name(const std::string& v) { return v == "@" ? std::string() : v; }

// Exit code for a failed registry call, with a message.
int failed(LONG rc, const std::string& what) {
  if (rc == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "zq-reg: %s not found\n", what.c_str());
    return kNotFound;
  }
  // For corrupt or I/O errors the store may already have printed its own message. The fallback
  // line below is printed only when the store's last-failure text is empty.
  const char* store = zq::registry_last_failure();
  if (rc == ERROR_REGISTRY_CORRUPT || rc == ERROR_REGISTRY_IO_FAILED) {
    // The store has written its message to stderr already.
    if (!*store) std::fprintf(stderr, "zq-reg: registry store %s: error %d\n", zq::registry_store_path(), rc);
  } else {
    std::fprintf(stderr, "zq-reg: %s: error %d\n", what.c_str(), rc);
  }
  return kFailed;
}

const char* type_name(DWORD t) {
  switch (t) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_UNKNOWN";
  }
}

// Lowercase two-digit bytes separated by spaces, so "\x01\xff" becomes "01 ff". This is a form
// parse_hex accepts, so `get` output of a binary value can be passed back to `set`. buf holds "
// ff" plus the terminator.
std::string hex(const std::string& data) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<unsigned char>(data[i]));
    out += buf;
  }
  return out;
}

// The data as the tool shows it (narrow texts).
std::string show(DWORD type, const std::string& data) {
  char buf[64];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::string s = data;
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return s;
    }
    case REG_MULTI_SZ: {
      std::string out;
      std::string item;
      std::vector<std::string> items;
      for (char c : data) {
        if (c == '\0') {
          // An empty item is the double-NUL terminator, so nothing after it is shown.
          if (item.empty()) break;
          items.push_back(item);
          item.clear();
        } else {
          item.push_back(c);
        }
      }
      // Data that lacks a final NUL still yields its last item.
      if (!item.empty()) items.push_back(item);
      for (size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        uint32_t v;
        // memcpy avoids an unaligned cast; the value is read in host byte order.
        std::memcpy(&v, data.data(), 4);
        std::snprintf(buf, sizeof buf, "%" PRIu32 " (0x%08" PRIx32 ")", v, v);
        return buf;
      }
      return hex(data);
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v;
        std::memcpy(&v, data.data(), 8);
        std::snprintf(buf, sizeof buf, "%" PRIu64 " (0x%016" PRIx64 ")", v, v);
        return buf;
      }
      return hex(data);
    default: return hex(data);
  }
}

// One value: its name, its registry type and the raw data bytes.
struct Value {
  std::string name;
  DWORD type = 0;
  std::string data;
};

// The first query passes no buffer, so it only learns the type and size. The loop then allocates
// that size and reads again. If the value grew in between, ERROR_MORE_DATA updates size and the
// loop retries. On success the data is trimmed to the size actually returned; any other code ends
// the loop and is returned as it is.
LONG read_value(HKEY k, const std::string& name, Value& v) {
  DWORD size = 0;
  LONG rc = RegQueryValueExA(k, name.c_str(), nullptr, &v.type, nullptr, &size);
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    v.data.assign(size, '\0');
    rc = RegQueryValueExA(k, name.c_str(), nullptr, &v.type, reinterpret_cast<BYTE*>(v.data.data()), &size);
    if (rc == ERROR_SUCCESS) {
      v.data.resize(size);
      break;
    }
  }
  v.name = name;
  return rc;
}

// Enumerates by index until ERROR_NO_MORE_ITEMS, trying a 256-char buffer first and retrying once
// at the size reported on ERROR_MORE_DATA. Results are appended to the caller's vectors. On the
// first error it returns early, leaving whatever was already collected.
LONG list_key(HKEY k, std::vector<std::string>& subkeys, std::vector<Value>& values) {
  for (DWORD i = 0;; ++i) {
    std::vector<char> name(256);
    DWORD cch = static_cast<DWORD>(name.size());
    LONG rc = RegEnumKeyExA(k, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) {
      name.resize(cch);
      rc = RegEnumKeyExA(k, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    }
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    subkeys.emplace_back(name.data(), cch);
  }
  for (DWORD i = 0;; ++i) {
    std::vector<char> name(256);
    DWORD cch = static_cast<DWORD>(name.size());
    LONG rc = RegEnumValueA(k, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) {
      name.resize(cch);
      rc = RegEnumValueA(k, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    }
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    Value v;
    // Each value's data is fetched by name in its own query, after enumeration gave only the name.
    rc = read_value(k, std::string(name.data(), cch), v);
    if (rc != ERROR_SUCCESS) return rc;
    values.push_back(std::move(v));
  }
  return ERROR_SUCCESS;
}

// Prints one indented "name (TYPE) = data" line, with "@" shown for the default value.
void print_value(const Value& v) {
  std::printf("  %s (%s) = %s\n", v.name.empty() ? "@" : v.name.c_str(), type_name(v.type),
              show(v.type, v.data).c_str());
}

std::string full_name(const KeyText& kt) { return kt.sub.empty() ? kt.hive_name : kt.hive_name + "\\" + kt.sub; }

// Returns kOk with *k open, or an exit code from failed(); callers close k only on kOk.
int open_key(const KeyText& kt, HKEY* k) {
  LONG rc = RegOpenKeyExA(kt.hive, kt.sub.c_str(), 0, KEY_READ, k);
  return rc == ERROR_SUCCESS ? kOk : failed(rc, "key " + full_name(kt));
}

// The key is closed before printing. Subkeys are printed first, marked with a trailing backslash,
// then the values.
int cmd_list(const KeyText& kt) {
  HKEY k;
  if (int r = open_key(kt, &k)) return r;
  std::vector<std::string> subkeys;
  std::vector<Value> values;
  LONG rc = list_key(k, subkeys, values);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return failed(rc, "key " + full_name(kt));
  std::printf("[%s]\n", full_name(kt).c_str());
  for (const auto& s : subkeys) std::printf("  %s\\\n", s.c_str());
  for (const auto& v : values) print_value(v);
  return kOk;
}

// Depth first: the header and values of each key, a blank line, then each subkey in enumeration
// order. The first failure stops the walk and its exit code is passed up. A subkey deleted between
// listing and opening is skipped. Each subkey handle is closed after its subtree is printed.
int export_tree(HKEY k, const std::string& path) {
  std::vector<std::string> subkeys;
  std::vector<Value> values;
  LONG rc = list_key(k, subkeys, values);
  if (rc != ERROR_SUCCESS) return failed(rc, "key " + path);
  std::printf("[%s]\n", path.c_str());
  for (const auto& v : values) print_value(v);
  std::printf("\n");
  for (const auto& s : subkeys) {
    HKEY sk;
    rc = RegOpenKeyExA(k, s.c_str(), 0, KEY_READ, &sk);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc != ERROR_SUCCESS) return failed(rc, "key " + path + "\\" + s);
    int r = export_tree(sk, path + "\\" + s);
    RegCloseKey(sk);
    if (r) return r;
  }
  return kOk;
}

int cmd_export(const KeyText& kt) {
  HKEY k;
  if (int r = open_key(kt, &k)) return r;
  int r = export_tree(k, full_name(kt));
  RegCloseKey(k);
  return r;
}

// Prints the bare data for scripts. A multi_sz is printed one item per line ("a\0b\0\0" gives "a"
// and "b"); a well-sized dword or qword is printed in decimal only. Everything else is printed in
// the form show() uses.
int cmd_get(const KeyText& kt, const std::string& name) {
  HKEY k;
  if (int r = open_key(kt, &k)) return r;
  Value v;
  LONG rc = read_value(k, name, v);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS)
    return failed(rc, "value \"" + (name.empty() ? std::string("@") : name) + "\" in " + full_name(kt));
  if (v.type == REG_MULTI_SZ) {
    std::string s = show(v.type, v.data);
    for (char& c : s) {
      if (c == '|') c = '\n';
    }
    std::printf("%s\n", s.c_str());
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t x;
    std::memcpy(&x, v.data.data(), 4);
    std::printf("%" PRIu32 "\n", x);
  } else if (v.type == REG_QWORD && v.data.size() == 8) {
    uint64_t x;
    std::memcpy(&x, v.data.data(), 8);
    std::printf("%" PRIu64 "\n", x);
  } else {
    std::printf("%s\n", show(v.type, v.data).c_str());
  }
  return kOk;
}

// Base 0 in strtoull accepts "0x" hex and also reads a leading "0" as octal, so "010" is 8. Signs
// are rejected up front because strtoull would wrap "-1" to the maximum. Trailing characters,
// ERANGE overflow and values above max all fail.
bool parse_number(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

// Skips space, comma and colon and needs an even number of hex digits, so "01 ff" gives the bytes
// 0x01 0xff. Bytes are appended to out. An empty text yields zero bytes and succeeds.
bool parse_hex(const std::string& s, std::string& out) {
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == ',' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// All parsing happens before RegCreateKeyExA, so bad DATA neither creates the key nor touches it.
// The create call also makes any missing keys along the path.
int cmd_set(const KeyText& kt, const std::string& name, const std::string& text, const std::string& type_text) {
  DWORD type;
  std::string data;
  uint64_t n = 0;
  if (type_text == "sz" || type_text == "expand_sz") {
    type = type_text == "sz" ? REG_SZ : REG_EXPAND_SZ;
    data = text;
    // One NUL terminator is stored with the string.
    data.push_back('\0');
  } else if (type_text == "dword") {
    type = REG_DWORD;
    if (!parse_number(text, 0xFFFFFFFFull, n)) {
      std::fprintf(stderr, "zq-reg: \"%s\" is not a dword (decimal or 0x hex, 0..4294967295)\n", text.c_str());
      return kFailed;
    }
    uint32_t v = static_cast<uint32_t>(n);
    // The 4 bytes are stored in host byte order, the same order show() reads them back in.
    data.assign(reinterpret_cast<const char*>(&v), 4);
  } else if (type_text == "qword") {
    type = REG_QWORD;
    if (!parse_number(text, ~0ull, n)) {
      std::fprintf(stderr, "zq-reg: \"%s\" is not a qword (decimal or 0x hex)\n", text.c_str());
      return kFailed;
    }
    data.assign(reinterpret_cast<const char*>(&n), 8);
  } else if (type_text == "binary") {
    type = REG_BINARY;
    if (!parse_hex(text, data)) {
      std::fprintf(stderr, "zq-reg: \"%s\" is not hex bytes (e.g. \"01 ff 20\")\n", text.c_str());
      return kFailed;
    }
  } else if (type_text == "multi_sz") {
    type = REG_MULTI_SZ;
    size_t i = 0;
    // Using <= also handles the piece after the last "|"; setting i to j + 1 past the end stops
    // the loop. For example, "a||b" gives "a\0b\0\0", and "" gives a lone "\0".
    while (i <= text.size()) {
      size_t j = text.find('|', i);
      if (j == std::string::npos) j = text.size();
      if (j > i) {  // empty items would end the list early
        data.append(text, i, j - i);
        data.push_back('\0');
      }
      i = j + 1;
    }
    // This second NUL ends the list.
    data.push_back('\0');
  } else {
    std::fprintf(stderr, "zq-reg: unknown type \"%s\"\n", type_text.c_str());
    usage();
    return kFailed;
  }
  HKEY k;
  LONG rc = RegCreateKeyExA(kt.hive, kt.sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return failed(rc, "key " + full_name(kt));
  rc = RegSetValueExA(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? kOk : failed(rc, "value in " + full_name(kt));
}

// Both a missing key and a missing value reach failed() as ERROR_FILE_NOT_FOUND and give
// kNotFound.
int cmd_delete_value(const KeyText& kt, const std::string& name) {
  HKEY k;
  LONG rc = RegOpenKeyExA(kt.hive, kt.sub.c_str(), 0, KEY_WRITE, &k);
  if (rc != ERROR_SUCCESS) return failed(rc, "key " + full_name(kt));
  rc = RegDeleteValueA(k, name.c_str());
  RegCloseKey(k);
  return rc == ERROR_SUCCESS
             ? kOk
             : failed(rc, "value \"" + (name.empty() ? std::string("@") : name) + "\" in " + full_name(kt));
}

int cmd_delete_key(const KeyText& kt) {
  // An empty sub means the KEY named only a hive.
  if (kt.sub.empty()) {
    std::fprintf(stderr, "zq-reg: refusing to delete a whole hive\n");
    return kFailed;
  }
  LONG rc = RegDeleteTreeA(kt.hive, kt.sub.c_str());
  return rc == ERROR_SUCCESS ? kOk : failed(rc, "key " + full_name(kt));
}

}  // namespace

// "-f" is taken out of the arguments only for `delete`; other commands keep it as an ordinary
// argument. need() checks the argument count and parses rest[0] as KEY. A count or hive error
// returns kFailed before any registry call.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    usage();
    return args.empty() ? kFailed : kOk;
  }
  const std::string cmd = args[0];
  bool force = false;
  std::vector<std::string> rest;
  for (size_t i = 1; i < args.size(); ++i) {
    if (cmd == "delete" && args[i] == "-f") {
      force = true;
    } else {
      rest.push_back(args[i]);
    }
  }
  KeyText kt;
  auto need = [&](size_t lo, size_t hi) {
    if (rest.size() < lo || rest.size() > hi) {
      usage();
      return false;
    }
    return parse_key(rest[0], kt);
  };
  if (cmd == "list") {
    if (!need(1, 1)) return kFailed;
    return cmd_list(kt);
  }
  if (cmd == "export") {
    if (!need(1, 1)) return kFailed;
    return cmd_export(kt);
  }
  if (cmd == "get") {
    if (!need(1, 2)) return kFailed;
    // Without VALUE the default value is read.
    return cmd_get(kt, rest.size() > 1 ? value_name(rest[1]) : std::string());
  }
  if (cmd == "set") {
    if (!need(3, 4)) return kFailed;
    // TYPE defaults to sz.
    return cmd_set(kt, value_name(rest[1]), rest[2], rest.size() > 3 ? rest[3] : "sz");
  }
  if (cmd == "delete") {
    if (!need(1, 2)) return kFailed;
    // Two arguments delete a value and must not have -f. A single KEY deletes the whole subtree
    // and requires -f.
    if (rest.size() == 2) {
      if (force) {
        std::fprintf(stderr, "zq-reg: -f deletes a key; give no VALUE with it\n");
        return kFailed;
      }
      return cmd_delete_value(kt, value_name(rest[1]));
    }
    if (!force) {
      std::fprintf(stderr, "zq-reg: deleting key %s and everything below it needs -f\n", full_name(kt).c_str());
      return kFailed;
    }
    return cmd_delete_key(kt);
  }
  std::fprintf(stderr, "zq-reg: unknown command \"%s\"\n", cmd.c_str());
  usage();
  return kFailed;
}
