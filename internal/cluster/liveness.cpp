/*
 * Tracks, under one mutex, whether each node ID is alive and when it was last marked alive; copy
 * returns a snapshot. markAlive adds or refreshes an entry, while markDead only flips an existing
 * one. A new ID past kMaxEntries evicts the longest-silent dead entry, or is ignored if none is
 * dead.
 */
#include "internal/cluster/liveness.h"

namespace velmora::cluster {

void liveness::markAlive(const id::ID& n, int64_t nowUnix) {
  std::lock_guard l(mu_);
  if (!t_.alive.contains(n) && t_.alive.size() >= kMaxEntries && !makeRoomLocked()) return;
  t_.alive[n] = true;
  t_.seen[n] = nowUnix;
}

void liveness::markDead(const id::ID& n) {
  std::lock_guard l(mu_);
  if (auto it = t_.alive.find(n); it != t_.alive.end()) it->second = false;
}

bool liveness::isAlive(const id::ID& n) const {
  std::lock_guard l(mu_);
  auto it = t_.alive.find(n);
  return it != t_.alive.end() && it->second;
}

liveness::Table liveness::copy() const {
  std::lock_guard l(mu_);
  return t_;
}

bool liveness::makeRoomLocked() {
  auto victim = t_.alive.end();
  int64_t oldest = INT64_MAX;
  for (auto it = t_.alive.begin(); it != t_.alive.end(); ++it) {
    if (it->second) continue;
    auto s = t_.seen.find(it->first);
    // An entry with no seen time sorts before any real time, so it is evicted first.
    int64_t at = s == t_.seen.end() ? INT64_MIN : s->second;
    if (victim == t_.alive.end() || at < oldest) {
      victim = it;
      oldest = at;
    }
  }
  if (victim == t_.alive.end()) return false;
  t_.seen.erase(victim->first);
  t_.alive.erase(victim);
  return true;
}

}  // namespace velmora::cluster
