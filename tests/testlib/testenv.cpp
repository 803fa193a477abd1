#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testlib/zqtest.h"

namespace fs = std::filesystem;

namespace {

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
    setenv("TZ", "UTC", 1);
    unsetenv("ZQ_LCID");
    unsetenv("ZQ_FAKE_FREE_MB");
    unsetenv("ZQ_DEBUGGER");
    for (const char* sub : {"/drives/c", "/config", "/data", "/run", "/ipc"}) {
      fs::create_directories(dir + sub);
    }
    ::chmod((dir + "/run").c_str(), 0700);
  }

  ~TestEnvironment() {
    if (owner == getpid() && !std::getenv("ZQ_TEST_KEEP")) {
      std::error_code ec;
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

std::string bin_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().string();
}

std::string helper_path(const std::string& name) { return bin_dir() + "/zqh_" + name; }

int run_program(const std::string& path, const std::initializer_list<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace zqtest
