// The history server, reading and arrays: data sets of the selected items
// from a live ring or stream file (the overrun guard, torn reads done again
// under the spin word) or from a stream file on disk, and the arrays of
// trend displays built from them.
#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "formats/tbt_format.h"
#include "history/hda_engine.h"
#include "history/hda_time.h"
#include "platform/com/bstr.h"
#include "platform/files/positioned.h"
#include "platform/sync/threads.h"
#include "support/errinfo.h"
#include "support/functions.h"
#include "support/veccopy.h"

namespace zq::history {

namespace {

constexpr size_t kMaxReadChunk = 1 << 20;  // bytes read from a file at once

// Bytes of records a live read copies in one hold of the ring's spin word:
// however large the ring, a hold lasts microseconds, so that a writer that
// finds the word held still spins when it is let go (rather than giving its
// processor away).
constexpr uint64_t kHoldBytes = 64 * 1024;
// Bytes of records a live read copies without the word between two holds
// that check them (few holds, few writers that find the word held).
constexpr uint64_t kCheckedBytes = 1 << 20;
// Passes of a live read with the word held while the writers keep
// overtaking it, before the read reports the overrun.
constexpr int kHeldPasses = 3;

// The hook of zq_history_set_hold_gap_hook (null: none).
std::atomic<void (*)(void*)> g_hold_gap_hook{nullptr};
std::atomic<void*> g_hold_gap_context{nullptr};
void hold_gap() {
  if (auto* hook = g_hold_gap_hook.load(std::memory_order_acquire))
    hook(g_hold_gap_context.load(std::memory_order_acquire));
}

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

// How a data set is made from its record: runs of bytes copied from the
// record (its head, then the entries of the selected items, consecutive
// columns in one run). Selecting every item from the first column on makes
// one run, a copy of the record's front.
struct ByteRun {
  size_t from = 0, to = 0, size = 0;
};
class DataSetPlan {
 public:
  explicit DataSetPlan(const TrendHandle& h)
      : set_size_(tbs::TrendRecordView::size_for(h.selection.size())), record_size_(h.record_size) {
    runs_.push_back(ByteRun{0, 0, kHead});
    for (size_t k = 0; k < h.selection.size(); ++k) {
      const auto column = uint32_t(h.selection[k].column);
      // A column outside the record leaves its entry zero.
      if (column >= h.entries || kHead + kEntry * (column + uint64_t(1)) > h.record_size) continue;
      const size_t from = kHead + kEntry * column, to = kHead + kEntry * k;
      ByteRun& last = runs_.back();
      if (last.from + last.size == from && last.to + last.size == to)
        last.size += kEntry;
      else
        runs_.push_back(ByteRun{from, to, kEntry});
    }
  }
  size_t set_size() const { return set_size_; }
  // Whether make() writes every byte of every data set it makes (the runs
  // leave no entry to zero).
  bool covers_all() const {
    if (record_size_ < kHead) return false;
    size_t bytes = 0;
    for (const ByteRun& r : runs_) bytes += r.size;
    return bytes == set_size_;
  }
  // The data sets of the records that lie one after the other in `records`
  // (whole records, as many as fit), from `out` on; a record size too short
  // for the head leaves them zero. Every run lies inside a record (checked
  // as the plan was made) and inside a data set.
  void make(std::span<const uint8_t> records, uint8_t* out) const {
    if (record_size_ < kHead) return;
    const size_t count = records.size() / record_size_;
    if (runs_.size() == 1) {
      vec::copy_fronts(records.data(), size_t(record_size_), out, set_size_, runs_[0].size, count);
      return;
    }
    const uint8_t* from = records.data();
    for (size_t k = 0; k < count; ++k, from += record_size_, out += set_size_)
      for (const ByteRun& r : runs_) std::memcpy(out + r.to, from + r.from, r.size);
  }

 private:
  static constexpr size_t kHead = tbs::kTrendRecordHeadSize, kEntry = tbs::kTrendTagValueSize;
  size_t set_size_;
  uint64_t record_size_;
  std::vector<ByteRun> runs_;
};

double time_of(std::span<const uint8_t> record) { return bytes::get<double>(record, tbt::rec::kTime); }

// Records index .. index + count - 1 of a capture's record area, empty
// when they do not all lie inside it.
std::span<const uint8_t> records_in(std::span<const uint8_t> area, uint64_t record_size, int64_t index,
                                    int64_t count = 1) {
  const uint64_t off = uint64_t(index) * record_size, size = uint64_t(count) * record_size;
  if (index < 0 || count < 0 || !bytes::fits(area.size(), off, size)) return {};
  return area.subspan(size_t(off), size_t(size));
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading.
bool DataSetBytes::allocate(size_t bytes) {
  clear();
  if (bytes > UINT32_MAX) return false;
  b_ = SysAllocStringByteLen(nullptr, UINT(bytes));
  if (!b_) return false;
  size_ = bytes;
  return true;
}

bool DataSetBytes::allocate_unfilled(size_t bytes) {
  clear();
  b_ = zq::bstr_alloc_unfilled(bytes);
  if (!b_) return false;
  size_ = bytes;
  return true;
}

bool DataSetBytes::shorten(size_t bytes) {
  if (bytes >= size_) return true;
  // Data sets are 12 + 6 x items bytes: always whole characters.
  if (!SysReAllocStringLen(&b_, nullptr, UINT(bytes / sizeof(OLECHAR)))) return false;
  size_ = bytes;
  return true;
}

BSTR DataSetBytes::release() {
  BSTR b = b_ ? b_ : SysAllocStringByteLen(nullptr, 0);
  b_ = nullptr;
  size_ = 0;
  return b;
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
  // One pass over the mapped ring, over the records its counters hold less
  // those the writers have begun to overwrite (counters()): never a record
  // being written. Without the spin word held, the records copied are
  // checked afterwards: a writer that began a record in the first of them
  // before or while they were copied (writers overwrite the oldest first)
  // makes the pass count as torn, and so does a place that seems overrun;
  // it is done again with the word held.
  //
  // A pass with the word held (a torn pass, or a ring filled past the
  // overrun threshold) never holds it for the whole copy. Its first hold
  // takes the counters c and copies the first stretch (at most kHoldBytes of
  // records) into the handle's stage, the records the writers reach first;
  // the data sets are made from the stage after the word is let go. Every
  // further stretch (at most kCheckedBytes) is copied without the word and
  // checked afterwards, with the word held for that check only. The writers overwrite the records
  // one after the other from the oldest of c on (after the slots still
  // empty), so a writer that reached the record of age `a` has overwritten
  // every record of a lower age first, and one that went round the whole
  // ring has overwritten `a` too: a stretch from age `a` on is whole when
  // the record of age `a` is still untouched once it has been copied. That
  // record is untouched when it still lies inside the counters read then
  // and its time is, bit for bit, the one it had under the word before the
  // copy (a record begun since is stamped after the newest). A stretch not
  // whole means the writers overtook the reader: the pass ends, and a fresh
  // one is made (a read at that later moment, which reports the overrun when
  // the reader's place is lost); when the writers overtake kHeldPasses
  // passes in a row, the read reports the overrun.
  const int64_t threshold = overrun_guard_threshold(h.capacity);
  const DataSetPlan plan(h);
  const std::span<const uint8_t> area = h.live_records();
  const int64_t capacity = int64_t(h.capacity);
  const uint64_t record_size = std::max<uint64_t>(1, h.record_size);
  enum class Pass { done, torn, overrun, overtaken, invalid, no_memory, busy };
  auto pass = [&](bool hold, double* resume) -> Pass {
    out->data.clear();
    out->records = 0;
    out->more = false;
    LiveLock lock(h, false);
    std::optional<PriorityRaise> priority;
    tbt::Counters c;
    double newest = 0;  // the newest record's time as the counters were taken
    auto take_counters = [&] {
      c = counters(h);
      if (c.filled > 0) newest = time_of(records_in(area, h.record_size, h.physical(c, c.filled - 1)));
    };
    {
      LiveLock brief(h);
      if (!brief.held()) return Pass::busy;
      take_counters();
    }
    if (c.filled == 0) return Pass::done;
    if (hold || c.filled > threshold) {
      hold = true;
      // The stage holds a stretch (fewer records when the ring grew since).
      const uint64_t stretch = std::min<uint64_t>(kHoldBytes / record_size, uint64_t(c.filled));
      const size_t stage = size_t(std::max<uint64_t>(1, stretch) * record_size);
      if (h.stage.size() < stage && area.size() >= stage) {
        try {
          h.stage.resize(stage);
        } catch (const std::bad_alloc&) {
          return Pass::no_memory;
        }
      }
      if (!lock.take()) return Pass::busy;
      priority.emplace();
      take_counters();
      if (c.filled == 0) return Pass::done;
    }
    // Index of the record of age `age` (0 .. filled - 1) under counters k.
    auto index_in = [&](tbt::Counters k, int64_t age) {
      int64_t i = (h.ring ? int64_t(k.oldest) : 0) + age;
      return i >= capacity ? i - capacity : i;
    };
    auto index_of = [&](int64_t age) { return index_in(c, age); };
    auto time_at = [&](int64_t age) { return time_of(records_in(area, h.record_size, index_of(age))); };
    int64_t off = 0;
    if (h.live_time != 0) {
      // The next record at or after the live time (0.5 ms of slack), never
      // past the records filled.
      const double oldest = time_at(0);
      if (!finite_times(h.live_time, oldest)) return Pass::invalid;
      const double ahead = std::ceil((h.live_time - oldest - 0.5) / h.period_ms);
      if (ahead < 0 && h.control_system.Length()) {
        // Only the word held tells an overrun from a record begun meanwhile.
        if (!hold) return Pass::torn;
        // Resume at the first record outside the writer's reach.
        *resume = time_at(c.filled > threshold ? c.filled - threshold : 0);
        return Pass::overrun;
      }
      off = clamped_count(ahead, 0, c.filled);
    }
    const int64_t avail = c.filled - off;
    int64_t n = count < 0 ? avail : std::min<int64_t>(count == 0 ? 1 : count, avail);
    // Held: the time (bit for bit) of the record after the last stretch
    // checked, as the word held last saw it.
    uint64_t after = 0;
    // Holds the word again after the stretch from age `age` was copied
    // without it: the stretch is whole when that record is still untouched.
    // Notes the time of the record at age `next` (the next stretch's first)
    // before it lets the word go.
    auto check_stretch = [&](int64_t age, int64_t next) -> Pass {
      if (!lock.take()) return Pass::busy;
      const tbt::Counters now = counters(h);
      const int64_t index = index_of(age);
      const int64_t now_age = h.ring ? (index - now.oldest + capacity) % capacity : index;
      if (!(now.filled > 0 && now_age < now.filled && std::bit_cast<uint64_t>(time_at(age)) == after)) {
        // The first record outside the writers' reach now.
        const int64_t keep = now.filled > threshold ? now.filled - threshold : 0;
        *resume = now.filled > 0 ? time_of(records_in(area, h.record_size, index_in(now, keep))) : 0;
        return Pass::overtaken;
      }
      if (next < c.filled) after = std::bit_cast<uint64_t>(time_at(next));
      lock.release();
      hold_gap();
      return Pass::done;
    };
    const size_t set = plan.set_size();
    const int64_t stage_records = int64_t(h.stage.size() / record_size);
    const int64_t per_stretch = std::max<int64_t>(1, int64_t(kCheckedBytes / record_size));
    bool stopped = false, allocated = false;
    uint8_t* at = nullptr;
    // Runs of records that lie one after the other in the ring (and in one
    // stretch), up to the first record past the end time.
    for (int64_t age = off; age < off + n;) {
      const int64_t first = index_of(age);
      int64_t run = std::min<int64_t>(off + n - age, capacity - first);
      std::span<const uint8_t> records;
      const bool staged = hold && age == off;
      if (staged) {
        // The first stretch, in the hold that took the counters.
        run = std::min(run, std::max<int64_t>(1, stage_records));
        records = records_in(area, h.record_size, first, run);
        if (records.size() > h.stage.size()) return Pass::no_memory;  // the stage holds a stretch
        if (!records.empty()) {
          std::memcpy(h.stage.data(), records.data(), records.size());
          records = {h.stage.data(), records.size()};
        }
        if (age + run < c.filled) after = std::bit_cast<uint64_t>(time_at(age + run));
        lock.release();
        hold_gap();
      } else {
        if (hold) run = std::min(run, per_stretch);
        records = records_in(area, h.record_size, first, run);
      }
      if (!allocated) {
        // Every byte is written below when the runs cover the data sets and
        // the record area holds the ring's records.
        const size_t bytes = size_t(n) * set;
        const bool written = plan.covers_all() && !area.empty();
        if (!(written ? out->data.allocate_unfilled(bytes) : out->data.allocate(bytes))) return Pass::no_memory;
        at = out->data.data();
        allocated = true;
      }
      if (h.end_time != 0) {
        for (int64_t k = 0; k < run; ++k) {
          if (time_of(records_in(records, h.record_size, k)) > h.end_time) {
            run = k;
            n = age + k - off;
            stopped = true;
            break;
          }
        }
      }
      if (run > 0) plan.make(records, at);
      if (hold && !staged) {
        if (const Pass p = check_stretch(age, age + run); p != Pass::done) return p;
      }
      at += set * size_t(run);
      age += run;
    }
    if (n == 0)
      out->data.clear();
    else if (stopped && !out->data.shorten(size_t(n) * set))
      return Pass::no_memory;
    out->records = int(n);
    const uint8_t* sets = out->data.data();
    const double first = n > 0 ? time_of({sets, plan.set_size()}) : 0;
    const double last = n > 0 ? time_of({sets + plan.set_size() * size_t(n - 1), plan.set_size()}) : 0;
    if (n > 0 && !hold) {
      LiveLock check(h);
      if (!check.held()) return Pass::busy;
      // A record begun in the first place is stamped after the newest.
      if (time_at(off) != first || !(first <= newest)) return Pass::torn;
    }
    // The next read starts after the last record: its time must place it.
    if (n > 0 && !std::isfinite(last)) return Pass::invalid;
    if (!stopped && off + n < c.filled) {
      // Held with records read: the time the last hold saw.
      const double next = hold && n > 0 ? std::bit_cast<double>(after) : time_at(off + n);
      out->more = h.end_time == 0 || next <= h.end_time;
    }
    if (n > 0) {
      out->first_time = first;
      h.live_time = last + h.period_ms;
    }
    return Pass::done;
  };
  double resume = 0;
  Pass result = pass(false, &resume);
  if (result == Pass::torn) result = pass(true, &resume);
  for (int k = 1; result == Pass::overtaken && k < kHeldPasses; ++k) result = pass(true, &resume);
  switch (result) {
    case Pass::done: return S_OK;
    case Pass::overrun:
    case Pass::overtaken:  // the writers kept overtaking the reader
      out->data.clear();
      out->records = 0;
      out->more = false;
      // A resume time that cannot place a read starts the next one at the oldest.
      h.live_time = std::isfinite(resume) ? resume : 0;
      log_overrun(h);
      return ZQ_E_BUFFEROVERRUN;
    case Pass::invalid: return hr_of(ERROR_INVALID_DATA);
    case Pass::no_memory: return E_OUTOFMEMORY;
    case Pass::busy: return hr_of(tbt::kSpinBusyError);
    case Pass::torn: break;
  }
  return E_FAIL;  // a pass with the word held is never torn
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
  const DataSetPlan plan(h);
  const size_t set = plan.set_size();
  if (!out->data.allocate(size_t(n_max) * set)) return E_OUTOFMEMORY;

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
      const std::span<const uint8_t> r = records_in(buf, h.record_size, i);
      const double t = time_of(r);
      if (h.end_time != 0 && t > h.end_time) {
        h.end_index = age;
        stop = true;
        break;
      }
      plan.make(r, out->data.data() + set * size_t(out->records));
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
  if (!out->data.shorten(set * size_t(out->records))) return E_OUTOFMEMORY;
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

// Test seam: `hook(context)` runs each time a live read with the spin word
// held has let the word go between two of its holds (null: none).
extern "C" ZQ_API void zq_history_set_hold_gap_hook(void (*hook)(void*), void* context) {
  g_hold_gap_context.store(context, std::memory_order_release);
  g_hold_gap_hook.store(hook, std::memory_order_release);
}

}  // namespace zq::history
