// Which nodes the gossip layer reports alive, and when each was last heard
// of. Its own lock: never held together with the cluster's.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "internal/id/id.h"

namespace velmora::cluster {

class liveness {
 public:
  // Members come and go by what peers say; beyond this many entries the
  // longest-silent node that is not alive makes room.
  static constexpr size_t kMaxEntries = 8192;

  struct Table {
    std::map<id::ID, bool> alive;
    std::map<id::ID, int64_t> seen;  // Unix seconds of the last join or update
  };

  void markAlive(const id::ID& n, int64_t nowUnix);
  void markDead(const id::ID& n);
  bool isAlive(const id::ID& n) const;
  Table copy() const;

 private:
  bool makeRoomLocked();

  mutable std::mutex mu_;
  Table t_;
};

}  // namespace velmora::cluster
