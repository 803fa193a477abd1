/*
 * Carries PCCC messages between clients and a soft controller over a named pipe or a named
 * shared-memory block with two events, chosen by the port option. Each transport keeps one
 * process-wide state record. Its Init calls are reference-counted: the first decides this
 * process's role and later ones replay that result, and only the last Exit closes the transport. A
 * client exchange writes the request and then waits, under an exchange lock, until a deadline for
 * a reply with the same transaction number. The server side strips the fragment word from received
 * commands when the protocol fragments, and puts it back into replies.
 */
#include "comm/messaging/softctl.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/statustext.h"
#include "formats/bytes.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/ipc/pipes.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"
#include "platform/system/lasterror.h"

namespace {

namespace sb = zq::softctl::block;
namespace sm = zq::softctl::msg;
namespace bytes = zq::bytes;
using zq::softctl::BlockRef;
using zq::softctl::BlockView;

// Verbose bits: kVerboseDump turns on hex dumps of outgoing messages, and kVerboseWaits turns on
// wait-status lines and dumps of raw received commands.
constexpr uint16_t kVerboseDump = 0x4000;
constexpr uint16_t kVerboseWaits = 0x8000;
// Win32 error codes that these functions compare with or return to their callers.
constexpr DWORD kErrorMoreData = 234;
constexpr DWORD kErrorInvalidData = 13;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorBrokenPipe = 109;
constexpr DWORD kErrorPipeBusy = 231;
constexpr DWORD kErrorInvalidName = 123;
constexpr DWORD kErrorAlreadyExists = 183;
constexpr DWORD kErrorOperationAborted = 995;
// Returned by the shared-memory ReceiveCommand on bad arguments, a failed wait or a protocol that
// is not PCCC, and by the pipe receive for the latter.
constexpr int32_t kBadProtocol = -1;

bool verbose(uint16_t bit) { return (as_GetVerbose(nullptr) & bit) != 0; }

void log_line(const std::string& text) { LogTextNewLine(text.c_str()); }

void dump(const uint8_t* message, size_t length) {
  // The count is clamped to 0xFFFF because the dump takes a 16-bit length.
  as_HexDumpBytes(message, static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF)));
}

// The name of the last Win32 error, logged after "Called From %s - "; returns
// that error.
DWORD log_last_error(const char* caller) {
  const DWORD e = GetLastError();
  std::string name;
  switch (e) {
    case 0: name = "SUCCESS"; break;
    case kErrorInvalidHandle: name = "ERROR_INVALID_HANDLE"; break;
    case 53: name = "ERROR_BAD_NETPATH"; break;
    case kErrorInvalidName: name = "ERROR_INVALID_NAME"; break;
    case kErrorAlreadyExists: name = "ERROR_ALREADY_EXISTS"; break;
    case kErrorPipeBusy: name = "ERROR_PIPE_BUSY"; break;
    default: name = zc::format("Last Error 0x%08x", e); break;
  }
  // With a caller the line reads "Called From <caller> - <name>"; without one it is the name
  // alone.
  log_line(caller ? zc::format("Called From %s - ", caller) + name : name);
  return e;
}

bool protocol_pccc() { return as_isProtocolPCCC(nullptr) != 0; }
// The fragment word is stripped and inserted only under PCCC, and not under its no-fragment
// variant.
bool protocol_fragments() { return protocol_pccc() && !as_isProtocolPCCCNOFRAG(nullptr); }

// ---------------------------------------------------------------------------
// The pipe.

struct PipeReply {
  // Left empty for an oversized message, which is queued with error 234 and without its bytes.
  std::vector<uint8_t> bytes;
  DWORD error = 0;
};

// A process holds either the server end of the pipe (client false) or a client end, whose reader
// thread queues every incoming message for the exchange waiting on replyEvent.
struct PipeState {
  std::mutex lock;      // the fields below but the replies
  std::mutex exchange;  // one exchange at a time
  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool client = false;     // the handle is a client end
  bool connected = false;  // server side: a client is connected
  bool remote = false;
  // refs counts IntrfPipeInit calls; initResult is what later calls return without touching the
  // pipe.
  uint32_t refs = 0;
  uint32_t initResult = 0;
  // What the reader thread of a client end received.
  std::mutex replyLock;
  std::deque<PipeReply> replies;
  HANDLE replyEvent = nullptr;  // auto-reset, set for every reply queued
  std::thread reader;
};

PipeState& pipe_state() {
  // A function-local static: it is built once, on first use, and that initialisation is
  // thread-safe.
  static PipeState s;
  return s;
}

// Reads the client end's messages until the pipe ends; a message longer
// than the largest is read to its end and queued as error 234.
void pipe_reader(HANDLE pipe) {
  PipeState& s = pipe_state();
  for (;;) {
    PipeReply r;
    r.bytes.resize(kSoftPipeMessageMax);
    DWORD n = 0;
    // The client end is in message read mode, so a message longer than kSoftPipeMessageMax fails
    // with 234 after the first part has been read.
    if (!ReadFile(pipe, r.bytes.data(), kSoftPipeMessageMax, &n, nullptr)) r.error = GetLastError();
    r.bytes.resize(n);
    if (r.error == kErrorMoreData) {
      std::vector<uint8_t> rest(kSoftPipeMessageMax);
      DWORD more = 0;
      // Drains the rest of the oversized message: the loop goes on while reads still report more
      // data, and stops at the read that finishes the message or at another error.
      while (!ReadFile(pipe, rest.data(), kSoftPipeMessageMax, &more, nullptr) && GetLastError() == kErrorMoreData) {
      }
      r.bytes.clear();
    }
    // Any other failure ends the thread, but only after it is queued and signalled, so that a
    // waiting exchange returns that error instead of timing out.
    const bool ended = r.error != 0 && r.error != kErrorMoreData;
    {
      std::lock_guard g(s.replyLock);
      s.replies.push_back(std::move(r));
    }
    // replyEvent is auto-reset, so each SetEvent releases at most one waiting exchange.
    SetEvent(s.replyEvent);
    if (ended) return;
  }
}

// Closes the held handle and ends the reader (under the state lock).
void pipe_close(PipeState& s) {
  if (s.pipe != INVALID_HANDLE_VALUE) {
    if (!CloseHandle(s.pipe)) log_last_error("IntrfPipeExit() - CloseHandle() Error!");
  } else {
    log_line("Called From IntrfPipeExit() - CloseHandle() Error! - ERROR_INVALID_HANDLE");
  }
  s.pipe = INVALID_HANDLE_VALUE;
  s.connected = false;
  s.client = false;
  if (s.reader.joinable()) s.reader.join();
  {
    std::lock_guard g(s.replyLock);
    s.replies.clear();
  }
  if (s.replyEvent) {
    CloseHandle(s.replyEvent);
    s.replyEvent = nullptr;
  }
}

// ---------------------------------------------------------------------------
// The shared-memory block.

struct SimState {
  std::mutex lock;
  std::mutex exchange;
  HANDLE rx = nullptr;
  HANDLE tx = nullptr;
  HANDLE map = nullptr;
  uint8_t* view = nullptr;
  uint32_t refs = 0;
  uint32_t initResult = 0;
  bool served = false;   // this process marked the block as served
  bool probing = false;  // this process created the block and marked it as probed
};

SimState& sim_state() {
  static SimState s;
  return s;
}

// Valid only while view is mapped; the span covers the whole sb::kSize block.
std::span<uint8_t> block_of(SimState& s) { return {s.view, sb::kSize}; }

// Run after every client exchange ends, whether it succeeded, timed out or failed, so that the
// block never carries one exchange's lengths or bytes into the next.
void clear_exchange(std::span<uint8_t> block) {
  const BlockRef b(block.data());
  b.set_rx_length(0);
  b.set_tx_length(0);
  std::fill(b.rx_buffer().begin(), b.rx_buffer().end(), uint8_t{0});
  std::fill(b.tx_buffer().begin(), b.tx_buffer().end(), uint8_t{0});
}

void sim_close(SimState& s) {
  bool closed = false;
  for (HANDLE* h : {&s.rx, &s.tx, &s.map}) {
    // Every handle is nulled even when closing it fails. The error line is logged only when no
    // handle closed at all, including when none was open.
    if (*h && CloseHandle(*h)) closed = true;
    *h = nullptr;
  }
  if (!closed) log_line("IntrfSimExit() - CloseHandle() Error!");
  if (s.view) {
    // Only this process's own mark is taken back.
    const BlockRef b(s.view);
    if ((s.served && b.served() == sb::kServedMark) || (s.probing && b.served() == sb::kProbeMark)) b.set_served(0);
    if (!UnmapViewOfFile(s.view)) log_last_error("IntrfSimExit() - UnmapView");
  }
  s.view = nullptr;
  s.served = false;
  s.probing = false;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace zc {

// Example: a 20-byte message whose command carries the word moves its body up by 2 bytes and
// returns 18. Messages shorter than kBodyWithFragment, and commands that carry no word, come back
// unchanged.
size_t soft_strip_fragment_word(uint8_t* message, size_t length) {
  if (!message || length < sm::kBodyWithFragment) return length;
  if (!sm::carries_fragment_word(message[sm::kOffCommand], false)) return length;
  std::memmove(message + sm::kOffFragmentWord, message + sm::kBodyWithFragment, length - sm::kBodyWithFragment);
  return length - sm::kFragmentWord;
}

size_t soft_insert_fragment_word(uint8_t* message, size_t length, size_t capacity) {
  if (!message || length < sm::kOffFragmentWord) return length;
  if (!sm::carries_fragment_word(message[sm::kOffCommand], true)) return length;
  // Returns 0 when the 2 extra bytes do not fit the capacity; callers treat that 0 as a refusal.
  if (length + sm::kFragmentWord > capacity) return 0;
  std::memmove(message + sm::kBodyWithFragment, message + sm::kOffFragmentWord, length - sm::kOffFragmentWord);
  // Opens a 2-byte gap at kOffFragmentWord and writes zero into it. Example: 18 bytes with a
  // capacity of 20 or more become 20.
  bytes::store<uint16_t>({message, capacity}, sm::kOffFragmentWord, 0);
  return length + sm::kFragmentWord;
}

bool soft_reply_matches(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  // Frames too short to hold a header always count as a match; longer ones match only when their
  // transaction numbers are equal.
  if (request.size() < sm::kHeaderEnd || reply.size() < sm::kHeaderEnd) return true;
  return sm::tns(request) == sm::tns(reply);
}

SoftBlockRead soft_read_reply(std::span<const uint8_t> block, size_t capacity) {
  SoftBlockRead r;
  if (block.size() < sb::kSize) {
    r.code = kErrorInvalidData;
    return r;
  }
  const uint16_t n = BlockView(block.data()).rx_length();
  // A reply may fill the caller's room exactly: with a capacity of 100, a length of 100 is
  // accepted and 101 gives 234. A length above the block's buffer gives invalid data.
  if (n > sb::kBufferSize) {
    r.code = kErrorInvalidData;
  } else if (n > capacity) {
    r.code = kErrorMoreData;
  } else {
    r.length = n;
  }
  return r;
}

SoftBlockRead soft_read_request(std::span<const uint8_t> block, size_t capacity) {
  SoftBlockRead r;
  const uint16_t n = block.size() < sb::kSize ? 0 : BlockView(block.data()).tx_length();
  // Unlike a reply, a request must leave one spare byte: with a capacity of 100, a request of 100
  // bytes is refused with kSoftRequestTooLong.
  if (block.size() < sb::kSize || n > sb::kBufferSize || n >= capacity) {
    r.code = kSoftRequestTooLong;
    return r;
  }
  r.length = n;
  return r;
}

bool soft_block_served(std::span<const uint8_t> block) {
  if (block.size() < sb::kSize) return false;
  const BlockView b(block.data());
  // Any mark other than the probe mark counts as served, zero included, as long as both lengths
  // are in range.
  return b.served() != sb::kProbeMark && b.rx_length() <= sb::kBufferSize && b.tx_length() <= sb::kBufferSize;
}

uint32_t soft_shared_refs() {
  std::lock_guard g(sim_state().lock);
  return sim_state().refs;
}

uint32_t soft_pipe_refs() {
  std::lock_guard g(pipe_state().lock);
  return pipe_state().refs;
}

}  // namespace zc

extern "C" {

const char* IntrfCodeName(uint32_t code) {
  switch (code) {
    case kSoftInvalidCommPort: return "InvalidCommPort";
    case kSoftCreateEventFailed: return "CreateEventFailed";
    case kSoftCreateMapFailed: return "CreateMapFailed";
    case kSoftMapViewFailed: return "MapViewFailed";
    case kSoftAlreadyExists: return "AlreadyExists";
    case kSoftKeyboardInput: return "RecKeyBoardInput";
    default: {
      // Unknown codes are formatted into a per-thread string. The returned pointer stays valid
      // until the same thread asks for another unknown code.
      thread_local std::string text;
      text = zc::format("Unknown! - %d", static_cast<int>(code));
      return text.c_str();
    }
  }
}

// ---------------------------------------------------------------------------
// Pipe, client side.

uint32_t IntrfPipeInit() {
  // Only the pipe port option uses this transport; any other option gets kSoftInvalidCommPort and
  // no reference.
  if (as_GetPushWheel(nullptr) != kPortOptionPipe) return kSoftInvalidCommPort;
  PipeState& s = pipe_state();
  std::lock_guard g(s.lock);
  // Later callers share the first call's role and result without opening anything.
  if (s.refs > 0) {
    ++s.refs;
    return s.initResult;
  }
  char machine[kCLAPipeMachineSize] = {};
  as_GetPipeMachineName(nullptr, machine);
  machine[kCLAPipeMachineSize - 1] = 0;
  // An empty machine name or "." means the local pipe; any other name is reached as \\machine
  // followed by the pipe suffix.
  const bool remote = machine[0] && std::strcmp(machine, ".") != 0;
  const std::string name = remote ? std::string("\\\\") + machine + kSoftPipeSuffix : std::string(kSoftPipeLocal);
  s.remote = remote;

  // Tries to become the single-instance server of the local pipe. This succeeds only when no other
  // process holds it.
  HANDLE h = CreateNamedPipeA(kSoftPipeLocal, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                              kSoftPipeMessageMax, kSoftPipeMessageMax, kSoftPipeDefaultTimeOut, nullptr);
  if (h != INVALID_HANDLE_VALUE && h != nullptr) {
    if (!remote) {
      // Nobody serves the pipe: this process holds it now.
      s.pipe = h;
      s.client = false;
      s.refs = 1;
      s.initResult = 0;
      return 0;
    }
    // For a remote machine the local server end is not wanted: it is closed, and the code goes on
    // to connect as a client.
    if (!CloseHandle(h)) log_last_error("IntrfPipeInit() - CloseHandle() Error!");
  } else {
    // Pipe-busy and invalid-name failures fall through to the client open. Any other error is put
    // back, because log_last_error reads it, and is returned.
    const DWORD e = GetLastError();
    if (e != kErrorPipeBusy && e != kErrorInvalidName) {
      SetLastError(e);
      return log_last_error("IntrfPipeInit() - Server init.");
    }
  }
  h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return log_last_error("IntrfPipeInit() - Client init.");
  // Message reads: a reply longer than the largest message is seen as such.
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  // Auto-reset with no name; the reader sets it once per queued reply.
  s.replyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!s.replyEvent) {
    const DWORD e = log_last_error("IntrfPipeInit() - Client init.");
    CloseHandle(h);
    return e ? e : kErrorInvalidHandle;
  }
  s.pipe = h;
  s.client = true;
  s.reader = std::thread(pipe_reader, h);
  s.refs = 1;
  // The client role reports kSoftAlreadyExists and the server role reports 0, to this caller and
  // to every later Init.
  s.initResult = kSoftAlreadyExists;
  return kSoftAlreadyExists;
}

void IntrfPipeExit() {
  log_line("Calling IntrfPipeExit()...");
  PipeState& s = pipe_state();
  // The exchange lock comes first, as in IntrfPacketOutServerPipe, so that the pipe never closes
  // in the middle of an exchange and the two locks are always taken in the same order.
  std::lock_guard ex(s.exchange);
  std::lock_guard g(s.lock);
  // Only the last reference closes the pipe. A call with no reference also reaches pipe_close,
  // which then logs an invalid handle.
  if (s.refs > 1) {
    --s.refs;
    return;
  }
  s.refs = 0;
  pipe_close(s);
}

uint32_t IntrfPacketOutServerPipe(const uint8_t* message, uint32_t length, uint8_t* reply, uint32_t* replyLength,
                                  uint32_t* ioStatus, uint32_t timeOut) {
  if (!message || !reply || !replyLength || !ioStatus) return kErrorInvalidParameter;
  // The room is read before the outputs are zeroed, so every early return leaves a reply length of
  // 0.
  const uint32_t capacity = *replyLength;
  *replyLength = 0;
  *ioStatus = 0;
  if (length > kSoftPipeMessageMax) {
    log_line(zc::format("IntrfPacketOutServerPipe() - request of %u bytes exceeds the pipe's messages!", length));
    return kErrorInvalidParameter;
  }
  PipeState& s = pipe_state();
  std::lock_guard ex(s.exchange);
  HANDLE h = INVALID_HANDLE_VALUE;
  {
    std::lock_guard g(s.lock);
    // Only a client end sends requests. A process that holds the server end gets an invalid handle
    // here.
    if (s.client) h = s.pipe;
  }
  if (h == INVALID_HANDLE_VALUE) return kErrorInvalidHandle;
  {
    // Whatever came outside an exchange is no reply to this request.
    std::lock_guard g(s.replyLock);
    while (!s.replies.empty() && s.replies.front().error == 0) s.replies.pop_front();
  }
  if (verbose(kVerboseDump)) dump(message, length);
  DWORD written = 0;
  if (!WriteFile(h, message, length, &written, nullptr)) return GetLastError();
  // Waits are capped at 0xFFFFFFFE because 0xFFFFFFFF would mean an infinite wait.
  const uint64_t deadline = zq::clock_tick_ms() + timeOut;
  for (;;) {
    PipeReply r;
    bool got = false;
    {
      std::lock_guard g(s.replyLock);
      if (!s.replies.empty()) {
        r = std::move(s.replies.front());
        // A failure stays queued: every later exchange sees it too.
        if (r.error == 0 || r.error == kErrorMoreData) s.replies.pop_front();
        got = true;
      }
    }
    if (!got) {
      const uint64_t now = zq::clock_tick_ms();
      if (now >= deadline) break;
      const DWORD w =
          WaitForSingleObject(s.replyEvent, static_cast<DWORD>(std::min<uint64_t>(deadline - now, 0xFFFFFFFE)));
      if (w != WAIT_OBJECT_0 && w != WAIT_TIMEOUT) return GetLastError() ? GetLastError() : kErrorInvalidHandle;
      continue;
    }
    if (r.error == kErrorMoreData) {
      log_line("IntrfPacketOutServerPipe() - receive length exceeds buffer size!");
      return kErrorMoreData;
    }
    if (r.error) return r.error;
    // An empty message counts as a time-out in *ioStatus, yet the call itself returns 0.
    if (r.bytes.empty()) {
      *ioStatus = kSoftTimeOut;
      log_line("IntrfPacketOutServerPipe() - 0 receive length!");
      as_DebugCheckpoint("IntrfPacketOutServerPipe");
      return 0;
    }
    // A reply whose transaction number differs, such as a late answer to an earlier request that
    // timed out, is dropped, and waiting goes on until the deadline.
    if (!zc::soft_reply_matches({message, length}, r.bytes)) continue;
    // The reply has already been taken off the queue, so a reply that is too large is lost
    // together with this exchange.
    if (r.bytes.size() > capacity) {
      log_line("IntrfPacketOutServerPipe() - receive length exceeds buffer size!");
      return kErrorMoreData;
    }
    std::memcpy(reply, r.bytes.data(), r.bytes.size());
    *replyLength = static_cast<uint32_t>(r.bytes.size());
    return 0;
  }
  log_line(zc::format("IntrfPacketOutServerPipe() - no reply within %u ms", timeOut));
  *ioStatus = kSoftTimeOut;
  return kSoftTimeOut;
}

// ---------------------------------------------------------------------------
// Pipe, server side.

uint32_t IntrfWaitForPipeClient() {
  // Only a process that holds the server end can wait; it blocks until a client connects and then
  // records the connection.
  PipeState& s = pipe_state();
  HANDLE h = INVALID_HANDLE_VALUE;
  {
    std::lock_guard g(s.lock);
    if (!s.client) h = s.pipe;
  }
  if (h == INVALID_HANDLE_VALUE) return kErrorInvalidHandle;
  if (!ConnectNamedPipe(h, nullptr) && GetLastError() != 535) {
    return log_last_error("IntrfPipeInit() - Client Connect Error.");
  }
  std::lock_guard g(s.lock);
  s.connected = true;
  return 0;
}

int32_t ReceiveClientCommandPipe(uint8_t* buffer, uint32_t* length) {
  if (!buffer || !length) return static_cast<int32_t>(kErrorInvalidParameter);
  PipeState& s = pipe_state();
  const uint32_t capacity = *length;
  *length = 0;
  for (;;) {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool connected = false;
    {
      std::lock_guard g(s.lock);
      if (!s.client) h = s.pipe;
      connected = s.connected;
    }
    // Without a server end, or after the pipe has been closed, the receive returns 995 in place of
    // a command.
    if (h == INVALID_HANDLE_VALUE) return static_cast<int32_t>(kErrorOperationAborted);
    if (!connected) {
      if (const uint32_t e = IntrfWaitForPipeClient()) return static_cast<int32_t>(e);
    }
    DWORD n = 0;
    // Reads at most the smaller of the caller's room and the pipe's largest message.
    if (ReadFile(h, buffer, std::min(capacity, kSoftPipeMessageMax), &n, nullptr)) {
      *length = n;
      break;
    }
    const DWORD e = GetLastError();
    // When the client goes away, the pipe is disconnected and the loop waits for the next client
    // instead of returning.
    if (e == kErrorBrokenPipe) {
      DisconnectNamedPipe(h);
      std::lock_guard g(s.lock);
      s.connected = false;
      continue;
    }
    if (e == kErrorMoreData) {
      // A request longer than the buffer: read to its end and refuse it.
      std::vector<uint8_t> rest(kSoftPipeMessageMax);
      DWORD more = 0;
      while (!ReadFile(h, rest.data(), kSoftPipeMessageMax, &more, nullptr) && GetLastError() == kErrorMoreData) {
      }
      log_line("ReceiveClientCommandPipe() - receive length exceeds buffer size!");
      return static_cast<int32_t>(kSoftRequestTooLong);
    }
    return static_cast<int32_t>(e);
  }
  if (verbose(kVerboseWaits)) {
    log_line("ReceiveClientCommandPipe() raw -");
    dump(buffer, *length);
  }
  // The message has already been read when a wrong protocol option rejects it, so it is consumed
  // without a reply.
  if (!protocol_pccc()) {
    log_line("WARNING: Bad Protocol Option!");
    as_DebugCheckpoint("ReceiveClientCommandPipe");
    return kBadProtocol;
  }
  if (protocol_fragments()) *length = static_cast<uint32_t>(zc::soft_strip_fragment_word(buffer, *length));
  // Checked after stripping: an empty message yields kSoftTimeOut.
  if (*length == 0) {
    log_line("ReceiveClientCommandPipe() - 0 receive length!");
    as_DebugCheckpoint("ReceiveClientCommandPipe");
    return static_cast<int32_t>(kSoftTimeOut);
  }
  return 0;
}

uint32_t SendClientReplyPipe(const uint8_t* message, uint32_t length) {
  if (!message || length > kSoftPipeMessageMax) return kErrorInvalidParameter;
  std::vector<uint8_t> out(message, message + length);
  // The copy is widened to the largest message so that the fragment word has room. A reply of
  // exactly kSoftPipeMessageMax bytes under fragmenting PCCC cannot take it and is refused.
  out.resize(kSoftPipeMessageMax);
  size_t n = length;
  if (protocol_fragments()) n = zc::soft_insert_fragment_word(out.data(), length, kSoftPipeMessageMax);
  if (n == 0) return kErrorInvalidParameter;
  if (verbose(kVerboseDump)) dump(out.data(), n);
  PipeState& s = pipe_state();
  HANDLE h = INVALID_HANDLE_VALUE;
  {
    std::lock_guard g(s.lock);
    if (!s.client) h = s.pipe;
  }
  // When this process holds no server end, h stays invalid and the WriteFile failure's code is
  // returned.
  DWORD written = 0;
  if (!WriteFile(h, out.data(), static_cast<DWORD>(n), &written, nullptr)) return GetLastError();
  return 0;
}

// ---------------------------------------------------------------------------
// Shared memory, client side.

uint32_t IntrfSimInit() {
  // Only the shared-memory port option uses this transport.
  if (as_GetPushWheel(nullptr) != kPortOptionShared) return kSoftInvalidCommPort;
  SimState& s = sim_state();
  std::lock_guard g(s.lock);
  if (s.refs > 0) {
    ++s.refs;
    log_line(zc::format("IntrfSimInit() called at %u from Thread ID 0x%08x", s.refs, GetCurrentThreadId()));
    return s.initResult;
  }
  // A named, manual-reset event. It is reset only when this call created it, so an event that a
  // running peer left set is not disturbed.
  s.rx = CreateEventA(nullptr, TRUE, FALSE, kSoftRxEventName);
  if (!s.rx) {
    log_last_error("IntrfSimInit() - hRxEvent");
    return kSoftCreateEventFailed;
  }
  if (GetLastError() != kErrorAlreadyExists) ResetEvent(s.rx);
  s.tx = CreateEventA(nullptr, TRUE, FALSE, kSoftTxEventName);
  if (!s.tx) {
    log_last_error("IntrfSimInit() - hTxEvent");
    sim_close(s);
    return kSoftCreateEventFailed;
  }
  if (GetLastError() != kErrorAlreadyExists) ResetEvent(s.tx);
  s.map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sb::kSize, kSoftMapName);
  if (!s.map) {
    log_last_error("IntrfSimInit() - CreateMap");
    sim_close(s);
    return kSoftCreateMapFailed;
  }
  // Read at once, before MapViewOfFile can change the last error.
  const bool existed = GetLastError() == kErrorAlreadyExists;
  s.view = static_cast<uint8_t*>(MapViewOfFile(s.map, FILE_MAP_WRITE, 0, 0, sb::kSize));
  if (!s.view) {
    log_last_error("IntrfSimInit() - MapView");
    sim_close(s);
    return kSoftMapViewFailed;
  }
  log_line(zc::format("%-30s = %p", "MapFileAddress", static_cast<void*>(s.view)));
  log_line(zc::format("%-30s = %p", "RxLength", static_cast<void*>(s.view + sb::kOffRxLength)));
  log_line(zc::format("%-30s = %p", "TxLength", static_cast<void*>(s.view + sb::kOffTxLength)));
  log_line(zc::format("%-30s = %p", "RxBuffer", static_cast<void*>(s.view + sb::kOffRxBuffer)));
  log_line(zc::format("%-30s = %p", "TxBuffer", static_cast<void*>(s.view + sb::kOffTxBuffer)));
  s.refs = 1;
  log_line(zc::format("IntrfSimInit() called at %u from Thread ID 0x%08x", s.refs, GetCurrentThreadId()));
  if (!existed) {
    // Until a soft controller serves it, the block tells other clients that
    // it is only this process's probe.
    BlockRef(s.view).set_served(sb::kProbeMark);
    s.probing = true;
    s.initResult = 0;
  } else if (zc::soft_block_served(block_of(s))) {
    s.initResult = kSoftAlreadyExists;
  } else {
    log_line("IntrfSimInit() - the block is not served by a soft controller");
    s.initResult = 0;
  }
  return s.initResult;
}

void IntrfSimExit() {
  SimState& s = sim_state();
  std::lock_guard ex(s.exchange);
  std::lock_guard g(s.lock);
  log_line(zc::format("IntrfSimExit() called at %u from Thread ID 0x%08x", s.refs, GetCurrentThreadId()));
  // A call with no references is logged and treated as the last one, so the close runs once and
  // refs does not wrap.
  if (s.refs == 0) {
    log_line("WARNING: Should not be called at 0!");
    s.refs = 1;
  }
  if (--s.refs == 0) sim_close(s);
}

uint32_t IntrfPacketOutServer(const uint8_t* message, uint16_t length, uint8_t* reply, uint32_t* replyLength,
                              uint32_t* ioStatus, uint32_t timeOut) {
  if (!message || !reply || !replyLength || !ioStatus) return kErrorInvalidParameter;
  const uint32_t capacity = *replyLength;
  *replyLength = 0;
  *ioStatus = 0;
  if (length > sb::kBufferSize) {
    log_line(zc::format("IntrfPacketOutServer() - request of %u bytes exceeds the buffer!", length));
    return kErrorInvalidParameter;
  }
  SimState& s = sim_state();
  // Held for the whole exchange, so that one request and its reply own the block until
  // clear_exchange.
  std::lock_guard ex(s.exchange);
  if (!s.view) return kErrorInvalidHandle;
  const std::span<uint8_t> block = block_of(s);
  const BlockRef b(s.view);
  if (verbose(kVerboseDump)) dump(message, length);
  // A reply event left from an earlier exchange is no reply to this one.
  ResetEvent(s.rx);
  // The length is cleared and the request written before tx is set, so the server never reads a
  // partial request.
  b.set_rx_length(0);
  std::memcpy(b.tx_buffer().data(), message, length);
  b.set_tx_length(length);
  SetEvent(s.tx);
  const uint64_t deadline = zq::clock_tick_ms() + timeOut;
  for (;;) {
    const uint64_t now = zq::clock_tick_ms();
    const DWORD w = now >= deadline
                        ? WAIT_TIMEOUT
                        : WaitForSingleObject(s.rx, static_cast<DWORD>(std::min<uint64_t>(deadline - now, 0xFFFFFFFE)));
    // Reset after every wait, whatever its result, because the event is manual-reset.
    ResetEvent(s.rx);
    if (verbose(kVerboseWaits)) log_line(zc::format("IntrfPacketOutServer() - hRxEvent %u", w));
    if (w == WAIT_TIMEOUT) {
      log_line("Called From IntrfPacketOutServer() - hRxEvent - WAIT_TIMEOUT");
      log_line(zc::format("TimeOut Value = 0x%08x", timeOut));
      // The block is cleared on a time-out. A reply that arrives later is written into it anyway,
      // and the next exchange drops that reply through its transaction-number check.
      clear_exchange(block);
      *ioStatus = kSoftTimeOut;
      return kSoftTimeOut;
    }
    if (w != WAIT_OBJECT_0) {
      const DWORD e = log_last_error("IntrfPacketOutServer() - hRxEvent");
      clear_exchange(block);
      return e ? e : kErrorInvalidHandle;
    }
    const zc::SoftBlockRead r = zc::soft_read_reply(block, capacity);
    if (r.code) {
      log_line(
          zc::format("IntrfPacketOutServer() - receive length %u does not fit %u bytes!", b.rx_length(), capacity));
      clear_exchange(block);
      return r.code;
    }
    const std::vector<uint8_t> got(b.rx_buffer().begin(), b.rx_buffer().begin() + r.length);
    if (!zc::soft_reply_matches({message, length}, got)) {
      // The late reply to a request that timed out: the soft controller
      // takes this request next.
      b.set_rx_length(0);
      continue;
    }
    // An empty reply is logged but still returns 0, with a reply length of 0.
    if (r.length == 0) {
      log_line("IntrfPacketOutServer() - 0 receive length!");
      as_DebugCheckpoint("IntrfPacketOutServer");
    }
    if (!got.empty()) std::memcpy(reply, got.data(), got.size());
    *replyLength = static_cast<uint32_t>(got.size());
    clear_exchange(block);
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Shared memory, server side.

uint32_t IntrfSimServe() {
  SimState& s = sim_state();
  std::lock_guard g(s.lock);
  // Only allowed when this process created the block or found it unserved (initResult 0). Serving
  // replaces the probe mark with the served mark, so sim_close later clears the served mark.
  if (!s.view || s.initResult != 0) return kErrorInvalidHandle;
  BlockRef(s.view).set_served(sb::kServedMark);
  s.served = true;
  s.probing = false;
  return 0;
}

int32_t ReceiveCommand(uint8_t* buffer, uint32_t* length, uint32_t timeOut) {
  if (!buffer || !length) return kBadProtocol;
  SimState& s = sim_state();
  const uint32_t capacity = *length;
  *length = 0;
  HANDLE tx = nullptr;
  uint8_t* view = nullptr;
  {
    std::lock_guard g(s.lock);
    tx = s.tx;
    view = s.view;
  }
  if (!tx || !view) return kBadProtocol;
  // Waits for a client's tx signal for up to timeOut. A time-out is returned as WAIT_TIMEOUT so
  // the caller can poll again.
  const DWORD w = WaitForSingleObject(tx, timeOut);
  if (verbose(kVerboseWaits)) log_line(zc::format("ReceiveCommand() - hTxEvent WaitStatus %u", w));
  if (w == WAIT_TIMEOUT) return static_cast<int32_t>(WAIT_TIMEOUT);
  if (w != WAIT_OBJECT_0) {
    log_last_error("ReceiveCommand() - hTxEvent");
    log_line("Server Exiting due to Unknown Error!");
    return kBadProtocol;
  }
  // Reset before the request is read, because tx is manual-reset and would otherwise signal again
  // at once.
  ResetEvent(tx);
  const std::span<uint8_t> block{view, sb::kSize};
  const zc::SoftBlockRead r = zc::soft_read_request(block, capacity);
  if (r.code) return static_cast<int32_t>(r.code);
  std::memcpy(buffer, BlockView(view).tx_buffer().data(), r.length);
  *length = static_cast<uint32_t>(r.length);
  if (verbose(kVerboseWaits)) {
    log_line("ReceiveClientCommand() raw -");
    dump(buffer, *length);
  }
  // As with the pipe, a wrong protocol option rejects the command only after it has been copied
  // out.
  if (!protocol_pccc()) {
    log_line("WARNING: Bad Protocol Option!");
    return kBadProtocol;
  }
  if (protocol_fragments()) *length = static_cast<uint32_t>(zc::soft_strip_fragment_word(buffer, *length));
  return 0;
}

uint32_t SendClientReply(const uint8_t* message, uint32_t length) {
  // Replies are bounded by the block's buffer. With fragmenting PCCC the word needs 2 more bytes,
  // so a reply of kBufferSize - 1 bytes makes the insert return 0 and the send fails with
  // kSoftRequestTooLong.
  if (!message || length > sb::kBufferSize) return kSoftRequestTooLong;
  uint8_t out[sb::kBufferSize];
  std::memcpy(out, message, length);
  size_t n = length;
  if (protocol_fragments()) n = zc::soft_insert_fragment_word(out, length, sb::kBufferSize);
  if (n == 0) return kSoftRequestTooLong;
  if (verbose(kVerboseDump)) dump(out, n);
  SimState& s = sim_state();
  HANDLE rx = nullptr;
  uint8_t* view = nullptr;
  {
    std::lock_guard g(s.lock);
    rx = s.rx;
    view = s.view;
  }
  if (!rx || !view) return kErrorInvalidHandle;
  const BlockRef b(view);
  // The bytes and the length go into the block before rx is set, so the waiting client always
  // reads a complete reply.
  std::memcpy(b.rx_buffer().data(), out, n);
  b.set_rx_length(static_cast<uint16_t>(n));
  SetEvent(rx);
  return 0;
}

}  // extern "C"
