// Peer: a node found on the local network, and the bounded queue on which
// discovery hands peers to the cluster.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/discovery/queue.h"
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

// PeerQueue carries peers to the cluster: producers never block, the
// cluster's join task waits (see BoundedQueue).
class PeerQueue : public BoundedQueue<Peer> {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  explicit PeerQueue(size_t capacity = kDefaultCapacity) : BoundedQueue(capacity) {}
};

}  // namespace velmora::discovery
