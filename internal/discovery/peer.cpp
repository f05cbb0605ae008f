/*
 * Hands Peer values from producers to one waiting consumer through a bounded, closable queue
 * guarded by mu_. TryPush never blocks: it refuses when the queue is full or closed. Pop sleeps on
 * cv_ until an item arrives, the queue closes or stop is requested. Close lets queued items still
 * drain.
 */
#include "internal/discovery/peer.h"

#include <utility>

namespace velmora::discovery {

bool PeerQueue::TryPush(Peer p) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(p));
  }
  // Notifying after the lock is released means the woken consumer does not at once block on mu_.
  cv_.notify_one();
  return true;
}

std::optional<Peer> PeerQueue::Pop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The wait also returns on a stop request. If items remain at that point, one is still handed
  // out; only an empty queue gives nullopt.
  cv_.wait(lk, stop, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Peer p = std::move(items_.front());
  items_.pop_front();
  return p;
}

std::optional<Peer> PeerQueue::TryPop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  Peer p = std::move(items_.front());
  items_.pop_front();
  return p;
}

void PeerQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // notify_all, because every waiting Pop must wake and see closed_.
  cv_.notify_all();
}

bool PeerQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t PeerQueue::Size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace velmora::discovery
