// CZoltraBaseGroup: the ring-file side (start and stop of trending, samples
// snapped to the record grid, gap records, the header counters) and the
// sample ring with its consumer thread.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "acquisition/base/basegroup.h"
#include "formats/bytes.h"
#include "formats/item_types.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace tbt = zq::tbt;

namespace {

// Moves a (filled, oldest) pair by n records written after the newest.
void advance(int32_t& filled, int32_t& oldest, int64_t n, int32_t records) {
  if (n <= 0 || records <= 0) return;
  if (oldest < 0) oldest = 0;
  if (filled < 0) filled = 0;
  const int64_t total = int64_t(filled) + n;
  if (total <= records) {
    filled = int32_t(total);
  } else {
    oldest = int32_t((int64_t(oldest) + (total - records)) % records);
    filled = records;
  }
}

// Grid steps between two record times (both on the grid).
int64_t steps_between(double from, double to, double period) { return std::llround((to - from) / period); }

// A step count that the 64-bit arithmetic can hold.
bool steps_ok(double d, double period) { return std::isfinite(d) && std::fabs(d / period) < 1e15; }

}  // namespace

// ---------------------------------------------------------------------------
// Sample ring.
bool SampleRing::TryPush(TrendSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ >= kCapacity) return false;
  entries_[size_t(write_)] = std::move(sample);
  write_ = (write_ + 1) % kCapacity;
  ++count_;
  return true;
}

bool SampleRing::TryPop(TrendSample* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return false;
  *out = std::move(entries_[size_t(read_)]);
  entries_[size_t(read_)] = TrendSample();
  read_ = (read_ + 1) % kCapacity;
  --count_;
  return true;
}

void SampleRing::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& e : entries_) e = TrendSample();
  count_ = read_ = write_ = 0;
}

int SampleRing::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

// ---------------------------------------------------------------------------
// Consumer thread.
bool CZoltraBaseGroup::PushSample(structTrendDriver* driver, double time_ms, std::vector<uint8_t> data,
                                  std::vector<uint8_t> missing) {
  TrendSample sample{std::move(data), time_ms, driver, std::move(missing)};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_push_mutex);
      if (!m_consumer_event || m_consumer_stop.load()) return false;
      if (m_samples.TryPush(sample)) {
        SetEvent(m_consumer_event);
        return true;
      }
    }
    Sleep(10);
  }
}

int CZoltraBaseGroup::DrainSamples() {
  int n = 0;
  TrendSample s;
  while (!m_consumer_stop.load() && m_samples.TryPop(&s)) {
    int pos = 0;
    SaveReceivedTags(s.driver, s.time_ms, s.data.empty() ? nullptr : s.data.data(), &pos, s.data.size(), s.missing);
    s = TrendSample();
    ++n;
  }
  return n;
}

void CZoltraBaseGroup::ConsumerRound(bool) { DrainSamples(); }

void CZoltraBaseGroup::ConsumerMain() {
  while (!m_consumer_stop.load()) {
    const DWORD r = WaitForSingleObject(m_consumer_event, m_consumer_wait_ms);
    if (m_consumer_stop.load()) break;
    m_consumer_busy = true;
    ConsumerRound(r == WAIT_OBJECT_0);
    m_consumer_busy = false;
  }
}

HRESULT CZoltraBaseGroup::StartConsumerThread() {
  if (m_consumer_thread.joinable()) return S_OK;
  m_record_size = m_ring.attached() ? int(m_ring.record_size()) : 0;
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!ev) return HRESULT_FROM_WIN32(GetLastError());
  {
    std::lock_guard<std::mutex> lock(m_push_mutex);
    m_consumer_event = ev;
    m_consumer_stop = false;
  }
  try {
    m_consumer_thread = std::thread([this] { ConsumerMain(); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_push_mutex);
    CloseHandle(ev);
    m_consumer_event = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CZoltraBaseGroup::StopConsumerThread() {
  if (!m_consumer_thread.joinable()) return;
  m_consumer_stop = true;
  {
    std::lock_guard<std::mutex> lock(m_push_mutex);
    if (m_consumer_event) SetEvent(m_consumer_event);
  }
  m_consumer_thread.join();
  {
    std::lock_guard<std::mutex> lock(m_push_mutex);
    if (m_consumer_event) CloseHandle(m_consumer_event);
    m_consumer_event = nullptr;
  }
  m_samples.Clear();
}

int CZoltraBaseGroup::ItemValueWidth(const structTrendItem& item) const { return item.size; }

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
  const int32_t newest = int32_t((int64_t(m_ring.oldest()) + filled - 1) % m_ring.records());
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
  const int record = int32_t((int64_t(base) + e % R) % R);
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
    previous = int32_t((int64_t(driver->begin_record) + driver->fill_count - 1) % R);
  }
  if (!data) status = tbt::kStatusNoCommunication;

  // First record of the gap, its time, and the gap's length in records.
  int start = 0;
  double t0 = 0.0;
  int64_t n = 0;
  if (previous >= 0) {
    double tp = 0.0;
    if (!m_ring.record_time(previous, &tp) || !steps_ok(current_time - tp, P)) return S_OK;
    start = (previous + 1) % R;
    t0 = tp + P;
    n = steps_between(tp, current_time, P) - 1;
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
    for (auto& it : driver->items)
      m_ring.set_entry(idx, it->tbt_index, tbt::Entry{it->held.type, status, it->held.raw});
    int32_t cd = 0;
    m_ring.countdown(idx, &cd);
    if (cd > 0) {
      const int32_t left = std::max(0, cd - count);
      m_ring.set_countdown(idx, left);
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
HRESULT CZoltraBaseGroup::SaveReceivedTags(structTrendDriver* driver, double time_ms, const BYTE* data, int* position,
                                           size_t data_length, std::span<const uint8_t> missing) {
  if (!driver || !m_ring.attached()) return E_FAIL;
  int local_pos = 0;
  int& pos = position ? *position : local_pos;
  tbt::SpinGuard guard(m_ring);
  if (!guard.held()) {
    if (data)
      for (auto& it : driver->items) pos += ItemValueWidth(*it);
    return HRESULT(tbt::kSpinBusyError);
  }
  const int32_t R = m_ring.records();
  const int remembered = driver->current_record;
  double t = time_ms;
  if (GetTBTIndex(driver, &t, data) != S_OK) {
    if (data)
      for (auto& it : driver->items) pos += ItemValueWidth(*it);
    return S_OK;
  }
  const int record = driver->current_record;
  SnapshotNewest();
  if (record != remembered) {
    if (remembered != -1) driver->last_record = remembered;
    InitializeMissingDataSets(driver, data, t);
    InitializeDataSet(record, t);
    if (driver->last_record != -1) driver->last_record = (record + R - 1) % R;
  }
  if (!data) return S_OK;

  int32_t cd = 0;
  m_ring.countdown(record, &cd);
  bool completed = false;
  // The previous grid record, whose values items without a value hold.
  const int previous = (record + R - 1) % R;
  double previous_time = 0.0;
  const bool has_previous = !missing.empty() && previous != record && m_ring.record_time(previous, &previous_time) &&
                            std::fabs(previous_time - (t - Period())) <= 0.5;
  size_t k = 0;
  for (auto& it : driver->items) {
    const int w = ItemValueWidth(*it);
    if (w <= 0 || pos < 0 || size_t(pos) > data_length || data_length - size_t(pos) < size_t(w)) break;
    const bool absent = k < missing.size() && missing[k] != 0;
    ++k;
    if (absent) {
      tbt::Entry held{uint8_t(it->data_type), tbt::kStatusMissing, 0};
      tbt::Entry pe{};
      if (has_previous && m_ring.entry(previous, it->tbt_index, &pe)) held.raw = pe.raw;
      m_ring.set_entry(record, it->tbt_index, held);
      pos += w;
      if (cd > 0) {
        --cd;
        if (cd == 0) completed = true;
      }
      continue;
    }
    tbt::Entry e{};
    m_ring.entry(record, it->tbt_index, &e);
    uint32_t v = e.raw;
    const bool is_signed = it->data_type == zq::kDataTypeSigned;
    const uint32_t m = it->mask;
    const std::span<const uint8_t> p(data + pos, size_t(w));  // checked against data_length above
    if (w == 1) {
      const uint8_t b = p[0];
      v = is_signed ? uint32_t(int32_t(int8_t(b)) & int32_t(int8_t(m & 0xFF))) : (b & m & 0xFF);
    } else if (w == 2) {
      const uint16_t wd = zq::bytes::get<uint16_t>(p, 0);
      v = is_signed ? uint32_t(int32_t(int16_t(wd)) & int32_t(int16_t(m & 0xFFFF))) : (wd & m & 0xFFFF);
    } else if (w == 4) {
      const uint32_t dw = zq::bytes::get<uint32_t>(p, 0);
      if (m == 0xFF)
        v = is_signed ? uint32_t(int32_t(int8_t(dw & 0xFF))) : (dw & 0xFF);
      else if (m == 0xFFFF)
        v = is_signed ? uint32_t(int32_t(int16_t(dw & 0xFFFF))) : (dw & 0xFFFF);
      else
        v = dw & m;
    }
    if (it->data_type == zq::kDataTypeBool) v = v != 0 ? 1 : 0;
    m_ring.set_entry(record, it->tbt_index, tbt::Entry{uint8_t(it->data_type), tbt::kStatusGood, v});
    pos += w;
    if (cd > 0) {
      --cd;
      if (cd == 0) completed = true;
    }
  }
  m_ring.set_countdown(record, cd);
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
