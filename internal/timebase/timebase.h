// The program's time base and the injectable time source that every component
// which reads time or waits takes as a dependency.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

namespace velmora::timebase {

inline constexpr int64_t kMicrosecond = 1000;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// MonoNow is the local time of the audio path in nanoseconds: the wall clock
// (Unix epoch) at process start, advanced since then only by the monotonic
// clock, so it never jumps when the wall clock is stepped.
int64_t MonoNow();

// A pending callback of a time source.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the callback; true when it had not run yet and now never will.
  virtual bool Stop() = 0;
};

// Now, sleeping to absolute deadlines and one-shot timers, all on one time
// line (MonoNow for the real source).
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual int64_t Now() = 0;
  // Blocks until Now() >= deadlineNs or stop is requested; false when stop
  // was requested.
  virtual bool SleepUntil(int64_t deadlineNs, std::stop_token stop) = 0;
  // Runs fn once, on the source's own thread, when delayNs has passed. fn
  // must not block for long: it delays the source's other timers.
  virtual std::unique_ptr<Timer> AfterFunc(int64_t delayNs, std::function<void()> fn) = 0;
};

// The real clock: MonoNow, with one timer thread started on first use and
// joined by the destructor.
class RealTime final : public TimeSource {
 public:
  RealTime() = default;
  ~RealTime() override;
  RealTime(const RealTime&) = delete;
  RealTime& operator=(const RealTime&) = delete;

  int64_t Now() override { return MonoNow(); }
  bool SleepUntil(int64_t deadlineNs, std::stop_token stop) override;
  std::unique_ptr<Timer> AfterFunc(int64_t delayNs, std::function<void()> fn) override;
  // Timers armed and neither run nor stopped.
  int PendingTimers();

 private:
  struct Entry;
  class RealTimer;
  void loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<int64_t, std::shared_ptr<Entry>> queue_;  // by deadline
  std::jthread thread_;
};

// A clock that moves only when a test says so. Timers fire, in deadline order,
// on the thread that calls Advance or Set; sleepers wake when their deadline
// is reached.
class FakeTime final : public TimeSource {
 public:
  explicit FakeTime(int64_t startNs = 1'000 * kSecond) : now_(startNs) {}

  int64_t Now() override;
  bool SleepUntil(int64_t deadlineNs, std::stop_token stop) override;
  std::unique_ptr<Timer> AfterFunc(int64_t delayNs, std::function<void()> fn) override;

  void Advance(int64_t deltaNs);
  // Moves the clock to t (never backwards), firing what falls due on the way.
  void Set(int64_t tNs);
  // Blocks until at least n threads are inside SleepUntil: lets a test advance
  // time only once the code under test has started waiting.
  void WaitForSleepers(int n);
  // Blocks until at least n threads sleep with deadlines still ahead (none
  // is due but not yet awake): the state in which a simulation may move the
  // clock to the next event.
  void WaitForIdle(int n);
  int Sleepers();
  int PendingTimers();
  // The earliest deadline of a sleeper or timer, or INT64_MAX when none.
  int64_t NextDeadline();

 private:
  struct Entry;
  class FakeTimer;
  int idleSleepersLocked() const;

  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t now_;
  int sleepers_ = 0;
  std::multiset<int64_t> sleeperDeadlines_;
  std::multimap<int64_t, std::shared_ptr<Entry>> timers_;
};

// A cancellation token that is also cancelled when a deadline passes, such as
// the 5-second budget of a shutdown.
class Deadline {
 public:
  Deadline(TimeSource& time, int64_t timeoutNs);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  int64_t At() const { return at_; }
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  int64_t at_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace velmora::timebase
