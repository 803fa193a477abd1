// Streaming engine: the block flushed to the stream file, the disk-full report and the end of a capture.
#include <algorithm>
#include <climits>
#include <cstring>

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
    // The capacity first: a header caught between the two (the process
    // killed) never counts more records than its capacity holds.
    h.set_capacity(n);
    h.set_filled(n);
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
