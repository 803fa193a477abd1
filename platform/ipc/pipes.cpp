// Named pipes over Unix SOCK_SEQPACKET sockets (see pipes.h): pipe names
// and the socket files they map to. One end of a pipe and its message I/O
// are in pipes_io.cpp, the server ends in pipes_server.cpp, the client ends
// in pipes_client.cpp.
#include "platform/ipc/pipes.h"

#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ipc/ipc.h"
#include "platform/ipc/pipes_internal.h"
#include "platform/system/lasterror.h"
#include "platform/system/sysinfo.h"
#include "platform/text/utf.h"

namespace zq {

namespace detail::pipes {

namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

struct ParsedName {
  std::string host;  // UTF-8
  std::string name;  // UTF-8, after "pipe\"
};

// Splits "\\host\pipe\name"; false when the text is not a pipe name.
bool parse_pipe_name(std::u16string_view text, ParsedName* out) {
  if (!is_pipe_name(text)) return false;
  size_t host_end = 2;
  while (host_end < text.size() && !is_sep(text[host_end])) ++host_end;
  out->host = utf16_to_utf8(text.substr(2, host_end - 2));
  out->name = utf16_to_utf8(text.substr(host_end + 6));
  return !out->name.empty();
}

std::string socket_path_for(const std::string& name) {
  std::string lowered = name;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::string escaped;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += hex[c >> 4];
      escaped += hex[c & 15];
    }
  }
  std::string base = zq::ipc_prefix() + "pipe-";
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (base.size() + escaped.size() > kMax) {
    char tail[20];
    std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(zq::fnv1a64(lowered)));
    size_t room = kMax > base.size() + 17 ? kMax - base.size() - 17 : 0;
    escaped = escaped.substr(0, room) + tail;
  }
  return base + escaped;
}

}  // namespace

// Resolves a pipe name to its socket path; empty with the last error set.
std::string resolve(std::u16string_view text, bool server) {
  ParsedName p;
  if (!parse_pipe_name(text, &p)) {
    SetLastError(server ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND);
    return {};
  }
  if (!is_local_host_name(p.host)) {
    SetLastError(server ? ERROR_INVALID_NAME : ERROR_BAD_NETPATH);
    return {};
  }
  std::string path = socket_path_for(p.name);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {  // the prefix alone is too long
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return {};
  }
  return path;
}

bool fill_addr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace detail::pipes

std::string pipe_socket_path(std::u16string_view name) { return detail::pipes::resolve(name, false); }

bool is_pipe_name(std::u16string_view name) {
  using detail::pipes::is_sep;
  if (name.size() < 4 || !(is_sep(name[0]) && is_sep(name[1]))) return false;
  size_t host_end = name.find_first_of(u"\\/", 2);
  if (host_end == std::u16string_view::npos) return false;
  std::u16string_view rest = name.substr(host_end + 1);
  if (rest.size() < 5) return false;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return lower(rest[0]) == u'p' && lower(rest[1]) == u'i' && lower(rest[2]) == u'p' && lower(rest[3]) == u'e' &&
         is_sep(rest[4]);
}

}  // namespace zq
