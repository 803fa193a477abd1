// Packet-log decoding with the file log on: request and reply pairs of the
// library's sample exchange decoded into the packet log file (pairs per
// second), beside a baseline in the same run that writes the same number of
// bytes of text, in the same pieces, to the same kind of file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/packetlog.h"
#include "comm/messages/pktdecode.h"
#include "comm/messages/testdata.h"

namespace {

namespace fs = std::filesystem;

std::string bench_dir() {
  const fs::path dir = fs::temp_directory_path() / ("zq_packetlog_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir.string();
}

// The pieces of text the decoder writes for one round of the exchange.
std::vector<std::string>& pieces() {
  static std::vector<std::string> p;
  return p;
}
void collect(const char* text) { pieces().emplace_back(text); }

void decode_round() {
  for (uint16_t i = 0; i < oa_GetSampleExchangeCount(); ++i) {
    const OaSamplePair* p = oa_GetSampleExchange(i);
    cm_LogRequestReply(p->request, p->requestLength, p->reply, p->replyLength);
  }
}

void BM_PacketLogDecodePairs(benchmark::State& state) {
  as_CreateASLibCS();
  as_CreateLogFileCS();
  const std::string dir = bench_dir();
  as_SetLogFilePath(nullptr, dir.c_str());
  as_SetDefaultLogService(0);
  as_CloseLogWindow();
  if (as_OpenLogFile("PacketBench") != 0) {
    state.SkipWithError("the packet log file cannot be opened");
    return;
  }
  const uint16_t pairs = oa_GetSampleExchangeCount();
  for (auto _ : state) decode_round();
  state.SetItemsProcessed(int64_t(state.iterations()) * pairs);
  as_ResetLogging();
  fs::remove_all(dir);
}
BENCHMARK(BM_PacketLogDecodePairs);

// The same bytes in the same pieces, written with the C library's stream to
// a file of the same kind of folder, flushed after each piece as the packet
// log flushes its writes, rewound as it rewinds.
void BM_PacketLogBaselineSameBytes(benchmark::State& state) {
  pieces().clear();
  SetLogService(0, collect);
  decode_round();
  as_ClearLogService();
  const std::string dir = bench_dir();
  FILE* f = std::fopen((dir + "/Baseline.Log").c_str(), "wb");
  if (!f) {
    state.SkipWithError("the baseline file cannot be opened");
    return;
  }
  const uint16_t pairs = oa_GetSampleExchangeCount();
  size_t bytes = 0;
  for (const auto& p : pieces()) bytes += p.size();
  for (auto _ : state) {
    for (const auto& p : pieces()) {
      std::fwrite(p.data(), 1, p.size(), f);
      std::fflush(f);
    }
    if (std::ftell(f) > (1 << 24)) std::rewind(f);
  }
  std::fclose(f);
  state.SetItemsProcessed(int64_t(state.iterations()) * pairs);
  state.counters["bytes_per_round"] = double(bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_PacketLogBaselineSameBytes);

}  // namespace
