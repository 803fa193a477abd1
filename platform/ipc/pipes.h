// Named pipes over Unix SOCK_SEQPACKET sockets.
//
// Names. "\\.\pipe\NAME" and "\\<this host>\pipe\NAME" (host and NAME compare
// without case; "/" may stand for "\") name the socket file
//   <prefix>pipe-<escaped NAME>
// where <prefix> is $ZQ_IPC_PREFIX (used as given: a trailing "/" makes it a
// folder, which is created), else $XDG_RUNTIME_DIR/zoltra/, else
// /tmp/zoltra-<uid>/. NAME is lower-cased (ASCII letters) and every byte of its
// UTF-8 text other than [a-z0-9._-] becomes "%XX", so distinct names never
// share a file and no name can leave the folder. When the path would not fit
// a socket address (107 bytes), the escaped name is cut and "~" plus a 64-bit
// hash of the whole name is appended. Beside the socket lies "<file>.lock":
// the creating process holds an exclusive flock on it while the pipe lives,
// so a socket file left by a dead process is detected and replaced.
//
// Instances. All instances of a pipe live in the process that created the
// first one; they share one listening socket, and a thread of that process
// hands each incoming client to a free instance (a fresh one, or one that is
// waiting in ConnectNamedPipe), or answers "busy" (231) when none is free.
// A creator in another process gets 231 while the first lives. Up to
// nMaxInstances instances (PIPE_UNLIMITED_INSTANCES: no limit) exist at once.
//
// Messages. Each WriteFile is one message (a one-byte header tells an empty
// message from the end of the stream). A reader in message read mode whose
// buffer is shorter than the message gets the first part and ERROR_MORE_DATA
// (234), and the rest on the next reads; in byte read mode the same parts come
// without 234. Nothing is ever cut. A client opens in byte read mode, as on
// the original platform; SetNamedPipeHandleState selects message mode.
// A closed peer gives ERROR_BROKEN_PIPE (109). A single message is limited by
// the socket's send buffer (some hundred KiB); a larger one fails whole with
// ERROR_NOT_ENOUGH_QUOTA (1816). Overlapped I/O and PIPE_NOWAIT are not
// supported (ERROR_INVALID_PARAMETER).
//
// FlushFileBuffers waits until the peer has read everything written (109
// when the peer is gone). A client that connects but never sends its
// one-byte request holds up the pipe's other clients for at most 10 s.
//
// ReadFile/WriteFile/FlushFileBuffers on a pipe handle reach the object's
// read/write/flush; zq::pipe_read/pipe_write do the same for callers without
// the files layer.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#ifndef FILE_FLAG_FIRST_PIPE_INSTANCE
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#endif
#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_OVERLAPPED 0x40000000u
#endif
#ifndef FILE_FLAG_WRITE_THROUGH
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000u
#endif

#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u
#define PIPE_CLIENT_END 0x00000000u
#define PIPE_SERVER_END 0x00000001u
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_NOWAIT 0x00000001u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

ZQ_API HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                               SECURITY_ATTRIBUTES* security);
ZQ_API HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                               SECURITY_ATTRIBUTES* security);
// Waits for a client on a server instance. FALSE with 535 when a client is
// already connected (the connection is good); 995 when the handle is closed
// meanwhile.
ZQ_API BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);
ZQ_API BOOL DisconnectNamedPipe(HANDLE pipe);
// Waits until an instance is free: TRUE; FALSE with 2 when no such pipe
// exists, 121 (ERROR_SEM_TIMEOUT) after the time-out, 53 for a remote host.
ZQ_API BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout_ms);
ZQ_API BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout_ms);
ZQ_API BOOL TransactNamedPipe(HANDLE pipe, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD read,
                              OVERLAPPED* overlapped);
// Never blocks. total_avail and left_this_message count the message being
// read (or the next one).
ZQ_API BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD total_avail,
                          LPDWORD left_this_message);
ZQ_API BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD max_collection_count,
                                    LPDWORD collect_data_timeout);
ZQ_API BOOL GetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD out_buffer_size, LPDWORD in_buffer_size,
                             LPDWORD max_instances);

namespace zq {
// True when a path text names a pipe ("\\.\pipe\..." or "\\host\pipe\...").
ZQ_API bool is_pipe_name(std::u16string_view name);
// Opens the client end of a pipe for CreateFile; INVALID_HANDLE_VALUE with
// the last error set on failure (2 no such pipe, 231 busy, 53 remote name).
ZQ_API HANDLE pipe_client_open(std::u16string_view name, DWORD desired_access);
// The socket file a pipe name maps to; empty with the last error set (123,
// or 53 for a remote host) when the text is not a local pipe name.
ZQ_API std::string pipe_socket_path(std::u16string_view name);
// Byte I/O on any handle-table object (the pipe's read/write), for callers
// that do not go through ReadFile/WriteFile.
ZQ_API BOOL pipe_read(HANDLE h, void* buffer, DWORD size, DWORD* done);
ZQ_API BOOL pipe_write(HANDLE h, const void* buffer, DWORD size, DWORD* done);
}  // namespace zq
