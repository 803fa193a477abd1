// Streaming engine: the cycle, attachment to the rings and the start event.
#include <cmath>
#include <cstring>

#include "formats/item_types.h"
#include "formats/tbs_format.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "streaming/stream_engine.h"
#include "support/functions.h"

namespace zq::stream {

namespace {

// A float entry is used as it is, a signed entry through its integer value, and any other entry
// through its raw field.
float AsFloat(const tbt::Entry& e) {
  if (e.type == tbt::kTypeFloat) return e.as_float();
  if (e.type == kDataTypeSigned) return static_cast<float>(e.as_int());
  return static_cast<float>(e.raw);
}

// The low 32 bits of a value truncated to an integer (0 for values that
// have none).
uint32_t Bits(float v) {
  // Values that are not finite, or too large for int64, give 0 so the conversion stays defined.
  // Otherwise the low 32 bits of the truncated value are kept; -1.0f gives 0xFFFFFFFF.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18f) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// These ops compare a sample with the previous sample of the same item, not with a second operand.
bool IsSlope(int op) { return op == 7 || op == 8 || op == 15; }

// Size of a ring view from its header's geometry (0 when it has none).
// `base` holds at least a ring header (the control system's view).
uint64_t ViewSize(const uint8_t* base) {
  const std::span<const uint8_t> header(base, tbt::kHeaderSize);
  const auto slots = bytes::get<int32_t>(header, tbt::hdr::kSlots);
  const auto records = bytes::get<int32_t>(header, tbt::hdr::kRecords);
  // A header without positive slots and records, or one whose computed size exceeds the maximum,
  // gives 0, and attaching to that size fails.
  if (slots <= 0 || records <= 0) return 0;
  const uint64_t size = tbt::file_size(slots, records);
  return size > tbt::kMaxFileSize ? 0 : size;
}

}  // namespace

bool CZqTrendTBDataStreamingMFC::Compare(int op, float x, float y, float prev, bool prev_valid) {
  switch (op) {
    case 0: return x == y;
    // Op 1 fires on a crossing, when the previous value is on one side of y and x has reached or
    // passed y. With prev 4, y 5 and x 6 it is true. With no previous value it is false.
    case 1: return prev_valid && ((prev < y && x >= y) || (prev > y && x <= y));
    case 2: return x != y;
    case 3: return x < y;
    case 4: return x > y;
    case 5: return x <= y;
    case 6: return x >= y;
    case 7: return y < x;  // y: the previous value
    case 8: return x < y;
    // Ops 9 through 14 compare Bits of both operands. Any op outside 0 to 15 is false.
    case 9: return (Bits(x) | Bits(y)) == 0;
    case 10: return (Bits(x) | Bits(y)) != 0;
    case 11: return (Bits(x) & Bits(y)) == 0;
    case 12: return (Bits(x) & Bits(y)) != 0;
    case 13: return (Bits(x) ^ Bits(y)) == 0;
    case 14: return (Bits(x) ^ Bits(y)) != 0;
    case 15: return x == y;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// rings

DWORD CZqTrendTBDataStreamingMFC::AttachTBTView(RateGroup& g, bool trend_started) {
  if (g.has_view()) return 0;
  CBstr name;
  // The mapping name is the control system's name, a "%" and the rate in ms; "CS" at 2000000 gives
  // "CS%2000". The result is 0 or a Win32 error code.
  name.Format(u"%s%%%d", cs_name_.Str(), g.rate_us / 1000);
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.Str());
  if (!mapping) {
    DWORD err = GetLastError();
    // When the trend is running, the named mapping must exist. Otherwise the ring file
    // "<folder>\CS%2000.TBT" is opened directly.
    if (trend_started) return err ? err : ERROR_FILE_NOT_FOUND;
    CBstr path;
    path.Format(u"%s\\%s%%%d%s", folder_.Str(), cs_name_.Str(), g.rate_us / 1000, u".TBT");
    file = CreateFileW(path.Str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      err = GetLastError();
      return err ? err : ERROR_FILE_NOT_FOUND;
    }
    // A reader never names a ring's mapping: the file is mapped without one.
    mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (!mapping) {
      err = GetLastError();
      CloseHandle(file);
      ReportDiskFull(err);
      return err ? err : ERROR_INVALID_HANDLE;
    }
    // After a successful mapping, a later disk-full error is reported again.
    disk_full_reported_ = false;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!view) {
    DWORD err = GetLastError();
    ReportDiskFull(err);
    CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return err ? err : ERROR_NOT_ENOUGH_MEMORY;
  }
  tbt::Ring ring;
  // A view that fails to attach, or whose ring rate differs from the group's, is released along
  // with every handle opened here.
  if (tbt::Ring::attach(view, zq::mapping_size(mapping), &ring) != tbt::Fault::none || ring.rate_us() != g.rate_us) {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return ERROR_INVALID_DATA;
  }
  // The ring lock is reset only when this engine opened the file itself.
  if (file != INVALID_HANDLE_VALUE) ring.reset_lock();
  g.ring = ring;
  g.own_tbt_file = file;
  g.own_tbt_mapping = mapping;
  g.own_tbt_view = view;
  return 0;
}

// Only handles the engine opened are closed. A view handed in by SetTBTBufferInTBDS is forgotten,
// not unmapped. Any detach sets the phase to no views, so the next DoTBDS attaches every group
// again.
void CZqTrendTBDataStreamingMFC::DetachTBTView(RateGroup& g) {
  if (!g.has_view()) return;
  if (g.own_tbt_view) UnmapViewOfFile(g.own_tbt_view);
  if (g.own_tbt_mapping) CloseHandle(g.own_tbt_mapping);
  if (g.own_tbt_file != INVALID_HANDLE_VALUE) CloseHandle(g.own_tbt_file);
  g.own_tbt_view = nullptr;
  g.own_tbt_mapping = nullptr;
  g.own_tbt_file = INVALID_HANDLE_VALUE;
  g.ring = tbt::Ring();
  phase_ = kPhaseNoViews;
}

void CZqTrendTBDataStreamingMFC::ApplyAttributes(const std::vector<std::pair<uint64_t, ItemInfo>>& attrs) {
  for (const auto& [serial, info] : attrs) {
    if (!info.have_attributes) continue;
    for (auto& g : groups_)
      for (auto& e : g->items)
        if (e->serial == serial && e->tbs_column < 0) {
          e->tbt_column = info.tbt_column;
          e->data_type = info.data_type;
          e->data_size = info.data_size;
        }
  }
}

HRESULT CZqTrendTBDataStreamingMFC::SetTBTBufferInTBDS(LONG rate_us, uint8_t* view) {
  std::vector<std::pair<uint64_t, ItemInfo>> attrs;
  {
    std::lock_guard lock(mu_);
    // The stopped check is repeated after relocking because the state may change while the
    // attributes are read.
    if (requested_state_ == kStateStopped) return S_OK;
    for (auto& g : groups_)
      for (auto& e : g->items) {
        ItemInfo info;
        info.item = e->item;
        attrs.emplace_back(e->serial, std::move(info));
      }
  }
  for (auto& [serial, info] : attrs) ReadAttributes(&info);
  std::lock_guard lock(mu_);
  if (requested_state_ == kStateStopped) return S_OK;
  if (!Active()) captures_left_ = -1;
  ApplyAttributes(attrs);
  for (auto& g : groups_) {
    // The view is given to the first group with this rate that has none. Its size comes from the
    // ring header.
    if (g->rate_us != rate_us || g->has_view()) continue;
    tbt::Ring ring;
    if (tbt::Ring::attach(view, ViewSize(view), &ring) != tbt::Fault::none || ring.rate_us() != rate_us)
      return ERROR_INVALID_DATA;
    g->ring = ring;
    phase_ = kPhaseViews;
    break;
  }
  return S_OK;
}

// The groups of bound operands move to the front of groups_ in condition order. With groups
// [A,B,C], condition 0 on C and condition 1 on A, the result is [C,A,B]. A group already moved
// (index below front) stays where it is.
void CZqTrendTBDataStreamingMFC::OrderRateGroups(const Event& e, bool first_operands) {
  if (e.type != tbs::TbdsEventView::kTagTrigger) return;
  size_t front = 0;
  for (int k = 0; k < e.parsed; ++k) {
    const Condition& c = e.cond[k];
    RateGroup* g = first_operands ? c.group1 : c.group2;
    if (!c.bound || !g) continue;
    size_t i = 0;
    while (i < groups_.size() && groups_[i].get() != g) ++i;
    if (i == groups_.size() || i < front) continue;
    if (i != front) std::swap(groups_[i], groups_[front]);
    ++front;
  }
}

// ---------------------------------------------------------------------------
// the cycle

HRESULT CZqTrendTBDataStreamingMFC::DoTBDS(LONG trend_started, LONG* cookie) {
  // A nonzero trend_started means the control system's trend runs. Then the mappings must exist
  // and captures_left_ limits the captures.
  const bool started = trend_started != 0;
  try {
    // Item attributes are gathered before the mutex is taken.
    std::vector<std::pair<uint64_t, ItemInfo>> attrs;
    {
      std::lock_guard lock(mu_);
      if (state_ == kStateStopped) return S_OK;
      if (started && captures_left_ == 0) return S_OK;
      // While streaming, only a caller holding the cookie handed out at the start may drive the
      // cycle.
      if (phase_ == kPhaseStreaming && *cookie != cookie_) return ZQ_E_TBDSSTARTED;
      for (auto& g : groups_) {
        // Attributes are gathered for groups still to attach: every group in the no-views phase,
        // and later only groups without a view and not capturing.
        if (g->capturing || (phase_ != kPhaseNoViews && g->has_view())) continue;
        for (auto& e : g->items) {
          ItemInfo info;
          info.item = e->item;
          attrs.emplace_back(e->serial, std::move(info));
        }
      }
    }
    HRESULT gather = S_OK;
    for (auto& [serial, info] : attrs) {
      ReadAttributes(&info);
      if (info.item && !info.have_attributes && SUCCEEDED(gather)) gather = E_FAIL;
    }

    HRESULT result = S_OK;
    {
      Lock lock(mu_);
      // These checks are repeated after relocking because the state may have changed while the
      // attributes were read.
      if (state_ == kStateStopped) return S_OK;
      if (started && captures_left_ == 0) return S_OK;
      if (phase_ == kPhaseStreaming && *cookie != cookie_) return ZQ_E_TBDSSTARTED;
      int32_t attached_rate = 0;
      if (phase_ == kPhaseNoViews) {
        // A missing attribute fails the cycle only in the no-views phase.
        if (FAILED(gather)) {
          *cookie = 0;
          return gather;
        }
        ApplyAttributes(attrs);
        for (auto& g : groups_) {
          if (g->has_view()) continue;
          DWORD err = AttachTBTView(*g, started);
          // Any attach failure detaches that group, clears the caller's cookie and returns the
          // Win32 code as the HRESULT. The log is flushed after the mutex is released.
          if (err) {
            DetachTBTView(*g);
            *cookie = 0;
            lock.unlock();
            FlushLog();
            return static_cast<HRESULT>(err);
          }
          attached_rate = g->rate_us;
        }
      } else {
        // A group added while streaming attaches by mapping name; until it
        // can, it waits for a later cycle.
        ApplyAttributes(attrs);
        for (auto& g : groups_)
          if (!g->has_view() && !g->capturing) AttachTBTView(*g, started);
      }
      if (phase_ != kPhaseStreaming) {
        // On entering streaming with the trend running and the counter unset, the counter is
        // loaded from the rearm count and the previous container is closed.
        if (started && captures_left_ == -1) {
          captures_left_ = operation_ ? tbs::TbdsOperationView(operation_->data()).rearm_count() : 0;
          container_path_.Empty();
          CloseContainer();
        }
        *cookie = cookie_;
        phase_ = kPhaseStreaming;
      }
      const int64_t kept_left = captures_left_;
      // Without the trend, captures_left_ reads 0 for this cycle and gets its value back at the
      // end of it.
      if (!started) captures_left_ = 0;

      // The start event is evaluated only while some group is not capturing and views exist.
      if (static_cast<size_t>(active_captures_) != groups_.size() && phase_ != kPhaseNoViews) {
        if (start_event_) OrderRateGroups(*start_event_, true);
        capture_error_ = S_OK;
        const HRESULT hr = EvaluateStartEvent(started);
        // Failures recorded while scanning come first. E_FAIL, which means the event, action or
        // operation is missing, is not reported.
        result = capture_error_;
        // Capture failures other than a full disk (reported once through the
        // error log) are the cycle's result.
        if (result == S_OK && hr != S_OK && hr != E_FAIL && hr != HRESULT(ERROR_DISK_FULL)) result = hr;
      }
      if (active_captures_ > 0) {
        // The call number lets CopyRound tell the rounds of this cycle apart.
        const uint64_t call = ++copy_calls_;
        // Rounds of at most 100 records per group; while another thread
        // waits for the mutex, a pause between rounds is slept with it
        // released.
        while (CopyRound(call)) {
          if (!mu_.waited_for()) continue;
          lock.unlock();
          Sleep(kPauseMs);
          lock.lock();
          // While the mutex was released, the engine may have stopped or its captures may have
          // ended.
          if (state_ == kStateStopped || active_captures_ == 0) break;
        }
      }
      if (!started) {
        // Without the trend, a capturing state ends all captures. Otherwise the groups at the rate
        // of the last group attached in this call are detached again.
        if (state_ == kStateCapturing) {
          EndAllCaptures(true);
        } else if (attached_rate) {
          for (auto& g : groups_)
            if (g->rate_us == attached_rate) DetachTBTView(*g);
        }
        captures_left_ = kept_left;
      }
    }
    FlushLog();
    return result;
  } catch (...) {
    // Any exception gives E_FAIL; the lock is released by its destructor.
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------
// start event

HRESULT CZqTrendTBDataStreamingMFC::EvaluateStartEvent(bool trend_started) {
  // With no group left to start, S_OK is returned.
  if (!start_event_ || !end_event_ || !operation_ || state_ == kStateStopped) return E_FAIL;
  if (static_cast<size_t>(active_captures_) == groups_.size()) return S_OK;
  Event& e = *start_event_;
  switch (e.type) {
    case tbs::TbdsEventView::kTimeEvent: return StartCaptures(e.time);
    case tbs::TbdsEventView::kImmediate:
      // The current time is fixed on the first evaluation, so later cycles start the remaining
      // groups at the same time.
      if (e.time == 0.0) e.time = GetCurrentTimeMs();
      return StartCaptures(e.time);
    case tbs::TbdsEventView::kTagTrigger: {
      // The first condition drives the scan through its first operand's ring, so it must be bound.
      if (e.parsed == 0 || !e.cond[0].bound) return S_OK;
      Condition& c0 = e.cond[0];
      RateGroup* g = c0.group1;
      if (!g || !g->has_view()) return S_OK;
      tbt::Counters counters;
      if (tbt::SpinGuard guard(g->ring); guard.held()) counters = g->ring.readable_counters();
      if (counters.filled <= 0) return S_OK;
      // Once fired, each later cycle starts the groups that were still waiting at the same time.
      if (c0.start_fired != 0.0) return StartCaptures(c0.start_fired);
      if (c0.next < 0) {
        // The first scan begins at the newest record while the trend runs, so only new data can
        // fire, and otherwise at the oldest.
        c0.next = trend_started ? tbt::newest_index(counters, g->ring.records()) : counters.oldest;
        c0.prev_valid = false;
      }
      // A second item in another group must have data before the scan begins.
      if (!IsSlope(c0.op()) && !c0.with_constant()) {
        RateGroup* g2 = c0.group2;
        if (!g2 || !g2->has_view()) return S_OK;
        tbt::SpinGuard guard(g2->ring);
        if (!guard.held() || g2->ring.counters().filled <= 0) return S_OK;
      }
      ScanConstantOrItem(c0, IsSlope(c0.op()));
      return S_OK;
    }
    default: return E_FAIL;
  }
}

void CZqTrendTBDataStreamingMFC::ScanConstantOrItem(Condition& c0, bool slope) {
  Event& e = *start_event_;
  RateGroup& g = *c0.group1;
  const tbt::Ring& ring = g.ring;
  const int32_t records = ring.records();
  const int op = c0.op();
  const float constant = c0.view().constant_as_float();
  int32_t idx = c0.next;
  int32_t last_compared = -1;
  bool seeded = false;
  float p = 0.0f;
  // At most records+1 records are visited, and the ring is locked per record. Each stop leaves its
  // position in c0.next so the next cycle resumes there.
  for (int64_t guard = 0; guard <= records; ++guard) {
    if (!ring.lock()) break;  // held past the wait: a later cycle goes on from here
    const tbt::Counters c = ring.readable_counters();
    const int32_t end = tbt::next_write_index(c, records);
    if (c.filled <= 0) {
      ring.unlock();
      break;
    }
    // A position the writers have passed over moves to the oldest record.
    const int64_t age = (int64_t(idx) - c.oldest + records) % records;
    // A position the writers have overwritten restarts at the oldest record. With 100 records,
    // oldest 90 and 20 filled, index 5 has age 15 and stays, while index 20 has age 30 and moves
    // to 90.
    if (idx < 0 || idx >= records || (age >= c.filled && idx != end)) idx = c.oldest;
    // Reaching the write position means the scan has caught up.
    if (idx == end) {
      ring.unlock();
      break;
    }
    int32_t countdown = 1;
    double t = 0.0;
    tbt::Entry x_e;
    // An incomplete record or an unplaced column stops the scan at this index for a later cycle.
    if (!ring.countdown(idx, &countdown) || countdown != 0 || !ring.record_time(idx, &t) || c0.item1->tbt_column < 0 ||
        !ring.entry(idx, c0.item1->tbt_column, &x_e)) {
      ring.unlock();
      break;  // wait for the record (or a column) in a later cycle
    }
    // Records with no good sample are skipped, not waited for.
    if (x_e.status != tbt::kStatusGood) {  // missing, no communication, or a value not to use
      ring.unlock();
      idx = (idx + 1) % records;
      continue;
    }
    const float x = AsFloat(x_e);
    bool r = false;
    if (slope) {
      // The first good sample only seeds p, and each later one is compared with the one before. Op
      // 7 is true when x is above p, op 8 when x is below p, and op 15 when they are equal.
      if (!seeded) {
        ring.unlock();
        seeded = true;
        p = x;
        last_compared = idx;
        idx = (idx + 1) % records;
        continue;
      }
      r = Compare(op, x, p, p, true);
      p = x;
      last_compared = idx;
      ring.unlock();
    } else {
      float y = constant;
      if (!c0.with_constant()) {
        // A second item in the same group is read from the same record. One in another group is
        // taken at this record's time, and a sample there that is not good skips the record.
        if (c0.group2 == &g) {
          tbt::Entry y_e;
          if (c0.item2->tbt_column < 0 || !ring.entry(idx, c0.item2->tbt_column, &y_e)) {
            ring.unlock();
            break;
          }
          if (y_e.status != tbt::kStatusGood) {
            ring.unlock();
            idx = (idx + 1) % records;
            continue;
          }
          y = AsFloat(y_e);
          ring.unlock();
        } else {
          ring.unlock();
          HRESULT why = S_OK;
          if (!ValueAtTime(c0.item2, c0.group2, t, &y, &why)) {
            if (why == kValueNotGood) {
              idx = (idx + 1) % records;
              continue;
            }
            break;
          }
        }
      } else {
        ring.unlock();
      }
      // The previous value is kept in the condition, so crossings are also seen between cycles.
      r = Compare(op, x, y, c0.prev, c0.prev_valid);
      c0.prev = x;
      c0.prev_valid = true;
    }
    // On firing, the time and index are kept. A failure HRESULT or positive code other than disk
    // full becomes the cycle's result.
    if (CombineLinkedConditions(e, r, t)) {
      c0.start_fired = t;
      c0.next = idx;
      HRESULT hr = StartCaptures(t);
      if (FAILED(hr) || (hr > 0 && hr != ERROR_DISK_FULL)) capture_error_ = hr;
      return;
    }
    idx = (idx + 1) % records;
  }
  // A slope scan resumes at its last compared sample, which the next cycle reads again as its
  // seed.
  c0.next = slope && last_compared >= 0 ? last_compared : idx;
}

// Links combine strictly left to right. Condition k's link joins the running result with condition
// k+1, so c0 AND c1 OR c2 means (c0 AND c1) OR c2.
bool CZqTrendTBDataStreamingMFC::CombineLinkedConditions(Event& e, bool r0, double t) {
  bool r = r0;
  // Links are followed only up to the conditions the parse bound.
  for (int k = 0; k + 1 < e.parsed; ++k) {
    const int32_t link = e.cond[k].link();
    if (link == 0) break;
    const bool is_or = link == tbs::TbdsConditionView::kLinkOr;
    // A true result before OR, or a false one before AND, skips reading the next condition.
    if (is_or ? r : !r) continue;
    Condition& c = e.cond[k + 1];
    if (!c.bound) {  // an unbound condition never fires
      if (!is_or) r = false;
      continue;
    }
    const int op = c.op();
    // Crossing and slope ops need the sample before t. Without it, or without the first value at
    // t, the event does not fire.
    if ((op == 1 || IsSlope(op)) && !PreviousValueAtTime(c, t)) return false;
    float x = 0.0f;
    if (!ValueAtTime(c.item1, c.group1, t, &x)) return false;
    float y = 0.0f;
    if (IsSlope(op)) {
      // With no previous sample, or no second value, the result so far is returned and later links
      // are not read.
      if (!c.prev_valid) return r;
      y = c.prev;
    } else if (c.with_constant()) {
      y = c.view().constant_as_float();
    } else if (!ValueAtTime(c.item2, c.group2, t, &y)) {
      return r;
    }
    const bool ri = Compare(op, x, y, c.prev, c.prev_valid);
    r = is_or ? (r || ri) : (r && ri);
  }
  return r;
}

// why is E_FAIL for any failure, or kValueNotGood for a sample that is not good, which the scan
// skips instead of stopping.
bool CZqTrendTBDataStreamingMFC::ValueAtTime(ItemEntry* item, RateGroup* g, double t, float* out, HRESULT* why) {
  if (why) *why = E_FAIL;
  if (!item || !g || !g->has_view() || item->tbt_column < 0 || g->period_ms() <= 0) return false;
  const tbt::Ring& ring = g->ring;
  tbt::SpinGuard guard(ring);
  if (!guard.held()) return false;
  const tbt::Counters c = ring.readable_counters();
  if (c.filled <= 0) return false;
  double newest_t = 0.0, oldest_t = 0.0;
  if (!ring.record_time(tbt::newest_index(c, ring.records()), &newest_t) || !ring.record_time(c.oldest, &oldest_t))
    return false;
  // t must satisfy oldest < t <= newest.
  if (t > newest_t || t <= oldest_t) return false;
  // The record is found by whole periods from the oldest. With the oldest at 1000 ms, a period of
  // 500 and t 2600, q is 1600/500 = 3.
  const int64_t q = static_cast<int64_t>(t - oldest_t) / g->period_ms();
  if (q >= c.filled) return false;
  const int32_t idx = static_cast<int32_t>((c.oldest + q) % ring.records());
  int32_t countdown = 1;
  tbt::Entry e;
  if (!ring.countdown(idx, &countdown) || countdown != 0 || !ring.entry(idx, item->tbt_column, &e)) return false;
  if (e.status == tbt::kStatusPastPersistence) return false;
  if (e.status != tbt::kStatusGood) {
    if (why) *why = kValueNotGood;
    return false;
  }
  *out = AsFloat(e);
  if (why) *why = S_OK;
  return true;
}

bool CZqTrendTBDataStreamingMFC::PreviousValueAtTime(Condition& c, double t) {
  RateGroup* g = c.group1;
  if (!c.item1 || !g || !g->has_view() || c.item1->tbt_column < 0) return false;
  const tbt::Ring& ring = g->ring;
  tbt::SpinGuard guard(ring);
  if (!guard.held()) return false;
  const tbt::Counters cn = ring.readable_counters();
  if (cn.filled <= 0) return false;
  double oldest_t = 0.0;
  if (!ring.record_time(cn.oldest, &oldest_t)) return false;
  // The period here comes from rate_us in ms. The sample taken is one record before the one at t;
  // with the oldest at 1000, a 500 ms period and t 2600, q is 3 and the record is oldest+2. Its
  // status is not checked.
  const double q = std::trunc((t - oldest_t) / (g->rate_us / 1000.0));
  // q must be at least 1 so the previous record exists, and below filled.
  if (!(q >= 1.0) || q >= cn.filled) return false;
  const int32_t idx = static_cast<int32_t>((cn.oldest + static_cast<int64_t>(q) - 1) % ring.records());
  tbt::Entry e;
  if (!ring.entry(idx, c.item1->tbt_column, &e)) return false;
  c.prev = AsFloat(e);
  c.prev_valid = true;
  return true;
}

HRESULT CZqTrendTBDataStreamingMFC::StartCaptures(double t) {
  // A snapshot: creating a capture may reorder the groups.
  std::vector<RateGroup*> order;
  for (auto& g : groups_) order.push_back(g.get());
  for (RateGroup* gp : order) {
    RateGroup& g = *gp;
    // Only groups with a view that are not capturing and have a positive period are started.
    if (!g.has_view() || g.capturing || g.period_ms() <= 0) continue;
    int32_t start = -1;
    double start_t = 0.0;
    {
      tbt::SpinGuard guard(g.ring);
      if (!guard.held()) continue;
      const tbt::Counters c = g.ring.readable_counters();
      if (c.filled <= 0) continue;
      double newest_t = 0.0, oldest_t = 0.0;
      g.ring.record_time(tbt::newest_index(c, g.ring.records()), &newest_t);
      g.ring.record_time(c.oldest, &oldest_t);
      if (newest_t < t) continue;  // this group starts in a later cycle
      int64_t q = 0;
      // The start record is the one holding t, limited to the newest filled record; when t is at
      // or before the oldest, the oldest is used.
      if (t > oldest_t) q = static_cast<int64_t>((t - oldest_t) / g.period_ms());
      if (q >= c.filled) q = c.filled - 1;
      start = static_cast<int32_t>((c.oldest + q) % g.ring.records());
      g.ring.record_time(start, &start_t);
    }
    g.next_record = start;
    HRESULT hr = CreateCapture(g, start_t);
    // Any result other than S_OK from creating a capture leaves the remaining groups unstarted.
    if (hr != S_OK) return hr;
    {
      tbs::TbsHeaderRef h(g.tbs_view);
      tbt::SpinGuard guard(h.spin_word());
      // The capture start, first record time and trigger index are written to the stream header
      // only when its spin guard is held.
      if (guard.held()) {
        h.set_capture_start(start_t);
        h.set_first_record_time(start_t);
        h.set_start_trigger_index(g.write_pos);
      }
    }
    // Pre-trigger records are taken before the entry is appended. A failed append is reported as a
    // possible full disk.
    TakePreTrigger(g);
    DWORD err = AppendEntry(g);
    if (err) ReportDiskFull(err);
  }
  return S_OK;
}

}  // namespace zq::stream
