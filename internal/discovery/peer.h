// Peer: a node found on the local network, and the bounded queue on which
// discovery hands peers to the cluster.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/id/id.h"

namespace velmora::discovery {

// What a playback-only node can do, as it advertises it.
struct Caps {
  std::vector<std::string> Codecs;
  int MaxRate = 0;  // Hz
  bool HWVolume = false;
  int FixedDelayMs = 0;
  bool CanReportQueue = false;
  bool Input = false;

  bool operator==(const Caps&) const = default;
};

struct Peer {
  id::ID ID;
  std::string Addr;  // one IP address in text form, without a port
  bool Master = false;
  bool Playback = false;
  std::string Name;
  std::string AppVersion;
  int GossipPort = 0;
  int HTTPPort = 0;
  int StreamPort = 0;
  int SourcePort = 0;
  int ControlPort = 0;
  discovery::Caps Caps;

  bool PlaybackOnly() const { return Playback && !Master; }
};

// PeerQueue is a bounded, closable queue with one or more producers that
// never block and consumers that wait. Close wakes every waiter; what was
// queued before Close is still delivered.
class PeerQueue {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  explicit PeerQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  PeerQueue(const PeerQueue&) = delete;
  PeerQueue& operator=(const PeerQueue&) = delete;

  // False when the queue is full or closed; the peer is not queued.
  bool TryPush(Peer p);

  // Waits for a peer. nullopt once the queue is closed and drained, or when
  // stop is requested.
  std::optional<Peer> Pop(std::stop_token stop);
  std::optional<Peer> TryPop();

  void Close();
  bool Closed() const;
  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Peer> items_;
  bool closed_ = false;
};

}  // namespace velmora::discovery
