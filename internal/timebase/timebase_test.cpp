/*
 * Tests the time base: MonoNow against the wall clock, the ordering of FakeTime's timers and
 * sleepers, Deadline's cancellation, RealTime's timer thread, and the duration parser and
 * formatter. Fake-clock tests move time only from the test thread through Advance or Set, and use
 * WaitForSleepers or WaitForIdle so that time moves only once the other thread is blocked.
 * RealTime tests wake SleepUntil through a stop_source requested from a timer callback, so they
 * end as soon as the timer fires instead of waiting out their far deadlines.
 */
#include "internal/timebase/timebase.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/timebase/duration.h"

namespace velmora::timebase {
namespace {

// The wall clock is read first and MonoNow twice right after it, so the only things checked are a
// non-decreasing order and a base that is close to the wall clock.
TEST(MonoNow, StartsAtWallClockAndNeverGoesBack) {
  int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  int64_t a = MonoNow();
  int64_t b = MonoNow();
  EXPECT_LE(a, b);
  // Same epoch as the wall clock; the bound only guards against a wrong base.
  EXPECT_LT(std::llabs(a - wall), 60 * kSecond);
}

TEST(FakeTime, TimersFireInDeadlineOrderAtTheirOwnTime) {
  // Starting at 0 makes each deadline equal to its delay, so the expected times below can be read
  // straight off the AfterFunc calls.
  FakeTime t(0);
  std::vector<std::pair<int, int64_t>> fired;
  // The timers are armed out of deadline order (30, then 10, then 20), so the firing order shows
  // sorting by deadline, not by arming.
  auto t3 = t.AfterFunc(30, [&] { fired.push_back({3, t.Now()}); });
  auto t1 = t.AfterFunc(10, [&] { fired.push_back({1, t.Now()}); });
  // This callback arms a timer due at 20 + 5 = 25. Dropping its handle with reset() does not
  // cancel it, because the expected list still contains {4, 25}.
  auto t2 = t.AfterFunc(20, [&] {
    fired.push_back({2, t.Now()});
    // Scheduled from a callback and due within the same Advance.
    t.AfterFunc(5, [&] { fired.push_back({4, t.Now()}); }).reset();
  });
  // A stopped timer must never run: the expected list has no entry 9. The second Stop returns
  // false because the timer is already stopped.
  auto stopped = t.AfterFunc(15, [&] { fired.push_back({9, t.Now()}); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());

  t.Advance(30);
  // Advance(30) steps through each deadline: every callback sees Now() equal to its own deadline
  // (10, 20, 25, 30), not the final 30.
  std::vector<std::pair<int, int64_t>> want{{1, 10}, {2, 20}, {4, 25}, {3, 30}};
  EXPECT_EQ(fired, want);
  EXPECT_FALSE(t1->Stop());  // already ran
  EXPECT_EQ(t.Now(), 30);
  EXPECT_EQ(t.PendingTimers(), 0);
}

TEST(FakeTime, SleeperWakesAtDeadlineOrStop) {
  FakeTime t(0);
  std::atomic<int> result{-1};
  // -1 means the sleeper has not returned yet; 1 and 0 are SleepUntil's true and false.
  std::thread th([&] { result = t.SleepUntil(100, {}) ? 1 : 0; });
  // The Advance calls below must meet a thread that is already blocked inside SleepUntil.
  t.WaitForSleepers(1);
  // Advance(99) leaves the clock 1 ns short of the deadline, so the thread keeps sleeping; the
  // next Advance(1) reaches 100 and wakes it with true.
  t.Advance(99);
  EXPECT_EQ(result.load(), -1);
  t.Advance(1);
  th.join();
  EXPECT_EQ(result.load(), 1);

  std::stop_source src;
  // The deadline 1'000'000 is never reached, so only the stop request can wake this thread, and
  // SleepUntil must return false.
  std::jthread th2([&] { result = t.SleepUntil(1'000'000, src.get_token()) ? 1 : 0; });
  t.WaitForSleepers(1);
  src.request_stop();
  th2.join();
  EXPECT_EQ(result.load(), 0);
  // A sleeper woken by a stop request must also leave the sleeper count.
  EXPECT_EQ(t.Sleepers(), 0);
}

TEST(FakeTime, IdleMeansEverySleeperIsWaitingForTheFuture) {
  FakeTime t(0);
  std::atomic<int> wakeups{0};
  // The sleeper wakes at 10, 20, 30 and so on, and leaves the loop only when SleepUntil returns
  // false after a stop request.
  std::jthread th([&](std::stop_token st) {
    int64_t next = 10;
    while (t.SleepUntil(next, st)) {
      wakeups++;
      next += 10;
    }
  });
  // The timer at 25 falls between two sleeper deadlines, so it adds one jump that wakes no
  // sleeper.
  auto timer = t.AfterFunc(25, [] {});
  // A simulation loop: wait for idle, jump to the next event.
  for (int step = 0; step < 5; step++) {
    // WaitForIdle makes sure the sleeper has gone back to sleep on its next deadline. Without it,
    // NextDeadline could still return the deadline that was just reached.
    t.WaitForIdle(1);
    t.Set(t.NextDeadline());
  }
  t.WaitForIdle(1);
  // The five Set calls go to 10, 20, 25, 30 and 40. The sleeper wakes at 10, 20, 30 and 40, so
  // there are 4 wakeups, and after 40 it waits for 50.
  EXPECT_EQ(t.Now(), 40);  // jumps to 10, 20, 25 (the timer), 30, 40
  EXPECT_EQ(wakeups.load(), 4);
  EXPECT_EQ(t.NextDeadline(), 50);
  // The stop makes SleepUntil return false, which ends the sleeper's loop before the jthread joins
  // it.
  th.request_stop();
}

TEST(Deadline, CancelsTokenWhenTimeRunsOut) {
  FakeTime t(0);
  Deadline d(t, 5 * kSecond);
  EXPECT_EQ(d.At(), 5 * kSecond);
  // One nanosecond before the 5 s deadline the token is still live; the Advance(1) that reaches
  // the deadline cancels it.
  t.Advance(5 * kSecond - 1);
  EXPECT_FALSE(d.Token().stop_requested());
  t.Advance(1);
  EXPECT_TRUE(d.Token().stop_requested());
}

TEST(RealTime, TimerAndSleepUseTheMonotonicTimeLine) {
  RealTime t;
  std::atomic<bool> ran{false};
  std::stop_source done;
  // The callback runs on RealTime's timer thread. Its request_stop is what wakes the SleepUntil
  // below.
  auto timer = t.AfterFunc(kMillisecond, [&] {
    ran = true;
    done.request_stop();
  });
  // Wakes through the timer's stop, not through its own far deadline.
  EXPECT_FALSE(t.SleepUntil(t.Now() + 3600 * kSecond, done.get_token()));
  EXPECT_TRUE(ran.load());
  int64_t before = t.Now();
  // A deadline equal to a value already read from Now() is already reached, so SleepUntil returns
  // true.
  EXPECT_TRUE(t.SleepUntil(before, {}));
}

TEST(RealTime, AnEarlierTimerIsNotHeldUpByALaterOne) {
  RealTime t;
  // This timer is an hour away, so after the warm-up the timer thread is left waiting for it.
  auto late = t.AfterFunc(3600 * kSecond, [] {});
  // Let the timer thread go to sleep until the late deadline.
  std::stop_source warm;
  auto first = t.AfterFunc(kMillisecond, [&] { warm.request_stop(); });
  // The warm-up timer firing shows that the timer thread runs, and that the hour-long timer is the
  // only one left queued.
  ASSERT_FALSE(t.SleepUntil(t.Now() + 60 * kSecond, warm.get_token()));
  std::stop_source fired;
  int64_t armed = t.Now();
  auto early = t.AfterFunc(kMillisecond, [&] { fired.request_stop(); });
  // If the new 1 ms timer did not cut short the thread's wait for the hour-long timer, this sleep
  // would run its full 60 s and return true.
  EXPECT_FALSE(t.SleepUntil(armed + 60 * kSecond, fired.get_token()))
      << "the early timer waited for the late one";
  late->Stop();
}

TEST(RealTime, AStoppedTimerLeavesNothingBehind) {
  RealTime t;
  // A read deadline pushed back on every pong from a client: each push stops
  // one timer and arms another.
  std::unique_ptr<Timer> timer;
  // Each loop stops one hour-long timer and arms a new one, 1000 times in all.
  for (int i = 0; i < 1000; i++) {
    if (timer) {
      EXPECT_TRUE(timer->Stop());
    }
    timer = t.AfterFunc(kHour, [] {});
  }
  // Only the last timer is still counted, so each Stop removed its entry at once instead of
  // leaving it queued until its hour-long deadline.
  EXPECT_EQ(t.PendingTimers(), 1);
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  EXPECT_EQ(t.PendingTimers(), 0);
}

TEST(Duration, Parse) {
  // The limit cases follow from INT64_MAX ns = 2562047h47m16.854775807s. The same text with
  // ...808s overflows the positive range and must fail, while its negative form is exactly
  // INT64_MIN.
  struct Case {
    std::string_view in;
    int64_t want;
    std::string_view err;  // empty when it parses
  } cases[] = {
      {"90s", 90 * kSecond, ""},
      {"1h30m", 90 * kMinute, ""},
      {"5m", 5 * kMinute, ""},
      {"-5m", -5 * kMinute, ""},
      {"+1.5s", 1500 * kMillisecond, ""},
      {".5ms", 500 * kMicrosecond, ""},
      {"1.ms", kMillisecond, ""},
      {"3us", 3 * kMicrosecond, ""},
      {"3\xC2\xB5s", 3 * kMicrosecond, ""},
      {"7ns", 7, ""},
      {"0", 0, ""},
      {"0s", 0, ""},
      {"2562047h47m16.854775807s", INT64_MAX, ""},
      {"-2562047h47m16.854775808s", INT64_MIN, ""},
      {"", 0, R"(time: invalid duration "")"},
      {"5", 0, R"(time: missing unit in duration "5")"},
      {"5x", 0, R"(time: unknown unit "x" in duration "5x")"},
      {"s", 0, R"(time: invalid duration "s")"},
      {".s", 0, R"(time: invalid duration ".s")"},
      {" 5s", 0, R"(time: invalid duration " 5s")"},
      {"2562047h47m16.854775808s", 0, R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9999999999999999999h", 0, R"(time: invalid duration "9999999999999999999h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    if (c.err.empty()) {
      // On a failed parse the error text is printed, so the failing input can be seen.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// Each value must format to the exact text and then parse back to the same value. INT64_MIN is
// included because its size is one more than INT64_MAX.
TEST(Duration, FormatRoundTrips) {
  struct Case {
    int64_t in;
    std::string_view want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMillisecond, "1.5s"},
      {5 * kMinute, "5m0s"},
      {-5 * kMinute, "-5m0s"},
      {90 * kMinute + 2 * kSecond, "1h30m2s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace velmora::timebase
