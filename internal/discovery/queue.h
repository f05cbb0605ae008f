// A bounded, closable queue: producers never block, consumers wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace velmora::discovery {

// Close wakes every waiter; what was queued before Close is still delivered.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full or closed; the item is not queued.
  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for an item. nullopt once the queue is closed and drained, or when
  // stop is requested.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, stop, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velmora::discovery
