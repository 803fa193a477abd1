// Streaming engine: captures, copying and folding, the end event, the end
// of a capture and the disk-full report.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "formats/item_types.h"
#include "formats/tbs_create.h"
#include "formats/tbs_format.h"
#include "formats/tbs_names.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "streaming/stream_engine.h"
#include "streaming/stream_repair.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::stream {

namespace {

constexpr DWORD kRetryInBlocks = 0xFFFFFFFFu;

float AsFloat(uint8_t type, uint32_t raw) {
  if (type == tbt::kTypeFloat) return std::bit_cast<float>(raw);
  if (type == kDataTypeSigned) return static_cast<float>(std::bit_cast<int32_t>(raw));
  return static_cast<float>(raw);
}

constexpr size_t kHead = tbs::kTrendRecordHeadSize, kTagSize = tbs::kTrendTagValueSize;
// The folded outputs, in the order of their columns.
constexpr uint32_t kFoldOrder[] = {tbs::kOutputAverage, tbs::kOutputMinimum, tbs::kOutputMaximum, tbs::kOutputFirst,
                                   tbs::kOutputLast};

int64_t ToRecords(const uint8_t* action, int32_t period_ms) {
  tbs::TbdsActionView a(action);
  int64_t v = a.value();
  if (a.unit() == tbs::TbdsActionView::kMilliseconds) v = period_ms > 0 ? v / period_ms : v;
  return std::min<int64_t>(v, INT32_MAX);
}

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

// Whether the processor has 32-byte moves.
bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// Copies `count` records `from_stride` bytes apart into records
// `to_stride` bytes apart, each made as the plan's whole runs say: a few
// dozen records at a time (as many as stay in the first-level cache), each
// move for all of them before the next, the blanks loaded once per move. Where
// `blanks_there`, the records hold the blanks already and only the runs
// from the ring are copied.
constexpr size_t kRecordsAtOnce = 64, kBytesAtOnce = 16384;
// Longer runs are copied by memcpy, record by record.
constexpr size_t kLongestMoved = 256;
__attribute__((target("avx2"))) void CopyRecordsAvx2(const uint8_t* from, size_t from_stride, uint8_t* to,
                                                     size_t to_stride, size_t count, const CopyPlan& p,
                                                     bool blanks_there) {
  const uint8_t* const blanks = p.blanks.data();
  const size_t at_once = std::clamp<size_t>(kBytesAtOnce / (from_stride + to_stride), 1, kRecordsAtOnce);
  for (size_t k0 = 0; k0 < count; k0 += at_once) {
    const size_t n = std::min(at_once, count - k0);
    const uint8_t* const f = from + k0 * from_stride;
    uint8_t* const t = to + k0 * to_stride;
    for (const CopyPlan::Move& m : p.moves) {
      if (m.blank) {
        if (blanks_there) continue;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blanks + m.from));
        for (size_t k = 0; k < n; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + k * to_stride + m.to), v);
      } else {
        for (size_t k = 0; k < n; ++k)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + k * to_stride + m.to),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + k * from_stride + m.from)));
      }
    }
    for (const CopyPlan::Run& r : p.other) {
      if (r.blank && blanks_there) continue;
      for (size_t k = 0; k < n; ++k)
        std::memcpy(t + k * to_stride + r.to, (r.blank ? blanks : f + k * from_stride) + r.from, r.size);
    }
  }
}
void CopyRecords(const uint8_t* from, size_t from_stride, uint8_t* to, size_t to_stride, size_t count,
                 const CopyPlan& p, bool blanks_there) {
  if (p.move == 32) return CopyRecordsAvx2(from, from_stride, to, to_stride, count, p, blanks_there);
  const uint8_t* const blanks = p.blanks.data();
  for (size_t k = 0; k < count; ++k, from += from_stride, to += to_stride) {
    for (const CopyPlan::Move& m : p.moves)
      if (!(m.blank && blanks_there)) std::memcpy(to + m.to, (m.blank ? blanks : from) + m.from, 16);
    for (const CopyPlan::Run& r : p.other)
      if (!(r.blank && blanks_there)) std::memcpy(to + r.to, (r.blank ? blanks : from) + r.from, r.size);
  }
}

double Mb(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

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

// ---------------------------------------------------------------------------
// creating a capture

HRESULT CZqTrendTBDataStreamingMFC::CreateCapture(RateGroup& g, double t) {
  const bool ring = tbs::TbdsOperationView(operation_->data()).capture_size() > 0;
  DWORD err = CreateCaptureOnce(g, t, ring);
  if (err == kRetryInBlocks) err = CreateCaptureOnce(g, t, false);
  if (err) {
    ReportDiskFull(err);
    return static_cast<HRESULT>(err);
  }
  return S_OK;
}

DWORD CZqTrendTBDataStreamingMFC::CreateCaptureOnce(RateGroup& g, double t, bool ring) {
  tbs::TbdsOperationRef op(operation_->data());
  const int32_t period = g.period_ms();
  const uint32_t outputs = static_cast<uint32_t>(output_count_);

  // Items that can be placed: those with a column of the ring.
  uint32_t n = 0;
  for (auto& e : g.items)
    if (e->tbt_column >= 0 && e->tbt_column < g.ring.slots()) ++n;

  CBstr stamp;
  const double seconds = std::floor(t / 1000.0);
  FormatFileTimeStamp(static_cast<int32_t>(seconds), stamp);
  const uint32_t ms = static_cast<uint32_t>(t - seconds * 1000.0);
  std::u16string path;
  DWORD err = tbs::build_tbs_path(folder_.View(), cs_name_.View(), name_.View(), static_cast<uint32_t>(g.rate_us),
                                  stamp.View(), ms, &path);
  if (err) return err;
  // A capture starting where a listed one started would replace its file.
  if (listed_paths_.count(path)) return ERROR_ALREADY_EXISTS;
  CreateFolderPath(folder_.Str());

  int64_t ring_records = 0;
  const uint64_t columns = tbs::tbs_columns_for(n, outputs);
  const uint64_t record_size = tbs::tbs_record_size(columns, outputs);
  const uint64_t record_offset = tbs::tbs_record_offset(columns);
  if (ring) {
    ring_records =
        op.size_unit() == tbs::TbdsOperationView::kUnitRecords ? op.capture_size() : op.capture_size() / period;
    ring_records = std::clamp<int64_t>(ring_records, 10, INT32_MAX);
    if (record_offset + record_size * static_cast<uint64_t>(ring_records) > kMaxRingCaptureBytes) {
      // Too large for a ring: this and later captures are written in blocks.
      ring = false;
      op.set_capture_size(0);
    }
  }

  std::array<uint8_t, kEventSize> start_image{}, end_image{};
  ExpandEvent(*start_event_, start_image.data());
  ExpandEvent(*end_event_, end_image.data());
  tbs::TbsCreateInfo ci;
  ci.path = path;
  ci.folder = folder_.View();
  ci.control_system = cs_name_.View();
  ci.stream_name = name_.View();
  ci.items = n;
  ci.rate_us = static_cast<uint32_t>(g.rate_us);
  ci.start_event = start_image.data();
  ci.end_event = end_image.data();
  ci.start_action = start_action_ ? start_action_->data() : nullptr;
  ci.end_action = end_action_ ? end_action_->data() : nullptr;
  ci.operation = operation_->data();
  ci.block_mode = !ring;
  tbs::TbsCreated created;
  err = tbs::create_tbs_file(ci, &created);
  if (err) return err;
  // Held while the capture writes the file: a repair leaves it alone.
  hold_stream_file(created.file);
  if (created.columns != columns || created.record_size != record_size || created.record_offset != record_offset) {
    CloseHandle(created.file);
    DeleteFileW(path.c_str());
    return ERROR_INVALID_DATA;
  }

  auto drop_file = [&]() {
    CloseHandle(created.file);
    DeleteFileW(path.c_str());
  };

  g.pre_countdown = start_action_ ? ToRecords(start_action_->data(), period) : 0;
  g.post_wanted = end_action_ ? ToRecords(end_action_->data(), period) : 0;
  g.post_action = end_action_ != nullptr;
  g.disk_reserve_mb = ring ? 0.0 : kBlockReserveMb;

  int32_t block_records = 0;
  if (!ring) {
    block_records = static_cast<int32_t>(std::clamp<int64_t>(300 / period + 1, 1, 100));
    if (IsDiskSpaceLow(folder_.Str(), Mb(record_size * uint64_t(block_records)) + g.disk_reserve_mb)) {
      drop_file();
      return ERROR_DISK_FULL;
    }
  }
  const uint64_t map_size = ring ? record_offset + record_size * uint64_t(ring_records) : record_offset;
  HANDLE mapping = nullptr;
  void* view = nullptr;
  DWORD map_err = ERROR_DISK_FULL;
  if (!IsDiskSpaceLow(folder_.Str(), Mb(map_size) + g.disk_reserve_mb)) {
    const std::u16string map_name = tbs::tbs_mapping_name(path);
    mapping = CreateFileMappingW(created.file, nullptr, PAGE_READWRITE, static_cast<DWORD>(map_size >> 32),
                                 static_cast<DWORD>(map_size), map_name.c_str());
    if (mapping) {
      view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(map_size));
      if (!view) {
        map_err = GetLastError();
        CloseHandle(mapping);
        mapping = nullptr;
      }
    } else {
      map_err = GetLastError();
    }
  }
  if (!view) {
    drop_file();
    if (ring) return kRetryInBlocks;
    return map_err ? map_err : ERROR_DISK_FULL;
  }

  g.stream = std::make_unique<StreamFile>();
  g.stream->rate_us = g.rate_us;
  g.stream->columns = static_cast<uint32_t>(columns);
  g.stream->file = created.file;
  g.tbs_view = static_cast<uint8_t*>(view);
  g.tbs_view_size = map_size;
  g.tbs_mapping = mapping;
  g.tbs_record_size = record_size;
  g.tbs_record_offset = record_offset;
  g.tbs_columns = static_cast<uint32_t>(columns);
  g.tbs_entries = static_cast<uint32_t>(tbs::tbs_record_entries(record_size));
  g.tbs_path = path.c_str();
  g.ring_mode = ring;
  g.capacity = ring ? static_cast<int32_t>(ring_records) : block_records;
  if (!ring) g.block.assign(record_size * uint64_t(block_records), 0);
  g.acc.assign(g.tbs_entries, Accumulator{});
  g.plan = CopyPlan{};  // a new file: no record of it made yet
  g.placed = 0;

  tbs::TbsHeaderRef h(g.tbs_view);
  h.set_items(0);
  uint32_t i = 0;
  for (auto& e : g.items)
    if (e->tbt_column >= 0 && e->tbt_column < g.ring.slots()) PlaceItem(g, *e, int64_t(i++) * outputs);
  if (ring) h.set_capacity(static_cast<uint32_t>(ring_records));
  h.set_capture_start(t);
  h.set_first_record_time(t);
  g.sample_counter = 0;
  g.write_pos = 0;
  g.records_written = 0;
  int64_t per_sample =
      op.interval_unit() == tbs::TbdsOperationView::kIntervalMilliseconds ? op.interval() / period : op.interval();
  g.per_sample = static_cast<int32_t>(std::clamp<int64_t>(per_sample, 1, INT32_MAX));
  g.end_fired = false;
  g.post_records = 0;
  g.end_trigger_time = 0.0;
  g.copied_end_time = g.completed_end_time = 0.0;
  g.pending_end_index = -1;
  g.entry_offset = 0;
  g.capture_open = true;
  g.capturing = true;
  g.counted_active = true;
  ++active_captures_;
  state_ = kStateCapturing;
  if (end_event_) OrderRateGroups(*end_event_, false);
  return 0;
}

bool CZqTrendTBDataStreamingMFC::PlaceItem(RateGroup& g, ItemEntry& item, int64_t column) {
  if (item.tbt_column < 0 || !g.stream || !g.tbs_view || column < 0) return false;
  const uint32_t c = static_cast<uint32_t>(column);
  g.stream->mark(c, static_cast<uint32_t>(output_count_));
  tbs::tbs_set_item_name(g.tbs_view, g.tbs_record_offset, c, item.name.View());
  tbs::tbs_set_item_alias(g.tbs_view, g.tbs_record_offset, c, item.alias.View());
  item.tbs_column = static_cast<int32_t>(c);
  ++g.placed;
  tbs::TbsHeaderRef(g.tbs_view).set_items(static_cast<uint32_t>(g.placed));
  return true;
}

void CZqTrendTBDataStreamingMFC::ClearItem(RateGroup& g, ItemEntry& item) {
  if (item.tbs_column < 0) return;
  const uint32_t c = static_cast<uint32_t>(item.tbs_column);
  if (g.stream) g.stream->free(c, static_cast<uint32_t>(output_count_));
  if (g.tbs_view) {
    tbs::tbs_set_item_name(g.tbs_view, g.tbs_record_offset, c, u"");
    tbs::tbs_set_item_alias(g.tbs_view, g.tbs_record_offset, c, u"");
  }
  item.tbs_column = -1;
  if (g.placed > 0) --g.placed;
  if (g.tbs_view) tbs::TbsHeaderRef(g.tbs_view).set_items(static_cast<uint32_t>(g.placed));
}

void CZqTrendTBDataStreamingMFC::TakePreTrigger(RateGroup& g) {
  if (!start_action_ || g.pre_countdown <= 0) {
    g.pre_countdown = 0;
    return;
  }
  int64_t moved = 0;
  double t = 0.0;
  {
    tbt::SpinGuard guard(g.ring);
    const tbt::Counters c = guard.held() ? g.ring.readable_counters() : tbt::Counters{};
    const int32_t records = g.ring.records();
    if (c.filled <= 0) {
      g.pre_countdown = 0;
      return;
    }
    const int64_t available = (int64_t(g.next_record) - c.oldest + records) % records;
    const int64_t wanted = g.pre_countdown * int64_t(g.per_sample);  // 64-bit: never overflows
    moved = wanted < available ? wanted : available;
    g.next_record = static_cast<int32_t>((int64_t(g.next_record) - moved + records) % records);
    g.ring.record_time(g.next_record, &t);
  }
  // The stream records before the trigger.
  const int64_t before = (moved + g.per_sample - 1) / g.per_sample;
  g.pre_countdown = before;
  tbs::TbsHeaderRef h(g.tbs_view);
  tbt::SpinGuard guard(h.spin_word());
  if (!guard.held()) return;
  int64_t index = h.start_trigger_index() + before;
  if (g.ring_mode) index %= g.capacity;
  h.set_start_trigger_index(static_cast<int32_t>(std::min<int64_t>(index, INT32_MAX)));
  h.set_capture_start(t);
  h.set_first_record_time(t);
}

// ---------------------------------------------------------------------------
// copying

uint8_t* CZqTrendTBDataStreamingMFC::CurrentRecord(RateGroup& g) {
  if (g.ring_mode) return g.tbs_view + g.tbs_record_offset + g.tbs_record_size * uint64_t(g.write_pos);
  return g.block.data() + g.tbs_record_size * uint64_t(g.write_pos);
}

const CopyPlan& CZqTrendTBDataStreamingMFC::PlanFor(RateGroup& g) {
  CopyPlan& p = g.plan;
  const uint32_t outputs = tbs::TbdsOperationView(operation_->data()).outputs();
  bool same = p.outputs == outputs && p.ring_record_size == g.ring.record_size() &&
              p.record_size == g.tbs_record_size && p.entries == g.tbs_entries && p.accumulators == g.acc.size() &&
              p.columns.size() == g.items.size();
  for (size_t i = 0; same && i < g.items.size(); ++i)
    same = p.columns[i] == std::pair{g.items[i]->tbt_column, g.items[i]->tbs_column};
  if (same) return p;

  p = CopyPlan{};
  p.outputs = outputs;
  p.ring_record_size = g.ring.record_size();
  p.record_size = g.tbs_record_size;
  p.entries = g.tbs_entries;
  p.accumulators = g.acc.size();
  for (auto& item : g.items) p.columns.emplace_back(item->tbt_column, item->tbs_column);
  p.blanks.assign(size_t(g.tbs_entries) * kTagSize, 0);
  for (uint32_t i = 0; i < g.tbs_entries; ++i)
    tbs::TrendTagValueRef(p.blanks.data() + size_t(i) * kTagSize).set_empty();
  for (uint32_t bit : kFoldOrder)
    if (outputs & bit) p.bits.push_back(bit);

  // An item takes part when its ring entry is inside the ring record and
  // its column inside the capture record; later items win a shared column.
  const int32_t ring_entries = int32_t(tbs::tbs_record_entries(g.ring.record_size()));
  const size_t fold_limit = std::min<size_t>(g.tbs_entries, g.acc.size());
  std::vector<int32_t> source(g.tbs_entries, -1);
  for (auto& item : g.items) {
    if (item->tbt_column < 0 || item->tbs_column < 0 || item->tbt_column >= ring_entries) continue;
    const auto column = uint32_t(item->tbs_column);
    if (outputs == tbs::kOutputRaw) {
      if (column < g.tbs_entries) source[column] = item->tbt_column;
      continue;
    }
    const size_t fit = column < fold_limit ? std::min<size_t>(p.bits.size(), fold_limit - column) : 0;
    if (fit > 0) p.items.push_back({kHead + size_t(item->tbt_column) * kTagSize, column, uint32_t(fit)});
  }
  if (outputs != tbs::kOutputRaw && !p.bits.empty()) {
    // Every placed item folds every output, into columns of its own.
    size_t placed = 0;
    for (auto& item : g.items) placed += item->tbs_column >= 0;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const CopyPlan::Item& item : p.items) spans.emplace_back(item.column, item.column + item.outputs);
    std::sort(spans.begin(), spans.end());
    bool apart = placed == p.items.size();
    for (size_t i = 0; apart && i < p.items.size(); ++i)
      apart = p.items[i].outputs == p.bits.size() && (i == 0 || spans[i - 1].second <= spans[i].first);
    p.fold_apart = apart;
    for (const CopyPlan::Item& item : p.items) p.from.push_back(int32_t(item.from));
    while (!p.from.empty() && p.from.size() % 8 != 0) p.from.push_back(p.from.back());
  }
  if (outputs == tbs::kOutputRaw) {
    for (uint32_t j = 0; j < g.tbs_entries; ++j) {
      const bool blank = source[j] < 0;
      const size_t from = blank ? size_t(j) * kTagSize : kHead + size_t(source[j]) * kTagSize;
      CopyPlan::Run* last = p.runs.empty() ? nullptr : &p.runs.back();
      if (last && last->blank == blank && last->from + last->size == from)
        last->size += kTagSize;
      else
        p.runs.push_back({kHead + size_t(j) * kTagSize, from, kTagSize, blank});
    }
    p.whole = p.runs;
    if (!p.whole.empty() && !p.whole[0].blank && p.whole[0].from == kHead) {
      p.whole[0].to = p.whole[0].from = 0;
      p.whole[0].size += kHead;
    } else {
      p.whole.insert(p.whole.begin(), CopyPlan::Run{0, 0, kHead, false});
    }
    p.move = HasAvx2() ? 32 : 16;
    for (const CopyPlan::Run& r : p.whole) {
      if (r.size < p.move || r.size > kLongestMoved) {
        p.other.push_back(r);
        continue;
      }
      for (size_t i = 0; i + p.move < r.size; i += p.move)
        p.moves.push_back({uint32_t(r.to + i), uint32_t(r.from + i), r.blank});
      p.moves.push_back({uint32_t(r.to + r.size - p.move), uint32_t(r.from + r.size - p.move), r.blank});
    }
  }
  return p;
}

namespace {

// Whether the capture record at the group's write position was made under
// the current plan (its entries that are no item's output are empty); marks
// it so from now on.
bool MadeUnderPlan(RateGroup& g) {
  std::vector<bool>& made = g.plan.made;
  if (g.plan.outputs == tbs::kOutputRaw || g.write_pos < 0 || g.capacity <= 0 || g.write_pos >= g.capacity)
    return false;
  if (made.size() != size_t(g.capacity)) made.assign(size_t(g.capacity), false);
  const bool was = made[size_t(g.write_pos)];
  made[size_t(g.write_pos)] = true;
  return was;
}

}  // namespace

void CZqTrendTBDataStreamingMFC::BeginRecord(RateGroup& g, uint8_t* rec, double time) {
  tbs::TrendRecordRef r(rec, g.tbs_entries);
  r.set_time(time);
  r.set_missing(g.placed > 0 ? g.placed : 1);
  const CopyPlan& p = g.plan;
  const std::span<uint8_t> out(rec, size_t(r.size()));
  if (MadeUnderPlan(g)) {
    // Only the items' outputs, every other entry is empty already.
    for (const CopyPlan::Item& item : p.items)
      bytes::store_bytes(out, kHead + size_t(item.column) * kTagSize, p.blanks.data(), size_t(item.outputs) * kTagSize);
  } else {
    // The whole record, every entry of every output.
    bytes::store_bytes(out, kHead, p.blanks.data(), p.blanks.size());
  }
  // The sums start again (the average is an item's first output).
  for (const CopyPlan::Item& item : p.items) g.acc[item.column] = Accumulator{};
}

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

// The same, eight items at a time (`n` a multiple of 8; the state holds
// that many): eight float values to fold go in one step, any other eight
// one by one.
__attribute__((target("avx2"))) void FoldValuesAvx2(FoldState& state, const int32_t* from, size_t n,
                                                    const uint8_t* ring) {
  const Fold s(state);
  const __m256i ff = _mm256_set1_epi32(0xFF), one = _mm256_set1_epi32(1), ones = _mm256_set1_epi32(-1);
  const __m256i float_type = _mm256_set1_epi32(tbt::kTypeFloat);
  const __m256i past = _mm256_set1_epi32(tbt::kStatusPastPersistence);
  for (size_t i = 0; i < n; i += 8) {
    const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256i head = _mm256_i32gather_epi32(reinterpret_cast<const int*>(ring + tbt::ent::kType), off, 1);
    const __m256i raw = _mm256_i32gather_epi32(reinterpret_cast<const int*>(ring + tbt::ent::kValue), off, 1);
    const __m256i type = _mm256_and_si256(head, ff);
    const __m256i status = _mm256_and_si256(_mm256_srli_epi32(head, 8 * tbt::ent::kStatus), ff);
    const __m256i simple = _mm256_andnot_si256(_mm256_cmpeq_epi32(status, past), _mm256_cmpeq_epi32(type, float_type));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(simple)) != 0xFF) {
      alignas(32) uint32_t t[8], st[8], r[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(t), type);
      _mm256_store_si256(reinterpret_cast<__m256i*>(st), status);
      _mm256_store_si256(reinterpret_cast<__m256i*>(r), raw);
      for (size_t k = 0; k < 8; ++k) FoldValue(s, i + k, uint8_t(t[k]), uint8_t(st[k]), r[k]);
      continue;
    }
    const __m256i any = Load8(s.any + i);
    const __m256 x = _mm256_castsi256_ps(raw);
    // Minimum where the value is below it, maximum where above (no NaN is
    // either).
    const __m256i mn = Load8(s.min_raw + i), mx = Load8(s.max_raw + i);
    __m256i lower = _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_castsi256_ps(mn), _CMP_LT_OQ));
    __m256i higher = _mm256_castps_si256(_mm256_cmp_ps(_mm256_castsi256_ps(mx), x, _CMP_LT_OQ));
    Store8(s.last_raw + i, raw);
    Store8(s.last_type + i, float_type);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(any)) == 0xFF) {
      // Every item has values: the minimum, maximum and sums grow.
      Store8(s.min_raw + i, _mm256_blendv_epi8(mn, raw, lower));
      Store8(s.min_type + i, _mm256_blendv_epi8(Load8(s.min_type + i), float_type, lower));
      Store8(s.max_raw + i, _mm256_blendv_epi8(mx, raw, higher));
      Store8(s.max_type + i, _mm256_blendv_epi8(Load8(s.max_type + i), float_type, higher));
      Store8(s.count + i, _mm256_add_epi32(Load8(s.count + i), one));
      _mm256_storeu_pd(s.fsum + i,
                       _mm256_add_pd(_mm256_loadu_pd(s.fsum + i), _mm256_cvtps_pd(_mm256_castps256_ps128(x))));
      _mm256_storeu_pd(s.fsum + i + 4,
                       _mm256_add_pd(_mm256_loadu_pd(s.fsum + i + 4), _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
      continue;
    }
    // Items without a value take this one as all their outputs.
    const __m256i fresh = _mm256_xor_si256(any, ones);
    lower = _mm256_or_si256(lower, fresh);
    higher = _mm256_or_si256(higher, fresh);
    Store8(s.min_raw + i, _mm256_blendv_epi8(mn, raw, lower));
    Store8(s.min_type + i, _mm256_blendv_epi8(Load8(s.min_type + i), float_type, lower));
    Store8(s.max_raw + i, _mm256_blendv_epi8(mx, raw, higher));
    Store8(s.max_type + i, _mm256_blendv_epi8(Load8(s.max_type + i), float_type, higher));
    Store8(s.first_raw + i, _mm256_blendv_epi8(Load8(s.first_raw + i), raw, fresh));
    Store8(s.first_type + i, _mm256_blendv_epi8(Load8(s.first_type + i), float_type, fresh));
    Store8(s.count + i, _mm256_add_epi32(_mm256_and_si256(Load8(s.count + i), any), one));
    Store8(s.any + i, ones);
    // The sums: the float one grows, all three start again where the item had no value.
    for (size_t h = 0; h < 2; ++h) {
      const __m128i keep32 = h ? _mm256_extracti128_si256(any, 1) : _mm256_castsi256_si128(any);
      const __m256i keep = _mm256_cvtepi32_epi64(keep32);
      const __m256d v = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(x, 1) : _mm256_castps256_ps128(x));
      double* f = s.fsum + i + 4 * h;
      const __m256d sum = _mm256_and_pd(_mm256_loadu_pd(f), _mm256_castsi256_pd(keep));
      _mm256_storeu_pd(f, _mm256_add_pd(sum, v));
      auto* is = reinterpret_cast<__m256i*>(s.isum + i + 4 * h);
      auto* us = reinterpret_cast<__m256i*>(s.usum + i + 4 * h);
      _mm256_storeu_si256(is, _mm256_and_si256(_mm256_loadu_si256(is), keep));
      _mm256_storeu_si256(us, _mm256_and_si256(_mm256_loadu_si256(us), keep));
    }
  }
}

// What folding a whole record's samples of eight items gives: their first
// values, extremes, last values and float sums, and whether every sample was
// a float to fold (simple).
struct EightFolded {
  __m256i simple, first, mn, mx, last;
  __m256d sum_lo, sum_hi;
};

// Folds one sample (heads: type and status; raw: values) of eight items
// into what the earlier samples of the record gave (k: the sample's place).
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
  if (k == 0) {
    f.first = f.mn = f.mx = raw;
  } else {
    // Minimum where the value is below it, maximum where above (no NaN is either).
    f.mn = _mm256_blendv_epi8(f.mn, raw, _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_castsi256_ps(f.mn), _CMP_LT_OQ)));
    f.mx = _mm256_blendv_epi8(f.mx, raw, _mm256_castps_si256(_mm256_cmp_ps(_mm256_castsi256_ps(f.mx), x, _CMP_LT_OQ)));
  }
  f.last = raw;
  f.sum_lo = _mm256_add_pd(f.sum_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
  f.sum_hi = _mm256_add_pd(f.sum_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
}

__attribute__((target("avx2"), always_inline)) inline void StartEight(EightFolded& f) {
  f.simple = _mm256_set1_epi32(-1);
  f.first = f.mn = f.mx = f.last = _mm256_setzero_si256();
  f.sum_lo = f.sum_hi = _mm256_setzero_pd();
}

// The same for eight entries that lie one after the other from `at` on in
// each ring record: each record's 48 bytes in one masked load and two word
// shuffles (where the processor has them).
// The compiler's own 512-to-256-bit cast reads as "uninitialised" to its warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) void FoldEightTogether(const uint8_t* const* rings,
                                                                                 size_t count, int32_t at,
                                                                                 EightFolded* out) {
  static_assert(tbt::ent::kType == 0 && tbt::ent::kValue == 2 && tbt::kEntrySize == 6, "entries of three words");
  // Entry j's value words (3j + 1, 3j + 2); its head word 3j (the word above zeroed).
  alignas(64) static constexpr uint16_t kValueWords[32] = {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23};
  alignas(64) static constexpr uint16_t kHeadWords[32] = {0, 0, 3, 0, 6, 0, 9, 0, 12, 0, 15, 0, 18, 0, 21, 0};
  const __m512i value_words = _mm512_load_si512(kValueWords), head_words = _mm512_load_si512(kHeadWords);
  EightFolded f;
  StartEight(f);
  for (size_t k = 0; k < count; ++k) {
    const __m512i v = _mm512_maskz_loadu_epi16(0xFFFFFF, rings[k] + at);
    const __m256i raw = _mm512_castsi512_si256(_mm512_permutexvar_epi16(value_words, v));
    const __m256i head = _mm512_castsi512_si256(_mm512_maskz_permutexvar_epi16(0x5555, head_words, v));
    FoldEight(f, k, head, raw);
  }
  *out = f;
}
#pragma GCC diagnostic pop
bool HasWideLoads() {
  static const bool wide = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  return wide;
}

// Folds the `count` ring records `rings` (a whole record's samples, in
// order) into a state that starts with no values, as `count` calls of the
// above would: eight items at a time, their sums and extremes kept in
// registers from one record to the next. Eight items with any value that
// is no float to fold go one by one.
__attribute__((target("avx2"))) void FoldGroupAvx2(FoldState& state, const int32_t* from, size_t n,
                                                   const uint8_t* const* rings, size_t count) {
  const Fold s(state);
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m256i float_type = _mm256_set1_epi32(tbt::kTypeFloat);
  const bool wide = HasWideLoads();
  for (size_t i = 0; i < n; i += 8) {
    // Eight entries one after the other in the ring record load at once.
    bool together = wide;
    for (size_t j = 1; together && j < 8; ++j) together = from[i + j] == from[i] + int32_t(j * tbt::kEntrySize);
    EightFolded f;
    if (together) {
      FoldEightTogether(rings, count, from[i], &f);
    } else {
      const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
      StartEight(f);
      for (size_t k = 0; k < count; ++k) {
        const uint8_t* const ring = rings[k];
        FoldEight(f, k, _mm256_i32gather_epi32(reinterpret_cast<const int*>(ring + tbt::ent::kType), off, 1),
                  _mm256_i32gather_epi32(reinterpret_cast<const int*>(ring + tbt::ent::kValue), off, 1));
      }
    }
    if (_mm256_movemask_ps(_mm256_castsi256_ps(f.simple)) != 0xFF) {
      for (size_t j = i; j < i + 8; ++j) {
        s.any[j] = 0;
        for (size_t k = 0; k < count; ++k) {
          const uint8_t* e = rings[k] + from[j];
          uint32_t raw;
          std::memcpy(&raw, e + tbt::ent::kValue, sizeof raw);
          FoldValue(s, j, e[tbt::ent::kType], e[tbt::ent::kStatus], raw);
        }
      }
      continue;
    }
    Store8(s.any + i, ones);
    Store8(s.first_raw + i, f.first);
    Store8(s.min_raw + i, f.mn);
    Store8(s.max_raw + i, f.mx);
    Store8(s.last_raw + i, f.last);
    for (uint32_t* t : {s.first_type, s.min_type, s.max_type, s.last_type}) Store8(t + i, float_type);
    Store8(s.count + i, _mm256_set1_epi32(int(count)));
    _mm256_storeu_pd(s.fsum + i, f.sum_lo);
    _mm256_storeu_pd(s.fsum + i + 4, f.sum_hi);
    for (size_t h = 0; h < 8; h += 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.isum + i + h), _mm256_setzero_si256());
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.usum + i + h), _mm256_setzero_si256());
    }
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

// The finished outputs of the items, eight at a time where all eight have
// values and every value folded is a float (outputs of one type: the
// entries are laid out by byte shuffles); any other eight one by one.
template <uint32_t kBits>
__attribute__((target("avx2"))) void WriteFloatOutputs(const Fold& s, const CopyPlan::Item* items, size_t n,
                                                       uint8_t* entries) {
  constexpr size_t kCount = std::popcount(kBits);
  static constexpr EntryBytes kBytes = MakeEntryBytes<kCount>();
  const __m256i lo_index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBytes.lo));
  const __m256i lo_head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBytes.lo_head));
  const __m256i hi_index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBytes.hi));
  const __m256i hi_head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBytes.hi_head));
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
    if constexpr ((kBits & tbs::kOutputAverage) != 0) {
      // The mean as Mean gives it: the double sum over the count, rounded to a float.
      const __m128 lo = _mm256_cvtpd_ps(
          _mm256_div_pd(_mm256_loadu_pd(s.fsum + i), _mm256_cvtepi32_pd(_mm256_castsi256_si128(count))));
      const __m128 hi = _mm256_cvtpd_ps(
          _mm256_div_pd(_mm256_loadu_pd(s.fsum + i + 4), _mm256_cvtepi32_pd(_mm256_extracti128_si256(count, 1))));
      v[k++] = _mm256_castps_si256(_mm256_set_m128(hi, lo));
    }
    if constexpr ((kBits & tbs::kOutputMinimum) != 0) v[k++] = Load8(s.min_raw + i);
    if constexpr ((kBits & tbs::kOutputMaximum) != 0) v[k++] = Load8(s.max_raw + i);
    if constexpr ((kBits & tbs::kOutputFirst) != 0) v[k++] = Load8(s.first_raw + i);
    if constexpr ((kBits & tbs::kOutputLast) != 0) v[k++] = Load8(s.last_raw + i);
    __m256i front[4], back[4];
    Transpose(v[0], v[1], v[2], kCount > 3 ? v[3] : zero, front);
    Transpose(v[kCount - 3], v[kCount - 2], v[kCount - 1], zero, back);
    for (size_t m = 0; m < 4; ++m) {
      const __m256i lo = _mm256_or_si256(_mm256_shuffle_epi8(front[m], lo_index), lo_head);
      const __m256i hi = _mm256_or_si256(_mm256_shuffle_epi8(back[m], hi_index), hi_head);
      uint8_t* const e0 = entries + size_t(items[i + m].column) * kTagSize;
      uint8_t* const e4 = entries + size_t(items[i + m + 4].column) * kTagSize;
      constexpr size_t kHi = kCount * kTagSize - 16;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(e0), _mm256_castsi256_si128(lo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(e0 + kHi), _mm256_castsi256_si128(hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(e4), _mm256_extracti128_si256(lo, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(e4 + kHi), _mm256_extracti128_si256(hi, 1));
    }
  }
  for (; i < n; ++i) WriteItemOutputs<kBits, true>(s, items, i, entries, nullptr);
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
      if (HasAvx2()) return WriteFloatOutputs<kBits>(s, items, n, entries);
    }
    for (size_t i = 0; i < n; ++i) WriteItemOutputs<kBits, kFinished>(s, items, i, entries, acc);
  }
}

using WriteOutputsFn = void (*)(const CopyPlan&, FoldState&, uint8_t*, Accumulator*);
constexpr uint32_t kFoldedBits = tbs::kOutputMask & ~tbs::kOutputRaw;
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
  for (size_t i = 0; i < p.items.size(); ++i) {
    const CopyPlan::Item& item = p.items[i];
    const uint8_t* e = entries + size_t(item.column) * kTagSize;
    s.any[i] = e[tbt::ent::kStatus] == tbt::kStatusPastPersistence ? 0u : ~0u;
    if (!s.any[i]) continue;
    for (uint32_t bit : p.bits) {
      uint32_t raw;
      std::memcpy(&raw, e + tbt::ent::kValue, sizeof raw);
      const uint32_t type = e[tbt::ent::kType];
      switch (bit) {
        case tbs::kOutputAverage: {
          s.first_raw[i] = raw, s.first_type[i] = type;
          const Accumulator& a = g.acc[item.column];
          s.fsum[i] = a.fsum, s.isum[i] = a.isum, s.usum[i] = a.usum, s.count[i] = a.count;
          break;
        }
        case tbs::kOutputMinimum: s.min_raw[i] = raw, s.min_type[i] = type; break;
        case tbs::kOutputMaximum: s.max_raw[i] = raw, s.max_type[i] = type; break;
        case tbs::kOutputFirst: s.first_raw[i] = raw, s.first_type[i] = type; break;
        case tbs::kOutputLast: s.last_raw[i] = raw, s.last_type[i] = type; break;
      }
      e += kTagSize;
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
  const bool avx2 = HasAvx2();
  uint8_t* rec = CurrentRecord(g);
  if (g.sample_counter != 0) LoadFold(g, rec);
  int m = 0;
  int64_t pre = g.pre_countdown;
  int32_t idx = g.next_record;
  double t = 0.0;
  // A whole record's samples at once: the ring records of a record that
  // starts here, when all of them are there and none meets the end event.
  std::vector<const uint8_t*> group;
  auto whole_group = [&]() -> bool {
    if (!avx2 || g.sample_counter != 0 || g.per_sample > kRecordsPerRound || max - m < g.per_sample) return false;
    group.clear();
    for (int32_t k = 0, i = idx; k < g.per_sample; ++k, i = i + 1 >= records ? 0 : i + 1) {
      const uint8_t* const r = area + uint64_t(i) * rs;
      const std::span<const uint8_t> head(r, size_t(rs));
      const double rt = bytes::get<double>(head, tbt::rec::kTime);
      if (bytes::get<int32_t>(head, tbt::rec::kCountdown) != 0 || (fires && pre == 0 && rt >= at)) return false;
      group.push_back(r);
    }
    return true;
  };
  while (m < max) {
    if (whole_group()) {
      const int32_t last = int32_t((int64_t(idx) + g.per_sample - 1) % records);
      StartFold(g, rec, bytes::get<double>({group[0], size_t(rs)}, tbt::rec::kTime));
      FoldGroupAvx2(s, plan.from.data(), plan.from.size(), group.data(), group.size());
      t = bytes::get<double>({area + uint64_t(last) * rs, size_t(rs)}, tbt::rec::kTime);
      m += g.per_sample;
      idx = last + 1 >= records ? 0 : last + 1;
      g.sample_counter = g.per_sample;
      *completed = true;
    } else {
      const uint8_t* const r = area + uint64_t(idx) * rs;
      const std::span<const uint8_t> head(r, size_t(rs));
      const double rt = bytes::get<double>(head, tbt::rec::kTime);
      // The end event's check runs once the pre-trigger records are done.
      if (bytes::get<int32_t>(head, tbt::rec::kCountdown) != 0 || (fires && pre == 0 && rt >= at)) break;
      if (g.sample_counter == 0) StartFold(g, rec, rt);
      if (avx2)
        FoldValuesAvx2(s, plan.from.data(), plan.from.size(), r);
      else
        FoldValues(s, plan.from.data(), plan.from.size(), r);
      t = rt;
      ++m;
      idx = idx + 1 >= records ? 0 : idx + 1;
      *completed = ++g.sample_counter >= g.per_sample;
    }
    if (!*completed) continue;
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

// Header bookkeeping of a completed record. Hold the stream header's word.
bool CZqTrendTBDataStreamingMFC::CompleteRecord(RateGroup& g) {
  tbs::TbsHeaderRef h(g.tbs_view);
  g.completed_end_time = g.copied_end_time;
  if (!g.ring_mode) {
    ++g.write_pos;
    return true;
  }
  const uint32_t n = static_cast<uint32_t>(g.capacity);
  uint32_t filled = h.filled();
  if (filled < n) {
    h.set_filled(filled + 1);
  } else if (h.oldest() == g.write_pos) {
    // The oldest record was overwritten.
    const int32_t old_oldest = h.oldest();
    const int32_t oldest = static_cast<int32_t>((uint32_t(old_oldest) + 1) % n);
    h.set_oldest(oldest);
    if (h.start_trigger_index() == old_oldest) h.set_start_trigger_index(oldest);
    tbs::TrendRecordRef next(g.tbs_view + g.tbs_record_offset + g.tbs_record_size * uint64_t(oldest), g.tbs_entries);
    h.set_capture_start(next.time());
    h.set_first_record_time(next.time());
  }
  g.write_pos = uint32_t(g.write_pos) + 1 >= n ? 0 : g.write_pos + 1;
  // Ring mode: the record is in the mapped file, counted.
  PublishEnd(g, true);
  return true;
}

void CZqTrendTBDataStreamingMFC::PublishEnd(RateGroup& g, bool trigger_counted) {
  tbs::TbsHeaderRef h(g.tbs_view);
  h.set_capture_end(g.completed_end_time);
  if (g.pending_end_index >= 0 && trigger_counted) {
    h.set_end_trigger_index(static_cast<int32_t>(g.pending_end_index));
    h.set_end_trigger_time(g.end_trigger_time);
    g.pending_end_index = -1;
  } else if (!g.end_fired || g.pending_end_index >= 0) {
    // Before the end trigger the end-trigger time follows the capture's end.
    h.set_end_trigger_time(g.completed_end_time);
  }
}

bool CZqTrendTBDataStreamingMFC::CopyRound(uint64_t call) {
  bool more = false;
  for (size_t i = 0; i < groups_.size(); ++i) {
    RateGroup& g = *groups_[i];
    if (!g.has_view() || !g.capture_open || !g.tbs_view || g.next_record < 0) continue;
    if (g.copy_call != call) {
      g.copy_call = call;
      g.copied = 0;
      g.copy_blocked = false;
      tbt::SpinGuard guard(g.ring);
      if (!guard.held()) {
        g.copy_blocked = true;
        continue;
      }
      g.stop_mark = g.ring.next_write_index();
    }
    if (g.copy_blocked) continue;
    int n = 0;
    bool ended = false;
    const int32_t records = g.ring.records();
    while (g.next_record != g.stop_mark && g.copied < kMaxRecordsPerCall && n < kRecordsPerRound) {
      const int64_t to_mark = (int64_t(g.stop_mark) - g.next_record + records) % records;
      const int max = int(std::min<int64_t>({to_mark, kMaxRecordsPerCall - g.copied, kRecordsPerRound - n}));
      int copied = 0;
      if (!CopyRun(g, max, &copied, &ended)) {
        g.copy_blocked = true;
        break;
      }
      n += copied;
      g.copied += copied;
      if (ended) break;
    }
    if (!ended && g.capture_open && !g.copy_blocked && g.next_record != g.stop_mark && g.copied < kMaxRecordsPerCall)
      more = true;
  }
  return more;
}

// The end event's check reads the group's ring (a tag trigger on one of its
// items): it takes the ring's word itself.
bool CZqTrendTBDataStreamingMFC::EndCheckReadsRing(const RateGroup& g) const {
  const Event* e = end_event_.get();
  if (!e || e->type != tbs::TbdsEventView::kTagTrigger || e->parsed == 0) return false;
  const Condition& c0 = e->cond[0];
  return c0.bound && c0.group1 == &g && c0.item1 && c0.item1->tbt_column >= 0;
}

bool CZqTrendTBDataStreamingMFC::CopyRun(RateGroup& g, int max, int* copied, bool* ended) {
  *ended = false;
  *copied = 0;
  tbs::TbsHeaderRef h(g.tbs_view);
  const CopyPlan& plan = PlanFor(g);
  // Where the end event's check takes the ring's word, one record is copied
  // and its bookkeeping done once the word is released; otherwise a run of
  // records under one hold of both words.
  const bool check_outside = EndCheckReadsRing(g);
  const int limit = check_outside ? std::min(max, 1) : max;
  int n = 0;
  bool done = false, completed = false;
  int32_t idx = g.next_record;
  double t = 0;
  // Records that are copied and nothing else go as whole runs first.
  const bool whole =
      plan.outputs == tbs::kOutputRaw && g.per_sample == 1 && g.sample_counter == 0 && !check_outside && !g.end_fired;
  // The stream header's word first, then the ring's.
  if (!tbt::spin_acquire(h.spin_word())) return false;
  {
    tbt::SpinGuard guard(g.ring);
    if (guard.held() && whole) {
      n = CopyWholeRecords(g, limit, &t);
      completed = n > 0;
    } else if (guard.held() && plan.outputs != tbs::kOutputRaw && !check_outside && !g.end_fired) {
      n = FoldRecords(g, limit, &t, &completed);
    }
    // The record that stopped the run (if any) goes the way below, unless
    // the block is full. A ring word held past the wait copies nothing this
    // round.
    const bool full = completed && !g.ring_mode && g.write_pos >= g.capacity;
    while (guard.held() && n < limit && !full) {
      idx = g.next_record;
      int32_t countdown = 1;
      if (!g.ring.countdown(idx, &countdown) || countdown != 0) break;
      const std::span<const uint8_t> record = g.ring.record_bytes(idx);
      if (record.size() != plan.ring_record_size) break;
      t = bytes::get<double>(record, tbt::rec::kTime);
      completed = FoldRecord(g, record, t);
      ++n;
      if (check_outside) break;
      done = AfterRecord(g, idx, t, completed);
      // A full block goes to the file before the next record.
      if (done || (completed && !g.ring_mode && g.write_pos >= g.capacity)) break;
    }
  }
  if (check_outside && n == 1) done = AfterRecord(g, idx, t, completed);
  tbt::spin_release(h.spin_word());
  if (n == 0) return false;
  *copied = n;

  bool end = done;
  if (completed && !g.ring_mode && g.write_pos >= g.capacity) {
    DWORD err = FlushBlock(g, g.write_pos);
    if (err) {
      ReportDiskFull(err);
      end = true;
    }
  }
  if (end) {
    EndCapture(g, true);
    *ended = true;
  }
  return true;
}

bool CZqTrendTBDataStreamingMFC::EndCheckByTime(const RateGroup& g, bool* fires, double* at) const {
  *fires = false;
  *at = 0.0;
  const Event* e = end_event_.get();
  if (!e) return true;
  if (e->type == tbs::TbdsEventView::kTimeEvent) {
    *fires = true;
    *at = e->time;
    return true;
  }
  if (e->type != tbs::TbdsEventView::kTagTrigger || e->parsed == 0) return true;
  const Condition& c0 = e->cond[0];
  if (!c0.bound) return true;
  if (c0.end_fired != 0.0) {
    *fires = true;
    *at = c0.end_fired;
    return true;
  }
  if (c0.group1 != &g) return true;
  return c0.item1 && c0.item1->tbt_column < 0;
}

int CZqTrendTBDataStreamingMFC::CopyWholeRecords(RateGroup& g, int max, double* time) {
  const CopyPlan& plan = g.plan;
  bool fires = false;
  double at = 0.0;
  if (max <= 0 || !EndCheckByTime(g, &fires, &at)) return 0;
  const uint64_t rs = g.ring.record_size();
  const int32_t records = g.ring.records();
  if (rs != plan.ring_record_size || rs < kHead || records <= 0 || g.next_record < 0 || g.next_record >= records ||
      !bytes::fits(g.ring.size(), g.ring.record0_offset(), rs * uint64_t(records)))
    return 0;
  const std::span<const uint8_t> area(g.ring.base() + g.ring.record0_offset(), size_t(rs * uint64_t(records)));
  // How far the block or the capture's ring reaches.
  if (!g.ring_mode) max = int(std::min<int64_t>(max, int64_t(g.capacity) - g.write_pos));
  if (g.ring_mode && (g.capacity <= 0 || g.write_pos < 0 || g.write_pos >= g.capacity)) return 0;
  const uint64_t out_size = g.ring_mode ? g.tbs_view_size : g.block.size();
  const uint64_t out_base = g.ring_mode ? g.tbs_record_offset : 0;
  if (!bytes::fits(out_size, out_base, g.tbs_record_size * uint64_t(g.capacity))) return 0;
  uint8_t* const out = (g.ring_mode ? g.tbs_view : g.block.data()) + out_base;

  // The records taken: complete ones, up to the one the end event fires on
  // (the end check runs once the pre-trigger records are done).
  int m = 0;
  double t = 0.0;
  const uint8_t* r = area.data() + uint64_t(g.next_record) * rs;
  const uint8_t* const end = area.data() + area.size();
  for (; m < max; ++m) {
    const std::span<const uint8_t> head(r, size_t(rs));
    const double rt = bytes::get<double>(head, tbt::rec::kTime);
    if (bytes::get<int32_t>(head, tbt::rec::kCountdown) != 0 || (fires && m >= g.pre_countdown && rt >= at)) break;
    t = rt;
    r += rs;
    if (r == end) r = area.data();
  }
  if (m == 0) return 0;

  // The copy, in runs that lie one after the other in the ring and in the
  // capture.
  // Capture records made under the plan before hold the blanks already.
  std::vector<bool>& made = g.plan.made;
  if (made.size() != size_t(g.capacity)) made.assign(size_t(g.capacity), false);
  int32_t idx = g.next_record, pos = g.write_pos;
  for (int left = m; left > 0;) {
    int run = std::min<int>(left, records - idx);
    if (g.ring_mode) run = std::min<int>(run, g.capacity - pos);
    const auto first = made.begin() + pos;
    for (int k = 0; k < run;) {
      const bool there = first[k];
      int j = k + 1;
      while (j < run && first[j] == there) ++j;
      CopyRecords(area.data() + uint64_t(idx + k) * rs, size_t(rs), out + uint64_t(pos + k) * g.tbs_record_size,
                  size_t(g.tbs_record_size), size_t(j - k), plan, there);
      k = j;
    }
    std::fill(first, first + run, true);
    idx = idx + run >= records ? idx + run - records : idx + run;
    pos = g.ring_mode && pos + run >= g.capacity ? 0 : pos + run;
    left -= run;
  }

  // The bookkeeping of AfterRecord for each record, at once.
  g.copied_end_time = t;
  g.pre_countdown -= std::min<int64_t>(g.pre_countdown, m);
  g.next_record = idx;
  CompleteRecords(g, m);
  *time = t;
  return m;
}

void CZqTrendTBDataStreamingMFC::CompleteRecords(RateGroup& g, int count) {
  g.completed_end_time = g.copied_end_time;
  if (!g.ring_mode) {
    g.write_pos += count;
    return;
  }
  // While the capture is not full each record counts; then, where the
  // oldest record is the one written, each record moves the oldest on (and
  // the start trigger index with it once the oldest reached it).
  tbs::TbsHeaderRef h(g.tbs_view);
  const int64_t n = g.capacity;
  const int64_t filled = h.filled();
  const int64_t counted = std::clamp<int64_t>(n - filled, 0, count);
  if (counted > 0) h.set_filled(uint32_t(filled + counted));
  const int64_t pos = (g.write_pos + counted) % n, moves = count - counted;
  const int32_t oldest = h.oldest();
  if (moves > 0 && oldest == pos) {
    const auto last = int32_t((pos + moves) % n);
    const int32_t trigger = h.start_trigger_index();
    if (trigger >= 0 && trigger < n && (trigger - pos + n) % n < moves) h.set_start_trigger_index(last);
    h.set_oldest(last);
    tbs::TrendRecordRef next(g.tbs_view + g.tbs_record_offset + g.tbs_record_size * uint64_t(last), g.tbs_entries);
    h.set_capture_start(next.time());
    h.set_first_record_time(next.time());
  }
  g.write_pos = int32_t((g.write_pos + int64_t(count)) % n);
  PublishEnd(g, true);
}

// Hold the stream header's word.
bool CZqTrendTBDataStreamingMFC::AfterRecord(RateGroup& g, int32_t idx, double t, bool completed) {
  g.copied_end_time = t;
  if (!g.end_fired) {
    if (g.pre_countdown == 0 && CheckEndEvent(g, idx, t)) {
      g.end_fired = true;
      g.end_trigger_time = t;
      // The header names the record once it is counted (PublishEnd).
      g.pending_end_index = std::min<int64_t>(g.write_pos + (g.ring_mode ? 0 : g.records_written), INT32_MAX);
      if (g.sample_counter != 0) g.post_records = -1;
    }
    RememberEndPrevious(g, idx);
    if (completed && g.pre_countdown > 0) --g.pre_countdown;
  } else if (completed) {
    ++g.post_records;
    if (g.pre_countdown > 0) --g.pre_countdown;
  }
  const bool done = g.end_fired && PostTriggerDone(g);
  g.next_record = idx + 1 >= g.ring.records() ? 0 : idx + 1;  // idx is a record of the ring
  if (completed) CompleteRecord(g);
  return done;
}

bool CZqTrendTBDataStreamingMFC::CheckEndEvent(RateGroup& g, int32_t index, double t) {
  Event* e = end_event_.get();
  if (!e) return false;
  if (e->type == tbs::TbdsEventView::kTimeEvent) return t >= e->time;
  if (e->type != tbs::TbdsEventView::kTagTrigger || e->parsed == 0) return false;
  Condition& c0 = e->cond[0];
  if (!c0.bound) return false;
  if (c0.end_fired != 0.0) return t >= c0.end_fired;
  if (c0.group1 != &g || c0.item1->tbt_column < 0) return false;
  tbt::Entry xe;
  {
    tbt::SpinGuard guard(g.ring);
    if (!guard.held() || !g.ring.entry(index, c0.item1->tbt_column, &xe)) return false;
  }
  if (xe.status != tbt::kStatusGood) return false;
  const float x = AsFloat(xe.type, xe.raw);
  if (!c0.prev_valid) PreviousValueAtTime(c0, t);
  const int op = c0.op();
  float y = 0.0f;
  if (op == 7 || op == 8 || op == 15) {
    if (!c0.prev_valid) return false;
    y = c0.prev;
  } else if (c0.with_constant()) {
    y = c0.view().constant_as_float();
  } else if (c0.group2 == &g) {
    tbt::Entry ye;
    {
      tbt::SpinGuard guard(g.ring);
      if (!guard.held() || c0.item2->tbt_column < 0 || !g.ring.entry(index, c0.item2->tbt_column, &ye)) return false;
    }
    if (ye.status != tbt::kStatusGood) return false;
    y = AsFloat(ye.type, ye.raw);
  } else if (!ValueAtTime(c0.item2, c0.group2, t, &y)) {
    return false;
  }
  if (CombineLinkedConditions(*e, Compare(op, x, y, c0.prev, c0.prev_valid), t)) {
    c0.end_fired = t;
    return true;
  }
  return false;
}

void CZqTrendTBDataStreamingMFC::RememberEndPrevious(RateGroup& g, int32_t index) {
  Event* e = end_event_.get();
  if (!e || e->type != tbs::TbdsEventView::kTagTrigger || e->parsed == 0) return;
  Condition& c0 = e->cond[0];
  if (!c0.bound || c0.group1 != &g || c0.item1->tbt_column < 0) return;
  tbt::Entry xe;
  tbt::SpinGuard guard(g.ring);
  if (!guard.held() || !g.ring.entry(index, c0.item1->tbt_column, &xe)) return;
  c0.prev = AsFloat(xe.type, xe.raw);
  c0.prev_valid = true;
}

bool CZqTrendTBDataStreamingMFC::PostTriggerDone(const RateGroup& g) const {
  if (!g.end_fired) return false;
  if (g.post_action && g.post_wanted > 0) return g.post_records >= g.post_wanted;
  return true;
}

// Appends `count` records of the block to the file.
DWORD CZqTrendTBDataStreamingMFC::FlushBlock(RateGroup& g, int32_t count) {
  if (count <= 0 || !g.stream || g.stream->file == INVALID_HANDLE_VALUE) return 0;
  if (IsDiskSpaceLow(folder_.Str(), kBlockReserveMb)) return ERROR_DISK_FULL;
  const uint64_t offset = g.tbs_record_offset + g.tbs_record_size * uint64_t(g.records_written);
  const uint64_t bytes = g.tbs_record_size * uint64_t(count);
  // A write that fails leaves no half-written tail behind the records the
  // header counts (the file goes back to its size before the write), and the
  // header counts the block, names its end and the end trigger in it only
  // once it is there: the block first, then the header.
  if (DWORD err = zq::write_at(g.stream->file, offset, g.block.data(), size_t(bytes))) return err;
  g.records_written += count;
  tbs::TbsHeaderRef h(g.tbs_view);
  // A header held past the wait is left as it is: the next flush counts these records too.
  if (tbt::SpinGuard guard(h.spin_word()); guard.held()) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(g.records_written, UINT32_MAX));
    h.set_filled(n);
    h.set_capacity(n);
    PublishEnd(g, g.pending_end_index < g.records_written);
  }
  disk_full_reported_ = false;
  g.write_pos = 0;
  return 0;
}

void CZqTrendTBDataStreamingMFC::ReportDiskFull(DWORD error) {
  if (error != ERROR_DISK_FULL || disk_full_reported_) return;
  disk_full_reported_ = true;
  PendingLog log;
  log.severity = 2;
  log.code = ZQ_E_DISKALMOSTFULL;
  log.ids = ZQ_IDS_DISK_FULL;
  if (!log.text.LoadString(ZQ_IDS_DISK_FULL) || log.text.Length() == 0)
    log.text = u"Your Hard Drive is about full (less than 100MB remaining).";
  pending_log_.push_back(std::move(log));
}

// ---------------------------------------------------------------------------
// end of a capture

void CZqTrendTBDataStreamingMFC::EndCapture(RateGroup& g, bool release_view) {
  bool kept = false;
  bool dropped = false;
  if (g.capture_open && g.tbs_view) {
    tbs::TbsHeaderRef h(g.tbs_view);
    if (tbt::SpinGuard guard(h.spin_word()); guard.held()) {
      // A half-built record is finished, not left incomplete.
      if (g.sample_counter != 0) {
        FinishRecord(g, CurrentRecord(g));
        g.sample_counter = 0;
        if (g.end_fired) ++g.post_records;
        CompleteRecord(g);
      }
    }
    // Block mode: the last records reach the file before the header counts
    // them (FlushBlock), and the header before the entry. A block that never
    // reached the file leaves the header at the last record that did, so
    // neither names a record the file lacks.
    if (!g.ring_mode) {
      DWORD err = FlushBlock(g, g.write_pos);
      if (err) ReportDiskFull(err);
    }
    {
      tbt::SpinGuard guard(h.spin_word());
      // Only an end trigger whose record is counted.
      const bool end_in_file = g.end_fired && g.pending_end_index < 0;
      if (guard.held() && end_in_file) {
        h.set_end_trigger_time(g.end_trigger_time);
        int64_t pre = int64_t(h.start_trigger_index()) - h.oldest();
        int64_t post = std::max<int64_t>(g.post_records, 0);
        if (g.ring_mode) {
          pre = ((pre % g.capacity) + g.capacity) % g.capacity;
          post = std::min<int64_t>(post, g.capacity);
        } else {
          // The records before the start trigger and after the end trigger
          // that the file holds.
          pre = std::clamp<int64_t>(pre, 0, h.filled());
          post = std::min<int64_t>(post, std::max<int64_t>(int64_t(h.filled()) - 1 - h.end_trigger_index(), 0));
        }
        h.set_pre_samples(static_cast<int32_t>(pre));
        h.set_post_samples(static_cast<int32_t>(post));
      }
    }
    // The header on disk before the entry that repeats it.
    FlushViewOfFile(g.tbs_view, 0);
    DWORD err = UpdateEntry(g, false);
    if (err) ReportDiskFull(err);
    kept = true;
  } else if (g.entry_offset != 0 && active_captures_ > 0) {
    UpdateEntry(g, true);
    dropped = true;
  }
  if (release_view) DetachTBTView(g);
  if (g.tbs_view) UnmapViewOfFile(g.tbs_view);
  if (g.tbs_mapping) CloseHandle(g.tbs_mapping);
  if (g.stream && g.stream->file != INVALID_HANDLE_VALUE) CloseHandle(g.stream->file);
  if (dropped && g.tbs_path.Length() > 0) DeleteFileW(g.tbs_path.Str());
  g.tbs_view = nullptr;
  g.tbs_view_size = 0;
  g.tbs_mapping = nullptr;
  g.stream.reset();
  g.block.clear();
  g.block.shrink_to_fit();
  g.acc.clear();
  g.end_trigger_time = 0.0;
  g.copied_end_time = g.completed_end_time = 0.0;
  g.pending_end_index = -1;
  g.post_records = 0;
  g.disk_reserve_mb = 0.0;
  g.sample_counter = 0;
  g.placed = 0;
  g.end_fired = false;
  g.capture_open = false;
  g.write_pos = 0;
  g.records_written = 0;
  for (auto& e : g.items) e->tbs_column = -1;
  if (kept) kept_ = true;
  if (g.counted_active) {
    g.counted_active = false;
    if (active_captures_ > 0) --active_captures_;
  }
  if (active_captures_ != 0) return;

  // The last capture of the object ended.
  if (captures_left_ != 0 && kept_) --captures_left_;
  kept_ = false;
  if (captures_left_ == 0) CloseContainer();
  state_ = requested_state_;
  if (start_event_ && start_event_->type == tbs::TbdsEventView::kImmediate) start_event_->time = 0.0;
  if (end_event_ && end_event_->type == tbs::TbdsEventView::kImmediate) end_event_->time = 0.0;
  for (Event* e : {start_event_.get(), end_event_.get()}) {
    if (!e) continue;
    for (int k = 0; k < e->parsed; ++k) {
      Condition& c = e->cond[k];
      c.start_fired = c.end_fired = 0.0;
      c.prev_valid = false;
      c.next = (captures_left_ == 0 || !c.group1) ? -1 : c.group1->next_record;
    }
  }
  for (auto& rg : groups_) {
    rg->capturing = false;
    rg->next_record = -1;
    rg->entry_offset = 0;
  }
}

}  // namespace zq::stream
