// Request builders and reply merging: a read-multiple packet of 100 data
// points built from their stores, and a 1 MB read answered in 500-byte
// partial packets merged into one reply, each beside a baseline that copies
// the same bytes with memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/messages/dataaccess.h"

namespace {

constexpr uint16_t kPoints = 100;
constexpr uint32_t kPacketCapacity = 4000;
// 1 << 20 = 1048576 bytes.
constexpr uint32_t kReadBytes = 1 << 20;
constexpr uint32_t kPacketData = 500;

// Owns the 100 paths and stores. points holds raw pointers to them, so the set must outlive every
// use of points.
struct PointSet {
  std::vector<QxIOI*> paths;
  std::vector<RWDItemStore*> stores;
  std::vector<QxDataPoint> points;
  PointSet() {
    for (uint16_t i = 0; i < kPoints; ++i) {
      QxIOI* p = as_CreateIOI(nullptr);
      // Class 0x6C with instances 1 to 100.
      as_SetIOIValue(p, 0x6C, IOI_CLASS);
      as_SetIOIValue(p, uint16_t(i + 1), IOI_INSTANCE);
      RWDItemStore* s = cm_AllocateRWD();
      cm_SetLength16(s, 16);
      // Each store covers 16 bytes at offset 4 × i; the last point starts at offset 396.
      cm_SetOffset32(s, 4u * i);
      paths.push_back(p);
      stores.push_back(s);
      points.push_back({p, s, nullptr, kPointReadData});
    }
  }
  ~PointSet() {
    for (QxIOI* p : paths) as_FreeIOI(p);
    for (RWDItemStore* s : stores) cm_FreeRWD(s);
  }
};

void BM_ReadMultiple100Points(benchmark::State& state) {
  PointSet set;
  std::vector<uint8_t> request(kPacketCapacity);
  uint16_t status = 0;
  uint8_t* merged = nullptr;
  uint32_t length = 0, none = 0, owned = 0;
  // The context has no reply buffer, and two of its slots point at the same unused variable none.
  CmMsgContext ctx{&status, request.data(), nullptr, &merged, &length, &none, &none, &owned};
  for (auto _ : state) {
    // Reset to the packet capacity before every build. The value left after the last build gives
    // both the bytes processed and the packet_bytes counter.
    length = kPacketCapacity;
    if (cm_ReadMultipleDataPoints16(set.points.data(), kPoints, &ctx) != CM_SUCCESS)
      state.SkipWithError("the packet was not built");
    benchmark::DoNotOptimize(request.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * length);
  state.counters["packet_bytes"] = length;
}
BENCHMARK(BM_ReadMultiple100Points);

// Baseline: copying the 100 embedded requests' bytes into a packet.
void BM_ReadMultiple100Points_Memcpy(benchmark::State& state) {
  // With 12 bytes per request written from offset 208, the packet ends at 208 + 100 × 12 = 1408
  // bytes.
  const uint32_t one = 12;  // one embedded read request
  std::vector<uint8_t> source(kPoints * one, 0x4C), out(kPacketCapacity);
  for (auto _ : state) {
    for (uint16_t i = 0; i < kPoints; ++i) std::memcpy(out.data() + 208 + i * one, source.data() + i * one, one);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (208 + kPoints * one));
}
BENCHMARK(BM_ReadMultiple100Points_Memcpy);

// Builds a 504-byte packet: a 4-byte header whose third byte is the given status, then 500 bytes
// of 0x5A.
std::vector<uint8_t> partial_packet(uint8_t status) {
  std::vector<uint8_t> p(4 + kPacketData, 0x5A);
  p[0] = 0xCC;
  p[1] = 0;
  p[2] = status;
  p[3] = 0;
  return p;
}

void BM_MergePartialRead1MB(benchmark::State& state) {
  // Every packet but the last carries status 6, and the last carries 0.
  const std::vector<uint8_t> more = partial_packet(6), last = partial_packet(0);
  // The request the replies answer: a byte read of class 0x6C.
  std::vector<uint8_t> request = {0x4C, 0x02, 0x20, 0x6C, 0x24, 0x01, 0, 0, 0, 0, 0xF4, 0x01};
  // Integer division gives 1048576 / 500 = 2097 packets, which is 1048500 payload bytes, 76 short
  // of 1 MB.
  const uint32_t packets = kReadBytes / kPacketData;
  for (auto _ : state) {
    uint16_t status = 0;
    uint8_t* merged = nullptr;
    // Reset every iteration, so each merge starts from a null buffer and zero lengths.
    uint32_t requestLength = uint32_t(request.size()), replyLength = 0, mergedLength = 0, owned = 0;
    for (uint32_t i = 0; i < packets; ++i) {
      const std::vector<uint8_t>& r = i + 1 < packets ? more : last;
      replyLength = uint32_t(r.size());
      // Rebuilt for each packet so that the context points at that packet's bytes.
      CmMsgContext ctx{&status,       request.data(), const_cast<uint8_t*>(r.data()),
                       &merged,       &requestLength, &replyLength,
                       &mergedLength, &owned};
      if (cm_AccumulateReadDataReply(&ctx) != CM_SUCCESS) state.SkipWithError("merge failed");
    }
    // Expects one 4-byte header plus every payload: 4 + 2097 × 500 = 1048504 bytes.
    if (mergedLength != 4 + packets * kPacketData) state.SkipWithError("merged length differs");
    // Freeing the merged buffer every iteration means no buffer carries over to the next merge.
    as_free(merged, mergedLength);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * packets * kPacketData);
}
BENCHMARK(BM_MergePartialRead1MB)->Unit(benchmark::kMillisecond);

// Baseline: appending the same 500-byte pieces into one growing buffer.
void BM_MergePartialRead1MB_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> piece = partial_packet(6);
  const uint32_t packets = kReadBytes / kPacketData;
  for (auto _ : state) {
    // Starts from the whole first packet, header included. Appending 2096 more payloads gives the
    // same 1048504 bytes the merge check expects, and resize lets the vector reallocate as it
    // grows.
    std::vector<uint8_t> merged(piece);
    for (uint32_t i = 1; i < packets; ++i) {
      const size_t at = merged.size();
      merged.resize(at + kPacketData);
      std::memcpy(merged.data() + at, piece.data() + 4, kPacketData);
    }
    benchmark::DoNotOptimize(merged.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * packets * kPacketData);
}
BENCHMARK(BM_MergePartialRead1MB_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace
