#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/sync/handles.h"
#include "platform/system/console.h"
#include "platform/system/lasterror.h"
#include "tests/testlib/zqtest.h"

namespace {

// Puts `fd` in place of standard stream `target` for the life of the object.
struct Redirect {
  int target, saved;
  Redirect(int fd, int t) : target(t), saved(dup(t)) { dup2(fd, t); }
  ~Redirect() {
    dup2(saved, target);
    close(saved);
  }
};

TEST(Console, RedirectedHandlesReadAndWriteButAreNoConsole) {
  std::string out_path = zqtest::temp_dir() + "/stderr.txt", in_path = zqtest::temp_dir() + "/stdin.txt";
  {
    FILE* f = fopen(in_path.c_str(), "w");
    fputs("typed", f);
    fclose(f);
  }
  int out = open(out_path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  int in = open(in_path.c_str(), O_RDONLY);
  BOOL wrote, console_write, info;
  DWORD n = 0, console_err, info_err;
  char buf[16] = {};
  DWORD got = 0, got_eof = 99;
  {
    Redirect r1(out, 2), r0(in, 0);
    HANDLE e = GetStdHandle(STD_ERROR_HANDLE);
    wrote = zq::handle_get(e)->write("line\n", 5, &n);
    console_write = WriteConsoleA(e, "x", 1, nullptr, nullptr);
    console_err = GetLastError();
    CONSOLE_SCREEN_BUFFER_INFO csbi;
    info = GetConsoleScreenBufferInfo(e, &csbi);
    info_err = GetLastError();
    HANDLE i = GetStdHandle(STD_INPUT_HANDLE);
    zq::handle_get(i)->read(buf, sizeof(buf), &got);
    zq::handle_get(i)->read(buf + got, sizeof(buf) - got, &got_eof);
  }
  EXPECT_TRUE(wrote);
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(console_write);
  EXPECT_EQ(console_err, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(info);
  EXPECT_EQ(info_err, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(std::string(buf, got), "typed");
  EXPECT_EQ(got_eof, 0u);
  char file[16] = {};
  EXPECT_EQ(pread(out, file, sizeof(file), 0), 5);
  EXPECT_STREQ(file, "line\n");
  close(out);
  close(in);

  // The same handle each time; a closed one is made anew.
  HANDLE a = GetStdHandle(STD_OUTPUT_HANDLE);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), a);
  CloseHandle(a);
  HANDLE b = GetStdHandle(STD_OUTPUT_HANDLE);
  EXPECT_NE(b, nullptr);
  EXPECT_NE(zq::handle_get(b), nullptr);
  EXPECT_EQ(GetStdHandle(42), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetConsoleWindow(), nullptr);
}

TEST(Console, TerminalGivesSizeAndTakesWideText) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 40;
  ioctl(slave, TIOCSWINSZ, &ws);
  BOOL info, wrote;
  CONSOLE_SCREEN_BUFFER_INFO csbi{};
  DWORD written = 0;
  {
    Redirect r(slave, 2);
    HANDLE e = GetStdHandle(STD_ERROR_HANDLE);
    info = GetConsoleScreenBufferInfo(e, &csbi);
    wrote = WriteConsoleW(e, u"h\u00e9", 2, &written, nullptr);
  }
  EXPECT_TRUE(info);
  EXPECT_EQ(csbi.dwSize.X, 100);
  EXPECT_EQ(csbi.dwSize.Y, 40);
  EXPECT_EQ(csbi.srWindow.Right, 99);
  EXPECT_EQ(csbi.srWindow.Bottom, 39);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(written, 2u);
  char buf[8] = {};
  EXPECT_EQ(read(master, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "h\xc3\xa9");
  close(slave);
  close(master);
}

TEST(Console, AllocFreeAndTitleAreRecorded) {
  bool terminal = isatty(0) || isatty(1) || isatty(2);
  if (!terminal) {
    EXPECT_TRUE(AllocConsole());
    EXPECT_FALSE(AllocConsole());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_TRUE(FreeConsole());
  EXPECT_TRUE(SetConsoleTitleW(u"Trend \u00fcbersicht"));
  EXPECT_EQ(zq::console_title(), "Trend \u00fcbersicht");
}

}  // namespace
