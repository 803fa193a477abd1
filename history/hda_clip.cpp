// Clips: a time window of the captures of one stream file, or of every
// stream file of a container, copied into a new stream file (captures
// chained) or into CSV text; and the deletion of one capture, which copies
// the others into a new file beside the original and renames it over it.
//
// A capture's output header is written after its records, from the records
// actually written: records filled and capacity, the first record's time and
// the capture's end time are those of the copied records.
#include <cmath>
#include <cstring>
#include <limits>

#include "formats/file_names.h"
#include "formats/tbc_format.h"
#include "formats/tbs_create.h"
#include "history/hda_csv.h"
#include "history/hda_engine.h"
#include "history/hda_replace.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"
#include "support/errinfo.h"
#include "support/functions.h"
#include "support/zqerrors.h"

namespace zq::history {

namespace {

// Caps both the bytes buffered before a write and the records read in one run, which is 1 MiB.
constexpr size_t kChunk = 1 << 20;  // bytes read or written at once

// Clears the whole event and makes it a time event at t; used when a clip edge moves a start or
// end event so that no field of the old event is left.
void time_event(tbs::TbdsEventRef e, double t) {
  std::memset(e.data(), 0, tbs::TbdsEventRef::kSize);
  e.set_type(tbs::TbdsEventRef::kTimeEvent);
  e.set_time(t);
}

// A clip whose new file would be one of the files it reads (the new file
// would replace the captures the clip copies from).
constexpr HRESULT kClipIntoSource = ZQ_E_PARAMETERACTIVE;

}  // namespace

// Fills the link from a ClipLinkView over p; returns false and leaves every field as it was when
// view_at yields no view over those size bytes.
bool ClipLink::decode(const uint8_t* p, size_t size) {
  const auto v = bytes::view_at<tbs::ClipLinkView>(p, size);
  if (!v) return false;
  path = v->path();
  offset = v->offset();
  previous = v->previous();
  further = v->further();
  bytes = v->bytes_written();
  captures = v->captures();
  return true;
}

// The counterpart of decode: p must hold a whole ClipLinkRef, since no size is checked here.
void ClipLink::encode(uint8_t* p) const {
  const tbs::ClipLinkRef v(p);
  v.set_path(path);
  v.set_offset(offset);
  v.set_previous(previous);
  v.set_further(further);
  v.set_bytes_written(bytes);
  v.set_captures(captures);
}

// State of one clip, shared by every capture and every source file that the clip copies.
struct CZqTrendHDAServerMFC::ClipRun {
  bool csv = false;
  bool one_removed = false;  // whole captures, leaving out those of the window
  double skip_start = 0, skip_end = 0;
  bool matched = false;  // one_removed: a capture was left out
  std::u16string comments;
  int product_way = 0;
  std::u16string title1, title2;
  // Made at the first CSV capture and kept for the rest of the run, so later captures and files
  // append through the same object.
  std::unique_ptr<csv::DataLines> lines;
  // Set by clip_file to the number of captures its last scan found.
  size_t source_captures = 0;
};

// ---------------------------------------------------------------------------
HRESULT CZqTrendHDAServerMFC::clip_capture(ClipRun& run, HANDLE src, uint64_t src_size, const tbs::TbsCapture& cap,
                                           HANDLE out, double a, double b, ClipLink* link) {
  // A capture that fails or is skipped leaves bytes at 0, so clip_file does not move the next
  // capture's offset past it.
  link->bytes = 0;
  // The header with its name area, checked again as it is read.
  std::vector<uint8_t> hdr(size_t(cap.record_offset));
  // record_offset covers the header and its name area, everything up to the first record, and the
  // output header is built from these bytes.
  if (DWORD e = zq::read_at(src, cap.header_offset, hdr.data(), hdr.size())) return hr_of(e);
  tbs::TbsCapture again;
  // The header is checked again over the bytes just read; if columns or record size differ from
  // the scan, the file changed in between and the capture is refused.
  if (DWORD e = tbs::check_tbs_capture(tbs::TbsHeaderView(hdr.data()), cap.header_offset, src_size, &again))
    return hr_of(e);
  if (again.columns != cap.columns || again.record_size != cap.record_size) return hr_of(ERROR_INVALID_DATA);
  tbs::TbsHeaderRef h(hdr.data());

  // The capture's times place the window: none may be beyond arithmetic.
  const double start = h.capture_start(), end = h.capture_end();
  const double first = h.first_record_time();
  if (!finite_times(start, end) || !std::isfinite(first)) return hr_of(ERROR_INVALID_DATA);
  // E_INVALIDARG here means only that the window misses the capture; clip_file skips the capture
  // and goes on.
  if (a > end || b < start) return E_INVALIDARG;  // no overlap
  // p is the record period in ms; rate_us/1000 is integer division, so 250000 µs with 4 samples
  // per record gives 250 × 4 = 1000 ms, and rates below 1000 µs give 0 and are refused.
  const double p = double(cap.rate_us / 1000) * samples_per_record(tbs::TbsHeaderView(hdr.data()));
  if (!(p > 0)) return hr_of(ERROR_INVALID_DATA);
  const int64_t filled = cap.filled;
  const bool ring = cap.ring_mode;
  const int64_t capacity = cap.capacity;
  // Age 0 is the oldest record; in ring mode it sits at slot oldest, so with capacity 10 and
  // oldest 7, age 5 maps to slot (7+5)%10 = 2.
  auto physical = [&](int64_t age) { return ring ? (int64_t(cap.oldest) + age) % capacity : age; };

  // The window on the record grid (records cut off at either end, at most
  // the records there are).
  int64_t m = 0, o = 0;
  // Whole records cut from the front, and a snapped to the grid: start 1000, p 500, a 2300 gives m
  // = trunc(2.6) = 2 and a = 2000.
  if (a > start) {
    m = clamped_count(std::trunc((a - start) / p), 0, filled);
    a = start + double(m) * p;
  }
  // Differences under 1 ms at the end are ignored; otherwise o whole records are cut and b is
  // snapped back like a.
  if (end - b >= 1) {
    o = clamped_count(std::trunc((end - b) / p), 0, filled);
    b = end - double(o) * p;
  }
  // n is an upper bound on records to copy; the copy loop may stop earlier on record times.
  const int64_t n = filled - m - o;
  if (n <= 0) return ZQ_E_DATANOTFOUND;

  // The output header.
  if (a > first) {
    // The window begins after the first record, so the start trigger is replaced by a time event
    // at a, with no pre-trigger samples.
    h.set_first_record_time(a);
    time_event(h.start_event(), a);
    h.set_start_trigger_index(0);
    h.set_pre_samples(0);
  } else if (a > start) {
    // The window begins inside the pre-trigger span: start 0, first 2000, p 500, a 1000 keeps 2
    // pre-trigger samples.
    h.set_pre_samples(int32_t(clamped_count((first - a) / p, 0, INT32_MAX)));
  }
  // The trigger index follows pre_samples, which the branch above has just set or left alone.
  if (a > start) {
    h.set_capture_start(a);
    h.set_start_trigger_index(h.pre_samples());
  }
  // The end trigger lies after the window, so it becomes a time event at b and the post-trigger
  // samples go.
  if (h.end_trigger_time() - b >= 1) {
    h.set_end_trigger_time(b);
    time_event(h.end_event(), b);
    h.set_post_samples(0);
    h.set_capture_end(b);
  } else if (end - b >= 1) {
    h.set_capture_end(b);
    // Only post-trigger samples are cut: 10 post samples with end − b = 1500 and p 500 leaves 10 −
    // 3 = 7, never below 0.
    const int64_t cut = clamped_count((end - b) / p, 0, INT32_MAX);
    h.set_post_samples(int32_t(std::max<int64_t>(0, int64_t(h.post_samples()) - cut)));
  }
  // The output is linear, not a ring, and its chain fields come from the link; captures, next and
  // previous headers are rewritten by clip_file as more captures follow.
  h.set_oldest(0);
  h.clear_spin_word();
  h.set_captures(uint16_t(link->captures));
  h.set_next_header(tbs::kNoCapture);
  h.set_prev_header(link->previous);
  h.set_own_offset(link->offset);
  h.set_comments(run.comments);

  // The first record of the window.
  uint8_t head[tbs::kTrendRecordHeadSize];
  // Only the 12-byte head of the oldest record is read; a view with 0 entries reads its time
  // alone.
  if (DWORD e = zq::read_at(src, cap.header_offset + cap.record_offset + uint64_t(physical(0)) * cap.record_size, head,
                            sizeof head))
    return hr_of(e);
  int64_t age = 0;
  const double t0 = tbs::TrendRecordView(head, 0).time();
  if (!std::isfinite(t0)) return hr_of(ERROR_INVALID_DATA);
  // age counts from the oldest record's own time, not from capture start, so the first copied
  // record is the first at or after a on the grid.
  if (a > t0) {
    age = clamped_count(std::trunc((a - t0) / p), 0, filled);
    if (age >= filled) return ZQ_E_DATANOTFOUND;
  }

  // Copy.
  const uint64_t rs = cap.record_size;
  std::vector<int32_t> cols;
  std::vector<std::u16string> names;
  std::string text;
  if (run.csv) {
    // Column names and the columns they come from, for the CSV header line and each data line.
    csv::placed_items(hdr.data(), hdr.size(), cap.columns, uint32_t(tbs::tbs_record_entries(rs)), &names, &cols);
    if (!run.lines) run.lines = std::make_unique<csv::DataLines>();
  }
  std::vector<uint8_t> in, pending;
  // A stream capture leaves room for its header at link->offset and writes records after it; CSV
  // text starts at the offset itself.
  uint64_t out_at = link->offset + (run.csv ? 0 : cap.record_offset);
  int64_t copied = 0;
  double first_copied = 0, last_copied = 0;
  uint64_t csv_bytes = 0;
  bool header_out = false;
  // Writes once a buffer reaches kChunk or when all is true; CSV output is placed by csv_bytes,
  // stream output by out_at.
  auto flush = [&](bool all) -> DWORD {
    if (run.csv) {
      if (text.size() < kChunk && !all) return 0;
      DWORD e = zq::write_at(out, out_at + csv_bytes, text.data(), text.size());
      csv_bytes += text.size();
      text.clear();
      return e;
    }
    if (pending.size() < kChunk && !all) return 0;
    DWORD e = zq::write_at(out, out_at, pending.data(), pending.size());
    out_at += pending.size();
    pending.clear();
    return e;
  };
  bool stop = false;
  while (!stop && copied < n && age < filled) {
    // A run of records that lie one after the other in the source.
    const int64_t idx = physical(age);
    int64_t run_len = std::min<int64_t>(n - copied, filled - age);
    // A ring run ends at the last slot: with capacity 10 at slot 8, at most 2 records are read
    // before wrapping to slot 0.
    if (ring) run_len = std::min<int64_t>(run_len, capacity - idx);
    // At least one record per read, even when one record is bigger than kChunk.
    run_len = std::max<int64_t>(1, std::min<int64_t>(run_len, int64_t(kChunk / rs)));
    in.resize(size_t(uint64_t(run_len) * rs));
    if (DWORD e = zq::read_at(src, cap.header_offset + cap.record_offset + uint64_t(idx) * rs, in.data(), in.size()))
      return hr_of(e);
    for (int64_t i = 0; i < run_len; ++i, ++age) {
      const uint8_t* r = in.data() + size_t(uint64_t(i) * rs);
      const double t = tbs::TrendRecordView(r, 0).time();
      // The copy ends at the first record more than 1 ms past b, even before n records are copied.
      if (t - b > 1 || copied == n) {
        stop = true;
        break;
      }
      if (copied == 0) {
        first_copied = t;
        // header_out is local, so each CSV capture gets its own header lines, taken from the first
        // record actually copied.
        if (run.csv && !header_out) {
          h.set_first_record_time(t);
          if (h.first_record_time() > h.end_trigger_time()) {
            h.set_end_trigger_time(h.first_record_time());
            if (h.end_event().type() == tbs::TbdsEventView::kTimeEvent) {
              h.end_event().set_time(h.first_record_time());
              h.set_capture_end(h.first_record_time());
            }
          }
          // The header lines read hdr after the time fixes above, so they show the copied records'
          // start and an end trigger no earlier than it.
          text += csv::capture_lines(tbs::TbsHeaderView(hdr.data()), run.title1, run.title2, run.product_way);
          text += csv::header_line(names);
          header_out = true;
        }
      }
      last_copied = t;
      ++copied;
      if (run.csv)
        run.lines->append(text, t, tbs::TrendRecordView(r, uint32_t(tbs::tbs_record_entries(rs))), cols);
      else
        pending.insert(pending.end(), r, r + rs);
    }
    if (DWORD e = flush(false)) return hr_of(e);
  }
  // Checked before the final flush, so a capture with no records in the window writes nothing
  // beyond what was already flushed.
  if (copied == 0) return ZQ_E_DATANOTFOUND;
  if (DWORD e = flush(true)) return hr_of(e);
  // CSV output has no binary header; only the text length goes into the link.
  if (run.csv) {
    link->bytes = int64_t(csv_bytes);
    return S_OK;
  }

  // The header from the records written.
  h.set_capacity(uint32_t(copied));
  h.set_filled(uint32_t(copied));
  h.set_first_record_time(first_copied);
  h.set_capture_end(last_copied);
  // The end trigger may not precede the first record, as in the CSV branch.
  if (h.first_record_time() > h.end_trigger_time()) {
    h.set_end_trigger_time(h.first_record_time());
    if (h.end_event().type() == tbs::TbdsEventView::kTimeEvent) h.end_event().set_time(h.first_record_time());
  }
  // The header is written last, into the space left before the records.
  if (DWORD e = zq::write_at(out, uint64_t(link->offset), hdr.data(), hdr.size())) return hr_of(e);
  // Header area plus records, so clip_file can place the next capture right after them.
  link->bytes = int64_t(cap.record_offset + uint64_t(copied) * rs);
  return S_OK;
}

// Copies every capture of one stream file into out through clip_capture, chaining them by the
// link, which may carry on from captures already written by earlier calls.
HRESULT CZqTrendHDAServerMFC::clip_file(ClipRun& run, const std::u16string& old_name, HANDLE out, bool created,
                                        double a, double b, ClipLink* link) {
  (void)created;
  HANDLE src = CreateFileW(old_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (src == INVALID_HANDLE_VALUE) return hr_of(last_error_or(ERROR_OPEN_FAILED));
  // Closes the source handle on every return below.
  struct Closer {
    HANDLE f;
    ~Closer() { CloseHandle(f); }
  } closer{src};

  tbs::HandleSource source(src);
  if (source.error()) return hr_of(source.error());
  std::vector<uint8_t> first(tbs::kTbsHeaderSize);
  if (DWORD e = source.read_at(0, first.data(), first.size())) return hr_of(e);
  // A file whose first header lacks the stream magic is refused before any scan.
  if (tbs::TbsHeaderView(first.data()).magic() != tbs::kTbsMagic) return hr_of(ERROR_ACCESS_DENIED);
  tbs::TbsFileLayout layout;
  if (DWORD e = tbs::scan_tbs_file(source, &layout)) return hr_of(e);
  // When a capture is removed, the new file keeps the original's comments instead of the caller's.
  if (run.one_removed) run.comments = tbs::TbsHeaderView(first.data()).comments();
  run.source_captures = layout.captures.size();

  bool any = false;
  std::vector<uint8_t> hb(tbs::kTbsHeaderSize);
  for (const tbs::TbsCapture& cap : layout.captures) {
    double wa = a, wb = b;
    if (run.one_removed) {
      if (DWORD e = source.read_at(cap.header_offset, hb.data(), hb.size())) return hr_of(e);
      tbs::TbsHeaderView h(hb.data());
      // Captures are matched on whole milliseconds of their start and end times; a match is left
      // out and recorded in matched.
      if (std::trunc(h.capture_start()) == std::trunc(run.skip_start) &&
          std::trunc(h.capture_end()) == std::trunc(run.skip_end)) {
        run.matched = true;
        continue;
      }
      // A kept capture is copied whole, over its own time span.
      wa = h.capture_start();
      wb = h.capture_end();
    }
    // The link moves on only after a capture has written bytes: the last written one becomes
    // previous and the count grows.
    if (link->bytes > 0) {
      link->previous = link->offset;
      link->offset += link->bytes;
      link->captures += 1;
      link->bytes = 0;
    }
    HRESULT hr = clip_capture(run, src, source.size(), cap, out, wa, wb, link);
    // A capture outside the window or without records is skipped, and its link state stays
    // untouched.
    if (hr == E_INVALIDARG || hr == ZQ_E_DATANOTFOUND) continue;
    if (hr != S_OK) {
      link->bytes = 0;
      return hr;
    }
    any = true;
    // Each CSV capture is followed by a blank line, counted in the link's bytes.
    if (run.csv) {
      if (DWORD e = zq::write_at(out, uint64_t(link->offset + link->bytes), "\n", 1)) {
        link->bytes = 0;
        return hr_of(e);
      }
      link->bytes += 1;
      continue;
    }
    // Every earlier header of the output learns the capture count; the one
    // before learns where the new one is.
    int64_t at = link->previous;
    // Walks back along prev_header, at most link->captures headers, giving each the new count and
    // the nearest one the new capture's offset; a header whose magic or own offset does not match
    // stops the clip.
    for (int32_t k = 0; at >= 0 && k < link->captures; ++k) {
      if (DWORD e = zq::read_at(out, uint64_t(at), hb.data(), hb.size())) return hr_of(e);
      tbs::TbsHeaderRef h(hb.data());
      if (h.magic() != tbs::kTbsMagic || h.own_offset() != at) return hr_of(ERROR_INVALID_DATA);
      h.set_captures(uint16_t(link->captures));
      if (at == link->previous) h.set_next_header(link->offset);
      if (DWORD e = zq::write_at(out, uint64_t(at), hb.data(), hb.size())) return hr_of(e);
      at = h.prev_header();
    }
  }
  return any ? S_OK : ZQ_E_DATANOTFOUND;
}

// ---------------------------------------------------------------------------
HRESULT CZqTrendHDAServerMFC::clip_tbs_file(const CBstr& old_name, const CBstr& new_name, const CBstr& comments,
                                            HANDLE file, double start_ms, double end_ms, ClipLink* link,
                                            int product_way) {
  const bool has_new = new_name.Length() != 0;
  // Exactly one target is allowed: a new name, or an open handle with an empty name.
  if (has_new == (file != INVALID_HANDLE_VALUE)) return E_INVALIDARG;
  const std::u16string old_path(old_name.View()), new_path(new_name.View());
  if (has_new && FilePlace(new_path).same_as(FilePlace(old_path))) return kClipIntoSource;
  SetThreadLanguage(lcid_);

  ClipRun run;
  // The output is CSV when its name ends in .CSV in any case, taken from the new name or, for an
  // open handle, from the link's path.
  run.csv = has_new ? zq::ends_with_nocase(new_path, u".CSV") : zq::ends_with_nocase(link->path, u".CSV");
  run.comments = std::u16string(comments.View());
  run.product_way = product_way;
  run.title1 = std::u16string(csv_title1_.View());
  run.title2 = std::u16string(csv_title2_.View());
  // The CSV titles are taken for this clip and cleared, so a later clip does not reuse them.
  csv_title1_ = CBstr(u"");
  csv_title2_ = CBstr(u"");

  // A new file is written beside its target and replaces it only when whole.
  ReplacingFile output;
  HANDLE out = file;
  if (has_new) {
    if (DWORD e = output.create(new_path)) return hr_of(e);
    out = output.handle();
    // A new file starts its chain afresh; with a caller's handle the link carries on from the
    // caller's state.
    link->reset();
  }
  HRESULT hr = clip_file(run, old_path, out, has_new, start_ms, end_ms, link);
  if (has_new && hr == S_OK) {
    // Trims the file to the end of the last capture written.
    if (DWORD e = zq::set_file_size(out, uint64_t(link->offset + link->bytes))) hr = hr_of(e);
    if (hr == S_OK) {
      if (DWORD e = output.commit()) hr = hr_of(e);
    }
  }
  return hr;
}

HRESULT CZqTrendHDAServerMFC::clip_tbc_file(const CBstr& container, const CBstr& new_name, const CBstr& comments,
                                            double start_ms, double end_ms, int product_way) {
  SetThreadLanguage(lcid_);
  ClipRun run;
  const std::u16string new_path(new_name.View());
  run.csv = !new_path.ends_with(u".TBS");
  run.comments = std::u16string(comments.View());
  run.product_way = product_way;
  run.title1 = std::u16string(csv_title1_.View());
  run.title2 = std::u16string(csv_title2_.View());
  csv_title1_ = CBstr(u"");
  csv_title2_ = CBstr(u"");

  // The container, read whole and checked.
  const std::u16string cpath(container.View());
  HANDLE c = CreateFileW(cpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (c == INVALID_HANDLE_VALUE) return hr_of(last_error_or(ERROR_OPEN_FAILED));
  uint64_t size = 0;
  DWORD e = zq::file_size(c, &size);
  std::vector<uint8_t> bytes;
  // Containers above 2 GiB are refused; the handle is closed before any error is returned.
  if (!e && size > (uint64_t(1) << 31)) e = ERROR_INVALID_DATA;
  if (!e) {
    bytes.resize(size_t(size));
    e = zq::read_at(c, 0, bytes.data(), bytes.size());
  }
  CloseHandle(c);
  if (!e) e = tbs::check_tbc_head(bytes.data(), bytes.size());
  if (e) return hr_of(e);
  const uint64_t n = tbs::tbc_entry_count(bytes.size());

  // The new file is none of the files the clip reads: not the container, and
  // no stream file the container lists (marked deleted or not, in the window
  // or not: deleting the container deletes them all).
  const FilePlace target(new_path);
  // Any same-file match, deleted entries included, refuses the clip before the output is created.
  if (target.same_as(FilePlace(cpath))) return kClipIntoSource;
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t off = 0;
    // A nonzero result from tbc_entry_offset ends the walk over entries.
    if (tbs::tbc_entry_offset(bytes.size(), k, &off)) break;
    if (target.same_as(FilePlace(tbs::TbcEntryView(bytes.data() + off).path()))) return kClipIntoSource;
  }

  // The new file is written beside its target and replaces it only when whole.
  ReplacingFile output;
  if (DWORD ce = output.create(new_path)) return hr_of(ce);
  HANDLE out = output.handle();
  ClipLink link;
  link.path = new_path;
  HRESULT hr = S_OK;
  bool any = false;
  for (uint64_t k = 0; k < n && hr == S_OK; ++k) {
    uint64_t off = 0;
    if (tbs::tbc_entry_offset(bytes.size(), k, &off)) break;
    tbs::TbcEntryView entry(bytes.data() + off);
    // Entries marked deleted are not copied.
    if (entry.deleted() == 1) continue;
    double entry_end = entry.end_time();
    // A last entry with end 0 is taken to end now, truncated to whole seconds: 1234567.8 ms gives
    // 1234000.
    if (entry_end == 0 && k + 1 == n) entry_end = std::trunc(GetCurrentTimeMs() / 1000.0) * 1000.0;
    if (entry_end < start_ms) continue;
    // Entries are walked in order, so the first one starting after the window ends the walk.
    if (entry.start_time() > end_ms) break;
    const std::u16string tbs_path = entry.path();
    // One link serves every stream file, so their captures chain into a single output.
    hr = clip_file(run, tbs_path, out, false, start_ms, end_ms, &link);
    if (hr == S_OK) any = true;
    // The window ends within this entry, so later entries are not read.
    if (end_ms <= entry_end) break;
  }
  if (hr == S_OK && !any) hr = ZQ_E_DATANOTFOUND;
  if (hr == S_OK) {
    if (DWORD te = zq::set_file_size(out, uint64_t(link.offset + link.bytes))) hr = hr_of(te);
  }
  if (hr == S_OK) {
    if (DWORD te = output.commit()) hr = hr_of(te);
  }
  return hr;
}

// ---------------------------------------------------------------------------
HRESULT CZqTrendHDAServerMFC::delete_capture(const CBstr& tbs_name, double start_ms, double end_ms, int product_way) {
  SetThreadLanguage(lcid_);
  const std::u16string path(tbs_name.View());
  ClipRun run;
  run.one_removed = true;
  run.skip_start = start_ms;
  run.skip_end = end_ms;
  run.product_way = product_way;
  ReplacingFile output;
  if (DWORD e = output.create(path)) return hr_of(e);
  HANDLE out = output.handle();
  ClipLink link;
  // The link records the replacing file's own path, which is written beside the original.
  link.path = output.path();
  constexpr double kAll = std::numeric_limits<double>::infinity();
  // The infinite window is replaced per capture by each kept capture's own span, so every kept
  // capture is copied whole.
  HRESULT hr = clip_file(run, path, out, true, -kAll, kAll, &link);
  if (hr == S_OK) {
    if (DWORD e = zq::set_file_size(out, uint64_t(link.offset + link.bytes))) hr = hr_of(e);
  }
  if (hr == S_OK) {
    // The user data stays with the file.
    HANDLE src = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (src == INVALID_HANDLE_VALUE) {
      hr = hr_of(last_error_or(ERROR_OPEN_FAILED));
    } else {
      // The source is opened again because clip_file closed its handle; user data found in it is
      // written into the new file after that file is scanned.
      tbs::HandleSource s(src), t(out);
      tbs::TbsFileLayout ls, lt;
      tbs::TbsUserData ud;
      std::vector<uint8_t> data;
      DWORD e = s.error() ? s.error() : tbs::scan_tbs_file(s, &ls);
      if (!e) e = tbs::find_user_data(s, ls, &ud);
      if (!e && ud.present) {
        e = tbs::read_user_data(s, ls, &data);
        if (!e) e = t.error() ? t.error() : tbs::scan_tbs_file(t, &lt);
        if (!e) e = tbs::write_user_data(out, lt, data.data(), uint32_t(data.size()));
      }
      CloseHandle(src);
      if (e) hr = hr_of(e);
    }
  }

  // No capture matched the times, so the new file is dropped and the original stays; an empty
  // result is also reported as success.
  if (!run.matched) {
    // Nothing to leave out: the file stays as it is.
    output.discard();
    return (hr == S_OK || hr == ZQ_E_DATANOTFOUND) ? S_OK : hr;
  }
  // Commit replaces the original with the file that lacks the removed capture.
  if (hr == S_OK) {
    if (DWORD e = output.commit()) return hr_of(e);
    return S_OK;
  }
  output.discard();
  // The removed capture was the only one with records, so the original file is deleted.
  if (hr == ZQ_E_DATANOTFOUND) {
    // Nothing left: the file goes.
    if (!DeleteFileW(path.c_str())) return hr_of(last_error_or(ERROR_ACCESS_DENIED));
    return S_OK;
  }
  return hr;
}

}  // namespace zq::history
