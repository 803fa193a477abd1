/*
 * Answers Windows-style system queries on a POSIX host: computer and user names from gethostname
 * and the password database, a fixed version record, debugger detection from /proc, and debug text
 * sent to stderr. The name functions build a UTF-8 string, convert it to UTF-16 for the W forms,
 * and pass it to copy_out, which applies the buffer-size protocol and the last-error code.
 * computer_name and is_local_host_name both start from host_name. The environment switches are
 * read on every call, so changing them at run time takes effect at once.
 */
#include "platform/system/sysinfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace {

std::string host_name() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
  // a terminator even if the name is cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "localhost";
  return buf;
}

// Only ASCII a to z change; other bytes, including UTF-8 sequences, pass through untouched.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// Copies a text into a caller's buffer of `*size` units (terminator
// included). `overflow` is the code for a short buffer; `count_terminator`
// says whether *size on success counts the terminator.
template <class C>
BOOL copy_out(const std::basic_string<C>& text, C* buffer, LPDWORD size, DWORD overflow, bool count_terminator) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The count includes the terminator: for "HOST", need is 5. A 3-unit buffer gets FALSE with
  // *size 5; an 8-unit buffer gets the copy, and *size becomes 4 or 5 depending on
  // count_terminator.
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (!buffer || *size < need) {
    *size = need;
    SetLastError(overflow);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), need * sizeof(C));
  *size = count_terminator ? need : need - 1;
  return TRUE;
}

std::string user_name() {
  // Falls back to $USER and then to the numeric effective uid, so a name is always returned even
  // without a password-database entry.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_name) return out->pw_name;
  const char* env = std::getenv("USER");
  return env && *env ? env : std::to_string(geteuid());
}

template <class Info, class InfoEx, class C>
BOOL fill_version(Info* info) {
  // Only the two exact record sizes are accepted; the size field is the only way to tell a plain
  // record from an extended one.
  if (!info || (info->dwOSVersionInfoSize != sizeof(Info) && info->dwOSVersionInfoSize != sizeof(InfoEx))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 1;
  info->dwBuildNumber = 7601;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  const char* sp = "Service Pack 1";
  size_t i = 0;
  for (; sp[i]; ++i) info->szCSDVersion[i] = static_cast<C>(sp[i]);
  // Zero-fills the rest of the 128-unit field so no stale caller data follows the text.
  for (; i < 128; ++i) info->szCSDVersion[i] = 0;
  if (info->dwOSVersionInfoSize == sizeof(InfoEx)) {
    // The extended record starts with the plain one.
    InfoEx* ex = reinterpret_cast<InfoEx*>(info);
    ex->wServicePackMajor = 1;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = 1;  // workstation
    ex->wReserved = 0;
  }
  return TRUE;
}

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace

namespace zq {

std::string computer_name() {
  // For example, "devbox.lan" becomes "DEVBOX". The cut at the first dot happens before the length
  // limit, and upper-casing comes last.
  std::string h = host_name();
  size_t dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  if (h.size() > MAX_COMPUTERNAME_LENGTH) h.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : h) c = ascii_upper(c);
  return h;
}

bool is_local_host_name(std::string_view host) {
  if (host == ".") return true;
  // The empty check comes before the gethostname call. Otherwise an empty host would match the
  // empty shortname of a host name that starts with ".".
  if (host.empty()) return false;
  std::string full = host_name();
  std::string shortname = full.substr(0, full.find('.'));
  return equal_nocase(host, full) || equal_nocase(host, shortname) || equal_nocase(host, computer_name());
}

}  // namespace zq

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  return copy_out<char>(zq::computer_name(), buffer, size, ERROR_BUFFER_OVERFLOW, false);
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  return copy_out<char16_t>(zq::utf8_to_utf16(zq::computer_name()), buffer, size, ERROR_BUFFER_OVERFLOW, false);
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  return copy_out<char>(user_name(), buffer, size, ERROR_INSUFFICIENT_BUFFER, true);
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  return copy_out<char16_t>(zq::utf8_to_utf16(user_name()), buffer, size, ERROR_INSUFFICIENT_BUFFER, true);
}

// The EX form extends the plain one; the size field tells them apart.
BOOL GetVersionExA(OSVERSIONINFOA* info) { return fill_version<OSVERSIONINFOA, OSVERSIONINFOEXA, char>(info); }
BOOL GetVersionExW(OSVERSIONINFOW* info) { return fill_version<OSVERSIONINFOW, OSVERSIONINFOEXW, char16_t>(info); }

BOOL IsDebuggerPresent() {
  if (env_is_one("ZQ_DEBUGGER")) return TRUE;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test. The prefix is 10 characters, so strtol starts just
    // after it and skips the tab before the number. A missing file or line gives FALSE.
    if (line.rfind("TracerPid:", 0) == 0) {
      long pid = std::strtol(line.c_str() + 10, nullptr, 10);
      return pid != 0 ? TRUE : FALSE;
    }
  }
  return FALSE;
}

void OutputDebugStringA(LPCSTR text) {
  if (!text || !env_is_one("ZQ_DEBUG_OUTPUT")) return;
  std::fputs(text, stderr);
  // Flushes at once so the text is not held back in a stream buffer.
  std::fflush(stderr);
}

void OutputDebugStringW(LPCWSTR text) {
  if (!text || !env_is_one("ZQ_DEBUG_OUTPUT")) return;
  std::string s = zq::to_utf8(text);
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}
