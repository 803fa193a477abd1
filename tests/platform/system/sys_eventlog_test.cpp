#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/sync/handles.h"
#include "platform/system/eventlog.h"
#include "platform/system/lasterror.h"
#include "platform/system/sysinfo.h"
#include "tests/testlib/zqtest.h"

namespace {

// What `fn` writes to stderr (fd 2).
std::string stderr_of(const std::function<void()>& fn) {
  std::string path = zqtest::temp_dir() + "/captured.txt";
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  std::string text;
  char buf[512];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

TEST(EventLog, ReportsGoToStderrInTheForegroundOnly) {
  HANDLE src = RegisterEventSourceA(nullptr, "ZoltraTest");
  ASSERT_NE(src, nullptr);
  LPCSTR strings[] = {"Ring file", "C:\\data\\r1.dat\nis damaged"};
  setenv("ZQ_FOREGROUND", "1", 1);
  std::string fg = stderr_of([&] {
    EXPECT_TRUE(ReportEventA(src, EVENTLOG_ERROR_TYPE, 0, 0xC0000101u, nullptr, 2, 0, strings, nullptr));
    LPCWSTR w[] = {u"started"};
    EXPECT_TRUE(ReportEventW(src, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 1, 0, w, nullptr));
  });
  EXPECT_EQ(fg,
            "ZoltraTest: error 257: Ring file C:\\data\\r1.dat is damaged\n"
            "ZoltraTest: information 7: started\n");
  unsetenv("ZQ_FOREGROUND");
  EXPECT_EQ(stderr_of([&] { ReportEventA(src, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr); }), "");
  EXPECT_TRUE(DeregisterEventSource(src));
  EXPECT_FALSE(ReportEventA(src, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegisterEventSourceA("\\\\otherhost", "x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
  HANDLE local = RegisterEventSourceW(u".", u"Zoltra");
  EXPECT_NE(local, nullptr);
  DeregisterEventSource(local);
}

TEST(EventLog, MessageBoxAndDebugOutputGoToStderr) {
  int result = 0;
  EXPECT_EQ(stderr_of([&] { result = MessageBoxW(nullptr, u"Disk full", u"Zoltra", MB_OK | MB_ICONERROR); }),
            "Zoltra: Disk full\n");
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(stderr_of([&] { MessageBoxA(nullptr, "text", nullptr, MB_OK); }), "Error: text\n");
  unsetenv("ZQ_DEBUG_OUTPUT");
  EXPECT_EQ(stderr_of([] { OutputDebugStringA("hidden\n"); }), "");
  setenv("ZQ_DEBUG_OUTPUT", "1", 1);
  EXPECT_EQ(stderr_of([] {
              OutputDebugStringA("shown\n");
              OutputDebugStringW(u"wide\n");
            }),
            "shown\nwide\n");
  unsetenv("ZQ_DEBUG_OUTPUT");
}

TEST(SysInfo, DebuggerFromTheEnvironment) {
  unsetenv("ZQ_DEBUGGER");
  BOOL traced = IsDebuggerPresent();  // false unless the tests run under a debugger
  setenv("ZQ_DEBUGGER", "1", 1);
  EXPECT_TRUE(IsDebuggerPresent());
  setenv("ZQ_DEBUGGER", "0", 1);
  EXPECT_EQ(IsDebuggerPresent(), traced);
  unsetenv("ZQ_DEBUGGER");
}

TEST(SysInfo, ComputerAndUserNames) {
  char host[64];
  gethostname(host, sizeof(host));
  std::string expected = host;
  expected = expected.substr(0, expected.find('.')).substr(0, MAX_COMPUTERNAME_LENGTH);
  for (char& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  char name[32];
  DWORD size = sizeof(name);
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(std::string(name), expected);
  EXPECT_EQ(size, expected.size());
  DWORD small = static_cast<DWORD>(expected.size());  // no room for the terminator
  EXPECT_FALSE(GetComputerNameA(name, &small));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(small, expected.size() + 1);
  char16_t wname[32];
  size = 32;
  ASSERT_TRUE(GetComputerNameW(wname, &size));
  EXPECT_EQ(size, expected.size());
  EXPECT_TRUE(zq::is_local_host_name("."));
  EXPECT_TRUE(zq::is_local_host_name(host));
  EXPECT_FALSE(zq::is_local_host_name("otherhost"));

  DWORD need = 0;
  EXPECT_FALSE(GetUserNameA(nullptr, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::string user(need, '\0');
  DWORD got = need;
  ASSERT_TRUE(GetUserNameA(user.data(), &got));
  EXPECT_EQ(got, need);
  EXPECT_EQ(std::strlen(user.c_str()) + 1, need);

  OSVERSIONINFOEXW vi{};
  vi.dwOSVersionInfoSize = sizeof(vi);
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&vi)));
  EXPECT_EQ(vi.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(vi.wServicePackMajor, 1);
  OSVERSIONINFOA bad{};
  bad.dwOSVersionInfoSize = 3;
  EXPECT_FALSE(GetVersionExA(&bad));
}

}  // namespace
