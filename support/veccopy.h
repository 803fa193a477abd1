// Strided byte copies in the widest moves the processor offers, and the one
// check of the processor's vector features that every vector path uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zq::vec {

// The vector features of the processor, checked once (on the first call)
// and kept for the life of the process.
struct Cpu {
  bool avx2 = false;         // 32-byte moves and integer operations
  bool avx512f = false;      // 64-byte moves
  bool avx512bw_vl = false;  // masked word loads and shuffles on 256-bit vectors
};
const Cpu& cpu();

// The copies' paths, narrowest first: 16-byte moves (portable), 32-byte
// moves, 64-byte moves. A copy given a path the processor does not have
// takes the widest one it has below it.
enum class Path : uint8_t { kPortable, kAvx2, kAvx512 };
// The widest path the processor has.
Path widest_path();

// Copies the first `n` bytes of `count` records `from_stride` bytes apart
// to places `to_stride` bytes apart. Short fronts (up to 1,024 bytes) go in
// the path's widest moves, the last one overlapping the one before; longer
// ones (and those under 16 bytes) by memcpy, record by record. Source and
// target do not overlap.
void copy_fronts(const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride, size_t n, size_t count);
// The same on at most path `widest`.
void copy_fronts(Path widest, const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride, size_t n,
                 size_t count);

// A record copied as runs of bytes: each run from the source record
// (`from` is an offset in it) or, where `blank`, from a blank record.
struct Run {
  size_t to = 0, from = 0, size = 0;
  bool blank = false;
};
// A fixed-size move of a run (its size is the plan's `move`).
struct Move {
  uint32_t to = 0, from = 0;
  bool blank = false;
};
// Runs longer than this are copied by memcpy, record by record.
constexpr size_t kLongestMoved = 256;
// Records are copied at most this many at a time, and no more than fill
// this many bytes: as many as stay in the first-level cache.
constexpr size_t kRecordsAtOnce = 64, kBytesAtOnce = 16384;

// The move size of record copies on the processor: 64 bytes where it has
// 64-byte moves, else 32 where it has 32-byte moves, else 16.
size_t record_move_size();
// Splits `runs` into moves of `move` (16, 32 or 64) bytes, the last move of a
// run overlapping the one before, for runs of `move` to kLongestMoved
// bytes; the other runs go to `other` as they are.
void split_runs(std::span<const Run> runs, size_t move, std::vector<Move>& moves, std::vector<Run>& other);

// Copies `count` records `from_stride` bytes apart into records `to_stride`
// bytes apart, each made by `moves` (of `move` bytes) and `other` runs, the
// blank parts from `blanks`. Where `blanks_there`, the records hold the
// blanks already and only the parts from the source are copied. With
// 32- and 64-byte moves a few dozen records are done at a time (as many as
// stay in the first-level cache), each move for all of them before the next.
struct RecordMoves {
  size_t move = 16;
  std::span<const Move> moves;
  std::span<const Run> other;
  const uint8_t* blanks = nullptr;
};
void copy_records(const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride, size_t count,
                  const RecordMoves& plan, bool blanks_there);

}  // namespace zq::vec
