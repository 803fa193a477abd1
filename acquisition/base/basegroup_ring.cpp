// CZoltraBaseGroup: the ring-file side (start and stop of trending, samples
// snapped to the record grid, gap records, the header counters).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include "acquisition/base/basegroup.h"
#include "formats/bytes.h"
#include "formats/item_types.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace tbt = zq::tbt;

namespace {

// x mod records (records > 0), as the % operator gives it, without a
// division for x in 0 .. 2 x records - 1 (every step of one record).
int64_t wrap(int64_t x, int32_t records) {
  if (x >= 0 && x < records) return x;
  if (x >= records && x - records < records) return x - records;
  return x % records;
}

// Moves a (filled, oldest) pair by n records written after the newest.
[[gnu::always_inline]] inline void advance(int32_t& filled, int32_t& oldest, int64_t n, int32_t records) {
  if (n <= 0 || records <= 0) return;
  if (oldest < 0) oldest = 0;
  if (filled < 0) filled = 0;
  const int64_t total = int64_t(filled) + n;
  if (total <= records) {
    filled = int32_t(total);
  } else {
    oldest = int32_t(wrap(int64_t(oldest) + (total - records), records));
    filled = records;
  }
}

// The value an item stores from its bytes at p (all of them there).
inline uint32_t item_value(const TrendItemStore& st, const uint8_t* p, const tbt::RecordRef& rec) {
  uint32_t v = 0;
  switch (st.load) {
    case TrendItemStore::kSigned8: v = uint32_t(int32_t(int8_t(p[0]))); break;
    case TrendItemStore::kUnsigned8: v = p[0]; break;
    case TrendItemStore::kSigned16: {
      int16_t x;
      std::memcpy(&x, p, sizeof x);
      v = uint32_t(int32_t(x));
      break;
    }
    case TrendItemStore::kUnsigned16: {
      uint16_t x;
      std::memcpy(&x, p, sizeof x);
      v = x;
      break;
    }
    case TrendItemStore::kWhole32: std::memcpy(&v, p, sizeof v); break;
    default: v = rec.entry_raw(st.tbt_index); break;  // another width keeps the stored value
  }
  v &= st.mask;
  return st.boolean ? (v != 0 ? 1 : 0) : v;
}

// Grid steps between two record times (both on the grid); one period apart
// is one step without a division.
int64_t steps_between(double from, double to, double period) {
  if (period > 0.0 && to - from == period) return 1;
  return std::llround((to - from) / period);
}

// A step count that the 64-bit arithmetic can hold (at most a period away
// needs no division).
bool steps_ok(double d, double period) {
  if (!std::isfinite(d)) return false;
  return (period > 0.0 && std::fabs(d) <= period) || std::fabs(d / period) < 1e15;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop.
HRESULT CZoltraBaseGroup::AttachView(BYTE* view, tbt::Ring* out) {
  if (!view) return E_INVALIDARG;
  // The view comes from the control system, which mapped and checked the
  // whole file; its header states the size, which attach checks against the
  // geometry.
  const uint32_t size = zq::bytes::get<uint32_t>(std::span<const uint8_t>(view, tbt::kHeaderSize), tbt::hdr::kFileSize);
  return tbt::Ring::attach(view, size, out) == tbt::Fault::none ? S_OK : E_INVALIDARG;
}

HRESULT CZoltraBaseGroup::PreStartTrend(BYTE* view) {
  if (m_trending || m_start) return S_OK;
  tbt::Ring ring;
  HRESULT hr = AttachView(view, &ring);
  if (hr != S_OK) return ReportAndReturn(hr);
  hr = m_kind == kKindDrive ? OpenHXMSCommunication() : OpenCommunication();
  if (hr != S_OK) return ReportAndReturn(hr);

  m_ring = ring;
  {
    tbt::SpinGuard guard(m_ring);
    if (!guard.held()) {
      m_ring = tbt::Ring();
      return ReportAndReturn(HRESULT(tbt::kSpinBusyError));
    }
    for (auto& d : m_drivers) {
      for (auto& it : d->items) {
        m_ring.set_name_slot(it->tbt_index, it->name.View());
        m_ring.set_alias_slot(it->tbt_index, it->alias.View());
      }
    }
    m_ring.set_group_period_ms(m_update_period_ms);
    m_actual_period_ms = m_ring.period_ms();
    if (m_corrected_period_ms == -1.0f) m_corrected_period_ms = m_ring.corrected_period_ms();
    for (auto& d : m_drivers) {
      d->driver_id = -1;
      d->fill_count = m_ring.filled();
      d->begin_record = m_ring.oldest();
      d->last_record = -1;
      d->current_record = -1;
    }
    m_current_record = -1;
    m_ring.set_group_counter(0);
    m_counter_pending = m_last_read_pending = false;
  }
  m_record_size = int(m_ring.record_size());
  InitializeNOCOMMDataSets();

  m_error_logged = false;
  m_error_count = 0;
  hr = PreStartGroupTrend();
  if (hr != S_OK) m_ring = tbt::Ring();
  return ReportAndReturn(hr);
}

HRESULT CZoltraBaseGroup::SetStartTrend(int start) {
  if (m_kind == kKindDrive && start) StartGroupTrend();
  m_start = start;
  return S_OK;
}

HRESULT CZoltraBaseGroup::StopTrend() {
  // Also after a start that never got its start flag: the family's threads
  // run from PreStartTrend on.
  if (m_start || m_ring.attached()) {
    StopGroupTrend(1);
    StopConsumerThread();
    m_ring = tbt::Ring();
    m_start = 0;
  }
  return S_OK;
}

void CZoltraBaseGroup::SetCycleCounter(uint32_t cycles) {
  m_pending_counter = cycles;
  m_counter_pending = true;
  PublishCycleFigures();
}

void CZoltraBaseGroup::SetLastRead(uint32_t ms) {
  m_pending_last_read = ms;
  m_last_read_pending = true;
  PublishCycleFigures();
}

void CZoltraBaseGroup::PublishCycleFigures() {
  if (!m_ring.attached()) return;
  constexpr int kTries = 64;
  bool held = false;
  for (int i = 0; i < kTries && !(held = m_ring.try_lock()); ++i) std::this_thread::yield();
  if (!held) return;
  if (m_counter_pending) m_ring.set_group_counter(m_pending_counter);
  if (m_last_read_pending) m_ring.set_last_read(m_pending_last_read);
  m_ring.unlock();
  m_counter_pending = m_last_read_pending = false;
}

HRESULT CZoltraBaseGroup::CheckTBTBufferConsistency(LONG rate, BYTE* view) const {
  if (rate != m_requested_rate) return S_OK;
  tbt::Ring ring;
  if (AttachView(view, &ring) != S_OK) return E_FAIL;
  for (const auto& d : m_drivers) {
    for (const auto& it : d->items) {
      const std::u16string slot = ring.name_slot(it->tbt_index);
      if (slot.empty() || slot[0] == u' ') continue;
      if (slot != it->name.View()) return E_FAIL;
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// The header counters up to a record that completed: they move by the grid
// records between the newest record and it.
void CZoltraBaseGroup::SnapshotNewest() {
  m_newest_known = false;
  const int32_t filled = m_ring.filled();
  if (filled <= 0) return;
  const int32_t newest = int32_t(wrap(int64_t(m_ring.oldest()) + filled - 1, m_ring.records()));
  m_newest_known = m_ring.record_time(newest, &m_newest_time);
}

void CZoltraBaseGroup::CommitThrough(int record) {
  const int32_t R = m_ring.records();
  double tr = 0.0;
  if (!m_ring.record_time(record, &tr)) return;
  int32_t filled = m_ring.filled();
  int32_t oldest = m_ring.oldest();
  int64_t n = 0;
  if (filled <= 0) {
    if (oldest < 0 || oldest >= R) oldest = record;
    double to = 0.0;
    m_ring.record_time(oldest, &to);
    if (!steps_ok(tr - to, Period())) return;
    n = steps_between(to, tr, Period()) + 1;
    filled = 0;
  } else {
    // From the newest record's time as it was before this sample's writes
    // (a long gap overwrites that record).
    if (!m_newest_known || !steps_ok(tr - m_newest_time, Period())) return;
    n = steps_between(m_newest_time, tr, Period());
  }
  if (n <= 0) return;
  advance(filled, oldest, n, R);
  m_ring.set_counters(tbt::Counters{filled, oldest});
  m_newest_time = tr;
  m_newest_known = true;
}

HRESULT CZoltraBaseGroup::UpdateDataSetsAndBeginBuffer(structTrendDriver* driver, int64_t records,
                                                       int completed_record) {
  advance(driver->fill_count, driver->begin_record, records, m_ring.records());
  if (completed_record >= 0) CommitThrough(completed_record);
  return S_OK;
}

HRESULT CZoltraBaseGroup::InitializeDataSet(int record, double time_ms) {
  double t = 0.0;
  if (!m_ring.record_time(record, &t)) return E_FAIL;
  if (std::fabs(t - time_ms) > 0.5) {
    m_ring.set_record_time(record, time_ms);
    m_ring.set_countdown(record, m_ring.used_slots());
  }
  return S_OK;
}

HRESULT CZoltraBaseGroup::GetTBTIndex(structTrendDriver* driver, double* time_ms, const BYTE* data) {
  const int32_t R = m_ring.records();
  const double P = Period();
  if (P <= 0.0 || !std::isfinite(*time_ms)) return E_FAIL;
  if (m_ring.oldest() < 0) {
    m_ring.set_counters(tbt::Counters{0, 0});
    driver->begin_record = 0;
    m_current_record = driver->current_record = 0;
    if (m_ring.first_time_ms() == 0.0) m_ring.set_first_time_ms(*time_ms);
    return S_OK;
  }
  if (driver->begin_record < 0) driver->begin_record = m_ring.oldest();
  int base = 0;
  double factor = 1.0;
  if (driver->last_record == -1) {
    base = driver->begin_record;
  } else if (driver->current_record == -1) {
    base = driver->last_record;
    factor = 3.0;
  } else {
    base = driver->current_record;
    factor = 2.0;
  }
  double base_time = 0.0;
  if (!m_ring.record_time(base, &base_time)) return E_FAIL;
  const double d = *time_ms - base_time;
  if (!steps_ok(d, P)) return E_FAIL;
  if (d < 0) {
    if (P <= -d && m_control_system) {
      CBstr text;
      UINT id = 0;
      LoadErrorMessage(ZQ_E_DUPLICATETIMESTAMPS, text, id, m_lcid);
      m_control_system->ErrorLogging(1, ZQ_E_DUPLICATETIMESTAMPS, INT(id), m_access_path, text, -1, 0);
    }
    return E_FAIL;
  }
  int64_t e = 0;
  if (d < P && (driver->current_record == -1 || !data))
    e = 0;
  else if (d <= P * factor)
    e = 1;
  else
    e = int64_t(d / P);
  *time_ms = base_time + P * double(e);
  const int record = int32_t(wrap(int64_t(base) + wrap(e, R), R));
  m_current_record = driver->current_record = record;
  return S_OK;
}

HRESULT CZoltraBaseGroup::InitializeMissingDataSets(structTrendDriver* driver, const BYTE* data, double current_time) {
  const int32_t R = m_ring.records();
  const double P = Period();
  uint8_t status = tbt::kStatusNoCommunication;
  int previous = -1;
  if (driver->last_record != -1) {
    status = tbt::kStatusMissing;
    previous = driver->last_record;
  } else if (driver->fill_count > 0 && driver->begin_record >= 0) {
    previous = int32_t(wrap(int64_t(driver->begin_record) + driver->fill_count - 1, R));
  }
  if (!data) status = tbt::kStatusNoCommunication;

  // First record of the gap, its time, and the gap's length in records.
  int start = 0;
  double t0 = 0.0;
  int64_t n = 0;
  if (previous >= 0) {
    double tp = 0.0;
    if (!m_ring.record_time(previous, &tp) || !steps_ok(current_time - tp, P)) return S_OK;
    n = steps_between(tp, current_time, P) - 1;
    if (n <= 0) return S_OK;  // the next record of the grid: no gap
    start = int32_t(wrap(int64_t(previous) + 1, R));
    t0 = tp + P;
  } else {
    // No previous record: the gap runs from the oldest record, which another
    // writer began (the driver's own first record is never a gap).
    if (driver->begin_record < 0 || driver->begin_record == driver->current_record) return S_OK;
    double tb = 0.0;
    if (!m_ring.record_time(driver->begin_record, &tb) || tb == 0.0 || !steps_ok(current_time - tb, P)) return S_OK;
    start = driver->begin_record;
    t0 = tb;
    n = steps_between(tb, current_time, P);
  }
  if (n <= 0) return S_OK;
  if (m_control_system && m_control_system->OverPersistenceMark(double(n + 1) * P) == S_OK)
    status = tbt::kStatusPastPersistence;

  // The entries the gap repeats (read before any write: a long gap may
  // overwrite the previous record).
  for (auto& it : driver->items) {
    tbt::Entry e{};
    if (previous < 0 || !m_ring.entry(previous, it->tbt_index, &e)) e = tbt::Entry{uint8_t(it->data_type), 0, 0};
    it->held = e;
  }
  // A gap of R records or more: only its last R - 1 records stay in the ring.
  const int64_t skip = n > R - 1 ? n - (R - 1) : 0;
  int completed = -1;
  const int count = driver->item_count();
  for (int64_t j = skip; j < n; ++j) {
    const int idx = int32_t((int64_t(start) + j) % R);
    InitializeDataSet(idx, t0 + P * double(j));
    const tbt::RecordRef rec = m_ring.record_mut(idx);
    for (auto& it : driver->items) rec.set_entry(it->tbt_index, it->held.type, status, it->held.raw);
    int32_t cd = 0;
    rec.countdown(&cd);
    if (cd > 0) {
      const int32_t left = std::max(0, cd - count);
      rec.set_countdown(left);
      if (left == 0) completed = idx;
    }
  }
  UpdateDataSetsAndBeginBuffer(driver, n, completed);
  if (status == tbt::kStatusMissing)
    ErrorLogging(ZQ_E_MISSINGSAMPLES, t0 + P * double(skip), int(std::min<int64_t>(n, INT32_MAX)));
  return S_OK;
}

HRESULT CZoltraBaseGroup::InitializeNOCOMMDataSets() {
  if (!m_ring.attached()) return S_OK;
  tbt::SpinGuard guard(m_ring);
  if (!guard.held()) return HRESULT(tbt::kSpinBusyError);
  const int32_t R = m_ring.records();
  const double P = Period();
  const tbt::Counters c = m_ring.counters();
  if (c.filled > 0 && P > 0.0) {
    const int32_t newest = tbt::newest_index(c, R);
    double tn = 0.0;
    m_ring.record_time(newest, &tn);
    const double now = GetCurrentTimeMs();
    int64_t n = 0;
    if (steps_ok(now - tn, P) && now - tn >= P) {
      n = int64_t(std::floor((now - tn) / P));
      while (n > 0 && tn + P * double(n) > now) --n;
      while (tn + P * double(n + 1) <= now) ++n;
    }
    if (n > 0) {
      uint8_t status = tbt::kStatusNoCommunication;
      if (m_control_system && m_control_system->OverPersistenceMark(double(n) * P) == S_OK)
        status = tbt::kStatusPastPersistence;
      const auto src = m_ring.record_bytes(newest);
      std::vector<uint8_t> newest_bytes(src.begin(), src.end());
      const int32_t S = m_ring.slots();
      for (int64_t k = std::max<int64_t>(1, n - R + 1); k <= n; ++k) {
        const int idx = int32_t((int64_t(newest) + k) % R);
        auto dst = m_ring.record_bytes_mut(idx);
        if (dst.size() != newest_bytes.size()) break;
        std::memcpy(dst.data(), newest_bytes.data(), dst.size());
        for (int32_t s = 0; s < S; ++s)
          dst[tbt::rec::kEntries + size_t(s) * tbt::kEntrySize + tbt::ent::kStatus] = status;
        m_ring.set_countdown(idx, 0);
        m_ring.set_record_time(idx, tn + P * double(k));
      }
      m_ring.commit_records(n);
    }
  }
  m_current_record = -1;
  for (auto& d : m_drivers) {
    d->fill_count = m_ring.filled();
    d->begin_record = m_ring.oldest();
    d->last_record = -1;
    d->current_record = -1;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Samples.
void CZoltraBaseGroup::PrepareStores(structTrendDriver* driver) {
  if (driver->store_version == m_items_version && driver->stores.size() == driver->items.size()) return;
  driver->stores.clear();
  driver->stores.reserve(driver->items.size());
  int bytes = 0;
  bool widths_ok = true;
  bool whole32 = true;
  for (const auto& it : driver->items) {
    TrendItemStore st;
    st.tbt_index = it->tbt_index;
    st.type = uint8_t(it->data_type);
    st.width = ItemValueWidth(*it);
    st.boolean = it->data_type == zq::kDataTypeBool;
    const bool is_signed = it->data_type == zq::kDataTypeSigned;
    const uint32_t m = it->mask;
    st.mask = 0xFFFFFFFFu;
    switch (st.width) {
      case 1:
        st.load = is_signed ? TrendItemStore::kSigned8 : TrendItemStore::kUnsigned8;
        st.mask = is_signed ? uint32_t(int32_t(int8_t(m & 0xFF))) : m & 0xFF;
        break;
      case 2:
        st.load = is_signed ? TrendItemStore::kSigned16 : TrendItemStore::kUnsigned16;
        st.mask = is_signed ? uint32_t(int32_t(int16_t(m & 0xFFFF))) : m & 0xFFFF;
        break;
      case 4:
        // A four-byte value masked to its low byte or word is that byte or
        // word, sign-extended for a signed item.
        if (m == 0xFF) {
          st.load = is_signed ? TrendItemStore::kSigned8 : TrendItemStore::kUnsigned8;
        } else if (m == 0xFFFF) {
          st.load = is_signed ? TrendItemStore::kSigned16 : TrendItemStore::kUnsigned16;
        } else {
          st.load = TrendItemStore::kWhole32;
          st.mask = m;
        }
        break;
      default: st.load = TrendItemStore::kKeep; break;
    }
    bytes += st.width;
    widths_ok = widths_ok && st.width > 0;
    whole32 = whole32 && st.load == TrendItemStore::kWhole32 && st.mask == 0xFFFFFFFFu && !st.boolean &&
              (driver->stores.empty() || st.type == driver->stores.front().type);
    driver->stores.push_back(st);
  }
  driver->store_bytes = bytes;
  driver->store_widths_ok = widths_ok;
  driver->store_whole32 = whole32;
  bool follow = whole32 && !driver->stores.empty() && driver->stores[0].tbt_index >= 0;
  for (size_t k = 1; follow && k < driver->stores.size(); ++k)
    follow = driver->stores[k].tbt_index == driver->stores[0].tbt_index + int32_t(k);
  driver->store_first_slot = follow ? driver->stores[0].tbt_index : -1;
  driver->store_version = m_items_version;
}

HRESULT CZoltraBaseGroup::SaveReceivedTags(structTrendDriver* driver, double time_ms, const BYTE* data, int* position,
                                           size_t data_length, std::span<const uint8_t> missing) {
  if (!driver || !m_ring.attached()) return E_FAIL;
  int local_pos = 0;
  tbt::SpinGuard guard(m_ring);
  int& pos = position ? *position : local_pos;
  if (!guard.held()) {
    if (data)
      for (auto& it : driver->items) pos += ItemValueWidth(*it);
    return HRESULT(tbt::kSpinBusyError);
  }
  return StoreSample(driver, time_ms, data, pos, data_length, missing);
}

// SaveReceivedTags under the spin lock.
HRESULT CZoltraBaseGroup::StoreSample(structTrendDriver* driver, double time_ms, const BYTE* data, int& pos,
                                      size_t data_length, std::span<const uint8_t> missing) {
  if (driver->store_version != m_items_version || driver->stores.size() != driver->items.size()) PrepareStores(driver);
  const int32_t R = m_ring.records();
  const int remembered = driver->current_record;

  // The common sample: the grid record right after the driver's current one,
  // every value there, four bytes each and of one type. The steps below are
  // the general path's for that case (index, newest record, gap, record
  // start, entries, countdown, counters), with the ring's fields read once;
  // anything else takes the general path before anything is written.
  const size_t count = driver->stores.size();
  const double P = Period();
  if (data && missing.empty() && driver->store_whole32 && driver->store_widths_ok && count > 0 && remembered >= 0 &&
      driver->last_record != -1 && driver->begin_record >= 0 && R >= 2 && P > 0.0 && std::isfinite(time_ms) &&
      pos >= 0 && size_t(pos) <= data_length && data_length - size_t(pos) >= size_t(driver->store_bytes)) {
    const int32_t filled = m_ring.filled();
    const int32_t oldest = m_ring.oldest();
    const tbt::RecordRef cur = m_ring.record_mut(remembered);
    double base_time = 0.0;
    if (filled > 0 && filled <= R && oldest >= 0 && oldest < R && cur.time(&base_time)) {
      const double d = time_ms - base_time;
      // One grid step on (a sample up to two periods after the current
      // record's time), with no gap between the two records.
      const double t = base_time + P;
      if (d >= 0.0 && d <= P * 2.0 && steps_between(base_time, t, P) - 1 <= 0) {
        const int record = remembered + 1 == R ? 0 : remembered + 1;
        const int32_t newest = oldest + filled - 1 >= R ? oldest + filled - 1 - R : oldest + filled - 1;
        double newest_time = base_time;
        if (newest != remembered) m_ring.record_time(newest, &newest_time);
        m_current_record = driver->current_record = record;
        driver->last_record = remembered;

        // The record's start: its time and countdown unless it has them.
        const tbt::RecordRef rec = m_ring.record_mut(record);
        double record_time = 0.0;
        int32_t cd = 0;
        rec.time(&record_time);
        if (std::fabs(record_time - t) > 0.5) {
          record_time = t;
          rec.set_time(t);
          cd = m_ring.used_slots();
        } else {
          rec.countdown(&cd);
        }
        const TrendItemStore* stores = driver->stores.data();
        if (driver->store_first_slot < 0 ||
            !rec.set_entry_run(size_t(driver->store_first_slot), count, stores[0].type, tbt::kStatusGood, data + pos))
          rec.set_entries(
              count, [stores](size_t k) { return stores[k].tbt_index; }, stores[0].type, tbt::kStatusGood, data + pos);
        pos += driver->store_bytes;
        bool completed = false;
        if (cd > 0) {
          cd = count >= size_t(cd) ? 0 : cd - int32_t(count);
          completed = cd == 0;
        }
        rec.set_countdown(cd);
        advance(driver->fill_count, driver->begin_record, 1, R);
        // The header counters up to the completed record.
        m_newest_time = newest_time;
        m_newest_known = true;
        if (completed && steps_ok(record_time - newest_time, P)) {
          const int64_t n = steps_between(newest_time, record_time, P);
          if (n > 0) {
            int32_t f = filled, o = oldest;
            advance(f, o, n, R);
            m_ring.set_counters(tbt::Counters{f, o});
            m_newest_time = record_time;
          }
        }
        return S_OK;
      }
    }
  }

  double t = time_ms;
  if (GetTBTIndex(driver, &t, data) != S_OK) {
    if (data) pos += driver->store_bytes;
    return S_OK;
  }
  const int record = driver->current_record;
  SnapshotNewest();
  if (record != remembered) {
    if (remembered != -1) driver->last_record = remembered;
    InitializeMissingDataSets(driver, data, t);
    InitializeDataSet(record, t);
    if (driver->last_record != -1) driver->last_record = int(wrap(int64_t(record) + R - 1, R));
  }
  if (!data) return S_OK;

  // The record's place is checked once; its entries are stored within it.
  const tbt::RecordRef rec = m_ring.record_mut(record);
  int32_t cd = 0;
  rec.countdown(&cd);
  bool completed = false;
  // The previous grid record, whose values items without a value hold.
  const int previous = int(wrap(int64_t(record) + R - 1, R));
  double previous_time = 0.0;
  const tbt::RecordView prev = m_ring.record(previous);
  const bool has_previous = !missing.empty() && previous != record && prev.time(&previous_time) &&
                            std::fabs(previous_time - (t - Period())) <= 0.5;
  size_t k = 0;
  if (missing.empty() && driver->store_widths_ok && pos >= 0 && size_t(pos) <= data_length &&
      data_length - size_t(pos) >= size_t(driver->store_bytes)) {
    // Every item's value is there and has a value: no check per item.
    const BYTE* p = data + pos;
    if (driver->store_whole32) {
      // Four-byte values stored as they come, one type for all.
      const uint8_t type = count ? driver->stores[0].type : 0;
      if (driver->store_first_slot >= 0 &&
          rec.set_entry_run(size_t(driver->store_first_slot), count, type, tbt::kStatusGood, p))
        k = count;
      for (; k < count; ++k, p += 4) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        rec.set_entry(driver->stores[k].tbt_index, type, tbt::kStatusGood, v);
      }
    } else {
      for (; k < count; ++k) {
        const TrendItemStore& st = driver->stores[k];
        rec.set_entry(st.tbt_index, st.type, tbt::kStatusGood, item_value(st, p, rec));
        p += st.width;
      }
    }
    pos += driver->store_bytes;
  } else {
    for (; k < count; ++k) {
      const TrendItemStore& st = driver->stores[k];
      const int w = st.width;
      if (w <= 0 || pos < 0 || size_t(pos) > data_length || data_length - size_t(pos) < size_t(w)) break;
      if (k < missing.size() && missing[k] != 0)
        rec.set_entry(st.tbt_index, st.type, tbt::kStatusMissing, has_previous ? prev.entry_raw(st.tbt_index) : 0);
      else
        rec.set_entry(st.tbt_index, st.type, tbt::kStatusGood, item_value(st, data + pos, rec));
      pos += w;
    }
  }
  // Every item stored lowers the countdown by one, down to 0.
  if (cd > 0) {
    cd = k >= size_t(cd) ? 0 : cd - int32_t(k);
    completed = cd == 0;
  }
  rec.set_countdown(cd);
  if (driver->items.empty() && cd == 0) completed = true;
  UpdateDataSetsAndBeginBuffer(driver, record != remembered ? 1 : 0, completed ? record : -1);
  return S_OK;
}

HRESULT CZoltraBaseGroup::InitializeCommLostDataSet() {
  if (!m_ring.attached()) return S_OK;
  const double now = GetCurrentTimeMs();
  for (auto& dp : m_drivers) {
    structTrendDriver* driver = dp.get();
    SaveReceivedTags(driver, now, nullptr, nullptr);
    tbt::SpinGuard guard(m_ring);
    if (!guard.held()) continue;
    if (driver->last_record == -1) {
      m_current_record = driver->current_record = -1;
      driver->begin_record = -1;
      // The shared header is set back only when the ring holds no record.
      if (m_ring.filled() <= 0) {
        m_ring.set_counters(tbt::Counters{0, -1});
        m_ring.set_first_time_ms(0.0);
      }
    } else {
      m_current_record = driver->current_record = driver->last_record;
      driver->last_record = (driver->last_record + m_ring.records() - 1) % m_ring.records();
    }
  }
  return S_OK;
}

HRESULT CZoltraBaseGroup::ErrorLogging(HRESULT code, double time_ms, int count) {
  if (m_error_logged) return S_OK;
  m_error_count += count;
  if (m_error_count <= 3) return S_OK;
  m_error_logged = true;
  if (!m_control_system) return S_OK;
  CBstr text;
  UINT id = 0;
  LoadErrorMessage(code, text, id, m_lcid);
  const double sec = std::trunc(time_ms / 1000.0);
  m_control_system->ErrorLogging(1, code, INT(id), m_access_path, text, LONG(sec),
                                 LONG(std::trunc(time_ms - sec * 1000.0)));
  return S_OK;
}
