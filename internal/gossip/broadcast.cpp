/*
 * Keeps broadcasts in a mutex-guarded vector in arrival order and hands them out in batches that
 * fit a byte limit, counting each item's transmissions. An item leaves the queue when it reaches
 * RetransmitLimit sends, when a newer message invalidates it, when the bound drops it as the
 * oldest, or on Reset. Each of these ends in one Finished call, made after the lock is released.
 */
#include "internal/gossip/broadcast.h"

#include <algorithm>

namespace velmora::gossip {

int RetransmitLimit(int retransmitMult, int numNodes) {
  int digits = 1;  // ceil(log10(n + 1)) without floating-point edge cases
  // Counts decimal digits with integer powers of ten: n = 9 stops at p = 10 with 1 digit, and n =
  // 10 reaches p = 100 with 2. The long long keeps p from overflowing near INT_MAX, and negative
  // counts act as 0.
  for (long long p = 10; p < static_cast<long long>(std::max(numNodes, 0)) + 1; p *= 10)
    digits++;
  return retransmitMult * digits;
}

BroadcastQueue::BroadcastQueue(std::function<int()> numNodes, int retransmitMult, size_t maxQueued)
    : numNodes_(std::move(numNodes)), mult_(retransmitMult), maxQueued_(maxQueued) {}

void BroadcastQueue::SetNumNodes(std::function<int()> numNodes) {
  std::lock_guard lock(mu_);
  numNodes_ = std::move(numNodes);
}

void BroadcastQueue::QueueBroadcast(std::shared_ptr<Broadcast> b) {
  std::vector<std::shared_ptr<Broadcast>> finished;
  {
    std::lock_guard lock(mu_);
    // Invalidated items go before the new one is added, so a message is never checked against
    // itself.
    std::erase_if(items_, [&](const Item& it) {
      if (!b->Invalidates(*it.b)) return false;
      finished.push_back(it.b);
      return true;
    });
    items_.push_back({std::move(b), 0, nextID_++});
    // items_ is kept in id order, so the front is always the oldest.
    while (items_.size() > maxQueued_) {
      finished.push_back(items_.front().b);
      items_.erase(items_.begin());
      dropped_++;
    }
  }
  for (auto& f : finished)
    f->Finished();
}

std::vector<std::vector<uint8_t>> BroadcastQueue::GetBroadcasts(int overhead, int limit) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::shared_ptr<Broadcast>> finished;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return out;
    // numNodes_ may call into the layer, which never calls us under its lock.
    const int transmitLimit = RetransmitLimit(mult_, numNodes_ ? numNodes_() : 1);
    // Fewest transmissions first, then newest first: fresh news spreads first.
    std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      if (a.transmits != b.transmits) return a.transmits < b.transmits;
      return a.id > b.id;
    });
    int used = 0;
    for (auto& it : items_) {
      auto msg = it.b->Message();
      int cost = overhead + static_cast<int>(msg.size());
      // An item that does not fit is skipped instead of ending the scan, so a smaller one further
      // on can still go out; only items sent count a transmission.
      if (used + cost > limit) continue;
      used += cost;
      out.emplace_back(msg.begin(), msg.end());
      it.transmits++;
    }
    // With a transmitLimit of 8, an item leaves after its eighth batch.
    std::erase_if(items_, [&](const Item& it) {
      if (it.transmits < transmitLimit) return false;
      finished.push_back(it.b);
      return true;
    });
    // Restore queue order so that the oldest is dropped first when full.
    std::sort(items_.begin(), items_.end(),
              [](const Item& a, const Item& b) { return a.id < b.id; });
  }
  for (auto& f : finished)
    f->Finished();
  return out;
}

size_t BroadcastQueue::NumQueued() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

uint64_t BroadcastQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BroadcastQueue::Reset() {
  std::vector<Item> old;
  {
    std::lock_guard lock(mu_);
    old.swap(items_);
  }
  for (auto& it : old)
    it.b->Finished();
}

}  // namespace velmora::gossip
