// Internals of the server side of calls from other processes, shared by its
// parts (not for use outside platform/):
//   remote_server.cpp       serving classes: the socket of each class, its I/O thread,
//                           requests handed to the apartment thread that registered the class
//   remote_server_conn.cpp  one client's connection: its state, its table of exported
//                           objects, its output, and the requests it runs
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/com.h"
#include "platform/remote/remote_wire.h"

namespace zq::remote {

// One object a connection's client holds references to.
struct Exported {
  IUnknown* identity = nullptr;
  uint64_t refs = 0;
  std::map<GUID, IUnknown*, wire::GuidLess> itfs;  // AddRef'd interface pointers by IID
};

// Wakes the I/O thread that polls the eventfd `fd`.
void wake(int fd);

// One client's connection to a served class. The I/O thread reads requests
// and writes what the apartment could not send at once; the apartment thread
// runs the requests and owns the table of exported objects.
class ServerConn final : public wire::ItfCodec, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(int fd, int wake_fd, const CLSID& clsid, unsigned serial)
      : fd_(fd), wake_fd_(wake_fd), clsid_(clsid), serial_(serial) {}

  int fd() const { return fd_; }
  unsigned serial() const { return serial_; }

  // ---- I/O thread side
  std::vector<uint8_t> in;
  bool want_write();
  bool close_requested();
  // False when the peer is gone.
  bool flush();
  void mark_closed();

  // ---- apartment side
  void send(std::vector<uint8_t>& frame);
  void request_close();
  bool is_closed();

  // Releases everything the client held (the connection is gone).
  void release_all();

  // Runs one request (a frame's body) and sends its reply.
  void handle(const uint8_t* data, size_t size);

  // ItfCodec
  HRESULT write_itf(wire::Writer& w, IUnknown* p, REFIID iid) override;
  HRESULT read_itf(wire::Reader& r, REFIID iid, void** out) override;

 private:
  static void free_entry(Exported& e);
  Exported* find(uint64_t id);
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
  std::mutex out_m_;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  // Apartment thread only.
  std::map<uint64_t, Exported> objects_;
  std::map<IUnknown*, uint64_t> by_identity_;
  uint64_t next_id_ = 1;
  int locks_ = 0;
};

}  // namespace zq::remote
