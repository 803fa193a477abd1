// The spin word of ring and stream files: every wait for it is bounded on
// the platform clock, a word left set by a killed process is never taken
// nor freed by a waiter that gave up, and parties of the older protocol
// (the support library's SpinLockAcquire/SpinLockRelease) still exclude.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "formats/tbt_format.h"
#include "platform/sync/clock.h"
#include "support/functions.h"
#include "tests/testlib/zqtest.h"

namespace tbt = zq::tbt;

namespace {

// A ring image whose header word lies misaligned, as in a mapped file.
struct Image {
  std::vector<uint8_t> bytes;
  tbt::Ring ring;
  Image() : bytes(tbt::file_size(12, 100)) {
    EXPECT_EQ(
        tbt::Ring::initialize(bytes.data(), bytes.size(), tbt::InitParams{u"Line1", 30, 0.5f, 100, 12, 3, 1000}, &ring),
        tbt::Fault::none);
  }
  void* word() { return bytes.data() + tbt::hdr::kSpinLock; }
  uint32_t value() const {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + tbt::hdr::kSpinLock, sizeof v);
    return v;
  }
  // The word as another thread sees it while waiters mark it.
  __attribute__((no_sanitize("alignment"))) uint32_t peek() {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(word()), __ATOMIC_RELAXED);
  }
  __attribute__((no_sanitize("alignment"))) void poke(uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(word()), v, __ATOMIC_RELAXED);
  }
  void set(uint32_t v) { std::memcpy(bytes.data() + tbt::hdr::kSpinLock, &v, sizeof v); }
};

}  // namespace

// A killed writer leaves the word set with whatever nonzero value it held it
// by. Every way of taking the word gives up after exactly its wait on the
// platform clock, and leaves the word set: a waiter that gave up never frees
// a word it does not hold.
TEST(SpinWord, AWordLeftSetMakesEveryTakeFailAfterItsWait) {
  zq::clock_set_auto_advance();  // each 1 ms sleep of a wait passes at once
  constexpr uint32_t kWait = 120;
  const struct {
    const char* what;
    std::function<bool(Image&)> take;
  } takes[] = {
      {"spin_acquire", [](Image& im) { return tbt::spin_acquire(im.word(), kWait); }},
      {"Ring::lock", [](Image& im) { return im.ring.lock(kWait); }},
      {"SpinGuard on the ring",
       [](Image& im) {
         tbt::SpinGuard g(im.ring, kWait);
         return g.held();
       }},
      {"SpinGuard on a word",
       [](Image& im) {
         tbt::SpinGuard g(im.word(), kWait);
         return g.held();
       }},
  };
  ASSERT_NE(reinterpret_cast<uintptr_t>(Image().word()) % 4, 0u);
  for (const auto& t : takes) {
    for (uint32_t left : {1u, 2u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::string(t.what) + ", word left at " + std::to_string(left));
      Image im;
      im.set(left);
      const uint64_t t0 = zq::clock_tick_ms();
      EXPECT_FALSE(t.take(im));
      const uint64_t took = zq::clock_tick_ms() - t0;
      EXPECT_GE(took, kWait);
      EXPECT_LE(took, kWait + 1);
      EXPECT_NE(im.value(), 0u);
      EXPECT_FALSE(im.ring.try_lock());
      EXPECT_NE(im.value(), 0u);
    }
  }
}

// On a manual clock that stands still a waiter goes on trying (it marks the
// word at every try) and takes the word once its holder frees it, with no
// help from the clock; a clock moved short of its wait does not make it give
// up. The holder clears the mark and waits for the next one, try after try,
// well past the waiter's first real-time phase (its pauses, yields and short
// naps take a few hundred tries); a waiter that slept on the still clock
// would stop marking.
TEST(SpinWord, AWaiterOnAStillManualClockKeepsTryingAndTakesTheFreedWord) {
  zq::clock_set_manual();
  Image im;
  ASSERT_TRUE(im.ring.try_lock());
  std::atomic<int> got{-1};
  std::thread waiter([&] { got = tbt::spin_acquire(im.word(), 60000) ? 1 : 0; });
  constexpr int kTries = 1000;
  int seen = 0;
  for (; seen < kTries; ++seen) {
    im.poke(1);  // held, mark cleared
    if (!zqtest::eventually([&] { return im.peek() == 2; })) break;
  }
  EXPECT_EQ(seen, kTries) << "the waiter stopped trying while the clock stood still";
  zq::clock_advance(30000);
  im.ring.unlock();
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_NE(im.value(), 0u);
  tbt::spin_release(im.word());
  EXPECT_EQ(im.value(), 0u);
}

// The guard, the ring's lock and a party of the older protocol on one word:
// the marks a waiter leaves in the word never let two parties in at once, and
// the word ends free. (The waits here are long enough never to run out.)
TEST(SpinWord, GuardsAndTheOlderProtocolExcludeOneAnother) {
  zq::clock_set_auto_advance();
  constexpr uint32_t kWait = UINT32_MAX;
  Image im;
  int64_t counter = 0;
  auto bump = [&counter](int i) {
    const int64_t v = counter;
    if (i % 64 == 0) std::this_thread::yield();
    counter = v + 1;
  };
  constexpr int kRounds = 3000;
  std::thread guard([&] {
    for (int i = 0; i < kRounds; ++i) {
      tbt::SpinGuard g(im.ring, kWait);
      ASSERT_TRUE(g.held());
      bump(i);
    }
  });
  std::thread ring_lock([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(im.ring.lock(kWait));
      bump(i);
      im.ring.unlock();
    }
  });
  std::thread older([&] {
    for (int i = 0; i < kRounds; ++i) {
      SpinLockAcquire(im.word());
      bump(i);
      SpinLockRelease(im.word());
    }
  });
  guard.join();
  ring_lock.join();
  older.join();
  EXPECT_EQ(counter, 3 * kRounds);
  EXPECT_EQ(im.value(), 0u);
}
