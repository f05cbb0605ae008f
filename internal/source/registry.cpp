/*
 * Implements the subscriber map, the bounded queue that feeds one TCP writer, and the stop helpers
 * for connections and subscribers. The map takes no lock of its own; the server holds its lock
 * around each call to it. The queue has its own mutex and condition variable, so a writer can
 * block in pop while releases push. Stopping a subscriber requests its writer's stop and then
 * shuts its connection down.
 */
#include "internal/source/registry.h"

#include <sys/socket.h>
#include <unistd.h>

namespace velmora::source {

tcpConn::~tcpConn() {
  ::close(fd_);
}

void tcpConn::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

bool frameQueue::tryPush(std::span<const uint8_t> msg) {
  {
    std::lock_guard lock(mu_);
    if (n_ == kCapacity) return false;
    // This is the tail slot, and assign reuses whatever buffer a pop swapped back into it: with
    // head_ 30 and n_ 5 the message goes into slot 3.
    q_[(head_ + n_) % kCapacity].assign(msg.begin(), msg.end());
    n_++;
  }
  // Notified after the lock is released, so the woken writer does not block straight away on mu_.
  cv_.notify_one();
  return true;
}

bool frameQueue::pop(std::vector<uint8_t>& out, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // With a stop token the wait returns the predicate's value, so messages still queued are handed
  // out after a stop; false comes only when stopped with the queue empty.
  if (!cv_.wait(lock, stop, [&] { return n_ > 0; })) return false;
  // The caller's old buffer is left in the slot for a later tryPush to refill.
  out.swap(q_[head_]);
  head_ = (head_ + 1) % kCapacity;
  n_--;
  return true;
}

size_t frameQueue::size() {
  std::lock_guard lock(mu_);
  return n_;
}

void subscriber::stop() {
  std::call_once(stopOnce, [this] { wdone.request_stop(); });
  if (conn) conn->Shutdown();
}

subRef registry::get(stream::Transport tr, const netx::Endpoint& addr) const {
  auto it = subs_.find({tr, addr});
  return it == subs_.end() ? nullptr : it->second;
}

void registry::upsert(subRef s) {
  const subKey key{s->tr, s->addr};
  subs_[key] = std::move(s);
}

subRef registry::remove(stream::Transport tr, const netx::Endpoint& addr) {
  auto it = subs_.find({tr, addr});
  if (it == subs_.end()) return nullptr;
  subRef s = std::move(it->second);
  subs_.erase(it);
  return s;
}

void registry::live(std::vector<subscriber*>& out) const {
  out.clear();
  for (const auto& [_, s] : subs_)
    if (!s->priming) out.push_back(s.get());
}

std::vector<subRef> registry::expire(int64_t now, int64_t ttl) {
  std::vector<subRef> gone;
  for (auto it = subs_.begin(); it != subs_.end();) {
    // Strictly longer than ttl: a subscriber seen exactly ttl ago stays.
    if (now - it->second->lastSeen > ttl) {
      gone.push_back(std::move(it->second));
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::vector<subRef> registry::all() const {
  std::vector<subRef> out;
  out.reserve(subs_.size());
  for (const auto& [_, s] : subs_)
    out.push_back(s);
  return out;
}

}  // namespace velmora::source
