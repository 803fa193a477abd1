/*
 * Translates between Windows-style paths and Linux paths. Drive letters a to y are directories
 * under drives_root(), Z: is the Linux root, and relative names are taken against the current
 * directory. map_path only rewrites text. resolve_path also repairs case by matching missing
 * components without case against directory entries. to_system_path turns a Linux path back into
 * drive form. Comparison and wildcard matching without case use a small fold over Latin, Greek and
 * Cyrillic letters. The exported Win32 functions below (module names, current directory, folders,
 * temp names, full path names, PathAppend and related helpers) are built on these helpers and on
 * the copy_or_need and copy_truncating buffer rules.
 */
#include "platform/files/paths.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/files/files_internal.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace zq {

namespace {

// Both separators are accepted wherever this is used.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// Doubles the buffer while getcwd reports ERANGE. Any other failure, such as a removed directory,
// gives an empty string, which callers treat as having no current directory.
std::string current_dir() {
  std::vector<char> buf(PATH_MAX);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// Joins the components of `rest` to `base` (no trailing "/"; "" = the Linux
// root), resolving "." and ".." on the text, never above `base`.
std::string join_normalized(const std::string& base, std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is i <= size so that the text after the last separator, even if empty, forms a part.
  // For example, base "/r/c" with rest "\a\.\b\..\x" gives "/r/c/a/x".
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." with nothing to pop is dropped, which keeps the result inside base.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = base;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  // An empty base with no parts gives the root.
  if (out.empty()) out = "/";
  return out;
}

// Only a letter and a colon are checked, so "c:foo" counts as a drive spec too.
bool is_drive_spec(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// One code point of UTF-8 text; each byte of an invalid character stands
// for itself in a private range so that it still compares exactly.
char32_t next_cp(std::string_view s, size_t& i) {
  Utf8Char ch = next_code_point(s.substr(i));
  if (!ch.valid) return 0x110000 + static_cast<unsigned char>(s[i++]);
  i += ch.len;
  return ch.cp;
}

// Lowers ASCII capitals and the Latin-1 capitals except 0xD7. In Latin Extended-A it lowers pairs
// whose capital is even (0x100–0x137 and 0x14A–0x177, skipping 0x130) or odd (0x139–0x148 and
// 0x179–0x17E), and sends 0x178 to 0xFF. It also lowers Greek capitals except 0x3A2 and Cyrillic
// 0x400–0x42F. Anything else is returned unchanged.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if ((c >= 0x100 && c < 0x138 && c != 0x130) || (c >= 0x14A && c < 0x178)) return (c & 1) ? c : c + 1;
  if ((c >= 0x139 && c < 0x149) || (c >= 0x179 && c < 0x17F)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::u32string folded(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out.push_back(fold(next_cp(s, i)));
  return out;
}

// A greedy glob with one backtrack point: '?' takes one code point and '*' takes any run. On a
// mismatch, the last '*' absorbs one more character of the name and matching resumes after it. For
// example, "a*c" against "abcc" backtracks until the final 'c' lines up. Trailing stars match the
// empty rest.
bool match_from(const std::u32string& p, const std::u32string& n) {
  size_t pi = 0, ni = 0, star = std::u32string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// Finds an entry of `dir` whose name equals `name` without case; the
// smallest such name (byte order) so that the choice is stable.
bool find_nocase(const std::string& dir, std::string_view name, std::string& found) {
  // An empty dir stands for the root, because resolve_path builds paths starting from "".
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return false;
  std::u32string want = folded(name);
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    if (folded(n) == want && (!any || n < found)) {
      found.assign(n);
      any = true;
    }
  }
  ::closedir(d);
  return any;
}

// The path of the loaded object a dlopen handle names, or nothing.
bool module_path_of_handle(HMODULE module, std::string& out) {
  // The handle matches when it is the address of an entry in the link-map chain, which is walked
  // from its head.
  void* self = ::dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
  if (!self) return false;
  link_map* lm = nullptr;
  bool found = false;
  if (::dlinfo(self, RTLD_DI_LINKMAP, &lm) == 0 && lm) {
    while (lm->l_prev) lm = lm->l_prev;
    for (; lm; lm = lm->l_next) {
      if (static_cast<void*>(lm) == module) {
        // The main program's empty name becomes "", which absolute_real turns into the
        // executable's path.
        out = (lm->l_name && *lm->l_name) ? std::string(lm->l_name) : std::string();
        found = true;
        break;
      }
    }
  }
  ::dlclose(self);
  return found;
}

std::string self_exe() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink does not terminate the text, so its returned length sizes the string; failure gives
  // "".
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// An empty path means the main program. A path that realpath cannot resolve is returned as given.
std::string absolute_real(const std::string& p) {
  if (p.empty()) return self_exe();
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return p;
  std::string s(r);
  std::free(r);
  return s;
}

// Tries three sources in order: null means the executable, then a dlopen handle, then any address
// inside a loaded object. ok is false only when all three fail.
std::string module_file_name(HMODULE module, bool& ok) {
  ok = true;
  if (!module) return self_exe();
  std::string p;
  if (module_path_of_handle(module, p)) return absolute_real(p);
  p = module_path_of_address(module);
  if (!p.empty()) return p;
  ok = false;
  return std::string();
}

std::string z_form(const std::string& linux_path) {
  std::string out = "Z:";
  out += linux_path;
  std::replace(out.begin(), out.end(), '/', '\\');
  if (out.size() == 2) out += '\\';
  return out;
}

// Copies with the module-name truncation rule: size - 1 characters and a
// terminator, returning size and ERROR_INSUFFICIENT_BUFFER.
template <class C>
DWORD copy_truncating(const std::basic_string<C>& text, C* buffer, DWORD size) {
  if (size == 0 || !buffer) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < size) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
  }
  size_t n = size - 1;
  if constexpr (sizeof(C) == 1) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // never cut a character
  } else {
    // If the first dropped unit is a low surrogate, its high surrogate is dropped as well so the
    // pair is not split.
    if (n > 0 && text[n] >= 0xDC00 && text[n] <= 0xDFFF) --n;
  }
  std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(n), buffer);
  // Everything from the cut to the end of the buffer is zeroed, so the buffer is always
  // terminated.
  std::fill(buffer + n, buffer + size, C(0));
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

std::string user_name() {
  const char* u = std::getenv("USER");
  // Falls back to "user" when USER is unset, empty or contains a separator, so the result is one
  // path component.
  if (!u || !*u || std::string_view(u).find_first_of("/\\") != std::string_view::npos) u = "user";
  return u;
}

bool folder_path(int csidl, std::string& out) {
  // Only the low byte of the CSIDL counts, so flag bits above it are ignored; unknown folders give
  // false.
  switch (csidl & 0xFF) {
    case CSIDL_COMMON_DOCUMENTS: out = "C:\\Users\\Public\\Documents"; return true;
    case CSIDL_COMMON_APPDATA: out = "C:\\ProgramData"; return true;
    case CSIDL_APPDATA: out = "C:\\Users\\" + user_name() + "\\AppData\\Roaming"; return true;
    case CSIDL_LOCAL_APPDATA: out = "C:\\Users\\" + user_name() + "\\AppData\\Local"; return true;
    case CSIDL_PERSONAL: out = "C:\\Users\\" + user_name() + "\\Documents"; return true;
    default: return false;
  }
}

HRESULT folder_path_created(int csidl, std::string& out) {
  if (!folder_path(csidl, out)) return E_INVALIDARG;
  // Creates the folder's Linux directory, resolved from its drive form, before reporting success.
  if (!detail::make_dirs(resolve_path(out))) return HRESULT_FROM_WIN32(win32_from_errno(errno));
  return S_OK;
}

std::string temp_dir_system() {
  const char* t = std::getenv("TMPDIR");
  // TMPDIR is used only when it is absolute. The result always ends in a backslash, for example
  // "Z:\tmp\" when /tmp lies outside drives_root().
  std::string dir = (t && *t == '/') ? t : "/tmp";
  std::string s = to_system_path(dir);
  if (s.back() != '\\') s += '\\';
  return s;
}

// Core of GetTempFileName on UTF-8 texts; 0 with the last error on failure.
UINT temp_file_name(const std::string& path, const std::string& prefix, UINT unique, std::string& out) {
  std::string base = path;
  if (!base.empty() && !is_sep(base.back())) base += '\\';
  std::string pre;
  size_t i = 0;
  // The prefix keeps at most its first three code points, always as whole UTF-8 characters.
  for (int k = 0; k < 3 && i < prefix.size(); ++k) next_cp(prefix, i);
  pre = prefix.substr(0, i);
  auto leaf_for = [&](UINT u) {
    char hex[16];
    // The leaf is the prefix, then the low 16 bits in upper-case hex without padding, then ".TMP".
    // Prefix "abcd" with 0x1A2B gives "abc1A2B.TMP".
    std::snprintf(hex, sizeof hex, "%X", u & 0xFFFFu);
    return pre + hex + ".TMP";
  };
  auto name_for = [&](UINT u) { return base + leaf_for(u); };
  // A non-zero unique only builds the name: nothing is created or checked, and unique's low 16
  // bits are returned.
  if (unique != 0) {
    out = name_for(unique);
    return unique & 0xFFFFu;
  }
  std::string dir = resolve_path(path.empty() ? std::string(".") : path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  // Starts from a value mixed from the pid and the time, and tries each 16-bit number once except
  // 0. O_EXCL makes an existing file move the search on, while any other open error ends it.
  UINT start = static_cast<UINT>((::getpid() ^ ::time(nullptr)) & 0xFFFF);
  for (UINT k = 0; k < 0x10000; ++k) {
    UINT u = ((start + k) & 0xFFFF);
    if (u == 0) continue;
    std::string name = name_for(u);
    // The name returned keeps the caller's form of the directory; the file itself is created in
    // the resolved Linux directory.
    std::string lp = dir + "/" + leaf_for(u);
    int fd = ::open(lp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      out = name;
      return u;
    }
    if (errno != EEXIST) {
      detail::set_path_error(errno, lp);
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

std::string full_path_name(std::string_view name) {
  std::string s = to_system_path(map_path(name));
  // Keeps a trailing separator of the input, since normalization drops it.
  if (!name.empty() && is_sep(name.back()) && s.back() != '\\') s += '\\';
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string drives_root() {
  // ZQ_DRIVES is used as given. Otherwise XDG_DATA_HOME, or HOME plus "/.local/share", gets the
  // fixed drives subpath appended. Trailing slashes are then removed, except for a lone "/".
  const char* d = std::getenv("ZQ_DRIVES");
  std::string root;
  if (d && *d) {
    root = d;
  } else {
    const char* x = std::getenv("XDG_DATA_HOME");
    if (x && *x) {
      root = x;
    } else {
      const char* h = std::getenv("HOME");
      root = std::string(h && *h ? h : "") + "/.local/share";
    }
    root += "/zoltra/drives";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string map_path(std::string_view text) {
  // Rewrites text only and never touches the filesystem.
  if (text.empty()) return std::string();
  // "\\?\C:\..." is the long-path form of "C:\...".
  if (text.size() >= 4 && is_sep(text[0]) && is_sep(text[1]) && text[2] == '?' && is_sep(text[3]))
    text.remove_prefix(4);
  if (is_drive_spec(text)) {
    // The letter is lowered with | 0x20. Z: maps onto the Linux root and any other letter onto
    // drives_root()/letter; with root /r, "D:\x\..\y" gives "/r/d/y".
    char letter = static_cast<char>(text[0] | 0x20);
    std::string base = letter == 'z' ? std::string() : drives_root() + "/" + letter;
    return join_normalized(base, text.substr(2));
  }
  // A leading separator without a drive means the Linux root.
  if (is_sep(text[0])) return join_normalized(std::string(), text);
  std::string cwd = current_dir();
  if (cwd.empty()) {  // no current directory left: keep it relative
    std::string r(text);
    std::replace(r.begin(), r.end(), '\\', '/');
    return r;
  }
  return join_normalized(std::string(), cwd + "/" + std::string(text));
}

std::string map_path(std::u16string_view text) { return map_path(utf16_to_utf8(text)); }

std::string resolve_path(std::string_view text) {
  // The mapped path is returned at once if it exists as is. Otherwise components are added one at
  // a time, each missing one replaced by a match without case in the directory built so far.
  std::string p = map_path(text);
  if (p.empty() || p[0] != '/') return p;
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return p;
  std::string cur;
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view comp(p.data() + i, j - i);
    std::string cand = cur + "/" + std::string(comp);
    if (::lstat(cand.c_str(), &st) == 0) {
      cur = std::move(cand);
    } else {
      std::string match;
      // Only ENOENT starts the case search. On any other error, or when no entry matches, the rest
      // of the path from the failing component on is appended unchanged.
      if (errno == ENOENT && find_nocase(cur, comp, match)) {
        cur += "/" + match;
      } else {
        cur += p.substr(i - 1);
        return cur;
      }
    }
    i = j + 1;
  }
  return cur.empty() ? std::string("/") : cur;
}

std::string resolve_path(std::u16string_view text) { return resolve_path(utf16_to_utf8(text)); }

std::string to_system_path(std::string_view linux_path) {
  std::string p(linux_path);
  // Relative paths are taken against the current directory, and the result is normalized.
  if (p.empty() || p[0] != '/') {
    std::string cwd = current_dir();
    p = cwd + "/" + p;
  }
  p = join_normalized(std::string(), p);
  // Matches root/letter or root/letter/..., with letters a to y only; anything else falls back to
  // Z: form. With root /r, "/r/d/x/y" gives "D:\x\y", "/r/d" gives "D:\", and "/r/dd" gives
  // nothing.
  auto under = [&](const std::string& root) -> std::string {
    if (root.empty() || p.size() < root.size() + 2 || p.compare(0, root.size(), root) != 0 || p[root.size()] != '/')
      return std::string();
    char letter = p[root.size() + 1];
    if (letter < 'a' || letter > 'y') return std::string();
    size_t after = root.size() + 2;
    if (after < p.size() && p[after] != '/') return std::string();
    std::string out(1, static_cast<char>(letter - 32));
    out += ":\\";
    if (after < p.size()) out += p.substr(after + 1);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
  };
  std::string root = drives_root();
  std::string s = under(root);
  if (s.empty()) {
    // Retries against the real path of the root when it differs, so a root named through a symlink
    // is still recognised.
    std::string real = absolute_real(root);
    if (real != root) s = under(real);
  }
  return s.empty() ? z_form(p) : s;
}

std::u16string to_system_path_w(std::string_view linux_path) { return utf8_to_utf16(to_system_path(linux_path)); }

bool names_equal_nocase(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

// A pattern ending in ".*" also matches with that suffix removed. So "*.*" matches "readme" and
// "a.*" matches "a".
bool wildcard_match_nocase(std::string_view pattern, std::string_view name) {
  std::u32string n = folded(name);
  std::u32string p = folded(pattern);
  if (match_from(p, n)) return true;
  if (p.size() >= 2 && p[p.size() - 2] == U'.' && p.back() == U'*') {
    p.resize(p.size() - 2);
    return match_from(p, n);
  }
  return false;
}

// Finds the loaded object one of whose PT_LOAD segments contains the address; the callback returns
// 1 to stop at the first hit. An empty object name means the main program and gives the
// executable's path.
std::string module_path_of_address(const void* address) {
  struct Ctx {
    uintptr_t addr;
    bool found = false;
    bool main = false;
    std::string name;
  } ctx{reinterpret_cast<uintptr_t>(address)};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        Ctx* c = static_cast<Ctx*>(data);
        for (int k = 0; k < info->dlpi_phnum; ++k) {
          const auto& ph = info->dlpi_phdr[k];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (c->addr >= start && c->addr < start + ph.p_memsz) {
            c->found = true;
            c->name = info->dlpi_name ? info->dlpi_name : "";
            c->main = c->name.empty();
            return 1;
          }
        }
        return 0;
      },
      &ctx);
  if (!ctx.found) return std::string();
  return ctx.main ? self_exe() : absolute_real(ctx.name);
}

namespace detail {

DWORD set_path_error(int err, const std::string& linux_path) {
  // ENOENT gives ERROR_FILE_NOT_FOUND when the parent directory exists and ERROR_PATH_NOT_FOUND
  // otherwise. ENOTDIR is always ERROR_PATH_NOT_FOUND.
  if (err == ENOENT) {
    std::string parent = parent_of(linux_path);
    struct stat st;
    DWORD code =
        (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    SetLastError(code);
    return code;
  }
  if (err == ENOTDIR) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return ERROR_PATH_NOT_FOUND;
  }
  return set_last_error_from_errno(err);
}

// "name" gives "." and "/name" gives "/".
std::string parent_of(const std::string& p) {
  size_t k = p.find_last_of('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return p.substr(0, k);
}

std::string_view last_component(std::string_view p) {
  size_t k = p.find_last_of("/\\");
  return k == std::string_view::npos ? p : p.substr(k + 1);
}

// Creates missing parents first, recursively. A non-directory in the way gives ENOTDIR, and EEXIST
// from a concurrent creator counts as success. An empty path or root that fails stat ends the
// recursion with false.
bool make_dirs(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (p.empty() || p == "/") return false;
  if (!make_dirs(parent_of(p))) return false;
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return false;
  return true;
}

DWORD copy_or_need(std::string_view text, char* buffer, DWORD size) {
  // When the buffer is null or too small, returns the size needed including the terminator.
  // Otherwise returns the copied length without it. With 5 characters, size 5 returns 6, while
  // size 6 copies and returns 5.
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

DWORD copy_or_need(std::u16string_view text, char16_t* buffer, DWORD size) {
  if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

}  // namespace detail
}  // namespace zq

using zq::detail::copy_or_need;

// ---------------------------------------------------------------------------

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  bool ok = false;
  std::string p = zq::module_file_name(module, ok);
  if (!ok || p.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Always in Z: form, even for modules under drives_root().
  return zq::copy_truncating(zq::z_form(p), buffer, size);
}

DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size) {
  bool ok = false;
  std::string p = zq::module_file_name(module, ok);
  if (!ok || p.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return zq::copy_truncating(zq::utf8_to_utf16(zq::z_form(p)), buffer, size);
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
  std::string cwd = zq::current_dir();
  // The comma sets the last error and then returns 0.
  if (cwd.empty()) return zq::set_last_error_from_errno(), 0;
  return copy_or_need(zq::to_system_path(cwd), buffer, size);
}

DWORD GetCurrentDirectoryW(DWORD size, char16_t* buffer) {
  std::string cwd = zq::current_dir();
  if (cwd.empty()) return zq::set_last_error_from_errno(), 0;
  return copy_or_need(zq::to_system_path_w(cwd), buffer, size);
}

static BOOL set_current_directory(const std::string& text) {
  if (text.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string p = zq::resolve_path(text);
  if (::chdir(p.c_str()) != 0) {
    // ENOTDIR, from a component that is not a directory, becomes ERROR_DIRECTORY; other errors go
    // through set_path_error.
    if (errno == ENOTDIR) {
      SetLastError(ERROR_DIRECTORY);
    } else {
      zq::detail::set_path_error(errno, p);
    }
    return FALSE;
  }
  return TRUE;
}

BOOL SetCurrentDirectoryA(const char* path) { return set_current_directory(zq::u8view(path).data() ? path : ""); }
BOOL SetCurrentDirectoryW(const char16_t* path) { return set_current_directory(zq::to_utf8(path)); }

HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, char* path) {
  if (!path) return E_INVALIDARG;
  std::string p;
  HRESULT hr = zq::folder_path_created(csidl, p);
  if (FAILED(hr)) return hr;
  // path is taken to hold MAX_PATH characters; a longer folder path gives E_FAIL.
  if (copy_or_need(p, path, MAX_PATH) > p.size()) return E_FAIL;
  return S_OK;
}

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, char16_t* path) {
  if (!path) return E_INVALIDARG;
  std::string p;
  HRESULT hr = zq::folder_path_created(csidl, p);
  if (FAILED(hr)) return hr;
  std::u16string w = zq::utf8_to_utf16(p);
  if (copy_or_need(w, path, MAX_PATH) > w.size()) return E_FAIL;
  return S_OK;
}

// Strips leading separators of more and inserts one backslash when path does not already end in a
// separator; "C:\a" plus "\b" gives "C:\a\b". If the result does not fit MAX_PATH with its
// terminator, path is left unchanged and FALSE is returned.
template <class C>
static BOOL path_append(C* path, const C* more) {
  if (!path) return FALSE;
  std::basic_string<C> p(path);
  std::basic_string<C> m;
  if (more) m = more;
  size_t k = 0;
  while (k < m.size() && (m[k] == C('\\') || m[k] == C('/'))) ++k;
  m.erase(0, k);
  if (!m.empty() && !p.empty() && p.back() != C('\\') && p.back() != C('/')) p.push_back(C('\\'));
  p += m;
  if (p.size() >= MAX_PATH) return FALSE;
  std::copy(p.begin(), p.end(), path);
  path[p.size()] = 0;
  return TRUE;
}

BOOL PathAppendA(char* path, const char* more) { return path_append(path, more); }
BOOL PathAppendW(char16_t* path, const char16_t* more) { return path_append(path, more); }

BOOL PathFileExistsA(const char* path) {
  if (!path || !*path) return FALSE;
  struct stat st;
  // Resolves case first, so a name differing only in case from an existing entry counts as
  // existing.
  return ::stat(zq::resolve_path(std::string_view(path)).c_str(), &st) == 0 ? TRUE : FALSE;
}

BOOL PathFileExistsW(const char16_t* path) {
  if (!path || !*path) return FALSE;
  struct stat st;
  return ::stat(zq::resolve_path(zq::u16view(path)).c_str(), &st) == 0 ? TRUE : FALSE;
}

template <class C>
static BOOL path_remove_file_spec(C* path) {
  // Cuts at the last separator but keeps a root. "C:\a\b" gives "C:\a", "C:\a" gives "C:\", and
  // "\a" gives "\". FALSE when nothing would be removed, as for "C:\".
  if (!path || !*path) return FALSE;
  size_t n = 0;
  while (path[n]) ++n;
  size_t k = n;
  while (k > 0 && path[k - 1] != C('\\') && path[k - 1] != C('/')) --k;
  if (k == 0) {  // a bare name
    path[0] = 0;
    return TRUE;
  }
  size_t sep = k - 1;
  size_t cut = sep;
  if (sep == 0) cut = 1;                       // "\name" keeps "\"
  if (sep == 2 && path[1] == C(':')) cut = 3;  // "C:\name" keeps "C:\"
  if (cut >= n) return FALSE;                  // already a root
  path[cut] = 0;
  return TRUE;
}

BOOL PathRemoveFileSpecA(char* path) { return path_remove_file_spec(path); }
BOOL PathRemoveFileSpecW(char16_t* path) { return path_remove_file_spec(path); }

// Returns the needed size when the buffer is too small, by copy_or_need's rule.
DWORD GetTempPathA(DWORD size, char* buffer) { return copy_or_need(zq::temp_dir_system(), buffer, size); }
DWORD GetTempPathW(DWORD size, char16_t* buffer) {
  return copy_or_need(zq::utf8_to_utf16(zq::temp_dir_system()), buffer, size);
}

UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* out) {
  // path and out are required, while a null prefix counts as empty; out is taken to hold MAX_PATH
  // characters.
  if (!path || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  UINT u = zq::temp_file_name(path, prefix ? prefix : "", unique, name);
  if (u == 0) return 0;
  if (copy_or_need(name, out, MAX_PATH) > name.size()) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  return u;
}

UINT GetTempFileNameW(const char16_t* path, const char16_t* prefix, UINT unique, char16_t* out) {
  if (!path || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  UINT u = zq::temp_file_name(zq::to_utf8(path), zq::to_utf8(prefix), unique, name);
  if (u == 0) return 0;
  std::u16string w = zq::utf8_to_utf16(name);
  if (copy_or_need(w, out, MAX_PATH) > w.size()) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  return u;
}

template <class C>
static DWORD full_path_out(const std::basic_string<C>& s, DWORD size, C* buffer, C** file_part) {
  // file_part is set only after a full copy. It points after the last backslash, or is null when
  // the path ends in one.
  DWORD r = copy_or_need(s, buffer, size);
  if (r == s.size() && file_part) {
    size_t k = s.find_last_of(C('\\'));
    *file_part = (k == std::basic_string<C>::npos || k + 1 == s.size()) ? nullptr : buffer + k + 1;
  }
  return r;
}

DWORD GetFullPathNameA(const char* name, DWORD size, char* buffer, char** file_part) {
  // An empty or null name fails with ERROR_INVALID_NAME before any mapping.
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  return full_path_out(zq::full_path_name(name), size, buffer, file_part);
}

DWORD GetFullPathNameW(const char16_t* name, DWORD size, char16_t* buffer, char16_t** file_part) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  return full_path_out(zq::utf8_to_utf16(zq::full_path_name(zq::to_utf8(name))), size, buffer, file_part);
}
