// Calls between processes: classes served by a running program
// (CLSCTX_LOCAL_SERVER), as the COM stand-in's out-of-process part.
//
// Server side. A program makes a class reachable from other processes with
//   CoRegisterClassObject(CLSID_X, factory, CLSCTX_LOCAL_SERVER (| CLSCTX_REMOTE_SERVER),
//                         REGCLS_MULTIPLEUSE, &cookie);
// on its apartment thread. The process then listens on a Unix socket
// "<folder>com-{CLSID}.sock", where <folder> is $ZQ_IPC_PREFIX, or
// $XDG_RUNTIME_DIR/zoltra/, or /tmp/zoltra-<uid>/ (created 0700; a folder
// that another user owns is refused, one that others may enter is made 0700).
// A live server holds "<socket>.lock"; a second live server of the class
// gets HRESULT_FROM_WIN32(ERROR_PIPE_BUSY), and a stale socket left by a dead
// one is replaced. Only peers of the same user are accepted.
// Every incoming call runs on the registering thread, one at a time in
// arrival order, while that thread is inside GetMessage, PeekMessage or
// MsgWaitForMultipleObjects (platform/remote/msgloop.h). While it waits in
// GetMessage the thread reads its clients' requests itself; otherwise the
// class's I/O thread reads them for it. I/O threads only read and write
// bytes and accept clients. CoRevokeClassObject stops serving the class, closes its
// connections and releases what their clients held.
//
// Client side. CoCreateInstance / CoGetClassObject with a context including
// CLSCTX_LOCAL_SERVER, for a class not in the process's class table and
// without an in-process module, connects to that socket; when no server
// runs, it starts the program named by HKCR\CLSID\{...}\LocalServer32 (an
// absolute Linux path, or a path in the system's form: "Z:\..." is "/...",
// another drive letter is under $ZQ_DRIVES; quoted paths and arguments
// allowed; "-Embedding" is appended) and waits for its socket, at most
// kServerStartTimeoutMs on the platform clock. A program that exits first
// gives CO_E_SERVER_EXEC_FAILURE; no LocalServer32 gives REGDB_E_CLASSNOTREG.
//
// Interface pointers that cross the boundary become proxies (one proxy class
// per described interface, from its description), with the remote object's
// identity: QueryInterface for another interface asks the server, AddRef and
// Release count locally and the remote reference goes when the last local one
// does. IDispatch (GetIDsOfNames, Invoke) and ISupportErrorInfo are
// forwarded. The failing call's error object travels with the reply and is
// set on the calling thread. Results of note:
//   E_NOTIMPL            a member with a raw BYTE* parameter (never remotable),
//                        or an interface of the caller's own process passed to
//                        the server (no calls back into the client);
//   RPC_E_DISCONNECTED   the server has gone (at once, or during the call),
//                        or it disconnected the object (disconnect_objects_except);
//   RPC_E_TIMEOUT        no reply within kCallTimeoutMs (real time);
//   RPC_E_INVALID_DATAPACKET  a reply or request that does not parse;
//   RPC_E_CLIENT_CANTMARSHAL_DATA  a request larger than the server takes
//                        (wire::kMaxRequestFrame); it is not sent;
//   CO_E_OBJNOTCONNECTED an object id the connection does not hold.
//
// What a server holds for its clients is bounded: a request frame larger than
// wire::kMaxRequestFrame ends its connection, and past
// wire::kMaxBufferedRequests of request data held for all clients together
// the newest connections holding such data are closed. Replies a client does
// not read are bounded likewise (ReplyBounds): past the first bound its
// further requests are left unread in its socket until it has taken its
// replies, past the second its connection is closed. When no file descriptor
// is left for a new client, the server stops accepting for kAcceptRetryMs of
// real time, or until one of its connections closes, and tries again. Lines
// about malformed or refused requests go to standard error, at most
// kRequestLogBurst of them per kRequestLogIntervalMs of the platform clock;
// the rest are counted in one line when the interval is over.
#pragma once

#include "platform/com/com.h"

#ifndef RPC_E_TIMEOUT
#define RPC_E_TIMEOUT ZQ_HR(0x8001011F)
#endif
#ifndef RPC_E_SERVER_CANTMARSHAL_DATA
#define RPC_E_SERVER_CANTMARSHAL_DATA ZQ_HR(0x8001000D)
#endif
#ifndef RPC_E_CLIENT_CANTMARSHAL_DATA
#define RPC_E_CLIENT_CANTMARSHAL_DATA ZQ_HR(0x8001000B)
#endif

namespace zq::remote {

inline constexpr uint32_t kServerStartTimeoutMs = 30000;  // platform clock
inline constexpr uint32_t kCallTimeoutMs = 300000;        // real clock, per call
inline constexpr uint32_t kRequestLogBurst = 20;          // lines about bad requests per interval
inline constexpr uint32_t kRequestLogIntervalMs = 60000;  // platform clock
inline constexpr uint32_t kAcceptRetryMs = 100;           // real clock, out of descriptors

// Replies waiting for clients that have not read them yet (the bytes their
// sockets could not take), in bytes.
//   client_hold   past it, the client's further requests are not read until
//                 its unread replies are under it again;
//   client_close  a reply that would take the client past it closes its
//                 connection (its replies and the requests it still has
//                 waiting are dropped);
//   total_hold    past it, over all clients, no client holding unread
//                 replies is read;
//   total_close   a reply that would take all clients past it closes the
//                 connection holding the most unread replies (this one or
//                 another), until it fits.
// A client that reads its replies never meets the second ones: a reply of the
// largest size a client takes (wire::kMaxReplyFrame) fits under client_close
// on top of client_hold, and two of them under total_close.
struct ReplyBounds {
  size_t client_hold;
  size_t client_close;
  size_t total_hold;
  size_t total_close;
};
inline constexpr ReplyBounds kReplyBounds{size_t{16} << 20, size_t{96} << 20, size_t{64} << 20, size_t{160} << 20};
// Sets the bounds of this process's servers (tests set small ones).
ZQ_API void set_reply_bounds(const ReplyBounds& bounds);

// What this process's servers hold and do (tests, logs).
struct ServerCounters {
  size_t unread_reply_bytes;  // replies waiting for their clients, now
  size_t unread_reply_peak;   // the most there ever were
  uint64_t io_rounds;         // times the I/O threads woke
  uint64_t accept_failures;   // clients left waiting for lack of a descriptor or memory
};
ZQ_API ServerCounters server_counters();

// Number of objects that clients in other processes hold references to
// (every object handed out and not yet released, over all connections; a
// client that dies releases its own). Any thread may poll it.
ZQ_API size_t object_count();

// Called on the apartment thread each time object_count() drops to zero (the
// last remote reference was released or its client died). Null removes it.
using ObjectsReleasedCallback = void (*)(void* context);
ZQ_API void set_objects_released_callback(ObjectsReleasedCallback fn, void* context);

// Number of connections clients have open to this process (tests, logs).
ZQ_API size_t connection_count();

// The client whose request the calling thread runs (the number of its
// connection), or 0 outside such a request (a call made in this process
// itself).
ZQ_API uint64_t current_client();

// Called on the apartment thread once a client's connection is gone (the
// client ended, was killed, or the class was revoked), after the references
// it held were released: whatever the server keeps on that client's behalf
// goes with it. Null removes it.
using ClientGoneCallback = void (*)(uint64_t client, void* context);
ZQ_API void set_client_gone_callback(ClientGoneCallback fn, void* context);

// Disconnects every object that clients hold, except those that answer
// QueryInterface for keep_iid: the clients' references to them are released
// now, and their later calls on them fail with RPC_E_DISCONNECTED, as calls
// to a server that has gone do. Runs on the apartment thread that serves each
// connection (at once when that is the calling thread).
ZQ_API void disconnect_objects_except(REFIID keep_iid);

}  // namespace zq::remote
