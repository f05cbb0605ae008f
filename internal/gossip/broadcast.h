// The transmit-limited broadcast queue: each message goes out
// retransmitMult × ceil(log10(n + 1)) times, piggybacked on whatever packets
// the layer sends, fewest-sent first; a newer message that invalidates a
// queued one replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velmora::gossip {

class Broadcast {
 public:
  virtual ~Broadcast() = default;
  // True when this message makes the other one obsolete.
  virtual bool Invalidates(const Broadcast& other) const = 0;
  virtual std::span<const uint8_t> Message() const = 0;
  // Called once, outside the queue's lock, when the message was sent its
  // last time, was invalidated or was dropped.
  virtual void Finished() {}
};

// ceil(log10(n + 1)) × mult, at least mult.
int RetransmitLimit(int retransmitMult, int numNodes);

class BroadcastQueue {
 public:
  // numNodes gives the current member count; it may be replaced later (the
  // owner's count is known only once the layer exists). maxQueued bounds the
  // queue: beyond it the oldest messages are dropped and counted.
  BroadcastQueue(std::function<int()> numNodes, int retransmitMult, size_t maxQueued = 4096);
  BroadcastQueue(const BroadcastQueue&) = delete;
  BroadcastQueue& operator=(const BroadcastQueue&) = delete;

  void SetNumNodes(std::function<int()> numNodes);
  void QueueBroadcast(std::shared_ptr<Broadcast> b);
  // Messages that fit into limit bytes when each costs overhead bytes more.
  std::vector<std::vector<uint8_t>> GetBroadcasts(int overhead, int limit);
  size_t NumQueued() const;
  uint64_t Dropped() const;
  void Reset();

 private:
  struct Item {
    std::shared_ptr<Broadcast> b;
    int transmits = 0;
    uint64_t id = 0;  // queue order: higher is newer
  };

  std::function<int()> numNodes_;
  const int mult_;
  const size_t maxQueued_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
  uint64_t nextID_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace velmora::gossip
