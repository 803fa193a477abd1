/*
 * Recognizes pipe path texts by their shape and opens a pipe's client end, which always fails as
 * if no such pipe exists.
 */
#include "platform/pipes.h"

#include "platform/lasterror.h"

namespace zq {

bool is_pipe_name(std::u16string_view name) {
  if (name.size() < 4 || !((name[0] == u'\\' || name[0] == u'/') && (name[1] == u'\\' || name[1] == u'/')))
    return false;
  // For "\\.\pipe\a" the host ends at index 3, leaving rest "pipe\a".
  size_t host_end = name.find_first_of(u"\\/", 2);
  if (host_end == std::u16string_view::npos) return false;
  std::u16string_view rest = name.substr(host_end + 1);
  // Five is "pipe" plus its separator, so "\\.\pipe\" with no name still matches.
  if (rest.size() < 5) return false;
  // Only ASCII letters are folded, so "PIPE" and "Pipe" match.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return lower(rest[0]) == u'p' && lower(rest[1]) == u'i' && lower(rest[2]) == u'p' && lower(rest[3]) == u'e' &&
         (rest[4] == u'\\' || rest[4] == u'/');
}

HANDLE pipe_client_open(std::u16string_view, DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

}  // namespace zq
