// Test support shared by every test program and benchmark.
//
// Before main runs, each test process creates a fresh temporary folder and
// points the system's environment variables at it:
//   ZQ_REGISTRY      <tmp>/registry.db
//   ZQ_DRIVES        <tmp>/drives          (C:\ is <tmp>/drives/c)
//   XDG_CONFIG_HOME  <tmp>/config
//   XDG_DATA_HOME    <tmp>/data
//   XDG_RUNTIME_DIR  <tmp>/run
//   ZQ_IPC_PREFIX    <tmp>/ipc/
//   TZ               UTC
// Child processes started by a test inherit them and so share the same store;
// only the process that created the folder removes it at exit.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace zqtest {

// The fresh folder of this test process (absolute Linux path, no trailing "/").
const std::string& temp_dir();
// Removes the shared memory and named events left under this test's prefix
// by processes that are gone (the environment does it at the end).
void remove_shared_names();

// The folder that holds the built programs, libraries and plug-in modules.
std::string bin_dir();

// The root of the source tree (reviewed files beside the tests).
std::string source_dir();

// Full path of a helper program built from tests/<folder>/<name>_helper.cpp
// (pass "<name>_helper").
std::string helper_path(const std::string& name);

// Runs a program with arguments, waits for it and returns its exit status
// (or -1 when it could not be started, 128 + signal when killed).
int run_program(const std::string& path, const std::initializer_list<std::string>& args);

// A program started with arguments whose standard output the test reads a
// line at a time. It is killed, if still running, when the object goes.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output without the line end; "" at its end.
  std::string line();
  // Sends a signal (SIGSTOP, SIGCONT ...) while it runs.
  void signal(int sig);
  // Waits for it to end: its exit status, 128 + signal when killed, -1 when
  // it never started or was waited for already.
  int finish();
  // Kills it and waits for it.
  void kill();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The auto-advancing test clock for a test whose requests travel over real
// sockets to a simulated peer in the process (a device, the communication
// server's stand-in). A timed wait moves the clock to its deadline only after
// the peer had kPeerGraceMs of real time to answer, so a busy machine never
// turns a slow answer into a time-out; a wait that nothing answers still ends
// at once on the test clock, after that grace.
inline constexpr uint32_t kPeerGraceMs = 5000;
void clock_auto_advance_with_peers();

// Polls a condition on the real clock while the threads under test run on
// their own; true once it holds, false when it still does not hold at a look
// taken after real_ms. poll is the pause between looks: a condition whose
// look is costly, or calls into the code under test, may ask for a longer one.
// Never a way to show that something does not happen: that wait is the whole
// bound; drive the test clock or wait for what happens instead.
template <class F>
bool eventually(F f, int real_ms = 10000, std::chrono::microseconds poll = std::chrono::microseconds(200)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
  for (;;) {
    const bool last = std::chrono::steady_clock::now() > until;
    if (f()) return true;
    if (last) return false;
    std::this_thread::sleep_for(poll);
  }
}

// ---------------------------------------------------------------------------
// Where a thread or a child process is, so that a test acts only once the
// code under test has reached a blocking point (a lock wait, a join, a sleep
// inside a call) instead of sleeping and hoping it got there.

// The kernel's id of the calling thread (hand it to asleep_in or thread_alive).
pid_t thread_id();

// What a thread of this process, or a process the test started (its main
// thread), is asleep in right now, read from /proc/<tid>/stat and syscall.
enum class Asleep {
  no,         // running, runnable, gone, or asleep outside a system call
  file_lock,  // waiting for a file lock: fcntl F_SETLKW / F_OFD_SETLKW, flock without LOCK_NB
  futex,      // a mutex, condition variable, semaphore or thread join
  sleep,      // nanosleep, clock_nanosleep
  other,      // any other system call (read, poll, accept, wait...)
};
Asleep asleep_in(pid_t tid);

// True while the thread of this process with that kernel id exists.
bool thread_alive(pid_t tid);

// Waits (at most real_ms of real time) for a child process to end, on its
// process descriptor, and reaps it. Its exit status (128 + signal when
// killed); -1 while it still runs after real_ms; -2 when pid is not a child
// of this process that is still to be reaped.
int wait_exit(pid_t pid, int real_ms);

}  // namespace zqtest
