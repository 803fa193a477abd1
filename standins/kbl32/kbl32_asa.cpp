// The CIP road of libkbl32.so: EtherNet/IP links to simulated devices, CIP
// connections (forward open and close), messages, and the delivery thread
// that runs every completion callback.
//
// One link (TCP connection and session) per device endpoint, with a reader
// thread that matches replies to requests by sender context. A frame that is
// not a reply of the link's session (its command, session or framing wrong)
// ends the link: its requests complete as not reachable, its socket is closed
// and its reader thread ends and is joined at once; the next request opens a
// new link. Completions go
// through the delivery thread (or the caller's thread for inline delivery),
// which applies the test controls: delay on the platform clock, hold, drop.
// A request's caller buffers are written only by its delivery, once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "standins/kbl32/kbl32_control.h"
#include "standins/kbl32/kbl32_internal.h"

namespace enip = zq::enip;
namespace cip = zq::cip;

namespace zq::kbl::detail {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kDefaultTimeoutMs = 30000;
constexpr int kConnectWaitMs = 5000;  // real time, for the session set-up on loopback
constexpr uint16_t kOriginatorVendor = 0x0BAD;
constexpr uint32_t kOriginatorSerial = 0x4B424C01;
constexpr uint8_t kPriorityTicks[2] = {0x0A, 0x0E};
constexpr uint8_t kTransportClass3 = 0xA3;
constexpr uint16_t kParamsFixedP2P = 0x4200;
constexpr uint32_t kParamsFixedP2PLarge = 0x42000000u;
constexpr uint32_t kSmallSizeMax = 0x1FF;
const Bytes kConnMgrPath{0x20, static_cast<uint8_t>(cip::kClassConnectionManager), 0x24, 0x01};

// ---------------------------------------------------------------------------
// Delivery thread.
struct Delivery {
  uint64_t due = 0;  // platform tick; 0 at once
  bool held = false;
  std::function<void()> fn;
};

class Dispatcher {
 public:
  ~Dispatcher() { stop(); }
  void start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  // Delivers what is queued (timers dropped), then joins.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
    }
    SetEvent(wake_);
    thread_.join();
    CloseHandle(wake_);
    wake_ = nullptr;
  }
  bool running() {
    std::lock_guard<std::mutex> lock(mu_);
    return thread_.joinable() && !stop_;
  }
  void post(Delivery d) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(d));
    }
    if (wake_) SetEvent(wake_);
  }
  uint32_t release_held() {
    uint32_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Delivery& d : queue_)
        if (d.held) {
          d.held = false;
          ++n;
        }
    }
    if (wake_) SetEvent(wake_);
    return n;
  }
  uint32_t pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<uint32_t>(queue_.size()) + (busy_ ? 1 : 0);
  }
  // Arms a request's time-out: `fn` runs at `due`. Returns the time-out's
  // id (never 0), for disarm. Time-outs are kept apart from the deliveries,
  // ordered by their time, so that thousands of armed time-outs cost nothing
  // per delivery.
  // The thread is woken only when the new time-out is due before the time
  // it sleeps until: a request arms one, and a wake for each would add a
  // thread switch to every request.
  uint64_t arm(uint64_t due, std::function<void()> fn) {
    bool wake = false;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = ++last_timer_;
      // Time-outs are mostly armed in the order they fall due: placed after
      // the last one without a walk down the tree (a walk through thousands
      // of armed time-outs, each node a cache miss).
      timers_.emplace_hint(timers_.end(), due, Timer{id, std::move(fn)});
      wake = due < asleep_until_;
    }
    if (wake && wake_) SetEvent(wake_);
    return id;
  }
  // Takes back the time-out of a request that completed (nothing when it
  // has run or is running). The thread is not woken: a wait until a time-out
  // taken back ends at its time and finds the next one, so that the thread
  // wakes once for many completed requests, not once for each. Its wait
  // stays a timed one up to the last time-out taken back, as if that one
  // were still armed: tests on the test clock count the timed waiters, and
  // the count does not change with completions.
  void disarm(uint64_t due, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [first, last] = timers_.equal_range(due);
    for (auto it = first; it != last; ++it)
      if (it->second.id == id) {
        timers_.erase(it);
        disarmed_until_ = std::max(disarmed_until_, due);
        return;
      }
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      DWORD wait = INFINITE;
      {
        std::lock_guard<std::mutex> lock(mu_);
        asleep_until_ = 0;  // looking: whatever is armed now is seen
        const uint64_t now = zq::clock_tick_ms();
        auto until = [now](uint64_t due) {
          return static_cast<DWORD>(std::min<uint64_t>(due > now ? due - now : 0, 0x7FFFFFFF));
        };
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (stop_ || (!it->held && it->due <= now)) {
            fn = std::move(it->fn);
            queue_.erase(it);
            break;
          }
          if (!it->held) wait = std::min<DWORD>(wait, until(it->due));
        }
        if (!fn && stop_) {
          queue_.clear();
          timers_.clear();
          disarmed_until_ = 0;
          return;
        }
        if (!fn && !timers_.empty()) {
          auto first = timers_.begin();
          if (first->first <= now) {
            fn = std::move(first->second.fn);
            timers_.erase(first);
          } else {
            wait = std::min<DWORD>(wait, until(first->first));
          }
        } else if (!fn && disarmed_until_ > now) {
          wait = std::min<DWORD>(wait, until(disarmed_until_));
        }
        busy_ = static_cast<bool>(fn);
        if (!fn) asleep_until_ = wait == INFINITE ? UINT64_MAX : now + wait;
      }
      if (fn) {
        fn();
        std::lock_guard<std::mutex> lock(mu_);
        busy_ = false;
        continue;
      }
      WaitForSingleObject(wake_, wait);
    }
  }

  std::mutex mu_;
  std::list<Delivery> queue_;
  struct Timer {
    uint64_t id;
    std::function<void()> fn;
  };
  std::multimap<uint64_t, Timer> timers_;  // by due time
  uint64_t last_timer_ = 0;
  uint64_t disarmed_until_ = 0;  // the latest due tick of a time-out taken back
  bool stop_ = false;
  bool busy_ = false;
  uint64_t asleep_until_ = 0;  // the tick the thread sleeps until; 0 while it looks
  HANDLE wake_ = nullptr;
  std::thread thread_;
};

Dispatcher& dispatcher() {
  static Dispatcher d;  // destroyed at unload, after the unload hook stopped every thread
  return d;
}

// ---------------------------------------------------------------------------
struct Link;
struct Connection;

// A request waiting for its reply.
struct Request {
  enum class Kind { message, open, close, raw } kind = Kind::message;
  uint64_t context = 0;
  std::shared_ptr<Link> link;
  CompletionPlan plan;
  // Messages.
  uint8_t* reply = nullptr;
  uint32_t* reply_length = nullptr;
  uint8_t* status = nullptr;
  uint32_t* status_length = nullptr;
  uint32_t reply_room = 0;
  uint32_t status_room = 0;
  bool connected = false;
  KBL_MESSAGE_CALLBACK callback = nullptr;
  void* user = nullptr;
  // Opens and closes.
  std::shared_ptr<Connection> connection;
  // Raw requests (the PCCC road).
  RawDone raw;
  // The armed time-out (its due tick, then its id; id 0: none), taken back
  // once the request is taken out.
  std::atomic<uint64_t> timer_due{0};
  std::atomic<uint64_t> timer_id{0};
  // Inline delivery: the caller runs the delivery itself.
  std::mutex inline_mu;
  std::condition_variable inline_cv;
  std::function<void()> inline_fn;
};

struct Connection {
  uint32_t id = 0;
  std::shared_ptr<Link> link;
  uint32_t o_t_id = 0;
  uint32_t t_o_id = 0;
  uint16_t serial = 0;
  uint16_t sequence = 0;
  uint32_t size = 0;
  Bytes path;  // backplane hops + connection path
  KBL_CONNECTION_CALLBACK callback = nullptr;
  void* user = nullptr;
  bool open = false;
};

// The socket is closed by the link's reader, as it ends, under write_mu
// (no send runs then) and fd_mu (no shutdown runs then); a shutdown, which
// wakes a blocked send or read, takes only fd_mu.
struct Link {
  std::string key;
  int fd = -1;
  uint32_t session = 0;
  std::mutex write_mu;
  std::mutex fd_mu;
  std::thread reader;
  std::atomic<bool> dead{false};
};

struct Asa {
  std::mutex mu;
  bool running = false;
  std::map<std::string, std::shared_ptr<Link>> links;
  std::map<uint64_t, std::shared_ptr<Request>> pending;  // by sender context
  std::map<uint32_t, std::shared_ptr<Connection>> connections;
  std::vector<std::shared_ptr<Link>> readers;  // links whose reader thread is not joined yet
  uint64_t next_context = 1;
  uint32_t next_connection = 0x4B000001;
  uint16_t next_serial = 1;
};
Asa& asa() {
  static Asa a;  // destroyed at unload, after the unload hook stopped every thread
  return a;
}

// ---------------------------------------------------------------------------
// Frames.
Bytes frame(uint16_t command, uint32_t session, uint64_t context, std::span<const uint8_t> data) {
  Bytes out;
  zq::bytes::Writer w(&out);
  w.write<uint16_t>(command);
  w.write<uint16_t>(static_cast<uint16_t>(data.size()));
  w.write<uint32_t>(session);
  w.write<uint32_t>(0);
  w.write<uint64_t>(context);
  w.write<uint32_t>(0);
  w.write_bytes(data.data(), data.size());
  return out;
}

bool send_all(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes; false at the end of the stream or on a failure.
// timeout_ms < 0: no limit.
bool read_exact(int fd, uint8_t* out, size_t n, int timeout_ms) {
  size_t done = 0;
  while (done < n) {
    if (timeout_ms >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
    }
    ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

struct Frame {
  uint16_t command = 0;
  uint16_t length = 0;  // of the data, as the header declares it
  uint32_t session = 0;
  uint32_t status = 0;
  uint64_t context = 0;
  Bytes data;
};
// A frame's header from its bytes; false for a length no frame may have.
bool decode_header(std::span<const uint8_t> hs, Frame* f) {
  f->command = zq::bytes::get<uint16_t>(hs, enip::kOffCommand);
  f->length = zq::bytes::get<uint16_t>(hs, enip::kOffLength);
  f->session = zq::bytes::get<uint32_t>(hs, enip::kOffSession);
  f->status = zq::bytes::get<uint32_t>(hs, enip::kOffStatus);
  f->context = zq::bytes::get<uint64_t>(hs, enip::kOffContext);
  return f->length <= enip::kMaxData;  // bounded before use
}
// A frame's header off the socket; false also at the end of the stream or on
// a failure.
bool read_header(int fd, Frame* f, int timeout_ms) {
  uint8_t h[enip::kHeaderSize];
  return read_exact(fd, h, sizeof(h), timeout_ms) && decode_header(h, f);
}
// The data the header declares, read whole.
bool read_data(int fd, Frame* f, int timeout_ms) {
  f->data.assign(f->length, 0);
  return f->length == 0 || read_exact(fd, f->data.data(), f->length, timeout_ms);
}

// The bytes a link's reader has taken off its socket and not used yet: one
// receive takes whatever the device has sent (a whole reply, usually), so a
// reply costs one system call, not one for its header and one for each of
// its items. Only the reader thread uses it.
class ReadBuffer {
 public:
  explicit ReadBuffer(int fd) : fd_(fd), buf_(kInitialRoom) {}
  // At least n bytes buffered ahead; false at the end of the stream or on a
  // failure.
  bool fill(size_t n) {
    if (end_ - begin_ >= n) return true;
    if (buf_.size() - begin_ < n) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() < n) buf_.resize(n);
    }
    while (end_ - begin_ < n) {
      const ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r <= 0) return false;
      end_ += static_cast<size_t>(r);
    }
    return true;
  }
  std::span<const uint8_t> ahead(size_t n) const { return {buf_.data() + begin_, n}; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  static constexpr size_t kInitialRoom = 4096;
  int fd_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A frame's header from the buffer, as read_header; taken off the buffer.
bool read_header(ReadBuffer& in, Frame* f) {
  if (!in.fill(enip::kHeaderSize)) return false;
  const bool ok = decode_header(in.ahead(enip::kHeaderSize), f);
  in.consume(enip::kHeaderSize);
  return ok;
}
// The frame's data, whole, or for a message reply item by item, so that a
// length too long is seen without waiting for bytes the device never sends;
// taken off the buffer.
bool read_data(ReadBuffer& in, Frame* f, bool items) {
  size_t have = 0;
  if (items) {
    for (;;) {
      if (!in.fill(have)) return false;
      auto reach = reply_data_reach(in.ahead(have), f->length);
      if (!reach) return false;
      if (*reach == have) break;
      have = *reach;
    }
  } else {
    have = f->length;
  }
  if (!in.fill(have)) return false;
  const std::span<const uint8_t> d = in.ahead(have);
  f->data.assign(d.begin(), d.end());
  in.consume(have);
  return true;
}

Bytes message_items(uint16_t address_type, std::span<const uint8_t> address, uint16_t data_type,
                    std::span<const uint8_t> data) {
  Bytes out;
  zq::bytes::Writer w(&out);
  w.write<uint32_t>(0);
  w.write<uint16_t>(0);
  w.write<uint16_t>(2);
  w.write<uint16_t>(address_type);
  w.write<uint16_t>(static_cast<uint16_t>(address.size()));
  w.write_bytes(address.data(), address.size());
  w.write<uint16_t>(data_type);
  w.write<uint16_t>(static_cast<uint16_t>(data.size()));
  w.write_bytes(data.data(), data.size());
  return out;
}

Bytes cip_request(uint8_t service, std::span<const uint8_t> path_words, std::span<const uint8_t> data) {
  Bytes out;
  zq::bytes::Writer w(&out);
  w.write<uint8_t>(service);
  w.write<uint8_t>(static_cast<uint8_t>(path_words.size() / 2));
  w.write_bytes(path_words.data(), path_words.size());
  w.write_bytes(data.data(), data.size());
  return out;
}

// An unconnected send of `message` along the backplane hops.
Bytes unconnected_send(std::span<const uint8_t> message, std::span<const uint8_t> hops) {
  Bytes d;
  zq::bytes::Writer w(&d);
  w.write_bytes(kPriorityTicks, 2);
  w.write<uint16_t>(static_cast<uint16_t>(message.size()));
  w.write_bytes(message.data(), message.size());
  if (message.size() % 2) w.write<uint8_t>(0);
  w.write<uint8_t>(static_cast<uint8_t>(hops.size() / 2));
  w.write<uint8_t>(0);
  w.write_bytes(hops.data(), hops.size());
  return cip_request(cip::kUnconnectedSend, kConnMgrPath, d);
}

// ---------------------------------------------------------------------------
// Completions.
// Set on a link's reader thread: a reply read there is delivered there, one
// thread hop less than through the delivery thread (both are the stand-in's
// own threads, never the caller's).
thread_local bool t_reader_thread = false;
// Replies taken off the pending table whose delivery has not ended yet.
std::atomic<uint32_t> g_reader_delivering{0};

void deliver(const std::shared_ptr<Request>& req, std::function<void()> fn) {
  const CompletionPlan& p = req->plan;
  switch (p.mode) {
    case KBLCTL_DROP: return;  // never delivered; the buffers stay untouched
    case KBLCTL_INLINE: {
      std::lock_guard<std::mutex> lock(req->inline_mu);
      req->inline_fn = std::move(fn);
      req->inline_cv.notify_all();
      return;
    }
    case KBLCTL_HOLD: dispatcher().post({0, true, std::move(fn)}); return;
    case KBLCTL_DELAY: dispatcher().post({zq::clock_tick_ms() + p.delay_ms, false, std::move(fn)}); return;
    default:
      if (t_reader_thread) {
        fn();
        return;
      }
      dispatcher().post({0, false, std::move(fn)});
      return;
  }
}

// Completes a message with an I/O status and a reply (written only by the delivery).
void complete_message(const std::shared_ptr<Request>& req, int32_t io, std::optional<CipReply> reply) {
  if (req->plan.io_status) {
    io = *req->plan.io_status;
    reply.reset();
  }
  Bytes ext, data;
  if (reply) {
    io = reply->general == 0 ? kSuccess : kIoCipStatus + reply->general;
    if (reply->general != 0)
      for (uint16_t e : reply->extended) ext.insert(ext.end(), {static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8)});
    data = std::move(reply->data);
    const bool shared = req->status == req->reply;
    const bool fits = shared ? ext.size() + data.size() <= req->reply_room
                             : ext.size() <= req->status_room && data.size() <= req->reply_room;
    if (!fits) {
      io = kReplyTooLarge;
      ext.clear();
      data.clear();
      reply.reset();
    }
  }
  // Every completion states its lengths: a failure (no reply) has none, so
  // that it never reads as a CIP reply whose lengths are the untouched room.
  deliver(req, [req, io, ext = std::move(ext), data = std::move(data)] {
    const bool shared = req->status == req->reply;
    if (!ext.empty()) std::memcpy(req->status, ext.data(), ext.size());
    if (!data.empty()) std::memcpy(req->reply + (shared ? ext.size() : 0), data.data(), data.size());
    *req->reply_length = static_cast<uint32_t>(data.size());
    *req->status_length = static_cast<uint32_t>(ext.size());
    req->callback(req->user, io);
  });
}

// Completes a raw request (the reply is the caller's to read).
void complete_raw(const std::shared_ptr<Request>& req, int32_t io, std::optional<CipReply> reply) {
  if (req->plan.io_status) {
    io = *req->plan.io_status;
    reply.reset();
  }
  deliver(req, [req, io, reply = std::move(reply)] { req->raw(io, reply); });
}

void complete_connection(const std::shared_ptr<Request>& req, uint32_t state, Bytes data) {
  auto c = req->connection;
  deliver(req, [c, state, data = std::move(data)] {
    c->callback(c->id, c->user, state, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
  });
}

std::string hex_context(uint64_t context) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(context));
  return text;
}

Bytes ext_bytes(const std::vector<uint16_t>& ext) {
  Bytes b;
  for (uint16_t e : ext) b.insert(b.end(), {static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8)});
  return b;
}

// Replies whose sender context matched no waiting request.
std::atomic<uint32_t> g_unmatched_replies{0};

// A reply on `link` whose sender context matches no waiting request (another
// context, or a request that already timed out): dropped, with a trace line
// naming the device, the reply's context and the contexts waiting on the link.
void unmatched_reply(const Link& link, uint64_t context) {
  constexpr size_t kListed = 8;
  std::vector<uint64_t> waiting;
  size_t more = 0;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    for (const auto& [c, r] : asa().pending) {
      if (r->link.get() != &link) continue;
      if (waiting.size() < kListed)
        waiting.push_back(c);
      else
        ++more;
    }
  }
  std::string line = "reply from " + link.key + " dropped: its sender context " + hex_context(context) +
                     " matches no waiting request (waiting:";
  if (waiting.empty()) line += " none";
  for (size_t i = 0; i < waiting.size(); ++i) line += (i ? ", " : " ") + hex_context(waiting[i]);
  if (more) line += " and " + std::to_string(more) + " more";
  line += ")";
  trace(kTraceFailure, line);
  ++g_unmatched_replies;
}

// Takes a pending request out (once), and takes back its time-out.
std::shared_ptr<Request> take(uint64_t context) {
  std::shared_ptr<Request> r;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    auto it = asa().pending.find(context);
    if (it == asa().pending.end()) return nullptr;
    r = std::move(it->second);
    asa().pending.erase(it);
  }
  if (const uint64_t id = r->timer_id.load(std::memory_order_acquire))
    dispatcher().disarm(r->timer_due.load(std::memory_order_relaxed), id);
  return r;
}

// A reply (or nothing: a failure `io`) for a request taken out.
void finish(const std::shared_ptr<Request>& req, int32_t io, std::optional<CipReply> reply) {
  switch (req->kind) {
    case Request::Kind::message: complete_message(req, io, std::move(reply)); return;
    case Request::Kind::raw: complete_raw(req, io, std::move(reply)); return;
    case Request::Kind::open: {
      auto c = req->connection;
      if (reply && reply->general == 0) {
        c->o_t_id = zq::bytes::get<uint32_t>(std::span<const uint8_t>(reply->data), 0);
        {
          std::lock_guard<std::mutex> lock(asa().mu);
          c->open = true;
        }
        complete_connection(req, kConnOpened, reply->data);
      } else {
        {
          std::lock_guard<std::mutex> lock(asa().mu);
          asa().connections.erase(c->id);
        }
        complete_connection(req, kConnFailed, reply ? ext_bytes(reply->extended) : Bytes{});
      }
      return;
    }
    case Request::Kind::close: {
      auto c = req->connection;
      {
        std::lock_guard<std::mutex> lock(asa().mu);
        asa().connections.erase(c->id);
      }
      if (reply && reply->general == 0)
        complete_connection(req, kConnClosed, {});
      else
        complete_connection(req, kConnFailed, reply ? ext_bytes(reply->extended) : Bytes{});
      return;
    }
  }
}

// Wakes a send or read blocked on the link's socket (while it is open).
void shutdown_link(Link* link) {
  std::lock_guard<std::mutex> lock(link->fd_mu);
  if (link->fd >= 0) ::shutdown(link->fd, SHUT_RDWR);
}

// A link is gone: its socket is closed, every request on it fails, every
// connection on it is reported. Run by the link's reader as it ends.
void link_failed(const std::shared_ptr<Link>& link) {
  std::vector<std::shared_ptr<Request>> reqs;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    link->dead = true;
    auto it = asa().links.find(link->key);
    if (it != asa().links.end() && it->second == link) asa().links.erase(it);
    for (auto p = asa().pending.begin(); p != asa().pending.end();) {
      if (p->second->link == link) {
        reqs.push_back(p->second);
        p = asa().pending.erase(p);
      } else {
        ++p;
      }
    }
    // While stopping, open connections are forgotten without a report: the
    // caller is ending its use of the library.
    for (auto c = asa().connections.begin(); c != asa().connections.end();) {
      if (c->second->link == link && c->second->open) {
        if (asa().running) conns.push_back(c->second);
        c = asa().connections.erase(c);
      } else {
        ++c;
      }
    }
  }
  shutdown_link(link.get());  // a send blocked on the socket returns
  {
    std::lock_guard<std::mutex> write(link->write_mu);
    std::lock_guard<std::mutex> lock(link->fd_mu);
    ::close(link->fd);
    link->fd = -1;
  }
  for (auto& r : reqs) finish(r, kNotReachable, std::nullopt);
  for (auto& c : conns) {
    auto r = std::make_shared<Request>();
    r->kind = Request::Kind::open;
    r->connection = c;
    r->plan = next_completion(KBLCTL_CONNECTION);
    complete_connection(r, kConnFailed, {});
  }
}

// Joins the reader of a link that ended, unless the stop joins it.
void join_reader(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    auto it = std::find(asa().readers.begin(), asa().readers.end(), link);
    if (it == asa().readers.end()) return;
    asa().readers.erase(it);
  }
  link->reader.join();
}

void reader_loop(std::shared_ptr<Link> link) {
  t_reader_thread = true;
  struct Delivering {  // counted from before the take until the delivery ended
    Delivering() { ++g_reader_delivering; }
    ~Delivering() { --g_reader_delivering; }
  };
  ReadBuffer in(link->fd);
  Frame f;
  for (;;) {
    if (!read_header(in, &f)) break;
    // Past a frame that is not a reply of this session the stream cannot be
    // trusted: the link ends.
    if ((f.command != enip::kSendRRData && f.command != enip::kSendUnitData) || f.session != link->session ||
        f.status == enip::kStatusInvalidSession)
      break;
    if (!read_data(in, &f, f.status == enip::kStatusSuccess)) break;
    Delivering counted;
    auto req = take(f.context);
    if (!req) {  // timed out or dropped meanwhile, or another sender context
      unmatched_reply(*link, f.context);
      continue;
    }
    if ((f.command == enip::kSendUnitData) != req->connected) {  // a reply in the other form
      finish(req, kNotReachable, std::nullopt);
      break;
    }
    std::optional<CipReply> reply;
    if (f.status == enip::kStatusSuccess) {
      if (auto items = reply_items(f.data)) {
        std::span<const uint8_t> d(items->second);
        if (req->connected) d = d.size() >= 2 ? d.subspan(2) : std::span<const uint8_t>();  // sequence count
        reply = parse_cip_reply(d);
      }
    }
    if (!reply) {
      finish(req, kRoutingFailure, std::nullopt);
      continue;
    }
    finish(req, kSuccess, std::move(reply));
  }
  Delivering counted;
  link_failed(link);
  // Joined by the delivery thread (a thread never joins itself), or by the stop.
  dispatcher().post({0, false, [link] { join_reader(link); }});
}

// The link to an endpoint, made (and its session registered) when needed.
std::shared_ptr<Link> link_for(const std::string& address, int32_t* error) {
  auto ep = resolve_address(address);
  if (ep) {
    const std::string key = ep->first + ":" + std::to_string(ep->second);
    std::lock_guard<std::mutex> lock(asa().mu);
    if (!asa().running) {
      *error = kNotInitialised;
      return nullptr;
    }
    auto it = asa().links.find(key);
    if (it != asa().links.end() && !it->second->dead) return it->second;
  }
  // A new link: read the alias table afresh (another process may have
  // changed it since the address was last resolved).
  forget_resolved_address(address);
  ep = resolve_address(address);
  if (!ep) {
    *error = kPathInvalid;
    return nullptr;
  }
  const std::string key = ep->first + ":" + std::to_string(ep->second);
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    if (!asa().running) {
      *error = kNotInitialised;
      return nullptr;
    }
    auto it = asa().links.find(key);
    if (it != asa().links.end() && !it->second->dead) return it->second;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep->second);
  ::inet_pton(AF_INET, ep->first.c_str(), &sa.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) ::close(fd);
    *error = kNotReachable;
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const uint8_t reg[enip::kRegisterDataSize] = {enip::kProtocolVersion, 0, 0, 0};
  Frame f;
  if (!send_all(fd, frame(enip::kRegisterSession, 0, 0, reg)) || !read_header(fd, &f, kConnectWaitMs) ||
      !read_data(fd, &f, kConnectWaitMs) || f.command != enip::kRegisterSession || f.status != enip::kStatusSuccess ||
      f.session == 0) {
    ::close(fd);
    *error = kNotReachable;
    return nullptr;
  }
  auto link = std::make_shared<Link>();
  link->key = key;
  link->fd = fd;
  link->session = f.session;
  std::lock_guard<std::mutex> lock(asa().mu);
  if (!asa().running) {
    ::close(fd);
    *error = kNotInitialised;
    return nullptr;
  }
  auto it = asa().links.find(key);
  if (it != asa().links.end() && !it->second->dead) {  // another thread made one meanwhile
    ::close(fd);
    return it->second;
  }
  asa().links[key] = link;
  asa().readers.push_back(link);
  link->reader = std::thread(reader_loop, link);
  return link;
}

// Sends a request's frame and arms its time-out. False when the link failed.
bool send_request(const std::shared_ptr<Request>& req, uint16_t command, const Bytes& data, uint32_t timeout_ms) {
  const uint64_t context = req->context;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    asa().pending[context] = req;
  }
  // The time-out is armed before the frame goes out, so that a reply that
  // comes at once finds it to take back.
  const uint32_t t = timeout_ms ? timeout_ms : kDefaultTimeoutMs;
  const uint64_t due = zq::clock_tick_ms() + t;
  req->timer_due.store(due, std::memory_order_relaxed);
  req->timer_id.store(dispatcher().arm(due,
                                       [context] {
                                         if (auto r = take(context)) finish(r, kTimeOut, std::nullopt);
                                       }),
                      std::memory_order_release);
  const Bytes out = frame(command, req->link->session, context, data);
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(req->link->write_mu);
    ok = !req->link->dead && send_all(req->link->fd, out);
  }
  if (!ok) {
    if (auto r = take(context)) finish(r, kSendFailed, std::nullopt);
    return false;
  }
  return true;
}

uint64_t new_context() {
  std::lock_guard<std::mutex> lock(asa().mu);
  return asa().next_context++;
}

// Inline delivery: the calling thread waits for the result and runs it.
void run_inline(const std::shared_ptr<Request>& req) {
  std::function<void()> fn;
  {
    std::unique_lock<std::mutex> lock(req->inline_mu);
    req->inline_cv.wait(lock, [&] { return static_cast<bool>(req->inline_fn); });
    fn = std::move(req->inline_fn);
  }
  fn();
}

}  // namespace

// ---------------------------------------------------------------------------
void asa_start() {
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    asa().running = true;
  }
  dispatcher().start();
}

void asa_stop() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    asa().running = false;
    links.swap(asa().readers);
  }
  // Each reader ends on its shut socket and closes it.
  for (auto& l : links) shutdown_link(l.get());
  for (auto& l : links) {
    if (l->reader.get_id() == std::this_thread::get_id())
      l->reader.detach();  // stopped from a completion this reader delivers
    else
      l->reader.join();
  }
  std::vector<std::shared_ptr<Request>> left;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    for (auto& [k, r] : asa().pending) left.push_back(r);
    asa().pending.clear();
    asa().connections.clear();
    asa().links.clear();
  }
  for (auto& r : left) finish(r, kCancelled, std::nullopt);
  dispatcher().stop();
}

uint32_t asa_release_held() { return dispatcher().release_held(); }

uint32_t asa_unmatched_replies() { return g_unmatched_replies.load(); }
void asa_reset_controls() { g_unmatched_replies = 0; }

uint32_t asa_pending() {
  uint32_t n = g_reader_delivering.load() + dispatcher().pending();
  std::lock_guard<std::mutex> lock(asa().mu);
  return n + static_cast<uint32_t>(asa().pending.size());
}

uint32_t asa_drop_connection(uint32_t id) {
  std::vector<std::shared_ptr<Connection>> gone;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    for (auto it = asa().connections.begin(); it != asa().connections.end();) {
      if (it->second->open && (id == 0 || it->first == id)) {
        gone.push_back(it->second);
        it = asa().connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : gone) {
    auto r = std::make_shared<Request>();
    r->kind = Request::Kind::open;
    r->connection = c;
    r->plan = next_completion(KBLCTL_CONNECTION);
    if (r->plan.mode == KBLCTL_INLINE) r->plan.mode = KBLCTL_NORMAL;  // no caller to run it
    complete_connection(r, kConnFailed, {});
  }
  return static_cast<uint32_t>(gone.size());
}

uint32_t asa_connection_count() {
  std::lock_guard<std::mutex> lock(asa().mu);
  uint32_t n = 0;
  for (auto& [id, c] : asa().connections) n += c->open ? 1 : 0;
  return n;
}

void asa_post(void (*fn)(void*), void* arg) {
  dispatcher().post({0, false, [fn, arg] { fn(arg); }});
}

int32_t asa_send_unconnected(const std::string& address, const std::vector<uint8_t>& backplane,
                             const std::vector<uint8_t>& request, uint32_t timeout_ms, RawDone done) {
  auto req = std::make_shared<Request>();
  req->kind = Request::Kind::raw;
  req->raw = std::move(done);
  int32_t error = kSuccess;
  req->link = link_for(address, &error);
  if (!req->link) return error;
  Bytes body = backplane.empty() ? request : unconnected_send(request, backplane);
  if (body.size() > enip::kMaxData - 32) return kRequestTooLarge;
  req->context = new_context();
  req->plan = next_completion(KBLCTL_MESSAGE);
  if (req->plan.io_status) {
    complete_raw(req, *req->plan.io_status, std::nullopt);
  } else {
    send_request(req, enip::kSendRRData, message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, body),
                 timeout_ms);
  }
  if (req->plan.mode == KBLCTL_INLINE) run_inline(req);
  return kSuccess;
}

}  // namespace zq::kbl::detail

using namespace zq::kbl;
using namespace zq::kbl::detail;

extern "C" {

KBL_EXPORT int32_t KBL_ASA_OPEN(void* dtsa, const uint8_t* path, uint32_t* connection_id, void* context,
                                const uint8_t* params, uint32_t, KBL_CONNECTION_CALLBACK callback,
                                uint32_t timeout_ms) {
  if (auto r = enter("KBL_ASA_OPEN")) return *r;
  if (!dtsa || !path || !connection_id || !params || !callback) return kInvalidArgument;
  if (!initialised()) return kNotInitialised;
  std::span<const uint8_t> d(static_cast<const uint8_t*>(dtsa), kDtsaUsedSize);
  if (zq::bytes::get<uint32_t>(d, kDtsaOffKind) != kDtsaKindRoute) return kInvalidArgument;
  if (!find_driver_by_handle(zq::bytes::get<uint32_t>(d, kDtsaOffDriver))) return kBadDriverName;
  const uint32_t route_length = zq::bytes::get<uint32_t>(d, kDtsaOffPathLength);
  if (route_length > kMaxRoute) return kPathInvalid;
  auto route = parse_route(d.data() + kDtsaOffPath, route_length);
  if (!route) return kPathInvalid;
  std::span<const uint8_t> p(params, kOpenParamsSize);
  const uint8_t multiplier = zq::bytes::get<uint8_t>(p, kOpenOffMultiplier);
  const uint16_t o_t_size = zq::bytes::get<uint16_t>(p, kOpenOffOtoT + kOpenRecOffSize);
  const uint32_t o_t_rpi = zq::bytes::get<uint32_t>(p, kOpenOffOtoT + kOpenRecOffRpi);
  const uint16_t t_o_size = zq::bytes::get<uint16_t>(p, kOpenOffTtoO + kOpenRecOffSize);
  const uint32_t t_o_rpi = zq::bytes::get<uint32_t>(p, kOpenOffTtoO + kOpenRecOffRpi);
  const size_t path_bytes = 2u * path[0];  // bounded: at most 510 bytes after the size byte

  auto c = std::make_shared<Connection>();
  c->callback = callback;
  c->user = context;
  c->size = std::max(o_t_size, t_o_size);
  c->path = route->backplane;
  c->path.insert(c->path.end(), path + 1, path + 1 + path_bytes);
  auto req = std::make_shared<Request>();
  req->kind = Request::Kind::open;
  req->connection = c;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    c->id = asa().next_connection++;
    c->serial = asa().next_serial++;
    c->t_o_id = c->id;
  }
  req->plan = next_completion(KBLCTL_CONNECTION);
  *connection_id = c->id;

  const uint32_t refuse = refuse_open_above();
  if (refuse && c->size > refuse) {
    CipReply refusal{cip::kConnectionFailure, {cip::kExtInvalidConnectionSize}, {}};
    finish(req, kSuccess, refusal);
    if (req->plan.mode == KBLCTL_INLINE) run_inline(req);
    return kSuccess;
  }
  int32_t error = kSuccess;
  c->link = link_for(route->address, &error);
  if (!c->link) return error;
  req->link = c->link;
  req->context = new_context();
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    asa().connections[c->id] = c;
  }
  const bool large = c->size > kSmallSizeMax;
  Bytes data;
  zq::bytes::Writer w(&data);
  w.write_bytes(kPriorityTicks, 2);
  w.write<uint32_t>(0);
  w.write<uint32_t>(c->t_o_id);
  w.write<uint16_t>(c->serial);
  w.write<uint16_t>(kOriginatorVendor);
  w.write<uint32_t>(kOriginatorSerial);
  w.write<uint8_t>(multiplier);
  w.write_zeros(3);
  w.write<uint32_t>(o_t_rpi);
  if (large)
    w.write<uint32_t>(kParamsFixedP2PLarge | o_t_size);
  else
    w.write<uint16_t>(static_cast<uint16_t>(kParamsFixedP2P | o_t_size));
  w.write<uint32_t>(t_o_rpi);
  if (large)
    w.write<uint32_t>(kParamsFixedP2PLarge | t_o_size);
  else
    w.write<uint16_t>(static_cast<uint16_t>(kParamsFixedP2P | t_o_size));
  w.write<uint8_t>(kTransportClass3);
  w.write<uint8_t>(static_cast<uint8_t>(c->path.size() / 2));
  w.write_bytes(c->path.data(), c->path.size());
  Bytes request = cip_request(large ? cip::kLargeForwardOpen : cip::kForwardOpen, kConnMgrPath, data);
  send_request(req, enip::kSendRRData, message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, request),
               timeout_ms);
  if (req->plan.mode == KBLCTL_INLINE) run_inline(req);
  return kSuccess;
}

KBL_EXPORT int32_t KBL_ASA_CLOSE(uint32_t connection_id, uint32_t timeout_ms) {
  if (auto r = enter("KBL_ASA_CLOSE")) return *r;
  if (!initialised()) return kNotInitialised;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> lock(asa().mu);
    auto it = asa().connections.find(connection_id);
    if (it == asa().connections.end() || !it->second->open) return kUnknownConnection;
    c = it->second;
    c->open = false;
  }
  auto req = std::make_shared<Request>();
  req->kind = Request::Kind::close;
  req->connection = c;
  req->link = c->link;
  req->context = new_context();
  req->plan = next_completion(KBLCTL_CONNECTION);
  Bytes data;
  zq::bytes::Writer w(&data);
  w.write_bytes(kPriorityTicks, 2);
  w.write<uint16_t>(c->serial);
  w.write<uint16_t>(kOriginatorVendor);
  w.write<uint32_t>(kOriginatorSerial);
  w.write<uint8_t>(static_cast<uint8_t>(c->path.size() / 2));
  w.write<uint8_t>(0);
  w.write_bytes(c->path.data(), c->path.size());
  Bytes request = cip_request(cip::kForwardClose, kConnMgrPath, data);
  send_request(req, enip::kSendRRData, message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, request),
               timeout_ms);
  if (req->plan.mode == KBLCTL_INLINE) run_inline(req);
  return kSuccess;
}

KBL_EXPORT int32_t KBL_ASA_MSG_CB(void* address, uint16_t service, const uint8_t* path, const uint8_t* data,
                                  uint32_t data_length, uint8_t* reply_data, uint32_t* reply_length,
                                  uint8_t* status_words, uint32_t* status_length, uint32_t timeout_ms,
                                  KBL_MESSAGE_CALLBACK callback, void* context) {
  if (auto r = enter("KBL_ASA_MSG_CB")) return *r;
  if (!address || !path || (data_length && !data) || !reply_data || !reply_length || !status_words || !status_length ||
      !callback)
    return kInvalidArgument;
  if (!initialised()) return kNotInitialised;
  if (service > 0xFF) return kInvalidArgument;
  const size_t path_bytes = 2u * path[0];
  if (data_length > enip::kMaxData) return kRequestTooLarge;
  Bytes message = cip_request(static_cast<uint8_t>(service), std::span<const uint8_t>(path + 1, path_bytes),
                              std::span<const uint8_t>(data, data_length));

  auto req = std::make_shared<Request>();
  req->reply = reply_data;
  req->reply_length = reply_length;
  req->status = status_words;
  req->status_length = status_length;
  req->reply_room = *reply_length;
  req->status_room = *status_length;
  req->callback = callback;
  req->user = context;

  std::span<const uint8_t> a(static_cast<const uint8_t*>(address), kDtsaConnectionRecordSize);
  const uint32_t kind = zq::bytes::get<uint32_t>(a, kDtsaOffKind);
  uint16_t command = enip::kSendRRData;
  Bytes items;
  if (kind == kDtsaKindConnection) {
    const uint32_t id = zq::bytes::get<uint32_t>(a, kDtsaOffConnection);
    std::shared_ptr<Connection> c;
    uint16_t seq = 0;
    {
      std::lock_guard<std::mutex> lock(asa().mu);
      auto it = asa().connections.find(id);
      if (it == asa().connections.end() || !it->second->open) return kUnknownConnection;
      c = it->second;
      seq = ++c->sequence;
    }
    if (message.size() + 2 > c->size) return kRequestTooLarge;
    req->connected = true;
    req->link = c->link;
    Bytes addr(4), payload;
    zq::bytes::store<uint32_t>(std::span<uint8_t>(addr), 0, c->o_t_id);
    zq::bytes::Writer w(&payload);
    w.write<uint16_t>(seq);
    w.write_bytes(message.data(), message.size());
    command = enip::kSendUnitData;
    items = message_items(enip::kItemConnectedAddress, addr, enip::kItemConnectedData, payload);
  } else if (kind == kDtsaKindRoute) {
    std::span<const uint8_t> d(static_cast<const uint8_t*>(address), kDtsaUsedSize);
    if (!find_driver_by_handle(zq::bytes::get<uint32_t>(d, kDtsaOffDriver))) return kBadDriverName;
    const uint32_t route_length = zq::bytes::get<uint32_t>(d, kDtsaOffPathLength);
    if (route_length > kMaxRoute) return kPathInvalid;
    auto route = parse_route(d.data() + kDtsaOffPath, route_length);
    if (!route) return kPathInvalid;
    int32_t error = kSuccess;
    req->link = link_for(route->address, &error);
    if (!req->link) return error;
    Bytes body = route->backplane.empty() ? message : unconnected_send(message, route->backplane);
    if (body.size() > enip::kMaxData - 32) return kRequestTooLarge;
    items = message_items(enip::kItemNullAddress, {}, enip::kItemUnconnectedData, body);
  } else {
    return kInvalidArgument;
  }
  req->context = new_context();
  req->plan = next_completion(KBLCTL_MESSAGE);
  if (req->plan.io_status) {
    complete_message(req, *req->plan.io_status, std::nullopt);
  } else {
    send_request(req, command, items, timeout_ms);
  }
  if (req->plan.mode == KBLCTL_INLINE) run_inline(req);
  return kSuccess;
}

}  // extern "C"
