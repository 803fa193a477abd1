// Streaming engine: creating a capture, the copy plan, copy rounds of whole
// records and the end event (folding: stream_fold.cpp; the end of a capture
// and the disk-full report: stream_end.cpp).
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
#include "streaming/stream_capture_detail.h"
#include "streaming/stream_engine.h"
#include "streaming/stream_repair.h"
#include "support/errinfo.h"
#include "support/functions.h"
#include "support/veccopy.h"

namespace zq::stream {

using namespace capture_detail;

namespace {

// Sentinel that CreateCaptureOnce returns when a ring capture could not be mapped. CreateCapture
// checks for it and tries again in block mode before treating anything as an error.
constexpr DWORD kRetryInBlocks = 0xFFFFFFFFu;

// Reads the 32 raw bits by the entry's type: float bits as a float, a signed type as int32
// converted to float, anything else as unsigned. For example, raw 0xFFFFFFFF gives -1.0f when
// signed and about 4.29e9f when unsigned.
float AsFloat(uint8_t type, uint32_t raw) {
  if (type == tbt::kTypeFloat) return std::bit_cast<float>(raw);
  if (type == kDataTypeSigned) return static_cast<float>(std::bit_cast<int32_t>(raw));
  return static_cast<float>(raw);
}

// The folded outputs, in the order of their columns.
constexpr uint32_t kFoldOrder[] = {tbs::kOutputAverage, tbs::kOutputMinimum, tbs::kOutputMaximum, tbs::kOutputFirst,
                                   tbs::kOutputLast};

// Turns an action's value into a count of ring records. A millisecond value is divided by the
// period and truncated, so 2500 ms at a 1000 ms period gives 2. A period of zero or less leaves
// the value unchanged, and the result is capped at INT32_MAX.
int64_t ToRecords(const uint8_t* action, int32_t period_ms) {
  tbs::TbdsActionView a(action);
  int64_t v = a.value();
  if (a.unit() == tbs::TbdsActionView::kMilliseconds) v = period_ms > 0 ? v / period_ms : v;
  return std::min<int64_t>(v, INT32_MAX);
}

// Bytes to mebibytes for the disk-space checks, e.g. 3145728 bytes gives 3.0.
double Mb(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

// ---------------------------------------------------------------------------
// creating a capture

HRESULT CZqTrendTBDataStreamingMFC::CreateCapture(RateGroup& g, double t) {
  // A ring is tried only while the operation has a nonzero capture size. CreateCaptureOnce may
  // clear that size, which makes later captures go straight to block mode. Any other nonzero DWORD
  // is reported and then returned cast as it stands.
  const bool ring = tbs::TbdsOperationView(operation_->data()).capture_size() > 0;
  DWORD err = CreateCaptureOnce(g, t, ring);
  if (err == kRetryInBlocks) err = CreateCaptureOnce(g, t, false);
  if (err) {
    ReportDiskFull(err);
    return static_cast<HRESULT>(err);
  }
  return S_OK;
}

// Builds and maps the capture's file and resets the group's copy state. It returns 0, a Win32
// error, or kRetryInBlocks. Before returning an error after the file was created, it closes and
// deletes that file.
DWORD CZqTrendTBDataStreamingMFC::CreateCaptureOnce(RateGroup& g, double t, bool ring) {
  tbs::TbdsOperationRef op(operation_->data());
  const int32_t period = g.period_ms();
  const uint32_t outputs = static_cast<uint32_t>(output_count_);

  // Items that can be placed: those with a column of the ring.
  uint32_t n = 0;
  // Only items whose ring column is inside the ring count. The loop at the end of this method
  // places items under the same test, so n matches the number of items placed there.
  for (auto& e : g.items)
    if (e->tbt_column >= 0 && e->tbt_column < g.ring.slots()) ++n;

  CBstr stamp;
  // t is in milliseconds. For t = 1234567.8 the stamp gets second 1234 and ms becomes 567,
  // truncated.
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
  // These three sizes are computed here and compared below with what create_tbs_file reports. The
  // capture refuses to run on a file laid out differently.
  const uint64_t columns = tbs::tbs_columns_for(n, outputs);
  const uint64_t record_size = tbs::tbs_record_size(columns, outputs);
  const uint64_t record_offset = tbs::tbs_record_offset(columns);
  if (ring) {
    // Capture size is either a record count or milliseconds divided by the period. For example,
    // 5000 ms at a 100 ms period gives 50 records. Anything below 10 (such as 50 ms at 100 ms,
    // giving 0) is raised to 10.
    ring_records =
        op.size_unit() == tbs::TbdsOperationView::kUnitRecords ? op.capture_size() : op.capture_size() / period;
    ring_records = std::clamp<int64_t>(ring_records, 10, INT32_MAX);
    if (record_offset + record_size * static_cast<uint64_t>(ring_records) > kMaxRingCaptureBytes) {
      // Too large for a ring: this and later captures are written in blocks.
      ring = false;
      // Clearing the operation's capture size makes the ring test in CreateCapture false for every
      // later capture, not just this one.
      op.set_capture_size(0);
    }
  }

  // The start and end events are expanded into fixed kEventSize images for the file's creation
  // info.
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
  // If the created file's columns, record size or record offset differ from the values computed
  // above, records copied with these sizes would land in the wrong place. So the file is dropped
  // instead.
  if (created.columns != columns || created.record_size != record_size || created.record_offset != record_offset) {
    CloseHandle(created.file);
    DeleteFileW(path.c_str());
    return ERROR_INVALID_DATA;
  }

  // Closes and deletes the new file. It is used for each failure from here until the mapping
  // succeeds.
  auto drop_file = [&]() {
    CloseHandle(created.file);
    DeleteFileW(path.c_str());
  };

  // The pre-trigger count and the wanted post-trigger count are both in records. A missing action
  // gives no pre-trigger records and post_action false.
  g.pre_countdown = start_action_ ? ToRecords(start_action_->data(), period) : 0;
  g.post_wanted = end_action_ ? ToRecords(end_action_->data(), period) : 0;
  g.post_action = end_action_ != nullptr;
  // Only block mode keeps a disk reserve, since its file grows as blocks are flushed. A ring's
  // whole size is mapped at once.
  g.disk_reserve_mb = ring ? 0.0 : kBlockReserveMb;

  int32_t block_records = 0;
  if (!ring) {
    // Block length is about 300 ms of records, within 1 to 100. A 10 ms period gives 31, a 1 ms
    // period gives 301 and is capped to 100, and a 500 ms period gives 1.
    block_records = static_cast<int32_t>(std::clamp<int64_t>(300 / period + 1, 1, 100));
    if (IsDiskSpaceLow(folder_.Str(), Mb(record_size * uint64_t(block_records)) + g.disk_reserve_mb)) {
      drop_file();
      return ERROR_DISK_FULL;
    }
  }
  // A ring maps the header area plus every record. A block capture maps only the header area
  // (record_offset bytes), and its records are gathered in g.block before being flushed.
  const uint64_t map_size = ring ? record_offset + record_size * uint64_t(ring_records) : record_offset;
  HANDLE mapping = nullptr;
  void* view = nullptr;
  DWORD map_err = ERROR_DISK_FULL;
  // Mapping is attempted only with enough free space. Otherwise map_err stays ERROR_DISK_FULL and
  // the file is dropped below.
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
    // A ring that failed to map asks for a retry in block mode whatever the cause was. A block
    // capture returns the mapping error, or disk full when GetLastError gave 0.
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
  // The block buffer holds block_records records and starts zeroed. g.capacity is its record
  // count, and CopyRun flushes it once write_pos reaches that count.
  if (!ring) g.block.assign(record_size * uint64_t(block_records), 0);
  g.acc.assign(g.tbs_entries, Accumulator{});
  // A reset plan makes PlanFor rebuild on the next copy. It also empties the marks of records made
  // under the old plan, which do not apply to this file.
  g.plan = CopyPlan{};  // a new file: no record of it made yet
  g.placed = 0;

  // The header's item count starts at 0, and each PlaceItem call raises it. Item i gets
  // output_count_ consecutive columns starting at i times the output count, so with 3 outputs the
  // third item starts at column 6.
  tbs::TbsHeaderRef h(g.tbs_view);
  h.set_items(0);
  uint32_t i = 0;
  for (auto& e : g.items)
    if (e->tbt_column >= 0 && e->tbt_column < g.ring.slots()) PlaceItem(g, *e, int64_t(i++) * outputs);
  // Only a ring records its capacity in the header. Block captures leave it as create_tbs_file
  // wrote it.
  if (ring) h.set_capacity(static_cast<uint32_t>(ring_records));
  h.set_capture_start(t);
  h.set_first_record_time(t);
  g.sample_counter = 0;
  g.write_pos = 0;
  g.records_written = 0;
  // Ring records folded into each stream record. A millisecond interval is divided by the period,
  // so 1000 ms at a 100 ms period gives 10. The result is at least 1.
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
  // Counted once per capture, matching counted_active set just above.
  ++active_captures_;
  state_ = kStateCapturing;
  if (end_event_) OrderRateGroups(*end_event_, false);
  return 0;
}

// Marks the column span in the stream, writes the item's name and alias at column c, and stores c
// on the item. The header's item count then equals g.placed. It returns false without changes when
// the item has no ring column, there is no stream or view, or the column is negative.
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

// Undoes PlaceItem: it frees the span, blanks the name and alias, and sets tbs_column to -1. An
// item that was never placed is left alone, and placed never goes below zero.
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

// Moves the group's read position back over records already in the ring, so the capture begins
// with up to pre_countdown stream records from before the start trigger. Without a start action, a
// countdown or filled records, the countdown is set to 0.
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
    // Records between the oldest readable one and next_record, around the ring. With 100 records,
    // oldest at 90 and next at 10, (10 - 90 + 100) % 100 gives 20.
    const int64_t available = (int64_t(g.next_record) - c.oldest + records) % records;
    const int64_t wanted = g.pre_countdown * int64_t(g.per_sample);  // 64-bit: never overflows
    moved = wanted < available ? wanted : available;
    // next_record steps back by the records taken, wrapping. t becomes the time of the new first
    // record.
    g.next_record = static_cast<int32_t>((int64_t(g.next_record) - moved + records) % records);
    g.ring.record_time(g.next_record, &t);
  }
  // The stream records before the trigger.
  const int64_t before = (moved + g.per_sample - 1) / g.per_sample;
  g.pre_countdown = before;
  tbs::TbsHeaderRef h(g.tbs_view);
  // If the header's word cannot be held, the trigger index and times stay as they were, although
  // pre_countdown was already changed.
  tbt::SpinGuard guard(h.spin_word());
  if (!guard.held()) return;
  // The start trigger index moves past the pre-trigger records. In a ring it wraps by capacity.
  int64_t index = h.start_trigger_index() + before;
  if (g.ring_mode) index %= g.capacity;
  h.set_start_trigger_index(static_cast<int32_t>(std::min<int64_t>(index, INT32_MAX)));
  h.set_capture_start(t);
  h.set_first_record_time(t);
}

// ---------------------------------------------------------------------------
// copying

uint8_t* CZqTrendTBDataStreamingMFC::CurrentRecord(RateGroup& g) {
  // Ring records are written straight into the mapped file, while block records go into the block
  // buffer at the same write_pos.
  if (g.ring_mode) return g.tbs_view + g.tbs_record_offset + g.tbs_record_size * uint64_t(g.write_pos);
  return g.block.data() + g.tbs_record_size * uint64_t(g.write_pos);
}

// Returns the cached plan while the output mask, record sizes, entry count, accumulator count and
// every item's pair of columns are unchanged. Otherwise it rebuilds the plan, which also empties
// the made-record marks.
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
  // One empty tag value for each capture entry. Copying these bytes resets a record's entries.
  p.blanks.assign(size_t(g.tbs_entries) * kTagSize, 0);
  for (uint32_t i = 0; i < g.tbs_entries; ++i)
    tbs::TrendTagValueRef(p.blanks.data() + size_t(i) * kTagSize).set_empty();
  // Only the set output bits are kept, in the column order of kFoldOrder.
  for (uint32_t bit : kFoldOrder)
    if (outputs & bit) p.bits.push_back(bit);

  // An item takes part when its ring entry is inside the ring record and
  // its column inside the capture record; later items win a shared column.
  const int32_t ring_entries = int32_t(tbs::tbs_record_entries(g.ring.record_size()));
  const size_t fold_limit = std::min<size_t>(g.tbs_entries, g.acc.size());
  std::vector<int32_t> source(g.tbs_entries, -1);
  for (auto& item : g.items) {
    // Items without both columns, or whose ring column lies past the ring record's entries, are
    // left out of the plan.
    if (item->tbt_column < 0 || item->tbs_column < 0 || item->tbt_column >= ring_entries) continue;
    const auto column = uint32_t(item->tbs_column);
    // Raw output maps each capture column to one ring column. A later item with the same column
    // overwrites the earlier one.
    if (outputs == tbs::kOutputRaw) {
      if (column < g.tbs_entries) source[column] = item->tbt_column;
      continue;
    }
    // Outputs that fit before the folding limit. With 3 outputs, a limit of 10 and column 8, only
    // 2 fit. An item at or past the limit folds nothing.
    const size_t fit = column < fold_limit ? std::min<size_t>(p.bits.size(), fold_limit - column) : 0;
    if (fit > 0) p.items.push_back({kHead + size_t(item->tbt_column) * kTagSize, column, uint32_t(fit)});
  }
  // fold_apart is true only when each placed item has a plan entry with every output and no two
  // entries' column spans overlap once sorted.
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
    // The ring offsets are padded to a multiple of eight by repeating the last one. For example, 5
    // items give 8 offsets, the last repeated three times.
    for (const CopyPlan::Item& item : p.items) p.from.push_back(int32_t(item.from));
    while (!p.from.empty() && p.from.size() % 8 != 0) p.from.push_back(p.from.back());
  }
  // Builds copy runs for raw output. Each capture entry comes either from the blanks or from its
  // ring entry, and it joins the previous run when both are of the same kind and the source
  // continues where that run ends. Capture entries 0 to 2 taken from ring columns 4 to 6 become
  // one run of three tags.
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
    // The record head must be copied too. A first run that starts at the ring's first entry is
    // stretched back over the head. Otherwise a separate head run from offset 0 is put in front.
    if (!p.whole.empty() && !p.whole[0].blank && p.whole[0].from == kHead) {
      p.whole[0].to = p.whole[0].from = 0;
      p.whole[0].size += kHead;
    } else {
      p.whole.insert(p.whole.begin(), CopyPlan::Run{0, 0, kHead, false});
    }
    // The whole-record runs are split by the size vec reports for a record move, and the result is
    // used by CopyWholeRecords.
    p.move = vec::record_move_size();
    vec::split_runs(p.whole, p.move, p.moves, p.other);
  }
  return p;
}

// Marks the record at write_pos as made under the current plan and tells whether it already was.
// It is always false for raw output and for a position outside the capacity. The marks are
// reassigned whenever their count differs from the capacity.
bool capture_detail::MadeUnderPlan(RateGroup& g) {
  RecordMarks& made = g.plan.made;
  if (g.plan.outputs == tbs::kOutputRaw || g.write_pos < 0 || g.capacity <= 0 || g.write_pos >= g.capacity)
    return false;
  if (made.size() != size_t(g.capacity)) made.assign(size_t(g.capacity));
  const bool was = made.test(size_t(g.write_pos));
  made.set(size_t(g.write_pos), size_t(g.write_pos) + 1);
  return was;
}

// Starts a folded record: it sets the time, counts every placed item as missing (at least 1),
// blanks entries and resets the items' accumulators.
void CZqTrendTBDataStreamingMFC::BeginRecord(RateGroup& g, uint8_t* rec, double time) {
  tbs::TrendRecordRef r(rec, g.tbs_entries);
  r.set_time(time);
  r.set_missing(g.placed > 0 ? g.placed : 1);
  const CopyPlan& p = g.plan;
  const std::span<uint8_t> out(rec, size_t(r.size()));
  // A slot already made under this plan holds blanks everywhere except item columns, so only those
  // are blanked again.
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

// Header bookkeeping of a completed record. Hold the stream header's word.
bool CZqTrendTBDataStreamingMFC::CompleteRecord(RateGroup& g) {
  // Ring bookkeeping: the filled count grows until it reaches capacity. After that, writing over
  // the oldest record moves the oldest index on, along with the start trigger index when it
  // pointed there, and the capture start takes the new oldest record's time. In block mode only
  // write_pos advances, and the record reaches the file when the block is flushed.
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

// Always writes the capture end. The end trigger's index and time are written only once the
// trigger's record is counted. Until then, or before any trigger, the end trigger time follows the
// capture's end.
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

// Runs one copy step for every group with an open capture. On the first step of a new call value,
// a group records the ring's write index as its stop mark. A group whose ring word cannot be held
// is skipped for the rest of that call. It returns true when some group still has records before
// its mark and is under the per-call limit.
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
    // A round ends where a stream record does, when its records fit a round:
    // the next round then starts a record instead of folding on from one
    // left half-built.
    const int round = g.per_sample > 1 && g.per_sample < kRecordsPerRound
                          ? kRecordsPerRound - (g.sample_counter + kRecordsPerRound) % g.per_sample
                          : kRecordsPerRound;
    // The round length is chosen so that sample_counter plus round is a multiple of per_sample.
    // Each step copies no more than the records up to the mark, what is left of the call's limit
    // and what is left of the round.
    while (g.next_record != g.stop_mark && g.copied < kMaxRecordsPerCall && n < round) {
      const int64_t to_mark = (int64_t(g.stop_mark) - g.next_record + records) % records;
      const int max = int(std::min<int64_t>({to_mark, kMaxRecordsPerCall - g.copied, round - n}));
      int copied = 0;
      if (!CopyRun(g, max, &copied, &ended)) {
        g.copy_blocked = true;
        break;
      }
      n += copied;
      g.copied += copied;
      if (ended) break;
    }
    // A group counts as having more only if its capture is still open, it was not blocked, it has
    // not reached its stop mark and it is under the per-call limit.
    if (!ended && g.capture_open && !g.copy_blocked && g.next_record != g.stop_mark && g.copied < kMaxRecordsPerCall)
      more = true;
  }
  return more;
}

// The end event's check reads the group's ring (a tag trigger on one of its
// items): it takes the ring's word itself.
bool CZqTrendTBDataStreamingMFC::EndCheckReadsRing(const RateGroup& g) const {
  // True only for a parsed tag trigger whose first condition is bound to this group and to an item
  // with a ring column, since CheckEndEvent then takes the ring's word itself.
  const Event* e = end_event_.get();
  if (!e || e->type != tbs::TbdsEventView::kTagTrigger || e->parsed == 0) return false;
  const Condition& c0 = e->cond[0];
  return c0.bound && c0.group1 == &g && c0.item1 && c0.item1->tbt_column >= 0;
}

// Copies up to max ring records into the capture and ends the capture when the end trigger's
// post-trigger records are done. It returns false when nothing was copied, and CopyRound then
// treats the group as blocked for this call.
bool CZqTrendTBDataStreamingMFC::CopyRun(RateGroup& g, int max, int* copied, bool* ended) {
  *ended = false;
  *copied = 0;
  tbs::TbsHeaderRef h(g.tbs_view);
  const CopyPlan& plan = PlanFor(g);
  // Where the end event's check takes the ring's word, one record is copied
  // and its bookkeeping done once the word is released; otherwise a run of
  // records under one hold of both words.
  const bool check_outside = EndCheckReadsRing(g);
  // One record per call when the end check reads the ring, so that check runs after the ring's
  // word is released.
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
    // The ring's word is taken only while the header's word is held. Whole runs or folded runs go
    // first, then the record-by-record loop below handles what they left.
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
    // The loop stops at a ring record whose countdown cannot be read or is not zero, or whose size
    // differs from the plan.
    while (guard.held() && n < limit && !full) {
      idx = g.next_record;
      int32_t countdown = 1;
      if (!g.ring.countdown(idx, &countdown) || countdown != 0) break;
      const std::span<const uint8_t> record = g.ring.record_bytes(idx);
      if (record.size() != plan.ring_record_size) break;
      t = bytes::get<double>(record, tbt::rec::kTime);
      completed = FoldRecord(g, record, t);
      ++n;
      // With the end check outside, the bookkeeping for this one record waits until the ring's
      // guard has gone out of scope.
      if (check_outside) break;
      done = AfterRecord(g, idx, t, completed);
      // A full block goes to the file before the next record.
      if (done || (completed && !g.ring_mode && g.write_pos >= g.capacity)) break;
    }
  }
  // This runs after the ring's word is released but while the header's word is still held, as
  // AfterRecord requires.
  if (check_outside && n == 1) done = AfterRecord(g, idx, t, completed);
  tbt::spin_release(h.spin_word());
  if (n == 0) return false;
  *copied = n;

  bool end = done;
  // A full block is flushed to the file. A flush error is reported and ends the capture as if its
  // post-trigger records were done.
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

// Tells whether the end event can be checked from record times alone, and gives the time from
// which it fires. With no event, or a condition on another group, it never fires. A time event, or
// a condition that already fired, fires at its time. The result is false only when the condition
// reads this group's ring, and CopyWholeRecords then copies nothing.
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

// Copies complete raw records in bulk, up to max or up to the record the end event fires on, then
// does their bookkeeping together. It returns the number of records copied.
int CZqTrendTBDataStreamingMFC::CopyWholeRecords(RateGroup& g, int max, double* time) {
  const CopyPlan& plan = g.plan;
  bool fires = false;
  double at = 0.0;
  if (max <= 0 || !EndCheckByTime(g, &fires, &at)) return 0;
  const uint64_t rs = g.ring.record_size();
  const int32_t records = g.ring.records();
  // Any size or index that disagrees with the plan or the ring's bounds stops the bulk copy, and
  // the record-by-record path in CopyRun takes over.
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
  // (the end check runs once the pre-trigger records are done). They are
  // taken a few dozen at a time and copied while their bytes are still in
  // the first-level cache, in runs that lie one after the other in the ring
  // and in the capture. Capture records made under the plan before hold the
  // blanks already.
  const vec::RecordMoves moves{plan.move, plan.moves, plan.other, plan.blanks.data()};
  RecordMarks& made = g.plan.made;
  // Records per chunk are the byte budget divided by the ring record size, kept between 1 and
  // kRecordsAtOnce.
  const int at_once = int(std::clamp<uint64_t>(vec::kBytesAtOnce / rs, 1, vec::kRecordsAtOnce));
  int m = 0;
  double t = 0.0;
  const uint8_t* r = area.data() + uint64_t(g.next_record) * rs;
  const uint8_t* const end = area.data() + area.size();
  int32_t idx = g.next_record, pos = g.write_pos;
  for (bool stopped = false; !stopped && m < max;) {
    const int chunk = std::min(at_once, max - m);
    int taken = 0;
    for (; taken < chunk; ++taken) {
      double rt;
      // The end event's time is tested only once the records still owed to the pre-trigger
      // countdown have been passed.
      if (!TakesRecord(r, fires && m + taken >= g.pre_countdown, at, &rt)) {
        stopped = true;
        break;
      }
      t = rt;
      r += rs;
      if (r == end) r = area.data();
    }
    if (taken == 0) break;
    m += taken;
    if (made.size() != size_t(g.capacity)) made.assign(size_t(g.capacity));
    for (int left = taken; left > 0;) {
      // A run stops at the end of the ring and, in ring mode, at the end of the capture, so both
      // sides stay contiguous. With 100 ring records, idx 98 and 5 records taken, the runs are 2
      // and then 3.
      int run = std::min<int>(left, records - idx);
      if (g.ring_mode) run = std::min<int>(run, g.capacity - pos);
      for (int k = 0; k < run;) {
        // Within a run, records are grouped by whether their slot was already made under this
        // plan, which tells copy_records the blanks are already in place.
        const bool there = made.test(size_t(pos + k));
        const int j = int(made.run_end(size_t(pos + k), size_t(pos + run)) - size_t(pos));
        vec::copy_records(area.data() + uint64_t(idx + k) * rs, size_t(rs), out + uint64_t(pos + k) * g.tbs_record_size,
                          size_t(g.tbs_record_size), size_t(j - k), moves, there);
        k = j;
      }
      made.set(size_t(pos), size_t(pos + run));
      idx = idx + run >= records ? idx + run - records : idx + run;
      pos = g.ring_mode && pos + run >= g.capacity ? 0 : pos + run;
      left -= run;
    }
  }
  if (m == 0) return 0;

  // The bookkeeping of AfterRecord for each record, at once.
  g.copied_end_time = t;
  // The pre-trigger countdown drops by the records copied and never goes below zero.
  g.pre_countdown -= std::min<int64_t>(g.pre_countdown, m);
  g.next_record = idx;
  CompleteRecords(g, m);
  *time = t;
  return m;
}

// Does CompleteRecord's work for count records at once. With capacity 10, filled 8, write_pos 8
// and count 5: 2 records are counted (filled becomes 10), pos is 0 and moves is 3. If the oldest
// is 0, it becomes 3, a start trigger index of 0, 1 or 2 follows it to 3, and write_pos ends at 3.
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
    // The trigger index follows only when it lay among the records just overwritten.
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
      // When the trigger lands inside a partly folded stream record, the post-trigger count starts
      // at -1 instead of 0.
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
  // A time event fires on the first record at or after its time.
  if (e->type == tbs::TbdsEventView::kTimeEvent) return t >= e->time;
  if (e->type != tbs::TbdsEventView::kTagTrigger || e->parsed == 0) return false;
  Condition& c0 = e->cond[0];
  if (!c0.bound) return false;
  // Once the condition has fired, each group fires on its own records at or after that time,
  // without reading values.
  if (c0.end_fired != 0.0) return t >= c0.end_fired;
  if (c0.group1 != &g || c0.item1->tbt_column < 0) return false;
  tbt::Entry xe;
  {
    tbt::SpinGuard guard(g.ring);
    if (!guard.held() || !g.ring.entry(index, c0.item1->tbt_column, &xe)) return false;
  }
  if (xe.status != tbt::kStatusGood) return false;
  const float x = AsFloat(xe.type, xe.raw);
  // Without a remembered value from an earlier record, one is looked up for time t.
  if (!c0.prev_valid) PreviousValueAtTime(c0, t);
  const int op = c0.op();
  float y = 0.0f;
  // Op codes 7, 8 and 15 compare against the remembered previous value and cannot fire without
  // one.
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
  // The fire time is stored in the condition, so later checks by this and other groups use the
  // time path above.
  if (CombineLinkedConditions(*e, Compare(op, x, y, c0.prev, c0.prev_valid), t)) {
    c0.end_fired = t;
    return true;
  }
  return false;
}

// Stores this record's value of the trigger item as the previous value for the next record's
// check. If the ring's word cannot be held or the entry cannot be read, the old value stays.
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

// Without an end action, or with no post-trigger records wanted, the capture is done as soon as
// the end trigger fires.
bool CZqTrendTBDataStreamingMFC::PostTriggerDone(const RateGroup& g) const {
  if (!g.end_fired) return false;
  if (g.post_action && g.post_wanted > 0) return g.post_records >= g.post_wanted;
  return true;
}

}  // namespace zq::stream
