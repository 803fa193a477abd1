// Pipes between two processes: a helper program is the other side.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "platform/ipc/pipes.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"
#include "tests/testlib/zqtest.h"

// Passed to posix_spawn so the helper inherits this process's environment.
extern char** environ;

namespace {

constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

// Starts the peer helper with a mode and a pipe name without waiting for it; the pid is for
// wait_exit, and it is -1 if posix_spawn failed.
pid_t spawn_helper(const std::string& mode, const std::string& name) {
  std::string path = zqtest::helper_path("pipes_peer_helper");
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(mode.c_str()), const_cast<char*>(name.c_str()),
                  nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The child's exit status (waits at most a minute; -1 while it still runs).
int wait_exit(pid_t pid) { return zqtest::wait_exit(pid, 60000); }

// Waits (bounded) until the named pipe exists and has a free instance.
bool wait_until_served(const std::string& name) {
  // The helper may not have created the pipe yet, and WaitNamedPipeA then fails at once, so it is
  // polled with 10 ms waits for up to a minute.
  return zqtest::eventually([&] { return WaitNamedPipeA(name.c_str(), 10) != FALSE; }, 60000);
}

// The result is trimmed to the count read even on failure, so a partial read ending in
// ERROR_MORE_DATA still returns its bytes; err is 0 on success.
std::string read_message(HANDLE h, DWORD size, BOOL* ok, DWORD* err) {
  std::string buf(size, '\0');
  DWORD n = 0;
  *ok = zq::pipe_read(h, buf.data(), size, &n);
  *err = *ok ? 0 : GetLastError();
  buf.resize(n);
  return buf;
}

TEST(PipesProcess, ExchangeLongMessageInPartsAndPeerSeesBrokenPipe) {
  const std::string name = "\\\\.\\pipe\\Zq.Exchange";
  pid_t pid = spawn_helper("echo", name);
  ASSERT_TRUE(wait_until_served(name));
  HANDLE h = zq::pipe_client_open(zq::to_utf16(name.c_str()), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD mode = PIPE_READMODE_MESSAGE;
  // The client starts in byte read mode; message mode makes a read stop at the message's end and
  // report ERROR_MORE_DATA when the message is longer.
  ASSERT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));

  DWORD w = 0;
  ASSERT_TRUE(zq::pipe_write(h, "hello", 5, &w));
  EXPECT_EQ(w, 5u);
  BOOL ok;
  DWORD err;
  EXPECT_EQ(read_message(h, 100, &ok, &err), "echo:hello");
  EXPECT_TRUE(ok);

  // A 3000-byte message comes back as 3005 bytes: read in parts of 1000.
  std::string big(3000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(zq::pipe_write(h, big.data(), static_cast<DWORD>(big.size()), &w));
  std::string got;
  // 3005 bytes in parts of 1000: each of the first three reads fills the buffer and fails with
  // ERROR_MORE_DATA, leaving 5 bytes, which the peek confirms.
  for (int part = 0; part < 3; ++part) {
    got += read_message(h, 1000, &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_MORE_DATA));
  }
  DWORD avail = 0, left = 0, peeked = 0;
  ASSERT_TRUE(PeekNamedPipe(h, nullptr, 0, &peeked, &avail, &left));
  EXPECT_EQ(avail, 5u);
  got += read_message(h, 1000, &ok, &err);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "echo:" + big);

  // An empty message is a message, not the end of the stream.
  ASSERT_TRUE(zq::pipe_write(h, "", 0, &w));
  EXPECT_EQ(read_message(h, 100, &ok, &err), "echo:");

  // The round trip in one call.
  char reply[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(TransactNamedPipe(h, const_cast<char*>("ping"), 4, reply, sizeof(reply), &n, nullptr));
  EXPECT_EQ(std::string(reply, n), "echo:ping");
  // With a 3-byte reply buffer the transaction fails with ERROR_MORE_DATA after "ech", and
  // "o:ping" is then read as the rest of the same message.
  EXPECT_FALSE(TransactNamedPipe(h, const_cast<char*>("ping"), 4, reply, 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(std::string(reply, n), "ech");
  EXPECT_EQ(read_message(h, 100, &ok, &err), "o:ping");

  // Closing our end: the helper's next read gives 109 and it exits 0.
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(PipesProcess, ServerReadsThenGetsBrokenPipeWhenClientCloses) {
  const std::string name = "\\\\.\\pipe\\zq-closing";
  HANDLE s = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, kMessageMode, 1, 512, 512, 0, nullptr);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  pid_t pid = spawn_helper("send_close", name);
  BOOL connected = ConnectNamedPipe(s, nullptr);
  // The helper may connect before ConnectNamedPipe is called; the call then fails with
  // ERROR_PIPE_CONNECTED, which also means connected.
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
  BOOL ok;
  DWORD err;
  EXPECT_EQ(read_message(s, 64, &ok, &err), "bye");
  // Waiting for the helper's exit makes sure its close has happened, so the next read must see
  // ERROR_BROKEN_PIPE.
  EXPECT_EQ(wait_exit(pid), 0);
  read_message(s, 64, &ok, &err);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  DWORD w = 0;
  EXPECT_FALSE(zq::pipe_write(s, "x", 1, &w));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(s);
}

TEST(PipesProcess, SecondCreatorInAnotherProcessIsBusyUntilTheFirstCloses) {
  const std::string name = "\\\\.\\pipe\\zq-owned";
  HANDLE s =
      CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, kMessageMode, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  // The helper's create mode exits with the low byte of the error code: busy while this process
  // holds the name, and 0 once it is closed.
  EXPECT_EQ(zqtest::run_program(zqtest::helper_path("pipes_peer_helper"), {"create", name}), ERROR_PIPE_BUSY);
  CloseHandle(s);
  EXPECT_EQ(zqtest::run_program(zqtest::helper_path("pipes_peer_helper"), {"create", name}), 0);
}

TEST(PipesProcess, SocketOfAKilledCreatorIsReplaced) {
  const std::string name = "\\\\.\\pipe\\zq-stale";
  pid_t pid = spawn_helper("hold", name);
  ASSERT_TRUE(wait_until_served(name));
  kill(pid, SIGKILL);
  // A child killed by a signal is reported as 128 plus the signal number.
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  std::string path = zq::pipe_socket_path(zq::to_utf16(name.c_str()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << "the dead process's socket file stays behind";

  // Nobody serves it: a client finds no pipe, a creator takes the name over.
  EXPECT_EQ(zq::pipe_client_open(zq::to_utf16(name.c_str()), GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Creation succeeds even though the dead creator's socket file is still there, and a client can
  // then connect.
  HANDLE s = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, kMessageMode, 1, 0, 0, 0, nullptr);
  ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE c = zq::pipe_client_open(zq::to_utf16(name.c_str()), GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(c);
  CloseHandle(s);
}

}  // namespace
