// The test environment: each test process has its own folder and time zone;
// the tools that tell where a thread or a child process is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files/mapping.h"
#include "platform/ipc/ipc.h"
#include "platform/sync/sync.h"
#include "tests/testlib/zqtest.h"

namespace {

TEST(TestEnvironment, EachProcessHasItsOwnFolder) {
  const char* reg = std::getenv("ZQ_REGISTRY");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(std::string(reg), zqtest::temp_dir() + "/registry.db");
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
}

// A child of the test killed while it holds a named mapping and a named event
// leaves their names; the environment removes what was made under its prefix.
TEST(TestEnvironment, NamesLeftByAKilledChildAreRemoved) {
  char hash[24];
  std::snprintf(hash, sizeof hash, "%016llx-",
                static_cast<unsigned long long>(zq::fnv1a64(zqtest::temp_dir() + "/ipc/")));
  const auto names_left = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
      const std::string name = e.path().filename().string();
      for (const std::string head : {"zq-", "zqev-"}) n += name.rfind(head + hash, 0) == 0;
    }
    return n;
  };
  const int before = names_left();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"KilledChild");
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"KilledChildEvent");
    if (m == nullptr || e == nullptr) ::_exit(1);
    ::raise(SIGKILL);
  }
  ASSERT_EQ(zqtest::wait_exit(child, 10000), 128 + SIGKILL);
  EXPECT_EQ(names_left(), before + 2);
  zqtest::remove_shared_names();
  EXPECT_EQ(names_left(), before);
}

// A thread that runs `block` once the test lets it; its kernel id.
class Blocker {
 public:
  template <class F>
  explicit Blocker(F block)
      : thread_([this, block] {
          tid_ = zqtest::thread_id();
          block();
        }) {}
  ~Blocker() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  pid_t tid() {
    EXPECT_TRUE(zqtest::eventually([&] { return tid_ != 0; }));
    return tid_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

TEST(TestEnvironment, AsleepInTellsWhereAThreadWaits) {
  using zqtest::Asleep;
  EXPECT_EQ(zqtest::asleep_in(zqtest::thread_id()), Asleep::no);  // this thread runs

  {  // A running thread is asleep in nothing, however long one looks.
    std::atomic<bool> stop{false};
    Blocker spinner([&] {
      while (!stop) {
      }
    });
    const pid_t tid = spinner.tid();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(zqtest::asleep_in(tid), Asleep::no);
    stop = true;
  }
  {  // A condition variable.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    Blocker waiter([&] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return go; });
    });
    const pid_t tid = waiter.tid();
    EXPECT_TRUE(zqtest::eventually([&] { return zqtest::asleep_in(tid) == Asleep::futex; }));
    {
      std::lock_guard<std::mutex> lock(m);
      go = true;
    }
    cv.notify_all();
  }
  {  // A file lock that another descriptor holds; then a read of a pipe.
    const std::string path = zqtest::temp_dir() + "/asleep.lock";
    const int holder = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_GE(other, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The thread's own copy: the test changes `fl` while the thread waits.
    Blocker locker([&, want = fl] {
      struct flock mine = want;
      EXPECT_EQ(::fcntl(other, F_OFD_SETLKW, &mine), 0);
      char c = 0;
      EXPECT_EQ(::read(p[0], &c, 1), 1);
    });
    const pid_t tid = locker.tid();
    EXPECT_TRUE(zqtest::eventually([&] { return zqtest::asleep_in(tid) == Asleep::file_lock; }));
    fl.l_type = F_UNLCK;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
    EXPECT_TRUE(zqtest::eventually([&] { return zqtest::asleep_in(tid) == Asleep::other; }));
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    locker.join();  // done with the descriptors before they close
    for (int fd : {holder, other, p[0], p[1]}) ::close(fd);
  }
}

TEST(TestEnvironment, AsleepInSeesABlockedChildAndThreadAliveAThreadsEnd) {
  // The child waits for a file lock that this process holds until it has
  // seen the child blocked in it.
  const std::string path = zqtest::temp_dir() + "/child.lock";
  const int holder = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock want = fl;
    ::_exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLKW, &want) == 0 ? 0 : 1);
  }
  EXPECT_TRUE(zqtest::eventually([&] { return zqtest::asleep_in(child) == zqtest::Asleep::file_lock; }));
  ::kill(child, SIGKILL);
  ::close(holder);
  EXPECT_EQ(zqtest::wait_exit(child, 10000), 128 + SIGKILL);
  EXPECT_EQ(zqtest::asleep_in(child), zqtest::Asleep::no);  // reaped: gone

  std::atomic<pid_t> tid{0};
  std::thread([&] { tid = zqtest::thread_id(); }).join();
  EXPECT_TRUE(zqtest::eventually([&] { return !zqtest::thread_alive(tid); }));
  EXPECT_TRUE(zqtest::thread_alive(zqtest::thread_id()));
}

TEST(TestEnvironment, WaitExitGivesTheStatusOnceTheChildEnds) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // ends with code 3 once the pipe closes
    ::close(p[1]);
    char c;
    while (::read(p[0], &c, 1) > 0) {
    }
    ::_exit(3);
  }
  ::close(p[0]);
  EXPECT_EQ(zqtest::wait_exit(child, 0), -1);  // held by the open pipe: it cannot have ended
  ::close(p[1]);
  EXPECT_EQ(zqtest::wait_exit(child, 10000), 3);
  EXPECT_EQ(zqtest::wait_exit(child, 0), -2);        // reaped already
  EXPECT_EQ(zqtest::wait_exit(::getppid(), 0), -2);  // not a child
  EXPECT_EQ(zqtest::wait_exit(0, 0), -2);
}

// A wait for a condition takes one last look once its bound has passed: a
// condition that comes true while the bound runs out still counts; one that
// never does ends the wait after its bound.
TEST(TestEnvironment, EventuallyLooksOnceMoreAfterItsBound) {
  int looks = 0;
  EXPECT_TRUE(zqtest::eventually(
      [&] {
        if (++looks > 1) return true;
        // The first look lasts past the bound (a busy look, not a sleep).
        const auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() <= past) {
        }
        return false;
      },
      1));
  EXPECT_EQ(looks, 2);

  looks = 0;
  EXPECT_FALSE(zqtest::eventually(
      [&] {
        ++looks;
        return false;
      },
      0, std::chrono::milliseconds(1)));
  EXPECT_GE(looks, 1);
}

}  // namespace
