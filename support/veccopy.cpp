// Strided byte copies in 16-, 32- and 64-byte moves, and the processor check.
#include "support/veccopy.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace zq::vec {

// Processor features are probed once, on the first call, and the result is kept for the life of
// the process.
const Cpu& cpu() {
  static const Cpu found = [] {
    Cpu c;
    c.avx2 = __builtin_cpu_supports("avx2");
    c.avx512f = __builtin_cpu_supports("avx512f");
    // Byte-wise 512-bit work needs both the BW and VL extensions, so one flag covers the pair.
    c.avx512bw_vl = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    return c;
  }();
  return found;
}

Path widest_path() {
  // Each path takes the narrower ones' moves too.
  static const Path widest = !cpu().avx2 ? Path::kPortable : cpu().avx512f ? Path::kAvx512 : Path::kAvx2;
  return widest;
}

namespace {

// n >= 32 bytes in 32-byte moves, the last one overlapping the one before.
__attribute__((target("avx2"), always_inline)) inline void copy_span_avx2(const uint8_t* from, uint8_t* to, size_t n) {
  // Needs n >= 32, because the final move starts at n - 32. Example with n = 80: moves at 0 and
  // 32, then a last move at 48 that rewrites bytes 48 to 63.
  for (size_t i = 0; i + 32 < n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + n - 32),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + n - 32)));
}

// Fronts of 32 bytes or more in 32-byte moves.
__attribute__((target("avx2"))) void copy_fronts_avx2(const uint8_t* from, size_t stride, uint8_t* to, size_t set,
                                                      size_t n, size_t count) {
  // Source and destination advance by their own strides, so records may be laid out differently on
  // each side.
  for (size_t k = 0; k < count; ++k, from += stride, to += set) copy_span_avx2(from, to, n);
}
// Fronts of 64 bytes or more in 64-byte moves.
__attribute__((target("avx512f"))) void copy_fronts_avx512(const uint8_t* from, size_t stride, uint8_t* to, size_t set,
                                                           size_t n, size_t count) {
  for (size_t k = 0; k < count; ++k, from += stride, to += set) {
    // Uses the same overlap scheme as copy_span_avx2 with 64-byte moves; it needs n >= 64.
    for (size_t i = 0; i + 64 < n; i += 64) _mm512_storeu_si512(to + i, _mm512_loadu_si512(from + i));
    _mm512_storeu_si512(to + n - 64, _mm512_loadu_si512(from + n - 64));
  }
}

}  // namespace

void copy_fronts(Path widest, const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride, size_t n,
                 size_t count) {
  // A caller may ask for a narrower path but never gets one wider than the processor supports.
  const Path path = std::min(widest, widest_path());
  // Each wide path takes only fronts of up to 1024 bytes; a front of 32 to 63 bytes on an AVX-512
  // machine drops to the AVX2 branch.
  if (n >= 64 && n <= 1024 && path >= Path::kAvx512)
    return copy_fronts_avx512(from, from_stride, to, to_stride, n, count);
  if (n >= 32 && n <= 1024 && path >= Path::kAvx2) return copy_fronts_avx2(from, from_stride, to, to_stride, n, count);
  // Fronts under 16 bytes or over 1024 bytes are copied with one memcpy per record.
  if (n < 16 || n > 1024) {
    for (size_t k = 0; k < count; ++k, from += from_stride, to += to_stride) std::memcpy(to, from, n);
    return;
  }
  // The remaining sizes, 16 to 1024 bytes, go in fixed 16-byte memcpys with an overlapping last
  // one; for example, n = 20 copies bytes 0 to 15 and then 4 to 19.
  for (size_t k = 0; k < count; ++k, from += from_stride, to += to_stride) {
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  }
}

void copy_fronts(const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride, size_t n, size_t count) {
  copy_fronts(widest_path(), from, from_stride, to, to_stride, n, count);
}

// Returns the move size a plan should use on this processor, matching the branch that copy_records
// then takes.
size_t record_move_size() { return widest_path() == Path::kAvx512 ? 64 : widest_path() == Path::kAvx2 ? 32 : 16; }

void split_runs(std::span<const Run> runs, size_t move, std::vector<Move>& moves, std::vector<Run>& other) {
  for (const Run& r : runs) {
    // Runs shorter than one move or longer than kLongestMoved stay whole in other and are copied
    // as spans.
    if (r.size < move || r.size > kLongestMoved) {
      other.push_back(r);
      continue;
    }
    // Example with move 32 and a 70-byte run from 0 to 100: moves go to 100 and 132, then the last
    // goes to 138 from 38, overlapping the one before. Every move is exactly move bytes long.
    for (size_t i = 0; i + move < r.size; i += move)
      moves.push_back({uint32_t(r.to + i), uint32_t(r.from + i), r.blank});
    moves.push_back({uint32_t(r.to + r.size - move), uint32_t(r.from + r.size - move), r.blank});
  }
}

namespace {

constexpr size_t kLongestInline = 1024;

__attribute__((target("avx2"), always_inline)) inline void move32(uint8_t* to, const uint8_t* from) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}
__attribute__((target("avx512f"), always_inline)) inline void move64(uint8_t* to, const uint8_t* from) {
  _mm512_storeu_si512(to, _mm512_loadu_si512(from));
}

// The runs that are not moves, one record's: those of 32 bytes to a
// kilobyte in 32-byte moves (a call of memcpy per record costs more than the
// copy), up to 64 bytes in two without a loop, the others by memcpy.
__attribute__((target("avx2"), always_inline)) inline void span32(const uint8_t* from, uint8_t* to, size_t n) {
  // Example: a 40-byte span is copied as bytes 0 to 31 and then 8 to 39.
  if (n >= 32 && n <= 64) {
    move32(to, from);
    move32(to + n - 32, from + n - 32);
  } else if (n >= 32 && n <= kLongestInline)
    copy_span_avx2(from, to, n);
  else
    std::memcpy(to, from, n);
}

// The body of the record copies in 32- or 64-byte moves (MOVE, the other
// runs by SPAN): a few dozen records at a time (as many as stay in the
// first-level cache), each move for all of them before the next. Written
// once for both widths; each instance is compiled for its own processor
// features.
#define ZQ_COPY_RECORDS_WIDE(MOVE, SPAN)                                                                  \
  const uint8_t* const blanks = p.blanks;                                                                 \
  const size_t at_once = std::clamp<size_t>(kBytesAtOnce / (from_stride + to_stride), 1, kRecordsAtOnce); \
  for (size_t k0 = 0; k0 < count; k0 += at_once) {                                                        \
    const size_t n = std::min(at_once, count - k0);                                                       \
    const uint8_t* const f = from + k0 * from_stride;                                                     \
    uint8_t* const t = to + k0 * to_stride;                                                               \
    for (const Move& m : p.moves) {                                                                       \
      if (m.blank && blanks_there) continue;                                                              \
      if (m.blank) {                                                                                      \
        for (size_t k = 0; k < n; ++k) MOVE(t + k * to_stride + m.to, blanks + m.from);                   \
      } else {                                                                                            \
        for (size_t k = 0; k < n; ++k) MOVE(t + k * to_stride + m.to, f + k * from_stride + m.from);      \
      }                                                                                                   \
    }                                                                                                     \
    for (const Run& r : p.other) {                                                                        \
      if (r.blank && blanks_there) continue;                                                              \
      for (size_t k = 0; k < n; ++k)                                                                      \
        SPAN((r.blank ? blanks : f + k * from_stride) + r.from, t + k * to_stride + r.to, r.size);        \
    }                                                                                                     \
  }

// Records go in groups of at_once, sized so that a group's source and destination bytes fit within
// kBytesAtOnce, with at least one and at most kRecordsAtOnce records. Blank entries take their
// bytes from the plan's blanks at their from offset, the same for every record. With blanks_there
// they are skipped, and the destination keeps the bytes it already holds there.
__attribute__((target("avx2"))) void copy_records_avx2(const uint8_t* from, size_t from_stride, uint8_t* to,
                                                       size_t to_stride, size_t count, const RecordMoves& p,
                                                       bool blanks_there) {
  ZQ_COPY_RECORDS_WIDE(move32, span32)
}
__attribute__((target("avx512f"))) void copy_records_avx512(const uint8_t* from, size_t from_stride, uint8_t* to,
                                                            size_t to_stride, size_t count, const RecordMoves& p,
                                                            bool blanks_there) {
  // The 64-byte moves are paired with span32 for the runs that are not moves.
  ZQ_COPY_RECORDS_WIDE(move64, span32)
}
#undef ZQ_COPY_RECORDS_WIDE

// Record by record, each move a memcpy of kMove bytes.
template <size_t kMove>
void copy_records_portable(const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride, size_t count,
                           const RecordMoves& p, bool blanks_there) {
  // Applies the same blank handling as the wide copies, one record at a time; kMove is a constant,
  // so each memcpy has a fixed size.
  const uint8_t* const blanks = p.blanks;
  for (size_t k = 0; k < count; ++k, from += from_stride, to += to_stride) {
    for (const Move& m : p.moves)
      if (!(m.blank && blanks_there)) std::memcpy(to + m.to, (m.blank ? blanks : from) + m.from, kMove);
    for (const Run& r : p.other)
      if (!(r.blank && blanks_there)) std::memcpy(to + r.to, (r.blank ? blanks : from) + r.from, r.size);
  }
}

}  // namespace

void copy_records(const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride, size_t count,
                  const RecordMoves& plan, bool blanks_there) {
  // The plan's move size picks the path. A 64-byte plan on a processor below AVX-512 still runs,
  // using 64-byte memcpys.
  if (plan.move == 64) {
    if (widest_path() == Path::kAvx512)
      return copy_records_avx512(from, from_stride, to, to_stride, count, plan, blanks_there);
    return copy_records_portable<64>(from, from_stride, to, to_stride, count, plan, blanks_there);
  }
  if (plan.move == 32) {
    // A 32-byte plan uses AVX2 whenever the processor has it, whether or not it also has AVX-512.
    if (cpu().avx2) return copy_records_avx2(from, from_stride, to, to_stride, count, plan, blanks_there);
    return copy_records_portable<32>(from, from_stride, to, to_stride, count, plan, blanks_there);
  }
  // Any other move size takes the 16-byte path.
  copy_records_portable<16>(from, from_stride, to, to_stride, count, plan, blanks_there);
}

}  // namespace zq::vec
