// CZoltraBaseGroup's sample ring and the consumer thread that stores its samples.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <type_traits>

#include "acquisition/base/basegroup.h"
#include "formats/item_types.h"
#include "platform/sync/spin.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "support/errinfo.h"
#include "support/functions.h"

namespace tbt = zq::tbt;

// ---------------------------------------------------------------------------
// Sample ring.

namespace {

// The wake-up handshake between a producer (stores the write index, then
// reads the wait flag) and a consumer about to block (stores the wait flag,
// then reads the write index): each side's store must be ordered before its
// load, or both could miss the other. The consumer blocks once per burst and
// the producer pushes every sample, so the consumer pays for both:
// membarrier makes every running thread of the process pass a full barrier,
// and the producer then only keeps the compiler from reordering. Where
// membarrier is not there, both sides use sequentially consistent accesses.
class Handshake {
 public:
  static const Handshake& get() {
    static const Handshake handshake;
    return handshake;
  }
  // Producer: publishes index `w`; true when the wait flag was set.
  // `fenced`: both sides use sequentially consistent accesses.
  bool publish(std::atomic<uint64_t>& index, uint64_t w, const std::atomic<bool>& waiting, bool fenced) const {
    if (expedited_ && !fenced) {
      index.store(w, std::memory_order_release);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      return waiting.load(std::memory_order_relaxed);
    }
    index.store(w, std::memory_order_seq_cst);
    return waiting.load(std::memory_order_seq_cst);
  }
  // Consumer: sets the wait flag; returns the write index seen after it.
  uint64_t announce(std::atomic<bool>& waiting, const std::atomic<uint64_t>& index, bool fenced) const {
    if (expedited_ && !fenced) {
      waiting.store(true, std::memory_order_relaxed);
      if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0)
        return index.load(std::memory_order_acquire);
    }
    waiting.store(true, std::memory_order_seq_cst);
    return index.load(std::memory_order_seq_cst);
  }

 private:
  Handshake() : expedited_(syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0) {}
  bool expedited_;
};

}  // namespace

namespace {

constexpr size_t kCacheLine = 64;
constexpr size_t whole_lines(size_t bytes) { return (bytes + kCacheLine - 1) / kCacheLine * kCacheLine; }

AlignedBytes allocate_lines(size_t bytes) {
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kCacheLine, whole_lines(bytes)));
  if (!p) throw std::bad_alloc();
  return AlignedBytes(p);
}

}  // namespace

void AlignedFree::operator()(uint8_t* p) const { std::free(p); }

// A slot's head is a plain record at the start of its part, ahead of a
// small sample's bytes.
static_assert(sizeof(TrendSample) == 24 && std::is_trivially_destructible_v<TrendSample>);

SampleRing::SampleRing() {
  Handshake::get();
  Reserve(0, 0);
}

uint8_t* SampleRing::OwnRoom(size_t k, size_t bytes) {
  if (!own_) own_ = std::make_unique<OwnBuffer[]>(kCapacity);
  OwnBuffer& own = own_[k];
  if (!own.bytes || bytes > own.capacity) {
    own.bytes = allocate_lines(bytes);
    own.capacity = whole_lines(bytes);
  }
  return own.bytes.get();
}

// A prefetch for writing takes the line's ownership ahead of the stores
// (PREFETCHW; where a processor does not have it, the instruction is a
// no-op, and without the target a write prefetch is only a read prefetch).
// The address is the ring's own: nothing of the slot is read for it.
#if defined(__x86_64__)
__attribute__((target("prfchw")))
#endif
void SampleRing::PrefetchForWrite(size_t k) const {
  __builtin_prefetch(part(k), 1);
}

bool SampleRing::TryPush(structTrendDriver* driver, double time_ms, std::span<const uint8_t> data,
                         std::span<const uint8_t> missing, bool* wake) {
  uint8_t* room = Claim(data.size() + missing.size());
  if (!room) return false;
  if (!data.empty()) std::memcpy(room, data.data(), data.size());
  if (!missing.empty()) std::memcpy(room + data.size(), missing.data(), missing.size());
  const bool waiting = Publish(driver, time_ms, data.size(), missing.size());
  if (wake) *wake = waiting;
  return true;
}

uint8_t* SampleRing::Claim(size_t bytes) {
  const uint64_t w = write_own_;
  if (w - read_seen_ >= uint64_t{kCapacity}) {
    read_seen_ = read_.load(std::memory_order_acquire);
    if (w - read_seen_ >= uint64_t{kCapacity}) return nullptr;
  }
  // The slot's head keeps the sizes in 31 bits.
  if (bytes > size_t{INT32_MAX}) throw std::bad_alloc();
  // A sample that fits the slot's part goes there after its head; a larger
  // one into the slot's own buffer.
  const size_t k = size_t(w % kCapacity);
  claimed_outside_ = bytes > stride_ - sizeof(TrendSample);
  claimed_ = claimed_outside_ ? OwnRoom(k, bytes) : part(k) + sizeof(TrendSample);
  return claimed_;
}

bool SampleRing::Publish(structTrendDriver* driver, double time_ms, size_t data_bytes, size_t missing_bytes) {
  const uint64_t w = write_own_;
  const size_t k = size_t(w % kCapacity);
  TrendSample* s = slot(k);
  s->driver = driver;
  s->time_ms = time_ms;
  s->data_size_ = uint32_t(data_bytes);
  s->missing_word_ = uint32_t(missing_bytes) | (claimed_outside_ ? TrendSample::kOutside : 0);
  if (claimed_outside_) std::memcpy(part(k) + sizeof(TrendSample), &claimed_, sizeof claimed_);
  PrefetchForWrite(size_t((w + kPrefetchAhead) % kCapacity));
  write_own_ = w + 1;
  return Handshake::get().publish(write_, w + 1, waiting_, whole_bursts_) &&
         waiting_.exchange(false, std::memory_order_acq_rel);
}

void SampleRing::PrefetchQueued(int ahead) const {
  const uint64_t r = read_own_ + uint64_t(ahead);
  if (r >= write_seen_) return;
  const size_t k = size_t(r % kCapacity);
  for (size_t off = 0; off < stride_ && off < 2 * kCacheLine; off += kCacheLine) __builtin_prefetch(part(k) + off);
}

int SampleRing::Available() {
  write_seen_ = write_.load(std::memory_order_acquire);
  return int(write_seen_ - read_own_);
}

const TrendSample* SampleRing::Front() {
  const uint64_t r = read_own_;
  if (r == write_seen_) {
    write_seen_ = write_.load(std::memory_order_acquire);
    if (r == write_seen_) return nullptr;
  }
  return slot(size_t(r % kCapacity));
}

void SampleRing::Pop() {
  const uint64_t r = read_own_;
  if (r == write_seen_) return;
  read_own_ = r + 1;
  read_.store(r + 1, std::memory_order_release);
}

void SampleRing::Clear() {
  write_seen_ = write_.load(std::memory_order_acquire);
  read_own_ = write_seen_;
  read_.store(write_seen_, std::memory_order_release);
}

int SampleRing::Count() const {
  const uint64_t r = read_.load(std::memory_order_acquire);
  const uint64_t w = write_.load(std::memory_order_acquire);
  return w > r ? int(w - r) : 0;
}

bool SampleRing::PrepareWait(uint64_t seen) {
  return Handshake::get().announce(waiting_, write_, whole_bursts_) == seen;
}

bool SampleRing::AwaitPush(uint64_t seen) const {
  // A sample already there is taken at once: a consumer that falls behind
  // a fast producer finds one after every round and never pauses.
  if (write_.load(std::memory_order_acquire) != seen) return true;
  // A consumer woken once per whole burst finds the next one only after a
  // pause: it blocks at once.
  if (whole_bursts_) return false;
  // Otherwise it polls on the real clock for a few microseconds: samples
  // that come in a burst find the consumer awake, and only one that comes
  // after a pause costs a wake-up. Between looks it pauses about a
  // microsecond (each look takes the write index's cache line from the
  // producer, who writes it with every sample), so a fast producer publishes
  // several samples per look. The poll is bounded: then the consumer blocks.
  constexpr auto kSpin = std::chrono::microseconds(20);
  constexpr int kPausesPerLook = 32;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < kPausesPerLook; ++i) zq::cpu_pause();
    if (write_.load(std::memory_order_acquire) != seen) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

void SampleRing::Reserve(size_t data_bytes, size_t missing_bytes) {
  // One arena for every slot: both threads walk it front to back. A part
  // holds its head and the bytes, or where they are.
  const size_t stride = whole_lines(sizeof(TrendSample) + std::max(sizeof(uint8_t*), data_bytes + missing_bytes));
  if (stride <= stride_) return;
  arena_ = allocate_lines(stride * kCapacity);
  // Its pages are touched now, not by the samples of the first lap.
  std::memset(arena_.get(), 0, stride * kCapacity);
  stride_ = stride;
  for (size_t k = 0; k < kCapacity; ++k) new (part(k)) TrendSample();
}

// ---------------------------------------------------------------------------
// Consumer thread.
bool CZoltraBaseGroup::PushSample(structTrendDriver* driver, double time_ms, std::span<const uint8_t> data,
                                  std::span<const uint8_t> missing) {
  uint8_t* room = BeginSample(data.size() + missing.size());
  if (!room) return false;
  if (!data.empty()) std::memcpy(room, data.data(), data.size());
  if (!missing.empty()) std::memcpy(room + data.size(), missing.data(), missing.size());
  CommitSample(driver, time_ms, data.size(), missing.size());
  return true;
}

uint8_t* CZoltraBaseGroup::BeginSample(size_t bytes) {
  for (;;) {
    if (!m_consumer_accepts.load(std::memory_order_acquire) || m_consumer_stop.load()) return nullptr;
    if (uint8_t* room = m_samples.Claim(bytes)) return room;
    // A full ring waits for the consumer: a wake-up held for the end of a
    // batch is given now.
    if (m_wake_owed) {
      m_wake_owed = false;
      WakeConsumer();
    }
    // A back-off until the consumer makes room: real time whatever the
    // platform clock (a manual clock that stands still until this thread
    // waits for its next cycle would keep it here for ever).
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void CZoltraBaseGroup::CommitSample(structTrendDriver* driver, double time_ms, size_t data_bytes,
                                    size_t missing_bytes) {
  if (!m_samples.Publish(driver, time_ms, data_bytes, missing_bytes)) return;
  if (m_wakes_held)
    m_wake_owed = true;
  else
    WakeConsumer();
}

void CZoltraBaseGroup::ReleaseWakes() {
  m_wakes_held = false;
  if (!m_wake_owed) return;
  m_wake_owed = false;
  WakeConsumer();
}

void CZoltraBaseGroup::WakeConsumer() {
  std::lock_guard<std::mutex> lock(m_push_mutex);
  if (m_consumer_event) SetEvent(m_consumer_event);
}

namespace {

// The ring's lock for a run of samples. A reader holds it for a short copy:
// it is tried a few times, yielding between tries, before the lock's own
// wait (which sleeps a millisecond on the platform clock).
class RunLock {
 public:
  explicit RunLock(const tbt::Ring& ring) : ring_(ring) {
    constexpr int kTries = 64;
    for (int i = 0; i < kTries; ++i) {
      if ((held_ = ring_.try_lock())) return;
      std::this_thread::yield();
    }
    held_ = ring_.lock();
  }
  ~RunLock() {
    if (held_) ring_.unlock();
  }
  // False when the word stayed held past the lock's wait.
  bool held() const { return held_; }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  const tbt::Ring& ring_;
  bool held_ = false;
};

}  // namespace

int CZoltraBaseGroup::DrainSamples() {
  // The ring's lock is taken once for a run of samples (a bounded one, so
  // that readers and the other groups of the rate wait no longer than a few
  // records take).
  constexpr int kSamplesPerLock = 16;
  constexpr int kPrefetchQueued = 8;
  // The samples there now; later ones are the next round's (the write index
  // is read once per round, not once per sample).
  const int queued = m_samples.Available();
  int n = 0;
  const TrendSample* s = nullptr;
  while (n < queued && !m_consumer_stop.load() && (s = m_samples.Front()) != nullptr) {
    if (!m_ring.attached()) {  // SaveReceivedTags refuses the sample
      m_samples.Pop();
      ++n;
      continue;
    }
    RunLock lock(m_ring);
    // A word held past the wait (a reader stopped inside it): the samples
    // stay queued and the next round tries again.
    if (!lock.held()) break;
    for (int run = 0; s && run < kSamplesPerLock; ++run) {
      // The samples after this one come from the producer's cache: asked
      // for now, they are on their way while this one is stored.
      m_samples.PrefetchQueued(kPrefetchQueued);
      const std::span<const uint8_t> data = s->data();
      int pos = 0;
      if (s->driver)
        StoreSample(s->driver, s->time_ms, data.empty() ? nullptr : data.data(), pos, data.size(), s->missing());
      m_samples.Pop();
      ++n;
      if (n >= queued || m_consumer_stop.load()) break;
      s = m_samples.Front();
    }
  }
  return n;
}

void CZoltraBaseGroup::ConsumerRound(bool) { DrainSamples(); }

void CZoltraBaseGroup::ConsumerMain(uint64_t seen) {
  while (!m_consumer_stop.load()) {
    bool timed_out = false;
    if (!m_samples.AwaitPush(seen)) {
      if (m_samples.PrepareWait(seen))
        timed_out = WaitForSingleObject(m_consumer_event, m_consumer_wait_ms) != WAIT_OBJECT_0;
      m_samples.EndWait();
      if (m_consumer_stop.load()) break;
    }
    const uint64_t pushed = m_samples.Pushed();
    // A wake-up for a sample that an earlier round already took: wait again.
    if (pushed == seen && !timed_out) continue;
    const bool signalled = pushed != seen;
    seen = pushed;
    m_consumer_busy = true;
    ConsumerRound(signalled);
    m_consumer_busy = false;
  }
}

HRESULT CZoltraBaseGroup::StartConsumerThread() {
  if (m_consumer_thread.joinable()) return S_OK;
  m_record_size = m_ring.attached() ? int(m_ring.record_size()) : 0;
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!ev) return HRESULT_FROM_WIN32(GetLastError());
  // Slots sized for a sample of the largest driver (and at least the
  // family's m_sample_room), so that pushing one allocates nothing; samples
  // left from before a stop are dropped.
  size_t data_bytes = m_sample_room, missing_bytes = 0;
  for (const auto& d : m_drivers) {
    size_t bytes = 0;
    for (const auto& it : d->items) bytes += size_t(std::max(0, ItemValueWidth(*it)));
    data_bytes = std::max(data_bytes, bytes);
    missing_bytes = std::max(missing_bytes, d->items.size());
  }
  m_samples.Reserve(data_bytes, missing_bytes);
  m_samples.Clear();
  const uint64_t seen = m_samples.Pushed();
  {
    std::lock_guard<std::mutex> lock(m_push_mutex);
    m_consumer_event = ev;
    m_consumer_stop = false;
  }
  try {
    m_consumer_thread = std::thread([this, seen] { ConsumerMain(seen); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_push_mutex);
    CloseHandle(ev);
    m_consumer_event = nullptr;
    return E_OUTOFMEMORY;
  }
  m_consumer_accepts.store(true, std::memory_order_release);
  return S_OK;
}

void CZoltraBaseGroup::StopConsumerThread() {
  if (!m_consumer_thread.joinable()) return;
  m_consumer_accepts.store(false, std::memory_order_release);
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
  // The consumer is gone: this thread drops what it left queued.
  m_samples.Clear();
}

int CZoltraBaseGroup::ItemValueWidth(const structTrendItem& item) const { return item.size; }
