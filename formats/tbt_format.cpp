#include "formats/tbt_format.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/sync/clock.h"
#include "platform/sync/spin.h"
#include "platform/sync/sync.h"

namespace zq::tbt {

namespace {

// The largest S and R whose geometry can stay within the size limit; bounds
// the arithmetic before any product is formed.
constexpr uint64_t kMaxSlotsAny = (kMaxFileSize - kHeaderSize) / kSlotAreaPerSlot;
constexpr uint64_t kMaxRecordsAny = (kMaxFileSize - kHeaderSize) / kRecordHeaderSize;

bool geometry_ok(int32_t slots, int32_t records) {
  if (slots <= 0 || records <= 0) return false;
  if (uint64_t(slots) > kMaxSlotsAny || uint64_t(records) > kMaxRecordsAny) return false;
  return file_size(slots, records) <= kMaxFileSize;
}

}  // namespace

const char* fault_text(Fault f) {
  switch (f) {
    case Fault::none: return "valid";
    case Fault::too_small: return "smaller than a ring file header";
    case Fault::bad_magic: return "not a ring file (magic)";
    case Fault::bad_version: return "unknown ring file version";
    case Fault::bad_geometry: return "slot or record count out of range";
    case Fault::size_mismatch: return "file size does not match the header geometry";
    case Fault::bad_offset: return "record offset does not match the slot count";
    case Fault::bad_rate: return "update rate below 1000 us";
    case Fault::bad_counts: return "ring counters outside the geometry";
  }
  return "unknown";
}

Fault validate_header(std::span<const uint8_t> h, uint64_t real_size) {
  if (h.size() < kHeaderSize || real_size < kHeaderSize) return Fault::too_small;
  const auto magic = bytes::get<uint32_t>(h, hdr::kMagic), version = bytes::get<uint32_t>(h, hdr::kVersion),
             fsize = bytes::get<uint32_t>(h, hdr::kFileSize);
  const auto records = bytes::get<int32_t>(h, hdr::kRecords), slots = bytes::get<int32_t>(h, hdr::kSlots),
             used = bytes::get<int32_t>(h, hdr::kUsedSlots), rate = bytes::get<int32_t>(h, hdr::kRateUs),
             rec0 = bytes::get<int32_t>(h, hdr::kRecord0);
  const Counters counters{bytes::get<int32_t>(h, hdr::kFilled), bytes::get<int32_t>(h, hdr::kOldest)};
  if (magic != kMagic) return Fault::bad_magic;
  if (version != kVersion) return Fault::bad_version;
  if (!geometry_ok(slots, records)) return Fault::bad_geometry;
  const uint64_t expect = file_size(slots, records);
  if (fsize != expect || real_size != expect) return Fault::size_mismatch;
  if (rec0 < 0 || uint64_t(rec0) != record0_offset(slots)) return Fault::bad_offset;
  if (rate < kMinRateUs) return Fault::bad_rate;
  if (used < 0 || used > slots) return Fault::bad_counts;
  if (!counters_fit(counters, records)) return Fault::bad_counts;
  return Fault::none;
}

// ---------------------------------------------------------------------------
// Spin lock.
//
// A waiter polls by exchanging kHeldWaited in: that takes a free word, and
// marks a held one as waited for. Holds last microseconds (a record stored)
// to a few milliseconds (a whole ring copied), so the polls go from pauses
// to yields to naps of 50 us, then 250 us, always in real time: a holder
// frees the word in real time, whatever the platform clock does. The platform
// clock only sets the deadline. With the platform clock replaced (tests), a
// wait never gives up in its first 20 ms of real time, however far other
// threads move the clock; past them, on a clock that advances by itself, each
// try sleeps 1 ms of that clock (which passes at once), so that the deadline
// comes; on a manual clock the naps stay real and the deadline comes when the
// test moves the clock past it. A waiter never sleeps on a clock that stands
// still: the thread that would move it may be the one the holder waits for.
//
// Fairness: whoever frees a word marked kHeldWaited remembers it (per
// thread); its next take of that word first waits until another party has
// taken the word, at most kHandOverWait. That is longer than a waiter's
// longest nap, so the waiter is served in between.

namespace {

using Steady = std::chrono::steady_clock;

constexpr LONG kHeld = 1;
constexpr LONG kHeldWaited = 2;
constexpr auto kPausePhase = std::chrono::microseconds(20);
constexpr auto kYieldPhase = std::chrono::microseconds(100);
constexpr auto kShortNapPhase = std::chrono::milliseconds(5);
constexpr auto kShortNap = std::chrono::microseconds(50);
constexpr auto kLongNap = std::chrono::microseconds(250);
constexpr auto kReplacedClockGrace = std::chrono::milliseconds(20);
constexpr auto kHandOverWait = std::chrono::milliseconds(1);

LONG exchange(void* word, LONG v) { return zq::interlocked_exchange_unaligned(word, v); }

// The word's value, read without taking it (a hint only: where the word
// straddles a cache line the read may tear).
__attribute__((no_sanitize("alignment"))) LONG peek(const void* word) {
  return __atomic_load_n(static_cast<const LONG*>(word), __ATOMIC_RELAXED);
}

void pause_briefly() {
  for (int i = 0; i < 16; ++i) zq::cpu_pause();
}

// The word this thread last freed to a waiter, and until when its next take
// of it defers to that waiter. Per thread and per module: a hint, not state
// the process shares.
struct HandOver {
  const void* word = nullptr;
  Steady::time_point until;
};
thread_local HandOver t_hand_over;

void let_waiter_in(const void* word) {
  HandOver& h = t_hand_over;
  if (h.word != word) return;
  h.word = nullptr;
  const Steady::time_point start = Steady::now();
  while (peek(word) == 0) {
    const Steady::time_point now = Steady::now();
    if (now >= h.until) return;
    if (now - start < kPausePhase)
      pause_briefly();
    else
      std::this_thread::yield();
  }
}

// Takes the word as a waiter. Once taken, the mark is cleared, so that a mark
// found at release is another waiter's.
bool take_or_mark(void* word) {
  if (exchange(word, kHeldWaited) != 0) return false;
  exchange(word, kHeld);
  return true;
}

}  // namespace

bool spin_acquire(void* word, uint32_t wait_ms) {
  let_waiter_in(word);
  if (exchange(word, kHeld) == 0) return true;
  const Steady::time_point start = Steady::now();
  const uint64_t start_tick = zq::clock_tick_100ns();
  const uint64_t wait_100ns = uint64_t{wait_ms} * 10000u;
  for (;;) {
    if (take_or_mark(word)) return true;
    const auto waited = Steady::now() - start;
    const bool replaced = zq::clock_is_replaced();
    const bool grace = replaced && waited < kReplacedClockGrace;
    if (!grace && zq::clock_tick_100ns() - start_tick >= wait_100ns) return false;
    if (waited < kPausePhase)
      pause_briefly();
    else if (waited < kYieldPhase)
      std::this_thread::yield();
    else if (replaced && !grace && zq::clock_mode() == zq::ClockMode::auto_advance)
      Sleep(1);
    else
      std::this_thread::sleep_for(waited < kShortNapPhase ? kShortNap : kLongNap);
  }
}

bool spin_try_acquire(void* word) {
  const LONG old = exchange(word, kHeld);
  if (old == kHeldWaited) return take_or_mark(word);  // puts the waiter's mark back
  return old == 0;
}

void spin_release(void* word) {
  if (exchange(word, 0) == kHeldWaited) t_hand_over = HandOver{word, Steady::now() + kHandOverWait};
}

// ---------------------------------------------------------------------------
// RingView.

Fault RingView::attach(const void* base, uint64_t size, RingView* out) {
  *out = RingView();
  if (base == nullptr) return Fault::too_small;
  const auto* b = static_cast<const uint8_t*>(base);
  const Fault f = validate_header(std::span<const uint8_t>(b, std::min<uint64_t>(size, kHeaderSize)), size);
  if (f != Fault::none) return f;
  out->base_ = b;
  out->size_ = size;
  out->slots_ = out->get<int32_t>(hdr::kSlots);
  out->records_ = out->get<int32_t>(hdr::kRecords);
  out->record_size_ = zq::tbt::record_size(out->slots_);
  out->record0_ = zq::tbt::record0_offset(out->slots_);
  return Fault::none;
}

std::u16string RingView::text_at(uint64_t off, size_t max_units) const {
  if (base_ == nullptr || off > size_) return {};
  return bytes::load_text(image(), size_t(off), 2 * max_units);
}

std::u16string RingView::name() const { return text_at(hdr::kName, kNameFieldBytes / 2); }

std::span<const uint8_t> RingView::record_bytes(int32_t index) const {
  if (!record_ok(index)) return {};
  return std::span<const uint8_t>(base_ + record_offset(index), record_size_);
}

int32_t RingView::copy_in_order(int32_t first_age, int32_t count, std::span<uint8_t> dst) const {
  const Counters c = counters();
  if (base_ == nullptr || first_age < 0 || count <= 0 || first_age >= c.filled) return 0;
  int64_t n = std::min<int64_t>(count, c.filled - first_age);
  n = std::min<int64_t>(n, int64_t(dst.size() / record_size_));
  if (n <= 0) return 0;
  const int32_t start = zq::tbt::index_at_age(c, records_, first_age);
  const int64_t first_run = std::min<int64_t>(n, records_ - start);
  if (!bytes::load_bytes(image(), record_offset(start), dst.data(), size_t(first_run * record_size_))) return 0;
  if (n > first_run && !bytes::load_bytes(image(), record0_, dst.data() + first_run * record_size_,
                                          size_t((n - first_run) * record_size_)))
    return int32_t(first_run);
  return int32_t(n);
}

std::u16string RingView::name_slot(int32_t i) const {
  if (base_ == nullptr || i < 0 || i >= slots_) return {};
  return text_at(name_slot_offset(i), kSlotTextUnits);
}

std::u16string RingView::alias_slot(int32_t i) const {
  if (base_ == nullptr || !index_usable(slots_, i)) return {};
  return text_at(alias_slot_offset(slots_, i), kSlotTextUnits);
}

bool RingView::slot_in_use(int32_t i) const {
  if (base_ == nullptr || i < 0 || i >= slots_) return false;
  const auto c0 = get<char16_t>(name_slot_offset(i));
  return c0 != 0 && c0 != u' ';
}

// ---------------------------------------------------------------------------
// Ring.

Fault Ring::attach(void* base, uint64_t size, Ring* out) {
  *out = Ring();
  RingView v;
  const Fault f = RingView::attach(base, size, &v);
  if (f == Fault::none) static_cast<RingView&>(*out) = v;
  return f;
}

Fault Ring::initialize(void* base, uint64_t size, const InitParams& p, Ring* out) {
  *out = Ring();
  if (base == nullptr || size < kHeaderSize) return Fault::too_small;
  if (!geometry_ok(p.slots, p.records)) return Fault::bad_geometry;
  if (file_size(p.slots, p.records) != size) return Fault::size_mismatch;
  if (p.rate_us < kMinRateUs) return Fault::bad_rate;
  if (p.used_slots < 0 || p.used_slots > p.slots) return Fault::bad_counts;

  using bytes::store;
  const std::span<uint8_t> h(static_cast<uint8_t*>(base), kHeaderSize);
  store<uint32_t>(h, hdr::kSpinLock, 0);
  store(h, hdr::kMagic, kMagic);
  store(h, hdr::kVersion, kVersion);
  bytes::fill(h, hdr::kName, kNameFieldBytes);
  const size_t n = std::min<size_t>(p.name.size(), kNameMaxUnits);
  bytes::store_bytes(h, hdr::kName, p.name.data(), 2 * n);
  store(h, hdr::kKeepMinutes, p.keep_minutes);
  store(h, hdr::kPersistenceMark, p.persistence_mark);
  store(h, hdr::kRecords, p.records);
  store(h, hdr::kSlots, p.slots);
  store(h, hdr::kUsedSlots, p.used_slots);
  store<int32_t>(h, hdr::kFilled, 0);
  store(h, hdr::kRateUs, p.rate_us);
  const float period = float(double(p.rate_us) / 1000.0);
  store(h, hdr::kPeriodMs, period);
  store(h, hdr::kCorrectedPeriodMs, period);
  store(h, hdr::kFirstTimeMs, 0.0);
  store<int32_t>(h, hdr::kOldest, -1);
  store(h, hdr::kRecord0, int32_t(zq::tbt::record0_offset(p.slots)));
  store(h, hdr::kFileSize, uint32_t(size));

  const std::span<uint8_t> all(static_cast<uint8_t*>(base), size);
  const uint64_t r0 = zq::tbt::record0_offset(p.slots), rs = zq::tbt::record_size(p.slots);
  for (int32_t i = 0; i < p.records; ++i) {
    store<int32_t>(all, r0 + rs * uint32_t(i) + rec::kCountdown, 0);
    store(all, r0 + rs * uint32_t(i) + rec::kTime, 0.0);
  }
  return Ring::attach(base, size, out);
}

void Ring::commit_records(int64_t n) const {
  if (base_ == nullptr) return;
  set_counters(after_write(counters(), records_, n));
}

bool Ring::begin_record(int32_t index, double time_ms) const {
  const RecordRef r = record_mut(index);
  return r.valid() && r.set_time(time_ms) && r.set_countdown(std::clamp(used_slots(), 0, slots_));
}

bool Ring::store_entry(int32_t index, int32_t slot, const Entry& e) const {
  const RecordRef r = record_mut(index);
  if (!r.set_entry(slot, e)) return false;
  int32_t c = 0;
  if (r.countdown(&c) && c > 0) r.set_countdown(c - 1);
  return true;
}

std::span<uint8_t> Ring::record_bytes_mut(int32_t index) const {
  if (!record_ok(index)) return {};
  return std::span<uint8_t>(data() + record_offset(index), record_size_);
}

bool Ring::put_text(uint64_t off, std::u16string_view text) const {
  if (text.size() >= kSlotTextUnits) return false;
  return bytes::store_text(image_mut(), off, kSlotTextBytes, text);
}

bool Ring::set_name_slot(int32_t i, std::u16string_view text) const {
  return base_ != nullptr && index_usable(slots_, i) && put_text(name_slot_offset(i), text);
}

bool Ring::set_alias_slot(int32_t i, std::u16string_view text) const {
  return base_ != nullptr && index_usable(slots_, i) && put_text(alias_slot_offset(slots_, i), text);
}

bool Ring::clear_slot(int32_t i) const {
  if (base_ == nullptr || i < 0 || i >= slots_) return false;
  bytes::fill(image_mut(), name_slot_offset(i), kSlotTextBytes);
  if (index_usable(slots_, i)) bytes::fill(image_mut(), alias_slot_offset(slots_, i), kSlotTextBytes);
  return true;
}

void Ring::clear_slot_texts() const {
  if (base_ == nullptr) return;
  bytes::fill(image_mut(), kHeaderSize, size_t(record0_ - kHeaderSize));
}

}  // namespace zq::tbt
