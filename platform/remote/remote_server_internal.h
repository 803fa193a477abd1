// Internals of the server side of calls from other processes, shared by its
// parts (not for use outside platform/):
//   remote_server.cpp       serving classes: the socket of each class, its I/O thread,
//                           requests handed to the apartment thread that registered the class
//   remote_server_conn.cpp  one client's connection: its state, its table of exported
//                           objects, its output, and the requests it runs
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/com/com.h"
#include "platform/remote/msgloop_internal.h"
#include "platform/remote/remote.h"
#include "platform/remote/remote_wire.h"

namespace zq::remote {

// A line about a malformed or refused request on standard error, within the
// limit of kRequestLogBurst lines per kRequestLogIntervalMs (remote.h); the
// lines past it are counted and summed up in one line once the interval is
// over (or when request_log_flush is called).
void request_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void request_log_flush();

// One object a connection's client holds references to.
struct Exported {
  IUnknown* identity = nullptr;
  uint64_t refs = 0;
  std::map<GUID, IUnknown*, wire::GuidLess> itfs;  // AddRef'd interface pointers by IID
};

// Wakes the I/O thread that polls the eventfd `fd`.
inline void wake(int fd) { detail::poke_eventfd(fd); }

// The bounds in force (set_reply_bounds) and the unread replies of all
// connections (remote_server_conn.cpp).
ReplyBounds reply_bounds();
size_t unread_reply_bytes();
size_t unread_reply_peak();

// One client's connection to a served class. Its requests are read by the
// apartment thread while it waits in GetMessage, else by the I/O thread; the
// I/O thread writes what the apartment could not send at once; the apartment
// thread runs the requests and owns the table of exported objects.
class ServerConn final : public wire::ItfCodec, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(int fd, int wake_fd, const CLSID& clsid, unsigned serial, std::shared_ptr<detail::MsgQueue> apt)
      : fd_(fd), wake_fd_(wake_fd), clsid_(clsid), serial_(serial), apt_(std::move(apt)) {}

  int fd() const { return fd_; }
  unsigned serial() const { return serial_; }
  const std::shared_ptr<detail::MsgQueue>& apartment() const { return apt_; }

  // Makes the connection reachable for disconnect_objects_except (until
  // release_all).
  void enlist();

  // ---- reading side (under the listener's lock)
  std::vector<uint8_t> in;  // a request being received
  // Bytes of this connection's requests waiting for the apartment thread.
  std::atomic<size_t> queued{0};
  bool want_write();
  bool close_requested();
  // Whether the connection's requests are to be left unread for now: 0 no;
  // 1 its own unread replies are past the bound; 2 those of all clients are.
  int held(const ReplyBounds& b) const;
  // False when the peer is gone.
  bool flush();
  void mark_closed();

  // ---- apartment side
  void send(std::vector<uint8_t>& frame);
  void request_close();
  // True once the connection is closed or its replies were dropped (its
  // requests are then not run).
  bool is_closed();
  // Drops its unread replies and closes it (any thread), with a line naming
  // the bound passed (its own, or that of all clients); false when it was
  // closed already.
  bool drop(bool all_clients, size_t bound);

  // Releases everything the client held (the connection is gone) and tells
  // the client-gone callback.
  void release_all();
  // Releases the objects that do not answer for keep_iid; later requests on
  // them get RPC_E_DISCONNECTED.
  void disconnect_except(REFIID keep_iid);

  // Runs one request (a frame's body) and sends its reply.
  void handle(const uint8_t* data, size_t size);

  // ItfCodec
  HRESULT write_itf(wire::Writer& w, IUnknown* p, REFIID iid) override;
  HRESULT read_itf(wire::Reader& r, REFIID iid, void** out) override;

 private:
  static void free_entry(Exported& e);
  Exported* find(uint64_t id);
  // The answer for an object id the connection does not hold.
  HRESULT missing(uint64_t id) const;
  // The object's interface pointer for iid (cached, not AddRef'd).
  IUnknown* itf_of(Exported& e, REFIID iid);
  HRESULT lock_server(bool lock);
  void release(uint64_t id, uint32_t count);

  HRESULT do_create(wire::Reader& r, wire::Writer& w);
  HRESULT do_call(wire::Reader& r, wire::Writer& w);
  HRESULT do_query(wire::Reader& r, wire::Writer& w);
  HRESULT do_ids(wire::Reader& r, wire::Writer& w);
  HRESULT do_invoke(wire::Reader& r, wire::Writer& w);
  HRESULT do_supports(wire::Reader& r);

  int fd_;
  int wake_fd_;
  CLSID clsid_;
  unsigned serial_;
  std::shared_ptr<detail::MsgQueue> apt_;
  // Makes room for n more bytes of unread replies under the bound of all
  // clients; false when it is this connection that was closed for it.
  bool make_reply_room(size_t n, size_t bound);

  std::mutex out_m_;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  // out_.size() - out_pos_, readable without the lock (set under it).
  std::atomic<size_t> unread_{0};
  bool dropped_ = false;
  bool closed_ = false;
  bool close_requested_ = false;
  // Set under out_m_ while out_ holds bytes or a close was asked for: the I/O
  // thread looks without the lock (the apartment wakes it after setting it).
  std::atomic<bool> out_waiting_{false};
  // Apartment thread only.
  std::map<uint64_t, Exported> objects_;
  std::map<IUnknown*, uint64_t> by_identity_;
  std::set<uint64_t> disconnected_;  // ids of objects disconnected while the client held them
  uint64_t next_id_ = 1;
  int locks_ = 0;
};

}  // namespace zq::remote
