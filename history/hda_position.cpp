// The history server, positioning and item selection: the ring counters of
// a handle (checked against its capture's geometry), record times, the
// place of the next read (by time, from either end, relative), the capture
// of a stream file, and the items a read returns.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/tbt_format.h"
#include "history/hda_engine.h"
#include "platform/files/positioned.h"

namespace zq::history {

namespace {

// Bytes of a record's head; record_time reads only this much from disk to learn a record's time.
constexpr size_t kRecordHead = tbs::kTrendRecordHeadSize;

// Truncates toward zero, so an offset shorter than one period moves nothing. With a 1000 ms
// period, 2500 ms gives 2 and -2500 ms gives -2.
int64_t trunc_div(double ms, double period) { return static_cast<int64_t>(std::trunc(ms / period)); }

// A name or alias slot of the selected capture (empty outside the name area).
std::u16string item_text(const TrendHandle& h, uint32_t column, bool alias) {
  // A ring file that is attached supplies its own slots. Otherwise the capture header supplies
  // them, bounded by the bytes of header available.
  if (h.ring_file.attached())
    return alias ? h.ring_file.alias_slot(int32_t(column)) : h.ring_file.name_slot(int32_t(column));
  return alias ? tbs::tbs_item_alias(h.header(), h.header_available(), column)
               : tbs::tbs_item_name(h.header(), h.header_available(), column);
}

}  // namespace

// ---------------------------------------------------------------------------
// Where the records of a handle lie.
int64_t TrendHandle::physical(tbt::Counters c, int64_t age) const {
  // For a ring, age counts on from the oldest slot and wraps. With oldest 8 and capacity 10, age 3
  // lands on slot 1. A non-ring capture stores age k at index k.
  return ring ? (int64_t(c.oldest) + age) % int64_t(capacity) : age;
}

tbs::TrendRecordView TrendHandle::live_record(int64_t index) const {
  std::span<const uint8_t> record;
  // An index outside the ring, a record outside the mapped view, or a record too short for the
  // handle's entries all give a view of size 0. The counters lambda treats that as an unreadable
  // slot.
  if (index >= 0 && index < int64_t(capacity)) {
    if (ring_file.attached()) {
      record = ring_file.record_bytes(int32_t(index));
    } else {
      const uint64_t off = capture_offset + record_offset + uint64_t(index) * record_size;
      if (bytes::fits(view_size, off, record_size)) record = {view + off, size_t(record_size)};
    }
  }
  if (record.size() < tbs::TrendRecordView::size_for(entries)) return tbs::TrendRecordView(nullptr, 0);
  return tbs::TrendRecordView(record.data(), entries);
}

std::span<const uint8_t> TrendHandle::live_records() const {
  const uint64_t off = capture_offset + record_offset;
  const uint64_t size = uint64_t(capacity) * record_size;
  // The division detects a capacity times record size that wrapped. A zero record size divides by
  // 1 instead.
  if (!view || size / (record_size ? record_size : 1) != capacity || !bytes::fits(view_size, off, size)) return {};
  return {view + off, size_t(size)};
}

bool TrendHandle::lock() const {
  if (ring_file.attached()) return ring_file.lock();
  // Without a ring file, the spin word lives in the header of the mapped view.
  return tbt::spin_acquire(tbs::TbsHeaderRef(view).spin_word());
}

void TrendHandle::unlock() const {
  if (ring_file.attached())
    ring_file.unlock();
  else
    tbt::spin_release(tbs::TbsHeaderRef(view).spin_word());
}

// Counters that leave the checked geometry (a writer gone wrong after the
// open) read as an empty ring: the ring module's view checks a ring file's,
// the capture's own capacity a stream file's. A live ring's counters leave
// out the oldest slots its writers have begun to overwrite (the ring
// module's readable_counters), so that every reader and every place starts
// at the oldest record that is there whole.
tbt::Counters CZqTrendHDAServerMFC::counters(const TrendHandle& h) const {
  tbt::Counters c;
  if (h.ring_file.attached()) {
    c = h.ring_file.readable_counters();
  } else {
    const tbs::TbsHeaderView hdr(h.header());
    // A non-ring stream capture always starts at slot 0.
    c = tbt::Counters{int32_t(hdr.filled()), h.ring ? hdr.oldest() : 0};
    // Writer-overwritten slots are trimmed only for live rings whose raw counters already fit the
    // capacity.
    if (h.live && h.ring && tbt::counters_fit(c, h.capacity))
      c = tbt::readable_counters(c, int32_t(h.capacity), [&h](int32_t index, int32_t* missing, double* t) {
        const tbs::TrendRecordView r = h.live_record(index);
        if (r.size() == 0) return false;
        *missing = r.missing();
        *t = r.time();
        return true;
      });
  }
  // Counters that are empty or do not fit read as {0, 0}, so callers only need to test filled.
  if (c.filled <= 0 || !tbt::counters_fit(c, h.capacity)) return tbt::Counters{0, 0};
  return c;
}

HRESULT CZqTrendHDAServerMFC::record_time(TrendHandle& h, tbt::Counters c, int64_t age, double* t) {
  const int64_t idx = h.physical(c, age);
  if (h.live) {
    *t = h.live_record(idx).time();
    return S_OK;
  }
  uint8_t head[kRecordHead];
  // A file handle reads just the record head at the record's offset. Reaching end of file becomes
  // E_FAIL, and other errors are mapped through hr_of.
  if (DWORD e =
          zq::read_at(h.file, h.capture_offset + h.record_offset + uint64_t(idx) * h.record_size, head, sizeof head))
    return e == ERROR_HANDLE_EOF ? E_FAIL : hr_of(e);
  *t = tbs::TrendRecordView(head, 0).time();
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::reset_place(TrendHandle& h) {
  h.end_time = 0;
  h.end_index = -1;
  tbt::Counters c;
  double newest = 0;
  if (h.live) {
    // Counters and the newest time must come from one hold of the word. A busy word fails the call
    // and leaves the end limits already cleared.
    LiveLock lock(h);
    if (!lock.held()) return hr_of(tbt::kSpinBusyError);
    c = counters(h);
    if (c.filled) record_time(h, c, c.filled - 1, &newest);
  } else {
    c = counters(h);
    // A failed disk read leaves the newest time at 0 instead of failing the reset.
    if (c.filled && record_time(h, c, c.filled - 1, &newest) != S_OK) newest = 0;
  }
  // The place is the newest record, or 0 when the capture is empty.
  h.position = c.filled ? c.filled - 1 : 0;
  double capture_end = 0;
  if (h.file_type == tbs::kTrendFileStream) capture_end = tbs::TbsHeaderView(h.header()).capture_end();
  // A nonzero end time in a stream header wins over the newest record's time.
  h.live_time = capture_end != 0 ? capture_end : newest;
  return S_OK;
}

void CZqTrendHDAServerMFC::select_all(TrendHandle& h) {
  h.selection.clear();
  // Bounded by both columns and entries. Blank names and names starting with a space are skipped,
  // and every kept item gets scope 0.
  for (uint32_t c = 0; c < h.columns && c < h.entries; ++c) {
    std::u16string name = item_text(h, c, false);
    if (name.empty() || name[0] == u' ') continue;
    h.selection.push_back(SelectedItem{int32_t(c), 0, std::move(name)});
  }
}

// ---------------------------------------------------------------------------
// Positioning.
HRESULT CZqTrendHDAServerMFC::set_file_position(LONG handle, double start, double end) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (start > end) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  h->end_index = -1;
  const double p = h->period_ms;
  if (h->live) {
    double oldest = 0, newest = 0;
    {
      LiveLock lock(*h);
      if (!lock.held()) return hr_of(tbt::kSpinBusyError);
      // Live handles only note times here. A live_time of 0 means the next read starts at whatever
      // is oldest then.
      tbt::Counters c = counters(*h);
      if (c.filled == 0) return hr_of(ERROR_NO_MATCH);
      record_time(*h, c, 0, &oldest);
      record_time(*h, c, c.filled - 1, &newest);
    }
    if (!finite_times(oldest, newest)) return hr_of(ERROR_INVALID_DATA);
    // A range that misses the records entirely reports no match and leaves the place unchanged.
    if (end < oldest || start > newest) return hr_of(ERROR_NO_MATCH);
    // At or before the oldest record: the next read starts at whatever is
    // the oldest then.
    h->live_time = oldest >= start ? 0 : start;
    h->end_time = end;
    return S_OK;
  }
  tbt::Counters c = counters(*h);
  if (c.filled == 0) return hr_of(ERROR_NO_MATCH);
  double first = 0, last = 0;
  if (HRESULT hr = record_time(*h, c, 0, &first)) return hr;
  if (HRESULT hr = record_time(*h, c, c.filled - 1, &last)) return hr;
  if (!finite_times(first, last)) return hr_of(ERROR_INVALID_DATA);
  if (end < first || start > last) return hr_of(ERROR_NO_MATCH);
  // First record at or after the start, found on the grid and made exact
  // by the record times.
  int64_t pos = start <= first ? 0 : clamped_count(std::ceil((start - first) / p - 1e-9), 0, c.filled);
  double t = 0;
  // Each loop moves at most 64 records, correcting the grid guess by real times: back while the
  // previous record is at or after start, then forward while this one is before start.
  for (int i = 0; i < 64 && pos > 0 && record_time(*h, c, pos - 1, &t) == S_OK && t >= start; ++i) --pos;
  for (int i = 0; i < 64 && pos < c.filled && record_time(*h, c, pos, &t) == S_OK && t < start; ++i) ++pos;
  h->position = pos;
  h->end_time = end;
  // When end is at or past the last record, only end_time limits later reads.
  if (end < last) {
    // Age of the first record past the end (the end inside the first
    // period still returns the first record).
    int64_t e = clamped_count(std::floor((end - first) / p + 1e-9), 0, c.filled - 1) + 1;
    for (int i = 0; i < 64 && e > 1 && record_time(*h, c, e - 1, &t) == S_OK && t > end; ++i) --e;
    for (int i = 0; i < 64 && e < c.filled && record_time(*h, c, e, &t) == S_OK && t <= end; ++i) ++e;
    h->end_index = e;
  }
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::beginning_of_file(LONG handle, LONG offset_ms) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  h->end_index = -1;
  h->end_time = 0;
  if (h->live) {
    LiveLock lock(*h);
    if (!lock.held()) return hr_of(tbt::kSpinBusyError);
    tbt::Counters c = counters(*h);
    // The clamp allows k equal to filled. For a file handle that puts the place past the newest
    // record, so read_file then returns E_FAIL.
    const int64_t k = std::clamp<int64_t>(trunc_div(offset_ms, h->period_ms), 0, c.filled);
    if (c.filled == 0 || k == 0) {
      h->live_time = 0;
      return S_OK;
    }
    double oldest = 0;
    record_time(*h, c, 0, &oldest);
    if (!std::isfinite(oldest)) return hr_of(ERROR_INVALID_DATA);
    // With oldest 10000, period 1000 and an offset of 3000, the next live read starts at 13000.
    h->live_time = oldest + double(k) * h->period_ms;
    return S_OK;
  }
  tbt::Counters c = counters(*h);
  const int64_t k = std::clamp<int64_t>(trunc_div(offset_ms, h->period_ms), 0, c.filled);
  h->position = c.filled ? k : -1;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::end_of_file(LONG handle, LONG offset_ms) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  h->end_index = -1;
  h->end_time = 0;
  int64_t k = trunc_div(offset_ms, h->period_ms);
  // Positive offsets count as 0, so the end never moves forward.
  if (k > 0) k = 0;
  if (h->live) {
    LiveLock lock(*h);
    if (!lock.held()) return hr_of(tbt::kSpinBusyError);
    tbt::Counters c = counters(*h);
    if (c.filled == 0) {
      h->live_time = 0;
      return S_OK;
    }
    // Keeps the live time no earlier than the oldest record. With 100 records, k = -200 becomes
    // -99.
    k = std::max<int64_t>(k, 1 - int64_t(c.filled));
    double newest = 0;
    record_time(*h, c, c.filled - 1, &newest);
    if (!std::isfinite(newest)) return hr_of(ERROR_INVALID_DATA);
    h->live_time = newest + double(k) * h->period_ms;
    return S_OK;
  }
  tbt::Counters c = counters(*h);
  if (c.filled == 0) {
    h->position = -1;
    return S_OK;
  }
  k = std::max<int64_t>(k, -int64_t(c.filled));
  // With filled 100 and k = -3, the place is 97, leaving the last three records. A k of 0 gives
  // 100, past the newest, so read_file fails until more records arrive.
  h->position = c.filled + k;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::move_file_position(LONG handle, LONG offset_ms) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = refresh_header(*h)) return hr;
  h->end_index = -1;
  h->end_time = 0;
  const int64_t k = trunc_div(offset_ms, h->period_ms);
  // The end limits are cleared even when the offset is under one period.
  if (k == 0) return S_OK;
  if (h->live) {
    LiveLock lock(*h);
    if (!lock.held()) return hr_of(tbt::kSpinBusyError);
    tbt::Counters c = counters(*h);
    if (c.filled == 0) return S_OK;
    double oldest = 0;
    record_time(*h, c, 0, &oldest);
    if (!finite_times(oldest, h->live_time)) return hr_of(ERROR_INVALID_DATA);
    // The current place on the grid, rounded; clamped only as far as no
    // offset (at most 2^31 records) can bring it back into the ring.
    constexpr int64_t kBeyond = int64_t(1) << 33;
    // A live_time of 0 stands for the oldest record, so it counts as grid place 0.
    const int64_t cur =
        h->live_time == 0 ? 0 : clamped_count(std::round((h->live_time - oldest) / h->period_ms), -kBeyond, kBeyond);
    const int64_t pos = std::clamp<int64_t>(cur + k, 0, c.filled - 1);
    // With oldest 10000, period 1000, live_time 15000 and k = -2, cur is 5, pos is 3, and
    // live_time becomes 13000. A pos of 0 stores 0, meaning start at the oldest.
    h->live_time = pos == 0 ? 0 : oldest + double(pos) * h->period_ms;
    return S_OK;
  }
  tbt::Counters c = counters(*h);
  if (c.filled == 0) {
    h->position = -1;
    return S_OK;
  }
  // A negative place, from an empty capture, moves from age 0.
  h->position = std::clamp<int64_t>(std::max<int64_t>(h->position, 0) + k, 0, c.filled - 1);
  return S_OK;
}

// Unlike the other positioning calls, this does not refresh the header.
HRESULT CZqTrendHDAServerMFC::no_end_limit(LONG handle) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  h->end_time = 0;
  h->end_index = -1;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::set_capture_no(LONG handle, int n) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (h->file_type != tbs::kTrendFileStream) return E_INVALIDARG;
  // Capture numbers start at 1. The place is reset and every item selected only after the capture
  // is switched, so names and counters come from the new capture.
  if (n < 1 || size_t(n) > h->layout.captures.size()) return E_INVALIDARG;
  if (HRESULT hr = select_capture(*h, n)) return hr;
  if (HRESULT hr = reset_place(*h)) return hr;
  select_all(*h);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Selection.
HRESULT CZqTrendHDAServerMFC::set_read_items(LONG handle, const CBstr& list, int all_same_scope, BSTR scopes,
                                             bool by_alias) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  std::vector<std::u16string> pieces;
  const std::u16string_view text = list.View();
  const std::u16string_view sep = separator_.View();
  size_t at = 0;
  // "A;B;" with separator ";" gives A and B with no trailing empty piece. An empty separator keeps
  // the whole text as one piece. An empty text gives no pieces and fails.
  while (at < text.size()) {
    size_t next = sep.empty() ? std::u16string_view::npos : text.find(sep, at);
    if (next == std::u16string_view::npos) {
      pieces.emplace_back(text.substr(at));
      break;
    }
    pieces.emplace_back(text.substr(at, next - at));
    at = next + sep.size();
  }
  if (pieces.empty()) return E_INVALIDARG;

  // One i32 scope per item; items past the end of the array read 0.
  const std::span<const uint8_t> scope_array(reinterpret_cast<const uint8_t*>(scopes),
                                             scopes ? SysStringByteLen(scopes) : 0);
  std::vector<SelectedItem> sel;
  for (size_t k = 0; k < pieces.size(); ++k) {
    int32_t scope = all_same_scope;
    // A value of -1 takes a per-item scope from the array. Any other value applies to every item.
    if (all_same_scope == -1) scope = bytes::get<int32_t>(scope_array, sizeof(int32_t) * k);
    int32_t found = -1;
    if (!pieces[k].empty()) {
      // The first matching column wins, so duplicate names select the lower column. An empty
      // piece, such as from two separators in a row, never matches.
      for (uint32_t c = 0; c < h->columns && c < h->entries && found < 0; ++c) {
        const std::u16string slot = item_text(*h, c, by_alias);
        if (slot == pieces[k]) found = int32_t(c);
      }
    }
    if (found < 0) {
      // One unknown item drops the whole earlier selection too; nothing partial is kept.
      h->selection.clear();
      return E_INVALIDARG;
    }
    // Even a selection by alias stores the item's name.
    std::u16string name = by_alias ? item_text(*h, uint32_t(found), false) : pieces[k];
    sel.push_back(SelectedItem{found, scope, std::move(name)});
  }
  h->selection = std::move(sel);
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::item_name_list(LONG handle, bool aliases, CBstr& out, int* count) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  std::u16string list;
  // The separator follows every listed name, including the last.
  for (uint32_t c = 0; c < h->columns; ++c) {
    std::u16string s = item_text(*h, c, aliases);
    if (s.empty() || s[0] == u' ') continue;
    list += s;
    list += separator_.View();
  }
  out = CBstr::FromChars(list.data(), list.size());
  *count = int(h->columns);
  return S_OK;
}

}  // namespace zq::history
