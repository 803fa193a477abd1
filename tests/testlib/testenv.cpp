#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/sync/clock.h"
#include "tests/testlib/zqtest.h"

namespace fs = std::filesystem;

namespace {

// Shared memory and named events made under the test's prefix: a process
// killed while it held one (a test's child stopped hard) leaves the name.
void remove_shared_names_of(const std::string& dir) {
  char head[2][48];
  const auto prefix_hash = static_cast<unsigned long long>(zq::fnv1a64(dir + "/ipc/"));
  std::snprintf(head[0], sizeof head[0], "zq-%016llx-", prefix_hash);
  std::snprintf(head[1], sizeof head[1], "zqev-%016llx-", prefix_hash);
  std::error_code ec;
  for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const char* h : head) {
      if (name.rfind(h, 0) == 0) ::shm_unlink(("/" + name).c_str());
    }
  }
}

struct TestEnvironment {
  std::string dir;
  pid_t owner = 0;

  TestEnvironment() {
    const char* inherited = std::getenv("ZQ_TEST_DIR");
    if (inherited && *inherited) {  // a child of a test: share its folder
      dir = inherited;
      return;
    }
    std::string base = fs::temp_directory_path().string() + "/zqtest.XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = buf.data();
    owner = getpid();
    setenv("ZQ_TEST_DIR", dir.c_str(), 1);
    setenv("ZQ_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("ZQ_DRIVES", (dir + "/drives").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("ZQ_IPC_PREFIX", (dir + "/ipc/").c_str(), 1);
    // Temporary files of the test, of gtest and of the system under test stay
    // in the test's own folder, never in the system temp folder.
    setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    setenv("TEST_TMPDIR", (dir + "/tmp").c_str(), 1);
    setenv("TZ", "UTC", 1);
    unsetenv("ZQ_LCID");
    unsetenv("ZQ_FAKE_FREE_MB");
    unsetenv("ZQ_DEBUGGER");
    for (const char* sub : {"/drives/c", "/config", "/data", "/run", "/ipc", "/tmp"}) {
      fs::create_directories(dir + sub);
    }
    ::chmod((dir + "/run").c_str(), 0700);
  }

  ~TestEnvironment() {
    if (owner == getpid() && !std::getenv("ZQ_TEST_KEEP")) {
      std::error_code ec;
      remove_shared_names_of(dir);
      fs::remove_all(dir, ec);
    }
  }
};

TestEnvironment& environment() {
  static TestEnvironment env;
  return env;
}

// Set the environment up before main (and before any test's static objects
// that might read it lazily later).
[[maybe_unused]] const bool g_ready = (environment(), true);

}  // namespace

namespace zqtest {

const std::string& temp_dir() { return environment().dir; }

void remove_shared_names() { remove_shared_names_of(temp_dir()); }

void clock_auto_advance_with_peers() {
  zq::clock_set_auto_grace_ms(kPeerGraceMs);
  zq::clock_set_auto_advance();
}

std::string source_dir() { return ZQ_SOURCE_DIR; }

std::string bin_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().string();
}

std::string helper_path(const std::string& name) { return bin_dir() + "/zqh_" + name; }

namespace {

// Starts `path` with `args`, its standard output on `out_fd` when that is not
// negative (both ends of the pipe closed in the child). The arguments are
// laid out before the fork: the child of a process with threads may only
// make calls that take no lock until it execs (another thread may have held
// the allocator's lock at the fork, for ever in the child).
pid_t start(const std::string& path, const std::vector<std::string>& args, const int pipe_fds[2]) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (pipe_fds) {
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int run_program(const std::string& path, const std::initializer_list<std::string>& args) {
  return wait_for(start(path, std::vector<std::string>(args), nullptr));
}

Child::Child(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = start(path, args, fds);
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  out_ = fdopen(fds[0], "r");
}

Child::~Child() {
  kill();
  if (out_) fclose(out_);
}

std::string Child::line() {
  char buf[4096] = {};
  if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void Child::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::finish() {
  const int status = wait_for(pid_);
  pid_ = -1;
  return status;
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  finish();
}

pid_t thread_id() { return ::gettid(); }

Asleep asleep_in(pid_t tid) {
  if (tid <= 0) return Asleep::no;
  const std::string dir = "/proc/" + std::to_string(tid);
  // The state follows the command name, which may hold spaces and ')'.
  std::ifstream stat_file(dir + "/stat");
  std::string stat_text;
  std::getline(stat_file, stat_text);
  const size_t paren = stat_text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat_text.size() || stat_text[paren + 2] != 'S') return Asleep::no;
  // "<number> <arg1> ... <arg6> <sp> <pc>" while in a system call; "running"
  // or "-1 <sp> <pc>" otherwise.
  std::ifstream syscall_file(dir + "/syscall");
  long nr = -1;
  if (!(syscall_file >> nr) || nr < 0) return Asleep::no;
  unsigned long long arg[2] = {0, 0};
  syscall_file >> std::hex >> arg[0] >> arg[1];
  switch (nr) {
    case SYS_fcntl: return arg[1] == F_SETLKW || arg[1] == F_OFD_SETLKW ? Asleep::file_lock : Asleep::other;
    case SYS_flock: return (arg[1] & LOCK_NB) ? Asleep::other : Asleep::file_lock;
    case SYS_futex: return Asleep::futex;
    case SYS_nanosleep:
    case SYS_clock_nanosleep: return Asleep::sleep;
    default: return Asleep::other;
  }
}

bool thread_alive(pid_t tid) {
  std::error_code ec;
  return tid > 0 && fs::exists("/proc/self/task/" + std::to_string(tid), ec);
}

int wait_exit(pid_t pid, int real_ms) {
  if (pid <= 0) return -2;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  int status = 0;
  const pid_t got = ::waitpid(pid, &status, WNOHANG);
  if (got == 0) return -1;
  if (got != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zqtest
