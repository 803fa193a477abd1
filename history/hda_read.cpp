// The history server, reading and arrays: data sets of the selected items
// from a live ring or stream file (the overrun guard, torn reads done again
// under the spin word) or from a stream file on disk, and the arrays of
// trend displays built from them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "formats/tbt_format.h"
#include "history/hda_engine.h"
#include "history/hda_time.h"
#include "platform/files/positioned.h"
#include "platform/sync/threads.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace zq::history {

namespace {

constexpr size_t kMaxReadChunk = 1 << 20;  // bytes read from a file at once

// Raises the calling thread's priority while a ring's spin word is held.
class PriorityRaise {
 public:
  PriorityRaise() : old_(GetThreadPriority(GetCurrentThread())) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  }
  ~PriorityRaise() {
    SetThreadPriority(GetCurrentThread(), old_ == THREAD_PRIORITY_ERROR_RETURN ? THREAD_PRIORITY_NORMAL : old_);
  }

 private:
  int old_;
};

// Data set k of a read: the record head, then one entry per item read.
tbs::TrendRecordView data_set(const CZqTrendHDAServerMFC::ReadResult& r, int k) {
  const size_t size = tbs::TrendRecordView::size_for(uint32_t(r.items));
  return tbs::TrendRecordView(r.data.data() + size * size_t(k), uint32_t(r.items));
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading.
void CZqTrendHDAServerMFC::append_data_set(const TrendHandle& h, tbs::TrendRecordView record,
                                           std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  const auto n = uint32_t(h.selection.size());
  out.resize(at + tbs::TrendRecordView::size_for(n));
  const tbs::TrendRecordRef set(out.data() + at, n);
  set.set_missing(record.missing());
  set.set_time(record.time());
  for (uint32_t k = 0; k < n; ++k) {
    if (const auto e = record.entry(uint32_t(h.selection[k].column)))
      set.entry(k)->set(e->type(), e->status(), e->raw());
  }
}

HRESULT CZqTrendHDAServerMFC::read_data_sets(LONG handle, int count, ReadResult* out) {
  *out = ReadResult{};
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  HRESULT hr = h->live ? read_live(*h, count, out) : read_file(*h, count, out);
  if (hr != S_OK) {
    *out = ReadResult{};
    return hr;
  }
  out->items = int(h->selection.size());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::read_live(TrendHandle& h, int count, ReadResult* out) {
  // One pass over the mapped ring. Without the spin word held throughout,
  // the records copied are checked afterwards: a writer that overwrote the
  // first of them while they were copied (it overwrites oldest first) makes
  // the pass count as torn, and it is done again with the word held.
  const int64_t threshold = overrun_guard_threshold(h.capacity);
  auto pass = [&](bool hold, bool* torn, bool* overrun, bool* invalid, double* resume) -> void {
    *torn = *overrun = *invalid = false;
    out->data.clear();
    out->records = 0;
    out->more = false;
    LiveLock lock(h, false);
    std::optional<PriorityRaise> priority;
    tbt::Counters c = counters_locked(h);
    if (c.filled == 0) return;
    if (hold || c.filled > threshold) {
      hold = true;
      lock.take();
      priority.emplace();
      c = counters(h);
      if (c.filled == 0) return;
    }
    double oldest = 0;
    record_time(h, c, 0, &oldest);
    int64_t off = 0;
    if (h.live_time != 0) {
      // The next record at or after the live time (0.5 ms of slack), never
      // past the records filled.
      if (!finite_times(h.live_time, oldest)) {
        *invalid = true;
        return;
      }
      const double ahead = std::ceil((h.live_time - oldest - 0.5) / h.period_ms);
      if (ahead < 0 && h.control_system.Length()) {
        // Resume at the first record outside the writer's reach.
        const int64_t m = c.filled > threshold ? c.filled - threshold : 0;
        record_time(h, c, m, resume);
        *overrun = true;
        return;
      }
      off = clamped_count(ahead, 0, c.filled);
    }
    const int64_t avail = c.filled - off;
    const int64_t n_max = count < 0 ? avail : std::min<int64_t>(count == 0 ? 1 : count, avail);
    out->data.reserve(size_t(n_max) * tbs::TrendRecordView::size_for(h.selection.size()));
    double first = 0, last = 0;
    int64_t age = off;
    bool stopped = false;
    for (; age < off + n_max; ++age) {
      const tbs::TrendRecordView r = h.live_record(h.physical(c, age));
      const double t = r.time();
      if (h.end_time != 0 && t > h.end_time) {
        stopped = true;
        break;
      }
      append_data_set(h, r, out->data);
      if (out->records++ == 0) first = t;
      last = t;
    }
    if (out->records > 0 && !hold) {
      LiveLock check(h);
      const double now = h.live_record(h.physical(c, off)).time();
      if (now != first) {
        *torn = true;
        return;
      }
    }
    if (out->records > 0) {
      // The next read starts after the last record: its time must place it.
      if (!std::isfinite(last)) {
        *invalid = true;
        return;
      }
      out->first_time = first;
      h.live_time = last + h.period_ms;
    }
    if (!stopped && age < c.filled) {
      const double next = h.live_record(h.physical(c, age)).time();
      out->more = h.end_time == 0 || next <= h.end_time;
    }
  };
  bool torn = false, overrun = false, invalid = false;
  double resume = 0;
  pass(false, &torn, &overrun, &invalid, &resume);
  if (torn) pass(true, &torn, &overrun, &invalid, &resume);
  if (invalid) return hr_of(ERROR_INVALID_DATA);
  if (overrun) {
    out->data.clear();
    out->records = 0;
    out->more = false;
    // A resume time that cannot place a read starts the next one at the oldest.
    h.live_time = std::isfinite(resume) ? resume : 0;
    log_overrun(h);
    return ZQ_E_BUFFEROVERRUN;
  }
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::read_file(TrendHandle& h, int count, ReadResult* out) {
  if (HRESULT hr = refresh_header(h)) return hr;
  const tbt::Counters c = counters(h);
  if (c.filled == 0 || h.position < 0) return E_FAIL;
  int64_t want = count;
  if (count < 0) want = std::max<int64_t>(1, int64_t(1000.0 / h.period_ms));
  if (count == 0) want = 1;
  int64_t limit = c.filled;
  if (h.end_index >= 0 && h.end_index < limit) limit = h.end_index;
  if (h.position >= limit) return E_FAIL;
  const int64_t n_max = std::min<int64_t>(want, limit - h.position);
  out->data.reserve(size_t(n_max) * tbs::TrendRecordView::size_for(h.selection.size()));

  std::vector<uint8_t> buf;
  int64_t age = h.position;
  bool stop = false;
  while (!stop && age < h.position + n_max) {
    // A run of records that lie one after the other in the file.
    const int64_t idx = h.physical(c, age);
    int64_t run = h.position + n_max - age;
    if (h.ring) run = std::min<int64_t>(run, int64_t(h.capacity) - idx);
    run = std::max<int64_t>(1, std::min<int64_t>(run, int64_t(kMaxReadChunk / h.record_size)));
    buf.resize(size_t(run * int64_t(h.record_size)));
    DWORD e =
        zq::read_at(h.file, h.capture_offset + h.record_offset + uint64_t(idx) * h.record_size, buf.data(), buf.size());
    if (e) return e == ERROR_HANDLE_EOF ? E_FAIL : hr_of(e);
    for (int64_t i = 0; i < run; ++i, ++age) {
      const tbs::TrendRecordView r(buf.data() + size_t(i) * h.record_size, h.entries);
      const double t = r.time();
      if (h.end_time != 0 && t > h.end_time) {
        h.end_index = age;
        stop = true;
        break;
      }
      append_data_set(h, r, out->data);
      if (out->records++ == 0) {
        out->first_time = t;
        // A read of "one second" that does not begin a second returns one record.
        if (count == -1 && std::fmod(t, 1000.0) >= h.period_ms) {
          ++age;
          stop = true;
          break;
        }
      }
    }
  }
  if (out->records == 0) return E_FAIL;
  h.position = age;
  if (h.end_index >= 0 && h.end_index < limit) limit = h.end_index;
  out->more = h.position < limit;
  return S_OK;
}

void CZqTrendHDAServerMFC::log_overrun(TrendHandle& h) {
  CBstr text;
  UINT id = 0;
  LoadErrorMessage(ZQ_E_BUFFEROVERRUN, text, id, lcid_);
  CBstr folder(h.folder.c_str());
  log_through_control_system(h.control_system, 1, ZQ_E_BUFFEROVERRUN, int(id), folder, text);
}

// ---------------------------------------------------------------------------
// Arrays for trend displays.
namespace {
void value_variant(tbs::TrendTagValueView entry, int32_t scope, VARIANT* v) {
  VariantInit(v);
  if (scope != 0) {
    v->vt = VT_I4;
    v->lVal = entry.status();
  } else if (entry.type() == tbs::kTagTypeFloat) {
    v->vt = VT_R4;
    v->fltVal = std::bit_cast<float>(entry.raw());
  } else {
    v->vt = VT_I4;
    v->lVal = std::bit_cast<int32_t>(entry.raw());
  }
}
}  // namespace

HRESULT CZqTrendHDAServerMFC::read_curvex(LONG handle, int* count, VARIANT* out, DATE* start, DWORD* start_ms,
                                          int* items, LONG* more) {
  VariantInit(out);
  const int req = *count == -1 ? -1 : 1;
  ReadResult r;
  HRESULT hr = read_data_sets(handle, req, &r);
  *count = r.records;
  *items = r.items;
  *more = r.more ? 1 : 0;
  if (hr != S_OK) return hr;
  TrendHandle* h = find(handle);
  if (r.records > 0) {
    uint32_t ms = 0;
    if (local_date_from_ms(r.first_time, start, &ms)) *start_ms = ms;
  }
  SAFEARRAY* sa = nullptr;
  if (r.records == 1) {
    sa = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(r.items));
    if (!sa) return E_OUTOFMEMORY;
    for (LONG i = 0; i < r.items; ++i) {
      VARIANT v;
      value_variant(*data_set(r, 0).entry(uint32_t(i)), h->selection[size_t(i)].scope, &v);
      SafeArrayPutElement(sa, &i, &v);
    }
  } else {
    SAFEARRAYBOUND b[2] = {{ULONG(r.records), 0}, {ULONG(r.items), 0}};
    sa = SafeArrayCreate(VT_VARIANT, 2, b);
    if (!sa) return S_OK;  // nothing read: no array
    for (LONG rec = 0; rec < r.records; ++rec) {
      for (LONG i = 0; i < r.items; ++i) {
        VARIANT v;
        value_variant(*data_set(r, rec).entry(uint32_t(i)), h->selection[size_t(i)].scope, &v);
        LONG idx[2] = {rec, i};
        SafeArrayPutElement(sa, idx, &v);
      }
    }
    *start_ms = DWORD(std::min(h->period_ms, double(UINT32_MAX)));
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = sa;
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::read_historical_curvex(LONG handle, int* count, VARIANT* out, int* items, LONG* more) {
  VariantInit(out);
  ReadResult r;
  HRESULT hr = read_data_sets(handle, *count, &r);
  *count = r.records;
  *items = r.items;
  *more = r.more ? 1 : 0;
  if (hr != S_OK) return hr;
  TrendHandle* h = find(handle);
  // Records up to the first that goes back in time.
  int records = 0;
  for (double prev = -INFINITY; records < r.records; ++records) {
    const double t = data_set(r, records).time();
    if (t < prev) break;
    prev = t;
  }
  *count = records;
  const ULONG rows = ULONG(records) * ULONG(r.items);
  if (rows == 0) return S_OK;
  SAFEARRAYBOUND b[2] = {{rows, 0}, {4, 0}};
  SAFEARRAY* sa = SafeArrayCreate(VT_VARIANT, 2, b);
  if (!sa) return E_OUTOFMEMORY;
  LONG row = 0;
  for (int rec = 0; rec < records; ++rec) {
    const tbs::TrendRecordView set = data_set(r, rec);
    DATE date = 0;
    uint32_t ms = 0;
    local_date_from_ms(set.time(), &date, &ms);
    for (int i = 0; i < r.items; ++i, ++row) {
      std::u16string name = h->selection[size_t(i)].name;
      if (h->product_way == 1 && name.find(u"Program:") != std::u16string::npos)
        name.erase(0, std::min<size_t>(8, name.size()));
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocStringLen(name.data(), UINT(name.size()));
      LONG idx[2] = {row, 0};
      SafeArrayPutElement(sa, idx, &v);
      VariantClear(&v);
      v.vt = VT_DATE;
      v.date = date;
      idx[1] = 1;
      SafeArrayPutElement(sa, idx, &v);
      v.vt = VT_I2;
      v.iVal = SHORT(ms);
      idx[1] = 2;
      SafeArrayPutElement(sa, idx, &v);
      value_variant(*set.entry(uint32_t(i)), h->selection[size_t(i)].scope, &v);
      idx[1] = 3;
      SafeArrayPutElement(sa, idx, &v);
    }
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = sa;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Lists.
HRESULT CZqTrendHDAServerMFC::item_type_list(LONG handle, CBstr& out) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  if (HRESULT hr = beginning_of_file(handle, 0)) return hr;
  ReadResult r;
  if (read_data_sets(handle, 1, &r) != S_OK || r.records < 1) return E_INVALIDARG;
  // One i32 type per item.
  std::vector<uint8_t> types(size_t(r.items) * sizeof(int32_t));
  for (int i = 0; i < r.items; ++i)
    bytes::store<int32_t>(types, sizeof(int32_t) * size_t(i), data_set(r, 0).entry(uint32_t(i))->type());
  out = CBstr::FromBytes(types.data(), types.size());
  return S_OK;
}

HRESULT CZqTrendHDAServerMFC::use_product_way(LONG handle, int way) {
  TrendHandle* h = find(handle);
  if (!h) return E_INVALIDARG;
  h->product_way = way;
  return S_OK;
}

}  // namespace zq::history
