// The history server across processes: the host program serves the trend
// server, the history server lives in the host, the ring writer is this
// test process (working through the ring module as the control system does)
// and the client is a child program that follows the live ring with
// ReadDataSets(count -1). Record k of the ring has the time t0 + 10 k ms and
// the entries {k, k + 1}.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/ratetable.h"
#include "control/ringfiles.h"
#include "formats/tbt_format.h"
#include "history/hda_engine.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/files/paths.h"
#include "platform/ipc/ipc.h"
#include "support/zqerrors.h"
#include "tests/testlib/zqtest.h"

extern char** environ;

namespace {

namespace tbt = zq::tbt;
using zq::control::RingFileConfig;
using zq::control::RingFiles;
using zq::control::UpdateRateTable;

constexpr int32_t kRateUs = 10000;  // 10 ms
constexpr double kT0 = 1.7e12;

// ---------------------------------------------------------------------------
// Child processes.
pid_t Spawn(const std::vector<std::string>& args, int stdin_fd = -1, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// -1 while the process runs after `ms` of real time; its exit status once it ended.
int WaitExit(pid_t& pid, int ms) {
  if (pid <= 0) return -2;
  const int rc = zqtest::wait_exit(pid, ms);
  if (rc != -1) pid = 0;
  return rc;
}

bool Accepting(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// One ReadDataSets answer of the client.
struct Read {
  HRESULT hr = E_FAIL;
  int records = 0;
  int items = 0;
  int more = 0;
  struct Rec {
    int64_t time;
    int32_t v0, v1, missing;
  };
  std::vector<Rec> recs;
  bool parsed = false;
};

// ---------------------------------------------------------------------------
class HistoryRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = zqtest::bin_dir();
    // The host program, the history module and a small control system that
    // writes what is logged through it to a file the test reads (the error
    // log file itself is the control module's, tested with it).
    ASSERT_EQ(zqtest::run_program(bin + "/ZoltraService", {"-RegServer"}), 0);
    ASSERT_EQ(zqtest::run_program(bin + "/zq-regsvr",
                                  {bin + "/libZoltraHistory.so", bin + "/libzqp_history_logcs_plugin.so"}),
              0);
    // The rings and error log of a test before, in the same process.
    std::error_code ec;
    std::filesystem::remove_all(zq::map_path(u"C:\\ZqTrendData"), ec);
    std::filesystem::create_directories(zq::map_path(u"C:\\ZqTrendData"));

    // The ring of rate 10 ms with two items, as the control system makes it.
    for (int k = 0; k < 2; ++k) {
      int32_t index = -1;
      ASSERT_EQ(table_.check_out(kRateUs, &index), S_OK);
    }
    RingFileConfig config;
    config.name = u"Plant";
    config.keep_minutes = 1;
    ASSERT_EQ(files_.configure(config), S_OK);
    ASSERT_EQ(files_.create_all(), S_OK);
    uint8_t* view = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(files_.view_of(kRateUs, &view, &size), S_OK);
    ASSERT_EQ(tbt::Ring::attach(view, size, &ring_), tbt::Fault::none);
    ASSERT_EQ(ring_.used_slots(), 2);
    ring_.set_name_slot(0, u"Flow");
    ring_.set_name_slot(1, u"Level");
    capacity_ = ring_.records();
    ASSERT_GE(capacity_, 1000);

    // The host, as COM starts a local server.
    host_ = Spawn({bin + "/ZoltraService", "-Embedding"});
    ASSERT_GT(host_, 0);
    char text[CHARS_IN_GUID];
    zq::guid_to_text(CLSID_ZqDuvorAravor, text);
    const std::string socket = zq::ipc_prefix() + "com-" + text + ".sock";
    int ended = -1;
    ASSERT_TRUE(zqtest::eventually(
        [&] {
          if (Accepting(socket)) return true;
          ended = WaitExit(host_, 0);
          return ended != -1;
        },
        30000))
        << "the host never served the trend server";
    ASSERT_EQ(ended, -1) << "the host ended early";

    // The client, which opens the ring while it is empty.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    client_ = Spawn({zqtest::helper_path("history_client_helper")}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_client_ = in[1];
    from_client_ = out[0];
    ASSERT_GT(client_, 0);
    ASSERT_EQ(Line(), "ready");
  }

  void TearDown() override {
    if (to_client_ >= 0) ::close(to_client_);
    if (from_client_ >= 0) ::close(from_client_);
    if (client_ > 0) {
      ::kill(client_, SIGKILL);
      WaitExit(client_, 10000);
    }
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      WaitExit(host_, 10000);
    }
    files_.close_all();
  }

  // One line of the client (empty after 60 s of real time or at its end).
  std::string Line() {
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_client_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return {};
      char buf[65536];
      const ssize_t n = ::read(from_client_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, size_t(n));
    }
  }

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(to_client_, line.data(), line.size()), ssize_t(line.size()));
  }

  Read ReadSets() {
    Read r;
    Send("read");
    std::istringstream in(Line());
    std::string hr;
    if (!(in >> hr >> r.records >> r.items >> r.more)) return r;
    r.hr = HRESULT(std::stoul(hr, nullptr, 16));
    std::string token;
    while (in >> token) {
      Read::Rec rec{};
      if (std::sscanf(token.c_str(), "%" SCNd64 ":%d:%d:%d", &rec.time, &rec.v0, &rec.v1, &rec.missing) != 4) return r;
      r.recs.push_back(rec);
    }
    r.parsed = int(r.recs.size()) == r.records;
    return r;
  }

  // Writes record k (seq) through the ring module, under the spin word.
  void Write(int64_t k) {
    tbt::SpinGuard guard(ring_);
    const int32_t idx = ring_.next_write_index();
    const double t = kT0 + 10.0 * double(k);
    ring_.begin_record(idx, t);
    ring_.store_entry(idx, 0, tbt::Entry::of_int(1, tbt::kStatusGood, int32_t(k)));
    ring_.store_entry(idx, 1, tbt::Entry::of_int(1, tbt::kStatusGood, int32_t(k + 1)));
    if (ring_.filled() == 0) ring_.set_first_time_ms(t);
    ring_.commit_records(1);
  }

  // Checks that the records of a read are seq, seq + 1, ... and moves seq on.
  static void ExpectInOrder(const Read& r, int64_t* seq) {
    for (const Read::Rec& rec : r.recs) {
      ASSERT_EQ(rec.time, int64_t(kT0) + 10 * *seq) << "record " << *seq;
      ASSERT_EQ(rec.v0, int32_t(*seq));
      ASSERT_EQ(rec.v1, int32_t(*seq + 1));
      ASSERT_EQ(rec.missing, 0);
      ++*seq;
    }
  }

  std::vector<std::string> ErrorLog() {
    std::ifstream in(zq::map_path(u"C:\\ZqTrendData\\errorlog.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void Quit() {
    Send("quit");
    EXPECT_EQ(WaitExit(client_, 30000), 0);
    ::kill(host_, SIGTERM);
    EXPECT_EQ(WaitExit(host_, 30000), 0);
  }

  UpdateRateTable table_;
  RingFiles files_{table_};
  tbt::Ring ring_;
  int32_t capacity_ = 0;
  pid_t host_ = 0;
  pid_t client_ = 0;
  int to_client_ = -1;
  int from_client_ = -1;
  std::string pending_;
};

// The writer runs on its own thread, never more than half a ring ahead of
// what the client has read, while the client reads as fast as it can: every
// record comes back once and in order, over more than two wrap-arounds.
TEST_F(HistoryRemote, ClientFollowsTheRingAcrossWrapAroundWhileItIsWritten) {
  const int64_t total = int64_t(capacity_) * 5 / 2 + 37;
  std::atomic<int64_t> confirmed{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t k = 0; k < total && !stop;) {
      if (k - confirmed.load() >= capacity_ / 2) {
        std::this_thread::yield();
        continue;
      }
      Write(k++);
    }
  });

  Read empty = ReadSets();  // possibly before the first record
  EXPECT_EQ(empty.hr, S_OK);
  int64_t seq = 0;
  ExpectInOrder(empty, &seq);
  int reads = 0;
  while (seq < total && !HasFatalFailure()) {
    Read r = ReadSets();
    ++reads;
    ASSERT_EQ(r.hr, S_OK) << "after record " << seq;
    ASSERT_TRUE(r.parsed);
    ASSERT_EQ(r.items, 2);
    ExpectInOrder(r, &seq);
    confirmed = seq;
    ASSERT_LT(reads, 1000000) << "the client stopped getting records";
  }
  stop = true;
  writer.join();
  EXPECT_EQ(seq, total);
  EXPECT_GT(ring_.oldest(), 0) << "the ring never wrapped";

  // Nothing new: an empty answer, not a repeat.
  Read none = ReadSets();
  EXPECT_EQ(none.hr, S_OK);
  EXPECT_EQ(none.records, 0);
  EXPECT_TRUE(ErrorLog().empty());
  Quit();
}

// A client that pauses while more than the ring holds is written gets the
// overrun code once (one error-log record through the control system), then
// resumes at the first record outside the writer's reach and follows on.
TEST_F(HistoryRemote, PausedClientGetsOverrunOnceWithOneErrorLogRecordThenResumes) {
  int64_t k = 0;
  for (; k < 100; ++k) Write(k);
  int64_t seq = 0;
  Read first = ReadSets();
  ASSERT_EQ(first.hr, S_OK);
  ASSERT_EQ(first.records, 100);
  ExpectInOrder(first, &seq);

  // The client pauses: more than a whole ring is written.
  for (const int64_t end = k + capacity_ + 500; k < end; ++k) Write(k);
  Read over = ReadSets();
  EXPECT_EQ(over.hr, ZQ_E_BUFFEROVERRUN);
  EXPECT_EQ(over.records, 0);
  std::vector<std::string> log = ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Plant|1|8004F017|", 0), 0u) << log[0];
  EXPECT_NE(log[0].find("|C:\\ZqTrendData|"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("Buffer overrun"), std::string::npos) << log[0];

  // Resumed: the oldest record plus the records the writer may reach next
  // are skipped; from there on every record once, in order.
  const int64_t oldest = k - capacity_;
  seq = oldest + (capacity_ - zq::history::overrun_guard_threshold(capacity_));
  Read resumed = ReadSets();
  ASSERT_EQ(resumed.hr, S_OK);
  ASSERT_TRUE(resumed.parsed);
  ASSERT_FALSE(resumed.recs.empty());
  ExpectInOrder(resumed, &seq);
  EXPECT_EQ(seq, k);

  for (const int64_t end = k + 250; k < end; ++k) Write(k);
  Read next = ReadSets();
  ASSERT_EQ(next.hr, S_OK);
  ExpectInOrder(next, &seq);
  EXPECT_EQ(seq, k);
  EXPECT_EQ(ErrorLog().size(), 1u) << "the overrun is logged once";
  Quit();
}

}  // namespace
