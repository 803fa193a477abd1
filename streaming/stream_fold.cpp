// Streaming engine: ring records folded into a capture's averages, extremes, first and last values.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "formats/item_types.h"
#include "formats/tbs_format.h"
#include "streaming/stream_capture_detail.h"
#include "streaming/stream_engine.h"
#include "support/veccopy.h"

namespace zq::stream {

using namespace capture_detail;

namespace {

// -1 / 0 / 1 by the entry's type (float, signed, unsigned).
int CompareRaw(uint8_t type, uint32_t a, uint32_t b) {
  if (type == tbt::kTypeFloat) {
    float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  if (type == kDataTypeSigned) {
    int32_t x = std::bit_cast<int32_t>(a), y = std::bit_cast<int32_t>(b);
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The mean of `count` (> 0) values summed by type, as a value of `type`
// (the type of the first value).
uint32_t Mean(uint8_t type, double fsum, int64_t isum, uint64_t usum, uint32_t count) {
  switch (type) {
    case tbt::kTypeFloat: return std::bit_cast<uint32_t>(static_cast<float>(fsum / count));
    case kDataTypeSigned: return std::bit_cast<uint32_t>(static_cast<int32_t>(isum / int64_t(count)));
    case kDataTypeBool:
      // Rounded in double: a float mean of values near 2^32 rounds up to
      // 2^32, which no 32-bit value holds. The mean of 32-bit values plus
      // one half never passes UINT32_MAX + 0.5.
      return static_cast<uint32_t>(static_cast<double>(usum) / static_cast<double>(count) + 0.5);
    default: return static_cast<uint32_t>(usum / count);
  }
}

}  // namespace

namespace {

// Folds one sample (the ring entry's type, status and value) into the
// outputs of an item, from its first column on.
// `outputs` points at the item's first output entry; the plan has checked
// that its outputs lie inside the record.
void FoldSample(Accumulator& a, uint8_t* outputs, const CopyPlan& p, const CopyPlan::Item& item, uint8_t type,
                uint8_t status, uint32_t raw) {
  // A value past the persistence mark is not one to fold.
  if (status == tbt::kStatusPastPersistence) return;
  for (uint32_t k = 0; k < item.outputs; ++k) {
    const tbs::TrendTagValueRef en(outputs + size_t(k) * kTagSize);
    const bool empty = en.status() == tbt::kStatusPastPersistence;
    switch (p.bits[k]) {
      case tbs::kOutputAverage:
        if (empty) {
          en.set(type, tbt::kStatusGood, raw);
          a = Accumulator{};
        }
        if (type == tbt::kTypeFloat)
          a.fsum += static_cast<double>(std::bit_cast<float>(raw));
        else if (type == kDataTypeSigned)
          a.isum += std::bit_cast<int32_t>(raw);
        else
          a.usum += raw;
        ++a.count;
        break;
      case tbs::kOutputMinimum:
        if (empty || CompareRaw(type, raw, en.raw()) < 0) en.set(type, tbt::kStatusGood, raw);
        break;
      case tbs::kOutputMaximum:
        if (empty || CompareRaw(type, raw, en.raw()) > 0) en.set(type, tbt::kStatusGood, raw);
        break;
      case tbs::kOutputFirst:
        if (empty) en.set(type, tbt::kStatusGood, raw);
        break;
      case tbs::kOutputLast: en.set(type, tbt::kStatusGood, raw); break;
    }
  }
}

}  // namespace

bool CZqTrendTBDataStreamingMFC::FoldRecord(RateGroup& g, std::span<const uint8_t> ring_record, double time) {
  const CopyPlan& p = g.plan;
  uint8_t* rec = CurrentRecord(g);
  const std::span<uint8_t> out(rec, size_t(g.tbs_record_size));
  if (p.outputs == tbs::kOutputRaw && g.per_sample == 1 && g.sample_counter == 0) {
    // One ring record is one whole record: its head (complete, the ring
    // record's time), then the entries in runs.
    bytes::store<int32_t>(out, tbt::rec::kCountdown, 0);
    bytes::store_bytes(out, tbt::rec::kTime, ring_record.data() + tbt::rec::kTime, sizeof(double));
    for (const CopyPlan::Run& run : p.runs)
      bytes::store_bytes(out, run.to, (run.blank ? p.blanks.data() : ring_record.data()) + run.from, run.size);
    return true;
  }
  if (g.sample_counter == 0) BeginRecord(g, rec, time);
  if (p.outputs == tbs::kOutputRaw) {
    for (const CopyPlan::Run& run : p.runs)
      if (!run.blank) bytes::store_bytes(out, run.to, ring_record.data() + run.from, run.size);
  } else {
    uint8_t* const entries = rec + kHead;
    for (const CopyPlan::Item& item : p.items) {
      const tbs::TrendTagValueView e(ring_record.data() + item.from);
      FoldSample(g.acc[item.column], entries + size_t(item.column) * kTagSize, p, item, e.type(), e.status(), e.raw());
    }
  }
  if (++g.sample_counter < g.per_sample) return false;
  FinishRecord(g, rec);
  g.sample_counter = 0;
  return true;
}

// Finishes the record being built: averages become means, the record is
// complete.
void CZqTrendTBDataStreamingMFC::FinishRecord(RateGroup& g, uint8_t* rec) {
  tbs::TrendRecordRef r(rec, g.tbs_entries);
  const uint32_t outputs_word = tbs::TbdsOperationView(operation_->data()).outputs();
  if (outputs_word & tbs::kOutputAverage) {
    for (auto& item : g.items) {
      if (item->tbs_column < 0) continue;
      const uint32_t j = static_cast<uint32_t>(item->tbs_column);  // the average is the first output
      auto en = r.entry(j);
      if (!en || j >= g.acc.size()) continue;
      Accumulator& a = g.acc[j];
      if (en->status() != tbt::kStatusGood || a.count == 0) continue;
      en->set(en->type(), tbt::kStatusGood, Mean(en->type(), a.fsum, a.isum, a.usum, a.count));
      a = Accumulator{};
    }
  }
  r.set_missing(0);
}

namespace {

// The fold state's arrays, taken once per pass (stores through byte
// pointers could otherwise change the vectors, as far as the compiler knows).
struct Fold {
  uint32_t *any, *count, *first_raw, *first_type, *min_raw, *min_type, *max_raw, *max_type, *last_raw, *last_type;
  double* fsum;
  int64_t* isum;
  uint64_t* usum;
  explicit Fold(FoldState& s)
      : any(s.any.data()),
        count(s.count.data()),
        first_raw(s.first_raw.data()),
        first_type(s.first_type.data()),
        min_raw(s.min_raw.data()),
        min_type(s.min_type.data()),
        max_raw(s.max_raw.data()),
        max_type(s.max_type.data()),
        last_raw(s.last_raw.data()),
        last_type(s.last_type.data()),
        fsum(s.fsum.data()),
        isum(s.isum.data()),
        usum(s.usum.data()) {}
};

// Folds one value into item i's outputs.
void FoldValue(const Fold& s, size_t i, uint8_t type, uint8_t status, uint32_t raw) {
  // A value past the persistence mark is not one to fold.
  if (status == tbt::kStatusPastPersistence) return;
  if (!s.any[i]) {
    s.any[i] = ~0u;
    s.first_raw[i] = s.min_raw[i] = s.max_raw[i] = raw;
    s.first_type[i] = s.min_type[i] = s.max_type[i] = type;
    s.fsum[i] = 0.0;
    s.isum[i] = 0;
    s.usum[i] = 0;
    s.count[i] = 0;
  } else {
    if (CompareRaw(type, raw, s.min_raw[i]) < 0) s.min_raw[i] = raw, s.min_type[i] = type;
    if (CompareRaw(type, raw, s.max_raw[i]) > 0) s.max_raw[i] = raw, s.max_type[i] = type;
  }
  s.last_raw[i] = raw;
  s.last_type[i] = type;
  if (type == tbt::kTypeFloat)
    s.fsum[i] += static_cast<double>(std::bit_cast<float>(raw));
  else if (type == kDataTypeSigned)
    s.isum[i] += std::bit_cast<int32_t>(raw);
  else
    s.usum[i] += raw;
  ++s.count[i];
}

// Folds one ring record's values of the `n` items (ring offsets `from`).
void FoldValues(FoldState& state, const int32_t* from, size_t n, const uint8_t* ring) {
  const Fold s(state);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = ring + from[i];
    uint32_t raw;
    std::memcpy(&raw, e + tbt::ent::kValue, sizeof raw);
    FoldValue(s, i, e[tbt::ent::kType], e[tbt::ent::kStatus], raw);
  }
}

__attribute__((target("avx2"), always_inline)) inline __m256i Load8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"), always_inline)) inline void Store8(uint32_t* p, __m256i x) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
}

// What folding samples of eight items gives: their first values, extremes,
// last values and float sums, whether every sample was a float to fold
// (simple), and, for a fold that goes on from earlier samples, where a
// sample took the place of the minimum or maximum it began with (moved).
struct EightFolded {
  __m256i simple, first, mn, mx, last, mn_moved, mx_moved;
  __m256d sum_lo, sum_hi;
};

// Folds one sample (heads: type and status; raw: values) of eight items
// into what the earlier samples gave (k: the sample's place; `kGoesOn`: the
// fold began with earlier samples' extremes and sums).
template <bool kGoesOn>
__attribute__((target("avx2"), always_inline)) inline void FoldEight(EightFolded& f, size_t k, __m256i head,
                                                                     __m256i raw) {
  const __m256i ff = _mm256_set1_epi32(0xFF);
  const __m256i float_type = _mm256_set1_epi32(tbt::kTypeFloat);
  const __m256i past = _mm256_set1_epi32(tbt::kStatusPastPersistence);
  const __m256i type = _mm256_and_si256(head, ff);
  const __m256i status = _mm256_and_si256(_mm256_srli_epi32(head, 8 * tbt::ent::kStatus), ff);
  f.simple = _mm256_and_si256(
      f.simple, _mm256_andnot_si256(_mm256_cmpeq_epi32(status, past), _mm256_cmpeq_epi32(type, float_type)));
  const __m256 x = _mm256_castsi256_ps(raw);
  if (!kGoesOn && k == 0) {
    f.first = f.mn = f.mx = raw;
  } else {
    // Minimum where the value is below it, maximum where above (no NaN is either).
    const __m256i lower = _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_castsi256_ps(f.mn), _CMP_LT_OQ));
    const __m256i higher = _mm256_castps_si256(_mm256_cmp_ps(_mm256_castsi256_ps(f.mx), x, _CMP_LT_OQ));
    f.mn = _mm256_blendv_epi8(f.mn, raw, lower);
    f.mx = _mm256_blendv_epi8(f.mx, raw, higher);
    if constexpr (kGoesOn) {
      f.mn_moved = _mm256_or_si256(f.mn_moved, lower);
      f.mx_moved = _mm256_or_si256(f.mx_moved, higher);
    }
  }
  f.last = raw;
  f.sum_lo = _mm256_add_pd(f.sum_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
  f.sum_hi = _mm256_add_pd(f.sum_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
}

// A fold of eight items from no sample on.
__attribute__((target("avx2"), always_inline)) inline void StartEight(EightFolded& f) {
  f.simple = _mm256_set1_epi32(-1);
  f.first = f.mn = f.mx = f.last = f.mn_moved = f.mx_moved = _mm256_setzero_si256();
  f.sum_lo = f.sum_hi = _mm256_setzero_pd();
}

// A fold of items i .. i + 7 (all with values) going on from their state.
__attribute__((target("avx2"), always_inline)) inline void GoOnEight(EightFolded& f, const Fold& s, size_t i) {
  f.simple = _mm256_set1_epi32(-1);
  f.first = f.last = f.mn_moved = f.mx_moved = _mm256_setzero_si256();
  f.mn = Load8(s.min_raw + i);
  f.mx = Load8(s.max_raw + i);
  f.sum_lo = _mm256_loadu_pd(s.fsum + i);
  f.sum_hi = _mm256_loadu_pd(s.fsum + i + 4);
}

// The fold of items i .. i + 7 (StartEight, or GoOnEight when `kGoesOn`)
// over `count` ring records whose entries of the first `lanes` (1 to 8) of
// them lie one after the other from `at` on: each record's entries in one
// masked load and two word shuffles (where the processor has them); lanes
// past `lanes` read as zeros.
// The compiler's own 512-to-256-bit cast reads as "uninitialised" to its warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <bool kGoesOn>
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"), always_inline)) inline void FoldTogether(
    const Fold& s, size_t i, const uint8_t* const* rings, size_t count, int32_t at, size_t lanes, EightFolded* f) {
  static_assert(tbt::ent::kType == 0 && tbt::ent::kValue == 2 && tbt::kEntrySize == 6, "entries of three words");
  // Entry j's value words (3j + 1, 3j + 2); its head word 3j (the word above zeroed).
  alignas(64) static constexpr uint16_t kValueWords[32] = {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23};
  alignas(64) static constexpr uint16_t kHeadWords[32] = {0, 0, 3, 0, 6, 0, 9, 0, 12, 0, 15, 0, 18, 0, 21, 0};
  const __m512i value_words = _mm512_load_si512(kValueWords), head_words = _mm512_load_si512(kHeadWords);
  const __mmask32 words = __mmask32((1u << (3 * lanes)) - 1);
  EightFolded r;
  if (kGoesOn)
    GoOnEight(r, s, i);
  else
    StartEight(r);
  for (size_t k = 0; k < count; ++k) {
    const __m512i v = _mm512_maskz_loadu_epi16(words, rings[k] + at);
    const __m256i raw = _mm512_castsi512_si256(_mm512_permutexvar_epi16(value_words, v));
    const __m256i head = _mm512_castsi512_si256(_mm512_maskz_permutexvar_epi16(0x5555, head_words, v));
    FoldEight<kGoesOn>(r, k, head, raw);
  }
  *f = r;
}
template <bool kGoesOn>
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) void FoldEightTogether(const Fold& s, size_t i,
                                                                                 const uint8_t* const* rings,
                                                                                 size_t count, int32_t at, size_t lanes,
                                                                                 EightFolded* f) {
  FoldTogether<kGoesOn>(s, i, rings, count, at, lanes, f);
}
#pragma GCC diagnostic pop
bool HasWideLoads() { return vec::cpu().avx512bw_vl; }

// Prefetches the `count` ring records from `index` on (of `records`, `rs`
// bytes each from `area`).
void PrefetchRecords(const uint8_t* area, uint64_t rs, int32_t records, int32_t index, int32_t count) {
  // The records lie one after the other up to the ring's end: each line of
  // those bytes once.
  while (count > 0) {
    const int32_t run = std::min(count, records - index);
    const uintptr_t first = reinterpret_cast<uintptr_t>(area + uint64_t(index) * rs) & ~uintptr_t{63};
    const uintptr_t end = reinterpret_cast<uintptr_t>(area + uint64_t(index + run) * rs);
    for (uintptr_t line = first; line < end; line += 64) _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
    count -= run;
    index = 0;
  }
}

// Folds `count` ring records' samples of eight items (ring offsets `from`)
// into f, each sample's entries gathered.
template <bool kGoesOn>
__attribute__((target("avx2"), always_inline)) inline void FoldGathered(EightFolded& f, const int32_t* from,
                                                                        const uint8_t* const* rings, size_t count) {
  const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* const ring = rings[k];
    const __m256i head = _mm256_i32gather_epi32(reinterpret_cast<const int*>(ring + tbt::ent::kType), off, 1);
    const __m256i raw = _mm256_i32gather_epi32(reinterpret_cast<const int*>(ring + tbt::ent::kValue), off, 1);
    FoldEight<kGoesOn>(f, k, head, raw);
  }
}

// Folds the samples of items i .. i + 7 one by one (from no value on
// unless `goes_on`).
inline void FoldOneByOne(const Fold& s, const int32_t* from, size_t i, const uint8_t* const* rings, size_t count,
                         bool goes_on) {
  for (size_t j = i; j < i + 8; ++j) {
    if (!goes_on) s.any[j] = 0;
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* e = rings[k] + from[j];
      uint32_t raw;
      std::memcpy(&raw, e + tbt::ent::kValue, sizeof raw);
      FoldValue(s, j, e[tbt::ent::kType], e[tbt::ent::kStatus], raw);
    }
  }
}

// Keeps the fold of `count` samples of items i .. i + 7, every one a float
// to fold, in their state (going on from it when `goes_on`).
__attribute__((target("avx2"), always_inline)) inline void KeepEight(const Fold& s, size_t i, const EightFolded& f,
                                                                     size_t count, bool goes_on) {
  const __m256i float_type = _mm256_set1_epi32(tbt::kTypeFloat);
  Store8(s.min_raw + i, f.mn);
  Store8(s.max_raw + i, f.mx);
  Store8(s.last_raw + i, f.last);
  Store8(s.last_type + i, float_type);
  _mm256_storeu_pd(s.fsum + i, f.sum_lo);
  _mm256_storeu_pd(s.fsum + i + 4, f.sum_hi);
  if (goes_on) {
    // The first value and the other sums stay; extremes taken are floats.
    Store8(s.min_type + i, _mm256_blendv_epi8(Load8(s.min_type + i), float_type, f.mn_moved));
    Store8(s.max_type + i, _mm256_blendv_epi8(Load8(s.max_type + i), float_type, f.mx_moved));
    Store8(s.count + i, _mm256_add_epi32(Load8(s.count + i), _mm256_set1_epi32(int(count))));
    return;
  }
  Store8(s.any + i, _mm256_set1_epi32(-1));
  Store8(s.first_raw + i, f.first);
  for (uint32_t* t : {s.first_type, s.min_type, s.max_type}) Store8(t + i, float_type);
  Store8(s.count + i, _mm256_set1_epi32(int(count)));
  for (size_t h = 0; h < 8; h += 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.isum + i + h), _mm256_setzero_si256());
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.usum + i + h), _mm256_setzero_si256());
  }
}

// Folds the `count` ring records `rings` (samples of one record, in order)
// into the state, as `count` calls of FoldValue would: from no value on
// when the record starts with them, else going on from the state
// (`goes_on`). Eight items at a time, their sums and extremes kept in
// registers from one ring record to the next; eight items with any value
// that is no float to fold, or (going on) an item without a value yet, go
// one by one. `real` of the `n` items are the plan's, the others padding.
__attribute__((target("avx2"))) void FoldGroupAvx2(FoldState& state, const int32_t* from, size_t n, size_t real,
                                                   const uint8_t* const* rings, size_t count, bool goes_on) {
  const Fold s(state);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const bool wide = HasWideLoads();
  for (size_t i = 0; i < n; i += 8) {
    // Padding lanes fold anything: no output is written from them.
    const size_t lanes = real > i ? std::min<size_t>(8, real - i) : 8;
    const __m256i padding = _mm256_cmpgt_epi32(lane, _mm256_set1_epi32(int(lanes) - 1));
    bool vector =
        !goes_on || _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(Load8(s.any + i), padding))) == 0xFF;
    EightFolded f;
    if (vector) {
      // Entries one after the other in the ring record load at once.
      bool together = wide;
      for (size_t j = 1; together && j < lanes; ++j) together = from[i + j] == from[i] + int32_t(j * tbt::kEntrySize);
      if (together && goes_on) {
        FoldEightTogether<true>(s, i, rings, count, from[i], lanes, &f);
      } else if (together) {
        FoldEightTogether<false>(s, i, rings, count, from[i], lanes, &f);
      } else if (goes_on) {
        GoOnEight(f, s, i);
        FoldGathered<true>(f, from + i, rings, count);
      } else {
        StartEight(f);
        FoldGathered<false>(f, from + i, rings, count);
      }
      vector = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(f.simple, padding))) == 0xFF;
    }
    if (!vector) {
      FoldOneByOne(s, from, i, rings, count, goes_on);
      continue;
    }
    KeepEight(s, i, f, count, goes_on);
  }
}

// One entry of type, status and value as 8 bytes (the last two are the
// next entry's, written after it).
inline uint64_t Packed(uint32_t type, uint8_t status, uint32_t raw) {
  return uint64_t(uint8_t(type)) | uint64_t(status) << 8 | uint64_t(raw) << 16;
}

// Writes item i's outputs `kBits` (folded outputs only) from the entries
// on: an item without a value empty, the average its mean when `kFinished`,
// else the first value (its sums into the accumulators).
template <uint32_t kBits, bool kFinished>
inline void WriteItemOutputs(const Fold& s, const CopyPlan::Item* items, size_t i, uint8_t* entries, Accumulator* acc) {
  constexpr size_t kCount = std::popcount(kBits);
  uint64_t v[kCount];
  size_t k = 0;
  if (!s.any[i]) {
    for (uint64_t& x : v) x = Packed(kDataTypeSigned, tbt::kStatusPastPersistence, 0);
  } else {
    if constexpr ((kBits & tbs::kOutputAverage) != 0) {
      const uint8_t type = uint8_t(s.first_type[i]);
      if constexpr (kFinished) {
        v[k++] = Packed(type, tbt::kStatusGood, Mean(type, s.fsum[i], s.isum[i], s.usum[i], s.count[i]));
      } else {
        v[k++] = Packed(type, tbt::kStatusGood, s.first_raw[i]);
        acc[items[i].column] = Accumulator{s.isum[i], s.usum[i], s.fsum[i], s.count[i]};
      }
    }
    if constexpr ((kBits & tbs::kOutputMinimum) != 0) v[k++] = Packed(s.min_type[i], tbt::kStatusGood, s.min_raw[i]);
    if constexpr ((kBits & tbs::kOutputMaximum) != 0) v[k++] = Packed(s.max_type[i], tbt::kStatusGood, s.max_raw[i]);
    if constexpr ((kBits & tbs::kOutputFirst) != 0) v[k++] = Packed(s.first_type[i], tbt::kStatusGood, s.first_raw[i]);
    if constexpr ((kBits & tbs::kOutputLast) != 0) v[k++] = Packed(s.last_type[i], tbt::kStatusGood, s.last_raw[i]);
  }
  // In order, each entry as 8 bytes but the last (6).
  uint8_t* const e = entries + size_t(items[i].column) * kTagSize;
  for (k = 0; k + 1 < kCount; ++k) std::memcpy(e + k * kTagSize, &v[k], sizeof(uint64_t));
  std::memcpy(e + (kCount - 1) * kTagSize, &v[kCount - 1], kTagSize);
}

// How the bytes of an item's `kCount` (3 to 5) float outputs are laid out
// from its values: the first 16 bytes from a lane holding outputs 0..3, the
// last 16 from a lane holding outputs kCount-3 .. kCount-1, each byte the
// lane's byte `index` (0x80: none) or'ed with `head` (type and status).
struct EntryBytes {
  uint8_t lo[32], lo_head[32], hi[32], hi_head[32];
};
template <size_t kCount>
constexpr EntryBytes MakeEntryBytes() {
  static_assert(kCount >= 3 && kCount <= 5 && kTagSize == 6 && tbt::ent::kType == 0 && tbt::ent::kStatus == 1 &&
                tbt::ent::kValue == 2);
  EntryBytes b{};
  for (size_t j = 0; j < 32; ++j) {
    const size_t lo = j % 16, hi = kCount * kTagSize - 16 + j % 16;
    const size_t lq = lo / kTagSize, lr = lo % kTagSize, hq = hi / kTagSize, hr = hi % kTagSize;
    b.lo[j] = lr < 2 ? 0x80 : uint8_t(4 * lq + lr - 2);
    b.lo_head[j] = lr == 0 ? tbt::kTypeFloat : lr == 1 ? tbt::kStatusGood : 0;
    b.hi[j] = hr < 2 ? 0x80 : uint8_t(4 * (hq - (kCount - 3)) + hr - 2);
    b.hi_head[j] = hr == 0 ? tbt::kTypeFloat : hr == 1 ? tbt::kStatusGood : 0;
  }
  return b;
}

// Items a, b, c, d of eight as four vectors, each with item m's in its low
// lane and item m + 4's in its high one.
__attribute__((target("avx2"), always_inline)) inline void Transpose(__m256i a, __m256i b, __m256i c, __m256i d,
                                                                     __m256i out[4]) {
  const __m256i ab_lo = _mm256_unpacklo_epi32(a, b), ab_hi = _mm256_unpackhi_epi32(a, b);
  const __m256i cd_lo = _mm256_unpacklo_epi32(c, d), cd_hi = _mm256_unpackhi_epi32(c, d);
  out[0] = _mm256_unpacklo_epi64(ab_lo, cd_lo);
  out[1] = _mm256_unpackhi_epi64(ab_lo, cd_lo);
  out[2] = _mm256_unpacklo_epi64(ab_hi, cd_hi);
  out[3] = _mm256_unpackhi_epi64(ab_hi, cd_hi);
}

constexpr uint32_t kFoldedBits = tbs::kOutputMask & ~tbs::kOutputRaw;

// The means as Mean gives them: the double sums over the counts, each
// rounded to a float.
__attribute__((target("avx2"), always_inline)) inline __m256i MeanEight(__m256d sum_lo, __m256d sum_hi, __m256i count) {
  const __m128 lo = _mm256_cvtpd_ps(_mm256_div_pd(sum_lo, _mm256_cvtepi32_pd(_mm256_castsi256_si128(count))));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_div_pd(sum_hi, _mm256_cvtepi32_pd(_mm256_extracti128_si256(count, 1))));
  return _mm256_castps_si256(_mm256_set_m128(hi, lo));
}

// Writes the outputs `kBits` (3 to 5 of them) of eight items whose values
// are all floats, `v` the values of output after output in their order:
// the entries laid out by byte shuffles.
template <uint32_t kBits>
__attribute__((target("avx2"), always_inline)) inline void StoreEightFloats(const __m256i* v,
                                                                            const CopyPlan::Item* items,
                                                                            uint8_t* entries) {
  constexpr size_t kCount = std::popcount(kBits);
  static constexpr EntryBytes kBytes = MakeEntryBytes<kCount>();
  const __m256i lo_index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBytes.lo));
  const __m256i lo_head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBytes.lo_head));
  const __m256i hi_index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBytes.hi));
  const __m256i hi_head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBytes.hi_head));
  const __m256i zero = _mm256_setzero_si256();
  __m256i front[4], back[4];
  Transpose(v[0], v[1], v[2], kCount > 3 ? v[3] : zero, front);
  Transpose(v[kCount - 3], v[kCount - 2], v[kCount - 1], zero, back);
  for (size_t m = 0; m < 4; ++m) {
    const __m256i lo = _mm256_or_si256(_mm256_shuffle_epi8(front[m], lo_index), lo_head);
    const __m256i hi = _mm256_or_si256(_mm256_shuffle_epi8(back[m], hi_index), hi_head);
    uint8_t* const e0 = entries + size_t(items[m].column) * kTagSize;
    uint8_t* const e4 = entries + size_t(items[m + 4].column) * kTagSize;
    constexpr size_t kHi = kCount * kTagSize - 16;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e0), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e0 + kHi), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e4), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e4 + kHi), _mm256_extracti128_si256(hi, 1));
  }
}

// The finished outputs of the items, eight at a time where all eight have
// values and every value folded is a float (outputs of one type: the
// entries are laid out by byte shuffles); any other eight one by one.
template <uint32_t kBits>
__attribute__((target("avx2"))) void WriteFloatOutputs(const Fold& s, const CopyPlan::Item* items, size_t n,
                                                       uint8_t* entries) {
  const __m256i ones = _mm256_set1_epi32(-1), zero = _mm256_setzero_si256();
  const __m256i float_type = _mm256_set1_epi32(tbt::kTypeFloat);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i count = Load8(s.count + i);
    // Every item with values (a count that converts as a signed one), every
    // output's value a float.
    __m256i ok = _mm256_and_si256(_mm256_cmpeq_epi32(Load8(s.any + i), ones), _mm256_cmpgt_epi32(count, zero));
    if constexpr ((kBits & (tbs::kOutputAverage | tbs::kOutputFirst)) != 0)
      ok = _mm256_and_si256(ok, _mm256_cmpeq_epi32(Load8(s.first_type + i), float_type));
    if constexpr ((kBits & tbs::kOutputMinimum) != 0)
      ok = _mm256_and_si256(ok, _mm256_cmpeq_epi32(Load8(s.min_type + i), float_type));
    if constexpr ((kBits & tbs::kOutputMaximum) != 0)
      ok = _mm256_and_si256(ok, _mm256_cmpeq_epi32(Load8(s.max_type + i), float_type));
    if constexpr ((kBits & tbs::kOutputLast) != 0)
      ok = _mm256_and_si256(ok, _mm256_cmpeq_epi32(Load8(s.last_type + i), float_type));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(ok)) != 0xFF) {
      for (size_t j = i; j < i + 8; ++j) WriteItemOutputs<kBits, true>(s, items, j, entries, nullptr);
      continue;
    }
    __m256i v[5];
    size_t k = 0;
    if constexpr ((kBits & tbs::kOutputAverage) != 0)
      v[k++] = MeanEight(_mm256_loadu_pd(s.fsum + i), _mm256_loadu_pd(s.fsum + i + 4), count);
    if constexpr ((kBits & tbs::kOutputMinimum) != 0) v[k++] = Load8(s.min_raw + i);
    if constexpr ((kBits & tbs::kOutputMaximum) != 0) v[k++] = Load8(s.max_raw + i);
    if constexpr ((kBits & tbs::kOutputFirst) != 0) v[k++] = Load8(s.first_raw + i);
    if constexpr ((kBits & tbs::kOutputLast) != 0) v[k++] = Load8(s.last_raw + i);
    StoreEightFloats<kBits>(v, items + i, entries);
  }
  for (; i < n; ++i) WriteItemOutputs<kBits, true>(s, items, i, entries, nullptr);
}

// What folding the samples of eight items gives: their first values,
// extremes, last values and float sums.
struct WideFolded {
  __m256 first, mn, mx, last;
  __m512d sum;
};

// Folds `count` (> 0) ring records' samples of eight items whose entries lie
// one after the other from `at` on, each record's entries in one masked
// load and one word shuffle, their heads compared byte by byte; false when
// any sample is no float to fold. The minimum and maximum instructions take
// the value where it is below (above) the one kept, as the comparisons
// of the one-by-one fold do (a NaN never replaces one, nor -0 a 0).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"), always_inline)) inline bool FoldEightWide(
    const uint8_t* const* rings, size_t count, int32_t at, WideFolded* f) {
  static_assert(tbt::ent::kType == 0 && tbt::ent::kStatus == 1 && tbt::ent::kValue == 2 && tbt::kEntrySize == 6,
                "entries of three words");
  alignas(64) static constexpr uint16_t kValueWords[32] = {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23};
  // Entry j's type byte (6j), its status byte one above.
  constexpr uint64_t kTypes = 0x041041041041ull;
  const __m512i value_words = _mm512_load_si512(kValueWords);
  const __m512i head = _mm512_set1_epi16(int16_t(tbt::kTypeFloat | tbt::kStatusPastPersistence << 8));
  const uint8_t* const* const end = rings + count;
  __m512i v = _mm512_maskz_loadu_epi16(0xFFFFFF, *rings + at);
  __m256 x = _mm256_castsi256_ps(_mm512_castsi512_si256(_mm512_permutexvar_epi16(value_words, v)));
  uint64_t match = _mm512_cmpeq_epi8_mask(v, head);
  uint64_t floats = match, past = match;
  __m256 mn = x, mx = x;
  __m512d sum = _mm512_add_pd(_mm512_setzero_pd(), _mm512_cvtps_pd(x));
  f->first = x;
  for (const uint8_t* const* r = rings + 1; r != end; ++r) {
    v = _mm512_maskz_loadu_epi16(0xFFFFFF, *r + at);
    x = _mm256_castsi256_ps(_mm512_castsi512_si256(_mm512_permutexvar_epi16(value_words, v)));
    match = _mm512_cmpeq_epi8_mask(v, head);
    floats &= match;
    past |= match;
    mn = _mm256_min_ps(x, mn);
    mx = _mm256_max_ps(x, mx);
    sum = _mm512_add_pd(sum, _mm512_cvtps_pd(x));
  }
  f->mn = mn;
  f->mx = mx;
  f->last = x;
  f->sum = sum;
  return (floats & kTypes) == kTypes && (past & kTypes << 1) == 0;
}
#pragma GCC diagnostic pop

// Folds all `count` samples `rings` of a record (from no value on) and
// writes the record's finished outputs `kBits` (3 to 5 of them), as
// FoldGroupAvx2 and then WriteOutputs would: eight items whose samples are
// all floats to fold go straight from registers into the record, any other
// eight (and the last, short of eight) through their state.
template <uint32_t kBits>
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) void FoldWholeRecord(FoldState& state, const CopyPlan& p,
                                                                               const uint8_t* const* rings,
                                                                               size_t count, uint8_t* entries) {
  const Fold s(state);
  const int32_t* const from = p.from.data();
  const CopyPlan::Item* const items = p.items.data();
  const size_t n = p.from.size(), real = p.items.size();
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (size_t i = 0; i < n; i += 8) {
    // Padding lanes fold anything: no output is written from them.
    const size_t lanes = real > i ? std::min<size_t>(8, real - i) : 8;
    const __m256i padding = _mm256_cmpgt_epi32(lane, _mm256_set1_epi32(int(lanes) - 1));
    bool together = true;
    for (size_t j = 1; together && j < lanes; ++j) together = from[i + j] == from[i] + int32_t(j * tbt::kEntrySize);
    if (together && lanes == 8) {
      WideFolded w;
      if (FoldEightWide(rings, count, from[i], &w)) {
        __m256i v[5];
        size_t k = 0;
        if constexpr ((kBits & tbs::kOutputAverage) != 0)
          v[k++] =
              _mm256_castps_si256(_mm512_maskz_cvtpd_ps(0xFF, _mm512_div_pd(w.sum, _mm512_set1_pd(double(count)))));
        if constexpr ((kBits & tbs::kOutputMinimum) != 0) v[k++] = _mm256_castps_si256(w.mn);
        if constexpr ((kBits & tbs::kOutputMaximum) != 0) v[k++] = _mm256_castps_si256(w.mx);
        if constexpr ((kBits & tbs::kOutputFirst) != 0) v[k++] = _mm256_castps_si256(w.first);
        if constexpr ((kBits & tbs::kOutputLast) != 0) v[k++] = _mm256_castps_si256(w.last);
        StoreEightFloats<kBits>(v, items + i, entries);
      } else {
        FoldOneByOne(s, from, i, rings, count, false);
        for (size_t j = i; j < i + 8; ++j) WriteItemOutputs<kBits, true>(s, items, j, entries, nullptr);
      }
      continue;
    }
    EightFolded f;
    if (together) {
      FoldTogether<false>(s, i, rings, count, from[i], lanes, &f);
    } else {
      StartEight(f);
      FoldGathered<false>(f, from + i, rings, count);
    }
    const bool simple = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(f.simple, padding))) == 0xFF;
    if (simple && lanes == 8) {
      __m256i v[5];
      size_t k = 0;
      if constexpr ((kBits & tbs::kOutputAverage) != 0)
        v[k++] = MeanEight(f.sum_lo, f.sum_hi, _mm256_set1_epi32(int(count)));
      if constexpr ((kBits & tbs::kOutputMinimum) != 0) v[k++] = f.mn;
      if constexpr ((kBits & tbs::kOutputMaximum) != 0) v[k++] = f.mx;
      if constexpr ((kBits & tbs::kOutputFirst) != 0) v[k++] = f.first;
      if constexpr ((kBits & tbs::kOutputLast) != 0) v[k++] = f.last;
      StoreEightFloats<kBits>(v, items + i, entries);
      continue;
    }
    if (simple)
      KeepEight(s, i, f, count, false);
    else
      FoldOneByOne(s, from, i, rings, count, false);
    for (size_t j = i; j < i + lanes; ++j) WriteItemOutputs<kBits, true>(s, items, j, entries, nullptr);
  }
}

using FoldWholeFn = void (*)(FoldState&, const CopyPlan&, const uint8_t* const*, size_t, uint8_t*);
template <uint32_t kBits>
constexpr FoldWholeFn FoldWholeOf() {
  if constexpr (std::popcount(kBits) >= 3)
    return &FoldWholeRecord<kBits>;
  else
    return nullptr;
}
template <size_t... kI>
constexpr std::array<FoldWholeFn, sizeof...(kI)> FoldWholeTable(std::index_sequence<kI...>) {
  return {FoldWholeOf<uint32_t(kI) & kFoldedBits>()...};
}

// FoldWholeRecord for the plan's outputs where the processor has the wide
// loads and there are three outputs or more; else none.
FoldWholeFn FoldWholeFor(const CopyPlan& p) {
  static constexpr auto kFns = FoldWholeTable(std::make_index_sequence<kFoldedBits + 1>());
  return HasWideLoads() ? kFns[p.outputs & kFoldedBits] : nullptr;
}

// Writes the items' outputs `kBits` (folded outputs only), as
// WriteItemOutputs for each.
template <uint32_t kBits, bool kFinished>
void WriteOutputsOf(const CopyPlan& p, FoldState& state, uint8_t* entries, Accumulator* acc) {
  constexpr size_t kCount = std::popcount(kBits);
  if constexpr (kCount > 0) {
    const Fold s(state);
    const CopyPlan::Item* const items = p.items.data();
    const size_t n = p.items.size();
    if constexpr (kFinished && kCount >= 3) {
      if (vec::cpu().avx2) return WriteFloatOutputs<kBits>(s, items, n, entries);
    }
    for (size_t i = 0; i < n; ++i) WriteItemOutputs<kBits, kFinished>(s, items, i, entries, acc);
  }
}

using WriteOutputsFn = void (*)(const CopyPlan&, FoldState&, uint8_t*, Accumulator*);
template <bool kFinished, size_t... kI>
constexpr std::array<WriteOutputsFn, sizeof...(kI)> WriteOutputsTable(std::index_sequence<kI...>) {
  return {&WriteOutputsOf<uint32_t(kI) & kFoldedBits, kFinished>...};
}

void WriteOutputs(const CopyPlan& p, FoldState& s, uint8_t* entries, bool finished, Accumulator* acc) {
  static constexpr auto kFinishedFns = WriteOutputsTable<true>(std::make_index_sequence<kFoldedBits + 1>());
  static constexpr auto kBuildingFns = WriteOutputsTable<false>(std::make_index_sequence<kFoldedBits + 1>());
  (finished ? kFinishedFns : kBuildingFns)[p.outputs & kFoldedBits](p, s, entries, acc);
}

void ResizeFold(FoldState& s, size_t n) {
  for (auto* v : {&s.any, &s.count, &s.first_raw, &s.first_type, &s.min_raw, &s.min_type, &s.max_raw, &s.max_type,
                  &s.last_raw, &s.last_type})
    v->assign(n, 0);
  s.fsum.assign(n, 0.0);
  s.isum.assign(n, 0);
  s.usum.assign(n, 0);
}

}  // namespace

void CZqTrendTBDataStreamingMFC::StartFold(RateGroup& g, uint8_t* rec, double time) {
  tbs::TrendRecordRef r(rec, g.tbs_entries);
  r.set_time(time);
  r.set_missing(g.placed > 0 ? g.placed : 1);
  // Every entry empty, unless the record was made under this plan: the
  // items' outputs are written whenever the words are released.
  if (!MadeUnderPlan(g)) bytes::store_bytes({rec, size_t(r.size())}, kHead, g.plan.blanks.data(), g.plan.blanks.size());
  std::fill(g.fold.any.begin(), g.fold.any.end(), 0u);
}

void CZqTrendTBDataStreamingMFC::WriteFold(RateGroup& g, uint8_t* rec, bool finished) {
  WriteOutputs(g.plan, g.fold, rec + kHead, finished, g.acc.data());
  if (finished) tbs::TrendRecordRef(rec, g.tbs_entries).set_missing(0);
}

void CZqTrendTBDataStreamingMFC::LoadFold(RateGroup& g, const uint8_t* rec) {
  const CopyPlan& p = g.plan;
  FoldState& s = g.fold;
  const uint8_t* const entries = rec + kHead;
  const size_t n = p.items.size();
  for (size_t i = 0; i < n; ++i)
    s.any[i] =
        entries[size_t(p.items[i].column) * kTagSize + tbt::ent::kStatus] == tbt::kStatusPastPersistence ? 0u : ~0u;
  // Output by output, in their order (the first value's output after the
  // average's), the items' values.
  for (size_t k = 0; k < p.bits.size(); ++k) {
    const uint32_t bit = p.bits[k];
    uint32_t* raws = bit == tbs::kOutputMinimum   ? s.min_raw.data()
                     : bit == tbs::kOutputMaximum ? s.max_raw.data()
                     : bit == tbs::kOutputLast    ? s.last_raw.data()
                                                  : s.first_raw.data();
    uint32_t* types = bit == tbs::kOutputMinimum   ? s.min_type.data()
                      : bit == tbs::kOutputMaximum ? s.max_type.data()
                      : bit == tbs::kOutputLast    ? s.last_type.data()
                                                   : s.first_type.data();
    for (size_t i = 0; i < n; ++i) {
      if (!s.any[i]) continue;
      const CopyPlan::Item& item = p.items[i];
      const uint8_t* const e = entries + (size_t(item.column) + k) * kTagSize;
      std::memcpy(&raws[i], e + tbt::ent::kValue, sizeof(uint32_t));
      types[i] = e[tbt::ent::kType];
      if (bit == tbs::kOutputAverage) {
        const Accumulator& a = g.acc[item.column];
        s.fsum[i] = a.fsum, s.isum[i] = a.isum, s.usum[i] = a.usum, s.count[i] = a.count;
      }
    }
  }
}

int CZqTrendTBDataStreamingMFC::FoldRecords(RateGroup& g, int max, double* time, bool* completed) {
  const CopyPlan& plan = g.plan;
  *completed = false;
  bool fires = false;
  double at = 0.0;
  if (max <= 0 || !plan.fold_apart || plan.items.empty() || !EndCheckByTime(g, &fires, &at)) return 0;
  const uint64_t rs = g.ring.record_size();
  const int32_t records = g.ring.records();
  if (rs != plan.ring_record_size || rs < kHead || records <= 0 || g.next_record < 0 || g.next_record >= records ||
      !bytes::fits(g.ring.size(), g.ring.record0_offset(), rs * uint64_t(records)))
    return 0;
  if (g.capacity <= 0 || g.write_pos < 0 || g.write_pos >= g.capacity || g.acc.size() < plan.entries) return 0;
  const uint64_t out_size = g.ring_mode ? g.tbs_view_size : g.block.size();
  const uint64_t out_base = g.ring_mode ? g.tbs_record_offset : 0;
  if (!bytes::fits(out_size, out_base, g.tbs_record_size * uint64_t(g.capacity))) return 0;
  const uint8_t* const area = g.ring.base() + g.ring.record0_offset();

  FoldState& s = g.fold;
  if (s.any.size() != plan.from.size()) ResizeFold(s, plan.from.size());
  const bool avx2 = vec::cpu().avx2;
  const FoldWholeFn fold_whole = avx2 ? FoldWholeFor(plan) : nullptr;
  uint8_t* rec = CurrentRecord(g);
  if (g.sample_counter != 0) LoadFold(g, rec);
  int m = 0;
  int64_t pre = g.pre_countdown;
  int32_t idx = g.next_record;
  double t = 0.0;
  // The record's samples at once: the ring records that go into the record
  // being built, up to its last sample and the run's end, complete ones up
  // to the one the end event fires on.
  const size_t group_room = size_t(std::max<int32_t>(g.per_sample, 1));
  std::vector<const uint8_t*> group(group_room);
  auto take_group = [&]() -> int {
    const int64_t wanted = std::min<int64_t>(
        {std::max<int64_t>(int64_t(g.per_sample) - g.sample_counter, 1), max - m, int64_t(group_room)});
    const bool end_check = fires && pre == 0;
    const uint8_t** const out = group.data();
    int n = 0;
    for (int32_t i = idx; n < wanted; i = i + 1 >= records ? 0 : i + 1) {
      const uint8_t* const r = area + uint64_t(i) * rs;
      double rt;
      if (!TakesRecord(r, end_check, at, &rt)) break;
      out[n++] = r;
    }
    return n;
  };
  const int32_t ahead = int32_t(std::clamp<uint64_t>(8192 / rs, 1, uint64_t(g.per_sample)));
  while (m < max) {
    bool written = false;  // the record's outputs (when completed)
    if (avx2) {
      const int n = take_group();
      if (n == 0) break;
      const bool goes_on = g.sample_counter != 0;
      if (!goes_on) StartFold(g, rec, bytes::get<double>({group[0], size_t(rs)}, tbt::rec::kTime));
      const int64_t end = int64_t(idx) + n - 1;  // n < records: one wrap at most
      const int32_t last = int32_t(end >= records ? end - records : end);
      idx = last + 1 >= records ? 0 : last + 1;
      // The next record's samples arrive while these fold.
      if (max - m > n) PrefetchRecords(area, rs, records, idx, std::min(ahead, max - m - n));
      written = fold_whole && !goes_on && n == g.per_sample;
      if (written)
        fold_whole(s, plan, group.data(), size_t(n), rec + kHead);
      else
        FoldGroupAvx2(s, plan.from.data(), plan.from.size(), plan.items.size(), group.data(), size_t(n), goes_on);
      t = bytes::get<double>({group[size_t(n) - 1], size_t(rs)}, tbt::rec::kTime);
      m += n;
      g.sample_counter += n;
      *completed = g.sample_counter >= g.per_sample;
    } else {
      const uint8_t* const r = area + uint64_t(idx) * rs;
      double rt;
      // The end event's check runs once the pre-trigger records are done.
      if (!TakesRecord(r, fires && pre == 0, at, &rt)) break;
      if (g.sample_counter == 0) StartFold(g, rec, rt);
      FoldValues(s, plan.from.data(), plan.from.size(), r);
      t = rt;
      ++m;
      idx = idx + 1 >= records ? 0 : idx + 1;
      *completed = ++g.sample_counter >= g.per_sample;
    }
    if (!*completed) continue;
    if (written)
      tbs::TrendRecordRef(rec, g.tbs_entries).set_missing(0);
    else
      WriteFold(g, rec, true);
    g.sample_counter = 0;
    if (pre > 0) --pre;
    g.copied_end_time = t;
    CompleteRecord(g);
    if (!g.ring_mode && g.write_pos >= g.capacity) break;  // a full block goes to the file first
    rec = CurrentRecord(g);
  }
  if (m == 0) return 0;
  if (g.sample_counter != 0) WriteFold(g, rec, false);
  g.copied_end_time = t;
  g.pre_countdown = pre;
  g.next_record = idx;
  *time = t;
  return m;
}

}  // namespace zq::stream
