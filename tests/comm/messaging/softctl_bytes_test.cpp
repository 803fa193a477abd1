// The bytes of the soft-controller transport, checked against peers written
// here by hand rather than against the library's own other side: a raw client
// that writes requests into the pipe or the shared block and reads what the
// library's server side answers, and a raw soft controller that reads what
// the library's client side sends and answers it. Offsets are written out as
// numbers: the message is 4 prefix bytes, command (4), status (5),
// transaction number (6-7), fragment word (8-9); the block holds RxLength
// (0), a mark word (2), TxLength (4), RxBuffer (8) and TxBuffer (2052) in
// 4096 bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/ipserverchannel.h"
#include "comm/messaging/softctl.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/ipc/pipes.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "tests/testlib/zqtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWaitMs = 30000;  // a bound on waits for the peer, never reached when it works
constexpr size_t kBlockSize = 4096;
constexpr size_t kOffRxLength = 0;
constexpr size_t kOffMark = 2;
constexpr size_t kOffTxLength = 4;
constexpr size_t kOffRxBuffer = 8;
constexpr size_t kOffTxBuffer = 2052;
constexpr const char* kPipe = "\\\\.\\pipe\\softAC";

uint16_t u16_at(const uint8_t* p, size_t off) { return uint16_t(p[off] | p[off + 1] << 8); }
void put_u16(uint8_t* p, size_t off, uint16_t v) {
  p[off] = uint8_t(v);
  p[off + 1] = uint8_t(v >> 8);
}

// ---------------------------------------------------------------------------
// The library's server side against a raw client.

struct ServerCase {
  const char* what;
  const char* protocol;
  Bytes request;  // as the client writes it
  Bytes handed;   // as the server side hands it to the soft controller
  Bytes reply;    // as the soft controller gives it
  Bytes sent;     // as the server side writes it back
};

const ServerCase kServerCases[] = {
    {"unconnected, the fragment word goes and comes back",
     "PCCC",
     {0, 0, 0, 0, 0x0B, 0, 0x05, 0, 0, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01},
     {0, 0, 0, 0, 0x0B, 0, 0x05, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01},
     {0, 0, 0, 0, 0x4B, 0, 0x05, 0, 0x81, 0, 0, 0},
     {0, 0, 0, 0, 0x4B, 0, 0x05, 0, 0, 0, 0x81, 0, 0, 0}},
    {"connected, the connected words follow the header",
     "PCCC",
     {0, 0, 0, 0, 0x0A, 0, 0x07, 0x01, 0, 0, 0x34, 0x12, 0x07, 0x01, 0x4C, 0x02},
     {0, 0, 0, 0, 0x0A, 0, 0x07, 0x01, 0x34, 0x12, 0x07, 0x01, 0x4C, 0x02},
     {0, 0, 0, 0, 0x4A, 0, 0x07, 0x01, 0x34, 0x12, 0x07, 0x01, 0xCC, 0, 0, 0},
     {0, 0, 0, 0, 0x4A, 0, 0x07, 0x01, 0, 0, 0x34, 0x12, 0x07, 0x01, 0xCC, 0, 0, 0}},
    {"another command passes unchanged",
     "PCCC",
     {0, 0, 0, 0, 0x0F, 0, 0x09, 0, 0, 0, 0x01},
     {0, 0, 0, 0, 0x0F, 0, 0x09, 0, 0, 0, 0x01},
     {0, 0, 0, 0, 0x4F, 0x10, 0x09, 0},
     {0, 0, 0, 0, 0x4F, 0x10, 0x09, 0}},
    {"nine bytes have no fragment word to take",
     "PCCC",
     {0, 0, 0, 0, 0x0B, 0, 0x0A, 0, 0},
     {0, 0, 0, 0, 0x0B, 0, 0x0A, 0, 0},
     {0, 0, 0, 0, 0x4B, 0x10, 0x0A, 0},
     {0, 0, 0, 0, 0x4B, 0x10, 0x0A, 0, 0, 0}},
    {"frames without the fragment word pass unchanged",
     "PCCCNOFRAG",
     {0, 0, 0, 0, 0x0B, 0, 0x0B, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01},
     {0, 0, 0, 0, 0x0B, 0, 0x0B, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01},
     {0, 0, 0, 0, 0x4B, 0, 0x0B, 0, 0x81, 0, 0, 0},
     {0, 0, 0, 0, 0x4B, 0, 0x0B, 0, 0x81, 0, 0, 0}},
};

TEST(SoftTransportBytes, ServerSideOverThePipeAgainstARawClient) {
  as_SetPushWheel(nullptr, "9");
  ASSERT_EQ(IntrfPipeInit(), 0u) << "nobody serves the pipe: this process holds it";
  HANDLE client = CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
  for (const ServerCase& k : kServerCases) {
    SCOPED_TRACE(k.what);
    as_SetProtocol(nullptr, k.protocol);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(client, k.request.data(), DWORD(k.request.size()), &n, nullptr));
    Bytes got(1024);
    uint32_t length = uint32_t(got.size());
    ASSERT_EQ(ReceiveClientCommandPipe(got.data(), &length), 0);
    got.resize(length);
    EXPECT_EQ(got, k.handed);
    ASSERT_EQ(SendClientReplyPipe(k.reply.data(), uint32_t(k.reply.size())), 0u);
    Bytes wire(2048);
    ASSERT_TRUE(ReadFile(client, wire.data(), DWORD(wire.size()), &n, nullptr));
    wire.resize(n);
    EXPECT_EQ(wire, k.sent);
  }
  CloseHandle(client);
  IntrfPipeExit();
}

// A raw client's view of the block a soft controller built on the library
// serves.
struct RawBlock {
  HANDLE map = nullptr, tx = nullptr, rx = nullptr;
  uint8_t* view = nullptr;
  RawBlock() {
    tx = CreateEventA(nullptr, TRUE, FALSE, kSoftTxEventName);
    rx = CreateEventA(nullptr, TRUE, FALSE, kSoftRxEventName);
    map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBlockSize, kSoftMapName);
    if (map) view = static_cast<uint8_t*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, kBlockSize));
  }
  bool ok() const { return tx && rx && view; }
  ~RawBlock() {
    if (view) UnmapViewOfFile(view);
    for (HANDLE h : {map, tx, rx})
      if (h) CloseHandle(h);
  }
};

TEST(SoftTransportBytes, ServerSideOverTheBlockAgainstARawClient) {
  as_SetPushWheel(nullptr, "0");
  ASSERT_EQ(IntrfSimInit(), 0u) << "nobody serves the block: this process created it";
  ASSERT_EQ(IntrfSimServe(), 0u);
  RawBlock raw;
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(u16_at(raw.view, kOffMark), 0x5343) << "the mark of a soft controller built on the library";
  for (const ServerCase& k : kServerCases) {
    SCOPED_TRACE(k.what);
    as_SetProtocol(nullptr, k.protocol);
    std::memcpy(raw.view + kOffTxBuffer, k.request.data(), k.request.size());
    put_u16(raw.view, kOffTxLength, uint16_t(k.request.size()));
    SetEvent(raw.tx);
    Bytes got(2044);
    uint32_t length = uint32_t(got.size());
    ASSERT_EQ(ReceiveCommand(got.data(), &length, kWaitMs), 0);
    got.resize(length);
    EXPECT_EQ(got, k.handed);
    ASSERT_EQ(SendClientReply(k.reply.data(), uint32_t(k.reply.size())), 0u);
    ASSERT_EQ(WaitForSingleObject(raw.rx, kWaitMs), WAIT_OBJECT_0);
    ResetEvent(raw.rx);
    const uint16_t n = u16_at(raw.view, kOffRxLength);
    EXPECT_EQ(Bytes(raw.view + kOffRxBuffer, raw.view + kOffRxBuffer + n), k.sent);
    EXPECT_EQ(u16_at(raw.view, kOffTxLength), k.request.size()) << "the request length is the client's";
  }
  IntrfSimExit();
  EXPECT_EQ(u16_at(raw.view, kOffMark), 0) << "the last exit takes the mark back";
}

// ---------------------------------------------------------------------------
// The library's client side (the IP-server channel's exchange) against a raw
// soft controller that follows the layout and writes no mark of its own.

struct ClientCase {
  const char* what;
  Bytes frame;                 // the channel's frame
  std::vector<Bytes> replies;  // what the soft controller answers, in order
  uint32_t result;
  uint32_t ioStatus;
  Bytes delivered;  // the caller's reply: the reply from its byte 8
};

const ClientCase kClientCases[] = {
    {"unconnected",
     {0x0B, 0, 0x34, 0x12, 0, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01},
     {{0, 0, 0, 0, 0x4B, 0, 0x34, 0x12, 0, 0, 0x81, 0, 0, 0, 0x5C, 0}},
     0,
     0,
     {0, 0, 0x81, 0, 0, 0, 0x5C, 0}},
    {"connected",
     {0x0A, 0, 0x35, 0x12, 0, 0, 0x07, 0x01, 0x35, 0x12, 0x4C, 0x02},
     {{0, 0, 0, 0, 0x4A, 0, 0x35, 0x12, 0, 0, 0x07, 0x01, 0x35, 0x12, 0xCC, 0, 0, 0}},
     0,
     0,
     {0, 0, 0x07, 0x01, 0x35, 0x12, 0xCC, 0, 0, 0}},
    {"a status in byte 5",
     {0x0B, 0, 0x36, 0x12, 0, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01},
     {{0, 0, 0, 0, 0x4B, 0x10, 0x36, 0x12}},
     0,
     0x210,
     {}},
    {"the late reply to an earlier request is passed over by its transaction number",
     {0x0B, 0, 0x37, 0x12, 0, 0, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01},
     {{0, 0, 0, 0, 0x4B, 0, 0x36, 0x12, 0, 0, 0x81, 0, 0, 0, 0xEE},
      {0, 0, 0, 0, 0x4B, 0, 0x37, 0x12, 0, 0, 0x81, 0, 0, 0, 0x01}},
     0,
     0,
     {0, 0, 0x81, 0, 0, 0, 0x01}},
};

Bytes on_the_wire(const Bytes& frame) {
  Bytes b{0, 0, 0, 0};
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

struct Exchange {
  uint32_t result = 0;
  uint32_t ioStatus = 0;
  Bytes delivered;
};

std::future<Exchange> start_exchange(const Bytes& frame, uint32_t option) {
  return std::async(std::launch::async, [frame, option] {
    Exchange e;
    Bytes reply(kIpsReplyBuffer);
    uint32_t length = uint32_t(reply.size());
    e.result = IPS_PCCC_MSG(frame.data(), uint32_t(frame.size()), reply.data(), &length, &e.ioStatus, kWaitMs, option);
    reply.resize(length);
    e.delivered = reply;
    return e;
  });
}

void expect_exchange(const ClientCase& k, std::future<Exchange>& f) {
  const Exchange e = f.get();
  EXPECT_EQ(e.result, k.result);
  EXPECT_EQ(e.ioStatus, k.ioStatus);
  EXPECT_EQ(e.delivered, k.delivered);
}

TEST(SoftTransportBytes, ClientSideOverThePipeAgainstARawSoftController) {
  as_SetPushWheel(nullptr, "9");
  as_SetProtocol(nullptr, "PCCC");
  HANDLE server = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   1024, 1024, 150, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  ASSERT_EQ(IntrfPipeInit(), kSoftAlreadyExists);
  if (!ConnectNamedPipe(server, nullptr)) {
    ASSERT_EQ(GetLastError(), 535u);
  }
  for (const ClientCase& k : kClientCases) {
    SCOPED_TRACE(k.what);
    auto f = start_exchange(k.frame, kPortOptionPipe);
    Bytes got(2048);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(server, got.data(), DWORD(got.size()), &n, nullptr));
    got.resize(n);
    EXPECT_EQ(got, on_the_wire(k.frame));
    for (const Bytes& r : k.replies) ASSERT_TRUE(WriteFile(server, r.data(), DWORD(r.size()), &n, nullptr));
    expect_exchange(k, f);
  }
  IntrfPipeExit();
  CloseHandle(server);
}

TEST(SoftTransportBytes, ClientSideOverTheBlockAgainstARawSoftController) {
  as_SetPushWheel(nullptr, "0");
  as_SetProtocol(nullptr, "PCCC");
  RawBlock raw;
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(u16_at(raw.view, kOffMark), 0);
  ASSERT_EQ(IntrfSimInit(), kSoftAlreadyExists) << "a block in place is a soft controller, mark or none";
  for (const ClientCase& k : kClientCases) {
    SCOPED_TRACE(k.what);
    auto f = start_exchange(k.frame, kPortOptionShared);
    ASSERT_EQ(WaitForSingleObject(raw.tx, kWaitMs), WAIT_OBJECT_0);
    ResetEvent(raw.tx);
    const uint16_t n = u16_at(raw.view, kOffTxLength);
    EXPECT_EQ(Bytes(raw.view + kOffTxBuffer, raw.view + kOffTxBuffer + n), on_the_wire(k.frame));
    for (const Bytes& r : k.replies) {
      // One reply at a time: the client takes a reply length back to 0.
      ASSERT_TRUE(zqtest::eventually([&] { return u16_at(raw.view, kOffRxLength) == 0; }));
      std::memcpy(raw.view + kOffRxBuffer, r.data(), r.size());
      put_u16(raw.view, kOffRxLength, uint16_t(r.size()));
      SetEvent(raw.rx);
    }
    expect_exchange(k, f);
    // After the exchange the client leaves both lengths and buffers clear.
    EXPECT_EQ(u16_at(raw.view, kOffRxLength), 0);
    EXPECT_EQ(u16_at(raw.view, kOffTxLength), 0);
    EXPECT_EQ(Bytes(raw.view + kOffRxBuffer, raw.view + kBlockSize), Bytes(kBlockSize - kOffRxBuffer, 0));
  }
  IntrfSimExit();
  EXPECT_EQ(u16_at(raw.view, kOffMark), 0) << "a client never marks a block it found";
}

// A client that finds no soft controller creates the block itself and marks
// it as its probe, so that another client does not take it for a soft
// controller; its exit takes the mark back.
TEST(SoftTransportBytes, ClientThatCreatesTheBlockMarksItsProbe) {
  as_SetPushWheel(nullptr, "0");
  ASSERT_EQ(IntrfSimInit(), 0u);
  {
    RawBlock raw;
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(u16_at(raw.view, kOffMark), 0x5043);
    EXPECT_EQ(u16_at(raw.view, kOffRxLength), 0);
    EXPECT_EQ(u16_at(raw.view, kOffTxLength), 0);
    IntrfSimExit();
    EXPECT_EQ(u16_at(raw.view, kOffMark), 0);
  }
}

}  // namespace
