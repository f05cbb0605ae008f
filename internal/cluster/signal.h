// A wake-up signal of capacity one: raising never blocks, and any number of
// raises before the waiter looks collapse into one pending wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velmora::cluster {

class Signal {
 public:
  void Raise() {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      raised_ = true;
    }
    cv_.notify_all();
  }
  // Takes a pending wake-up; false when none is pending.
  bool TryTake() {
    std::lock_guard l(mu_);
    bool r = raised_;
    raised_ = false;
    return r;
  }
  // Waits for a wake-up and takes it; false once the signal is closed (and
  // nothing is pending) or stop is requested.
  bool Wait(std::stop_token stop) {
    std::unique_lock l(mu_);
    cv_.wait(l, stop, [&] { return raised_ || closed_; });
    bool r = raised_;
    raised_ = false;
    return r;
  }
  // Waits at most timeout for a wake-up and takes it.
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return raised_ || closed_; });
    bool r = raised_;
    raised_ = false;
    return r;
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
  bool closed_ = false;
};

}  // namespace velmora::cluster
