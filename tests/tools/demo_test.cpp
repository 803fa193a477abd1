// The demo of `make run`, short: tools/run-demo starts the host, zq-demo sets
// up trending of the simulated drive parameters and a streaming object, runs
// for a few seconds, stops trending, writes the latest capture as CSV next to
// the data folder, and the script stops the host. Real processes on the real
// clock (the demo's own time), in this test's fresh registry store and drives.
// The demo's seconds count from the first records, a status line each, so
// what it shows does not depend on how long a busy machine takes to start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/testlib/zqtest.h"

namespace {

// Runs a shell command line; its exit status and its output (stdout and stderr).
int run(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the demo for 10 seconds (`env`: variables for it) and checks what it
// shows and writes; its output in `out`.
void RunDemo(const std::string& env, std::string& out) {
  const std::string build = std::filesystem::path(zqtest::bin_dir()).parent_path().string();
  const int rc = run(env + " " + std::string(ZQ_SOURCE_DIR) + "/tools/run-demo '" + build + "' --seconds 10", out);
  ASSERT_EQ(rc, 0) << out;

  // Status lines: time, ring records/capacity, records/s, samples/s, ramp value, stream state.
  int lines = 0, with_records = 0;
  long long last_filled = 0;
  std::string csv, data_folder;
  int csv_records = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int hh, mm, ss, ramp;
    long long filled, capacity, records, samples;
    char state[32];
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d %lld/%lld %lld %lld %d %31s", &hh, &mm, &ss, &filled, &capacity,
                    &records, &samples, &ramp, state) == 9) {
      ++lines;
      EXPECT_GE(filled, last_filled) << line;
      EXPECT_LE(filled, capacity) << line;
      last_filled = filled;
      if (records > 0) {
        ++with_records;
        EXPECT_GT(samples, 0) << line;
        EXPECT_LE(samples, records * 20) << line;
      }
      continue;
    }
    int n = 0;
    char path[4096];
    if (std::sscanf(line.c_str(), "CSV of capture %d (%d records): %4095s", &n, &csv_records, path) == 3) csv = path;
    // "Trending started; data folder C:\... (<the folder on this machine>)."
    const size_t open = line.find(" (");
    if (line.starts_with("Trending started; data folder ") && open != std::string::npos && line.ends_with(")."))
      data_folder = line.substr(open + 2, line.size() - 2 - (open + 2));
  }
  EXPECT_EQ(lines, 10) << out;
  EXPECT_GE(with_records, 3) << out;
  EXPECT_GT(last_filled, 30) << out;

  // The first capture comes within seconds; stopping closes one that runs,
  // so the CSV is there.
  ASSERT_FALSE(csv.empty()) << out;
  EXPECT_GT(csv_records, 0);
  // Beside the data folder, not in it.
  while (data_folder.size() > 1 && data_folder.back() == '/') data_folder.pop_back();
  ASSERT_FALSE(data_folder.empty()) << out;
  EXPECT_EQ(std::filesystem::path(csv).lexically_normal(),
            (std::filesystem::path(data_folder).parent_path() / "DemoCapture.CSV").lexically_normal())
      << out;
  std::ifstream file(csv);
  ASSERT_TRUE(file) << csv;
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("Trend Name:,\"Demo\""), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("\nData,"), std::string::npos) << text.substr(0, 2000);
  // All 20 parameters are streamed (the trigger's ramp first).
  const size_t header = text.find("Header:,Date,Time,");
  ASSERT_NE(header, std::string::npos) << text.substr(0, 2000);
  const std::string names = text.substr(header, text.find('\n', header) - header);
  EXPECT_EQ(std::count(names.begin(), names.end(), '"'), 40) << names;

  EXPECT_NE(out.find("Trending stopped."), std::string::npos) << out;
  EXPECT_NE(out.find("The trend server stopped."), std::string::npos) << out;
}

TEST(Demo, RecordsArriveACaptureBecomesCsvAndEverythingStopsCleanly) {
  std::string out;
  RunDemo("", out);
}

// Arming the stream takes longer than the ramp takes to pass the trigger's
// band (a busy machine): the trigger moves on, and the first capture still
// comes within the demo's seconds.
TEST(Demo, ATriggerPassedWhileArmingMovesOnToTheNextRamp) {
  std::string out;
  RunDemo("ZQ_DEMO_ARM_DELAY_MS=4000", out);
  EXPECT_NE(out.find("while the stream was being armed; a capture now starts when"), std::string::npos) << out;
}

// The script waits for each simulated plant's endpoint in the log that the
// plant, started in the background, opens itself. A look before the log is
// there is a "not yet", never the end of the script (under `set -e` a failed
// read of the log would end it with no word). Here the plant is gone and its
// log never came: the wait, called where `set -e` holds, says so and returns
// its failure.
TEST(Demo, AWaitForAPlantWhoseLogIsNotThereEndsWithItsMessage) {
  const std::string script = std::string(ZQ_SOURCE_DIR) + "/tools/run-demo";
  const std::string log = zqtest::temp_dir() + "/no-such-plant.log";
  std::string out;
  const int rc = run("bash -c 'set -euo pipefail; source <(sed -n \"/^wait_endpoint() {/,/^}/p\" \"" + script +
                         "\"); true & pid=$!; wait $pid; wait_endpoint \"" + log + "\" plant1 $pid \"the plant\"'",
                     out);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("run-demo: the plant did not start:"), std::string::npos) << out;
}

}  // namespace
