// Named pipes over Unix SOCK_SEQPACKET sockets under $ZQ_IPC_PREFIX.
// (Filled in with the inter-process transport; CreateFile calls
// pipe_client_open for names of the form "\\machine\pipe\name".)
#pragma once

#include <string_view>

#include "platform/types.h"

namespace zq {
// True when a path text names a pipe ("\\.\pipe\..." or "\\host\pipe\...").
ZQ_API bool is_pipe_name(std::u16string_view name);
// Opens the client end of a pipe for CreateFile; INVALID_HANDLE_VALUE with
// the last error set on failure (2 no such pipe, 231 busy, 53 remote name).
ZQ_API HANDLE pipe_client_open(std::u16string_view name, DWORD desired_access);
}  // namespace zq
