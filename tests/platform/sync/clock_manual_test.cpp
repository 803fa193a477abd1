// The replaceable clock: timed waits and sleeps follow it; time calls read it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"

namespace {

// Waits of the system's own size; they run at once on the replaced clock.
constexpr DWORD kOneSecondMs = 1000;
constexpr DWORD kOneMinuteMs = 60 * kOneSecondMs;

using Clock = std::chrono::steady_clock;

// The time zone of the process for one test, the one before it put back
// after (the tests after it in the process read local time).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* before = std::getenv("TZ")) before_ = before;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", before_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

// Kinds of object a timed wait can block on, none of which will be signalled.
struct Blocker {
  const char* name;
  std::function<HANDLE()> make;
};

HANDLE owned_mutex() {
  HANDLE m = nullptr;
  std::thread([&] { m = CreateMutexA(nullptr, TRUE, nullptr); }).join();  // abandoned, but owned...
  WaitForSingleObject(m, 0);  // ...now by us: make another thread's wait block
  return m;
}

const Blocker kBlockers[] = {
    {"auto event", [] { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }},
    {"manual event", [] { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }},
    {"semaphore", [] { return CreateSemaphoreA(nullptr, 0, 1, nullptr); }},
    {"mutex", owned_mutex},
    {"thread",
     [] {
       return CreateThread(
           nullptr, 0,
           [](void*) -> DWORD {
             Sleep(INFINITE);
             return 0;
           },
           nullptr, CREATE_SUSPENDED, nullptr);
     }},
    {"named event", [] { return CreateEventA(nullptr, FALSE, FALSE, "zq-clock-test"); }},
};

TEST(ManualClock, SixtySecondWaitsEndWhenTheTestAdvancesTheClock) {
  zq::clock_set_manual();
  const auto real_start = Clock::now();
  for (const auto& b : kBlockers) {
    HANDLE h = b.make();
    ASSERT_NE(h, nullptr) << b.name;
    std::atomic<DWORD> result{0xDEAD};
    std::thread t([&] { result = WaitForSingleObject(h, 60000); });
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1)) << b.name;
    zq::clock_advance(59999);
    EXPECT_EQ(result.load(), 0xDEADu) << b.name;  // not yet
    zq::clock_advance(1);
    t.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT)) << b.name;
    if (std::string(b.name) == "mutex") ReleaseMutex(h);
    CloseHandle(h);
  }
  // Sleep follows it too.
  std::atomic<bool> slept{false};
  std::thread s([&] {
    Sleep(kOneMinuteMs);  // on the manual clock
    slept = true;
  });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  zq::clock_advance(30000);
  EXPECT_FALSE(slept);
  zq::clock_advance(30000);
  s.join();
  EXPECT_TRUE(slept);
  EXPECT_LT(Clock::now() - real_start, std::chrono::seconds(20));
}

TEST(ManualClock, AutoAdvanceMovesTimeForSleepsAndUnsatisfiedWaits) {
  zq::clock_set_auto_advance();
  zq::clock_set_auto_grace_ms(5);
  const auto real_start = Clock::now();
  const uint64_t t0 = GetTickCount64();
  for (int i = 0; i < 180; ++i) Sleep(kOneSecondMs);  // a 3-minute power-up loop on the test clock
  EXPECT_EQ(GetTickCount64() - t0, 180000u);
  for (const auto& b : kBlockers) {
    HANDLE h = b.make();
    const uint64_t before = GetTickCount64();
    DWORD r = 0xDEAD;
    std::thread([&] { r = WaitForSingleObject(h, 96000); }).join();
    EXPECT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT)) << b.name;
    EXPECT_GE(GetTickCount64() - before, 96000u) << b.name;
    if (std::string(b.name) == "mutex") ReleaseMutex(h);
    CloseHandle(h);
  }
  // A wait that is signalled within the grace period does not move time.
  zq::clock_set_auto_grace_ms(10000);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const uint64_t before = GetTickCount64();
  std::thread setter([&] {
    zq::clock_wait_for_timed_waiters(1);
    SetEvent(ev);
  });
  EXPECT_EQ(WaitForSingleObject(ev, 30000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(GetTickCount64(), before);
  CloseHandle(ev);
  EXPECT_LT(Clock::now() - real_start, std::chrono::seconds(20));
}

// A tick recorded before or during a replaced clock stays in the past and
// near: the replaced clock starts where the active one stands (whatever the
// machine's uptime), and the real clock takes over from where it left off.
TEST(ManualClock, SwitchesNeverMoveTheTickBackOrFarAhead) {
  LARGE_INTEGER q0{}, q1{};
  const uint64_t real_before = GetTickCount64();
  QueryPerformanceCounter(&q0);
  zq::clock_set_manual();
  QueryPerformanceCounter(&q1);
  EXPECT_GE(q1.QuadPart, q0.QuadPart);
  EXPECT_GE(GetTickCount64(), real_before);
  EXPECT_LT(GetTickCount64(), real_before + kOneMinuteMs);

  zq::clock_advance(10 * kOneMinuteMs);
  const uint64_t ahead = GetTickCount64();
  zq::clock_set_auto_advance();  // from the manual tick, not from the real one
  EXPECT_GE(GetTickCount64(), ahead);
  Sleep(kOneMinuteMs);
  const uint64_t left = GetTickCount64();
  EXPECT_GE(left, ahead + kOneMinuteMs);

  zq::clock_use_real();
  const uint64_t back = GetTickCount64();
  EXPECT_GE(back, left);
  EXPECT_LT(back, left + kOneMinuteMs);
  zq::clock_set_manual();  // and again from there
  EXPECT_GE(GetTickCount64(), back);
  zq::clock_use_real();

  // A fixed start is still there for tests that ask for one.
  zq::clock_set_manual(zq::kManualClockStartUnixMs, 42);
  EXPECT_EQ(GetTickCount64(), 42u);
  zq::clock_use_real();
}

TEST(ManualClock, TimeCallsReadTheReplacedClock) {
  // 2024-07-01 12:34:56.789 UTC, a Monday.
  const int64_t start = 1719837296789;
  ScopedTz utc("UTC0");
  zq::clock_set_manual(start, 0xFFFFFFFFu - 5);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 7);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wDayOfWeek, 1);
  EXPECT_EQ(st.wHour, 12);
  EXPECT_EQ(st.wMinute, 34);
  EXPECT_EQ(st.wSecond, 56);
  EXPECT_EQ(st.wMilliseconds, 789);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu - 5);
  LARGE_INTEGER q0, q1, f;
  QueryPerformanceCounter(&q0);
  zq::clock_advance(10);
  QueryPerformanceCounter(&q1);
  QueryPerformanceFrequency(&f);
  EXPECT_EQ(GetTickCount(), 4u);  // wrapped, as after 49.7 days
  EXPECT_EQ(GetTickCount64(), 0x100000004ull);
  EXPECT_EQ((q1.QuadPart - q0.QuadPart) * 1000 / f.QuadPart, 10);

  __timeb64 tb{};
  _ftime64(&tb);
  EXPECT_EQ(tb.time, (start + 10) / 1000);
  EXPECT_EQ(tb.millitm, 799);
  EXPECT_EQ(tb.timezone, 0);
  EXPECT_EQ(tb.dstflag, 0);
  int64_t t = 0;
  EXPECT_EQ(zq_time64(&t), (start + 10) / 1000);
  EXPECT_EQ(t, (start + 10) / 1000);

  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(zq::filetime_to_u64(ft), static_cast<uint64_t>((start + 10) * 10000 + zq::kFileTimeUnixEpoch));
  zq::clock_use_real();
  EXPECT_NEAR(static_cast<double>(zq_time64(nullptr)), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(TimeCalls, ConversionsAndLocalTimeFollowTz) {
  struct Case {
    SYSTEMTIME st;
    bool valid;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, true},     {{2024, 2, 0, 29, 23, 59, 59, 999}, true},
      {{2023, 2, 0, 29, 0, 0, 0, 0}, false},  // not a leap year
      {{2024, 13, 0, 1, 0, 0, 0, 0}, false},   {{2024, 1, 0, 1, 24, 0, 0, 0}, false},
      {{2024, 1, 0, 1, 0, 0, 0, 1000}, false}, {{1600, 12, 0, 31, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    FILETIME ft{};
    EXPECT_EQ(SystemTimeToFileTime(&c.st, &ft) != FALSE, c.valid) << c.st.wYear << "-" << c.st.wMonth;
    if (!c.valid) continue;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
  FILETIME zero{0, 0};
  SYSTEMTIME epoch{};
  ASSERT_TRUE(FileTimeToSystemTime(&zero, &epoch));
  EXPECT_EQ(epoch.wYear, 1601);
  EXPECT_EQ(epoch.wDayOfWeek, 1);  // 1601-01-01 was a Monday

  // Central European time: +1 in winter, +2 in summer, by the date converted.
  ScopedTz cet("CET-1CEST,M3.5.0,M10.5.0/3");
  for (auto [month, hours] : {std::pair{1, 1}, std::pair{7, 2}}) {
    SYSTEMTIME utc{2024, static_cast<WORD>(month), 0, 15, 12, 0, 0, 0}, local{};
    FILETIME fu{}, fl{}, back{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &fu));
    ASSERT_TRUE(FileTimeToLocalFileTime(&fu, &fl));
    ASSERT_TRUE(FileTimeToSystemTime(&fl, &local));
    EXPECT_EQ(local.wHour, 12 + hours);
    ASSERT_TRUE(LocalFileTimeToFileTime(&fl, &back));
    EXPECT_EQ(zq::filetime_to_u64(back), zq::filetime_to_u64(fu));
    SYSTEMTIME tz{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &tz));
    EXPECT_EQ(tz.wHour, 12 + hours);
  }
  zq::clock_set_manual(1719837296789);  // July
  __timeb64 tb{};
  _ftime64(&tb);
  EXPECT_EQ(tb.timezone, -60);
  EXPECT_EQ(tb.dstflag, 1);
  SYSTEMTIME lt{};
  GetLocalTime(&lt);
  EXPECT_EQ(lt.wHour, 14);

  TIME_ZONE_INFORMATION fixed{};
  fixed.Bias = 300;  // UTC-5, no daylight rules
  SYSTEMTIME utc{2024, 1, 0, 1, 3, 0, 0, 0}, out{};
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&fixed, &utc, &out));
  EXPECT_EQ(out.wYear, 2023);
  EXPECT_EQ(out.wHour, 22);
}

}  // namespace
