// Strided copies: every path the processor has against plain memcpy, over
// sizes around the vector widths, misaligned places, and the bytes around
// each copy left alone.
#include "support/veccopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using zq::vec::Path;

// Bytes that differ from place to place, so a copy from the wrong offset shows.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 131 + (i >> 8) * 7 + 1);
  return v;
}
constexpr uint8_t kUntouched = 0xA5;

std::vector<Path> paths_to_try() {
  std::vector<Path> paths{Path::kPortable};
  if (zq::vec::cpu().avx2) paths.push_back(Path::kAvx2);
  if (zq::vec::cpu().avx2 && zq::vec::cpu().avx512f) paths.push_back(Path::kAvx512);
  return paths;
}

TEST(VecCopy, WidestPathFollowsTheProcessor) {
  const zq::vec::Cpu& c = zq::vec::cpu();
  EXPECT_EQ(&c, &zq::vec::cpu());  // checked once, kept
  const Path want = !c.avx2 ? Path::kPortable : c.avx512f ? Path::kAvx512 : Path::kAvx2;
  EXPECT_EQ(zq::vec::widest_path(), want);
  EXPECT_EQ(zq::vec::record_move_size(), c.avx2 && c.avx512f ? 64u : c.avx2 ? 32u : 16u);
}

TEST(VecCopy, FrontsMatchMemcpyOnEveryPath) {
  const size_t sizes[] = {0,  1,  2,  15,  16,  17,  31,   32,   33,   47,   63,
                          64, 65, 96, 127, 128, 129, 1000, 1023, 1024, 1025, 5000};
  const size_t from_shifts[] = {0, 1, 7, 33};
  const size_t to_shifts[] = {0, 3, 32};
  const size_t counts[] = {0, 1, 3};
  for (Path path : paths_to_try()) {
    for (size_t n : sizes) {
      for (size_t fs : from_shifts) {
        for (size_t ts : to_shifts) {
          for (size_t count : counts) {
            for (size_t to_gap : {size_t(0), size_t(11)}) {
              SCOPED_TRACE(testing::Message() << "path " << int(path) << " n " << n << " from+" << fs << " to+" << ts
                                              << " count " << count << " gap " << to_gap);
              const size_t from_stride = n + 5, to_stride = n + to_gap;
              const std::vector<uint8_t> source = pattern(fs + from_stride * 3 + 64);
              std::vector<uint8_t> got(ts + to_stride * 3 + 64, kUntouched);
              std::vector<uint8_t> want = got;
              for (size_t k = 0; k < count; ++k)
                if (n) std::memcpy(want.data() + ts + k * to_stride, source.data() + fs + k * from_stride, n);
              zq::vec::copy_fronts(path, source.data() + fs, from_stride, got.data() + ts, to_stride, n, count);
              ASSERT_EQ(got, want);
            }
          }
        }
      }
    }
  }
}

TEST(VecCopy, FrontsOnTheDefaultPathMatchMemcpy) {
  const std::vector<uint8_t> source = pattern(4 * 200);
  std::vector<uint8_t> got(4 * 150, kUntouched), want = got;
  for (size_t k = 0; k < 4; ++k) std::memcpy(want.data() + k * 150, source.data() + k * 200, 130);
  zq::vec::copy_fronts(source.data(), 200, got.data(), 150, 130, 4);
  EXPECT_EQ(got, want);
}

TEST(VecCopy, RunsSplitIntoOverlappingMoves) {
  using zq::vec::Move;
  using zq::vec::Run;
  struct Case {
    Run run;
    size_t move;
    std::vector<size_t> move_offsets;  // within the run; none: kept as a run
  };
  const Case cases[] = {
      {{0, 0, 0, false}, 16, {}},           {{0, 0, 15, false}, 16, {}},
      {{0, 0, 16, false}, 16, {0}},         {{0, 0, 17, false}, 16, {0, 1}},
      {{0, 0, 31, false}, 32, {}},          {{0, 0, 32, false}, 32, {0}},
      {{0, 0, 40, false}, 32, {0, 8}},      {{0, 0, 64, false}, 32, {0, 32}},
      {{0, 0, 65, false}, 32, {0, 32, 33}}, {{8, 100, 256, true}, 32, {0, 32, 64, 96, 128, 160, 192, 224}},
      {{0, 0, 257, false}, 32, {}},         {{0, 0, 257, false}, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.run.size << " move " << c.move);
    std::vector<Move> moves;
    std::vector<Run> other;
    zq::vec::split_runs(std::span<const Run>(&c.run, 1), c.move, moves, other);
    if (c.move_offsets.empty()) {
      EXPECT_TRUE(moves.empty());
      ASSERT_EQ(other.size(), 1u);
      EXPECT_EQ(other[0].size, c.run.size);
      continue;
    }
    EXPECT_TRUE(other.empty());
    ASSERT_EQ(moves.size(), c.move_offsets.size());
    for (size_t i = 0; i < moves.size(); ++i) {
      EXPECT_EQ(moves[i].to, c.run.to + c.move_offsets[i]);
      EXPECT_EQ(moves[i].from, c.run.from + c.move_offsets[i]);
      EXPECT_EQ(moves[i].blank, c.run.blank);
    }
  }
}

// Records made of runs from the source and from the blanks, copied through
// 16-, 32- and 64-byte move plans, against the runs copied one by one.
TEST(VecCopy, RecordsMatchTheirRunsOnEveryMoveSize) {
  using zq::vec::Run;
  struct Layout {
    size_t from_stride, to_stride;
    std::vector<Run> runs;
  };
  const Layout layouts[] = {
      // A head, then entries from scattered places and blanks between them.
      {200, 300, {{0, 0, 16, false}, {16, 40, 48, false}, {64, 0, 33, true}, {97, 150, 1, false}, {98, 64, 17, false}}},
      // One run of every length around the move sizes.
      {700,
       700,
       {{0, 0, 15, false},
        {15, 20, 31, false},
        {46, 60, 32, false},
        {78, 100, 65, true},
        {143, 170, 256, false},
        {399, 430, 257, false}}},
      // Runs longer than the moves: up to a kilobyte, from the source and
      // from the blanks, and beyond it.
      {1500, 2500, {{0, 0, 1100, false}, {1100, 1200, 300, true}, {1400, 300, 1024, false}}},
      // Records packed tight (strides equal to the runs).
      {40, 40, {{0, 0, 40, false}}},
      {24, 24, {{0, 0, 24, true}}},
  };
  std::vector<size_t> move_sizes{16};
  if (zq::vec::cpu().avx2) move_sizes.push_back(32);
  move_sizes.push_back(64);  // 64-byte moves where the processor has them, else portable ones
  for (const Layout& l : layouts) {
    const std::vector<uint8_t> blanks = [&] {
      std::vector<uint8_t> b = pattern(l.to_stride + 300);
      for (uint8_t& x : b) x = uint8_t(x ^ 0x5A);
      return b;
    }();
    for (size_t move : move_sizes) {
      std::vector<zq::vec::Move> moves;
      std::vector<Run> other;
      zq::vec::split_runs(l.runs, move, moves, other);
      const zq::vec::RecordMoves plan{move, moves, other, blanks.data()};
      for (size_t count : {size_t(0), size_t(1), size_t(2), size_t(63), size_t(130)}) {
        for (bool blanks_there : {false, true}) {
          SCOPED_TRACE(testing::Message() << "stride " << l.from_stride << " move " << move << " count " << count
                                          << " blanks there " << blanks_there);
          const std::vector<uint8_t> source = pattern(l.from_stride * count + 1);
          std::vector<uint8_t> got(l.to_stride * count + 1, kUntouched);
          std::vector<uint8_t> want = got;
          for (size_t k = 0; k < count; ++k)
            for (const Run& r : l.runs)
              if (!(r.blank && blanks_there))
                std::memcpy(want.data() + k * l.to_stride + r.to,
                            (r.blank ? blanks.data() : source.data() + k * l.from_stride) + r.from, r.size);
          zq::vec::copy_records(source.data(), l.from_stride, got.data(), l.to_stride, count, plan, blanks_there);
          ASSERT_EQ(got, want);
        }
      }
    }
  }
}

}  // namespace
