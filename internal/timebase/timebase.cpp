#include "internal/timebase/timebase.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace velmora::timebase {

namespace {

struct Origin {
  int64_t wallNs;
  std::chrono::steady_clock::time_point mono;
};

const Origin& origin() {
  static const Origin o{std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count(),
                        std::chrono::steady_clock::now()};
  return o;
}

// Taken during static initialisation, so that the origin is the process start
// and not the first caller's moment.
[[maybe_unused]] const Origin& gOriginAtStart = origin();

std::chrono::steady_clock::time_point toSteady(int64_t monoNs) {
  const Origin& o = origin();
  return o.mono + std::chrono::nanoseconds(monoNs - o.wallNs);
}

}  // namespace

int64_t MonoNow() {
  const Origin& o = origin();
  return o.wallNs + std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - o.mono)
                        .count();
}

struct RealTime::Entry {
  std::function<void()> fn;
  int64_t deadline = 0;
  bool done = false;  // ran or stopped; guarded by the owner's mu_
};

class RealTime::RealTimer final : public Timer {
 public:
  RealTimer(RealTime* owner, std::shared_ptr<Entry> e) : owner_(owner), e_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard lock(owner_->mu_);
    if (e_->done) return false;
    e_->done = true;
    e_->fn = nullptr;
    // Out of the queue now, not at its deadline: a timer re-armed on every
    // message from outside (a pong) would otherwise leave an entry behind
    // each time, kept for the whole wait.
    auto [first, last] = owner_->queue_.equal_range(e_->deadline);
    for (auto it = first; it != last; ++it) {
      if (it->second == e_) {
        owner_->queue_.erase(it);
        break;
      }
    }
    return true;
  }

 private:
  RealTime* owner_;
  std::shared_ptr<Entry> e_;
};

RealTime::~RealTime() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

bool RealTime::SleepUntil(int64_t deadlineNs, std::stop_token stop) {
  // One waiter per thread, kept: the audio path sleeps before every frame,
  // and each condition_variable_any made afresh allocates its mutex. A
  // thread is in one sleep at a time; only its stop token wakes it early.
  thread_local std::mutex m;
  thread_local std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, toSteady(deadlineNs), [] { return false; });
  return !stop.stop_requested();
}

std::unique_ptr<Timer> RealTime::AfterFunc(int64_t delayNs, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    e->deadline = MonoNow() + delayNs;
    queue_.emplace(e->deadline, e);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  cv_.notify_all();
  return std::make_unique<RealTimer>(this, std::move(e));
}

int RealTime::PendingTimers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

void RealTime::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    auto it = queue_.begin();
    if (const int64_t first = it->first; MonoNow() < first) {
      // Until the earliest deadline, unless an earlier entry arrives: a
      // predicate that is never true would sleep through that entry's
      // notification and fire it only at this deadline.
      cv_.wait_until(lock, stop, toSteady(first),
                     [&] { return queue_.empty() || queue_.begin()->first < first; });
      continue;
    }
    auto e = it->second;
    queue_.erase(it);
    if (e->done) continue;
    e->done = true;
    auto fn = std::move(e->fn);
    lock.unlock();
    fn();
    lock.lock();
  }
}

struct FakeTime::Entry {
  std::function<void()> fn;
  bool done = false;
};

class FakeTime::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeTime* owner, std::shared_ptr<Entry> e) : owner_(owner), e_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard lock(owner_->mu_);
    if (e_->done) return false;
    e_->done = true;
    e_->fn = nullptr;
    for (auto it = owner_->timers_.begin(); it != owner_->timers_.end(); ++it) {
      if (it->second == e_) {
        owner_->timers_.erase(it);
        break;
      }
    }
    return true;
  }

 private:
  FakeTime* owner_;
  std::shared_ptr<Entry> e_;
};

int64_t FakeTime::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeTime::SleepUntil(int64_t deadlineNs, std::stop_token stop) {
  bool stopped = false;
  bool registered = false;
  std::multiset<int64_t>::iterator mine;
  auto unregister = [&] {  // mu_ held
    if (!registered) return;
    registered = false;
    sleepers_--;
    sleeperDeadlines_.erase(mine);
    cv_.notify_all();
  };
  // The callback exists before the sleeper is counted, so that a stop at any
  // moment is seen: once request_stop returns, WaitForIdle no longer counts
  // this thread as idle.
  std::stop_callback onStop(stop, [&] {
    std::lock_guard l(mu_);
    stopped = true;
    unregister();
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (!stopped) {
    sleepers_++;
    mine = sleeperDeadlines_.insert(deadlineNs);
    registered = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadlineNs || stopped; });
    unregister();
  }
  lock.unlock();  // before onStop goes: its callback may be waiting for mu_
  return !stop.stop_requested();
}

std::unique_ptr<Timer> FakeTime::AfterFunc(int64_t delayNs, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  std::lock_guard lock(mu_);
  timers_.emplace(now_ + delayNs, e);
  return std::make_unique<FakeTimer>(this, std::move(e));
}

void FakeTime::Advance(int64_t deltaNs) {
  int64_t target;
  {
    std::lock_guard lock(mu_);
    target = now_ + deltaNs;
  }
  Set(target);
}

void FakeTime::Set(int64_t tNs) {
  std::unique_lock lock(mu_);
  // Step from timer to timer so that each callback sees the clock at its own
  // deadline and timers it schedules are honoured within this call.
  while (!timers_.empty() && timers_.begin()->first <= tNs) {
    auto it = timers_.begin();
    if (it->first > now_) now_ = it->first;
    auto e = it->second;
    timers_.erase(it);
    e->done = true;
    auto fn = std::move(e->fn);
    cv_.notify_all();
    lock.unlock();
    if (fn) fn();
    lock.lock();
  }
  if (tNs > now_) now_ = tNs;
  cv_.notify_all();
}

void FakeTime::WaitForSleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

int FakeTime::idleSleepersLocked() const {
  int n = 0;
  for (int64_t d : sleeperDeadlines_)
    n += d > now_;
  return n;
}

void FakeTime::WaitForIdle(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return idleSleepersLocked() >= n && sleepers_ == idleSleepersLocked(); });
}

int64_t FakeTime::NextDeadline() {
  std::lock_guard lock(mu_);
  int64_t next = INT64_MAX;
  if (!sleeperDeadlines_.empty()) next = *sleeperDeadlines_.begin();
  if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
  return next;
}

int FakeTime::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

int FakeTime::PendingTimers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(timers_.size());
}

Deadline::Deadline(TimeSource& time, int64_t timeoutNs) : at_(time.Now() + timeoutNs) {
  timer_ = time.AfterFunc(timeoutNs, [src = source_] mutable { src.request_stop(); });
}

Deadline::~Deadline() {
  if (timer_) timer_->Stop();
}

}  // namespace velmora::timebase
