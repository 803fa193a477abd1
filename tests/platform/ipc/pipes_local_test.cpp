// Pipes inside one process: names, instances, connection states.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "platform/ipc/pipes.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/system/sysinfo.h"
#include "platform/text/utf.h"
#include "tests/testlib/zqtest.h"

namespace {

// Message type with message read mode and blocking calls, so a message written is read back as one
// unit and the tests can compare whole strings.
constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;

// Creates one duplex message-mode server instance with 4096-byte buffers and a 20 ms default
// timeout; with the default max_instances of 1, a second creator or a second client of the same
// name gets ERROR_PIPE_BUSY.
HANDLE server(const char* name, DWORD max_instances = 1) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, kMessageMode, max_instances, 4096, 4096, 20, nullptr);
}

// Opens the client end through the library's own call after converting the narrow name to UTF-16;
// on failure it returns INVALID_HANDLE_VALUE and leaves the error in GetLastError, as the tests
// check.
HANDLE client(const char* name, DWORD access = kRW) { return zq::pipe_client_open(zq::to_utf16(name), access); }

TEST(PipesLocal, NamesMapIntoThePrefixWithoutCaseAndCannotLeaveIt) {
  std::string prefix = zqtest::temp_dir() + "/ipc/";
  // Case does not matter: "Trend.Server" here and "PIPE\\trend.server" below give the same socket
  // path, so both names reach one server.
  EXPECT_EQ(zq::pipe_socket_path(u"\\\\.\\pipe\\Trend.Server"), prefix + "pipe-trend.server");
  EXPECT_EQ(zq::pipe_socket_path(u"\\\\.\\PIPE\\trend.server"), prefix + "pipe-trend.server");
  // Slashes work as prefix separators, but a backslash inside the pipe's own name is escaped as
  // %5C, so "..\\" stays part of a single file name and cannot climb out of the prefix directory.
  EXPECT_EQ(zq::pipe_socket_path(u"//./pipe/a\\..\\b"), prefix + "pipe-a%5C..%5Cb");
  // "/" and "%" become %2F and %25; escaping "%" as well means a literal "%2F" in a name cannot
  // collide with an escaped slash.
  EXPECT_EQ(zq::pipe_socket_path(u"\\\\.\\pipe\\a/b%"), prefix + "pipe-a%2Fb%25");
  std::string host = zq::computer_name();
  // The local computer's name as the host maps the same way as ".".
  EXPECT_EQ(zq::pipe_socket_path(zq::utf8_to_utf16("\\\\" + host + "\\pipe\\x")), prefix + "pipe-x");
  // A very long name still fits a socket address and stays distinct.
  std::u16string long1 = u"\\\\.\\pipe\\" + std::u16string(300, u'a');
  std::u16string long2 = long1 + u"b";
  std::string p1 = zq::pipe_socket_path(long1), p2 = zq::pipe_socket_path(long2);
  // 108 is the size of sun_path in a Linux sockaddr_un, so a 300-character name must be shortened;
  // the next check shows the shortening still keeps a one-character difference.
  EXPECT_LT(p1.size(), 108u);
  EXPECT_NE(p1, p2);
  // A name with nothing after the pipe prefix maps to an empty path.
  EXPECT_EQ(zq::pipe_socket_path(u"\\\\.\\pipe\\"), "");
}

TEST(PipesLocal, ClientErrors) {
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"\\\\.\\pipe\\nobody", ERROR_FILE_NOT_FOUND},
      {"\\\\otherhost\\pipe\\nobody", ERROR_BAD_NETPATH},
      {"\\\\192.0.2.1\\pipe\\x", ERROR_BAD_NETPATH},
  };
  // Opening and WaitNamedPipeA must fail with the same error: a missing local name gives
  // ERROR_FILE_NOT_FOUND, and any other host gives ERROR_BAD_NETPATH.
  for (const Case& c : cases) {
    EXPECT_EQ(client(c.name), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_FALSE(WaitNamedPipeA(c.name, 10)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  // A server can only be created locally: another host in the name is an invalid name, not a
  // network error.
  EXPECT_EQ(server("\\\\otherhost\\pipe\\x"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST(PipesLocal, ConnectStatesBusyClientsAndReconnect) {
  const char* name = "\\\\.\\pipe\\states";
  HANDLE s = server(name);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  char buf[8];
  // Before a client connects, a read on the server end fails at once with ERROR_PIPE_LISTENING
  // rather than blocking.
  EXPECT_FALSE(zq::pipe_read(s, buf, sizeof(buf), &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));

  // A client may come before ConnectNamedPipe: the call then answers 535.
  HANDLE c1 = client(name);
  ASSERT_NE(c1, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(s, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

  // The only instance is taken: a second client is busy, waiting times out.
  EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_FALSE(WaitNamedPipeA(name, 5));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  // The first creation capped the name at one instance, so creating another is refused as busy.
  EXPECT_EQ(server(name), INVALID_HANDLE_VALUE);  // max instances 1
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

  // Disconnect: the old client sees a broken pipe; the instance takes no
  // client until ConnectNamedPipe, which then waits for the next one.
  ASSERT_TRUE(DisconnectNamedPipe(s));
  EXPECT_FALSE(zq::pipe_write(c1, "x", 1, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  // Right after DisconnectNamedPipe the instance is still unavailable: clients get ERROR_PIPE_BUSY
  // until ConnectNamedPipe is called again.
  EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  // ConnectNamedPipe blocks until a client comes, so it runs on another thread; the unbounded
  // WaitNamedPipeA returns once that call has made the instance available, and only then can the
  // client open.
  auto connected = std::async(std::launch::async, [&] { return ConnectNamedPipe(s, nullptr); });
  ASSERT_TRUE(WaitNamedPipeA(name, NMPWAIT_WAIT_FOREVER));
  HANDLE c2 = client(name);
  ASSERT_NE(c2, INVALID_HANDLE_VALUE);
  // get() waits for the async task; TRUE shows the connect ended because c2 arrived, not with an
  // error.
  EXPECT_TRUE(connected.get());
  ASSERT_TRUE(zq::pipe_write(c2, "hi", 2, &n));
  ASSERT_TRUE(zq::pipe_read(s, buf, sizeof(buf), &n));
  EXPECT_EQ(std::string(buf, n), "hi");

  DWORD flags = 0, out = 0, in = 0, max = 0;
  ASSERT_TRUE(GetNamedPipeInfo(s, &flags, &out, &in, &max));
  // The server end reports PIPE_SERVER_END along with the message type, and max is the 1 given at
  // creation.
  EXPECT_EQ(flags, PIPE_SERVER_END | PIPE_TYPE_MESSAGE);
  EXPECT_EQ(max, 1u);
  // c1 was disconnected earlier, but its handle is still open and must be closed as well.
  CloseHandle(c1);
  CloseHandle(c2);
  CloseHandle(s);
  // The last instance gone, the name is free and unserved.
  EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(PipesLocal, ClosingAWaitingInstanceEndsConnectNamedPipe) {
  HANDLE s = server("\\\\.\\pipe\\abandon");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  // The waiting thread's id, so the test can see where that thread sleeps.
  std::atomic<pid_t> waiter{0};
  auto connected = std::async(std::launch::async, [&] {
    waiter = zqtest::thread_id();
    BOOL ok = ConnectNamedPipe(s, nullptr);
    return ok ? 0u : GetLastError();
  });
  // ConnectNamedPipe waits for a client (nothing before it waits).
  EXPECT_TRUE(zqtest::eventually([&] { return zqtest::asleep_in(waiter) == zqtest::Asleep::futex; }));
  // Closing only after the thread sleeps on a futex means the close hits a ConnectNamedPipe that
  // is already waiting, not one about to start.
  CloseHandle(s);
  EXPECT_EQ(connected.get(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST(PipesLocal, SeveralInstancesServeSeveralClients) {
  const char* name = "\\\\.\\pipe\\many";
  HANDLE s1 = server(name, PIPE_UNLIMITED_INSTANCES);
  HANDLE s2 = server(name, PIPE_UNLIMITED_INSTANCES);
  ASSERT_NE(s1, INVALID_HANDLE_VALUE);
  ASSERT_NE(s2, INVALID_HANDLE_VALUE);
  // FILE_FLAG_FIRST_PIPE_INSTANCE requires that no instance of the name exists yet; with s1 and s2
  // open it fails with ERROR_ACCESS_DENIED.
  EXPECT_EQ(CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode,
                             PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE c1 = client(name), c2 = client(name);
  ASSERT_NE(c1, INVALID_HANDLE_VALUE);
  ASSERT_NE(c2, INVALID_HANDLE_VALUE);
  // Unlimited instances bound only creation: clients attach to existing free instances, and both
  // are taken by c1 and c2.
  EXPECT_EQ(client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  DWORD n = 0;
  char buf[8];
  ASSERT_TRUE(zq::pipe_write(c1, "one", 3, &n));
  ASSERT_TRUE(zq::pipe_write(c2, "two", 3, &n));
  // The reads show c1 was paired with s1 and c2 with s2.
  ASSERT_TRUE(zq::pipe_read(s1, buf, sizeof(buf), &n));
  EXPECT_EQ(std::string(buf, n), "one");
  ASSERT_TRUE(zq::pipe_read(s2, buf, sizeof(buf), &n));
  EXPECT_EQ(std::string(buf, n), "two");
  for (HANDLE h : {c1, c2, s1, s2}) CloseHandle(h);
}

TEST(PipesLocal, ByteReadModeAndAccessRights) {
  const char* name = "\\\\.\\pipe\\modes";
  HANDLE s = server(name);
  HANDLE c = client(name, GENERIC_READ);
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  char buf[8];
  // A client opened with GENERIC_READ only is refused a write.
  EXPECT_FALSE(zq::pipe_write(c, "x", 1, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The client reads in byte mode: parts come without 234, nothing is lost.
  ASSERT_TRUE(zq::pipe_write(s, "abcdefghij", 10, &n));
  ASSERT_TRUE(zq::pipe_read(c, buf, 4, &n));
  EXPECT_EQ(std::string(buf, n), "abcd");
  DWORD avail = 0, left = 0, peeked = 0;
  // Peeking copies "ef" without consuming it: avail counts the 6 bytes still unread, and left
  // counts the bytes of this message past the peek (6 - 2 = 4).
  ASSERT_TRUE(PeekNamedPipe(c, buf, 2, &peeked, &avail, &left));
  EXPECT_EQ(std::string(buf, peeked), "ef");
  EXPECT_EQ(avail, 6u);
  EXPECT_EQ(left, 4u);
  // The read still starts at "e", which shows the peek consumed nothing.
  ASSERT_TRUE(zq::pipe_read(c, buf, 8, &n));
  EXPECT_EQ(std::string(buf, n), "efghij");
  // Nothing waiting: peek answers at once.
  ASSERT_TRUE(PeekNamedPipe(c, buf, 8, &peeked, &avail, &left));
  EXPECT_EQ(avail, 0u);
  // A message pipe of byte type refuses message read mode.
  DWORD mode = PIPE_READMODE_MESSAGE;
  // The client of a message-type pipe may switch to message read mode.
  EXPECT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
  HANDLE b = CreateNamedPipeA("\\\\.\\pipe\\bytes", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  HANDLE bc = client("\\\\.\\pipe\\bytes");
  ASSERT_NE(bc, INVALID_HANDLE_VALUE);
  for (HANDLE h : {b, bc}) {
    // On a byte-type pipe, message read mode fails with ERROR_INVALID_PARAMETER at both ends.
    EXPECT_FALSE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  for (HANDLE h : {c, s, b, bc}) CloseHandle(h);
}

}  // namespace

namespace {

TEST(PipesLocal, FlushWaitsUntilThePeerHasRead) {
  const char* name = "\\\\.\\pipe\\flush";
  HANDLE s = server(name);
  HANDLE c = client(name);
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // Four unread bytes give the flush something to wait for.
  ASSERT_TRUE(zq::pipe_write(s, "data", 4, &n));
  std::atomic<bool> flushed{false};
  std::atomic<bool> reading{false};  // set just before the peer reads
  std::atomic<bool> read_begun_at_flush{false};
  std::atomic<pid_t> flusher_tid{0};
  std::thread flusher([&] {
    flusher_tid = zqtest::thread_id();
    EXPECT_TRUE(zq::handle_get(s)->flush());
    // Records whether the main thread had marked itself as reading when flush returned; a flush
    // that returned without waiting leaves this false.
    read_begun_at_flush = reading.load();
    flushed = true;
  });
  // The flush is under way and waits (nothing before it waits).
  EXPECT_TRUE(zqtest::eventually([&] { return flushed || zqtest::asleep_in(flusher_tid) != zqtest::Asleep::no; }));
  EXPECT_FALSE(flushed);
  char buf[8];
  // Set before the read, so a flush that ends because of this read always sees true.
  reading = true;
  ASSERT_TRUE(zq::pipe_read(c, buf, sizeof(buf), &n));
  flusher.join();
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(read_begun_at_flush) << "the flush returned before the peer read";
  // With the peer gone, a flush of unread data ends with 109.
  ASSERT_TRUE(zq::pipe_write(s, "more", 4, &n));
  CloseHandle(c);
  // With "more" unread and the client closed, flush fails with ERROR_BROKEN_PIPE instead of
  // waiting forever.
  EXPECT_FALSE(zq::handle_get(s)->flush());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(s);
}

}  // namespace

namespace {

TEST(PipesLocal, MessageLargerThanTheDefaultSocketBufferArrivesWhole) {
  const char* name = "\\\\.\\pipe\\large";
  HANDLE s = server(name);
  HANDLE c = client(name);
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  // A 300 KiB message filled with i * 7 cut to a char, a pattern that makes any lost or reordered
  // byte break the comparison.
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // One byte more than the message, so a successful read of exactly big.size() bytes shows that
  // the message ended there and was not cut short.
  std::string got(big.size() + 1, '\0');
  DWORD read = 0;
  BOOL read_ok = FALSE;
  // The reader starts first because a write larger than the socket buffer may block until the peer
  // reads.
  std::thread reader([&] { read_ok = zq::pipe_read(c, got.data(), static_cast<DWORD>(got.size()), &read); });
  DWORD n = 0;
  BOOL wrote = zq::pipe_write(s, big.data(), static_cast<DWORD>(big.size()), &n);
  EXPECT_TRUE(wrote) << GetLastError();
  // After a failed write the reader would block for good; closing the server end ends its read.
  if (!wrote) CloseHandle(s);  // ends the reader
  reader.join();
  EXPECT_TRUE(read_ok);
  got.resize(read);
  EXPECT_TRUE(got == big);
  CloseHandle(c);
  if (wrote) CloseHandle(s);
}

}  // namespace
