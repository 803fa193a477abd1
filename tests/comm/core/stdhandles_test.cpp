// The console utilities of test programs over the standard handles: the
// kind of standard input, the display of the three handles and the
// redirection query, with the streams on a terminal and redirected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/core/aslog.h"
#include "tests/testlib/zqtest.h"

namespace {

// Puts another descriptor on a standard descriptor for the scope.
class OnFd {
 public:
  OnFd(int target, int replacement) : target_(target), saved_(::dup(target)) {
    std::fflush(stdout);
    ::dup2(replacement, target);
  }
  ~OnFd() {
    std::fflush(stdout);
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_;
  int saved_;
};

// A terminal: the controlling side and the side a program sees (raw, so
// that line ends pass unchanged).
struct Terminal {
  int master = -1;
  int slave = -1;
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    if (slave >= 0 && ::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  // What was written to the program's side so far.
  std::string drain() {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
    return out;
  }
};

// The text with each handle value (eight lowercase hex digits after
// "Handle is ") written as "########".
std::string masked(std::string text) {
  const std::string key = "Handle is ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t digits = at + key.size();
    for (size_t i = digits; i < digits + 8 && i < text.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'a' && text[i] <= 'f')) text[i] = '#';
    }
  }
  return text;
}

TEST(StdHandles, RedirectedStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  OnFd in(0, fds[0]);
  const char* kind = "unset";
  EXPECT_EQ(as_GetStdInputKind(&kind), 0u);
  EXPECT_STREQ(kind, "FILE");

  testing::internal::CaptureStdout();
  const uint16_t redirected = as_isConsoleOutputRedirected();
  as_ShowStdHandles();
  const std::string shown = testing::internal::GetCapturedStdout();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(redirected, 1);
  EXPECT_EQ(masked(shown),
            "\nInput  Handle is ########"
            "\nOutput Handle is ######## - LastError = 0x00000006 - Console Output is Redirected"
            "\nError  Handle is ########");
}

TEST(StdHandles, StreamsOnATerminal) {
  Terminal tty;
  ASSERT_GE(tty.slave, 0) << "no terminal to be had";
  std::string shown;
  const char* kind = "unset";
  uint16_t redirected = 2;
  {
    OnFd in(0, tty.slave);
    OnFd out(1, tty.slave);
    EXPECT_EQ(as_GetStdInputKind(&kind), 0u);
    redirected = as_isConsoleOutputRedirected();
    as_ShowStdHandles();
  }
  EXPECT_STREQ(kind, "CONSOLE");
  EXPECT_EQ(redirected, 0);
  const std::string expected =
      "\nInput  Handle is ########"
      "\nOutput Handle is ######## - Cursor is at X=0  Y=0"
      "\nError  Handle is ########";
  // The terminal hands the text over on its own schedule.
  EXPECT_TRUE(zqtest::eventually([&] {
    shown += tty.drain();
    return masked(shown) == expected;
  })) << shown;
}

}  // namespace
